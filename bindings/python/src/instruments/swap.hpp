/*
 * Holds a swap's terms as plain engine values, apart from any Python object, and turns them into
 * what the engine works on. The terms are filled once by the Python constructor; a position's own
 * data, such as side, trade date and an overriding notional, comes separately from the PyTrade.
 * Both bridges combine the two in the same way and differ in number type and result.
 */
#pragma once
// Swap: the terms of a vanilla fixed-against-floating swap and its bridges into the engine.
#include <optional>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/rates/swap.hpp"
#include "pricing/extension.hpp"
#include "rates/compounding.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "xva/contigentclaim.hpp"

namespace marivel::python::products::swap {

// A new term has to be added by hand in several places: here, in describe, and in the constructor,
// getters and build_trade of the source file.
struct SwapTerms {
    std::string identifier;
    time::date::Date start_date;
    time::date::Date maturity_date;
    double notional = 0.0;
    double fixed_rate = 0.0;
    currencies::currency::Currency currency;
    indices::marketindex::MarketIndex market_index;
    // Empty is kept distinct from 0: the builder is told of a spread only when one is set.
    std::optional<double> spread;
    time::daycounter::DayCounter day_counter = time::daycounter::DayCounter::Actual360;
    rates::compounding::Compounding compounding = rates::compounding::Compounding::Simple;
    // Belongs to the rate definition, with the day counter and compounding, and is independent of
    // the leg frequencies. Passing only an annual rate_frequency leaves both legs semiannual.
    time::enums::Frequency rate_frequency = time::enums::Frequency::Semiannual;
    time::enums::Frequency fixed_leg_frequency = time::enums::Frequency::Semiannual;
    time::enums::Frequency floating_leg_frequency = time::enums::Frequency::Semiannual;

    // Hands the record name and each member pointer to a visitor, in declaration order, so generic
    // code can walk the terms without knowing the struct.
    template <class V>
    static void describe(V& v) {
        v.record("Swap");
        v.field("identifier", &SwapTerms::identifier);
        v.field("start_date", &SwapTerms::start_date);
        v.field("maturity_date", &SwapTerms::maturity_date);
        v.field("notional", &SwapTerms::notional);
        v.field("fixed_rate", &SwapTerms::fixed_rate);
        v.field("currency", &SwapTerms::currency);
        v.field("market_index", &SwapTerms::market_index);
        v.field("spread", &SwapTerms::spread);
        v.field("day_counter", &SwapTerms::day_counter);
        v.field("compounding", &SwapTerms::compounding);
        v.field("rate_frequency", &SwapTerms::rate_frequency);
        v.field("fixed_leg_frequency", &SwapTerms::fixed_leg_frequency);
        v.field("floating_leg_frequency", &SwapTerms::floating_leg_frequency);
    }
};

nanobind::handle type_object();

// The engine trade for pricing (raises the builder's error).
::marivel::instruments::rates::swap::SwapTrade<ad::dual::Dual> build_trade_dual(const SwapTerms& terms,
                                                                                  const pricing::extension::PyTrade& trade);
// The XVA claims of the position on plain numbers (raises the builder's or the conversion's error).
std::vector<::marivel::xva::contigentclaim::ContingentClaim> claims(const SwapTerms& terms, const pricing::extension::PyTrade& trade);

}  // namespace marivel::python::products::swap
