#pragma once
// Forwards on an equity index at an agreed price.
#include <optional>
#include <string>

#include "core/trade.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/makerchecks.hpp"
#include "instruments/positiontrade.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::equity::equityforward {

using core::trade::Side;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using time::date::Date;
using time::daycounter::DayCounter;
using time::period::Period;

struct EquityForward {
    std::string identifier_;
    MarketIndex market_index;  // also the forward's discount index
    double strike = 0.0;
    Date delivery_date;
    DayCounter day_counter = DayCounter::Actual360;
    Currency currency;

    std::string identifier() const { return identifier_; }
};

class MakeEquityForward {
    MV_MAKER_TERM(MakeEquityForward, double, strike)
    MV_MAKER_TERM(MakeEquityForward, std::string, identifier)
    MV_MAKER_TERM(MakeEquityForward, Period, delivery_tenor)
    MV_MAKER_TERM(MakeEquityForward, MarketIndex, market_index)
    MV_MAKER_TERM(MakeEquityForward, Date, delivery_date)
    MV_MAKER_TERM(MakeEquityForward, DayCounter, day_counter)
    MV_MAKER_TERM(MakeEquityForward, Currency, currency)
    MV_MAKER_TERM(MakeEquityForward, Side, side)  // held for the trade; build does not read it

public:
    MakeEquityForward() = default;
    Result<EquityForward> build() const;
};

using EquityForwardTrade = positiontrade::PositionTrade<EquityForward>;

}  // namespace marivel::instruments::equity::equityforward
