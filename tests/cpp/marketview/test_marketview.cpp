/*
 * Drives market views from a pricing context to answered requests and checks what they build,
 * copy, share or refuse. A view settles the requested elements into its cache, dependencies first,
 * and returns them as market data. A base view works on the context's own cache; a scenario view
 * has its own and rebuilds what its shocks reach, copying or sharing the rest. Several tests count
 * the builds a request makes, then look at flags and object identity. Cache borrows must be
 * released before a request has to build, and the last test shows the process stopping otherwise.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "death_tests.hpp"
#include "ad/tape.hpp"
#include "core/marketdatahandling/forwardraterequest.hpp"
#include "view_fixture.hpp"

namespace marketview_test {

using namespace marivel;
using namespace marivel::testing::view;
using core::marketdatahandling::marketview::build_counts;
using core::marketdatahandling::marketview::BuildCounts;
using core::marketdatahandling::marketview::MarketView;
using quotes::scenario::Scenario;
using quotes::scenario::Shock;
using marivel::testing::D;

namespace {

// Defaulted equality and the stream operator below let a whole set of counts be compared in one
// EXPECT_EQ and printed on a mismatch. Rows fill it by position: {2, 1, 0, 1} is two curves, one
// credit curve, no surface and one simulation, and {} is no build at all.
struct Builds {
    std::size_t curves = 0, credit = 0, surfaces = 0, simulations = 0;
    friend bool operator==(const Builds&, const Builds&) = default;
};
std::ostream& operator<<(std::ostream& o, const Builds& b) {
    return o << "{curves " << b.curves << ", credit " << b.credit << ", surfaces " << b.surfaces << ", simulations "
             << b.simulations << "}";
}

// The builds one call makes, from the thread's counts before and after.
template <class F>
Builds builds_of(F&& f) {
    // The first reading is a copy, so it stays fixed while f runs. Taking the difference makes the
    // result independent of builds done earlier on this thread.
    const BuildCounts before = build_counts();
    f();
    const BuildCounts& after = build_counts();
    return {after.curves - before.curves, after.credit_curves - before.credit_curves, after.surfaces - before.surfaces,
            after.simulations - before.simulations};
}

// The flags of the settled discount curves and the surface, by index text.
std::map<std::string, bool> flags(const MarketView& view) {
    std::map<std::string, bool> out;
    auto c = view.cache().borrow();
    for (const auto& [i, f] : c->curve_shocked) out.emplace(i.to_string(), f);
    // The prefix keeps the surface apart from the curve on the same index; without it the second
    // EURIBOR6m emplace would be dropped silently.
    for (const auto& [i, f] : c->surface_shocked) out.emplace("surface " + i.to_string(), f);
    return out;
}

MarketView scenario_view(const PricingContext& ctx, std::vector<Shock> shocks) {
    return MarketView::new_(ctx, Scenario{std::move(shocks)});
}

}  // namespace

TEST(MarketView, ScenarioAgainstElementBuildsOnlyWhatTheShocksAffect) {
    using Flags = std::map<std::string, bool>;
    struct Row {
        const char* name;
        std::vector<Shock> shocks;
        Builds builds;
        Flags flags;
    };
    const Flags unshocked = {{"ESTR", false}, {"EURIBOR6m", false}, {"surface EURIBOR6m", false}};
    // Shocking the ESTR two-year quote by 0.0005 rebuilds both discount curves, as EURIBOR6m
    // stands on ESTR, plus the credit curve and the simulation. The dependency runs one way, so
    // the EURIBOR swap quote gives {1, 0, 0, 0}. A rebuilt credit curve shows in the counts but
    // not in the flags, because flags() reads those of discount curves and surfaces.
    const std::vector<Row> rows = {
        {"base view of an initialised context", {}, {}, unshocked},
        {"an ESTR quote: ESTR, EURIBOR6m on it, the credit curve and the simulation",
         {{"OIS_EUR_ESTR_2Y", 0.0005}},
         {2, 1, 0, 1},
         {{"ESTR", true}, {"EURIBOR6m", true}, {"surface EURIBOR6m", false}}},
        {"a credit quote re-strips that curve alone", {{"CDS_ACME_EUR_5Y", 0.001}}, {0, 1, 0, 0}, unshocked},
        {"a surface quote rebuilds the surface and the simulation calibrated to it", {{caplet("2Y"), 0.01}}, {0, 0, 1, 1},
         {{"ESTR", false}, {"EURIBOR6m", false}, {"surface EURIBOR6m", true}}},
        {"a EURIBOR quote leaves ESTR and the credit curve alone", {{"Swap_EUR_EURIBOR6M_5Y", 0.0005}}, {1, 0, 0, 0},
         {{"ESTR", false}, {"EURIBOR6m", true}, {"surface EURIBOR6m", false}}},
        {"a zero shock affects nothing", {{"OIS_EUR_ESTR_2Y", 0.0}}, {}, unshocked},
    };
    PricingContext ctx = context();
    { auto st = ctx.initialize(); ASSERT_TRUE(st.ok()) << st.error().to_string(); }
    for (const auto& r : rows) {
        // The zero-shock row has a non-empty list, so it takes the scenario route: nothing is
        // built or flagged, yet its curve is still a detached copy.
        MarketView view = r.shocks.empty() ? MarketView::base(ctx) : scenario_view(ctx, r.shocks);
        Result<core::marketdatahandling::marketdata::MarketData> answer = MVError::unexpected("not run");
        EXPECT_EQ(builds_of([&] { answer = view.handle_request(everything()); }), r.builds) << r.name;
        ASSERT_TRUE(answer.ok()) << r.name << ": " << answer.error().to_string();
        EXPECT_EQ(flags(view), r.flags) << r.name;
        EXPECT_EQ(answer->elements.discount_curves.size(), 2u) << r.name;
        EXPECT_EQ(answer->elements.simulations.size(), 1u) << r.name;
        // A copied curve is a detached copy (not the context's own), with the same values.
        auto own = ctx.cache().borrow();
        // The read borrow of the context's cache starts after the request and ends with the loop
        // pass, before the next request. In the base row flags() borrows the same cache again
        // while this one is held, which works because both are reads.
        const auto& base = own->elements.discount_curves.at(kEur6m);
        const auto& got = answer->elements.discount_curves.at(kEur6m);
        const bool shocked = flags(view).at("EURIBOR6m");
        if (r.shocks.empty())
            EXPECT_TRUE(got.shares_curve_with(base)) << r.name;
        else
            EXPECT_FALSE(got.shares_curve_with(base)) << r.name;
        const auto d = D("2028-07-03");
        // A copied curve reproduces its factors exactly, so the unshocked case is compared with
        // 0.0 without a tolerance, while a shocked curve has to move by more than 1e-6.
        const double moved = got.curve()->discount_factor(d)->value() - base.curve()->discount_factor(d)->value();
        if (shocked)
            EXPECT_GT(std::abs(moved), 1e-6) << r.name;
        else
            EXPECT_EQ(moved, 0.0) << r.name;
    }
}

TEST(MarketView, WithoutInitialisationTheFirstBaseViewBuildsEachElementOnceAndTheNextFindsThem) {
    const PricingContext ctx = context();
    // The list holds repeats and names EURIBOR6m before the ESTR curve it stands on, so neither
    // duplicates nor order may change the counts. Its seven entries name five distinct elements,
    // which matches the five builds expected below: two curves, a credit curve, a surface and a
    // simulation.
    const auto twice = request({{Kind::DiscountCurve, kEur6m},
                                {Kind::DiscountCurve, kEur6m},
                                {Kind::CreditCurve, kAcme},
                                {Kind::DiscountCurve, kEstr},
                                {Kind::VolatilitySurface, kEur6m},
                                {Kind::Simulation, kEstr},
                                {Kind::Simulation, kEstr}});
    // Building EURIBOR6m settles ESTR first, inside the same cache the view reads: a borrow held across the
    // nested settle would stop the process here.
    const MarketView first = MarketView::base(ctx);
    EXPECT_EQ(builds_of([&] { ASSERT_TRUE(first.handle_request(twice).ok()); }), (Builds{2, 1, 1, 1}));
    // The first view worked in the context's own cache, which is how a later view made from the
    // same context can find the elements.
    EXPECT_TRUE(first.cache().same_cache(ctx.cache()));
    const MarketView second = MarketView::base(ctx);
    Result<core::marketdatahandling::marketdata::MarketData> answer = MVError::unexpected("not run");
    EXPECT_EQ(builds_of([&] { answer = second.handle_request(everything()); }), Builds{});
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(flags(second), (std::map<std::string, bool>{{"ESTR", false}, {"EURIBOR6m", false}, {"surface EURIBOR6m", false}}));
    // A scenario view on its own cache builds again; a second view sharing that cache builds nothing.
    const MarketView shocked = scenario_view(ctx, {{"OIS_EUR_ESTR_1Y", 0.0001}});
    // No surface is built: the shock reaches no volatility quote, and the base views have already
    // settled the surface in the context's cache.
    EXPECT_EQ(builds_of([&] { ASSERT_TRUE(shocked.handle_request(everything()).ok()); }), (Builds{2, 1, 0, 1}));
    const MarketView again = scenario_view(ctx, {{"OIS_EUR_ESTR_1Y", 0.0001}}).with_cache(shocked.cache());
    EXPECT_EQ(builds_of([&] { ASSERT_TRUE(again.handle_request(everything()).ok()); }), Builds{});
}

TEST(MarketView, SelectAppliesTheShocksInOrder) {
    const PricingContext ctx = context();
    const MarketView base = MarketView::base(ctx);
    const MarketView view = scenario_view(
        ctx, {{"OIS_EUR_ESTR_1Y", 0.001}, {"ois_eur_estr_1y", 0.5, quotes::scenario::ScenarioType::Relative}});
    // Shocks belong to the view and leave the stored quotes as they are, so the base view on the
    // same context still reads 0.0268.
    EXPECT_EQ(base.select("OIS_EUR_ESTR_1Y")->levels.mid, 0.0268);
    // Order matters: (0.0268 + 0.001) * 1.5 = 0.0417, while the relative shock first would give
    // 0.0268 * 1.5 + 0.001 = 0.0412. Both shocks apply although their identifiers differ in case,
    // as does the one selected here.
    EXPECT_DOUBLE_EQ(*view.select("ois_EUR_estr_1y")->levels.mid, (0.0268 + 0.001) * 1.5);
    EXPECT_EQ(view.select("OIS_EUR_ESTR_2Y")->levels.mid, 0.0251);
    EXPECT_FALSE(view.select("OIS_EUR_ESTR_7Y").has_value());
    EXPECT_EQ(view.reference_date(), kRef);
    EXPECT_EQ(view.evaluation_date(), kRef);
}

TEST(MarketView, FailuresAreExactAndKeepWhatWasSettledBefore) {
    using rates::bootstrapping::curveconfiguration::CurveConfiguration;
    const MarketIndex a = MarketIndex::other("A"), b = MarketIndex::other("B");
    struct Row {
        const char* name;
        // Each row has its own context, so what one failing request settled cannot help or hinder
        // the next.
        PricingContext ctx;
        ConstructedElementRequest element;
        const char* error;
    };
    std::vector<Row> rows;
    // The message reads from the outside in: the requested curve A comes first, then B, which A
    // needs, and the cycle found on returning to A comes last. Without a cycle check, A and B
    // would go on asking for each other without end.
    rows.push_back({"a circular pair fails at the curve requested",
                    context().with_curve_configurations({CurveConfiguration::composite(a, b, kEstr),
                                                         CurveConfiguration::composite(b, a, kEstr),
                                                         curve(kEstr, kEstrQuotes)}),
                    {Kind::DiscountCurve, a},
                    "curve configuration A needs curve B as its base curve: curve configuration B needs curve A "
                    "as its base curve: Invalid value error: Circular curve dependency at A"});
    rows.push_back({"no curve", context(), {Kind::DiscountCurve, MarketIndex::SOFR},
                    "discount curve SOFR is not configured: a curve configuration for SOFR provides it (its own "
                    "quotes, or a base and spread curve), or a discount policy can name a configured curve: "
                    "Not found error: No discount curve or construction configuration for SOFR"});
    // Same index and same underlying cause as the row above, but the third field asks for the
    // curve to project an index, and the explanation in front changes with it.
    rows.push_back({"no curve to project an index", context(), {Kind::DiscountCurve, MarketIndex::SOFR, true},
                    "projection curve SOFR is not configured: the rates of index SOFR are read on its own curve, "
                    "which a curve configuration for SOFR provides (its own quotes, or a base and spread curve): "
                    "Not found error: No discount curve or construction configuration for SOFR"});
    rows.push_back({"no credit curve", context(), {Kind::CreditCurve, MarketIndex::credit("X")},
                    "credit curve CREDIT:X is not configured: an entry of the context's credit_curves provides it, "
                    "such as CreditCurveConfiguration.from_dict({\"market_index\": {\"Credit\": \"X\"}, \"currency\": "
                    "<its currency>, \"discount_index\": <the index it discounts on>, \"recovery\": 0.4, \"quotes\": "
                    "[<its CDS spread quote identifiers>]}): Not found error: No credit curve configuration for CREDIT:X"});
    rows.push_back({"no surface", context(), {Kind::VolatilitySurface, kEstr},
                    "volatility surface ESTR is not configured: an entry of the context's volatility_surfaces "
                    "provides it, such as VolatilitySurfaceConfiguration.from_dict({\"market_index\": \"ESTR\", "
                    "\"quotes\": [<its volatility quote identifiers>]}): Not found error: No volatility surface "
                    "configuration for ESTR"});
    rows.push_back({"no cube", context(), {Kind::VolatilityCube, MarketIndex::equity("ACME")},
                    "volatility cube EQ:ACME is not configured: an entry of the context's volatility_cubes provides "
                    "it, such as VolatilityCubeConfiguration.from_dict({\"market_index\": {\"Equity\": \"ACME\"}, "
                    "\"quotes\": [<its volatility quote identifiers>]}): Not found error: No volatility cube "
                    "configuration for EQ:ACME"});
    rows.push_back({"no simulation", context(), {Kind::Simulation, kEur6m},
                    "Not found error: No simulation configuration for EURIBOR6m"});
    // For this kind absence is an error; the optional kind, requested in a later test, leaves the
    // curve out of the answer instead.
    rows.push_back({"a required dividend curve", context(), {Kind::DividendCurve, MarketIndex::equity("ACME")},
                    "Not found error: No dividend curve for EQ:ACME"});
    for (auto& r : rows) {
        auto got = MarketView::base(r.ctx).handle_request(request({r.element}));
        ASSERT_FALSE(got.ok()) << r.name;
        EXPECT_EQ(got.error().to_string(), r.error) << r.name;
    }

    // The credit strip fails on a missing quote: its discount curve, settled first, stays; the credit curve is
    // not inserted, so the next request tries again.
    const PricingContext broken =
        context().with_credit_curve_configurations({credit({"CDS_ACME_EUR_1Y", "CDS_ACME_EUR_9Y"})});
    const MarketView view = MarketView::base(broken);
    // The second pass shows that the failure leaves nothing behind that could turn into a false
    // success: the request fails again, and the ESTR curve is still there. The borrow taken inside
    // ends with each pass, before the next request needs the cache.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto failed = view.handle_request(request({{Kind::CreditCurve, kAcme}}));
        ASSERT_FALSE(failed.ok());
        auto c = view.cache().borrow();
        EXPECT_TRUE(c->elements.discount_curves.contains(kEstr));
        EXPECT_EQ(c->curve_shocked.count(kEstr), 1u);
        EXPECT_FALSE(c->elements.credit_curves.contains(kAcme));
    }
}

TEST(MarketView, AConfiguredCurveIsResolvedThroughTheViewBeforeTheBaseLookup) {
    // The working store holds an unshocked ESTR curve, but the configuration names a quote the view cannot
    // select: the request fails rather than answering with the stale copy.
    PricingContext ok = context();
    ASSERT_TRUE(ok.initialize().ok());
    const auto supplied = ok.constructed_elements();
    PricingContext ctx = context()
                             .with_curve_configurations({curve(kEstr, {{"OIS_EUR_ESTR_7Y", 0.02}})})
                             .with_constructed_elements(supplied);
    auto got = MarketView::base(ctx).handle_request(request({{Kind::DiscountCurve, kEstr}}));
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().to_string().find("OIS_EUR_ESTR_7Y"), std::string::npos) << got.error().to_string();
    // Without a configuration the supplied curve is copied in.
    PricingContext plain = PricingContext::new_().with_quote_store(quote_store()).with_constructed_elements(supplied);
    EXPECT_EQ(builds_of([&] {
                  ASSERT_TRUE(MarketView::base(plain).handle_request(request({{Kind::DiscountCurve, kEstr}})).ok());
              }),
              Builds{});
}

TEST(MarketView, DividendCurvesAndSuppliedSimulationsComeFromTheWorkingStore) {
    PricingContext full = context();
    ASSERT_TRUE(full.initialize().ok());
    auto supplied = full.constructed_elements();
    const MarketIndex acme = MarketIndex::equity("ACME");
    supplied.dividend_curves.emplace(
        acme, core::elements::curveelement::DividendCurveElement(acme, supplied.discount_curves.at(kEstr).curve()->clone_curve().value()));
    // No simulation configuration: the supplied simulation is handed out as it is.
    const PricingContext ctx = PricingContext::new_()
                                   .with_quote_store(quote_store())
                                   .with_base_index(kEstr)
                                   .with_base_currency(Currency::EUR)
                                   .with_constructed_elements(supplied);
    // The ESTR shock would reach a configured simulation. With no configuration there is nothing
    // to rebuild from, so the supplied one is handed out even in a shocked view.
    const auto answer = scenario_view(ctx, {{"OIS_EUR_ESTR_1Y", 0.01}})
                            .handle_request(request({{Kind::Simulation, kEstr},
                                                     {Kind::DividendCurve, acme},
                                                     {Kind::OptionalDividendCurve, MarketIndex::equity("NONE")}}));
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    EXPECT_EQ(answer->elements.simulations.at(kEstr).simulation, supplied.simulations.at(kEstr).simulation);
    ASSERT_TRUE(answer->elements.dividend_curves.contains(acme));
    EXPECT_FALSE(answer->elements.dividend_curves.contains(MarketIndex::equity("NONE")));
    // A copy, not the supplied curve, with its values.
    const auto& dividend = answer->elements.dividend_curves.at(acme);
    EXPECT_FALSE(dividend.shares_curve_with(supplied.dividend_curves.at(acme)));
    EXPECT_EQ(dividend.curve()->discount_factor(D("2027-01-04"))->value(),
              supplied.dividend_curves.at(acme).curve()->discount_factor(D("2027-01-04"))->value());

    // With a configuration and nothing shocked, the simulation of the context is shared, not built again.
    const MarketView base = scenario_view(full, {{"CDS_ACME_EUR_1Y", 0.001}});
    Result<core::marketdatahandling::marketdata::MarketData> shared = MVError::unexpected("not run");
    EXPECT_EQ(builds_of([&] { shared = base.handle_request(request({{Kind::Simulation, kEstr}})); }), Builds{});
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(shared->elements.simulations.at(kEstr).simulation, full.constructed_elements().simulations.at(kEstr).simulation);
}

TEST(MarketView, ACollateralCurveResolvesWithAndWithoutItsFxPair) {
    const MarketIndex coll = MarketIndex::collateral(Currency::USD, Currency::EUR);
    quotes::quotestore::QuoteStore store = quote_store();
    rates::bootstrapping::curveconfiguration::CurveConfiguration config;
    config.market_index = coll;
    // Each pair becomes one quote: {1, 0.96} gives DiscountFactor_USD_USDinEUR_1Y with a level of
    // 0.96, which is entered in the quote store and listed in the curve's configuration. The two
    // have to agree on the identifier.
    for (const auto& [tenor, df] : {std::pair{1, 0.96}, std::pair{3, 0.88}}) {
        Quote q;
        q.details.identifier = "DiscountFactor_USD_USDinEUR_" + std::to_string(tenor) + "Y";
        q.details.instrument = quotes::quote::QuoteInstrument::DiscountFactor;
        q.details.market_index = coll;
        q.details.currency = Currency::USD;
        q.details.tenor = time::period::Period(tenor, time::enums::TimeUnit::Years);
        q.levels.mid = df;
        config.quotes.push_back(q.details.identifier);
        store.add_quote(q);
    }
    quotes::fxstore::FxStore with_pair;
    ASSERT_TRUE(with_pair.add_fx_rate(Currency::EUR, Currency::USD, ad::dual::Dual::constant(1.1)).ok());
    // The same request runs once with a rate of 1.1 between EUR and USD and once with an empty
    // store. The curve comes from discount factor quotes, and both runs must give the same factor.
    for (const auto& fx : {with_pair, quotes::fxstore::FxStore{}}) {
        const PricingContext ctx = context()
                                       .with_quote_store(store)
                                       .with_fx_store(fx)
                                       .with_curve_configurations({curve(kEstr, kEstrQuotes), config});
        const auto answer = MarketView::base(ctx).handle_request(request({{Kind::DiscountCurve, coll}}));
        ASSERT_TRUE(answer.ok()) << answer.error().to_string();
        // Thirty-six months lands on the three-year quote, so the curve must return the quoted
        // 0.88 itself and interpolation plays no part.
        EXPECT_NEAR(answer->elements.discount_curves.at(coll).curve()->discount_factor(kRef.add_months(36))->value(),
                    0.88, 1e-12);
    }
}

TEST(MarketView, ASurfaceShockRebuildsTheSurfaceAndTheSimulationCalibratedToIt) {
    // Hull-White on EURIBOR6m calibrated to the surface, beside a fixed-sigma one on ESTR that reads no surface.
    const auto calibrated = simulation_from(R"({"market_index": "EURIBOR6m", "horizon": "1Y", "n_paths": 4,
        "model": {"HullWhite": {"alpha": 0.03, "parameter_source": {"Calibrated": {"source": {"Surface": {"market_index": "EURIBOR6m"}}}}}}})");
    PricingContext ctx = context().with_simulation_configurations({fixed_simulation(), calibrated});
    {
        auto st = ctx.initialize();
        ASSERT_TRUE(st.ok()) << st.error().to_string();
    }
    const auto& records = ctx.constructed_elements().simulations.at(kEur6m).calibration_records;
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 2u);
    for (const auto& record : *records) EXPECT_NEAR(record.model_price, record.market_price, 1e-10) << record.identifier;
    const auto both = request({{Kind::Simulation, kEur6m}, {Kind::Simulation, kEstr}});
    struct Row {
        const char* name;
        std::vector<Shock> shocks;
        Builds builds;
        bool shared;  // the EURIBOR6m simulation is the context's own
    };
    // Both simulations are requested, yet the surface row counts one simulation build, because the
    // ESTR one is shared. The EURIBOR row also counts one: the calibrated simulation depends on
    // its curve as well as on the surface, and the surface itself is not rebuilt.
    const Row rows[] = {
        {"a surface quote: the surface and the calibrated simulation", {{caplet("1Y"), 0.01}}, {0, 0, 1, 1}, false},
        {"a credit quote: nothing", {{"CDS_ACME_EUR_1Y", 0.001}}, {}, true},
        {"a EURIBOR quote: the curve and the simulation on it", {{"Swap_EUR_EURIBOR6M_2Y", 0.001}}, {1, 0, 0, 1}, false},
    };
    for (const auto& r : rows) {
        const MarketView view = scenario_view(ctx, r.shocks);
        Result<core::marketdatahandling::marketdata::MarketData> answer = MVError::unexpected("not run");
        EXPECT_EQ(builds_of([&] { answer = view.handle_request(both); }), r.builds) << r.name;
        ASSERT_TRUE(answer.ok()) << r.name << ": " << answer.error().to_string();
        EXPECT_EQ(answer->elements.simulations.at(kEur6m).simulation ==
                      ctx.constructed_elements().simulations.at(kEur6m).simulation,
                  r.shared)
            << r.name;
        EXPECT_EQ(answer->elements.simulations.at(kEstr).simulation,
                  ctx.constructed_elements().simulations.at(kEstr).simulation)
            << r.name;
        // A rebuilt simulation is calibrated again, to the shocked view's prices.
        const auto& got = answer->elements.simulations.at(kEur6m).calibration_records;
        ASSERT_TRUE(got.has_value()) << r.name;
        // The first record's market price is equal to the context's when the simulation is shared
        // and has changed when it was calibrated under the shock. The comparison is exact because
        // a shared simulation carries the same numbers.
        EXPECT_EQ(got->at(0).market_price == records->at(0).market_price, r.shared) << r.name;
    }
}

TEST(MarketView, ProjectedRateSensitivitiesMatchFiniteDifferencesOfTheCurveQuotes) {
    namespace tape = marivel::ad::tape;
    using core::marketdatahandling::forwardraterequest::ForwardRateRequest;
    PricingContext ctx = context();
    {
        auto st = ctx.initialize();
        ASSERT_TRUE(st.ok()) << st.error().to_string();
    }
    const ForwardRateRequest observation{kEur6m, D("2026-01-05"), D("2026-01-07"), D("2026-07-07")};
    const auto wanted = request({{Kind::DiscountCurve, kEur6m}});
    // The rate seen by a view whose only shock moves one quote by h.
    auto rate_with = [&](const std::string& id, double h) {
        auto answer = scenario_view(ctx, {{id, h}}).handle_request(wanted);
        EXPECT_TRUE(answer.ok()) << answer.error().to_string();
        return answer ? observation.resolve_index_rate(*answer, kRef, true)->value() : 0.0;
    };

    // A view that copies the curve (its shock reaches no curve quote), so the tape work stays on the copy.
    auto answer = scenario_view(ctx, {{"CDS_ACME_EUR_1Y", 0.001}}).handle_request(wanted);
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    tape::start_recording_fwd();
    answer->elements.discount_curves.at(kEur6m).curve_mut()->put_pillars_on_tape();
    const auto rate = observation.resolve_index_rate(*answer, kRef, true);
    ASSERT_TRUE(rate.ok()) << rate.error().to_string();
    ASSERT_TRUE(rate->backward_to_mark().ok());
    std::map<std::string, double> adjoints;
    {
        const auto pillars = answer->elements.discount_curves.at(kEur6m).curve()->pillars();
        ASSERT_TRUE(pillars.has_value());
        // The label is the quote identifier, so an adjoint can be looked up by the same name that
        // a shock uses. The adjoints are copied into doubles before recording stops.
        for (const auto& [label, value] : *pillars) adjoints[label] = ad::forward::primal(value->adjoint().value());
    }
    tape::stop_recording_fwd();

    std::vector<std::string> ids;
    for (const auto& q : kEurQuotes) ids.push_back(q.first);
    for (const auto& q : kEstrQuotes) ids.push_back(q.first);
    // The EURIBOR6m curve is built on ESTR and so depends on the ESTR quotes too. Equal sizes,
    // together with the lookups below, mean that no quote is left out and none is added.
    ASSERT_EQ(adjoints.size(), ids.size());
    const double h = 1e-6;
    double largest = 0.0;
    for (const auto& id : ids) {
        const double fd = (rate_with(id, h) - rate_with(id, -h)) / (2 * h);
        // The tolerance is 1e-5 absolute for derivatives up to 1 in size and relative above that.
        // The lookup throws if a quote has no adjoint.
        EXPECT_NEAR(adjoints.at(id), fd, 1e-5 * std::max(1.0, std::abs(fd))) << id;
        largest = std::max(largest, std::abs(fd));
    }
    EXPECT_GT(largest, 0.1);  // the rate does move with the quotes
}

TEST(MarketView, CalibrationQuotesOfAnAnswerCarryTheShocks) {
    const PricingContext ctx = context();
    volatility::modelcalibration::ModelCalibrationConfiguration calibration;
    calibration.source = volatility::modelcalibration::CalibrationSource::surface(kEur6m);
    const auto wanted = request({{Kind::VolatilitySurface, kEur6m}}).with_calibration_request(calibration);
    // A shock of 0.01 on the 1Y caplet takes 0.25 to 0.26, and the zero shock returns the stored
    // 0.25. The 2Y quote has to stay at 0.23 in both runs.
    for (const auto& [shock, expected] : {std::pair{0.0, 0.25}, std::pair{0.01, 0.26}}) {
        const auto answer = scenario_view(ctx, {{caplet("1Y"), shock}}).handle_request(wanted);
        ASSERT_TRUE(answer.ok()) << answer.error().to_string();
        ASSERT_TRUE(answer->quotes.has_value());
        EXPECT_DOUBLE_EQ(*answer->quotes->select(caplet("1Y"))->levels.mid, expected);
        EXPECT_EQ(answer->quotes->select(caplet("2Y"))->levels.mid, 0.23);
    }
}

TEST(MarketViewDeathTest, AHeldBorrowOfTheCacheStopsARequest) {
    // The rule the view itself keeps (no borrow across a nested settle or a build) is enforced, so the nested
    // cases above would stop the process had the view broken it.
    use_threadsafe_death_tests();
    const PricingContext ctx = context();
    const MarketView view = MarketView::base(ctx);
    // The borrow is named, so it lasts to the end of the block and overlaps the request. The
    // context is not initialised, so answering means putting the curve into that same cache, and
    // the child process must stop with a message containing "borrowed".
    EXPECT_DEATH(
        {
            auto held = view.cache().borrow();
            (void)view.handle_request(request({{Kind::DiscountCurve, kEur6m}}));
        },
        "borrowed");
}

}  // namespace marketview_test
