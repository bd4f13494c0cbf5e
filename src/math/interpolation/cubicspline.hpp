#pragma once
// Natural cubic spline through all points, solved afresh on every call.
#include <span>
#include <vector>

#include "ad/dual.hpp"
#include "utils/errors.hpp"

namespace marivel::math::interpolation::cubicspline {

struct CubicSplineInterpolator {
    // Instantiated for double and ad::dual::Dual. Extrapolation continues the end cubic.
    template <class T>
    static Result<T> interpolate(const T& x, std::span<const T> xs, std::span<const T> ys, bool extrapolate);
};

// Second derivatives at the abscissae (zero at both ends); needs n >= 3 points and n ordinates.
std::vector<double> compute_moments_f64(std::span<const double> xs, std::span<const double> ys);
std::vector<ad::dual::Dual> compute_moments_dual(std::span<const ad::dual::Dual> xs,
                                                 std::span<const ad::dual::Dual> ys);

}  // namespace marivel::math::interpolation::cubicspline
