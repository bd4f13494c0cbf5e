/*
 * Checks how a scripted product is valued, from a pricing context to the mean of each script
 * variable. `collect_models` is tested on its own for which source of rate models wins; the other
 * tests go through `Ctx::run`, which initializes nothing itself and relies on the constructor
 * having done so. Small JSON helpers build the model configurations, and `pays_one` gives a
 * product that works as it stands, which the tests then alter. Results are held against the
 * curve's discount factor, against a second run with the same seed, or against the text of the
 * expected refusal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "ad/tape.hpp"
#include "core/marketdatahandling/marketview.hpp"
#include "marketview/view_fixture.hpp"
#include "scripting/scriptvaluation.hpp"

namespace marivel::scripting::scriptvaluation {
namespace {

namespace ser = utils::serialization;
namespace view = testing::view;
using core::marketdatahandling::marketview::MarketView;
using core::pricerconfiguration::PricerConfiguration;
using core::pricerconfiguration::PricingModelConfiguration;

// A configuration that cannot be read is recorded as a failure and replaced by an empty one, so
// the caller's test goes on. The streamed message is evaluated only when the check fails, so
// `error()` is not called on a good result.
ModelConfiguration model(const std::string& json) {
    auto r = ser::from_json<ModelConfiguration>(nlohmann::json::parse(json));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r ? *r : ModelConfiguration{};
}

// `std::to_string` writes six decimals, so 0.07 goes in as 0.070000 and reads back as the same
// double; a value finer than 0.000001 would be rounded before the model sees it.
ModelConfiguration lgm(double lambda, double sigma) {
    return model(R"({"Lgm": {"lambda": )" + std::to_string(lambda) + R"(, "parameter_source": {"Fixed": {"sigma": )" +
                 std::to_string(sigma) + "}}}}");
}

// `models` is the JSON text of a whole array and is pasted in unquoted.
PricerConfiguration pricer(const std::string& models) {
    auto r = ser::from_json<PricerConfiguration>(
        nlohmann::json::parse(R"({"instrument_type": "Loan", "pricer": {"Loan": {}}, "models": )" + models + "}"));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r ? *r : PricerConfiguration{};
}

// Kept as text because it is used in two ways: pasted into a pricer's model list and read alone by
// `model`.
const char* kBrownian = R"({"BrownianMotion": {"parameter_source": {"Fixed": {"volatility": 0.2}}, "dividend_rate": 0.0}})";

// Owns the context for as long as the views made from it are in use.
struct Ctx {
    core::pricingcontext::PricingContext ctx;
    // Initialization comes before any view is taken. It is checked with EXPECT because a fatal
    // assertion returns from the function, which a constructor does not allow.
    explicit Ctx(core::pricingcontext::PricingContext c = view::context()) : ctx(std::move(c)) {
        const auto st = ctx.initialize();
        EXPECT_TRUE(st.ok()) << st.error().to_string();
    }
    // The one base view fills both view arguments. Paths and seed are fixed by default, so a
    // repeated call draws the same numbers.
    Result<runtime::Means> run(const ScriptedProduct& s, std::size_t paths = 64, std::uint64_t seed = 42) const {
        const auto v = MarketView::base(ctx);
        return evaluate(ctx, v, v, s, paths, seed);
    }
};

// The first event sets x to 0 on the reference date and the second pays 1 on `on`, so the mean of
// x is the discount factor to that date. Events stand in date order, which the valuation demands.
// No model and no discount index are set here, which leaves both to the context.
ScriptedProduct pays_one(const std::string& on = "2027-01-04") {
    ScriptedProduct s;
    s.events = {{view::kRef, "x = 0;"}, {testing::D(on.c_str()), "x pays 1;"}};
    s.currency = Currency::EUR;
    s.result_variable = "x";
    return s;
}

TEST(ScriptModels, LaterSourcesWinAndIndicesComeInTextOrder) {
    // Pricer configurations name curves' models; the simulation (fixture: Hull-White on ESTR) replaces the
    // pricer's ESTR model; the script replaces both; Brownian motions from configurations are passed over.
    auto ctx = view::context().with_pricer_configurations(
        {pricer(R"([{"market_index": "EURIBOR6m", "model": {"Lgm": {"lambda": 0.01, "parameter_source": {"Fixed": {"sigma": 0.002}}}}},
                    {"market_index": "ESTR", "model": {"Lgm": {"lambda": 0.02, "parameter_source": {"Fixed": {"sigma": 0.003}}}}}])"),
         pricer(R"([{"market_index": "EURIBOR6m", "model": {"HullWhite": {"alpha": 0.04, "parameter_source": {"Fixed": {"sigma": 0.004}}}}},
                    {"market_index": "ESTR", "model": )" + std::string(kBrownian) + "}]")});
    // With no script models, only the pricers and the simulation compete. ESTR comes first because
    // "ES" sorts before "EU", although both pricers name EURIBOR6m first.
    auto models = collect_models(ctx, {});
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0].first, view::kEstr);
    EXPECT_TRUE(models[0].second.hull_white());  // the simulation's
    EXPECT_EQ(models[1].first, view::kEur6m);
    ASSERT_TRUE(models[1].second.hull_white());  // the later pricer configuration's
    EXPECT_EQ(models[1].second.hull_white()->alpha, 0.04);

    // A Brownian motion from the script takes the place of the Hull-White model that the pricer
    // gave EURIBOR6m, whereas one from a pricer is dropped.
    models = collect_models(ctx, {PricingModelConfiguration{view::kEstr, lgm(0.07, 0.01)},
                                  PricingModelConfiguration{view::kEur6m, model(kBrownian)}});
    ASSERT_TRUE(models[0].second.lgm());
    EXPECT_EQ(models[0].second.lgm()->lambda, 0.07);
    EXPECT_TRUE(models[1].second.brownian_motion());  // from the script, kept: the build refuses it
}

TEST(ScriptValuation, PayingOneIsTheDiscountFactor) {
    const Ctx c;
    const auto r = c.run(pays_one(), 256);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // The expected value comes from the ESTR curve of the same context, since the product names no
    // index and is in EUR.
    const auto curve = MarketView::base(c.ctx).handle_request(view::request({{view::Kind::DiscountCurve, view::kEstr}}));
    ASSERT_TRUE(curve.ok());
    const auto df = curve->elements.discount_curve(view::kEstr)->curve()->discount_factor(testing::D("2027-01-04"));
    ASSERT_TRUE(df.ok());
    // The bond control makes a known discount factor exact up to rounding.
    EXPECT_NEAR(r->at("x"), df->value(), 1e-9);
}

TEST(ScriptValuation, RecordingTapeGivesTheSameNumbers) {
    const Ctx c;
    ScriptedProduct s = pays_one();
    // Inserting at position 1 keeps the dates in order. The payoff has a floor at zero, so y
    // depends on the simulated paths, unlike x.
    s.events.insert(s.events.begin() + 1, {testing::D("2026-01-02"), "y = max(RateIndex(\"ESTR\", \"2026-01-02\", \"2026-07-02\") - 0.02, 0);"});
    s.models = {PricingModelConfiguration{view::kEstr, lgm(0.03, 0.01)}};
    const auto plain = c.run(s, 128, 7);
    ASSERT_TRUE(plain.ok()) << plain.error().to_string();
    auto& tape = ad::tape::thread_tape();
    // Recording covers the second run alone. It is stopped and the tape rewound before the next
    // ASSERT, which could otherwise leave the test with the thread's tape still recording.
    tape.start_recording_fwd();
    const auto recorded = c.run(s, 128, 7);
    tape.stop_recording_fwd();
    tape.rewind_to_init_fwd();
    ASSERT_TRUE(recorded.ok()) << recorded.error().to_string();
    // Compared without a tolerance: recording must not change a single bit of any mean.
    EXPECT_EQ(*plain, *recorded);
    // A positive y shows that the equality above did not merely compare zeros.
    EXPECT_GT(plain->at("y"), 0.0);
    // Another seed must move y, which proves that the random draws reach the result.
    const auto other_seed = c.run(s, 128, 8);
    ASSERT_TRUE(other_seed.ok());
    EXPECT_NE(other_seed->at("y"), plain->at("y"));
}

// Each row takes the working product and changes one thing, so the refusal can be put down to that
// change.
TEST(ScriptValuation, Refusals) {
    struct Row {
        const char* what;
        std::function<void(ScriptedProduct&)> change;
        core::pricingcontext::PricingContext ctx;
        // Matched anywhere in the error text, so a row may give just the telling part.
        const char* error;
    };
    const Row rows[] = {
        {"foreign currency without an index", [](ScriptedProduct& s) { s.currency = Currency::USD; }, view::context(),
         "Invalid value error: scripts outside the context base currency require an explicit discount_index"},
        {"index without model", [](ScriptedProduct& s) { s.discount_index = view::kEur6m; }, view::context(),
         "Invalid value error: no rate model configured for script discount index 'EURIBOR6m'; supply script.models "
         "or context model configurations"},
        {"script Brownian motion", [](ScriptedProduct& s) { s.models = {{view::kEur6m, model(kBrownian)}}; },
         view::context(), "Invalid value error: script rate model 'EURIBOR6m' must be Lgm or HullWhite"},
        {"Brownian motion without a curve",
         [](ScriptedProduct& s) { s.models = {{MarketIndex::SOFR, model(kBrownian)}}; }, view::context(),
         "discount curve or construction configuration for SOFR"},
        {"negative alpha",
         [](ScriptedProduct& s) {
             // The reader accepts a negative alpha, or `model` would record a failure; the refusal
             // comes from the valuation.
             s.models = {{view::kEstr, model(R"({"HullWhite": {"alpha": -0.01, "parameter_source": {"Fixed": {"sigma": 0.01}}}})")}};
         },
         view::context(), "Invalid value error: rate model mean reversion must be finite and non-negative"},
        {"calibrated without mean reversion",
         [](ScriptedProduct& s) {
             // Zero mean reversion is refused here for a calibrated model, and the text speaks of
             // HullWhite although the configuration is an Lgm.
             s.models = {{view::kEstr, model(R"({"Lgm": {"lambda": 0.0, "parameter_source": {"Calibrated": {"source": {"Surface": {"market_index": "EURIBOR6m"}}}}}})")}};
         },
         view::context(), "HullWhite: mean reversion must be finite and non-zero, got 0"},
        {"events out of order",
         [](ScriptedProduct& s) { std::swap(s.events[0], s.events[1]); }, view::context(),
         "scripted events must be ordered by date"},
    };
    for (const auto& row : rows) {
        // A fresh product for each row keeps one row's change out of the next.
        ScriptedProduct s = pays_one();
        row.change(s);
        const Ctx c(row.ctx);
        const auto r = c.run(s);
        // Fatal, because the next line reads an error that exists only when the run was refused.
        ASSERT_FALSE(r.ok()) << row.what;
        EXPECT_NE(r.error().to_string().find(row.error), std::string::npos) << row.what << ": " << r.error().to_string();
    }
}

TEST(ScriptValuation, HullWhiteAlphaIsTheLgmLambda) {
    const Ctx c;
    // Runs the same product, paths and seed for each model text, so that a difference in y can
    // come only from the model.
    auto with = [&](const std::string& m) {
        ScriptedProduct s = pays_one();
        s.events.insert(s.events.begin() + 1, {testing::D("2026-01-02"), "y = max(RateIndex(\"ESTR\", \"2026-01-02\", \"2026-07-02\") - 0.02, 0);"});
        s.models = {PricingModelConfiguration{view::kEstr, model(m)}};
        auto r = c.run(s, 64, 3);
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        return r ? r->at("y") : 0.0;
    };
    const double hw = with(R"({"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}})");
    // Equal to the last bit, which needs both configurations to lead to the same simulation.
    EXPECT_EQ(hw, with(R"({"Lgm": {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}})"));
    // Moving the mean reversion from 0.03 to 0.04 changes y, so the equality above is not one that
    // holds for just any value.
    EXPECT_NE(hw, with(R"({"Lgm": {"lambda": 0.04, "parameter_source": {"Fixed": {"sigma": 0.01}}}})"));
}

}  // namespace
}  // namespace marivel::scripting::scriptvaluation
