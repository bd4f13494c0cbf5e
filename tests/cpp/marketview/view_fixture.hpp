/*
 * Builds the inputs of a small test market: a quote store, the curve, credit, surface and
 * simulation configurations, and requests for the elements they describe. Quote values go into the
 * store, while the configurations refer to quotes by identifier, so the two sides are joined by
 * equal strings. The rate tables and caplet() feed both sides and keep those strings in step; the
 * CDS identifiers are written out once in quote_store() and again as the default of credit().
 * context() puts the parts together, and everything() must be kept in line with what it
 * configures.
 */
#pragma once
// A small EUR market for the market view: ESTR from overnight swaps, EURIBOR 6M swaps discounted on ESTR, a
// credit curve on ESTR, a caplet surface and a Hull-White simulation on ESTR calibrated to it; EUR collateral at ESTR.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/marketdatahandling/marketview.hpp"
#include "core/pricingcontext.hpp"
#include "date_literals.hpp"
#include "quotes/quotestore.hpp"
#include "utils/serialization/serialization.hpp"

namespace marivel::testing::view {

using core::marketdatahandling::marketdata::MarketDataRequest;
using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using core::pricingcontext::PricingContext;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using quotes::quote::Quote;
using Kind = ConstructedElementRequest::Kind;

inline const time::date::Date kRef = D("2025-01-02");
inline const MarketIndex kEstr = MarketIndex::ESTR;
inline const MarketIndex kEur6m = MarketIndex::EURIBOR6m;
inline const MarketIndex kAcme = MarketIndex::credit("ACME");

// Read twice: quote_store() takes identifier and value, curve() takes the identifiers alone. A row
// added here therefore reaches both the store and the curve.
inline const std::vector<std::pair<std::string, double>> kEstrQuotes = {
    {"OIS_EUR_ESTR_1Y", 0.0268}, {"OIS_EUR_ESTR_2Y", 0.0251}, {"OIS_EUR_ESTR_5Y", 0.0249}};
inline const std::vector<std::pair<std::string, double>> kEurQuotes = {{"Swap_EUR_EURIBOR6M_2Y", 0.0279},
                                                                       {"Swap_EUR_EURIBOR6M_5Y", 0.0273}};
// The expiry is the one part that varies: caplet("1Y") gives
// capletfloorlet_EUR_EURIBOR6M_6M_1Y_Absolute_0.03_Straddle_Black. quote_store() and surface()
// must both go through here, or the surface would name quotes the store does not hold.
inline std::string caplet(const std::string& expiry) {
    return "capletfloorlet_EUR_EURIBOR6M_6M_" + expiry + "_Absolute_0.03_Straddle_Black";
}

// The check is an EXPECT because ASSERT needs a function returning void. A bad identifier marks
// the test as failed and still yields a quote, with default details and the given mid.
inline Quote parsed(const std::string& id, double mid) {
    auto d = quotes::quote::QuoteDetails::parse(id, '_');
    EXPECT_TRUE(d.ok()) << id << ": " << d.error().to_string();
    Quote q;
    if (d) q.details = *d;
    q.levels.mid = mid;
    return q;
}

// A credit quote as the grammar reads it (an archive refuses details its identifier does not give).
inline Quote cds(const std::string& id, int years, double spread) {
    Quote q = parsed(id, spread);
    // years does not set the tenor; it states what the identifier must parse to, so
    // CDS_ACME_EUR_5Y has to come with 5.
    EXPECT_EQ(q.details.tenor, time::period::Period(years, time::enums::TimeUnit::Years)) << id;
    return q;
}

inline quotes::quotestore::QuoteStore quote_store() {
    quotes::quotestore::QuoteStore s(kRef);
    for (const auto& [id, v] : kEstrQuotes) s.add_quote(parsed(id, v));
    for (const auto& [id, v] : kEurQuotes) s.add_quote(parsed(id, v));
    s.add_quote(cds("CDS_ACME_EUR_1Y", 1, 0.005));
    s.add_quote(cds("CDS_ACME_EUR_5Y", 5, 0.011));
    s.add_quote(parsed(caplet("1Y"), 0.25));
    s.add_quote(parsed(caplet("2Y"), 0.23));
    return s;
}

// Copies the identifiers and drops the values, which the curve can get only through the store.
inline rates::bootstrapping::curveconfiguration::CurveConfiguration curve(
    const MarketIndex& index, const std::vector<std::pair<std::string, double>>& quotes) {
    rates::bootstrapping::curveconfiguration::CurveConfiguration c;
    c.market_index = index;
    for (const auto& q : quotes) c.quotes.push_back(q.first);
    return c;
}

// A test can pass its own identifiers to build a credit curve on a different quote list; index,
// currency, discounting and recovery stay as set here.
inline rates::bootstrapping::creditcurveconfiguration::CreditCurveConfiguration credit(
    std::vector<std::string> quotes = {"CDS_ACME_EUR_1Y", "CDS_ACME_EUR_5Y"}) {
    rates::bootstrapping::creditcurveconfiguration::CreditCurveConfiguration c;
    c.market_index = kAcme;
    c.currency = Currency::EUR;
    c.discount_index = kEstr;
    c.recovery = 0.4;
    c.quotes = std::move(quotes);
    return c;
}

inline volatility::volatilitysurfaceconfiguration::VolatilitySurfaceConfiguration surface() {
    volatility::volatilitysurfaceconfiguration::VolatilitySurfaceConfiguration c;
    c.market_index = kEur6m;
    c.quotes = {caplet("1Y"), caplet("2Y")};
    return c;
}

inline models::modelconfiguration::SimulationConfiguration simulation_from(const char* json) {
    // Malformed JSON makes parse throw. Well-formed JSON that the reader refuses fails the
    // expectation and gives a default configuration instead.
    auto r = utils::serialization::from_json<models::modelconfiguration::SimulationConfiguration>(nlohmann::json::parse(json));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r ? *r : models::modelconfiguration::SimulationConfiguration{};
}

// Hull-White on ESTR, its sigma calibrated to the caplets of the EURIBOR 6M surface.
inline models::modelconfiguration::SimulationConfiguration simulation() {
    // The Surface source names EURIBOR6m, the index set in surface(). Changing either one alone
    // would leave the calibration without its configured surface.
    return simulation_from(R"({"market_index": "ESTR", "horizon": "6M", "n_paths": 4, "model": {"HullWhite": {"alpha": 0.05,
        "parameter_source": {"Calibrated": {"source": {"Surface": {"market_index": "EURIBOR6m"}}}}}}})");
}

// Hull-White on ESTR with a fixed sigma: reads no surface.
inline models::modelconfiguration::SimulationConfiguration fixed_simulation() {
    return simulation_from(R"({"market_index": "ESTR", "horizon": "6M", "n_paths": 4,
        "model": {"HullWhite": {"alpha": 0.05, "parameter_source": {"Fixed": {"sigma": 0.01}}}}})");
}

inline PricingContext context() {
    return PricingContext::new_()
        .with_quote_store(quote_store())
        .with_curve_configurations({curve(kEstr, kEstrQuotes), curve(kEur6m, kEurQuotes)})
        .with_credit_curve_configurations({credit()})
        .with_volatility_surface_configurations({surface()})
        .with_simulation_configurations({simulation()})
        .with_base_index(kEstr)
        .with_base_currency(Currency::EUR);
}

inline MarketDataRequest request(std::vector<ConstructedElementRequest> elements) {
    return MarketDataRequest{}.with_constructed_elements_request(std::move(elements));
}

// Every configured element of the fixture.
inline MarketDataRequest everything() {
    // An element is identified by kind and index together: EURIBOR 6M appears both as a discount
    // curve and as a volatility surface, ESTR both as a curve and as a simulation.
    return request({{Kind::DiscountCurve, kEstr},
                    {Kind::DiscountCurve, kEur6m},
                    {Kind::CreditCurve, kAcme},
                    {Kind::VolatilitySurface, kEur6m},
                    {Kind::Simulation, kEstr}});
}

}  // namespace marivel::testing::view
