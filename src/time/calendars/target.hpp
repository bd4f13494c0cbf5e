/*
 * Decides TARGET closings by rules that vary with the year, beneath the user edits is_business_day
 * checks first.
 */
#pragma once
#include <string>

#include "time/calendars/traits.hpp"

namespace marivel::time::calendars::target {

class TARGET : public traits::MarketCalendar<TARGET> {
public:
    TARGET() = default;
    std::string impl_name() const { return "TARGET"; }
    bool impl_is_business_day(date::Date d) const;
};

}  // namespace marivel::time::calendars::target
