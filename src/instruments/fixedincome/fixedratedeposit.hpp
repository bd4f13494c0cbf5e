/*
 * Holds a deposit and its trade as plain data, with no checks of its own. The deposit carries the
 * leg and its terms, while the trade adds the notional, trade date and side.
 */
#pragma once
// The fixed-rate deposit and its trade: one fixed coupon paid with the principal at maturity.
#include <optional>
#include <string>

#include "core/trade.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/leg.hpp"
#include "time/date.hpp"

namespace marivel::instruments::fixedincome::fixedratedeposit {

template <class T>
struct FixedRateDeposit {
    cashflows::leg::Leg<T> leg;
    std::string identifier;
    std::optional<indices::marketindex::MarketIndex> discount_index;
    double units = 100.0;
    // Both dates are stored beside the leg; changing one here leaves the leg's cashflows as they
    // were.
    time::date::Date start_date;
    time::date::Date maturity_date;
    currencies::currency::Currency currency;
};

template <class T>
struct FixedRateDepositTrade {
    FixedRateDeposit<T> deposit;
    double notional = 1.0;
    time::date::Date trade_date;
    core::trade::Side side = core::trade::Side::LongReceive;
};

}  // namespace marivel::instruments::fixedincome::fixedratedeposit
