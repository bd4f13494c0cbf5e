#pragma once
// The point list of a surface's or cube's interpolation, made and sorted once when the nodes are set rather
// than on every lookup; a lookup only searches it. Answers exactly as interpolating a fresh, unsorted list.
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "ad/dual.hpp"
#include "math/interpolation/extrapolation.hpp"
#include "math/interpolation/multilinear.hpp"

namespace marivel::volatility::sortedpoints {

// Instantiated for N = 2 (surfaces) and 3 (cubes).
template <std::size_t N>
class SortedPoints {
public:
    using Point = math::interpolation::multilinear::Node<ad::dual::Dual, N>;

    SortedPoints() = default;
    // Points given in node order.
    explicit SortedPoints(std::vector<Point> in_node_order);

    // Replaces the value of the n-th node (node order), keeping its coordinates.
    void set_value(std::size_t node, const ad::dual::Dual& value) { points_[position_[node]].second = value; }

    // None where interpolating the same nodes fails: no nodes, a coordinate or value that is not finite, two
    // nodes at one coordinate, a query that is not finite or outside the nodes under Reject.
    std::optional<ad::dual::Dual> interpolate(const std::array<double, N>& query,
                                              math::interpolation::extrapolation::ExtrapolationPolicy policy) const;
    // The slope of that interpolation along the last axis (the smile key) at the query; none where it fails.
    std::optional<double> last_axis_slope(const std::array<double, N>& query,
                                          math::interpolation::extrapolation::ExtrapolationPolicy policy) const;

private:
    std::vector<Point> points_;          // by coordinates
    std::vector<std::size_t> position_;  // node order -> index in points_
    bool usable_ = false;
};

}  // namespace marivel::volatility::sortedpoints
