#pragma once
// What a valuation on the Fourier grid will cost before anything is sized: its multiply-adds (refused past about a
// minute's work) and the bytes of its lists, tables and tape.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "pricers/fixedincome/bondevents.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"

namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer::detail {

std::string grid_text(std::size_t points, std::size_t steps);

// A failed allocation of a valuation on the grid as its error.
template <class F>
auto out_of_memory_as_error(std::uint64_t points, F&& run) -> decltype(run()) {
    try {
        return run();
    } catch (const std::bad_alloc&) {
        return utils::memorybudget::allocation_failed(format("the Fourier grid of {} points", points));
    }
}

// The multiply-adds a valuation may take, about a minute's work: a grid that needs more is refused before
// anything is sized on it.
constexpr double kMaxWork = 1.2e11;

// "1.2e-04": a relative error as the messages print it, to two figures.
std::string relative(double x);

// What decides the grid's finer levels toward the root (fourierkernels.hpp).
struct Refinement;

// The multiply-adds of one pass over the grid (every node of every step sums its kernel), estimated from the
// variances alone before anything is sized; given the bond's refinement, on the grid's finer levels where it
// takes them.
double pass_work(const std::vector<double>& variances, double half_width, std::size_t N,
                 const Refinement* refine = nullptr);

// Refuses a grid whose valuation (`passes` passes over it) would take more than kMaxWork, naming what `remedy`
// finds measured to hold the bond (none: points that fit).
Status check_work(const std::vector<double>& variances, double half_width, std::size_t N, double passes,
                  const Refinement* refine = nullptr, const std::function<Result<std::string>()>& remedy = {});

// A grid past kMaxWork whose need is within this is refused for its work alone, whatever memory is free now; one
// that needs more is checked against memory first, and refused at once where it does not fit.
constexpr double kWorkFirstBytes = 1024.0 * 1024 * 1024;

// Refuses `need` on the grid of `N` points over `steps` beyond what the process may use, except on a grid
// within kWorkFirstBytes that check_work refuses next (`passes` passes over it).
Status check_grid_need(const utils::memorybudget::Need& need, std::size_t N, std::size_t steps,
                       const std::vector<double>& variances, double half_width, double passes,
                       const Refinement* refine = nullptr);
inline Status check_grid_need(double need, std::size_t N, std::size_t steps, const std::vector<double>& variances,
                              double half_width, double passes, const Refinement* refine = nullptr) {
    return check_grid_need(utils::memorybudget::Need{need, need}, N, steps, variances, half_width, passes, refine);
}

// What a step holds on the tape per entry of a recorded convolution, measured with the sweep's adjoints.
constexpr double kTapeBytesPerEntry = 48.0;

// The tape a node-by-node valuation records: `passes` convolutions per step, each node one entry per weight.
double tape_bytes(const std::vector<double>& variances, double half_width, std::size_t N, double passes,
                  const Refinement* refine = nullptr);

// That tape beside `heap` bytes of lists, as the limits count it: the tape's arrays double as they fill, so they
// map up to twice what they fill.
utils::memorybudget::Need with_node_tape(double heap, double tape);

// The bytes of a state grid and a valuation's lists on it, plus `per_step` lists of N kept per step, and each
// step's own records (kernel, variance, shift and the like; check_time_steps' allowance).
double grid_bytes(std::size_t n, std::size_t N, double per_step, std::size_t scalar_bytes);

// The expected amounts of option coupons recorded node by node (`passes` the grid's expected_passes): the state
// grid's fit on the tape, every point of every step a few nodes over its kernel's weights, then the amounts' passes
// over the grid likewise, and each coupon's amount fixed on every point; beside the grid's lists. Counted on the
// code, and measured on capped notes of 2 to 20 years at 1 to 730 steps a year and 256 to 4,096 points (at most
// 8.0 and 5.0 nodes a point and step; 2.0 and 1.3 entries a multiply-add besides 12 and 4 a point and step).
utils::memorybudget::Need expected_recorded_need(const std::vector<double>& variances, double half_width,
                                                 std::size_t N, std::size_t steps, std::size_t coupons,
                                                 double passes);
// Room on the tape for that recording (callablebond::reserve_recording). Throws std::bad_alloc where there is none.
void reserve_expected_recording(const std::vector<double>& variances, double half_width, std::size_t N,
                                std::size_t steps, std::size_t coupons, double passes);

// The passes over the grid of a plain valuation (the fit, the roll-back, the two measuring grids, a quarter and a
// half of the work, and the fit and evolution on the halved steps, under 1.5 each: twice the steps, kernels 1/√2
// as wide; besides, on each of them the state prices carried to the exercise boundaries, measured at an eighth of
// the whole) and of a recorded one (besides, the roll-back kept and swept, the fit swept).
constexpr double kPlainPasses = 8.0;
// The lists of N a plain valuation of fixed amounts keeps per step: its plan's discounts and, while the plan is
// measured, those of a plan on half the points beside them.
constexpr double kPlanLists = 1.5;
constexpr double kRecordedPasses = 12.0;

// The passes over the grid of one evolution: the fit, the value and every bond and owed payment in flight at once,
// the held coupons' state prices and amounts carried forward.
template <class T>
double evolution_passes(const bondevents::BondEventGrid<T>& grid) {
    std::vector<std::int64_t> in_flight(grid.steps + 2, 0);
    bool held = false;
    for (const auto& c : grid.index_coupons) {
        in_flight[c.fixing_step] += 1, in_flight[c.end_step] -= 1;
        if (c.payment_step > c.fixing_step) in_flight[c.fixing_step] += 1, in_flight[c.payment_step] -= 1;
        held = held || c.held;
    }
    for (const auto& c : grid.owed) in_flight[c.from_step] += 1, in_flight[c.payment_step] -= 1;
    std::int64_t alive = 0, widest = 0;
    for (const auto d : in_flight) widest = std::max(widest, alive += d);
    return 2.0 + static_cast<double>(widest) + (held ? 4.0 : 0.0);
}

// The passes of a valuation with index coupons: its evolution; the measuring grids add three quarters and the
// valuation on the halved steps under 1.5 more.
template <class T>
double index_passes(const bondevents::BondEventGrid<T>& grid) {
    return 3.25 * evolution_passes(grid);
}

// The passes over the grid of the expected amounts of option coupons: the fit and the state prices over every
// step and each coupon's bonds over its period.
template <class T>
double expected_passes(const bondevents::BondEventGrid<T>& grid) {
    double node_steps = 2.0 * static_cast<double>(grid.steps);
    for (const auto& c : grid.index_coupons) {
        node_steps += static_cast<double>(c.end_step - c.fixing_step);
        if (c.payment_step > c.fixing_step && c.payment_step != c.end_step)
            node_steps += static_cast<double>(c.payment_step - c.fixing_step);
    }
    return node_steps / static_cast<double>(grid.steps);
}

// The bytes of the stepwise recording: the plain run's kept values (each step's value and rolls in flight, the
// state prices of the fit and of the held coupons, each held coupon's rolled bond and carried amounts, its held
// amounts and their adjoints) and the tape of its widest step, the value and each bond in flight one sweep of a
// node's discount and settlement (its convolution is swept by hand): about 1.5 KB a node.
template <class T>
double stepwise_index_bytes(const bondevents::BondEventGrid<T>& grid, std::size_t points) {
    const std::size_t n = grid.steps;
    std::vector<std::int64_t> in_flight(n + 1, 0);  // bonds alive per step, as differences
    double kept = 2.0 * static_cast<double>(n + 1);
    std::uint64_t reach = 0;
    for (const auto& c : grid.index_coupons) {
        in_flight[c.fixing_step] += 1, in_flight[c.end_step] -= 1;
        kept += static_cast<double>(c.end_step - c.fixing_step);
        if (c.payment_step > c.fixing_step) {
            in_flight[c.fixing_step] += 1, in_flight[c.payment_step] -= 1;
            kept += static_cast<double>(c.payment_step - c.fixing_step);
        }
        if (!c.held) continue;
        reach = std::max(reach, c.payment_step);
        kept += static_cast<double>(c.end_step - c.fixing_step + 1) + 3.0 * static_cast<double>(c.payment_step - c.fixing_step + 1);
    }
    for (const auto& c : grid.owed) {
        in_flight[c.from_step] += 1, in_flight[c.payment_step] -= 1;
        kept += static_cast<double>(c.payment_step - c.from_step);
    }
    kept += static_cast<double>(reach + 1);
    std::int64_t alive = 0, widest = 0;
    for (std::size_t r = 0; r < n; ++r) widest = std::max(widest, alive += in_flight[r]);
    const double step = static_cast<double>(1 + widest) * 1536.0;
    return static_cast<double>(points) * (8.0 * kept + step);
}

}  // namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer::detail
