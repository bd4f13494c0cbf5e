// Callable bonds on a pricing context's market view, as the evaluation dispatch values them: what the
// engines ask of the view, the sensitivities to a calibrated sigma's volatility quotes against the
// node-by-node engines and against re-running with bumped quotes, and step counts beyond 32 bits.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "callablebonds/callable_fixture.hpp"
#include "core/marketdatahandling/marketview.hpp"
#include "pricers/fixedincome/backwardfourierevolutionbondpricer.hpp"
#include "pricers/fixedincome/treebasedbondpricer.hpp"
#include "instruments/fixedincome/makesteppedcouponbond.hpp"
#include "models/modelutils.hpp"
#include "pricing/context_fixture.hpp"
#include "rates/yieldtermstructure/primalcurve.hpp"

namespace {
using namespace marivel;
namespace ctx = marivel::testing::context;
namespace cb = marivel::testing::callable;
using core::marketdatahandling::marketview::MarketView;
using core::pricerconfiguration::InstrumentType;
using core::pricerconfiguration::PricerConfiguration;
using core::pricerconfiguration::PricerImplementation;
using core::request::Request;
using instruments::fixedincome::bondpricinganchor::BondPricingAnchor;
using models::modelconfiguration::GaussianSource;
using pricers::fixedincome::bondanalytics::BondValuationContext;
using pricers::fixedincome::bondpricer::evaluate_bond;
namespace bf = pricers::fixedincome::backwardfourierevolutionbondpricer;
namespace tb = pricers::fixedincome::treebasedbondpricer;
namespace scenario = marivel::quotes::scenario;
using ad::dual::Dual;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using time::date::Date;
using time::daycounter::DayCounter;

std::unique_ptr<core::collateral::DiscountPolicy> by_currency() {
    return std::make_unique<core::collateral::FixedIncomeDiscountPolicy>(
        core::collateral::FixedIncomeDiscountPolicy(false).with_discount_curve_index(Currency::USD, MarketIndex::SOFR));
}

// The context's SOFR curve with labelled pillars, so that curve exposures are reported by label.
core::marketdatahandling::constructedelementstore::ConstructedElementStore labelled_curve() {
    using DF = rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<Dual>;
    std::vector<Date> dates;
    std::vector<Dual> dfs;
    std::vector<std::string> labels;
    for (int y = 0; y <= 30; ++y) {
        dates.push_back(ctx::kRef.add_months(12 * y));
        dfs.push_back(Dual::constant(std::exp(-0.03 * (dates.back() - ctx::kRef) / 365.0)));
        labels.push_back("SOFR " + std::to_string(y) + "Y");
    }
    auto c = DF::new_(dates, dfs, DayCounter::Actual365, math::interpolation::interpolator::Interpolator::LogLinear, true);
    auto labelled = DF::with_pillar_labels(std::move(c).value(), labels);
    core::marketdatahandling::constructedelementstore::ConstructedElementStore s;
    s.discount_curves.insert_or_assign(
        MarketIndex::SOFR,
        core::elements::curveelement::DiscountCurveElement(MarketIndex::SOFR, std::make_unique<DF>(std::move(labelled).value())));
    return s;
}

core::pricingcontext::PricingContext ready(std::vector<PricerConfiguration> configurations) {
    auto c = ctx::full_context().with_constructed_elements(labelled_curve()).with_pricer_configurations(std::move(configurations));
    auto s = c.initialize();
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().to_string());
    return c;
}

PricerConfiguration calibrated_to_cube(PricerConfiguration c) {
    c.models[0].model = ctx::read<models::modelconfiguration::ModelConfiguration>(
        R"({"HullWhite": {"alpha": 0.03, "parameter_source": {"Calibrated": {"source": {"Cube": {"market_index": "SOFR"}}}}}})");
    return c;
}

PricerConfiguration tree(double sigma = 0.01) { return cb::tree_configuration(sigma, 0.03, 12); }
PricerConfiguration fourier(double sigma = 0.01, std::uint64_t points = 64) {
    return cb::fourier_configuration(sigma, 0.03, 12, {points, 8.0});
}

// The engine the configuration names values the bond; without a configuration the engine fails first in
// the view, and a bond without calls needs none.
Result<core::evaluationresults::EvaluationResults> evaluate(
    bool lattice, const instruments::fixedincome::steppedcouponbond::SteppedCouponBondTrade& trade,
    const std::vector<Request>& requests, const core::marketdatahandling::marketdata::MarketDataProvider& view) {
    if (lattice) return evaluate_bond(tb::TreeBasedBondPricer(by_currency()), trade, requests, view);
    return evaluate_bond(bf::BackwardFourierEvolutionBondPricer(by_currency()), trade, requests, view);
}

TEST(CallableOnContext, EnginesAskTheView) {
    const auto trade = cb::bond(BondPricingAnchor::oas(0.002));
    std::map<bool, double> prices;
    for (const bool lattice : {true, false}) {
        const auto context = ready({lattice ? tree() : fourier()});
        auto r = evaluate(lattice, trade, {Request::value(), Request::oas()}, MarketView::base(context));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r->oas, 0.002);
        prices[lattice] = *r->price;
        // The other engine refuses this configuration.
        auto crossed = evaluate(!lattice, trade, {Request::value()}, MarketView::base(context));
        ASSERT_FALSE(crossed);
        EXPECT_EQ(crossed.error().detail().rfind(lattice ? "BackwardFourierEvolutionBondPricer requires"
                                                         : "TreeBasedBondPricer requires", 0),
                  0u);
    }
    EXPECT_GT(std::abs(prices[true] - prices[false]), 1e-3);
    EXPECT_LT(std::abs(prices[true] - prices[false]), 1e-3 * prices[true]);

    const auto bare = ready({});
    const auto view = MarketView::base(bare);
    for (const bool lattice : {true, false}) {
        auto r = evaluate(lattice, trade, {Request::value()}, view);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "Not found error: Pricer configuration not found for instrument type SteppedCouponBond");
        auto plain = evaluate(lattice, cb::bond(BondPricingAnchor::z_spread(0.0), false), {Request::value()}, view);
        EXPECT_TRUE(plain) << plain.error().to_string();
    }
}

// The node-by-node differentiable engines as the reference of the recorded values.
struct NodeByNodeLattice : tb::TreeBasedBondPricer {
    using tb::TreeBasedBondPricer::TreeBasedBondPricer;
    Result<Dual> value_recorded(const std::optional<AdModel>& model, const BondValuationContext<Dual>& context,
                                const Dual& spread) const {
        return tb::callable_value(*model, context, spread);
    }
};
struct NodeByNodeFourier : bf::BackwardFourierEvolutionBondPricer {
    using bf::BackwardFourierEvolutionBondPricer::BackwardFourierEvolutionBondPricer;
    Result<Dual> value_recorded(const std::optional<AdModel>& model, const BondValuationContext<Dual>& context,
                                const Dual& spread) const {
        return bf::backward_fourier_value(*model->first, model->second, context, spread);
    }
};

std::map<std::string, double> exposures(const core::evaluationresults::SensitivityMap& m) {
    std::map<std::string, double> out;
    for (std::size_t i = 0; i < m.instrument_keys.size(); ++i) out[m.instrument_keys[i]] += m.exposure[i];
    return out;
}

// A sigma calibrated to the swaption cube: the bond's value moves with the volatility quotes, and the
// recorded value reports that through the sigmas, as the node-by-node engines and bumped quotes do.
TEST(CallableOnContext, CalibrationQuoteSensitivities) {
    const auto trade = cb::bond(BondPricingAnchor::oas(0.002));
    const std::vector<std::string> ids = {ctx::swaption("1Y", "5Y"), ctx::swaption("2Y", "10Y")};
    for (const bool lattice : {true, false}) {
        SCOPED_TRACE(lattice ? "lattice" : "Fourier");
        // The 1Y5Y quote moves the value by some 1e-10 of itself: 256 points resolve that (64 do not).
        const auto context = ready({calibrated_to_cube(lattice ? tree() : fourier(0.01, 256))});
        const auto view = MarketView::base(context);
        auto r = evaluate(lattice, trade, {Request::value(), Request::sensitivities()}, view);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_FALSE(ad::tape::thread_tape().recording());
        const auto recorded = exposures(*r->sensitivities);

        const auto reference = lattice ? evaluate_bond(NodeByNodeLattice(by_currency()), trade,
                                                       {Request::value(), Request::sensitivities()}, view)
                                       : evaluate_bond(NodeByNodeFourier(by_currency()), trade,
                                                       {Request::value(), Request::sensitivities()}, view);
        ASSERT_TRUE(reference) << reference.error().to_string();
        EXPECT_NEAR(*reference->price, *r->price, 1e-9 * *r->price);
        const auto oracle = exposures(*reference->sensitivities);
        ASSERT_EQ(recorded.size(), oracle.size());
        for (const auto& [key, exposure] : oracle)
            EXPECT_NEAR(recorded.at(key), exposure, 1e-7 * std::max(1.0, std::abs(exposure))) << key;

        // The calibration's Jacobian is a one-sided difference of two solves, so the quotes' exposures are
        // only as exact as the calibration's price tolerance allows.
        const double h = 1e-5;
        for (const auto& id : ids) {
            auto at = [&](double shift) {
                const auto bumped = MarketView::new_(context, scenario::Scenario{{scenario::Shock{id, shift}}});
                auto v = evaluate(lattice, trade, {Request::value()}, bumped);
                EXPECT_TRUE(v) << v.error().to_string();
                return v ? *v->price : std::nan("");
            };
            const double fd = (at(h) - at(-h)) / (2 * h);
            EXPECT_GT(std::abs(fd), 5.0) << id;  // the calls make the bond's value depend on volatility
            EXPECT_NEAR(recorded.at(id), fd, 1e-3 * std::abs(fd) + 1e-2) << id;
        }
    }
}

// A grid of more than 2^32 − 1 steps is refused before anything is sized, by either engine and on every
// road into it; sizing it first would exhaust memory.
TEST(CallableOnContext, StepCountsBeyond32BitsAreRefused) {
    // Allowed by max_steps, beyond 32 bits.
    const core::pricerconfiguration::TimeGridConfiguration grid{std::uint64_t{1} << 40, std::uint64_t{1} << 50,
                                                                DayCounter::Actual365};
    PricerConfiguration lattice = tree(), evolution = fourier();
    std::get<PricerImplementation::TreeBased>(lattice.pricer.value).time_grid = grid;
    std::get<PricerImplementation::BackwardFourierEvolution>(evolution.pricer.value).time_grid = grid;
    const auto trade = cb::bond(BondPricingAnchor::clean_price(99.0));
    // Through the frame the configuration refuses the steps a year first, naming them and what the engines take.
    for (const bool on_lattice : {true, false}) {
        const std::string text =
            "Time-grid steps_per_year 1099511627776 is more than the callable-bond engines take: at most 1000000 (a "
            "step every half minute), such as the default 48";
        cb::ConfiguredMarket m = cb::market();
        m.configuration = on_lattice ? lattice : evolution;
        for (const auto& requests : {std::vector<Request>{Request::value()}, {Request::oas(), Request::sensitivities()}}) {
            auto r = evaluate(on_lattice, trade, requests, m);
            ASSERT_FALSE(r) << text;
            EXPECT_EQ(r.error().to_string(), "Invalid value error: " + text);
        }
    }

    // The engines' own entry points, on plain and differentiable numbers.
    cb::ConfiguredMarket m = cb::market();
    const auto curve = m.market.curves[0].curve();
    rates::yieldtermstructure::primalcurve::PrimalCurve primal(*curve);
    auto resolved = pricers::fixedincome::bondanalytics::remaining_cashflows(trade.bond.leg(), ctx::kRef);
    ASSERT_TRUE(resolved);
    std::vector<pricers::fixedincome::bondanalytics::ResolvedCashflow<double>> plain;
    for (const auto& c : *resolved) plain.push_back({c.amount.value(), c.payment_date});
    const BondValuationContext<double> c64{primal, plain, trade.bond.leg(), trade.bond.call_schedule(), 100.0,
                                           ctx::kRef, DayCounter::Actual365};
    const BondValuationContext<Dual> cad{*curve, *resolved, trade.bond.leg(), trade.bond.call_schedule(), 100.0,
                                         ctx::kRef, DayCounter::Actual365};
    pricers::fixedincome::callablebond::CallableBondModel<double> model;
    model.parameters.pieces = {{0.0, 0.01}};
    model.parameters.alpha = 0.03;
    model.time_grid = grid;
    pricers::fixedincome::callablebond::CallableBondModel<Dual> ad_model;
    ad_model.parameters.pieces = {{0.0, Dual::constant(0.01)}};
    ad_model.parameters.alpha = 0.03;
    ad_model.time_grid = grid;
    auto text = [](const auto& r) { return r ? std::string("ok") : r.error().detail(); };
    const std::string lattice_text = "Bond lattice step count exceeds u32", fourier_text = "Fourier time-step count exceeds u32";
    const tb::TreeBasedBondPricer tree_engine;
    const bf::BackwardFourierEvolutionBondPricer fourier_engine;
    const bf::BackwardFourierEvolutionBondPricer::Model fourier_model{model, {8, 10.0}};
    EXPECT_EQ(text(tree_engine.value(model, c64, 0.0)), lattice_text);
    EXPECT_EQ(text(tree_engine.spread_valuation(model, c64)), lattice_text);
    EXPECT_EQ(text(tree_engine.value(model, cad, Dual::constant(0.0))), lattice_text);
    EXPECT_EQ(text(tb::recorded_callable_value(ad_model, cad, Dual::constant(0.0))), lattice_text);
    EXPECT_EQ(text(tb::callable_value(ad_model, cad, Dual::constant(0.0))), lattice_text);
    EXPECT_EQ(text(fourier_engine.value(fourier_model, c64, 0.0)), fourier_text);
    EXPECT_EQ(text(fourier_engine.spread_valuation(fourier_model, c64)), fourier_text);
    EXPECT_EQ(text(fourier_engine.value(fourier_model, cad, Dual::constant(0.0))), fourier_text);
    EXPECT_EQ(text(bf::recorded_fourier_value(ad_model, {8, 10.0}, cad, Dual::constant(0.0))), fourier_text);
    EXPECT_EQ(text(bf::backward_fourier_value(model, {8, 10.0}, c64, 0.0)), fourier_text);
}

// The recorded valuation is one node over the step ends' discount factors, the step variances, the
// cashflows and the spread: a few nodes per step, where recording the engines node by node would take
// hundreds of thousands here (and exhaust memory on long bonds).
TEST(CallableOnContext, RecordedValuationStaysSmall) {
    for (const bool lattice : {true, false}) {
        cb::ConfiguredMarket m = cb::market();
        m.configuration = lattice ? cb::tree_configuration(0.01, 0.03, 100)
                                  : cb::fourier_configuration(0.01, 0.03, 100, {256, 10.0});
        auto r = evaluate(lattice, cb::bond(BondPricingAnchor::oas(0.002)), {Request::value(), Request::sensitivities()}, m);
        ASSERT_TRUE(r) << r.error().to_string();
        const std::size_t steps = 500, nodes = ad::tape::thread_tape().len();
        EXPECT_GT(nodes, steps) << lattice;  // the discount factors at the step ends are on the tape
        EXPECT_LT(nodes, 4 * steps) << lattice;
    }
}


// A 3% bond callable once, at par on its third coupon date, on a model calibrated to a cube of 1Y, 2Y and 3Y
// options on 2-year swaps struck at 3%: the call is the option on the rest of the bond, a 3Y x 2Y receiver
// swaption at 3%, which the calibrated model must price as its market quote does. So the straight bond minus
// the callable one is that receiver by hand: the normal-volatility payer from the 3Y quote plus the forward
// bond less par. The lattice and the Fourier grid reach it up to their daily steps and the grid's width.
TEST(CallableOnContext, OneCallOnACalibratedModelIsItsMarketSwaption) {
    using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
    using rates::compounding::Compounding;
    const double a = 0.03, notional = 1e6, rate = 0.03;
    const Date call_date = ctx::kRef.add_months(36);
    auto make = [&](bool callable) {
        const Date p;
        std::vector<cb::CallScheduleEntry> calls;
        if (callable) calls.push_back({call_date, std::nullopt, 100.0});
        auto b = instruments::fixedincome::makesteppedcouponbond::MakeSteppedCouponBond()
                     .with_start_date(ctx::kRef)
                     .with_maturity_date(ctx::kRef.add_months(60))
                     .with_payment_frequency(time::enums::Frequency::Annual)
                     .with_notional(notional)
                     .with_identifier("ONECALL")
                     .with_currency(Currency::USD)
                     .with_coupons({FixedRateCoupon<Dual>(
                         rates::interestrate::InterestRate<Dual>{
                             Dual::constant(rate), {DayCounter::Actual365, Compounding::Simple, time::enums::Frequency::Annual}},
                         1.0, p, p, p)})
                     .with_notional_percentages({1.0})
                     .with_call_schedule(std::move(calls))
                     .build();
        EXPECT_TRUE(b.ok()) << b.error().to_string();
        return cb::SteppedCouponBondTrade{.bond = std::move(b).value(),
                                          .pricing_anchor = callable ? BondPricingAnchor::oas(0.0)
                                                                     : BondPricingAnchor::z_spread(0.0),
                                          .notional = 1.0, .trade_date = ctx::kRef, .settlement_date = std::nullopt,
                                          .side = core::trade::Side::LongReceive, .spread_day_counter = std::nullopt};
    };
    const std::vector<std::string> ids = {"swaption_USD_SOFR_1Y_2Y_Absolute_0.03_Normal",
                                          "swaption_USD_SOFR_2Y_2Y_Absolute_0.03_Normal",
                                          "swaption_USD_SOFR_3Y_2Y_Absolute_0.03_Normal"};
    const std::vector<double> vols = {0.006, 0.009, 0.012};
    quotes::quotestore::QuoteStore store(ctx::kRef);
    for (std::size_t i = 0; i < ids.size(); ++i) store.add_quote(ctx::parsed(ids[i], vols[i]));
    auto cube = ctx::cube(ids);
    cube.volatility_type = volatility::volatilityindexing::VolatilityType::Normal;

    // The receiver on the rest of the bond from the 3Y quote, on the context's flat 3% curve.
    auto yf = [](Date x, Date y) { return time::daycounter::year_fraction(DayCounter::Actual365, x, y); };
    auto df = [&](Date d) { return std::exp(-0.03 * yf(ctx::kRef, d)); };
    double annuity = 0.0, forward_bond = 0.0;
    for (int y = 4; y <= 5; ++y) {
        const Date start = ctx::kRef.add_months(12 * (y - 1)), end = ctx::kRef.add_months(12 * y);
        annuity += yf(start, end) * df(end);
        forward_bond += (rate * yf(start, end) + (y == 5 ? 1.0 : 0.0)) * df(end);
    }
    const Date end = ctx::kRef.add_months(60);
    const double forward = (df(call_date) - df(end)) / annuity;
    const double payer = annuity * *models::modelutils::bachelier_call(forward, rate, vols[2], yf(ctx::kRef, call_date));
    const double option = notional * (payer + forward_bond - df(call_date));
    EXPECT_GT(option, 1000.0);

    for (const bool lattice : {true, false}) {
        SCOPED_TRACE(lattice ? "lattice" : "Fourier");
        const auto configuration = calibrated_to_cube(lattice ? cb::tree_configuration(0.01, a, 365)
                                                              : cb::fourier_configuration(0.01, a, 365, {2048, 10.0}));
        auto context = ctx::PricingContext::new_()
                           .with_quote_store(store)
                           .with_volatility_cube_configurations({cube})
                           .with_constructed_elements(labelled_curve())
                           .with_pricer_configurations({configuration});
        ASSERT_TRUE(context.initialize().ok());
        const auto view = MarketView::base(context);
        auto callable = evaluate(lattice, make(true), {Request::value()}, view);
        ASSERT_TRUE(callable) << callable.error().to_string();
        auto straight = evaluate(lattice, make(false), {Request::value()}, view);
        ASSERT_TRUE(straight) << straight.error().to_string();
        // The lattice lands within 1e-4 of it, the Fourier grid within 3e-4 (2e-4 at this grid).
        EXPECT_NEAR(*straight->price - *callable->price, option, (lattice ? 1e-4 : 3e-4) * option);
    }
}
}  // namespace
