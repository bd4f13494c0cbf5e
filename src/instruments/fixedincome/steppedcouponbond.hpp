#pragma once
// The callable bond with positional coupon and outstanding-notional schedules, and its trade.
#include <optional>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "core/trade.hpp"
#include "currencies/currency.hpp"
#include "instruments/cashflows/cashflowtype.hpp"
#include "instruments/cashflows/leg.hpp"
#include "instruments/fixedincome/bondpricinganchor.hpp"
#include "instruments/fixedincome/callschedule.hpp"
#include "rates/interestrate.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::fixedincome::steppedcouponbond {

using ad::dual::Dual;
using callschedule::CallScheduleEntry;
using cashflows::cashflowtype::CashflowType;
using cashflows::leg::Leg;

// Each in (0, 1], the first 1.0 (within 1e-12), none above the one before it.
Status validate_notional_percentages(const std::vector<double>& percentages);

class SteppedCouponBond {
public:
    // Checks the units, the templates, the percentages and the calls against the leg's issue and final
    // payment dates; stores the calls sorted by start date.
    static Result<SteppedCouponBond> new_(std::string identifier, Leg<Dual> leg, currencies::currency::Currency currency,
                                          std::vector<CashflowType<Dual>> coupons,
                                          std::vector<double> notional_percentages,
                                          std::vector<CallScheduleEntry> call_schedule, double units,
                                          time::calendar::Calendar calendar = {});

    const Leg<Dual>& leg() const { return leg_; }
    const std::string& identifier() const { return identifier_; }
    // As supplied, not expanded to the periods.
    const std::vector<CashflowType<Dual>>& coupons() const { return coupons_; }
    const std::vector<double>& notional_percentages() const { return notional_percentages_; }
    const std::vector<CallScheduleEntry>& call_schedule() const { return call_schedule_; }
    double units() const { return units_; }
    currencies::currency::Currency currency() const { return currency_; }
    // The calendar its payments follow; a call window is callable on its business days.
    const time::calendar::Calendar& calendar() const { return calendar_; }

private:
    SteppedCouponBond(Leg<Dual> leg, std::string identifier, std::vector<CashflowType<Dual>> coupons,
                      std::vector<double> percentages, std::vector<CallScheduleEntry> calls, double units,
                      currencies::currency::Currency currency)
        : leg_(std::move(leg)), identifier_(std::move(identifier)), coupons_(std::move(coupons)),
          notional_percentages_(std::move(percentages)), call_schedule_(std::move(calls)), units_(units),
          currency_(currency) {}

    Leg<Dual> leg_;
    std::string identifier_;
    std::vector<CashflowType<Dual>> coupons_;
    std::vector<double> notional_percentages_;
    std::vector<CallScheduleEntry> call_schedule_;
    double units_;
    currencies::currency::Currency currency_;
    time::calendar::Calendar calendar_;
};

struct SteppedCouponBondTrade {
    SteppedCouponBond bond;
    bondpricinganchor::BondPricingAnchor pricing_anchor;
    double notional = 1.0;
    time::date::Date trade_date;
    std::optional<time::date::Date> settlement_date;
    core::trade::Side side = core::trade::Side::LongReceive;
    std::optional<time::daycounter::DayCounter> spread_day_counter;

    std::string identifier() const { return bond.identifier(); }
    // A callable bond has no single yield convention.
    Result<marivel::rates::interestrate::RateDefinition> yield_rate_definition() const {
        return MVError::invalid_value(
            "Yield-to-maturity and modified duration are not defined for SteppedCouponBond; use price, OAS, and "
            "sensitivities");
    }
};

}  // namespace marivel::instruments::fixedincome::steppedcouponbond
