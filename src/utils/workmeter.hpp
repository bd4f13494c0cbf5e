#pragma once
// Stop checks for loops whose iterations differ widely in cost: a lattice step of three nodes or of tens of
// thousands, a transform of eight points or of millions, a path of one date or of a hundred thousand. A
// checkpoint per iteration is either too costly for the small ones or too rare for the large ones; the loop
// counts its work instead and looks for a stop after a fixed amount of it (a fraction of a millisecond), so
// a stop is seen as promptly however large each iteration is and however long the run has gone on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/cancellation.hpp"

namespace marivel::utils::cancellation {

class WorkMeter {
public:
    // Units are the cheapest operations of the loop (a butterfly, a node update, one simulated value).
    static constexpr std::uint64_t kUnitsPerLook = std::uint64_t{1} << 16;

    // Loops that count their iterations in blocks (so that nothing is added inside the loop) take this many.
    static constexpr std::size_t kBlock = 4096;

    // Counts `units` of work done; true when the run should stop (looked at once per kUnitsPerLook units).
    bool stop_after(std::uint64_t units) {
        done_ += units;
        if (done_ < kUnitsPerLook) return false;
        done_ = 0;
        return poll_now();
    }

    // body(i) for i = 0 .. count - 1 in order, counted a block at a time; false when the run should stop
    // (the loop then ends at a block's end).
    template <class F>
    bool each(std::size_t count, F&& body) {
        for (std::size_t from = 0; from < count; from += kBlock) {
            const std::size_t to = std::min(count, from + kBlock);
            for (std::size_t i = from; i < to; ++i) body(i);
            if (stop_after(to - from)) return false;
        }
        return true;
    }

private:
    std::uint64_t done_ = 0;
};

// Sizes `items` to `count` elements, the new ones value-initialised, a block at a time with a look for a stop
// between blocks: making (or freeing the old contents of) a million elements takes tens of milliseconds. False
// when the run was stopped first; `items` then holds fewer.
template <class T, class A>
bool resize_stoppably(std::vector<T, A>& items, std::size_t count) {
    constexpr std::size_t kElements = std::size_t{1} << 16;
    if (count < items.size()) items.resize(count);
    items.reserve(count);
    while (items.size() < count) {
        const std::size_t step = std::min(kElements, count - items.size());
        items.resize(items.size() + step);
        if (stop_requested_after(step)) return false;
    }
    return true;
}

}  // namespace marivel::utils::cancellation
