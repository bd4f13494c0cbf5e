#pragma once
#include <string>

#include "time/calendars/traits.hpp"

namespace marivel::time::calendars::japan {

class Japan : public traits::MarketCalendar<Japan> {
public:
    Japan() = default;
    std::string impl_name() const { return "Japan"; }
    bool impl_is_business_day(date::Date d) const;

    // Whether the date is a national holiday by the law, whatever its weekday.
    static bool national_holiday(date::Date d);
};

}  // namespace marivel::time::calendars::japan
