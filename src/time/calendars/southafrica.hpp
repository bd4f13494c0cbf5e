/*
 * Gives the inherited calendar operations South Africa's holiday rule, which combines recurring
 * records with a table of one-off dates.
 */
#pragma once
#include <string>

#include "time/calendars/traits.hpp"

namespace marivel::time::calendars::southafrica {

class SouthAfrica : public traits::MarketCalendar<SouthAfrica> {
public:
    SouthAfrica() = default;
    std::string impl_name() const { return "SouthAfrica"; }
    bool impl_is_business_day(date::Date d) const;
};

}  // namespace marivel::time::calendars::southafrica
