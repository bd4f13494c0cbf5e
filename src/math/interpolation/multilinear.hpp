#pragma once
// Multilinear interpolation over scattered nodes in two or three dimensions: every grid line may carry its
// own coordinates along the next axis. Never fails with an error; an impossible query gives no value.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "math/interpolation/extrapolation.hpp"

namespace marivel::math::interpolation::multilinear {

using extrapolation::ExtrapolationPolicy;

template <class V, std::size_t N>
using Node = std::pair<std::array<double, N>, V>;

// Instantiated for V = double and ad::dual::Dual, N = 2 and 3. The nodes are consumed (sorted in place).
template <class V, std::size_t N>
std::optional<V> interpolate(const std::array<double, N>& query, std::vector<Node<V, N>> nodes,
                             ExtrapolationPolicy policy);

// The recursive step over a sorted run whose nodes share their coordinates on the axes before `axis`.
template <class V, std::size_t N>
std::optional<V> interpolate_slice(const std::array<double, N>& query, std::span<const Node<V, N>> run,
                                   std::size_t axis, ExtrapolationPolicy policy);

// The slope along the last axis of the same interpolation at `query`, in the values' plain numbers: that of the
// segment the query falls in (at a node the one above it, at the last node the one below it), weighted over the
// earlier axes as the values are; 0 beyond the ends of the last axis under Flat and on a single node. None
// exactly where `interpolate_slice` gives none. Instantiated for V = ad::dual::Dual, N = 2 and 3.
template <class V, std::size_t N>
std::optional<double> last_axis_slope_slice(const std::array<double, N>& query, std::span<const Node<V, N>> run,
                                            std::size_t axis, ExtrapolationPolicy policy);

}  // namespace marivel::math::interpolation::multilinear
