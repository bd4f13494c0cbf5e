#pragma once
// A product with its position: what the Python product classes wrap a built instrument in.
#include <string>

#include "core/trade.hpp"
#include "time/date.hpp"

namespace marivel::instruments::positiontrade {

using core::trade::Side;
using time::date::Date;

// The instrument, its notional (1.0 when the trade gives none), the trade date and the side.
template <class I>
struct PositionTrade {
    I instrument;
    double notional = 1.0;
    Date trade_date;
    Side side = Side::LongReceive;

    std::string identifier() const { return instrument.identifier(); }
};

}  // namespace marivel::instruments::positiontrade
