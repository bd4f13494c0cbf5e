#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "marketview/view_fixture.hpp"
#include "xva/engine.hpp"

namespace marivel::xva::engine {
namespace {

namespace ser = utils::serialization;
namespace view = testing::view;
using core::marketdatahandling::marketview::MarketView;

XvaEngineConfig config(const std::string& models, const std::string& fx = "[]", int n_paths = 8) {
    auto c = ser::from_json<XvaEngineConfig>(nlohmann::json::parse(
        R"({"model_configs": )" + models + R"(, "fx_configs": )" + fx + R"(, "n_paths": )" +
        std::to_string(n_paths) + R"(, "seed": 7, "frequency": "Quarterly"})"));
    EXPECT_TRUE(c.ok()) << c.error().to_string();
    return c.ok() ? *c : XvaEngineConfig{};
}

const char* kFixed = R"({"market_index": "ESTR", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}})";
const char* kDerived = R"({"market_index": "EURIBOR6m", "driver": "ESTR"})";

struct Market {
    core::pricingcontext::PricingContext ctx;
    Market() : ctx(view::context()) {
        quotes::fxstore::FxStore fx;
        EXPECT_TRUE(fx.add_fx_rate(Currency::USD, Currency::EUR, ad::dual::Dual::constant(0.9)).ok());
        ctx = std::move(ctx).with_fx_store(fx);
        const auto st = ctx.initialize();
        EXPECT_TRUE(st.ok()) << st.error().to_string();
    }
    Result<XvaEngine> build(XvaEngineConfig c) const {
        return XvaEngine::with_market_provider(ctx, MarketView::base(ctx), std::move(c));
    }
};

TEST(XvaConstruction, FreezesCurvesParametersSpotsAndCreditCurves) {
    const Market m;
    auto e = m.build(config(std::string("[") + kFixed + "," + kDerived + "]", R"([{"foreign_currency": "USD", "fx_vol": 0.1}])"));
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    EXPECT_EQ(e->n_paths, 8u);
    EXPECT_EQ(e->seed, 7u);
    EXPECT_EQ(e->frequency, time::enums::Frequency::Quarterly);
    EXPECT_EQ(e->reference_date, view::kRef);
    EXPECT_EQ(e->base_index, view::kEstr);
    EXPECT_EQ(e->domestic_currency, Currency::EUR);
    EXPECT_TRUE(e->simulation_requests.empty());
    ASSERT_EQ(e->fx_configs.size(), 1u);
    EXPECT_EQ(e->fx_spots.at(Currency::USD), 0.9);

    const auto& estr = e->model_params.at(view::kEstr);
    EXPECT_EQ(estr.sigma_schedule, (std::vector<std::pair<double, double>>{{0.0, 0.01}}));
    EXPECT_EQ(estr.lambda, 0.03);
    EXPECT_FALSE(estr.vol_pillars || estr.driver);
    // The derived curve: the driver's dynamics over its own discount factors.
    const auto& eur6m = e->model_params.at(view::kEur6m);
    EXPECT_EQ(eur6m.sigma_schedule, estr.sigma_schedule);
    EXPECT_EQ(eur6m.lambda, 0.03);
    EXPECT_EQ(eur6m.driver, view::kEstr);
    EXPECT_NE(e->curve_snapshots.at(view::kEur6m).discount_factors, e->curve_snapshots.at(view::kEstr).discount_factors);
    EXPECT_EQ(e->curve_snapshots.at(view::kEstr).discount_factors,
              e->discount_curves.at(view::kEstr).discount_factors);
    EXPECT_EQ(e->curve_snapshots.at(view::kEstr).pillar_labels.size(), view::kEstrQuotes.size());
    ASSERT_EQ(e->discount_curves.size(), 2u);

    const auto& acme = e->credit_curves.at(view::kAcme);
    ASSERT_FALSE(acme.values.empty());
    EXPECT_EQ(acme.values.size(), acme.dates.size());
    EXPECT_EQ(acme.pillar_labels.size(), acme.values.size());
    EXPECT_GT(acme.dates.front(), view::kRef);  // the reference node is dropped
}

TEST(XvaConstruction, LaterConfigurationOfAnIndexReplacesTheEarlier) {
    const Market m;
    auto e = m.build(config(std::string("[") + kFixed +
                            R"(, {"market_index": "ESTR", "lambda": 0.05, "parameter_source": {"Fixed": {"sigma": 0.02}}}])"));
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    EXPECT_EQ(e->model_params.at(view::kEstr).lambda, 0.05);
    EXPECT_EQ(e->model_params.at(view::kEstr).sigma_schedule.front().second, 0.02);
    EXPECT_EQ(e->model_params.size(), 1u);
}

TEST(XvaConstruction, CalibratedCurveCarriesOneVolPillarPerInstrument) {
    const Market m;
    auto e = m.build(config(
        R"([{"market_index": "EURIBOR6m", "lambda": 0.03,
             "parameter_source": {"Calibrated": {"source": {"Surface": {"market_index": "EURIBOR6m"}}}}}])"));
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    const auto& p = e->model_params.at(view::kEur6m);
    ASSERT_TRUE(p.vol_pillars.has_value());
    ASSERT_EQ(p.vol_pillars->size(), 2u);
    EXPECT_EQ(p.sigma_schedule.size(), 2u);
    EXPECT_EQ((*p.vol_pillars)[0].label, view::caplet("1Y"));
    EXPECT_EQ((*p.vol_pillars)[1].market_vol, 0.23);
    for (const auto& v : *p.vol_pillars) EXPECT_NE(v.sigma_sensitivity, 0.0) << v.label;
}

TEST(XvaConstruction, FailuresAreExact) {
    const Market m;
    struct Row { std::string models; std::string fx; int n_paths; const char* error; };
    const std::string fixed(kFixed);
    const Row rows[] = {
        {"[" + fixed + "]", "[]", 0, "Invalid value error: n_paths must be positive"},
        {R"([{"market_index": "ESTR", "lambda": 0.03}])", "[]", 8,
         "Invalid value error: LgmModelConfig for ESTR must set `parameter_source`"},
        {R"([{"market_index": "ESTR", "parameter_source": {"Fixed": {"sigma": 0.01}}}])", "[]", 8,
         "Invalid value error: LgmModelConfig for ESTR must set `lambda` (or use `driver`)"},
        {R"([{"market_index": "EURIBOR6m", "parameter_source": {"Calibrated": {"source": {"Surface": {"market_index": "EURIBOR6m"}}}}}])",
         "[]", 8, "Invalid value error: LgmModelConfig for EURIBOR6m must set `lambda` to calibrate"},
        {R"([{"market_index": "SONIA", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}])", "[]", 8,
         "Not found error: Discount curve not found for index SONIA"},
        {"[" + fixed + R"(, {"market_index": "EURIBOR6m", "driver": "ESTR", "lambda": 0.02}])", "[]", 8,
         "Invalid value error: LgmModelConfig for EURIBOR6m: `driver` is mutually exclusive with `lambda` and "
         "`parameter_source` because the curve inherits its driver's dynamics"},
        // derived curves only: the driver is never resolved
        {R"([{"market_index": "EURIBOR6m", "driver": "ESTR"}, {"market_index": "ESTR", "driver": "EURIBOR6m"}])", "[]",
         8, "Not found error: Driver model ESTR for EURIBOR6m must be configured as a non-derived LgmModelConfig"},
        {"[" + fixed + "]", R"([{"foreign_currency": "GBP", "fx_vol": 0.1}])", 8,
         "Not found error: FX spot not found for GBP/EUR"},
    };
    for (const auto& r : rows) {
        auto e = m.build(config(r.models, r.fx, r.n_paths));
        ASSERT_FALSE(e.ok()) << r.error;
        EXPECT_EQ(e.error().to_string(), r.error);
    }
    // A negative fixed sigma fails its validation.
    auto neg = m.build(config(R"([{"market_index": "ESTR", "lambda": 0.03, "parameter_source": {"Fixed": {"sigma": -0.01}}}])"));
    ASSERT_FALSE(neg.ok());
    EXPECT_EQ(neg.error().to_string().rfind("Invalid value error: ", 0), 0u) << neg.error().to_string();
}

}  // namespace
}  // namespace marivel::xva::engine
