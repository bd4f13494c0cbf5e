/*
 * Interpolates scattered or gridded nodes in two or three dimensions, one axis at a time.
 * interpolate validates and sorts the nodes, then interpolate_slice brackets the query on the
 * first axis, solves the two neighbouring slices on the remaining axes and blends their results.
 * last_axis_slope_slice takes the same path but returns the slope along the last axis. The
 * bilinear and trilinear entries only repack their points as nodes and call interpolate.
 */
#include "math/interpolation/multilinear.hpp"

#include <algorithm>
#include <cmath>

#include "ad/scalar.hpp"
#include "math/interpolation/bilinear.hpp"
#include "math/interpolation/trilinear.hpp"

namespace marivel::math::interpolation::multilinear {

using ad::dual::Dual;

namespace {

// The sub-run whose coordinate d equals c.
template <class V, std::size_t N>
std::span<const Node<V, N>> equal_run(std::span<const Node<V, N>> run, std::size_t d, double c) {
    // Needs coordinate d to ascend within the run, which holds when the nodes are sorted
    // lexicographically and agree on all earlier coordinates.
    auto lo = std::lower_bound(run.begin(), run.end(), c,
                               [d](const Node<V, N>& e, double v) { return e.first[d] < v; });
    auto hi = std::upper_bound(lo, run.end(), c, [d](double v, const Node<V, N>& e) { return v < e.first[d]; });
    return run.subspan(static_cast<std::size_t>(lo - run.begin()), static_cast<std::size_t>(hi - lo));
}

}  // namespace

// The run must be sorted, free of duplicates and equal in every coordinate before d; query and
// nodes must be finite. interpolate ensures this, a direct caller has to. With values 1 and 3 at
// (0, 0) and (0, 2), and 5 and 7 at (1, 0) and (1, 2), the query (0.5, 1) gives 2 on the first
// slice, 6 on the second and 4 as their blend.
template <class V, std::size_t N>
std::optional<V> interpolate_slice(const std::array<double, N>& query, std::span<const Node<V, N>> run,
                                   std::size_t d, ExtrapolationPolicy policy) {
    if (run.empty()) return std::nullopt;
    // All coordinates are fixed by now, and since nodes are unique, exactly one is left.
    if (d == N) return run.front().second;
    const double q = query[d];
    const double lo = run.front().first[d];
    const double hi = run.back().first[d];
    if (q < lo || q > hi) {
        if (policy == ExtrapolationPolicy::Reject) return std::nullopt;
        // Flat moves only this coordinate to the end of the run; later axes are judged on their
        // own. With coordinates 1, 2, 3 a query at 5 continues in the slice at 3.
        return interpolate_slice<V, N>(query, equal_run<V, N>(run, d, q < lo ? lo : hi), d + 1, policy);
    }
    auto up = std::upper_bound(run.begin(), run.end(), q,
                               [d](double v, const Node<V, N>& e) { return v < e.first[d]; });
    // q is at least lo here, so e is at least 1 and run[e - 1] exists.
    const std::size_t e = static_cast<std::size_t>(up - run.begin());
    const double x_lo = run[e - 1].first[d];
    std::optional<V> v_lo = interpolate_slice<V, N>(query, equal_run<V, N>(run, d, x_lo), d + 1, policy);
    // Slices need not share their later coordinates. Under Reject, one may fail to cover the query
    // although the other does, and then there is no value.
    if (!v_lo) return std::nullopt;
    // An exact hit needs no upper slice, so a gap there does no harm. This return also covers q ==
    // hi, where e equals run.size() and run[e] must not be read.
    if (q == x_lo) return v_lo;
    const double x_hi = run[e].first[d];
    std::optional<V> v_hi = interpolate_slice<V, N>(query, equal_run<V, N>(run, d, x_hi), d + 1, policy);
    if (!v_hi) return std::nullopt;
    // x_hi is strictly greater than q, so the divisor is positive and t lies between 0 and 1.
    const double t = (q - x_lo) / (x_hi - x_lo);
    return bilinear::lerp(*v_lo, *v_hi, t);
}

// Derivative of the interpolated value with respect to the last coordinate, as a plain number even
// for Dual nodes. It has the preconditions of interpolate_slice, and d must be below N, since the
// recursion ends on the last axis rather than after it. In the example given there both slices
// have slope 1, and so has their blend.
template <class V, std::size_t N>
std::optional<double> last_axis_slope_slice(const std::array<double, N>& query, std::span<const Node<V, N>> run,
                                            std::size_t d, ExtrapolationPolicy policy) {
    if (run.empty()) return std::nullopt;
    const double q = query[d];
    const double lo = run.front().first[d];
    const double hi = run.back().first[d];
    const bool last = d + 1 == N;
    if (q < lo || q > hi) {
        if (policy == ExtrapolationPolicy::Reject) return std::nullopt;
        if (last) return 0.0;  // the nearest end's value, whatever the key
        // Clamping an earlier axis only selects the slice; the slope along the last axis is still
        // taken within it.
        return last_axis_slope_slice<V, N>(query, equal_run<V, N>(run, d, q < lo ? lo : hi), d + 1, policy);
    }
    auto up = std::upper_bound(run.begin(), run.end(), q,
                               [d](double v, const Node<V, N>& e) { return v < e.first[d]; });
    std::size_t e = static_cast<std::size_t>(up - run.begin());
    if (last) {
        // Nodes along the last axis are single points of the run.
        if (run.size() == 1) return 0.0;
        // A query on a node takes the segment to its right, except at the last node, where only
        // the left one exists. With keys 1, 2, 3 the queries 2 and 3 both use the segment from 2
        // to 3.
        if (e == run.size()) --e;
        const auto& a = run[e - 1];
        const auto& b = run[e];
        return (ad::scalar::value(b.second) - ad::scalar::value(a.second)) / (b.first[d] - a.first[d]);
    }
    const double x_lo = run[e - 1].first[d];
    std::optional<double> s_lo = last_axis_slope_slice<V, N>(query, equal_run<V, N>(run, d, x_lo), d + 1, policy);
    if (!s_lo) return std::nullopt;
    // Returns before run[e] is read, which would be past the end for q == hi.
    if (q == x_lo) return s_lo;
    const double x_hi = run[e].first[d];
    std::optional<double> s_hi = last_axis_slope_slice<V, N>(query, equal_run<V, N>(run, d, x_hi), d + 1, policy);
    if (!s_hi) return std::nullopt;
    // The blending weight does not depend on the last coordinate, so blending the slopes gives the
    // slope of the blended values.
    return bilinear::lerp(*s_lo, *s_hi, (q - x_lo) / (x_hi - x_lo));
}

// Takes the nodes by value because it normalises and sorts them. Non-finite input, an empty set
// and duplicate coordinates give no value under either policy.
template <class V, std::size_t N>
std::optional<V> interpolate(const std::array<double, N>& query, std::vector<Node<V, N>> nodes,
                             ExtrapolationPolicy policy) {
    for (double q : query)
        if (!std::isfinite(q)) return std::nullopt;
    if (nodes.empty()) return std::nullopt;
    // This must come before the sort: a NaN coordinate would break the ordering that std::sort
    // requires.
    for (const auto& nd : nodes) {
        for (double c : nd.first)
            if (!std::isfinite(c)) return std::nullopt;
        if (!std::isfinite(ad::scalar::value(nd.second))) return std::nullopt;
    }
    for (auto& nd : nodes)
        for (double& c : nd.first)
            if (c == 0.0) c = 0.0;  // -0 and +0 are one coordinate
    // Lexicographic order puts nodes with equal leading coordinates next to each other, which is
    // what lets equal_run cut slices as contiguous spans.
    std::sort(nodes.begin(), nodes.end(), [](const Node<V, N>& a, const Node<V, N>& b) { return a.first < b.first; });
    // After sorting, duplicates are neighbours. Two nodes at one place would leave the choice of
    // value to the sort, even if their values agree.
    for (std::size_t i = 1; i < nodes.size(); ++i)
        if (nodes[i - 1].first == nodes[i].first) return std::nullopt;
    return interpolate_slice<V, N>(query, std::span<const Node<V, N>>(nodes), 0, policy);
}

template std::optional<double> interpolate<double, 2>(const std::array<double, 2>&, std::vector<Node<double, 2>>,
                                                      ExtrapolationPolicy);
template std::optional<double> interpolate<double, 3>(const std::array<double, 3>&, std::vector<Node<double, 3>>,
                                                      ExtrapolationPolicy);
template std::optional<Dual> interpolate<Dual, 2>(const std::array<double, 2>&, std::vector<Node<Dual, 2>>,
                                                  ExtrapolationPolicy);
template std::optional<Dual> interpolate<Dual, 3>(const std::array<double, 3>&, std::vector<Node<Dual, 3>>,
                                                  ExtrapolationPolicy);
// These let other translation units call the recursion on a run they have already prepared,
// without the copy, checks and sort of interpolate.
template std::optional<double> interpolate_slice<double, 2>(const std::array<double, 2>&,
                                                            std::span<const Node<double, 2>>, std::size_t,
                                                            ExtrapolationPolicy);
template std::optional<double> interpolate_slice<double, 3>(const std::array<double, 3>&,
                                                            std::span<const Node<double, 3>>, std::size_t,
                                                            ExtrapolationPolicy);
template std::optional<Dual> interpolate_slice<Dual, 2>(const std::array<double, 2>&, std::span<const Node<Dual, 2>>,
                                                        std::size_t, ExtrapolationPolicy);
template std::optional<Dual> interpolate_slice<Dual, 3>(const std::array<double, 3>&, std::span<const Node<Dual, 3>>,
                                                        std::size_t, ExtrapolationPolicy);
// The slope exists for Dual nodes only; a further node type needs its own instantiation here to
// link.
template std::optional<double> last_axis_slope_slice<Dual, 2>(const std::array<double, 2>&,
                                                               std::span<const Node<Dual, 2>>, std::size_t,
                                                               ExtrapolationPolicy);
template std::optional<double> last_axis_slope_slice<Dual, 3>(const std::array<double, 3>&,
                                                               std::span<const Node<Dual, 3>>, std::size_t,
                                                               ExtrapolationPolicy);

}  // namespace marivel::math::interpolation::multilinear

namespace marivel::math::interpolation::bilinear {

// The order of the coordinates sets the order of the axes: x is bracketed first and y is the last
// axis.
template <class T>
std::optional<T> BilinearInterpolator::interpolate_with_extrapolation(std::vector<BilinearPoint<T>> points, double x,
                                                                      double y, ExtrapolationPolicy policy) {
    std::vector<multilinear::Node<T, 2>> nodes;
    nodes.reserve(points.size());
    for (auto& p : points) nodes.push_back({{p.x, p.y}, std::move(p.value)});
    return multilinear::interpolate<T, 2>({x, y}, std::move(nodes), policy);
}
template std::optional<double> BilinearInterpolator::interpolate_with_extrapolation<double>(
    std::vector<BilinearPoint<double>>, double, double, ExtrapolationPolicy);
template std::optional<ad::dual::Dual> BilinearInterpolator::interpolate_with_extrapolation<ad::dual::Dual>(
    std::vector<BilinearPoint<ad::dual::Dual>>, double, double, ExtrapolationPolicy);

// Checks at compile time that both scalar types offer the lerp and value functions used by the
// recursion.
static_assert(BilinearValue<double>);
static_assert(BilinearValue<ad::dual::Dual>);

}  // namespace marivel::math::interpolation::bilinear

namespace marivel::math::interpolation::trilinear {

// Same path with three axes: x, then y, then z, so a full grid blends up to eight nodes.
template <class T>
std::optional<T> TrilinearInterpolator::interpolate_with_extrapolation(std::vector<TrilinearPoint<T>> points,
                                                                       double x, double y, double z,
                                                                       ExtrapolationPolicy policy) {
    std::vector<multilinear::Node<T, 3>> nodes;
    nodes.reserve(points.size());
    for (auto& p : points) nodes.push_back({{p.x, p.y, p.z}, std::move(p.value)});
    return multilinear::interpolate<T, 3>({x, y, z}, std::move(nodes), policy);
}
template std::optional<double> TrilinearInterpolator::interpolate_with_extrapolation<double>(
    std::vector<TrilinearPoint<double>>, double, double, double, ExtrapolationPolicy);
template std::optional<ad::dual::Dual> TrilinearInterpolator::interpolate_with_extrapolation<ad::dual::Dual>(
    std::vector<TrilinearPoint<ad::dual::Dual>>, double, double, double, ExtrapolationPolicy);

}  // namespace marivel::math::interpolation::trilinear
