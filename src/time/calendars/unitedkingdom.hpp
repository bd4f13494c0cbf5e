/*
 * Declares a calendar whose fixed name and business-day rule reach the MarketCalendar base through
 * two impl_ methods.
 */
#pragma once
#include <string>

#include "time/calendars/traits.hpp"

namespace marivel::time::calendars::unitedkingdom {

class UnitedKingdom : public traits::MarketCalendar<UnitedKingdom> {
public:
    UnitedKingdom() = default;
    std::string impl_name() const { return "UnitedKingdom(Settlement)"; }
    bool impl_is_business_day(date::Date d) const;
};

}  // namespace marivel::time::calendars::unitedkingdom
