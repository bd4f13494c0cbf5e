#pragma once
// Generated date schedules: coupon, fixing and exposure dates from an effective date, a termination date,
// a tenor and a date-generation rule.
#include <vector>

#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"

namespace marivel::time::schedule {

using calendar::Calendar;
using date::Date;
using enums::BusinessDayConvention;
using enums::DateGenerationRule;
using enums::Frequency;
using period::Period;

struct Schedule {
    std::vector<Date> dates;
    // One flag per period (from date i to date i + 1): true for a regular period, false for a stub.
    std::vector<bool> is_regular;
    Period tenor;
    Calendar calendar;
    BusinessDayConvention convention = BusinessDayConvention::Unadjusted;
    BusinessDayConvention termination_date_convention = BusinessDayConvention::Unadjusted;
    DateGenerationRule rule = DateGenerationRule::Backward;
    bool end_of_month = false;
    Date first_date;         // the null date: none
    Date next_to_last_date;  // the null date: none
};

class MakeSchedule {
public:
    MakeSchedule(Date effective_date, Date termination_date)
        : effective_(effective_date), termination_(termination_date) {}

    MakeSchedule with_calendar(Calendar c) &&;
    MakeSchedule with_frequency(Frequency f) &&;
    MakeSchedule with_tenor(Period p) &&;
    MakeSchedule with_convention(BusinessDayConvention c) &&;
    MakeSchedule with_termination_date_convention(BusinessDayConvention c) &&;
    MakeSchedule with_rule(DateGenerationRule r) &&;
    MakeSchedule with_end_of_month(bool eom) &&;
    MakeSchedule with_first_date(Date d) &&;
    MakeSchedule with_next_to_last_date(Date d) &&;

    // The same setters on a builder kept by name (copies it).
    MakeSchedule with_calendar(Calendar c) const& { return MakeSchedule(*this).with_calendar(std::move(c)); }
    MakeSchedule with_frequency(Frequency f) const& { return MakeSchedule(*this).with_frequency(f); }
    MakeSchedule with_tenor(Period p) const& { return MakeSchedule(*this).with_tenor(p); }
    MakeSchedule with_convention(BusinessDayConvention c) const& { return MakeSchedule(*this).with_convention(c); }
    MakeSchedule with_termination_date_convention(BusinessDayConvention c) const& {
        return MakeSchedule(*this).with_termination_date_convention(c);
    }
    MakeSchedule with_rule(DateGenerationRule r) const& { return MakeSchedule(*this).with_rule(r); }
    MakeSchedule with_end_of_month(bool eom) const& { return MakeSchedule(*this).with_end_of_month(eom); }
    MakeSchedule with_first_date(Date d) const& { return MakeSchedule(*this).with_first_date(d); }
    MakeSchedule with_next_to_last_date(Date d) const& { return MakeSchedule(*this).with_next_to_last_date(d); }

    Result<Schedule> build() &&;
    Result<Schedule> build() const& { return MakeSchedule(*this).build(); }

private:
    Result<Schedule> generate() &&;

    Date effective_;
    Date termination_;
    Period tenor_{0, enums::TimeUnit::Days};
    Calendar calendar_;
    BusinessDayConvention convention_ = BusinessDayConvention::Unadjusted;
    BusinessDayConvention termination_convention_ = BusinessDayConvention::Unadjusted;
    DateGenerationRule rule_ = DateGenerationRule::Backward;
    bool end_of_month_ = false;
    Date first_date_;
    Date next_to_last_date_;
    bool tenor_missing_ = false;  // set by with_frequency(OtherFrequency), which has no tenor
};

// The first 20th on or after d; for the IMM-style rules (TwentiethIMM, OldCDS, CDS, CDS2015) the first 20th
// of March, June, September or December.
Date next_twentieth(Date d, DateGenerationRule rule);

}  // namespace marivel::time::schedule
