/*
 * Holds a basis swap as one plain value between its Python class and the engine. The terms struct
 * keeps what the Python constructor collected and can list its fields to a visitor; two functions
 * then turn it into a dual-number trade or into claims. Both need the trade beside the terms,
 * because the side, the trade date and a possible notional override come from there.
 */
#pragma once
// BasisSwap: the terms of a single-currency float-against-float swap and its bridges into the engine.
#include <optional>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/rates/basisswap.hpp"
#include "pricing/extension.hpp"
#include "time/date.hpp"
#include "time/enums.hpp"
#include "xva/contigentclaim.hpp"

namespace marivel::python::products::basisswap {

struct BasisSwapTerms {
    std::string identifier;
    time::date::Date start_date;
    time::date::Date maturity_date;
    double notional = 0.0;
    currencies::currency::Currency currency;
    indices::marketindex::MarketIndex pay_market_index;
    indices::marketindex::MarketIndex receive_market_index;
    // Empty means not given, which differs from 0.0: an empty spread is never passed to the
    // engine's maker.
    std::optional<double> pay_spread;
    std::optional<double> receive_spread;
    // These defaults are what a Python caller gets by leaving the frequencies out or passing None.
    time::enums::Frequency pay_leg_frequency = time::enums::Frequency::Quarterly;
    time::enums::Frequency receive_leg_frequency = time::enums::Frequency::Quarterly;

    // Pairs each member with its external name for whatever visitor is passed in. A member left
    // out here stays unseen by visitors, so extend this list together with the struct.
    template <class V>
    static void describe(V& v) {
        using T = BasisSwapTerms;
        v.record("BasisSwap");
        v.field("identifier", &T::identifier);
        v.field("start_date", &T::start_date);
        v.field("maturity_date", &T::maturity_date);
        v.field("notional", &T::notional);
        v.field("currency", &T::currency);
        v.field("pay_market_index", &T::pay_market_index);
        v.field("receive_market_index", &T::receive_market_index);
        v.field("pay_spread", &T::pay_spread);
        v.field("receive_spread", &T::receive_spread);
        v.field("pay_leg_frequency", &T::pay_leg_frequency);
        v.field("receive_leg_frequency", &T::receive_leg_frequency);
    }
};

nanobind::handle type_object();

// The engine trade for pricing (raises the builder's error).
::marivel::instruments::rates::basisswap::BasisSwapTrade<ad::dual::Dual> build_trade_dual(
    const BasisSwapTerms& terms, const pricing::extension::PyTrade& trade);
// The XVA claims of both legs on plain numbers, under the swap's identifier.
std::vector<::marivel::xva::contigentclaim::ContingentClaim> claims(const BasisSwapTerms& terms,
                                                                    const pricing::extension::PyTrade& trade);

}  // namespace marivel::python::products::basisswap
