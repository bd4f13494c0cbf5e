/*
 * Holds a swap of two floating legs as plain data, with each leg's role carried by its position in
 * the vector. new_ fills the positions and the accessors read them back, so the two must agree on
 * the order. The trade alias wraps the swap with its notional, trade date and side.
 */
#pragma once
// The single-currency swap of two floating legs on two rate indices.
#include <string>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "core/instrument.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/leg.hpp"
#include "instruments/positiontrade.hpp"

namespace marivel::instruments::rates::basisswap {

using cashflows::leg::Leg;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;

template <class T>
struct BasisSwap {
    std::string identifier_;
    std::vector<Leg<T>> legs;  // the pay leg, then the receive leg
    MarketIndex pay_market_index;
    MarketIndex receive_market_index;
    Currency currency;

    // Stores its parts unchecked.
    static BasisSwap new_(std::string identifier, Leg<T> pay_leg, Leg<T> receive_leg, MarketIndex pay_market_index,
                          MarketIndex receive_market_index, Currency currency) {
        BasisSwap s;
        s.identifier_ = std::move(identifier);
        // Room for both legs up front, so the second push_back does not reallocate and move the
        // first.
        s.legs.reserve(2);
        s.legs.push_back(std::move(pay_leg));
        s.legs.push_back(std::move(receive_leg));
        s.pay_market_index = std::move(pay_market_index);
        s.receive_market_index = std::move(receive_market_index);
        s.currency = currency;
        return s;
    }

    std::string identifier() const { return identifier_; }
    // Needs a swap filled by new_: a default-constructed one has no legs to index.
    const Leg<T>& pay_leg() const { return legs[0]; }
    const Leg<T>& receive_leg() const { return legs[1]; }
};

static_assert(core::instrument::Instrument<BasisSwap<double>>);

template <class T>
using BasisSwapTrade = positiontrade::PositionTrade<BasisSwap<T>>;

}  // namespace marivel::instruments::rates::basisswap
