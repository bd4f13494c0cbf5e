#include "pricers/fixedincome/treebasedbondpricer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <tuple>

#include "ad/scalar.hpp"
#include "ad/tape.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "utils/workmeter.hpp"

namespace marivel::pricers::fixedincome::treebasedbondpricer {

namespace scalar = ad::scalar;

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;
constexpr double kNegativeTolerance = 1e-12;

using ad::scalar::constant;

std::int32_t nearest_index(double x) { return static_cast<std::int32_t>(std::round(x)); }

using utils::cancellation::WorkMeter;
constexpr std::size_t kBlock = WorkMeter::kBlock;

MVError stopped() { return utils::cancellation::cancelled(); }

// A node's value one step on: its three targets' values (slots counted from `lo`) weighted by their
// probabilities. False when a target lies outside the values.
template <class P, class V>
bool expected_next(const Transition<P>& tr, const std::vector<V>& values, std::int32_t lo, V& out) {
    V sum{};
    for (int b = 0; b < 3; ++b) {
        const std::int32_t at = tr.targets[b] - lo;
        if (at < 0 || static_cast<std::size_t>(at) >= values.size()) return false;
        sum += tr.probabilities[b] * values[static_cast<std::size_t>(at)];
    }
    out = sum;
    return true;
}

MVError missing_node() { return MVError::not_found("Missing Hull-White lattice node value"); }

// Hands a node's price on to its three targets of the next step (slots counted from `lo`), each its share. False
// when a target lies outside.
template <class P, class V, class Row>
bool pass_forward(const Transition<P>& tr, const V& price, Row& next, std::int32_t lo) {
    for (int b = 0; b < 3; ++b) {
        const std::int32_t at = tr.targets[b] - lo;
        if (at < 0 || static_cast<std::size_t>(at) >= next.size()) return false;
        next[static_cast<std::size_t>(at)] += tr.probabilities[b] * price;
    }
    return true;
}

MVError missing_transition() { return MVError::not_found("Missing Hull-White lattice transition"); }

MVError negative_probability() {
    return MVError::invalid_value("Hull-White lattice produced a negative transition probability");
}

// The raw branch probabilities (down, middle, up) of a move to the node k·dx from the mean m, given the
// step's 1/(6·variance) and 1/(2·dx).
template <class T>
std::array<T, 3> raw_probabilities(const T& eta, const T& inv_6v, const T& inv_2dx) {
    T q = eta * eta * inv_6v;
    T drift = eta * inv_2dx;
    return {T(1.0 / 6.0 + q - drift), T(2.0 / 3.0 - 2.0 * q), T(1.0 / 6.0 + q + drift)};
}

// The valuations' lattice keeps its nodes within this many standard deviations of the state about where the
// state prices lie, on every grid: otherwise each step widens it by a node until mean reversion holds it, some
// 1 / (2·a·dt) nodes out (6,000 at daily steps and a of 3%), or without end over a run of short steps; ranges
// no path reaches.
constexpr double kBoundDeviations = 8.0;
constexpr bool kBounded = true;

// The node bound of each step i + 1 (index units of its spacing) when bounded; none otherwise. State
// prices weigh the state as the forward measure of their time does, shifted down from 0 by its covariance with
// the state's running integral (large at large sigma), so the bound takes that shift beside the deviations.
template <class T>
std::vector<std::int32_t> node_bounds(const std::vector<T>& variances, const std::vector<double>& lengths,
                                      double mean_reversion, bool bounded) {
    if (!bounded) return {};
    std::vector<std::int32_t> out(variances.size());
    double state = 0.0, shift = 0.0;
    for (std::size_t i = 0; i < variances.size(); ++i) {
        const double var = scalar::value(variances[i]), decay = std::exp(-mean_reversion * lengths[i]);
        shift = decay * (shift + lengths[i] * state);
        state = decay * decay * state + var;
        const double reach = kBoundDeviations * std::sqrt(state) + shift;
        const double k = var > kEpsilon ? std::ceil(reach / std::sqrt(3.0 * var)) + 1.0 : 1.0;
        out[i] = static_cast<std::int32_t>(std::min(k, 1e9));
    }
    return out;
}

// The node slots a lattice of these variances holds on each of its steps and, last, at its end (every index
// between a step's lowest and highest reachable node), from each step's range alone: branching centres on the
// nearest node and moves with the index, so a step's extreme nodes lead to the next step's. Nothing is
// sized by it; a step lattice_transitions refuses ends the count (the steps after it hold none).
template <class T>
std::vector<double> step_slots(const std::vector<T>& variances, const std::vector<double>& lengths,
                               double mean_reversion, bool bounded) {
    const std::size_t n = variances.size();
    std::vector<double> out(n + 1, 0.0);
    bool all_zero = true;
    for (const auto& v : variances) all_zero = all_zero && scalar::value(v) <= kEpsilon;
    if (all_zero) {
        std::fill(out.begin(), out.end(), 1.0);
        return out;
    }
    const auto bounds = node_bounds(variances, lengths, mean_reversion, bounded);
    double dx_prev = std::sqrt(3.0 * scalar::value(variances[0]));
    double lo = 0.0, hi = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double var = scalar::value(variances[i]);
        if (var <= kEpsilon) break;
        const double decay = std::exp(-mean_reversion * lengths[i]);
        const double dx = std::sqrt(3.0 * var);
        out[i] = hi - lo + 1.0;
        lo = std::round(decay * (lo * dx_prev) / dx) - 1.0;
        hi = std::round(decay * (hi * dx_prev) / dx) + 1.0;
        if (bounded) {
            lo = std::max(lo, -static_cast<double>(bounds[i]));
            hi = std::min(hi, static_cast<double>(bounds[i]));
        }
        dx_prev = dx;
    }
    out[n] = hi - lo + 1.0;
    return out;
}

double total(const std::vector<double>& slots) {
    double sum = 0.0;
    for (double x : slots) sum += x;
    return sum;
}

// The node slots a lattice of these variances holds over all its steps and at its end.
template <class T>
double lattice_slots(const std::vector<T>& variances, const std::vector<double>& lengths, double mean_reversion,
                     bool bounded) {
    return total(step_slots(variances, lengths, mean_reversion, bounded));
}

std::string lattice_text(double slots, std::size_t steps) {
    return format("the Hull-White lattice of {} nodes over {} time steps", static_cast<std::uint64_t>(slots), steps);
}

// Refuses `slots` lattice nodes over `steps` at `bytes_per_slot` each beyond what the process may use.
Status check_slots(double slots, std::size_t steps, double bytes_per_slot) {
    return utils::memorybudget::check_lazily(slots * bytes_per_slot, [&] { return lattice_text(slots, steps); });
}

// Refuses a lattice whose nodes, at `bytes_per_slot` each, would not fit in what the process may use.
template <class T>
Status check_lattice(const std::vector<T>& variances, const std::vector<double>& lengths, double mean_reversion,
                     bool bounded, double bytes_per_slot) {
    return check_slots(lattice_slots(variances, lengths, mean_reversion, bounded), variances.size(), bytes_per_slot);
}

using utils::memorybudget::Need;

// What a valuation node by node on the tape records per lattice node, in tape nodes and their entries, as its
// code forms them (the numbers of bondevents' settlement included): a step's branching, its drift fit, each node's
// discount over its step, a state price carried forward, a bond rolled back a step beside the value, an index
// coupon's amount fixed on a state, a held coupon's amount carried forward (its weights beside it), and what a
// call weighs per held coupon; the roll-back's own value, its discounts and its cashflow.
struct TapeRate {
    double nodes;
    double entries;
};
constexpr TapeRate kBranching{11, 22}, kDriftFit{7, 17}, kNodeDiscount{2, 3}, kCarriedPrice{4, 10}, kRolled{4, 10},
    kFixed{8, 14}, kHeldCarried{9, 22}, kHeldCall{2, 6}, kRolledValue{9, 18};

// The tape nodes and entries a recording sums over the lattice's slots.
struct TapeCount {
    double nodes = 0.0;
    double entries = 0.0;
    void add(const TapeRate& rate, double slots) {
        nodes += rate.nodes * slots;
        entries += rate.entries * slots;
    }
};

// What a valuation holds: `heap` bytes of lists and, recording, its tape.
struct Footprint {
    double heap = 0.0;
    TapeCount tape;
};

// The counts take a share more than the code forms: the tape's room is made for them before the recording (so
// that its arrays map what it fills, never doubling past it), and a recording past it would double an array.
constexpr double kTapeMargin = 1.04;

// The footprint as the limits count it; the tape's only where the valuation records (on a recording tape).
template <class T>
Need need_of(const Footprint& f, bool recording) {
    if (!(std::is_same_v<T, Dual> && recording)) return Need{f.heap, f.heap};
    return callablebond::recording_need(f.heap, kTapeMargin * f.tape.nodes, kTapeMargin * f.tape.entries);
}

// Room on the tape for the recording the footprint counts.
template <class T>
void reserve_tape(const Footprint& f, bool recording) {
    if (std::is_same_v<T, Dual> && recording)
        callablebond::reserve_recording(kTapeMargin * f.tape.nodes, kTapeMargin * f.tape.entries);
}

// A list per step costs its allocation's header and rounding besides its elements.
constexpr double kListBytes = 32.0;

// What callable_value holds on either scalar, from the slots of each step (step_slots) and the grid's index
// coupons and owed payments, and recording, its tape: the transitions; where a coupon is held, each node's
// discount, the state prices to the last held fixing, the held amounts on every state of the call steps inside
// their periods and the issuer's choices there; the values, bonds, held units and owed payments rolled a step
// wide. On the tape, the branching, the drift fit, the held amounts' making and the roll-back, each node's
// records by what is in flight on its step.
template <class T, class G>
Footprint callable_footprint(const G& grid, const std::vector<double>& slots) {
    const std::size_t n = grid.steps;
    const auto& coupons = grid.index_coupons;
    const auto& exercise = grid.exercise;
    const double scalar_bytes = sizeof(T);
    // What is rolled beside the value on each step, as differences: an index coupon's rate bond from its end to its
    // fixing, its payment bond (or held unit) from its payment to it, an owed payment from its payment to its first
    // owing call.
    std::vector<std::int64_t> in_flight(n + 2, 0);
    std::vector<double> fixed(n + 1, 0.0), held_calls(n + 1, 0.0);
    std::size_t reach = 0;
    bool held = false;
    for (const auto& c : coupons) {
        in_flight[c.fixing_step] += 1, in_flight[c.end_step] -= 1;
        if (c.payment_step > c.fixing_step) in_flight[c.fixing_step] += 1, in_flight[c.payment_step] -= 1;
        fixed[c.fixing_step] += 1.0;
        if (!c.held) continue;
        held = true;
        reach = std::max<std::size_t>(reach, c.fixing_step);
        for (std::size_t r = c.fixing_step + 1; r < c.payment_step && r <= n; ++r)
            if (bondevents::holds_on(c, exercise, r)) held_calls[r] += 1.0;
    }
    for (const auto& c : grid.owed) in_flight[c.from_step] += 1, in_flight[c.payment_step] -= 1;
    double steps_slots = 0.0, widest = 0.0, heap = 0.0, most_rolled = 0.0;
    TapeCount tape;
    std::int64_t alive = 0;
    for (std::size_t r = 0; r < n; ++r) {
        const double s = slots[r], rolled = static_cast<double>(alive += in_flight[r]);
        steps_slots += s;
        widest = std::max(widest, s);
        most_rolled = std::max(most_rolled, rolled);
        tape.add(kRolledValue, s);
        tape.add(kRolled, rolled * s);
        tape.add(kFixed, fixed[r] * s);
        tape.add(kHeldCall, held_calls[r] * s);
        // The held amounts kept on the call steps, and which states the issuer calls there.
        heap += held_calls[r] * s * scalar_bytes + (held_calls[r] > 0.0 ? s + kListBytes : 0.0);
    }
    widest = std::max(widest, slots[n]);
    tape.add(kBranching, steps_slots);
    tape.add(kDriftFit, steps_slots);
    heap += steps_slots * (sizeof(Transition<T>) + 1.0) + 2.0 * kListBytes * static_cast<double>(n);
    heap += widest * scalar_bytes * (2.0 + 2.0 * most_rolled);
    if (held) {
        double to_reach = 0.0;
        for (std::size_t r = 0; r <= reach; ++r) to_reach += slots[r];
        heap += (steps_slots + to_reach) * scalar_bytes + 2.0 * kListBytes * static_cast<double>(n);
        tape.add(kNodeDiscount, steps_slots);
        tape.add(kCarriedPrice, to_reach);
        for (const auto& c : coupons) {
            if (!c.held) continue;
            std::size_t upto = c.fixing_step;
            for (std::size_t i = c.fixing_step + 1; i < c.payment_step; ++i)
                if (bondevents::holds_on(c, exercise, i)) upto = i;
            for (std::size_t r = c.fixing_step; r < c.end_step && r < n; ++r) tape.add(kRolled, slots[r]);
            tape.add(kFixed, slots[c.fixing_step]);
            for (std::size_t r = c.fixing_step; r < upto; ++r) tape.add(kHeldCarried, slots[r]);
        }
    }
    return Footprint{heap, tape};
}

// What expected_cashflows holds, likewise: the transitions, each node's discount, the state prices and a coupon's
// two bonds a step wide; on the tape the branching, the drift fit, each node's discount, the state prices carried
// to the last fixing and each coupon's bonds rolled back over its period, its amount fixed on each state.
template <class T, class G>
Footprint expected_footprint(const G& grid, const std::vector<double>& slots) {
    const std::size_t n = grid.steps;
    const double scalar_bytes = sizeof(T);
    double steps_slots = 0.0, widest = slots[n];
    for (std::size_t r = 0; r < n; ++r) steps_slots += slots[r], widest = std::max(widest, slots[r]);
    const double heap = steps_slots * (sizeof(Transition<T>) + 1.0 + scalar_bytes) +
                        3.0 * kListBytes * static_cast<double>(n) + 6.0 * widest * scalar_bytes;
    TapeCount tape;
    tape.add(kBranching, steps_slots);
    tape.add(kDriftFit, steps_slots);
    tape.add(kNodeDiscount, steps_slots);
    std::size_t last_fixing = 0;
    for (const auto& c : grid.index_coupons) {
        last_fixing = std::max<std::size_t>(last_fixing, c.fixing_step);
        for (std::size_t r = c.fixing_step; r < c.end_step && r < n; ++r) tape.add(kRolled, slots[r]);
        if (c.payment_step > c.fixing_step && c.payment_step != c.end_step)
            for (std::size_t r = c.fixing_step; r < c.payment_step && r < n; ++r) tape.add(kRolled, slots[r]);
        tape.add(kFixed, slots[c.fixing_step]);
    }
    for (std::size_t r = 0; r < last_fixing && r < n; ++r) tape.add(kCarriedPrice, slots[r]);
    return Footprint{heap, tape};
}

// Refuses a valuation of `need` on a lattice of `slots` (step_slots) beyond what the process may use (a small need
// reads nothing, and is kept for testing as any other).
Status check_need(const Need& need, const std::vector<double>& slots) {
    return utils::memorybudget::check(need, lattice_text(total(slots), slots.size() - 1));
}

// make_plan's: the transitions and each node's discount.
constexpr double kPlanBytesPerSlot = 64.0;

// lattice_adjoint's, all kept for the reverse sweep: the transitions, each node's state price, discount, value,
// call flag and three branch partials, and each owed coupon's rolled payment with its adjoint; an eighth more
// for the allocator's share of every step's vectors and for what a plain valuation before it left scattered.
double adjoint_bytes_per_slot(std::size_t owed) {
    return 1.125 * (sizeof(Transition<double>) + 1.0 + 3.0 * sizeof(double) + 1.0 + 3.0 * sizeof(double) +
                    2.0 * sizeof(double) * static_cast<double>(owed));
}

// A failed allocation of a lattice valuation as its error.
template <class F>
auto out_of_memory_as_error(F&& run) -> decltype(run()) {
    try {
        return run();
    } catch (const std::bad_alloc&) {
        return utils::memorybudget::allocation_failed("the Hull-White lattice");
    }
}

}  // namespace

template <class T>
Result<Lattice<T>> lattice_transitions(const std::vector<T>& variances, const std::vector<double>& lengths,
                                       double mean_reversion, bool bounded) {
    const std::size_t n = variances.size();
    Lattice<T> lattice;
    bool all_zero = true;
    for (const auto& v : variances) all_zero = all_zero && scalar::value(v) <= kEpsilon;
    if (all_zero) {
        lattice.degenerate = true;
        lattice.spacing.assign(n + 1, T{});
        lattice.steps.resize(n);
        for (auto& s : lattice.steps) {
            s.lo = 0;
            s.present.assign(1, 1);
            s.transitions.assign(1, Transition<T>{{constant<T>(0.0), constant<T>(1.0), constant<T>(0.0)}, {0, 0, 0}});
        }
        return lattice;
    }
    const auto bounds = node_bounds(variances, lengths, mean_reversion, bounded);
    lattice.spacing.reserve(n + 1);
    lattice.spacing.push_back(T(scalar::sqrt(T(3.0 * variances[0]))));
    lattice.steps.resize(n);
    std::int32_t lo = 0;
    NodeList<char> present{1};
    WorkMeter meter;
    for (std::size_t i = 0; i < n; ++i) {
        const T& var = variances[i];
        if (scalar::value(var) <= kEpsilon)
            return MVError::invalid_value("Hull-White tree requires positive variance on each stochastic interval");
        if (lattice.spacing.empty()) return MVError::unexpected("Missing tree state spacing");
        const double decay = std::exp(-mean_reversion * lengths[i]);
        const T dx_prev = lattice.spacing.back();
        const T dx = scalar::sqrt(T(3.0 * var));
        const T inv_6v = 1.0 / (6.0 * var), inv_2dx = 1.0 / (2.0 * dx);
        // The next step's nodes stay within [-bound, bound]; a node whose branches would leave it branches to
        // the three innermost, its probabilities kept non-negative (it lies beyond the bound's deviations).
        const std::int32_t bound = bounded ? bounds[i] : std::numeric_limits<std::int32_t>::max();
        LatticeStep<T>& step = lattice.steps[i];
        step.lo = lo;
        step.present = std::move(present);
        step.transitions.resize(step.present.size());
        std::int32_t next_lo = std::numeric_limits<std::int32_t>::max(), next_hi = std::numeric_limits<std::int32_t>::min();
        const std::size_t slots = step.present.size();
        for (std::size_t from = 0; from < slots; from += kBlock) {
            const std::size_t to = std::min(slots, from + kBlock);
            for (std::size_t o = from; o < to; ++o) {
                if (!step.present[o]) continue;
                const std::int32_t j = lo + static_cast<std::int32_t>(o);
                T mean = decay * (static_cast<double>(j) * dx_prev);
                std::int32_t k = nearest_index(scalar::value(mean) / scalar::value(dx));
                const bool edge = k >= bound || k <= -bound;
                if (edge) k = std::clamp(k, -bound + 1, bound - 1);
                T eta = mean - static_cast<double>(k) * dx;
                auto p = raw_probabilities(eta, inv_6v, inv_2dx);
                if (!edge)
                    for (const auto& x : p)
                        if (scalar::value(x) < -kNegativeTolerance) return negative_probability();
                for (auto& x : p)
                    if (scalar::value(x) < 0.0) x = constant<T>(0.0);
                const T inv_sum = 1.0 / (p[0] + p[1] + p[2]);
                for (auto& x : p) x = x * inv_sum;
                step.transitions[o] = Transition<T>{p, {k - 1, k, k + 1}};
                next_lo = std::min(next_lo, k - 1);
                next_hi = std::max(next_hi, k + 1);
            }
            if (meter.stop_after(to - from)) return stopped();
        }
        present.assign(static_cast<std::size_t>(next_hi - next_lo + 1), 0);
        for (std::size_t o = 0; o < step.present.size(); ++o)
            if (step.present[o])
                for (std::int32_t t : step.transitions[o].targets) present[static_cast<std::size_t>(t - next_lo)] = 1;
        lo = next_lo;
        lattice.spacing.push_back(dx);
    }
    return lattice;
}

template <class T>
Result<std::vector<T>> lattice_discount_factors(const InterestRatesTermStructure<T>& curve,
                                                const std::vector<double>& times) {
    const std::size_t n = times.empty() ? 0 : times.size() - 1;
    std::vector<T> out;
    out.reserve(n);
    WorkMeter meter;
    for (std::size_t i = 0; i < n; ++i) {
        if (meter.stop_after(16)) return stopped();
        MV_TRY(T p, curve.discount_factor_from_time(times[i + 1]));
        if (!(scalar::value(p) > 0.0)) return MVError::invalid_value("Bond lattice requires positive discount factors");
        out.push_back(std::move(p));
    }
    return out;
}

template <class T>
Result<std::vector<T>> lattice_drifts(const Lattice<T>& lattice, const std::vector<T>& discount_factors,
                                      const std::vector<double>& lengths) {
    const std::size_t n = lattice.steps.size();
    std::vector<T> drifts;
    drifts.reserve(n);
    std::vector<T> prices{constant<T>(1.0)}, next;
    WorkMeter meter;
    for (std::size_t i = 0; i < n; ++i) {
        if (meter.stop_after(2 * prices.size())) return stopped();
        const LatticeStep<T>& step = lattice.steps[i];
        const T& dx = lattice.spacing[i];
        const double dt = lengths[i];
        T sum{};
        for (std::size_t o = 0; o < prices.size(); ++o)
            if (step.present[o]) {
                const double j = static_cast<double>(step.lo + static_cast<std::int32_t>(o));
                sum += prices[o] * scalar::exp(T(-(j * dx) * dt));
            }
        const T alpha = scalar::ln(T(sum / discount_factors[i])) / dt;
        drifts.push_back(alpha);
        if (i + 1 == n) break;
        const LatticeStep<T>& following = lattice.steps[i + 1];
        next.assign(following.present.size(), T{});
        for (std::size_t o = 0; o < prices.size(); ++o) {
            if (!step.present[o]) continue;
            const double j = static_cast<double>(step.lo + static_cast<std::int32_t>(o));
            const T d = prices[o] * scalar::exp(T(-(alpha + j * dx) * dt));
            const auto& tr = step.transitions[o];
            if (!pass_forward(tr, d, next, following.lo)) return missing_transition();
        }
        std::swap(prices, next);
    }
    return drifts;
}

namespace {

template <class T>
using RolledBond = bondevents::ModelBond<T>;

// The first target of the last step's nodes and how many targets they reach (contiguous); (0, 1) without steps.
template <class T>
std::pair<std::int32_t, std::size_t> last_targets(const Lattice<T>& lattice) {
    if (lattice.steps.empty()) return {0, 1};
    const LatticeStep<T>& last = lattice.steps.back();
    std::int32_t a = std::numeric_limits<std::int32_t>::max(), b = std::numeric_limits<std::int32_t>::min();
    for (std::size_t o = 0; o < last.present.size(); ++o)
        if (last.present[o]) {
            a = std::min(a, last.transitions[o].targets[0]);
            b = std::max(b, last.transitions[o].targets[2]);
        }
    return {a, static_cast<std::size_t>(b - a + 1)};
}

// The node slots of step r (for r = n, the last step's targets) and the index of the first.
template <class T>
std::pair<std::int32_t, std::size_t> slots_of(const Lattice<T>& lattice, std::size_t r,
                                              const std::pair<std::int32_t, std::size_t>& last) {
    if (r == lattice.steps.size()) return last;
    return {lattice.steps[r].lo, lattice.steps[r].present.size()};
}

// A zero bond paying one at step `from`, rolled back to step `to` without the spread: its value on each slot of
// step `to`. `fresh` is scratch.
template <class T>
Status roll_bond(const Lattice<T>& lattice, const NodeList<NodeList<T>>& discounts,
                 const std::pair<std::int32_t, std::size_t>& last, std::size_t from, std::size_t to,
                 std::vector<T>& values, std::vector<T>& fresh, WorkMeter& meter) {
    values.assign(slots_of(lattice, from, last).second, constant<T>(1.0));
    std::int32_t lo = slots_of(lattice, from, last).first;
    for (std::size_t r = from; r-- > to;) {
        const LatticeStep<T>& step = lattice.steps[r];
        if (meter.stop_after(step.present.size())) return stopped();
        fresh.assign(step.present.size(), T{});
        for (std::size_t o = 0; o < step.present.size(); ++o) {
            if (!step.present[o]) continue;
            const auto& tr = step.transitions[o];
            T continuation{};
            if (!expected_next(tr, values, lo, continuation)) return missing_node();
            fresh[o] = continuation * discounts[r][o];
        }
        std::swap(values, fresh);
        lo = step.lo;
    }
    return {};
}

// Each node's discount over its step without the spread: what the state prices and the coupons' bonds step by; a
// row a step, in pages mapped for them as the lattice is.
template <class T>
Result<NodeList<NodeList<T>>> node_discounts(const Lattice<T>& lattice, const std::vector<T>& drifts,
                                             const std::vector<double>& lengths, WorkMeter& meter) {
    const std::size_t n = lattice.steps.size();
    NodeList<NodeList<T>> discounts(n);
    for (std::size_t r = 0; r < n; ++r) {
        const LatticeStep<T>& step = lattice.steps[r];
        if (meter.stop_after(step.present.size())) return stopped();
        const T& dx = lattice.spacing[r];
        const double dt = lengths[r];
        discounts[r].assign(step.present.size(), T{});
        for (std::size_t o = 0; o < step.present.size(); ++o)
            if (step.present[o]) {
                const double j = static_cast<double>(step.lo + static_cast<std::int32_t>(o));
                discounts[r][o] = scalar::exp(T(-(drifts[r] + j * dx) * dt));
            }
    }
    return discounts;
}

using bondevents::CallMasks;

// The held coupons' amounts on the states of their call steps inside their accrual periods: the coupon's amount
// on each state of its fixing step, carried forward with the state prices, over the state prices carried alike;
// paths the issuer has called inside the period (`called`, when given) carry neither, so a state holds the mean
// over the paths still holding the coupon there.
template <class T>
Status hold_amounts(const Lattice<T>& lattice, const std::vector<T>& drifts, const std::vector<double>& lengths,
                    const std::vector<std::optional<double>>& exercise, std::vector<bondevents::IndexCoupon<T>>& coupons,
                    const CallMasks* called, WorkMeter& meter) {
    std::size_t reach = 0;
    bool any = false;
    for (const auto& c : coupons)
        if (c.held) {
            reach = std::max<std::size_t>(reach, c.fixing_step);
            any = true;
        }
    if (!any) return {};
    const auto last = last_targets(lattice);
    MV_TRY(auto discounts, node_discounts(lattice, drifts, lengths, meter));
    // State prices of every step to the last held coupon's fixing, a row a step in pages mapped for them.
    NodeList<NodeList<T>> prices(reach + 1);
    prices[0].assign(1, constant<T>(1.0));
    for (std::size_t i = 0; i < reach; ++i) {
        const LatticeStep<T>& step = lattice.steps[i];
        if (meter.stop_after(step.present.size())) return stopped();
        const auto next = slots_of(lattice, i + 1, last);
        prices[i + 1].assign(next.second, T{});
        for (std::size_t o = 0; o < step.present.size(); ++o)
            if (step.present[o] && !pass_forward(step.transitions[o], T(prices[i][o] * discounts[i][o]), prices[i + 1], next.first))
                return missing_transition();
    }
    auto drop_called = [&](std::size_t r, std::vector<T>& a, std::vector<T>& b) {
        if (!called || r >= called->size() || (*called)[r].empty()) return;
        for (std::size_t o = 0; o < a.size(); ++o)
            if ((*called)[r][o]) a[o] = b[o] = T{};
    };
    std::vector<T> bond, fresh, weighted, weights, next, next_weights;
    for (auto& c : coupons) {
        if (!c.held) continue;
        const std::size_t f = c.fixing_step;
        const LatticeStep<T>& fixing = lattice.steps[f];
        MV_CHECK(roll_bond(lattice, discounts, last, c.end_step, f, bond, fresh, meter));
        weighted.assign(fixing.present.size(), T{});
        weights.assign(prices[f].begin(), prices[f].end());
        T lo{}, hi{};
        bool first = true;
        for (std::size_t o = 0; o < fixing.present.size(); ++o) {
            if (!fixing.present[o]) continue;
            MV_TRY(T amount, bondevents::index_coupon_amount(c, bond[o]));
            if (first || scalar::value(amount) < scalar::value(lo)) lo = amount;
            if (first || scalar::value(amount) > scalar::value(hi)) hi = amount;
            first = false;
            weighted[o] = amount * prices[f][o];
        }
        drop_called(f, weighted, weights);
        c.held_amounts.assign(c.payment_step - f, {});
        std::size_t upto = f;  // the last call step inside the period
        for (std::size_t i = f + 1; i < c.payment_step; ++i)
            if (bondevents::holds_on(c, exercise, i)) upto = i;
        for (std::size_t i = f; i < upto; ++i) {
            const LatticeStep<T>& step = lattice.steps[i];
            if (meter.stop_after(2 * step.present.size())) return stopped();
            const auto slots = slots_of(lattice, i + 1, last);
            next.assign(slots.second, T{});
            next_weights.assign(slots.second, T{});
            for (std::size_t o = 0; o < step.present.size(); ++o) {
                if (!step.present[o]) continue;
                const auto& tr = step.transitions[o];
                if (!pass_forward(tr, T(weighted[o] * discounts[i][o]), next, slots.first) ||
                    !pass_forward(tr, T(weights[o] * discounts[i][o]), next_weights, slots.first))
                    return missing_transition();
            }
            std::swap(weighted, next);
            std::swap(weights, next_weights);
            if (bondevents::holds_on(c, exercise, i + 1)) {
                auto& held = c.held_amounts[i - f];
                held.resize(weighted.size());
                for (std::size_t o = 0; o < weighted.size(); ++o)
                    held[o] = bondevents::held_amount(weighted[o], weights[o], lo, hi, c.amount);
            }
            drop_called(i + 1, weighted, weights);
        }
    }
    return {};
}

template <class T>
using OwedRoll = bondevents::OwedRoll<T>;

// lattice_rollback with the index coupons the model fixes and the coupons owed by calls after their accrual
// end: on each state of a coupon's fixing step, its amount from the rate bond there times the payment bond (a
// held coupon: times its roll's unit), before the issuer's call (which cancels it); `settle_state`.
// One pass records in `called` which states of the held coupons' periods the issuer calls.
template <class T>
Result<T> index_pass(const Lattice<T>& lattice, const std::vector<T>& drifts, const BondEventGrid<T>& grid,
                     const std::vector<bondevents::IndexCoupon<T>>& coupons, const T& spread, bool exact,
                     CallMasks& called, WorkMeter& meter) {
    const std::size_t n = lattice.steps.size();
    std::vector<char> watched(n, 0);  // steps whose calls the held amounts depend on
    for (const auto& c : coupons)
        if (c.held)
            for (std::size_t r = c.fixing_step; r < c.end_step && r < n; ++r) watched[r] = grid.exercise[r].has_value();
    called.assign(n, {});
    const auto targets = last_targets(lattice);
    std::int32_t lo = targets.first;
    std::vector<T> values(targets.second, grid.cashflows[n]), fresh;
    std::vector<RolledBond<T>> bonds;
    std::vector<bondevents::HeldRoll<T>> held;
    std::vector<OwedRoll<T>> owed;
    std::vector<const RolledBond<T>*> rate_of(coupons.size(), nullptr), paid_by(coupons.size(), nullptr);
    std::vector<bondevents::HeldRoll<T>*> held_by(coupons.size(), nullptr);
    held.reserve(coupons.size());
    auto expect = [](const Transition<T>& tr, const std::array<std::size_t, 3>& at, const std::vector<T>& later) {
        T c{};
        for (int x = 0; x < 3; ++x) c += tr.probabilities[x] * later[at[x]];
        return c;
    };
    for (std::size_t r = n; r-- > 0;) {
        const LatticeStep<T>& step = lattice.steps[r];
        if (meter.stop_after((1 + bonds.size() + held.size() + owed.size()) * step.present.size())) return stopped();
        for (std::size_t k = 0; k < coupons.size(); ++k) {
            const auto& c = coupons[k];
            if (c.end_step == r + 1) bonds.push_back({k, false, std::vector<T>(values.size(), constant<T>(1.0)), {}});
            if (c.payment_step != r + 1 || !(c.payment_step > c.fixing_step)) continue;
            if (c.held && exact)
                held.push_back({k, std::vector<T>(values.size(), constant<T>(1.0)), {}});
            else
                bonds.push_back({k, true, std::vector<T>(values.size(), constant<T>(1.0)), {}});
        }
        bondevents::start_owed(grid.owed, r, values.size(), owed);
        for (auto& b : bonds) (b.payment ? paid_by : rate_of)[b.coupon] = &b;
        for (auto& h : held) held_by[h.coupon] = &h;
        const T& dx = lattice.spacing[r];
        const double dt = grid.lengths[r], t = grid.times[r];
        fresh.assign(step.present.size(), T{});
        for (auto& b : bonds) b.fresh.assign(step.present.size(), T{});
        for (auto& h : held) h.fresh.assign(step.present.size(), T{});
        for (auto& b : owed) b.fresh.assign(step.present.size(), T{});
        if (watched[r]) called[r].assign(step.present.size(), 0);
        const auto& call = grid.exercise[r];
        for (std::size_t o = 0; o < step.present.size(); ++o) {
            if (!step.present[o]) continue;
            const auto& tr = step.transitions[o];
            std::array<std::size_t, 3> at{};
            for (int b = 0; b < 3; ++b) {
                const std::int32_t i = tr.targets[b] - lo;
                if (i < 0 || static_cast<std::size_t>(i) >= values.size())
                    return missing_node();
                at[b] = static_cast<std::size_t>(i);
            }
            const double j = static_cast<double>(step.lo + static_cast<std::int32_t>(o));
            const T model_discount = scalar::exp(T(-(drifts[r] + j * dx) * dt));
            const T discount = scalar::exp(T(-(drifts[r] + j * dx + spread) * dt));
            for (auto& b : bonds) b.fresh[o] = expect(tr, at, b.values) * (b.payment ? discount : model_discount);
            for (auto& h : held) h.fresh[o] = expect(tr, at, h.unit) * discount;
            for (auto& b : owed) b.fresh[o] = expect(tr, at, b.values) * discount;
            T owed_here{};
            const bool owing = bondevents::owed_on(owed, r, o, owed_here);
            T v = expect(tr, at, values) * discount;
            bool taken = false;
            auto settled = exact ? bondevents::settle_state(coupons, rate_of, paid_by, held_by, r, t, call,
                                                            owing ? &owed_here : nullptr, o, std::move(v), &taken)
                                 : bondevents::settle_index_state(coupons, rate_of, paid_by, r, t, call, o,
                                                                  std::move(v), owing ? &owed_here : nullptr);
            MV_TRY(v, std::move(settled));
            if (watched[r]) called[r][o] = taken;
            fresh[o] = v + grid.cashflows[r];
        }
        std::swap(values, fresh);
        for (auto& b : bonds) std::swap(b.values, b.fresh);
        for (auto& h : held) std::swap(h.unit, h.fresh);
        for (auto& b : owed) std::swap(b.values, b.fresh);
        lo = step.lo;
        // A coupon fixed on this step needs its bonds no more; an owed one is owed by no earlier call.
        std::erase_if(bonds, [&](const RolledBond<T>& b) { return coupons[b.coupon].fixing_step == r; });
        std::erase_if(held, [&](const bondevents::HeldRoll<T>& h) { return coupons[h.coupon].fixing_step == r; });
        std::erase_if(owed, [&](const OwedRoll<T>& b) { return b.from >= r; });
        std::fill(rate_of.begin(), rate_of.end(), nullptr);
        std::fill(paid_by.begin(), paid_by.end(), nullptr);
        std::fill(held_by.begin(), held_by.end(), nullptr);
    }
    const std::int32_t root = -lo;
    if (root < 0 || static_cast<std::size_t>(root) >= values.size())
        return MVError::not_found("Hull-White lattice root is missing");
    return values[static_cast<std::size_t>(root)];
}

// Held coupons settled exactly (bondevents::settles_exactly): the issuer's choices and the held amounts they
// leave are iterated until they agree; on a differentiable number only the last pass records.
template <class T>
Result<T> index_rollback(const Lattice<T>& lattice, const std::vector<T>& drifts, const BondEventGrid<T>& grid,
                         const T& spread) {
    WorkMeter meter;
    std::vector<bondevents::IndexCoupon<T>> coupons = grid.index_coupons;
    const bool exact = bondevents::settles_exactly(coupons, grid.times, scalar::value(spread));
    std::optional<CallMasks> masks;
    CallMasks next;
    if (exact) {
        MV_TRY(masks, bondevents::agree_on_calls(
                          [&](const CallMasks* called) {
                              return hold_amounts(lattice, drifts, grid.lengths, grid.exercise, coupons, called, meter);
                          },
                          [&](CallMasks& out) { return index_pass(lattice, drifts, grid, coupons, spread, true, out, meter); }));
    }
    MV_CHECK(hold_amounts(lattice, drifts, grid.lengths, grid.exercise, coupons, masks ? &*masks : nullptr, meter));
    return index_pass(lattice, drifts, grid, coupons, spread, exact, next, meter);
}

}  // namespace

template <class T>
Result<T> lattice_rollback(const Lattice<T>& lattice, const std::vector<T>& drifts, const BondEventGrid<T>& grid,
                           const T& spread) {
    const std::size_t n = lattice.steps.size();
    if ((!grid.index_coupons.empty() || !grid.owed.empty()) && n > 0)
        return index_rollback(lattice, drifts, grid, spread);
    // The last step's targets: contiguous from lo − 1 of its lowest node's middle target.
    const auto targets = last_targets(lattice);
    std::int32_t lo = targets.first;
    std::size_t count = targets.second;
    std::vector<T> values(count, grid.cashflows[n]), fresh;
    WorkMeter meter;
    for (std::size_t r = n; r-- > 0;) {
        const LatticeStep<T>& step = lattice.steps[r];
        if (meter.stop_after(step.present.size())) return stopped();
        const T& dx = lattice.spacing[r];
        const double dt = grid.lengths[r];
        fresh.assign(step.present.size(), T{});
        for (std::size_t o = 0; o < step.present.size(); ++o) {
            if (!step.present[o]) continue;
            const auto& tr = step.transitions[o];
            T continuation{};
            if (!expected_next(tr, values, lo, continuation)) return missing_node();
            const double j = static_cast<double>(step.lo + static_cast<std::int32_t>(o));
            T v = continuation * scalar::exp(T(-(drifts[r] + j * dx + spread) * dt));
            // The issuer calls when continuing would cost more; a NaN gives way to the other operand.
            if (const auto& c = grid.exercise[r]; c && (*c < scalar::value(v) || std::isnan(scalar::value(v))))
                v = constant<T>(*c);
            fresh[o] = v + grid.cashflows[r];
        }
        std::swap(values, fresh);
        lo = step.lo;
    }
    const std::int32_t root = -lo;
    if (root < 0 || static_cast<std::size_t>(root) >= values.size())
        return MVError::not_found("Hull-White lattice root is missing");
    return values[static_cast<std::size_t>(root)];
}

template <class T>
Result<T> lattice_value(const Lattice<T>& lattice, const BondEventGrid<T>& grid,
                        const InterestRatesTermStructure<T>& curve, const T& spread) {
    MV_TRY(auto factors, lattice_discount_factors(curve, grid.times));
    MV_TRY(auto drifts, lattice_drifts(lattice, factors, grid.lengths));
    return lattice_rollback(lattice, drifts, grid, spread);
}

namespace {

// The grid and the step variances of a valuation; the step count is refused before anything is sized.
template <class T>
struct Setup {
    BondEventGrid<T> grid;
    std::vector<T> variances;
};

template <class T>
Result<Setup<T>> setup(const CallableBondModel<T>& model, const BondValuationContext<T>& context) {
    MV_TRY(auto steps, bondevents::event_grid_steps(context.leg, context.call_schedule, context.cashflows,
                                                    context.settlement_date, model.time_grid,
                                                    bondevents::GridLayout::Dated, context.calendar));
    if (steps > std::numeric_limits<std::uint32_t>::max())
        return MVError::invalid_value("Bond lattice step count exceeds u32");
    Setup<T> s;
    MV_TRY(s.grid, bondevents::bond_event_grid(context.leg, context.call_schedule, context.cashflows,
                                               context.settlement_date, model.time_grid, context.units,
                                               bondevents::GridLayout::Dated, context.calendar));
    MV_CHECK(bondevents::place_index_coupons(s.grid, context.leg, context.discount_curve, context.settlement_date,
                                             model.time_grid));
    if (model.parameters.pieces.empty()) return MVError::value_not_set("Resolved Hull-White sigma schedule");
    MV_TRY(s.variances, callablebond::step_variances(model.parameters.pieces, model.parameters.alpha, s.grid.times,
                                                     s.grid.lengths));
    return s;
}

}  // namespace

template <class T>
Result<T> callable_value(const CallableBondModel<T>& model, const BondValuationContext<T>& context, const T& spread) {
    MV_TRY(auto s, setup(model, context));
    const auto slots = step_slots(s.variances, s.grid.lengths, model.parameters.alpha, kBounded);
    const bool recording = ad::tape::is_recording();
    const Footprint footprint = callable_footprint<T>(s.grid, slots);
    MV_CHECK(check_need(need_of<T>(footprint, recording), slots));
    reserve_tape<T>(footprint, recording);
    MV_TRY(auto lattice, lattice_transitions(s.variances, s.grid.lengths, model.parameters.alpha, kBounded));
    return lattice_value(lattice, s.grid, callablebond::grid_curve(context.discount_curve, model.time_grid), spread);
}

template <class T>
Result<std::vector<T>> lattice_expected_amounts(const Lattice<T>& lattice, const std::vector<T>& drifts,
                                                const BondEventGrid<T>& grid) {
    const std::size_t n = lattice.steps.size();
    const auto& coupons = grid.index_coupons;
    WorkMeter meter;
    MV_TRY(auto discounts, node_discounts(lattice, drifts, grid.lengths, meter));
    const auto last = last_targets(lattice);
    std::vector<T> out(coupons.size());
    // State prices of step i: the value today of one paid on each of its nodes.
    std::vector<T> prices{constant<T>(1.0)}, next, bond, pay, fresh;
    std::size_t c = 0;
    for (std::size_t i = 0; i < n && c < coupons.size(); ++i) {
        const LatticeStep<T>& step = lattice.steps[i];
        for (; c < coupons.size() && coupons[c].fixing_step == i; ++c) {
            const auto& coupon = coupons[c];
            MV_CHECK(roll_bond(lattice, discounts, last, coupon.end_step, i, bond, fresh, meter));
            const bool paid_later = coupon.payment_step > i;
            if (paid_later && coupon.payment_step != coupon.end_step)
                MV_CHECK(roll_bond(lattice, discounts, last, coupon.payment_step, i, pay, fresh, meter));
            const std::vector<T>& to_payment = coupon.payment_step == coupon.end_step ? bond : pay;
            // The coupon's value over the grid's own bond to its payment step: its expected amount there.
            T value{}, weight{};
            for (std::size_t o = 0; o < prices.size(); ++o) {
                if (!step.present[o]) continue;
                MV_TRY(T amount, bondevents::index_coupon_amount(coupon, bond[o]));
                const T paid = paid_later ? to_payment[o] : constant<T>(1.0);
                value += prices[o] * amount * paid;
                weight += prices[o] * paid;
            }
            out[c] = value / weight;
        }
        if (c == coupons.size() || i + 1 == n) break;
        if (meter.stop_after(step.present.size())) return stopped();
        const LatticeStep<T>& following = lattice.steps[i + 1];
        next.assign(following.present.size(), T{});
        for (std::size_t o = 0; o < prices.size(); ++o) {
            if (!step.present[o]) continue;
            const T d = prices[o] * discounts[i][o];
            const auto& tr = step.transitions[o];
            if (!pass_forward(tr, d, next, following.lo)) return missing_transition();
        }
        std::swap(prices, next);
    }
    if (c != coupons.size()) return MVError::unexpected("Option coupon fixing beyond the lattice");
    return out;
}

template <class T>
Result<std::vector<ResolvedCashflow<T>>> expected_cashflows(const CallableBondModel<T>& model,
                                                            const BondValuationContext<T>& context) {
    MV_TRY(auto grid, bondevents::option_coupon_grid(context, model.time_grid));
    if (grid.index_coupons.empty()) return context.cashflows;
    if (model.parameters.pieces.empty()) return MVError::value_not_set("Resolved Hull-White sigma schedule");
    MV_TRY(auto variances, callablebond::step_variances(model.parameters.pieces, model.parameters.alpha, grid.times,
                                                        grid.lengths));
    const auto slots = step_slots(variances, grid.lengths, model.parameters.alpha, kBounded);
    const bool recording = ad::tape::is_recording();
    const Footprint footprint = expected_footprint<T>(grid, slots);
    MV_CHECK(check_need(need_of<T>(footprint, recording), slots));
    reserve_tape<T>(footprint, recording);
    MV_TRY(auto lattice, lattice_transitions(variances, grid.lengths, model.parameters.alpha, kBounded));
    MV_TRY(auto factors, lattice_discount_factors(callablebond::grid_curve(context.discount_curve, model.time_grid),
                                                  grid.times));
    MV_TRY(auto drifts, lattice_drifts(lattice, factors, grid.lengths));
    MV_TRY(auto expected, lattice_expected_amounts(lattice, drifts, grid));
    return bondevents::with_expected_amounts(context.cashflows, grid.index_coupons, expected);
}

namespace {

// A bond without calls at a spread: its cashflows discounted, the option-embedded coupons the model fixes at
// their expected amounts.
template <class T>
Result<T> expected_value(const CallableBondModel<T>& model, const BondValuationContext<T>& context, const T& spread) {
    return out_of_memory_as_error([&]() -> Result<T> {
        MV_TRY(auto cashflows, expected_cashflows(model, context));
        const BondValuationContext<T> expected{context.discount_curve, cashflows,     context.leg,
                                               context.call_schedule,  context.units, context.settlement_date,
                                               context.spread_day_counter};
        return bondanalytics::discounted_value(expected, spread);
    });
}

}  // namespace

Result<LatticeAdjoint> lattice_adjoint(const std::vector<double>& variances, double mean_reversion,
                                       const std::vector<double>& discount_factors, const BondEventGrid<double>& grid,
                                       double spread) {
    const std::size_t n = variances.size();
    const auto& lengths = grid.lengths;
    MV_CHECK(check_lattice(variances, lengths, mean_reversion, kBounded, adjoint_bytes_per_slot(grid.owed.size())));
    MV_TRY(auto lattice, lattice_transitions(variances, lengths, mean_reversion, kBounded));
    WorkMeter meter;

    // Forward: state prices of every step (kept for the reverse sweep) and the drifts.
    NodeList<NodeList<double>> prices(n), exps(n);
    std::vector<double> sums(n), drifts(n);  // drifts as e^(−αᵢ·Δtᵢ)
    prices[0] = {1.0};
    for (std::size_t i = 0; i < n; ++i) {
        const auto& step = lattice.steps[i];
        const double dx = lattice.spacing[i], dt = lengths[i];
        double sum = 0.0;
        exps[i].assign(prices[i].size(), 0.0);
        for (std::size_t from = 0, slots = prices[i].size(); from < slots; from += kBlock) {
            const std::size_t to = std::min(slots, from + kBlock);
            for (std::size_t o = from; o < to; ++o)
                if (step.present[o]) {
                    exps[i][o] = std::exp(-(static_cast<double>(step.lo + static_cast<std::int32_t>(o)) * dx) * dt);
                    sum += prices[i][o] * exps[i][o];
                }
            if (meter.stop_after(to - from)) return stopped();
        }
        sums[i] = sum;
        // e^(−αᵢ·Δtᵢ) = P / S: a node's discount is that times its e^(−j·Δx·Δtᵢ), with no exponential of its own.
        drifts[i] = discount_factors[i] / sum;
        if (i + 1 == n) break;
        const auto& following = lattice.steps[i + 1];
        auto& next = prices[i + 1];
        next.assign(following.present.size(), 0.0);
        for (std::size_t from = 0, slots = prices[i].size(); from < slots; from += kBlock) {
            const std::size_t to = std::min(slots, from + kBlock);
            for (std::size_t o = from; o < to; ++o) {
                if (!step.present[o]) continue;
                const double d = prices[i][o] * (exps[i][o] * drifts[i]);
                const auto& tr = step.transitions[o];
                for (int b = 0; b < 3; ++b) next[static_cast<std::size_t>(tr.targets[b] - following.lo)] += tr.probabilities[b] * d;
            }
            if (meter.stop_after(to - from)) return stopped();
        }
    }

    // Backward: the values of every step (index n the terminal one) and whether the call bound; each owed
    // coupon's rolled payment on the steps from its first owing call to its payment (index r − from).
    NodeList<NodeList<double>> values(n + 1);
    std::vector<std::int32_t> value_lo(n + 1);
    NodeList<NodeList<char>> called(n);
    const auto& owed = grid.owed;
    std::vector<NodeList<NodeList<double>>> owed_values(owed.size());
    for (std::size_t c = 0; c < owed.size(); ++c) owed_values[c].resize(owed[c].payment_step - owed[c].from_step + 1);
    auto owes = [&](std::size_t c, std::size_t r) { return owed[c].from_step <= r && r < owed[c].payment_step; };
    {
        const auto targets = last_targets(lattice);
        value_lo[n] = targets.first;
        values[n].assign(targets.second, grid.cashflows[n]);
    }
    for (std::size_t c = 0; c < owed.size(); ++c)
        if (owed[c].payment_step == n) owed_values[c].back().assign(values[n].size(), owed[c].amount);
    for (std::size_t r = n; r-- > 0;) {
        const auto& step = lattice.steps[r];
        const double spread_discount = std::exp(-spread * lengths[r]);
        value_lo[r] = step.lo;
        values[r].assign(step.present.size(), 0.0);
        called[r].assign(step.present.size(), 0);
        for (std::size_t c = 0; c < owed.size(); ++c) {
            if (owed[c].payment_step == r) owed_values[c][r - owed[c].from_step].assign(step.present.size(), owed[c].amount);
            else if (owes(c, r)) owed_values[c][r - owed[c].from_step].assign(step.present.size(), 0.0);
        }
        for (std::size_t from = 0, slots = step.present.size(); from < slots; from += kBlock) {
            const std::size_t to = std::min(slots, from + kBlock);
            for (std::size_t o = from; o < to; ++o) {
                if (!step.present[o]) continue;
                const auto& tr = step.transitions[o];
                const double disc = (exps[r][o] * drifts[r]) * spread_discount;
                double owed_here = 0.0;
                for (std::size_t c = 0; c < owed.size(); ++c) {
                    if (!owes(c, r)) continue;
                    const auto& later = owed_values[c][r + 1 - owed[c].from_step];
                    double continuation = 0.0;
                    for (int b = 0; b < 3; ++b)
                        continuation += tr.probabilities[b] * later[static_cast<std::size_t>(tr.targets[b] - value_lo[r + 1])];
                    owed_here += (owed_values[c][r - owed[c].from_step][o] = continuation * disc);
                }
                double continuation = 0.0;
                for (int b = 0; b < 3; ++b)
                    continuation += tr.probabilities[b] * values[r + 1][static_cast<std::size_t>(tr.targets[b] - value_lo[r + 1])];
                double v = continuation * disc;
                if (const auto& c = grid.exercise[r]; c && (*c + owed_here < v || std::isnan(v))) {
                    v = *c + owed_here;
                    called[r][o] = 1;
                }
                values[r][o] = v + grid.cashflows[r];
            }
            if (meter.stop_after(to - from)) return stopped();
        }
    }
    const std::int32_t root = -value_lo[0];
    if (root < 0 || static_cast<std::size_t>(root) >= values[0].size())
        return MVError::not_found("Hull-White lattice root is missing");

    LatticeAdjoint out;
    out.value = values[0][static_cast<std::size_t>(root)];
    out.d_discount_factors.assign(n, 0.0);
    out.d_variances.assign(n, 0.0);
    out.d_cashflows.assign(n + 1, 0.0);
    out.d_owed.assign(owed.size(), 0.0);
    std::vector<double> d_drifts(n, 0.0), d_spacing(n + 1, 0.0);
    NodeList<NodeList<std::array<double, 3>>> d_prob(n);
    // The owed payments' adjoints, laid out as their values.
    std::vector<NodeList<NodeList<double>>> owed_bar(owed.size());
    for (std::size_t c = 0; c < owed.size(); ++c) {
        owed_bar[c].resize(owed_values[c].size());
        for (std::size_t k = 0; k < owed_values[c].size(); ++k) owed_bar[c][k].assign(owed_values[c][k].size(), 0.0);
    }

    // Reverse of the rollback, from the root outwards. A node whose value takes a discount (its own, or an owed
    // payment's continuation) passes the exponent's adjoint to the drift, the spacing and the spread, and the
    // continuation's to the branch probabilities and the next step's values.
    std::vector<double> bar{0.0}, bar_next;
    bar.assign(values[0].size(), 0.0);
    bar[static_cast<std::size_t>(root)] = 1.0;
    for (std::size_t r = 0; r < n; ++r) {
        const auto& step = lattice.steps[r];
        const double dt = lengths[r], spread_discount = std::exp(-spread * dt);
        d_prob[r].assign(step.present.size(), {0.0, 0.0, 0.0});
        bar_next.assign(values[r + 1].size(), 0.0);
        auto discounted = [&](std::size_t o, double weight, const auto& next_values, auto& next_bar) {
            const auto& tr = step.transitions[o];
            const double j = static_cast<double>(step.lo + static_cast<std::int32_t>(o));
            // The discount and continuation again, from what the forward passes kept.
            const double disc = (exps[r][o] * drifts[r]) * spread_discount;
            std::array<std::size_t, 3> at{};
            double continuation = 0.0;
            for (int b = 0; b < 3; ++b) {
                at[b] = static_cast<std::size_t>(tr.targets[b] - value_lo[r + 1]);
                continuation += tr.probabilities[b] * next_values[at[b]];
            }
            const double e_bar = weight * continuation * disc;  // adjoint of the exponent
            d_drifts[r] -= dt * e_bar;
            d_spacing[r] -= j * dt * e_bar;
            out.d_spread -= dt * e_bar;
            const double c_bar = weight * disc;
            for (int b = 0; b < 3; ++b) {
                d_prob[r][o][b] += c_bar * next_values[at[b]];
                next_bar[at[b]] += c_bar * tr.probabilities[b];
            }
        };
        for (std::size_t from = 0, slots = step.present.size(); from < slots; from += kBlock) {
            const std::size_t to = std::min(slots, from + kBlock);
            for (std::size_t o = from; o < to; ++o) {
                if (!step.present[o]) continue;
                if (bar[o] != 0.0) {
                    out.d_cashflows[r] += bar[o];
                    if (called[r][o]) {
                        for (std::size_t c = 0; c < owed.size(); ++c)
                            if (owes(c, r)) owed_bar[c][r - owed[c].from_step][o] += bar[o];
                    } else {
                        discounted(o, bar[o], values[r + 1], bar_next);
                    }
                }
                for (std::size_t c = 0; c < owed.size(); ++c) {
                    if (!owes(c, r)) continue;
                    const double w = owed_bar[c][r - owed[c].from_step][o];
                    if (w != 0.0)
                        discounted(o, w, owed_values[c][r + 1 - owed[c].from_step], owed_bar[c][r + 1 - owed[c].from_step]);
                }
            }
            if (meter.stop_after(to - from)) return stopped();
        }
        std::swap(bar, bar_next);
    }
    for (double b : bar) out.d_cashflows[n] += b;
    for (std::size_t c = 0; c < owed.size(); ++c)
        for (double b : owed_bar[c].back()) out.d_owed[c] += b;

    // Reverse of the drift fitting, and with it, node by node once a node's probability adjoints are whole,
    // of the branching: probabilities through η, the step variance and both spacings.
    std::vector<double> q_bar, q_bar_next;  // adjoints of the state prices of steps i and i + 1
    for (std::size_t i = n; i-- > 0;) {
        const auto& step = lattice.steps[i];
        const auto& q = prices[i];
        const double p = discount_factors[i], sum = sums[i], dt = lengths[i];
        const double decay = std::exp(-mean_reversion * dt);
        const double ratio = drifts[i], inv_sum = 1.0 / sum;  // P / S and 1 / S
        q_bar.assign(q.size(), 0.0);
        double s_bar = d_drifts[i] / (dt * sum);
        out.d_discount_factors[i] -= d_drifts[i] / (dt * p);
        const LatticeStep<double>* following = i + 1 < n ? &lattice.steps[i + 1] : nullptr;
        const double var = variances[i], dx_prev = lattice.spacing[i], dx = lattice.spacing[i + 1];
        const double inv_3v = 1.0 / (3.0 * var), half = 1.0 / (2.0 * dx), inv_6vv = 1.0 / (6.0 * var * var),
                     inv_2dxdx = 1.0 / (2.0 * dx * dx);
        for (std::size_t from = 0, slots = q.size(); from < slots; from += kBlock) {
            const std::size_t to = std::min(slots, from + kBlock);
            for (std::size_t o = from; o < to; ++o) {
                if (!step.present[o]) continue;
                const auto& tr = step.transitions[o];
                const double j = static_cast<double>(step.lo + static_cast<std::int32_t>(o));
                std::array<double, 3> dp = d_prob[i][o];
                if (following) {
                    const double e = exps[i][o];
                    const double d = q[o] * e * ratio;
                    double d_bar = 0.0;
                    for (int b = 0; b < 3; ++b) {
                        const double qb = q_bar_next[static_cast<std::size_t>(tr.targets[b] - following->lo)];
                        d_bar += tr.probabilities[b] * qb;
                        dp[b] += d * qb;
                    }
                    q_bar[o] += d_bar * e * ratio;
                    const double e_bar = d_bar * q[o] * ratio;
                    out.d_discount_factors[i] += d_bar * q[o] * e * inv_sum;
                    s_bar -= d_bar * d * inv_sum;
                    d_spacing[i] += e_bar * e * (-j * dt);
                }
                if (lattice.degenerate) continue;
                const double k = static_cast<double>(tr.targets[1]);
                const double eta = decay * j * dx_prev - k * dx;
                const double q6 = 0.5 * eta * eta * inv_3v, drift = eta * half;
                const std::array<double, 3> raw{1.0 / 6.0 + q6 - drift, 2.0 / 3.0 - 2.0 * q6, 1.0 / 6.0 + q6 + drift};
                std::array<double, 3> clamped{};
                double raw_sum = 0.0;
                for (int b = 0; b < 3; ++b) raw_sum += (clamped[b] = std::max(raw[b], 0.0));
                double dot = 0.0;
                for (int b = 0; b < 3; ++b) dot += dp[b] * clamped[b];
                // d/d raw of the normalised probabilities; a clamped branch passes nothing on.
                std::array<double, 3> raw_bar{};
                const double inv_raw_sum = 1.0 / raw_sum, dot_term = dot * inv_raw_sum * inv_raw_sum;
                for (int b = 0; b < 3; ++b) raw_bar[b] = raw[b] < 0.0 ? 0.0 : dp[b] * inv_raw_sum - dot_term;
                const double up = eta * inv_3v;
                const double eta_bar = raw_bar[0] * (up - half) + raw_bar[1] * (-2.0 * up) + raw_bar[2] * (up + half);
                const double w = eta * eta * inv_6vv;
                out.d_variances[i] += -w * raw_bar[0] + 2.0 * w * raw_bar[1] - w * raw_bar[2];
                d_spacing[i + 1] += eta * inv_2dxdx * (raw_bar[0] - raw_bar[2]) - k * eta_bar;
                d_spacing[i] += decay * j * eta_bar;
            }
            if (meter.stop_after(to - from)) return stopped();
        }
        for (std::size_t from = 0, slots = q.size(); from < slots; from += kBlock) {
            const std::size_t to = std::min(slots, from + kBlock);
            for (std::size_t o = from; o < to; ++o) {
                if (!step.present[o]) continue;
                const double j = static_cast<double>(step.lo + static_cast<std::int32_t>(o));
                const double e = exps[i][o];
                q_bar[o] += s_bar * e;
                d_spacing[i] += s_bar * q[o] * e * (-j * dt);
            }
            if (meter.stop_after(to - from)) return stopped();
        }
        std::swap(q_bar, q_bar_next);
    }
    if (!lattice.degenerate) {
        // Spacings: dx₀ = dx₁ = √(3 V₀), dx_{i+1} = √(3 V_i).
        out.d_variances[0] += d_spacing[0] * 1.5 / lattice.spacing[0];
        for (std::size_t i = 0; i < n; ++i) out.d_variances[i] += d_spacing[i + 1] * 1.5 / lattice.spacing[i + 1];
    }
    return out;
}

namespace {

Result<Dual> recorded_lattice_value(const CallableBondModel<Dual>& model, const BondValuationContext<Dual>& context,
                                    const Dual& spread) {
    MV_TRY(auto s, setup(model, context));
    const std::size_t n = s.grid.steps;
    MV_TRY(auto factors, lattice_discount_factors(callablebond::grid_curve(context.discount_curve, model.time_grid),
                                                  s.grid.times));
    std::vector<double> plain_variances(n), plain_factors(n);
    for (std::size_t i = 0; i < n; ++i) {
        plain_variances[i] = s.variances[i].value();
        plain_factors[i] = factors[i].value();
    }
    BondEventGrid<double> grid{{}, s.grid.exercise, s.grid.maturity, s.grid.steps, {}, s.grid.times,
                               s.grid.lengths, s.grid.uniform, {}};
    grid.cashflows.reserve(n + 1);
    for (const auto& c : s.grid.cashflows) grid.cashflows.push_back(c.value());
    for (const auto& c : s.grid.owed) grid.owed.push_back({c.from_step, c.payment_step, c.amount.value()});
    MV_TRY(auto adj, lattice_adjoint(plain_variances, model.parameters.alpha, plain_factors, grid, spread.value()));

    // One node: the value with its partials to each parent; the forward tangents follow to first order.
    callablebond::RecordedNode node;
    for (std::size_t i = 0; i < n; ++i) {
        node.add(factors[i], adj.d_discount_factors[i]);
        if (!s.grid.exercise.empty()) node.add(s.variances[i], adj.d_variances[i]);
    }
    for (std::size_t i = 0; i <= n; ++i) node.add(s.grid.cashflows[i], adj.d_cashflows[i]);
    for (std::size_t c = 0; c < s.grid.owed.size(); ++c) node.add(s.grid.owed[c].amount, adj.d_owed[c]);
    node.add(spread, adj.d_spread);
    return std::move(node).finish(adj.value);
}

}  // namespace

Result<Dual> recorded_callable_value(const CallableBondModel<Dual>& model, const BondValuationContext<Dual>& context,
                                     const Dual& spread) {
    // Coupons the model fixes record node by node: the reverse sweep knows fixed amounts only.
    if (bondevents::has_index_coupons(context.leg, context.settlement_date))
        return out_of_memory_as_error([&] { return callable_value(model, context, spread); });
    return out_of_memory_as_error([&] { return recorded_lattice_value(model, context, spread); });
}

Result<std::pair<MarketData, TreeBasedBondPricer::Model>> TreeBasedBondPricer::prepare(
    const bondanalytics::SteppedCouponBondTrade& trade, const indices::marketindex::MarketIndex& discount_index,
    const MarketDataProvider& view) const {
    MV_TRY(auto prepared, callablebond::prepare_lattice_bond<core::pricerconfiguration::TreeBasedSettings>(
                              trade, discount_index, view, "TreeBasedBondPricer", "TreeBased"));
    Model model;
    if (prepared.callable) model = std::move(prepared.callable->first);
    return std::pair<MarketData, Model>(std::move(prepared.data), std::move(model));
}

namespace {

// What a plain valuation does not owe to the spread: the grid, the lattice and, from the drifts, each
// node's discount over its step without the spread, e^(−(αᵢ + j·Δxᵢ)·Δtᵢ). A spread s then scales a step's
// discounts by e^(−s·Δtᵢ).
struct LatticePlan {
    BondEventGrid<double> grid;
    Lattice<double> lattice;
    NodeList<NodeList<double>> discounts;
    std::int32_t last_lo = 0;
    std::size_t last_count = 1;
    std::vector<double> values, fresh;  // scratch, reused across spreads
    std::vector<std::vector<double>> owed, owed_fresh;  // each owed coupon's rolled payment, likewise
    WorkMeter meter;                    // counts the work of every valuation on the plan
};

Result<std::unique_ptr<LatticePlan>> make_plan(const CallableBondModel<double>& model,
                                               const BondValuationContext<double>& context) {
    MV_TRY(auto s, setup(model, context));
    MV_CHECK(check_lattice(s.variances, s.grid.lengths, model.parameters.alpha, kBounded, kPlanBytesPerSlot));
    auto plan = std::make_unique<LatticePlan>();
    LatticePlan& p = *plan;
    WorkMeter& meter = p.meter;
    MV_TRY(p.lattice, lattice_transitions(s.variances, s.grid.lengths, model.parameters.alpha, kBounded));
    MV_TRY(auto factors, lattice_discount_factors(callablebond::grid_curve(context.discount_curve, model.time_grid),
                                                  s.grid.times));
    p.grid = std::move(s.grid);
    p.owed.resize(p.grid.owed.size());
    p.owed_fresh.resize(p.grid.owed.size());
    const std::size_t n = p.lattice.steps.size();
    // The drift fitting of lattice_drifts, keeping each node's discount: with e^(−αᵢ·Δtᵢ) = P / S it is that
    // ratio times the e^(−j·Δx·Δtᵢ) of the sum, one exponential per node.
    p.discounts.resize(n);
    std::vector<double> prices{1.0}, next;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& step = p.lattice.steps[i];
        const double dx = p.lattice.spacing[i], dt = p.grid.lengths[i];
        auto& d = p.discounts[i];
        d.assign(step.present.size(), 0.0);
        double sum = 0.0;
        for (std::size_t from = 0, slots = step.present.size(); from < slots; from += kBlock) {
            const std::size_t to = std::min(slots, from + kBlock);
            for (std::size_t o = from; o < to; ++o)
                if (step.present[o]) {
                    const double j = static_cast<double>(step.lo + static_cast<std::int32_t>(o));
                    d[o] = std::exp(-(j * dx) * dt);
                    sum += prices[o] * d[o];
                }
            if (meter.stop_after(to - from)) return stopped();
        }
        const double ratio = factors[i] / sum;
        for (double& x : d) x *= ratio;
        if (i + 1 == n) break;
        const auto& following = p.lattice.steps[i + 1];
        next.assign(following.present.size(), 0.0);
        for (std::size_t from = 0, slots = step.present.size(); from < slots; from += kBlock) {
            const std::size_t to = std::min(slots, from + kBlock);
            for (std::size_t o = from; o < to; ++o) {
                if (!step.present[o]) continue;
                const double q = prices[o] * d[o];
                const auto& tr = step.transitions[o];
                if (!pass_forward(tr, q, next, following.lo)) return missing_transition();
            }
            if (meter.stop_after(to - from)) return stopped();
        }
        std::swap(prices, next);
    }
    if (n > 0) {
        const auto targets = last_targets(p.lattice);
        p.last_lo = targets.first;
        p.last_count = targets.second;
    }
    return plan;
}

// lattice_rollback on the plan's discounts. A coupon owed by the calls of a step is rolled back from its payment
// beside the value and added to their price there.
Result<double> planned_rollback(LatticePlan& p, double spread) {
    const std::size_t n = p.lattice.steps.size();
    const auto& owed = p.grid.owed;
    std::int32_t lo = p.last_lo;
    p.values.assign(p.last_count, p.grid.cashflows[n]);
    for (std::size_t r = n; r-- > 0;) {
        const LatticeStep<double>& step = p.lattice.steps[r];
        const auto& discounts = p.discounts[r];
        const auto& call = p.grid.exercise[r];
        const double cashflow = p.grid.cashflows[r];
        const double spread_discount = std::exp(-spread * p.grid.lengths[r]);
        bool owing = false;
        for (std::size_t c = 0; c < owed.size(); ++c) {
            if (owed[c].payment_step == r + 1) p.owed[c].assign(p.values.size(), owed[c].amount);
            if (owed[c].from_step <= r && r < owed[c].payment_step) {
                owing = true;
                p.owed_fresh[c].assign(step.present.size(), 0.0);
            }
        }
        p.fresh.assign(step.present.size(), 0.0);
        for (std::size_t from = 0, slots = step.present.size(); from < slots; from += kBlock) {
            const std::size_t to = std::min(slots, from + kBlock);
            for (std::size_t o = from; o < to; ++o) {
                if (!step.present[o]) continue;
                const auto& tr = step.transitions[o];
                double continuation = 0.0;
                if (!expected_next(tr, p.values, lo, continuation)) return missing_node();
                const double discount = discounts[o] * spread_discount;
                double v = continuation * discount;
                if (owing) {
                    double price = call ? *call : 0.0;
                    for (std::size_t c = 0; c < owed.size(); ++c) {
                        if (!(owed[c].from_step <= r && r < owed[c].payment_step)) continue;
                        double rolled = 0.0;
                        if (!expected_next(tr, p.owed[c], lo, rolled)) return missing_node();
                        price += (p.owed_fresh[c][o] = rolled * discount);
                    }
                    if (call && (price < v || std::isnan(v))) v = price;
                } else if (call && (*call < v || std::isnan(v))) {
                    v = *call;
                }
                p.fresh[o] = v + cashflow;
            }
            if (p.meter.stop_after(to - from)) return stopped();
        }
        std::swap(p.values, p.fresh);
        for (std::size_t c = 0; c < owed.size(); ++c)
            if (owed[c].from_step <= r && r < owed[c].payment_step) std::swap(p.owed[c], p.owed_fresh[c]);
        lo = step.lo;
    }
    const std::int32_t root = -lo;
    if (root < 0 || static_cast<std::size_t>(root) >= p.values.size())
        return MVError::not_found("Hull-White lattice root is missing");
    return p.values[static_cast<std::size_t>(root)];
}

}  // namespace

Result<double> TreeBasedBondPricer::value(const Model& model, const BondValuationContext<double>& context,
                                          double spread) const {
    if (!model) return bondanalytics::discounted_value(context, spread);
    if (context.call_schedule.empty()) return expected_value(*model, context, spread);
    if (bondevents::has_index_coupons(context.leg, context.settlement_date))
        return out_of_memory_as_error([&] { return callable_value(*model, context, spread); });
    return out_of_memory_as_error([&]() -> Result<double> {
        MV_TRY(auto plan, make_plan(*model, context));
        return planned_rollback(*plan, spread);
    });
}

Result<std::function<Result<double>(double)>> TreeBasedBondPricer::spread_valuation(
    const Model& model, const BondValuationContext<double>& context) const {
    using F = std::function<Result<double>(double)>;
    if (!model) return F([&context](double s) { return bondanalytics::discounted_value(context, s); });
    if (context.call_schedule.empty()) {
        // The expected amounts do not depend on the spread: found once, then discounted at each.
        MV_TRY(auto cashflows, out_of_memory_as_error([&] { return expected_cashflows(*model, context); }));
        const BondValuationContext<double> expected{context.discount_curve, cashflows,     context.leg,
                                                    context.call_schedule,  context.units, context.settlement_date,
                                                    context.spread_day_counter};
        return bondanalytics::discounted_value_of_spread(expected);
    }
    if (bondevents::has_index_coupons(context.leg, context.settlement_date))
        return F([m = *model, &context](double s) {
            return out_of_memory_as_error([&] { return callable_value(m, context, s); });
        });
    MV_TRY(auto plan, out_of_memory_as_error([&] { return make_plan(*model, context); }));
    std::shared_ptr<LatticePlan> shared = std::move(plan);
    return F([shared](double spread) { return planned_rollback(*shared, spread); });
}

Result<double> TreeBasedBondPricer::checked_need(const Model& model, const BondValuationContext<double>& context,
                                                  bool recorded) const {
    if (!model) return 0.0;
    const bool index_coupons = bondevents::has_index_coupons(context.leg, context.settlement_date);
    if (context.call_schedule.empty() && !index_coupons) return 0.0;
    // The grid the valuations lay: without calls, the one of the coupons the model fixes.
    Setup<double> s;
    if (context.call_schedule.empty()) {
        MV_TRY(s.grid, bondevents::option_coupon_grid(context, model->time_grid));
        if (s.grid.index_coupons.empty()) return 0.0;
        if (model->parameters.pieces.empty()) return MVError::value_not_set("Resolved Hull-White sigma schedule");
        MV_TRY(s.variances, callablebond::step_variances(model->parameters.pieces, model->parameters.alpha,
                                                         s.grid.times, s.grid.lengths));
    } else {
        MV_TRY(s, setup(*model, context));
    }
    const auto& grid = s.grid;
    const auto slots = step_slots(s.variances, grid.lengths, model->parameters.alpha, kBounded);
    // The largest part's need, each figure: the plain valuations' and, when recorded, the recording's.
    const auto largest = [](const Need& a, const Need& b) {
        return Need{std::max(a.resident, b.resident), std::max(a.mapped, b.mapped)};
    };
    Need need;
    if (context.call_schedule.empty()) {
        need = need_of<double>(expected_footprint<double>(grid, slots), false);
        if (recorded) need = largest(need, need_of<Dual>(expected_footprint<Dual>(grid, slots), true));
    } else if (index_coupons) {
        need = need_of<double>(callable_footprint<double>(grid, slots), false);
        if (recorded) need = largest(need, need_of<Dual>(callable_footprint<Dual>(grid, slots), true));
    } else {
        const double per_slot = std::max(kPlanBytesPerSlot, recorded ? adjoint_bytes_per_slot(grid.owed.size()) : 0.0);
        need = Need{total(slots) * per_slot, total(slots) * per_slot};
    }
    MV_CHECK(check_need(need, slots));
    return need.larger();
}

Result<Dual> TreeBasedBondPricer::value(const Model& model, const BondValuationContext<Dual>& context,
                                        const Dual& spread) const {
    if (!model) return bondanalytics::discounted_value(context, spread);
    CallableBondModel<Dual> constant_model{{model->parameters.configuration, {}, model->parameters.calibration,
                                            model->parameters.alpha, model->parameters.day_counter},
                                           model->time_grid};
    for (const auto& [t, sigma] : model->parameters.pieces) constant_model.parameters.pieces.emplace_back(t, Dual::constant(sigma));
    if (context.call_schedule.empty()) return expected_value(constant_model, context, spread);
    return recorded_callable_value(constant_model, context, spread);
}

Result<Dual> TreeBasedBondPricer::value_recorded(const std::optional<AdModel>& model,
                                                 const BondValuationContext<Dual>& context, const Dual& spread) const {
    if (!model) return bondanalytics::discounted_value(context, spread);
    if (context.call_schedule.empty()) return expected_value(*model, context, spread);
    return recorded_callable_value(*model, context, spread);
}

Result<std::optional<TreeBasedBondPricer::AdModel>> TreeBasedBondPricer::ad_model(const Model& model,
                                                                                  const MarketData& data) const {
    if (!model) return std::optional<AdModel>();
    MV_TRY(auto parameters, model->parameters.ad_parameters(data.elements));
    return std::optional<AdModel>(AdModel{std::move(parameters), model->time_grid});
}

template Result<Lattice<double>> lattice_transitions(const std::vector<double>&, const std::vector<double>&, double,
                                                    bool);
template Result<Lattice<Dual>> lattice_transitions(const std::vector<Dual>&, const std::vector<double>&, double, bool);
template Result<std::vector<double>> lattice_discount_factors(const InterestRatesTermStructure<double>&,
                                                              const std::vector<double>&);
template Result<std::vector<Dual>> lattice_discount_factors(const InterestRatesTermStructure<Dual>&,
                                                            const std::vector<double>&);
template Result<std::vector<double>> lattice_drifts(const Lattice<double>&, const std::vector<double>&,
                                                    const std::vector<double>&);
template Result<std::vector<Dual>> lattice_drifts(const Lattice<Dual>&, const std::vector<Dual>&,
                                                  const std::vector<double>&);
template Result<double> lattice_rollback(const Lattice<double>&, const std::vector<double>&,
                                         const BondEventGrid<double>&, const double&);
template Result<Dual> lattice_rollback(const Lattice<Dual>&, const std::vector<Dual>&, const BondEventGrid<Dual>&,
                                       const Dual&);
template Result<double> lattice_value(const Lattice<double>&, const BondEventGrid<double>&,
                                      const InterestRatesTermStructure<double>&, const double&);
template Result<Dual> lattice_value(const Lattice<Dual>&, const BondEventGrid<Dual>&,
                                    const InterestRatesTermStructure<Dual>&, const Dual&);
template Result<std::vector<double>> lattice_expected_amounts(const Lattice<double>&, const std::vector<double>&,
                                                             const BondEventGrid<double>&);
template Result<std::vector<Dual>> lattice_expected_amounts(const Lattice<Dual>&, const std::vector<Dual>&,
                                                           const BondEventGrid<Dual>&);
template Result<std::vector<ResolvedCashflow<double>>> expected_cashflows(const CallableBondModel<double>&,
                                                                          const BondValuationContext<double>&);
template Result<std::vector<ResolvedCashflow<Dual>>> expected_cashflows(const CallableBondModel<Dual>&,
                                                                        const BondValuationContext<Dual>&);
template Result<double> callable_value(const CallableBondModel<double>&, const BondValuationContext<double>&,
                                       const double&);
template Result<Dual> callable_value(const CallableBondModel<Dual>&, const BondValuationContext<Dual>&, const Dual&);

}  // namespace marivel::pricers::fixedincome::treebasedbondpricer
