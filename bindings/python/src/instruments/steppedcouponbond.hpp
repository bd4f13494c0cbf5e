#pragma once
// SteppedCouponBond (positional coupons and outstanding-notional fractions, issuer calls) and
// CallScheduleEntry, one dated call or inclusive call window.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "currencies/currency.hpp"
#include "instruments/coupons.hpp"
#include "instruments/fixedincome/callschedule.hpp"
#include "instruments/fixedincome/steppedcouponbond.hpp"
#include "pricing/extension.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"

namespace marivel::python::products::steppedcouponbond {

namespace nb = nanobind;
using CallEntry = ::marivel::instruments::fixedincome::callschedule::CallScheduleEntry;

struct PyCallScheduleEntry {
    CallEntry entry;
};

struct SteppedCouponBondTerms {
    std::string identifier;
    time::date::Date start_date;
    time::date::Date maturity_date;
    double notional = 0.0;
    currencies::currency::Currency currency;
    std::vector<coupons::Definition> coupons;
    std::vector<double> notional_percentages;
    std::vector<CallEntry> call_schedule;
    double units = 100.0;
    time::enums::Frequency payment_frequency = time::enums::Frequency::Semiannual;
    time::daycounter::DayCounter coupon_day_counter = time::daycounter::DayCounter::Actual365;
    std::optional<time::calendar::Calendar> calendar;
    std::optional<time::enums::BusinessDayConvention> business_day_convention;
    std::optional<time::enums::DateGenerationRule> date_generation_rule;
    std::optional<bool> end_of_month;
    std::optional<time::date::Date> first_coupon_date;
    std::optional<time::date::Date> next_to_last_coupon_date;
    std::optional<time::enums::BusinessDayConvention> termination_date_convention;
};

nb::handle type_object();
nb::handle call_entry_type();

// A CallScheduleEntry object (or subclass object) gives a copy, not validated again; anything else is read
// in the entry's dict form under "call schedule entry" and validated.
CallEntry extract_call_entry(nb::handle obj);

// The engine trade on Dual: the Trade's notional when set, its anchor (required), dates, side and spread
// day counter. Raises on failure.
::marivel::instruments::fixedincome::steppedcouponbond::SteppedCouponBondTrade build_trade_dual(
    const SteppedCouponBondTerms& terms, const pricing::extension::PyTrade& trade);

}  // namespace marivel::python::products::steppedcouponbond
