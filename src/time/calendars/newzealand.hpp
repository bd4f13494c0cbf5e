/*
 * Adds New Zealand's own holiday rule beneath the shared business-day operations and the user's
 * edits. There is no default market: Wellington or Auckland must be chosen when the calendar is
 * built.
 */
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "time/calendars/traits.hpp"

namespace marivel::time::calendars::newzealand {

enum class Market : std::uint8_t { Wellington, Auckland };
std::string_view market_name(Market m);

class NewZealand : public traits::MarketCalendar<NewZealand> {
public:
    explicit NewZealand(Market market) : market_(market) {}
    Market market() const { return market_; }
    std::string impl_name() const;
    bool impl_is_business_day(date::Date d) const;

private:
    Market market_;
};

}  // namespace marivel::time::calendars::newzealand
