/*
 * Sorts interpolation nodes by coordinates once and records in one flag whether the set can be
 * interpolated at all. Both lookups refuse a query that is not finite, then test that flag, and
 * only then hand the sorted list to the multilinear routines.
 */
#include "volatility/sortedpoints.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>

namespace marivel::volatility::sortedpoints {

namespace multilinear = math::interpolation::multilinear;

template <std::size_t N>
SortedPoints<N>::SortedPoints(std::vector<Point> in_node_order) {
    const std::size_t n = in_node_order.size();
    usable_ = n > 0;
    for (auto& p : in_node_order) {
        for (double& c : p.first) {
            if (!std::isfinite(c)) usable_ = false;
            if (c == 0.0) c = 0.0;  // -0 and +0 are one coordinate
        }
        if (!std::isfinite(p.second.value())) usable_ = false;
    }
    // order[i] is the node that lands at sorted place i, and position_ is its inverse, which
    // set_value needs. Nodes whose coordinates rank 3, 1, 2 give order {1, 2, 0} and position_ {2,
    // 0, 1}.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return in_node_order[a].first < in_node_order[b].first; });
    points_.reserve(n);
    position_.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        position_[order[i]] = i;
        points_.push_back(std::move(in_node_order[order[i]]));
        // Sorting has put equal coordinates side by side, so comparing with the previous point
        // finds every duplicate.
        if (i > 0 && points_[i - 1].first == points_[i].first) usable_ = false;
    }
}

template <std::size_t N>
std::optional<ad::dual::Dual> SortedPoints<N>::interpolate(
    const std::array<double, N>& query, math::interpolation::extrapolation::ExtrapolationPolicy policy) const {
    for (double q : query)
        if (!std::isfinite(q)) return std::nullopt;
    if (!usable_) return std::nullopt;
    return multilinear::interpolate_slice<ad::dual::Dual, N>(query, std::span<const Point>(points_), 0, policy);
}

template <std::size_t N>
std::optional<double> SortedPoints<N>::last_axis_slope(
    const std::array<double, N>& query, math::interpolation::extrapolation::ExtrapolationPolicy policy) const {
    for (double q : query)
        if (!std::isfinite(q)) return std::nullopt;
    if (!usable_) return std::nullopt;
    return multilinear::last_axis_slope_slice<ad::dual::Dual, N>(query, std::span<const Point>(points_), 0, policy);
}

// The member templates are defined in this source, so another N needs its own line here to link.
template class SortedPoints<2>;
template class SortedPoints<3>;

}  // namespace marivel::volatility::sortedpoints
