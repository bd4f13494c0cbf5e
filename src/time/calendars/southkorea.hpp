/*
 * Adds South Korea's own holiday rule to the shared business-day operations, which consult the
 * user's edits first. A calendar built without a market takes Settlement, so default construction
 * works here.
 */
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "time/calendars/traits.hpp"

namespace marivel::time::calendars::southkorea {

enum class Market : std::uint8_t { Settlement, KRX };
std::string_view market_name(Market m);

class SouthKorea : public traits::MarketCalendar<SouthKorea> {
public:
    explicit SouthKorea(Market market = Market::Settlement) : market_(market) {}
    Market market() const { return market_; }
    std::string impl_name() const;
    bool impl_is_business_day(date::Date d) const;

private:
    Market market_;
};

}  // namespace marivel::time::calendars::southkorea
