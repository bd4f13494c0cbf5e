#include "pricers/fixedincome/fourierestimates.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "pricers/fixedincome/fourierkernels.hpp"

namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer::detail {

std::string grid_text(std::size_t points, std::size_t steps) {
    return format("the Fourier grid of {} points over {} time steps", points, steps);
}

// "1.2e-04": a relative error as the messages print it, to two figures.
std::string relative(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2g", x);
    return text;
}

// The multiply-adds of one pass over the grid (every node of every step sums its kernel), estimated from the
// variances alone before anything is sized.
double pass_work(const std::vector<double>& variances, double half_width, std::size_t N, const Refinement* refine) {
    const double dz = 2.0 * half_width / static_cast<double>(N);
    const auto levels = refine ? grid_levels(variances, dz, *refine) : std::vector<unsigned char>{};
    double work = 0.0;
    for (std::size_t r = 0; r < variances.size(); ++r) {
        const double spacing = levels.empty() ? dz : std::ldexp(dz, -levels[r]);
        work += static_cast<double>(N) *
                (2.0 + std::ceil(kKernelReach * std::sqrt(std::fmax(variances[r], 0.0)) / spacing));
    }
    return work;
}

// Refuses a grid whose valuation (`passes` passes over it) would take more than kMaxWork, naming what `remedy`
// finds (none: points that fit).
Status check_work(const std::vector<double>& variances, double half_width, std::size_t N, double passes,
                  const Refinement* refine, const std::function<Result<std::string>()>& remedy) {
    const double work = passes * pass_work(variances, half_width, N, refine);
    if (work <= kMaxWork) return {};
    if (remedy) {
        MV_TRY(const std::string named, remedy());
        return MVError::invalid_value(format(
            "Backward Fourier evolution on {} needs about {} multiply-adds, more than the {} (about a minute) it "
            "takes on; {}",
            grid_text(N, variances.size()), relative(work), relative(kMaxWork), named));
    }
    // The work grows as the points squared (the kernels widen with them).
    std::uint64_t points = N;
    while (points > 8 && passes * pass_work(variances, half_width, points, refine) > kMaxWork) points /= 2;
    return MVError::invalid_value(format(
        "Backward Fourier evolution on {} needs about {} multiply-adds, more than the {} (about a minute) it takes "
        "on; a grid of {} points (fourier_grid points) or the tree engine values it",
        grid_text(N, variances.size()), relative(work), relative(kMaxWork), points));
}

// The tape a node-by-node valuation records: `passes` convolutions per step, each node one entry per weight.
double tape_bytes(const std::vector<double>& variances, double half_width, std::size_t N, double passes,
                  const Refinement* refine) {
    return passes * pass_work(variances, half_width, N, refine) * 2.0 * kTapeBytesPerEntry;
}

// The bytes of a state grid and a valuation's lists on it, plus `per_step` lists of N kept per step.
double grid_bytes(std::size_t n, std::size_t N, double per_step, std::size_t scalar_bytes) {
    return static_cast<double>(N) * (static_cast<double>(scalar_bytes) * 16.0 + 8.0 * per_step * static_cast<double>(n));
}

double expected_tape_bytes(const std::vector<double>& variances, double half_width, std::size_t N, double passes) {
    return passes * pass_work(variances, half_width, N) * 2.0 * 12.0;
}

}  // namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer::detail
