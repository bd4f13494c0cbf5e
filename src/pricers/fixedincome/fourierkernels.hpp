#pragma once
// The Gaussian kernels of the state's moves on a uniform grid, their convolutions (forward, transposed and their
// derivatives in the step's variance), and the state grid they run on: its step variances and the shifts fitted so
// that the grid reprices the curve.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "ad/scalar.hpp"
#include "pricers/fixedincome/backwardfourierevolutionbondpricer.hpp"
#include "pricers/fixedincome/callablebond.hpp"
#include "utils/format.hpp"
#include "utils/heaprelease.hpp"
#include "utils/workmeter.hpp"

namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer::detail {

using ad::dual::Dual;
using callablebond::CallableBondModel;
using utils::cancellation::WorkMeter;
namespace scalar = ad::scalar;

using ad::scalar::constant;

// A kernel's reach in its own standard deviations: beyond it a weight is below 1e-18 of the centre's.
constexpr double kKernelReach = 9.2;

// ---------------------------------------------------------------------------------------------------------------
// The grid. The state z = x·e^(a t) of the Hull-White model has independent Gaussian moves (variance
// ∫σ²e^(2as)ds over a step), so on one fixed grid of z every step is a pure convolution and nothing is read
// between nodes; a node's short rate is φ + z·e^(−a t). The shifts φ are fitted by carrying the state prices
// forward with the transpose of the backward step, so the grid reprices the curve at every step end exactly.

// One step's move of the state in node units: symmetric weights w[j] for offsets ±j up to the reach, a sampled
// Gaussian whose own variance is the step's (solved for, so a move of less than a node keeps its variance), and
// their derivatives in that variance. Positive everywhere, so values spanning many orders across the grid stay
// local: nothing reaches the centre from the far ends.
struct Kernel {
    std::vector<double> w, dw;
    // A step from a grid to one of twice its spacing: its end's values interpolated to its start's nodes, then
    // the kernel on those (w in the finer grid's nodes).
    bool halves = false;
    std::size_t h() const { return w.size() - 1; }
};

std::size_t kernel_reach(double tau2);
Kernel gaussian_kernel(double s2);

// The symmetric kernel's sums over `count` positions of `c` (which reaches h positions beyond each end) to `out`.
void sum_kernel(const Kernel& k, const double* c, double* out, std::size_t count);

// `values` with the grid's end values held h nodes beyond each end; returns where node 0 sits.
const double* clamped(const double* values, std::size_t N, std::size_t h, std::vector<double>& pad);

// out = K·in: each node the weighted values about it, the grid's end values held beyond its ends. `in` and `out`
// may be one list.
void convolve_plain(const Kernel& k, const double* in, double* out, std::size_t N, std::vector<double>& pad);

// out = Kᵀ·in, carrying state prices forward: what K reads beyond an end lands on that end's node.
void convolve_transposed_plain(const Kernel& k, const double* in, double* out, std::size_t N, std::vector<double>& pad,
                               std::vector<double>& full);

// The derivative of a·(K·b) in the kernel's variance (node units).
double kernel_bar(const Kernel& k, const double* a, const double* b, std::size_t N, std::vector<double>& pad);

// Given z at the start s and the end s + h of a step, the state x = z·e^(−a u) between follows a bridge and its
// integral over the step is Gaussian with mean start·z(s) + end·z(s + h), its variance the same whatever the ends:
// the exact discount of a step is then e^(−start·z(s)) on its start node, e^(−end·z(s + h)) on its end node and a
// constant the fitted shift takes. With σ constant over the step, end = e^(−a(s + h))·tanh(a h/2)/a and start the
// rest of ∫e^(−a u)du (h/2 each without mean reversion).
struct BridgeWeights {
    double start, end;
};
BridgeWeights bridge_weights(double alpha, double s, double h);

// The entry K[k][m] of the clamped kernel with its derivative in the variance (for the node-by-node instance).
std::pair<double, double> kernel_entry(const Kernel& kn, std::size_t N, std::size_t k, std::size_t m);

// The nonzero entries of output node o of a halving kernel's K or Kᵀ: input node, weight, derivative.
struct KernelEntry {
    std::size_t node;
    double w, dw;
};
void halving_entries(const Kernel& kn, std::size_t N, std::size_t o, bool transposed, std::vector<KernelEntry>& out);

// A step from a grid to one of twice its spacing (a halving kernel) reads its end's values interpolated to its
// start's nodes: a fine node on a coarse one takes its value, one between takes the cubic through the four about
// it. Fine node j of N lies at position j + N/2 of the coarse grid's half nodes (coarse node m at 2m); the fine
// grid spans the coarse one's middle half, so no read leaves it.
struct HalvingRead {
    std::size_t node;
    double weight;
};
// The coarse nodes fine node j reads (1 or 4).
inline std::size_t halving_reads(std::size_t N, std::size_t j, HalvingRead* out) {
    const std::size_t at = j + N / 2;
    if (at % 2 == 0) {
        out[0] = {at / 2, 1.0};
        return 1;
    }
    const std::size_t m = (at - 1) / 2;
    out[0] = {m - 1, -1.0 / 16.0}, out[1] = {m, 9.0 / 16.0}, out[2] = {m + 1, 9.0 / 16.0}, out[3] = {m + 2, -1.0 / 16.0};
    return 4;
}
// The fine nodes that read coarse node m, with their weights (up to 5).
inline std::size_t halving_readers(std::size_t N, std::size_t m, HalvingRead* out) {
    const auto M = static_cast<std::ptrdiff_t>(N);
    const std::ptrdiff_t j = 2 * static_cast<std::ptrdiff_t>(m) - M / 2;
    std::size_t count = 0;
    for (const auto& [d, w] : {std::pair{-3, -1.0 / 16.0}, std::pair{-1, 9.0 / 16.0}, std::pair{0, 1.0},
                               std::pair{1, 9.0 / 16.0}, std::pair{3, -1.0 / 16.0}})
        if (j + d >= 0 && j + d < M) out[count++] = {static_cast<std::size_t>(j + d), w};
    return count;
}
// out = I·in (coarse to fine) and out = Iᵀ·in (fine to coarse); in and out are distinct.
void halving_interpolate(const double* in, double* out, std::size_t N);
void halving_interpolate_transposed(const double* in, double* out, std::size_t N);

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

// Convolutions of a recorded stretch done on plain numbers, each kept for a hand-made sweep.
struct OffTapeConvolutions;
Status convolve_off_tape(OffTapeConvolutions& off, std::size_t r, bool transposed, const std::vector<Dual>& next,
                         std::vector<Dual>& out);

// The z-grid over the event grid's steps: N nodes (k − N/2)·Δz, the root on node N/2; per step its kernel, its
// variance in node units and the shift that reprices the curve at its end.
template <class T>
struct StateGrid {
    std::size_t n = 0, N = 0, centre = 0;
    std::vector<double> times, dts;
    // The weights of z at the start and at the end of step r in the mean of the short rate's state over it, given
    // both (bridge_weights over the step's length): a node's discount takes the start's part, the end's part
    // tilts the values the step's convolution reads.
    std::vector<double> start_weight, end_weight;
    std::vector<T> s2, shifts;                  // s2: the step's variance over Δz²
    std::vector<Kernel> kernels;
    std::vector<std::size_t> kernel_of;  // by step; equal variances share a kernel
    std::vector<double> factors;          // P at the step ends
    std::vector<double> mass;             // each step's Σ state prices × discount before the shift
    T dz{};
    double half_width = 0.0;
    // The state prices of every step, when asked for (the adjoint of the shift fitting reads them); in pages
    // mapped for them, so that freed they go back whatever the heap took above them meanwhile.
    utils::heaprelease::MappedList<utils::heaprelease::MappedList<double>> prices;
    std::vector<double> pad, full, plain_in, plain_out;
    std::vector<T> tilt_row, tilted;
    std::vector<KernelEntry> entries;
    // Set while a stretch records: its convolutions are done on plain numbers, off the tape.
    OffTapeConvolutions* off_tape = nullptr;

    // Where the state's spread early on spans few of Δz's nodes: each step end's grid as halvings of Δz, finer
    // toward the root (empty: Δz throughout). Every grid has the N nodes about the root.
    std::vector<unsigned char> levels;

    const Kernel& kernel(std::size_t r) const { return kernels[kernel_of[r]]; }
    double offset(std::size_t k) const { return static_cast<double>(k) - static_cast<double>(centre); }
    // The spacing of step end r's grid over Δz, and its square's inverse.
    double scale(std::size_t r) const { return levels.empty() ? 1.0 : std::ldexp(1.0, -levels[r]); }
    double fineness(std::size_t r) const { return levels.empty() ? 1.0 : std::ldexp(1.0, 2 * levels[r]); }
    // The start state's part of the short rate's mean over step r on node k.
    T state(std::size_t r, std::size_t k) const { return T(dz * (offset(k) * scale(r) * start_weight[r])); }
    // Each node's discount over step r without the spread and the end state's part.
    T discount(std::size_t r, std::size_t k) const { return scalar::exp(T(-(shifts[r] + state(r, k)) * dts[r])); }
    // The end state's part of step r's discount on every node, e^(−Δz·offset·end_weight·Δt), node by node from the
    // root's one.
    void tilts(std::size_t r, std::vector<T>& row) const {
        row.resize(N);
        const T step = T(dz * (scale(r + 1) * end_weight[r] * dts[r]));
        const T down = scalar::exp(T(-step)), up = scalar::exp(step);
        row[centre] = constant<T>(1.0);
        for (std::size_t k = centre + 1; k < N; ++k) row[k] = T(row[k - 1] * down);
        for (std::size_t k = centre; k-- > 0;) row[k] = T(row[k + 1] * up);
    }

    // Step r's expectation with the end state's part of its discount: the values at its end to those at its start
    // (or, transposed, state prices forward).
    // `next` is any list of the grid's N numbers (a step's row kept in mapped pages, a scratch vector).
    template <class Row>
    Status convolve(std::size_t r, const Row& next, std::vector<T>& out, bool transposed = false) {
        if constexpr (std::is_same_v<T, Dual>) {
            if (off_tape) return convolve_off_tape(*off_tape, r, transposed, next, out);
        }
        tilts(r, tilt_row);
        if (transposed) {
            if constexpr (std::is_same_v<T, Dual>) {
                MV_CHECK(convolve_recorded(r, next, out, true));
            } else {
                convolve_transposed_plain(kernel(r), next.data(), out.data(), N, pad, full);
            }
            for (std::size_t k = 0; k < N; ++k) out[k] = T(out[k] * tilt_row[k]);
            return {};
        }
        tilted.resize(N);
        for (std::size_t k = 0; k < N; ++k) tilted[k] = T(next[k] * tilt_row[k]);
        if constexpr (std::is_same_v<T, Dual>) {
            return convolve_recorded(r, tilted, out, false);
        } else {
            convolve_plain(kernel(r), tilted.data(), out.data(), N, pad);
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
            if (kn.halves) {
                halving_entries(kn, N, o, transposed, entries);
                for (const auto& [at, w, dw] : entries) {
                    node.add(next[at], w);
                    d_s2 += dw * plain_in[at];
                }
            } else if (!transposed) {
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

// What the refusal of a state whose prices leave a double's range names where nothing is measured; the bond's
// roads name the tree only where measured to hold it (fouriermeasures).
inline constexpr std::string_view kTreeValuesIt = "the tree engine values it";

// Carries the state prices forward from the root, fitting each step's shift so that they sum to the curve's
// discount factor at its end: the grid then prices every discount bond on its steps exactly.
template <class T>
Status fit_shifts(detail::StateGrid<T>& g, const std::vector<T>& factors, double alpha, WorkMeter& meter, bool keep) {
    const std::size_t n = g.n, N = g.N;
    std::vector<T> q(N, T{}), y(N), u(N);
    q[g.centre] = constant<T>(1.0);
    g.shifts.assign(n, T{});
    g.mass.assign(n, 0.0);
    const auto kept = [&] {
        auto& row = g.prices.emplace_back(N);
        for (std::size_t k = 0; k < N; ++k) row[k] = scalar::value(q[k]);
    };
    if (keep) {
        g.prices.clear();
        g.prices.reserve(n + 1);
        kept();
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (meter.stop_after(N * (g.kernel(i).h() + 2))) return utils::cancellation::cancelled();
        for (std::size_t k = 0; k < N; ++k)
            y[k] = scalar::value(q[k]) == 0.0 ? q[k] : T(q[k] * scalar::exp(T(-g.state(i, k) * g.dts[i])));
        MV_CHECK(g.convolve(i, y, u, true));
        T mass = scalar::zero<T>();
        for (std::size_t k = 0; k < N; ++k) mass += u[k];
        const double a = scalar::value(mass);
        // The grid spans the state's spread at the bond's end in units of x·e^(at): a strong mean reversion over a
        // long bond leaves its ends so far out that their discounts leave a double's range.
        if (!(a > 0.0) || !std::isfinite(a))
            return MVError::invalid_value(format(
                "Backward Fourier evolution cannot carry the Hull-White state at mean reversion {} over {} years: "
                "its grid, in the state times e^(mean reversion x time), spans the state's spread at the bond's end, "
                "and at mean reversion x time {} its state prices leave a double's range (state prices out of "
                "range); {}",
                utils::fmt::display(alpha), utils::fmt::display(std::round(g.times.back() * 100.0) / 100.0),
                utils::fmt::display(std::round(alpha * g.times.back() * 100.0) / 100.0), kTreeValuesIt));
        g.mass[i] = a;
        g.shifts[i] = T((scalar::ln(mass) - scalar::ln(factors[i])) / g.dts[i]);
        const T scale = factors[i] / mass;
        for (std::size_t k = 0; k < N; ++k) q[k] = u[k] * scale;
        if (keep) kept();
    }
    return {};
}

// Each step end's grid level (StateGrid::levels) for step variances `variances` of z on a grid of spacing dz: none
// where the state at the first call spans kPhaseNodes nodes a standard deviation or more and no step before it
// moves the state less than kCreepingMove nodes squared (a grid that carries the bond's end carries it then);
// else, from the bond's end back, a step end takes one halving more where the finer grid still spans the state's
// spread there as the coarsest spans it at the end.
constexpr double kPhaseNodes = 12.0;
constexpr double kCreepingMove = 0.5;
constexpr unsigned kMostLevels = 100;
// What decides a grid's levels: the bond's calls by step, and the nodes a standard deviation of the state at the
// first call below which the grid refines.
struct Refinement {
    const std::vector<std::optional<double>>* exercise = nullptr;
    double nodes = kPhaseNodes;
};
std::vector<unsigned char> grid_levels(const std::vector<double>& variances, double dz, const Refinement& refine);

// The state grid of N points over ±half_width on the event grid's times, finer toward the root where the calls
// need it.
template <class T>
Result<detail::StateGrid<T>> state_grid(const GridInputs<T>& in, const std::vector<double>& times, double alpha,
                                        std::size_t N, const T& half_width, WorkMeter& meter, bool keep_prices,
                                        const Refinement& refine) {
    detail::StateGrid<T> g;
    const std::size_t n = g.n = times.size() - 1;
    g.N = N;
    g.centre = N / 2;
    g.times = times;
    g.dts.resize(n);
    g.start_weight.resize(n);
    g.end_weight.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
        g.dts[r] = times[r + 1] - times[r];
        const auto [start, end] = bridge_weights(alpha, times[r], g.dts[r]);
        g.start_weight[r] = start / g.dts[r];
        g.end_weight[r] = end / g.dts[r];
    }
    g.dz = T(2.0 * half_width / static_cast<double>(N));
    g.half_width = scalar::value(half_width);
    g.s2.resize(n);
    g.kernel_of.resize(n);
    g.levels = grid_levels(values_of(in.variances), scalar::value(g.dz), refine);
    for (std::size_t r = 0; r < n; ++r) {
        g.s2[r] = T(in.variances[r] / (g.dz * g.dz));
        const bool halves = !g.levels.empty() && g.levels[r] != g.levels[r + 1];
        if (!g.levels.empty() && g.levels[r] > 0) g.s2[r] = T(g.s2[r] * g.fineness(r));
        const double s2 = scalar::value(g.s2[r]);
        if (halves) {
            g.kernels.push_back(gaussian_kernel(s2));
            g.kernels.back().halves = true;
        } else if (g.kernels.empty() || scalar::value(g.s2[r - 1]) != s2 || g.kernels.back().halves)
            g.kernels.push_back(gaussian_kernel(s2));
        g.kernel_of[r] = g.kernels.size() - 1;
        if (meter.stop_after(g.kernels.back().h() + 1)) return utils::cancellation::cancelled();
    }
    g.factors = values_of(in.factors);
    MV_CHECK(fit_shifts(g, in.factors, alpha, meter, keep_prices));
    return g;
}

}  // namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer::detail
