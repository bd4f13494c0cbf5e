/*
 * Pins down how JSON becomes an engine configuration or a set of CSA terms, and which values are
 * refused afterwards. Reading settles shape: a missing or unknown field fails with a message and a
 * path, while an empty run of zero paths still reads and is stopped by check_path_count. Amounts,
 * recovery and spreads are judged on terms already built, first by validate and then by the check
 * over all netting sets. The table tests start each row from the same valid terms, so a row's
 * error comes from the values that row sets. Expected texts are compared in full where given, so
 * rewording an error means changing these tables too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "xva/engine.hpp"
#include "xva/nettingset.hpp"

namespace marivel::xva {
namespace {

namespace ser = utils::serialization;
using engine::XvaEngineConfig;
using nlohmann::json;

TEST(XvaConfiguration, ReadsWithDefaults) {
    auto cfg = ser::from_json<XvaEngineConfig>(json::parse(
        R"({"model_configs": [{"market_index": "SOFR", "lambda": 0.03}], "n_paths": 1000, "seed": 42,
            "frequency": "Monthly"})"));
    ASSERT_TRUE(cfg) << cfg.error().to_string();
    // The text has no fx_configs at all, so an absent list must read as an empty one and not as a
    // missing field.
    EXPECT_TRUE(cfg->fx_configs.empty());
    ASSERT_EQ(cfg->model_configs.size(), 1u);
    EXPECT_EQ(cfg->model_configs[0].market_index, indices::marketindex::MarketIndex(indices::marketindex::MarketIndex::SOFR));
    EXPECT_EQ(cfg->model_configs[0].lambda, 0.03);
    // Neither a parameter source nor a driver is given here and the read still succeeds; whether
    // an entry says enough to build a model is decided later, when the engine is constructed.
    EXPECT_FALSE(cfg->model_configs[0].parameter_source);
    EXPECT_FALSE(cfg->model_configs[0].driver);
    EXPECT_EQ(cfg->n_paths, 1000u);
    EXPECT_EQ(cfg->seed, 42u);
    EXPECT_EQ(cfg->frequency, time::enums::Frequency::Monthly);

    // The second text covers the less usual inputs: an explicit null, a nested parameter source, a
    // driver, an FX entry without rho, a zero path count and the largest seed.
    auto full = ser::from_json<XvaEngineConfig>(json::parse(
        R"({"model_configs": [{"market_index": "ESTR", "lambda": null, "parameter_source": {"Fixed": {"sigma": 0.01}}},
                              {"market_index": "EURIBOR6m", "driver": "ESTR"}],
            "fx_configs": [{"foreign_currency": "USD", "fx_vol": 0.1}], "n_paths": 0, "seed": 18446744073709551615,
            "frequency": "Quarterly"})"));
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_FALSE(full->model_configs[0].lambda);  // null reads as none
    ASSERT_TRUE(full->model_configs[0].parameter_source);
    EXPECT_EQ(full->model_configs[0].parameter_source->fixed()->sigma, 0.01);
    EXPECT_EQ(full->model_configs[1].driver, indices::marketindex::MarketIndex(indices::marketindex::MarketIndex::ESTR));
    EXPECT_EQ(full->fx_configs[0].rho, 0.0);
    // This is 2^64 - 1, the top of the unsigned 64-bit range. A reader that went through double
    // would round it to 2^64 and lose the seed.
    EXPECT_EQ(full->seed, 18446744073709551615ull);
    // The reader takes any count; construction refuses an empty run.
    auto refused = engine::check_path_count(*full);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant(), utils::errors::ErrorKind::InvalidValue);
    EXPECT_EQ(refused.error().detail(), "n_paths must be positive");
    EXPECT_TRUE(engine::check_path_count(*cfg));
}

TEST(XvaConfiguration, ReadErrorsNameFieldAndPath) {
    struct Row { const char* in; const char* message; const char* path; };
    // A missing field is reported at the object that should hold it, an unknown one at the key
    // itself: without fx_vol the path is fx_configs[0], with a stray vol it is fx_configs[0].vol.
    // The first row lacks frequency as well, yet n_paths is named. The rows with unknown nested
    // keys also lack top-level fields, so the nested error has to win.
    const Row rows[] = {
        {R"({"model_configs": [], "seed": 1})", "missing field `n_paths`", "."},
        {R"({"model_configs": [{"market_index": "SOFR"}], "fx_configs": [{"foreign_currency": "USD"}],
             "n_paths": 1, "seed": 1, "frequency": "Monthly"})", "missing field `fx_vol`", "fx_configs[0]"},
        {R"({"model_configs": [{"market_index": "SOFR", "Lambda": 0.1}]})",
         "unknown field `Lambda`, expected one of `market_index`, `lambda`, `parameter_source`, `driver`",
         "model_configs[0].Lambda"},
        {R"({"model_configs": [{"market_index": "SOFR"}, {"market_index": "ESTR"}, {"lambda": 0.1}],
             "n_paths": 1, "seed": 1, "frequency": "Monthly"})", "missing field `market_index`", "model_configs[2]"},
        {R"({"model_configs": [], "n_paths": -1, "seed": 1, "frequency": "Monthly"})", nullptr, "n_paths"},
        {R"({"model_configs": [], "n_paths": 1, "seed": 1, "frequency": "Monthly", "paths": 3})",
         "unknown field `paths`, expected one of `model_configs`, `fx_configs`, `n_paths`, `seed`, `frequency`", "paths"},
        {R"({"model_configs": [], "fx_configs": [{"foreign_currency": "USD", "fx_vol": 0.1, "vol": 1}]})",
         "unknown field `vol`, expected one of `foreign_currency`, `fx_vol`, `rho`", "fx_configs[0].vol"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        auto cfg = ser::from_json<XvaEngineConfig>(json::parse(r.in));
        ASSERT_FALSE(cfg);
        // The row with n_paths -1 has a null message: its wording is left open and the path alone
        // is checked.
        if (r.message) EXPECT_EQ(cfg.error().message(), r.message);
        EXPECT_EQ(cfg.error().path_text(), r.path);
    }
}

// Unlike the engine configuration, CSA terms tolerate keys they do not know: the nested comment
// object is skipped, whatever it holds.
TEST(CsaTerms, ReadsDefaultsAndSkipsUnknownKeys) {
    auto t = ser::from_json<csa::CsaTerms>(json::parse(
        R"({"comment": {"anything": [1, 2]}, "collateral_index": "SOFR", "collateral_currency": "USD",
            "credit_spread": 0.01, "recovery": 0.4})"));
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_FALSE(t->variation_margin);
    EXPECT_EQ(t->counterparty_threshold, 0.0);
    EXPECT_EQ(t->own_threshold, 0.0);
    EXPECT_EQ(t->minimum_transfer_amount, 0.0);
    EXPECT_EQ(t->funding_spread, 0.0);
    EXPECT_FALSE(t->funding_spread_curve);
    EXPECT_FALSE(t->funding_index);
    EXPECT_FALSE(t->credit_index);
    EXPECT_EQ(t->collateral_currency, currencies::currency::Currency::USD);

    // Both credit_spread and recovery are absent, and the error names credit_spread, so the reader
    // stops at the first required field it misses.
    auto missing = ser::from_json<csa::CsaTerms>(json::parse(R"({"collateral_index": "SOFR", "collateral_currency": "USD"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field `credit_spread`");
}

// Smallest set of terms that passes every check; fields not set here keep the type's defaults.
// Tests change single fields of a fresh copy.
csa::CsaTerms terms() {
    csa::CsaTerms t;
    t.collateral_index = indices::marketindex::MarketIndex::SOFR;
    t.collateral_currency = currencies::currency::Currency::USD;
    t.credit_spread = 0.01;
    t.recovery = 0.4;
    return t;
}

TEST(CsaTerms, ValidateChecksAmountsInOrder) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    struct Row { double cpty, own, mta; const char* error; };
    // The second row breaks two amounts at once and expects the counterparty threshold, which
    // fixes the order of the checks. Negative zero passes, because -0.0 < 0 is false, so the sign
    // bit alone must not cause a refusal.
    const Row rows[] = {
        {0, -1.0, 0, "CSA own_threshold must be finite and non-negative"},
        {inf, -1.0, 0, "CSA counterparty_threshold must be finite and non-negative"},
        {0, 0, nan, "CSA minimum_transfer_amount must be finite and non-negative"},
        {-0.0, -0.0, -0.0, nullptr},
        {1e6, 5e5, 100, nullptr},
    };
    for (const auto& r : rows) {
        auto t = terms();
        t.counterparty_threshold = r.cpty;
        t.own_threshold = r.own;
        t.minimum_transfer_amount = r.mta;
        auto s = t.validate();
        if (!r.error) {
            EXPECT_TRUE(s) << r.cpty << " " << r.own << " " << r.mta;
            continue;
        }
        ASSERT_FALSE(s) << r.error;
        EXPECT_EQ(s.error().variant(), utils::errors::ErrorKind::InvalidValue);
        EXPECT_EQ(s.error().detail(), r.error);
    }
}

TEST(NettingSet, WithCsaTermsDiscountsOnCollateral) {
    auto set = nettingset::NettingSet::with_csa_terms({}, terms());
    EXPECT_TRUE(set.claims.empty());
    ASSERT_TRUE(set.csa_terms);
    ASSERT_TRUE(set.discount_policy);
    EXPECT_EQ(set.discount_policy->discount_indices(),
              std::vector<indices::marketindex::MarketIndex>{indices::marketindex::MarketIndex::SOFR});
}

TEST(NettingSet, RunChecksOfTerms) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        double recovery, credit_spread, funding_spread;
        bool credit_index, funding_index;
        const char* error;
    };
    const Row rows[] = {
        // A recovery names the netting set whose terms hold it.
        {1.0, 0.01, 0, false, false, "netting set 'b': Invalid value error: CSA recovery must be in [0, 1), got 1"},
        {1.5, 0.01, 0, false, false, "netting set 'b': Invalid value error: CSA recovery must be in [0, 1), got 1.5"},
        {-0.1, 0.01, 0, false, false, "netting set 'b': Invalid value error: CSA recovery must be in [0, 1), got -0.1"},
        {nan, 0.01, 0, false, false, "netting set 'b': Invalid value error: CSA recovery must be in [0, 1), got NaN"},
        {0.0, -0.01, 0, false, false, "Invalid value error: CSA credit_spread must be finite and non-negative"},
        {0.4, inf, 0, false, false, "Invalid value error: CSA credit_spread must be finite and non-negative"},
        {0.4, -0.01, 0, true, false, nullptr},  // the credit curve replaces the flat spread
        {0.4, 0.01, nan, false, false, "Invalid value error: CSA funding_spread must be finite"},
        {0.4, 0.01, nan, false, true, nullptr},  // a funding curve replaces the flat spread
        {0.4, 0.0, -0.02, false, false, nullptr},  // a negative funding spread is a funding benefit
    };
    for (const auto& r : rows) {
        auto t = terms();
        t.recovery = r.recovery;
        t.credit_spread = r.credit_spread;
        t.funding_spread = r.funding_spread;
        if (r.credit_index) t.credit_index = indices::marketindex::MarketIndex::credit("ACME");
        if (r.funding_index) t.funding_index = indices::marketindex::MarketIndex::SOFR;
        // The map is walked in key order, so the good set "a" has to pass before "b" is judged,
        // and an error that names a set must name "b" and not the first entry.
        std::map<std::string, nettingset::NettingSet> sets;
        sets.emplace("a", nettingset::NettingSet::with_csa_terms({}, terms()));
        sets.emplace("b", nettingset::NettingSet::with_csa_terms({}, t));
        sets.emplace("c", nettingset::NettingSet{});  // no terms: refused later, not here
        auto s = nettingset::check_terms_for_run(sets);
        if (!r.error) {
            EXPECT_TRUE(s) << s.error().to_string();
            continue;
        }
        ASSERT_FALSE(s) << r.error;
        // Recovery errors carry a prefix with the set's name, so the kind is read from the
        // innermost error; rows without a prefix are served by the same call.
        EXPECT_EQ(s.error().innermost().variant(), utils::errors::ErrorKind::InvalidValue);
        EXPECT_EQ(s.error().to_string(), r.error);
    }
    // The terms' own validation comes first.
    auto t = terms();
    // Two faults at once: a threshold of -1, which validate refuses, and a recovery of 2, which
    // the run check refuses. The expected text shows that validate has the first word.
    t.own_threshold = -1;
    t.recovery = 2;
    std::map<std::string, nettingset::NettingSet> sets;
    sets.emplace("x", nettingset::NettingSet::with_csa_terms({}, t));
    EXPECT_EQ(nettingset::check_terms_for_run(sets).error().detail(), "CSA own_threshold must be finite and non-negative");
}

}  // namespace
}  // namespace marivel::xva
