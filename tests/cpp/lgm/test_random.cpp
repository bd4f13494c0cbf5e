#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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
    // Dimensions 256 apart share the generator dimension but not its seed.
    EXPECT_NE(sobol_uniform(9, 3, 0, 42), sobol_uniform(9, 259, 0, 42));
    // Saturated dimensions and blocks are still numbers.
    EXPECT_TRUE(std::isfinite(sobol_normal(1, ~0ull, ~0ull, ~0ull, 1.0)));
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
