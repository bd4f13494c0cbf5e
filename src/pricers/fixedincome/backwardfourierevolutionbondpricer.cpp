#include "pricers/fixedincome/backwardfourierevolutionbondpricer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <utility>

#include "ad/scalar.hpp"
#include "math/fft.hpp"
#include "math/ifft.hpp"
#include "pricers/fixedincome/bondevents.hpp"
#include "ad/tape.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "utils/workmeter.hpp"

namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer {

namespace scalar = ad::scalar;
using math::fft::Complex;

namespace {

template <class T>
T constant(double x);
template <>
double constant<double>(double x) { return x; }
template <>
Dual constant<Dual>(double x) { return Dual::constant(x); }

using utils::cancellation::WorkMeter;

// Loops over the state grid are counted in blocks of this many nodes (or butterflies), so that a grid of
// millions of points is stopped inside a step.
constexpr std::size_t kBlock = WorkMeter::kBlock;

std::string grid_text(std::size_t points, std::size_t steps) {
    return format("the Fourier grid of {} points over {} time steps", points, steps);
}

// A failed allocation of a valuation on the grid as its error.
template <class F>
auto out_of_memory_as_error(std::uint64_t points, F&& run) -> decltype(run()) {
    try {
        return run();
    } catch (const std::bad_alloc&) {
        return utils::memorybudget::allocation_failed(format("the Fourier grid of {} points", points));
    }
}

// What the node-by-node valuation on the tape records per node and step: the convolution's, the
// interpolation's and the discounting's nodes with their entries.
constexpr double kTapeBytesPerNodeStep = 1024.0;
// The same for the coupons a model fixes: the state prices' forward step and each coupon's bonds rolled back,
// every node interpolated on the tape (about 3 KB measured).
constexpr double kTapeBytesPerCouponNodeStep = 4096.0;

template <class T>
double largest_sigma(const models::hullwhite::parameters::Pieces<T>& pieces) {
    double out = 0.0;
    for (const auto& piece : pieces) out = std::fmax(out, std::fabs(scalar::value(piece.second)));
    return out;
}

// A sound value lies within what the bond's cashflows and calls bound it by: the sum of their sizes discounted
// on the curve (the model reprices it) at the spread. A grid that cannot hold the Hull-White state (at large
// volatilities over long stretches without a call, its value function spans more than the periodic transform
// resolves) gives numbers far outside that: refused rather than returned. `factors` are P at the step ends.
template <class T>
Status check_bounded(double value, const bondevents::BondEventGrid<T>& grid, const std::vector<double>& factors,
                     double dt, double spread, std::size_t points, double half_width, double sigma, double alpha) {
    double bound = 0.0;
    for (std::size_t r = 0; r < grid.cashflows.size(); ++r) {
        const double p = r == 0 ? 1.0 : factors[r - 1];
        double size = std::fabs(scalar::value(grid.cashflows[r]));
        if (r < grid.exercise.size() && grid.exercise[r]) size += std::fmax(-*grid.exercise[r], 0.0);
        bound += size * p * std::exp(-spread * static_cast<double>(r) * dt);
    }
    if (std::fabs(value) <= 1.01 * bound) return {};
    return MVError::invalid_value(format(
        "Backward Fourier evolution cannot hold the Hull-White state on its grid of {} points over +/-{} at sigma {} "
        "and mean reversion {}: it values the bond at {}, beyond the {} its cashflows and calls allow; the tree "
        "engine values such volatilities",
        points, utils::fmt::debug(half_width), utils::fmt::display(sigma), utils::fmt::display(alpha),
        utils::fmt::debug(value), utils::fmt::debug(bound)));
}

// How far, in logarithm, a bond's values entering each step's convolution rise across the state grid above
// their value at the centre: ranges[r] for step r's, from the values at step r + 1. Each step back raises them
// at x = −L by the discount e^(L·Δt) over the mean-reverted range of the step after; a call caps them at the
// call price's ratio to the cashflows after it. A grid without cashflows (the option coupons') spans a discount
// bond to its last step.
template <class T>
std::vector<double> value_log_ranges(const bondevents::BondEventGrid<T>& grid, double alpha, double dt,
                                     double half_width) {
    const double decay = std::exp(-alpha * dt);
    std::vector<double> ranges(grid.steps, 0.0);
    double range = 0.0, after = 0.0;
    for (std::size_t r = grid.steps; r-- > 0;) {
        ranges[r] = range;
        if (r + 1 < grid.cashflows.size()) after += std::fabs(scalar::value(grid.cashflows[r + 1]));
        range = decay * range + half_width * dt;
        if (r < grid.exercise.size() && grid.exercise[r] && after > 0.0)
            range = std::fmin(range, std::log(std::fmax(1.0, *grid.exercise[r] / after)));
    }
    return ranges;
}

// The largest error the steps' convolutions may leave in the value, relative to it, as estimated below: the
// estimate sums every step's error at its worst and runs about ten times what grids show.
constexpr double kKernelTolerance = 1e-2;

// What a value on the Fourier grid may miss the model's by, relative to the bond's discounted cashflows: the
// accuracy the guide states. The default grid holds common callables (5 to 30 years, sigma to 2%) within it.
constexpr double kGridAccuracy = 5e-3;

// "0.26%": a relative error as the messages print it.
std::string percent(double x) { return format("{}%", utils::fmt::display(std::round(x * 1e4) / 100.0)); }

// A step's kernel e^(−Vω²/2), cut at the grid's highest frequency, reaches across the whole grid when the
// step moves the state by less than about a node (its spectrum still material there). Over values that span
// e^R across the grid that reach leaves an error of about c·e^R at the centre, alternating from node to node,
// which each later step damps by its kernel at the highest frequency, e^(−V(π/Δx)²/2). c is measured once per
// step variance: its kernel applied to e^(−βx), β = R/L at the widest R, against e^(β²V/2) at the centre. A
// grid whose summed error at the root exceeds the tolerance is refused rather than valued.
Status check_resolution(const std::vector<double>& variances, const std::vector<double>& ranges, double half_width,
                        std::size_t points, double sigma, double alpha, WorkMeter& meter) {
    const std::size_t N = points;
    const double dx = 2.0 * half_width / static_cast<double>(N);
    const double widest = ranges.empty() ? 0.0 : *std::max_element(ranges.begin(), ranges.end());
    const auto refuse = [&](double move) {
        return MVError::invalid_value(format(
            "Backward Fourier evolution cannot hold the Hull-White state on its grid of {} points over +/-{} at "
            "sigma {} and mean reversion {}: a step moves the state by {} against a node spacing of {}, too little "
            "for a bond whose value spans a factor of e^{} across the grid; more points, fewer standard deviations "
            "or the tree engine value it",
            points, utils::fmt::debug(half_width), utils::fmt::display(sigma), utils::fmt::display(alpha),
            utils::fmt::debug(move), utils::fmt::debug(dx), utils::fmt::debug(widest)));
    };
    std::vector<double> checked, log_reach;  // per distinct positive variance: ln c
    const auto reach_of = [&](double v) {
        return log_reach[static_cast<std::size_t>(std::find(checked.begin(), checked.end(), v) - checked.begin())];
    };
    double smallest = std::numeric_limits<double>::infinity();
    std::vector<Complex<double>> f;
    for (double v : variances) {
        if (!(v > 0.0) || std::find(checked.begin(), checked.end(), v) != checked.end()) continue;
        smallest = std::fmin(smallest, v);
        // Beyond a double's range nothing can be carried.
        if (!(widest < 700.0)) return refuse(std::sqrt(v));
        const double beta = widest / half_width, omega_unit = 2.0 * std::numbers::pi / (static_cast<double>(N) * dx);
        f.resize(N);
        for (std::size_t k = 0; k < N; ++k) f[k] = {std::exp(-beta * (static_cast<double>(k) * dx - half_width)), 0.0};
        MV_CHECK(math::fft::fft_core<double>(f, true));
        for (std::size_t m = 0; m < N; ++m) {
            const double mm = m <= N / 2 ? static_cast<double>(m) : static_cast<double>(m) - static_cast<double>(N);
            const double omega = mm * omega_unit, g = std::exp(-0.5 * v * omega * omega);
            f[m].re *= g;
            f[m].im *= g;
        }
        MV_CHECK(math::ifft::ifft<double>(f));
        if (meter.stop_after(3 * N * static_cast<std::size_t>(std::bit_width(N))))
            return utils::cancellation::cancelled();
        const double error = std::fabs(f[N / 2].re * std::exp(-0.5 * beta * beta * v) - 1.0);
        if (!std::isfinite(error)) return refuse(std::sqrt(v));
        checked.push_back(v);
        log_reach.push_back(std::log(error) - widest);
    }
    if (checked.empty()) return {};
    // The error each step leaves, damped by the steps between it and the root.
    const double nyquist = std::numbers::pi / dx;
    double total = 0.0, log_damping = 0.0;
    for (std::size_t r = 0; r < variances.size(); ++r) {
        const double v = variances[r];
        if (!(v > 0.0)) continue;
        total += std::exp(reach_of(v) + ranges[r] + log_damping);
        log_damping -= 0.5 * v * nyquist * nyquist;
        if (meter.stop_after(16)) return utils::cancellation::cancelled();
    }
    if (!(total <= kKernelTolerance)) return refuse(std::sqrt(smallest));
    return {};
}

}  // namespace

template <class T>
T interpolate_uniform(const std::vector<T>& values, const T& x0, const T& spacing, const T& x) {
    const T u = (x - x0) / spacing;
    const double uv = scalar::value(u);
    if (uv <= 0.0) return values.front();
    if (uv >= static_cast<double>(values.size() - 1)) return values.back();
    const auto m = static_cast<std::size_t>(std::floor(uv));
    const T w = u - static_cast<double>(m);
    return T((1.0 - w) * values[m] + w * values[m + 1]);
}

template <class T>
T fourier_half_width(const std::vector<T>& variances, double decay, double standard_deviations) {
    // The widest spread of the state, or of one step's move, or a floor.
    T x_var{}, max_x{}, max_v{};
    for (const T& v : variances) {
        x_var = decay * decay * x_var + v;
        if (scalar::value(x_var) > scalar::value(max_x)) max_x = x_var;
        if (scalar::value(v) > scalar::value(max_v)) max_v = v;
    }
    T half_width = constant<T>(1e-4);
    if (scalar::value(max_x) > 0.0) {
        T wide = standard_deviations * scalar::sqrt(max_x);
        if (scalar::value(wide) > scalar::value(half_width)) half_width = wide;
    }
    if (scalar::value(max_v) > 0.0) {
        T step = 6.0 * scalar::sqrt(max_v);
        if (scalar::value(step) > scalar::value(half_width)) half_width = step;
    }
    return half_width;
}

namespace {

// Refuses a step count beyond 32 bits before the grid is sized.
template <class T>
Result<bondevents::BondEventGrid<T>> checked_grid(const CallableBondModel<T>& model, const FourierGridConfiguration& fourier,
                                                 const BondValuationContext<T>& context) {
    MV_TRY(auto extent, bondevents::event_grid_extent(context.cashflows, context.settlement_date, model.time_grid));
    MV_CHECK(fourier.validate());
    if (extent.second > std::numeric_limits<std::uint32_t>::max())
        return MVError::invalid_value("Fourier time-step count exceeds u32");
    MV_CHECK(callablebond::check_time_steps(extent.second, model.time_grid));
    return bondevents::bond_event_grid(context.leg, context.call_schedule, context.cashflows, context.settlement_date,
                                       model.time_grid, context.units, bondevents::GridLayout::Uniform);
}

}  // namespace

namespace {

template <class T>
using EvolvedBond = bondevents::ModelBond<T>;

// What a step of the evolution with index coupons works in besides its values and bonds.
template <class T>
struct IndexScratch {
    std::vector<T> w, fresh, model_discount, discount;
    std::vector<const EvolvedBond<T>*> rate_of, paid_by;
    IndexScratch(std::size_t points, std::size_t coupons)
        : w(points), fresh(points), model_discount(points), discount(points), rate_of(coupons, nullptr),
          paid_by(coupons, nullptr) {}
};

// Keeps nothing of an evolution: the plain valuation.
struct KeepNothing {
    template <class V, class B>
    void step(std::size_t, const V&, const B&) {}
    template <class V>
    void root(const V&) {}
};

}  // namespace

namespace detail {

// Convolutions of a recorded stretch done on plain numbers, each kept for a hand-made sweep.
struct OffTapeConvolutions;
Status convolve_off_tape(OffTapeConvolutions& off, std::size_t r, const std::vector<Dual>& next, std::vector<Dual>& out);

// The state grid over the event grid's steps: the nodes, the step variances, the shifts that reprice the curve
// at every step end, and each step's Gaussian convolution.
template <class T>
struct StateGrid {
    std::size_t n = 0, N = 0;
    double dt = 0.0, decay = 1.0;
    std::vector<T> variances, shifts, nodes;
    std::vector<double> factors;  // P at the step ends, what a value is checked against
    T dx{}, x0{}, omega_unit{};
    std::vector<Complex<T>> buffer;
    // Set while a stretch records: its convolutions are done on plain numbers, off the tape.
    OffTapeConvolutions* off_tape = nullptr;

    // The Gaussian convolution of step r: the values at its end to out, before the mean reversion. Its
    // kernel is real and even, so it is its own transpose: it also carries state prices forward.
    Status convolve(std::size_t r, const std::vector<T>& next, std::vector<T>& out) {
        if constexpr (std::is_same_v<T, Dual>) {
            if (off_tape) return convolve_off_tape(*off_tape, r, next, out);
        }
        // Held locally, as the writes to the buffer could otherwise reach them.
        const std::size_t points = N;
        const T unit = omega_unit, variance = variances[r];
        std::vector<Complex<T>>& values = buffer;
        for (std::size_t k = 0; k < points; ++k) values[k] = {next[k], T{}};
        MV_CHECK(math::fft::fft_core<T>(values, true));
        for (std::size_t m = 0; m < points; ++m) {
            const double mm =
                m <= points / 2 ? static_cast<double>(m) : static_cast<double>(m) - static_cast<double>(points);
            const T omega = mm * unit;
            const T g = scalar::exp(T(-0.5 * variance * omega * omega));
            values[m].re = values[m].re * g;
            values[m].im = values[m].im * g;
        }
        MV_CHECK(math::ifft::ifft<T>(values));
        for (std::size_t k = 0; k < points; ++k) out[k] = values[k].re;
        return {};
    }
    // Each node's discount over step r without the spread.
    T discount(std::size_t r, std::size_t k) const { return scalar::exp(T(-(shifts[r] + nodes[k]) * dt)); }
};

// `wide`: the valuation carries bonds beside its values (index coupons), three times the lists; its caller
// states what its recording takes.
template <class T>
Result<StateGrid<T>> state_grid(const CallableBondModel<T>& model, const FourierGridConfiguration& fourier,
                                const bondevents::BondEventGrid<T>& grid,
                                const bondanalytics::InterestRatesTermStructure<T>& discount_curve, bool wide) {
    StateGrid<T> g;
    const std::size_t n = g.n = grid.steps, N = g.N = fourier.points;
    const double dt = g.dt = grid.maturity / static_cast<double>(n);
    const double a = model.parameters.alpha, decay = g.decay = std::exp(-a * dt);
    if (model.parameters.pieces.empty()) return MVError::value_not_set("Resolved Hull-White sigma schedule");
    MV_TRY(g.variances, models::hullwhite::parameters::transition_variances(model.parameters.pieces, a, dt, n));
    const auto& variances = g.variances;

    {
        // Five lists and the transform's buffer over the grid; on the tape, every node of every step (for the
        // coupons the model fixes, `wide`, the caller states the tape's need from their steps).
        double need = 7.0 * static_cast<double>(N) * sizeof(T);
        if (std::is_same_v<T, Dual> && ad::tape::is_recording() && !wide)
            need += static_cast<double>(N) * static_cast<double>(n) * kTapeBytesPerNodeStep;
        // An index coupon evolves two bonds beside the value while it is in flight.
        if (wide) need *= 3.0;
        MV_CHECK(utils::memorybudget::check(need, grid_text(N, n)));
    }
    const T half_width = fourier_half_width(variances, decay, fourier.standard_deviations);
    const T dx = g.dx = 2.0 * half_width / static_cast<double>(N);
    const T x0 = g.x0 = -half_width;

    // Shifts that reprice the curve at every step end, from the moments of the state and its integral.
    g.shifts.resize(n);
    g.factors.resize(n);
    {
        T q{}, c{}, x{}, phi_prev{};
        const auto curve = callablebond::grid_curve(discount_curve, model.time_grid);
        for (std::size_t i = 0; i < n; ++i) {
            MV_TRY(T p, curve.discount_factor_from_time(static_cast<double>(i + 1) * dt));
            if (!(scalar::value(p) > 0.0))
                return MVError::invalid_value("Backward Fourier evolution requires positive discount factors");
            g.factors[i] = scalar::value(p);
            T q_next = q + 2.0 * dt * c + dt * dt * x;
            T c_next = decay * (c + dt * x);
            T x_next = decay * decay * x + variances[i];
            q = q_next;
            c = c_next;
            x = x_next;
            T phi = 0.5 * q - scalar::ln(p);
            g.shifts[i] = (phi - phi_prev) / dt;
            phi_prev = phi;
        }
    }

    g.nodes.resize(N);
    for (std::size_t k = 0; k < N; ++k) g.nodes[k] = x0 + static_cast<double>(k) * dx;
    g.buffer.resize(N);
    g.omega_unit = 2.0 * std::numbers::pi / (static_cast<double>(N) * dx);
    return g;
}

}  // namespace detail

namespace {

// Step r of the evolution with the index coupons the model fixes, as the lattice's index roll-back: the value
// and the bonds in flight at step r from theirs at r + 1, in place. On each state of a coupon's fixing step its
// amount from the rate bond times the payment bond, before the call; a call between a coupon's dates (a held
// coupon) weighs the amount the grid holds on its states.
template <class T>
Status index_step(const bondevents::BondEventGrid<T>& grid, detail::StateGrid<T>& g, const T& spread, std::size_t r,
                  std::vector<T>& values, std::vector<EvolvedBond<T>>& bonds, IndexScratch<T>& s) {
    const std::size_t N = g.N;
    const double dt = g.dt, decay = g.decay;
    for (auto& b : bonds) (b.payment ? s.paid_by : s.rate_of)[b.coupon] = &b;
    const double t = static_cast<double>(r) * dt;
    for (std::size_t k = 0; k < N; ++k) {
        s.model_discount[k] = scalar::exp(T(-(g.shifts[r] + g.nodes[k]) * dt));
        s.discount[k] = scalar::exp(T(-(g.shifts[r] + g.nodes[k] + spread) * dt));
    }
    for (auto& b : bonds) {
        MV_CHECK(g.convolve(r, b.values, s.w));
        for (std::size_t k = 0; k < N; ++k)
            b.fresh[k] = interpolate_uniform(s.w, g.x0, g.dx, T(decay * g.nodes[k])) *
                         (b.payment ? s.discount[k] : s.model_discount[k]);
    }
    MV_CHECK(g.convolve(r, values, s.w));
    const auto& call = grid.exercise[r];
    for (std::size_t k = 0; k < N; ++k) {
        T v = interpolate_uniform(s.w, g.x0, g.dx, T(decay * g.nodes[k])) * s.discount[k];
        MV_TRY(v, bondevents::settle_index_state(grid.index_coupons, s.rate_of, s.paid_by, r, t, call, k, std::move(v)));
        s.fresh[k] = v + grid.cashflows[r];
    }
    std::swap(values, s.fresh);
    for (auto& b : bonds) std::swap(b.values, b.fresh);
    std::fill(s.rate_of.begin(), s.rate_of.end(), nullptr);
    std::fill(s.paid_by.begin(), s.paid_by.end(), nullptr);
    return {};
}

// The backward evolution with the index coupons the model fixes; `keep` sees each step's values and bonds before
// the step, and the values at the root.
template <class T, class Keep = KeepNothing>
Result<T> index_evolution(const bondevents::BondEventGrid<T>& grid, detail::StateGrid<T>& g, const T& spread,
                          WorkMeter& meter, Keep&& keep = {}) {
    const std::size_t n = grid.steps, N = g.N;
    const auto& coupons = grid.index_coupons;
    std::vector<T> values(N, grid.cashflows[n]);
    std::vector<EvolvedBond<T>> bonds;
    IndexScratch<T> scratch(N, coupons.size());
    for (std::size_t r = n; r-- > 0;) {
        if (meter.stop_after((1 + bonds.size()) * N * static_cast<std::size_t>(std::bit_width(N))))
            return utils::cancellation::cancelled();
        for (std::size_t k = 0; k < coupons.size(); ++k) {
            if (coupons[k].end_step == r + 1) bonds.push_back({k, false, std::vector<T>(N, constant<T>(1.0)), std::vector<T>(N)});
            if (coupons[k].payment_step == r + 1 && coupons[k].payment_step > coupons[k].fixing_step)
                bonds.push_back({k, true, std::vector<T>(N, constant<T>(1.0)), std::vector<T>(N)});
        }
        keep.step(r, values, bonds);
        MV_CHECK(index_step(grid, g, spread, r, values, bonds, scratch));
        std::erase_if(bonds, [&](const EvolvedBond<T>& b) { return coupons[b.coupon].fixing_step == r; });
    }
    keep.root(values);
    return interpolate_uniform(values, g.x0, g.dx, T{});
}

}  // namespace

namespace {

// check_resolution over a state grid's steps. The bonds an index coupon rolls back beside the value reach no
// further across the grid than a fixed coupon's value, so the index paths run the fixed path's check.
template <class T>
Status check_state_grid(const detail::StateGrid<T>& g, const bondevents::BondEventGrid<T>& grid,
                        const CallableBondModel<T>& model, WorkMeter& meter) {
    std::vector<double> plain(g.n);
    for (std::size_t i = 0; i < g.n; ++i) plain[i] = scalar::value(g.variances[i]);
    const double half_width = -scalar::value(g.x0);
    return check_resolution(plain, value_log_ranges(grid, model.parameters.alpha, g.dt, half_width), half_width, g.N,
                            largest_sigma(model.parameters.pieces), model.parameters.alpha, meter);
}

// The grid's steps in both directions without the spread: a bond rolled back, and state prices carried forward
// by the transpose of a backward step (discount, scatter to where the interpolation reads, convolve).
template <class T>
class GridSteps {
public:
    GridSteps(detail::StateGrid<T>& g, WorkMeter& meter)
        : g_(g), meter_(meter), per_step_(g.N * static_cast<std::size_t>(std::bit_width(g.N))), reads_(g.N),
          scatter_(g.N), w_(g.N) {
        for (std::size_t k = 0; k < g.N; ++k) reads_[k] = read_at(T(g.decay * g.nodes[k]));
    }

    // The state prices of step 0 on the nodes (zero on entry): one where the root's state reads.
    void root(std::vector<T>& prices) const {
        const Read root = read_at(T{});
        if (root.mode == 0) prices.front() = constant<T>(1.0);
        else if (root.mode == 1) prices.back() = constant<T>(1.0);
        else {
            prices[root.lower] = 1.0 - root.weight;
            prices[root.lower + 1] = root.weight;
        }
    }

    // State prices (or amounts weighted by them) of step i carried to step i + 1; `to` may be `from`.
    Status forward(std::size_t i, const std::vector<T>& from, std::vector<T>& to) {
        if (meter_.stop_after(per_step_)) return utils::cancellation::cancelled();
        std::fill(scatter_.begin(), scatter_.end(), T{});
        for (std::size_t k = 0; k < g_.N; ++k) {
            const T d = from[k] * g_.discount(i, k);
            const Read& r = reads_[k];
            if (r.mode == 0) scatter_.front() += d;
            else if (r.mode == 1) scatter_.back() += d;
            else {
                scatter_[r.lower] += (1.0 - r.weight) * d;
                scatter_[r.lower + 1] += r.weight * d;
            }
        }
        return g_.convolve(i, scatter_, to);
    }

    // One paid at step `from`, rolled back to step `to`: its value on each node there. `inputs`, when given,
    // gets each step's values before it, by step less `to`.
    Status roll(std::size_t from, std::size_t to, std::vector<T>& values,
                std::vector<std::vector<T>>* inputs = nullptr) {
        std::fill(values.begin(), values.end(), constant<T>(1.0));
        if (inputs) inputs->assign(from - to, {});
        for (std::size_t r = from; r-- > to;) {
            if (meter_.stop_after(per_step_)) return utils::cancellation::cancelled();
            if (inputs) (*inputs)[r - to] = values;
            MV_CHECK(roll_step(r, values));
        }
        return {};
    }

    // Values at step r + 1 rolled back over step r, in place.
    Status roll_step(std::size_t r, std::vector<T>& values) {
        MV_CHECK(g_.convolve(r, values, w_));
        for (std::size_t k = 0; k < g_.N; ++k)
            values[k] = interpolate_uniform(w_, g_.x0, g_.dx, T(g_.decay * g_.nodes[k])) * g_.discount(r, k);
        return {};
    }

private:
    // Where a mean-reverted state falls between nodes, as interpolate_uniform reads it.
    struct Read {
        std::size_t lower = 0;
        T weight{};              // on lower + 1
        unsigned char mode = 2;  // 0 the first node, 1 the last, 2 between lower and lower + 1
    };
    Read read_at(const T& x) const {
        Read r;
        const T u = (x - g_.x0) / g_.dx;
        const double uv = scalar::value(u);
        if (uv <= 0.0) {
            r.mode = 0;
        } else if (uv >= static_cast<double>(g_.N - 1)) {
            r.mode = 1;
        } else {
            r.lower = static_cast<std::size_t>(std::floor(uv));
            r.weight = u - static_cast<double>(r.lower);
        }
        return r;
    }

    detail::StateGrid<T>& g_;
    WorkMeter& meter_;
    std::size_t per_step_;
    std::vector<Read> reads_;
    std::vector<T> scatter_, w_;
};

// What the held amounts were made from, kept for their reverse sweep: the state prices of every step to the last
// held payment and, per held coupon, its rate bond's roll-back (each step's input, and the bond at the fixing
// step), its weighted amounts on each step from fixing to payment, and the states whose amounts bound the rest.
struct HoldTrace {
    struct Coupon {
        std::vector<std::vector<double>> rolled, weighted;
        std::vector<double> bond;
        std::size_t lowest = 0, highest = 0;  // the states whose amounts are the least and the greatest
        double lo = 0.0, hi = 0.0;            // those amounts
    };
    std::size_t reach = 0;
    std::vector<std::vector<double>> prices;
    std::vector<Coupon> coupons;  // by coupon; empty for those not held
};

// The held coupons' amounts on the states of their call and payment steps: the coupon's amount on each state of
// its fixing step, carried forward with the state prices (the transpose of a backward step: discount, scatter to
// where the interpolation reads, convolve), over the state prices. `trace` (plain numbers only) keeps what the
// reverse sweep reads.
template <class T>
Status hold_amounts(detail::StateGrid<T>& g, bondevents::BondEventGrid<T>& grid, WorkMeter& meter,
                    HoldTrace* trace = nullptr) {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, Dual>);
    constexpr bool plain = std::is_same_v<T, double>;
    auto& coupons = grid.index_coupons;
    std::size_t reach = 0;
    for (const auto& c : coupons)
        if (c.held) reach = std::max<std::size_t>(reach, c.payment_step);
    if (reach == 0) return {};
    const std::size_t N = g.N;
    {
        double need = static_cast<double>(N) * static_cast<double>(2 * reach + 2) * sizeof(T);
        if (std::is_same_v<T, Dual> && ad::tape::is_recording())
            need += static_cast<double>(N) * static_cast<double>(2 * reach) * kTapeBytesPerNodeStep;
        MV_CHECK(utils::memorybudget::check(need, grid_text(N, g.n)));
    }
    GridSteps<T> steps(g, meter);
    std::vector<std::vector<T>> prices(reach + 1, std::vector<T>(N, T{}));
    steps.root(prices[0]);
    for (std::size_t i = 0; i < reach; ++i) MV_CHECK(steps.forward(i, prices[i], prices[i + 1]));
    if constexpr (plain) {
        if (trace) trace->coupons.assign(coupons.size(), {});
    }
    std::vector<T> bond(N), weighted(N), next(N);
    for (std::size_t ci = 0; ci < coupons.size(); ++ci) {
        auto& c = coupons[ci];
        if (!c.held) continue;
        HoldTrace::Coupon* kept = nullptr;
        if constexpr (plain) kept = trace ? &trace->coupons[ci] : nullptr;
        const std::size_t f = c.fixing_step;
        if constexpr (plain) {
            MV_CHECK(steps.roll(c.end_step, f, bond, kept ? &kept->rolled : nullptr));
        } else {
            MV_CHECK(steps.roll(c.end_step, f, bond));
        }
        T lo{}, hi{};
        std::size_t lowest = 0, highest = 0;
        for (std::size_t k = 0; k < N; ++k) {
            MV_TRY(T amount, bondevents::index_coupon_amount(c, bond[k]));
            if (k == 0 || scalar::value(amount) < scalar::value(lo)) lo = amount, lowest = k;
            if (k == 0 || scalar::value(amount) > scalar::value(hi)) hi = amount, highest = k;
            weighted[k] = amount * prices[f][k];
        }
        if constexpr (plain) {
            if (kept) {
                kept->bond = bond;
                kept->lowest = lowest;
                kept->highest = highest;
                kept->lo = lo;
                kept->hi = hi;
                kept->weighted.assign(1, weighted);
            }
        }
        c.held_amounts.assign(c.payment_step - f, {});
        for (std::size_t i = f; i < c.payment_step; ++i) {
            MV_CHECK(steps.forward(i, weighted, next));
            std::swap(weighted, next);
            if constexpr (plain) {
                if (kept) kept->weighted.push_back(weighted);
            }
            if (!bondevents::holds_on(c, grid.exercise, i + 1)) continue;
            auto& held = c.held_amounts[i - f];
            held.resize(N);
            for (std::size_t k = 0; k < N; ++k)
                held[k] = bondevents::held_amount(weighted[k], prices[i + 1][k], lo, hi, c.amount);
        }
    }
    if constexpr (plain) {
        if (trace) {
            trace->reach = reach;
            trace->prices = std::move(prices);
        }
    }
    return {};
}

}  // namespace

namespace {
struct FourierPlan;
std::size_t variance_runs(const std::vector<double>& variances);
double plan_bytes(std::size_t n, std::size_t N, std::size_t runs);
Result<std::unique_ptr<FourierPlan>> plan_from(bondevents::BondEventGrid<double> grid, std::vector<double> variances,
                                               const std::vector<double>& factors, double alpha, double sigma,
                                               const FourierGridConfiguration& fourier);
}  // namespace

// What the node-by-node recording of a bond with coupons the model fixes takes: each step the grid carries on
// the tape, times the points. The roll-back carries the value on every step and, beside it, each coupon's rate
// bond from its end step and its payment bond from its payment step back to its fixing step; held coupons add
// the state prices carried forward to the last payment and, per coupon, its rate bond rolled back and its
// amounts carried forward over its period. Each node of such a step takes about 704 bytes of tape per level of
// its two transforms and 768 for the rest (measured at 128 and 256 points, with the sweep's adjoints).
template <class T>
double recorded_index_bytes(const bondevents::BondEventGrid<T>& grid, std::size_t points) {
    double node_steps = static_cast<double>(grid.steps);
    std::uint64_t reach = 0;
    for (const auto& c : grid.index_coupons) {
        const double period = static_cast<double>(c.end_step - c.fixing_step);
        const double paid = c.payment_step > c.fixing_step ? static_cast<double>(c.payment_step - c.fixing_step) : 0.0;
        node_steps += period + paid;
        if (c.held) reach = std::max(reach, c.payment_step);
    }
    node_steps += static_cast<double>(reach);
    const double per_node_step = 768.0 + 704.0 * static_cast<double>(std::bit_width(points) - 1);
    return node_steps * static_cast<double>(points) * per_node_step;
}

template <class T>
Result<T> backward_fourier_value(const CallableBondModel<T>& model, const FourierGridConfiguration& fourier,
                                 const BondValuationContext<T>& context, const T& spread) {
    MV_TRY(auto grid, checked_grid(model, fourier, context));
    MV_CHECK(bondevents::place_index_coupons(grid, context.leg, context.discount_curve, context.settlement_date,
                                             model.time_grid));
    MV_TRY(auto g, detail::state_grid(model, fourier, grid, context.discount_curve, !grid.index_coupons.empty()));
    const std::size_t n = g.n, N = g.N;
    const double dt = g.dt, decay = g.decay;
    const T& dx = g.dx;
    const T& x0 = g.x0;
    const auto& nodes = g.nodes;
    const auto& shifts = g.shifts;
    std::vector<T> values(N, grid.cashflows[n]), w(N);
    auto convolve = [&g](std::size_t r, const std::vector<T>& next, std::vector<T>& out) -> Status {
        return g.convolve(r, next, out);
    };
    WorkMeter meter;
    MV_CHECK(check_state_grid(g, grid, model, meter));
    if (!grid.index_coupons.empty()) {
        if (std::is_same_v<T, Dual> && ad::tape::is_recording())
            MV_CHECK(utils::memorybudget::check(recorded_index_bytes(grid, N), grid_text(N, n)));
        MV_CHECK(hold_amounts(g, grid, meter));
        MV_TRY(T v, index_evolution(grid, g, spread, meter));
        return v;
    }
    {
        // The plan's estimate of the grid's error, on plain numbers as the other roads run it.
        bondevents::BondEventGrid<double> plain{{}, grid.exercise, grid.maturity, grid.steps, {}};
        for (const auto& c : grid.cashflows) plain.cashflows.push_back(scalar::value(c));
        std::vector<double> plain_v(n);
        for (std::size_t i = 0; i < n; ++i) plain_v[i] = scalar::value(g.variances[i]);
        MV_CHECK(utils::memorybudget::check(plan_bytes(n, N, variance_runs(plain_v)), grid_text(N, n)));
        MV_TRY(auto plan, plan_from(std::move(plain), std::move(plain_v), g.factors, model.parameters.alpha,
                                    largest_sigma(model.parameters.pieces), fourier));
    }
    for (std::size_t r = n; r-- > 0;) {
        if (meter.stop_after(N * static_cast<std::size_t>(std::bit_width(N)))) return utils::cancellation::cancelled();
        MV_CHECK(convolve(r, values, w));
        for (std::size_t k = 0; k < N; ++k) {
            const T continuation = interpolate_uniform(w, x0, dx, T(decay * nodes[k]));
            T v = continuation * scalar::exp(T(-(shifts[r] + nodes[k] + spread) * dt));
            if (const auto& c = grid.exercise[r]; c && (*c < scalar::value(v) || std::isnan(scalar::value(v))))
                v = constant<T>(*c);
            values[k] = v + grid.cashflows[r];
        }
    }
    T value = interpolate_uniform(values, x0, dx, T{});
    MV_CHECK(check_bounded(scalar::value(value), grid, g.factors, dt, scalar::value(spread), N,
                           -scalar::value(x0), largest_sigma(model.parameters.pieces), model.parameters.alpha));
    return value;
}

template <class T>
Result<std::vector<ResolvedCashflow<T>>> expected_cashflows(const CallableBondModel<T>& model,
                                                                    const FourierGridConfiguration& fourier,
                                                                    const BondValuationContext<T>& context) {
    MV_TRY(auto grid, bondevents::option_coupon_grid(context, model.time_grid, bondevents::GridLayout::Uniform));
    if (grid.index_coupons.empty()) return context.cashflows;
    MV_CHECK(fourier.validate());
    if (grid.steps > std::numeric_limits<std::uint32_t>::max())
        return MVError::invalid_value("Fourier time-step count exceeds u32");
    MV_CHECK(callablebond::check_time_steps(grid.steps, model.time_grid));
    MV_TRY(auto g, detail::state_grid(model, fourier, grid, context.discount_curve, true));
    const std::size_t n = g.n, N = g.N;
    const auto& coupons = grid.index_coupons;
    WorkMeter meter;
    // A coupon's value at the root is its amount times its payment bond carried back by the state prices, so it
    // spans what a discount bond from its payment step does; the last coupon's reaches furthest.
    MV_CHECK(check_state_grid(g, grid, model, meter));
    if (std::is_same_v<T, Dual> && ad::tape::is_recording()) {
        // The state prices step over every step and each coupon's bonds over its period: several times the one
        // backward sweep the grid's own check counted.
        double node_steps = static_cast<double>(n);
        for (const auto& c : coupons) {
            node_steps += static_cast<double>(c.end_step - c.fixing_step);
            if (c.payment_step > c.fixing_step && c.payment_step != c.end_step)
                node_steps += static_cast<double>(c.payment_step - c.fixing_step);
        }
        MV_CHECK(utils::memorybudget::check(static_cast<double>(N) * node_steps * kTapeBytesPerCouponNodeStep,
                                            grid_text(N, n)));
    }
    GridSteps<T> steps(g, meter);
    std::vector<T> bond(N), pay(N);
    // State prices of step i on the nodes: the value today of one paid on each.
    std::vector<T> prices(N, T{});
    steps.root(prices);
    std::vector<T> out(coupons.size());
    std::size_t c = 0;
    for (std::size_t i = 0; i < n && c < coupons.size(); ++i) {
        for (; c < coupons.size() && coupons[c].fixing_step == i; ++c) {
            const auto& coupon = coupons[c];
            MV_CHECK(steps.roll(coupon.end_step, i, bond));
            const bool paid_later = coupon.payment_step > i;
            if (paid_later && coupon.payment_step != coupon.end_step)
                MV_CHECK(steps.roll(coupon.payment_step, i, pay));
            const std::vector<T>& to_payment = coupon.payment_step == coupon.end_step ? bond : pay;
            // The coupon's value over the grid's own bond to its payment step: its expected amount there.
            T value{}, weight{};
            for (std::size_t k = 0; k < N; ++k) {
                MV_TRY(T amount, bondevents::index_coupon_amount(coupon, bond[k]));
                const T paid = paid_later ? to_payment[k] : constant<T>(1.0);
                value += prices[k] * amount * paid;
                weight += prices[k] * paid;
            }
            out[c] = value / weight;
        }
        if (c == coupons.size() || i + 1 == n) break;
        MV_CHECK(steps.forward(i, prices, prices));
    }
    if (c != coupons.size()) return MVError::unexpected("Option coupon fixing beyond the state grid");
    return bondevents::with_expected_amounts(context.cashflows, coupons, out);
}

namespace {

// A bond without calls at a spread: its cashflows discounted, the option-embedded coupons the model fixes at
// their expected amounts.
template <class T>
Result<T> expected_value(const CallableBondModel<T>& model, const FourierGridConfiguration& fourier,
                         const BondValuationContext<T>& context, const T& spread) {
    return out_of_memory_as_error(fourier.points, [&]() -> Result<T> {
        MV_TRY(auto cashflows, expected_cashflows(model, fourier, context));
        const BondValuationContext<T> expected{context.discount_curve, cashflows,     context.leg,
                                               context.call_schedule,  context.units, context.settlement_date,
                                               context.spread_day_counter};
        return bondanalytics::discounted_value(expected, spread);
    });
}

}  // namespace

namespace {

// Radix-2 transforms of one length with the bit-reversal swaps and the twiddle factors made once. The
// numbers are fft_core's: its factor at level len and index k, cos(±2π/len · k), is the full length's at
// index k·N/len, since both angles are the same product scaled by a power of two. Every loop counts its
// work on the caller's meter; a stopped one returns false, its output unfinished.
class Transform {
public:
    bool build(std::size_t n, WorkMeter& meter) {
        n_ = n;
        unsigned bits = 0;
        while ((std::size_t{1} << bits) < n) ++bits;
        const bool reversed = meter.each(n, [&](std::size_t i) {
            std::size_t j = 0;
            for (unsigned b = 0; b < bits; ++b)
                if (i & (std::size_t{1} << b)) j |= std::size_t{1} << (bits - 1 - b);
            if (i < j) swaps_.emplace_back(i, j);
        });
        if (!reversed) return false;
        constexpr double kTwoPi = 6.283185307179586;
        const double forward = -kTwoPi / static_cast<double>(n), inverse = kTwoPi / static_cast<double>(n);
        return meter.each(n / 2, [&](std::size_t k) {
            const double x = static_cast<double>(k);
            cos_f_.push_back(std::cos(forward * x));
            sin_f_.push_back(std::sin(forward * x));
            cos_i_.push_back(std::cos(inverse * x));
            sin_i_.push_back(std::sin(inverse * x));
        });
    }

    bool forward(std::vector<Complex<double>>& a, WorkMeter& meter) const { return run(a, cos_f_, sin_f_, meter); }
    // Scaled by 1/n, as ifft.
    bool inverse(std::vector<Complex<double>>& a, WorkMeter& meter) const {
        if (!run(a, cos_i_, sin_i_, meter)) return false;
        const double scale = 1.0 / static_cast<double>(n_);
        return meter.each(n_, [&](std::size_t k) {
            a[k].re *= scale;
            a[k].im *= scale;
        });
    }

private:
    // The butterflies of one level touch disjoint pairs, so they are counted in blocks of kBlock in any
    // grouping without changing a bit: several short blocks of len together, or a long one in pieces.
    bool run(std::vector<Complex<double>>& a, const std::vector<double>& cs, const std::vector<double>& sn,
             WorkMeter& meter) const {
        if (!meter.each(swaps_.size(), [&](std::size_t i) { std::swap(a[swaps_[i].first], a[swaps_[i].second]); }))
            return false;
        for (std::size_t len = 2; len <= n_; len <<= 1) {
            const std::size_t half = len / 2, stride = n_ / len;
            auto butterflies = [&](std::size_t s, std::size_t from, std::size_t to) {
                for (std::size_t k = from; k < to; ++k) {
                    const double wr = cs[k * stride], wi = sn[k * stride];
                    const Complex<double>& b = a[s + k + half];
                    const double p1 = wr * b.re, p2 = wi * b.im, p3 = wi * b.re, p4 = wr * b.im;
                    const double tr = p1 - p2, ti = p3 + p4;
                    const Complex<double> u = a[s + k];
                    a[s + k] = {u.re + tr, u.im + ti};
                    a[s + k + half] = {u.re - tr, u.im - ti};
                }
            };
            if (half >= kBlock) {
                for (std::size_t s = 0; s < n_; s += len)
                    for (std::size_t from = 0; from < half; from += kBlock) {
                        const std::size_t to = std::min(half, from + kBlock);
                        butterflies(s, from, to);
                        if (meter.stop_after(to - from)) return false;
                    }
            } else {
                const std::size_t span = len * (kBlock / half);  // whole blocks of len per count
                for (std::size_t first = 0; first < n_; first += span) {
                    const std::size_t last = std::min(n_, first + span);
                    for (std::size_t s = first; s < last; s += len) butterflies(s, 0, half);
                    if (meter.stop_after((last - first) / 2)) return false;
                }
            }
        }
        return true;
    }

    std::size_t n_ = 0;
    std::vector<std::pair<std::size_t, std::size_t>> swaps_;
    std::vector<double> cos_f_, sin_f_, cos_i_, sin_i_;
};

// What a valuation does not owe to the spread: the event grid, the state grid, the shifts, the step
// kernels, the discounts and where each node's mean-reverted state falls between nodes. Built once, it
// serves every spread of a root search; at spread 0 its numbers are backward_fourier_value's exactly.
struct FourierPlan {
    bondevents::BondEventGrid<double> grid;
    std::size_t n = 0, N = 0;
    double dt = 0.0, decay = 1.0, half_width = 0.0, dx = 0.0;
    std::vector<double> variances, shifts, nodes;
    // e^(−V ωₘ²/2), one row of N per run of equal step variances (a constant sigma has one), and each step's row.
    std::vector<double> kernel;
    std::vector<std::size_t> kernel_row;
    std::vector<double> m2;      // m′², the squared signed frequency index
    double omega_unit = 0.0;
    // n × N: each node's discount over its step without the spread, e^(−(φᵢ + x_k)·Δt); a spread s scales
    // them by e^(−s·Δt), exactly 1 at s = 0.
    std::vector<double> discounts;
    // The interpolation at decay × x_k: 0 holds the first value, 1 the last, 2 reads between lower and lower + 1.
    std::vector<unsigned char> mode;
    std::vector<std::size_t> lower;
    std::vector<double> weight;
    Transform transform;
    // Scratch of the roll-back, reused across spreads.
    std::vector<double> values, w;
    std::vector<Complex<double>> buffer;
    // Counts the work of every valuation on the plan.
    WorkMeter meter;
    // What a value is checked against: the discount factors at the step ends, and what the message names.
    std::vector<double> factors;
    double sigma = 0.0, alpha = 0.0;

    explicit FourierPlan(std::size_t points) : N(points) {}
};

// The runs of equal step variances: the plan's kernel rows.
std::size_t variance_runs(const std::vector<double>& variances) {
    std::size_t runs = 0;
    for (std::size_t r = 0; r < variances.size(); ++r) runs += r == 0 || variances[r] != variances[r - 1];
    return runs;
}

// The bytes of a plan: the discounts of every node on every step, a kernel row per run of variances, and the
// lists over the grid (nodes, interpolation, scratch, the transform's swaps and twiddle factors).
double plan_bytes(std::size_t n, std::size_t N, std::size_t runs) {
    return static_cast<double>(N) * (8.0 * static_cast<double>(n) + 8.0 * static_cast<double>(runs) + 128.0);
}

// The bytes the adjoint keeps beside its plan: every step's values, spectra and calls.
double adjoint_bytes(std::size_t n, std::size_t N) {
    return static_cast<double>(N) * (25.0 * static_cast<double>(n) + 8.0 + 32.0);
}

// One step of the evolution: the values at the step's end to those at its start, before the calls. The
// values' spectrum is copied to `keep` when given. False when stopped.
bool convolve(FourierPlan& p, std::size_t r, const std::vector<double>& next, Complex<double>* keep = nullptr);
double continuation_at(const FourierPlan& p, std::size_t k);

// The grid's error on the bond, estimated beside a roll-back at spread 0 with the calls. Reading the
// mean-reverted state between nodes, at a fraction w past a node, takes the line through the two nodes for the
// curve: it misses by w(1 − w)/2 times the values' second difference there, upward where they bend up (a bond
// is convex in the rate, so without calls the error is of one sign and falls as the spacing). Each step's miss is
// carried back to the root as the values are (discounted, convolved, read at the mean-reverted state) and is
// dropped where a call binds, whose value the grid holds exactly. Relative to the sum of the discounted sizes of
// the bond's cashflows. Leaves the plan's scratch as any roll-back does.
Result<double> estimated_error(FourierPlan& p) {
    const std::size_t n = p.n, N = p.N;
    std::vector<double> error(N, 0.0), carried(N);
    std::fill(p.values.begin(), p.values.end(), p.grid.cashflows[n]);
    const auto curvature = [&p, N](std::size_t m) {
        const std::size_t c = std::clamp<std::size_t>(m, 1, N - 2);
        return p.w[c - 1] - 2.0 * p.w[c] + p.w[c + 1];
    };
    const auto carried_at = [&](std::size_t k) {
        switch (p.mode[k]) {
            case 0: return carried.front();
            case 1: return carried.back();
            default: return (1.0 - p.weight[k]) * carried[p.lower[k]] + p.weight[k] * carried[p.lower[k] + 1];
        }
    };
    for (std::size_t r = n; r-- > 0;) {
        // The values and the error in one transform, as its real and imaginary parts: the kernel is real and
        // even, so neither reaches the other.
        for (std::size_t k = 0; k < N; ++k) p.buffer[k] = {p.values[k], error[k]};
        if (!p.transform.forward(p.buffer, p.meter)) return utils::cancellation::cancelled();
        const double* g = p.kernel.data() + p.kernel_row[r] * N;
        for (std::size_t m = 0; m < N; ++m) {
            p.buffer[m].re *= g[m];
            p.buffer[m].im *= g[m];
        }
        if (!p.transform.inverse(p.buffer, p.meter)) return utils::cancellation::cancelled();
        for (std::size_t k = 0; k < N; ++k) p.w[k] = p.buffer[k].re, carried[k] = p.buffer[k].im;
        const auto& call = p.grid.exercise[r];
        const double* discounts = p.discounts.data() + r * N;
        const double cashflow = p.grid.cashflows[r];
        const bool rolled = p.meter.each(N, [&](std::size_t k) {
            double v = continuation_at(p, k) * discounts[k];
            const bool called = call && (*call < v || std::isnan(v));
            if (called) v = *call;
            p.values[k] = v + cashflow;
            const double w = p.weight[k];
            const double local =
                p.mode[k] == 2 ? 0.25 * w * (1.0 - w) * (curvature(p.lower[k]) + curvature(p.lower[k] + 1)) : 0.0;
            error[k] = called ? 0.0 : (carried_at(k) + local) * discounts[k];
        });
        if (!rolled) return utils::cancellation::cancelled();
    }
    double size = 0.0;
    for (std::size_t r = 0; r <= n; ++r) size += std::fabs(p.grid.cashflows[r]) * (r == 0 ? 1.0 : p.factors[r - 1]);
    if (!(size > 0.0)) return 0.0;
    return interpolate_uniform(error, -p.half_width, p.dx, 0.0) / size;
}

// Refuses a plan whose estimated error exceeds kGridAccuracy, naming the points that hold the bond within it:
// the error falls as the node spacing, so in proportion to the points, with a margin.
Status check_grid_error(FourierPlan& p) {
    MV_TRY(const double error, estimated_error(p));
    // Not a number only from inputs that are not, which the valuation itself refuses.
    if (!(std::fabs(error) > kGridAccuracy)) return {};
    double wanted = static_cast<double>(p.N) * 1.5 * std::fabs(error) / kGridAccuracy;
    std::uint64_t points = p.N;
    while (static_cast<double>(points) < wanted && points < (std::uint64_t{1} << 40)) points *= 2;
    return MVError::invalid_value(format(
        "Backward Fourier evolution on its grid of {} points over +/-{} at sigma {} and mean reversion {} values the "
        "bond to about {} of its discounted cashflows, beyond the {} it holds to; a grid of {} points (fourier_grid "
        "points), fewer standard deviations or the tree engine value it",
        p.N, utils::fmt::debug(p.half_width), utils::fmt::display(p.sigma), utils::fmt::display(p.alpha),
        percent(error), percent(kGridAccuracy), points));
}

// The plan from the event grid, the step variances and the curve's discount factors at the step ends.
Result<std::unique_ptr<FourierPlan>> plan_from(bondevents::BondEventGrid<double> grid, std::vector<double> variances,
                                               const std::vector<double>& factors, double alpha, double sigma,
                                               const FourierGridConfiguration& fourier) {
    auto plan = std::make_unique<FourierPlan>(static_cast<std::size_t>(fourier.points));
    FourierPlan& p = *plan;
    p.factors = factors;
    p.sigma = sigma;
    p.alpha = alpha;
    WorkMeter& meter = p.meter;
    const auto stopped = [] { return utils::cancellation::cancelled(); };
    if (!p.transform.build(p.N, meter)) return stopped();
    p.grid = std::move(grid);
    p.variances = std::move(variances);
    p.n = p.grid.steps;
    const std::size_t n = p.n, N = p.N;
    p.dt = p.grid.maturity / static_cast<double>(n);
    const double dt = p.dt;
    p.decay = std::exp(-alpha * dt);
    p.half_width = fourier_half_width(p.variances, p.decay, fourier.standard_deviations);
    MV_CHECK(check_resolution(p.variances, value_log_ranges(p.grid, alpha, dt, p.half_width), p.half_width, N, sigma,
                              alpha, meter));
    p.dx = 2.0 * p.half_width / static_cast<double>(N);
    const double x0 = -p.half_width;

    p.shifts.resize(n);
    double q = 0.0, c = 0.0, x = 0.0, phi_prev = 0.0;
    const bool shifted = meter.each(n, [&](std::size_t i) {
        const double q_next = q + 2.0 * dt * c + dt * dt * x;
        const double c_next = p.decay * (c + dt * x);
        const double x_next = p.decay * p.decay * x + p.variances[i];
        q = q_next, c = c_next, x = x_next;
        const double phi = 0.5 * q - std::log(factors[i]);
        p.shifts[i] = (phi - phi_prev) / dt;
        phi_prev = phi;
    });
    if (!shifted) return stopped();

    p.nodes.resize(N);
    p.mode.resize(N);
    p.lower.assign(N, 0);
    p.weight.assign(N, 0.0);
    const bool placed = meter.each(N, [&](std::size_t k) {
        p.nodes[k] = x0 + static_cast<double>(k) * p.dx;
        const double u = (p.decay * p.nodes[k] - x0) / p.dx;
        if (u <= 0.0) {
            p.mode[k] = 0;
        } else if (u >= static_cast<double>(N - 1)) {
            p.mode[k] = 1;
        } else {
            p.mode[k] = 2;
            p.lower[k] = static_cast<std::size_t>(std::floor(u));
            p.weight[k] = u - static_cast<double>(p.lower[k]);
        }
    });
    if (!placed) return stopped();
    const double omega_unit = 2.0 * std::numbers::pi / (static_cast<double>(N) * p.dx);
    p.m2.resize(N);
    p.kernel_row.resize(n);
    std::vector<double> distinct;  // one per run of equal variances
    for (std::size_t r = 0; r < n; ++r) {
        if (distinct.empty() || distinct.back() != p.variances[r]) distinct.push_back(p.variances[r]);
        p.kernel_row[r] = distinct.size() - 1;
    }
    p.kernel.resize(distinct.size() * N);
    for (std::size_t m = 0; m < N; ++m) {
        const double mm = m <= N / 2 ? static_cast<double>(m) : static_cast<double>(m) - static_cast<double>(N);
        p.m2[m] = mm * mm;
        const double omega = mm * omega_unit;
        for (std::size_t v = 0; v < distinct.size(); ++v) p.kernel[v * N + m] = std::exp(-0.5 * distinct[v] * omega * omega);
        if (meter.stop_after(distinct.size())) return stopped();
    }
    p.omega_unit = omega_unit;
    p.discounts.resize(n * N);
    for (std::size_t r = 0; r < n; ++r) {
        double* row = p.discounts.data() + r * N;
        const double shift = p.shifts[r];
        if (!meter.each(N, [&](std::size_t k) { row[k] = std::exp(-(shift + p.nodes[k]) * dt); })) return stopped();
    }
    p.values.resize(N);
    p.w.resize(N);
    p.buffer.resize(N);
    MV_CHECK(check_grid_error(p));
    return plan;
}

Result<std::unique_ptr<FourierPlan>> make_plan(const CallableBondModel<double>& model,
                                               const FourierGridConfiguration& fourier,
                                               const BondValuationContext<double>& context) {
    MV_TRY(auto grid, checked_grid(model, fourier, context));
    const std::size_t n = grid.steps;
    const double dt = grid.maturity / static_cast<double>(n);
    if (model.parameters.pieces.empty()) return MVError::value_not_set("Resolved Hull-White sigma schedule");
    MV_TRY(auto variances, models::hullwhite::parameters::transition_variances(model.parameters.pieces,
                                                                              model.parameters.alpha, dt, n));
    const auto N = static_cast<std::size_t>(fourier.points);
    MV_CHECK(utils::memorybudget::check(plan_bytes(n, N, variance_runs(variances)), grid_text(N, n)));
    std::vector<double> factors(n);
    const auto curve = callablebond::grid_curve(context.discount_curve, model.time_grid);
    WorkMeter meter;
    for (std::size_t i = 0; i < n; ++i) {
        MV_TRY(factors[i], curve.discount_factor_from_time(static_cast<double>(i + 1) * dt));
        if (!(factors[i] > 0.0))
            return MVError::invalid_value("Backward Fourier evolution requires positive discount factors");
        if (meter.stop_after(16)) return utils::cancellation::cancelled();
    }
    return plan_from(std::move(grid), std::move(variances), factors, model.parameters.alpha,
                     largest_sigma(model.parameters.pieces), fourier);
}

bool convolve(FourierPlan& p, std::size_t r, const std::vector<double>& next, Complex<double>* keep) {
    const std::size_t N = p.N;
    for (std::size_t k = 0; k < N; ++k) p.buffer[k] = {next[k], 0.0};
    if (!p.transform.forward(p.buffer, p.meter)) return false;
    if (keep) std::copy(p.buffer.begin(), p.buffer.end(), keep);
    const double* g = p.kernel.data() + p.kernel_row[r] * N;
    for (std::size_t m = 0; m < N; ++m) {
        p.buffer[m].re = p.buffer[m].re * g[m];
        p.buffer[m].im = p.buffer[m].im * g[m];
    }
    if (!p.transform.inverse(p.buffer, p.meter)) return false;
    for (std::size_t k = 0; k < N; ++k) p.w[k] = p.buffer[k].re;
    return !p.meter.stop_after(3 * N);
}

double continuation_at(const FourierPlan& p, std::size_t k) {
    switch (p.mode[k]) {
        case 0: return p.w.front();
        case 1: return p.w.back();
        default: {
            const double w = p.weight[k];
            return (1.0 - w) * p.w[p.lower[k]] + w * p.w[p.lower[k] + 1];
        }
    }
}

Result<double> roll_back(FourierPlan& p, double spread) {
    const std::size_t n = p.n, N = p.N;
    const double spread_discount = std::exp(-spread * p.dt);
    std::fill(p.values.begin(), p.values.end(), p.grid.cashflows[n]);
    for (std::size_t r = n; r-- > 0;) {
        if (!convolve(p, r, p.values)) return utils::cancellation::cancelled();
        const auto& call = p.grid.exercise[r];
        const double* discounts = p.discounts.data() + r * N;
        const double cashflow = p.grid.cashflows[r];
        const bool rolled = p.meter.each(N, [&](std::size_t k) {
            double v = continuation_at(p, k) * (discounts[k] * spread_discount);
            if (call && (*call < v || std::isnan(v))) v = *call;
            p.values[k] = v + cashflow;
        });
        if (!rolled) return utils::cancellation::cancelled();
    }
    const double value = interpolate_uniform(p.values, -p.half_width, p.dx, 0.0);
    MV_CHECK(check_bounded(value, p.grid, p.factors, p.dt, spread, N, p.half_width, p.sigma, p.alpha));
    return value;
}

// The plain value with its partials to the discount factors at the step ends, the step variances, the
// spread and the grid's cashflows: the roll-back run with its states kept, then swept back.
struct FourierAdjoint {
    double value = 0.0;
    std::vector<double> d_discount_factors, d_variances, d_cashflows;
    double d_spread = 0.0;
};

Result<FourierAdjoint> fourier_adjoint(FourierPlan& p, const std::vector<double>& factors,
                                       const FourierGridConfiguration& fourier, double spread) {
    const std::size_t n = p.n, N = p.N;
    const double dt = p.dt, decay = p.decay, L = p.half_width, dx = p.dx, omega_unit = p.omega_unit;
    const auto& grid = p.grid;
    const auto& variances = p.variances;
    WorkMeter& meter = p.meter;
    const auto stopped = [] { return utils::cancellation::cancelled(); };

    // The roll-back, keeping every step's values, their spectra and where the calls bound.
    std::vector<std::vector<double>> values(n + 1);
    std::vector<std::vector<char>> called(n);
    std::vector<Complex<double>> spectra(n * N);
    const double spread_discount = std::exp(-spread * dt);
    values[n].assign(N, grid.cashflows[n]);
    for (std::size_t r = n; r-- > 0;) {
        if (!convolve(p, r, values[r + 1], spectra.data() + r * N)) return stopped();
        values[r].resize(N);
        called[r].assign(N, 0);
        const auto& call = grid.exercise[r];
        const double* discounts = p.discounts.data() + r * N;
        const bool rolled = meter.each(N, [&](std::size_t k) {
            double v = continuation_at(p, k) * (discounts[k] * spread_discount);
            if (call && (*call < v || std::isnan(v))) {
                v = *call;
                called[r][k] = 1;
            }
            values[r][k] = v + grid.cashflows[r];
        });
        if (!rolled) return stopped();
    }
    FourierAdjoint out;
    out.value = interpolate_uniform(values[0], -L, dx, 0.0);
    out.d_discount_factors.assign(n, 0.0);
    out.d_variances.assign(n, 0.0);
    out.d_cashflows.assign(n + 1, 0.0);
    std::vector<double> d_shift(n, 0.0);
    double d_half_width = 0.0;

    // The root reads the middle node (between nodes only by rounding).
    std::vector<double> bar(N, 0.0), w_bar(N);
    {
        const double u = L / dx;
        const auto m = std::min<std::size_t>(static_cast<std::size_t>(std::floor(u)), N - 2);
        const double f = u - static_cast<double>(m);
        bar[m] += 1.0 - f;
        bar[m + 1] += f;
    }
    std::vector<Complex<double>> fb(N);
    for (std::size_t r = 0; r < n; ++r) {
        std::fill(w_bar.begin(), w_bar.end(), 0.0);
        const bool swept = meter.each(N, [&](std::size_t k) {
            if (bar[k] == 0.0) return;
            out.d_cashflows[r] += bar[k];
            if (called[r][k]) return;
            const double disc = p.discounts[r * N + k] * spread_discount;
            const double continuation = (values[r][k] - grid.cashflows[r]) / disc;
            const double e_bar = bar[k] * continuation * disc;
            d_shift[r] -= dt * e_bar;
            out.d_spread -= dt * e_bar;
            // x_k = −L + k·Δx = L·(2k/N − 1)
            d_half_width -= dt * e_bar * (-1.0 + 2.0 * static_cast<double>(k) / static_cast<double>(N));
            const double c_bar = bar[k] * disc;
            switch (p.mode[k]) {
                case 0: w_bar[0] += c_bar; break;
                case 1: w_bar[N - 1] += c_bar; break;
                default:
                    w_bar[p.lower[k]] += (1.0 - p.weight[k]) * c_bar;
                    w_bar[p.lower[k] + 1] += p.weight[k] * c_bar;
            }
        });
        if (!swept) return stopped();
        // W = K v with K a symmetric real convolution: v̄ = K W̄; the kernel's adjoint is Re(F v · conj(F W̄)) / N.
        for (std::size_t k = 0; k < N; ++k) fb[k] = {w_bar[k], 0.0};
        if (!p.transform.forward(fb, meter)) return stopped();
        const Complex<double>* fv = spectra.data() + r * N;
        const double* g_row = p.kernel.data() + p.kernel_row[r] * N;
        for (std::size_t m = 0; m < N; ++m) {
            const double g = g_row[m];
            const double g_bar = (fv[m].re * fb[m].re + fv[m].im * fb[m].im) / static_cast<double>(N);
            // g = exp(−V ω²/2) with ω = π m′ / L.
            const double om2 = p.m2[m] * omega_unit * omega_unit;
            out.d_variances[r] += g_bar * g * (-0.5 * om2);
            d_half_width += g_bar * g * variances[r] * om2 / L;
            fb[m].re *= g;
            fb[m].im *= g;
        }
        if (!p.transform.inverse(fb, meter)) return stopped();
        for (std::size_t k = 0; k < N; ++k) bar[k] = fb[k].re;
        if (meter.stop_after(3 * N)) return stopped();
    }
    for (double b : bar) out.d_cashflows[n] += b;

    // Shifts back to the discount factors and, through the moments, to the variances.
    {
        std::vector<double> d_phi(n + 1, 0.0);  // Φ₁ … Φₙ
        for (std::size_t i = 0; i < n; ++i) {
            d_phi[i + 1] += d_shift[i] / dt;
            if (i > 0) d_phi[i] -= d_shift[i] / dt;
        }
        double qb = 0.0, cb = 0.0, xb = 0.0;
        for (std::size_t i = n; i-- > 0;) {
            if (meter.stop_after(8)) return stopped();
            out.d_discount_factors[i] -= d_phi[i + 1] / factors[i];
            qb += 0.5 * d_phi[i + 1];
            out.d_variances[i] += xb;
            const double nq = qb, nc = 2.0 * dt * qb + decay * cb, nx = dt * dt * qb + decay * dt * cb + decay * decay * xb;
            qb = nq, cb = nc, xb = nx;
        }
    }
    // The half-width back to the variances along the branch that chose it.
    {
        double x_var = 0.0, max_x = 0.0, max_v = 0.0;
        std::size_t at_x = n, at_v = n;
        for (std::size_t i = 0; i < n; ++i) {
            x_var = decay * decay * x_var + variances[i];
            if (x_var > max_x) max_x = x_var, at_x = i;
            if (variances[i] > max_v) max_v = variances[i], at_v = i;
        }
        double chosen = 1e-4;
        int branch = 0;
        if (max_x > 0.0 && fourier.standard_deviations * std::sqrt(max_x) > chosen)
            chosen = fourier.standard_deviations * std::sqrt(max_x), branch = 1;
        if (max_v > 0.0 && 6.0 * std::sqrt(max_v) > chosen) branch = 2;
        if (branch == 1) {
            const double scale = d_half_width * fourier.standard_deviations / (2.0 * std::sqrt(max_x));
            double f = 1.0;
            for (std::size_t j = at_x + 1; j-- > 0;) {
                out.d_variances[j] += scale * f;
                f *= decay * decay;
            }
        } else if (branch == 2) {
            out.d_variances[at_v] += d_half_width * 6.0 / (2.0 * std::sqrt(max_v));
        }
    }
    return out;
}

}  // namespace

namespace {

// A stretch of the thread's tape recorded and swept on its own, above all recorded before it: every number it
// reads from outside enters as a fresh leaf, so its sweep ends within it. Dropped, the mark put back, when done.
class Stretch {
public:
    Stretch() : tape_(ad::tape::thread_tape()), outer_mark_(tape_.mark()) { tape_.set_mark_fwd(); }
    ~Stretch() {
        tape_.rewind_to_mark_fwd();
        tape_.restore_mark_fwd(outer_mark_);
    }
    Stretch(const Stretch&) = delete;
    Stretch& operator=(const Stretch&) = delete;

    // `slot` becomes a leaf of its value; once swept its adjoint is added to `bar` and a constant put back.
    void take(Dual& slot, double& bar) {
        slot = Dual::make(slot.value());
        taken_.push_back({&slot, &bar});
    }
    std::vector<Dual> leaves(const std::vector<double>& values) const {
        std::vector<Dual> out;
        out.reserve(values.size());
        for (double v : values) out.push_back(Dual::make(v));
        return out;
    }
    // What the sweep starts from: the sum of each output times its adjoint.
    void seed(const Dual& out, double bar) {
        if (bar != 0.0 && out.has_node()) seeds_.emplace_back(out.node(), bar);
    }
    Status sweep() {
        auto loss = tape_.begin_node();
        for (const auto& [ref, bar] : seeds_) loss.add(ref, ad::forward::lift<ad::forward::Fwd2>(bar));
        MV_CHECK(tape_.backward_from(tape_.commit_node()));
        for (auto& [slot, bar] : taken_) {
            MV_TRY(const auto a, tape_.adjoint(slot->node()));
            *bar += ad::forward::primal(a);
            *slot = Dual::constant(slot->value());
        }
        taken_.clear();
        return {};
    }
    // After the sweep: the adjoints of `leaves`, added to `bars` (or in place of them).
    Status read(const std::vector<Dual>& leaves, std::vector<double>& bars, bool add) const {
        bars.resize(leaves.size(), 0.0);
        for (std::size_t k = 0; k < leaves.size(); ++k) {
            MV_TRY(const auto a, tape_.adjoint(leaves[k].node()));
            bars[k] = add ? bars[k] + ad::forward::primal(a) : ad::forward::primal(a);
        }
        return {};
    }

private:
    ad::tape::Tape& tape_;
    std::size_t outer_mark_;
    std::vector<std::pair<Dual*, double*>> taken_;
    std::vector<std::pair<ad::node::NodeRef, double>> seeds_;
};

// The adjoints of the state grid's numbers.
struct GridBars {
    std::vector<double> nodes, shifts, variances;
    double x0 = 0.0, dx = 0.0, omega_unit = 0.0;
    GridBars(std::size_t n, std::size_t N) : nodes(N, 0.0), shifts(n, 0.0), variances(n, 0.0) {}
};

// The numbers step r reads from the state grid, as leaves of the stretch.
void take_grid(Stretch& s, detail::StateGrid<Dual>& local, std::size_t r, GridBars& bars) {
    for (std::size_t k = 0; k < local.N; ++k) s.take(local.nodes[k], bars.nodes[k]);
    s.take(local.x0, bars.x0);
    s.take(local.dx, bars.dx);
    s.take(local.omega_unit, bars.omega_unit);
    s.take(local.variances[r], bars.variances[r]);
    s.take(local.shifts[r], bars.shifts[r]);
}

}  // namespace

namespace detail {

struct OffTapeConvolutions {
    struct Done {
        std::size_t r;
        std::vector<Dual> in, out;  // out: fresh leaves holding the plain convolution's values
    };
    StateGrid<double>& plain;  // whose convolution gives the plain run's numbers
    std::vector<Done> done;
    std::vector<double> scratch_in, scratch_out;
};

Status convolve_off_tape(OffTapeConvolutions& off, std::size_t r, const std::vector<Dual>& next, std::vector<Dual>& out) {
    const std::size_t N = next.size();
    off.scratch_in.resize(N);
    off.scratch_out.resize(N);
    for (std::size_t k = 0; k < N; ++k) off.scratch_in[k] = next[k].value();
    MV_CHECK(off.plain.convolve(r, off.scratch_in, off.scratch_out));
    for (std::size_t k = 0; k < N; ++k) out[k] = Dual::make(off.scratch_out[k]);
    off.done.push_back({r, next, out});
    return {};
}

}  // namespace detail

namespace {

// A stretch's convolutions go off the tape while it lives.
class OffTape {
public:
    OffTape(detail::StateGrid<Dual>& local, detail::StateGrid<double>& plain) : local_(local), off_{plain, {}, {}, {}} {
        local_.off_tape = &off_;
    }
    ~OffTape() { local_.off_tape = nullptr; }
    OffTape(const OffTape&) = delete;
    OffTape& operator=(const OffTape&) = delete;
    std::vector<detail::OffTapeConvolutions::Done>& done() { return off_.done; }

    // The sweep of one convolution w = K v: v̄ = K w̄, its kernel being real and even, and the kernel's own
    // adjoint Re(F v · conj(F w̄)) / N to its variance and frequency unit, added to the grid's bars.
    Status adjoint(const detail::OffTapeConvolutions::Done& d, const std::vector<double>& out_bar,
                   std::vector<double>& in_bar, GridBars& bars) {
        auto& g = off_.plain;
        const std::size_t N = g.N;
        spectrum_.resize(N);
        bar_spectrum_.resize(N);
        for (std::size_t k = 0; k < N; ++k) spectrum_[k] = {d.in[k].value(), 0.0}, bar_spectrum_[k] = {out_bar[k], 0.0};
        MV_CHECK(math::fft::fft_core<double>(spectrum_, true));
        MV_CHECK(math::fft::fft_core<double>(bar_spectrum_, true));
        const double unit = g.omega_unit, variance = g.variances[d.r];
        double d_variance = 0.0, d_unit = 0.0;
        for (std::size_t m = 0; m < N; ++m) {
            const double mm = m <= N / 2 ? static_cast<double>(m) : static_cast<double>(m) - static_cast<double>(N);
            const double omega = mm * unit, kernel = std::exp(-0.5 * variance * omega * omega);
            const double g_bar = (spectrum_[m].re * bar_spectrum_[m].re + spectrum_[m].im * bar_spectrum_[m].im) /
                                 static_cast<double>(N);
            d_variance += g_bar * kernel * (-0.5 * omega * omega);
            if (unit != 0.0) d_unit += g_bar * kernel * (-variance * omega * omega / unit);
            bar_spectrum_[m].re *= kernel;
            bar_spectrum_[m].im *= kernel;
        }
        MV_CHECK(math::ifft::ifft<double>(bar_spectrum_));
        in_bar.resize(N);
        for (std::size_t k = 0; k < N; ++k) in_bar[k] = bar_spectrum_[k].re;
        bars.variances[d.r] += d_variance;
        bars.omega_unit += d_unit;
        return {};
    }

private:
    detail::StateGrid<Dual>& local_;
    detail::OffTapeConvolutions off_;
    std::vector<Complex<double>> spectrum_, bar_spectrum_;
};

// A step carried forward ends in its convolution: the adjoints of its outputs pass through it by hand and seed
// the scattered values it convolved, which the tape holds.
Status seed_through_convolution(Stretch& s, OffTape& off, const std::vector<double>& out_bar, GridBars& bars) {
    if (off.done().size() != 1) return MVError::unexpected("Fourier forward step without its one convolution");
    std::vector<double> in_bar;
    MV_CHECK(off.adjoint(off.done()[0], out_bar, in_bar, bars));
    const auto& scattered = off.done()[0].in;
    for (std::size_t k = 0; k < scattered.size(); ++k) s.seed(scattered[k], in_bar[k]);
    return {};
}

detail::StateGrid<double> plain_grid(const detail::StateGrid<Dual>& g) {
    detail::StateGrid<double> p;
    p.n = g.n, p.N = g.N, p.dt = g.dt, p.decay = g.decay, p.factors = g.factors;
    for (const Dual& v : g.variances) p.variances.push_back(v.value());
    for (const Dual& v : g.shifts) p.shifts.push_back(v.value());
    for (const Dual& v : g.nodes) p.nodes.push_back(v.value());
    p.dx = g.dx.value(), p.x0 = g.x0.value(), p.omega_unit = g.omega_unit.value();
    p.buffer.resize(g.N);
    return p;
}

// The grid with every number a constant of the same value: what a stretch reads where it takes no leaf.
detail::StateGrid<Dual> constant_grid(const detail::StateGrid<Dual>& g) {
    detail::StateGrid<Dual> c = g;
    for (auto* list : {&c.variances, &c.shifts, &c.nodes})
        for (Dual& v : *list) v = Dual::constant(v.value());
    for (Dual* v : {&c.dx, &c.x0, &c.omega_unit}) *v = Dual::constant(v->value());
    return c;
}

// The event grid on plain numbers, or (`Dual`) with constants of the same values; held amounts not yet set.
template <class T>
bondevents::BondEventGrid<T> event_grid_of(const bondevents::BondEventGrid<Dual>& grid) {
    const auto as = [](const Dual& x) { return constant<T>(x.value()); };
    bondevents::BondEventGrid<T> out{{}, grid.exercise, grid.maturity, grid.steps, {}};
    for (const Dual& c : grid.cashflows) out.cashflows.push_back(as(c));
    for (const auto& c : grid.index_coupons) {
        bondevents::IndexCoupon<T> p;
        p.fixing_step = c.fixing_step, p.end_step = c.end_step, p.payment_step = c.payment_step;
        p.notional_accrual = c.notional_accrual, p.index_accrual = c.index_accrual, p.definition = c.definition;
        p.basis = as(c.basis), p.spread = as(c.spread), p.payoff = c.payoff;
        p.start_time = c.start_time, p.end_time = c.end_time, p.amount = as(c.amount);
        p.payment_date = c.payment_date, p.held = c.held;
        out.index_coupons.push_back(std::move(p));
    }
    return out;
}

// What the plain evolution hands its reverse sweep: each step's values and bonds before it, and the values at
// the root.
struct EvolutionTrace {
    struct Bond {
        std::size_t coupon;
        bool payment;
        std::vector<double> values;
    };
    std::vector<std::vector<double>> values;
    std::vector<std::vector<Bond>> bonds;
    std::vector<double> at_root;

    explicit EvolutionTrace(std::size_t n) : values(n), bonds(n) {}
    void step(std::size_t r, const std::vector<double>& v, const std::vector<EvolvedBond<double>>& in_flight) {
        values[r] = v;
        for (const auto& b : in_flight) bonds[r].push_back({b.coupon, b.payment, b.values});
    }
    void root(const std::vector<double>& v) { at_root = v; }
};

// The bytes of the stepwise recording: the plain run's kept values (each step's value and bonds in flight, the
// state prices, each held coupon's rolled bond and carried amounts, its held amounts and their adjoints) and the
// tape of its widest step, the value and each bond in flight one sweep of a node's interpolation, discount and
// settlement (its convolution is swept by hand): about 1.5 KB a node with the sweep and the tape's doubling.
double stepwise_index_bytes(const bondevents::BondEventGrid<Dual>& grid, std::size_t points) {
    const std::size_t n = grid.steps;
    std::vector<std::int64_t> in_flight(n + 1, 0);  // bonds alive per step, as differences
    double kept = static_cast<double>(n + 1);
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
    kept += static_cast<double>(reach + 1);
    std::int64_t alive = 0, widest = 0;
    for (std::size_t r = 0; r < n; ++r) widest = std::max(widest, alive += in_flight[r]);
    const double step = static_cast<double>(1 + widest) * 1536.0;
    return static_cast<double>(points) * (8.0 * kept + step);
}

// The value of a bond whose coupons the model fixes, on the tape as one node over the state grid's numbers, the
// cashflows, the spread and the coupons' basis, spread and projected amount. Its partials come from a reverse
// sweep of the plain evolution a step at a time: each step recorded alone from the numbers the plain run kept,
// swept and dropped, so the tape holds one step rather than the grid. The value is the plain run's.
Result<Dual> stepwise_index_value(const CallableBondModel<Dual>& model, const FourierGridConfiguration& fourier,
                                  const BondValuationContext<Dual>& context, const Dual& spread) {
    MV_TRY(auto grid, checked_grid(model, fourier, context));
    MV_CHECK(bondevents::place_index_coupons(grid, context.leg, context.discount_curve, context.settlement_date,
                                             model.time_grid));
    // Coupons shorter than a step keep their projected amounts: nothing for the model to fix.
    if (grid.index_coupons.empty()) return backward_fourier_value(model, fourier, context, spread);
    // A grid too large is refused before anything is sized on it.
    MV_CHECK(utils::memorybudget::check(stepwise_index_bytes(grid, fourier.points), grid_text(fourier.points, grid.steps)));
    MV_TRY(auto g, detail::state_grid(model, fourier, grid, context.discount_curve, true));
    const std::size_t n = g.n, N = g.N, C = grid.index_coupons.size();
    WorkMeter meter;
    MV_CHECK(check_state_grid(g, grid, model, meter));

    // The plain run, keeping what each step reads.
    auto pg = plain_grid(g);
    auto pgrid = event_grid_of<double>(grid);
    HoldTrace hold;
    MV_CHECK(hold_amounts(pg, pgrid, meter, &hold));
    EvolutionTrace trace(n);
    MV_TRY(const double value, index_evolution(pgrid, pg, spread.value(), meter, trace));

    auto lg = constant_grid(g);
    auto lgrid = event_grid_of<Dual>(grid);
    const auto& coupons = pgrid.index_coupons;
    for (std::size_t c = 0; c < C; ++c) lgrid.index_coupons[c].held_amounts.resize(coupons[c].held_amounts.size());
    GridBars gb(n, N);
    std::vector<double> d_cashflows(n + 1, 0.0), d_basis(C, 0.0), d_coupon_spread(C, 0.0), d_amount(C, 0.0);
    double d_spread = 0.0;
    // The held amounts' adjoints where a call reads them, as the amounts are laid out.
    std::vector<std::vector<std::vector<double>>> d_held(C);
    for (std::size_t c = 0; c < C; ++c) d_held[c].resize(coupons[c].held_amounts.size());
    const auto take_coupon = [&](Stretch& s, std::size_t c) {
        s.take(lgrid.index_coupons[c].basis, d_basis[c]);
        s.take(lgrid.index_coupons[c].spread, d_coupon_spread[c]);
    };
    const auto per_step = N * static_cast<std::size_t>(std::bit_width(N));

    // The root reads the values at step 0.
    std::vector<double> vbar;
    {
        Stretch s;
        s.take(lg.x0, gb.x0);
        s.take(lg.dx, gb.dx);
        const auto v0 = s.leaves(trace.at_root);
        s.seed(interpolate_uniform(v0, lg.x0, lg.dx, Dual{}), 1.0);
        MV_CHECK(s.sweep());
        MV_CHECK(s.read(v0, vbar, false));
    }
    // The evolution's steps in reverse: the adjoints of each step's outputs to those of its inputs.
    {
        std::vector<std::vector<double>> bbar(2 * C);  // by 2 × coupon + payment; empty reads zero
        IndexScratch<Dual> scratch(N, C);
        for (std::size_t r = 0; r < n; ++r) {
            if (meter.stop_after((1 + trace.bonds[r].size()) * per_step)) return utils::cancellation::cancelled();
            Stretch s;
            OffTape off(lg, pg);
            take_grid(s, lg, r, gb);
            s.take(lgrid.cashflows[r], d_cashflows[r]);
            Dual local_spread = Dual::constant(spread.value());
            s.take(local_spread, d_spread);
            std::vector<std::pair<std::size_t, std::vector<Dual>>> held;
            for (std::size_t c = 0; c < C; ++c) {
                if (coupons[c].fixing_step == r) take_coupon(s, c);
                if (!bondevents::holds_on(coupons[c], pgrid.exercise, r)) continue;
                const std::size_t j = r - coupons[c].fixing_step - 1;
                lgrid.index_coupons[c].held_amounts[j] = s.leaves(coupons[c].held_amounts[j]);
                held.emplace_back(c, lgrid.index_coupons[c].held_amounts[j]);
            }
            const auto inputs = s.leaves(trace.values[r]);
            auto values = inputs;
            std::vector<EvolvedBond<Dual>> bonds;
            std::vector<std::vector<Dual>> bond_inputs;
            for (const auto& b : trace.bonds[r]) {
                const auto& c = coupons[b.coupon];
                const bool fresh = (b.payment ? c.payment_step : c.end_step) == r + 1;
                bond_inputs.push_back(fresh ? std::vector<Dual>(N, Dual::constant(1.0)) : s.leaves(b.values));
                bonds.push_back({b.coupon, b.payment, bond_inputs.back(), std::vector<Dual>(N)});
            }
            MV_CHECK(index_step(lgrid, lg, local_spread, r, values, bonds, scratch));
            for (std::size_t k = 0; k < N; ++k) s.seed(values[k], vbar[k]);
            for (const auto& b : bonds) {
                const auto& bar = bbar[2 * b.coupon + b.payment];
                for (std::size_t k = 0; k < bar.size(); ++k) s.seed(b.values[k], bar[k]);
            }
            MV_CHECK(s.sweep());
            // The step's inputs reach its outputs only through its convolutions: each bond's in turn, then the
            // value's.
            const auto& convolutions = off.done();
            if (convolutions.size() != bonds.size() + 1)
                return MVError::unexpected("Fourier step without a convolution per bond and value");
            std::vector<double> w_bar;
            for (std::size_t i = 0; i <= bonds.size(); ++i) {
                MV_CHECK(s.read(convolutions[i].out, w_bar, false));
                if (i == bonds.size()) {
                    MV_CHECK(off.adjoint(convolutions[i], w_bar, vbar, gb));
                    continue;
                }
                auto& bar = bbar[2 * bonds[i].coupon + bonds[i].payment];
                const auto& c = coupons[bonds[i].coupon];
                MV_CHECK(off.adjoint(convolutions[i], w_bar, bar, gb));
                if ((bonds[i].payment ? c.payment_step : c.end_step) == r + 1) bar.clear();
            }
            for (auto& [c, leaves] : held) {
                const std::size_t j = r - coupons[c].fixing_step - 1;
                MV_CHECK(s.read(leaves, d_held[c][j], true));
                lgrid.index_coupons[c].held_amounts[j].clear();
            }
        }
        for (std::size_t k = 0; k < N; ++k) d_cashflows[n] += vbar[k];
    }
    // The held amounts back through their carrying forward, the coupons' amounts on their fixing states and their
    // rate bonds' roll-back, then the state prices to the root.
    if (hold.reach > 0) {
        std::vector<std::vector<double>> pbar(hold.reach + 1, std::vector<double>(N, 0.0));
        for (std::size_t c = 0; c < C; ++c) {
            if (!coupons[c].held) continue;
            const auto& kept = hold.coupons[c];
            const std::size_t f = coupons[c].fixing_step, paid = coupons[c].payment_step;
            std::vector<double> wbar(N, 0.0);
            double lo_bar = 0.0, hi_bar = 0.0;
            for (std::size_t i = paid; i-- > f;) {
                if (bondevents::holds_on(coupons[c], pgrid.exercise, i + 1)) {
                    Stretch s;
                    Dual lo = Dual::constant(kept.lo), hi = Dual::constant(kept.hi);
                    Dual fallback = Dual::constant(coupons[c].amount);
                    s.take(lo, lo_bar);
                    s.take(hi, hi_bar);
                    s.take(fallback, d_amount[c]);
                    const auto weighted = s.leaves(kept.weighted[i + 1 - f]);
                    const auto prices = s.leaves(hold.prices[i + 1]);
                    const auto& bar = d_held[c][i - f];
                    for (std::size_t k = 0; k < N; ++k)
                        s.seed(bondevents::held_amount(weighted[k], prices[k], lo, hi, fallback), bar[k]);
                    MV_CHECK(s.sweep());
                    MV_CHECK(s.read(weighted, wbar, true));
                    MV_CHECK(s.read(prices, pbar[i + 1], true));
                }
                Stretch s;
                OffTape off(lg, pg);
                take_grid(s, lg, i, gb);
                GridSteps<Dual> steps(lg, meter);
                const auto in = s.leaves(kept.weighted[i - f]);
                std::vector<Dual> out(N);
                MV_CHECK(steps.forward(i, in, out));
                MV_CHECK(seed_through_convolution(s, off, wbar, gb));
                MV_CHECK(s.sweep());
                MV_CHECK(s.read(in, wbar, false));
            }
            std::vector<double> bond_bar;
            {
                Stretch s;
                take_coupon(s, c);
                const auto bond = s.leaves(kept.bond);
                const auto prices = s.leaves(hold.prices[f]);
                for (std::size_t k = 0; k < N; ++k) {
                    MV_TRY(const Dual amount, bondevents::index_coupon_amount(lgrid.index_coupons[c], bond[k]));
                    s.seed(Dual(amount * prices[k]), wbar[k]);
                    if (k == kept.lowest) s.seed(amount, lo_bar);
                    if (k == kept.highest) s.seed(amount, hi_bar);
                }
                MV_CHECK(s.sweep());
                MV_CHECK(s.read(bond, bond_bar, false));
                MV_CHECK(s.read(prices, pbar[f], true));
            }
            for (std::size_t r = f; r < coupons[c].end_step; ++r) {
                Stretch s;
                OffTape off(lg, pg);
                take_grid(s, lg, r, gb);
                GridSteps<Dual> steps(lg, meter);
                const auto in = s.leaves(kept.rolled[r - f]);
                auto v = in;
                MV_CHECK(steps.roll_step(r, v));
                for (std::size_t k = 0; k < N; ++k) s.seed(v[k], bond_bar[k]);
                MV_CHECK(s.sweep());
                // The bond reaches the step's values only through its convolution.
                std::vector<double> w_bar;
                MV_CHECK(s.read(off.done().at(0).out, w_bar, false));
                MV_CHECK(off.adjoint(off.done()[0], w_bar, bond_bar, gb));
            }
        }
        for (std::size_t i = hold.reach; i-- > 0;) {
            Stretch s;
            OffTape off(lg, pg);
            take_grid(s, lg, i, gb);
            GridSteps<Dual> steps(lg, meter);
            const auto in = s.leaves(hold.prices[i]);
            std::vector<Dual> out(N);
            MV_CHECK(steps.forward(i, in, out));
            MV_CHECK(seed_through_convolution(s, off, pbar[i + 1], gb));
            MV_CHECK(s.sweep());
            MV_CHECK(s.read(in, pbar[i], true));
        }
        Stretch s;
        take_grid(s, lg, 0, gb);
        GridSteps<Dual> steps(lg, meter);
        std::vector<Dual> root(N, Dual{});
        steps.root(root);
        for (std::size_t k = 0; k < N; ++k) s.seed(root[k], pbar[0][k]);
        MV_CHECK(s.sweep());
    }

    callablebond::RecordedNode node;
    for (std::size_t k = 0; k < N; ++k) node.add(g.nodes[k], gb.nodes[k]);
    for (std::size_t r = 0; r < n; ++r) node.add(g.shifts[r], gb.shifts[r]), node.add(g.variances[r], gb.variances[r]);
    node.add(g.x0, gb.x0);
    node.add(g.dx, gb.dx);
    node.add(g.omega_unit, gb.omega_unit);
    for (std::size_t r = 0; r <= n; ++r) node.add(grid.cashflows[r], d_cashflows[r]);
    node.add(spread, d_spread);
    for (std::size_t c = 0; c < C; ++c) {
        node.add(grid.index_coupons[c].basis, d_basis[c]);
        node.add(grid.index_coupons[c].spread, d_coupon_spread[c]);
        node.add(grid.index_coupons[c].amount, d_amount[c]);
    }
    return std::move(node).finish(value);
}

}  // namespace

Result<Dual> recorded_fourier_value(const CallableBondModel<Dual>& model, const FourierGridConfiguration& fourier,
                                    const BondValuationContext<Dual>& context, const Dual& spread) {
    // Coupons the model fixes: a step at a time on the tape while it records (the sweep below knows fixed amounts
    // only), the plain evolution on the dual numbers otherwise.
    if (bondevents::has_index_coupons(context.leg, context.settlement_date)) {
        if (ad::tape::is_recording())
            return out_of_memory_as_error(fourier.points, [&] { return stepwise_index_value(model, fourier, context, spread); });
        return out_of_memory_as_error(fourier.points, [&] { return backward_fourier_value(model, fourier, context, spread); });
    }
    return out_of_memory_as_error(fourier.points, [&]() -> Result<Dual> {
        MV_TRY(auto grid, checked_grid(model, fourier, context));
        const std::size_t n = grid.steps;
        const double dt = grid.maturity / static_cast<double>(n);
        if (model.parameters.pieces.empty()) return MVError::value_not_set("Resolved Hull-White sigma schedule");
        MV_TRY(auto variances, models::hullwhite::parameters::transition_variances(model.parameters.pieces,
                                                                                  model.parameters.alpha, dt, n));
        std::vector<double> plain_v(n);
        for (std::size_t i = 0; i < n; ++i) plain_v[i] = variances[i].value();
        const auto N = static_cast<std::size_t>(fourier.points);
        MV_CHECK(utils::memorybudget::check(plan_bytes(n, N, variance_runs(plain_v)) + adjoint_bytes(n, N),
                                            grid_text(N, n)));
        std::vector<Dual> factors;
        factors.reserve(n);
        const auto curve = callablebond::grid_curve(context.discount_curve, model.time_grid);
        WorkMeter meter;
        for (std::size_t i = 0; i < n; ++i) {
            MV_TRY(Dual p, curve.discount_factor_from_time(static_cast<double>(i + 1) * dt));
            if (!(p.value() > 0.0))
                return MVError::invalid_value("Backward Fourier evolution requires positive discount factors");
            factors.push_back(std::move(p));
            if (meter.stop_after(16)) return utils::cancellation::cancelled();
        }
        std::vector<double> plain_p(n);
        for (std::size_t i = 0; i < n; ++i) plain_p[i] = factors[i].value();
        bondevents::BondEventGrid<double> plain{{}, grid.exercise, grid.maturity, grid.steps, {}};
        for (const auto& c : grid.cashflows) plain.cashflows.push_back(c.value());
        MV_TRY(auto plan, plan_from(std::move(plain), std::move(plain_v), plain_p, model.parameters.alpha,
                                    largest_sigma(model.parameters.pieces), fourier));
        MV_TRY(const FourierAdjoint adj, fourier_adjoint(*plan, plain_p, fourier, spread.value()));
        MV_CHECK(check_bounded(adj.value, plan->grid, plan->factors, plan->dt, spread.value(), plan->N,
                               plan->half_width, plan->sigma, plan->alpha));

        callablebond::RecordedNode node;
        for (std::size_t i = 0; i < n; ++i)
            node.add(factors[i], adj.d_discount_factors[i]), node.add(variances[i], adj.d_variances[i]);
        for (std::size_t i = 0; i <= n; ++i) node.add(grid.cashflows[i], adj.d_cashflows[i]);
        node.add(spread, adj.d_spread);
        return std::move(node).finish(adj.value);
    });
}

Result<std::pair<MarketData, BackwardFourierEvolutionBondPricer::Model>> BackwardFourierEvolutionBondPricer::prepare(
    const bondanalytics::SteppedCouponBondTrade& trade, const indices::marketindex::MarketIndex& discount_index,
    const MarketDataProvider& view) const {
    MV_TRY(auto prepared,
           callablebond::prepare_lattice_bond<core::pricerconfiguration::BackwardFourierEvolutionSettings>(
               trade, discount_index, view, "BackwardFourierEvolutionBondPricer", "BackwardFourierEvolution"));
    if (!prepared.callable)
        return std::pair<MarketData, Model>(std::move(prepared.data), Model{std::nullopt, FourierGridConfiguration{}});
    return std::pair<MarketData, Model>(std::move(prepared.data), Model{std::move(prepared.callable->first),
                                                                       prepared.callable->second.fourier_grid});
}

Result<double> BackwardFourierEvolutionBondPricer::value(const Model& model, const BondValuationContext<double>& context,
                                                         double spread) const {
    if (!model.first) return bondanalytics::discounted_value(context, spread);
    if (context.call_schedule.empty()) return expected_value(*model.first, model.second, context, spread);
    if (bondevents::has_index_coupons(context.leg, context.settlement_date))
        return out_of_memory_as_error(model.second.points,
                                      [&] { return backward_fourier_value(*model.first, model.second, context, spread); });
    return out_of_memory_as_error(model.second.points, [&]() -> Result<double> {
        MV_TRY(auto plan, make_plan(*model.first, model.second, context));
        return roll_back(*plan, spread);
    });
}

Result<std::function<Result<double>(double)>> BackwardFourierEvolutionBondPricer::spread_valuation(
    const Model& model, const BondValuationContext<double>& context) const {
    using F = std::function<Result<double>(double)>;
    if (!model.first) return F([&context](double s) { return bondanalytics::discounted_value(context, s); });
    if (context.call_schedule.empty()) {
        // The expected amounts do not depend on the spread: found once, then discounted at each.
        MV_TRY(auto cashflows, out_of_memory_as_error(model.second.points, [&] {
                   return expected_cashflows(*model.first, model.second, context);
               }));
        const BondValuationContext<double> expected{context.discount_curve, cashflows,     context.leg,
                                                    context.call_schedule,  context.units, context.settlement_date,
                                                    context.spread_day_counter};
        return bondanalytics::discounted_value_of_spread(expected);
    }
    if (bondevents::has_index_coupons(context.leg, context.settlement_date))
        return F([m = *model.first, grid = model.second, &context](double s) {
            return out_of_memory_as_error(grid.points, [&] { return backward_fourier_value(m, grid, context, s); });
        });
    MV_TRY(auto plan, out_of_memory_as_error(model.second.points, [&] { return make_plan(*model.first, model.second, context); }));
    std::shared_ptr<FourierPlan> shared = std::move(plan);
    return F([shared](double spread) -> Result<double> { return roll_back(*shared, spread); });
}

Result<Dual> BackwardFourierEvolutionBondPricer::value(const Model& model, const BondValuationContext<Dual>& context,
                                                       const Dual& spread) const {
    if (!model.first) return bondanalytics::discounted_value(context, spread);
    const auto& p = model.first->parameters;
    CallableBondModel<Dual> constant_model{{p.configuration, {}, p.calibration, p.alpha, p.day_counter},
                                           model.first->time_grid};
    for (const auto& [t, sigma] : p.pieces) constant_model.parameters.pieces.emplace_back(t, Dual::constant(sigma));
    if (context.call_schedule.empty()) return expected_value(constant_model, model.second, context, spread);
    return recorded_fourier_value(constant_model, model.second, context, spread);
}

Result<Dual> BackwardFourierEvolutionBondPricer::value_recorded(const std::optional<AdModel>& model,
                                                                const BondValuationContext<Dual>& context,
                                                                const Dual& spread) const {
    if (!model || !model->first) return bondanalytics::discounted_value(context, spread);
    if (context.call_schedule.empty()) return expected_value(*model->first, model->second, context, spread);
    return recorded_fourier_value(*model->first, model->second, context, spread);
}

Result<std::optional<BackwardFourierEvolutionBondPricer::AdModel>> BackwardFourierEvolutionBondPricer::ad_model(
    const Model& model, const MarketData& data) const {
    if (!model.first) return std::optional<AdModel>(AdModel{std::nullopt, model.second});
    MV_TRY(auto parameters, model.first->parameters.ad_parameters(data.elements));
    return std::optional<AdModel>(
        AdModel{CallableBondModel<Dual>{std::move(parameters), model.first->time_grid}, model.second});
}

template double fourier_half_width(const std::vector<double>&, double, double);
template Dual fourier_half_width(const std::vector<Dual>&, double, double);
template double interpolate_uniform(const std::vector<double>&, const double&, const double&, const double&);
template Dual interpolate_uniform(const std::vector<Dual>&, const Dual&, const Dual&, const Dual&);
template Result<double> backward_fourier_value(const CallableBondModel<double>&, const FourierGridConfiguration&,
                                               const BondValuationContext<double>&, const double&);
template Result<Dual> backward_fourier_value(const CallableBondModel<Dual>&, const FourierGridConfiguration&,
                                             const BondValuationContext<Dual>&, const Dual&);
template Result<std::vector<ResolvedCashflow<double>>> expected_cashflows(const CallableBondModel<double>&,
                                                                          const FourierGridConfiguration&,
                                                                          const BondValuationContext<double>&);
template Result<std::vector<ResolvedCashflow<Dual>>> expected_cashflows(const CallableBondModel<Dual>&,
                                                                        const FourierGridConfiguration&,
                                                                        const BondValuationContext<Dual>&);

}  // namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer
