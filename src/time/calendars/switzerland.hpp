/*
 * Supplies a Swiss rule without year limits, so the same holiday records apply to every year asked
 * about.
 */
#pragma once
#include <string>

#include "time/calendars/traits.hpp"

namespace marivel::time::calendars::switzerland {

class Switzerland : public traits::MarketCalendar<Switzerland> {
public:
    Switzerland() = default;
    std::string impl_name() const { return "Switzerland"; }
    bool impl_is_business_day(date::Date d) const;
};

}  // namespace marivel::time::calendars::switzerland
