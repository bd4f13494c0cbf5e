/*
 * Answers for Sweden's holidays alone, leaving user edits, date adjustment and day counting to the
 * MarketCalendar base.
 */
#pragma once
#include <string>

#include "time/calendars/traits.hpp"

namespace marivel::time::calendars::sweden {

class Sweden : public traits::MarketCalendar<Sweden> {
public:
    Sweden() = default;
    std::string impl_name() const { return "Sweden"; }
    bool impl_is_business_day(date::Date d) const;
};

}  // namespace marivel::time::calendars::sweden
