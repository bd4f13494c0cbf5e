/*
 * Carries the contract terms of a swaption from the Python side to the engine. The struct holds
 * the values and lists them for a generic visitor, type_object gives the Python class that wraps
 * it, and build_trade_dual joins the terms with a PyTrade into a trade on dual numbers. The struct
 * checks nothing itself; the range and date rules are applied by the Python constructor.
 */
#pragma once
// EuropeanSwaption: the terms of a European option on a fixed/floating swap and its bridge into the engine.
#include <optional>
#include <string>

#include "ad/dual.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/rates/europeanswaption.hpp"
#include "pricing/extension.hpp"
#include "rates/compounding.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"

namespace marivel::python::products::europeanswaption {

struct EuropeanSwaptionTerms {
    using SwaptionType = ::marivel::instruments::rates::europeanswaption::SwaptionType;

    std::string identifier;
    time::date::Date expiry_date;
    time::date::Date maturity_date;
    // A fraction, not a percentage, if read with the default rate definition: 0.03 over 360 days
    // under Actual360 and simple compounding accrues 0.03.
    double strike = 0.0;
    double notional = 0.0;
    currencies::currency::Currency currency;
    indices::marketindex::MarketIndex market_index;
    // The defaults from here on are what a Python caller gets by passing None, so changing one
    // changes the contracts of callers who leave the argument out.
    SwaptionType swaption_type = SwaptionType::Payer;
    time::daycounter::DayCounter day_counter = time::daycounter::DayCounter::Actual360;
    rates::compounding::Compounding compounding = rates::compounding::Compounding::Simple;
    time::enums::Frequency rate_frequency = time::enums::Frequency::Annual;
    time::enums::Frequency fixed_leg_frequency = time::enums::Frequency::Annual;
    time::enums::Frequency floating_leg_frequency = time::enums::Frequency::Quarterly;
    // Empty means no calendar was chosen, and the builder is then not given one.
    std::optional<time::calendar::Calendar> calendar;

    // Works on member pointers, so it needs no instance. A new field must be added here as well,
    // or visitors will skip it.
    template <class V>
    static void describe(V& v) {
        v.record("EuropeanSwaption");
        v.field("identifier", &EuropeanSwaptionTerms::identifier);
        v.field("expiry_date", &EuropeanSwaptionTerms::expiry_date);
        v.field("maturity_date", &EuropeanSwaptionTerms::maturity_date);
        v.field("strike", &EuropeanSwaptionTerms::strike);
        v.field("notional", &EuropeanSwaptionTerms::notional);
        v.field("currency", &EuropeanSwaptionTerms::currency);
        v.field("market_index", &EuropeanSwaptionTerms::market_index);
        v.field("swaption_type", &EuropeanSwaptionTerms::swaption_type);
        v.field("day_counter", &EuropeanSwaptionTerms::day_counter);
        v.field("compounding", &EuropeanSwaptionTerms::compounding);
        v.field("rate_frequency", &EuropeanSwaptionTerms::rate_frequency);
        v.field("fixed_leg_frequency", &EuropeanSwaptionTerms::fixed_leg_frequency);
        v.field("floating_leg_frequency", &EuropeanSwaptionTerms::floating_leg_frequency);
        v.field("calendar", &EuropeanSwaptionTerms::calendar);
    }
};

nanobind::handle type_object();

// The engine trade for pricing: the swaption is built on a unit notional, the position carries the Trade's
// notional or the swaption's own (raises the builder's error).
::marivel::instruments::rates::europeanswaption::EuropeanSwaptionTrade<ad::dual::Dual> build_trade_dual(
    const EuropeanSwaptionTerms& terms, const pricing::extension::PyTrade& trade);

}  // namespace marivel::python::products::europeanswaption
