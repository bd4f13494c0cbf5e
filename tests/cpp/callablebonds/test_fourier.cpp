// The backward Fourier engine: interpolation, the state grid, its validation, agreement with the lattice
// and with plain discounting, and its sensitivities.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "callablebonds/callable_fixture.hpp"
#include "pricers/fixedincome/backwardfourierevolutionbondpricer.hpp"
#include "pricers/fixedincome/treebasedbondpricer.hpp"
#include "ad/tape.hpp"
#include "rates/yieldtermstructure/primalcurve.hpp"
#include "callablebonds/support.hpp"

namespace {
using namespace marivel;
using namespace marivel::testing::bonds;
using namespace marivel::testing::callable;
using core::pricerconfiguration::FourierGridConfiguration;
using core::request::Request;
using instruments::fixedincome::bondpricinganchor::BondPricingAnchor;
using pricers::fixedincome::bondpricer::evaluate_bond;
namespace bf = pricers::fixedincome::backwardfourierevolutionbondpricer;
namespace tb = pricers::fixedincome::treebasedbondpricer;

using callablebonds_support::error_of;

// The grid spans z's spread at the last step, the sum of the step variances, with a floor.
TEST(BackwardFourier, HalfWidthSpansTheStateAtTheLastStep) {
    EXPECT_EQ(bf::fourier_half_width<double>({0.0, 0.0, 0.0}, 10.0), 1e-4);
    const std::vector<double> var{1e-6, 3e-6};
    EXPECT_DOUBLE_EQ(bf::fourier_half_width(var, 10.0), 10.0 * std::sqrt(4e-6));
    EXPECT_EQ(bf::fourier_half_width(var, 1e-3), 1e-4);
}

// At zero sigma both engines discount the grid's cashflows, capping each step by its call; the Fourier
// grid's size does not matter, but it must be valid.
TEST(BackwardFourier, ZeroSigmaAgreesWithTheLattice) {
    ConfiguredMarket m = market();
    const auto curve = m.market.curves[0].curve();
    rates::yieldtermstructure::primalcurve::PrimalCurve primal(*curve);
    auto trade = bond(BondPricingAnchor::oas(0.0));
    std::vector<pricers::fixedincome::bondanalytics::ResolvedCashflow<double>> cashflows;
    auto resolved = pricers::fixedincome::bondanalytics::remaining_cashflows(trade.bond.leg(), kRef);
    ASSERT_TRUE(resolved);
    for (const auto& c : *resolved) cashflows.push_back({c.amount.value(), c.payment_date});
    pricers::fixedincome::bondanalytics::BondValuationContext<double> context{
        primal, cashflows, trade.bond.leg(), trade.bond.call_schedule(), 100.0, kRef, DayCounter::Actual365};
    pricers::fixedincome::callablebond::CallableBondModel<double> model;
    model.parameters.pieces = {{0.0, 0.0}};
    model.parameters.alpha = 0.03;
    model.time_grid = {12, 2048, DayCounter::Actual365};
    // Both engines on the bond's dated grid.
    for (double s : {0.0, 0.01, -0.02}) {
        auto lattice = tb::callable_value(model, context, s);
        auto fourier = bf::backward_fourier_value(model, FourierGridConfiguration{8, 10.0}, context, s);
        ASSERT_TRUE(lattice) << error_of(lattice);
        ASSERT_TRUE(fourier) << error_of(fourier);
        EXPECT_NEAR(*fourier, *lattice, 1e-9 * *lattice) << s;
    }
    // A call on the settlement date below the bond's worth: the middle node's value is the call price.
    {
        std::vector<instruments::fixedincome::callschedule::CallScheduleEntry> now = {{kRef, std::nullopt, 90.0}};
        pricers::fixedincome::bondanalytics::BondValuationContext<double> called{
            primal, cashflows, trade.bond.leg(), now, 100.0, kRef, DayCounter::Actual365};
        auto sigma = model;
        sigma.parameters.pieces = {{0.0, 0.01}};
        auto v = bf::backward_fourier_value(sigma, FourierGridConfiguration{512, 10.0}, called, 0.0);
        ASSERT_TRUE(v) << error_of(v);
        EXPECT_EQ(*v, 90.0 * 1e6 / 100.0);
    }
    auto refused = bf::backward_fourier_value(model, FourierGridConfiguration{1000, 10.0}, context, 0.0);
    EXPECT_EQ(error_of(refused), "Fourier grid points must be a power of two and at least 8");

    // Volatility that stops after a year: the lattice refuses the zero-variance steps, the evolution takes them.
    model.parameters.pieces = {{0.0, 0.01}, {1.0, 0.0}};
    EXPECT_EQ(error_of(tb::callable_value(model, context, 0.0)),
              "Hull-White tree requires positive variance on each stochastic interval");
    auto partly = bf::backward_fourier_value(model, FourierGridConfiguration{512, 10.0}, context, 0.0);
    ASSERT_TRUE(partly) << error_of(partly);
    model.parameters.pieces = {{0.0, 0.0}};
    const double still = *bf::backward_fourier_value(model, FourierGridConfiguration{512, 10.0}, context, 0.0);
    EXPECT_TRUE(std::isfinite(*partly) && *partly < still);  // a year of volatility still gives the calls value

    // With volatility the engines agree to their discretisation, and calls that bind lower the value.
    model.parameters.pieces = {{0.0, 0.01}};
    auto lattice = tb::callable_value(model, context, 0.0);
    auto fourier = bf::backward_fourier_value(model, FourierGridConfiguration{256, 8.0}, context, 0.0);
    ASSERT_TRUE(lattice && fourier) << error_of(fourier);
    EXPECT_NEAR(*fourier, *lattice, 1e-3 * *lattice);
}

// A 5-year bond on an Actual360 curve with a step a day: every date falls on a step, so at zero sigma with
// calls that never bind both engines give the plain discounted value, on the curve's clock or another one.
TEST(BackwardFourier, BothEnginesMatchDiscountingOnAnActual360Curve) {
    ConfiguredMarket m = market();
    m.market.curves.clear();
    m.market.curves.push_back(actual360_curve(0.04));
    auto trade = bond(BondPricingAnchor::oas(0.0), true, 1e4);
    const auto plain_trade = bond(BondPricingAnchor::z_spread(0.0), false);
    auto plain = evaluate_bond(pricers::fixedincome::bondpricer::BondPricer(policy()), plain_trade, {Request::value()}, m);
    ASSERT_TRUE(plain) << plain.error().to_string();

    for (const auto& [clock, per_year] : {std::pair{DayCounter::Actual360, std::uint64_t{360}},
                                          std::pair{DayCounter::Actual365, std::uint64_t{365}}}) {
        m.configuration = tree_configuration(0.0, 0.03, per_year, MarketIndex::SOFR, clock);
        auto lattice = evaluate_bond(tb::TreeBasedBondPricer(policy()), trade, {Request::value()}, m);
        ASSERT_TRUE(lattice) << lattice.error().to_string();
        EXPECT_NEAR(*lattice->price, *plain->price, 1e-12 * *plain->price) << per_year;

        m.configuration = fourier_configuration(0.0, 0.03, per_year, {8, 10.0}, clock);
        auto fourier = evaluate_bond(bf::BackwardFourierEvolutionBondPricer(policy()), trade, {Request::value()}, m);
        ASSERT_TRUE(fourier) << fourier.error().to_string();
        EXPECT_NEAR(*fourier->price, *plain->price, 1e-12 * *plain->price) << per_year;
    }

    // The lattice engine's configuration is not the Fourier engine's.
    auto wrong = evaluate_bond(bf::BackwardFourierEvolutionBondPricer(policy()), trade, {Request::value()}, market());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().detail(),
              "BackwardFourierEvolutionBondPricer requires a BackwardFourierEvolution context configuration, got " +
                  tree_configuration(0.01).pricer.debug_string());
}

// A bond without calls asks for no configuration, keeps the default state grid and is discounted.
TEST(BackwardFourier, BondWithoutCallsIsDiscounted) {
    ConfiguredMarket bare = market();
    bare.configuration.reset();
    const bf::BackwardFourierEvolutionBondPricer engine(policy());
    const auto trade = bond(BondPricingAnchor::z_spread(0.001), false);
    auto prepared = engine.prepare(trade, MarketIndex::SOFR, bare);
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    EXPECT_FALSE(prepared->second.first);
    EXPECT_EQ(prepared->second.second, (FourierGridConfiguration{1024, 10.0}));
    auto r = evaluate_bond(engine, trade, {Request::value()}, bare);
    auto reference = evaluate_bond(pricers::fixedincome::bondpricer::BondPricer(policy()), trade, {Request::value()}, bare);
    ASSERT_TRUE(r && reference);
    EXPECT_EQ(bare.configuration_asks, 0);
    EXPECT_DOUBLE_EQ(*r->price, *reference->price);
}

// The engine's plain value runs on the spread-free part it builds once (kernels, shifts, discounts,
// interpolation, transform tables); a root search reuses that part with the same numbers, which at spread 0
// are the generic evolution's bit for bit.
TEST(BackwardFourier, SearchesReuseTheSpreadFreePart) {
    ConfiguredMarket m = market();
    m.configuration = fourier_configuration(0.012, 0.05, 12, {512, 10.0});
    const bf::BackwardFourierEvolutionBondPricer engine(policy());
    {
        const auto curve = m.market.curves[0].curve();
        rates::yieldtermstructure::primalcurve::PrimalCurve primal(*curve);
        auto trade = bond(BondPricingAnchor::oas(0.0));
        auto resolved = pricers::fixedincome::bondanalytics::remaining_cashflows(trade.bond.leg(), kRef);
        ASSERT_TRUE(resolved);
        std::vector<pricers::fixedincome::bondanalytics::ResolvedCashflow<double>> cashflows;
        for (const auto& c : *resolved) cashflows.push_back({c.amount.value(), c.payment_date});
        pricers::fixedincome::bondanalytics::BondValuationContext<double> context{
            primal, cashflows, trade.bond.leg(), trade.bond.call_schedule(), 100.0, kRef, DayCounter::Actual365};
        auto prepared = engine.prepare(trade, MarketIndex::SOFR, m);
        ASSERT_TRUE(prepared) << prepared.error().to_string();
        const auto& model = prepared->second;
        auto at = engine.spread_valuation(model, context);
        ASSERT_TRUE(at) << at.error().to_string();
        // Out of order and repeated, so that scratch left by one spread cannot leak into the next.
        for (double s : {0.002, -0.01, 0.05, 0.002, 0.0}) {
            auto searched = (*at)(s);
            auto plain = engine.value(model, context, s);
            auto generic = bf::backward_fourier_value(*model.first, model.second, context, s);
            ASSERT_TRUE(searched && plain && generic);
            EXPECT_EQ(*searched, *plain) << s;
            // The spread enters as one factor per step: exact at 0, to rounding elsewhere.
            if (s == 0.0) {
                EXPECT_EQ(*plain, *generic);
            }
            EXPECT_NEAR(*plain, *generic, 1e-13 * *generic) << s;
        }
    }  // the curve's borrow ends before the frame borrows it for recording

    // Back from a price to the spread that made it.
    auto priced = evaluate_bond(engine, bond(BondPricingAnchor::oas(0.002)), {Request::value()}, m);
    ASSERT_TRUE(priced) << priced.error().to_string();
    auto solved = evaluate_bond(engine, bond(BondPricingAnchor::clean_price(*priced->price / 1e4)),
                                {Request::value(), Request::oas()}, m);
    ASSERT_TRUE(solved) << solved.error().to_string();
    EXPECT_NEAR(*solved->oas, 0.002, 1e-9);
    EXPECT_NEAR(*solved->price, *priced->price, 1e-6);
}

TEST(BackwardFourier, SensitivitiesMatchBumpedCurves) {
    ConfiguredMarket m = market();
    m.configuration = fourier_configuration(0.01, 0.03, 4, {512, 10.0});
    const bf::BackwardFourierEvolutionBondPricer engine(policy());
    auto r = evaluate_bond(engine, bond(BondPricingAnchor::oas(0.002)), {Request::value(), Request::sensitivities()}, m);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto map = r->sensitivities->aggregate();
    std::map<std::string, double> by_key;
    for (std::size_t i = 0; i < map.instrument_keys.size(); ++i) by_key[map.instrument_keys[i]] = map.exposure[i];
    const double h = 1e-6;
    auto bumped = [&](std::size_t pillar, double size) {
        std::vector<double> bumps(31, 0.0);
        bumps[pillar] = size;
        ConfiguredMarket b = market(bumps);
        b.configuration = m.configuration;
        return *evaluate_bond(engine, bond(BondPricingAnchor::oas(0.002)), {Request::value()}, b)->price;
    };
    for (std::size_t y = 1; y <= 6; ++y) {
        const std::string key = "DiscountFactor_USD_SOFR_" + kRef.add_months(12 * static_cast<int>(y)).to_string();
        const double fd = (bumped(y, h) - bumped(y, -h)) / (2.0 * h);
        EXPECT_NEAR(by_key.count(key) ? by_key[key] : 0.0, fd, 1e-5 * std::max(1.0, std::abs(fd))) << key;
    }
    auto at = [&](double s) { return *evaluate_bond(engine, bond(BondPricingAnchor::oas(s)), {Request::value()}, m)->price; };
    const double fd_spread = (at(0.002 + 1e-7) - at(0.002 - 1e-7)) / 2e-7;
    EXPECT_NEAR(by_key["CALLABLE.OAS"], fd_spread, 1e-5 * std::abs(fd_spread));
}

// The recorded node's partials to sigma (through the step variances and the grid's half-width), to the
// spread and to the curve against the node-by-node differentiable evolution.
TEST(BackwardFourier, RecordedNodeMatchesTheDualEvolution) {
    ConfiguredMarket m = market();
    const auto curve = m.market.curves[0].curve();
    auto trade = bond(BondPricingAnchor::oas(0.0), true, 101.0);
    auto resolved = pricers::fixedincome::bondanalytics::remaining_cashflows(trade.bond.leg(), kRef);
    ASSERT_TRUE(resolved);
    for (const auto sd : {10.0, 7.0}) {
        ad::tape::start_recording_fwd();
        pricers::fixedincome::callablebond::CallableBondModel<Dual> model;
        model.parameters.pieces = {{0.0, Dual::make(0.012)}, {2.0, Dual::make(0.008)}};
        model.parameters.alpha = 0.05;
        model.time_grid = {4, 2048, DayCounter::Actual365};
        const Dual spread = Dual::make(0.003);
        pricers::fixedincome::bondanalytics::BondValuationContext<Dual> context{
            *curve, *resolved, trade.bond.leg(), trade.bond.call_schedule(), 100.0, kRef, DayCounter::Actual365};
        const FourierGridConfiguration grid{256, sd};
        auto recorded = bf::recorded_fourier_value(model, grid, context, spread);
        auto reference = bf::backward_fourier_value(model, grid, context, spread);
        ASSERT_TRUE(recorded && reference) << error_of(recorded) << error_of(reference);
        EXPECT_NEAR(recorded->value(), reference->value(), 1e-9 * reference->value());
        const Dual difference = *recorded - *reference;
        ASSERT_TRUE(difference.backward_to_mark().ok());
        auto adjoint = [](const Dual& x) { return ad::forward::primal(*x.adjoint()); };
        for (const auto& [t, sigma] : model.parameters.pieces) EXPECT_NEAR(adjoint(sigma), 0.0, 1e-6 * 1e6) << sd;
        EXPECT_NEAR(adjoint(spread), 0.0, 1e-6 * 1e6) << sd;
        ad::tape::stop_recording_fwd();
        // The partials themselves are material: a sweep of the recorded value alone moves them.
        ad::tape::start_recording_fwd();
        for (auto& [t, sigma] : model.parameters.pieces) sigma = Dual::make(sigma.value());
        const Dual s2 = Dual::make(0.003);
        auto alone = bf::recorded_fourier_value(model, grid, context, s2);
        ASSERT_TRUE(alone && alone->backward_to_mark().ok());
        EXPECT_LT(adjoint(s2), -1e5);
        EXPECT_GT(std::abs(adjoint(model.parameters.pieces[0].second)), 1e3);
        ad::tape::stop_recording_fwd();
    }
}

}  // namespace

namespace {

// A uniform event grid with each step split into a day and the rest: steps of very different lengths.
pricers::fixedincome::bondevents::BondEventGrid<double> split_by_a_day(
    const pricers::fixedincome::bondevents::BondEventGrid<double>& uniform) {
    pricers::fixedincome::bondevents::BondEventGrid<double> out;
    const std::size_t n = uniform.steps;
    out.steps = 2 * n;
    out.maturity = uniform.maturity;
    for (std::size_t k = 0; k <= n; ++k) {
        out.times.push_back(uniform.times[k]);
        out.cashflows.push_back(uniform.cashflows[k]);
        out.exercise.push_back(uniform.exercise[k]);
        if (k == n) break;
        out.times.push_back(uniform.times[k] + 1.0 / 365.0);
        out.cashflows.push_back(0.0);
        out.exercise.push_back(std::nullopt);
    }
    return out;
}

}  // namespace

// Steps of a day beside steps of a month: without volatility the value is the grid's cashflows discounted step by
// step on the curve, each step's value capped by its call; with volatility a call never reached leaves the grid's
// cashflows discounted, and calls that bind give the uniform grid's value to the time grid's difference.
TEST(BackwardFourier, StepsOfAnyLengthAreValuedOnTheirOwnTimes) {
    namespace be = pricers::fixedincome::bondevents;
    ConfiguredMarket m = market();
    const auto curve = m.market.curves[0].curve();
    rates::yieldtermstructure::primalcurve::PrimalCurve primal(*curve);
    pricers::fixedincome::callablebond::CallableBondModel<double> model;
    model.parameters.alpha = 0.03;
    model.time_grid = {12, 2048, DayCounter::Actual365};
    const auto clock = pricers::fixedincome::callablebond::grid_curve(primal, model.time_grid);
    const auto p = [&](double t) { return t == 0.0 ? 1.0 : *clock.discount_factor_from_time(t); };
    const FourierGridConfiguration grid_config{1024, 10.0};
    for (const double strike : {1e4, 100.0}) {
        auto trade = bond(BondPricingAnchor::oas(0.0), true, strike);
        auto resolved = pricers::fixedincome::bondanalytics::remaining_cashflows(trade.bond.leg(), kRef);
        ASSERT_TRUE(resolved);
        std::vector<pricers::fixedincome::bondanalytics::ResolvedCashflow<double>> cashflows;
        for (const auto& c : *resolved) cashflows.push_back({c.amount.value(), c.payment_date});
        auto uniform = be::bond_event_grid<double>(trade.bond.leg(), trade.bond.call_schedule(), cashflows, kRef,
                                                   model.time_grid, 100.0);
        ASSERT_TRUE(uniform) << error_of(uniform);
        const auto split = split_by_a_day(*uniform);

        // No volatility: the deterministic roll-back by hand.
        model.parameters.pieces = {{0.0, 0.0}};
        double hand = split.cashflows.back();
        for (std::size_t i = split.steps; i-- > 0;) {
            hand *= p(split.times[i + 1]) / p(split.times[i]);
            if (split.exercise[i]) hand = std::min(hand, *split.exercise[i]);
            hand += split.cashflows[i];
        }
        auto still = bf::fourier_value_on(model, grid_config, split, primal, 0.0);
        ASSERT_TRUE(still) << error_of(still);
        EXPECT_NEAR(*still, hand, 1e-12 * hand) << strike;

        model.parameters.pieces = {{0.0, 0.01}};
        auto on_split = bf::fourier_value_on(model, grid_config, split, primal, 0.0);
        auto on_uniform = bf::fourier_value_on(model, grid_config, *uniform, primal, 0.0);
        ASSERT_TRUE(on_split && on_uniform) << error_of(on_split) << error_of(on_uniform);
        if (strike > 1000.0) {
            double flows = 0.0;
            for (std::size_t i = 0; i <= split.steps; ++i) flows += split.cashflows[i] * p(split.times[i]);
            EXPECT_NEAR(*on_split, flows, 1e-10 * flows);
        } else {
            EXPECT_LT(*on_split, hand - 1e3);  // the calls bind on some states
            EXPECT_NEAR(*on_split, *on_uniform, 1e-4 * *on_uniform);
        }
    }
}
