#pragma once
// A callable bond's remaining cashflows and issuer calls placed on the time grid of its short-rate model,
// shared by the lattice and Fourier engines.
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "core/pricerconfiguration.hpp"
#include "instruments/cashflows/leg.hpp"
#include "instruments/fixedincome/callschedule.hpp"
#include "pricers/fixedincome/bondanalytics.hpp"
#include "rates/interestrate.hpp"
#include "rates/yieldtermstructure/interestratestermstructure.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"
#include "utils/heaprelease.hpp"

namespace marivel::pricers::fixedincome::bondevents {

using bondanalytics::ResolvedCashflow;
using core::pricerconfiguration::TimeGridConfiguration;
using instruments::cashflows::leg::Leg;
using instruments::fixedincome::callschedule::CallScheduleEntry;
using time::date::Date;

// A floating or option-embedded coupon fixing after settlement: on each state of its fixing step the model
// sets its rate, from its discount bond to the end step plus the basis of the index's curve over the model's,
// and the coupon, its payoff applied, is worth its amount times the state's bond to its payment step.
template <class T>
struct IndexCoupon {
    std::uint64_t fixing_step = 0, end_step = 0, payment_step = 0;
    double notional_accrual = 0.0;   // notional times the coupon's accrual year fraction
    double index_accrual = 0.0;      // the accrual period on the index's day counter
    marivel::rates::interestrate::RateDefinition definition;  // the index's: the rate from a discount bond
    T basis{};                       // forward of the index's curve less the model curve's over the steps
    T spread{};
    const instruments::cashflows::payoffops::PayoffOps* payoff = nullptr;  // none: the rate itself
    double start_time = 0.0, end_time = 0.0;  // the accrual period on the grid clock
    T amount{};                      // the projected amount as the remaining cashflows hold it
    Date payment_date;
    // A call falls inside its accrual period, after its fixing step. A state there does not know the rate fixed
    // on an earlier state, so the issuer's choice there weighs the amount the grid holds on the state: the mean
    // of its amounts over the paths that reach it, weighted by their state prices.
    bool held = false;
    // For a held coupon, by step r - fixing_step - 1 for r up to the payment step: the held amount on each state
    // (slots as the engine lays out step r); empty on steps that need none. A row for each step of the period, in
    // pages mapped for them: freed, they go back whatever the heap took above them meanwhile.
    utils::heaprelease::MappedList<utils::heaprelease::MappedList<T>> held_amounts;
};

// A coupon whose accrual has ended by a call but which is paid after it: a call on a step from `from_step` up to
// (not including) `payment_step` leaves it owed, so the call price there adds what its payment is worth on the
// state (the amount rolled back from its payment step with the spread).
template <class T>
struct OwedCoupon {
    std::uint64_t from_step = 0, payment_step = 0;
    T amount{};
};

// An owed coupon's payment rolled back beside the value from its payment step to its first owing call: on each
// state of the steps between, what the holder is owed there. `values` on the step after, `fresh` on this one.
template <class T>
struct OwedRoll {
    std::size_t from = 0, payment = 0;
    std::vector<T> values, fresh;
    std::size_t coupon = 0;  // its place in the grid's `owed`
};

// What the coupons owed on this step's state are worth, summed over the rolls owed there (`fresh` at `node`); false
// when none is owed.
template <class T>
bool owed_on(const std::vector<OwedRoll<T>>& rolls, std::size_t r, std::size_t node, T& out) {
    bool owing = false;
    for (const auto& b : rolls) {
        if (b.from > r) continue;
        out = owing ? T(out + b.fresh[node]) : b.fresh[node];
        owing = true;
    }
    return owing;
}

// Starts the roll of each owed coupon paid at the end of step r: its amount on each of `points` states.
template <class T>
void start_owed(const std::vector<OwedCoupon<T>>& owed, std::size_t r, std::size_t points,
                std::vector<OwedRoll<T>>& rolls) {
    for (std::size_t c = 0; c < owed.size(); ++c)
        if (owed[c].payment_step == r + 1)
            rolls.push_back({owed[c].from_step, r + 1, std::vector<T>(points, owed[c].amount), {}, c});
}

// How the grid's steps are laid out. Uniform: n = ceil(maturity x steps_per_year) steps of one length, each
// event on the nearest step, a window called on the steps its times span. Dated: every payment, call (each
// business day of a window) and model-fixed coupon's accrual start and end is a grid time, with steps of about
// 1 / steps_per_year between consecutive event times; when every event already sits on the uniform grid, that
// grid.
enum class GridLayout { Uniform, Dated };

template <class T>
struct BondEventGrid {
    // Remaining amounts summed per step; entry 0 is always zero.
    std::vector<T> cashflows;
    // The call price on each step, coupon and amortisation of the step excluded; never on the last step.
    std::vector<std::optional<double>> exercise;
    double maturity = 0.0;  // year fraction from settlement to the last remaining cashflow
    std::uint64_t steps = 0;
    // Index coupons the model fixes, by fixing step; their projected amounts are not in `cashflows`.
    std::vector<IndexCoupon<T>> index_coupons;
    // The grid time of each step, n + 1 entries from 0 to the last step's; engines read step times here.
    std::vector<double> times;
    // The length of each step, n entries: its stretch between event times split evenly (so a uniform grid's
    // steps are exactly maturity / n).
    std::vector<double> lengths;
    // Whether the times are the uniform k * maturity / n (asked for, or every event sits on them).
    bool uniform = true;
    // Fixed coupons owed to the holder by calls between their accrual end and payment (a model-fixed coupon is
    // kept by such a call as it settles the state).
    std::vector<OwedCoupon<T>> owed;
};

// Step k at k times the uniform step length, as the engines have always timed a uniform grid.
void set_uniform_times(std::vector<double>& times, double maturity, std::uint64_t steps);
// The same with the steps' lengths, marking the grid uniform.
template <class T>
void set_uniform_grid(BondEventGrid<T>& grid, double maturity, std::uint64_t steps);

// The step whose time is t: the nearest, within [lo, hi] (on a uniform grid rounded as k * maturity / n).
template <class T>
std::uint64_t step_at(const BondEventGrid<T>& grid, double t, std::uint64_t lo, std::uint64_t hi);

// Whether the leg holds a floating or option-embedded coupon fixing after settlement and paid after it: a
// bond whose rates the model sets on its states.
bool has_index_coupons(const Leg<ad::dual::Dual>& leg, Date settlement);

// The uniform grid's extent alone: (maturity, steps). Lets an engine refuse a step count before anything is
// sized; a count beyond the time grid's max_steps is refused naming it.
template <class T>
Result<std::pair<double, std::uint64_t>> event_grid_extent(const std::vector<ResolvedCashflow<T>>& cashflows,
                                                           Date settlement, const TimeGridConfiguration& time_grid);

// The step count of the bond's grid in the layout, refused beyond max_steps; sizes nothing.
template <class T>
Result<std::uint64_t> event_grid_steps(const Leg<ad::dual::Dual>& leg, const std::vector<CallScheduleEntry>& calls,
                                       const std::vector<ResolvedCashflow<T>>& cashflows, Date settlement,
                                       const TimeGridConfiguration& time_grid, GridLayout layout = GridLayout::Dated,
                                       const time::calendar::Calendar* calendar = nullptr);

// The bond's remaining cashflows and calls on its grid. The layout's step count is checked against max_steps
// (and what the process may hold) before anything is sized by it. Window days are the business days of
// `calendar` (none: every day).
template <class T>
Result<BondEventGrid<T>> bond_event_grid(const Leg<ad::dual::Dual>& leg, const std::vector<CallScheduleEntry>& calls,
                                         const std::vector<ResolvedCashflow<T>>& cashflows, Date settlement,
                                         const TimeGridConfiguration& time_grid, double units,
                                         GridLayout layout = GridLayout::Dated,
                                         const time::calendar::Calendar* calendar = nullptr);

// Takes the leg's index coupons out of the grid's cashflows and lists them for the model to fix: those fixing
// after settlement whose accrual spans a step (a shorter one keeps its projected amount). `curve` is the
// model's (discount) curve, read on the grid's clock at the coupons' steps; the leg's fixings are the index
// curve's forwards, and the basis is their excess over the model curve's forward between those steps.
// Which of the leg's index coupons the model fixes: every floating and option-embedded one (a bond with calls),
// or the option-embedded ones alone (a bond without: a floating coupon's forward is what the model gives it).
enum class ModelCoupons { All, OptionsOnly };

template <class T>
Status place_index_coupons(BondEventGrid<T>& grid, const Leg<ad::dual::Dual>& leg,
                           const ::marivel::rates::yieldtermstructure::interestratestermstructure::InterestRatesTermStructure<T>& curve,
                           Date settlement, const TimeGridConfiguration& time_grid,
                           ModelCoupons which = ModelCoupons::All);

// A bond without calls is worth its cashflows discounted, each option-embedded coupon the model fixes taken at
// its expected amount under the model's measure of its payment step (its value on the grid over the grid's own
// bond to that step), so only the option, not the discounting, carries the grid's error. The grid of those
// coupons runs from the curve's reference date, the model's today, to the last remaining cashflow; only coupons
// paid after settlement are listed. Its cashflows and calls are left empty.
template <class T>
Result<BondEventGrid<T>> option_coupon_grid(const bondanalytics::BondValuationContext<T>& context,
                                            const TimeGridConfiguration& time_grid,
                                            GridLayout layout = GridLayout::Dated);

// The remaining cashflows with each listed coupon's projected amount replaced by its expected amount.
template <class T>
std::vector<ResolvedCashflow<T>> with_expected_amounts(const std::vector<ResolvedCashflow<T>>& cashflows,
                                                       const std::vector<IndexCoupon<T>>& coupons,
                                                       const std::vector<T>& expected);

// What an index coupon pays on a state whose discount bond to the coupon's end step is `bond`: the rate
// that bond implies on the index's terms plus the basis, through the payoff, plus the spread, times the
// notional and accrual.
template <class T>
Result<T> index_coupon_amount(const IndexCoupon<T>& coupon, const T& bond);
// The fixing the payoff reads on such a state: the rate the bond implies on the index's terms plus the basis.
template <class T>
Result<T> index_fixing(const IndexCoupon<T>& coupon, const T& bond);

// A model discount bond carried beside the bond's value for an index coupon: to its end step, without the
// spread, for its rate; or to its payment step, with the spread and the issuer's calls, for what the coupon
// pays the holder.
template <class T>
struct ModelBond {
    std::size_t coupon = 0;
    bool payment = false;
    std::vector<T> values, fresh;
};

// One state `node` of step `r` (grid time `t`) whose continuation value is `v`: adds the index coupons fixed on
// this step (amount from the rate bond times the payment bond), then the issuer's call. A call inside the accrual
// period of a coupon fixed earlier (a held coupon) pays its accrued part in place of its payment, both weighed at
// the amount held on the state; called after its accrual end the holder keeps it. `owed` (none: no coupon owed)
// is what the fixed coupons owed to the holder on this state are worth, added to the call's price. A call only
// ever lowers the value. Both engines settle their states so.
template <class T>
Result<T> settle_index_state(const std::vector<IndexCoupon<T>>& coupons,
                             const std::vector<const ModelBond<T>*>& rate_of,
                             const std::vector<const ModelBond<T>*>& paid_by, std::size_t r, double t,
                             const std::optional<double>& call, std::size_t node, T v, const T* owed = nullptr);
// Its two halves: the coupons fixed on the step added to `v`, then the call on `v` with them; `gap`, when given
// and the step has a call, gets the continuation less the call's price (the call binds where it is above 0).
template <class T>
Result<T> add_index_coupons(const std::vector<IndexCoupon<T>>& coupons, const std::vector<const ModelBond<T>*>& rate_of,
                            const std::vector<const ModelBond<T>*>& paid_by, std::size_t r, std::size_t node, T v);
template <class T>
Result<T> settle_index_call(const std::vector<IndexCoupon<T>>& coupons, const std::vector<const ModelBond<T>*>& paid_by,
                            std::size_t r, double t, const std::optional<double>& call, std::size_t node, T v,
                            const T* owed, T* gap = nullptr);

// A held coupon rolled back from its payment step to its fixing step beside the value, which leaves it out: on
// each state, what one unit of its amount pays the holder from there (its payment discounted, or its accrued
// part where a call inside its period is taken). `unit` on the step after, `fresh` on this one (rolled by the
// engine, settled by settle_state).
template <class T>
struct HeldRoll {
    std::size_t coupon = 0;
    std::vector<T> unit, fresh;
};

// The same as the lattice settles a state. The value carries each held coupon exactly: on its fixing states it
// adds the state's own amount times its roll's unit, so a call never reached leaves the value as it was, one
// always taken pays the accrued coupon exactly, and the value is what the holder is paid on each path under the
// issuer's choices (nothing taken back, so nothing grows with the spread beside the strike). A state of a later
// step does not know the amount fixed on an earlier one; the issuer's choice there weighs the amount held on the
// state (the mean over the paths still holding the coupon there, which the engine iterates with the choices
// until they agree, so that a call only ever lowers the value), times the unit continuing against times the
// accrued part called. Called after its accrual end the holder keeps the coupon. `held_by[c]` is coupon c's roll
// while in flight (else none); `owed` (none: no coupon owed) is what the fixed coupons owed to the holder on this
// state are worth, added to the call's price. `called`, when given, is set to whether the issuer calls there.
template <class T>
Result<T> settle_state(const std::vector<IndexCoupon<T>>& coupons, const std::vector<const ModelBond<T>*>& rate_of,
                       const std::vector<const ModelBond<T>*>& paid_by, const std::vector<HeldRoll<T>*>& held_by,
                       std::size_t r, double t, const std::optional<double>& call, const T* owed, std::size_t node,
                       T v, bool* called = nullptr);

// Whether a held coupon's amount weighs a call on step `r`: a step inside its accrual period after its fixing
// (and, given the calls, a call step).
template <class T>
bool holds_on(const IndexCoupon<T>& coupon, std::size_t r);
template <class T>
bool holds_on(const IndexCoupon<T>& coupon, const std::vector<std::optional<double>>& exercise, std::size_t r);

// The held amount on a state of step r: the state-price weighted mean `weighted / price` of the amounts fixed
// on the paths there, kept within their range [lo, hi] (a state the grid hardly reaches holds noise);
// `fallback` where the state has no price.
template <class T>
T held_amount(const T& weighted, const T& price, const T& lo, const T& hi, const T& fallback);

// A held coupon is in the value from its fixing step, and a call inside its period takes back its worth on the
// state at the amount held there (settle_index_state): continuous in the inputs, and a call only ever lowers the
// value. That worth is the amount times the payment bond with the spread, and the held amount misses each path's
// own by some part of it: where the spread makes the bond grow over the coupon's period past this, what is missed
// can pass the strike and the value runs away. There the value carries each held coupon exactly (settle_state).
constexpr double kExactGrowth = 2.0;

// Whether the grid's held coupons are settled exactly at this spread (`times` the grid's).
template <class T>
bool settles_exactly(const std::vector<IndexCoupon<T>>& coupons, const std::vector<double>& times, double spread) {
    for (const auto& c : coupons)
        if (c.held && std::exp(-spread * (times[c.payment_step] - times[c.fixing_step])) > kExactGrowth) return true;
    return false;
}

// Which states each step's calls take (by step; empty where no held coupon's period needs them).
using CallMasks = std::vector<std::vector<char>>;

// Under exact settlement the issuer's choices weigh the held amounts, and the held amounts are the means over the
// paths the choices leave holding the coupon: passes until the two agree, at most this many.
constexpr int kHoldPasses = 8;

// Runs `hold(masks)` (the held amounts from the states the issuer calls; none: every path holds) and `pass(next)`
// (values the bond on them, recording in `next` the states it calls) until the choices repeat, nothing recorded
// on the thread's tape meanwhile. The choices the held amounts are then made from; none after no pass.
template <class Hold, class Pass>
Result<std::optional<CallMasks>> agree_on_calls(Hold&& hold, Pass&& pass) {
    ad::tape::Tape& tape = ad::tape::thread_tape();
    const bool recording = tape.recording();
    if (recording) tape.stop_recording_fwd();
    std::optional<CallMasks> masks;
    CallMasks next;
    Status trials;
    for (int k = 0; k < kHoldPasses && trials; ++k) {
        trials = hold(masks ? &*masks : nullptr);
        if (!trials) break;
        if (auto value = pass(next); !value) {
            trials = std::move(value).error();
            break;
        }
        const bool settled = masks && next == *masks;
        masks = std::move(next);
        next = {};
        if (settled) break;
    }
    if (recording) tape.resume_recording_fwd();
    MV_CHECK(trials);
    return masks;
}

// The redemptions of the leg paid strictly after the call date.
double call_principal(const Leg<ad::dual::Dual>& leg, Date call_date);

}  // namespace marivel::pricers::fixedincome::bondevents
