/*
 * Holds the contract terms of two single-leg products as plain structs and declares the steps that
 * turn them into engine objects. The Python constructors fill a terms struct, which is later
 * paired with a PyTrade: build_trade_dual makes a trade on dual numbers for pricing, and claims
 * makes XVA claims on doubles from the same pair. In both paths the trade's notional wins over the
 * one in the terms. The type functions give the Python class for each struct and register it on
 * first use.
 */
#pragma once
// FloatingRateNote and FixedRateDeposit: their terms and bridges into the engine. Neither needs a pricing
// anchor; both hand the Trade's side to the engine builder.
#include <optional>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/makeleg.hpp"
#include "instruments/fixedincome/fixedratedeposit.hpp"
#include "instruments/fixedincome/floatingratenote.hpp"
#include "pricing/extension.hpp"
#include "rates/compounding.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "xva/contigentclaim.hpp"

namespace marivel::python::products::floatingratenote {

// The member initialisers double as the Python defaults: the constructor leaves a field alone when
// its optional argument is None.
struct FloatingRateNoteTerms {
    std::string identifier;
    time::date::Date start_date;
    time::date::Date maturity_date;
    // A fallback, used when the trade gives no notional of its own.
    double notional = 0.0;
    double spread = 0.0;
    currencies::currency::Currency currency;
    indices::marketindex::MarketIndex forward_index;
    time::enums::Frequency payment_frequency = time::enums::Frequency::Quarterly;
    ::marivel::instruments::cashflows::makeleg::PaymentStructure payment_structure =
        ::marivel::instruments::cashflows::makeleg::PaymentStructure::Bullet;

    // Passes a visitor the record name and then pairs of field name and member pointer. It is
    // static and needs no instance, so a visitor can apply the pointers to whichever object it
    // holds. The names match the Python constructor's keywords.
    template <class V>
    static void describe(V& v) {
        using T = FloatingRateNoteTerms;
        v.record("FloatingRateNote");
        v.field("identifier", &T::identifier);
        v.field("start_date", &T::start_date);
        v.field("maturity_date", &T::maturity_date);
        v.field("notional", &T::notional);
        v.field("spread", &T::spread);
        v.field("currency", &T::currency);
        v.field("forward_index", &T::forward_index);
        v.field("payment_frequency", &T::payment_frequency);
        v.field("payment_structure", &T::payment_structure);
    }
};

struct FixedRateDepositTerms {
    std::string identifier;
    time::date::Date start_date;
    time::date::Date maturity_date;
    // As in the note, read only when the trade has no notional.
    double notional = 0.0;
    double rate = 0.0;
    currencies::currency::Currency currency;
    // Empty means that no discount index is handed to the engine builder.
    std::optional<indices::marketindex::MarketIndex> discount_index;
    // Day counter, compounding and rate frequency travel together: build_deposit passes them as
    // one rate definition that says how rate is to be read.
    time::daycounter::DayCounter day_counter = time::daycounter::DayCounter::Actual360;
    rates::compounding::Compounding compounding = rates::compounding::Compounding::Simple;
    time::enums::Frequency rate_frequency = time::enums::Frequency::Annual;

    // Same visitor protocol as the note's describe; a new field needs a line here as well as a
    // getter and a constructor argument.
    template <class V>
    static void describe(V& v) {
        using T = FixedRateDepositTerms;
        v.record("FixedRateDeposit");
        v.field("identifier", &T::identifier);
        v.field("start_date", &T::start_date);
        v.field("maturity_date", &T::maturity_date);
        v.field("notional", &T::notional);
        v.field("rate", &T::rate);
        v.field("currency", &T::currency);
        v.field("discount_index", &T::discount_index);
        v.field("day_counter", &T::day_counter);
        v.field("compounding", &T::compounding);
        v.field("rate_frequency", &T::rate_frequency);
    }
};

// Both return the same handle on every successful call, so they can serve as the class's identity
// in the registration and dispatch rows.
nanobind::handle note_type_object();
nanobind::handle deposit_type_object();

using Claims = std::vector<::marivel::xva::contigentclaim::ContingentClaim>;

// The engine trades for pricing (raise the builder's error).
::marivel::instruments::fixedincome::floatingratenote::FloatingRateNoteTrade<ad::dual::Dual> build_trade_dual(
    const FloatingRateNoteTerms& terms, const pricing::extension::PyTrade& trade);
::marivel::instruments::fixedincome::fixedratedeposit::FixedRateDepositTrade<ad::dual::Dual> build_trade_dual(
    const FixedRateDepositTerms& terms, const pricing::extension::PyTrade& trade);
// The XVA claims of the product's one leg on plain numbers, under its identifier.
Claims claims(const FloatingRateNoteTerms& terms, const pricing::extension::PyTrade& trade);
Claims claims(const FixedRateDepositTerms& terms, const pricing::extension::PyTrade& trade);

}  // namespace marivel::python::products::floatingratenote
