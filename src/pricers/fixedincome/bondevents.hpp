#pragma once
// A callable bond's remaining cashflows and issuer calls placed on the uniform time grid of its short-rate
// model, shared by the lattice and Fourier engines.
#include <cstdint>
#include <optional>
#include <vector>

#include "ad/dual.hpp"
#include "core/pricerconfiguration.hpp"
#include "instruments/cashflows/leg.hpp"
#include "instruments/fixedincome/callschedule.hpp"
#include "pricers/fixedincome/bondanalytics.hpp"
#include "rates/interestrate.hpp"
#include "rates/yieldtermstructure/interestratestermstructure.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"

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
    // A call falls between its fixing and payment steps. A state there does not know the rate fixed on an
    // earlier state, so the issuer's choice there weighs the amount the grid holds on the state: the mean of
    // its amounts over the paths that reach it, weighted by their state prices. The coupon itself is paid as
    // any other, from its fixing states.
    bool held = false;
    // For a held coupon, by step r - fixing_step - 1 for r before the payment step: the held amount on each
    // state (slots as the engine lays out step r); empty on steps that need none.
    std::vector<std::vector<T>> held_amounts;
};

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
};

// Step k at k times the uniform step length, as the engines have always timed a uniform grid.
void set_uniform_times(std::vector<double>& times, double maturity, std::uint64_t steps);

// Whether the leg holds a floating or option-embedded coupon fixing after settlement and paid after it: a
// bond whose rates the model sets on its states.
bool has_index_coupons(const Leg<ad::dual::Dual>& leg, Date settlement);

// The grid's extent alone: (maturity, steps). Lets an engine refuse a step count before anything is sized.
template <class T>
Result<std::pair<double, std::uint64_t>> event_grid_extent(const std::vector<ResolvedCashflow<T>>& cashflows,
                                                           Date settlement, const TimeGridConfiguration& time_grid);

template <class T>
Result<BondEventGrid<T>> bond_event_grid(const Leg<ad::dual::Dual>& leg, const std::vector<CallScheduleEntry>& calls,
                                         const std::vector<ResolvedCashflow<T>>& cashflows, Date settlement,
                                         const TimeGridConfiguration& time_grid, double units);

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
                                            const TimeGridConfiguration& time_grid);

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
// this step (amount from the rate bond times the payment bond), then the issuer's call. A call between the dates
// of a coupon fixed earlier (a held coupon) pays its accrued part in place of its payment, both weighed at the
// amount held on the state; a call only ever lowers the value. Both engines settle their states so.
template <class T>
Result<T> settle_index_state(const std::vector<IndexCoupon<T>>& coupons,
                             const std::vector<const ModelBond<T>*>& rate_of,
                             const std::vector<const ModelBond<T>*>& paid_by, std::size_t r, double t,
                             const std::optional<double>& call, std::size_t node, T v);

// Whether a held coupon's amounts are needed on step `r`: a call step inside its period.
template <class T>
bool holds_on(const IndexCoupon<T>& coupon, const std::vector<std::optional<double>>& exercise, std::size_t r);

// The held amount on a state of step r: the state-price weighted mean `weighted / price` of the amounts fixed
// on the paths there, kept within their range [lo, hi] (a state the grid hardly reaches holds noise);
// `fallback` where the state has no price.
template <class T>
T held_amount(const T& weighted, const T& price, const T& lo, const T& hi, const T& fallback);

// The redemptions of the leg paid strictly after the call date.
double call_principal(const Leg<ad::dual::Dual>& leg, Date call_date);

}  // namespace marivel::pricers::fixedincome::bondevents
