/*
 * Names, prints, checks and looks up pricer configurations. A configuration's validate method is
 * the gate: it matches the pricer against the instrument type, then runs the grid and model checks
 * of the file-local helpers, and returns the first failure it meets. The debug strings and type
 * names feed the error texts, so a refusal shows the settings that caused it. Nothing here changes
 * a configuration or keeps state between calls. The lines at the end compile the dict-form codecs
 * that the header only declares.
 */
#include "core/pricerconfiguration.hpp"

#include <bit>
#include <cmath>
#include <unordered_set>

#include "utils/format.hpp"
#include "utils/serialization/codec.hpp"

namespace marivel::core::pricerconfiguration {

namespace fmt = utils::fmt;

// The header's append writes these same strings, so changing one also changes the text built
// through it. With no default case, a compiler that warns about unhandled enumerators can point
// out a newly added type.
std::string_view name(InstrumentType t) {
    switch (t) {
        case InstrumentType::FixedRateBond: return "FixedRateBond";
        case InstrumentType::SteppedCouponBond: return "SteppedCouponBond";
        case InstrumentType::FloatingRateNote: return "FloatingRateNote";
        case InstrumentType::FixedRateDeposit: return "FixedRateDeposit";
        case InstrumentType::Loan: return "Loan";
        case InstrumentType::Swap: return "Swap";
        case InstrumentType::OIS: return "OIS";
        case InstrumentType::BasisSwap: return "BasisSwap";
        case InstrumentType::FloatFloatCrossCurrencySwap: return "FloatFloatCrossCurrencySwap";
        case InstrumentType::FixFloatCrossCurrencySwap: return "FixFloatCrossCurrencySwap";
        case InstrumentType::FxForward: return "FxForward";
        case InstrumentType::FxEuropeanOption: return "FxEuropeanOption";
        case InstrumentType::EquityEuropeanOption: return "EquityEuropeanOption";
        case InstrumentType::CreditDefaultSwap: return "CreditDefaultSwap";
        case InstrumentType::CapFloor: return "CapFloor";
        case InstrumentType::CapletFloorlet: return "CapletFloorlet";
        case InstrumentType::EuropeanSwaption: return "EuropeanSwaption";
        case InstrumentType::RateFutures: return "RateFutures";
    }
    // Reached only by a value cast from outside the enumerators; without it such a value would run
    // off the end of the function.
    return "?";
}

std::string TimeGridConfiguration::debug_string() const {
    return format("TimeGridConfiguration { steps_per_year: {}, max_steps: {}, day_counter: {} }", steps_per_year,
                  max_steps, time::daycounter::name(day_counter));
}

std::string FourierGridConfiguration::debug_string() const {
    return format("FourierGridConfiguration { points: {}, standard_deviations: {} }", points,
                  fmt::debug(standard_deviations));
}

Status FourierGridConfiguration::validate() const {
    // 1024 is 2^10 and passes; 1000 is refused for having several bits set, and 4 is refused for
    // size although it is a power of two.
    if (points < 8 || !std::has_single_bit(points))
        return MVError::invalid_value("Fourier grid points must be a power of two and at least 8");
    // The finiteness test is needed for positive infinity, which would pass the comparison with
    // zero.
    if (!std::isfinite(standard_deviations) || !(standard_deviations > 0.0))
        return MVError::invalid_value("Fourier grid standard_deviations must be finite and positive");
    return {};
}

std::string_view PricerImplementation::variant_name() const {
    // Indexed by the position of the held alternative, so the order must match the std::variant in
    // the header: TreeBased is alternative 3 and reads kNames[3]. A new alternative needs its name
    // at the same position here, and the array size raised with it.
    static constexpr std::array<std::string_view, 11> kNames = {
        "DiscountedCashflow", "Bond",           "Loan",      "TreeBased",         "BackwardFourierEvolution",
        "BlackClosedForm",    "BlackMonteCarlo", "HullWhiteClosedForm", "FxForward", "CreditDefaultSwap",
        "RateFutures"};
    return kNames[value.index()];
}

// get_if gives null unless that alternative is held, so the tests fall through until one matches.
// Variants without settings reach the last line and print their bare name, such as "FxForward".
std::string PricerImplementation::debug_string() const {
    if (const auto* loan = std::get_if<Loan>(&value)) {
        std::string index = loan->refinancing_benchmark_index
                                ? "Some(" + loan->refinancing_benchmark_index->debug_string() + ")"
                                : std::string("None");
        return format("Loan { refinancing_benchmark_index: {}, rebuild_amortization_for_fair_rate: {} }", index,
                      loan->rebuild_amortization_for_fair_rate);
    }
    if (const auto* tree = std::get_if<TreeBased>(&value))
        return format("TreeBased { time_grid: {} }", tree->time_grid.debug_string());
    if (const auto* bfe = std::get_if<BackwardFourierEvolution>(&value))
        return format("BackwardFourierEvolution { time_grid: {}, fourier_grid: {} }", bfe->time_grid.debug_string(),
                      bfe->fourier_grid.debug_string());
    return std::string(variant_name());
}

namespace {

// The table of which pricers may value which instrument type. A new instrument type or pricer has
// to be entered here before validate accepts it.
bool compatible(InstrumentType type, const PricerImplementation& pricer) {
    using PI = PricerImplementation;
    const auto& p = pricer.value;
    // The empty type_identity argument carries the alternative's type, letting the lambda deduce A
    // from an ordinary call.
    auto is = [&]<class A>(std::type_identity<A>) { return std::holds_alternative<A>(p); };
    switch (type) {
        case InstrumentType::FixedRateBond: return is(std::type_identity<PI::Bond>{});
        case InstrumentType::SteppedCouponBond:
            return is(std::type_identity<PI::TreeBased>{}) || is(std::type_identity<PI::BackwardFourierEvolution>{});
        case InstrumentType::Loan: return is(std::type_identity<PI::Loan>{});
        case InstrumentType::FxForward: return is(std::type_identity<PI::FxForward>{});
        // Wider than black_closed_form_only: a CapFloor with HullWhiteClosedForm is compatible
        // here, yet that function refuses it.
        case InstrumentType::FxEuropeanOption:
        case InstrumentType::EquityEuropeanOption:
        case InstrumentType::CapFloor:
        case InstrumentType::CapletFloorlet:
            return is(std::type_identity<PI::BlackClosedForm>{}) || is(std::type_identity<PI::BlackMonteCarlo>{}) ||
                   is(std::type_identity<PI::HullWhiteClosedForm>{});
        case InstrumentType::EuropeanSwaption:
            return is(std::type_identity<PI::BlackClosedForm>{}) || is(std::type_identity<PI::HullWhiteClosedForm>{});
        case InstrumentType::CreditDefaultSwap: return is(std::type_identity<PI::CreditDefaultSwap>{});
        case InstrumentType::RateFutures: return is(std::type_identity<PI::RateFutures>{});
        case InstrumentType::FloatingRateNote:
        case InstrumentType::FixedRateDeposit:
        case InstrumentType::Swap:
        case InstrumentType::OIS:
        case InstrumentType::BasisSwap:
        case InstrumentType::FloatFloatCrossCurrencySwap:
        case InstrumentType::FixFloatCrossCurrencySwap: return is(std::type_identity<PI::DiscountedCashflow>{});
    }
    // A value outside the enumerators is compatible with no pricer, so validate refuses it.
    return false;
}

// Shared by the lattice and backward-Fourier settings. Zero is refused for either count, while
// only steps_per_year has an upper limit here.
Status check_time_grid(const TimeGridConfiguration& grid) {
    if (grid.steps_per_year == 0 || grid.max_steps == 0)
        return MVError::invalid_value("Time-grid steps_per_year and max_steps must be positive");
    // The limit itself is allowed: 1,000,000 passes and 1,000,001 is refused. The message reads
    // the default from a fresh TimeGridConfiguration, so it follows any change in the header.
    if (grid.steps_per_year > kMaxStepsPerYear)
        return MVError::invalid_value(format("Time-grid steps_per_year {} is more than the callable-bond engines take: "
                                             "at most {} (a step every half minute), such as the default {}",
                                             grid.steps_per_year, kMaxStepsPerYear, TimeGridConfiguration{}.steps_per_year));
    return {};
}

// The short-rate model of a callable bond, checked where it is configured: a mean reversion or sigma the engines
// cannot carry would otherwise surface at valuation as a lattice or grid of absurd size.
Status check_bond_model(const PricingModelConfiguration& entry) {
    // A model that is not Hull-White has nothing to check here and passes.
    const auto* hw = entry.model.hull_white();
    if (!hw) return {};
    // NaN compares false with both bounds and would slip through without the finiteness test. The
    // bounds are inclusive, so -0.1, 0 and 3 all pass.
    if (!std::isfinite(hw->alpha) || hw->alpha < kMinMeanReversion || hw->alpha > kMaxMeanReversion)
        return MVError::invalid_value(format(
            "Hull-White alpha (the mean reversion) of the model for {} is {}: the callable-bond engines take a finite "
            "alpha from {} to {} per year (the Fourier grid less over long bonds), such as 0.03",
            entry.market_index, fmt::display(hw->alpha), fmt::display(kMinMeanReversion), fmt::display(kMaxMeanReversion)));
    // Only a fixed sigma is checked; with another parameter source the pointer is null and the
    // step is skipped. The error from the inner validate is replaced by one that names the market
    // index.
    if (const auto* fixed = hw->parameter_source.fixed(); fixed && !fixed->validate())
        return MVError::invalid_value(format("Gaussian short-rate sigma must be finite and non-negative, got {}: the "
                                             "model for {} takes one such as 0.01",
                                             fmt::display(fixed->sigma), entry.market_index));
    return {};
}

}  // namespace

Status PricerConfiguration::validate() const {
    // Tested first, so the grid and bond-model checks below only ever concern a SteppedCouponBond,
    // the one type that accepts TreeBased or BackwardFourierEvolution.
    if (!compatible(instrument_type, pricer))
        return MVError::invalid_value(format("Pricer {} is incompatible with instrument type {}",
                                             pricer.debug_string(), name(instrument_type)));
    if (const auto* tree = std::get_if<PricerImplementation::TreeBased>(&pricer.value)) {
        MV_CHECK(check_time_grid(tree->time_grid));
    } else if (const auto* bfe = std::get_if<PricerImplementation::BackwardFourierEvolution>(&pricer.value)) {
        MV_CHECK(check_time_grid(bfe->time_grid));
        MV_CHECK(bfe->fourier_grid.validate());
    }
    // The lookup in model returns the first match, so a second entry for the same index would
    // never be read; refusing it keeps each assignment unambiguous. insert reports false in its
    // second member when the index is already in the set.
    std::unordered_set<MarketIndex> seen;
    seen.reserve(models.size());
    for (const auto& m : models)
        if (!seen.insert(m.market_index).second)
            return MVError::invalid_value(format("Duplicate model assignment for index {}", m.market_index));
    // Other pricers skip this check: a Hull-White alpha of 5 is refused for TreeBased but passes
    // here for HullWhiteClosedForm.
    if (std::holds_alternative<PricerImplementation::TreeBased>(pricer.value) ||
        std::holds_alternative<PricerImplementation::BackwardFourierEvolution>(pricer.value))
        for (const auto& m : models) MV_CHECK(check_bond_model(m));
    return {};
}

// An absent configuration is accepted. The instrument type is used only to word the error; whether
// it fits the pricer is left to validate.
Status black_closed_form_only(const std::optional<PricerConfiguration>& configuration) {
    if (!configuration || std::holds_alternative<PricerImplementation::BlackClosedForm>(configuration->pricer.value))
        return {};
    const std::string_view type = name(configuration->instrument_type);
    // The short sentence is the error itself, and the context adds the pricer found and the two
    // ways to resolve it.
    return MVError::invalid_value(format("{} requires BlackClosedForm", type))
        .context(format("the context's pricer configuration for {} names the pricer {}, which does not value it: a {} "
                        "is valued by BlackClosedForm, Black's formula on its volatility surface, whatever models the "
                        "configuration assigns; give that configuration \"pricer\": \"BlackClosedForm\", or leave "
                        "{} out of pricer_configurations",
                        type, configuration->pricer.debug_string(), type, type));
}

// A linear scan that returns a copy, so the result stays valid after the configuration is gone.
// Once validate has passed, at most one entry can match.
std::optional<ModelConfiguration> PricerConfiguration::model(const MarketIndex& market_index) const {
    for (const auto& m : models)
        if (m.market_index == market_index) return m.model;
    return std::nullopt;
}

}  // namespace marivel::core::pricerconfiguration

// These stand at global scope and pair one for one with the MV_SERIAL_EXTERN lines closing the
// header, so a type added to one list belongs in the other too.
MV_SERIAL_INSTANTIATE(marivel::core::pricerconfiguration::TimeGridConfiguration);
MV_SERIAL_INSTANTIATE(marivel::core::pricerconfiguration::FourierGridConfiguration);
MV_SERIAL_INSTANTIATE(marivel::core::pricerconfiguration::LoanPricerSettings);
MV_SERIAL_INSTANTIATE(marivel::core::pricerconfiguration::TreeBasedSettings);
MV_SERIAL_INSTANTIATE(marivel::core::pricerconfiguration::BackwardFourierEvolutionSettings);
MV_SERIAL_INSTANTIATE(marivel::core::pricerconfiguration::PricerImplementation);
MV_SERIAL_INSTANTIATE(marivel::core::pricerconfiguration::PricingModelConfiguration);
MV_SERIAL_INSTANTIATE(marivel::core::pricerconfiguration::PricerConfiguration);
