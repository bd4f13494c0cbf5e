#pragma once
// Interest-rate futures: a quoted price on the rate of one index period.
#include <string>

#include "core/instrument.hpp"
#include "core/trade.hpp"
#include "indices/marketindex.hpp"
#include "rates/interestrate.hpp"
#include "time/date.hpp"

namespace marivel::instruments::rates::ratefutures {

using core::trade::Side;
using indices::marketindex::MarketIndex;
using marivel::rates::interestrate::RateDefinition;
using time::date::Date;

struct RateFutures {
    std::string identifier_;
    MarketIndex market_index;
    double futures_price = 0.0;
    double contract_size = 2500.0;
    RateDefinition rate_definition;
    Date start_date;
    Date end_date;

    std::string identifier() const { return identifier_; }
};

static_assert(core::instrument::Instrument<RateFutures>);

// The contract with its position: the quantity is a number of contracts.
struct RateFuturesTrade {
    RateFutures instrument;
    double number_of_contracts = 1.0;
    Date trade_date;
    Side side = Side::LongReceive;

    std::string identifier() const { return instrument.identifier(); }
};

}  // namespace marivel::instruments::rates::ratefutures
