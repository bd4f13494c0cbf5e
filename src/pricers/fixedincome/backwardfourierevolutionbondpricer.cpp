/*
 * Values bonds by rolling them back through time on a Fourier state grid, on plain numbers or with
 * the tape recording. A bond without a model is discounted from its cashflows, one without calls
 * from its expected coupon amounts, and a callable one is rolled back. On plain numbers a callable
 * bond with fixed amounts uses a plan that serves any spread, while index coupons go through
 * evolve. The grid roads share an order: build the step inputs, check that the grid can carry them
 * and that memory and work suffice, measure the accuracy, and only then value.
 */
#include "pricers/fixedincome/backwardfourierevolutionbondpricer.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include "ad/tape.hpp"
#include "pricers/fixedincome/bondevents.hpp"
#include "pricers/fixedincome/fouriermeasures.hpp"
#include "utils/memorybudget.hpp"

namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer {

using namespace detail;

// Half the width of the state grid: a number of standard deviations of the variance summed over
// the steps. Four variances of 0.0001 sum to 0.0004, whose root is 0.02; at 8 standard deviations
// the result is 0.16. Anything at or below 1e-4 gives way to that floor, so the width stays
// positive for an empty list or for zero variances.
template <class T>
T fourier_half_width(const std::vector<T>& variances, double standard_deviations) {
    T total = scalar::zero<T>();
    for (const T& v : variances) total += v;
    // The negated comparison also sends a NaN total to the floor. Leaving before the square root
    // matters for Dual, since the derivative of the root is infinite at zero.
    if (!(scalar::value(total) > 0.0)) return constant<T>(1e-4);
    T wide = standard_deviations * scalar::sqrt(total);
    if (!(scalar::value(wide) > 1e-4)) return constant<T>(1e-4);
    return wide;
}

namespace {

// The plan of a bond with fixed amounts, measured; its work and memory checked before anything is sized.
Result<std::unique_ptr<FourierPlan>> make_plan(const CallableBondModel<double>& model,
                                               const FourierGridConfiguration& fourier,
                                               const BondValuationContext<double>& context) {
    MV_TRY(auto grid, checked_grid(model, fourier, context));
    WorkMeter meter;
    // The variances found here set the half width, and the checks below need both, so none of them
    // can move above this call.
    MV_TRY(auto in, grid_inputs(model, grid.times, context.discount_curve, meter));
    const auto N = static_cast<std::size_t>(fourier.points);
    const double half_width = fourier_half_width(in.variances, fourier.standard_deviations);
    MV_CHECK(check_carried(model, context, grid, in.variances, in.factors, fourier, Road::Fixed, kPlainPasses, meter));
    const auto refine = refinement(grid);
    // The plan is held in plain doubles, hence 8 bytes a number. The refinement goes into this
    // check and the next so that both allow for it.
    MV_CHECK(check_grid_need(grid_bytes(grid.steps, N, kPlanLists, 8), N, grid.steps, in.variances, half_width,
                             kPlainPasses, &refine));
    // The remedy is handed over as a callable instead of a finished text, which leaves it to
    // check_work to start the search for settings that would fit.
    MV_CHECK(check_work(in.variances, half_width, N, kPlainPasses, &refine, [&] {
        return searched_remedy(model, context, grid, in.variances, in.factors, Road::Fixed, kPlainPasses, meter);
    }));
    const auto time = time_road(model, context, Road::Fixed, meter);
    return measured_plan(grid, in, model, fourier, false, &time);
}

}  // namespace

// The roll-back for either number type, with or without index coupons. The checks and the accuracy
// measures read plain copies of the model, grid and inputs; evolve, the last step, is the one that
// takes the T inputs and the spread. A refusal therefore comes before the roll-back itself starts.
template <class T>
Result<T> backward_fourier_value(const CallableBondModel<T>& model, const FourierGridConfiguration& fourier,
                                 const BondValuationContext<T>& context, const T& spread) {
    MV_TRY(auto grid, checked_grid(model, fourier, context));
    // Has to come before grid.index_coupons is read: whether it holds any coupon decides the road,
    // the number of passes and the memory lists below.
    MV_CHECK(bondevents::place_index_coupons(grid, context.leg, context.discount_curve, context.settlement_date,
                                             model.time_grid));
    WorkMeter meter;
    MV_TRY(auto in, grid_inputs(model, grid.times, context.discount_curve, meter));
    const auto N = static_cast<std::size_t>(fourier.points);
    const auto plain = plain_inputs(in);
    const double width = fourier_half_width(plain.variances, fourier.standard_deviations);
    const bool index = !grid.index_coupons.empty();
    const double passes = index ? index_passes(grid) : kPlainPasses;
    MV_CHECK(check_carried(model, context, grid, plain.variances, plain.factors, fourier,
                           index ? Road::Index : Road::Fixed, passes, meter));
    const auto refine = refinement(grid);
    {
        // Index coupons: the held amounts over the steps, twice over on the halved steps measured first.
        const double lists = grid_bytes(grid.steps, N, index ? 3.0 : 0.0, sizeof(T));
        // A Dual valuation with the tape recording needs room for the tape's nodes on top of the
        // lists. Plain numbers, or Dual with the tape off, need the lists alone, so both members
        // of Need are the same.
        const auto need = std::is_same_v<T, Dual> && ad::tape::is_recording()
                              ? with_node_tape(lists, tape_bytes(plain.variances, width, N, passes, &refine))
                              : utils::memorybudget::Need{lists, lists};
        MV_CHECK(check_grid_need(need, N, grid.steps, plain.variances, width, passes, &refine));
    }
    MV_CHECK(check_work(plain.variances, width, N, passes, &refine, [&] {
        return searched_remedy(model, context, grid, plain.variances, plain.factors, index ? Road::Index : Road::Fixed,
                               passes, meter);
    }));
    // Measured on plain numbers, as the other roads measure it, so that all refuse alike.
    const auto pmodel = plain_model(model);
    // A separate plain grid serves the measures, because evolve takes the T grid by move at the
    // end.
    auto pgrid = event_grid_of<double>(grid);
    if (index) {
        // Index coupons are measured by their own check; the fixed road below measures by building
        // a plan.
        MV_CHECK(check_index_accuracy(pmodel, pgrid, plain, fourier, meter,
                                      time_road(model, context, Road::Index, meter)));
    } else {
        // The measuring plan holds doubles whatever T is, so its memory is checked on its own,
        // apart from the need of the T roll-back above.
        MV_CHECK(utils::memorybudget::check(grid_bytes(grid.steps, N, kPlanLists, 8), grid_text(N, grid.steps)));
        const auto time = time_road(model, context, Road::Fixed, meter);
        // Built only for the refusal it may return: the plan is dropped at the end of this block
        // and evolve does the valuation.
        MV_TRY(auto plan, measured_plan(pgrid, plain, pmodel, fourier, false, &time));
    }
    // The half width is computed again from the T variances, not taken from the plain width above,
    // so for Dual it keeps its dependence on the variances. The one exception is the floor, which
    // is a constant.
    return evolve<T>(model, std::move(grid), in, N, fourier_half_width(in.variances, fourier.standard_deviations),
                     spread, meter);
}

// Replaces the option-embedded coupons by the amounts the model expects. No spread enters, so one
// result can be discounted at many spreads.
template <class T>
Result<std::vector<ResolvedCashflow<T>>> expected_cashflows(const CallableBondModel<T>& model,
                                                            const FourierGridConfiguration& fourier,
                                                            const BondValuationContext<T>& context) {
    MV_TRY(auto grid, bondevents::option_coupon_grid(context, model.time_grid));
    // Without such coupons the cashflows go back unchanged, before the Fourier settings are
    // validated or a grid is sized.
    if (grid.index_coupons.empty()) return context.cashflows;
    MV_CHECK(fourier.validate());
    // A count of 4294967295 passes this line and one more is refused; the limit of the model's
    // time grid is checked next.
    if (grid.steps > std::numeric_limits<std::uint32_t>::max())
        return MVError::invalid_value("Fourier time-step count exceeds u32");
    MV_CHECK(callablebond::check_time_steps(grid.steps, model.time_grid));
    WorkMeter meter;
    MV_TRY(auto in, grid_inputs(model, grid.times, context.discount_curve, meter));
    const auto N = static_cast<std::size_t>(fourier.points);
    const auto plain = plain_inputs(in);
    const double width = fourier_half_width(plain.variances, fourier.standard_deviations);
    // The measuring grids add three quarters, the valuation on the halved steps under 1.5 more.
    const double passes = 3.25 * expected_passes(grid);
    // The factor in passes is 1 for the amounts themselves, 0.75 for the measuring grids and 1.5
    // for the halved steps, 3.25 in all. If expected_passes gives 4, the checks count 13 passes.
    MV_CHECK(check_carried(model, context, grid, plain.variances, plain.factors, fourier, Road::Expected, passes, meter));
    {
        // The measures run on plain numbers with the tape paused: only the expected amounts' own passes record.
        const double lists = grid_bytes(grid.steps, N, 0.0, sizeof(T));
        const auto need = std::is_same_v<T, Dual> && ad::tape::is_recording()
                              ? expected_recorded_need(plain.variances, width, N, grid.steps,
                                                       grid.index_coupons.size(), expected_passes(grid))
                              : utils::memorybudget::Need{lists, lists};
        MV_CHECK(check_grid_need(need, N, grid.steps, plain.variances, width, passes));
    }
    // No refinement is passed here, unlike on the roll-back roads, since the factor 3.25 already
    // counts the halved steps.
    MV_CHECK(check_work(plain.variances, width, N, passes, nullptr, [&] {
        return searched_remedy(model, context, grid, plain.variances, plain.factors, Road::Expected, passes, meter);
    }));
    // Runs before the tape room is reserved and the T grid is built, so a grid that is too coarse
    // is refused before anything of the valuation is recorded.
    MV_CHECK(check_expected_accuracy(plain_model(model), event_grid_of<double>(grid), plain, fourier, context, passes, meter,
                                     time_road(model, context, Road::Expected, meter)));
    // The fit records too: room for it and the amounts.
    if (std::is_same_v<T, Dual> && ad::tape::is_recording())
        reserve_expected_recording(plain.variances, width, N, grid.steps, grid.index_coupons.size(),
                                   expected_passes(grid));
    // As in backward_fourier_value, the half width comes from the T variances, so a Dual grid
    // keeps its dependence on them.
    MV_TRY(auto g, state_grid<T>(in, grid.times, model.parameters.alpha, N,
                                 fourier_half_width(in.variances, fourier.standard_deviations), meter, false,
                                 refinement(grid)));
    MV_TRY(auto out, expected_amounts(g, grid, meter));
    return bondevents::with_expected_amounts(context.cashflows, grid.index_coupons, out);
}

namespace {

// A bond without calls at a spread: its cashflows discounted, the option-embedded coupons the model fixes at
// their expected amounts.
template <class T>
Result<T> expected_value(const CallableBondModel<T>& model, const FourierGridConfiguration& fourier,
                         const BondValuationContext<T>& context, const T& spread) {
    return out_of_memory_as_error(fourier.points, [&]() -> Result<T> {
        MV_TRY(auto cashflows, expected_cashflows(model, fourier, context));
        // Positional initialisation: everything but the cashflows is the caller's. A field added
        // to or moved within BondValuationContext has to be followed here and in spread_valuation.
        const BondValuationContext<T> expected{context.discount_curve, cashflows,     context.leg,
                                               context.call_schedule,  context.units, context.settlement_date,
                                               context.spread_day_counter};
        return bondanalytics::discounted_value(expected, spread);
    });
}

}  // namespace

namespace {

// A bond with index coupons on plain numbers at any spread, its grid measured once: what a spread search calls.
Result<std::function<Result<double>(double)>> index_valuation(const CallableBondModel<double>& model,
                                                              const FourierGridConfiguration& fourier,
                                                              const BondValuationContext<double>& context) {
    MV_TRY(auto grid, checked_grid(model, fourier, context));
    MV_CHECK(bondevents::place_index_coupons(grid, context.leg, context.discount_curve, context.settlement_date,
                                             model.time_grid));
    // Shared because the returned function outlives this call and passes the same meter to evolve
    // at each spread.
    auto meter = std::make_shared<WorkMeter>();
    MV_TRY(auto in, grid_inputs(model, grid.times, context.discount_curve, *meter));
    const auto N = static_cast<std::size_t>(fourier.points);
    const double width = fourier_half_width(in.variances, fourier.standard_deviations);
    MV_CHECK(check_carried(model, context, grid, in.variances, in.factors, fourier,
                           grid.index_coupons.empty() ? Road::Fixed : Road::Index,
                           grid.index_coupons.empty() ? kPlainPasses : index_passes(grid), *meter));
    const auto refine = refinement(grid);
    const Road road = grid.index_coupons.empty() ? Road::Fixed : Road::Index;
    const double passes = grid.index_coupons.empty() ? kPlainPasses : index_passes(grid);
    MV_CHECK(check_grid_need(grid_bytes(grid.steps, N, 3.0, 8), N, grid.steps, in.variances, width, passes, &refine));
    MV_CHECK(check_work(in.variances, width, N, passes, &refine, [&] {
        return searched_remedy(model, context, grid, in.variances, in.factors, road, passes, *meter);
    }));
    // The caller tested the leg for index coupons, but placing them may still leave none on the
    // grid. The amounts are then fixed, and a plan serves every spread.
    if (grid.index_coupons.empty()) {
        const auto time = time_road(model, context, Road::Fixed, *meter);
        MV_TRY(auto plan, measured_plan(grid, in, model, fourier, false, &time));
        // std::function needs a copyable target, and a lambda that owns a unique_ptr is not one.
        // With a shared pointer, copies of the function use the same plan.
        std::shared_ptr<FourierPlan> shared = std::move(plan);
        return std::function<Result<double>(double)>([shared](double s) { return roll_back(*shared, s); });
    }
    MV_CHECK(check_index_accuracy(model, grid, in, fourier, *meter, time_road(model, context, Road::Index, *meter)));
    // The lambda is not mutable, so its grid and inputs stay const and each spread starts from the
    // same ones. backward_fourier_value, which values once, gives its grid away instead.
    return std::function<Result<double>(double)>(
        [model, grid = std::move(grid), in = std::move(in), N, width, meter](double s) {
            return evolve<double>(model, grid, in, N, width, s, *meter);
        });
}

}  // namespace

// Values on a grid the caller has already built, so its events are taken as they stand and none
// are placed here. There is no bond context to search for better settings: the remedy text gets
// empty arguments, check_work gets no callable and measured_plan gets no time road.
Result<double> fourier_value_on(const CallableBondModel<double>& model, const FourierGridConfiguration& fourier,
                                const bondevents::BondEventGrid<double>& grid,
                                const bondanalytics::InterestRatesTermStructure<double>& discount_curve, double spread) {
    MV_CHECK(fourier.validate());
    WorkMeter meter;
    MV_TRY(auto in, grid_inputs(model, grid.times, discount_curve, meter));
    const auto N = static_cast<std::size_t>(fourier.points);
    const double half_width = fourier_half_width(in.variances, fourier.standard_deviations);
    // An empty text from uncarried means that the grid can carry the variances; any other text is
    // the reason given in the refusal.
    if (const auto why = uncarried(in.variances, fourier); !why.empty()) return refuse_uncarried(fourier, why, remedy_text({}, {}));
    const auto refine = refinement(grid);
    MV_CHECK(check_grid_need(grid_bytes(grid.steps, N, kPlanLists, 8), N, grid.steps, in.variances, half_width,
                             kPlainPasses, &refine));
    MV_CHECK(check_work(in.variances, half_width, N, kPlainPasses, &refine));
    MV_TRY(auto plan, measured_plan(grid, in, model, fourier, false, nullptr));
    return roll_back(*plan, spread);
}

Result<std::pair<MarketData, BackwardFourierEvolutionBondPricer::Model>> BackwardFourierEvolutionBondPricer::prepare(
    const bondanalytics::SteppedCouponBondTrade& trade, const indices::marketindex::MarketIndex& discount_index,
    const MarketDataProvider& view) const {
    MV_TRY(auto prepared,
           callablebond::prepare_lattice_bond<core::pricerconfiguration::BackwardFourierEvolutionSettings>(
               trade, discount_index, view, "BackwardFourierEvolutionBondPricer", "BackwardFourierEvolution"));
    // An empty first member marks a bond that needs no model. The default grid beside it is a
    // filler: the valuing methods test the first member before they use the second.
    if (!prepared.callable)
        return std::pair<MarketData, Model>(std::move(prepared.data), Model{std::nullopt, FourierGridConfiguration{}});
    return std::pair<MarketData, Model>(std::move(prepared.data), Model{std::move(prepared.callable->first),
                                                                       prepared.callable->second.fourier_grid});
}

// The order of the tests matters. A bond without calls leaves before the index-coupon test,
// because its coupons need only expected amounts and no roll-back.
Result<double> BackwardFourierEvolutionBondPricer::value(const Model& model, const BondValuationContext<double>& context,
                                                         double spread) const {
    if (!model.first) return bondanalytics::discounted_value(context, spread);
    if (context.call_schedule.empty()) return expected_value(*model.first, model.second, context, spread);
    if (bondevents::has_index_coupons(context.leg, context.settlement_date))
        return out_of_memory_as_error(model.second.points,
                                      [&] { return backward_fourier_value(*model.first, model.second, context, spread); });
    // Reached only by callable bonds whose amounts are fixed. The plan is used for one spread and
    // dropped; spread_valuation keeps it for many.
    return out_of_memory_as_error(model.second.points, [&]() -> Result<double> {
        MV_TRY(auto plan, make_plan(*model.first, model.second, context));
        return roll_back(*plan, spread);
    });
}

// Takes the same four roads as value, but does the work that is free of the spread once and
// returns a function for the rest. A search that tries 20 spreads on a callable bond with fixed
// amounts makes one plan and 20 roll-backs.
Result<std::function<Result<double>(double)>> BackwardFourierEvolutionBondPricer::spread_valuation(
    const Model& model, const BondValuationContext<double>& context) const {
    using F = std::function<Result<double>(double)>;
    // The context is captured by reference, so the returned function may be called only while the
    // caller's context is alive.
    if (!model.first) return F([&context](double s) { return bondanalytics::discounted_value(context, s); });
    if (context.call_schedule.empty()) {
        // The expected amounts do not depend on the spread: found once, then discounted at each.
        MV_TRY(auto cashflows, out_of_memory_as_error(model.second.points, [&] {
                   return expected_cashflows(*model.first, model.second, context);
               }));
        const BondValuationContext<double> expected{context.discount_curve, cashflows,     context.leg,
                                                    context.call_schedule,  context.units, context.settlement_date,
                                                    context.spread_day_counter};
        return bondanalytics::discounted_value_of_spread(expected);
    }
    if (bondevents::has_index_coupons(context.leg, context.settlement_date)) {
        MV_TRY(auto f, out_of_memory_as_error(model.second.points,
                                              [&] { return index_valuation(*model.first, model.second, context); }));
        // The point count is copied out so that the returned function does not refer to the model
        // after this call.
        const auto points = model.second.points;
        return F([f = std::move(f), points](double s) { return out_of_memory_as_error(points, [&] { return f(s); }); });
    }
    MV_TRY(auto plan, out_of_memory_as_error(model.second.points, [&] { return make_plan(*model.first, model.second, context); }));
    std::shared_ptr<FourierPlan> shared = std::move(plan);
    return F([shared](double spread) -> Result<double> { return roll_back(*shared, spread); });
}

// Differentiates with respect to the Dual inputs of the context and the spread. The model's
// volatilities are lifted to constants and so receive no sensitivity; value_recorded is the road
// that can give them one.
Result<Dual> BackwardFourierEvolutionBondPricer::value(const Model& model, const BondValuationContext<Dual>& context,
                                                       const Dual& spread) const {
    if (!model.first) return bondanalytics::discounted_value(context, spread);
    const auto& p = model.first->parameters;
    // The volatility pieces start empty and are filled by the loop below, since each sigma has to
    // change from double to Dual. The times and the other parameters are copied as they are.
    CallableBondModel<Dual> constant_model{{p.configuration, {}, p.calibration, p.alpha, p.day_counter},
                                           model.first->time_grid};
    for (const auto& [t, sigma] : p.pieces) constant_model.parameters.pieces.emplace_back(t, Dual::constant(sigma));
    if (context.call_schedule.empty()) return expected_value(constant_model, model.second, context, spread);
    return recorded_fourier_value(constant_model, model.second, context, spread);
}

// The choice of road is that of the overload above, but the parameters come in as Dual from
// ad_model and are used as given, so their dependence on recorded inputs is kept.
Result<Dual> BackwardFourierEvolutionBondPricer::value_recorded(const std::optional<AdModel>& model,
                                                                const BondValuationContext<Dual>& context,
                                                                const Dual& spread) const {
    // Two cases meet here: no AD model at all, and an AD model whose bond needs none. Testing the
    // outer optional first keeps the second test from reading an empty one.
    if (!model || !model->first) return bondanalytics::discounted_value(context, spread);
    if (context.call_schedule.empty()) return expected_value(*model->first, model->second, context, spread);
    return recorded_fourier_value(*model->first, model->second, context, spread);
}

Result<std::optional<BackwardFourierEvolutionBondPricer::AdModel>> BackwardFourierEvolutionBondPricer::ad_model(
    const Model& model, const MarketData& data) const {
    // The result is a filled optional around an empty model, which value_recorded treats as plain
    // discounting.
    if (!model.first) return std::optional<AdModel>(AdModel{std::nullopt, model.second});
    // The Dual parameters are built with the market data's elements at hand, not from the plain
    // numbers alone; the time grid and the Fourier settings are copied unchanged.
    MV_TRY(auto parameters, model.first->parameters.ad_parameters(data.elements));
    return std::optional<AdModel>(
        AdModel{CallableBondModel<Dual>{std::move(parameters), model.first->time_grid}, model.second});
}

// The template bodies are defined here and not in a header, so other translation units can link
// only to the number types listed. A further type needs its own line for each of the three
// templates.
template double fourier_half_width(const std::vector<double>&, double);
template Dual fourier_half_width(const std::vector<Dual>&, double);
template Result<double> backward_fourier_value(const CallableBondModel<double>&, const FourierGridConfiguration&,
                                               const BondValuationContext<double>&, const double&);
template Result<Dual> backward_fourier_value(const CallableBondModel<Dual>&, const FourierGridConfiguration&,
                                             const BondValuationContext<Dual>&, const Dual&);
template Result<std::vector<ResolvedCashflow<double>>> expected_cashflows(const CallableBondModel<double>&,
                                                                          const FourierGridConfiguration&,
                                                                          const BondValuationContext<double>&);
template Result<std::vector<ResolvedCashflow<Dual>>> expected_cashflows(const CallableBondModel<Dual>&,
                                                                        const FourierGridConfiguration&,
                                                                        const BondValuationContext<Dual>&);

}  // namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer
