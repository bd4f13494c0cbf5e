#pragma once
// Nodes and entry of two-dimensional multilinear interpolation (volatility surfaces).
#include <concepts>
#include <optional>
#include <vector>

#include "ad/scalar.hpp"
#include "math/interpolation/extrapolation.hpp"

namespace marivel::math::interpolation::bilinear {

using extrapolation::ExtrapolationPolicy;

template <class T>
struct BilinearPoint {
    double x;
    double y;
    T value;
};

// The blend of two values at a plain weight t; on Dual one tape node with derivatives 1 - t and t.
inline double lerp(double lower, double upper, double t) { return lower + t * (upper - lower); }
inline ad::dual::Dual lerp(const ad::dual::Dual& lower, const ad::dual::Dual& upper, double t) {
    return lower + t * (upper - lower);
}

template <class T>
concept BilinearValue = requires(const T& a, double t) {
    { bilinear::lerp(a, a, t) } -> std::same_as<T>;
    { ad::scalar::value(a) } -> std::convertible_to<double>;
};

struct BilinearInterpolator {
    // Instantiated for double and ad::dual::Dual.
    template <class T>
    static std::optional<T> interpolate_with_extrapolation(std::vector<BilinearPoint<T>> points, double x, double y,
                                                           ExtrapolationPolicy policy);
};

}  // namespace marivel::math::interpolation::bilinear
