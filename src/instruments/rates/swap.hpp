#pragma once
// The single-currency fixed-against-floating interest-rate swap.
#include <string>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "core/instrument.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/leg.hpp"
#include "instruments/positiontrade.hpp"

namespace marivel::instruments::rates::swap {

using cashflows::leg::Leg;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;

template <class T>
struct Swap {
    std::string identifier_;
    std::vector<Leg<T>> legs;  // the fixed leg, then the floating leg
    MarketIndex market_index;  // the floating leg's index
    Currency currency;

    // Stores its parts unchecked.
    static Swap new_(std::string identifier, Leg<T> fixed_leg, Leg<T> floating_leg, MarketIndex market_index,
                     Currency currency) {
        Swap s;
        s.identifier_ = std::move(identifier);
        s.legs.reserve(2);
        s.legs.push_back(std::move(fixed_leg));
        s.legs.push_back(std::move(floating_leg));
        s.market_index = std::move(market_index);
        s.currency = currency;
        return s;
    }

    std::string identifier() const { return identifier_; }
    const Leg<T>& fixed_leg() const { return legs[0]; }
    const Leg<T>& floating_leg() const { return legs[1]; }
};

static_assert(core::instrument::Instrument<Swap<double>>);

// The swap with its position; the legs already carry notional and sides.
template <class T>
using SwapTrade = positiontrade::PositionTrade<Swap<T>>;

}  // namespace marivel::instruments::rates::swap
