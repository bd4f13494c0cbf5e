#include "pricers/fixedincome/backwardfourierevolutionbondpricer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "ad/scalar.hpp"
#include "ad/tape.hpp"
#include "pricers/fixedincome/bondevents.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "utils/workmeter.hpp"

namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer {

namespace scalar = ad::scalar;

namespace {

template <class T>
T constant(double x);
template <>
double constant<double>(double x) { return x; }
template <>
Dual constant<Dual>(double x) { return Dual::constant(x); }

using utils::cancellation::WorkMeter;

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

template <class T>
double largest_sigma(const models::hullwhite::parameters::Pieces<T>& pieces) {
    double out = 0.0;
    for (const auto& piece : pieces) out = std::fmax(out, std::fabs(scalar::value(piece.second)));
    return out;
}

// What a value on the grid may miss the model's on the same time grid by, relative to the bond's discounted
// cashflow sizes: the accuracy the guide states. Each grid is measured against it before its value is used.
constexpr double kGridAccuracy = 1e-4;

// The multiply-adds a valuation may take, about a minute's work: a grid that needs more is refused before
// anything is sized on it.
constexpr double kMaxWork = 1.2e11;

// A kernel's reach in its own standard deviations: beyond it a weight is below 1e-18 of the centre's.
constexpr double kKernelReach = 9.2;

// "1.2e-04": a relative error as the messages print it, to two figures.
std::string relative(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2g", x);
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The grid. The state z = x·e^(a t) of the Hull-White model has independent Gaussian moves (variance
// ∫σ²e^(2as)ds over a step), so on one fixed grid of z every step is a pure convolution and nothing is read
// between nodes; a node's short rate is φ + z·e^(−a t). The shifts φ are fitted by carrying the state prices
// forward with the transpose of the backward step, so the grid reprices the curve at every step end exactly.

namespace detail {

// One step's move of the state in node units: symmetric weights w[j] for offsets ±j up to the reach, a sampled
// Gaussian whose own variance is the step's (solved for, so a move of less than a node keeps its variance), and
// their derivatives in that variance. Positive everywhere, so values spanning many orders across the grid stay
// local: nothing reaches the centre from the far ends.
struct Kernel {
    std::vector<double> w, dw;
    std::size_t h() const { return w.size() - 1; }
};

std::size_t kernel_reach(double tau2) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(kKernelReach * std::sqrt(tau2))));
}

Kernel gaussian_kernel(double s2) {
    Kernel k;
    // Below this the weights beside the centre underflow: the step does not move the state.
    if (!(s2 > 1e-290)) {
        k.w = {1.0};
        k.dw = {0.0};
        return k;
    }
    double m2 = 0.0, m4 = 0.0;
    const auto weigh = [&](double tau2) {
        const std::size_t h = kernel_reach(tau2);
        k.w.assign(h + 1, 0.0);
        k.w[0] = 1.0;
        double z = 1.0, s2sum = 0.0, s4sum = 0.0;
        for (std::size_t j = 1; j <= h; ++j) {
            const double jj = static_cast<double>(j) * static_cast<double>(j);
            const double u = std::exp(-jj / (2.0 * tau2));
            k.w[j] = u;
            z += 2.0 * u;
            s2sum += 2.0 * jj * u;
            s4sum += 2.0 * jj * jj * u;
        }
        for (double& u : k.w) u /= z;
        m2 = s2sum / z;
        m4 = s4sum / z;
    };
    // Sampled at τ² = s2 the weights' variance is s2 to e^(−2π²s2); below a few nodes τ² is solved for.
    double y = std::log(s2 >= 0.25 ? s2 : 1.0 / (2.0 * std::log(2.0 / s2)));
    weigh(std::exp(y));
    for (int it = 0; it < 100 && s2 < 6.0; ++it) {
        const double miss = m2 - s2;
        if (std::fabs(miss) <= 1e-15 * s2) break;
        const double slope = (m4 - m2 * m2) / (2.0 * std::exp(y));  // d m2 / d ln τ²
        if (!(slope > 0.0)) break;
        y -= std::clamp(miss / slope, -2.0, 2.0);
        weigh(std::exp(y));
    }
    k.dw.resize(k.w.size());
    const double spread = m4 - m2 * m2;
    for (std::size_t j = 0; j < k.w.size(); ++j) {
        const double jj = static_cast<double>(j) * static_cast<double>(j);
        k.dw[j] = spread > 0.0 ? k.w[j] * (jj - m2) / spread : 0.0;
    }
    return k;
}

// The symmetric kernel's sums over `count` positions of `c` (which reaches h positions beyond each end) to `out`.
void sum_kernel(const Kernel& k, const double* c, double* out, std::size_t count) {
    const double w0 = k.w[0];
    for (std::size_t i = 0; i < count; ++i) out[i] = w0 * c[i];
    for (std::size_t j = 1; j <= k.h(); ++j) {
        const double wj = k.w[j];
        const double* lo = c - j;
        const double* hi = c + j;
        for (std::size_t i = 0; i < count; ++i) out[i] += wj * (lo[i] + hi[i]);
    }
}

// `values` with the grid's end values held h nodes beyond each end; returns where node 0 sits.
const double* clamped(const double* values, std::size_t N, std::size_t h, std::vector<double>& pad) {
    pad.resize(N + 2 * h);
    std::fill(pad.begin(), pad.begin() + static_cast<std::ptrdiff_t>(h), values[0]);
    std::copy(values, values + N, pad.begin() + static_cast<std::ptrdiff_t>(h));
    std::fill(pad.begin() + static_cast<std::ptrdiff_t>(h + N), pad.end(), values[N - 1]);
    return pad.data() + h;
}

// out = K·in: each node the weighted values about it, the grid's end values held beyond its ends. `in` and `out`
// may be one list.
void convolve_plain(const Kernel& k, const double* in, double* out, std::size_t N, std::vector<double>& pad) {
    sum_kernel(k, clamped(in, N, k.h(), pad), out, N);
}

// out = Kᵀ·in, carrying state prices forward: what K reads beyond an end lands on that end's node.
void convolve_transposed_plain(const Kernel& k, const double* in, double* out, std::size_t N, std::vector<double>& pad,
                               std::vector<double>& full) {
    const std::size_t h = k.h();
    pad.assign(N + 4 * h, 0.0);
    std::copy(in, in + N, pad.begin() + static_cast<std::ptrdiff_t>(2 * h));
    full.resize(N + 2 * h);  // positions −h … N − 1 + h
    const std::size_t M = N + 2 * h;
    sum_kernel(k, pad.data() + h, full.data(), M);
    double first = 0.0, last = 0.0;
    for (std::size_t f = 0; f <= h; ++f) first += full[f];
    for (std::size_t f = N - 1 + h; f < M; ++f) last += full[f];
    for (std::size_t i = 1; i + 1 < N; ++i) out[i] = full[i + h];
    out[0] = first;
    out[N - 1] = last;
}

// The derivative of a·(K·b) in the kernel's variance (node units).
double kernel_bar(const Kernel& k, const double* a, const double* b, std::size_t N, std::vector<double>& pad) {
    const std::size_t h = k.h();
    const double* c = clamped(b, N, h, pad);
    double total = 0.0;
    {
        double s = 0.0;
        for (std::size_t i = 0; i < N; ++i) s += a[i] * c[i];
        total += k.dw[0] * s;
    }
    for (std::size_t j = 1; j <= h; ++j) {
        if (k.dw[j] == 0.0) continue;
        double s = 0.0;
        const double* lo = c - j;
        const double* hi = c + j;
        for (std::size_t i = 0; i < N; ++i) s += a[i] * (lo[i] + hi[i]);
        total += k.dw[j] * s;
    }
    return total;
}

// The entry K[k][m] of the clamped kernel with its derivative in the variance (for the node-by-node instance).
std::pair<double, double> kernel_entry(const Kernel& kn, std::size_t N, std::size_t k, std::size_t m) {
    const std::size_t h = kn.h();
    const auto tail = [&](std::size_t from) {
        double w = 0.0, dw = 0.0;
        for (std::size_t d = from; d <= h; ++d) w += kn.w[d], dw += kn.dw[d];
        return std::pair{w, dw};
    };
    if (m == 0) return k <= h ? tail(k) : std::pair{0.0, 0.0};
    if (m == N - 1) return N - 1 - k <= h ? tail(N - 1 - k) : std::pair{0.0, 0.0};
    const std::size_t d = k > m ? k - m : m - k;
    return d <= h ? std::pair{kn.w[d], kn.dw[d]} : std::pair{0.0, 0.0};
}

// The z-variance of each step: ∫σ(u)²e^(2au)du over [tᵢ, tᵢ₊₁], σ piecewise constant from each piece's start.
template <class T>
Result<std::vector<T>> z_variances(const models::hullwhite::parameters::Pieces<T>& pieces, double a,
                                   const std::vector<double>& times, WorkMeter& meter) {
    const auto integral = [a](double s, double e) {
        if (std::fabs(a) < 1e-12) return e - s;
        return std::exp(2.0 * a * s) * std::expm1(2.0 * a * (e - s)) / (2.0 * a);
    };
    std::vector<T> out;
    out.reserve(times.size() - 1);
    for (std::size_t i = 0; i + 1 < times.size(); ++i) {
        if (meter.stop_after(pieces.size() + 1)) return utils::cancellation::cancelled();
        const double s = times[i], t = times[i + 1];
        T v = scalar::zero<T>();
        for (std::size_t p = 0; p < pieces.size(); ++p) {
            const double start = p == 0 ? s : std::fmax(s, pieces[p].first);
            const double end = p + 1 < pieces.size() ? std::fmin(t, pieces[p + 1].first) : t;
            if (end <= start) continue;
            v += pieces[p].second * pieces[p].second * integral(start, end);
        }
        out.push_back(v);
    }
    return out;
}

}  // namespace detail

using namespace detail;

template <class T>
T fourier_half_width(const std::vector<T>& variances, double standard_deviations) {
    T total = scalar::zero<T>();
    for (const T& v : variances) total += v;
    if (!(scalar::value(total) > 0.0)) return constant<T>(1e-4);
    T wide = standard_deviations * scalar::sqrt(total);
    if (!(scalar::value(wide) > 1e-4)) return constant<T>(1e-4);
    return wide;
}

namespace detail {

// Convolutions of a recorded stretch done on plain numbers, each kept for a hand-made sweep.
struct OffTapeConvolutions;
Status convolve_off_tape(OffTapeConvolutions& off, std::size_t r, bool transposed, const std::vector<Dual>& next,
                         std::vector<Dual>& out);

// The z-grid over the event grid's steps: N nodes (k − N/2)·Δz, the root on node N/2; per step its kernel, its
// variance in node units and the shift that reprices the curve at its end.
template <class T>
struct StateGrid {
    std::size_t n = 0, N = 0, centre = 0;
    std::vector<double> times, dts, reversion;  // reversion[r] = e^(−a tᵣ): a node's x is z times it
    std::vector<T> s2, shifts;                  // s2: the step's variance over Δz²
    std::vector<Kernel> kernels;
    std::vector<std::size_t> kernel_of;  // by step; equal variances share a kernel
    std::vector<double> factors;          // P at the step ends
    std::vector<double> mass;             // each step's Σ state prices × discount before the shift
    T dz{};
    double half_width = 0.0;
    // The state prices of every step, when asked for (the adjoint of the shift fitting reads them).
    std::vector<std::vector<double>> prices;
    std::vector<double> pad, full, plain_in, plain_out;
    // Set while a stretch records: its convolutions are done on plain numbers, off the tape.
    OffTapeConvolutions* off_tape = nullptr;

    const Kernel& kernel(std::size_t r) const { return kernels[kernel_of[r]]; }
    double offset(std::size_t k) const { return static_cast<double>(k) - static_cast<double>(centre); }
    // The state x on node k at step r.
    T state(std::size_t r, std::size_t k) const { return T(dz * (offset(k) * reversion[r])); }
    // Each node's discount over step r without the spread.
    T discount(std::size_t r, std::size_t k) const { return scalar::exp(T(-(shifts[r] + state(r, k)) * dts[r])); }

    // Step r's expectation: the values at its end to those at its start (or, transposed, state prices forward).
    Status convolve(std::size_t r, const std::vector<T>& next, std::vector<T>& out, bool transposed = false) {
        if constexpr (std::is_same_v<T, Dual>) {
            if (off_tape) return convolve_off_tape(*off_tape, r, transposed, next, out);
            return convolve_recorded(r, next, out, transposed);
        } else {
            if (transposed) convolve_transposed_plain(kernel(r), next.data(), out.data(), N, pad, full);
            else convolve_plain(kernel(r), next.data(), out.data(), N, pad);
            return {};
        }
    }

private:
    // Each output one node over the inputs it sums and the step's variance.
    Status convolve_recorded(std::size_t r, const std::vector<Dual>& next, std::vector<Dual>& out, bool transposed) {
        const Kernel& kn = kernel(r);
        plain_in.resize(N);
        plain_out.resize(N);
        for (std::size_t k = 0; k < N; ++k) plain_in[k] = next[k].value();
        if (transposed) convolve_transposed_plain(kn, plain_in.data(), plain_out.data(), N, pad, full);
        else convolve_plain(kn, plain_in.data(), plain_out.data(), N, pad);
        const std::size_t h = kn.h();
        for (std::size_t o = 0; o < N; ++o) {
            callablebond::RecordedNode node;
            double d_s2 = 0.0;
            if (!transposed) {
                for (std::ptrdiff_t j = -static_cast<std::ptrdiff_t>(h); j <= static_cast<std::ptrdiff_t>(h); ++j) {
                    const auto at = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(
                        static_cast<std::ptrdiff_t>(o) + j, 0, static_cast<std::ptrdiff_t>(N) - 1));
                    const std::size_t d = static_cast<std::size_t>(j < 0 ? -j : j);
                    node.add(next[at], kn.w[d]);
                    d_s2 += kn.dw[d] * plain_in[at];
                }
            } else {
                const std::size_t lo = o == N - 1 ? (N - 1 > h ? N - 1 - h : 0) : (o > h ? o - h : 0);
                const std::size_t hi = o == 0 ? std::min(h, N - 1) : std::min(N - 1, o + h);
                for (std::size_t k = lo; k <= hi; ++k) {
                    const auto [w, dw] = kernel_entry(kn, N, k, o);
                    node.add(next[k], w);
                    d_s2 += dw * plain_in[k];
                }
            }
            node.add(s2[r], d_s2);
            out[o] = std::move(node).finish(plain_out[o]);
        }
        return {};
    }
};

}  // namespace detail

namespace {

// What a state grid is made of: the step variances of z and the curve's discount factors at the step ends.
template <class T>
struct GridInputs {
    std::vector<T> variances, factors;
};

template <class T>
Result<GridInputs<T>> grid_inputs(const CallableBondModel<T>& model, const std::vector<double>& times,
                                  const bondanalytics::InterestRatesTermStructure<T>& discount_curve, WorkMeter& meter) {
    if (model.parameters.pieces.empty()) return MVError::value_not_set("Resolved Hull-White sigma schedule");
    GridInputs<T> in;
    MV_TRY(in.variances, z_variances(model.parameters.pieces, model.parameters.alpha, times, meter));
    const auto curve = callablebond::grid_curve(discount_curve, model.time_grid);
    in.factors.reserve(times.size() - 1);
    for (std::size_t i = 1; i < times.size(); ++i) {
        MV_TRY(T p, curve.discount_factor_from_time(times[i]));
        if (!(scalar::value(p) > 0.0))
            return MVError::invalid_value("Backward Fourier evolution requires positive discount factors");
        in.factors.push_back(std::move(p));
        if (meter.stop_after(16)) return utils::cancellation::cancelled();
    }
    return in;
}

template <class T>
std::vector<double> values_of(const std::vector<T>& xs) {
    std::vector<double> out;
    out.reserve(xs.size());
    for (const T& x : xs) out.push_back(scalar::value(x));
    return out;
}

template <class T>
GridInputs<double> plain_inputs(const GridInputs<T>& in) {
    return {values_of(in.variances), values_of(in.factors)};
}

// The multiply-adds of one pass over the grid (every node of every step sums its kernel), estimated from the
// variances alone before anything is sized.
double pass_work(const std::vector<double>& variances, double half_width, std::size_t N) {
    const double dz = 2.0 * half_width / static_cast<double>(N);
    double work = 0.0;
    for (double v : variances)
        work += static_cast<double>(N) * (2.0 + std::ceil(kKernelReach * std::sqrt(std::fmax(v, 0.0)) / dz));
    return work;
}

// Refuses a grid whose valuation (`passes` passes over it) would take more than kMaxWork, naming points that fit.
Status check_work(const std::vector<double>& variances, double half_width, std::size_t N, double passes) {
    const double work = passes * pass_work(variances, half_width, N);
    if (work <= kMaxWork) return {};
    // The work grows as the points squared (the kernels widen with them).
    std::uint64_t points = N;
    while (points > 8 && passes * pass_work(variances, half_width, points) > kMaxWork) points /= 2;
    return MVError::invalid_value(format(
        "Backward Fourier evolution on {} needs about {} multiply-adds, more than the {} (about a minute) it takes "
        "on; a grid of {} points (fourier_grid points) or the tree engine values it",
        grid_text(N, variances.size()), relative(work), relative(kMaxWork), points));
}

// What a step holds on the tape per entry of a recorded convolution, measured with the sweep's adjoints.
constexpr double kTapeBytesPerEntry = 48.0;

// The tape a node-by-node valuation records: `passes` convolutions per step, each node one entry per weight.
double tape_bytes(const std::vector<double>& variances, double half_width, std::size_t N, double passes) {
    return passes * pass_work(variances, half_width, N) * 2.0 * kTapeBytesPerEntry;
}

template <class T>
Status refuse_unheld(std::size_t N, double half_width, const CallableBondModel<T>& model, const std::string& what) {
    return MVError::invalid_value(format(
        "Backward Fourier evolution cannot hold the Hull-White state on its grid of {} points over +/-{} at sigma {} "
        "and mean reversion {}: {}; the tree engine values such volatilities",
        N, utils::fmt::debug(half_width), utils::fmt::display(largest_sigma(model.parameters.pieces)),
        utils::fmt::display(model.parameters.alpha), what));
}

// Carries the state prices forward from the root, fitting each step's shift so that they sum to the curve's
// discount factor at its end: the grid then prices every discount bond on its steps exactly.
template <class T>
Status fit_shifts(detail::StateGrid<T>& g, const std::vector<T>& factors, WorkMeter& meter, bool keep) {
    const std::size_t n = g.n, N = g.N;
    std::vector<T> q(N, T{}), y(N), u(N);
    q[g.centre] = constant<T>(1.0);
    g.shifts.assign(n, T{});
    g.mass.assign(n, 0.0);
    if (keep) g.prices.assign(1, values_of(q));
    for (std::size_t i = 0; i < n; ++i) {
        if (meter.stop_after(N * (g.kernel(i).h() + 2))) return utils::cancellation::cancelled();
        for (std::size_t k = 0; k < N; ++k)
            y[k] = scalar::value(q[k]) == 0.0 ? q[k] : T(q[k] * scalar::exp(T(-g.state(i, k) * g.dts[i])));
        MV_CHECK(g.convolve(i, y, u, true));
        T mass = scalar::zero<T>();
        for (std::size_t k = 0; k < N; ++k) mass += u[k];
        const double a = scalar::value(mass);
        if (!(a > 0.0) || !std::isfinite(a)) return MVError::invalid_value("state prices out of range");
        g.mass[i] = a;
        g.shifts[i] = T((scalar::ln(mass) - scalar::ln(factors[i])) / g.dts[i]);
        const T scale = factors[i] / mass;
        for (std::size_t k = 0; k < N; ++k) q[k] = u[k] * scale;
        if (keep) g.prices.push_back(values_of(q));
    }
    return {};
}

// The state grid of N points over ±half_width on the event grid's times.
template <class T>
Result<detail::StateGrid<T>> state_grid(const GridInputs<T>& in, const std::vector<double>& times, double alpha,
                                        std::size_t N, const T& half_width, WorkMeter& meter, bool keep_prices) {
    detail::StateGrid<T> g;
    const std::size_t n = g.n = times.size() - 1;
    g.N = N;
    g.centre = N / 2;
    g.times = times;
    g.dts.resize(n);
    g.reversion.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
        g.dts[r] = times[r + 1] - times[r];
        g.reversion[r] = std::exp(-alpha * times[r]);
    }
    g.dz = T(2.0 * half_width / static_cast<double>(N));
    g.half_width = scalar::value(half_width);
    g.s2.resize(n);
    g.kernel_of.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
        g.s2[r] = T(in.variances[r] / (g.dz * g.dz));
        const double s2 = scalar::value(g.s2[r]);
        if (g.kernels.empty() || scalar::value(g.s2[r - 1]) != s2) g.kernels.push_back(gaussian_kernel(s2));
        g.kernel_of[r] = g.kernels.size() - 1;
        if (meter.stop_after(g.kernels.back().h() + 1)) return utils::cancellation::cancelled();
    }
    g.factors = values_of(in.factors);
    MV_CHECK(fit_shifts(g, in.factors, meter, keep_prices));
    return g;
}

// The bytes of a state grid and a valuation's lists on it, plus `per_step` lists of N kept per step.
double grid_bytes(std::size_t n, std::size_t N, double per_step, std::size_t scalar_bytes) {
    return static_cast<double>(N) * (static_cast<double>(scalar_bytes) * 16.0 + 8.0 * per_step * static_cast<double>(n));
}

// A sound value lies within what the bond's cashflows and calls bound it by: the sum of their sizes discounted
// on the curve at the spread.
template <class T>
Status check_bounded(double value, const bondevents::BondEventGrid<T>& grid, const std::vector<double>& factors,
                     double spread, std::size_t points, double half_width, double sigma, double alpha) {
    double bound = 0.0;
    for (std::size_t r = 0; r < grid.cashflows.size(); ++r) {
        const double p = r == 0 ? 1.0 : factors[r - 1];
        double size = std::fabs(scalar::value(grid.cashflows[r]));
        if (r < grid.exercise.size() && grid.exercise[r]) size += std::fmax(-*grid.exercise[r], 0.0);
        bound += size * p * std::exp(-spread * grid.times[r]);
    }
    if (std::fabs(value) <= 1.01 * bound) return {};
    return MVError::invalid_value(format(
        "Backward Fourier evolution cannot hold the Hull-White state on its grid of {} points over +/-{} at sigma {} "
        "and mean reversion {}: it values the bond at {}, beyond the {} its cashflows and calls allow; the tree "
        "engine values such volatilities",
        points, utils::fmt::debug(half_width), utils::fmt::display(sigma), utils::fmt::display(alpha),
        utils::fmt::debug(value), utils::fmt::debug(bound)));
}

// The bond's discounted cashflow sizes: what a grid's error is measured against.
template <class T>
double flow_size(const bondevents::BondEventGrid<T>& grid, const std::vector<double>& factors) {
    double size = 0.0;
    for (std::size_t r = 0; r < grid.cashflows.size(); ++r)
        size += std::fabs(scalar::value(grid.cashflows[r])) * (r == 0 ? 1.0 : factors[r - 1]);
    for (const auto& c : grid.index_coupons)
        size += std::fabs(scalar::value(c.amount)) * (c.payment_step == 0 ? 1.0 : factors[c.payment_step - 1]);
    return size;
}

// The grid's error, measured: its value at spread 0 against the same valuation on half the points over the same
// width (the spacing) and on half the points over half the width (the range), relative to the bond's discounted
// cashflow sizes. Either grid is coarser than the one measured, so the measure bounds its error from above
// wherever the values converge. `value_at(points, half_width)` values the bond on a grid.
bool is_cancelled(const MVError& e) {
    return e.variant() == utils::errors::ErrorKind::Evaluation && e.detail() == utils::cancellation::cancelled().detail();
}

using ValueAt = std::function<Result<double>(std::size_t, double)>;

Result<double> measured_error(const ValueAt& value_at, double value, std::size_t N, double half_width, double size) {
    double worst = 0.0;
    for (const double width : {half_width, 0.5 * half_width}) {
        auto coarse = value_at(N / 2, width);
        if (!coarse) {
            if (is_cancelled(coarse.error())) return coarse.error();
            return std::numeric_limits<double>::infinity();
        }
        worst = std::fmax(worst, std::fabs(value - *coarse));
    }
    if (!std::isfinite(value) || !(size > 0.0)) return std::numeric_limits<double>::infinity();
    return worst / size;
}

// The grids the engine tries, in order, for one that holds a bond it refused: the default and finer.
constexpr std::uint64_t kTriedPoints[] = {1024, 2048, 4096};

// The time grid. Its error falls in proportion to the length of its steps, so a valuation is measured against
// the same one on its grid with every step halved: twice their difference is its error. (A grid at fewer steps a
// year would not do: the bond's dates bound its steps, so it may be the same grid.)
using callablebond::TimeGridConfiguration;

// A valuation on plain numbers at spread 0 with its grid's step count and its estimated multiply-adds.
struct TimedValue {
    double value = 0.0;
    std::uint64_t steps = 0;
    double work = 0.0;
};

// The bond valued on the dated grid of a time grid (`halved`: with every step halved) and a state grid of
// `points` over `standard_deviations`; refused (not cancelled) where its estimated work passes `max_work`.
using TimeRoad = std::function<Result<TimedValue>(const TimeGridConfiguration&, std::size_t points,
                                                  double standard_deviations, bool halved, double max_work)>;

// The grid with every step halved: each step's midpoint a time of its own, every event on the step it was on.
bondevents::BondEventGrid<double> halved_steps(const bondevents::BondEventGrid<double>& grid) {
    bondevents::BondEventGrid<double> out;
    const std::size_t n = grid.steps;
    out.maturity = grid.maturity;
    out.steps = 2 * n;
    out.uniform = false;
    out.times.reserve(2 * n + 1);
    out.lengths.reserve(2 * n);
    for (std::size_t r = 0; r < n; ++r) {
        out.times.push_back(grid.times[r]);
        out.times.push_back(grid.times[r] + 0.5 * (grid.times[r + 1] - grid.times[r]));
        const double length = r < grid.lengths.size() ? grid.lengths[r] : grid.times[r + 1] - grid.times[r];
        out.lengths.push_back(0.5 * length);
        out.lengths.push_back(0.5 * length);
    }
    out.times.push_back(grid.times[n]);
    out.cashflows.assign(2 * n + 1, 0.0);
    for (std::size_t r = 0; r < grid.cashflows.size(); ++r) out.cashflows[2 * r] = grid.cashflows[r];
    out.exercise.assign(2 * n + 1, std::nullopt);
    for (std::size_t r = 0; r < grid.exercise.size(); ++r) out.exercise[2 * r] = grid.exercise[r];
    out.index_coupons = grid.index_coupons;
    for (auto& c : out.index_coupons) c.fixing_step *= 2, c.end_step *= 2, c.payment_step *= 2;
    out.owed = grid.owed;
    for (auto& c : out.owed) c.from_step *= 2, c.payment_step *= 2;
    return out;
}

// The asked grid's value with its steps halved, or NaN where that grid cannot value the bond (a measure that
// then refuses). A cancellation passes through.
Result<double> halved_value(const TimeRoad& road, const TimeGridConfiguration& asked,
                            const FourierGridConfiguration& fourier) {
    auto v = road(asked, fourier.points, fourier.standard_deviations, true, std::numeric_limits<double>::infinity());
    if (v) return v->value;
    if (is_cancelled(v.error())) return v.error();
    return std::numeric_limits<double>::quiet_NaN();
}

// The time grid's error from its value and its halved grid's, relative to the bond's discounted cashflow sizes.
double time_error(double value, double halved, double size) {
    const double error = 2.0 * std::fabs(value - halved) / size;
    return std::isfinite(error) && size > 0.0 ? error : std::numeric_limits<double>::infinity();
}

std::string per_year(std::uint64_t steps) {
    return steps == 1 ? std::string("1 step a year") : format("{} steps a year", steps);
}

// The first of 2, 3, 4, 6, 8, 12, ... steps a year past `steps` and at least `needed` (none: 0).
std::uint64_t next_steps(std::uint64_t steps, double needed) {
    for (std::uint64_t power = 2; power <= (std::uint64_t{1} << 32); power *= 2)
        for (const std::uint64_t s : {power, 3 * power / 2})
            if (s > steps && static_cast<double>(s) >= needed) return s;
    return 0;
}

// A configuration a refusal names, found by measuring both grids of each tried. The state grids of kTriedPoints
// are tried in order (the asked one first where it holds the bond); on each, the steps a year go up to what the
// time grid's error, falling with the step, needs, until both hold the bond or the state grid does not. Six
// configurations at most, all their valuations within a twentieth of the work a valuation may take.
Result<std::optional<std::string>> holding_configuration(const TimeRoad& road, const FourierGridConfiguration& fourier,
                                                         const TimeGridConfiguration& asked, double state_error,
                                                         double step_error, double value, double halved,
                                                         double size, const std::vector<double>& variances,
                                                         double passes) {
    const std::uint64_t N = fourier.points, S = asked.steps_per_year;
    std::vector<std::pair<std::uint64_t, double>> grids;
    if (state_error <= kGridAccuracy) grids.emplace_back(N, fourier.standard_deviations);
    for (const std::uint64_t points : kTriedPoints) {
        const double sd = std::fmax(fourier.standard_deviations, 10.0);
        if (points < N || (points == N && sd == fourier.standard_deviations)) continue;
        if (passes * pass_work(variances, fourier_half_width(variances, sd), points) > kMaxWork / 20.0) break;
        grids.emplace_back(points, sd);
    }
    const auto needed = [](std::uint64_t steps, double error) {
        return static_cast<double>(steps) * error / (0.7 * kGridAccuracy);
    };
    // The asked time grid's error is known where its state grid held the bond.
    std::uint64_t start = S;
    if (state_error <= kGridAccuracy && step_error > kGridAccuracy) start = next_steps(S, needed(S, step_error));

    struct Known {
        std::uint64_t steps, points;
        double sd;
        bool halved;
        Result<TimedValue> value;
    };
    std::deque<Known> known;  // kept in place: a value read stays where it is while others are added
    known.push_back({S, N, fourier.standard_deviations, false, TimedValue{value, 0, 0.0}});
    if (std::isfinite(halved)) known.push_back({S, N, fourier.standard_deviations, true, TimedValue{halved, 0, 0.0}});
    double budget = kMaxWork / 20.0;
    const auto value_at = [&](std::uint64_t s, std::uint64_t points, double sd,
                              bool on_halved = false) -> const Result<TimedValue>& {
        for (const auto& k : known)
            if (k.steps == s && k.points == points && k.sd == sd && k.halved == on_halved) return k.value;
        TimeGridConfiguration grid = asked;
        grid.steps_per_year = s;
        // A searched grid is never cut down: the remedy names the max_steps it needs.
        grid.max_steps = std::numeric_limits<std::uint32_t>::max();
        known.push_back({s, points, sd, on_halved, road(grid, points, sd, on_halved, budget)});
        if (known.back().value) budget -= known.back().value->work;
        return known.back().value;
    };
    constexpr double kNone = std::numeric_limits<double>::infinity();
    int trials = 0;
    for (const auto& [points, sd] : grids) {
        for (std::uint64_t s = start; s != 0; ) {
            if (trials++ == 6) return std::optional<std::string>();
            const auto& fine = value_at(s, points, sd);
            if (!fine && is_cancelled(fine.error())) return fine.error();
            if (!fine) break;
            const double v = fine->value;
            const auto fine_steps = fine->steps;
            // The time grid first: where it misses, the state grid is not measured at these steps.
            const auto& on_halved = value_at(s, points, sd, true);
            if (!on_halved && is_cancelled(on_halved.error())) return on_halved.error();
            const double in_time = on_halved ? time_error(v, on_halved->value, size) : kNone;
            if (!std::isfinite(in_time)) break;
            if (in_time > kGridAccuracy) {
                s = start = next_steps(s, needed(s, in_time));
                continue;
            }
            double worst = 0.0;
            for (const auto& [p, d] : {std::pair{points / 2, sd}, std::pair{points / 2, sd / 2}}) {
                const auto& coarse = value_at(s, p, d);
                if (!coarse && is_cancelled(coarse.error())) return coarse.error();
                worst = std::fmax(worst, coarse ? std::fabs(v - coarse->value) / size : kNone);
            }
            if (worst <= kGridAccuracy) {
                std::string text = points == N && sd == fourier.standard_deviations
                                       ? std::string()
                                       : format("a grid of {} points over {} standard deviations (fourier_grid) ",
                                                points, utils::fmt::display(sd));
                if (s != S) text += format("{}time_grid steps_per_year {} ", text.empty() ? "" : "at ", s);
                text += format("values it to {}", relative(std::fmax(worst, in_time)));
                if (s != S && fine_steps > asked.max_steps)
                    text += format(" (with max_steps of at least {})", fine_steps);
                return std::optional<std::string>(std::move(text));
            }
            // A state grid that misses is left for the next, which starts at these steps.
            break;
        }
    }
    return std::optional<std::string>();
}

// Refuses a grid whose measured error is beyond kGridAccuracy: its state grid's `error`, then (where that holds
// and `road` values the bond on other time grids) its time grid's, measured with `road` against the same
// valuation on the halved steps. The refusal names a configuration that holds the bond (measured by `road`, or
// without one by `error_at(points, standard_deviations)` on the same time grid) or, when none found does, the
// tree engine or no remedy. `value` is the grid's value and `size` the bond's discounted cashflow sizes.
template <class T>
Status check_accuracy(double error, std::size_t N, const FourierGridConfiguration& fourier, double half_width,
                      const CallableBondModel<T>& model, const std::vector<double>& variances,
                      const std::function<Result<double>(std::size_t, double)>& error_at, double passes,
                      const TimeRoad* road, double value, double size) {
    const bool state_holds = error <= kGridAccuracy;
    double halved = std::numeric_limits<double>::quiet_NaN(), step_error = halved;
    if (state_holds && road) {
        MV_TRY(halved, halved_value(*road, model.time_grid, fourier));
        step_error = time_error(value, halved, size);
    }
    if (state_holds && !(step_error > kGridAccuracy)) return {};
    std::optional<std::string> remedy;
    if (road) {
        MV_TRY(remedy, holding_configuration(*road, fourier, model.time_grid, error, step_error, value, halved, size,
                                             variances, passes));
    } else {
        for (const std::uint64_t points : kTriedPoints) {
            const double sd = std::fmax(fourier.standard_deviations, 10.0);
            if (points < N || (points == N && sd == fourier.standard_deviations)) continue;
            const double width = scalar::value(fourier_half_width(variances, sd));
            // The search is kept short: a bond none of these holds is named the tree.
            if (passes * pass_work(variances, width, points) > kMaxWork / 20.0) break;
            auto tried = error_at(points, sd);
            if (!tried) {
                if (is_cancelled(tried.error())) return tried.error();
                continue;
            }
            if (*tried <= kGridAccuracy) {
                remedy = format("a grid of {} points over {} standard deviations (fourier_grid) values it to {}",
                                points, utils::fmt::display(sd), relative(*tried));
                break;
            }
        }
    }
    if (!state_holds)
        return MVError::invalid_value(format(
            "Backward Fourier evolution on its grid of {} points over {} standard deviations (+/-{}) at sigma {} and "
            "mean reversion {} values the bond to about {} of its discounted cashflows (measured against half the "
            "points and half the width), beyond the {} it holds to; {}",
            N, utils::fmt::display(fourier.standard_deviations), utils::fmt::debug(half_width),
            utils::fmt::display(largest_sigma(model.parameters.pieces)), utils::fmt::display(model.parameters.alpha),
            relative(error), relative(kGridAccuracy),
            remedy.value_or("the tree engine values it on the same time grid")));
    return MVError::invalid_value(format(
        "Backward Fourier evolution at {} (time_grid steps_per_year) on its grid of {} points values the bond to "
        "about {} of its discounted cashflows (measured against its time grid with every step halved), beyond the "
        "{} it holds to; {}",
        per_year(model.time_grid.steps_per_year), N, relative(step_error), relative(kGridAccuracy),
        remedy.value_or("no finer time grid within the work searched was found to hold it")));
}

}  // namespace

namespace {

// What a valuation of fixed amounts does not owe to the spread: the event grid, the state grid with its shifts
// and kernels, and each node's discount over each step. Built once, it serves every spread of a root search; at
// spread 0 its numbers are backward_fourier_value's exactly.
struct FourierPlan {
    bondevents::BondEventGrid<double> grid;
    detail::StateGrid<double> g;
    std::vector<double> discounts;  // n × N: e^(−(φᵣ + xₖ)·Δtᵣ); a spread s scales them by e^(−s·Δtᵣ)
    std::vector<double> values, w;
    std::vector<std::vector<double>> owed;  // each owed coupon's payment rolled back, while it is owed
    WorkMeter meter;
    double sigma = 0.0, alpha = 0.0;
};

Result<std::unique_ptr<FourierPlan>> plan_on(const bondevents::BondEventGrid<double>& grid,
                                             const GridInputs<double>& in, double alpha, double sigma, std::size_t N,
                                             double half_width, bool keep_prices) {
    auto plan = std::make_unique<FourierPlan>();
    FourierPlan& p = *plan;
    p.grid = grid;
    p.sigma = sigma;
    p.alpha = alpha;
    MV_TRY(p.g, state_grid<double>(in, grid.times, alpha, N, half_width, p.meter, keep_prices));
    const std::size_t n = p.g.n;
    p.discounts.resize(n * N);
    for (std::size_t r = 0; r < n; ++r) {
        double* row = p.discounts.data() + r * N;
        if (!p.meter.each(N, [&](std::size_t k) { row[k] = p.g.discount(r, k); })) return utils::cancellation::cancelled();
    }
    p.values.resize(N);
    p.w.resize(N);
    p.owed.resize(grid.owed.size());
    return plan;
}

// Whether a call on step r leaves the owed coupon c owed: from its first owing call to its payment.
template <class T>
bool owes(const bondevents::BondEventGrid<T>& grid, std::size_t c, std::size_t r) {
    return grid.owed[c].from_step <= r && r < grid.owed[c].payment_step;
}

// Rolls each coupon owed at step r back over it, in place (those paid at its end start at their amount), and
// returns whether any is owed there. `w` is scratch.
Result<bool> roll_owed(FourierPlan& p, std::size_t r, double spread_discount, std::vector<double>& w) {
    bool owing = false;
    const double* discounts = p.discounts.data() + r * p.g.N;
    for (std::size_t c = 0; c < p.owed.size(); ++c) {
        if (!owes(p.grid, c, r)) continue;
        owing = true;
        auto& rolled = p.owed[c];
        if (p.grid.owed[c].payment_step == r + 1) rolled.assign(p.g.N, p.grid.owed[c].amount);
        MV_CHECK(p.g.convolve(r, rolled, w));
        for (std::size_t k = 0; k < p.g.N; ++k) rolled[k] = w[k] * (discounts[k] * spread_discount);
    }
    return owing;
}

Result<double> roll_back(FourierPlan& p, double spread) {
    const std::size_t n = p.g.n, N = p.g.N;
    std::fill(p.values.begin(), p.values.end(), p.grid.cashflows[n]);
    for (std::size_t r = n; r-- > 0;) {
        if (p.meter.stop_after(N * (p.g.kernel(r).h() + 1))) return utils::cancellation::cancelled();
        const double spread_discount = std::exp(-spread * p.g.dts[r]);
        MV_TRY(const bool owing, roll_owed(p, r, spread_discount, p.w));
        MV_CHECK(p.g.convolve(r, p.values, p.w));
        const auto& call = p.grid.exercise[r];
        const double* discounts = p.discounts.data() + r * N;
        const double cashflow = p.grid.cashflows[r];
        for (std::size_t k = 0; k < N; ++k) {
            double v = p.w[k] * (discounts[k] * spread_discount);
            if (owing) {
                // A call here pays the strike and what the coupons owed by it are worth on the state.
                double price = call ? *call : 0.0;
                for (std::size_t c = 0; c < p.owed.size(); ++c)
                    if (owes(p.grid, c, r)) price += p.owed[c][k];
                if (call && (price < v || std::isnan(v))) v = price;
            } else if (call && (*call < v || std::isnan(v))) {
                v = *call;
            }
            p.values[k] = v + cashflow;
        }
    }
    const double value = p.values[p.g.centre];
    MV_CHECK(check_bounded(value, p.grid, p.g.factors, spread, N, p.g.half_width, p.sigma, p.alpha));
    return value;
}

// The passes over the grid of a plain valuation (the fit, the roll-back, the two measuring grids, a quarter and a
// half of the work, and the fit and evolution on the halved steps, under 1.5 each: twice the steps, kernels 1/√2
// as wide) and of a recorded one (besides, the roll-back kept and swept, the fit swept).
constexpr double kPlainPasses = 7.0;
constexpr double kRecordedPasses = 12.0;

// A plan whose error is measured: refused past kGridAccuracy, naming a grid that holds the bond. `time` values the
// bond on other time grids, for its time grid's error (none: the time grid is taken as given).
Result<std::unique_ptr<FourierPlan>> measured_plan(const bondevents::BondEventGrid<double>& grid,
                                                   const GridInputs<double>& in, const CallableBondModel<double>& model,
                                                   const FourierGridConfiguration& fourier, bool keep_prices,
                                                   const TimeRoad* time) {
    const double alpha = model.parameters.alpha, sigma = largest_sigma(model.parameters.pieces);
    const auto N = static_cast<std::size_t>(fourier.points);
    const double half_width = fourier_half_width(in.variances, fourier.standard_deviations);
    const ValueAt value_at = [&](std::size_t points, double width) -> Result<double> {
        MV_TRY(auto coarse, plan_on(grid, in, alpha, sigma, points, width, false));
        return roll_back(*coarse, 0.0);
    };
    MV_TRY(auto plan, plan_on(grid, in, alpha, sigma, N, half_width, keep_prices));
    MV_TRY(const double value, roll_back(*plan, 0.0));
    const double size = flow_size(grid, plan->g.factors);
    MV_TRY(const double error, measured_error(value_at, value, N, half_width, size));
    const auto error_at = [&](std::size_t points, double sd) -> Result<double> {
        const double width = fourier_half_width(in.variances, sd);
        MV_TRY(const double v, value_at(points, width));
        return measured_error(value_at, v, points, width, size);
    };
    // The measures on other grids run the evolution, which keeps no table over the steps beside the plan's.
    MV_CHECK(check_accuracy(error, N, fourier, half_width, model, in.variances, error_at, kPlainPasses, time, value,
                            size));
    return plan;
}

// Which valuation a time road runs: the evolution of fixed amounts or of coupons the model fixes, or the expected
// amounts of a bond without calls.
enum class Road { Fixed, Index, Expected };

// The bond's valuation on other time grids, for measuring its own: on plain numbers, on the asked state grid.
template <class T>
TimeRoad time_road(const CallableBondModel<T>& model, const BondValuationContext<T>& context, Road road,
                   WorkMeter& meter);

// The bond's dated grid, its step count refused beyond max_steps or 32 bits before the grid is sized.
template <class T>
Result<bondevents::BondEventGrid<T>> checked_grid(const CallableBondModel<T>& model, const FourierGridConfiguration& fourier,
                                                 const BondValuationContext<T>& context) {
    MV_TRY(const auto steps, bondevents::event_grid_steps(context.leg, context.call_schedule, context.cashflows,
                                                          context.settlement_date, model.time_grid,
                                                          bondevents::GridLayout::Dated, context.calendar));
    MV_CHECK(fourier.validate());
    if (steps > std::numeric_limits<std::uint32_t>::max())
        return MVError::invalid_value("Fourier time-step count exceeds u32");
    MV_CHECK(callablebond::check_time_steps(steps, model.time_grid));
    return bondevents::bond_event_grid(context.leg, context.call_schedule, context.cashflows, context.settlement_date,
                                       model.time_grid, context.units, bondevents::GridLayout::Dated, context.calendar);
}

template <class T>
CallableBondModel<double> plain_model(const CallableBondModel<T>& model) {
    if constexpr (std::is_same_v<T, double>) {
        return model;
    } else {
        const auto& p = model.parameters;
        CallableBondModel<double> out{{p.configuration, {}, p.calibration, p.alpha, p.day_counter}, model.time_grid};
        for (const auto& [t, sigma] : p.pieces) out.parameters.pieces.emplace_back(t, sigma.value());
        return out;
    }
}

// The event grid on plain numbers, or (`Dual`) with constants of the same values; held amounts not yet set.
template <class T, class S>
bondevents::BondEventGrid<T> event_grid_of(const bondevents::BondEventGrid<S>& grid) {
    const auto as = [](const S& x) { return constant<T>(scalar::value(x)); };
    bondevents::BondEventGrid<T> out{{}, grid.exercise, grid.maturity, grid.steps, {}, grid.times, grid.lengths,
                                     grid.uniform, {}};
    for (const S& c : grid.cashflows) out.cashflows.push_back(as(c));
    for (const auto& c : grid.owed) out.owed.push_back({c.from_step, c.payment_step, as(c.amount)});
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

// The plan of a bond with fixed amounts, measured; its work and memory checked before anything is sized.
Result<std::unique_ptr<FourierPlan>> make_plan(const CallableBondModel<double>& model,
                                               const FourierGridConfiguration& fourier,
                                               const BondValuationContext<double>& context) {
    MV_TRY(auto grid, checked_grid(model, fourier, context));
    WorkMeter meter;
    MV_TRY(auto in, grid_inputs(model, grid.times, context.discount_curve, meter));
    const auto N = static_cast<std::size_t>(fourier.points);
    const double half_width = fourier_half_width(in.variances, fourier.standard_deviations);
    MV_CHECK(utils::memorybudget::check(grid_bytes(grid.steps, N, 1.0, 8), grid_text(N, grid.steps)));
    MV_CHECK(check_work(in.variances, half_width, N, kPlainPasses));
    const auto time = time_road(model, context, Road::Fixed, meter);
    return measured_plan(grid, in, model, fourier, false, &time);
}

// The partials of a state grid's inputs (the discount factors at the step ends and the step variances) from
// those of its shifts, its kernels' variances in node units and its spacing: the shift fitting swept back over
// the state prices it kept.
struct InputBars {
    std::vector<double> factors, variances;
};

Result<InputBars> input_bars(detail::StateGrid<double>& g, const std::vector<double>& variances,
                             double standard_deviations, std::vector<double> shift_bar, std::vector<double> s2_bar,
                             double dz_bar, WorkMeter& meter) {
    const std::size_t n = g.n, N = g.N;
    InputBars out{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
    std::vector<double> qbar(N, 0.0), ubar(N), y(N), d0(N), ybar(N);
    for (std::size_t i = n; i-- > 0;) {
        if (meter.stop_after(2 * N * (g.kernel(i).h() + 2))) return utils::cancellation::cancelled();
        const auto& q1 = g.prices[i + 1];
        const auto& q0 = g.prices[i];
        const double p = g.factors[i], mass = g.mass[i], dt = g.dts[i];
        double qq = 0.0;
        for (std::size_t m = 0; m < N; ++m) qq += qbar[m] * q1[m];
        const double mass_bar = shift_bar[i] / (dt * mass) - qq / mass;
        out.factors[i] += qq / p - shift_bar[i] / (dt * p);
        for (std::size_t m = 0; m < N; ++m) ubar[m] = qbar[m] * p / mass + mass_bar;
        for (std::size_t k = 0; k < N; ++k) {
            d0[k] = q0[k] == 0.0 ? 0.0 : std::exp(-g.state(i, k) * dt);
            y[k] = q0[k] == 0.0 ? 0.0 : q0[k] * d0[k];
        }
        s2_bar[i] += kernel_bar(g.kernel(i), y.data(), ubar.data(), N, g.pad);
        convolve_plain(g.kernel(i), ubar.data(), ybar.data(), N, g.pad);
        for (std::size_t k = 0; k < N; ++k) {
            qbar[k] = ybar[k] * d0[k];
            if (y[k] != 0.0) dz_bar -= ybar[k] * y[k] * g.offset(k) * g.reversion[i] * dt;
        }
    }
    const double dz = g.dz;
    for (std::size_t i = 0; i < n; ++i) {
        out.variances[i] += s2_bar[i] / (dz * dz);
        dz_bar -= 2.0 * g.s2[i] * s2_bar[i] / dz;
    }
    // dz = 2L/N with L = sd·√ΣV, unless the floor holds it.
    double total = 0.0;
    for (double v : variances) total += v;
    const double width = standard_deviations * std::sqrt(total);
    if (total > 0.0 && width > 1e-4) {
        const double width_bar = 2.0 * dz_bar / static_cast<double>(N);
        for (double& v : out.variances) v += width_bar * width / (2.0 * total);
    }
    return out;
}

// The plain value with its partials to the discount factors at the step ends, the step variances, the spread
// and the grid's cashflows: the roll-back run with its states kept, then swept back.
struct FourierAdjoint {
    double value = 0.0;
    std::vector<double> d_factors, d_variances, d_cashflows, d_owed;
    double d_spread = 0.0;
};

Result<FourierAdjoint> fourier_adjoint(FourierPlan& p, const std::vector<double>& variances,
                                       double standard_deviations, double spread) {
    auto& g = p.g;
    const std::size_t n = g.n, N = g.N;
    const auto& grid = p.grid;
    WorkMeter& meter = p.meter;
    const auto stopped = [] { return utils::cancellation::cancelled(); };

    // The roll-back, keeping every step's values and where the calls bound, and each owed coupon's rolled payment
    // on the steps from its first owing call to its payment (index r − from).
    const auto& owed = grid.owed;
    std::vector<std::vector<double>> values(n + 1);
    std::vector<std::vector<char>> called(n);
    std::vector<std::vector<std::vector<double>>> owed_values(owed.size());
    for (std::size_t c = 0; c < owed.size(); ++c) {
        owed_values[c].resize(owed[c].payment_step - owed[c].from_step + 1);
        owed_values[c].back().assign(N, owed[c].amount);
    }
    values[n].assign(N, grid.cashflows[n]);
    for (std::size_t r = n; r-- > 0;) {
        if (meter.stop_after(N * (g.kernel(r).h() + 1))) return stopped();
        const double spread_discount = std::exp(-spread * g.dts[r]);
        const double* discounts = p.discounts.data() + r * N;
        bool owing = false;
        for (std::size_t c = 0; c < owed.size(); ++c) {
            if (!owes(grid, c, r)) continue;
            owing = true;
            auto& rolled = owed_values[c][r - owed[c].from_step];
            rolled.resize(N);
            MV_CHECK(g.convolve(r, owed_values[c][r + 1 - owed[c].from_step], p.w));
            for (std::size_t k = 0; k < N; ++k) rolled[k] = p.w[k] * (discounts[k] * spread_discount);
        }
        MV_CHECK(g.convolve(r, values[r + 1], p.w));
        values[r].resize(N);
        called[r].assign(N, 0);
        const auto& call = grid.exercise[r];
        for (std::size_t k = 0; k < N; ++k) {
            double v = p.w[k] * (discounts[k] * spread_discount);
            double price = call ? *call : 0.0;
            if (owing)
                for (std::size_t c = 0; c < owed.size(); ++c)
                    if (owes(grid, c, r)) price += owed_values[c][r - owed[c].from_step][k];
            if (call && (price < v || std::isnan(v))) {
                v = price;
                called[r][k] = 1;
            }
            values[r][k] = v + grid.cashflows[r];
        }
    }
    FourierAdjoint out;
    out.value = values[0][g.centre];
    out.d_cashflows.assign(n + 1, 0.0);
    out.d_owed.assign(owed.size(), 0.0);
    std::vector<double> shift_bar(n, 0.0), s2_bar(n, 0.0);
    double dz_bar = 0.0;
    // The owed payments' adjoints, laid out as their values.
    std::vector<std::vector<std::vector<double>>> owed_bar(owed.size());
    for (std::size_t c = 0; c < owed.size(); ++c) owed_bar[c].assign(owed_values[c].size(), std::vector<double>(N, 0.0));

    // A node's discounted continuation `v` with adjoint `b`: the exponent's adjoint to the shift, the spread and the
    // spacing, the continuation's to `w_bar`.
    const auto discounted = [&](std::size_t r, std::size_t k, double b, double v, double disc, std::vector<double>& w_bar) {
        const double dt = g.dts[r], e_bar = b * v;
        shift_bar[r] -= dt * e_bar;
        out.d_spread -= dt * e_bar;
        dz_bar -= dt * e_bar * g.offset(k) * g.reversion[r];
        w_bar[k] = b * disc;
    };
    std::vector<double> bar(N, 0.0), w_bar(N), next(owed.empty() ? 0 : N);
    bar[g.centre] = 1.0;
    for (std::size_t r = 0; r < n; ++r) {
        if (meter.stop_after(2 * N * (g.kernel(r).h() + 1))) return stopped();
        std::fill(w_bar.begin(), w_bar.end(), 0.0);
        const double spread_discount = std::exp(-spread * g.dts[r]);
        for (std::size_t k = 0; k < N; ++k) {
            if (bar[k] == 0.0) continue;
            out.d_cashflows[r] += bar[k];
            if (called[r][k]) {
                for (std::size_t c = 0; c < owed.size(); ++c)
                    if (owes(grid, c, r)) owed_bar[c][r - owed[c].from_step][k] += bar[k];
                continue;
            }
            discounted(r, k, bar[k], values[r][k] - grid.cashflows[r], p.discounts[r * N + k] * spread_discount, w_bar);
        }
        s2_bar[r] += kernel_bar(g.kernel(r), w_bar.data(), values[r + 1].data(), N, g.pad);
        convolve_transposed_plain(g.kernel(r), w_bar.data(), bar.data(), N, g.pad, g.full);
        for (std::size_t c = 0; c < owed.size(); ++c) {
            if (!owes(grid, c, r)) continue;
            const std::size_t at = r - owed[c].from_step;
            std::fill(w_bar.begin(), w_bar.end(), 0.0);
            for (std::size_t k = 0; k < N; ++k)
                if (const double b = owed_bar[c][at][k]; b != 0.0)
                    discounted(r, k, b, owed_values[c][at][k], p.discounts[r * N + k] * spread_discount, w_bar);
            s2_bar[r] += kernel_bar(g.kernel(r), w_bar.data(), owed_values[c][at + 1].data(), N, g.pad);
            convolve_transposed_plain(g.kernel(r), w_bar.data(), next.data(), N, g.pad, g.full);
            for (std::size_t k = 0; k < N; ++k) owed_bar[c][at + 1][k] += next[k];
        }
    }
    for (double b : bar) out.d_cashflows[n] += b;
    for (std::size_t c = 0; c < owed.size(); ++c)
        for (double b : owed_bar[c].back()) out.d_owed[c] += b;
    MV_TRY(auto inputs, input_bars(g, variances, standard_deviations, std::move(shift_bar), std::move(s2_bar), dz_bar, meter));
    out.d_factors = std::move(inputs.factors);
    out.d_variances = std::move(inputs.variances);
    return out;
}

}  // namespace

namespace {

template <class T>
using EvolvedBond = bondevents::ModelBond<T>;

// What rolls back beside the value: the index coupons' rate and payment bonds, the held coupons' units where they
// are settled exactly (in place of their payment bonds), and the payments of the coupons owed by calls.
template <class T>
struct InFlight {
    std::vector<EvolvedBond<T>> bonds;
    std::vector<bondevents::HeldRoll<T>> held;
    std::vector<bondevents::OwedRoll<T>> owed;
    std::size_t size() const { return bonds.size() + held.size() + owed.size(); }
};

// How the states are settled: held coupons exactly or not, and where to record the states the issuer calls on
// the steps the held amounts depend on (none: nowhere).
struct Settlement {
    bool exact = false;
    bondevents::CallMasks* called = nullptr;
};

// What a step of the evolution with index coupons works in besides its values and what is in flight.
template <class T>
struct IndexScratch {
    std::vector<T> w, fresh, model_discount, discount;
    std::vector<const EvolvedBond<T>*> rate_of, paid_by;
    std::vector<bondevents::HeldRoll<T>*> held_by;
    IndexScratch(std::size_t points, std::size_t coupons)
        : w(points), fresh(points), model_discount(points), discount(points), rate_of(coupons, nullptr),
          paid_by(coupons, nullptr), held_by(coupons, nullptr) {}
};

// Keeps nothing of an evolution: the plain valuation.
struct KeepNothing {
    template <class V, class B>
    void step(std::size_t, const V&, const B&) {}
    template <class V>
    void root(const V&) {}
};

// The steps whose calls the held amounts depend on: those of a held coupon's period from its fixing.
template <class T>
std::vector<char> watched_steps(const bondevents::BondEventGrid<T>& grid) {
    std::vector<char> watched(grid.steps, 0);
    for (const auto& c : grid.index_coupons)
        if (c.held)
            for (std::size_t r = c.fixing_step; r < c.end_step && r < grid.steps; ++r)
                watched[r] = grid.exercise[r].has_value();
    return watched;
}

// Step r of the evolution with the index coupons the model fixes, as the lattice's index roll-back: the value
// and what is in flight at step r from theirs at r + 1, in place (each rolled by its own convolution, in the
// order bonds, held units, owed payments, value). On each state of a coupon's fixing step its amount from the
// rate bond times the payment bond (or the held unit), before the call; the call's price adds the coupons owed
// there; the state is settled as the lattice settles it.
template <class T>
Status index_step(const bondevents::BondEventGrid<T>& grid, detail::StateGrid<T>& g, const T& spread, std::size_t r,
                  const Settlement& settle, bool watched, std::vector<T>& values, InFlight<T>& flight,
                  IndexScratch<T>& s) {
    const std::size_t N = g.N;
    const double dt = g.dts[r];
    for (auto& b : flight.bonds) (b.payment ? s.paid_by : s.rate_of)[b.coupon] = &b;
    for (auto& h : flight.held) s.held_by[h.coupon] = &h;
    for (std::size_t k = 0; k < N; ++k) {
        s.model_discount[k] = g.discount(r, k);
        s.discount[k] = scalar::exp(T(-(g.shifts[r] + g.state(r, k) + spread) * dt));
    }
    for (auto& b : flight.bonds) {
        MV_CHECK(g.convolve(r, b.values, s.w));
        for (std::size_t k = 0; k < N; ++k) b.fresh[k] = s.w[k] * (b.payment ? s.discount[k] : s.model_discount[k]);
    }
    for (auto& h : flight.held) {
        h.fresh.resize(N);
        MV_CHECK(g.convolve(r, h.unit, s.w));
        for (std::size_t k = 0; k < N; ++k) h.fresh[k] = s.w[k] * s.discount[k];
    }
    for (auto& b : flight.owed) {
        b.fresh.resize(N);
        MV_CHECK(g.convolve(r, b.values, s.w));
        for (std::size_t k = 0; k < N; ++k) b.fresh[k] = s.w[k] * s.discount[k];
    }
    MV_CHECK(g.convolve(r, values, s.w));
    const auto& call = grid.exercise[r];
    const bool recording = watched && settle.called;
    if (recording) (*settle.called)[r].assign(N, 0);
    for (std::size_t k = 0; k < N; ++k) {
        T v = s.w[k] * s.discount[k];
        T owed{};
        const bool owing = bondevents::owed_on(flight.owed, r, k, owed);
        bool taken = false;
        auto settled = settle.exact
                           ? bondevents::settle_state(grid.index_coupons, s.rate_of, s.paid_by, s.held_by, r,
                                                      grid.times[r], call, owing ? &owed : nullptr, k, std::move(v),
                                                      &taken)
                           : bondevents::settle_index_state(grid.index_coupons, s.rate_of, s.paid_by, r, grid.times[r],
                                                            call, k, std::move(v), owing ? &owed : nullptr);
        MV_TRY(v, std::move(settled));
        if (recording) (*settle.called)[r][k] = taken;
        s.fresh[k] = v + grid.cashflows[r];
    }
    std::swap(values, s.fresh);
    for (auto& b : flight.bonds) std::swap(b.values, b.fresh);
    for (auto& h : flight.held) std::swap(h.unit, h.fresh);
    for (auto& b : flight.owed) std::swap(b.values, b.fresh);
    std::fill(s.rate_of.begin(), s.rate_of.end(), nullptr);
    std::fill(s.paid_by.begin(), s.paid_by.end(), nullptr);
    std::fill(s.held_by.begin(), s.held_by.end(), nullptr);
    return {};
}

// What starts rolling back at step r (paid at its end) and what is done with after it.
template <class T>
void start_flight(const bondevents::BondEventGrid<T>& grid, std::size_t r, std::size_t N, bool exact,
                  InFlight<T>& flight) {
    const auto& coupons = grid.index_coupons;
    for (std::size_t k = 0; k < coupons.size(); ++k) {
        const auto& c = coupons[k];
        if (c.end_step == r + 1) flight.bonds.push_back({k, false, std::vector<T>(N, constant<T>(1.0)), std::vector<T>(N)});
        if (c.payment_step != r + 1 || !(c.payment_step > c.fixing_step)) continue;
        if (c.held && exact) flight.held.push_back({k, std::vector<T>(N, constant<T>(1.0)), {}});
        else flight.bonds.push_back({k, true, std::vector<T>(N, constant<T>(1.0)), std::vector<T>(N)});
    }
    bondevents::start_owed(grid.owed, r, N, flight.owed);
}

template <class T>
void end_flight(const bondevents::BondEventGrid<T>& grid, std::size_t r, InFlight<T>& flight) {
    const auto& coupons = grid.index_coupons;
    std::erase_if(flight.bonds, [&](const EvolvedBond<T>& b) { return coupons[b.coupon].fixing_step == r; });
    std::erase_if(flight.held, [&](const bondevents::HeldRoll<T>& h) { return coupons[h.coupon].fixing_step == r; });
    std::erase_if(flight.owed, [&](const bondevents::OwedRoll<T>& b) { return b.from >= r; });
}

// The backward evolution with the index coupons the model fixes; `keep` sees each step's values and what is in
// flight before the step, and the values at the root.
template <class T, class Keep = KeepNothing>
Result<T> index_evolution(const bondevents::BondEventGrid<T>& grid, detail::StateGrid<T>& g, const T& spread,
                          WorkMeter& meter, const Settlement& settle = {}, Keep&& keep = {}) {
    const std::size_t n = grid.steps, N = g.N;
    std::vector<T> values(N, grid.cashflows[n]);
    InFlight<T> flight;
    IndexScratch<T> scratch(N, grid.index_coupons.size());
    const auto watched = watched_steps(grid);
    if (settle.called) settle.called->assign(n, {});
    for (std::size_t r = n; r-- > 0;) {
        start_flight(grid, r, N, settle.exact, flight);
        if (meter.stop_after((1 + flight.size()) * N * (g.kernel(r).h() + 2))) return utils::cancellation::cancelled();
        keep.step(r, values, flight);
        MV_CHECK(index_step(grid, g, spread, r, settle, watched[r] != 0, values, flight, scratch));
        end_flight(grid, r, flight);
    }
    keep.root(values);
    return values[g.centre];
}

// The grid's steps in both directions without the spread: a bond rolled back, and state prices carried forward
// by the transpose of a backward step (discount, then the transposed convolution).
template <class T>
class GridSteps {
public:
    GridSteps(detail::StateGrid<T>& g, WorkMeter& meter) : g_(g), meter_(meter), scatter_(g.N), w_(g.N) {}

    // The state prices of step 0 on the nodes (zero on entry): one on the root.
    void root(std::vector<T>& prices) const { prices[g_.centre] = constant<T>(1.0); }

    // State prices (or amounts weighted by them) of step i carried to step i + 1; `to` may be `from`.
    Status forward(std::size_t i, const std::vector<T>& from, std::vector<T>& to) {
        if (meter_.stop_after(g_.N * (g_.kernel(i).h() + 2))) return utils::cancellation::cancelled();
        for (std::size_t k = 0; k < g_.N; ++k) scatter_[k] = from[k] * g_.discount(i, k);
        return g_.convolve(i, scatter_, to, true);
    }

    // One paid at step `from`, rolled back to step `to`: its value on each node there. `inputs`, when given,
    // gets each step's values before it, by step less `to`.
    Status roll(std::size_t from, std::size_t to, std::vector<T>& values,
                std::vector<std::vector<T>>* inputs = nullptr) {
        std::fill(values.begin(), values.end(), constant<T>(1.0));
        if (inputs) inputs->assign(from - to, {});
        for (std::size_t r = from; r-- > to;) {
            if (inputs) (*inputs)[r - to] = values;
            MV_CHECK(roll_step(r, values));
        }
        return {};
    }

    // Values at step r + 1 rolled back over step r, in place.
    Status roll_step(std::size_t r, std::vector<T>& values) {
        if (meter_.stop_after(g_.N * (g_.kernel(r).h() + 2))) return utils::cancellation::cancelled();
        MV_CHECK(g_.convolve(r, values, w_));
        for (std::size_t k = 0; k < g_.N; ++k) values[k] = w_[k] * g_.discount(r, k);
        return {};
    }

private:
    detail::StateGrid<T>& g_;
    WorkMeter& meter_;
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

// A held coupon's amounts on the states of its call steps, carried from `weighted` (its amount times the state
// prices on its fixing step) beside the state prices, both dropped on the states the issuer calls.
template <class T>
Status hold_unless_called(GridSteps<T>& steps, bondevents::IndexCoupon<T>& c,
                          const std::vector<std::optional<double>>& exercise, const std::vector<T>& prices,
                          const bondevents::CallMasks& called, std::vector<T> weighted, const T& lo, const T& hi) {
    const std::size_t f = c.fixing_step, N = weighted.size();
    std::vector<T> weights = prices;
    const auto drop_called = [&](std::size_t r) {
        if (r >= called.size() || called[r].empty()) return;
        for (std::size_t k = 0; k < N; ++k)
            if (called[r][k]) weighted[k] = weights[k] = T{};
    };
    drop_called(f);
    std::size_t upto = f;  // the last call step inside the period
    for (std::size_t i = f + 1; i < c.payment_step; ++i)
        if (bondevents::holds_on(c, exercise, i)) upto = i;
    for (std::size_t i = f; i < upto; ++i) {
        MV_CHECK(steps.forward(i, weighted, weighted));
        MV_CHECK(steps.forward(i, weights, weights));
        if (bondevents::holds_on(c, exercise, i + 1)) {
            auto& held = c.held_amounts[i - f];
            held.resize(N);
            for (std::size_t k = 0; k < N; ++k) held[k] = bondevents::held_amount(weighted[k], weights[k], lo, hi, c.amount);
        }
        drop_called(i + 1);
    }
    return {};
}

// The held coupons' amounts on the states of their call and payment steps: the coupon's amount on each state of
// its fixing step, carried forward with the state prices, over the state prices. `trace` (plain numbers only)
// keeps what the reverse sweep reads. Given the states the issuer calls (`called`), paths called inside a
// coupon's period carry neither its amount nor their price on, so a state holds the mean over the paths still
// holding the coupon there.
template <class T>
Status hold_amounts(detail::StateGrid<T>& g, bondevents::BondEventGrid<T>& grid, WorkMeter& meter,
                    HoldTrace* trace = nullptr, const bondevents::CallMasks* called = nullptr) {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, Dual>);
    constexpr bool plain = std::is_same_v<T, double>;
    auto& coupons = grid.index_coupons;
    std::size_t reach = 0;
    for (const auto& c : coupons)
        if (c.held) reach = std::max<std::size_t>(reach, c.payment_step);
    if (reach == 0) return {};
    const std::size_t N = g.N;
    MV_CHECK(utils::memorybudget::check(static_cast<double>(N) * static_cast<double>(2 * reach + 2) * sizeof(T),
                                        grid_text(N, g.n)));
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
        if (called) {
            MV_CHECK(hold_unless_called(steps, c, grid.exercise, prices[f], *called, weighted, lo, hi));
            continue;
        }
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

// Sets the held coupons' amounts for a valuation at this spread and says whether they are settled exactly there:
// then from the issuer's choices agreed with them (bondevents::agree_on_calls), else from every path.
template <class T>
Result<bool> settle_held(detail::StateGrid<T>& g, bondevents::BondEventGrid<T>& grid, const T& spread,
                         WorkMeter& meter, HoldTrace* trace = nullptr) {
    if (!bondevents::settles_exactly(grid.index_coupons, grid.times, scalar::value(spread))) {
        MV_CHECK(hold_amounts(g, grid, meter, trace));
        return false;
    }
    MV_TRY(const auto masks, bondevents::agree_on_calls(
                                 [&](const bondevents::CallMasks* called) { return hold_amounts(g, grid, meter, nullptr, called); },
                                 [&](bondevents::CallMasks& next) {
                                     return index_evolution(grid, g, spread, meter, Settlement{true, &next});
                                 }));
    // Exactly settled, the held amounts take no part in the value's derivatives: nothing to trace.
    MV_CHECK(hold_amounts(g, grid, meter, nullptr, masks ? &*masks : nullptr));
    return true;
}

// The value on a state grid of N points over ±half_width: the evolution with the index coupons the model fixes,
// or the plain roll-back of fixed amounts.
template <class T>
Result<T> evolve(const CallableBondModel<T>& model, bondevents::BondEventGrid<T> grid, const GridInputs<T>& in,
                 std::size_t N, const T& half_width, const T& spread, WorkMeter& meter) {
    MV_TRY(auto g, state_grid<T>(in, grid.times, model.parameters.alpha, N, half_width, meter, false));
    if (!grid.index_coupons.empty()) {
        MV_TRY(const bool exact, settle_held(g, grid, spread, meter));
        return index_evolution(grid, g, spread, meter, Settlement{exact});
    }
    const std::size_t n = g.n;
    std::vector<T> values(N, grid.cashflows[n]), w(N);
    std::vector<std::vector<T>> owed(grid.owed.size());  // as in roll_back
    for (std::size_t r = n; r-- > 0;) {
        if (meter.stop_after(N * (g.kernel(r).h() + 2))) return utils::cancellation::cancelled();
        const T spread_discount = scalar::exp(T(-spread * g.dts[r]));
        bool owing = false;
        for (std::size_t c = 0; c < owed.size(); ++c) {
            if (!owes(grid, c, r)) continue;
            owing = true;
            if (grid.owed[c].payment_step == r + 1) owed[c].assign(N, grid.owed[c].amount);
            MV_CHECK(g.convolve(r, owed[c], w));
            for (std::size_t k = 0; k < N; ++k) owed[c][k] = w[k] * T(g.discount(r, k) * spread_discount);
        }
        MV_CHECK(g.convolve(r, values, w));
        const auto& call = grid.exercise[r];
        for (std::size_t k = 0; k < N; ++k) {
            T v = w[k] * T(g.discount(r, k) * spread_discount);
            if (call) {
                T price = constant<T>(*call);
                if (owing)
                    for (std::size_t c = 0; c < owed.size(); ++c)
                        if (owes(grid, c, r)) price += owed[c][k];
                if (scalar::value(price) < scalar::value(v) || std::isnan(scalar::value(v))) v = price;
            }
            values[k] = v + grid.cashflows[r];
        }
    }
    T value = values[g.centre];
    MV_CHECK(check_bounded(scalar::value(value), grid, g.factors, scalar::value(spread), N, g.half_width,
                           largest_sigma(model.parameters.pieces), model.parameters.alpha));
    return value;
}

// Refuses a grid with index coupons whose measured error is beyond kGridAccuracy, on plain numbers as every
// road runs it.
Status check_index_accuracy(const CallableBondModel<double>& model, const bondevents::BondEventGrid<double>& grid,
                            const GridInputs<double>& in, const FourierGridConfiguration& fourier, WorkMeter& meter,
                            const TimeRoad& time) {
    const auto N = static_cast<std::size_t>(fourier.points);
    const double half_width = fourier_half_width(in.variances, fourier.standard_deviations);
    const ValueAt value_at = [&](std::size_t points, double width) -> Result<double> {
        return evolve<double>(model, grid, in, points, width, 0.0, meter);
    };
    MV_TRY(const double value, value_at(N, half_width));
    const double size = flow_size(grid, values_of(in.factors));
    MV_TRY(const double error, measured_error(value_at, value, N, half_width, size));
    const auto error_at = [&](std::size_t points, double sd) -> Result<double> {
        const double width = fourier_half_width(in.variances, sd);
        MV_TRY(const double v, value_at(points, width));
        return measured_error(value_at, v, points, width, size);
    };
    return check_accuracy(error, N, fourier, half_width, model, in.variances, error_at, index_passes(grid), &time,
                          value, size);
}

}  // namespace

template <class T>
Result<T> backward_fourier_value(const CallableBondModel<T>& model, const FourierGridConfiguration& fourier,
                                 const BondValuationContext<T>& context, const T& spread) {
    MV_TRY(auto grid, checked_grid(model, fourier, context));
    MV_CHECK(bondevents::place_index_coupons(grid, context.leg, context.discount_curve, context.settlement_date,
                                             model.time_grid));
    WorkMeter meter;
    MV_TRY(auto in, grid_inputs(model, grid.times, context.discount_curve, meter));
    const auto N = static_cast<std::size_t>(fourier.points);
    const auto plain = plain_inputs(in);
    const double width = fourier_half_width(plain.variances, fourier.standard_deviations);
    const bool index = !grid.index_coupons.empty();
    const double passes = index ? index_passes(grid) : kPlainPasses;
    {
        // Index coupons: the held amounts over the steps, twice over on the halved steps measured first.
        double need = grid_bytes(grid.steps, N, index ? 3.0 : 0.0, sizeof(T));
        if (std::is_same_v<T, Dual> && ad::tape::is_recording()) need += tape_bytes(plain.variances, width, N, passes);
        MV_CHECK(utils::memorybudget::check(need, grid_text(N, grid.steps)));
    }
    MV_CHECK(check_work(plain.variances, width, N, passes));
    // Measured on plain numbers, as the other roads measure it, so that all refuse alike.
    const auto pmodel = plain_model(model);
    auto pgrid = event_grid_of<double>(grid);
    if (index) {
        MV_CHECK(check_index_accuracy(pmodel, pgrid, plain, fourier, meter,
                                      time_road(model, context, Road::Index, meter)));
    } else {
        MV_CHECK(utils::memorybudget::check(grid_bytes(grid.steps, N, 1.0, 8), grid_text(N, grid.steps)));
        const auto time = time_road(model, context, Road::Fixed, meter);
        MV_TRY(auto plan, measured_plan(pgrid, plain, pmodel, fourier, false, &time));
    }
    return evolve<T>(model, std::move(grid), in, N, fourier_half_width(in.variances, fourier.standard_deviations),
                     spread, meter);
}

namespace {

// The expected amounts of the option coupons of a bond without calls on a state grid: each coupon's value from
// the state prices of its fixing step and its bonds rolled back to there, over the grid's own bond to its
// payment step.
template <class T>
Result<std::vector<T>> expected_amounts(detail::StateGrid<T>& g, const bondevents::BondEventGrid<T>& grid,
                                        WorkMeter& meter) {
    const std::size_t n = g.n, N = g.N;
    const auto& coupons = grid.index_coupons;
    GridSteps<T> steps(g, meter);
    std::vector<T> bond(N), pay(N);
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
            T value{}, weight{};
            for (std::size_t k = 0; k < N; ++k) {
                if (scalar::value(prices[k]) == 0.0) continue;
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
    return out;
}

// The option coupons' expected amounts discounted at the grid's factors: what their grids are measured by.
double expected_worth(const bondevents::BondEventGrid<double>& grid, const std::vector<double>& amounts,
                      const std::vector<double>& factors) {
    double worth = 0.0;
    for (std::size_t c = 0; c < amounts.size(); ++c) {
        const auto step = grid.index_coupons[c].payment_step;
        worth += amounts[c] * (step == 0 ? 1.0 : factors[step - 1]);
    }
    return worth;
}

// Nothing is recorded while a measure runs on plain numbers: the tape records again after, if it did.
class TapePaused {
public:
    TapePaused() : was_(ad::tape::is_recording()) {
        if (was_) ad::tape::thread_tape().stop_recording_fwd();
    }
    ~TapePaused() {
        if (was_) ad::tape::thread_tape().resume_recording_fwd();
    }
    TapePaused(const TapePaused&) = delete;
    TapePaused& operator=(const TapePaused&) = delete;

private:
    bool was_;
};

template <class T>
TimeRoad time_road(const CallableBondModel<T>& model, const BondValuationContext<T>& context, Road road,
                   WorkMeter& meter) {
    return [&model, &context, road, &meter](const TimeGridConfiguration& time_grid, std::size_t N,
                                            double standard_deviations, bool halved,
                                            double max_work) -> Result<TimedValue> {
        const TapePaused paused;
        CallableBondModel<T> timed = model;
        timed.time_grid = time_grid;
        bondevents::BondEventGrid<double> grid;
        if (road == Road::Expected) {
            MV_TRY(auto g, bondevents::option_coupon_grid(context, time_grid));
            grid = event_grid_of<double>(g);
        } else {
            MV_TRY(auto g, bondevents::bond_event_grid(context.leg, context.call_schedule, context.cashflows,
                                                       context.settlement_date, time_grid, context.units,
                                                       bondevents::GridLayout::Dated, context.calendar));
            if (road == Road::Index)
                MV_CHECK(bondevents::place_index_coupons(g, context.leg, context.discount_curve,
                                                         context.settlement_date, time_grid));
            grid = event_grid_of<double>(g);
        }
        if (halved) grid = halved_steps(grid);
        MV_TRY(auto in, grid_inputs(timed, grid.times, context.discount_curve, meter));
        const auto plain = plain_inputs(in);
        const auto pmodel = plain_model(timed);
        const double width = fourier_half_width(plain.variances, standard_deviations);
        const double passes = road == Road::Expected ? expected_passes(grid) : evolution_passes(grid);
        TimedValue out{0.0, halved ? grid.steps / 2 : grid.steps, passes * pass_work(plain.variances, width, N)};
        if (out.work > max_work)
            return MVError::invalid_value("Backward Fourier evolution: beyond the work a measure may take");
        if (road != Road::Expected) {
            // Fixed amounts too: the evolution holds no table over the steps.
            MV_TRY(out.value, evolve<double>(pmodel, std::move(grid), plain, N, width, 0.0, meter));
        } else {
            MV_TRY(auto g, state_grid<double>(plain, grid.times, pmodel.parameters.alpha, N, width, meter, false));
            MV_TRY(auto amounts, expected_amounts(g, grid, meter));
            out.value = expected_worth(grid, amounts, plain.factors);
        }
        return out;
    };
}

// Refuses a grid of option coupons whose measured error is beyond kGridAccuracy, measured by the coupons'
// discounted expected amounts on plain numbers.
template <class T>
Status check_expected_accuracy(const CallableBondModel<double>& pmodel, const bondevents::BondEventGrid<double>& pgrid,
                               const GridInputs<double>& plain, const FourierGridConfiguration& fourier,
                               const BondValuationContext<T>& context, double passes, WorkMeter& meter,
                               const TimeRoad& time) {
    const auto N = static_cast<std::size_t>(fourier.points);
    const double width = fourier_half_width(plain.variances, fourier.standard_deviations);
    const ValueAt value_at = [&](std::size_t points, double half_width) -> Result<double> {
        MV_TRY(auto g, state_grid<double>(plain, pgrid.times, pmodel.parameters.alpha, points, half_width, meter, false));
        MV_TRY(auto amounts, expected_amounts(g, pgrid, meter));
        return expected_worth(pgrid, amounts, plain.factors);
    };
    MV_TRY(const double value, value_at(N, width));
    double size = 0.0;
    for (const auto& c : pgrid.index_coupons)
        size += std::fabs(c.amount) * (c.payment_step == 0 ? 1.0 : plain.factors[c.payment_step - 1]);
    for (const auto& c : context.cashflows)
        if (c.payment_date > context.settlement_date) size += std::fabs(scalar::value(c.amount));
    MV_TRY(const double error, measured_error(value_at, value, N, width, size));
    const auto error_at = [&](std::size_t points, double sd) -> Result<double> {
        const double w = fourier_half_width(plain.variances, sd);
        MV_TRY(const double v, value_at(points, w));
        return measured_error(value_at, v, points, w, size);
    };
    return check_accuracy(error, N, fourier, width, pmodel, plain.variances, error_at, passes, &time, value, size);
}

}  // namespace

template <class T>
Result<std::vector<ResolvedCashflow<T>>> expected_cashflows(const CallableBondModel<T>& model,
                                                            const FourierGridConfiguration& fourier,
                                                            const BondValuationContext<T>& context) {
    MV_TRY(auto grid, bondevents::option_coupon_grid(context, model.time_grid));
    if (grid.index_coupons.empty()) return context.cashflows;
    MV_CHECK(fourier.validate());
    if (grid.steps > std::numeric_limits<std::uint32_t>::max())
        return MVError::invalid_value("Fourier time-step count exceeds u32");
    MV_CHECK(callablebond::check_time_steps(grid.steps, model.time_grid));
    WorkMeter meter;
    MV_TRY(auto in, grid_inputs(model, grid.times, context.discount_curve, meter));
    const auto N = static_cast<std::size_t>(fourier.points);
    const auto plain = plain_inputs(in);
    const double width = fourier_half_width(plain.variances, fourier.standard_deviations);
    // The measuring grids add three quarters, the valuation on the halved steps under 1.5 more.
    const double passes = 3.25 * expected_passes(grid);
    {
        double need = grid_bytes(grid.steps, N, 0.0, sizeof(T));
        if (std::is_same_v<T, Dual> && ad::tape::is_recording()) need += tape_bytes(plain.variances, width, N, passes);
        MV_CHECK(utils::memorybudget::check(need, grid_text(N, grid.steps)));
    }
    MV_CHECK(check_work(plain.variances, width, N, passes));
    MV_CHECK(check_expected_accuracy(plain_model(model), event_grid_of<double>(grid), plain, fourier, context, passes, meter,
                                     time_road(model, context, Road::Expected, meter)));
    MV_TRY(auto g, state_grid<T>(in, grid.times, model.parameters.alpha, N,
                                 fourier_half_width(in.variances, fourier.standard_deviations), meter, false));
    MV_TRY(auto out, expected_amounts(g, grid, meter));
    return bondevents::with_expected_amounts(context.cashflows, grid.index_coupons, out);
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
    std::vector<double> s2, shifts;
    double dz = 0.0;
    explicit GridBars(std::size_t n) : s2(n, 0.0), shifts(n, 0.0) {}
};

// The numbers step r reads from the state grid, as leaves of the stretch.
void take_grid(Stretch& s, detail::StateGrid<Dual>& local, std::size_t r, GridBars& bars) {
    s.take(local.dz, bars.dz);
    s.take(local.s2[r], bars.s2[r]);
    s.take(local.shifts[r], bars.shifts[r]);
}

}  // namespace

namespace detail {

struct OffTapeConvolutions {
    struct Done {
        std::size_t r;
        bool transposed;
        std::vector<Dual> in, out;  // out: fresh leaves holding the plain convolution's values
    };
    StateGrid<double>& plain;  // whose convolution gives the plain run's numbers
    std::vector<Done> done;
    std::vector<double> scratch_in, scratch_out;
};

Status convolve_off_tape(OffTapeConvolutions& off, std::size_t r, bool transposed, const std::vector<Dual>& next,
                         std::vector<Dual>& out) {
    const std::size_t N = next.size();
    off.scratch_in.resize(N);
    off.scratch_out.resize(N);
    for (std::size_t k = 0; k < N; ++k) off.scratch_in[k] = next[k].value();
    MV_CHECK(off.plain.convolve(r, off.scratch_in, off.scratch_out, transposed));
    for (std::size_t k = 0; k < N; ++k) out[k] = Dual::make(off.scratch_out[k]);
    off.done.push_back({r, transposed, next, out});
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

    // The sweep of one convolution by hand: the adjoint of K is Kᵀ and of Kᵀ is K; the kernel's own adjoint
    // goes to its variance in node units.
    Status adjoint(const detail::OffTapeConvolutions::Done& d, const std::vector<double>& out_bar,
                   std::vector<double>& in_bar, GridBars& bars) {
        auto& g = off_.plain;
        const std::size_t N = g.N;
        in_.resize(N);
        for (std::size_t k = 0; k < N; ++k) in_[k] = d.in[k].value();
        in_bar.resize(N);
        const Kernel& kn = g.kernel(d.r);
        if (!d.transposed) {
            bars.s2[d.r] += kernel_bar(kn, out_bar.data(), in_.data(), N, g.pad);
            convolve_transposed_plain(kn, out_bar.data(), in_bar.data(), N, g.pad, g.full);
        } else {
            bars.s2[d.r] += kernel_bar(kn, in_.data(), out_bar.data(), N, g.pad);
            convolve_plain(kn, out_bar.data(), in_bar.data(), N, g.pad);
        }
        return {};
    }

private:
    detail::StateGrid<Dual>& local_;
    detail::OffTapeConvolutions off_;
    std::vector<double> in_;
};

// A step carried forward ends in its convolution: the adjoints of its outputs pass through it by hand and seed
// the discounted values it convolved, which the tape holds.
Status seed_through_convolution(Stretch& s, OffTape& off, const std::vector<double>& out_bar, GridBars& bars) {
    if (off.done().size() != 1) return MVError::unexpected("Fourier forward step without its one convolution");
    std::vector<double> in_bar;
    MV_CHECK(off.adjoint(off.done()[0], out_bar, in_bar, bars));
    const auto& scattered = off.done()[0].in;
    for (std::size_t k = 0; k < scattered.size(); ++k) s.seed(scattered[k], in_bar[k]);
    return {};
}

// The plain grid with every number a constant of the same value: what a stretch reads where it takes no leaf.
detail::StateGrid<Dual> constant_grid(const detail::StateGrid<double>& p) {
    detail::StateGrid<Dual> c;
    c.n = p.n, c.N = p.N, c.centre = p.centre;
    c.times = p.times, c.dts = p.dts, c.reversion = p.reversion;
    for (double v : p.s2) c.s2.push_back(Dual::constant(v));
    for (double v : p.shifts) c.shifts.push_back(Dual::constant(v));
    c.kernels = p.kernels, c.kernel_of = p.kernel_of, c.factors = p.factors, c.mass = p.mass;
    c.dz = Dual::constant(p.dz);
    c.half_width = p.half_width;
    return c;
}

// What the plain evolution hands its reverse sweep: each step's values and bonds before it, and the values at
// the root.
struct EvolutionTrace {
    std::vector<std::vector<double>> values;
    std::vector<InFlight<double>> flights;  // what was in flight, without its scratch
    std::vector<double> at_root;

    explicit EvolutionTrace(std::size_t n) : values(n), flights(n) {}
    void step(std::size_t r, const std::vector<double>& v, const InFlight<double>& in_flight) {
        values[r] = v;
        auto& kept = flights[r];
        for (const auto& b : in_flight.bonds) kept.bonds.push_back({b.coupon, b.payment, b.values, {}});
        for (const auto& h : in_flight.held) kept.held.push_back({h.coupon, h.unit, {}});
        for (const auto& b : in_flight.owed) kept.owed.push_back({b.from, b.payment, b.values, {}, b.coupon});
    }
    void root(const std::vector<double>& v) { at_root = v; }
};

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

// The value of a bond whose coupons the model fixes, on the tape as one node over the curve's discount factors at
// the step ends, the step variances, the cashflows, the spread and the coupons' basis, spread and projected
// amount. Its partials come from a reverse sweep of the plain evolution a step at a time: each step recorded alone
// from the numbers the plain run kept, swept and dropped, so the tape holds one step rather than the grid; the
// shifts' and kernels' partials then go back through the fit to the curve and the variances. The value is the
// plain run's.
Result<Dual> stepwise_index_value(const CallableBondModel<Dual>& model, const FourierGridConfiguration& fourier,
                                  const BondValuationContext<Dual>& context, const Dual& spread) {
    MV_TRY(auto grid, checked_grid(model, fourier, context));
    MV_CHECK(bondevents::place_index_coupons(grid, context.leg, context.discount_curve, context.settlement_date,
                                             model.time_grid));
    // Coupons shorter than a step keep their projected amounts: nothing for the model to fix.
    if (grid.index_coupons.empty()) return backward_fourier_value(model, fourier, context, spread);
    WorkMeter meter;
    MV_TRY(auto in, grid_inputs(model, grid.times, context.discount_curve, meter));
    const auto pin = plain_inputs(in);
    const std::size_t n = grid.steps, N = fourier.points, C = grid.index_coupons.size();
    const double width = fourier_half_width(pin.variances, fourier.standard_deviations);
    // A grid too large is refused before anything is sized on it.
    MV_CHECK(utils::memorybudget::check(stepwise_index_bytes(grid, N), grid_text(N, n)));
    MV_CHECK(check_work(pin.variances, width, N, 3.0 * index_passes(grid)));
    const auto pmodel = plain_model(model);
    auto pgrid = event_grid_of<double>(grid);
    MV_CHECK(check_index_accuracy(pmodel, pgrid, pin, fourier, meter,
                                  time_road(model, context, Road::Index, meter)));

    // The plain run, keeping what each step reads.
    MV_TRY(auto pg, state_grid<double>(pin, grid.times, pmodel.parameters.alpha, N, width, meter, true));
    HoldTrace hold;
    MV_TRY(const bool exact, settle_held(pg, pgrid, spread.value(), meter, &hold));
    const Settlement settle{exact};
    EvolutionTrace trace(n);
    MV_TRY(const double value, index_evolution(pgrid, pg, spread.value(), meter, settle, trace));

    auto lg = constant_grid(pg);
    auto lgrid = event_grid_of<Dual>(grid);
    const auto& coupons = pgrid.index_coupons;
    for (std::size_t c = 0; c < C; ++c) lgrid.index_coupons[c].held_amounts.resize(coupons[c].held_amounts.size());
    GridBars gb(n);
    std::vector<double> d_cashflows(n + 1, 0.0), d_basis(C, 0.0), d_coupon_spread(C, 0.0), d_amount(C, 0.0),
        d_owed(grid.owed.size(), 0.0);
    double d_spread = 0.0;
    // The held amounts' adjoints where a call reads them, as the amounts are laid out.
    std::vector<std::vector<std::vector<double>>> d_held(C);
    for (std::size_t c = 0; c < C; ++c) d_held[c].resize(coupons[c].held_amounts.size());
    const auto take_coupon = [&](Stretch& s, std::size_t c) {
        s.take(lgrid.index_coupons[c].basis, d_basis[c]);
        s.take(lgrid.index_coupons[c].spread, d_coupon_spread[c]);
    };

    // The root reads the values at step 0 on its node.
    std::vector<double> vbar(N, 0.0);
    vbar[pg.centre] = 1.0;
    // The evolution's steps in reverse: the adjoints of each step's outputs to those of its inputs.
    {
        // The adjoints of what is in flight: bonds by 2 × coupon + payment, held units by coupon, owed payments by
        // their place in the grid's list; empty reads zero.
        std::vector<std::vector<double>> bbar(2 * C), hbar(C), obar(grid.owed.size());
        IndexScratch<Dual> scratch(N, C);
        for (std::size_t r = 0; r < n; ++r) {
            const auto& kept = trace.flights[r];
            if (meter.stop_after((1 + kept.size()) * N * (pg.kernel(r).h() + 2)))
                return utils::cancellation::cancelled();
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
            // What starts at this step starts at one (a bond, a held unit) or at the owed amount.
            const auto ones = [&] { return std::vector<Dual>(N, Dual::constant(1.0)); };
            InFlight<Dual> flight;
            for (const auto& b : kept.bonds) {
                const auto& c = coupons[b.coupon];
                const bool fresh = (b.payment ? c.payment_step : c.end_step) == r + 1;
                flight.bonds.push_back({b.coupon, b.payment, fresh ? ones() : s.leaves(b.values), std::vector<Dual>(N)});
            }
            for (const auto& h : kept.held)
                flight.held.push_back({h.coupon, coupons[h.coupon].payment_step == r + 1 ? ones() : s.leaves(h.unit), {}});
            for (const auto& b : kept.owed) flight.owed.push_back({b.from, b.payment, s.leaves(b.values), {}, b.coupon});
            MV_CHECK(index_step(lgrid, lg, local_spread, r, settle, false, values, flight, scratch));
            const auto seed = [&](const std::vector<Dual>& out, const std::vector<double>& bar) {
                for (std::size_t k = 0; k < bar.size(); ++k) s.seed(out[k], bar[k]);
            };
            seed(values, vbar);
            for (const auto& b : flight.bonds) seed(b.values, bbar[2 * b.coupon + b.payment]);
            for (const auto& h : flight.held) seed(h.unit, hbar[h.coupon]);
            for (const auto& b : flight.owed) seed(b.values, obar[b.coupon]);
            MV_CHECK(s.sweep());
            // The step's inputs reach its outputs only through its convolutions, one for each in flight in turn
            // (bonds, held units, owed payments), then the value's. A roll starting here keeps no adjoint but an
            // owed payment's, which is its amount's.
            const auto& convolutions = off.done();
            if (convolutions.size() != flight.size() + 1)
                return MVError::unexpected("Fourier step without a convolution per roll and value");
            std::vector<double> w_bar;
            std::size_t i = 0;
            const auto through = [&](std::vector<double>& bar) -> Status {
                MV_CHECK(s.read(convolutions[i].out, w_bar, false));
                MV_CHECK(off.adjoint(convolutions[i], w_bar, bar, gb));
                ++i;
                return {};
            };
            for (const auto& b : flight.bonds) {
                auto& bar = bbar[2 * b.coupon + b.payment];
                MV_CHECK(through(bar));
                const auto& c = coupons[b.coupon];
                if ((b.payment ? c.payment_step : c.end_step) == r + 1) bar.clear();
            }
            for (const auto& h : flight.held) {
                MV_CHECK(through(hbar[h.coupon]));
                if (coupons[h.coupon].payment_step == r + 1) hbar[h.coupon].clear();
            }
            for (const auto& b : flight.owed) {
                auto& bar = obar[b.coupon];
                MV_CHECK(through(bar));
                if (b.payment != r + 1) continue;
                for (double x : bar) d_owed[b.coupon] += x;
                bar.clear();
            }
            MV_CHECK(through(vbar));
            for (auto& [c, leaves] : held) {
                const std::size_t j = r - coupons[c].fixing_step - 1;
                MV_CHECK(s.read(leaves, d_held[c][j], true));
                lgrid.index_coupons[c].held_amounts[j].clear();
            }
        }
        for (std::size_t k = 0; k < N; ++k) d_cashflows[n] += vbar[k];
    }
    // The held amounts back through their carrying forward, the coupons' amounts on their fixing states and their
    // rate bonds' roll-back, then the state prices to the root (which holds one on its node whatever the grid).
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
                const auto in_values = s.leaves(kept.weighted[i - f]);
                std::vector<Dual> out(N);
                MV_CHECK(steps.forward(i, in_values, out));
                MV_CHECK(seed_through_convolution(s, off, wbar, gb));
                MV_CHECK(s.sweep());
                MV_CHECK(s.read(in_values, wbar, false));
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
                const auto in_values = s.leaves(kept.rolled[r - f]);
                auto v = in_values;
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
            const auto in_values = s.leaves(hold.prices[i]);
            std::vector<Dual> out(N);
            MV_CHECK(steps.forward(i, in_values, out));
            MV_CHECK(seed_through_convolution(s, off, pbar[i + 1], gb));
            MV_CHECK(s.sweep());
            MV_CHECK(s.read(in_values, pbar[i], true));
        }
    }
    MV_TRY(auto inputs, input_bars(pg, pin.variances, fourier.standard_deviations, std::move(gb.shifts),
                                   std::move(gb.s2), gb.dz, meter));

    callablebond::RecordedNode node;
    for (std::size_t r = 0; r < n; ++r)
        node.add(in.factors[r], inputs.factors[r]), node.add(in.variances[r], inputs.variances[r]);
    for (std::size_t r = 0; r <= n; ++r) node.add(grid.cashflows[r], d_cashflows[r]);
    node.add(spread, d_spread);
    for (std::size_t c = 0; c < C; ++c) {
        node.add(grid.index_coupons[c].basis, d_basis[c]);
        node.add(grid.index_coupons[c].spread, d_coupon_spread[c]);
        node.add(grid.index_coupons[c].amount, d_amount[c]);
    }
    for (std::size_t c = 0; c < grid.owed.size(); ++c) node.add(grid.owed[c].amount, d_owed[c]);
    return std::move(node).finish(value);
}

// A bond with index coupons on plain numbers at any spread, its grid measured once: what a spread search calls.
Result<std::function<Result<double>(double)>> index_valuation(const CallableBondModel<double>& model,
                                                              const FourierGridConfiguration& fourier,
                                                              const BondValuationContext<double>& context) {
    MV_TRY(auto grid, checked_grid(model, fourier, context));
    MV_CHECK(bondevents::place_index_coupons(grid, context.leg, context.discount_curve, context.settlement_date,
                                             model.time_grid));
    auto meter = std::make_shared<WorkMeter>();
    MV_TRY(auto in, grid_inputs(model, grid.times, context.discount_curve, *meter));
    const auto N = static_cast<std::size_t>(fourier.points);
    const double width = fourier_half_width(in.variances, fourier.standard_deviations);
    MV_CHECK(utils::memorybudget::check(grid_bytes(grid.steps, N, 3.0, 8), grid_text(N, grid.steps)));
    MV_CHECK(check_work(in.variances, width, N, grid.index_coupons.empty() ? kPlainPasses : index_passes(grid)));
    if (grid.index_coupons.empty()) {
        const auto time = time_road(model, context, Road::Fixed, *meter);
        MV_TRY(auto plan, measured_plan(grid, in, model, fourier, false, &time));
        std::shared_ptr<FourierPlan> shared = std::move(plan);
        return std::function<Result<double>(double)>([shared](double s) { return roll_back(*shared, s); });
    }
    MV_CHECK(check_index_accuracy(model, grid, in, fourier, *meter, time_road(model, context, Road::Index, *meter)));
    return std::function<Result<double>(double)>(
        [model, grid = std::move(grid), in = std::move(in), N, width, meter](double s) {
            return evolve<double>(model, grid, in, N, width, s, *meter);
        });
}

}  // namespace

Result<double> fourier_value_on(const CallableBondModel<double>& model, const FourierGridConfiguration& fourier,
                                const bondevents::BondEventGrid<double>& grid,
                                const bondanalytics::InterestRatesTermStructure<double>& discount_curve, double spread) {
    MV_CHECK(fourier.validate());
    WorkMeter meter;
    MV_TRY(auto in, grid_inputs(model, grid.times, discount_curve, meter));
    const auto N = static_cast<std::size_t>(fourier.points);
    const double half_width = fourier_half_width(in.variances, fourier.standard_deviations);
    MV_CHECK(utils::memorybudget::check(grid_bytes(grid.steps, N, 1.0, 8), grid_text(N, grid.steps)));
    MV_CHECK(check_work(in.variances, half_width, N, kPlainPasses));
    MV_TRY(auto plan, measured_plan(grid, in, model, fourier, false, nullptr));
    return roll_back(*plan, spread);
}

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
        WorkMeter meter;
        MV_TRY(auto in, grid_inputs(model, grid.times, context.discount_curve, meter));
        const auto plain = plain_inputs(in);
        const std::size_t n = grid.steps, N = fourier.points;
        const double width = fourier_half_width(plain.variances, fourier.standard_deviations);
        // The plan, every step's values, calls and state prices, and the sweep's lists.
        MV_CHECK(utils::memorybudget::check(grid_bytes(n, N, 3.2, 8), grid_text(N, n)));
        MV_CHECK(check_work(plain.variances, width, N, kRecordedPasses));
        const auto pmodel = plain_model(model);
        const auto time = time_road(model, context, Road::Fixed, meter);
        MV_TRY(auto plan, measured_plan(event_grid_of<double>(grid), plain, pmodel, fourier, true, &time));
        MV_TRY(const FourierAdjoint adj, fourier_adjoint(*plan, plain.variances, fourier.standard_deviations,
                                                         spread.value()));
        MV_CHECK(check_bounded(adj.value, plan->grid, plan->g.factors, spread.value(), N, plan->g.half_width,
                               plan->sigma, plan->alpha));

        callablebond::RecordedNode node;
        for (std::size_t i = 0; i < n; ++i)
            node.add(in.factors[i], adj.d_factors[i]), node.add(in.variances[i], adj.d_variances[i]);
        for (std::size_t i = 0; i <= n; ++i) node.add(grid.cashflows[i], adj.d_cashflows[i]);
        for (std::size_t c = 0; c < grid.owed.size(); ++c) node.add(grid.owed[c].amount, adj.d_owed[c]);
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
    if (bondevents::has_index_coupons(context.leg, context.settlement_date)) {
        MV_TRY(auto f, out_of_memory_as_error(model.second.points,
                                              [&] { return index_valuation(*model.first, model.second, context); }));
        const auto points = model.second.points;
        return F([f = std::move(f), points](double s) { return out_of_memory_as_error(points, [&] { return f(s); }); });
    }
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

template double fourier_half_width(const std::vector<double>&, double);
template Dual fourier_half_width(const std::vector<Dual>&, double);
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
