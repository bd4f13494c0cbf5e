/*
 * Holds the Python-side arguments of three rate products as plain structs with no behaviour of
 * their own. Each struct's static describe hands a visitor the record name and then its fields,
 * one by one, as a name and a member pointer, so one visitor can serve all three without knowing
 * their members. Data then passes to build_trade, where the type of the terms struct picks the
 * overload and with it the engine trade returned. The terms and the trade arguments are taken by
 * const reference and stay unchanged.
 */
#pragma once
// CapFloor, CapletFloorlet and RateFutures: their terms and their one bridge, build_trade, into the engine
// trades on plain numbers. None of them gives XVA claims.
#include <optional>
#include <string>

#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/rates/capfloor.hpp"
#include "instruments/rates/capletfloorlet.hpp"
#include "instruments/rates/ratefutures.hpp"
#include "pricing/extension.hpp"
#include "time/date.hpp"
#include "time/enums.hpp"
#include "volatility/volatilityindexing.hpp"

namespace marivel::python::products::capfloor {

namespace engine = ::marivel::instruments::rates;

struct CapFloorTerms {
    std::string identifier;
    time::date::Date start_date;
    time::date::Date maturity_date;
    // The number members start at 0.0 so that a default-made struct holds no indeterminate value
    // before its fields are filled in.
    double strike = 0.0;
    double notional = 0.0;
    currencies::currency::Currency currency;
    indices::marketindex::MarketIndex market_index;
    engine::capfloor::CapFloorType cap_floor_type = engine::capfloor::CapFloorType::Cap;
    time::enums::Frequency frequency = time::enums::Frequency::Quarterly;

    // The quoted names are separate from the members: renaming a C++ member leaves the name a
    // visitor sees unchanged, while a new member stays unseen until it gets a line here.
    template <class V>
    static void describe(V& v) {
        using T = CapFloorTerms;
        v.record("CapFloor");
        v.field("identifier", &T::identifier);
        v.field("start_date", &T::start_date);
        v.field("maturity_date", &T::maturity_date);
        v.field("strike", &T::strike);
        v.field("notional", &T::notional);
        v.field("currency", &T::currency);
        v.field("market_index", &T::market_index);
        v.field("cap_floor_type", &T::cap_floor_type);
        v.field("frequency", &T::frequency);
    }
};

struct CapletFloorletTerms {
    std::string identifier;
    time::date::Date fixing_date;
    time::date::Date start_accrual_date;
    time::date::Date end_accrual_date;
    time::date::Date payment_date;
    // A Strike object, where CapFloorTerms has a bare double, so the two strike fields cannot be
    // swapped for one another.
    volatility::volatilityindexing::Strike strike;
    currencies::currency::Currency currency;
    indices::marketindex::MarketIndex market_index;
    engine::capletfloorlet::CapletFloorletType payoff_type = engine::capletfloorlet::CapletFloorletType::Caplet;

    template <class V>
    static void describe(V& v) {
        using T = CapletFloorletTerms;
        v.record("CapletFloorlet");
        v.field("identifier", &T::identifier);
        v.field("fixing_date", &T::fixing_date);
        v.field("start_accrual_date", &T::start_accrual_date);
        v.field("end_accrual_date", &T::end_accrual_date);
        v.field("payment_date", &T::payment_date);
        v.field("strike", &T::strike);
        v.field("currency", &T::currency);
        v.field("market_index", &T::market_index);
        v.field("payoff_type", &T::payoff_type);
    }
};

struct RateFuturesTerms {
    std::string identifier;
    time::date::Date start_date;
    time::date::Date end_date;
    double futures_price = 0.0;
    indices::marketindex::MarketIndex market_index;
    // Empty means that no size was given, which stays distinct from a size of 0.0.
    std::optional<double> contract_size;

    template <class V>
    static void describe(V& v) {
        using T = RateFuturesTerms;
        v.record("RateFutures");
        v.field("identifier", &T::identifier);
        v.field("start_date", &T::start_date);
        v.field("end_date", &T::end_date);
        v.field("futures_price", &T::futures_price);
        v.field("market_index", &T::market_index);
        v.field("contract_size", &T::contract_size);
    }
};

// A nanobind handle does not touch the reference count, so a caller that keeps one of these beyond
// the type's life must take its own reference.
nanobind::handle cap_type_object();
nanobind::handle caplet_type_object();
nanobind::handle futures_type_object();

// The engine trades (a builder's error raised; the caplet's cannot fail).
engine::capfloor::CapFloorTrade build_trade(const CapFloorTerms& terms, const pricing::extension::PyTrade& trade);
engine::capletfloorlet::CapletFloorletTrade build_trade(const CapletFloorletTerms& terms,
                                                        const pricing::extension::PyTrade& trade);
engine::ratefutures::RateFuturesTrade build_trade(const RateFuturesTerms& terms, const pricing::extension::PyTrade& trade);

}  // namespace marivel::python::products::capfloor
