/*
 * Builds the inputs of a PricingContext as small free functions, each returning a fresh object by
 * value, so a test can alter one piece and leave the rest. The strings from caplet and swaption
 * serve twice: quote_store parses them into quotes, and the surface and cube configurations list
 * the same strings, so both sides have to come from the same helper. full_context joins the pieces
 * but does not initialise the result; the caller runs initialize before reading what was built.
 * Quotes, fixings and curve nodes are all dated from kRef.
 */
#pragma once
// A small market for the pricing context: a supplied SOFR curve, ACME CDS quotes, SOFR caplet and swaption
// volatilities, a Hull-White simulation on SOFR, fixings and FX rates.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pricingcontext.hpp"
#include "date_literals.hpp"
#include "quotes/quotestore.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "utils/serialization/serialization.hpp"

namespace marivel::testing::context {

using ad::dual::Dual;
using core::elements::curveelement::DiscountCurveElement;
using core::marketdatahandling::constructedelementstore::ConstructedElementStore;
using core::pricingcontext::PricingContext;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using quotes::quote::Quote;
using quotes::quote::QuoteDetails;
using quotes::quote::QuoteInstrument;
using time::date::Date;
using time::period::Period;

inline const Date kRef = D("2025-01-02");
inline const MarketIndex kAcme = MarketIndex::credit("ACME");

// A continuously compounded flat curve on yearly nodes out to 30 years.
inline DiscountCurveElement flat_curve(const MarketIndex& index, double rate) {
    using DF = rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<Dual>;
    std::vector<Date> dates;
    std::vector<Dual> dfs;
    // Gives 31 nodes; the first is kRef itself, where the discount factor is exp(0) = 1.
    for (int y = 0; y <= 30; ++y) {
        dates.push_back(kRef.add_months(12 * y));
        // Time is actual days over 365, matching the Actual365 counter below, so log-linear
        // interpolation keeps the rate flat between nodes. At 3% the node of 2026-01-02, 365 days
        // out, holds exp(-0.03), about 0.9704.
        dfs.push_back(Dual::constant(std::exp(-rate * (dates.back() - kRef) / 365.0)));
    }
    auto c = DF::new_(dates, dfs, time::daycounter::DayCounter::Actual365,
                      math::interpolation::interpolator::Interpolator::LogLinear, true);
    return DiscountCurveElement(index, std::make_unique<DF>(std::move(c).value()));
}

inline Quote parsed(const std::string& id, double mid) {
    auto d = QuoteDetails::parse(id, '_');
    Quote q;
    // An id that does not parse raises no failure here: the quote keeps default details and still
    // gets its mid.
    if (d) q.details = *d;
    q.levels.mid = mid;
    return q;
}

// The id is not parsed, so the tenor comes from `years` alone and has to agree with the id by
// hand, as CDS_ACME_5Y does with 5.
inline Quote cds(const std::string& id, int years, double spread) {
    Quote q;
    q.details.identifier = id;
    q.details.instrument = QuoteInstrument::Cds;
    q.details.tenor = Period(years, time::enums::TimeUnit::Years);
    q.levels.mid = spread;
    return q;
}

// The underscore is the separator handed to QuoteDetails::parse, so `expiry` must not contain one.
inline std::string caplet(const std::string& expiry) {
    return "capletfloorlet_USD_SOFR_3M_" + expiry + "_Absolute_0.03_Straddle_Black";
}
inline std::string swaption(const std::string& expiry, const std::string& tenor) {
    return "swaption_USD_SOFR_" + expiry + "_" + tenor + "_Absolute_0.02_Black";
}

inline quotes::quotestore::QuoteStore quote_store() {
    quotes::quotestore::QuoteStore s(kRef);
    s.add_quote(parsed(caplet("1Y"), 0.25));
    s.add_quote(parsed(caplet("2Y"), 0.23));
    s.add_quote(parsed(swaption("1Y", "5Y"), 0.21));
    s.add_quote(parsed(swaption("2Y", "10Y"), 0.19));
    s.add_quote(cds("CDS_ACME_1Y", 1, 0.005));
    s.add_quote(cds("CDS_ACME_5Y", 5, 0.011));
    return s;
}

template <class T>
T read(const char* text) {
    auto r = utils::serialization::from_json<T>(nlohmann::json::parse(text));
    // Only a conversion error arrives here, since nlohmann's parse throws on malformed JSON.
    // ADD_FAILURE is used because a fatal assertion cannot return from a function with a value;
    // the test is marked failed and goes on with a default T.
    if (!r) ADD_FAILURE() << text << ": " << r.error().message();
    return r ? *r : T{};
}

inline rates::bootstrapping::creditcurveconfiguration::CreditCurveConfiguration credit(
    std::vector<std::string> quotes = {"CDS_ACME_1Y", "CDS_ACME_5Y"}) {
    rates::bootstrapping::creditcurveconfiguration::CreditCurveConfiguration c;
    c.market_index = kAcme;
    c.currency = Currency::USD;
    c.discount_index = MarketIndex::SOFR;
    c.recovery = 0.4;
    c.quotes = std::move(quotes);
    return c;
}

inline volatility::volatilitysurfaceconfiguration::VolatilitySurfaceConfiguration surface(
    std::vector<std::string> quotes = {caplet("1Y"), caplet("2Y")}) {
    volatility::volatilitysurfaceconfiguration::VolatilitySurfaceConfiguration c;
    c.market_index = MarketIndex::SOFR;
    c.quotes = std::move(quotes);
    return c;
}

inline volatility::volatilitycubeconfiguration::VolatilityCubeConfiguration cube(
    std::vector<std::string> quotes = {swaption("1Y", "5Y"), swaption("2Y", "10Y")}) {
    volatility::volatilitycubeconfiguration::VolatilityCubeConfiguration c;
    c.market_index = MarketIndex::SOFR;
    c.quotes = std::move(quotes);
    return c;
}

// `index` is spliced in as raw JSON, so a plain name has to bring its own quotation marks:
// R"("ESTR")" gives "market_index": "ESTR".
inline models::modelconfiguration::SimulationConfiguration simulation(const char* index = R"("SOFR")") {
    const std::string text = std::string(R"({"market_index": )") + index +
                             R"(, "model": {"HullWhite": {"alpha": 0.05, "parameter_source": {"Fixed": {"sigma": 0.01}}}},
                                 "horizon": "6M", "n_paths": 4})";
    return read<models::modelconfiguration::SimulationConfiguration>(text.c_str());
}

inline ConstructedElementStore supplied() {
    ConstructedElementStore s;
    s.discount_curves.insert_or_assign(MarketIndex::SOFR, flat_curve(MarketIndex::SOFR, 0.03));
    return s;
}

inline quotes::fixingstore::FixingStore fixings() {
    quotes::fixingstore::FixingStore f;
    // Both fixings lie before the reference date, on 2025-01-01 and 2024-12-31; none is stored for
    // kRef itself.
    EXPECT_TRUE(f.add_fixing(MarketIndex::SOFR, kRef - 1, 0.043).ok());
    EXPECT_TRUE(f.add_fixing(MarketIndex::SOFR, kRef - 2, 0.044).ok());
    return f;
}

// No GBP/USD rate is stored; taken through EUR it would be 1.2 * 1.1 = 1.32.
inline quotes::fxstore::FxStore fx() {
    quotes::fxstore::FxStore s;
    (void)s.add_fx_rate(Currency::EUR, Currency::USD, Dual::constant(1.1));
    (void)s.add_fx_rate(Currency::GBP, Currency::EUR, Dual::constant(1.2));
    return s;
}

// Everything configured except interest-rate curves (the SOFR curve is supplied).
inline PricingContext full_context() {
    // No curve configuration is given, so the SOFR curve that the credit curve discounts on comes
    // from supplied() alone.
    return PricingContext::new_()
        .with_quote_store(quote_store())
        .with_fixing_store(fixings())
        .with_fx_store(fx())
        .with_credit_curve_configurations({credit()})
        .with_volatility_surface_configurations({surface()})
        .with_volatility_cube_configurations({cube()})
        .with_simulation_configurations({simulation()})
        .with_constructed_elements(supplied());
}

}  // namespace marivel::testing::context
