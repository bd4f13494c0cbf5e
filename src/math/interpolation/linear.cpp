/*
 * Finds the value at x on the straight line through two neighbouring points. The segment helpers
 * locate the query and choose the points, after the checks for empty data, range and lengths have
 * passed.
 */
#include "math/interpolation/linear.hpp"

#include "ad/scalar.hpp"
#include "math/interpolation/segment.hpp"

namespace marivel::math::interpolation::linear {

template <class T>
Result<T> LinearInterpolator::interpolate(const T& x, std::span<const T> xs, std::span<const T> ys,
                                          bool extrapolate) {
    namespace seg = segment;
    const std::size_t n = xs.size();
    if (n == 0) return MVError::interpolation(seg::kNoData);
    const std::size_t j = seg::count_below(x, xs);
    if (!extrapolate && (x < xs[0] || x > xs[n - 1])) return MVError::interpolation(seg::kOutside);
    // A longer ys is accepted; only its first n entries belong to abscissae.
    if (ys.size() < n) return MVError::interpolation(seg::kLengths);
    // A single point has no segment: its own ordinate.
    if (n == 1) return T(ys[0]);
    const auto [a, b, p] = seg::choose(j, n);
    // Points a and b give the slope and p is the anchor. With a = p = (1, 10) and b = (3, 20), x =
    // 2 gives 10 + 1 * 10 / 2 = 15.
    T y = ys[p] + ((x - xs[p]) * (ys[b] - ys[a])) / (xs[b] - xs[a]);
    return y;
}

template Result<double> LinearInterpolator::interpolate<double>(const double&, std::span<const double>,
                                                                std::span<const double>, bool);
template Result<ad::dual::Dual> LinearInterpolator::interpolate<ad::dual::Dual>(
    const ad::dual::Dual&, std::span<const ad::dual::Dual>, std::span<const ad::dual::Dual>, bool);

}  // namespace marivel::math::interpolation::linear
