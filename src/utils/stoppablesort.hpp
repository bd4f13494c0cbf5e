#pragma once
// A stable sort that looks for a stop as it goes: a library sort of millions of elements (a store's identifiers
// put in order for a document or a table) takes tenths of a second and cannot look. Blocks are sorted one at a
// time, then merged pairwise, looking after every block of elements moved; the order is std::stable_sort's.
#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "utils/cancellation.hpp"

namespace marivel::utils::cancellation {

// Sorts `items` stably by `less`; false when the run was stopped first (the order is then unspecified, every
// element still there).
template <class T, class Less>
bool stable_sort_stoppably(std::vector<T>& items, Less less) {
    constexpr std::size_t kBlock = 4096;
    const std::size_t n = items.size();
    for (std::size_t from = 0; from < n; from += kBlock) {
        const std::size_t to = std::min(n, from + kBlock);
        std::stable_sort(items.begin() + static_cast<std::ptrdiff_t>(from), items.begin() + static_cast<std::ptrdiff_t>(to), less);
        if (stop_requested_after(to - from)) return false;
    }
    if (n <= kBlock) return true;
    std::vector<T> other;
    other.reserve(n);
    for (std::size_t width = kBlock; width < n; width *= 2) {
        other.clear();
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
            std::size_t a = lo, b = mid, moved = 0;
            // Ties go to the first run: the order they came in.
            while (a < mid || b < hi) {
                const bool from_b = a == mid || (b < hi && less(items[b], items[a]));
                other.push_back(std::move(items[from_b ? b++ : a++]));
                if (++moved == kBlock) {
                    moved = 0;
                    if (stop_requested_after(kBlock)) {
                        // What is not moved yet goes after what is, so nothing is lost.
                        for (std::size_t k = a; k < mid; ++k) other.push_back(std::move(items[k]));
                        for (std::size_t k = b; k < n; ++k) other.push_back(std::move(items[k]));
                        items.swap(other);
                        return false;
                    }
                }
            }
        }
        items.swap(other);
    }
    return true;
}

}  // namespace marivel::utils::cancellation
