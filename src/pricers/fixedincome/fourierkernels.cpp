#include "pricers/fixedincome/fourierkernels.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "utils/heaprelease.hpp"
#include "utils/threadcrew.hpp"

namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer::detail {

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

void halving_interpolate(const double* in, double* out, std::size_t N) {
    HalvingRead reads[4];
    for (std::size_t j = 0; j < N; ++j) {
        const std::size_t count = halving_reads(N, j, reads);
        double v = 0.0;
        for (std::size_t i = 0; i < count; ++i) v += reads[i].weight * in[reads[i].node];
        out[j] = v;
    }
}

void halving_interpolate_transposed(const double* in, double* out, std::size_t N) {
    std::fill(out, out + N, 0.0);
    HalvingRead reads[4];
    for (std::size_t j = 0; j < N; ++j) {
        const std::size_t count = halving_reads(N, j, reads);
        for (std::size_t i = 0; i < count; ++i) out[reads[i].node] += reads[i].weight * in[j];
    }
}

namespace {

// The interpolated values a halving step's kernel reads (a few steps a valuation: kept per thread, dropped when a
// large valuation gives its memory back, as it would hold the heap's top).
thread_local std::vector<double> halving_fine;
const utils::heaprelease::Scratch halving_fine_released([] { std::vector<double>().swap(halving_fine); });
// Made by every thread the library starts as it starts, where the record of its destructor is allocated.
const utils::threadcrew::ThreadLocals halving_fine_made_on_start([] { utils::threadcrew::touch(halving_fine); }, 1);

std::vector<double>& halving_scratch(std::size_t N) {
    halving_fine.resize(N);
    return halving_fine;
}

// The kernel alone, on one grid, whatever its step.
void uniform_convolve(const Kernel& k, const double* in, double* out, std::size_t N, std::vector<double>& pad) {
    sum_kernel(k, clamped(in, N, k.h(), pad), out, N);
}

void uniform_transposed(const Kernel& k, const double* in, double* out, std::size_t N, std::vector<double>& pad,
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

double uniform_bar(const Kernel& k, const double* a, const double* b, std::size_t N, std::vector<double>& pad) {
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

std::pair<double, double> uniform_entry(const Kernel& kn, std::size_t N, std::size_t k, std::size_t m) {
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

}  // namespace

// out = K·in: each node the weighted values about it, the grid's end values held beyond its ends. `in` and `out`
// may be one list.
void convolve_plain(const Kernel& k, const double* in, double* out, std::size_t N, std::vector<double>& pad) {
    if (!k.halves) return uniform_convolve(k, in, out, N, pad);
    auto& fine = halving_scratch(N);
    halving_interpolate(in, fine.data(), N);
    uniform_convolve(k, fine.data(), out, N, pad);
}

// out = Kᵀ·in, carrying state prices forward: what K reads beyond an end lands on that end's node.
void convolve_transposed_plain(const Kernel& k, const double* in, double* out, std::size_t N, std::vector<double>& pad,
                               std::vector<double>& full) {
    if (!k.halves) return uniform_transposed(k, in, out, N, pad, full);
    auto& fine = halving_scratch(N);
    uniform_transposed(k, in, fine.data(), N, pad, full);
    halving_interpolate_transposed(fine.data(), out, N);
}

// The derivative of a·(K·b) in the kernel's variance (node units).
double kernel_bar(const Kernel& k, const double* a, const double* b, std::size_t N, std::vector<double>& pad) {
    if (!k.halves) return uniform_bar(k, a, b, N, pad);
    auto& fine = halving_scratch(N);
    halving_interpolate(b, fine.data(), N);
    return uniform_bar(k, a, fine.data(), N, pad);
}

void halving_entries(const Kernel& kn, std::size_t N, std::size_t o, bool transposed, std::vector<KernelEntry>& out) {
    out.clear();
    const std::size_t h = kn.h();
    const auto add = [&](std::size_t node, double w, double dw) {
        if (w == 0.0 && dw == 0.0) return;
        for (auto& e : out)
            if (e.node == node) {
                e.w += w, e.dw += dw;
                return;
            }
        out.push_back({node, w, dw});
    };
    HalvingRead reads[5];
    if (!transposed) {
        // fine node o reads fine nodes j through the kernel, each of them coarse nodes through the interpolation
        const std::size_t lo = o > h ? o - h : 0, hi = std::min(N - 1, o + h);
        for (std::size_t j = lo; j <= hi; ++j) {
            const auto [w, dw] = uniform_entry(kn, N, o, j);
            const std::size_t count = halving_reads(N, j, reads);
            for (std::size_t i = 0; i < count; ++i) add(reads[i].node, w * reads[i].weight, dw * reads[i].weight);
        }
        return;
    }
    // coarse node o gathers from the fine nodes j that read it, each from the fine nodes k the kernel carries to j
    const std::size_t count = halving_readers(N, o, reads);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t j = reads[i].node;
        const std::size_t lo = j == N - 1 ? (N - 1 > h ? N - 1 - h : 0) : (j > h ? j - h : 0);
        const std::size_t hi = j == 0 ? std::min(h, N - 1) : std::min(N - 1, j + h);
        for (std::size_t k = lo; k <= hi; ++k) {
            const auto [w, dw] = uniform_entry(kn, N, k, j);
            add(k, w * reads[i].weight, dw * reads[i].weight);
        }
    }
}

// The entry K[k][m] of the clamped kernel with its derivative in the variance (for the node-by-node instance).
std::pair<double, double> kernel_entry(const Kernel& kn, std::size_t N, std::size_t k, std::size_t m) {
    if (!kn.halves) return uniform_entry(kn, N, k, m);
    std::vector<KernelEntry> entries;
    halving_entries(kn, N, k, false, entries);
    for (const auto& e : entries)
        if (e.node == m) return {e.w, e.dw};
    return {0.0, 0.0};
}

std::vector<unsigned char> grid_levels(const std::vector<double>& variances, double dz, const Refinement& refine) {
    if (!refine.exercise) return {};
    const std::size_t n = variances.size();
    std::vector<double> X(n + 1, 0.0);
    for (std::size_t r = 0; r < n; ++r) X[r + 1] = X[r] + variances[r];
    const auto& exercise = *refine.exercise;
    std::size_t first = 0;
    for (std::size_t r = 1; r <= n && r < exercise.size() && first == 0; ++r)
        if (exercise[r]) first = r;
    if (first == 0 || !(dz > 0.0) || !(X[n] > 0.0)) return {};
    // Steps that move the state less than a node walk it on the lattice, its tails not the Gaussian's.
    bool creeps = false;
    for (std::size_t r = 0; r < first && !creeps; ++r) creeps = variances[r] < kCreepingMove * dz * dz;
    if (!creeps && std::sqrt(X[first]) / dz >= refine.nodes) return {};
    std::vector<unsigned char> levels(n + 1, 0);
    bool any = false;
    for (std::size_t r = n; r-- > 0;) {
        const unsigned next = levels[r + 1];
        const double finer = std::ldexp(1.0, 2 * static_cast<int>(next));
        const bool spans = X[r] * 4.0 * finer <= X[n];
        levels[r] = static_cast<unsigned char>(next < kMostLevels && spans ? next + 1 : next);
        any = any || levels[r] != 0;
    }
    if (!any) return {};
    return levels;
}

BridgeWeights bridge_weights(double alpha, double s, double h) {
    const double y = 0.5 * alpha * h, ah = alpha * h;
    const double tanhc = y == 0.0 ? 1.0 : std::tanh(y) / y;
    const double mean = ah == 0.0 ? 1.0 : -std::expm1(-ah) / ah;
    const double end = std::exp(-alpha * (s + h)) * 0.5 * h * tanhc;
    return {std::exp(-alpha * s) * h * mean - end, end};
}

}  // namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer::detail
