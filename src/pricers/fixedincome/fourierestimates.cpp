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

Status check_grid_need(const utils::memorybudget::Need& need, std::size_t N, std::size_t steps,
                       const std::vector<double>& variances, double half_width, double passes,
                       const Refinement* refine) {
    if (need.larger() <= kWorkFirstBytes && passes * pass_work(variances, half_width, N, refine) > kMaxWork) return {};
    return utils::memorybudget::check(need, grid_text(N, steps));
}

// The tape a node-by-node valuation records: `passes` convolutions per step, each node one entry per weight.
double tape_bytes(const std::vector<double>& variances, double half_width, std::size_t N, double passes,
                  const Refinement* refine) {
    return passes * pass_work(variances, half_width, N, refine) * 2.0 * kTapeBytesPerEntry;
}

utils::memorybudget::Need with_node_tape(double heap, double tape) { return {heap + tape, heap + 2.0 * tape}; }

// The bytes of a state grid and a valuation's lists on it, plus `per_step` lists of N kept per step.
double grid_bytes(std::size_t n, std::size_t N, double per_step, std::size_t scalar_bytes) {
    return static_cast<double>(N) * (static_cast<double>(scalar_bytes) * 16.0 + 8.0 * per_step * static_cast<double>(n)) +
           callablebond::kBytesPerTimeStep * static_cast<double>(n);
}

// Tape nodes and entries of the expected amounts recorded: the fit's per point and step, and its entries per
// multiply-add besides; the amounts' likewise for each pass; and per point of each coupon fixed.
constexpr double kFitNodes = 8.2, kFitEntries = 13.0, kFitWorkEntries = 2.0, kPassNodes = 5.2, kPassEntries = 5.0,
                 kPassWorkEntries = 1.4, kFixedNodes = 8.0, kFixedEntries = 16.0;

namespace {
std::pair<double, double> expected_tape(const std::vector<double>& variances, double half_width, std::size_t N,
                                        std::size_t steps, std::size_t coupons, double passes) {
    const double work = pass_work(variances, half_width, N), points = static_cast<double>(N);
    const double point_steps = points * static_cast<double>(steps), fixed = points * static_cast<double>(coupons);
    return {kFitNodes * point_steps + kPassNodes * point_steps * passes + kFixedNodes * fixed,
            kFitEntries * point_steps + kFitWorkEntries * work +
                passes * (kPassEntries * point_steps + kPassWorkEntries * work) + kFixedEntries * fixed};
}
}  // namespace

utils::memorybudget::Need expected_recorded_need(const std::vector<double>& variances, double half_width,
                                                 std::size_t N, std::size_t steps, std::size_t coupons,
                                                 double passes) {
    const auto [nodes, entries] = expected_tape(variances, half_width, N, steps, coupons, passes);
    return callablebond::recording_need(grid_bytes(steps, N, 0.0, sizeof(Dual)), nodes, entries);
}

void reserve_expected_recording(const std::vector<double>& variances, double half_width, std::size_t N,
                                std::size_t steps, std::size_t coupons, double passes) {
    const auto [nodes, entries] = expected_tape(variances, half_width, N, steps, coupons, passes);
    callablebond::reserve_recording(nodes, entries);
}

}  // namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer::detail

namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer {

using namespace detail;

// The needs value and value_recorded state on their roads, stated here from the plain model before any valuation.
Result<double> BackwardFourierEvolutionBondPricer::checked_need(const Model& model,
                                                                const BondValuationContext<double>& context,
                                                                bool recorded) const {
    if (!model.first) return 0.0;
    const CallableBondModel<double>& m = *model.first;
    const FourierGridConfiguration& fourier = model.second;
    const auto N = static_cast<std::size_t>(fourier.points);
    utils::cancellation::WorkMeter meter;
    using utils::memorybudget::Need;
    const auto largest = [](const Need& a, const Need& b) {
        return Need{std::max(a.resident, b.resident), std::max(a.mapped, b.mapped)};
    };
    const auto lists = [](double bytes) { return Need{bytes, bytes}; };
    const auto checked = [&](const Need& need, std::size_t steps) -> Result<double> {
        MV_CHECK(utils::memorybudget::check(need, grid_text(N, steps)));
        return need.larger();
    };
    if (context.call_schedule.empty()) {
        // The coupons' expected amounts: on plain numbers, and recorded node by node on the tape.
        MV_TRY(auto grid, bondevents::option_coupon_grid(context, m.time_grid));
        if (grid.index_coupons.empty()) return 0.0;
        MV_CHECK(fourier.validate());
        if (grid.steps > std::numeric_limits<std::uint32_t>::max())
            return MVError::invalid_value("Fourier time-step count exceeds u32");
        MV_CHECK(callablebond::check_time_steps(grid.steps, m.time_grid));
        MV_TRY(auto in, grid_inputs(m, grid.times, context.discount_curve, meter));
        const double width = fourier_half_width(in.variances, fourier.standard_deviations);
        Need need = lists(grid_bytes(grid.steps, N, 0.0, 8));
        if (recorded)
            need = largest(need, expected_recorded_need(in.variances, width, N, grid.steps, grid.index_coupons.size(),
                                                        expected_passes(grid)));
        return checked(need, grid.steps);
    }
    MV_TRY(auto grid, checked_grid(m, fourier, context));
    const bool index = bondevents::has_index_coupons(context.leg, context.settlement_date);
    if (index)
        MV_CHECK(bondevents::place_index_coupons(grid, context.leg, context.discount_curve, context.settlement_date,
                                                 m.time_grid));
    MV_TRY(auto in, grid_inputs(m, grid.times, context.discount_curve, meter));
    const double width = fourier_half_width(in.variances, fourier.standard_deviations);
    const auto refine = refinement(grid);
    if (index && !grid.index_coupons.empty()) {
        // The spread search and the value on plain numbers (the held amounts over the steps, twice over on the
        // halved steps measured first); recorded a step at a time on the tape, beside what the plain run keeps of
        // every step.
        Need need = lists(grid_bytes(grid.steps, N, 3.0, 8));
        if (recorded) need = largest(need, lists(stepwise_index_bytes(grid, N)));
        return checked(need, grid.steps);
    }
    if (index) {
        // Coupons shorter than a step: the plain evolution, and recorded on the dual numbers, every node on the tape.
        Need need = lists(grid_bytes(grid.steps, N, 0.0, 8));
        if (recorded)
            need = largest(need, with_node_tape(grid_bytes(grid.steps, N, 0.0, sizeof(Dual)),
                                                tape_bytes(in.variances, width, N, kPlainPasses, &refine)));
        return checked(need, grid.steps);
    }
    // The plan with the plan on half the points measuring it; recorded, every step's values, calls and state
    // prices, and the sweep's lists.
    Need need = lists(grid_bytes(grid.steps, N, kPlanLists, 8));
    if (recorded) need = largest(need, lists(grid_bytes(grid.steps, N, 3.2, 8)));
    return checked(need, grid.steps);
}

}  // namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer
