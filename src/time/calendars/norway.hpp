/*
 * Carries only Norway's own holiday rule; is_business_day calls it when no user edit decides the
 * date.
 */
#pragma once
#include <string>

#include "time/calendars/traits.hpp"

namespace marivel::time::calendars::norway {

class Norway : public traits::MarketCalendar<Norway> {
public:
    Norway() = default;
    std::string impl_name() const { return "Norway"; }
    bool impl_is_business_day(date::Date d) const;
};

}  // namespace marivel::time::calendars::norway
