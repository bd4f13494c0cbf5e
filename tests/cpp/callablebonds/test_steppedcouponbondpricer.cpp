// Stepped-coupon bonds priced by the engine of their pricer configuration, on a pricing context's market
// view: the choice of engine and its refusals, and the sensitivities to a calibrated sigma's volatility
// quotes against the node-by-node engines and against re-running with bumped quotes.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "callablebonds/callable_fixture.hpp"
#include "core/marketdatahandling/marketview.hpp"
#include "pricers/fixedincome/steppedcouponbondpricer.hpp"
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
using pricers::fixedincome::steppedcouponbondpricer::SteppedCouponBondPricer;
namespace bf = pricers::fixedincome::backwardfourierevolutionbondpricer;
namespace tb = pricers::fixedincome::treebasedbondpricer;
namespace scenario = marivel::quotes::scenario;
using ad::dual::Dual;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using time::date::Date;
using time::daycounter::DayCounter;

// Builds a new policy at each call, since it is handed over as a unique_ptr and every pricer and
// engine below needs one of its own. USD is mapped to the SOFR index, the key under which
// labelled_curve stores its curve.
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
    // Runs from 0 to 30 inclusive, so there are 31 pillars and the first lies on the reference
    // date itself with a discount factor of exp(0) = 1.
    for (int y = 0; y <= 30; ++y) {
        dates.push_back(ctx::kRef.add_months(12 * y));
        // A flat 3% rate, continuously compounded over actual days / 365: a pillar 365 days out
        // gets exp(-0.03) = 0.97045. Log-linear interpolation on the same day count keeps the rate
        // flat between pillars too.
        dfs.push_back(Dual::constant(std::exp(-0.03 * (dates.back() - ctx::kRef) / 365.0)));
        // Pushed in the same pass as the date and the factor, so that label y belongs to pillar y;
        // the three vectors must stay equally long and in the same order.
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
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
    // stand in a function that returns the context.
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().to_string());
    return c;
}

// Replaces the first model whole and leaves the pricer part alone, so one helper serves both
// engines. Whatever sigma the argument's model carried no longer counts; the configuration must
// hold at least one model.
PricerConfiguration calibrated_to_cube(PricerConfiguration c) {
    c.models[0].model = ctx::read<models::modelconfiguration::ModelConfiguration>(
        R"({"HullWhite": {"alpha": 0.03, "parameter_source": {"Calibrated": {"source": {"Cube": {"market_index": "SOFR"}}}}}})");
    return c;
}

// Both helpers pass the same sigma, 0.03 and 12, so a price gap between the lattice and Fourier
// comes from the engines and not from their inputs.
PricerConfiguration tree(double sigma = 0.01) { return cb::tree_configuration(sigma, 0.03, 12); }
PricerConfiguration fourier(double sigma = 0.01) { return cb::fourier_configuration(sigma, 0.03, 12, {64, 8.0}); }

TEST(SteppedCouponBondPricer, TheConfigurationChoosesTheEngine) {
    // Starts as a valid lattice configuration and changes only the pricer alternative, so its
    // refusal can be due to nothing else in it.
    PricerConfiguration bond_pricer = tree();
    bond_pricer.pricer.value = PricerImplementation::Bond{};
    struct Row {
        const char* what;
        std::optional<PricerConfiguration> configuration;
        std::string outcome;  // the engine's position, or the error
    };
    // The figures "0" and "1" are positions in the variant that engine() returns, written as text
    // to share a column with the errors. Reordering the variant's alternatives changes these rows
    // although pricing stays the same.
    const std::vector<Row> rows = {
        {"none", std::nullopt, "Not found error: SteppedCouponBond requires a pricer configuration"},
        {"another pricer", bond_pricer, "Invalid value error: Configured pricer Bond cannot price a stepped-coupon bond"},
        {"lattice", tree(), "0"},
        {"Fourier", fourier(), "1"},
    };
    for (const auto& row : rows) {
        auto p = SteppedCouponBondPricer::from_configuration(row.configuration);
        EXPECT_EQ(p ? std::to_string(p->engine().index()) : p.error().to_string(), row.outcome) << row.what;
    }
}

// Each configuration prices as its own engine does, on the context's view; the two engines differ, so a
// crossed wiring shows.
TEST(SteppedCouponBondPricer, PricesThroughTheContextsConfiguration) {
    // Anchored on its OAS, so the spread of 0.002 is an input, and the test below expects it back
    // exactly, with no tolerance.
    const auto trade = cb::bond(BondPricingAnchor::oas(0.002));
    std::map<std::string, double> prices;
    for (const auto& [name, configuration] : std::vector<std::pair<std::string, PricerConfiguration>>{
             {"lattice", tree()}, {"Fourier", fourier()}}) {
        const auto context = ready({configuration});
        const auto view = MarketView::base(context);
        auto pricer = SteppedCouponBondPricer::from_configuration(context.pricer_configuration(InstrumentType::SteppedCouponBond));
        ASSERT_TRUE(pricer) << pricer.error().to_string();
        // from_configuration takes no discount policy, so it is set here, before the first
        // evaluate.
        pricer->set_discount_policy(by_currency());
        auto r = pricer->evaluate(trade, {Request::value(), Request::oas()}, view);
        ASSERT_TRUE(r) << name << ": " << r.error().to_string();
        EXPECT_EQ(*r->oas, 0.002);
        // The engine is given a policy but no configuration: it has to find that through the view,
        // on the same context the pricer's choice came from. Both results can then be compared bit
        // for bit.
        const auto own = name == "lattice"
                             ? evaluate_bond(tb::TreeBasedBondPricer(by_currency()), trade, {Request::value()}, view)
                             : evaluate_bond(bf::BackwardFourierEvolutionBondPricer(by_currency()), trade,
                                             {Request::value()}, view);
        ASSERT_TRUE(own) << own.error().to_string();
        EXPECT_EQ(*r->price, *own->price) << name;
        prices[name] = *r->price;
    }
    EXPECT_GT(std::abs(prices["lattice"] - prices["Fourier"]), 1e-3);

    // Without a configuration the engine itself fails first in the view, before its own lookup.
    const auto bare = ready({});
    const auto view = MarketView::base(bare);
    auto r = evaluate_bond(tb::TreeBasedBondPricer(by_currency()), trade, {Request::value()}, view);
    ASSERT_FALSE(r);
    // detail() is the message without its category: to_string() puts "Not found error: " or
    // "Invalid value error: " in front, as the rows of the engine choice test show.
    EXPECT_EQ(r.error().detail(), "Pricer configuration not found for instrument type SteppedCouponBond");
    // A bond without calls needs none from the engine, but the pricer's choice still does.
    auto plain = evaluate_bond(tb::TreeBasedBondPricer(by_currency()), cb::bond(BondPricingAnchor::z_spread(0.0), false),
                               {Request::value()}, view);
    EXPECT_TRUE(plain) << plain.error().to_string();
    auto chosen = SteppedCouponBondPricer::from_configuration(bare.pricer_configuration(InstrumentType::SteppedCouponBond));
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().detail(), "SteppedCouponBond requires a pricer configuration");
}

// The node-by-node differentiable engines as the reference of the recorded values.
struct NodeByNodeLattice : tb::TreeBasedBondPricer {
    using tb::TreeBasedBondPricer::TreeBasedBondPricer;
    // Swaps only the step that gives the recorded value and inherits the rest, so a difference
    // from the real engine points to that step. The optional model is dereferenced unchecked: use
    // it on bonds that come with a model, such as the callable trade below.
    Result<Dual> value_recorded(const std::optional<AdModel>& model, const BondValuationContext<Dual>& context,
                                const Dual& spread) const {
        return tb::callable_value(*model, context, spread);
    }
};
struct NodeByNodeFourier : bf::BackwardFourierEvolutionBondPricer {
    using bf::BackwardFourierEvolutionBondPricer::BackwardFourierEvolutionBondPricer;
    // The model here is a pair: first is itself dereferenced to reach the rate model, second holds
    // the Fourier settings, and the node-by-node function takes the two separately. Both
    // dereferences need a value to be there.
    Result<Dual> value_recorded(const std::optional<AdModel>& model, const BondValuationContext<Dual>& context,
                                const Dual& spread) const {
        return bf::backward_fourier_value(*model->first, model->second, context, spread);
    }
};

// Adds up the exposures that share a key, so the result does not depend on their order or on how
// often a key occurs: keys A, B, A with 1, 2, 3 give A = 4 and B = 2. Needs one exposure for each
// key.
std::map<std::string, double> exposures(const core::evaluationresults::SensitivityMap& m) {
    std::map<std::string, double> out;
    for (std::size_t i = 0; i < m.instrument_keys.size(); ++i) out[m.instrument_keys[i]] += m.exposure[i];
    return out;
}

// A sigma calibrated to the swaption cube: the bond's value moves with the volatility quotes, and the
// recorded value reports that through the sigmas, as the node-by-node engines and bumped quotes do.
TEST(SteppedCouponBondPricer, CalibrationQuoteSensitivities) {
    const auto trade = cb::bond(BondPricingAnchor::oas(0.002));
    // The same strings serve as the quotes to shock and as the keys of the reported exposures,
    // which is what lets a bumped price be set against its recorded sensitivity.
    const std::vector<std::string> ids = {ctx::swaption("1Y", "5Y"), ctx::swaption("2Y", "10Y")};
    for (const bool lattice : {true, false}) {
        SCOPED_TRACE(lattice ? "lattice" : "Fourier");
        const auto context = ready({calibrated_to_cube(lattice ? tree() : fourier())});
        const auto view = MarketView::base(context);
        auto pricer = SteppedCouponBondPricer::from_configuration(context.pricer_configuration(InstrumentType::SteppedCouponBond));
        ASSERT_TRUE(pricer);
        pricer->set_discount_policy(by_currency());
        auto r = pricer->evaluate(trade, {Request::value(), Request::sensitivities()}, view);
        ASSERT_TRUE(r) << r.error().to_string();
        // The tape belongs to the thread, so one left recording here would still be open when the
        // reference run below starts.
        EXPECT_FALSE(ad::tape::thread_tape().recording());
        const auto recorded = exposures(*r->sensitivities);

        const auto reference = lattice ? evaluate_bond(NodeByNodeLattice(by_currency()), trade,
                                                       {Request::value(), Request::sensitivities()}, view)
                                       : evaluate_bond(NodeByNodeFourier(by_currency()), trade,
                                                       {Request::value(), Request::sensitivities()}, view);
        ASSERT_TRUE(reference) << reference.error().to_string();
        EXPECT_NEAR(*reference->price, *r->price, 1e-9 * *r->price);
        const auto oracle = exposures(*reference->sensitivities);
        // The loop below walks the reference's keys only. With equal sizes, and at() throwing on a
        // key that is absent, the two key sets must be the same.
        ASSERT_EQ(recorded.size(), oracle.size());
        // The tolerance is absolute for small exposures and relative above 1: an exposure of 0.2
        // may be off by 1e-7, one of 250 by 2.5e-5.
        for (const auto& [key, exposure] : oracle)
            EXPECT_NEAR(recorded.at(key), exposure, 1e-7 * std::max(1.0, std::abs(exposure))) << key;

        // The calibration's Jacobian is a one-sided difference of two solves, so the quotes' exposures are
        // only as exact as the calibration's price tolerance allows.
        const double h = 1e-5;
        for (const auto& id : ids) {
            // Prices the bond again with one quote shifted. The shift lives in the view, so the
            // context keeps its own quotes and serves both sides of the difference.
            auto at = [&](double shift) {
                const auto bumped = MarketView::new_(context, scenario::Scenario{{scenario::Shock{id, shift}}});
                auto v = pricer->evaluate(trade, {Request::value()}, bumped);
                EXPECT_TRUE(v) << v.error().to_string();
                // A failed pricing gives NaN, which makes both checks on the difference fail as
                // well instead of reading a price that is not there.
                return v ? *v->price : std::nan("");
            };
            // A central difference over 2e-5: the floor of 10 below asks that the two prices lie
            // more than 2e-4 apart. With fd = 10 the last check allows 0.02, with fd = 100 it
            // allows 0.11.
            const double fd = (at(h) - at(-h)) / (2 * h);
            EXPECT_GT(std::abs(fd), 10.0) << id;  // the calls make the bond's value depend on volatility
            EXPECT_NEAR(recorded.at(id), fd, 1e-3 * std::abs(fd) + 1e-2) << id;
        }
    }
}

// A grid of more than 2^32 − 1 steps is refused before anything is sized, by either engine and on every
// road into it; sizing it first would exhaust memory.
TEST(SteppedCouponBondPricer, StepCountsBeyond32BitsAreRefused) {
    // 2^32 = 4294967296 is one more than the largest 32-bit count. With 2^40 steps a year the grid
    // passes it after 1/256 of a year, about a day and a half, so the bond's length hardly
    // matters.
    const std::uint64_t too_many = std::uint64_t{1} << 32;
    const core::pricerconfiguration::TimeGridConfiguration grid{std::uint64_t{1} << 40, too_many, DayCounter::Actual365};
    PricerConfiguration lattice = tree(), evolution = fourier();
    // std::get throws if the configuration holds another pricer, so each line also relies on
    // tree() and fourier() setting the alternative named here.
    std::get<PricerImplementation::TreeBased>(lattice.pricer.value).time_grid = grid;
    std::get<PricerImplementation::BackwardFourierEvolution>(evolution.pricer.value).time_grid = grid;
    // Anchored on a clean price, unlike the trades above, so that the OAS request below needs the
    // spread solved for and takes another road into the engine.
    const auto trade = cb::bond(BondPricingAnchor::clean_price(99.0));
    for (const auto& [configuration, text] :
         std::vector<std::pair<PricerConfiguration, std::string>>{{lattice, "Bond lattice step count exceeds u32"},
                                                                  {evolution, "Fourier time-step count exceeds u32"}}) {
        cb::ConfiguredMarket m = cb::market();
        // The configuration goes in twice: the pricer uses it to choose the engine, while the
        // engine looks up its own through the market.
        m.configuration = configuration;
        auto pricer = SteppedCouponBondPricer::from_configuration(configuration);
        // Choosing the engine succeeds even with this grid; the refusal comes from evaluate.
        ASSERT_TRUE(pricer);
        pricer->set_discount_policy(cb::policy());
        for (const auto& requests : {std::vector<Request>{Request::value()}, {Request::oas(), Request::sensitivities()}}) {
            auto r = pricer->evaluate(trade, requests, m);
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
    // Keeps the value of each amount and drops its derivative part, so the plain and the
    // differentiable context describe the same flows on the same dates.
    for (const auto& c : *resolved) plain.push_back({c.amount.value(), c.payment_date});
    const BondValuationContext<double> c64{primal, plain, trade.bond.leg(), trade.bond.call_schedule(), 100.0,
                                           ctx::kRef, DayCounter::Actual365};
    const BondValuationContext<Dual> cad{*curve, *resolved, trade.bond.leg(), trade.bond.call_schedule(), 100.0,
                                         ctx::kRef, DayCounter::Actual365};
    pricers::fixedincome::callablebond::CallableBondModel<double> model;
    // One piece from time 0 at 1%. The schedule must not be empty: that is an error with a message
    // of its own and would hide the one expected here.
    model.parameters.pieces = {{0.0, 0.01}};
    model.parameters.alpha = 0.03;
    model.time_grid = grid;
    pricers::fixedincome::callablebond::CallableBondModel<Dual> ad_model;
    // Only sigma is wrapped as a differentiable number; alpha and the grid are set just as in the
    // plain model.
    ad_model.parameters.pieces = {{0.0, Dual::constant(0.01)}};
    ad_model.parameters.alpha = 0.03;
    ad_model.time_grid = grid;
    // Gives "ok" for a success, so an entry point that accepts the grid shows up as a plain
    // mismatch and error() is not read from a good result.
    auto text = [](const auto& r) { return r ? std::string("ok") : r.error().detail(); };
    const std::string lattice_text = "Bond lattice step count exceeds u32", fourier_text = "Fourier time-step count exceeds u32";
    // Neither engine is given a discount policy: these entry points receive their curve inside the
    // valuation context.
    const tb::TreeBasedBondPricer tree_engine;
    const bf::BackwardFourierEvolutionBondPricer fourier_engine;
    const bf::BackwardFourierEvolutionBondPricer::Model fourier_model{model, {8, 10.0}};
    EXPECT_EQ(text(tree_engine.value(model, c64, 0.0)), lattice_text);
    EXPECT_EQ(text(tree_engine.spread_valuation(model, c64)), lattice_text);
    // A plain model with a differentiable context and spread, a mix that the free functions below
    // do not cover, as they take ad_model with the same context.
    EXPECT_EQ(text(tree_engine.value(model, cad, Dual::constant(0.0))), lattice_text);
    EXPECT_EQ(text(tb::recorded_callable_value(ad_model, cad, Dual::constant(0.0))), lattice_text);
    EXPECT_EQ(text(tb::callable_value(ad_model, cad, Dual::constant(0.0))), lattice_text);
    // The Fourier engine takes its model and settings as one pair, the free functions as two
    // arguments; both forms must refuse the grid with the same text.
    EXPECT_EQ(text(fourier_engine.value(fourier_model, c64, 0.0)), fourier_text);
    EXPECT_EQ(text(fourier_engine.spread_valuation(fourier_model, c64)), fourier_text);
    EXPECT_EQ(text(fourier_engine.value(fourier_model, cad, Dual::constant(0.0))), fourier_text);
    EXPECT_EQ(text(bf::recorded_fourier_value(ad_model, {8, 10.0}, cad, Dual::constant(0.0))), fourier_text);
    EXPECT_EQ(text(bf::backward_fourier_value(model, {8, 10.0}, c64, 0.0)), fourier_text);
}

}  // namespace
