#pragma once
// The backward evolution on the Fourier grid: fixed amounts rolled back with their calls (a plan built once for
// every spread), the evolution with the coupons the model fixes, the held coupons' amounts carried forward, and the
// expected amounts of option coupons on a bond without calls.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "pricers/fixedincome/bondevents.hpp"
#include "pricers/fixedincome/fourierestimates.hpp"
#include "pricers/fixedincome/fourierkernels.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "utils/stackroom.hpp"

namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer::detail {

template <class T>
double largest_sigma(const models::hullwhite::parameters::Pieces<T>& pieces) {
    double out = 0.0;
    for (const auto& piece : pieces) out = std::fmax(out, std::fabs(scalar::value(piece.second)));
    return out;
}

// Where a bond's grid refines toward the root: on the road whose coupons the model fixes (whose measures price no
// kink's error) wherever it has calls, else where its first call spans few nodes.
template <class T>
Refinement refinement(const bondevents::BondEventGrid<T>& grid) {
    return {&grid.exercise, grid.index_coupons.empty() ? kPhaseNodes : std::numeric_limits<double>::infinity()};
}

// A sound value lies within what the bond's cashflows and calls bound it by: the sum of their sizes discounted
// on the curve at the spread.
template <class T>
Status check_bounded(double value, const bondevents::BondEventGrid<T>& grid, const std::vector<double>& factors,
                     double spread, std::size_t points, double half_width, double sigma, double alpha) {
    double bound = 0.0, at_zero = 0.0;
    for (std::size_t r = 0; r < grid.cashflows.size(); ++r) {
        const double p = r == 0 ? 1.0 : factors[r - 1];
        double size = std::fabs(scalar::value(grid.cashflows[r]));
        if (r < grid.exercise.size() && grid.exercise[r]) size += std::fmax(-*grid.exercise[r], 0.0);
        if (size == 0.0) continue;
        bound += size * p * std::exp(-spread * grid.times[r]);
        at_zero += size * p;
    }
    if (std::isfinite(value) && std::fabs(value) <= 1.01 * bound) return {};
    // A spread so far below zero that the cashflows discounted at it leave a double's range: the spread is at
    // fault, not the grid.
    const double works = -(600.0 - std::log(std::fmax(at_zero, 1.0))) / grid.maturity;
    if (spread < works && std::isfinite(at_zero) && grid.maturity > 0.0)
        return MVError::invalid_value(format(
            "Backward Fourier evolution at a spread (OAS) of {} values the bond at {}: its cashflows discounted at "
            "that spread leave a double's range; a spread of at least {} values it",
            utils::fmt::display(spread), utils::fmt::debug(value), relative(works)));
    return MVError::invalid_value(format(
        "Backward Fourier evolution cannot hold the Hull-White state on its grid of {} points over +/-{} at sigma {} "
        "and mean reversion {}: it values the bond at {}, beyond the {} its cashflows and calls allow; the tree "
        "engine values such volatilities",
        points, utils::fmt::debug(half_width), utils::fmt::display(sigma), utils::fmt::display(alpha),
        utils::fmt::debug(value), utils::fmt::debug(bound)));
}

// Where a call starts or stops binding between neighbouring nodes `node` and `node + 1` of step `step`: the
// continuation less the call's price on each.
struct Kink {
    std::size_t step, node;
    double below, above;
};

// The exercise boundaries a roll-back met, from the last step back.
struct Boundaries {
    std::vector<Kink> kinks;
};

// What the grid's state prices make of each step's kinks, less what the state's Gaussian of the same mass, mean
// and variance does: the part of the value the grid owes to where its nodes fall about that step's exercise
// boundary; the greatest over the steps. A narrow distribution (a call days away on a long bond) sees a kink
// between its few nodes as a whole node's move; a wide one sees it to second order in the spacing. The state
// prices are taken as if no earlier call had been made, which the model's Gaussian is.
Result<double> kink_error(detail::StateGrid<double>& g, const std::vector<std::optional<double>>& exercise,
                          const Boundaries& met, WorkMeter& meter);

// Whether a call starts or stops binding between two neighbouring nodes, given the continuation less the price on
// each (NaN before the first node).
inline bool crosses(double before, double here) {
    return std::isfinite(before) && std::isfinite(here) && (before > 0.0) != (here > 0.0);
}

// Notes node k of step r, given the continuation less the price there and on node k − 1.
inline void note_kink(Boundaries* met, std::size_t r, std::size_t k, double before, double here) {
    if (!met) return;
    if (k > 0 && crosses(before, here)) met->kinks.push_back({r, k - 1, before, here});
}

// Where a call starts or stops binding between two neighbouring nodes, min(continuation, price) has a kink the
// nodes alone do not carry: where it falls between them moves a sum over the nodes by up to a twelfth of the
// slope's jump times a node (the periodic second Bernoulli term of the sum), the error of small grids. The two
// nodes about it take that back, the continuation less the price (`before` on the lower node, `here` on the upper)
// linear across the kink, shared by their distances from it: with a = |before|, b = |here| and d = a + b, the
// lower node gives up b³/(6d²) − b/12 and the upper a³/(6d²) − a/12. A sum over smooth state prices then misses
// the kink at fourth order in the spacing, wherever it falls. The node the call does not take (its continuation
// less the price not above 0) never gains: what it would, the node the call takes gives up less, so that no node
// holds more than its continuation and a call never helps the holder, node by node (a sum then misses the kink by
// at most twice as much, still far below what the nodes alone miss).
template <class T>
std::pair<T, T> kink_shares(const T& before, const T& here) {
    const T a = scalar::value(before) < 0.0 ? T(-before) : before;
    const T b = scalar::value(here) < 0.0 ? T(-here) : here;
    const T d = a + b;
    const T scale = T(6.0 * d * d);
    T lower = T(b * b * b / scale - b / 12.0), upper = T(a * a * a / scale - a / 12.0);
    T& untaken = scalar::value(before) > 0.0 ? upper : lower;
    T& taken = scalar::value(before) > 0.0 ? lower : upper;
    if (scalar::value(untaken) < 0.0) {
        taken += untaken;
        untaken = constant<T>(0.0);
    }
    return {lower, upper};
}

// The partials of kink_shares: of (lower, upper) in before and in here.
struct KinkSharePartials {
    double lower_before, lower_here, upper_before, upper_here;
};
inline KinkSharePartials kink_share_partials(double before, double here) {
    const double a = std::fabs(before), b = std::fabs(here), d = a + b;
    const double d2 = d * d, d3 = d2 * d;
    const double sa = before < 0.0 ? -1.0 : 1.0, sb = here < 0.0 ? -1.0 : 1.0;
    KinkSharePartials out{sa * (-b * b * b / (3.0 * d3)), sb * (b * b / (2.0 * d2) - b * b * b / (3.0 * d3) - 1.0 / 12.0),
                          sa * (a * a / (2.0 * d2) - a * a * a / (3.0 * d3) - 1.0 / 12.0), sb * (-a * a * a / (3.0 * d3))};
    // Where the untaken node's share moved to the taken one, so did its partials.
    const bool lower_taken = before > 0.0;
    const double untaken = lower_taken ? a * a * a / (6.0 * d2) - a / 12.0 : b * b * b / (6.0 * d2) - b / 12.0;
    if (untaken < 0.0) {
        if (lower_taken) {
            out.lower_before += out.upper_before, out.lower_here += out.upper_here;
            out.upper_before = out.upper_here = 0.0;
        } else {
            out.upper_before += out.lower_before, out.upper_here += out.lower_here;
            out.lower_before = out.lower_here = 0.0;
        }
    }
    return out;
}

// A kink met on a step: the upper of its two nodes, and the continuation less the price on each.
template <class T>
struct KinkAt {
    std::size_t node;
    T before, here;
};

// How far each step's kinks take their shares. Wholly where the state's standard deviation at the step spans a
// node or more (the state prices smooth over the nodes, as the shares take them), not at all below half a node,
// where the state sits on a few nodes and a sum over them is what it is; linear between. And where the step after
// is a call step too (a window's every day), wholly only when the state moves three nodes or more over the step:
// only then is the continuation smooth over the nodes; where it is not, the continuation less the price is no
// line across the boundary, and shares taken step after step would only shake the value. Not at all below a
// node and a half, linear between.
template <class T>
std::vector<double> kink_weights(const detail::StateGrid<T>& g, const std::vector<std::optional<double>>& exercise) {
    const std::size_t n = g.n;
    std::vector<double> out(n + 1, 0.0);
    double variance = 0.0;
    for (std::size_t r = 0; r <= n; ++r) {
        // On a finer grid the state spans more of its nodes (the variance is kept in Δz's nodes).
        const double nodes = g.levels.empty() ? variance : variance * g.fineness(r);
        const double spread = std::clamp(2.0 * std::sqrt(nodes) - 1.0, 0.0, 1.0);
        const bool call_next = r < n && r + 1 < exercise.size() && exercise[r + 1].has_value();
        const double moved =
            call_next ? std::clamp((std::sqrt(scalar::value(g.s2[r])) - 1.5) / 1.5, 0.0, 1.0) : 1.0;
        out[r] = spread * moved;
        if (r < n) variance += g.levels.empty() ? scalar::value(g.s2[r]) : scalar::value(g.s2[r]) / g.fineness(r);
    }
    return out;
}

// The kinks of a step's values made good once the step is done: each pair of nodes about one gives up its
// shares, times the step's weight.
template <class T, class Row>
void settle_kinks(Row& values, const std::vector<KinkAt<T>>& kinks, double weight) {
    if (!(weight > 0.0)) return;
    for (const auto& kn : kinks) {
        const auto [lower, upper] = kink_shares(kn.before, kn.here);
        values[kn.node - 1] -= T(lower * weight);
        values[kn.node] -= T(upper * weight);
    }
}

// What a valuation of fixed amounts does not owe to the spread: the event grid, the state grid with its shifts
// and kernels, and each node's discount over each step. Built once, it serves every spread of a root search; at
// spread 0 its numbers are backward_fourier_value's exactly.
struct FourierPlan {
    bondevents::BondEventGrid<double> grid;
    detail::StateGrid<double> g;
    std::vector<double> discounts;  // n × N: e^(−(φᵣ + xₖ)·Δtᵣ); a spread s scales them by e^(−s·Δtᵣ)
    std::vector<double> values, w;
    std::vector<std::vector<double>> owed;  // each owed coupon's payment rolled back, while it is owed
    WorkMeter meter;
    double sigma = 0.0, alpha = 0.0;
    Boundaries* kinks = nullptr;  // where given, the roll-back records its exercise boundaries
};

Result<std::unique_ptr<FourierPlan>> plan_on(const bondevents::BondEventGrid<double>& grid,
                                             const GridInputs<double>& in, double alpha, double sigma, std::size_t N,
                                             double half_width, bool keep_prices);

// Whether a call on step r leaves the owed coupon c owed: from its first owing call to its payment.
template <class T>
bool owes(const bondevents::BondEventGrid<T>& grid, std::size_t c, std::size_t r) {
    return grid.owed[c].from_step <= r && r < grid.owed[c].payment_step;
}

// Rolls each coupon owed at step r back over it, in place (those paid at its end start at their amount), and
// returns whether any is owed there. `w` is scratch.
Result<bool> roll_owed(FourierPlan& p, std::size_t r, double spread_discount, std::vector<double>& w);

// The plan's value at a spread.
Result<double> roll_back(FourierPlan& p, double spread);

// The bond's dated grid, its step count refused beyond max_steps or 32 bits before the grid is sized.
template <class T>
Result<bondevents::BondEventGrid<T>> checked_grid(const CallableBondModel<T>& model, const FourierGridConfiguration& fourier,
                                                 const BondValuationContext<T>& context) {
    MV_TRY(const auto steps, bondevents::event_grid_steps(context.leg, context.call_schedule, context.cashflows,
                                                          context.settlement_date, model.time_grid,
                                                          bondevents::GridLayout::Dated, context.calendar));
    MV_CHECK(fourier.validate());
    if (steps > std::numeric_limits<std::uint32_t>::max())
        return MVError::invalid_value("Fourier time-step count exceeds u32");
    MV_CHECK(callablebond::check_time_steps(steps, model.time_grid));
    return bondevents::bond_event_grid(context.leg, context.call_schedule, context.cashflows, context.settlement_date,
                                       model.time_grid, context.units, bondevents::GridLayout::Dated, context.calendar);
}

template <class T>
CallableBondModel<double> plain_model(const CallableBondModel<T>& model) {
    if constexpr (std::is_same_v<T, double>) {
        return model;
    } else {
        const auto& p = model.parameters;
        CallableBondModel<double> out{{p.configuration, {}, p.calibration, p.alpha, p.day_counter}, model.time_grid};
        for (const auto& [t, sigma] : p.pieces) out.parameters.pieces.emplace_back(t, sigma.value());
        return out;
    }
}

// The event grid on plain numbers, or (`Dual`) with constants of the same values; held amounts not yet set.
template <class T, class S>
bondevents::BondEventGrid<T> event_grid_of(const bondevents::BondEventGrid<S>& grid) {
    const auto as = [](const S& x) { return constant<T>(scalar::value(x)); };
    bondevents::BondEventGrid<T> out{{}, grid.exercise, grid.maturity, grid.steps, {}, grid.times, grid.lengths,
                                     grid.uniform, {}};
    for (const S& c : grid.cashflows) out.cashflows.push_back(as(c));
    for (const auto& c : grid.owed) out.owed.push_back({c.from_step, c.payment_step, as(c.amount)});
    for (const auto& c : grid.index_coupons) {
        bondevents::IndexCoupon<T> p;
        p.fixing_step = c.fixing_step, p.end_step = c.end_step, p.payment_step = c.payment_step;
        p.notional_accrual = c.notional_accrual, p.index_accrual = c.index_accrual, p.definition = c.definition;
        p.basis = as(c.basis), p.spread = as(c.spread), p.payoff = c.payoff;
        p.start_time = c.start_time, p.end_time = c.end_time, p.amount = as(c.amount);
        p.payment_date = c.payment_date, p.held = c.held;
        out.index_coupons.push_back(std::move(p));
    }
    return out;
}

template <class T>
using EvolvedBond = bondevents::ModelBond<T>;

// A row of the grid's numbers for each of many steps, kept while the valuation runs: in pages mapped for them, so
// that freed they go back whatever the heap took above them meanwhile.
template <class T>
using KeptRow = utils::heaprelease::MappedList<T>;
template <class T>
using KeptRows = utils::heaprelease::MappedList<KeptRow<T>>;

// What rolls back beside the value: the index coupons' rate and payment bonds, the held coupons' units where they
// are settled exactly (in place of their payment bonds), and the payments of the coupons owed by calls.
template <class T>
struct InFlight {
    std::vector<EvolvedBond<T>> bonds;
    std::vector<bondevents::HeldRoll<T>> held;
    std::vector<bondevents::OwedRoll<T>> owed;
    std::size_t size() const { return bonds.size() + held.size() + owed.size(); }
};

// How the states are settled: held coupons exactly or not, and where to record the states the issuer calls on
// the steps the held amounts depend on (none: nowhere).
struct Settlement {
    bool exact = false;
    bondevents::CallMasks* called = nullptr;
};

// What a step of the evolution with index coupons works in besides its values and what is in flight: on each
// node the continuation less the call's price and which sides a coupon's payoff's Min and Max take there; the
// steps' kink weights (set on the first step) and a step's kinks.
template <class T>
struct IndexScratch {
    std::vector<T> w, fresh, model_discount, discount, gap;
    std::vector<std::uint64_t> sides;
    std::vector<double> weights;
    std::vector<KinkAt<T>> met;
    std::vector<const EvolvedBond<T>*> rate_of, paid_by;
    std::vector<bondevents::HeldRoll<T>*> held_by;
    IndexScratch(std::size_t points, std::size_t coupons)
        : w(points), fresh(points), model_discount(points), discount(points), gap(points), sides(points),
          rate_of(coupons, nullptr), paid_by(coupons, nullptr), held_by(coupons, nullptr) {}
};

// A payoff at `x`, its Min and Max nodes numbered as met (depth first, up to 64): `sides` gets a bit for each that
// takes its right operand; node `forced` (−1: none) takes the right one if `right`, else the left, whatever the
// values. Each level checks the stack left against `floor`: short of room, the levels entered go to `stopped`
// and the walk's value is not used.
template <class T>
T payoff_sides_below(const instruments::cashflows::payoffops::PayoffOps& p, const T& x, std::uint64_t& sides, int& at,
                     int forced, bool right, const char* floor, std::size_t depth, std::size_t& stopped) {
    using Kind = instruments::cashflows::payoffops::PayoffOps::Kind;
    switch (p.kind()) {
        case Kind::Index: return x;
        case Kind::Const: return constant<T>(p.constant_value());
        default: break;
    }
    if (!utils::stackroom::room_above(floor)) [[unlikely]] {
        stopped = depth + 1;
        return x;
    }
    const int me = (p.kind() == Kind::Min || p.kind() == Kind::Max) ? at++ : -1;
    const T l = payoff_sides_below(p.left(), x, sides, at, forced, right, floor, depth + 1, stopped);
    const T r = payoff_sides_below(p.right(), x, sides, at, forced, right, floor, depth + 1, stopped);
    switch (p.kind()) {
        case Kind::Times: return T(l * r);
        case Kind::Plus: return T(l + r);
        case Kind::Minus: return T(l - r);
        default: break;
    }
    // The side a Min or a Max takes by the values: the right one where it is the lesser (Min) or the greater.
    const bool by_value = p.kind() == Kind::Min ? scalar::value(r) < scalar::value(l) : scalar::value(l) < scalar::value(r);
    const bool takes_right = me == forced ? right : by_value;
    if (takes_right && me >= 0 && me < 64) sides |= std::uint64_t{1} << me;
    return takes_right ? r : l;
}

template <class T>
Result<T> payoff_sides(const instruments::cashflows::payoffops::PayoffOps& p, const T& x, std::uint64_t& sides,
                       int& at, int forced = -1, bool right = false) {
    std::size_t stopped = 0;
    T out = payoff_sides_below(p, x, sides, at, forced, right,
                               utils::stackroom::floor_for(utils::stackroom::kLeafMargin), 0, stopped);
    if (stopped) [[unlikely]]
        return MVError::evaluation(utils::stackroom::refusal("evaluating a payoff expression", stopped));
    return out;
}

// The fixing a coupon's payoff reads on a state whose bond to its end step is `bond`, on plain numbers (as
// bondevents::index_fixing).
template <class T>
Result<double> plain_fixing(const bondevents::IndexCoupon<T>& c, double bond) {
    MV_TRY(auto implied, ::marivel::rates::interestrate::InterestRate<double>::implied_rate(
                             1.0 / bond, c.definition.day_counter, c.definition.compounding, c.definition.frequency,
                             c.index_accrual));
    return implied.rate + scalar::value(c.basis);
}

// The payoff's kinks between the nodes of a coupon's fixing step: where one Min or Max of its payoff changes sides
// between two neighbours, the amount times what it is worth on each (`unit(k)`) is two smooth pieces, each node on
// its own; their difference on the two nodes gives the shares the nodes take back (kink_shares without the call's
// rule: a cap or a floor has no side that must never gain). A Max's kink is a Min's of the pieces negated: its
// shares are given back with the opposite sign. `s.sides` holds each node's sides, `rate` the coupon's rate bond;
// adds each share, sign and all, to `values` times `weight`.
template <class T, class Unit>
Status settle_payoff_kinks(const bondevents::IndexCoupon<T>& c, const IndexScratch<T>& s, const std::vector<T>& rate,
                           const Unit& unit, double weight, std::vector<T>& values) {
    const std::size_t N = values.size();
    for (std::size_t k = 1; k < N; ++k) {
        const std::uint64_t changed = s.sides[k] ^ s.sides[k - 1];
        if (changed == 0 || (changed & (changed - 1)) != 0) continue;
        const int which = std::countr_zero(changed);
        const bool lower_right = (s.sides[k - 1] >> which) & 1U;
        // The upper node's piece less the lower node's, on a node.
        const auto gap = [&](std::size_t node) -> Result<T> {
            MV_TRY(const T x, bondevents::index_fixing(c, rate[node]));
            std::uint64_t ignored = 0;
            int at = 0;
            MV_TRY(const T upper, payoff_sides(*c.payoff, x, ignored, at, which, !lower_right));
            at = 0;
            MV_TRY(const T lower, payoff_sides(*c.payoff, x, ignored, at, which, lower_right));
            return T((upper - lower) * T(c.notional_accrual * unit(node)));
        };
        MV_TRY(const T lo_gap, gap(k - 1));
        MV_TRY(const T up_gap, gap(k));
        const double before = scalar::value(lo_gap), here = scalar::value(up_gap);
        // The lower node's piece the least of the two on it and the upper's on the upper: a Min's kink.
        const bool concave = before >= 0.0 && here <= 0.0, convex = before <= 0.0 && here >= 0.0;
        if (!(concave || convex) || !std::isfinite(before) || !std::isfinite(here) || before == here) continue;
        const T a = before < 0.0 ? T(-lo_gap) : lo_gap;
        const T b = here < 0.0 ? T(-up_gap) : up_gap;
        const T d = a + b;
        const T scale = T(6.0 * d * d);
        const T lower = T(b * b * b / scale - b / 12.0), upper = T(a * a * a / scale - a / 12.0);
        const double sign = concave ? -weight : weight;
        values[k - 1] += T(lower * sign);
        values[k] += T(upper * sign);
    }
    return {};
}

// Keeps nothing of an evolution: the plain valuation.
struct KeepNothing {
    template <class V, class B>
    void step(std::size_t, const V&, const B&) {}
    template <class V>
    void root(const V&) {}
};

// The steps whose calls the held amounts depend on: those of a held coupon's period from its fixing.
template <class T>
std::vector<char> watched_steps(const bondevents::BondEventGrid<T>& grid) {
    std::vector<char> watched(grid.steps, 0);
    for (const auto& c : grid.index_coupons)
        if (c.held)
            for (std::size_t r = c.fixing_step; r < c.end_step && r < grid.steps; ++r)
                watched[r] = grid.exercise[r].has_value();
    return watched;
}

// Step r of the evolution with the index coupons the model fixes, as the lattice's index roll-back: the value
// and what is in flight at step r from theirs at r + 1, in place (each rolled by its own convolution, in the
// order bonds, held units, owed payments, value). On each state of a coupon's fixing step its amount from the
// rate bond times the payment bond (or the held unit), before the call; the call's price adds the coupons owed
// there; the state is settled as the lattice settles it.
template <class T>
Status index_step(const bondevents::BondEventGrid<T>& grid, detail::StateGrid<T>& g, const T& spread, std::size_t r,
                  const Settlement& settle, bool watched, std::vector<T>& values, InFlight<T>& flight,
                  IndexScratch<T>& s) {
    const std::size_t N = g.N;
    const double dt = g.dts[r];
    for (auto& b : flight.bonds) (b.payment ? s.paid_by : s.rate_of)[b.coupon] = &b;
    for (auto& h : flight.held) s.held_by[h.coupon] = &h;
    for (std::size_t k = 0; k < N; ++k) {
        s.model_discount[k] = g.discount(r, k);
        s.discount[k] = scalar::exp(T(-(g.shifts[r] + g.state(r, k) + spread) * dt));
    }
    for (auto& b : flight.bonds) {
        MV_CHECK(g.convolve(r, b.values, s.w));
        for (std::size_t k = 0; k < N; ++k) b.fresh[k] = s.w[k] * (b.payment ? s.discount[k] : s.model_discount[k]);
    }
    for (auto& h : flight.held) {
        h.fresh.resize(N);
        MV_CHECK(g.convolve(r, h.unit, s.w));
        for (std::size_t k = 0; k < N; ++k) h.fresh[k] = s.w[k] * s.discount[k];
    }
    for (auto& b : flight.owed) {
        b.fresh.resize(N);
        MV_CHECK(g.convolve(r, b.values, s.w));
        for (std::size_t k = 0; k < N; ++k) b.fresh[k] = s.w[k] * s.discount[k];
    }
    MV_CHECK(g.convolve(r, values, s.w));
    const auto& call = grid.exercise[r];
    const bool recording = watched && settle.called;
    if (recording) (*settle.called)[r].assign(N, 0);
    if (settle.exact) {
        // Each held coupon carried exactly: the states settled as the lattice settles them, without shares.
        for (std::size_t k = 0; k < N; ++k) {
            T v = s.w[k] * s.discount[k];
            T owed{};
            const bool owing = bondevents::owed_on(flight.owed, r, k, owed);
            bool taken = false;
            MV_TRY(v, bondevents::settle_state(grid.index_coupons, s.rate_of, s.paid_by, s.held_by, r, grid.times[r],
                                               call, owing ? &owed : nullptr, k, std::move(v), &taken));
            if (recording) (*settle.called)[r][k] = taken;
            s.fresh[k] = v + grid.cashflows[r];
        }
    } else {
        // The coupons fixed here, then each node's call. Where a coupon's payoff or the call binds between two
        // nodes, the pair takes back its shares: the payoff's from the continuation before the call, so that the
        // call weighs the continuation the shares make smooth.
        if (s.weights.empty()) s.weights = kink_weights(g, grid.exercise);
        const double weight = s.weights[r];
        for (std::size_t k = 0; k < N; ++k) {
            MV_TRY(s.fresh[k], bondevents::add_index_coupons(grid.index_coupons, s.rate_of, s.paid_by, r, k,
                                                            T(s.w[k] * s.discount[k])));
        }
        if (weight > 0.0) {
            for (std::size_t ci = 0; ci < grid.index_coupons.size(); ++ci) {
                const auto& c = grid.index_coupons[ci];
                if (c.fixing_step != r || !c.payoff) continue;
                for (std::size_t k = 0; k < N; ++k) {
                    MV_TRY(const double x, plain_fixing(c, scalar::value(s.rate_of[ci]->fresh[k])));
                    s.sides[k] = 0;
                    int at = 0;
                    MV_CHECK(payoff_sides(*c.payoff, x, s.sides[k], at));
                }
                // What one of the coupon's amount is worth on a node: its payment bond, or paid here.
                const auto* paid = s.paid_by[ci];
                const auto unit = [&](std::size_t k) -> T { return paid ? paid->fresh[k] : constant<T>(1.0); };
                MV_CHECK(settle_payoff_kinks(c, s, s.rate_of[ci]->fresh, unit, weight, s.fresh));
            }
        }
        for (std::size_t k = 0; k < N; ++k) {
            T owed{};
            const bool owing = bondevents::owed_on(flight.owed, r, k, owed);
            MV_TRY(T v, bondevents::settle_index_call(grid.index_coupons, s.paid_by, r, grid.times[r], call, k,
                                                      std::move(s.fresh[k]), owing ? &owed : nullptr, &s.gap[k]));
            s.fresh[k] = v + grid.cashflows[r];
        }
        if (call && weight > 0.0) {
            s.met.clear();
            for (std::size_t k = 1; k < N; ++k)
                if (crosses(scalar::value(s.gap[k - 1]), scalar::value(s.gap[k])))
                    s.met.push_back({k, s.gap[k - 1], s.gap[k]});
            settle_kinks(s.fresh, s.met, weight);
        }
    }
    std::swap(values, s.fresh);
    for (auto& b : flight.bonds) std::swap(b.values, b.fresh);
    for (auto& h : flight.held) std::swap(h.unit, h.fresh);
    for (auto& b : flight.owed) std::swap(b.values, b.fresh);
    std::fill(s.rate_of.begin(), s.rate_of.end(), nullptr);
    std::fill(s.paid_by.begin(), s.paid_by.end(), nullptr);
    std::fill(s.held_by.begin(), s.held_by.end(), nullptr);
    return {};
}

// What starts rolling back at step r (paid at its end) and what is done with after it.
template <class T>
void start_flight(const bondevents::BondEventGrid<T>& grid, std::size_t r, std::size_t N, bool exact,
                  InFlight<T>& flight) {
    const auto& coupons = grid.index_coupons;
    for (std::size_t k = 0; k < coupons.size(); ++k) {
        const auto& c = coupons[k];
        if (c.end_step == r + 1) flight.bonds.push_back({k, false, std::vector<T>(N, constant<T>(1.0)), std::vector<T>(N)});
        if (c.payment_step != r + 1 || !(c.payment_step > c.fixing_step)) continue;
        if (c.held && exact) flight.held.push_back({k, std::vector<T>(N, constant<T>(1.0)), {}});
        else flight.bonds.push_back({k, true, std::vector<T>(N, constant<T>(1.0)), std::vector<T>(N)});
    }
    bondevents::start_owed(grid.owed, r, N, flight.owed);
}

template <class T>
void end_flight(const bondevents::BondEventGrid<T>& grid, std::size_t r, InFlight<T>& flight) {
    const auto& coupons = grid.index_coupons;
    std::erase_if(flight.bonds, [&](const EvolvedBond<T>& b) { return coupons[b.coupon].fixing_step == r; });
    std::erase_if(flight.held, [&](const bondevents::HeldRoll<T>& h) { return coupons[h.coupon].fixing_step == r; });
    std::erase_if(flight.owed, [&](const bondevents::OwedRoll<T>& b) { return b.from >= r; });
}

// The backward evolution with the index coupons the model fixes; `keep` sees each step's values and what is in
// flight before the step, and the values at the root.
template <class T, class Keep = KeepNothing>
Result<T> index_evolution(const bondevents::BondEventGrid<T>& grid, detail::StateGrid<T>& g, const T& spread,
                          WorkMeter& meter, const Settlement& settle = {}, Keep&& keep = {}) {
    const std::size_t n = grid.steps, N = g.N;
    std::vector<T> values(N, grid.cashflows[n]);
    InFlight<T> flight;
    IndexScratch<T> scratch(N, grid.index_coupons.size());
    const auto watched = watched_steps(grid);
    if (settle.called) settle.called->assign(n, {});
    for (std::size_t r = n; r-- > 0;) {
        start_flight(grid, r, N, settle.exact, flight);
        if (meter.stop_after((1 + flight.size()) * N * (g.kernel(r).h() + 2))) return utils::cancellation::cancelled();
        keep.step(r, values, flight);
        MV_CHECK(index_step(grid, g, spread, r, settle, watched[r] != 0, values, flight, scratch));
        end_flight(grid, r, flight);
    }
    keep.root(values);
    return values[g.centre];
}

// The grid's steps in both directions without the spread: a bond rolled back, and state prices carried forward
// by the transpose of a backward step (discount, then the transposed convolution).
template <class T>
class GridSteps {
public:
    GridSteps(detail::StateGrid<T>& g, WorkMeter& meter) : g_(g), meter_(meter), scatter_(g.N), w_(g.N) {}

    // The state prices of step 0 on the nodes (zero on entry): one on the root.
    template <class Row>
    void root(Row& prices) const { prices[g_.centre] = constant<T>(1.0); }

    // State prices (or amounts weighted by them) of step i carried to step i + 1; `to` may be `from`. Either may
    // be a row kept in mapped pages.
    template <class From, class To>
    Status forward(std::size_t i, const From& from, To& to) {
        if (meter_.stop_after(g_.N * (g_.kernel(i).h() + 2))) return utils::cancellation::cancelled();
        for (std::size_t k = 0; k < g_.N; ++k) scatter_[k] = from[k] * g_.discount(i, k);
        if constexpr (std::is_same_v<To, std::vector<T>>) {
            return g_.convolve(i, scatter_, to, true);
        } else {
            MV_CHECK(g_.convolve(i, scatter_, w_, true));
            std::copy(w_.begin(), w_.end(), to.begin());
            return {};
        }
    }

    // One paid at step `from`, rolled back to step `to`: its value on each node there. `inputs`, when given,
    // gets each step's values before it, by step less `to`.
    Status roll(std::size_t from, std::size_t to, std::vector<T>& values, KeptRows<T>* inputs = nullptr) {
        std::fill(values.begin(), values.end(), constant<T>(1.0));
        if (inputs) inputs->assign(from - to, {});
        for (std::size_t r = from; r-- > to;) {
            if (inputs) (*inputs)[r - to].assign(values.begin(), values.end());
            MV_CHECK(roll_step(r, values));
        }
        return {};
    }

    // Values at step r + 1 rolled back over step r, in place.
    Status roll_step(std::size_t r, std::vector<T>& values) {
        if (meter_.stop_after(g_.N * (g_.kernel(r).h() + 2))) return utils::cancellation::cancelled();
        MV_CHECK(g_.convolve(r, values, w_));
        for (std::size_t k = 0; k < g_.N; ++k) values[k] = w_[k] * g_.discount(r, k);
        return {};
    }

private:
    detail::StateGrid<T>& g_;
    WorkMeter& meter_;
    std::vector<T> scatter_, w_;
};

// What the held amounts were made from, kept for their reverse sweep: the state prices of every step to the last
// held payment and, per held coupon, its rate bond's roll-back (each step's input, and the bond at the fixing
// step), its weighted amounts on each step from fixing to payment, and the states whose amounts bound the rest.
struct HoldTrace {
    struct Coupon {
        KeptRows<double> rolled, weighted;
        KeptRow<double> bond;
        std::size_t lowest = 0, highest = 0;  // the states whose amounts are the least and the greatest
        double lo = 0.0, hi = 0.0;            // those amounts
    };
    std::size_t reach = 0;
    KeptRows<double> prices;
    std::vector<Coupon> coupons;  // by coupon; empty for those not held
};

// A held coupon's amounts on the states of its call steps, carried from `weighted` (its amount times the state
// prices on its fixing step) beside the state prices, both dropped on the states the issuer calls.
template <class T>
Status hold_unless_called(GridSteps<T>& steps, bondevents::IndexCoupon<T>& c,
                          const std::vector<std::optional<double>>& exercise, const KeptRow<T>& prices,
                          const bondevents::CallMasks& called, std::vector<T> weighted, const T& lo, const T& hi) {
    const std::size_t f = c.fixing_step, N = weighted.size();
    std::vector<T> weights(prices.begin(), prices.end());
    const auto drop_called = [&](std::size_t r) {
        if (r >= called.size() || called[r].empty()) return;
        for (std::size_t k = 0; k < N; ++k)
            if (called[r][k]) weighted[k] = weights[k] = T{};
    };
    drop_called(f);
    std::size_t upto = f;  // the last call step inside the period
    for (std::size_t i = f + 1; i < c.payment_step; ++i)
        if (bondevents::holds_on(c, exercise, i)) upto = i;
    for (std::size_t i = f; i < upto; ++i) {
        MV_CHECK(steps.forward(i, weighted, weighted));
        MV_CHECK(steps.forward(i, weights, weights));
        if (bondevents::holds_on(c, exercise, i + 1)) {
            auto& held = c.held_amounts[i - f];
            held.resize(N);
            for (std::size_t k = 0; k < N; ++k) held[k] = bondevents::held_amount(weighted[k], weights[k], lo, hi, c.amount);
        }
        drop_called(i + 1);
    }
    return {};
}

// The held coupons' amounts on the states of their call and payment steps: the coupon's amount on each state of
// its fixing step, carried forward with the state prices, over the state prices. `trace` (plain numbers only)
// keeps what the reverse sweep reads. Given the states the issuer calls (`called`), paths called inside a
// coupon's period carry neither its amount nor their price on, so a state holds the mean over the paths still
// holding the coupon there.
template <class T>
Status hold_amounts(detail::StateGrid<T>& g, bondevents::BondEventGrid<T>& grid, WorkMeter& meter,
                    HoldTrace* trace = nullptr, const bondevents::CallMasks* called = nullptr) {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, Dual>);
    constexpr bool plain = std::is_same_v<T, double>;
    auto& coupons = grid.index_coupons;
    std::size_t reach = 0;
    for (const auto& c : coupons)
        if (c.held) reach = std::max<std::size_t>(reach, c.payment_step);
    if (reach == 0) return {};
    const std::size_t N = g.N;
    MV_CHECK(utils::memorybudget::check(static_cast<double>(N) * static_cast<double>(2 * reach + 2) * sizeof(T),
                                        grid_text(N, g.n)));
    GridSteps<T> steps(g, meter);
    KeptRows<T> prices(reach + 1, KeptRow<T>(N, T{}));
    steps.root(prices[0]);
    for (std::size_t i = 0; i < reach; ++i) MV_CHECK(steps.forward(i, prices[i], prices[i + 1]));
    if constexpr (plain) {
        if (trace) trace->coupons.assign(coupons.size(), {});
    }
    std::vector<T> bond(N), weighted(N), next(N);
    for (std::size_t ci = 0; ci < coupons.size(); ++ci) {
        auto& c = coupons[ci];
        if (!c.held) continue;
        HoldTrace::Coupon* kept = nullptr;
        if constexpr (plain) kept = trace ? &trace->coupons[ci] : nullptr;
        const std::size_t f = c.fixing_step;
        if constexpr (plain) {
            MV_CHECK(steps.roll(c.end_step, f, bond, kept ? &kept->rolled : nullptr));
        } else {
            MV_CHECK(steps.roll(c.end_step, f, bond));
        }
        T lo{}, hi{};
        std::size_t lowest = 0, highest = 0;
        for (std::size_t k = 0; k < N; ++k) {
            MV_TRY(T amount, bondevents::index_coupon_amount(c, bond[k]));
            if (k == 0 || scalar::value(amount) < scalar::value(lo)) lo = amount, lowest = k;
            if (k == 0 || scalar::value(amount) > scalar::value(hi)) hi = amount, highest = k;
            weighted[k] = amount * prices[f][k];
        }
        if constexpr (plain) {
            if (kept) {
                kept->bond.assign(bond.begin(), bond.end());
                kept->lowest = lowest;
                kept->highest = highest;
                kept->lo = lo;
                kept->hi = hi;
                kept->weighted.reserve(c.payment_step - f + 1);
                kept->weighted.emplace_back(weighted.begin(), weighted.end());
            }
        }
        c.held_amounts.assign(c.payment_step - f, {});
        if (called) {
            MV_CHECK(hold_unless_called(steps, c, grid.exercise, prices[f], *called, weighted, lo, hi));
            continue;
        }
        for (std::size_t i = f; i < c.payment_step; ++i) {
            MV_CHECK(steps.forward(i, weighted, next));
            std::swap(weighted, next);
            if constexpr (plain) {
                if (kept) kept->weighted.emplace_back(weighted.begin(), weighted.end());
            }
            if (!bondevents::holds_on(c, grid.exercise, i + 1)) continue;
            auto& held = c.held_amounts[i - f];
            held.resize(N);
            for (std::size_t k = 0; k < N; ++k)
                held[k] = bondevents::held_amount(weighted[k], prices[i + 1][k], lo, hi, c.amount);
        }
    }
    if constexpr (plain) {
        if (trace) {
            trace->reach = reach;
            trace->prices = std::move(prices);
        }
    }
    return {};
}

// Sets the held coupons' amounts for a valuation at this spread and says whether they are settled exactly there:
// then from the issuer's choices agreed with them (bondevents::agree_on_calls), else from every path.
template <class T>
Result<bool> settle_held(detail::StateGrid<T>& g, bondevents::BondEventGrid<T>& grid, const T& spread,
                         WorkMeter& meter, HoldTrace* trace = nullptr) {
    if (!bondevents::settles_exactly(grid.index_coupons, grid.times, scalar::value(spread))) {
        MV_CHECK(hold_amounts(g, grid, meter, trace));
        return false;
    }
    MV_TRY(const auto masks, bondevents::agree_on_calls(
                                 [&](const bondevents::CallMasks* called) { return hold_amounts(g, grid, meter, nullptr, called); },
                                 [&](bondevents::CallMasks& next) {
                                     return index_evolution(grid, g, spread, meter, Settlement{true, &next});
                                 }));
    // Exactly settled, the held amounts take no part in the value's derivatives: nothing to trace.
    MV_CHECK(hold_amounts(g, grid, meter, nullptr, masks ? &*masks : nullptr));
    return true;
}

// The value on a state grid of N points over ±half_width: the evolution with the index coupons the model fixes,
// or the plain roll-back of fixed amounts.
template <class T>
Result<T> evolve(const CallableBondModel<T>& model, bondevents::BondEventGrid<T> grid, const GridInputs<T>& in,
                 std::size_t N, const T& half_width, const T& spread, WorkMeter& meter, double* kink = nullptr) {
    MV_TRY(auto g, state_grid<T>(in, grid.times, model.parameters.alpha, N, half_width, meter, false, refinement(grid)));
    if (!grid.index_coupons.empty()) {
        MV_TRY(const bool exact, settle_held(g, grid, spread, meter));
        return index_evolution(grid, g, spread, meter, Settlement{exact});
    }
    const std::size_t n = g.n;
    std::vector<T> values(N, grid.cashflows[n]), w(N);
    std::vector<std::vector<T>> owed(grid.owed.size());  // as in roll_back
    Boundaries kinks;
    std::vector<KinkAt<T>> met;
    const auto weights = kink_weights(g, grid.exercise);
    for (std::size_t r = n; r-- > 0;) {
        if (meter.stop_after(N * (g.kernel(r).h() + 2))) return utils::cancellation::cancelled();
        const T spread_discount = scalar::exp(T(-spread * g.dts[r]));
        bool owing = false;
        for (std::size_t c = 0; c < owed.size(); ++c) {
            if (!owes(grid, c, r)) continue;
            owing = true;
            if (grid.owed[c].payment_step == r + 1) owed[c].assign(N, grid.owed[c].amount);
            MV_CHECK(g.convolve(r, owed[c], w));
            for (std::size_t k = 0; k < N; ++k) owed[c][k] = w[k] * T(g.discount(r, k) * spread_discount);
        }
        MV_CHECK(g.convolve(r, values, w));
        const auto& call = grid.exercise[r];
        T before = constant<T>(std::numeric_limits<double>::quiet_NaN());
        for (std::size_t k = 0; k < N; ++k) {
            T v = w[k] * T(g.discount(r, k) * spread_discount);
            if (call) {
                T price = constant<T>(*call);
                if (owing)
                    for (std::size_t c = 0; c < owed.size(); ++c)
                        if (owes(grid, c, r)) price += owed[c][k];
                const T here = v - price;
                if (kink) note_kink(&kinks, r, k, scalar::value(before), scalar::value(here));
                if (scalar::value(price) < scalar::value(v) || std::isnan(scalar::value(v))) v = price;
                if (crosses(scalar::value(before), scalar::value(here))) met.push_back({k, before, here});
                before = here;
            }
            values[k] = v + grid.cashflows[r];
        }
        settle_kinks(values, met, weights[r]);
        met.clear();
    }
    T value = values[g.centre];
    MV_CHECK(check_bounded(scalar::value(value), grid, g.factors, scalar::value(spread), N, g.half_width,
                           largest_sigma(model.parameters.pieces), model.parameters.alpha));
    if constexpr (std::is_same_v<T, double>) {
        if (kink) {
            MV_TRY(*kink, kink_error(g, grid.exercise, kinks, meter));
        }
    }
    return value;
}

// The expected amounts of the option coupons of a bond without calls on a state grid: each coupon's value from
// the state prices of its fixing step and its bonds rolled back to there, over the grid's own bond to its
// payment step.
template <class T>
Result<std::vector<T>> expected_amounts(detail::StateGrid<T>& g, const bondevents::BondEventGrid<T>& grid,
                                        WorkMeter& meter) {
    const std::size_t n = g.n, N = g.N;
    const auto& coupons = grid.index_coupons;
    GridSteps<T> steps(g, meter);
    std::vector<T> bond(N), pay(N);
    std::vector<T> prices(N, T{});
    steps.root(prices);
    std::vector<T> out(coupons.size());
    std::size_t c = 0;
    for (std::size_t i = 0; i < n && c < coupons.size(); ++i) {
        for (; c < coupons.size() && coupons[c].fixing_step == i; ++c) {
            const auto& coupon = coupons[c];
            MV_CHECK(steps.roll(coupon.end_step, i, bond));
            const bool paid_later = coupon.payment_step > i;
            if (paid_later && coupon.payment_step != coupon.end_step)
                MV_CHECK(steps.roll(coupon.payment_step, i, pay));
            const std::vector<T>& to_payment = coupon.payment_step == coupon.end_step ? bond : pay;
            T value{}, weight{};
            for (std::size_t k = 0; k < N; ++k) {
                if (scalar::value(prices[k]) == 0.0) continue;
                MV_TRY(T amount, bondevents::index_coupon_amount(coupon, bond[k]));
                const T paid = paid_later ? to_payment[k] : constant<T>(1.0);
                value += prices[k] * amount * paid;
                weight += prices[k] * paid;
            }
            out[c] = value / weight;
        }
        if (c == coupons.size() || i + 1 == n) break;
        MV_CHECK(steps.forward(i, prices, prices));
    }
    if (c != coupons.size()) return MVError::unexpected("Option coupon fixing beyond the state grid");
    return out;
}

// The option coupons' expected amounts discounted at the grid's factors: what their grids are measured by.
double expected_worth(const bondevents::BondEventGrid<double>& grid, const std::vector<double>& amounts,
                      const std::vector<double>& factors);

}  // namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer::detail
