#pragma once
#include <string>

#include "time/calendars/traits.hpp"

namespace marivel::time::calendars::nullcalendar {

// Every day is a business day and no day of the week is a weekend day.
class NullCalendar : public traits::HolidayEdits, public traits::IsCalendar<NullCalendar> {
public:
    NullCalendar() = default;
    std::string impl_name() const { return "NullCalendar"; }
    bool impl_is_business_day(date::Date) const { return true; }
    bool is_weekend(enums::Weekday) const { return false; }
};

}  // namespace marivel::time::calendars::nullcalendar
