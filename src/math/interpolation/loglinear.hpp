#pragma once
// Log-linear interpolation: the logarithm of the value is linear in x; extrapolation continues the end
// growth ratio. Ordinates are not checked for sign.
#include <span>

#include "utils/errors.hpp"

namespace marivel::math::interpolation::loglinear {

struct LogLinearInterpolator {
    // Instantiated for double and ad::dual::Dual; on Dual the formula of the segment is one tape node.
    template <class T>
    static Result<T> interpolate(const T& x, std::span<const T> xs, std::span<const T> ys, bool extrapolate);
};

}  // namespace marivel::math::interpolation::loglinear
