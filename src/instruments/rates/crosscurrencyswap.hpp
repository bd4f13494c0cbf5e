#pragma once
// Cross-currency swaps: a domestic leg against a foreign floating leg, each in its own currency and on its own
// notional, exchanging principal at start and maturity. No exchange rate is held: the pricer brings the two
// currencies together.
#include <string>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "core/trade.hpp"
#include "core/instrument.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/leg.hpp"
#include "time/date.hpp"

namespace marivel::instruments::rates::crosscurrencyswap {

using cashflows::leg::Leg;
using core::trade::Side;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using time::date::Date;

template <class T>
struct FixFloatCrossCurrencySwap {
    std::string identifier_;
    std::vector<Leg<T>> legs;  // the domestic fixed leg, then the foreign floating leg
    MarketIndex foreign_market_index;
    Currency domestic_currency;
    Currency foreign_currency;

    static FixFloatCrossCurrencySwap new_(std::string identifier, Leg<T> domestic_leg, Leg<T> foreign_leg,
                                          Currency domestic_currency, Currency foreign_currency,
                                          MarketIndex foreign_market_index) {
        FixFloatCrossCurrencySwap s;
        s.identifier_ = std::move(identifier);
        s.legs.reserve(2);
        s.legs.push_back(std::move(domestic_leg));
        s.legs.push_back(std::move(foreign_leg));
        s.foreign_market_index = std::move(foreign_market_index);
        s.domestic_currency = domestic_currency;
        s.foreign_currency = foreign_currency;
        return s;
    }

    std::string identifier() const { return identifier_; }
};

template <class T>
struct FloatFloatCrossCurrencySwap {
    std::string identifier_;
    std::vector<Leg<T>> legs;  // the domestic floating leg, then the foreign floating leg
    MarketIndex domestic_market_index;
    MarketIndex foreign_market_index;
    Currency domestic_currency;
    Currency foreign_currency;

    static FloatFloatCrossCurrencySwap new_(std::string identifier, Leg<T> domestic_leg, Leg<T> foreign_leg,
                                            Currency domestic_currency, Currency foreign_currency,
                                            MarketIndex domestic_market_index, MarketIndex foreign_market_index) {
        FloatFloatCrossCurrencySwap s;
        s.identifier_ = std::move(identifier);
        s.legs.reserve(2);
        s.legs.push_back(std::move(domestic_leg));
        s.legs.push_back(std::move(foreign_leg));
        s.domestic_market_index = std::move(domestic_market_index);
        s.foreign_market_index = std::move(foreign_market_index);
        s.domestic_currency = domestic_currency;
        s.foreign_currency = foreign_currency;
        return s;
    }

    std::string identifier() const { return identifier_; }
};

static_assert(core::instrument::Instrument<FixFloatCrossCurrencySwap<double>>);
static_assert(core::instrument::Instrument<FloatFloatCrossCurrencySwap<double>>);

// A cross-currency swap with its position: both notionals, the trade date and the side.
template <class S>
struct CrossCurrencySwapTrade {
    S instrument;
    double domestic_notional = 1.0;
    double foreign_notional = 1.0;
    Date trade_date;
    Side side = Side::LongReceive;

    std::string identifier() const { return instrument.identifier(); }
};

template <class T>
using FixFloatCrossCurrencySwapTrade = CrossCurrencySwapTrade<FixFloatCrossCurrencySwap<T>>;
template <class T>
using FloatFloatCrossCurrencySwapTrade = CrossCurrencySwapTrade<FloatFloatCrossCurrencySwap<T>>;

}  // namespace marivel::instruments::rates::crosscurrencyswap
