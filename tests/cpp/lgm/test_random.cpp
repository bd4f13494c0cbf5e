#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "math/random/pseudorandom.hpp"
#include "math/random/sobol.hpp"
#include "models/lgm/lgmmarketmodel.hpp"

namespace sobol = marivel::math::random::sobol;
using marivel::math::random::pseudorandom::UniformGenerator;
using marivel::models::lgm::lgmmarketmodel::sobol_normal;
using marivel::models::lgm::lgmmarketmodel::sobol_uniform;

namespace {

double unscrambled(std::uint32_t index, std::uint32_t dim) { return sobol::sobol_bits(index, dim) / 4294967296.0; }

}  // namespace

TEST(Sobol, FirstUnscrambledPointsFollowTheDirectionNumbers) {
    struct Row { std::uint32_t dim; double points[4]; };
    const Row rows[] = {{0, {0, 0.5, 0.75, 0.25}}, {1, {0, 0.5, 0.25, 0.75}}, {2, {0, 0.5, 0.25, 0.75}}};
    for (const auto& r : rows)
        for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(unscrambled(i, r.dim), r.points[i]) << r.dim << " " << i;
    // Dimension 4 (m = 1 3 1): v1 = 1/2, v2 = 3/4, v3 = 1/8; points 4 and 5 have Gray codes 6 and 7.
    EXPECT_EQ(unscrambled(4, 3), 0.875);
    EXPECT_EQ(unscrambled(5, 3), 0.375);
}

TEST(Sobol, EveryDimensionPlacesOnePointInEachIntervalOfTwoToTheMinusSixteen) {
    std::vector<std::uint8_t> seen(sobol::kPoints);
    for (std::uint32_t seed : {0u, 0xDEADBEEFu}) {
        for (std::uint32_t dim = 0; dim < sobol::kDimensions; ++dim) {
            std::fill(seen.begin(), seen.end(), 0);
            bool ok = true;
            for (std::uint32_t i = 0; i < sobol::kPoints && ok; ++i) {
                const float v = sobol::sample(i, dim, seed);
                ok = v >= 0.0f && v < 1.0f && std::ldexp(v, 24) == std::floor(std::ldexp(v, 24));
                const auto cell = static_cast<std::uint32_t>(std::ldexp(static_cast<double>(v), 16));
                ok = ok && seen[cell]++ == 0;
            }
            ASSERT_TRUE(ok) << "dimension " << dim << " seed " << seed;
        }
    }
}

TEST(Sobol, ScrambleDependsOnSeedAndDimensionAndKeepsHigherBitsAsTheyDecide) {
    int same_seed = 0, same_dim = 0;
    for (std::uint32_t i = 0; i < 256; ++i) {
        same_seed += sobol::sample(i, 5, 1) == sobol::sample(i, 5, 2);
        same_dim += sobol::sample(i, 5, 1) == sobol::sample(i, 6, 1);
    }
    EXPECT_LT(same_seed, 8);
    EXPECT_LT(same_dim, 8);
    // Nested: two inputs that share their top k bits are mapped to outputs sharing their top k bits.
    std::mt19937 rng(7);
    for (int n = 0; n < 2000; ++n) {
        const std::uint32_t a = rng(), seed = rng();
        const int k = static_cast<int>(rng() % 31) + 1;
        const std::uint32_t b = (a & ~(0xFFFFFFFFu >> k)) | (rng() & (0xFFFFFFFFu >> k));
        const std::uint32_t mask = ~(0xFFFFFFFFu >> k);
        ASSERT_EQ(sobol::nested_scramble(a, seed) & mask, sobol::nested_scramble(b, seed) & mask) << k;
    }
}

TEST(SobolNumbers, UniformsStayInsideTheClampAndNormalsBelowItsBound) {
    const double bound = std::sqrt(-2.0 * std::log(1e-12));
    EXPECT_NEAR(bound, 7.4338, 1e-4);
    double lo = 1.0, hi = 0.0, zmax = 0.0;
    for (std::uint32_t p = 0; p < sobol::kPoints; ++p) {
        for (std::uint64_t d : {0ull, 1ull, 257ull}) {
            const double u = sobol_uniform(p, d, 0, 42);
            lo = std::min(lo, u);
            hi = std::max(hi, u);
            zmax = std::max(zmax, std::fabs(sobol_normal(p, d, 0, 42, 1.0)));
        }
    }
    EXPECT_GE(lo, 1e-12);
    EXPECT_LE(hi, 1.0 - 1e-12);
    EXPECT_LE(zmax, bound);
    EXPECT_GT(zmax, 4.0);
    // The antithetic sign flips the number exactly; another block or seed gives another number.
    EXPECT_EQ(sobol_normal(9, 3, 0, 42, -1.0), -sobol_normal(9, 3, 0, 42, 1.0));
    EXPECT_NE(sobol_normal(9, 3, 1, 42, 1.0), sobol_normal(9, 3, 0, 42, 1.0));
    EXPECT_NE(sobol_normal(9, 3, 0, 43, 1.0), sobol_normal(9, 3, 0, 42, 1.0));
    // Dimensions 256 apart share the generator dimension but neither its seed nor its order of the points.
    EXPECT_NE(sobol_uniform(9, 3, 0, 42), sobol_uniform(9, 259, 0, 42));
    // Saturated dimensions and blocks are still numbers.
    EXPECT_TRUE(std::isfinite(sobol_normal(1, ~0ull, ~0ull, ~0ull, 1.0)));
}

TEST(Sobol, ShuffledIndicesKeepEveryRangeOfTwoToTheM) {
    // Each range [2^m, 2^(m+1)) is mapped onto itself, so the first 2^m indices stay a prefix; two seeds order a
    // range differently.
    std::vector<std::uint8_t> seen(sobol::kPoints);
    for (std::uint32_t seed : {0u, 42u, 0xDEADBEEFu}) {
        std::fill(seen.begin(), seen.end(), 0);
        for (std::uint32_t i = 0; i < sobol::kPoints; ++i) {
            const std::uint32_t j = sobol::shuffle_index(i, seed);
            ASSERT_LT(j, sobol::kPoints);
            ASSERT_EQ(i < 2 ? i : 31 - __builtin_clz(i), j < 2 ? j : 31 - __builtin_clz(j)) << i << " " << seed;
            ASSERT_EQ(seen[j]++, 0) << i << " " << seed;
        }
    }
    int same = 0, fixed = 0;
    for (std::uint32_t i = 1024; i < 2048; ++i) {
        same += sobol::shuffle_index(i, 1) == sobol::shuffle_index(i, 2);
        fixed += sobol::shuffle_index(i, 1) == i;
    }
    EXPECT_LT(same, 16);
    EXPECT_LT(fixed, 16);
}

TEST(SobolNumbers, RunsOfTwoHundredFiftySixDimensionsAreIndependent) {
    // Normals D and D + 128 k (uniform dimensions 256 k apart: the same generator dimension in another run) must be
    // as independent as unrelated draws: over N points the correlation of the normals, and of their squares, stays
    // below 5 / sqrt(N) for every D below 256, lag and seed, and the uniforms of one generator dimension in two
    // runs fill an 8 x 8 grid as independent pairs do (chi-square, 63 degrees of freedom).
    constexpr std::uint32_t n = 4096;
    constexpr std::size_t kDims = 256, kLags[] = {128, 256, 384}, kSpan = kDims + 384;
    const double bound = 5.0 / std::sqrt(static_cast<double>(n));
    struct Stream { std::uint64_t seed, block; };
    const Stream streams[] = {{42, 0}, {7, 0}, {2024, 0}, {0xFFFFFFFF00000001ull, 0}, {42, 1}};
    std::vector<double> z(kSpan * n);
    auto corr = [&](std::size_t a, std::size_t b, bool squared) {
        double sa = 0, sb = 0, sab = 0, saa = 0, sbb = 0;
        for (std::uint32_t p = 0; p < n; ++p) {
            double x = z[a * n + p], y = z[b * n + p];
            if (squared) x *= x, y *= y;
            sa += x, sb += y, sab += x * y, saa += x * x, sbb += y * y;
        }
        const double k = n;
        return (sab / k - sa / k * sb / k) / std::sqrt((saa / k - sa / k * sa / k) * (sbb / k - sb / k * sb / k));
    };
    std::printf("%-24s %5s %10s %10s   bound %.4f\n", "seed / block", "lag", "max|corr|", "squares", bound);
    for (const Stream& s : streams) {
        for (std::size_t d = 0; d < kSpan; ++d)
            for (std::uint32_t p = 0; p < n; ++p) z[d * n + p] = sobol_normal(p, d, s.block, s.seed, 1.0);
        for (std::size_t lag : kLags) {
            double worst = 0.0, worst_sq = 0.0;
            for (std::size_t d = 0; d < kDims; ++d) {
                worst = std::max(worst, std::fabs(corr(d, d + lag, false)));
                worst_sq = std::max(worst_sq, std::fabs(corr(d, d + lag, true)));
            }
            std::printf("%20llu / %llu %5zu %10.4f %10.4f\n", static_cast<unsigned long long>(s.seed),
                        static_cast<unsigned long long>(s.block), lag, worst, worst_sq);
            EXPECT_LT(worst, bound) << s.seed << " " << s.block << " lag " << lag;
            EXPECT_LT(worst_sq, bound) << s.seed << " " << s.block << " lag " << lag;
        }
        double worst_chi = 0.0;
        for (std::uint64_t d = 0; d < 256; ++d) {
            int cells[64] = {};
            for (std::uint32_t p = 0; p < n; ++p) {
                const auto a = static_cast<int>(sobol_uniform(p, d, s.block, s.seed) * 8);
                const auto b = static_cast<int>(sobol_uniform(p, d + 256, s.block, s.seed) * 8);
                ++cells[8 * a + b];
            }
            double chi = 0.0;
            for (int c : cells) chi += (c - n / 64.0) * (c - n / 64.0) / (n / 64.0);
            worst_chi = std::max(worst_chi, chi);
        }
        // 63 + 6 sqrt(126): beyond it with odds of a few in a million per dimension for independent pairs.
        EXPECT_LT(worst_chi, 130.0) << s.seed << " " << s.block;
    }
}

TEST(SobolNumbers, EveryRunKeepsOnePointPerIntervalOnPowersOfTwo) {
    // A run past the first reads other points in another order, but its first 2^m points are still the first 2^m
    // of the sequence: one uniform per interval of 2^-m in every dimension.
    constexpr std::uint32_t n = 1024;
    std::vector<std::uint8_t> seen(n);
    for (std::uint64_t run : {1ull, 3ull}) {
        for (std::uint64_t d = 256 * run; d < 256 * (run + 1); ++d) {
            std::fill(seen.begin(), seen.end(), 0);
            bool ok = true;
            for (std::uint32_t p = 0; p < n && ok; ++p)
                ok = seen[static_cast<std::uint32_t>(sobol_uniform(p, d, 0, 42) * n)]++ == 0;
            ASSERT_TRUE(ok) << "dimension " << d;
        }
    }
}

TEST(UniformGenerator, TopFiftyThreeBitsOfTheSeededTwister) {
    UniformGenerator g(123);
    std::mt19937_64 reference(123);
    for (int i = 0; i < 100; ++i) {
        const double expected = 2.0 + 3.0 * (static_cast<double>(reference() >> 11) * 0x1.0p-53);
        ASSERT_EQ(g.uniform(2.0, 5.0), expected);
    }
    // A one-ulp interval can only give its lower end; an upper end is never returned.
    UniformGenerator h(9);
    const double low = 0x1.0p-52;
    for (int i = 0; i < 1000; ++i) {
        const double u = h.uniform(low, 1.0);
        ASSERT_GE(u, low);
        ASSERT_LT(u, 1.0);
        ASSERT_EQ(h.uniform(1.0, std::nextafter(1.0, 2.0)), 1.0);
    }
}
