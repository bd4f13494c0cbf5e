// Fourier grids finer toward the root: the step between two levels reads its end's values interpolated to its
// start's nodes, its transpose carries state prices the other way, and a grid of levels still reprices the curve.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "pricers/fixedincome/fourierrollback.hpp"

namespace {
namespace detail = marivel::pricers::fixedincome::backwardfourierevolutionbondpricer::detail;

constexpr std::size_t N = 64, centre = N / 2;

detail::Kernel halving(double s2) {
    auto k = detail::gaussian_kernel(s2);
    k.halves = true;
    return k;
}

// K·e_m for every coarse node m, column by column.
std::vector<std::vector<double>> matrix(const detail::Kernel& k) {
    std::vector<std::vector<double>> out(N, std::vector<double>(N));
    std::vector<double> e(N), column(N), pad;
    for (std::size_t m = 0; m < N; ++m) {
        std::fill(e.begin(), e.end(), 0.0);
        e[m] = 1.0;
        detail::convolve_plain(k, e.data(), column.data(), N, pad);
        for (std::size_t i = 0; i < N; ++i) out[i][m] = column[i];
    }
    return out;
}

TEST(FourierLevels, AHalvingStepReadsACubicAsItsExpectationOverTheStep) {
    // Coarse node m sits at 2(m − centre) in the fine grid's nodes, fine node j at j − centre.
    const auto f = [](double z) { return 0.3 + 0.1 * z - 0.02 * z * z + 0.001 * z * z * z; };
    std::vector<double> coarse(N), fine(N), out(N), pad;
    for (std::size_t m = 0; m < N; ++m) coarse[m] = f(2.0 * (static_cast<double>(m) - centre));
    detail::halving_interpolate(coarse.data(), fine.data(), N);
    for (std::size_t j = 0; j < N; ++j) EXPECT_NEAR(fine[j], f(static_cast<double>(j) - centre), 1e-12) << j;

    // E[f(z + e)], e of variance s2: f(z) + s2 (−0.02 + 0.003 z) for this cubic; away from the fine grid's ends.
    const double s2 = 9.0;
    const auto k = halving(s2);
    detail::convolve_plain(k, coarse.data(), out.data(), N, pad);
    for (std::size_t j = k.h(); j + k.h() < N; ++j) {
        const double z = static_cast<double>(j) - centre;
        EXPECT_NEAR(out[j], f(z) + s2 * (-0.02 + 0.003 * z), 1e-10) << j;
    }
}

TEST(FourierLevels, AHalvingStepsTransposeEntriesAndVarianceDerivativeAgreeWithIt) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (const double s2 : {0.3, 2.5, 9.0}) {
        SCOPED_TRACE(s2);
        const auto k = halving(s2);
        const auto K = matrix(k);
        std::vector<double> a(N), b(N), Kb(N), Ka(N), pad, full;
        for (std::size_t i = 0; i < N; ++i) a[i] = u(rng), b[i] = u(rng);
        detail::convolve_plain(k, b.data(), Kb.data(), N, pad);
        detail::convolve_transposed_plain(k, a.data(), Ka.data(), N, pad, full);
        double left = 0.0, right = 0.0;
        for (std::size_t i = 0; i < N; ++i) left += a[i] * Kb[i], right += Ka[i] * b[i];
        EXPECT_NEAR(left, right, 1e-13);

        // The node-by-node instance's entries, both ways.
        std::vector<detail::KernelEntry> entries;
        for (std::size_t i = 0; i < N; ++i) {
            for (std::size_t m = 0; m < N; ++m) EXPECT_NEAR(detail::kernel_entry(k, N, i, m).first, K[i][m], 1e-15);
            double row = 0.0, column = 0.0;
            detail::halving_entries(k, N, i, false, entries);
            for (const auto& e : entries) row += e.w * b[e.node];
            detail::halving_entries(k, N, i, true, entries);
            for (const auto& e : entries) column += e.w * a[e.node];
            EXPECT_NEAR(row, Kb[i], 1e-14);
            EXPECT_NEAR(column, Ka[i], 1e-14);
        }

        // The derivative in the variance against a central difference of the kernel's own variance.
        const double h = 1e-5 * s2;
        std::vector<double> up(N), down(N);
        detail::convolve_plain(halving(s2 + h), b.data(), up.data(), N, pad);
        detail::convolve_plain(halving(s2 - h), b.data(), down.data(), N, pad);
        double difference = 0.0;
        for (std::size_t i = 0; i < N; ++i) difference += a[i] * (up[i] - down[i]) / (2.0 * h);
        EXPECT_NEAR(detail::kernel_bar(k, a.data(), b.data(), N, pad), difference, 1e-6 * (1.0 + std::fabs(difference)));
    }
}

// The z-variances of a 30-year bond under Hull-White (sigma 1%) at 48 steps a year, callable every year from 5.
struct Bond {
    std::vector<double> times, variances;
    std::vector<std::optional<double>> exercise;
    double total = 0.0;
};
Bond thirty_years(double alpha) {
    Bond b;
    const std::size_t n = 30 * 48;
    for (std::size_t r = 0; r <= n; ++r) b.times.push_back(static_cast<double>(r) / 48.0);
    for (std::size_t r = 0; r < n; ++r) {
        const double s = b.times[r], t = b.times[r + 1];
        b.variances.push_back(1e-4 * (std::exp(2.0 * alpha * t) - std::exp(2.0 * alpha * s)) / (2.0 * alpha));
        b.total += b.variances.back();
    }
    b.exercise.assign(n + 1, std::nullopt);
    for (std::size_t y = 5; y < 30; ++y) b.exercise[48 * y] = 100.0;
    return b;
}

TEST(FourierLevels, LevelsRefineTheGridWhereTheStateAtTheFirstCallSpansFewNodes) {
    // The default grid: 1024 points over 10 standard deviations at the end.
    const auto spacing = [](const Bond& b) { return 2.0 * 10.0 * std::sqrt(b.total) / 1024.0; };
    const auto levels_of = [&](const Bond& b, double nodes) {
        return detail::grid_levels(b.variances, spacing(b), detail::Refinement{&b.exercise, nodes});
    };
    const auto mild = thirty_years(0.03), strong = thirty_years(0.1);
    EXPECT_TRUE(levels_of(mild, detail::kPhaseNodes).empty());  // 14 nodes a deviation at year 5
    EXPECT_FALSE(levels_of(mild, INFINITY).empty());            // the road that refines wherever there are calls
    EXPECT_TRUE(detail::grid_levels(strong.variances, spacing(strong), {}).empty());  // no calls, no levels

    const double dz = spacing(strong);
    const auto levels = levels_of(strong, detail::kPhaseNodes);
    ASSERT_EQ(levels.size(), strong.variances.size() + 1);
    EXPECT_EQ(levels.back(), 0);
    double X = 0.0;
    for (std::size_t r = 0; r + 1 < levels.size(); ++r) {
        // one halving a step at most, finer toward the root, and each finer grid spans the state as the end's does
        EXPECT_TRUE(levels[r] == levels[r + 1] || levels[r] == levels[r + 1] + 1) << r;
        EXPECT_LE(X * std::ldexp(1.0, 2 * levels[r]), strong.total) << r;
        if (r == 48 * 5) EXPECT_GE(std::sqrt(X) / std::ldexp(dz, -levels[r]), detail::kPhaseNodes);
        X += strong.variances[r];
    }
}

TEST(FourierLevels, AGridOfLevelsRepricesTheCurveAtEveryStep) {
    const auto b = thirty_years(0.1);
    detail::GridInputs<double> in;
    in.variances = b.variances;
    for (std::size_t r = 1; r < b.times.size(); ++r) in.factors.push_back(std::exp(-0.025 * b.times[r]));
    marivel::utils::cancellation::WorkMeter meter;
    auto g = detail::state_grid<double>(in, b.times, 0.1, 1024, 10.0 * std::sqrt(b.total), meter, false,
                                          detail::Refinement{&b.exercise});
    ASSERT_TRUE(g) << g.error().to_string();
    ASSERT_FALSE(g->levels.empty());
    detail::GridSteps<double> steps(*g, meter);
    std::vector<double> values(1024);
    for (const std::size_t r : {1, 48, 240, 700, 1100, 1440}) {
        ASSERT_TRUE(steps.roll(r, 0, values));
        EXPECT_NEAR(values[g->centre] / in.factors[r - 1], 1.0, 1e-12) << r;
    }
}

}  // namespace
