#pragma once
// Shared steps of the linear and log-linear interpolators: data checks and the choice of segment.
#include <algorithm>
#include <cstddef>
#include <span>

#include "ad/scalar.hpp"
#include "utils/errors.hpp"

namespace marivel::math::interpolation::segment {

inline constexpr const char* kNoData = "Interpolation data must contain at least one x value.";
inline constexpr const char* kOutside = "Extrapolation is not enabled, and the provided value is outside the range.";
inline constexpr const char* kLengths = "x and y arrays must have the same length.";

struct Segment {
    std::size_t a, b, p;  // left end, right end, anchor
};

// Number of abscissae strictly below x, comparing plain values.
template <class T>
std::size_t count_below(const T& x, std::span<const T> xs) {
    const double q = ad::scalar::value(x);
    auto it = std::lower_bound(xs.begin(), xs.end(), q,
                               [](const T& e, double v) { return ad::scalar::value(e) < v; });
    return static_cast<std::size_t>(it - xs.begin());
}

// A query below the data uses the first segment, above it the last, on an interior abscissa the
// segment to its left. The formula is anchored at the segment's left end, except above the data, where
// it is anchored at the last abscissa.
inline Segment choose(std::size_t j, std::size_t n) {
    if (j == 0) return {0, 1, 0};
    if (j == n) return {n - 2, n - 1, n - 1};
    return {j - 1, j, j - 1};
}

}  // namespace marivel::math::interpolation::segment
