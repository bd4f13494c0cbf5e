/*
 * Plugs Denmark's holiday rule into the shared business-day operations, which look at the user's
 * edits before calling it.
 */
#pragma once
#include <string>

#include "time/calendars/traits.hpp"

namespace marivel::time::calendars::denmark {

class Denmark : public traits::MarketCalendar<Denmark> {
public:
    Denmark() = default;
    std::string impl_name() const { return "Denmark"; }
    bool impl_is_business_day(date::Date d) const;
};

}  // namespace marivel::time::calendars::denmark
