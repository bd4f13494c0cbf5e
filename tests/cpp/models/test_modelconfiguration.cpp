/*
 * Fixes the JSON form, the debug text and the sigma check of the model configuration. `from_json`
 * turns parsed JSON into a ModelConfiguration or an error with a path and a message;
 * `to_ordered_json` writes it back in a set field order, and reading that text again must give an
 * equal value. The debug tests build their objects through the same reader, so a fault in reading
 * shows up there as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "models/modelconfiguration.hpp"
#include "utils/serialization/jsontext.hpp"
#include "utils/serialization/serialization.hpp"

namespace mc = marivel::models::modelconfiguration;
namespace ser = marivel::utils::serialization;
using mc::ModelConfiguration;
using nlohmann::json;

namespace {
// Only the value of `parameter_source`, not a whole configuration; the tests nest it under a
// model's own keys.
const char* kCalibrated = R"({"Calibrated": {"source": {"Cube": {"market_index": "EURIBOR6m"}},
    "calibration_basket": {"expiries": ["1Y", "5Y"], "tenors": null, "strike": "Atm"}}})";

}  // namespace

TEST(ModelConfiguration, RoundTripsKeepFieldOrder) {
    // `in` is what a user may write, `ordered` the one form that is written back.
    struct Row { const char* in; const char* ordered; };
    // Between them the inputs reorder keys, leave out `dividend_rate`, which comes back as an
    // explicit null, and give a one-field record as an array, so that [0.25] is read as volatility
    // 0.25 and written with its name.
    const Row rows[] = {
        {R"({"HullWhite": {"parameter_source": {"Fixed": {"sigma": 0.01}}, "alpha": 0.03}})",
         R"({"HullWhite":{"alpha":0.03,"parameter_source":{"Fixed":{"sigma":0.01}}}})"},
        {R"({"BrownianMotion": {"parameter_source": {"Fixed": {"volatility": 0.2}}}})",
         R"({"BrownianMotion":{"parameter_source":{"Fixed":{"volatility":0.2}},"dividend_rate":null}})"},
        {R"({"BrownianMotion": {"dividend_rate": 0.02, "parameter_source": {"Fixed": [0.25]}}})",
         R"({"BrownianMotion":{"parameter_source":{"Fixed":{"volatility":0.25}},"dividend_rate":0.02}})"},
        {R"({"Lgm": {"lambda": 0.01, "parameter_source": {"Fixed": [0.005]}}})",
         R"({"Lgm":{"lambda":0.01,"parameter_source":{"Fixed":{"sigma":0.005}}}})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        auto cfg = ser::from_json<ModelConfiguration>(json::parse(r.in));
        ASSERT_TRUE(cfg.ok()) << cfg.error().message();
        // Plain `nlohmann::json` sorts object keys, so the field order can only be seen in the
        // ordered form. For BrownianMotion, sorting would put `dividend_rate` first.
        auto ordered = ser::to_ordered_json(*cfg);
        ASSERT_TRUE(ordered.ok());
        EXPECT_EQ(ordered->dump(), r.ordered);
        // Goes through text and the sorting parser again, which shows that reading does not depend
        // on key order.
        auto again = ser::from_json<ModelConfiguration>(json::parse(ordered->dump()));
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, *cfg);
    }
    // A calibrated source carries the calibration configuration whole.
    auto cal = ser::from_json<ModelConfiguration>(
        json{{"HullWhite", {{"alpha", 0.05}, {"parameter_source", json::parse(kCalibrated)}}}});
    ASSERT_TRUE(cal.ok()) << cal.error().message();
    const auto* hw = cal->hull_white();
    // `hull_white()` is tested before use because it gives a null pointer for another model, and
    // `calibrated()` likewise for a fixed source.
    ASSERT_TRUE(hw && hw->parameter_source.calibrated());
    EXPECT_EQ(hw->parameter_source.calibrated()->calibration_basket.expiries->size(), 2u);
    auto written = ser::to_ordered_json(*cal);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*ser::from_json<ModelConfiguration>(json::parse(written->dump())), *cal);
    // The indented archive text keeps the field order too.
    auto text = ser::to_indented_text(*ser::to_ordered_json(*ser::from_json<ModelConfiguration>(
        json::parse(R"({"BrownianMotion": {"parameter_source": {"Fixed": {"volatility": 0.2}}}})"))));
    // Two spaces per level and no newline at the end; both are part of the expected text.
    EXPECT_EQ(text,
              "{\n  \"BrownianMotion\": {\n    \"parameter_source\": {\n      \"Fixed\": {\n        \"volatility\": 0.2\n"
              "      }\n    },\n    \"dividend_rate\": null\n  }\n}");
}

TEST(ModelConfiguration, RefusedShapes) {
    // `path` is the dotted place where reading failed, with "." for the top level.
    struct Row { const char* name; const char* in; const char* path; };
    // The path depends on the kind of fault. A missing or unknown key is reported at the record
    // that holds it, as in "HullWhite", while a value of the wrong type is reported at its own
    // field, as in "HullWhite.alpha". A bad variant name is reported one level up, where the
    // choice is made. The checks after the loop use rows 1 and 4 by index, so new rows belong at
    // the end.
    const Row rows[] = {
        {"missing parameter_source", R"({"HullWhite": {"alpha": 0.03}})", "HullWhite"},
        {"lambda is not a Hull-White key",
         R"({"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}, "lambda": 0.1}})",
         "HullWhite"},
        {"volatility in a Gaussian source", R"({"Lgm": {"lambda": 0.01, "parameter_source": {"Fixed": {"volatility": 0.01}}}})",
         "Lgm.parameter_source.Fixed"},
        {"sigma in a lognormal source", R"({"BrownianMotion": {"parameter_source": {"Fixed": {"sigma": 0.01}}}})",
         "BrownianMotion.parameter_source.Fixed"},
        {"variant name case", R"({"hullwhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}})", "."},
        {"bare model name", R"("Lgm")", "."},
        {"bare source name", R"({"Lgm": {"lambda": 0.01, "parameter_source": "Fixed"}})", "Lgm.parameter_source"},
        {"two variants", R"({"Lgm": {"lambda": 0.01, "parameter_source": {"Fixed": [0.01]}}, "HullWhite": {}})", "."},
        {"empty mapping", R"({})", "."},
        {"unknown source", R"({"Lgm": {"lambda": 0.01, "parameter_source": {"Given": [0.01]}}})", "Lgm.parameter_source"},
        {"array of two", R"({"Lgm": {"lambda": 0.01, "parameter_source": {"Fixed": [0.01, 0.02]}}})",
         "Lgm.parameter_source.Fixed"},
        {"empty array", R"({"Lgm": {"lambda": 0.01, "parameter_source": {"Fixed": []}}})", "Lgm.parameter_source.Fixed"},
        {"string alpha", R"({"HullWhite": {"alpha": "0.03", "parameter_source": {"Fixed": [0.01]}}})", "HullWhite.alpha"},
        {"dividend text", R"({"BrownianMotion": {"parameter_source": {"Fixed": [0.2]}, "dividend_rate": "x"}})",
         "BrownianMotion.dividend_rate"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto res = ser::from_json<ModelConfiguration>(json::parse(r.in));
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error().path_text(), r.path) << res.error().message();
    }
    // Unknown keys are reported with the keys the record allows.
    auto lam = ser::from_json<ModelConfiguration>(json::parse(rows[1].in));
    // Only a fragment is matched, leaving the rest of the message free to change; the key names
    // and their order are fixed.
    EXPECT_NE(lam.error().message().find("expected `alpha` or `parameter_source`"), std::string::npos) << lam.error().message();
    auto name = ser::from_json<ModelConfiguration>(json::parse(rows[4].in));
    // The row spells the name in lower case, so this also shows that variant names are matched by
    // exact case.
    EXPECT_NE(name.error().message().find("`HullWhite`, `BrownianMotion`, `Lgm`"), std::string::npos)
        << name.error().message();
}

TEST(ModelConfiguration, DebugText) {
    auto hw = *ser::from_json<ModelConfiguration>(
        json::parse(R"({"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}})"));
    EXPECT_EQ(hw.debug_string(),
              "HullWhite { alpha: 0.03, parameter_source: Fixed(GaussianRateModelParameters { sigma: 0.01 }) }");
    auto bm = *ser::from_json<ModelConfiguration>(
        json::parse(R"({"BrownianMotion": {"parameter_source": {"Fixed": {"volatility": 0.2}}, "dividend_rate": 0.02}})"));
    EXPECT_EQ(bm.debug_string(),
              "BrownianMotion { parameter_source: Fixed(LognormalModelParameters { volatility: 0.2 }), dividend_rate: "
              "Some(0.02) }");
    // The integer 1 is accepted for a floating-point field and printed as 1.0, and an absent rate
    // prints as None.
    auto bm_none = *ser::from_json<ModelConfiguration>(
        json::parse(R"({"BrownianMotion": {"parameter_source": {"Fixed": {"volatility": 1}}}})"));
    EXPECT_EQ(bm_none.debug_string(),
              "BrownianMotion { parameter_source: Fixed(LognormalModelParameters { volatility: 1.0 }), dividend_rate: "
              "None }");
    // A small number prints with an exponent in debug text, 0.00001 as 1e-5, unlike in the
    // validation errors further down.
    auto lgm = *ser::from_json<ModelConfiguration>(
        json{{"Lgm", {{"lambda", 0.00001}, {"parameter_source", json::parse(kCalibrated)}}}});
    const std::string text = lgm.debug_string();
    const std::string prefix = "Lgm { lambda: 1e-5, parameter_source: Calibrated(";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    // The part after the prefix is compared with the calibration's own `debug()`, so its layout is
    // not repeated here; this checks only that it is embedded unchanged and closed properly.
    EXPECT_EQ(text.substr(prefix.size()), lgm.lgm()->parameter_source.calibrated()->debug() + ") }");
}

TEST(GaussianRateModelParameters, Validate) {
    // A null `error` marks a sigma that must pass.
    struct Row { double sigma; const char* error; };
    const double inf = std::numeric_limits<double>::infinity();
    // 1e-320 is a subnormal number and still passes, as does 5.0, so there is neither a smallest
    // positive value nor a cap near realistic levels. Both infinities are refused, each with its
    // sign in the message.
    const Row rows[] = {
        {0.0, nullptr}, {-0.0, nullptr}, {1e-320, nullptr}, {0.01, nullptr}, {5.0, nullptr},
        {-0.5, "Invalid value error: Gaussian short-rate sigma must be finite and non-negative, got -0.5"},
        {std::nan(""), "Invalid value error: Gaussian short-rate sigma must be finite and non-negative, got NaN"},
        {inf, "Invalid value error: Gaussian short-rate sigma must be finite and non-negative, got inf"},
        {-inf, "Invalid value error: Gaussian short-rate sigma must be finite and non-negative, got -inf"},
    };
    // Plain decimals, never an exponent.
    auto tiny = mc::GaussianRateModelParameters{-1e-300}.validate();
    ASSERT_FALSE(tiny.ok());
    EXPECT_EQ(tiny.error().to_string(),
              "Invalid value error: Gaussian short-rate sigma must be finite and non-negative, got -0." +
                  std::string(299, '0') + "1");
    for (const auto& r : rows) {
        const mc::GaussianRateModelParameters p{r.sigma};
        auto st = p.validate();
        if (!r.error) {
            // The sigma is streamed on failure because these rows have no name to identify them.
            EXPECT_TRUE(st.ok()) << r.sigma;
        } else {
            ASSERT_FALSE(st.ok()) << r.sigma;
            EXPECT_EQ(st.error().to_string(), r.error);
        }
    }
}
