#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "utils/heaprelease.hpp"
#include "utils/memorybudget.hpp"

namespace heaprelease_test {

using namespace marivel::utils;
constexpr double MiB = 1024.0 * 1024.0;

#if defined(__GLIBC__)
double heap_end() { return static_cast<double>(reinterpret_cast<std::uintptr_t>(sbrk(0))); }

// Some 64 MiB of small blocks at the top of the heap, freed from the top down: the first freed, the topmost, stay
// in the thread's cache of freed blocks, in use as far as the heap is concerned. Gives how far the heap's end
// moved as they were made.
double grow_and_free_from_the_top() {
    std::vector<void*> blocks;
    blocks.reserve(1 << 16);
    const double before = heap_end();
    for (int k = 0; k < (1 << 16); ++k) blocks.push_back(std::malloc(1000));
    const double moved = heap_end() - before;
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
    return moved;
}

// Under a user-mode emulator the program break moves only so far, and the heap goes on in mappings of its own,
// which its end does not show.
constexpr const char* kNoBreak =
    "the heap does not grow at its end here (as under a user-mode emulator): nothing to measure";

TEST(HeapRelease, BlocksTheThreadKeepsForReuseNoLongerHoldTheHeapsTopOnceGivenBack) {
    // Trimming alone leaves the heap where the topmost cached blocks are; given back, it ends where it did.
    const double start = heap_end();
    if (grow_and_free_from_the_top() < 60 * MiB) GTEST_SKIP() << kNoBreak;
    memorybudget::return_freed_memory();
    EXPECT_LT(heap_end() - start, 1 * MiB) << (heap_end() - start) / MiB;
    // The same with the allocator's trim alone: the cached blocks hold the heap up (unless this C library keeps
    // no such cache, which leaves nothing to show).
    grow_and_free_from_the_top();
    malloc_trim(0);
    const double held = heap_end() - start;
    heaprelease::give_back();
    const double left = heap_end() - start;
    if (held < 32 * MiB) GTEST_SKIP() << "the C library kept no freed block near the top: " << held / MiB << " MiB";
    EXPECT_LT(left, 1 * MiB) << left / MiB << " of " << held / MiB;
}

TEST(HeapRelease, AMarkTellsAGrowthPastTheThresholdAndNothingBelowIt) {
    // (bytes allocated in blocks of 1,000 while the mark lasts, whether it has grown)
    const struct {
        double bytes;
        bool grown;
    } rows[] = {{0.0, false}, {16 * MiB, true}, {64 * MiB, true}};
    for (const auto& r : rows) {
        heaprelease::give_back();
        const heaprelease::Mark mark;
        std::vector<void*> blocks;
        blocks.reserve(static_cast<std::size_t>(r.bytes / 1000) + 1);
        const double before = heap_end();
        for (double b = 0; b < r.bytes; b += 1000) blocks.push_back(std::malloc(1000));
        if (heap_end() - before < 0.9 * r.bytes) {
            for (void* p : blocks) std::free(p);
            GTEST_SKIP() << kNoBreak;
        }
        EXPECT_EQ(mark.grown(), r.grown) << r.bytes / MiB;
        for (void* p : blocks) std::free(p);
    }
}
#endif

}  // namespace heaprelease_test
