/*
 * Checks a compensated summation class and a Cholesky factorization against values worked out by
 * hand. The summation tests add numbers through a status-returning call, then read either the
 * corrected total or the two stored parts directly. The factorization tests go from matrices with
 * known factors, degenerate ones included, to one whose factor is multiplied back together. Table
 * rows carry a name that is pushed onto the failure trace.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "math/compensatedsum.hpp"
#include "math/linalg.hpp"

using marivel::math::compensatedsum::CompensatedSum;
using marivel::math::linalg::cholesky;
using Matrix = std::vector<std::vector<double>>;

TEST(CompensatedSum, RecoversLostDigits) {
    CompensatedSum s;
    EXPECT_EQ(s.total(), 0.0);
    // Neighbouring doubles at 1e16 are 2 apart, so 1e16 + 1.0 rounds back to 1e16; the total can
    // come out as 1.0 only if the lost unit is kept in the compensation.
    for (double x : {1e16, 1.0, -1e16}) ASSERT_TRUE(s.add(x).ok());
    EXPECT_EQ(s.total(), 1.0);
    EXPECT_EQ(1e16 + 1.0 - 1e16, 0.0);  // what plain summation gives

    CompensatedSum t;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(t.add(0.1).ok());
    EXPECT_EQ(t.total(), 1.0);
}

TEST(CompensatedSum, RefusesNonFiniteAndOverflowKeepingState) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* name;
        std::vector<double> ok_first;
        double bad;
        const char* error;
    };
    // In the last row the sum itself stays finite: half the spacing of doubles at the maximum is
    // about 9.98e291, so one 9e291 goes to the compensation, while two make 1.8e292 and push the
    // combined total past the maximum.
    const Row rows[] = {
        {"NaN", {2.0}, std::nan(""), "Invalid value error: Nonfinite aggregation result"},
        {"infinity", {2.0}, -inf, "Invalid value error: Nonfinite aggregation result"},
        {"sum overflows", {1.7e308}, 1.7e308, "Invalid value error: Nonfinite aggregation result"},
        {"total overflows", {1.7976931348623157e308, 9e291}, 9e291, "Invalid value error: Aggregation overflow"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        CompensatedSum s;
        for (double x : r.ok_first) ASSERT_TRUE(s.add(x).ok());
        const CompensatedSum before = s;
        auto st = s.add(r.bad);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().to_string(), r.error);
        EXPECT_EQ(s.sum, before.sum);
        EXPECT_EQ(s.compensation, before.compensation);
    }
    CompensatedSum big;
    ASSERT_TRUE(big.add(1.7976931348623157e308).ok());
    ASSERT_TRUE(big.add(9e291).ok());
    EXPECT_EQ(big.sum, 1.7976931348623157e308);
    EXPECT_EQ(big.compensation, 9e291);
}

TEST(Cholesky, Factors) {
    const double s2 = std::sqrt(2.0);
    struct Row {
        const char* name;
        Matrix a, l;
    };
    // Degenerate pivots give zeros instead of an error: the indefinite row leaves 1 - 2 * 2 = -3
    // for the second pivot, and 0 is expected there.
    const Row rows[] = {
        {"2x2", {{4, 2}, {2, 3}}, {{2, 0}, {1, s2}}},
        {"identity", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        {"empty", {}, {}},
        {"semi-definite", {{1, 1}, {1, 1}}, {{1, 0}, {1, 0}}},
        {"indefinite", {{1, 2}, {2, 1}}, {{1, 0}, {2, 0}}},
        {"upper triangle ignored", {{4, 99}, {2, 3}}, {{2, 0}, {1, s2}}},
        {"tiny pivot is zero", {{1e-30, 0, 0}, {1, 1, 0}, {0, 0, 1}}, {{1e-15, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        {"NaN pivot is zero", {{std::nan(""), 0}, {1, 4}}, {{0, 0}, {0, 2}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Matrix l = cholesky(r.a);
        ASSERT_EQ(l.size(), r.l.size());
        for (std::size_t i = 0; i < l.size(); ++i) {
            ASSERT_EQ(l[i].size(), r.l.size());
            for (std::size_t j = 0; j < l.size(); ++j) EXPECT_NEAR(l[i][j], r.l[i][j], 1e-15) << i << "," << j;
        }
    }
}

// A correlation matrix is reproduced by L L^T.
TEST(Cholesky, CorrelationMatrix) {
    const Matrix c = {{1.0, 0.6, -0.3, 0.2}, {0.6, 1.0, 0.1, 0.4}, {-0.3, 0.1, 1.0, -0.5}, {0.2, 0.4, -0.5, 1.0}};
    Matrix l = cholesky(c);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_GT(l[i][i], 0.0);
        for (std::size_t j = i + 1; j < 4; ++j) EXPECT_EQ(l[i][j], 0.0);
        for (std::size_t j = 0; j < 4; ++j) {
            double s = 0;
            for (std::size_t k = 0; k < 4; ++k) s += l[i][k] * l[j][k];
            EXPECT_NEAR(s, c[i][j], 1e-15) << i << "," << j;
        }
    }
}
