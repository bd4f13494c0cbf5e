#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "time/calendars/traits.hpp"

namespace marivel::time::calendars::chile {

enum class Market : std::uint8_t { SSE };
std::string_view market_name(Market m);

class Chile : public traits::MarketCalendar<Chile> {
public:
    Chile() = default;
    Market market() const { return Market::SSE; }
    std::string impl_name() const { return "Chile(SSE)"; }
    bool impl_is_business_day(date::Date d) const;

    // The movable holidays, each a test of one date by its own day, month, year and weekday.
    static bool is_independence_day(date::Date d);
    static bool is_army_day(date::Date d);
    static bool is_discovery_of_two_worlds(date::Date d);
    static bool is_saint_peter_and_saint_paul_day(date::Date d);
    static bool is_reformation_day(date::Date d);
};

}  // namespace marivel::time::calendars::chile
