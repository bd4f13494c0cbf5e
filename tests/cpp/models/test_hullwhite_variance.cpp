/*
 * Checks the variance built up over an interval by a piecewise-constant sigma under exponential
 * mean reversion. The first test compares `hull_white_piecewise_variance` with closed forms; the
 * next uses that function as the reference for the step-by-step `transition_variances`. The last
 * repeats both on Dual sigmas and compares the tape's adjoints with derivatives worked out by
 * hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "models/hullwhite/parameters.hpp"

using marivel::ad::dual::Dual;
namespace hw = marivel::models::hullwhite::parameters;
namespace tape = marivel::ad::tape;

namespace {
// The integral of exp(-2a (t - u)) du over [lo, hi].
double weight(double a, double lo, double hi, double t) {
    // Divides by `a`, so it cannot serve the zero-reversion rows; those use the limit, sigma²
    // times the interval's length.
    return (std::exp(-2 * a * (t - hi)) - std::exp(-2 * a * (t - lo))) / (2 * a);
}
}  // namespace

TEST(HullWhiteVariance, PiecewiseCases) {
    const hw::Pieces<double> one{{0.0, 0.01}};
    // A piece is a start time and a sigma that holds until the next start. The first start is
    // deliberately after zero, to show that the first sigma also covers earlier times.
    const hw::Pieces<double> two{{1.0, 0.01}, {2.0, 0.02}};
    const hw::Pieces<double> three{{0.0, 0.01}, {1.0, 0.02}, {3.0, 0.015}};
    struct Row {
        const char* name;
        const hw::Pieces<double>* pieces;
        double a, s, t, expected;
    };
    const double a = 0.05;
    // Expected values split the interval at the starts. For `two` over 0 to 3 that gives 0.01² on
    // [0, 2] and 0.02² on [2, 3]; the first piece's start at 1.0 makes no cut.
    const Row rows[] = {
        {"one piece", &one, a, 0.5, 2.0, 0.01 * 0.01 * (1 - std::exp(-2 * a * 1.5)) / (2 * a)},
        {"zero reversion", &one, 0.0, 0.5, 2.0, 0.01 * 0.01 * 1.5},
        {"reversion below 1e-12 counts as zero", &one, 5e-13, 0.5, 2.0, 0.01 * 0.01 * 1.5},
        {"first piece reaches back before its start", &two, a, 0.0, 1.0, 0.01 * 0.01 * weight(a, 0, 1, 1)},
        {"first piece runs to the next start", &two, a, 0.0, 3.0,
         0.01 * 0.01 * weight(a, 0, 2, 3) + 0.02 * 0.02 * weight(a, 2, 3, 3)},
        {"interval inside one later piece", &two, a, 2.5, 3.0, 0.02 * 0.02 * weight(a, 2.5, 3, 3)},
        {"three pieces", &three, a, 0.5, 4.0,
         0.01 * 0.01 * weight(a, 0.5, 1, 4) + 0.02 * 0.02 * weight(a, 1, 3, 4) + 0.015 * 0.015 * weight(a, 3, 4, 4)},
        {"empty interval", &three, a, 2.0, 2.0, 0.0},
        {"reversed interval", &three, a, 3.0, 1.0, 0.0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_NEAR(hw::hull_white_piecewise_variance(*r.pieces, r.a, r.s, r.t), r.expected, 1e-18);
    }
    // A small reversion approaches the zero-reversion limit continuously.
    EXPECT_NEAR(hw::hull_white_piecewise_variance(one, 1e-9, 0.0, 10.0), 0.01 * 0.01 * 10, 1e-10);
}

TEST(HullWhiteVariance, TransitionVariancesOnBothScalars) {
    const hw::Pieces<double> pieces{{0.0, 0.01}, {0.35, 0.02}};
    // Four steps of 0.25: entry `i` covers 0.25i to 0.25(i + 1), so entry 1 runs from 0.25 to 0.5
    // and contains the change at 0.35.
    auto v = hw::transition_variances(pieces, 0.1, 0.25, 4);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v->size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_DOUBLE_EQ((*v)[i], hw::hull_white_piecewise_variance(pieces, 0.1, 0.25 * i, 0.25 + 0.25 * i)) << i;
    // The step straddling 0.35 mixes both sigmas.
    EXPECT_GT((*v)[1], 0.01 * 0.01 * weight(0.1, 0.25, 0.5, 0.5));
    EXPECT_LT((*v)[1], 0.02 * 0.02 * weight(0.1, 0.25, 0.5, 0.5));
    // Zero reversion: sigma² times the step.
    auto flat = hw::transition_variances(hw::Pieces<double>{{0.0, 0.02}}, 0.0, 0.5, 3);
    ASSERT_TRUE(flat.ok());
    for (double x : *flat) EXPECT_DOUBLE_EQ(x, 0.02 * 0.02 * 0.5);

    auto empty = hw::transition_variances(pieces, 0.1, 0.25, 0);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    // An index of 2^32 would be reached: refused before any work.
    auto big = hw::transition_variances(pieces, 0.1, 0.25, (std::size_t{1} << 32) + 1);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().to_string(), "Invalid value error: Hull-White time index exceeds u32");
}

TEST(HullWhiteVariance, DualCarriesSigmaSensitivities) {
    tape::start_recording_fwd();
    // Made after recording starts, so that both sigmas have nodes on the tape.
    hw::Pieces<Dual> pieces{{0.0, Dual::make(0.01)}, {1.0, Dual::make(0.02)}};
    const double a = 0.03;
    Dual v = hw::hull_white_piecewise_variance(pieces, a, 0.0, 2.5);
    const double w0 = weight(a, 0, 1, 2.5), w1 = weight(a, 1, 2.5, 2.5);
    EXPECT_NEAR(v.value(), 0.01 * 0.01 * w0 + 0.02 * 0.02 * w1, 1e-18);
    ASSERT_TRUE(v.backward_to_mark().ok());
    // The variance is the sum of sigma² times a weight, so its derivative in each sigma is 2 ×
    // sigma × that weight.
    EXPECT_NEAR(pieces[0].second.adjoint()->value.value, 2 * 0.01 * w0, 1e-15);
    EXPECT_NEAR(pieces[1].second.adjoint()->value.value, 2 * 0.02 * w1, 1e-15);

    auto steps = hw::transition_variances(pieces, a, 0.5, 6);
    ASSERT_TRUE(steps.ok());
    const hw::Pieces<double> plain{{0.0, 0.01}, {1.0, 0.02}};
    auto plain_steps = hw::transition_variances(plain, a, 0.5, 6);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ((*steps)[i].value(), (*plain_steps)[i]) << i;
    tape::stop_recording_fwd();
}
