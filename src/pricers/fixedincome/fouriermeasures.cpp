/*
 * Measures how far a bond's value on a Fourier state grid moves when the grid is coarsened or the
 * time steps are halved, and searches for settings that hold the value closely enough.
 * measured_plan and check_index_accuracy value the bond, compare it with coarser grids through
 * measured_error and hand the result to check_accuracy. Where state prices leave a double's range,
 * with_measured_remedy tries finer Fourier settings, then the tree engine, and writes the finding
 * into the refusal. Errors are fractions of a size taken from the bond's flows. A comparison that
 * fails counts as an infinite error, while a cancellation is passed on as it is.
 */
#include "pricers/fixedincome/fouriermeasures.hpp"

#include <cmath>
#include <algorithm>
#include <array>
#include <deque>
#include <utility>

#include "utils/memorybudget.hpp"

namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer::detail {

// The kind alone does not settle it, since other evaluation errors may share it, so the detail is
// compared with that of a freshly made cancellation.
bool is_cancelled(const MVError& e) {
    return e.variant() == utils::errors::ErrorKind::Evaluation && e.detail() == utils::cancellation::cancelled().detail();
}

// Takes the larger gap between the value and two coarser ones, both on N / 2 points, over the full
// and half the width. With a value of 100, coarse values of 99.9 and 99.98 and a size of 100, the
// gaps are 0.1 and 0.02 and the result is 0.001.
Result<double> measured_error(const ValueAt& value_at, double value, std::size_t N, double half_width, double size) {
    double worst = 0.0;
    // Halving the points at the full width doubles the spacing, while halving both keeps the
    // spacing and cuts the range, so the two passes test the spacing and the tails separately.
    for (const double width : {half_width, 0.5 * half_width}) {
        auto coarse = value_at(N / 2, width);
        if (!coarse) {
            // A cancellation must stop the caller; turned into infinity, it would read as a poor
            // grid and could start a search.
            if (is_cancelled(coarse.error())) return coarse.error();
            return std::numeric_limits<double>::infinity();
        }
        worst = std::fmax(worst, std::fabs(value - *coarse));
    }
    // The negated comparison also catches a NaN size, which a plain size <= 0.0 would let through
    // to the division.
    if (!std::isfinite(value) || !(size > 0.0)) return std::numeric_limits<double>::infinity();
    return worst / size;
}

// Splits each step at its midpoint, so old node r becomes node 2r and n steps become 2n. Times 0,
// 1, 3 become 0, 0.5, 1, 2, 3. The input needs n + 1 times, as the last is read after the loop.
bondevents::BondEventGrid<double> halved_steps(const bondevents::BondEventGrid<double>& grid) {
    bondevents::BondEventGrid<double> out;
    const std::size_t n = grid.steps;
    out.maturity = grid.maturity;
    out.steps = 2 * n;
    out.uniform = false;
    out.times.reserve(2 * n + 1);
    out.lengths.reserve(2 * n);
    for (std::size_t r = 0; r < n; ++r) {
        out.times.push_back(grid.times[r]);
        out.times.push_back(grid.times[r] + 0.5 * (grid.times[r + 1] - grid.times[r]));
        // A step's stored length is halved where there is one, as it may differ from the gap
        // between the times; the gap serves only where no length is stored.
        const double length = r < grid.lengths.size() ? grid.lengths[r] : grid.times[r + 1] - grid.times[r];
        out.lengths.push_back(0.5 * length);
        out.lengths.push_back(0.5 * length);
    }
    out.times.push_back(grid.times[n]);
    // Flows and exercise rights stay on their own dates, at even indices. The new midpoints get a
    // zero flow and no exercise, so the bond's terms are unchanged and only the stepping is finer.
    out.cashflows.assign(2 * n + 1, 0.0);
    for (std::size_t r = 0; r < grid.cashflows.size(); ++r) out.cashflows[2 * r] = grid.cashflows[r];
    out.exercise.assign(2 * n + 1, std::nullopt);
    for (std::size_t r = 0; r < grid.exercise.size(); ++r) out.exercise[2 * r] = grid.exercise[r];
    out.index_coupons = grid.index_coupons;
    // Step indices held inside the coupons follow the same r to 2r rule; left alone, they would
    // point at dates half as far along the grid.
    for (auto& c : out.index_coupons) c.fixing_step *= 2, c.end_step *= 2, c.payment_step *= 2;
    out.owed = grid.owed;
    for (auto& c : out.owed) c.from_step *= 2, c.payment_step *= 2;
    return out;
}

// Recognises the refusal by its closing words, kTreeValuesIt included. with_measured_remedy relies
// on that ending when it cuts the words off and puts its own remedy there.
bool out_of_range(const MVError& e) {
    return e.variant() == utils::errors::ErrorKind::InvalidValue &&
           e.detail().ends_with(format("(state prices out of range); {}", kTreeValuesIt));
}

// Values the asked configuration on halved time steps, with no limit on the work. A refusal is not
// an error here: it comes back as a NaN value with the reason in words, and only a cancellation is
// returned as an error.
Result<HalvedValue> halved_value(const TimeRoad& road, const TimeGridConfiguration& asked,
                                 const FourierGridConfiguration& fourier) {
    auto v = road(asked, fourier.points, fourier.standard_deviations, true, std::numeric_limits<double>::infinity());
    if (v) return HalvedValue{v->value, {}};
    if (is_cancelled(v.error())) return v.error();
    // Why, in the words of the refusal the halved grid met: its state prices out of range, a value beyond what the
    // bond's cashflows and calls allow (check_bounded's "...: it values the bond at X, beyond ...; ..."), or else.
    const std::string& detail = v.error().detail();
    std::string why = format("it is refused ({})", detail);
    if (out_of_range(v.error())) {
        why = "its state prices leave a double's range";
    } else if (const auto at = detail.find(": it values the bond at "); at != std::string::npos) {
        const auto end = detail.find(';', at);
        // Skips the colon and space and stops before the next semicolon, so "...: it values the
        // bond at 120, beyond 110; ..." gives "it values the bond at 120, beyond 110". Without a
        // semicolon the rest of the text is taken.
        why = detail.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    }
    return HalvedValue{std::numeric_limits<double>::quiet_NaN(), std::move(why)};
}

// Estimates the error of the unhalved grid, taking it to fall in proportion to the step: an error
// e becomes e / 2 after halving, the two values differ by e / 2, and doubling restores e. Values
// 101 and 100.5 on a size of 100 give 0.01. A NaN value, as from a refused halved grid, gives
// infinity.
double time_error(double value, double halved, double size) {
    const double error = 2.0 * std::fabs(value - halved) / size;
    return std::isfinite(error) && size > 0.0 ? error : std::numeric_limits<double>::infinity();
}

std::string per_year(std::uint64_t steps) {
    return steps == 1 ? std::string("1 step a year") : format("{} steps a year", steps);
}

// Walks 2, 3, 4, 6, 8, 12, 16, 24 and so on, in rising order, so the first match is the smallest
// count above steps that reaches needed. From 12 with 20 needed, 16 is too few and 24 is returned.
// Zero means that no count qualifies, as when needed is infinite or NaN.
std::uint64_t next_steps(std::uint64_t steps, double needed) {
    for (std::uint64_t power = 2; power <= (std::uint64_t{1} << 32); power *= 2)
        for (const std::uint64_t s : {power, 3 * power / 2})
            if (s > steps && static_cast<double>(s) >= needed) return s;
    return 0;
}

// Tries state grids in turn, raising the steps a year until the time error is small enough, then
// measuring the state error at those steps. Returns the text of the first configuration that
// passes both, nullopt if none does, and an error only on cancellation. A NaN value or halved
// means that it is not known.
Result<std::optional<std::string>> holding_configuration(const TimeRoad& road, const FourierGridConfiguration& fourier,
                                                         const TimeGridConfiguration& asked, double state_error,
                                                         double step_error, double value, double halved,
                                                         double size, const std::vector<double>& variances,
                                                         double passes, double kink, std::string* unmeasured) {
    const std::uint64_t N = fourier.points, S = asked.steps_per_year;
    const auto grid_name = [](std::uint64_t points, double sd) {
        return format("a grid of {} points over {} standard deviations", points, utils::fmt::display(sd));
    };
    // The first grid the search would try and cannot measure, and why.
    const auto not_measured = [&](std::uint64_t points, double sd, const std::string& why) {
        // Only the first reason is kept, so later grids do not overwrite it; a null pointer means
        // that the caller does not want it.
        if (unmeasured && unmeasured->empty()) *unmeasured = format("{} was not measured: {}", grid_name(points, sd), why);
    };
    const auto within_work = [&](std::uint64_t points, double sd) {
        // An estimate made before any valuation runs: the cost of one pass at these points and
        // this width, times the passes a valuation takes.
        const double work = passes * pass_work(variances, fourier_half_width(variances, sd), points);
        if (work <= kSearchWork) return true;
        not_measured(points, sd,
                     format("its valuations would take about {} multiply-adds, more than the {} a search spends",
                            relative(work), relative(kSearchWork)));
        return false;
    };
    std::vector<std::pair<std::uint64_t, double>> grids;
    // The asked grid is worth more steps only if its state error already passes; otherwise the
    // search goes straight to the other grids.
    if (state_error <= kGridAccuracy) grids.emplace_back(N, fourier.standard_deviations);
    for (const auto& [points, tried_sd] : kTriedGrids) {
        // The width is never taken below the asked one. Grids with fewer points are skipped, as is
        // one equal to the asked grid, and the first that exceeds the work allowance ends the
        // list.
        const double sd = std::fmax(fourier.standard_deviations, tried_sd);
        if (points < N || (points == N && sd == fourier.standard_deviations)) continue;
        if (!within_work(points, sd)) break;
        grids.emplace_back(points, sd);
    }
    const auto needed = [](std::uint64_t steps, double error) {
        // Scales the steps by the error, aiming at 70% of the allowed error to leave a margin.
        // Twice the allowed error at 12 steps asks for 12 * 2 / 0.7, about 34.3, which next_steps
        // rounds up to 48.
        return static_cast<double>(steps) * error / (0.7 * kGridAccuracy);
    };
    // The asked time grid's error is known where its state grid held the bond.
    std::uint64_t start = S;
    if (state_error <= kGridAccuracy && step_error > kGridAccuracy) start = next_steps(S, needed(S, step_error));

    // One valuation, keyed by steps, points, width and whether the steps were halved. Refusals are
    // kept as well as values, so neither is computed twice.
    struct Known {
        std::uint64_t steps, points;
        double sd;
        bool halved;
        Result<TimedValue> value;
    };
    std::deque<Known> known;  // kept in place: a value read stays where it is while others are added
    // Values the caller already has are entered at no cost. Their step count of 0 does not reach
    // the message, which reads it only where the steps a year differ from the asked ones.
    if (std::isfinite(value)) known.push_back({S, N, fourier.standard_deviations, false, TimedValue{value, 0, 0.0, kink}});
    if (std::isfinite(halved)) known.push_back({S, N, fourier.standard_deviations, true, TimedValue{halved, 0, 0.0}});
    double budget = kSearchWork;
    // Returns a stored valuation or runs and stores a new one. The reference stays valid through
    // later calls, which the loop below needs, as it holds several at once.
    const auto value_at = [&](std::uint64_t s, std::uint64_t points, double sd,
                              bool on_halved = false) -> const Result<TimedValue>& {
        for (const auto& k : known)
            if (k.steps == s && k.points == points && k.sd == sd && k.halved == on_halved) return k.value;
        TimeGridConfiguration grid = asked;
        grid.steps_per_year = s;
        // A searched grid is never cut down: the remedy names the max_steps it needs.
        grid.max_steps = std::numeric_limits<std::uint32_t>::max();
        const utils::memorybudget::Capped capped(kSearchBytes);
        // Each run gets what is left of the allowance, and the work of a successful one is then
        // taken off for those that follow.
        known.push_back({s, points, sd, on_halved, road(grid, points, sd, on_halved, budget)});
        if (known.back().value) budget -= known.back().value->work;
        return known.back().value;
    };
    constexpr double kNone = std::numeric_limits<double>::infinity();
    int trials = 0;
    for (std::size_t g = 0; g < grids.size(); ++g) {
        // The pair is copied, not referenced, because inserting a wider grid below can move the
        // vector's elements while points and sd are still in use.
        const auto [points, sd] = grids[g];
        for (std::uint64_t s = start; s != 0; ) {
            // Six attempts are allowed over all grids together, and a retry at more steps counts
            // as one; the seventh ends the search with nothing found.
            if (trials++ == 6) return std::optional<std::string>();
            const auto& fine = value_at(s, points, sd);
            if (!fine && is_cancelled(fine.error())) return fine.error();
            // State prices that leave a double's range over long steps of a strong mean reversion stay within it
            // over shorter ones.
            if (!fine && out_of_range(fine.error())) {
                // Asks for at least twice the steps, so 12 goes to 24, and sets start so that
                // later grids begin there as well.
                s = start = next_steps(s, 2.0 * static_cast<double>(s));
                continue;
            }
            // A valuation refused for the search's allowance: its grid is named as not measured.
            const auto beyond_allowance = [&](const Result<TimedValue>& v) {
                if (v) return false;
                const std::string& why = v.error().detail();
                if (why.find("a search may take") != std::string::npos) {
                    not_measured(points, sd, why);
                    return true;
                }
                if (why.find(kBeyondMeasureWork) == std::string::npos) return false;
                not_measured(points, sd,
                             format("what is left of the {} multiply-adds a search spends does not cover its measures",
                                    relative(kSearchWork)));
                return true;
            };
            if (!fine) {
                beyond_allowance(fine);
                break;
            }
            const double v = fine->value, fine_kink = fine->kink;
            const auto fine_steps = fine->steps;
            // The time grid first: where it misses, the state grid is not measured at these steps.
            const auto& on_halved = value_at(s, points, sd, true);
            if (!on_halved && is_cancelled(on_halved.error())) return on_halved.error();
            if (!on_halved && beyond_allowance(on_halved)) break;
            const double in_time = on_halved ? time_error(v, on_halved->value, size) : kNone;
            // An infinite time error gives no ratio from which to choose more steps, so this state
            // grid is left.
            if (!std::isfinite(in_time)) break;
            if (in_time > kGridAccuracy) {
                s = start = next_steps(s, needed(s, in_time));
                continue;
            }
            // Against half the points (the spacing) and half the points over half the width (the range).
            std::array<double, 2> apart{};
            std::size_t which = 0;
            for (const auto& [p, d] : {std::pair{points / 2, sd}, std::pair{points / 2, sd / 2}}) {
                const auto& coarse = value_at(s, p, d);
                if (!coarse && is_cancelled(coarse.error())) return coarse.error();
                // The result is not needed: a failed comparison counts as infinite below and so
                // fails the grid, and this call only records why.
                beyond_allowance(coarse);
                apart[which++] = coarse ? std::fabs(v - coarse->value) / size : kNone;
            }
            // The kink part is added to the larger gap, not compared with it, because the values
            // had it removed and the gaps do not show it.
            const double worst = std::fmax(apart[0], apart[1]) + std::fabs(fine_kink) / size;
            // Where only the range misses, the state's tails reach past half the width: the same points over twice
            // the width are tried next (a mean reversion below zero spreads the state that far).
            if (worst > kGridAccuracy && apart[0] <= kGridAccuracy && apart[1] > kGridAccuracy) {
                const std::pair<std::uint64_t, double> wider{points, 2.0 * sd};
                // Placed directly after the current grid so that it is the next one tried, unless
                // it is already listed or costs too much. Its half-width comparison is this grid's
                // coarse one, already stored if the steps stay the same.
                if (std::find(grids.begin(), grids.end(), wider) == grids.end() && within_work(points, wider.second))
                    grids.insert(grids.begin() + static_cast<std::ptrdiff_t>(g) + 1, wider);
            }
            if (worst <= kGridAccuracy) {
                // The asked grid is left out of the text and the steps are named only where they
                // changed, so the message lists just the settings to alter.
                std::string text = points == N && sd == fourier.standard_deviations
                                       ? std::string()
                                       : format("a grid of {} points over {} standard deviations (fourier_grid) ",
                                                points, utils::fmt::display(sd));
                if (s != S) text += format("{}time_grid steps_per_year {} ", text.empty() ? "" : "at ", s);
                // Reports the larger of the state and time errors, not their sum; each has passed
                // the limit by itself.
                text += format("values it to {}", relative(std::fmax(worst, in_time)));
                if (s != S && fine_steps > asked.max_steps)
                    text += format(" (with max_steps of at least {})", fine_steps);
                return std::optional<std::string>(std::move(text));
            }
            // A state grid that misses is left for the next, which starts at these steps.
            break;
        }
    }
    return std::optional<std::string>();
}

// Values the bond on the tree at doubling steps a year and accepts a grid once three successive
// differences show steady convergence. Otherwise holds stays unset and the text describes the last
// pair compared. It is empty where there is no tree, no positive size or fewer than two values.
Result<TreeRemedy> tree_remedy(const TimeRoad& road, const TimeGridConfiguration& asked, double size) {
    TreeRemedy out;
    if (!road.tree || !(size > 0.0)) return out;
    // The value on the last grid, and how far apart (relative to the size) each of the last two pairs were.
    std::optional<double> last;
    constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
    // NaN fails the comparisons in halves, so nothing can be accepted before three differences
    // exist, which takes four grids.
    double apart_before = kNone, apart_first = kNone;
    for (std::uint64_t s = std::min<std::uint64_t>(asked.steps_per_year, kTreeFirstSteps);
         s <= std::max<std::uint64_t>(asked.steps_per_year, kTreeMostPerYear); s *= 2) {
        TimeGridConfiguration grid = asked;
        grid.steps_per_year = s;
        grid.max_steps = std::numeric_limits<std::uint32_t>::max();
        auto v = [&] {
            const utils::memorybudget::Capped capped(kSearchBytes);
            return road.tree(grid, kTreeSearchSteps);
        }();
        if (!v) {
            if (is_cancelled(v.error())) return v.error();
            // A finer grid would cost more still, so a refusal ends the search, and the text from
            // the last pair compared stands.
            break;
        }
        if (last) {
            const double apart = std::fabs(v->value - *last) / size;
            // Its error falls with the step: by about half at each halving, not held or grown by a bias, nor
            // fallen by chance; or it has settled on every grid.
            const auto halves = [](double finer, double coarser) {
                return (finer >= kTreeFall[0] * coarser && finer <= kTreeFall[1] * coarser) ||
                       (finer <= kTreeSettled && coarser <= kTreeSettled);
            };
            // The newest difference must be within half the allowed error and both ratios must
            // hold: differences of 4, 2 and 1 units halve twice. The grids compared are then those
            // at s / 2, s / 4 and s / 8, as the message says.
            if (apart <= 0.5 * kGridAccuracy && halves(apart, apart_before) && halves(apart_before, apart_first)) {
                out = {true, format("the tree engine at time_grid steps_per_year {} values it to about {} (measured "
                                    "against {}, {} and {})",
                                    s, relative(apart), per_year(s / 2), per_year(s / 4), per_year(s / 8))};
                if (v->steps > asked.max_steps) out.text += format(" (with max_steps of at least {})", v->steps);
                return out;
            }
            out.text = format("the tree engine measures none of its grids, and its values at {} and {} differ by {} "
                              "of the bond's discounted cashflows",
                              per_year(s / 2), per_year(s), relative(apart));
            apart_first = apart_before;
            apart_before = apart;
        }
        last = v->value;
    }
    return out;
}

// A Fourier configuration comes first, then a tree that holds. Failing both, the reason a grid was
// not measured is given if there is one, followed by what the tree showed.
std::string remedy_text(const std::optional<std::string>& fourier, const TreeRemedy& tree,
                        const std::string& unmeasured) {
    if (fourier) return *fourier;
    if (tree.holds) return tree.text;
    if (!unmeasured.empty()) return format("no configuration measured was found to hold it ({}); {}", unmeasured, tree.text);
    return "no configuration searched was found to hold it; " + tree.text;
}

// Passes success and other errors through unchanged, so a failed status never becomes a success
// here; only the out-of-range refusal has its closing words replaced.
Status with_measured_remedy(Status status, const TimeRoad& road, const FourierGridConfiguration& fourier,
                            const TimeGridConfiguration& asked, double size, const std::vector<double>& variances,
                            double passes) {
    if (status) return status;
    const MVError& e = status.error();
    if (!out_of_range(e)) return status;
    const std::string& text = e.detail();
    // The asked state grid first, at more steps a year, then the finer ones; its value is not known.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::string unmeasured;
    MV_TRY(const auto fourier_remedy,
           holding_configuration(road, fourier, asked, 0.0, nan, nan, nan, size, variances, passes, 0.0, &unmeasured));
    TreeRemedy tree;
    // The tree is searched only when no Fourier configuration was found, as its result would not
    // be used otherwise.
    if (!fourier_remedy) {
        MV_TRY(tree, tree_remedy(road, asked, size));
    }
    return MVError::invalid_value(text.substr(0, text.size() - kTreeValuesIt.size()) +
                                  remedy_text(fourier_remedy, tree, unmeasured));
}

// Builds the plan for the asked grid and returns it only if check_accuracy accepts its error. The
// comparison plans are temporary and are built without kept prices.
Result<std::unique_ptr<FourierPlan>> measured_plan(const bondevents::BondEventGrid<double>& grid,
                                                   const GridInputs<double>& in, const CallableBondModel<double>& model,
                                                   const FourierGridConfiguration& fourier, bool keep_prices,
                                                   const TimeRoad* time) {
    const double alpha = model.parameters.alpha, sigma = largest_sigma(model.parameters.pieces);
    const auto N = static_cast<std::size_t>(fourier.points);
    const double half_width = fourier_half_width(in.variances, fourier.standard_deviations);
    // Each grid's value less what it owes to its nodes about the exercise boundaries: grids are compared on that,
    // and the part owed counts in the grid's error.
    Boundaries kinks;
    const auto converging = [&](FourierPlan& p) -> Result<std::pair<double, double>> {
        kinks = {};
        p.kinks = &kinks;
        auto v = roll_back(p, 0.0);
        // Cleared before any return, since kinks is local to this function and the plan handed
        // back would otherwise point to it after it is gone.
        p.kinks = nullptr;
        if (!v) return v.error();
        MV_TRY(const double kink, kink_error(p.g, p.grid.exercise, kinks, p.meter));
        return std::pair{*v - kink, kink};
    };
    const ValueAt value_at = [&](std::size_t points, double width) -> Result<double> {
        MV_TRY(auto coarse, plan_on(grid, in, alpha, sigma, points, width, false));
        MV_TRY(const auto v, converging(*coarse));
        return v.first;
    };
    auto planned = plan_on(grid, in, alpha, sigma, N, half_width, keep_prices);
    // The size comes from the inputs here because no plan exists to supply its factors. A failed
    // plan stays an error either way; the search only adds a remedy to it.
    if (!planned && time)
        MV_CHECK(with_measured_remedy(planned.error(), *time, fourier, model.time_grid,
                                      flow_size(grid, values_of(in.factors)), in.variances, kPlainPasses));
    MV_TRY(auto plan, std::move(planned));
    MV_TRY(const auto measured, converging(*plan));
    const auto [value, kink] = measured;
    const double size = flow_size(grid, plan->g.factors);
    MV_TRY(double error, measured_error(value_at, value, N, half_width, size));
    // On a size of 100, a measured error of 0.0002 and a kink part of 0.01 add up to 0.0003.
    error += std::fabs(kink) / size;
    // Measures another grid exactly as the asked one was, against half its own points and with its
    // own kink part, so the errors can be compared.
    const auto error_at = [&](std::size_t points, double sd) -> Result<double> {
        const double width = fourier_half_width(in.variances, sd);
        MV_TRY(auto fine, plan_on(grid, in, alpha, sigma, points, width, false));
        MV_TRY(const auto v, converging(*fine));
        MV_TRY(const double e, measured_error(value_at, v.first, points, width, size));
        return e + std::fabs(v.second) / size;
    };
    // The measures on other grids run the evolution, which keeps no table over the steps beside the plan's.
    MV_CHECK(check_accuracy(error, N, fourier, half_width, model, in.variances, error_at, kPlainPasses, time, value,
                            size, kink));
    return plan;
}

// The counterpart of measured_plan for bonds valued by evolve: it keeps no plan and takes no kink
// part off, and its valuations share one work meter.
Status check_index_accuracy(const CallableBondModel<double>& model, const bondevents::BondEventGrid<double>& grid,
                            const GridInputs<double>& in, const FourierGridConfiguration& fourier, WorkMeter& meter,
                            const TimeRoad& time) {
    const auto N = static_cast<std::size_t>(fourier.points);
    const double half_width = fourier_half_width(in.variances, fourier.standard_deviations);
    const ValueAt value_at = [&](std::size_t points, double width) -> Result<double> {
        return evolve<double>(model, grid, in, points, width, 0.0, meter);
    };
    const double size = flow_size(grid, values_of(in.factors));
    auto valued = value_at(N, half_width);
    // A failure always leaves the function here, as with_measured_remedy returns an error for an
    // error, so the value read below exists.
    if (!valued)
        MV_CHECK(with_measured_remedy(valued.error(), time, fourier, model.time_grid, size, in.variances,
                                      index_passes(grid)));
    const double value = *valued;
    MV_TRY(const double error, measured_error(value_at, value, N, half_width, size));
    const auto error_at = [&](std::size_t points, double sd) -> Result<double> {
        const double width = fourier_half_width(in.variances, sd);
        MV_TRY(const double v, value_at(points, width));
        return measured_error(value_at, v, points, width, size);
    };
    return check_accuracy(error, N, fourier, half_width, model, in.variances, error_at, index_passes(grid), &time,
                          value, size);
}

// Returns an empty string when the grid carries the state, otherwise the reason it does not. A
// total variance that is zero or not a number has nothing to spread and counts as carried.
std::string uncarried(const std::vector<double>& variances, const FourierGridConfiguration& fourier) {
    double total = 0.0;
    for (double v : variances) total += v;
    const double deviation = std::sqrt(total);
    if (!(deviation > 0.0)) return {};
    const double half_width = fourier_half_width(variances, fourier.standard_deviations);
    const double width = half_width / deviation;
    // The full span divided by the points, in standard deviations: a half width of 8 on 256 points
    // gives 16 / 256, or 0.0625.
    const double spacing = 2.0 * width / static_cast<double>(fourier.points);
    // A state that hardly moves sits within the least width the grid takes, whatever its spacing.
    const bool floored = !(fourier.standard_deviations * deviation > 1e-4);
    // The floor waives only the spacing test; the width must still be finite and reach the least
    // number of deviations.
    if (std::isfinite(width) && width >= kLeastDeviations && (floored || spacing <= kWidestSpacing)) return {};
    return format("it spans {} of the state's standard deviations on either side with nodes {} of one apart, where "
                  "at least {} and at most {} carry it",
                  relative(width), relative(spacing), utils::fmt::display(kLeastDeviations),
                  utils::fmt::display(kWidestSpacing));
}

// The reason and the remedy are set after a colon and a semicolon, so each should read as a
// clause, as the text from uncarried does.
MVError refuse_uncarried(const FourierGridConfiguration& fourier, const std::string& why, const std::string& remedy) {
    return MVError::invalid_value(format(
        "Backward Fourier evolution cannot carry the Hull-White state on its grid of {} points over {} standard "
        "deviations (fourier_grid): {}; {}",
        fourier.points, utils::fmt::display(fourier.standard_deviations), why,
        remedy));
}

}  // namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer::detail
