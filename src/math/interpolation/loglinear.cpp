/*
 * Interpolates by raising the ratio of two neighbouring ordinates to the fraction of the segment
 * covered by x. It shares the segment helpers and the order of checks with the linear method, so
 * empty data, range and lengths are settled before an ordinate is read.
 */
#include "math/interpolation/loglinear.hpp"

#include "ad/scalar.hpp"
#include "math/interpolation/segment.hpp"

namespace marivel::math::interpolation::loglinear {

template <class T>
Result<T> LogLinearInterpolator::interpolate(const T& x, std::span<const T> xs, std::span<const T> ys,
                                             bool extrapolate) {
    namespace seg = segment;
    const std::size_t n = xs.size();
    if (n == 0) return MVError::interpolation(seg::kNoData);
    const std::size_t j = seg::count_below(x, xs);
    // Written as "not inside" so that a NaN query is outside.
    if (!extrapolate && !(x >= xs[0] && x <= xs[n - 1])) return MVError::interpolation(seg::kOutside);
    if (ys.size() < n) return MVError::interpolation(seg::kLengths);
    // One point has no ratio to continue, so its ordinate holds for any query accepted above.
    if (n == 1) return T(ys[0]);
    const auto [a, b, p] = seg::choose(j, n);
    // With a = p = (0, 1) and b = (2, 0.25), x = 1 gives 1 * 0.25^0.5 = 0.5. The ratio must be
    // positive for the logarithm to be linear.
    T y = ys[p] * ad::scalar::pow(ys[b] / ys[a], (x - xs[p]) / (xs[b] - xs[a]));
    return y;
}

template Result<double> LogLinearInterpolator::interpolate<double>(const double&, std::span<const double>,
                                                                   std::span<const double>, bool);
template Result<ad::dual::Dual> LogLinearInterpolator::interpolate<ad::dual::Dual>(
    const ad::dual::Dual&, std::span<const ad::dual::Dual>, std::span<const ad::dual::Dual>, bool);

}  // namespace marivel::math::interpolation::loglinear
