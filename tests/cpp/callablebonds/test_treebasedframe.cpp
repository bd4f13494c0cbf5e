// The lattice engine inside the bond frame: what its preparation asks for and refuses, the value of a
// bond without calls, the OAS from a price, and the recorded sensitivities against the node-by-node
// lattice and against central differences.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "callablebonds/callable_fixture.hpp"
#include "rates/yieldtermstructure/primalcurve.hpp"
#include "pricers/fixedincome/treebasedbondpricer.hpp"
#include "callablebonds/support.hpp"

namespace {
using namespace marivel;
using namespace marivel::testing::bonds;
using namespace marivel::testing::callable;
using marivel::testing::D;
using core::pricerconfiguration::InstrumentType;
using core::pricerconfiguration::PricerConfiguration;
using core::pricerconfiguration::PricerImplementation;
using core::pricerconfiguration::PricingModelConfiguration;
using core::request::Request;
using instruments::fixedincome::bondpricinganchor::BondPricingAnchor;
using instruments::fixedincome::callschedule::CallScheduleEntry;
using instruments::fixedincome::steppedcouponbond::SteppedCouponBondTrade;
using models::modelconfiguration::ModelConfiguration;
using pricers::fixedincome::bondpricer::evaluate_bond;
namespace tb = pricers::fixedincome::treebasedbondpricer;

using callablebonds_support::error_of;

// Two routes are tested: evaluate_bond for the bond without calls, which runs pricing to the end,
// and engine.prepare called directly, which checks the configuration apart from any valuation.
TEST(TreeBasedFrame, PreparationAsksAndRefuses) {
    const tb::TreeBasedBondPricer engine(policy());
    // Without calls: no configuration is asked for, even when none exists, and the value is the discounted one.
    ConfiguredMarket bare = market();
    bare.configuration.reset();
    auto plain = evaluate_bond(engine, bond(BondPricingAnchor::z_spread(0.001), false), {Request::value()}, bare);
    ASSERT_TRUE(plain) << plain.error().to_string();
    // A needless lookup whose failure was ignored would still give the right price, so the counter
    // is checked next to the value.
    EXPECT_EQ(bare.configuration_asks, 0);
    auto reference = evaluate_bond(pricers::fixedincome::bondpricer::BondPricer(policy()),
                                   bond(BondPricingAnchor::z_spread(0.001), false), {Request::value()}, bare);
    ASSERT_TRUE(reference);
    EXPECT_DOUBLE_EQ(*plain->price, *reference->price);

    struct Row {
        const char* name;
        std::optional<PricerConfiguration> configuration;
        // Compared with the error text only when it is not empty; otherwise the row asks for a
        // refusal and nothing more.
        std::string error;
    };
    // Starts from a lattice configuration and swaps only the implementation, so that the refusal
    // is about the engine type and not about the model.
    PricerConfiguration fourier = tree_configuration(0.01);
    fourier.pricer.value = PricerImplementation::BackwardFourierEvolution{};
    // The third row holds a model for ESTR while prepare is called with SOFR: the lookup goes by
    // index and does not fall back on the model that is present.
    const std::vector<Row> rows = {
        {"no configuration", std::nullopt, "Pricer configuration not found for SteppedCouponBond"},
        {"other engine", fourier,
         "TreeBasedBondPricer requires a TreeBased context configuration, got " + fourier.pricer.debug_string()},
        {"model of another index", tree_configuration(0.01, 0.03, 12, MarketIndex::ESTR),
         "Bond pricing model not found for index " + MarketIndex(MarketIndex::SOFR).to_string()},
        {"negative sigma", tree_configuration(-0.01), ""},
    };
    for (const auto& row : rows) {
        ConfiguredMarket m = market();
        m.configuration = row.configuration;
        auto r = engine.prepare(bond(BondPricingAnchor::oas(0.0)), MarketIndex::SOFR, m);
        ASSERT_FALSE(r) << row.name;
        if (!row.error.empty()) EXPECT_EQ(r.error().detail(), row.error) << row.name;
    }
    // Without a calibration the grid keeps the configured day counter, whatever the curve's (here Actual365).
    ConfiguredMarket m = market();
    // std::get throws if another implementation is held, so this relies on market() supplying a
    // tree-based one. Actual360 is set because it differs from the curve's day counter; with equal
    // ones the check below could not tell which was kept.
    std::get<PricerImplementation::TreeBased>(m.configuration->pricer.value).time_grid.day_counter = DayCounter::Actual360;
    auto prepared = engine.prepare(bond(BondPricingAnchor::oas(0.0)), MarketIndex::SOFR, m);
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    // Two layers are unwrapped: the result of prepare, then the optional model in second, which
    // must hold a value before its time grid is read.
    ASSERT_TRUE(prepared->second);
    EXPECT_EQ(prepared->second->time_grid.day_counter, DayCounter::Actual360);
    EXPECT_EQ(prepared->second->time_grid.steps_per_year, 12u);
}

// The node-by-node differentiable lattice, as the reference of the recorded value.
struct NodeByNode : tb::TreeBasedBondPricer {
    using tb::TreeBasedBondPricer::TreeBasedBondPricer;
    // Precondition: model holds a value, as it is dereferenced without a check. The test below
    // only passes this type a bond with calls. Context and spread are both Dual, so the
    // derivatives come out of the lattice's own arithmetic.
    Result<Dual> value_recorded(const std::optional<AdModel>& model,
                                const pricers::fixedincome::bondanalytics::BondValuationContext<Dual>& context,
                                const Dual& spread) const {
        return tb::callable_value(*model, context, spread);
    }
};

// One spread of 0.002 runs through the whole test: it gives a price, the price gives the spread
// back, and the sensitivities at that spread are compared with two other calculations.
TEST(TreeBasedFrame, OasAndSensitivities) {
    const tb::TreeBasedBondPricer engine(policy());
    ConfiguredMarket m = market();
    const std::vector<Request> requests = {Request::value(), Request::oas(), Request::sensitivities()};
    auto at_spread = evaluate_bond(engine, bond(BondPricingAnchor::oas(0.002)), requests, m);
    ASSERT_TRUE(at_spread) << at_spread.error().to_string();
    auto free = evaluate_bond(engine, bond(BondPricingAnchor::z_spread(0.002), false), {Request::value()}, m);
    ASSERT_TRUE(free);
    // Prices are amounts, not quotes per 100: the division by 1e4 below implies a notional of 1e6,
    // so the margin of 1000 is 0.1 per 100.
    EXPECT_LT(*at_spread->price, *free->price - 1000.0);  // the calls are worth something to the issuer

    // Back from the price: the dirty price per 100 on the settlement date (no accrual at issue).
    auto solved = evaluate_bond(engine, bond(BondPricingAnchor::clean_price(*at_spread->price / 1e4)), requests, m);
    ASSERT_TRUE(solved) << solved.error().to_string();
    EXPECT_NEAR(*solved->oas, 0.002, 1e-9);

    // A search reuses the spread-free part: its values are the engine's own, bit for bit, and the node-by-node
    // lattice's to rounding.
    {
        const auto curve = m.market.curves[0].curve();
        rates::yieldtermstructure::primalcurve::PrimalCurve primal(*curve);
        auto trade = bond(BondPricingAnchor::oas(0.0));
        auto resolved = pricers::fixedincome::bondanalytics::remaining_cashflows(trade.bond.leg(), kRef);
        std::vector<pricers::fixedincome::bondanalytics::ResolvedCashflow<double>> cashflows;
        // The amounts are reduced to plain doubles because this context is the double version; no
        // derivatives are wanted in a search.
        for (const auto& c : *resolved) cashflows.push_back({c.amount.value(), c.payment_date});
        pricers::fixedincome::bondanalytics::BondValuationContext<double> context{
            primal, cashflows, trade.bond.leg(), trade.bond.call_schedule(), 100.0, kRef, DayCounter::Actual365};
        auto prepared = engine.prepare(trade, MarketIndex::SOFR, m);
        ASSERT_TRUE(prepared);
        auto at = engine.spread_valuation(prepared->second, context);
        ASSERT_TRUE(at);
        // The spread -0.01 comes first and again last: since equality with a separate valuation is
        // exact, any state left behind by the spreads in between would show.
        for (double s : {-0.01, 0.0, 0.002, 0.05, -0.01}) {
            // The inner star unwraps the result holding the function, the outer one the result of
            // calling it at this spread.
            const double searched = *(*at)(s), plain = *engine.value(prepared->second, context, s);
            const double lattice = *tb::callable_value(*prepared->second, context, s);
            EXPECT_EQ(searched, plain) << s;
            // Only closeness relative to the price is asked here, as the lattice reaches the
            // number by a different sequence of operations and so rounds differently.
            EXPECT_NEAR(plain, lattice, 1e-13 * lattice) << s;
        }
    }

    // Sensitivities: the recorded node against the node-by-node lattice and against bumped curves.
    auto reference = evaluate_bond(NodeByNode(policy()), bond(BondPricingAnchor::oas(0.002)), requests, m);
    ASSERT_TRUE(reference) << reference.error().to_string();
    EXPECT_NEAR(*reference->price, *at_spread->price, 1e-9 * *at_spread->price);
    const auto recorded = at_spread->sensitivities->aggregate(), oracle = reference->sensitivities->aggregate();
    // Vector equality also covers the order, which the loop below needs because it pairs both
    // exposure lists by index.
    ASSERT_EQ(recorded.instrument_keys, oracle.instrument_keys);
    std::map<std::string, double> by_key;
    for (std::size_t i = 0; i < recorded.instrument_keys.size(); ++i) {
        // The tolerance is relative for large exposures and absolute below one: an exposure of
        // 50000 may differ by 0.005, one of 0.2 by 1e-7.
        EXPECT_NEAR(recorded.exposure[i], oracle.exposure[i], 1e-7 * std::max(1.0, std::abs(oracle.exposure[i])))
            << recorded.instrument_keys[i];
        by_key[recorded.instrument_keys[i]] = recorded.exposure[i];
    }
    // Must come before the lookup at the end of the test, where operator[] would quietly insert a
    // zero for a missing key.
    ASSERT_TRUE(by_key.count("CALLABLE.OAS"));
    const double h = 1e-6;
    // Moves one of the 31 curve inputs and reprices at a fixed spread on a newly built market, so
    // the shared market m stays as it was.
    auto bumped = [&](std::size_t pillar, double size) {
        std::vector<double> bumps(31, 0.0);
        bumps[pillar] = size;
        ConfiguredMarket b = market(bumps);
        return *evaluate_bond(engine, bond(BondPricingAnchor::oas(0.002)), {Request::value()}, b)->price;
    };
    int checked = 0;
    for (std::size_t y = 1; y <= 6; ++y) {
        // Pillar y is taken to lie y years after the reference date, so the index used for the
        // bump and the date in the key must stay in step.
        const std::string key = "DiscountFactor_USD_SOFR_" + kRef.add_months(12 * static_cast<int>(y)).to_string();
        const double fd = (bumped(y, h) - bumped(y, -h)) / (2.0 * h);
        // A key absent from the aggregate counts as a zero sensitivity, which passes only if the
        // repriced difference is close to zero too.
        const double ad = by_key.count(key) ? by_key[key] : 0.0;
        EXPECT_NEAR(ad, fd, 1e-5 * std::max(1.0, std::abs(fd))) << key;
        // Adds one for each pillar that really moves the price. Without the count, a loop
        // comparing zeros with zeros would pass.
        checked += std::abs(fd) > 1.0;
    }
    EXPECT_GE(checked, 4);
    auto spread_bumped = [&](double s) {
        return *evaluate_bond(engine, bond(BondPricingAnchor::oas(s)), {Request::value()}, m)->price;
    };
    // A central difference with a step of 1e-7 to each side, hence the divisor 2e-7. The tolerance
    // that follows has no floor of one, unlike the pillars, and scales wholly with the
    // sensitivity.
    const double fd_spread = (spread_bumped(0.002 + 1e-7) - spread_bumped(0.002 - 1e-7)) / 2e-7;
    EXPECT_NEAR(by_key["CALLABLE.OAS"], fd_spread, 1e-5 * std::abs(fd_spread));
}

// A calibrated sigma asks for its source element and, unless the request already holds it, the source
// index's discount curve, together with the calibration itself.
TEST(TreeBasedFrame, CalibratedSigmaExtendsTheRequest) {
    using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
    using volatility::modelcalibration::CalibrationSource;
    using volatility::modelcalibration::ModelCalibrationConfiguration;
    const tb::TreeBasedBondPricer engine(policy());
    struct Row {
        CalibrationSource source;
        std::vector<ConstructedElementRequest> added;
    };
    // The bond is on SOFR, so the SOFR surface adds one element, while the ESTR cube adds two: the
    // cube and then the ESTR discount curve.
    const std::vector<Row> rows = {
        {CalibrationSource::surface(MarketIndex::SOFR),
         {{ConstructedElementRequest::Kind::VolatilitySurface, MarketIndex::SOFR}}},
        {CalibrationSource::cube(MarketIndex::ESTR),
         {{ConstructedElementRequest::Kind::VolatilityCube, MarketIndex::ESTR},
          {ConstructedElementRequest::Kind::DiscountCurve, MarketIndex::ESTR}}},
    };
    const auto trade = bond(BondPricingAnchor::oas(0.0));
    // The request the bond needs by itself is the baseline; each row states only what the
    // calibration adds to it.
    const auto contractual = pricers::fixedincome::bondanalytics::contractual_market_request(
        trade.bond.leg(), trade.bond.currency(), MarketIndex::SOFR, kRef);
    for (const auto& row : rows) {
        ConfiguredMarket m = market();
        ModelCalibrationConfiguration calibration{row.source, {}};
        // Sigma is given as a calibration source in place of a number. Only the model is replaced,
        // so the entry found for SOFR is still the one set up by market().
        m.configuration->models[0].model.value = models::modelconfiguration::HullWhiteModel{
            0.03, models::modelconfiguration::GaussianSource{calibration}};
        auto r = engine.prepare(trade, MarketIndex::SOFR, m);
        EXPECT_FALSE(r);  // the test market has no quotes to calibrate to
        // The request is recorded although prepare fails, which shows that it went out before the
        // calibration gave up.
        ASSERT_TRUE(m.market.last);
        std::vector<ConstructedElementRequest> expected = contractual.constructed_elements.value_or(
            std::vector<ConstructedElementRequest>{});
        // The comparison below depends on order: the contractual elements come first, then the
        // added ones in the order of the row.
        expected.insert(expected.end(), row.added.begin(), row.added.end());
        EXPECT_EQ(m.market.last->constructed_elements, expected);
        EXPECT_EQ(m.market.last->calibration, calibration);
    }
}

}  // namespace
