/*
 * Keeps the terms of two cross-currency swaps as plain value structs and declares the functions
 * that carry them into the engine. Terms and a PyTrade go in together: build_trade_dual gives a
 * trade on dual numbers for pricing, and claims gives a list of contingent claims on doubles. The
 * static describe templates list the fields for a generic visitor, so code that walks the terms
 * needs no list of its own. Nothing declared here holds shared state.
 */
#pragma once
// CrossCurrencySwap (float against float) and FixFloatCrossCurrencySwap: their terms and bridges into the
// engine. Both take the Trade's domestic and foreign notionals, never its single notional.
#include <optional>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/rates/crosscurrencyswap.hpp"
#include "pricing/extension.hpp"
#include "rates/compounding.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "xva/contigentclaim.hpp"

namespace marivel::python::products::crosscurrencyswap {

// Plain data with no checks of its own: a default-constructed object has zero notionals and
// spreads, so whoever fills it must set and validate them.
struct CrossCurrencySwapTerms {
    std::string identifier;
    time::date::Date start_date;
    time::date::Date maturity_date;
    double domestic_notional = 0.0;
    double foreign_notional = 0.0;
    currencies::currency::Currency domestic_currency;
    currencies::currency::Currency foreign_currency;
    indices::marketindex::MarketIndex domestic_market_index;
    indices::marketindex::MarketIndex foreign_market_index;
    // A plain double, so a spread nobody set cannot be told from an explicit 0.0. The fix-float
    // terms use an optional for theirs.
    double domestic_spread = 0.0;
    double foreign_spread = 0.0;
    time::enums::Frequency domestic_leg_frequency = time::enums::Frequency::Semiannual;
    time::enums::Frequency foreign_leg_frequency = time::enums::Frequency::Semiannual;

    // Hands the visitor pointers to members, not values, so no instance is needed and one visitor
    // can serve reading as well as writing. V must offer record and field. A member added to the
    // struct stays invisible to visitors until it is listed here too; the calls follow declaration
    // order.
    template <class V>
    static void describe(V& v) {
        using T = CrossCurrencySwapTerms;
        v.record("CrossCurrencySwap");
        v.field("identifier", &T::identifier);
        v.field("start_date", &T::start_date);
        v.field("maturity_date", &T::maturity_date);
        v.field("domestic_notional", &T::domestic_notional);
        v.field("foreign_notional", &T::foreign_notional);
        v.field("domestic_currency", &T::domestic_currency);
        v.field("foreign_currency", &T::foreign_currency);
        v.field("domestic_market_index", &T::domestic_market_index);
        v.field("foreign_market_index", &T::foreign_market_index);
        v.field("domestic_spread", &T::domestic_spread);
        v.field("foreign_spread", &T::foreign_spread);
        v.field("domestic_leg_frequency", &T::domestic_leg_frequency);
        v.field("foreign_leg_frequency", &T::foreign_leg_frequency);
    }
};

// One fixed rate and one floating index replace the pair of indices above, so the struct itself
// does not say which currency's leg is the fixed one.
struct FixFloatCrossCurrencySwapTerms {
    std::string identifier;
    time::date::Date start_date;
    time::date::Date maturity_date;
    double domestic_notional = 0.0;
    double foreign_notional = 0.0;
    double fixed_rate = 0.0;
    currencies::currency::Currency domestic_currency;
    currencies::currency::Currency foreign_currency;
    indices::marketindex::MarketIndex floating_index;
    // Empty means no spread was given, which stays distinct from a given spread of 0.0.
    std::optional<double> spread;
    // Day counter, compounding and rate frequency say how a quoted rate is read. With the
    // defaults, a rate of 0.04 over 90 days accrues 0.04 * 90 / 360 = 0.01; simple compounding
    // makes no use of the frequency.
    time::daycounter::DayCounter day_counter = time::daycounter::DayCounter::Actual360;
    rates::compounding::Compounding compounding = rates::compounding::Compounding::Simple;
    time::enums::Frequency rate_frequency = time::enums::Frequency::Semiannual;
    time::enums::Frequency domestic_leg_frequency = time::enums::Frequency::Semiannual;
    time::enums::Frequency foreign_leg_frequency = time::enums::Frequency::Semiannual;

    template <class V>
    static void describe(V& v) {
        using T = FixFloatCrossCurrencySwapTerms;
        v.record("FixFloatCrossCurrencySwap");
        v.field("identifier", &T::identifier);
        v.field("start_date", &T::start_date);
        v.field("maturity_date", &T::maturity_date);
        v.field("domestic_notional", &T::domestic_notional);
        v.field("foreign_notional", &T::foreign_notional);
        v.field("fixed_rate", &T::fixed_rate);
        v.field("domestic_currency", &T::domestic_currency);
        v.field("foreign_currency", &T::foreign_currency);
        v.field("floating_index", &T::floating_index);
        v.field("spread", &T::spread);
        v.field("day_counter", &T::day_counter);
        v.field("compounding", &T::compounding);
        v.field("rate_frequency", &T::rate_frequency);
        v.field("domestic_leg_frequency", &T::domestic_leg_frequency);
        v.field("foreign_leg_frequency", &T::foreign_leg_frequency);
    }
};

// The two handles need different names because neither takes an argument to overload on, whereas
// the functions below are told apart by their terms type.
nanobind::handle type_object();
nanobind::handle fix_float_type_object();

namespace engine = ::marivel::instruments::rates::crosscurrencyswap;
using Claims = std::vector<::marivel::xva::contigentclaim::ContingentClaim>;

// The engine trades for pricing (raise the builder's error).
engine::FloatFloatCrossCurrencySwapTrade<ad::dual::Dual> build_trade_dual(const CrossCurrencySwapTerms& terms,
                                                                          const pricing::extension::PyTrade& trade);
// The terms type alone picks the overload, since PyTrade is common to both, and the two return
// unrelated engine trade types.
engine::FixFloatCrossCurrencySwapTrade<ad::dual::Dual> build_trade_dual(const FixFloatCrossCurrencySwapTerms& terms,
                                                                        const pricing::extension::PyTrade& trade);
// The XVA claims of both legs on plain numbers, under the swap's identifier.
Claims claims(const CrossCurrencySwapTerms& terms, const pricing::extension::PyTrade& trade);
Claims claims(const FixFloatCrossCurrencySwapTerms& terms, const pricing::extension::PyTrade& trade);

}  // namespace marivel::python::products::crosscurrencyswap
