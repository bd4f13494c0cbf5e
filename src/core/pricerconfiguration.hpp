#pragma once
// How one kind of instrument is valued: the pricing implementation with its numerical settings and the model
// of each market index the implementation needs. A plain value with a dict form; it computes nothing itself.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "indices/marketindex.hpp"
#include "models/modelconfiguration.hpp"
#include "time/daycounter.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/codecfwd.hpp"

namespace marivel::core::pricerconfiguration {

using indices::marketindex::MarketIndex;
using models::modelconfiguration::ModelConfiguration;

// The instrument kinds pricer configurations address; the key of pricer configurations in contexts, requests
// and answers.
enum class InstrumentType : std::uint8_t {
    FixedRateBond = 0,
    SteppedCouponBond,
    FloatingRateNote,
    FixedRateDeposit,
    Loan,
    Swap,
    OIS,
    BasisSwap,
    FloatFloatCrossCurrencySwap,
    FixFloatCrossCurrencySwap,
    FxForward,
    FxEuropeanOption,
    EquityEuropeanOption,
    CreditDefaultSwap,
    CapFloor,
    CapletFloorlet,
    EuropeanSwaption,
    RateFutures,
};

inline constexpr std::array<InstrumentType, 18> kInstrumentTypes = {
    InstrumentType::FixedRateBond,
    InstrumentType::SteppedCouponBond,
    InstrumentType::FloatingRateNote,
    InstrumentType::FixedRateDeposit,
    InstrumentType::Loan,
    InstrumentType::Swap,
    InstrumentType::OIS,
    InstrumentType::BasisSwap,
    InstrumentType::FloatFloatCrossCurrencySwap,
    InstrumentType::FixFloatCrossCurrencySwap,
    InstrumentType::FxForward,
    InstrumentType::FxEuropeanOption,
    InstrumentType::EquityEuropeanOption,
    InstrumentType::CreditDefaultSwap,
    InstrumentType::CapFloor,
    InstrumentType::CapletFloorlet,
    InstrumentType::EuropeanSwaption,
    InstrumentType::RateFutures,
};

std::string_view name(InstrumentType t);
inline void append(std::string& out, InstrumentType t) { out += name(t); }
inline constexpr const auto& serial_members(InstrumentType) { return kInstrumentTypes; }

// The most steps a year a time grid may ask for: a step every half minute. Finer steps would only meet the
// engines' memory and step-count limits on any bond longer than a few days.
inline constexpr std::uint64_t kMaxStepsPerYear = 1'000'000;
// The mean reversions (per year) the callable-bond engines carry. The lattice holds any positive one (3 leaves
// the state a few days' memory); a negative one widens it by e^(|a|·T), past memory beyond -0.1 on a 30-year bond.
// The Fourier grid spans e^(a·T) times the state's deviation and refuses what it cannot carry, on long bonds
// from a few tenths on.
inline constexpr double kMinMeanReversion = -0.1;
inline constexpr double kMaxMeanReversion = 3.0;

// Time grid of the lattice and backward-Fourier bond engines.
struct TimeGridConfiguration {
    std::uint64_t steps_per_year = 48;
    // The most steps a bond's grid may take: one needing more is refused, never cut down.
    std::uint64_t max_steps = 20000;
    time::daycounter::DayCounter day_counter = time::daycounter::DayCounter::Actual365;

    std::string debug_string() const;

    template <class V>
    static void describe(V& v) {
        v.record("TimeGridConfiguration");
        v.deny_unknown_fields();
        v.field("steps_per_year", &TimeGridConfiguration::steps_per_year, {.defaulted = true});
        v.field("max_steps", &TimeGridConfiguration::max_steps, {.defaulted = true});
        v.field("day_counter", &TimeGridConfiguration::day_counter, {.defaulted = true});
    }
    friend bool operator==(const TimeGridConfiguration&, const TimeGridConfiguration&) = default;
};

// State grid of the backward-Fourier bond engine.
struct FourierGridConfiguration {
    std::uint64_t points = 1024;
    double standard_deviations = 10.0;

    // A power of two of at least 8 points; a finite extent above zero.
    Status validate() const;
    std::string debug_string() const;

    template <class V>
    static void describe(V& v) {
        v.record("FourierGridConfiguration");
        v.deny_unknown_fields();
        v.field("points", &FourierGridConfiguration::points, {.defaulted = true});
        v.field("standard_deviations", &FourierGridConfiguration::standard_deviations, {.defaulted = true});
    }
    friend bool operator==(const FourierGridConfiguration&, const FourierGridConfiguration&) = default;
};

// The payload records of the pricer variants that carry settings.
struct LoanPricerSettings {
    std::optional<MarketIndex> refinancing_benchmark_index;
    bool rebuild_amortization_for_fair_rate = false;

    template <class V>
    static void describe(V& v) {
        v.record("Loan");
        v.deny_unknown_fields();
        v.field("refinancing_benchmark_index", &LoanPricerSettings::refinancing_benchmark_index);
        v.field("rebuild_amortization_for_fair_rate", &LoanPricerSettings::rebuild_amortization_for_fair_rate,
                {.defaulted = true});
    }
    friend bool operator==(const LoanPricerSettings&, const LoanPricerSettings&) = default;
};

struct TreeBasedSettings {
    TimeGridConfiguration time_grid;

    template <class V>
    static void describe(V& v) {
        v.record("TreeBased");
        v.deny_unknown_fields();
        v.field("time_grid", &TreeBasedSettings::time_grid, {.defaulted = true});
    }
    friend bool operator==(const TreeBasedSettings&, const TreeBasedSettings&) = default;
};

struct BackwardFourierEvolutionSettings {
    TimeGridConfiguration time_grid;
    FourierGridConfiguration fourier_grid;

    template <class V>
    static void describe(V& v) {
        v.record("BackwardFourierEvolution");
        v.deny_unknown_fields();
        v.field("time_grid", &BackwardFourierEvolutionSettings::time_grid, {.defaulted = true});
        v.field("fourier_grid", &BackwardFourierEvolutionSettings::fourier_grid, {.defaulted = true});
    }
    friend bool operator==(const BackwardFourierEvolutionSettings&, const BackwardFourierEvolutionSettings&) =
        default;
};

// Variants without settings.
struct DiscountedCashflowPricer { friend bool operator==(DiscountedCashflowPricer, DiscountedCashflowPricer) = default; };
struct BondPricer { friend bool operator==(BondPricer, BondPricer) = default; };
struct BlackClosedFormPricer { friend bool operator==(BlackClosedFormPricer, BlackClosedFormPricer) = default; };
struct BlackMonteCarloPricer { friend bool operator==(BlackMonteCarloPricer, BlackMonteCarloPricer) = default; };
struct HullWhiteClosedFormPricer { friend bool operator==(HullWhiteClosedFormPricer, HullWhiteClosedFormPricer) = default; };
struct FxForwardPricer { friend bool operator==(FxForwardPricer, FxForwardPricer) = default; };
struct CreditDefaultSwapPricer { friend bool operator==(CreditDefaultSwapPricer, CreditDefaultSwapPricer) = default; };
struct RateFuturesPricer { friend bool operator==(RateFuturesPricer, RateFuturesPricer) = default; };

// The pricing implementation and its settings.
struct PricerImplementation {
    using DiscountedCashflow = DiscountedCashflowPricer;
    using Bond = BondPricer;
    using Loan = LoanPricerSettings;
    using TreeBased = TreeBasedSettings;
    using BackwardFourierEvolution = BackwardFourierEvolutionSettings;
    using BlackClosedForm = BlackClosedFormPricer;
    using BlackMonteCarlo = BlackMonteCarloPricer;
    using HullWhiteClosedForm = HullWhiteClosedFormPricer;
    using FxForward = FxForwardPricer;
    using CreditDefaultSwap = CreditDefaultSwapPricer;
    using RateFutures = RateFuturesPricer;

    std::variant<DiscountedCashflow, Bond, Loan, TreeBased, BackwardFourierEvolution, BlackClosedForm,
                 BlackMonteCarlo, HullWhiteClosedForm, FxForward, CreditDefaultSwap, RateFutures>
        value;

    // The variant name, followed by its settings for the variants that carry any.
    std::string debug_string() const;
    std::string_view variant_name() const;

    template <class V>
    static void describe(V& v) {
        v.tagged("PricerImplementation", &PricerImplementation::value,
                 {"DiscountedCashflow", "Bond", "Loan", "TreeBased", "BackwardFourierEvolution", "BlackClosedForm",
                  "BlackMonteCarlo", "HullWhiteClosedForm", "FxForward", "CreditDefaultSwap", "RateFutures"});
    }
    friend bool operator==(const PricerImplementation&, const PricerImplementation&) = default;
};

// The model assigned to one market index.
struct PricingModelConfiguration {
    MarketIndex market_index;
    ModelConfiguration model;

    template <class V>
    static void describe(V& v) {
        v.record("PricingModelConfiguration");
        v.deny_unknown_fields();
        v.field("market_index", &PricingModelConfiguration::market_index);
        v.field("model", &PricingModelConfiguration::model);
    }
    friend bool operator==(const PricingModelConfiguration&, const PricingModelConfiguration&) = default;
};

// Read and written through the shared facility (serialization::from_json / to_json, conversion::from_py).
struct PricerConfiguration {
    InstrumentType instrument_type = InstrumentType::FixedRateBond;
    PricerImplementation pricer;
    std::vector<PricingModelConfiguration> models;

    // Compatibility of pricer and instrument type, then the grids (steps a year from 1 to kMaxStepsPerYear), then
    // duplicate model indices, then, for the callable-bond engines, each Hull-White model's mean reversion
    // (finite, kMinMeanReversion to kMaxMeanReversion) and fixed sigma.
    Status validate() const;
    // The model of the first entry for the index; none when there is none.
    std::optional<ModelConfiguration> model(const MarketIndex& market_index) const;

    template <class V>
    static void describe(V& v) {
        v.record("PricerConfiguration");
        v.deny_unknown_fields();
        v.field("instrument_type", &PricerConfiguration::instrument_type);
        v.field("pricer", &PricerConfiguration::pricer);
        v.field("models", &PricerConfiguration::models, {.defaulted = true});
    }
    friend bool operator==(const PricerConfiguration&, const PricerConfiguration&) = default;
};

// The configuration a context holds for a product that Black's closed form on its volatility surface alone values
// (CapletFloorlet, CapFloor, FxEuropeanOption, EquityEuropeanOption): none, or one whose pricer is BlackClosedForm
// (its models are not read), is honoured; any other pricer it accepts would be ignored, so valuation refuses it
// with "{instrument type} requires BlackClosedForm", naming the pricer given and the fix.
Status black_closed_form_only(const std::optional<PricerConfiguration>& configuration);

}  // namespace marivel::core::pricerconfiguration

template <>
struct std::hash<marivel::core::pricerconfiguration::InstrumentType> {
    std::size_t operator()(marivel::core::pricerconfiguration::InstrumentType t) const noexcept {
        return static_cast<std::size_t>(t);
    }
};

// Dict-form codecs, compiled once in pricerconfiguration.cpp.
MV_SERIAL_EXTERN(marivel::core::pricerconfiguration::TimeGridConfiguration);
MV_SERIAL_EXTERN(marivel::core::pricerconfiguration::FourierGridConfiguration);
MV_SERIAL_EXTERN(marivel::core::pricerconfiguration::LoanPricerSettings);
MV_SERIAL_EXTERN(marivel::core::pricerconfiguration::TreeBasedSettings);
MV_SERIAL_EXTERN(marivel::core::pricerconfiguration::BackwardFourierEvolutionSettings);
MV_SERIAL_EXTERN(marivel::core::pricerconfiguration::PricerImplementation);
MV_SERIAL_EXTERN(marivel::core::pricerconfiguration::PricingModelConfiguration);
MV_SERIAL_EXTERN(marivel::core::pricerconfiguration::PricerConfiguration);
