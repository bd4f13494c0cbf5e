/*
 * Follows HullWhiteParameters from a configuration to a differentiable copy. `new_` yields either
 * a one-piece sigma schedule ready for use or an empty one with a calibration request. In the
 * second case a HullWhite model is calibrated to VolMarket targets, `adopt_calibration` takes over
 * its schedule, records and Jacobian, and `ad_parameters` then ties the sigmas to the quotes held
 * in a store. Those calls have to come in that order. Tests that look at tape nodes or adjoints
 * also share the recording tape, so they start it before building their inputs and stop it at the
 * end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "curve_fixture.hpp"
#include "models/hullwhite/hullwhitemodel.hpp"
#include "models/hullwhite/parameters.hpp"
#include "vol_market.hpp"
#include "models/support.hpp"

namespace {

using marivel::testing::VolMarket;
using marivel::ad::dual::Dual;
using marivel::core::marketdatahandling::constructedelementstore::ConstructedElementStore;
using marivel::indices::marketindex::MarketIndex;
using marivel::models::hullwhite::hullwhitecalibration::CalibrationTarget;
using marivel::models::hullwhite::hullwhitecalibration::CapletTerms;
using marivel::models::hullwhite::hullwhitecalibration::SwaptionTerms;
using marivel::models::hullwhite::hullwhitemodel::HullWhite;
using marivel::models::modelconfiguration::GaussianRateModelParameters;
using marivel::models::modelconfiguration::GaussianSource;
using marivel::models::modelconfiguration::LognormalModelParameters;
using marivel::models::modelconfiguration::LognormalSource;
using marivel::models::modelconfiguration::ModelConfiguration;
using marivel::quotes::quote::Level;
using marivel::testing::SmoothCurve;
using marivel::time::daycounter::DayCounter;
using marivel::time::period::Period;
using marivel::time::period::TimeUnit;
using marivel::volatility::modelcalibration::CalibrationBasket;
using marivel::volatility::modelcalibration::CalibrationSource;
using marivel::volatility::modelcalibration::ModelCalibrationConfiguration;
using marivel::volatility::volatilityindexing::Strike;
using marivel::volatility::volatilityindexing::VolatilityType;
using Params = marivel::models::hullwhite::parameters::HullWhiteParameters<double>;
namespace vol = marivel::testing::vol;
namespace tape = marivel::ad::tape;

using marivel::testing::kSofr;

// Builds the configuration without checking its numbers, which lets a row carry a negative or NaN
// sigma as far as `Params::new_`, where the refusal is expected.
ModelConfiguration fixed_hw(double alpha, double sigma) {
    return {ModelConfiguration::HullWhite{alpha, GaussianSource{GaussianRateModelParameters{sigma}}}};
}
// The basket stays default-built because the tests take their targets from VolMarket. What matters
// later is the source: `ad_parameters` looks for the quotes in the store's cube or surface
// according to it.
ModelConfiguration calibrated_hw(double alpha, bool cube) {
    ModelCalibrationConfiguration c{cube ? CalibrationSource::cube(kSofr) : CalibrationSource::surface(kSofr),
                                    CalibrationBasket{}};
    return {ModelConfiguration::HullWhite{alpha, GaussianSource{c}}};
}

using marivel::testing::Y;

using models_support::text;

}  // namespace

TEST(HullWhiteParameters, MadeFromConfigurations) {
    const double inf = std::numeric_limits<double>::infinity();
    // The refused sigma is appended to this prefix, so the rows also fix how NaN and infinity are
    // spelled.
    const char* kSigma = "Invalid value error: Gaussian short-rate sigma must be finite and non-negative, got ";
    // An empty `error` marks a configuration that must be accepted.
    struct Row { const char* name; ModelConfiguration cfg; std::string error; };
    // Negative zero is accepted because -0.0 compares equal to zero, and a NaN alpha is accepted
    // because only sigma is validated at this stage. The last two rows hold valid numbers and are
    // refused for their model type alone.
    const Row rows[] = {
        {"fixed", fixed_hw(0.03, 0.01), ""},
        {"fixed zero", fixed_hw(0.03, 0.0), ""},
        {"fixed negative zero", fixed_hw(0.03, -0.0), ""},
        {"fixed negative", fixed_hw(0.03, -0.01), std::string(kSigma) + "-0.01"},
        {"fixed NaN", fixed_hw(0.03, std::nan("")), std::string(kSigma) + "NaN"},
        {"fixed infinite", fixed_hw(0.03, inf), std::string(kSigma) + "inf"},
        {"calibrated", calibrated_hw(0.05, false), ""},
        {"alpha is not checked", fixed_hw(std::nan(""), 0.01), ""},
        {"brownian motion",
         ModelConfiguration{ModelConfiguration::BrownianMotion{LognormalSource{LognormalModelParameters{0.2}}, {}}},
         "Invalid value error: BrownianMotion is not a short-rate callable-bond model"},
        {"lgm", ModelConfiguration{ModelConfiguration::Lgm{0.01, GaussianSource{GaussianRateModelParameters{0.01}}}},
         "Invalid value error: Callable-bond lattices currently support HullWhite; Lgm support is not yet "
         "implemented"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto p = Params::new_(r.cfg);
        if (!r.error.empty()) {
            ASSERT_FALSE(p.ok());
            EXPECT_EQ(p.error().to_string(), r.error);
            continue;
        }
        ASSERT_TRUE(p.ok());
        // Compared as text because of the row with a NaN alpha: NaN is unequal to itself, while
        // its printed form matches.
        EXPECT_EQ(p->configuration.debug_string(), r.cfg.debug_string());
        EXPECT_FALSE(p->calibration.has_value());
        EXPECT_FALSE(p->day_counter.has_value());
        const auto* hw = r.cfg.hull_white();
        if (hw->parameter_source.fixed()) {
            ASSERT_EQ(p->pieces.size(), 1u);
            EXPECT_EQ(p->pieces[0].first, 0.0);
            // `==` cannot tell -0.0 from 0.0, so the sign bit shows that a negative zero is stored
            // as given and not normalised.
            EXPECT_EQ(std::signbit(p->pieces[0].second), std::signbit(hw->parameter_source.fixed()->sigma));
            EXPECT_FALSE(p->calibration_request().has_value());
        } else {
            // With a calibrated source there is no schedule yet. The request hands back the
            // configured calibration unchanged, and the pieces stay empty until
            // `adopt_calibration` succeeds.
            EXPECT_TRUE(p->pieces.empty());
            ASSERT_TRUE(p->calibration_request().has_value());
            EXPECT_EQ(*p->calibration_request(), *hw->parameter_source.calibrated());
        }
    }
}

// One successful adoption comes first, then five refused ones on the same object. Starting from a
// filled object is what makes a partial overwrite visible.
TEST(HullWhiteParameters, AdoptingACalibrationCommitsOnlyOnSuccess) {
    const SmoothCurve curve(0.02, 0.001);
    const VolMarket m;
    auto p = *Params::new_(calibrated_hw(0.03, true));
    HullWhite model(0.03, curve);
    ASSERT_TRUE(model.calibrate_to_instruments(m.cube_targets(), vol::kRef, curve).ok());
    ASSERT_TRUE(p.adopt_calibration(model, DayCounter::Actual365).ok());
    // The schedule is compared exactly, since adoption copies the model's numbers and recomputes
    // nothing.
    EXPECT_EQ(p.pieces, model.vol_func()->pieces);
    ASSERT_TRUE(p.calibration.has_value());
    EXPECT_EQ(p.calibration->first, *model.calibration_records());
    EXPECT_EQ(p.calibration->second, *model.vol_func()->jacobian);
    EXPECT_EQ(p.day_counter, DayCounter::Actual365);
    // A copy taken after the good adoption; each refused call below is measured against it.
    const auto before = p;

    // Two tenors on one expiry, a model never calibrated, one whose records are missing, one without Jacobian.
    auto two_tenors = m.cube_targets();
    // The replacement quote has a 1Y expiry, so two sigmas would start at the same time and the
    // schedule would no longer be strictly ordered.
    two_tenors[1] = {vol::swaption("1Y", "10Y", "Absolute_0.02"), Y(1), Y(10), SwaptionTerms{},
                     Strike::absolute(0.02), VolatilityType::Black, 0.2};
    // The calibration itself refuses two tenors on one expiry now, with the schedule's error.
    HullWhite same_start(0.03, curve);
    EXPECT_EQ(text(same_start.calibrate_to_instruments(two_tenors, vol::kRef, curve)),
              "Invalid value error: Calibrated Hull-White sigma schedule must be nonempty and strictly ordered; select "
              "one tenor per expiry");
    HullWhite empty(0.03, curve);
    // Calibrating to no targets succeeds but leaves a schedule with zero pieces. Adoption
    // therefore finds a schedule and refuses it as empty, unlike `never`, which has none at all.
    ASSERT_TRUE(empty.calibrate_to_instruments(std::span<const CalibrationTarget>{}, vol::kRef, curve).ok());
    const HullWhite never(0.03, curve);
    // `with_constant_volatility` provides a schedule but no Jacobian. Starting from an
    // uncalibrated model, the records are absent too, and the error names the records, so they are
    // checked before the Jacobian.
    const HullWhite constant = HullWhite(0.03, curve).with_constant_volatility(0.01);
    const HullWhite no_jacobian = model.with_constant_volatility(0.01);  // keeps the records
    // Rows point at the models above, which have to outlive the loop.
    struct Row { const char* name; const HullWhite* model; const char* error; };
    const char* kOrder =
        "Invalid value error: Calibrated Hull-White sigma schedule must be nonempty and strictly ordered; select one "
        "tenor per expiry";
    // The first row shows that a refused calibration leaves its model without a schedule: adoption
    // reports the same error as for a model never calibrated.
    const Row rows[] = {
        {"refused two tenors on one expiry", &same_start,
         "Unexpected error: Hull-White calibration produced no sigma schedule"},
        {"empty schedule", &empty, kOrder},
        {"no schedule", &never, "Unexpected error: Hull-White calibration produced no sigma schedule"},
        {"no records", &constant, "Unexpected error: Missing Hull-White calibration quality"},
        {"no Jacobian", &no_jacobian, "Unexpected error: Missing Hull-White calibration volatility sensitivities"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Passes Actual360 while the object holds Actual365, so a day counter stored before the
        // checks were finished would show up below.
        EXPECT_EQ(text(p.adopt_calibration(*r.model, DayCounter::Actual360)), r.error);
        EXPECT_EQ(p.pieces, before.pieces);
        EXPECT_EQ(p.calibration, before.calibration);
        EXPECT_EQ(p.day_counter, DayCounter::Actual365);
    }
}

TEST(HullWhiteParameters, FixedSigmaBecomesOneInputWithoutSensitivities) {
    tape::start_recording_fwd();
    auto p = *Params::new_(fixed_hw(0.03, 0.012));
    // An empty store is enough here, because a fixed sigma depends on no market quote.
    auto ad = p.ad_parameters(ConstructedElementStore{});
    ASSERT_TRUE(ad.ok());
    ASSERT_EQ(ad->pieces.size(), 1u);
    EXPECT_EQ(ad->pieces[0].second.value(), 0.012);
    // Having a node means that the sigma is on the tape as an input, so later results can be
    // differentiated with respect to it.
    EXPECT_TRUE(ad->pieces[0].second.has_node());
    EXPECT_FALSE(ad->calibration.has_value());
    EXPECT_EQ(ad->alpha, 0.03);
    EXPECT_EQ(ad->configuration, p.configuration);
    tape::stop_recording_fwd();
}

// Runs four passes, cube and surface for each of two pieces. Every pass makes its own recording
// and market, which keeps the adjoints of one backward sweep from mixing with those of another.
TEST(HullWhiteParameters, CalibratedSigmasCarryQuoteSensitivities) {
    const SmoothCurve curve(0.02, 0.001);
    for (bool cube : {true, false}) {
        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(std::string(cube ? "cube, piece " : "surface, piece ") + std::to_string(i));
            // Recording must be on before VolMarket is built; otherwise its volatilities would
            // have no nodes, and no adjoints to read afterwards.
            tape::start_recording_fwd();
            VolMarket m;  // node volatilities are tape inputs
            auto p = *Params::new_(calibrated_hw(0.03, cube));
            HullWhite model(0.03, curve);
            ASSERT_TRUE(
                model.calibrate_to_instruments(cube ? m.cube_targets() : m.surface_targets(), vol::kRef, curve).ok());
            ASSERT_TRUE(p.adopt_calibration(model, DayCounter::Actual365).ok());
            // The adopted schedule holds plain doubles, so the link from sigma back to the quotes
            // is put on the tape here, from the stored Jacobian.
            auto ad = p.ad_parameters(m.store);
            ASSERT_TRUE(ad.ok()) << ad.error().to_string();
            ASSERT_EQ(ad->pieces.size(), 2u);
            ASSERT_TRUE(ad->calibration.has_value());
            EXPECT_EQ(ad->calibration->first, p.calibration->first);
            EXPECT_EQ(ad->calibration->second, p.calibration->second);
            // Same schedule; the sensitivity to each quote is the Jacobian's entry: piece 1 also moves (down) with
            // the first quote, whose variance it follows.
            EXPECT_EQ(ad->pieces[i].second.value(), p.pieces[i].second);
            EXPECT_EQ(ad->pieces[i].first, p.pieces[i].first);
            // Sweeps back from this one sigma, which leaves in each quote's adjoint the derivative
            // of piece `i` with respect to that quote.
            ASSERT_TRUE(ad->pieces[i].second.backward_to_mark().ok());
            const auto pillars = cube ? m.store.volatility_cube(kSofr)->cube()->pillars()
                                      : m.store.volatility_surface(kSofr)->surface()->pillars();
            ASSERT_TRUE(pillars.has_value());
            // The identifiers are in schedule order, so a label's position here is also its
            // Jacobian column.
            const auto& ids = cube ? m.swaptions : m.caplets;
            std::map<std::string, double> adjoints;
            for (const auto& [label, v] : *pillars) adjoints[label] = v->adjoint()->value.value;
            // Checked first because `at` would throw on a missing label and end the test without a
            // useful message.
            ASSERT_TRUE(adjoints.count(ids[i]));
            EXPECT_GT(adjoints.at(ids[i]), 0.0);
            for (const auto& [label, a] : adjoints) {
                // A pillar that was not calibrated to is not found and gets `j == ids.size()`,
                // which is above `i`, so it lands in the exact-zero branch. For piece 0, `j` = 0
                // is compared with entry [0][0], and `j` = 1 must give zero because a later quote
                // has no effect on an earlier sigma.
                const auto j = std::find(ids.begin(), ids.end(), label) - ids.begin();
                if (j <= static_cast<std::ptrdiff_t>(i)) EXPECT_NEAR(a, p.calibration->second[i][j], 1e-12) << label;
                else EXPECT_EQ(a, 0.0) << label;
            }
            if (i == 1) EXPECT_LT(adjoints.at(ids[0]), 0.0);
            tape::stop_recording_fwd();
        }
    }
}

// Each case starts from a complete calibration and spoils one thing, so the error can be traced to
// that change.
TEST(HullWhiteParameters, DifferentiableCopyRefusals) {
    const SmoothCurve curve(0.02, 0.001);
    const VolMarket m;
    // Uses EXPECT because the fatal ASSERT macros return without a value, which does not compile
    // in a lambda returning `p`.
    auto calibrated = [&](bool cube) {
        auto p = *Params::new_(calibrated_hw(0.03, cube));
        HullWhite model(0.03, curve);
        EXPECT_TRUE(model.calibrate_to_instruments(cube ? m.cube_targets() : m.surface_targets(), vol::kRef, curve).ok());
        EXPECT_TRUE(p.adopt_calibration(model, DayCounter::Actual365).ok());
        return p;
    };
    auto fixed_config = calibrated(true);
    // The configuration is swapped after adoption, leaving calibration results with no calibrated
    // source to say where their quotes are.
    fixed_config.configuration = fixed_hw(0.03, 0.01);
    auto caplets_on_cube = calibrated(false);
    // Caplet records have no tenor, which a cube lookup needs. The lookup fails at the first
    // record, hence `m.caplets[0]` in the expected text.
    caplets_on_cube.configuration = calibrated_hw(0.03, true);
    auto bad_id = calibrated(true);
    bad_id.calibration->first[1].identifier = "swaption";
    auto short_row = calibrated(true);
    // Together with `extra_row` this covers both dimensions: one row with an entry too few, then
    // one row too many. Zeros in the added row do not excuse it.
    short_row.calibration->second[1].pop_back();
    auto extra_row = calibrated(true);
    extra_row.calibration->second.push_back({0.0, 0.0});
    const auto on_cube = calibrated(true), on_surface = calibrated(false);
    // Copies are cleared so that `m.store` stays complete for the rows that need to get past the
    // lookup.
    ConstructedElementStore no_cube = m.store, no_surface = m.store;
    no_cube.volatility_cubes.clear();
    no_surface.volatility_surfaces.clear();

    struct Row { const char* name; const Params* p; const ConstructedElementStore* store; std::string error; };
    const Row rows[] = {
        {"calibration without a calibrated configuration", &fixed_config, &m.store,
         "Unexpected error: Missing calibrated Hull-White configuration"},
        {"cube record without tenor", &caplets_on_cube, &m.store,
         "Not found error: Calibration tenor not found for " + m.caplets[0]},
        {"cube missing", &on_cube, &no_cube, "Not found error: Calibration cube not found for SOFR"},
        {"surface missing", &on_surface, &no_surface, "Not found error: Calibration surface not found for SOFR"},
        {"short Jacobian row", &short_row, &m.store,
         "Unexpected error: Invalid calibrated Hull-White volatility Jacobian dimensions"},
        {"extra Jacobian row", &extra_row, &m.store,
         "Unexpected error: Invalid calibrated Hull-White volatility Jacobian dimensions"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto ad = r.p->ad_parameters(*r.store);
        ASSERT_FALSE(ad.ok());
        EXPECT_EQ(ad.error().to_string(), r.error);
    }
    // A quote identifier that does not parse passes its parser's error on.
    auto ad = bad_id.ad_parameters(m.store);
    ASSERT_FALSE(ad.ok());
    // The expected text is taken from the parser itself, so rewording the parser's message does
    // not break this test.
    EXPECT_EQ(ad.error().to_string(),
              marivel::quotes::quote::QuoteDetails::parse("swaption", '_').error().to_string());
}
