#pragma once
// Nodes and entry of three-dimensional multilinear interpolation (volatility cubes).
#include <optional>
#include <vector>

#include "math/interpolation/bilinear.hpp"

namespace marivel::math::interpolation::trilinear {

using extrapolation::ExtrapolationPolicy;

template <class T>
struct TrilinearPoint {
    double x;
    double y;
    double z;
    T value;
};

struct TrilinearInterpolator {
    // Instantiated for double and ad::dual::Dual.
    template <class T>
    static std::optional<T> interpolate_with_extrapolation(std::vector<TrilinearPoint<T>> points, double x, double y,
                                                           double z, ExtrapolationPolicy policy);
};

}  // namespace marivel::math::interpolation::trilinear
