#include "models/hullwhite/parameters.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "ad/scalar.hpp"

namespace marivel::models::hullwhite::parameters {

namespace {

// The integral of exp(-2a (t - u)) over [start, end].
double integral(double a, double start, double end, double t) {
    if (std::fabs(a) < 1e-12) return end - start;
    return -std::exp(-2.0 * a * (t - end)) * std::expm1(-2.0 * a * (end - start)) / (2.0 * a);
}

}  // namespace

template <class T>
T hull_white_piecewise_variance(const Pieces<T>& pieces, double a, double s, double t) {
    T v = ad::scalar::zero<T>();
    const std::size_t n = pieces.size();
    for (std::size_t i = 0; i < n; ++i) {
        // fmin/fmax ignore a NaN operand.
        const double start = i == 0 ? s : std::fmax(s, pieces[i].first);
        const double end = i + 1 < n ? std::fmin(t, pieces[i + 1].first) : t;
        if (end <= start) continue;
        const double weight = integral(a, start, end, t);
        const T& sigma = pieces[i].second;
        v += sigma * sigma * weight;
    }
    return v;
}

template <class T>
Result<std::vector<T>> transition_variances(const Pieces<T>& pieces, double a, double dt, std::size_t n) {
    // The step index must fit in 32 bits; a longer grid would reach index 2^32 and fail there.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
    if (static_cast<std::uint64_t>(n) > kLimit) return MVError::invalid_value("Hull-White time index exceeds u32");
    std::vector<T> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double k = static_cast<double>(static_cast<std::uint32_t>(i));
        out.push_back(hull_white_piecewise_variance(pieces, a, k * dt, dt + k * dt));
    }
    return out;
}

template double hull_white_piecewise_variance<double>(const Pieces<double>&, double, double, double);
template ad::dual::Dual hull_white_piecewise_variance<ad::dual::Dual>(const Pieces<ad::dual::Dual>&, double, double,
                                                                      double);
template Result<std::vector<double>> transition_variances<double>(const Pieces<double>&, double, double, std::size_t);
template Result<std::vector<ad::dual::Dual>> transition_variances<ad::dual::Dual>(const Pieces<ad::dual::Dual>&,
                                                                                  double, double, std::size_t);

}  // namespace marivel::models::hullwhite::parameters
