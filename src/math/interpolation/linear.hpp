#pragma once
// Linear interpolation between neighbouring points, continuing the end slopes when extrapolating.
#include <span>

#include "utils/errors.hpp"

namespace marivel::math::interpolation::linear {

struct LinearInterpolator {
    // Instantiated for double and ad::dual::Dual; on Dual the formula of the segment is one tape node.
    template <class T>
    static Result<T> interpolate(const T& x, std::span<const T> xs, std::span<const T> ys, bool extrapolate);
};

}  // namespace marivel::math::interpolation::linear
