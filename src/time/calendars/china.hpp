/*
 * Adds China's own holiday rule to the shared business-day operations, which consult the user's
 * edits first. With no default constructor, each calendar must be given its market explicitly.
 */
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "time/calendars/traits.hpp"

namespace marivel::time::calendars::china {

enum class Market : std::uint8_t { SSE, IB };
std::string_view market_name(Market m);

class China : public traits::MarketCalendar<China> {
public:
    explicit China(Market market) : market_(market) {}
    Market market() const { return market_; }
    std::string impl_name() const;
    bool impl_is_business_day(date::Date d) const;

private:
    Market market_;
};

}  // namespace marivel::time::calendars::china
