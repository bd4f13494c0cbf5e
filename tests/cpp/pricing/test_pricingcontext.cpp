// The pricing context: validation, initialisation, the builders' resets and the answers to requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ad/tape.hpp"
#include "context_fixture.hpp"
#include "volatility/volatilitysurfacebuilder.hpp"
#include "pricing/support.hpp"

namespace pricingcontext_test {

namespace {

using namespace marivel;
using namespace marivel::testing::context;
using core::marketdatahandling::marketdata::MarketData;
using core::marketdatahandling::marketdata::MarketDataRequest;
using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using core::marketdatahandling::marketdatarequests::FixingRequest;
using core::marketdatahandling::marketdatarequests::FxRequest;
using core::pricerconfiguration::InstrumentType;
using core::pricerconfiguration::PricerConfiguration;
using core::pricerconfiguration::PricerImplementation;
using rates::bootstrapping::curveconfiguration::CurveConfiguration;
using K = ConstructedElementRequest::Kind;

using pricing_support::text;

// The implementation comes in by value and is moved on, so a call can build it in place, as in
// {PI::Loan{}}. The third member of the configuration is left empty.
PricerConfiguration pricer(InstrumentType t, PricerImplementation p) { return PricerConfiguration{t, std::move(p), {}}; }

using pricing_support::keys;

}  // namespace

// A context with nothing configured must pass both steps, because initialize has no work to do
// rather than missing inputs to complain of. The expectations that follow pin the defaults which
// other tests lean on, such as SOFR, USD and the Mid level.
TEST(PricingContext, NewValidatesAndInitialisesToNothing) {
    auto c = PricingContext::new_();
    EXPECT_EQ(text(c.validate()), "ok");
    EXPECT_EQ(text(c.initialize()), "ok");
    // This is a reference into c, so it can be read only until c is moved from at the end of the
    // test.
    const auto& w = c.constructed_elements();
    EXPECT_TRUE(w.discount_curves.empty() && w.dividend_curves.empty() && w.credit_curves.empty() &&
                w.volatility_surfaces.empty() && w.volatility_cubes.empty() && w.simulations.empty());
    // No quote store has been handed in, and the evaluation date then reads as 1970-01-01 instead
    // of failing.
    EXPECT_EQ(c.evaluation_date().to_string(), "1970-01-01");
    EXPECT_EQ(c.base_currency(), Currency::USD);
    EXPECT_EQ(c.base_index(), MarketIndex::SOFR);
    EXPECT_EQ(c.quote_level(), quotes::quote::Level::Mid);
    EXPECT_TRUE(c.anchor_fixings);
    EXPECT_FALSE(c.snapshot_timestamp().has_value());
    // The builder consumes c, which is why this step comes last: neither c nor w may be read
    // afterwards. Only the base index is changed, and the derived policy follows it while its
    // currency stays at the default USD.
    auto policy = std::move(c).with_base_index(MarketIndex::EURIBOR3m).csa_policy();
    EXPECT_EQ(policy.collateral_index(), MarketIndex::EURIBOR3m);
    EXPECT_EQ(policy.collateral_currency(), Currency::USD);
}

// Each row sets up one context and the exact text that validate must give. Where a row holds two
// faults, the expected text belongs to the check that runs first, so these rows fix the order of
// the checks: pricers before curves, curves before credit curves, surfaces before cubes.
TEST(PricingContext, ValidationOrderAndDuplicates) {
    using PI = PricerImplementation;
    auto composite = [](MarketIndex i) { return CurveConfiguration::composite(i, MarketIndex::ESTR, MarketIndex::SONIA); };
    // Setting the index here keeps the row that puts a curve and a credit curve on one index
    // independent of the fixture's own choice.
    auto credit_on = [](MarketIndex i) {
        auto c = credit();
        c.market_index = i;
        return c;
    };
    struct Row {
        const char* name;
        PricingContext context;
        // A std::string and not a const char*, because the credit row joins its text with
        // kAcme.to_string() at run time.
        std::string expected;
    };
    std::vector<Row> rows;
    // The Loan entry sits between the two Swap entries, so a check that compared only neighbours
    // would miss the duplicate.
    rows.push_back({"two swap pricers",
                    PricingContext::new_().with_pricer_configurations(
                        {pricer(InstrumentType::Swap, {PI::DiscountedCashflow{}}),
                         pricer(InstrumentType::Loan, {PI::Loan{}}),
                         pricer(InstrumentType::Swap, {PI::DiscountedCashflow{}})}),
                    "Invalid value error: Duplicate pricer configuration for instrument type Swap"});
    // The second entry is wrong twice: it repeats Swap, and Bond cannot price a Swap. The
    // incompatibility is what gets reported, so an entry is validated on its own before it is
    // compared with earlier ones. That failure also carries the "validating pricer configuration
    // for" prefix, which the duplicate error lacks.
    rows.push_back({"an invalid duplicate reports its own failure",
                    PricingContext::new_().with_pricer_configurations(
                        {pricer(InstrumentType::Swap, {PI::DiscountedCashflow{}}),
                         pricer(InstrumentType::Swap, {PI::Bond{}})}),
                    "validating pricer configuration for Swap: Invalid value error: Pricer Bond is incompatible "
                    "with instrument type Swap"});
    // The curves are set first and hold a duplicate SOFR, yet the pricer's failure is reported.
    // The order of the checks is therefore fixed and does not follow the order of the builder
    // calls.
    rows.push_back({"pricers before curves",
                    PricingContext::new_()
                        .with_curve_configurations({composite(MarketIndex::SOFR), composite(MarketIndex::SOFR)})
                        .with_pricer_configurations({pricer(InstrumentType::Loan, {PI::Bond{}})}),
                    "validating pricer configuration for Loan: Invalid value error: Pricer Bond is incompatible "
                    "with instrument type Loan"});
    rows.push_back({"two SOFR curves",
                    PricingContext::new_().with_curve_configurations(
                        {composite(MarketIndex::SOFR), composite(MarketIndex::ESTR), composite(MarketIndex::SOFR)}),
                    "Invalid value error: Duplicate curve configuration for SOFR"});
    // Both lists contain a duplicate, and the credit curves are again set first to show that call
    // order has no influence.
    rows.push_back({"curves before credit curves",
                    PricingContext::new_()
                        .with_credit_curve_configurations({credit(), credit()})
                        .with_curve_configurations({composite(MarketIndex::ESTR), composite(MarketIndex::ESTR)}),
                    "Invalid value error: Duplicate curve configuration for ESTR"});
    // Uniqueness holds within one kind and not across kinds: kAcme serves a curve and a credit
    // curve, and SOFR serves a surface, a cube and a simulation, without a conflict.
    rows.push_back({"a curve and a credit curve on one index",
                    PricingContext::new_()
                        .with_curve_configurations({composite(kAcme)})
                        .with_credit_curve_configurations({credit_on(kAcme)})
                        .with_volatility_surface_configurations({surface()})
                        .with_volatility_cube_configurations({cube()})
                        .with_simulation_configurations({simulation()}),
                    "ok"});
    rows.push_back({"credit", PricingContext::new_().with_credit_curve_configurations({credit(), credit()}),
                    "Invalid value error: Duplicate credit curve configuration for " + kAcme.to_string()});
    // The cubes are duplicated as well and set before the surfaces; the surface message must still
    // win.
    rows.push_back({"surfaces before cubes",
                    PricingContext::new_()
                        .with_volatility_cube_configurations({cube(), cube()})
                        .with_volatility_surface_configurations({surface(), surface()}),
                    "Invalid value error: Duplicate volatility surface configuration for SOFR"});
    rows.push_back({"cubes", PricingContext::new_().with_volatility_cube_configurations({cube(), cube()}),
                    "Invalid value error: Duplicate volatility cube configuration for SOFR"});
    // An ESTR simulation separates the two on SOFR, so this duplicate too is found across a gap.
    rows.push_back({"simulations",
                    PricingContext::new_().with_simulation_configurations(
                        {simulation(), simulation(R"("ESTR")"), simulation()}),
                    "Invalid value error: Duplicate simulation configuration for SOFR"});
    // The rows are taken by non-const reference because initialize changes the context it is
    // called on.
    for (auto& r : rows) {
        EXPECT_EQ(text(r.context.validate()), r.expected) << r.name;
        // initialize validates first and adds no context of its own.
        if (r.expected != "ok") EXPECT_EQ(text(r.context.initialize()), r.expected) << r.name;
    }
}

// Two Loan entries would fail validation, but the lookup does not validate. It gives the first
// match, so reordering the configurations would change the answer.
TEST(PricingContext, PricerConfigurationLookupTakesTheFirstOfItsType) {
    using PI = PricerImplementation;
    // The flag makes the first Loan pricer differ from the second; with two equal pricers the test
    // could not tell which one was returned.
    PricerImplementation::Loan flagged;
    flagged.rebuild_amortization_for_fair_rate = true;
    auto c = PricingContext::new_().with_pricer_configurations(
        {pricer(InstrumentType::Loan, {flagged}), pricer(InstrumentType::Loan, {PI::Loan{}})});
    auto got = c.pricer_configuration(InstrumentType::Loan);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->pricer, PricerImplementation{flagged});
    // A type without a configuration gives an empty optional here, whereas a request for such a
    // type is answered with an error.
    EXPECT_FALSE(c.pricer_configuration(InstrumentType::Swap).has_value());
}

// Follows a full context through two runs of initialize: first what lands in the working store and
// the cache, then whether a second run gives new objects with equal values.
TEST(PricingContext, InitialiseConstructsEverythingAndSeedsTheCache) {
    auto c = full_context();
    ASSERT_EQ(text(c.initialize()), "ok");
    const auto& w = c.constructed_elements();
    // The SOFR curve comes from the supplied elements, while the other kinds checked here are
    // built from configurations. One key per kind shows that nothing is dropped or added on the
    // way.
    EXPECT_EQ(keys(w.discount_curves), std::vector<std::string>{"SOFR"});
    EXPECT_EQ(keys(w.credit_curves), std::vector<std::string>{kAcme.to_string()});
    EXPECT_EQ(keys(w.volatility_surfaces), std::vector<std::string>{"SOFR"});
    EXPECT_EQ(keys(w.volatility_cubes), std::vector<std::string>{"SOFR"});
    EXPECT_EQ(keys(w.simulations), std::vector<std::string>{"SOFR"});
    EXPECT_DOUBLE_EQ(w.credit_curves.at(kAcme).recovery, 0.4);
    // The supplied curve itself, not a copy.
    EXPECT_TRUE(w.discount_curves.at(MarketIndex::SOFR)
                    .shares_curve_with(c.supplied_elements().discount_curves.at(MarketIndex::SOFR)));
    {
        // The borrow ends with this block, before the second initialize further down empties the
        // same cache and fills it again.
        auto cached = c.cache().borrow();
        EXPECT_EQ(cached->elements.simulations.size(), 1u);
        // The cache holds one shocked flag per curve, and likewise per surface and cube. They
        // start as false, because nothing has been shocked right after seeding.
        EXPECT_EQ(cached->curve_shocked.size(), 1u);
        EXPECT_FALSE(cached->curve_shocked.at(MarketIndex::SOFR));
        EXPECT_FALSE(cached->surface_shocked.at(MarketIndex::SOFR));
        EXPECT_FALSE(cached->cube_shocked.at(MarketIndex::SOFR));
        EXPECT_TRUE(cached->bootstrapped_curves.empty());  // supplied curves have no bootstrap record
    }
    // A second call rebuilds equal elements from the same inputs.
    const double vol_before = w.volatility_surfaces.at(MarketIndex::SOFR)
                                  .surface()->volatility_from_period(Period(18, time::enums::TimeUnit::Months), 0.03)
                                  ->value();
    // The numbers are read out before the second run because w refers to the working store, which
    // initialize is about to refill. Read afterwards, they would compare the new elements with
    // themselves.
    const auto credit_before = w.credit_curves.at(kAcme).curve()->discount_factor(kRef + 1000)->value();
    // A copy of the element, not a reference into the store, keeps the first surface's handle at
    // hand for the identity check after the rebuild.
    const auto first_surface = w.volatility_surfaces.at(MarketIndex::SOFR);
    ASSERT_EQ(text(c.initialize()), "ok");
    const auto& again = c.constructed_elements();
    // The handles must differ while the values below agree: together this shows that the surface
    // was built again and not carried over from the first run.
    EXPECT_FALSE(again.volatility_surfaces.at(MarketIndex::SOFR).handle().same_object(first_surface.handle()));
    EXPECT_DOUBLE_EQ(again.volatility_surfaces.at(MarketIndex::SOFR)
                         .surface()->volatility_from_period(Period(18, time::enums::TimeUnit::Months), 0.03)
                         ->value(),
                     vol_before);
    EXPECT_DOUBLE_EQ(again.credit_curves.at(kAcme).curve()->discount_factor(kRef + 1000)->value(), credit_before);
    EXPECT_EQ(keys(again.simulations), std::vector<std::string>{"SOFR"});
}

// Puts a surface for SOFR in the supplied elements and a configuration for SOFR beside it. The
// configured one must end up in the working store, and the supplied store must not be written to.
TEST(PricingContext, AConfiguredElementReplacesASuppliedOne) {
    ConstructedElementStore s = supplied();
    const auto vm = quote_store();
    // This surface is built directly with the builder, outside a context, from the 1Y caplet
    // alone. It stands for an element the caller already owns.
    auto own = volatility::volatilitysurfacebuilder::VolatilitySurfaceBuilder{{surface({caplet("1Y")})}}.build(
        vm, quotes::quote::Level::Mid);
    ASSERT_TRUE(own.ok());
    s.volatility_surfaces = *own;
    auto c = PricingContext::new_()
                 .with_quote_store(quote_store())
                 .with_volatility_surface_configurations({surface()})
                 .with_constructed_elements(s);
    ASSERT_EQ(text(c.initialize()), "ok");
    const auto& configured = c.constructed_elements().volatility_surfaces.at(MarketIndex::SOFR);
    // Comparing handles settles the matter without looking at volatilities: if initialize had kept
    // the supplied surface, both would be the same object.
    EXPECT_FALSE(configured.handle().same_object(s.volatility_surfaces.at(MarketIndex::SOFR).handle()));
    // The supplied store keeps its own surface.
    EXPECT_TRUE(c.supplied_elements().volatility_surfaces.at(MarketIndex::SOFR).handle().same_object(
        s.volatility_surfaces.at(MarketIndex::SOFR).handle()));
}

// The steps run in the order discount curves, credit curves, surfaces, cubes, simulations. Each
// row spoils the input of one step and lists the kinds that earlier steps have already placed in
// the working store. A failure ends the run but does not roll those kinds back.
TEST(PricingContext, EachStepNamesItselfWhenItFails) {
    struct Row {
        const char* name;
        PricingContext context;
        const char* prefix;
        std::vector<std::string> kept;  // what the working store holds after the failure
    };
    std::vector<Row> rows;
    // The configuration itself passes validation, so the fault comes to light only when the step
    // runs and the error carries that step's prefix. The supplied discount curves are already in
    // place by then.
    rows.push_back({"credit", full_context().with_credit_curve_configurations({credit({"CDS_ACME_1Y", "CDS_NONE"})}),
                    "bootstrapping credit curves: ", {"discount"}});
    rows.push_back({"surface", full_context().with_volatility_surface_configurations({surface({caplet("7Y")})}),
                    "initializing volatility surfaces: ", {"discount", "credit"}});
    rows.push_back({"cube", full_context().with_volatility_cube_configurations({cube({swaption("7Y", "1Y")})}),
                    "initializing volatility cubes: ", {"discount", "credit", "surface"}});
    // The simulation is asked for on ESTR, while the context's one discount curve is on SOFR. As
    // this is the last step, the other four kinds are present when it fails.
    rows.push_back({"simulation", full_context().with_simulation_configurations({simulation(R"("ESTR")")}),
                    "building Monte Carlo simulations: ", {"discount", "credit", "surface", "cube"}});
    for (auto& r : rows) {
        auto st = r.context.initialize();
        ASSERT_FALSE(st.ok()) << r.name;
        // rfind with position 0 can match only at the very start of the text, so a result of 0
        // means that the error begins with the prefix. The rest of the message is left open.
        EXPECT_EQ(st.error().to_string().rfind(r.prefix, 0), 0u) << st.error().to_string();
        const auto& w = r.context.constructed_elements();
        // Comparing "is not empty" with "is listed" checks both directions. In the surface row,
        // discount and credit curves must be there, and surfaces and cubes must not.
        auto has = [&](const char* k) { return std::find(r.kept.begin(), r.kept.end(), k) != r.kept.end(); };
        EXPECT_EQ(!w.discount_curves.empty(), has("discount")) << r.name;
        EXPECT_EQ(!w.credit_curves.empty(), has("credit")) << r.name;
        EXPECT_EQ(!w.volatility_surfaces.empty(), has("surface")) << r.name;
        EXPECT_EQ(!w.volatility_cubes.empty(), has("cube")) << r.name;
        // Simulations are built last, so no failing row can have any, and kept needs no name for
        // them.
        EXPECT_TRUE(w.simulations.empty()) << r.name;
        // Seeded only at the end.
        EXPECT_TRUE(r.context.cache().borrow()->elements.discount_curves.empty()) << r.name;
    }
}

// Builders, mutable access and initialize all discard constructed state, but in two ways. A
// builder gives the new context a cache of its own and leaves the old one alone; the other two
// empty the existing cache in place, which everyone holding its handle will notice.
TEST(PricingContext, EveryBuilderDropsWhatWasConstructed) {
    using Builder = PricingContext (*)(PricingContext);
    // Several entries pass a value the context already has, such as the Mid level, USD or SOFR.
    // The reset must happen on any call, not just when the value changes. The lambdas capture
    // nothing, so they convert to the plain function pointer type.
    const std::vector<std::pair<const char*, Builder>> builders = {
        {"quote store", [](PricingContext c) { return std::move(c).with_quote_store(quote_store()); }},
        {"unchanged quote level", [](PricingContext c) { return std::move(c).with_quote_level(quotes::quote::Level::Mid); }},
        {"fx store", [](PricingContext c) { return std::move(c).with_fx_store(fx()); }},
        {"fixing store", [](PricingContext c) { return std::move(c).with_fixing_store(fixings()); }},
        {"curves", [](PricingContext c) { return std::move(c).with_curve_configurations({}); }},
        {"credit", [](PricingContext c) { return std::move(c).with_credit_curve_configurations({credit()}); }},
        {"surfaces", [](PricingContext c) { return std::move(c).with_volatility_surface_configurations({surface()}); }},
        {"cubes", [](PricingContext c) { return std::move(c).with_volatility_cube_configurations({cube()}); }},
        {"simulations", [](PricingContext c) { return std::move(c).with_simulation_configurations({simulation()}); }},
        {"pricers", [](PricingContext c) { return std::move(c).with_pricer_configurations({}); }},
        {"csa", [](PricingContext c) { return std::move(c).with_csa_policy({MarketIndex::SOFR, Currency::USD}); }},
        {"base currency", [](PricingContext c) { return std::move(c).with_base_currency(Currency::USD); }},
        {"base index", [](PricingContext c) { return std::move(c).with_base_index(MarketIndex::SOFR); }},
    };
    for (const auto& [name, build] : builders) {
        // A fresh context is initialised for each builder, since the call consumes it.
        auto c = full_context();
        ASSERT_EQ(text(c.initialize()), "ok");
        // Without a timestamp set here, the later check that the builder clears it would pass even
        // if the builder did nothing.
        c.set_snapshot_timestamp(time::datetime::DateTime());
        // The handle is taken before the move, because c's own cache cannot be asked for
        // afterwards. It refers to the same cache and does not copy the contents.
        const auto old_cache = c.cache();
        auto after = build(std::move(c));
        EXPECT_FALSE(after.snapshot_timestamp().has_value()) << name;
        EXPECT_FALSE(after.cache().same_cache(old_cache)) << name;
        EXPECT_TRUE(after.cache().borrow()->elements.discount_curves.empty()) << name;
        // The old cache is left as it was for whoever still holds it.
        EXPECT_EQ(old_cache.borrow()->elements.simulations.size(), 1u) << name;
        const auto& w = after.constructed_elements();
        // The working store falls back to the supplied elements: the SOFR discount curve stays,
        // and what was built from configurations is gone until initialize runs again.
        EXPECT_EQ(keys(w.discount_curves), std::vector<std::string>{"SOFR"}) << name;
        EXPECT_TRUE(w.credit_curves.empty() && w.volatility_surfaces.empty() && w.volatility_cubes.empty() &&
                    w.simulations.empty())
            << name;
    }
    // Handing in elements keeps what is in the working store otherwise: it becomes the argument.
    auto c = full_context();
    ASSERT_EQ(text(c.initialize()), "ok");
    ConstructedElementStore none;
    // Passing an empty store replaces the supplied elements as well as the working store, so even
    // the SOFR curve that survives the other builders disappears.
    auto after = std::move(c).with_constructed_elements(none);
    EXPECT_TRUE(after.constructed_elements().discount_curves.empty());
    EXPECT_TRUE(after.supplied_elements().discount_curves.empty());
    // Mutable access empties the shared cache in place.
    auto d = full_context();
    ASSERT_EQ(text(d.initialize()), "ok");
    const auto handle = d.cache();
    d.set_snapshot_timestamp(time::datetime::DateTime());
    // Asking for mutable access is what empties the cache and clears the timestamp; clear() itself
    // touches only the simulations in the working store. That is why curve_shocked is found empty
    // as well, although no curve was removed.
    d.constructed_elements_mut().simulations.clear();
    EXPECT_TRUE(handle.same_cache(d.cache()));
    EXPECT_TRUE(handle.borrow()->elements.simulations.empty());
    EXPECT_TRUE(handle.borrow()->curve_shocked.empty());
    EXPECT_FALSE(d.snapshot_timestamp().has_value());
    // initialize empties the same cache in place before seeding it again.
    ASSERT_EQ(text(d.initialize()), "ok");
    EXPECT_TRUE(handle.same_cache(d.cache()));
    // The simulation removed by hand is back, because initialize builds from the configurations
    // and not from what is left in the working store.
    EXPECT_EQ(handle.borrow()->elements.simulations.size(), 1u);
}

namespace {

// Serves the context's quotes with every mid doubled: answers must come through the selector.
struct Doubling final : quotes::quoteselector::QuoteSelector {
    quotes::quotestore::QuoteStore store = quote_store();
    std::optional<Quote> select(std::string_view id) const override {
        // q is a local copy of the stored quote, so doubling it leaves the store alone, and a
        // second select doubles the original mid again instead of the doubled one.
        auto q = store.select(id);
        // An unknown identifier gives an empty optional and a quote may lack a mid; both are
        // passed on unchanged.
        if (q && q->levels.mid) *q->levels.mid *= 2.0;
        return q;
    }
    Date reference_date() const override { return store.reference_date(); }
};

// An initialised context for the request tests. The member is built first, then the constructor
// body runs initialize. It uses EXPECT because gtest's ASSERT macros return from the function and
// cannot be used in a constructor, so after a failure the test still goes on.
struct Resolved {
    PricingContext context = full_context();
    Resolved() { EXPECT_EQ(text(context.initialize()), "ok"); }
    // Passes the context's own elements and quotes, the usual case. Tests that need another store
    // or selector call resolve_request directly, since both are arguments and not taken from the
    // context.
    Result<MarketData> ask(const MarketDataRequest& r) const {
        return context.resolve_request(r, context.constructed_elements(), context.quote_store());
    }
};

}  // namespace

TEST(ResolveRequest, AnEmptyRequestCarriesOnlyThePolicies) {
    Resolved r;
    // The flag is changed after initialize and must still show up in the answer, so it is read
    // when the request is resolved.
    r.context.anchor_fixings = false;
    auto a = r.ask(MarketDataRequest{});
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(a->elements.discount_curves.empty() && a->elements.simulations.empty());
    EXPECT_TRUE(a->fixings.empty());
    // Without a request the FX store is present but holds no rates, whereas quotes is absent
    // altogether. Code that reads an answer has to treat the two differently.
    ASSERT_TRUE(a->fx.has_value());
    EXPECT_EQ(a->fx->size(), 0u);
    EXPECT_TRUE(a->pricer_configurations.empty());
    EXPECT_FALSE(a->quotes.has_value());
    EXPECT_EQ(a->base_currency, Currency::USD);
    EXPECT_EQ(a->quote_level, quotes::quote::Level::Mid);
    EXPECT_FALSE(a->anchor_fixings);
}

TEST(ResolveRequest, ElementsOfEveryKind) {
    Resolved r;
    const auto eq = MarketIndex::equity("ACME");
    // A copy of the working store gets an extra dividend curve, so the context's own elements stay
    // as initialize left them and resolve_request is given the copy.
    ConstructedElementStore with_dividend = r.context.constructed_elements();
    with_dividend.dividend_curves.insert_or_assign(
        eq, core::elements::curveelement::DividendCurveElement(eq, std::move(flat_curve(eq, 0.01).curve()->clone_curve()).value()));
    struct Row {
        K kind;
        MarketIndex index;
        const char* expected;
    };
    // Each kind is asked for once with an index that exists and once with one that does not. A
    // missing element is an error that names kind and index, except for OptionalDividendCurve,
    // where EQ:X is accepted.
    const Row rows[] = {
        {K::DiscountCurve, MarketIndex::SOFR, "ok"},
        {K::DiscountCurve, MarketIndex::ESTR, "Not found error: Discount curve not found for index ESTR"},
        {K::DividendCurve, eq, "ok"},
        {K::DividendCurve, MarketIndex::equity("X"), "Not found error: Dividend curve not found for index EQ:X"},
        {K::OptionalDividendCurve, eq, "ok"},
        {K::OptionalDividendCurve, MarketIndex::equity("X"), "ok"},
        {K::CreditCurve, kAcme, "ok"},
        {K::CreditCurve, MarketIndex::SOFR, "Not found error: Credit curve not found for index SOFR"},
        {K::VolatilitySurface, MarketIndex::SOFR, "ok"},
        {K::VolatilitySurface, MarketIndex::ESTR, "Not found error: Volatility surface not found for index ESTR"},
        {K::VolatilityCube, MarketIndex::SOFR, "ok"},
        {K::VolatilityCube, MarketIndex::ESTR, "Not found error: Volatility cube not found for index ESTR"},
        {K::Simulation, MarketIndex::SOFR, "ok"},
        {K::Simulation, MarketIndex::ESTR, "Not found error: Simulation not found for index ESTR"},
    };
    for (const auto& row : rows) {
        auto a = r.context.resolve_request(
            MarketDataRequest{}.with_constructed_elements_request({{row.kind, row.index}}), with_dividend,
            r.context.quote_store());
        EXPECT_EQ(text(a), row.expected) << static_cast<int>(row.kind) << " " << row.index.to_string();
    }
    // Shared handles, in request order; an optional curve that is missing leaves no entry; a failure ends all.
    auto a = r.context.resolve_request(MarketDataRequest{}.with_constructed_elements_request(
                                           {{K::Simulation, MarketIndex::SOFR},
                                            {K::OptionalDividendCurve, MarketIndex::equity("X")},
                                            {K::CreditCurve, kAcme},
                                            {K::DiscountCurve, MarketIndex::SOFR},
                                            {K::DiscountCurve, MarketIndex::SOFR}}),
                                       with_dividend, r.context.quote_store());
    ASSERT_TRUE(a.ok());
    // EQ:X was asked for as optional and is missing. The ACME dividend curve is in the store but
    // was not asked for, so it is not handed over either.
    EXPECT_TRUE(a->elements.dividend_curves.empty());
    // SOFR was requested twice; the elements are keyed by index, so the repeat ends in the same
    // single entry.
    EXPECT_EQ(a->elements.discount_curves.size(), 1u);
    EXPECT_TRUE(a->elements.discount_curves.at(MarketIndex::SOFR).shares_curve_with(
        with_dividend.discount_curves.at(MarketIndex::SOFR)));
    EXPECT_EQ(a->elements.simulations.at(MarketIndex::SOFR).simulation,
              with_dividend.simulations.at(MarketIndex::SOFR).simulation);
    // Only the store passed in is read.
    ConstructedElementStore empty;
    // The context holds a SOFR curve of its own, so the failure shows that there is no fallback
    // from the store passed in to the context's elements.
    EXPECT_EQ(text(r.context.resolve_request(
                  MarketDataRequest{}.with_constructed_elements_request({{K::DiscountCurve, MarketIndex::SOFR}}), empty,
                  r.context.quote_store())),
              "Not found error: Discount curve not found for index SOFR");
}

// The third field of a request marks it as optional. A missing optional fixing is left out of the
// answer, while a missing required one fails the whole request with a text that names the call to
// store it.
TEST(ResolveRequest, FixingsRequiredAndOptional) {
    Resolved r;
    struct Row {
        std::vector<FixingRequest> requests;
        const char* expected;
        std::size_t dates;
    };
    // The store has SOFR fixings for the two days before kRef but none for kRef itself,
    // 2025-01-02, and none for ESTR. The two failing rows thus differ in their last part: one
    // index lacks the date, the other is not known at all.
    const Row rows[] = {
        {{{MarketIndex::SOFR, kRef - 1, false}, {MarketIndex::SOFR, kRef - 2, false}}, "ok", 2},
        {{{MarketIndex::SOFR, kRef, true}, {MarketIndex::SOFR, kRef - 1, false}}, "ok", 1},
        {{{MarketIndex::ESTR, kRef, true}, {MarketIndex::SOFR, kRef - 1, false}}, "ok", 1},
        {{{MarketIndex::SOFR, kRef, false}},
         "the context's fixings hold no SOFR fixing for 2025-01-02; FixingStore.add(\"SOFR\", \"2025-01-02\", "
         "<fixing>) stores it: Not found error: Fixings of index SOFR for date 2025-01-02 not found in fixings data.",
         0},
        {{{MarketIndex::ESTR, kRef, false}},
         "the context's fixings hold no ESTR fixing for 2025-01-02; FixingStore.add(\"ESTR\", \"2025-01-02\", "
         "<fixing>) stores it: Not found error: Index ESTR not found in fixings data.",
         0},
    };
    for (const auto& row : rows) {
        auto a = r.ask(MarketDataRequest{}.with_fixings_request(row.requests));
        ASSERT_EQ(text(a), row.expected);
        if (!a) continue;
        // In the row with the optional ESTR fixing this also shows that an index without any
        // fixing found leaves no empty entry behind.
        EXPECT_EQ(a->fixings.size(), 1u);
        EXPECT_EQ(a->fixings.at(MarketIndex::SOFR).size(), row.dates);
        EXPECT_DOUBLE_EQ(a->fixings.at(MarketIndex::SOFR).at(kRef - 1), 0.043);
    }
}

// An answer carries either both stored rates or none, never just the ones a request needs. Naming
// no first currency and the base currency USD second needs none; EUR there, or any named first
// currency, even USD against USD, brings both. One pair that cannot be chained fails the whole
// request.
TEST(ResolveRequest, FxIsAllOrNothing) {
    Resolved r;
    // Recording is on while the requests are resolved, so that the rates in an answer can be put
    // on the tape and has_node can tell them from the context's own.
    ad::tape::start_recording_fwd();
    struct Row {
        std::vector<FxRequest> requests;
        const char* expected;
        std::size_t rates;
    };
    const Row rows[] = {
        {{}, "ok", 0},
        {{{std::nullopt, std::nullopt, Currency::USD}, {kRef, std::nullopt, Currency::USD}}, "ok", 0},
        {{{std::nullopt, std::nullopt, Currency::EUR}}, "ok", 2},
        {{{std::nullopt, Currency::USD, Currency::USD}}, "ok", 2},
        {{{std::nullopt, Currency::USD, Currency::GBP}}, "ok", 2},  // chained through EUR
        {{{std::nullopt, Currency::EUR, Currency::JPY}, {std::nullopt, std::nullopt, Currency::EUR}},
         "Not found error: ", 0},
    };
    for (const auto& row : rows) {
        auto a = r.ask(MarketDataRequest{}.with_fx_request(row.requests));
        // The conversion to std::string makes this a comparison of text; two const char* would be
        // compared by address.
        if (std::string(row.expected) != "ok") {
            ASSERT_FALSE(a.ok());
            // The FX store's own failure for a pair it cannot chain, with the call that stores the rate.
            auto direct = r.context.fx_store().get_fx_rate(Currency::JPY, Currency::EUR);
            ASSERT_FALSE(direct.ok());
            EXPECT_EQ(a.error().to_string(), "the context's FX rates give no JPY/EUR rate: store one with add(\"JPY\", "
                                             "\"EUR\", rate) on the FxStore given to the context as fx=: " +
                                                 direct.error().to_string());
            continue;
        }
        ASSERT_TRUE(a.ok()) << a.error().to_string();
        ASSERT_TRUE(a->fx.has_value());
        ASSERT_EQ(a->fx->size(), row.rates);
        if (row.rates == 0) continue;
        // Fresh tape inputs of this answer; the context's own rates stay off the tape.
        for (const auto& [label, rate] : *a->fx->pillars()) EXPECT_TRUE(rate->has_node()) << label;
        for (const auto& [label, rate] : *r.context.fx_store().pillars()) EXPECT_FALSE(rate->has_node()) << label;
        // GBP/USD is not stored but chained through EUR: 1.2 times 1.1 gives 1.32. The small
        // tolerance allows for rounding in the product.
        EXPECT_NEAR(a->fx->get_fx_rate(Currency::GBP, Currency::USD)->value(), 1.2 * 1.1, 1e-15);
    }
    ad::tape::stop_recording_fwd();
}

TEST(ResolveRequest, PricerConfigurationsByType) {
    using PI = PricerImplementation;
    Resolved r;
    // This builder call also drops the elements that initialize constructed. The requests below
    // ask for pricer configurations alone, so no second initialize is needed.
    r.context = std::move(r.context).with_pricer_configurations(
        {pricer(InstrumentType::Swap, {PI::DiscountedCashflow{}}), pricer(InstrumentType::Loan, {PI::Loan{}})});
    // Loan is asked for twice and appears once, since the answer is keyed by instrument type. Swap
    // is configured but not requested, so it stays out.
    auto a = r.ask(MarketDataRequest{}.with_pricer_configuration_request({InstrumentType::Loan, InstrumentType::Loan}));
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(a->pricer_configurations.size(), 1u);
    EXPECT_EQ(a->pricer_configurations.at(InstrumentType::Loan).pricer, PricerImplementation{PI::Loan{}});
    // Swap would be found, but the missing CapFloor fails the request as a whole; there is no
    // partial answer.
    EXPECT_EQ(text(r.ask(MarketDataRequest{}.with_pricer_configuration_request({InstrumentType::Swap,
                                                                                InstrumentType::CapFloor}))),
              "Not found error: Pricer configuration not found for instrument type CapFloor");
}

// A calibration request names a surface, and the answer must hold the quotes behind it. The
// doubling selector makes their origin visible, as the context's own store would give the mids
// undoubled.
TEST(ResolveRequest, CalibrationQuotesComeThroughTheSelector) {
    Resolved r;
    const Doubling doubling;
    const auto calibration = read<volatility::modelcalibration::ModelCalibrationConfiguration>(
        R"({"source": {"Surface": {"market_index": "SOFR"}}})");
    // The surface has to be part of the same request, because the quote identifiers are taken from
    // the elements in the answer.
    auto request = MarketDataRequest{}
                       .with_constructed_elements_request({{K::VolatilitySurface, MarketIndex::SOFR}})
                       .with_calibration_request(calibration);
    auto a = r.context.resolve_request(request, r.context.constructed_elements(), doubling);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    ASSERT_TRUE(a->quotes.has_value());
    EXPECT_EQ(a->quotes->reference_date(), kRef);
    EXPECT_EQ(a->quotes->size(), 2u);
    // The stored mid of 0.25 is doubled to 0.5, and 0.23 to 0.46. Seeing 0.25 here would mean that
    // the selector had been bypassed.
    EXPECT_DOUBLE_EQ(*a->quotes->select(caplet("1Y"))->levels.mid, 0.5);
    EXPECT_DOUBLE_EQ(*a->quotes->select(caplet("2Y"))->levels.mid, 0.46);
    // The identifiers are resolved against the answer's own elements.
    auto without_surface = r.context.resolve_request(MarketDataRequest{}.with_calibration_request(calibration),
                                                     r.context.constructed_elements(), doubling);
    EXPECT_FALSE(without_surface.ok());
    // A selector without the quote.
    quotes::quotestore::QuoteStore sparse(kRef);
    // The 1Y caplet is present, so the lookup gets past it and the error names the 2Y caplet as
    // the one not found.
    sparse.add_quote(parsed(caplet("1Y"), 0.25));
    EXPECT_EQ(text(r.context.resolve_request(request, r.context.constructed_elements(), sparse)),
              "Not found error: Calibration quote not found: " + caplet("2Y"));
}

}  // namespace pricingcontext_test
