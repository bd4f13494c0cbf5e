#pragma once
// What the bond engines share: the records an engine values, the bond pricer state, the discounting engine's
// value, the spread and yield solvers, and what the engines know about a bond's cashflows (the market data
// they need, fixings, remaining cashflows, the outstanding principal and the cashflow table).
#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "core/collateral.hpp"
#include "core/evaluationresults.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "core/pricerstate.hpp"
#include "instruments/cashflows/leg.hpp"
#include "instruments/fixedincome/bondpricinganchor.hpp"
#include "instruments/fixedincome/callschedule.hpp"
#include "instruments/fixedincome/fixedratebond.hpp"
#include "instruments/fixedincome/steppedcouponbond.hpp"
#include "rates/interestrate.hpp"
#include "rates/yieldtermstructure/interestratestermstructure.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/input.hpp"

namespace marivel::pricers::fixedincome::bondanalytics {

using ad::dual::Dual;
using core::evaluationresults::CashflowsTable;
using core::evaluationresults::SensitivityMap;
using core::marketdatahandling::marketdata::MarketData;
using core::marketdatahandling::marketdata::MarketDataProvider;
using core::marketdatahandling::marketdata::MarketDataRequest;
using indices::marketindex::MarketIndex;
using instruments::cashflows::leg::Leg;
using instruments::fixedincome::bondpricinganchor::BondPricingAnchor;
using instruments::fixedincome::callschedule::CallScheduleEntry;
using instruments::fixedincome::fixedratebond::FixedRateBondTrade;
using instruments::fixedincome::steppedcouponbond::SteppedCouponBondTrade;
using marivel::rates::interestrate::RateDefinition;
using marivel::rates::yieldtermstructure::interestratestermstructure::InterestRatesTermStructure;
using time::date::Date;
using time::daycounter::DayCounter;

// ---------------------------------------------------------------------------------------------------------
// The trade's terms, read the same way for both bond trades.

inline const Leg<Dual>& bond_leg(const FixedRateBondTrade<Dual>& t) { return t.bond.leg; }
inline const Leg<Dual>& bond_leg(const SteppedCouponBondTrade& t) { return t.bond.leg(); }
inline double bond_units(const FixedRateBondTrade<Dual>& t) { return t.bond.units; }
inline double bond_units(const SteppedCouponBondTrade& t) { return t.bond.units(); }
inline currencies::currency::Currency bond_currency(const FixedRateBondTrade<Dual>& t) { return t.bond.currency; }
inline currencies::currency::Currency bond_currency(const SteppedCouponBondTrade& t) { return t.bond.currency(); }
// A fixed-rate bond is never callable.
inline const std::vector<CallScheduleEntry>& bond_call_schedule(const FixedRateBondTrade<Dual>&) {
    static const std::vector<CallScheduleEntry> none;
    return none;
}
inline const std::vector<CallScheduleEntry>& bond_call_schedule(const SteppedCouponBondTrade& t) {
    return t.bond.call_schedule();
}
// The calendar whose business days a call window holds.
inline const time::calendar::Calendar* bond_calendar(const FixedRateBondTrade<Dual>&) { return nullptr; }
inline const time::calendar::Calendar* bond_calendar(const SteppedCouponBondTrade& t) { return &t.bond.calendar(); }

// What the frame needs of a bond trade.
template <class Trade>
concept BondTerms = requires(const Trade& t) {
    { t.identifier() } -> std::same_as<std::string>;
    { t.yield_rate_definition() } -> std::same_as<Result<RateDefinition>>;
    { bond_leg(t) } -> std::same_as<const Leg<Dual>&>;
    { bond_units(t) } -> std::same_as<double>;
    { bond_call_schedule(t) } -> std::same_as<const std::vector<CallScheduleEntry>&>;
    { t.pricing_anchor } -> std::convertible_to<BondPricingAnchor>;
};

// ---------------------------------------------------------------------------------------------------------
// Records.

// One cashflow with its fixing resolved.
template <class T>
struct ResolvedCashflow {
    T amount{};
    Date payment_date;
};

// What an engine values; borrows everything it refers to.
template <class T>
struct BondValuationContext {
    const InterestRatesTermStructure<T>& discount_curve;
    // After the settlement date, in payment-date order.
    const std::vector<ResolvedCashflow<T>>& cashflows;
    const Leg<Dual>& leg;
    const std::vector<CallScheduleEntry>& call_schedule;
    double units = 100.0;
    Date settlement_date;
    DayCounter spread_day_counter = DayCounter::Actual365;
    // The bond's calendar: a call window is callable on its business days (none: every day).
    const time::calendar::Calendar* calendar = nullptr;
};

// The state of one bond evaluation, built once the spread is known.
class BondState : public core::pricerstate::PricerState {
public:
    BondState() = default;

    std::optional<Dual> price;
    std::optional<Dual> spread;
    // Before the differentiable valuation a copy of the trade's leg; after it the resolved leg carrying the
    // trade's side.
    std::vector<Leg<Dual>> legs;
    std::string spread_label;
    MarketIndex discount_index;
    double spread_value = 0.0;
    Date evaluation_date;
    Date settlement_date;
    bool anchor_fixings = true;
    DayCounter spread_day_counter = DayCounter::Actual365;
    // The map of the first sweep: adjoints add up over sweeps, so a later request is served this one.
    std::optional<SensitivityMap> swept;

    MarketData* answer() { return market_data_ ? &*market_data_ : nullptr; }
    const MarketData* answer() const { return market_data_ ? &*market_data_ : nullptr; }
};

// ---------------------------------------------------------------------------------------------------------
// The discounting engine's value.

// Σ exp(−s τ_i) a_i P_i / P_s, τ measured from settlement under the spread day counter. A factor at
// settlement that is not a positive finite number is refused.
template <class T>
Result<T> discounted_value(const BondValuationContext<T>& context, const T& spread);

// discounted_value as a function of the spread: the curve is read (and its failures reported) once, then
// each value takes discounted_value's operations in its order, so its bits.
Result<std::function<Result<double>(double)>> discounted_value_of_spread(const BondValuationContext<double>& context);

// ---------------------------------------------------------------------------------------------------------
// Solvers (plain numbers).

// The objective of a spread solve: the engine's plain value at a spread minus the target.
using Objective = utils::serialization::FunctionRef<Result<double>(double)>;

// The dirty price a price anchor stands for; none for a spread anchor. A clean price adds the accrued
// amount of the first coupon whose accrual period strictly contains the settlement date.
Result<std::optional<double>> quoted_dirty_price(const BondPricingAnchor& anchor, const Leg<Dual>& leg,
                                                 Date settlement_date, double units, double outstanding_principal);

// The root of a falling function on [floor, ∞) by widening a start bracket and bisecting. `evaluations`
// counts the calls of g when given.
Result<double> find_root(Objective g, double floor, double lower, double upper, int* evaluations = nullptr);

// The spread at which the objective crosses zero.
Result<double> bracketed_root(Objective g, int* evaluations = nullptr);

// The price of the cashflows at a yield and its derivative in the yield.
Result<std::pair<double, double>> yield_price_and_derivative(const std::vector<ResolvedCashflow<double>>& cashflows,
                                                             Date settlement_date, const RateDefinition& definition,
                                                             double yield);

// The yield at which the cashflows are worth the target.
Result<double> solve_yield(const std::vector<ResolvedCashflow<double>>& cashflows, Date settlement_date,
                           const RateDefinition& definition, double target, int* evaluations = nullptr);

// A failed search named with the trade, the measure it solves for (`measure`: "Z-spread" or "OAS"; a yield by
// its rate definition), the anchor and the value it was asked to match.
MVError spread_search_failed(MVError error, std::string_view trade, std::string_view measure,
                             const BondPricingAnchor& anchor, double dirty_price, double target);
MVError yield_search_failed(MVError error, std::string_view trade, const RateDefinition& definition,
                            const BondPricingAnchor& anchor, double target);

// ---------------------------------------------------------------------------------------------------------
// Cashflows and market data.

// The discount curve, the curve of every other index the coupons fix on, the past fixings and the FX rate
// of the bond's currency.
// Without anchored fixings none is asked for.
MarketDataRequest contractual_market_request(const Leg<Dual>& leg, currencies::currency::Currency currency,
                                             const MarketIndex& discount_index, Date evaluation_date,
                                             bool anchor_fixings = true);

// A coupon whose fixing is published at the evaluation date (fixed on an earlier day: its accrual start, or the
// index's business day before a start the index does not fix on) reads the stored one (a tape input), refused where
// no rate of the index can be it; later
// ones read the forward rate of the index's curve under the index's rate definition; on an overnight index,
// given the coupon's day counter, the index accumulated over the period, (P(s) / P(e) - 1) / tau on that day count.
// Without anchored fixings nothing stored is read: every coupon is projected.
Result<Dual> resolve_coupon_fixing(const MarketData& data, const MarketIndex& index, Date accrual_start,
                                   Date accrual_end, Date evaluation_date,
                                   std::optional<DayCounter> coupon_day_counter = std::nullopt,
                                   bool anchor_fixings = true);

// A copy of the leg with every floating and option-embedded fixing set; a missing past fixing is reported
// naming the trade and the coupon. Without anchored fixings (as a swap's) a coupon starting on or after the
// evaluation date is projected even where its fixing date has passed, one accruing from before it is refused
// naming the trade, and one whose accrual and payment are over is settled and left without a fixing.
// A copy of the leg made a cashflow at a time between looks for a stop: a leg of a million coupons takes a
// tenth of a second to copy. A stopped copy is freed elsewhere.
Result<Leg<Dual>> copy_leg(const Leg<Dual>& leg);

Result<Leg<Dual>> resolve_leg(const Leg<Dual>& leg, const MarketData& data, Date evaluation_date,
                              std::string_view trade, bool anchor_fixings = true);

// The cashflows paid after settlement, sorted by payment date (stable).
// Cashflows by payment date, those of one date in the order they came (a stable sort); fails only when stopped.
Status sort_by_payment_date(std::vector<ResolvedCashflow<Dual>>& cashflows);
Result<std::vector<ResolvedCashflow<Dual>>> remaining_cashflows(const Leg<Dual>& leg, Date settlement_date);

// The redemptions paid after settlement; refused unless a positive finite number.
Result<double> outstanding_principal(const Leg<Dual>& leg, Date settlement_date);

// Every cashflow of the state's legs, signed by each leg's side.
Result<CashflowsTable> handle_cashflows(const BondState& state);

// ---------------------------------------------------------------------------------------------------------
// The differentiable valuation and its sensitivities.

// The exposures of the one sweep from the state's price (the first map on later calls).
Result<SensitivityMap> sensitivities(BondState& state);

}  // namespace marivel::pricers::fixedincome::bondanalytics
