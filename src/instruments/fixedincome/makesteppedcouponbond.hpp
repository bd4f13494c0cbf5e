/*
 * Gathers the terms of a stepped-coupon bond in a chainable maker, with two helper templates for
 * short lists and unset values. Calls can be held as tenors or as dated entries, and supplying
 * dated entries discards the tenors. The finished terms end up in SteppedCouponBond, whose factory
 * checks the percentages and call windows again whatever the maker was given.
 */
#pragma once
// The maker of stepped-coupon bonds with issuer calls (Dual only: the bond is priced, never turned into
// XVA claims), and its support functions.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "core/makeinstrument.hpp"
#include "currencies/currency.hpp"
#include "instruments/cashflows/cashflowtype.hpp"
#include "instruments/fixedincome/bondmakerterms.hpp"
#include "instruments/fixedincome/callschedule.hpp"
#include "instruments/fixedincome/steppedcouponbond.hpp"
#include "instruments/makerchecks.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::fixedincome::makesteppedcouponbond {

using ad::dual::Dual;
using callschedule::CallScheduleEntry;
using callschedule::CallScheduleTenor;
using cashflows::cashflowtype::CashflowType;
using currencies::currency::Currency;
using steppedcouponbond::SteppedCouponBond;
using time::calendar::Calendar;
using time::date::Date;
using time::daycounter::DayCounter;
using time::enums::BusinessDayConvention;
using time::enums::DateGenerationRule;
using time::enums::Frequency;
using time::period::Period;

// `count` values: values[i] while i is within the list, then its last element. `values` is not empty.
template <class V>
std::vector<V> repeat_last(const std::vector<V>& values, std::size_t count) {
    // With values {5, 4} and count 4 the result is {5, 4, 4, 4}; with count 1 it is {5}, so a long
    // list is cut. An empty list would make size() - 1 wrap round and the index run out of range,
    // hence the precondition. Repeating the last element keeps a non-increasing list
    // non-increasing, as the notional percentages must be.
    std::vector<V> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(values[std::min(i, values.size() - 1)]);
    return out;
}

// The value when set, else the missing-value error with the label.
template <class V>
Result<V> required(const std::optional<V>& value, const char* label) {
    // The label ends up in the error, so it should name the term as the user knows it.
    if (!value) return MVError::value_not_set(label);
    return *value;
}

// Setters return the maker by value, so a chain must use the returned object.
class MakeSteppedCouponBond final : public core::makeinstrument::MakeInstrument<SteppedCouponBond> {
    MV_MAKER_TERM(MakeSteppedCouponBond, double, units)
    MV_MAKER_TERM(MakeSteppedCouponBond, double, notional)
    MV_MAKER_FIELD(MakeSteppedCouponBond, std::vector<CashflowType<Dual>>, coupons)
    MV_MAKER_FIELD(MakeSteppedCouponBond, std::vector<double>, notional_percentages)
    MV_MAKER_FIELD(MakeSteppedCouponBond, std::vector<CallScheduleTenor>, call_schedule_tenors)
    MV_MAKER_TERM(MakeSteppedCouponBond, std::string, identifier)
    MV_MAKER_TERM(MakeSteppedCouponBond, Calendar, calendar)
    MV_MAKER_TERM(MakeSteppedCouponBond, Period, start_tenor)
    MV_MAKER_TERM(MakeSteppedCouponBond, Period, maturity_tenor)
    MV_MAKER_TERM(MakeSteppedCouponBond, Period, first_coupon_tenor)
    MV_MAKER_TERM(MakeSteppedCouponBond, Period, next_to_last_coupon_tenor)
    MV_MAKER_DATE_TERM(MakeSteppedCouponBond, start_date, start_tenor)
    MV_MAKER_DATE_TERM(MakeSteppedCouponBond, maturity_date, maturity_tenor)
    MV_MAKER_DATE_TERM(MakeSteppedCouponBond, first_coupon_date, first_coupon_tenor)
    MV_MAKER_DATE_TERM(MakeSteppedCouponBond, next_to_last_coupon_date, next_to_last_coupon_tenor)
    MV_MAKER_TERM(MakeSteppedCouponBond, Frequency, payment_frequency)
    MV_MAKER_TERM(MakeSteppedCouponBond, bool, end_of_month)
    MV_MAKER_TERM(MakeSteppedCouponBond, DayCounter, coupon_day_counter)
    MV_MAKER_TERM(MakeSteppedCouponBond, BusinessDayConvention, business_day_convention)
    MV_MAKER_TERM(MakeSteppedCouponBond, BusinessDayConvention, termination_date_convention)
    MV_MAKER_TERM(MakeSteppedCouponBond, DateGenerationRule, date_generation_rule)
    MV_MAKER_TERM(MakeSteppedCouponBond, Currency, currency)

public:
    MakeSteppedCouponBond() = default;

    // Dated calls replace any calls still given by tenors.
    MakeSteppedCouponBond with_call_schedule(std::vector<CallScheduleEntry> calls) && {
        // An empty list counts as a schedule too: it leaves the maker with neither dated calls nor
        // tenors.
        call_schedule_ = std::move(calls);
        call_schedule_tenors_.clear();
        return std::move(*this);
    }
    // Leaves this maker as it was and applies the change to a copy, so one maker can serve as a
    // template for several bonds.
    MakeSteppedCouponBond with_call_schedule(std::vector<CallScheduleEntry> calls) const& {
        MakeSteppedCouponBond copy(*this);
        // The std::move picks the rvalue overload. Without it the named copy would bind to this
        // same overload and recurse without end.
        return std::move(copy).with_call_schedule(std::move(calls));
    }
    // Shows dated calls only; calls given by tenors stay in their own field.
    const std::vector<CallScheduleEntry>& call_schedule() const { return call_schedule_; }

    // Being const, it leaves the maker's terms in place for a further build.
    Result<SteppedCouponBond> build() const override;

private:
    // The order of entries does not matter, since SteppedCouponBond::new_ sorts them by start
    // date.
    std::vector<CallScheduleEntry> call_schedule_;
};

}  // namespace marivel::instruments::fixedincome::makesteppedcouponbond
