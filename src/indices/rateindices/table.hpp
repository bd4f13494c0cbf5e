#pragma once
// The conventions of the 49 rate indices as one constant table, and the base that answers the
// conventions interface from a row of it.
#include <cstdint>
#include <string_view>

#include "indices/rateindex.hpp"

namespace marivel::indices::rateindices::table {

using rateindex::Calendar;
using rateindex::Currency;
using rateindex::Frequency;
using rateindex::MarketIndex;
using rateindex::Period;
using rateindex::RateDefinition;
using rateindex::SwapConventions;

// The market calendars the rate indices use.
enum class CalendarId : std::uint8_t {
    UnitedStatesFederalReserve, UnitedStatesSofr, BrazilSettlement, Denmark, SouthKoreaSettlement, SouthAfrica,
    AustraliaSettlement, NewZealandWellington, Norway, ChinaIB, TARGET, UnitedKingdomSettlement, Japan,
    Switzerland, CanadaSettlement, Sweden, NullCalendar
};
// A new calendar value of the market, without added or removed holidays.
Calendar make_calendar(CalendarId id);

struct Row {
    MarketIndex::Kind kind;
    std::string_view name;
    Currency currency;
    CalendarId calendar;
    RateDefinition rate_definition;
    Frequency frequency;
    std::int64_t fixing_lag;
    bool in_arrears;
    SwapConventions swap;
};

// The row of a rate index (kind below 49).
const Row& row(MarketIndex::Kind kind);

template <MarketIndex::Kind K>
class TabledRateIndex : public rateindex::RateIndexDetails {
    static_assert(K < MarketIndex::rate_index_count);

public:
    static constexpr MarketIndex::Kind kind = K;

    std::string_view name() const override { return row(K).name; }
    marketindex::QuoteType quote_type() const override { return marketindex::QuoteType::Rate; }
    Currency currency() const override { return row(K).currency; }
    Calendar calendar() const override { return make_calendar(row(K).calendar); }
    RateDefinition rate_definition() const override { return row(K).rate_definition; }
    SwapConventions swap_conventions(const Period&) const override { return row(K).swap; }
    std::int64_t fixing_lag() const override { return row(K).fixing_lag; }
    MarketIndex market_index() const override { return MarketIndex(row(K).kind); }
    Frequency frequency() const override { return row(K).frequency; }
    bool is_in_arrears() const override { return row(K).in_arrears; }
};

}  // namespace marivel::indices::rateindices::table
