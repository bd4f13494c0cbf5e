#pragma once
// An amount scaled by a payoff of an index; it carries no date of its own (a leg pays it on its end date).
#include "indices/marketindex.hpp"
#include "instruments/cashflows/payoffops.hpp"

namespace marivel::instruments::cashflows::optionembeddedcashflow {

template <class T>
struct OptionEmbeddedCashflow {
    payoffops::PayoffOps payoff;
    indices::marketindex::MarketIndex market_index;
    T amount{};
};

}  // namespace marivel::instruments::cashflows::optionembeddedcashflow
