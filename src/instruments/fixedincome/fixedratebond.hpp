#pragma once
// The fixed-rate bond and its trade.
#include <optional>
#include <string>

#include "core/trade.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/leg.hpp"
#include "instruments/fixedincome/bondpricinganchor.hpp"
#include "rates/interestrate.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::fixedincome::fixedratebond {

template <class T>
struct FixedRateBond {
    cashflows::leg::Leg<T> leg;  // always LongReceive: the trade's side says who holds the bond
    std::string identifier;
    std::optional<indices::marketindex::MarketIndex> discount_index;
    double units = 100.0;  // face amount quoted prices refer to
    currencies::currency::Currency currency;
};

template <class T>
struct FixedRateBondTrade {
    FixedRateBond<T> bond;
    bondpricinganchor::BondPricingAnchor pricing_anchor;
    double notional = 1.0;
    time::date::Date trade_date;
    std::optional<time::date::Date> settlement_date;
    core::trade::Side side = core::trade::Side::LongReceive;
    std::optional<time::daycounter::DayCounter> spread_day_counter;

    std::string identifier() const { return bond.identifier; }
    // The definition the bond's fixed coupons are quoted under.
    Result<marivel::rates::interestrate::RateDefinition> yield_rate_definition() const {
        if (!bond.leg.rate) return MVError::value_not_set("Fixed bond rate definition");
        return bond.leg.rate->rate_definition;
    }
};

}  // namespace marivel::instruments::fixedincome::fixedratebond
