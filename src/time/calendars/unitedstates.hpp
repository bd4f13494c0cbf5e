/*
 * Declares a calendar that carries a market, chosen at construction, and passes its name and
 * business-day rule to the MarketCalendar base.
 */
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "time/calendars/traits.hpp"

namespace marivel::time::calendars::unitedstates {

enum class Market : std::uint8_t { Settlement, LiborImpact, Nyse, GovernmentBond, Nerc, FederalReserve, Sofr };
std::string_view market_name(Market m);

class UnitedStates : public traits::MarketCalendar<UnitedStates> {
public:
    UnitedStates() = default;
    explicit UnitedStates(Market market) : market_(market) {}
    Market market() const { return market_; }
    std::string impl_name() const;
    bool impl_is_business_day(date::Date d) const;

private:
    // Default construction picks Sofr, although Settlement is the enumerator with value 0.
    Market market_ = Market::Sofr;
};

}  // namespace marivel::time::calendars::unitedstates
