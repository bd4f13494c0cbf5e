// The pricing context over bootstrapped curves: ESTR from overnight-index swaps and EURIBOR 6M on ESTR,
// with a credit curve, a surface and a Hull-White simulation built on top.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context_fixture.hpp"
#include "pricing/support.hpp"

namespace contextcurves_test {

namespace {

using namespace marivel;
using namespace marivel::testing::context;
using core::marketdatahandling::marketdata::MarketDataRequest;
using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using rates::bootstrapping::curveconfiguration::CurveConfiguration;
using K = ConstructedElementRequest::Kind;

struct Quoted {
    const char* id;
    double rate;
};
const std::vector<Quoted> kEstrQuotes = {
    {"OIS_EUR_ESTR_3M", 0.0290}, {"OIS_EUR_ESTR_6M", 0.0281}, {"OIS_EUR_ESTR_1Y", 0.0268},
    {"OIS_EUR_ESTR_2Y", 0.0251}, {"OIS_EUR_ESTR_3Y", 0.0246}, {"OIS_EUR_ESTR_5Y", 0.0249},
    {"OIS_EUR_ESTR_10Y", 0.0262},
};
const std::vector<Quoted> kEurQuotes = {
    {"Swap_EUR_EURIBOR6M_2Y", 0.0279}, {"Swap_EUR_EURIBOR6M_3Y", 0.0272}, {"Swap_EUR_EURIBOR6M_5Y", 0.0273},
    {"Swap_EUR_EURIBOR6M_7Y", 0.0278}, {"Swap_EUR_EURIBOR6M_10Y", 0.0285},
};

// The store starts from quote_store(), so the CDS and caplet quotes needed by the credit curve and
// the surface sit beside the swaps. Members stay open to change: a test that alters a
// configuration does so before it calls context().
struct TwoCurves {
    quotes::quotestore::QuoteStore store = quote_store();
    CurveConfiguration estr, eur;
    TwoCurves() {
        estr.market_index = MarketIndex::ESTR;
        eur.market_index = MarketIndex::EURIBOR6m;
        // Each id goes to two places, the store with its rate and the configuration by name; an id
        // in the configuration alone makes the bootstrap fail.
        for (const auto& q : kEstrQuotes) {
            store.add_quote(parsed(q.id, q.rate));
            estr.quotes.push_back(q.id);
        }
        for (const auto& q : kEurQuotes) {
            store.add_quote(parsed(q.id, q.rate));
            eur.quotes.push_back(q.id);
        }
    }
    // EUR collateral at ESTR; the credit curve, surface and simulation sit on ESTR.
    PricingContext context() const {
        // credit() discounts on SOFR in USD, and no SOFR curve is built or supplied here, so index
        // and currency are both moved before use.
        auto c = credit();
        c.discount_index = MarketIndex::ESTR;
        c.currency = Currency::EUR;
        // `eur` is listed ahead of `estr` although it is built on ESTR, so the bootstrapper has to
        // find the building order itself and cannot lean on the listing.
        return PricingContext::new_()
            .with_quote_store(store)
            .with_fixing_store(fixings())
            .with_curve_configurations({eur, estr})
            .with_credit_curve_configurations({c})
            .with_volatility_surface_configurations({surface()})
            .with_simulation_configurations({simulation(R"("ESTR")")})
            .with_csa_policy({MarketIndex::ESTR, Currency::EUR});
    }
};

using pricing_support::text;

}  // namespace

TEST(PricingContextCurves, InitialiseBootstrapsAndBuildsOnTheCurves) {
    TwoCurves m;
    auto c = m.context();
    ASSERT_EQ(text(c.initialize()), "ok");
    // A reference into the context, so `c` has to outlive it.
    const auto& w = c.constructed_elements();
    // Configuration order, whatever order the bootstrapper built them in.
    std::vector<std::string> order;
    for (const auto& [index, e] : w.discount_curves) order.push_back(index.to_string());
    EXPECT_EQ(order, (std::vector<std::string>{"EURIBOR6m", "ESTR"}));
    EXPECT_EQ(w.credit_curves.size(), 1u);
    EXPECT_EQ(w.simulations.size(), 1u);
    {
        // The block ends the borrow of the cache before the context is asked to resolve a request.
        auto cached = c.cache().borrow();
        EXPECT_EQ(cached->bootstrapped_curves.size(), 2u);
        EXPECT_EQ(cached->curve_shocked.size(), 2u);
        EXPECT_FALSE(cached->curve_shocked.at(MarketIndex::ESTR));
    }
    // Curve labels are the quotes they were bootstrapped from.
    auto labels = w.discount_curves.at(MarketIndex::ESTR).curve()->pillar_labels();
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(labels.has_value());
    EXPECT_FALSE(labels->empty());
    // Answers share the working store's curves.
    auto a = c.resolve_request(MarketDataRequest{}.with_constructed_elements_request(
                                   {{K::DiscountCurve, MarketIndex::EURIBOR6m}, {K::Simulation, MarketIndex::ESTR}}),
                               w, c.quote_store());
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    EXPECT_TRUE(a->elements.discount_curves.at(MarketIndex::EURIBOR6m)
                    .shares_curve_with(w.discount_curves.at(MarketIndex::EURIBOR6m)));
}

TEST(PricingContextCurves, AConfiguredCurveReplacesASuppliedOne) {
    TwoCurves m;
    ConstructedElementStore s;
    // A 50% rate is far from the quotes, so the value of the curve shows which source it came
    // from.
    s.discount_curves.insert_or_assign(MarketIndex::ESTR, flat_curve(MarketIndex::ESTR, 0.5));
    auto c = m.context().with_constructed_elements(s);
    ASSERT_EQ(text(c.initialize()), "ok");
    const auto& estr = c.constructed_elements().discount_curves.at(MarketIndex::ESTR);
    EXPECT_FALSE(estr.shares_curve_with(s.discount_curves.at(MarketIndex::ESTR)));
    // One year out the supplied curve would give exp(-0.5), about 0.61, while the 1Y quote of
    // 2.68% gives about 0.97; the bound of 0.95 separates them.
    const double df = estr.curve()->discount_factor(kRef + 365)->value();
    EXPECT_GT(df, 0.95);  // about 2.7%, not the supplied 50%
    // Only the working store is overwritten; the supplied elements still hold the curve they were
    // given.
    EXPECT_TRUE(c.supplied_elements().discount_curves.at(MarketIndex::ESTR).shares_curve_with(
        s.discount_curves.at(MarketIndex::ESTR)));
}

TEST(PricingContextCurves, ABootstrapFailureNamesItsStep) {
    TwoCurves m;
    // Added before context() is called, so that the configuration handed over includes it.
    m.eur.quotes.push_back("Swap_EUR_EURIBOR6M_30Y");  // no such quote
    auto c = m.context();
    auto st = c.initialize();
    ASSERT_FALSE(st.ok());
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(st.error().to_string().rfind("bootstrapping discount curves: ", 0), 0u) << st.error().to_string();
    // A failure leaves nothing half built: neither the working store nor the cache holds a curve,
    // not even ESTR, whose own quotes are all present.
    EXPECT_TRUE(c.constructed_elements().discount_curves.empty());
    EXPECT_TRUE(c.cache().borrow()->elements.discount_curves.empty());
}

}  // namespace contextcurves_test
