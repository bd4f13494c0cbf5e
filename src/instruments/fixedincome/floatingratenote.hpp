#pragma once
// The floating-rate note and its trade.
#include <optional>
#include <string>

#include "core/trade.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/leg.hpp"
#include "time/date.hpp"

namespace marivel::instruments::fixedincome::floatingratenote {

template <class T>
struct FloatingRateNote {
    cashflows::leg::Leg<T> leg;
    std::string identifier;
    std::optional<indices::marketindex::MarketIndex> discount_index;
    indices::marketindex::MarketIndex forward_index;
    double units = 100.0;
    currencies::currency::Currency currency;
};

template <class T>
struct FloatingRateNoteTrade {
    FloatingRateNote<T> note;
    double notional = 1.0;
    time::date::Date trade_date;
    core::trade::Side side = core::trade::Side::LongReceive;
    // Settled then, as a bond: valued for that date on what is paid after it; unset, on the reference date.
    std::optional<time::date::Date> settlement_date = std::nullopt;
};

}  // namespace marivel::instruments::fixedincome::floatingratenote
