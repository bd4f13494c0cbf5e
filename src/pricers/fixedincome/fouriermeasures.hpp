#pragma once
// The grid's error measured before its value is used, in state (against half the points, and half the points over
// half the width) and in time (against every step halved), and the refusal of a grid that misses, naming a
// configuration found by measuring it.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ad/tape.hpp"
#include "pricers/fixedincome/fourierrollback.hpp"
#include "pricers/fixedincome/treebasedbondpricer.hpp"

namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer::detail {

// What a value on the grid may miss the model's on the same time grid by, relative to the bond's discounted
// cashflow sizes: the accuracy the guide states. Each grid is measured against it before its value is used.
constexpr double kGridAccuracy = 1e-4;

// The bond's discounted cashflow sizes: what a grid's error is measured against.
template <class T>
double flow_size(const bondevents::BondEventGrid<T>& grid, const std::vector<double>& factors) {
    double size = 0.0;
    for (std::size_t r = 0; r < grid.cashflows.size(); ++r)
        size += std::fabs(scalar::value(grid.cashflows[r])) * (r == 0 ? 1.0 : factors[r - 1]);
    for (const auto& c : grid.index_coupons)
        size += std::fabs(scalar::value(c.amount)) * (c.payment_step == 0 ? 1.0 : factors[c.payment_step - 1]);
    return size;
}

// The grid's error, measured: its value at spread 0 against the same valuation on half the points over the same
// width (the spacing) and on half the points over half the width (the range), relative to the bond's discounted
// cashflow sizes. Either grid is coarser than the one measured, so the measure bounds its error from above
// wherever the values converge. `value_at(points, half_width)` values the bond on a grid.
bool is_cancelled(const MVError& e);

using ValueAt = std::function<Result<double>(std::size_t, double)>;

Result<double> measured_error(const ValueAt& value_at, double value, std::size_t N, double half_width, double size);

// The most memory a valuation the search below tries may state: one that needs more is not measured, the same on
// every machine, so a refusal's text does not hang on what else the machine runs.
constexpr double kSearchBytes = 256.0 * 1024 * 1024;

// The most work the search below spends on valuations, all told: a twentieth of what a valuation may take, so
// that a refusal comes in seconds. A grid tried beyond it (or beyond kSearchBytes) is named as not measured.
constexpr double kSearchWork = kMaxWork / 20.0;

// The grids the engine tries, in order, for one that holds a bond it refused: the default and finer, each wider
// (at least as wide as the asked grid) so that its measure over half the width still spans the state's tails.
struct TriedGrid {
    std::uint64_t points;
    double standard_deviations;
};
constexpr TriedGrid kTriedGrids[] = {{1024, 10.0}, {2048, 12.0}, {4096, 14.0}};

// The time grid. Its error falls in proportion to the length of its steps, so a valuation is measured against
// the same one on its grid with every step halved: twice their difference is its error. (A grid at fewer steps a
// year would not do: the bond's dates bound its steps, so it may be the same grid.)
using callablebond::TimeGridConfiguration;

// A valuation on plain numbers at spread 0 with its grid's step count and its estimated multiply-adds. Of fixed
// amounts, the value is taken less what the grid owes to where its nodes fall about the exercise boundaries
// (`kink`, kink_error), so that grids are compared on what converges.
struct TimedValue {
    double value = 0.0;
    std::uint64_t steps = 0;
    double work = 0.0;
    double kink = 0.0;
};

// The bond valued on the dated grid of a time grid (`halved`: with every step halved) and a state grid of
// `points` over `standard_deviations`; refused (not cancelled) where its estimated work passes `max_work`.
using FourierRoad = std::function<Result<TimedValue>(const TimeGridConfiguration&, std::size_t points,
                                                     double standard_deviations, bool halved, double max_work)>;

// The tree engine's value of the bond on a time grid at spread 0, on plain numbers, with its grid's step count;
// refused (not cancelled) where the grid has more than `most_steps` steps.
using TreeRoad = std::function<Result<TimedValue>(const TimeGridConfiguration&, std::uint64_t most_steps)>;

// The bond's valuations on other grids: the evolution's (called as the road) and the tree engine's (none where the
// bond is not at hand), which a refusal names only where measured.
struct TimeRoad {
    FourierRoad fourier;
    TreeRoad tree;

    Result<TimedValue> operator()(const TimeGridConfiguration& grid, std::size_t points, double standard_deviations,
                                  bool halved, double max_work) const {
        return fourier(grid, points, standard_deviations, halved, max_work);
    }
};

// How a time road refuses a valuation past the work left to a search.
inline constexpr std::string_view kBeyondMeasureWork = "beyond the work a measure may take";

// The grid with every step halved: each step's midpoint a time of its own, every event on the step it was on.
bondevents::BondEventGrid<double> halved_steps(const bondevents::BondEventGrid<double>& grid);

// The asked grid's value with its steps halved, or NaN where that grid cannot value the bond (a measure that
// then refuses), with why. A cancellation passes through.
struct HalvedValue {
    double value = 0.0;
    std::string why;  // where the value is NaN: "its state prices leave a double's range", ...
};
Result<HalvedValue> halved_value(const TimeRoad& road, const TimeGridConfiguration& asked,
                                 const FourierGridConfiguration& fourier);

// Whether a valuation was refused for state prices that leave a double's range (fit_shifts).
bool out_of_range(const MVError& e);

// The time grid's error from its value and its halved grid's, relative to the bond's discounted cashflow sizes.
double time_error(double value, double halved, double size);

std::string per_year(std::uint64_t steps);

// The first of 2, 3, 4, 6, 8, 12, ... steps a year past `steps` and at least `needed` (none: 0).
std::uint64_t next_steps(std::uint64_t steps, double needed);

// A configuration a refusal names, found by measuring both grids of each tried. The state grids of kTriedGrids
// are tried in order (the asked one first where it holds the bond, or where `value` is not known, NaN); on each,
// the steps a year go up to what the time grid's error, falling with the step, needs (or, where its state prices
// leave a double's range, doubled), until both hold the bond or the state grid does not; one that misses only
// against half its width is tried next over twice the width. Six configurations at most, all their valuations
// within kSearchWork. A grid it would try but cannot measure within kSearchWork or kSearchBytes is set in
// `unmeasured` (the first such, with why), so that a refusal never says no grid holds the bond without saying so.
Result<std::optional<std::string>> holding_configuration(const TimeRoad& road, const FourierGridConfiguration& fourier,
                                                         const TimeGridConfiguration& asked, double state_error,
                                                         double step_error, double value, double halved,
                                                         double size, const std::vector<double>& variances,
                                                         double passes, double kink = 0.0,
                                                         std::string* unmeasured = nullptr);

// The most steps of a tree grid the search below values, and the most steps a year it goes up to (beyond those
// asked): the tree's nodes grow with its steps squared, and as many again on a short bond whose events all fall on
// its uniform grid.
constexpr std::uint64_t kTreeSearchSteps = 6000;
constexpr std::uint64_t kTreeMostPerYear = 384;

// What a refusal names where no Fourier grid searched holds the bond. The tree engine measures none of its grids,
// so it is named only at a time grid where its value is within half the accuracy of its value on half the steps
// (its error falls in proportion to the step: the difference is about its error), and that difference is within
// kTreeFall of the one on the two grids before, as that one is of the one before it: two grids alone may agree by
// chance where a call near the root sits between the tree's nodes, and a lattice biased at a high volatility moves
// by as much at every halving, or by chance far less once (differences all within kTreeSettled of the size are taken
// as a tree that has settled, as at a strong mean reversion). Searched from the asked steps a year (at most
// kTreeFirstSteps) up, doubling, to kTreeSearchSteps steps and kTreeMostPerYear a year; otherwise that none was
// found, with the tree's difference on the finest pair valued.
constexpr double kTreeFall[] = {0.25, 0.75};
constexpr double kTreeSettled = 1e-3 * kGridAccuracy;
constexpr std::uint64_t kTreeFirstSteps = 12;
struct TreeRemedy {
    bool holds = false;
    std::string text = "the tree engine measures none of its grids";
};
Result<TreeRemedy> tree_remedy(const TimeRoad& road, const TimeGridConfiguration& asked, double size);

// A refusal's remedy: the Fourier grid found, else the tree where it holds, else that none was found (and which
// grid the search could not measure, `unmeasured`).
std::string remedy_text(const std::optional<std::string>& fourier, const TreeRemedy& tree,
                        const std::string& unmeasured = {});

// A state whose prices leave a double's range on the grid (a strong mean reversion over a long bond, on long
// steps): the refusal names a configuration measured to hold the bond (holding_configuration from the asked grid,
// at more steps a year first), else the tree where measured, else says none was found. Any other outcome passes
// through.
Status with_measured_remedy(Status status, const TimeRoad& road, const FourierGridConfiguration& fourier,
                            const TimeGridConfiguration& asked, double size, const std::vector<double>& variances,
                            double passes);

// Refuses a grid whose measured error is beyond kGridAccuracy: its state grid's `error`, then (where that holds
// and `road` values the bond on other time grids) its time grid's, measured with `road` against the same
// valuation on the halved steps. The refusal names a configuration that holds the bond (measured by `road`, or
// without one by `error_at(points, standard_deviations)` on the same time grid) or, when none found does, the
// tree engine measured to hold it or that none was found. `value` is the grid's value and `size` the bond's
// discounted cashflow sizes.
template <class T>
Status check_accuracy(double error, std::size_t N, const FourierGridConfiguration& fourier, double half_width,
                      const CallableBondModel<T>& model, const std::vector<double>& variances,
                      const std::function<Result<double>(std::size_t, double)>& error_at, double passes,
                      const TimeRoad* road, double value, double size, double kink = 0.0) {
    const bool state_holds = error <= kGridAccuracy;
    double halved = std::numeric_limits<double>::quiet_NaN(), step_error = halved;
    std::string halved_why;  // why the time grid could not be measured
    if (state_holds && road) {
        MV_TRY(const auto on_halved, halved_value(*road, model.time_grid, fourier));
        halved = on_halved.value;
        halved_why = on_halved.why;
        step_error = time_error(value, halved, size);
    }
    if (state_holds && !(step_error > kGridAccuracy)) return {};
    std::optional<std::string> remedy;
    std::string unmeasured;
    if (road) {
        MV_TRY(remedy, holding_configuration(*road, fourier, model.time_grid, error, step_error, value, halved, size,
                                             variances, passes, kink, &unmeasured));
    } else {
        for (const auto& [points, tried_sd] : kTriedGrids) {
            const double sd = std::fmax(fourier.standard_deviations, tried_sd);
            if (points < N || (points == N && sd == fourier.standard_deviations)) continue;
            const double width = scalar::value(fourier_half_width(variances, sd));
            // The search is kept short: a bond none of these holds is refused saying none was found.
            if (passes * pass_work(variances, width, points) > kSearchWork) break;
            auto tried = [&] {
                const utils::memorybudget::Capped capped(kSearchBytes);
                return error_at(points, sd);
            }();
            if (!tried) {
                if (is_cancelled(tried.error())) return tried.error();
                continue;
            }
            if (*tried <= kGridAccuracy) {
                remedy = format("a grid of {} points over {} standard deviations (fourier_grid) values it to {}",
                                points, utils::fmt::display(sd), relative(*tried));
                break;
            }
        }
    }
    // The tree, measured, where no Fourier grid holds the bond.
    TreeRemedy tree;
    if (!remedy && road) {
        MV_TRY(tree, tree_remedy(*road, model.time_grid, size));
    }
    if (!state_holds)
        return MVError::invalid_value(format(
            "Backward Fourier evolution on its grid of {} points over {} standard deviations (+/-{}) at sigma {} and "
            "mean reversion {} values the bond to about {} of its discounted cashflows (measured against half the "
            "points and half the width{}), beyond the {} it holds to; {}",
            N, utils::fmt::display(fourier.standard_deviations), utils::fmt::debug(half_width),
            utils::fmt::display(largest_sigma(model.parameters.pieces)), utils::fmt::display(model.parameters.alpha),
            relative(error),
            kink != 0.0 ? ", and where a call binds between two nodes against the state's own distribution" : "",
            relative(kGridAccuracy), remedy_text(remedy, tree, unmeasured)));
    const std::string named =
        remedy ? *remedy
               : format("no finer time grid within the work searched was found to hold it{}; {}",
                        unmeasured.empty() ? std::string() : " (" + unmeasured + ")", tree.text);
    // Where the halved grid cannot value the bond, the time grid's error is not known: said without a figure.
    if (!std::isfinite(step_error))
        return MVError::invalid_value(format(
            "Backward Fourier evolution at {} (time_grid steps_per_year) on its grid of {} points cannot measure its "
            "time grid, so it cannot tell whether it holds the bond to the {} it holds to: valued again with every "
            "step halved, {}; {}",
            per_year(model.time_grid.steps_per_year), N, relative(kGridAccuracy),
            halved_why.empty() ? std::string("it gives no finite value") : halved_why, named));
    return MVError::invalid_value(format(
        "Backward Fourier evolution at {} (time_grid steps_per_year) on its grid of {} points values the bond to "
        "about {} of its discounted cashflows (measured against its time grid with every step halved), beyond the "
        "{} it holds to; {}",
        per_year(model.time_grid.steps_per_year), N, relative(step_error), relative(kGridAccuracy), named));
}

// A plan whose error is measured: refused past kGridAccuracy, naming a grid that holds the bond. `time` values the
// bond on other time grids, for its time grid's error (none: the time grid is taken as given).
Result<std::unique_ptr<FourierPlan>> measured_plan(const bondevents::BondEventGrid<double>& grid,
                                                   const GridInputs<double>& in, const CallableBondModel<double>& model,
                                                   const FourierGridConfiguration& fourier, bool keep_prices,
                                                   const TimeRoad* time);

// Which valuation a time road runs: the evolution of fixed amounts or of coupons the model fixes, or the expected
// amounts of a bond without calls.
enum class Road { Fixed, Index, Expected };

// The bond's valuation on other time grids, for measuring its own: on plain numbers, on the asked state grid.
// Nothing is recorded while a measure runs on plain numbers: the tape records again after, if it did.
class TapePaused {
public:
    TapePaused() : was_(ad::tape::is_recording()) {
        if (was_) ad::tape::thread_tape().stop_recording_fwd();
    }
    ~TapePaused() {
        if (was_) ad::tape::thread_tape().resume_recording_fwd();
    }
    TapePaused(const TapePaused&) = delete;
    TapePaused& operator=(const TapePaused&) = delete;

private:
    bool was_;
};

template <class T>
TimeRoad time_road(const CallableBondModel<T>& model, const BondValuationContext<T>& context, Road road,
                   WorkMeter& meter) {
    FourierRoad fourier = [&model, &context, road, &meter](const TimeGridConfiguration& time_grid, std::size_t N,
                                                           double standard_deviations, bool halved,
                                                           double max_work) -> Result<TimedValue> {
        const TapePaused paused;
        CallableBondModel<T> timed = model;
        timed.time_grid = time_grid;
        bondevents::BondEventGrid<double> grid;
        if (road == Road::Expected) {
            MV_TRY(auto g, bondevents::option_coupon_grid(context, time_grid));
            grid = event_grid_of<double>(g);
        } else {
            MV_TRY(auto g, bondevents::bond_event_grid(context.leg, context.call_schedule, context.cashflows,
                                                       context.settlement_date, time_grid, context.units,
                                                       bondevents::GridLayout::Dated, context.calendar));
            if (road == Road::Index)
                MV_CHECK(bondevents::place_index_coupons(g, context.leg, context.discount_curve,
                                                         context.settlement_date, time_grid));
            grid = event_grid_of<double>(g);
        }
        if (halved) grid = halved_steps(grid);
        MV_TRY(auto in, grid_inputs(timed, grid.times, context.discount_curve, meter));
        const auto plain = plain_inputs(in);
        const auto pmodel = plain_model(timed);
        const double width = fourier_half_width(plain.variances, standard_deviations);
        const double passes = road == Road::Expected ? expected_passes(grid) : evolution_passes(grid);
        TimedValue out{0.0, halved ? grid.steps / 2 : grid.steps, 0.0};
        const auto refine = refinement(grid);
        out.work = passes * pass_work(plain.variances, width, N, &refine);
        if (out.work > max_work)
            return MVError::invalid_value(format("Backward Fourier evolution: {}", kBeyondMeasureWork));
        if (road != Road::Expected) {
            // Fixed amounts too: the evolution holds no table over the steps.
            double* kink = road == Road::Fixed ? &out.kink : nullptr;
            MV_TRY(out.value, evolve<double>(pmodel, std::move(grid), plain, N, width, 0.0, meter, kink));
            out.value -= out.kink;
        } else {
            MV_TRY(auto g, state_grid<double>(plain, grid.times, pmodel.parameters.alpha, N, width, meter, false, refine));
            MV_TRY(auto amounts, expected_amounts(g, grid, meter));
            out.value = expected_worth(grid, amounts, plain.factors);
        }
        return out;
    };
    TreeRoad tree = [&model, &context, road](const TimeGridConfiguration& time_grid,
                                             std::uint64_t most_steps) -> Result<TimedValue> {
        const TapePaused paused;
        CallableBondModel<T> timed = model;
        timed.time_grid = time_grid;
        MV_TRY(const std::uint64_t steps,
               bondevents::event_grid_steps(context.leg, context.call_schedule, context.cashflows,
                                            context.settlement_date, time_grid, bondevents::GridLayout::Dated,
                                            context.calendar));
        if (steps > most_steps) return MVError::invalid_value("Tree engine: beyond the steps a measure may take");
        try {
            if (road == Road::Expected) {
                MV_TRY(auto cashflows, treebasedbondpricer::expected_cashflows(timed, context));
                const BondValuationContext<T> expected{context.discount_curve, cashflows,     context.leg,
                                                       context.call_schedule,  context.units, context.settlement_date,
                                                       context.spread_day_counter};
                MV_TRY(const T v, bondanalytics::discounted_value(expected, constant<T>(0.0)));
                return TimedValue{scalar::value(v), steps, 0.0};
            }
            MV_TRY(const T v, treebasedbondpricer::callable_value(timed, context, constant<T>(0.0)));
            return TimedValue{scalar::value(v), steps, 0.0};
        } catch (const std::bad_alloc&) {
            return utils::memorybudget::allocation_failed("the Hull-White lattice");
        }
    };
    return TimeRoad{std::move(fourier), std::move(tree)};
}

// Refuses a grid with index coupons whose measured error is beyond kGridAccuracy, on plain numbers as every
// road runs it.
Status check_index_accuracy(const CallableBondModel<double>& model, const bondevents::BondEventGrid<double>& grid,
                            const GridInputs<double>& in, const FourierGridConfiguration& fourier, WorkMeter& meter,
                            const TimeRoad& time);

// Refuses a grid of option coupons whose measured error is beyond kGridAccuracy, measured by the coupons'
// discounted expected amounts on plain numbers.
template <class T>
Status check_expected_accuracy(const CallableBondModel<double>& pmodel, const bondevents::BondEventGrid<double>& pgrid,
                               const GridInputs<double>& plain, const FourierGridConfiguration& fourier,
                               const BondValuationContext<T>& context, double passes, WorkMeter& meter,
                               const TimeRoad& time) {
    const auto N = static_cast<std::size_t>(fourier.points);
    const double width = fourier_half_width(plain.variances, fourier.standard_deviations);
    const ValueAt value_at = [&](std::size_t points, double half_width) -> Result<double> {
        MV_TRY(auto g, state_grid<double>(plain, pgrid.times, pmodel.parameters.alpha, points, half_width, meter, false,
                                                refinement(pgrid)));
        MV_TRY(auto amounts, expected_amounts(g, pgrid, meter));
        return expected_worth(pgrid, amounts, plain.factors);
    };
    double size = 0.0;
    for (const auto& c : pgrid.index_coupons)
        size += std::fabs(c.amount) * (c.payment_step == 0 ? 1.0 : plain.factors[c.payment_step - 1]);
    for (const auto& c : context.cashflows)
        if (c.payment_date > context.settlement_date) size += std::fabs(scalar::value(c.amount));
    auto valued = value_at(N, width);
    if (!valued)
        MV_CHECK(with_measured_remedy(valued.error(), time, fourier, pmodel.time_grid, size, plain.variances, passes));
    const double value = *valued;
    MV_TRY(const double error, measured_error(value_at, value, N, width, size));
    const auto error_at = [&](std::size_t points, double sd) -> Result<double> {
        const double w = fourier_half_width(plain.variances, sd);
        MV_TRY(const double v, value_at(points, w));
        return measured_error(value_at, v, points, w, size);
    };
    return check_accuracy(error, N, fourier, width, pmodel, plain.variances, error_at, passes, &time, value, size);
}

// The fewest of the state's standard deviations over the bond's life a grid spans on either side, and the widest
// spacing of its nodes in them, that carry the model's distribution: a grid beyond either values the bond as
// if the state hardly moved (or as if it moved past its ends) on both its measures alike.
constexpr double kLeastDeviations = 4.0;
constexpr double kWidestSpacing = 0.5;

// Why a grid cannot carry the state (empty where it can): its width or spacing against the state's standard
// deviation at the last step.
std::string uncarried(const std::vector<double>& variances, const FourierGridConfiguration& fourier);

// The refusal of a grid that cannot carry the state, naming `remedy`.
MVError refuse_uncarried(const FourierGridConfiguration& fourier, const std::string& why, const std::string& remedy);

// What a refusal before any work on the asked grid names: a configuration measured on both counts (time and state)
// on `road` from the default state grid up, else the tree measured to hold the bond, else that none was found.
template <class T, class S>
Result<std::string> searched_remedy(const CallableBondModel<T>& model, const BondValuationContext<T>& context,
                                    const bondevents::BondEventGrid<S>& grid, const std::vector<double>& variances,
                                    const std::vector<double>& factors, Road road, double passes, WorkMeter& meter) {
    double size = flow_size(grid, factors);
    if (road == Road::Expected) {
        size -= flow_size(grid, factors);
        for (const auto& c : grid.index_coupons)
            size += std::fabs(scalar::value(c.amount)) * (c.payment_step == 0 ? 1.0 : factors[c.payment_step - 1]);
        for (const auto& c : context.cashflows)
            if (c.payment_date > context.settlement_date) size += std::fabs(scalar::value(c.amount));
    }
    const auto measure = time_road(model, context, road, meter);
    // Candidates from the default grid up: none is the grid asked for.
    const FourierGridConfiguration below{8, 10.0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::string unmeasured;
    MV_TRY(const auto fourier, holding_configuration(measure, below, model.time_grid,
                                                     std::numeric_limits<double>::infinity(), nan, nan, nan, size,
                                                     variances, passes, 0.0, &unmeasured));
    TreeRemedy tree;
    if (!fourier) {
        MV_TRY(tree, tree_remedy(measure, model.time_grid, size));
    }
    return remedy_text(fourier, tree, unmeasured);
}

// Refuses, before any work on it, a grid that cannot carry the state, naming what searched_remedy finds.
template <class T, class S>
Status check_carried(const CallableBondModel<T>& model, const BondValuationContext<T>& context,
                     const bondevents::BondEventGrid<S>& grid, const std::vector<double>& variances,
                     const std::vector<double>& factors, const FourierGridConfiguration& fourier, Road road,
                     double passes, WorkMeter& meter) {
    const std::string why = uncarried(variances, fourier);
    if (why.empty()) return {};
    MV_TRY(const auto remedy, searched_remedy(model, context, grid, variances, factors, road, passes, meter));
    return refuse_uncarried(fourier, why, remedy);
}

}  // namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer::detail
