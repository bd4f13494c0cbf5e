#pragma once
#include <string>

#include "time/calendars/traits.hpp"

namespace marivel::time::calendars::weekendsonly {

// Monday to Friday are business days; no holidays beyond the user's own.
class WeekendsOnly : public traits::HolidayEdits, public traits::IsCalendar<WeekendsOnly> {
public:
    WeekendsOnly() = default;
    std::string impl_name() const { return "WeekendsOnly"; }
    bool impl_is_business_day(date::Date d) const { return !traits::is_saturday_or_sunday(d.weekday()); }
    bool is_weekend(enums::Weekday w) const { return traits::is_saturday_or_sunday(w); }
};

}  // namespace marivel::time::calendars::weekendsonly
