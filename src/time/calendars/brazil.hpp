#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "time/calendars/traits.hpp"

namespace marivel::time::calendars::brazil {

enum class Market : std::uint8_t { Settlement, Exchange };
std::string_view market_name(Market m);

class Brazil : public traits::MarketCalendar<Brazil> {
public:
    Brazil() = default;
    explicit Brazil(Market market) : market_(market) {}
    Market market() const { return market_; }
    std::string impl_name() const;
    bool impl_is_business_day(date::Date d) const;

    // The exchange's year-end closing: 31 December, or Friday 29 or 30 December when the 31st falls on a
    // weekend. Asked about weekdays only.
    static bool is_last_business_day_of_year(std::uint32_t day, std::uint32_t month, std::int32_t year);

private:
    Market market_ = Market::Settlement;
};

}  // namespace marivel::time::calendars::brazil
