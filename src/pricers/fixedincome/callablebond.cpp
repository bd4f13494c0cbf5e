/*
 * Prepares a stepped-coupon bond for the engines that value it on a time grid, and sizes what they
 * record on the tape. prepare_lattice_bond decides whether the bond needs a model at all. If it
 * does, the validated configuration from pricer_configuration goes to prepare_callable_bond, which
 * builds the Hull-White parameters, fetches market data and calibration inputs in one request, and
 * resolves the calibration from the answer. The remaining functions serve the valuation itself:
 * variances per step, a memory check on the step count, and estimates and reservations on the
 * thread's tape.
 */
#include "pricers/fixedincome/callablebond.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "instruments/cashflows/optionembeddedcoupon.hpp"
#include "pricers/fixedincome/bondanalytics.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "utils/workmeter.hpp"

namespace marivel::pricers::fixedincome::callablebond {

using core::marketdatahandling::marketdata::MarketDataRequest;
using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using core::pricerconfiguration::InstrumentType;
using models::hullwhite::parameters::HullWhiteParameters;

namespace {
// The tape's length after a recording of `nodes` over `entries` on it: above what it holds while it records.
std::pair<double, double> recorded_length(const ad::tape::Tape& tape, double nodes, double entries) {
    // With 40 nodes on the tape, a request for 100 gives 140 while it records and 100 when it does
    // not.
    if (!tape.recording()) return {nodes, entries};
    return {nodes + static_cast<double>(tape.len()), entries + static_cast<double>(tape.entry_count())};
}
}  // namespace

void reserve_recording(double nodes, double entries) {
    auto& tape = ad::tape::thread_tape();
    const auto [n, e] = recorded_length(tape, nodes, entries);
    // The counts come from estimates and can be fractional, so they are rounded up: truncating
    // could reserve one slot too few.
    tape.reserve(static_cast<std::size_t>(std::ceil(n)), static_cast<std::size_t>(std::ceil(e)));
}

utils::memorybudget::Need recording_need(double heap, double nodes, double entries) {
    const auto& tape = ad::tape::thread_tape();
    const auto [n, e] = recorded_length(tape, nodes, entries);
    auto need = tape.recording_need(n, e, true);
    // The heap lists count in both figures, so the need grows by them whichever of the two a limit
    // is compared with.
    need.resident += heap;
    need.mapped += heap;
    return need;
}

Status check_time_steps(std::uint64_t steps, const TimeGridConfiguration& time_grid) {
    // At 1024 bytes a step, a million steps count as 1.024e9 bytes. The description is handed over
    // as a lambda, to be formatted when the check calls for it.
    return utils::memorybudget::check_lazily(static_cast<double>(steps) * kBytesPerTimeStep, [&] {
        return format("the time grid of {} steps (steps_per_year {}, max_steps {})", steps, time_grid.steps_per_year,
                      time_grid.max_steps);
    });
}

template <class T>
Result<std::vector<T>> step_variances(const models::hullwhite::parameters::Pieces<T>& pieces, double a,
                                      const std::vector<double>& times, const std::vector<double>& lengths) {
    const std::size_t n = lengths.size();
    // Exactly 2^32 steps still pass, as the last index is then 2^32 - 1.
    if (static_cast<std::uint64_t>(n) > (std::uint64_t{1} << 32))
        return MVError::invalid_value("Hull-White time index exceeds u32");
    std::vector<T> out;
    out.reserve(n);
    utils::cancellation::WorkMeter meter;
    for (std::size_t i = 0; i < n; ++i) {
        // A step's work grows with the number of sigma pieces, so the meter is charged by them;
        // the extra one makes a step count even when there are none. A cancelled run returns the
        // error, not a partial list.
        if (meter.stop_after(pieces.size() + 1)) return utils::cancellation::cancelled();
        // The end is the start plus the step's own length rather than times[i + 1], which rounding
        // could make differ in the last bit. So `times` needs at least as many entries as
        // `lengths`, and a final grid time is not read.
        out.push_back(models::hullwhite::parameters::hull_white_piecewise_variance(pieces, a, times[i],
                                                                                  lengths[i] + times[i]));
    }
    return out;
}

// The template's body is in this source file, so other files can link just the scalar types
// instantiated here; a further one needs its own line.
template Result<std::vector<double>> step_variances(const models::hullwhite::parameters::Pieces<double>&, double,
                                                    const std::vector<double>&, const std::vector<double>&);
template Result<std::vector<ad::dual::Dual>> step_variances(const models::hullwhite::parameters::Pieces<ad::dual::Dual>&,
                                                            double, const std::vector<double>&,
                                                            const std::vector<double>&);

// The trade itself is not consulted: the lookup goes by instrument type alone, so every
// stepped-coupon bond priced on one view gets the same configuration.
Result<PricerConfiguration> pricer_configuration(const SteppedCouponBondTrade&, const MarketDataProvider& view) {
    MarketDataRequest request =
        MarketDataRequest{}.with_pricer_configuration_request({InstrumentType::SteppedCouponBond});
    MV_TRY(MarketData answer, view.handle_request(request));
    auto found = answer.pricer_configurations.find(InstrumentType::SteppedCouponBond);
    // prepare_lattice_bond tests for this error's code to fall back to plain discounting, so the
    // kind of error matters here and not just its text.
    if (found == answer.pricer_configurations.end())
        return MVError::not_found(
            format("Pricer configuration not found for {}", core::pricerconfiguration::name(InstrumentType::SteppedCouponBond)));
    PricerConfiguration copy = found->second;
    MV_CHECK(copy.validate());
    return copy;
}

// The order is fixed by the data: the parameters say whether a calibration is wanted, that shapes
// the request, and the answer then resolves the parameters. An index without a configured model is
// an error.
Result<std::pair<MarketData, CallableBondModel<double>>> prepare_callable_bond(
    const SteppedCouponBondTrade& trade, const indices::marketindex::MarketIndex& discount_index,
    const MarketDataProvider& view, const PricerConfiguration& configuration, const TimeGridConfiguration& time_grid) {
    auto model = configuration.model(discount_index);
    if (!model) return MVError::not_found(format("Bond pricing model not found for index {}", discount_index.to_string()));
    MV_TRY(auto parameters, HullWhiteParameters<double>::new_(*model));

    MarketDataRequest request = bondanalytics::contractual_market_request(
        trade.bond.leg(), trade.bond.currency(), discount_index, view.evaluation_date(), view.anchor_fixings());
    request.pricer_configurations = std::vector<InstrumentType>{InstrumentType::SteppedCouponBond};
    if (auto calibration = parameters.calibration_request()) {
        const auto& index = calibration->source.market_index();
        // Starts from the elements the contractual request already lists; beginning with an empty
        // list would drop them when it is assigned back below.
        std::vector<ConstructedElementRequest> elements = request.constructed_elements.value_or(
            std::vector<ConstructedElementRequest>{});
        elements.push_back({calibration->source.is_cube() ? ConstructedElementRequest::Kind::VolatilityCube
                                                          : ConstructedElementRequest::Kind::VolatilitySurface,
                            index});
        // The calibration also reads the discount curve of its own index. That may be a curve the
        // bond has already requested, in which case it is not listed twice.
        bool has_curve = false;
        for (const auto& e : elements)
            has_curve = has_curve || (e.kind == ConstructedElementRequest::Kind::DiscountCurve && e.market_index == index);
        if (!has_curve) elements.push_back({ConstructedElementRequest::Kind::DiscountCurve, index});
        request.constructed_elements = std::move(elements);
        request.calibration = *calibration;
    }
    MV_TRY(MarketData data, view.handle_request(request));
    // Must run before `data` is moved into the result below.
    MV_CHECK(parameters.resolve_calibration(data, discount_index));

    TimeGridConfiguration grid = time_grid;
    // The change is made on a copy, so the caller's settings keep the configured day counter.
    // Where the two differ, times must be measured with the grid stored in the model.
    if (parameters.day_counter) grid.day_counter = *parameters.day_counter;
    return std::pair<MarketData, CallableBondModel<double>>(std::move(data),
                                                            CallableBondModel<double>{std::move(parameters), grid});
}

namespace {

// An option-embedded coupon still to be fixed and paid after settlement: its cap or floor has time value.
bool has_options_to_fix(const SteppedCouponBondTrade& trade, time::date::Date evaluation) {
    using instruments::cashflows::optionembeddedcoupon::OptionEmbeddedCoupon;
    // Without a settlement date, payments are compared with the evaluation date.
    const time::date::Date settlement = trade.settlement_date.value_or(evaluation);
    // Both date tests are strict: with evaluation on 10 March, a coupon accruing from 10 March
    // does not count, while one from 11 March does if it pays after settlement and its fixing is
    // not yet published.
    for (const auto& c : trade.bond.leg().cashflows)
        if (const auto* o = c.get_if<OptionEmbeddedCoupon<ad::dual::Dual>>();
            o && o->accrual_start_date > evaluation && o->payment_date > settlement &&
            !instruments::cashflows::floatingratecoupon::start_fixing_published(o->market_index,
                                                                                o->accrual_start_date, evaluation))
            return true;
    return false;
}

}  // namespace

// Three outcomes: market data alone, market data with a model and settings, or an error. Engines
// tell the first two apart by whether `callable` is set.
template <class Settings>
Result<LatticeBond<Settings>> prepare_lattice_bond(const SteppedCouponBondTrade& trade,
                                                   const indices::marketindex::MarketIndex& discount_index,
                                                   const MarketDataProvider& view, std::string_view pricer,
                                                   std::string_view kind) {
    auto discounted = [&]() -> Result<LatticeBond<Settings>> {
        auto request = bondanalytics::contractual_market_request(trade.bond.leg(), trade.bond.currency(),
                                                                 discount_index, view.evaluation_date(),
                                                                 view.anchor_fixings());
        MV_TRY(MarketData data, view.handle_request(request));
        return LatticeBond<Settings>{std::move(data), std::nullopt};
    };
    // Without calls only caps and floors need the model, and only a configured one: otherwise the coupons are
    // discounted on their forwards.
    const bool callable = !trade.bond.call_schedule().empty();
    // Decided before the configuration is looked up, so a bond that needs no model prices even
    // where none is configured or the configured one is invalid.
    if (!callable && !has_options_to_fix(trade, view.evaluation_date())) return discounted();
    auto configured = pricer_configuration(trade, view);
    // Just a missing configuration falls back to discounting, and not for a bond with calls. Other
    // failures, such as a configuration that does not validate, are returned by the next line.
    if (!callable && !configured && configured.error().kind().code == "not_found") return discounted();
    MV_TRY(auto configuration, std::move(configured));
    // Null when the configuration holds another engine's settings. Otherwise it points into
    // `configuration`, so the settings are copied into the result before that local goes away.
    const auto* settings = std::get_if<Settings>(&configuration.pricer.value);
    if (!settings)
        return MVError::invalid_value(format("{} requires a {} context configuration, got {}", pricer, kind,
                                             configuration.pricer.debug_string()));
    MV_TRY(auto prepared, prepare_callable_bond(trade, discount_index, view, configuration, settings->time_grid));
    return LatticeBond<Settings>{std::move(prepared.first), std::pair(std::move(prepared.second), *settings)};
}

// One instantiation per engine, by its settings type; a new engine needs its own here to link.
template Result<LatticeBond<core::pricerconfiguration::TreeBasedSettings>> prepare_lattice_bond(
    const SteppedCouponBondTrade&, const indices::marketindex::MarketIndex&, const MarketDataProvider&,
    std::string_view, std::string_view);
template Result<LatticeBond<core::pricerconfiguration::BackwardFourierEvolutionSettings>> prepare_lattice_bond(
    const SteppedCouponBondTrade&, const indices::marketindex::MarketIndex&, const MarketDataProvider&,
    std::string_view, std::string_view);

}  // namespace marivel::pricers::fixedincome::callablebond
