#include "pricers/fixedincome/fourierestimates.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "pricers/fixedincome/fourierkernels.hpp"
#include "pricers/fixedincome/fourierrollback.hpp"
#include "utils/workmeter.hpp"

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

Status check_grid_need(double need, std::size_t N, std::size_t steps, const std::vector<double>& variances,
                       double half_width, double passes, const Refinement* refine) {
    if (need <= kWorkFirstBytes && passes * pass_work(variances, half_width, N, refine) > kMaxWork) return {};
    return utils::memorybudget::check(need, grid_text(N, steps));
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

namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer {

using namespace detail;

// The needs value_recorded states on its road, stated here from the plain model before any valuation.
Status BackwardFourierEvolutionBondPricer::check_recorded_need(const Model& model,
                                                               const BondValuationContext<double>& context) const {
    if (!model.first) return {};
    const CallableBondModel<double>& m = *model.first;
    const FourierGridConfiguration& fourier = model.second;
    const auto N = static_cast<std::size_t>(fourier.points);
    utils::cancellation::WorkMeter meter;
    if (context.call_schedule.empty()) {
        // The coupons' expected amounts, node by node on the tape.
        MV_TRY(auto grid, bondevents::option_coupon_grid(context, m.time_grid));
        if (grid.index_coupons.empty()) return {};
        MV_CHECK(fourier.validate());
        if (grid.steps > std::numeric_limits<std::uint32_t>::max())
            return MVError::invalid_value("Fourier time-step count exceeds u32");
        MV_CHECK(callablebond::check_time_steps(grid.steps, m.time_grid));
        MV_TRY(auto in, grid_inputs(m, grid.times, context.discount_curve, meter));
        const double width = fourier_half_width(in.variances, fourier.standard_deviations);
        return utils::memorybudget::check(grid_bytes(grid.steps, N, 0.0, sizeof(Dual)) +
                                              expected_tape_bytes(in.variances, width, N, expected_passes(grid)),
                                          grid_text(N, grid.steps));
    }
    MV_TRY(auto grid, checked_grid(m, fourier, context));
    const bool index = bondevents::has_index_coupons(context.leg, context.settlement_date);
    if (index)
        MV_CHECK(bondevents::place_index_coupons(grid, context.leg, context.discount_curve, context.settlement_date,
                                                 m.time_grid));
    MV_TRY(auto in, grid_inputs(m, grid.times, context.discount_curve, meter));
    const double width = fourier_half_width(in.variances, fourier.standard_deviations);
    const auto refine = refinement(grid);
    if (index && !grid.index_coupons.empty())
        // A step at a time on the tape, beside what the plain run keeps of every step.
        return utils::memorybudget::check(stepwise_index_bytes(grid, N), grid_text(N, grid.steps));
    if (index) {
        // Coupons shorter than a step: the plain evolution on the dual numbers, every node on the tape.
        return utils::memorybudget::check(grid_bytes(grid.steps, N, 0.0, sizeof(Dual)) +
                                              tape_bytes(in.variances, width, N, kPlainPasses, &refine),
                                          grid_text(N, grid.steps));
    }
    // The plan, every step's values, calls and state prices, and the sweep's lists.
    return utils::memorybudget::check(grid_bytes(grid.steps, N, 3.2, 8), grid_text(N, grid.steps));
}

}  // namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer
