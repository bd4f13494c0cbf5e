#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include <cstdint>
#include <cstdio>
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

// The bytes of address space the process maps now, from /proc/self/statm.
double mapped_now() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0.0;
    long pages = 0;
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
    return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

using Series = std::map<int, double, std::less<int>, heaprelease::Kept<std::pair<const int, double>>>;

TEST(HeapRelease, AnOwnersBlocksShareNoChunkWithTemporariesOrAnotherOwner) {
    // Blocks taken within an owner's scope lie in its chunks alone: 1 MiB apart from every temporary and every other
    // owner's block (chunks start on multiples of 1 MiB, so two blocks of one chunk share the address's upper bits).
    const auto chunk = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) >> 20; };
    heaprelease::Owner a, b;
    std::vector<void*> in_a, in_b, temporary;
    for (int k = 0; k < 100; ++k) {
        {
            const heaprelease::Within in(a);
            in_a.push_back(heaprelease::take_kept(48));
        }
        temporary.push_back(heaprelease::take_mapped(48));
        {
            const heaprelease::Within in(b);
            in_b.push_back(heaprelease::take_kept(48));
        }
    }
    for (void* p : in_a) {
        EXPECT_EQ(chunk(p), chunk(in_a.front()));
        EXPECT_NE(chunk(p), chunk(in_b.front()));
        EXPECT_NE(chunk(p), chunk(temporary.front()));
    }
    for (void* p : in_a) heaprelease::give_kept(p, 48);
    for (void* p : in_b) heaprelease::give_kept(p, 48);
    for (void* p : temporary) heaprelease::give_mapped(p, 48);
}

TEST(HeapRelease, AStoreGrowingOneNodeAtATimeReusesFreedNodesAndItsPagesGoBackWithIt) {
    // A series that loses one node for each it gains holds what it held (a freed node is reused by the next), and
    // once dropped (its last handle and node gone) its pages are unmapped: what the process maps is back where it was.
    heaprelease::give_back();
    const double before = mapped_now();
    {
        heaprelease::Owner pages;
        const heaprelease::Within in(pages);
        Series s;
        for (int k = 0; k < 100'000; ++k) s.emplace(k, 1.0);
        const double full = mapped_now();
        EXPECT_GT(full - before, 3 * MiB);
        for (int k = 100'000; k < 1'100'000; ++k) {
            s.erase(s.begin());
            s.emplace(k, 2.0);
        }
        EXPECT_LT(mapped_now() - full, 0.25 * MiB) << "grew while holding as many nodes";
        EXPECT_EQ(s.size(), 100'000u);
        EXPECT_EQ(s.begin()->first, 1'000'000);
    }
    EXPECT_LT(mapped_now() - before, 0.25 * MiB) << "kept after the owner and its nodes went";
}

TEST(HeapRelease, AnOwnersPagesOutliveItsHandleWhileABlockLivesAndACopiedHandleSharesThem) {
    // Blocks freed after the last handle went (a store's nodes freed after its owner field) still find their pool.
    Series outlives;
    {
        heaprelease::Owner pages;
        heaprelease::Owner shared = pages;
        const heaprelease::Within in(shared);
        for (int k = 0; k < 1000; ++k) outlives.emplace(k, k * 0.5);
    }
    double sum = 0.0;
    for (const auto& [k, v] : outlives) sum += v;
    EXPECT_EQ(sum, 0.5 * 999 * 1000 / 2);
    outlives.clear();
}

TEST(HeapRelease, AChildForkedWhileAnotherThreadTakesPagesFindsTheirLockFree) {
    // Threads take and give blocks without pause while the main thread forks: each child takes and gives blocks of
    // both kinds under an alarm whose default action ends it should the lock stay held.
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 2; ++t)
        workers.emplace_back([&stop, t] {
            heaprelease::Owner pages;
            while (!stop.load()) {
                void* p = heaprelease::take_mapped(64);
                heaprelease::give_mapped(p, 64);
                const heaprelease::Within in(pages);
                Series s;
                for (int k = 0; k < 64; ++k) s.emplace(k + t, 1.0);
            }
        });
    int hung = 0, failed = 0;
    for (int k = 0; k < 200; ++k) {
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(20);
            heaprelease::Owner pages;
            const heaprelease::Within in(pages);
            Series s;
            for (int j = 0; j < 200; ++j) s.emplace(j, 1.0);
            void* p = heaprelease::take_mapped(1000);
            heaprelease::give_mapped(p, 1000);
            heaprelease::give_back();
            _exit(s.size() == 200 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) ++hung;
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    stop.store(true);
    for (auto& w : workers) w.join();
    EXPECT_EQ(hung, 0) << "of 200 children";
    EXPECT_EQ(failed, 0);
}

}  // namespace heaprelease_test
