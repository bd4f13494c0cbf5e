/*
 * Checks how a curve configuration is resolved against a quote store, and what is then built from
 * the result. Small helpers make a store on one reference date and a configuration listing quote
 * identifiers; resolve() then writes into the configuration either a quoted curve, for discount
 * factors and zero rates, or calibration instruments sorted by pillar date. That written state is
 * what QuotedCurve::construct, dependencies() and dependency_order() read, so the tests resolve
 * first, apart from those that expect the unresolved error. Errors are compared as whole strings,
 * with their contexts in front of the root error, so a change of wording in the library shows up
 * here.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "ad/scalar.hpp"
#include "ad/tape.hpp"
#include "date_literals.hpp"
#include "quotes/calibrationinstrumenttype.hpp"
#include "instruments/cashflows/floatingratecoupon.hpp"
#include "quotes/quotestore.hpp"
#include "rates/bootstrapping/bootstraputils.hpp"
#include "rates/bootstrapping/curveconfiguration.hpp"
#include "rates/bootstrapping/quotedcurve.hpp"

namespace resolution_test {

using namespace marivel;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using marivel::testing::D;
using quotes::quote::Level;
using quotes::quote::Quote;
using quotes::quotestore::QuoteStore;
using rates::bootstrapping::bootstrapdiscountpolicy::BootstrapDiscountPolicy;
using rates::bootstrapping::bootstraputils::dependency_order;
using rates::bootstrapping::curveconfiguration::CurveConfiguration;
using rates::bootstrapping::quotedcurve::QuotedCurve;

namespace {

// Reference date of the stores made by store(). Tenors count from it, so 1Y gives 2025-06-03 and
// 2Y gives 2026-06-03; identifiers that spell out a date, such as 2024-06-04, are chosen relative
// to it, and moving it would break those expectations.
const auto kRef = D("2024-06-03");

// An empty mid still puts the quote in the store. Resolution then finds the identifier and fails
// later, when it reads the level, which gives a different error from an identifier the store does
// not hold.
struct Q {
    const char* id;
    std::optional<double> mid;
};

// Identifiers go through the library's own parser, so a test row uses the same spelling as a real
// quote. The other two levels are left empty, which is why tests on such a store resolve at
// Level::Mid.
QuoteStore store(const std::vector<Q>& quotes) {
    QuoteStore s(kRef);
    for (const auto& q : quotes) {
        auto d = quotes::quote::QuoteDetails::parse(q.id);
        EXPECT_TRUE(d.ok()) << q.id << ": " << d.error().to_string();
        s.add_quote(Quote{*d, quotes::quote::QuoteLevels{q.mid, std::nullopt, std::nullopt}});
    }
    return s;
}

// Fields not set here keep their defaults, which some tests depend on, such as the Actual360 day
// counter for zero rates. The result is unresolved until resolve() has run on it.
CurveConfiguration config(MarketIndex index, std::vector<std::string> ids) {
    CurveConfiguration c;
    c.market_index = std::move(index);
    c.quotes = std::move(ids);
    return c;
}

// The resolution's error text, or "ok".
std::string resolve_error(CurveConfiguration& c, const QuoteStore& s, Level level = Level::Mid) {
    auto r = c.resolve(s, level, std::nullopt);
    return r ? "ok" : r.error().to_string();
}

// USD collateral discounted on SOFR. Under this policy USD cashflows are discounted on SOFR, and
// EUR cashflows on COLL:EUR/USD.
const BootstrapDiscountPolicy kPolicy = BootstrapDiscountPolicy::new_(MarketIndex::SOFR, Currency::USD);

}  // namespace

// One store holds both good and bad direct quotes, and a row picks the identifiers that trigger a
// single check. The expected text therefore also fixes which check answers first when a set of
// quotes could be refused for more than one reason.
TEST(QuotedCurve, FamilyIndexAndValueChecks) {
    // The two factors just above 1 separate the reference-date rule from the ordinary one. On
    // 2024-06-03 an excess of 5e-13 is accepted as equal to 1, while the excess of 2e-12 sits a
    // day later, where a factor need not be 1. The zero rate of -0.01 shows that, unlike discount
    // factors, rates may be negative.
    const QuoteStore s = store({
        {"DiscountFactor_USD_SOFR_1Y", 0.96},
        {"DiscountFactor_USD_SOFR_2Y", 0.92},
        {"DiscountFactor_EUR_SOFR_3Y", 0.90},
        {"DiscountFactor_USD_ESTR_3Y", 0.90},
        {"DiscountFactor_USD_SOFR_2024-06-03", 1.0 + 5e-13},
        {"DiscountFactor_USD_SOFR_2024-06-04", 1.0 + 2e-12},
        {"DiscountFactor_USD_SOFR_2025-06-03", 0.95},
        {"DiscountFactor_USD_SOFR_2024-05-31", 1.0},
        {"DiscountFactor_USD_SOFR_5Y", 0.0},
        {"DiscountFactor_USD_SOFR_6Y", std::nullopt},
        {"ZeroRate_USD_SOFR_1Y", 0.03},
        {"ZeroRate_USD_SOFR_2Y_Continuous", -0.01},
        {"ZeroRate_USD_SOFR_3Y_Compounded", 0.03},
        {"ZeroRate_USD_SOFR_4Y_Continuous_Annual_Actual365", 0.03},
        {"Swap_USD_SOFR_5Y", 0.04},
    });
    // Shared by the rows that mix discount factors with zero rates, two currencies, a swap with a
    // direct quote, two compoundings or two day counters.
    const std::string family = "Invalid value error: Curve SOFR requires one direct quote family with matching "
                               "currency and rate conventions";
    struct Row { std::vector<std::string> ids; std::string error; };
    // DiscountFactor_USD_ESTR_3Y has the same quote type and currency as its neighbour, so it
    // passes the family check and is refused for its index instead. 1Y and 2025-06-03 are spelled
    // differently but fall on the same date from kRef, so they count as duplicates. A
    // reference-date factor alone is refused because it leaves no future pillar, and the same
    // quote is accepted once 1Y joins it.
    const std::vector<Row> rows = {
        {{"DiscountFactor_USD_SOFR_1Y", "ZeroRate_USD_SOFR_2Y_Continuous"}, family},
        {{"DiscountFactor_USD_SOFR_1Y", "DiscountFactor_EUR_SOFR_3Y"}, family},
        {{"Swap_USD_SOFR_5Y", "DiscountFactor_USD_SOFR_1Y"}, family},
        {{"ZeroRate_USD_SOFR_1Y", "ZeroRate_USD_SOFR_3Y_Compounded"}, family},
        // The configuration's day counter (Actual360) stands in for a quote without one.
        {{"ZeroRate_USD_SOFR_1Y", "ZeroRate_USD_SOFR_4Y_Continuous_Annual_Actual365"}, family},
        {{"ZeroRate_USD_SOFR_1Y", "ZeroRate_USD_SOFR_2Y_Continuous"}, "ok"},
        {{"DiscountFactor_USD_SOFR_1Y", "DiscountFactor_USD_ESTR_3Y"},
         "Invalid value error: Direct quote 'DiscountFactor_USD_ESTR_3Y' does not match curve index SOFR"},
        {{"DiscountFactor_USD_SOFR_2024-06-03", "DiscountFactor_USD_SOFR_1Y"}, "ok"},
        {{"DiscountFactor_USD_SOFR_2024-06-03"},
         "Invalid value error: Direct curve pillar times must increase and discount curves need a future pillar"},
        {{"DiscountFactor_USD_SOFR_2024-06-04", "DiscountFactor_USD_SOFR_1Y"}, "ok"},
        {{"DiscountFactor_USD_SOFR_1Y", "DiscountFactor_USD_SOFR_2025-06-03"},
         "Invalid value error: Direct curve pillars must be distinct dates on or after the reference date"},
        {{"DiscountFactor_USD_SOFR_2024-05-31", "DiscountFactor_USD_SOFR_1Y"},
         "Invalid value error: Direct curve pillars must be distinct dates on or after the reference date"},
        {{"DiscountFactor_USD_SOFR_5Y"},
         "quote 'DiscountFactor_USD_SOFR_5Y' of curve SOFR has mid 0: Invalid value error: Direct quote "
         "'DiscountFactor_USD_SOFR_5Y' must be finite; discount factors must be positive"},
        {{"DiscountFactor_USD_SOFR_6Y"},
         "reading Mid direct curve quote 'DiscountFactor_USD_SOFR_6Y': Not found error: No mid quote available"},
        {{"DiscountFactor_USD_SOFR_1Y", "missing"},
         "curve SOFR lists quote missing, which the quote store does not hold: add it to the QuoteStore, or leave it "
         "out of the configuration's quotes: Not found error: Quote missing not found in quotes."},
    };
    for (const auto& r : rows) {
        // A new configuration for each row keeps the outcome of one resolution from hiding that of
        // the next.
        auto c = config(MarketIndex::SOFR, r.ids);
        EXPECT_EQ(resolve_error(c, s), r.error) << r.ids[0];
        // Holds for the failing rows too: the reference date is there even when the quotes are
        // refused, so a set date does not mean that resolution succeeded.
        EXPECT_EQ(c.reference_date, kRef);
        // The quoted curve is the sign of success here; a refused set of quotes leaves it empty.
        EXPECT_EQ(c.quoted_curve.has_value(), r.error == "ok");
    }
    // A reference-date factor 2e-12 away from one is refused.
    QuoteStore off(kRef);
    // This needs a store of its own, since the first one already holds the same identifier with
    // the accepted excess of 5e-13.
    off.add_quote(Quote{*quotes::quote::QuoteDetails::parse("DiscountFactor_USD_SOFR_2024-06-03"), {1.0 + 2e-12, {}, {}}});
    // Supplies the future pillar, so that the rule on the reference-date factor is the one left to
    // fail.
    off.add_quote(Quote{*quotes::quote::QuoteDetails::parse("DiscountFactor_USD_SOFR_1Y"), {0.97, {}, {}}});
    auto c = config(MarketIndex::SOFR, {"DiscountFactor_USD_SOFR_2024-06-03", "DiscountFactor_USD_SOFR_1Y"});
    EXPECT_EQ(resolve_error(c, off),
              "Invalid value error: Reference-date discount factor 'DiscountFactor_USD_SOFR_2024-06-03' must equal 1");
    // Unset after a failure, in contrast to a successful direct-quote resolution, which sets an
    // empty list.
    EXPECT_FALSE(c.calibration_instruments);
}

// The configuration lists the later pillar first and in lower case. Lookup ignores the case, dates
// and values are reordered together, and the labels take the spelling held by the store, so a
// label can be matched with its quote whatever the configuration wrote.
TEST(QuotedCurve, NodesSortByDateWithLabelsOfTheStoredQuotes) {
    const QuoteStore s = store({{"DiscountFactor_USD_SOFR_2Y", 0.92}, {"DiscountFactor_USD_SOFR_1Y", 0.96},
                                {"ZeroRate_USD_SOFR_1Y", 0.03}});
    auto c = config(MarketIndex::SOFR, {"discountfactor_usd_sofr_2y", "DiscountFactor_USD_SOFR_1Y"});
    ASSERT_EQ(resolve_error(c, s), "ok");
    ASSERT_TRUE(c.quoted_curve);
    EXPECT_EQ(c.quoted_curve->dates, (std::vector{D("2025-06-03"), D("2026-06-03")}));
    EXPECT_EQ(c.quoted_curve->values, (std::vector{0.96, 0.92}));
    EXPECT_EQ(c.quoted_curve->labels, (std::vector<std::string>{"DiscountFactor_USD_SOFR_1Y", "DiscountFactor_USD_SOFR_2Y"}));
    // Discount factors need no rate conventions, so the definition is filled in for zero rates and
    // left empty here.
    EXPECT_FALSE(c.quoted_curve->rate_definition);
    // Set but empty is different from unset: dependencies() reports an unset list as not
    // constructed, while an empty one beside a quoted curve means that the curve needs no
    // instruments.
    ASSERT_TRUE(c.calibration_instruments);
    EXPECT_TRUE(c.calibration_instruments->empty());
    EXPECT_TRUE(c.pillar_labels().empty());
    // Zero rates take their conventions from the first quote and the configuration.
    auto z = config(MarketIndex::SOFR, {"ZeroRate_USD_SOFR_1Y"});
    // Must be set before resolve(), which copies the day counter into the rate definition. The
    // identifier names neither a day counter nor a compounding: the first then comes from the
    // configuration, Actual365 here, and the second comes out as Continuous.
    z.day_counter = time::daycounter::DayCounter::Actual365;
    ASSERT_EQ(resolve_error(z, s), "ok");
    ASSERT_TRUE(z.quoted_curve && z.quoted_curve->rate_definition);
    EXPECT_EQ(z.quoted_curve->rate_definition->day_counter, time::daycounter::DayCounter::Actual365);
    EXPECT_EQ(z.quoted_curve->rate_definition->compounding, rates::compounding::Compounding::Continuous);
}

// Follows three discount factors from the store into the two objects construct() returns, and
// checks that both describe the same inputs in the same order. The configuration lists them out of
// date order, so the sorting is covered as well.
TEST(QuotedCurve, DiscountFactorCurveCarriesInputsLabelsAndSensitivities) {
    const QuoteStore s = store({{"DiscountFactor_USD_SOFR_2024-06-03", 1.0}, {"DiscountFactor_USD_SOFR_2Y", 0.92},
                                {"DiscountFactor_USD_SOFR_1Y", 0.96}});
    auto c = config(MarketIndex::SOFR,
                    {"DiscountFactor_USD_SOFR_2Y", "DiscountFactor_USD_SOFR_2024-06-03", "DiscountFactor_USD_SOFR_1Y"});
    // The configuration has not been resolved at this point, and construct() reports that before
    // it builds anything from the empty curve.
    auto unresolved = QuotedCurve::construct(QuotedCurve{}, c);
    ASSERT_FALSE(unresolved.ok());
    EXPECT_EQ(unresolved.error().to_string(), "Value not set error: Curve SOFR configuration not resolved");

    ASSERT_EQ(resolve_error(c, s), "ok");
    // The curve is built while the tape records, because the stamps compared further down belong
    // to tape nodes. Recording stops straight after construct(), so the reads below add nothing to
    // the tape.
    ad::tape::start_recording_fwd();
    auto built = QuotedCurve::construct(*c.quoted_curve, c);
    ad::tape::stop_recording_fwd();
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    // The pricing curve returns differentiable scalars, which is why its results go through
    // ad::scalar::value, while the snapshot's discount factors are plain doubles.
    auto& [pricing, snapshot] = *built;
    const std::vector<std::string> labels = {"DiscountFactor_USD_SOFR_2024-06-03", "DiscountFactor_USD_SOFR_1Y",
                                             "DiscountFactor_USD_SOFR_2Y"};
    // A row stands for a pillar after the reference date and a column for a label. The first row
    // is the 1Y node, which moves one for one with the second input; the second row is the 2Y node
    // and the third input. The reference-date factor is fixed at 1, so it has no row and its
    // column is zero, giving two rows by three columns.
    const std::vector<std::vector<double>> matrix = {{0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
    EXPECT_EQ(pricing->pillar_labels(), labels);
    ASSERT_NE(pricing->ift_sensitivities(), nullptr);
    EXPECT_EQ(*pricing->ift_sensitivities(), matrix);
    auto nodes = pricing->nodes();
    ASSERT_TRUE(nodes);
    // The reference date counts as a node, so there are three nodes although the matrix above has
    // two rows.
    ASSERT_EQ(nodes->size(), 3u);
    EXPECT_EQ((*nodes)[0].first, kRef);
    EXPECT_EQ((*nodes)[2].first, D("2026-06-03"));
    EXPECT_DOUBLE_EQ(ad::scalar::value((*nodes)[2].second), 0.92);
    // The snapshot carries the same labels, inputs and matrix, so later curves keep these sensitivities.
    EXPECT_EQ(snapshot.pillar_labels(), labels);
    EXPECT_EQ(snapshot.ift_sensitivities(), matrix);
    ASSERT_TRUE(snapshot.pillar_values_field());
    auto pillars = pricing->pillars();
    ASSERT_TRUE(pillars);
    // Equal stamps show that the snapshot refers to the tape nodes of the pricing curve's pillars.
    // A comparison of values would also pass for separate nodes that happen to hold the same
    // numbers.
    ASSERT_EQ(snapshot.pillar_values_field()->size(), pillars->size());
    for (std::size_t i = 0; i < pillars->size(); ++i)
        EXPECT_EQ((*snapshot.pillar_values_field())[i].node().stamp, (*pillars)[i].second->node().stamp) << i;
    EXPECT_EQ(snapshot.times().front(), 0.0);
    // On a pillar date interpolation has to give back the quoted factor, so 0.96 is expected from
    // the snapshot and from the pricing curve alike.
    EXPECT_DOUBLE_EQ(snapshot.discount_factor(D("2025-06-03")).value(), 0.96);
    EXPECT_DOUBLE_EQ(ad::scalar::value(pricing->discount_factor(D("2025-06-03")).value()), 0.96);
}

// The two curves are evaluated with different number types, so this guards against their
// interpolation or rate conversion drifting apart. No expected discount factors are written down:
// the curves are compared with each other.
TEST(QuotedCurve, ZeroRateCurveSnapshotAgreesWithPricingCurve) {
    const QuoteStore s = store({{"ZeroRate_USD_SOFR_1Y", 0.03}, {"ZeroRate_USD_SOFR_2Y_Continuous", 0.035}});
    auto c = config(MarketIndex::SOFR, {"ZeroRate_USD_SOFR_2Y_Continuous", "ZeroRate_USD_SOFR_1Y"});
    ASSERT_EQ(resolve_error(c, s), "ok");
    auto built = QuotedCurve::construct(*c.quoted_curve, c);
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    auto& [pricing, snapshot] = *built;
    EXPECT_EQ(pricing->pillar_labels(),
              (std::vector<std::string>{"ZeroRate_USD_SOFR_1Y", "ZeroRate_USD_SOFR_2Y_Continuous"}));
    // The dates lie before the first pillar, on it, and between the 1Y and 2Y pillars, so
    // extrapolation at the short end and interpolation are both exercised. The tolerance leaves
    // room for rounding in the last digits.
    for (const char* d : {"2025-01-01", "2025-06-03", "2026-01-15"}) {
        EXPECT_NEAR(ad::scalar::value(pricing->discount_factor(D(d)).value()), snapshot.discount_factor(D(d)).value(),
                    1e-14)
            << d;
    }
}

// Covers what makes a composite definition valid, then the different answers dependencies() gives
// for composite, quoted, empty and unresolved configurations.
TEST(CurveConfiguration, CompositeDefinitionRules) {
    const QuoteStore s = store({{"DiscountFactor_USD_SOFR_1Y", 0.96}});
    struct Row { CurveConfiguration c; std::string error; };
    // Sets the base without a spread by hand, since composite() takes both parts and could not
    // produce this state.
    CurveConfiguration only_base = config(MarketIndex::SOFR, {});
    only_base.base_index = MarketIndex(MarketIndex::ESTR);
    // The arguments are the curve's own index, its base and its spread, in that order. The
    // definition is valid until the next statement adds a quote to it.
    CurveConfiguration with_quotes = CurveConfiguration::composite(MarketIndex::SOFR, MarketIndex::ESTR, MarketIndex::EURIBOR3m);
    with_quotes.quotes = {"DiscountFactor_USD_SOFR_1Y"};
    std::vector<Row> rows = {
        {only_base, "Invalid value error: Composite curves require both base_index and spread_index"},
        {with_quotes, "Invalid value error: Composite curves cannot supply quote identifiers"},
        {CurveConfiguration::composite(MarketIndex::SOFR, MarketIndex::ESTR, MarketIndex::SOFR),
         "Invalid value error: Circular dependency: composite curve SOFR references itself"},
        {CurveConfiguration::composite(MarketIndex::SOFR, MarketIndex::ESTR, MarketIndex::EURIBOR3m), "ok"},
    };
    // Iterates by reference because resolve() writes into the row's configuration, and the last
    // row is used again after the loop.
    for (auto& r : rows) {
        EXPECT_EQ(resolve_error(r.c, s), r.error);
        // A composite lists its parts whatever its resolution gave; a plain curve needs its instruments.
        if (!r.c.is_composite()) {
            auto deps = r.c.dependencies(kPolicy);
            ASSERT_FALSE(deps.ok());
            EXPECT_EQ(deps.error().to_string(),
                      "Value not set error: Calibration instruments of curve SOFR not constructed.");
        }
    }
    auto deps = rows.back().c.dependencies(kPolicy);
    ASSERT_TRUE(deps.ok());
    // The curve itself comes first, then its base, then its spread.
    EXPECT_EQ(*deps, (std::vector<MarketIndex>{MarketIndex::SOFR, MarketIndex::ESTR, MarketIndex::EURIBOR3m}));
    // No quotes and no composite: resolved to nothing, which dependencies refuses.
    auto empty = config(MarketIndex::ESTR, {});
    EXPECT_EQ(resolve_error(empty, s), "ok");
    // A different error from that of an unresolved curve: resolution ran and set its result, but
    // there was nothing in it to calibrate to.
    EXPECT_EQ(empty.dependencies(kPolicy).error().to_string(),
              "Not found error: Curve for index ESTR has no calibration instruments.");
    // A quoted curve needs only itself.
    auto quoted = config(MarketIndex::SOFR, {"DiscountFactor_USD_SOFR_1Y"});
    ASSERT_EQ(resolve_error(quoted, s), "ok");
    EXPECT_EQ(quoted.dependencies(kPolicy).value(), std::vector<MarketIndex>{MarketIndex::SOFR});
}

// Cashflows in the collateral currency are discounted on the policy's own index, and those in
// another currency on a collateral curve named cashflow currency first, so USD under EUR
// collateral gives COLL:USD/EUR. An override for a currency is looked at before that rule.
TEST(BootstrapDiscountPolicy, CurrencyRule) {
    auto p = BootstrapDiscountPolicy::new_(MarketIndex::ESTR, Currency::EUR);
    EXPECT_EQ(p.discount_index_for_currency(Currency::EUR).value(), MarketIndex(MarketIndex::ESTR));
    EXPECT_EQ(p.discount_index_for_currency(Currency::USD).value(), MarketIndex::collateral(Currency::USD, Currency::EUR));
    p.overrides.emplace(Currency::USD, MarketIndex(MarketIndex::SOFR));
    EXPECT_EQ(p.discount_index_for_currency(Currency::USD).value(), MarketIndex(MarketIndex::SOFR));
}

// The order must put a curve behind the curves it is built from. The cases go from valid sets to
// the three ways of failing: a part without a configuration, a circle, and a configuration that
// was not resolved.
TEST(DependencyOrder, OrdersCompositesAfterTheirPartsAndReportsFaults) {
    const QuoteStore s = store({{"DiscountFactor_USD_SOFR_1Y", 0.96}, {"DiscountFactor_EUR_ESTR_1Y", 0.97}});
    auto sofr = config(MarketIndex::SOFR, {"DiscountFactor_USD_SOFR_1Y"});
    auto estr = config(MarketIndex::ESTR, {"DiscountFactor_EUR_ESTR_1Y"});
    auto comp = CurveConfiguration::composite(MarketIndex::EURIBOR3m, MarketIndex::ESTR, MarketIndex::SOFR);
    // Loops over pointers so that resolve() changes the three named objects; a list of the
    // configurations themselves would hold copies. The composite is resolved as well, though it
    // reads no quotes.
    for (auto* c : {&sofr, &estr, &comp}) ASSERT_TRUE(c->resolve(s, Level::Mid, std::nullopt).ok());

    EXPECT_EQ(dependency_order({}, kPolicy).value(), std::vector<MarketIndex>{});
    EXPECT_EQ(dependency_order({sofr}, kPolicy).value(), std::vector<MarketIndex>{MarketIndex::SOFR});
    // Ties follow configuration order; the composite waits for both parts.
    EXPECT_EQ(dependency_order({comp, estr, sofr}, kPolicy).value(),
              (std::vector<MarketIndex>{MarketIndex::ESTR, MarketIndex::SOFR, MarketIndex::EURIBOR3m}));
    // SOFR is listed first and has no needs, so it stays first. EURIBOR3m comes next in the list
    // but is held back until ESTR has been placed.
    EXPECT_EQ(dependency_order({sofr, comp, estr}, kPolicy).value(),
              (std::vector<MarketIndex>{MarketIndex::SOFR, MarketIndex::ESTR, MarketIndex::EURIBOR3m}));

    // SOFR, the spread part, is present, so the error has to name ESTR and its role as base. The
    // outer context tells the user what to add, and the root error follows it.
    auto missing = dependency_order({comp, sofr}, kPolicy);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(),
              "curve configuration EURIBOR3m needs curve ESTR as its base curve, which no curve configuration "
              "provides: add one for ESTR (its own quotes, or a base and spread curve), or leave EURIBOR3m out: Not "
              "found error: Curve EURIBOR3m requires ESTR for discounting but no curve configuration was provided "
              "for it. Add market data (pillars) and configuration for ESTR.");
    // Two composites on each other.
    auto a = CurveConfiguration::composite(MarketIndex::EURIBOR6m, MarketIndex::EURIBOR3m, MarketIndex::SOFR);
    // The base curves point at each other, while both spreads use SOFR. SOFR is supplied below, so
    // the circle alone blocks the order.
    auto b = CurveConfiguration::composite(MarketIndex::EURIBOR3m, MarketIndex::EURIBOR6m, MarketIndex::SOFR);
    for (auto* c : {&a, &b}) ASSERT_TRUE(c->resolve(s, Level::Mid, std::nullopt).ok());
    auto cycle = dependency_order({sofr, a, b}, kPolicy);
    ASSERT_FALSE(cycle.ok());
    // The circle is named from its first configuration, each needing the next.
    EXPECT_EQ(cycle.error().to_string(),
              "curve configuration EURIBOR6m needs curve EURIBOR3m as its base curve: curve configuration EURIBOR3m "
              "needs curve EURIBOR6m as its base curve: Invalid value error: Circular dependency detected among curve "
              "configurations");
    // With the two configurations exchanged the circle is told from EURIBOR3m, so the message
    // depends on the order of the list. The front context is the outermost one, the start of the
    // printed text.
    EXPECT_EQ(dependency_order({sofr, b, a}, kPolicy).error().contexts().front(),
              "curve configuration EURIBOR3m needs curve EURIBOR6m as its base curve");
    // A curve waiting on the circle without being on it is not named.
    auto waiting = CurveConfiguration::composite(MarketIndex::EURIBOR12m, MarketIndex::EURIBOR3m, MarketIndex::SOFR);
    // The waiting curve is listed first below and cannot be placed either, yet the text must equal
    // that of the plain circle, since removing this curve would not resolve anything.
    ASSERT_TRUE(waiting.resolve(s, Level::Mid, std::nullopt).ok());
    EXPECT_EQ(dependency_order({waiting, sofr, a, b}, kPolicy).error().to_string(), cycle.error().to_string());
    // An unresolved configuration passes its own error on.
    auto raw = config(MarketIndex::ESTR, {"DiscountFactor_EUR_ESTR_1Y"});
    EXPECT_EQ(dependency_order({sofr, raw}, kPolicy).error().to_string(),
              "Value not set error: Calibration instruments of curve ESTR not constructed.");
}

namespace {

// Lets expected dependencies be written as short strings such as COLL:USD/EUR, and makes a failed
// comparison readable.
std::vector<std::string> texts(const std::vector<MarketIndex>& indices) {
    std::vector<std::string> out;
    for (const auto& i : indices) out.push_back(i.to_string());
    return out;
}

}  // namespace

// Calibration quotes take the other path through resolve(): they fill the instrument list and
// leave the quoted curve empty. The order of the result comes from the pillar dates, not from the
// configuration, and the labels keep the store's spelling.
TEST(CurveConfiguration, ResolvesCalibrationQuotesSortedByPillarWithStoredLabels) {
    const QuoteStore s = store({{"OIS_USD_SOFR_2Y", 0.045},
                                {"OIS_USD_SOFR_1Y", 0.05},
                                {"future_USD_SOFR_Z4", 95.0},
                                {"fxforward_EURUSD_3M_AnchorForwardPoints", 10.0},
                                {"fxforward_EURUSD_3M_AnchorOutrightPrice", 1.09}});
    auto c = config(MarketIndex::SOFR, {"ois_usd_sofr_2y", "OIS_USD_SOFR_1Y", "future_USD_SOFR_Z4"});
    ASSERT_EQ(resolve_error(c, s), "ok");
    EXPECT_FALSE(c.quoted_curve);
    ASSERT_TRUE(c.calibration_instruments);
    EXPECT_EQ(c.pillar_labels(),
              (std::vector<std::string>{"future_USD_SOFR_Z4", "OIS_USD_SOFR_1Y", "OIS_USD_SOFR_2Y"}));
    const auto& first = c.calibration_instruments->front();
    // The futures price is kept as quoted and is not turned into a rate of 5 per cent.
    EXPECT_EQ(first.value, 95.0);
    EXPECT_EQ(first.level, Level::Mid);
    // Z4 is the December 2024 contract. Its pillar is the third Wednesday of March 2025, the end
    // of the three months it covers, which still places it before the 1Y swap.
    EXPECT_EQ(first.pillar_date, D("2025-03-19"));
    EXPECT_EQ(first.instrument->kind(), quotes::quote::CalibrationInstrumentType::Kind::RateFutures);
    for (std::size_t i = 1; i < c.calibration_instruments->size(); ++i)
        EXPECT_LE((*c.calibration_instruments)[i - 1].pillar_date, (*c.calibration_instruments)[i].pillar_date);

    // Equal pillar dates keep configuration order.
    for (const auto& ids : {std::vector<std::string>{"fxforward_EURUSD_3M_AnchorForwardPoints",
                                                     "fxforward_EURUSD_3M_AnchorOutrightPrice"},
                            std::vector<std::string>{"fxforward_EURUSD_3M_AnchorOutrightPrice",
                                                     "fxforward_EURUSD_3M_AnchorForwardPoints"}}) {
        // Both forwards are 3M and share a pillar date, so the sort has no reason to prefer one.
        // The pair is tried both ways round because a sort that is not stable, or one that breaks
        // ties by label, could pass for one order and fail for the other.
        auto f = config(MarketIndex::collateral(Currency::EUR, Currency::USD), ids);
        ASSERT_EQ(resolve_error(f, s), "ok");
        EXPECT_EQ(f.pillar_labels(), ids);
    }
    // A new resolution replaces the state; a failed one leaves the configuration unresolved.
    c.quotes = {"OIS_USD_SOFR_1Y", "absent"};
    // The first identifier exists and the second does not, so the failure comes when part of the
    // new list has already been found.
    EXPECT_EQ(resolve_error(c, s),
              "curve SOFR lists quote absent, which the quote store does not hold: add it to the QuoteStore, or leave it "
              "out of the configuration's quotes: Not found error: Quote absent not found in quotes.");
    // Neither the instruments of the earlier successful resolution nor the one quote that was
    // found may remain, or later steps would build a curve from an incomplete set. Asking for
    // labels in this state gives an empty list rather than an error.
    EXPECT_FALSE(c.calibration_instruments);
    EXPECT_TRUE(c.pillar_labels().empty());
}

// The rows fail at three successive stages: reading the level, building the instrument and finding
// its pillar date. The context names the stage, the quote and the curve, since the root error
// alone would not say which quote to look at.
TEST(CurveConfiguration, ResolutionFailuresCarryTheirContext) {
    const QuoteStore s = store({{"OIS_USD_SOFR_1Y", std::nullopt},
                                {"swap_USD_EURIBOR6m_5Y", 0.03},
                                {"swap_USD_SOFR_5Y", 0.03},
                                {"ois_USD_SOFR_1Y_______________________CustomDate(2020-01-01)", 0.05}});
    struct Row { std::string id; std::string error; };
    // The swap and the custom-date identifiers both parse, so their faults appear later: USD is
    // not the currency of EURIBOR6m, and 2020-01-01 lies long before the swap could start from
    // kRef.
    const Row rows[] = {
        {"OIS_USD_SOFR_1Y", "reading Mid quote 'OIS_USD_SOFR_1Y' for curve SOFR: Not found error: No mid quote available"},
        {"swap_USD_EURIBOR6m_5Y", "building calibration instrument 'swap_USD_EURIBOR6m_5Y' for curve SOFR: Invalid value "
                                  "error: Swap currency does not match its index"},
        {"ois_USD_SOFR_1Y_______________________CustomDate(2020-01-01)",
         "resolving pillar date for quote 'ois_USD_SOFR_1Y_______________________CustomDate(2020-01-01)' on curve SOFR: "
         "Invalid value error: Custom OIS pillar must lie between effective and last relevant dates"},
    };
    for (const auto& r : rows) {
        // A valid swap stands in front of the failing quote, so the check below shows that one bad
        // quote discards the good one too.
        auto c = config(MarketIndex::SOFR, {"swap_USD_SOFR_5Y", r.id});
        EXPECT_EQ(resolve_error(c, s), r.error);
        EXPECT_FALSE(c.calibration_instruments);
        // To dependencies() a failed resolution looks the same as one that was not run.
        EXPECT_EQ(c.dependencies(kPolicy).error().to_string(),
                  "Value not set error: Calibration instruments of curve SOFR not constructed.");
    }
}

// A curve lists itself first, then the other curves its quote needs, without repeats. The row's
// curve need not be the index of the quote: the swaption on EURIBOR6m is resolved on an ESTR
// configuration.
TEST(CurveConfiguration, DependenciesByInstrumentKind) {
    const QuoteStore s = store({{"OIS_USD_SOFR_1Y", 0.05},
                                {"swap_EUR_EURIBOR6m_5Y", 0.03},
                                {"swap_USD_SOFR_5Y", 0.04},
                                {"basisswap_USD_SOFR_TermSOFR3m_10Y", 0.001},
                                {"future_USD_SOFR_Z4", 95.0},
                                {"fxforward_EURUSD_3M_AnchorForwardPoints", 10.0},
                                {"fixedratebond_EUR_ESTR_7Y_0.03", 0.03},
                                {"fixfloatcrosscurrencyswap_JPY_SOFR_USD_5Y", 0.01},
                                {"floatfloatcrosscurrencyswap_EUR_ESTR_SOFR_USD_10Y", 0.002},
                                {"capfloor_USD_SOFR_1Y_Quarterly_ATM_Normal", 0.2},
                                {"fixedratedeposit_USD_TermSOFR3m_3M", 0.05},
                                {"swaption_EUR_EURIBOR6m_1Y_5Y_ATM_Normal", 0.2}});
    // The second policy shows where discounting adds a dependency. With USD collateral the SOFR
    // swap would need SOFR alone; under EUR collateral its USD cashflows need COLL:USD/EUR as
    // well.
    const auto eur = BootstrapDiscountPolicy::new_(MarketIndex::ESTR, Currency::EUR);
    struct Row { MarketIndex curve; std::string id; const BootstrapDiscountPolicy* policy; std::vector<std::string> deps; };
    // The future runs under the EUR policy and still needs SOFR alone, so it brings in no discount
    // curve. The bond, the cap and the swaption likewise list just the configured curve. The FX
    // forward has cashflows in two currencies: under USD collateral EUR is discounted on
    // COLL:EUR/USD, the curve itself, and USD on SOFR.
    const std::vector<Row> rows = {
        {MarketIndex::SOFR, "OIS_USD_SOFR_1Y", &kPolicy, {"SOFR"}},
        {MarketIndex::SOFR, "swap_USD_SOFR_5Y", &eur, {"SOFR", "COLL:USD/EUR"}},
        {MarketIndex::EURIBOR6m, "swap_EUR_EURIBOR6m_5Y", &eur, {"EURIBOR6m", "ESTR"}},
        {MarketIndex::TermSOFR3m, "basisswap_USD_SOFR_TermSOFR3m_10Y", &kPolicy, {"TermSOFR3m", "SOFR"}},
        {MarketIndex::SOFR, "future_USD_SOFR_Z4", &eur, {"SOFR"}},
        {MarketIndex::collateral(Currency::EUR, Currency::USD), "fxforward_EURUSD_3M_AnchorForwardPoints", &kPolicy,
         {"COLL:EUR/USD", "SOFR"}},
        {MarketIndex::ESTR, "fixedratebond_EUR_ESTR_7Y_0.03", &kPolicy, {"ESTR"}},
        {MarketIndex::collateral(Currency::JPY, Currency::USD), "fixfloatcrosscurrencyswap_JPY_SOFR_USD_5Y", &kPolicy,
         {"COLL:JPY/USD", "SOFR"}},
        {MarketIndex::ESTR, "floatfloatcrosscurrencyswap_EUR_ESTR_SOFR_USD_10Y", &kPolicy,
         {"ESTR", "COLL:EUR/USD", "SOFR"}},
        {MarketIndex::SOFR, "capfloor_USD_SOFR_1Y_Quarterly_ATM_Normal", &kPolicy, {"SOFR"}},
        // A deposit needs the curve of its index, which is also its own discount index.
        {MarketIndex::SOFR, "fixedratedeposit_USD_TermSOFR3m_3M", &kPolicy, {"SOFR", "TermSOFR3m"}},
        {MarketIndex::ESTR, "swaption_EUR_EURIBOR6m_1Y_5Y_ATM_Normal", &kPolicy, {"ESTR"}},
    };
    for (const auto& r : rows) {
        // One quote per configuration, so that the dependencies found can be traced to a single
        // instrument kind.
        auto c = config(r.curve, {r.id});
        ASSERT_EQ(resolve_error(c, s), "ok") << r.id;
        auto deps = c.dependencies(*r.policy);
        ASSERT_TRUE(deps.ok()) << r.id << ": " << deps.error().to_string();
        EXPECT_EQ(texts(*deps), r.deps) << r.id;
    }
}

// Here the links between curves come from the quotes and the discount policy, not from composite
// definitions, and the error text has to name the quote that causes a link.
TEST(DependencyOrder, SwapCurvesThatNeedEachOtherOrACollateralCurve) {
    const QuoteStore s = store({{"OIS_USD_SOFR_1Y", 0.05}, {"swap_EUR_EURIBOR6m_5Y", 0.03}, {"swap_USD_SOFR_5Y", 0.04}});
    const auto eur = BootstrapDiscountPolicy::new_(MarketIndex::ESTR, Currency::EUR);
    // Uses a non-fatal check because a fatal one returns without a value, which a lambda returning
    // a configuration does not allow. The configuration is returned by value, already resolved,
    // ready to go into a list.
    auto resolved = [&](MarketIndex index, std::vector<std::string> ids) {
        auto c = config(std::move(index), std::move(ids));
        EXPECT_EQ(resolve_error(c, s), "ok");
        return c;
    };
    // Single-curve setup: the curve discounts itself.
    EXPECT_EQ(texts(dependency_order({resolved(MarketIndex::SOFR, {"OIS_USD_SOFR_1Y"})}, kPolicy).value()),
              std::vector<std::string>{"SOFR"});
    // ESTR is projected on EURIBOR6m swaps discounted on ESTR, and EURIBOR6m likewise: each waits for the other.
    auto a = resolved(MarketIndex::ESTR, {"swap_EUR_EURIBOR6m_5Y"});
    auto b = resolved(MarketIndex::EURIBOR6m, {"swap_EUR_EURIBOR6m_5Y"});
    // The two links are worded differently. ESTR needs EURIBOR6m because the swap projects on it,
    // so the quote alone is named; EURIBOR6m needs ESTR because the policy discounts EUR cashflows
    // on it, and the text adds that reason.
    EXPECT_EQ(dependency_order({a, b}, eur).error().to_string(),
              "curve configuration ESTR needs curve EURIBOR6m through quote swap_EUR_EURIBOR6m_5Y: curve configuration "
              "EURIBOR6m needs curve ESTR through quote swap_EUR_EURIBOR6m_5Y (discounted on it by the bootstrap "
              "discount policy): Invalid value error: Circular dependency detected among curve configurations");
    // A USD swap curve collateralised in EUR needs COLL:USD/EUR.
    auto usd = resolved(MarketIndex::SOFR, {"swap_USD_SOFR_5Y"});
    // The curve has two spellings in this message: COLL:USD/EUR as the index prints itself, and
    // Collateral(USD/EUR) as it is written in a quote identifier. The advice uses the second one
    // so that it can be copied into a new quote.
    EXPECT_EQ(dependency_order({usd}, eur).error().to_string(),
              "curve configuration SOFR needs curve COLL:USD/EUR through quote swap_USD_SOFR_5Y (discounted on it "
              "by the bootstrap discount policy), which no curve configuration provides: add one for "
              "Collateral(USD/EUR) (MarketIndex.collateral(\"USD\", \"EUR\")), with quotes such as "
              "ZeroRate_USD_Collateral(USD/EUR)_5Y (the EUR CSA discounts USD cashflows on it), or leave SOFR out: "
              "Not found error: Curve SOFR requires COLL:USD/EUR for discounting but no curve configuration was "
              "provided for it. Add market data (pillars) and configuration for COLL:USD/EUR.");
}

namespace {

// Every field of a swap's or overnight-index swap's legs, numbers in hex: equal texts are equal instruments.
std::string hex(double v) {
    // A finite double needs at most 24 characters in this format, as in -0x1.fffffffffffffp+1023,
    // so the text is not cut off.
    char buf[64];
    // Hexadecimal floating point shows the exact binary value. The sum 0.1 + 0.2 and the constant
    // 0.3 differ in the last digit here, while std::to_string would print 0.300000 for both and
    // hide the difference.
    std::snprintf(buf, sizeof buf, "%a", v);
    return buf;
}

// Writes one line for a leg and one for each of its cashflows, in their stored order, so a
// difference in order counts as well. An absent optional value is written as a dash, which keeps a
// missing spread distinct from a spread of zero.
std::string legs_text(const std::vector<instruments::cashflows::leg::Leg<double>>& legs) {
    using namespace instruments::cashflows;
    std::string out;
    for (const auto& leg : legs) {
        out += "leg " + std::to_string(leg.leg_id) + " " + leg.start_date.to_string() + " " + leg.end_date.to_string() +
               " side " + std::to_string(leg.sign()) + " linear " + std::to_string(leg.is_linear) + " " +
               leg.currency_.to_string() + " disc " + (leg.discount_index_ ? leg.discount_index_->to_string() : "-") +
               " fwd " + (leg.forward_index ? leg.forward_index->to_string() : "-") + " spread " +
               (leg.spread ? hex(*leg.spread) : "-") + " rate " +
               (leg.rate ? hex(leg.rate->rate) + " " + leg.rate->rate_definition.debug_string() : "-") + "\n";
        for (const auto& cf : leg.cashflows) {
            // The cashflow holds one of several types and get_if gives a null pointer for the
            // others, so a single branch applies to a cashflow.
            if (const auto* c = cf.get_if<fixedratecoupon::FixedRateCoupon<double>>()) {
                out += " fixed " + hex(c->rate.rate) + " " + c->rate.rate_definition.debug_string() + " " +
                       hex(c->notional) + " " + c->accrual_start_date.to_string() + " " +
                       c->accrual_end_date.to_string() + " " + c->payment_date.to_string() + "\n";
            } else if (const auto* f = cf.get_if<floatingratecoupon::FloatingRateCoupon<double>>()) {
                // The fixing is part of the text so that a coupon holding a known fixing differs
                // from one that is still to be projected.
                out += " floating " + f->market_index().to_string() + " " + hex(f->notional()) + " " +
                       hex(f->spread()) + " " + f->accrual_start_date().to_string() + " " +
                       f->accrual_end_date().to_string() + " " + f->payment_date().to_string() + " " +
                       std::string(time::daycounter::name(f->day_counter())) + " " +
                       (f->overnight_conventions() ? f->overnight_conventions()->to_string() : "-") + " fixing " +
                       (f->fixing() ? hex(*f->fixing()) : "-") + "\n";
            } else if (const auto* r = cf.get_if<cashflowtype::Redemption<double>>()) {
                out += " redemption " + hex(r->amount) + " " + r->payment_date.to_string() + "\n";
            } else if (const auto* d = cf.get_if<cashflowtype::Disbursement<double>>()) {
                out += " disbursement " + hex(d->amount) + " " + d->payment_date.to_string() + "\n";
            } else {
                // Marks the place of a cashflow of another type without its fields. A test that
                // brings in such a type needs a branch of its own above for the comparison to
                // cover its contents.
                out += " other\n";
            }
        }
    }
    return out;
}

// Expects a configuration resolved to calibration instruments, because the list is dereferenced
// without a check; the caller asserts success first. The label, value, pillar date and kind are
// written for an instrument of any kind, and the legs for the three kinds the test below uses.
std::string resolution_text(const CurveConfiguration& c) {
    using Kind = quotes::quote::CalibrationInstrumentType::Kind;
    std::string out;
    for (const auto& ci : *c.calibration_instruments) {
        const auto& inst = *ci.instrument;
        out += ci.pillar_label() + " " + hex(ci.value) + " " + ci.pillar_date.to_string() + " " +
               std::string(inst.kind_name(inst.kind())) + "\n";
        if (const auto* s = inst.get_if<Kind::Swap>()) {
            out += s->identifier_ + " " + s->market_index.to_string() + " " + s->currency.to_string() + "\n" +
                   legs_text(s->legs);
        } else if (const auto* o = inst.get_if<Kind::OIS>()) {
            out += o->identifier() + " " + o->market_index().to_string() + " " + o->currency().to_string() + "\n" +
                   legs_text(o->legs());
        } else if (const auto* d = inst.get_if<Kind::FixedRateDeposit>()) {
            // A deposit has a single leg, wrapped in a list here so that the same writer serves
            // it.
            out += legs_text({d->leg});
        }
    }
    return out;
}

}  // namespace

// A curve resolved again with the structure of an earlier resolution holds what a fresh resolution builds: the
// new values in the instruments, nothing of the earlier ones, and nothing from a structure made on another
// reference date or quote level.
TEST(CurveConfiguration, ResolvingWithAKeptStructureBuildsWhatAFreshResolutionBuilds) {
    // The three kinds are mixed and the shortest pillar, the 3M deposit, comes last, so the reused
    // instruments have to be sorted as well as updated.
    const std::vector<std::string> ids = {"OIS_USD_SOFR_2Y", "Swap_USD_SOFR_5Y_Annual_Annual_1", "OIS_USD_SOFR_7Y",
                                          "Swap_USD_SOFR_10Y", "FixedRateDeposit_USD_SOFR_3M"};
    // The mids rise by 0.001 from 0.041, so no two quotes share a value and a mix-up between
    // instruments would show. With a shift of 0.0123 the first mid becomes 0.0533. The three
    // levels lie 0.0005 apart, so reading the wrong level would show too.
    auto make_store = [&](time::date::Date ref, double shift) {
        QuoteStore s(ref);
        double v = 0.040;
        for (const auto& id : ids) {
            auto d = quotes::quote::QuoteDetails::parse(id);
            EXPECT_TRUE(d.ok()) << id;
            v += 0.001;
            s.add_quote(Quote{*d, quotes::quote::QuoteLevels{v + shift, v + shift - 0.0005, v + shift + 0.0005}});
        }
        return s;
    };
    auto kept = config(MarketIndex::SOFR, ids);
    // Resolved without a structure, so that the one taken from it below comes from an ordinary
    // resolution.
    ASSERT_TRUE(kept.resolve(make_store(kRef, 0.0), Level::Mid, std::nullopt).ok());
    const auto made = kept.structure();
    ASSERT_TRUE(made.ok() && *made);
    // A reference into made, which therefore has to stay alive for the rest of the test. The rows
    // below are given the address of the object it points to.
    const auto& structure = *made;
    // One entry for a quote, none dropped or merged.
    ASSERT_EQ(structure->entries.size(), ids.size());

    struct Row {
        const char* what;
        time::date::Date ref;
        double shift;
        Level level;
    };
    // The first two rows match the structure's date and level, so its entries can be used, once
    // with other values and once with the same. The last two do not match: a schedule kept from
    // 2024-06-03 would show wrong accrual dates for 2024-06-10, and a kept mid would show in place
    // of the ask.
    const Row rows[] = {
        {"shifted values", kRef, 0.0123, Level::Mid},
        {"the same values", kRef, 0.0, Level::Mid},
        {"another reference date", D("2024-06-10"), 0.0007, Level::Mid},
        {"another level", kRef, 0.0007, Level::Ask},
    };
    for (const auto& row : rows) {
        const QuoteStore s = make_store(row.ref, row.shift);
        auto fresh = config(MarketIndex::SOFR, ids);
        auto reused = config(MarketIndex::SOFR, ids);
        ASSERT_TRUE(fresh.resolve(s, row.level, std::nullopt).ok()) << row.what;
        ASSERT_TRUE(reused.resolve(s, row.level, std::nullopt, &*structure).ok()) << row.what;
        // The expectation is a resolution without the structure on the same store, so no schedules
        // or rates need to be written out, and the text compares doubles bit for bit.
        EXPECT_EQ(resolution_text(reused), resolution_text(fresh)) << row.what;
        EXPECT_EQ(reused.reference_date, fresh.reference_date) << row.what;
    }

    // The structure is what is reused: one with two instruments exchanged shows them exchanged.
    auto exchanged = *structure;
    // The rows above would also pass if resolve() ignored the structure and built everything anew.
    // Altering a copy on purpose shows that its entries are used, and the original stays intact
    // for the comparison below.
    auto& e = exchanged.entries;
    // Looks an entry up by its identifier, so the test does not depend on the order in which the
    // structure keeps its entries. A miss is recorded as a test failure, and the zero is there
    // because the lambda must still return an index.
    const auto at = [&](const char* id) {
        for (std::size_t i = 0; i < e.size(); ++i)
            if (e[i].details.identifier == id) return i;
        ADD_FAILURE() << id;
        return std::size_t{0};
    };
    const std::size_t two = at("OIS_USD_SOFR_2Y"), seven = at("OIS_USD_SOFR_7Y");
    // The instrument and its pillar date move together, while the details with the identifier stay
    // behind. The entry for OIS_USD_SOFR_2Y then carries the 7Y swap and its date.
    std::swap(e[two].instrument, e[seven].instrument);
    std::swap(e[two].pillar_date, e[seven].pillar_date);
    auto swapped = config(MarketIndex::SOFR, ids);
    ASSERT_TRUE(swapped.resolve(make_store(kRef, 0.0), Level::Mid, std::nullopt, &exchanged).ok());
    // The label still reads 2Y but the date is that of the 7Y entry in the untouched structure,
    // which a newly built instrument could not give.
    for (const auto& ci : *swapped.calibration_instruments)
        if (ci.pillar_label() == "OIS_USD_SOFR_2Y") EXPECT_EQ(ci.pillar_date, structure->entries[seven].pillar_date);

    // A value the makers refuse fails as it does without the structure.
    QuoteStore bad = make_store(kRef, 0.0);
    auto d = quotes::quote::QuoteDetails::parse(ids[0]);
    // Added under an identifier the store already holds, so the infinite mid takes the place of
    // the ordinary one. The date and level match the structure, so the failure has to come from
    // the path that reuses it.
    bad.add_quote(Quote{*d, quotes::quote::QuoteLevels{std::numeric_limits<double>::infinity(), 0.0, 0.0}});
    auto fresh = config(MarketIndex::SOFR, ids);
    auto reused = config(MarketIndex::SOFR, ids);
    const auto fresh_error = fresh.resolve(bad, Level::Mid, std::nullopt);
    const auto reused_error = reused.resolve(bad, Level::Mid, std::nullopt, &*structure);
    ASSERT_FALSE(fresh_error.ok());
    ASSERT_FALSE(reused_error.ok());
    // The two texts are compared with each other, so the wording may change as long as both paths
    // report the same error.
    EXPECT_EQ(reused_error.error().to_string(), fresh_error.error().to_string());
}

}  // namespace resolution_test
