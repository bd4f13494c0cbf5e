#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "address_space_limit.hpp"
#include "utils/memorybudget.hpp"

namespace memorybudget_test {

using namespace marivel::utils::memorybudget;

TEST(MemoryBudget, SmallNeedsPassAndHugeNeedsNameTheInputAndTheLimit) {
    EXPECT_TRUE(check(0.0, "n").ok());
    EXPECT_TRUE(check(kUncheckedBytes / 2, "n").ok());
    const auto huge = check(1e21, "n_paths 5 over 3 dates");
    ASSERT_FALSE(huge.ok());
    const std::string text = huge.error().to_string();
    EXPECT_NE(text.find("Invalid value error"), std::string::npos) << text;
    EXPECT_NE(text.find("n_paths 5 over 3 dates needs about"), std::string::npos) << text;
    EXPECT_NE(text.find("GiB this process may use"), std::string::npos) << text;
    EXPECT_FALSE(check(std::nan(""), "x").ok());
    EXPECT_GT(available().bytes, 0.0);
}

TEST(MemoryBudget, AnAddressSpaceLimitBelowPhysicalMemoryGoverns) {
    // In a child: the limit is lowered for good there, and the parent's tests keep theirs.
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        long pages = 0;
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        const double mapped = static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
        const rlimit lim{static_cast<rlim_t>(mapped + 512.0 * 1024 * 1024), static_cast<rlim_t>(mapped + 512.0 * 1024 * 1024)};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
        if (!marivel_test::limit_took()) _exit(marivel_test::kLimitNotEnforced);
        const Limit l = available();
        // 512 MiB of room less the 64 MiB headroom, give or take what the process maps meanwhile.
        if (l.source != "the address-space limit" || l.bytes > 449.0 * 1024 * 1024 || l.bytes < 400.0 * 1024 * 1024) _exit(3);
        const auto refused = check(600.0 * 1024 * 1024, "grid points 1048576");
        if (refused.ok()) _exit(4);
        if (refused.error().to_string().find("(the address-space limit)") == std::string::npos) _exit(5);
        if (!check(300.0 * 1024 * 1024, "grid points 1024").ok()) _exit(6);
        _exit(0);
    }
    MARIVEL_EXPECT_LIMITED_CHILD_PASSED(pid);
}

TEST(MemoryBudget, EachLimitHoldsTheFigureItCounts) {
    // Under an address-space limit of 512 MiB of room (in a child): a need mapping more than the room is refused
    // there, naming what it maps, however little it fills; one filling more than the machine has is refused against
    // the memory available, however little it maps; one within both passes. Both figures are kept for testing.
    namespace kept = marivel::utils::memorybudget::testing;
    constexpr double MiB = 1024.0 * 1024;
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        const double mapped = marivel_test::mapped_bytes();
        const rlimit lim{static_cast<rlim_t>(mapped + 512.0 * MiB), static_cast<rlim_t>(mapped + 512.0 * MiB)};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
        if (!marivel_test::limit_took()) _exit(marivel_test::kLimitNotEnforced);
        kept::keep_needs(true);
        const auto maps_too_much = check(Need{100.0 * MiB, 600.0 * MiB}, "the tape");
        if (maps_too_much.ok()) _exit(3);
        const std::string& named = maps_too_much.error().detail();
        if (named.find("the tape needs about 600 MiB, more than the ") != 0 ||
            named.find("(the address-space limit)") == std::string::npos)
            _exit(4);
        const auto fills_too_much = check(Need{1e21, 100.0 * MiB}, "the lattice");
        if (fills_too_much.ok()) _exit(5);
        if (fills_too_much.error().detail().find("the lattice needs about ") != 0 ||
            fills_too_much.error().detail().find("(the address-space limit)") != std::string::npos)
            _exit(6);
        if (!check(Need{300.0 * MiB, 300.0 * MiB}, "within both").ok()) _exit(7);
        const auto resident = kept::kept_needs(), address_space = kept::kept_mapped_needs();
        if (resident.size() != 3 || address_space.size() != 3) _exit(8);
        if (resident[0].second != 100.0 * MiB || address_space[0].second != 600.0 * MiB) _exit(9);
        if (resident[1].first != "the lattice" || address_space[2].first != "within both") _exit(10);
        _exit(0);
    }
    MARIVEL_EXPECT_LIMITED_CHILD_PASSED(pid);
}

TEST(MemoryBudget, WorkersAreFittedToTheRoomAndThreadsToStartCountOnlyAgainstTheAddressSpace) {
    constexpr double MiB = 1024.0 * 1024.0;
    // Unlimited: every worker asked for, small or large a need the machine holds.
    EXPECT_EQ(workers_that_fit(MiB, MiB, 72 * MiB, 8, 0, "run").value(), 8u);
    const auto none = workers_that_fit(1e21, MiB, 0.0, 8, 8, "n_paths 5 over 3 exposure dates");
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.error().to_string().find("n_paths 5 over 3 exposure dates needs about"), std::string::npos);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        long pages = 0;
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        const double mapped = static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
        const rlimit lim{static_cast<rlim_t>(mapped + 512.0 * MiB), static_cast<rlim_t>(mapped + 512.0 * MiB)};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
        if (!marivel_test::limit_took()) _exit(marivel_test::kLimitNotEnforced);
        // Some 440 MiB of room: (shared, per worker, per thread, asked, started) -> workers.
        struct Case {
            double shared, per_worker, per_thread;
            std::size_t workers, started, fit;
        };
        const Case cases[] = {
            {0.0, 120 * MiB, 0.0, 8, 0, 3},            // the room, not the workers asked, decides
            {0.0, 120 * MiB, 0.0, 2, 0, 2},            // fewer asked than fit
            {0.0, 40 * MiB, 80 * MiB, 8, 0, 3},        // each thread to start maps its set-up
            {0.0, 40 * MiB, 80 * MiB, 8, 8, 8},        // threads started before map nothing more
            {0.0, 40 * MiB, 100 * MiB, 8, 2, 4},       // two started, then two more with their set-up
            {0.0, 1 * MiB, 600 * MiB, 8, 1, 1},        // no thread to start fits: the started one works
            {0.0, 1 * MiB, 600 * MiB, 8, 0, 0},        // nor the first: refused
        };
        int code = 10;
        for (const Case& c : cases) {
            const auto got = workers_that_fit(c.shared, c.per_worker, c.per_thread, c.workers, c.started, "run");
            if (got.ok() ? got.value() != c.fit : c.fit != 0) _exit(code);
            ++code;
        }
        // Not one worker fits: refused naming the need, the room and the shares.
        const auto refused = workers_that_fit(40 * MiB, 500 * MiB, 0.0, 8, 8, "n_paths 64 over 7308 exposure dates");
        if (refused.ok()) _exit(20);
        const std::string text = refused.error().to_string();
        for (const char* part : {"n_paths 64 over 7308 exposure dates needs about 3.9 GiB, more than the ",
                                 "this process may use (the address-space limit): 40 MiB for the run and 500 MiB "
                                 "for each of its 8 workers, at least 540 MiB with one"})
            if (text.find(part) == std::string::npos) {
                std::fprintf(stderr, "%s\n", text.c_str());
                _exit(21);
            }
        // Beyond the machine as well: the least room is named, not the first limit read.
        const auto beyond_all = workers_that_fit(0.0, 1e21, 0.0, 8, 8, "n_paths 5 over 3 exposure dates");
        if (beyond_all.ok()) _exit(22);
        if (beyond_all.error().to_string().find("MiB this process may use (the address-space limit)") ==
            std::string::npos) {
            std::fprintf(stderr, "%s\n", beyond_all.error().to_string().c_str());
            _exit(23);
        }
        _exit(0);
    }
    MARIVEL_EXPECT_LIMITED_CHILD_PASSED(pid);
}

namespace {
// Runs `body` in a child whose address space is what it maps now plus 512 MiB (some 440 MiB of room past the
// headroom); the child's exit status, or -1 when it did not exit (ended by a signal: the process was ended).
template <class F>
int under_512_mib(F body) {
    const pid_t pid = fork();
    if (pid == 0) {
        const double mapped = marivel_test::mapped_bytes();
        const rlimit lim{static_cast<rlim_t>(mapped + 512.0 * 1024 * 1024), RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
        if (!marivel_test::limit_took()) _exit(marivel_test::kLimitNotEnforced);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A refusal's text, empty where the need passed.
template <class Outcome>
std::string text_of(const Outcome& outcome) {
    return outcome.ok() ? std::string() : outcome.error().detail();
}

// A block that asks for `bytes` as it is freed, as a JSON tree's destructor lists its children.
struct AllocatesWhenFreed {
    std::size_t bytes;
    ~AllocatesWhenFreed() {
        std::vector<char> listing(bytes);
        listing[0] = 1;
    }
};
}  // namespace

TEST(MemoryBudget, ASmallNeedIsCheckedAsALargeOneIs) {
    // Under an address-space limit of 16 MiB of room (in a child), less than the usual headroom: a need of 9 MiB,
    // and a run of workers of 7 MiB each with their threads, are refused naming the limit, as a need of any size is;
    // a need of 1 MiB keeps as much again for the rest of the process and passes, as does a need of nothing.
    constexpr double MiB = 1024.0 * 1024.0;
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        const double mapped = marivel_test::mapped_bytes();
        const rlimit lim{static_cast<rlim_t>(mapped + 16.0 * MiB), RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
        if (!marivel_test::limit_took()) _exit(marivel_test::kLimitNotEnforced);
        const auto small = check(Need{9.0 * MiB, 9.0 * MiB}, "a small grid");
        if (small.ok()) _exit(3);
        if (small.error().detail().find("a small grid needs about 9 MiB, more than the ") != 0 ||
            small.error().detail().find("(the address-space limit)") == std::string::npos)
            _exit(4);
        const auto run = workers_that_fit(MiB, 7.0 * MiB, 7.0 * MiB, threads_to_start(MiB), 8, "a small run");
        if (run.ok()) _exit(5);
        if (run.error().detail().find("(the address-space limit)") == std::string::npos) _exit(6);
        // Workers of 1 MiB: a few fit, each with its thread, not the eight asked for.
        const auto fewer = workers_that_fit(MiB, MiB, MiB, threads_to_start(MiB), 8, "a smaller run");
        if (!fewer.ok() || fewer.value() < 1 || fewer.value() >= 8) _exit(9);
        if (!check(0.0, "nothing").ok()) _exit(7);
        if (!check(Need{MiB, MiB}, "a schedule").ok() || !check_lazily(MiB, [] { return "a schedule"; }).ok())
            _exit(8);
        _exit(0);
    }
    MARIVEL_EXPECT_LIMITED_CHILD_PASSED(pid);
}

TEST(MemoryBudget, ARefusalNamesTheRoomTheLimitLeavesForTheNeedNotTheLimitsUsualShare) {
    // Under an address-space limit of 16 MiB of room (in a child), less than the usual headroom of 64 MiB: a need
    // below that headroom keeps as much again, so the room its refusal names is the room less the need (the limit
    // less what the process maps, read here), not the nothing the usual headroom leaves. Past it, nothing is left.
    constexpr double MiB = 1024.0 * 1024.0;
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        const double mapped = marivel_test::mapped_bytes();
        const double limit = mapped + 16.0 * MiB;
        const rlimit lim{static_cast<rlim_t>(limit), RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
        if (!marivel_test::limit_took()) _exit(marivel_test::kLimitNotEnforced);
        struct Row {
            const char* what;
            // What the limit counts of the need: the room named is what is left beside it.
            double counted;
            std::string (*refusal)();
        };
        const Row rows[] = {
            {"a grid of 9 MiB", 9.0 * MiB, [] { return text_of(check(Need{9.0 * MiB, 9.0 * MiB}, "a grid")); }},
            {"a tape filling 2 MiB and mapping 10", 10.0 * MiB,
             [] { return text_of(check(Need{2.0 * MiB, 10.0 * MiB}, "a tape")); }},
            {"a store of 7 MiB whose thread maps 4", 11.0 * MiB,
             [] { return text_of(check(7.0 * MiB, 4.0 * MiB, "a store")); }},
            // 6 MiB for the run and 4 for its one worker: 10 MiB with one.
            {"a run of workers", 10.0 * MiB,
             [] { return text_of(workers_that_fit(6.0 * MiB, 4.0 * MiB, 0.0, 8, 8, "a run")); }},
            {"a lattice past the headroom", 100.0 * MiB,
             [] { return text_of(check(Need{100.0 * MiB, 100.0 * MiB}, "a lattice")); }},
        };
        int code = 10;
        for (const Row& r : rows) {
            const std::string text = r.refusal();
            // The room as this process leaves it now, read apart from the check.
            const double room = limit - marivel_test::mapped_bytes();
            const double expected = std::max(room - std::min(r.counted, 64.0 * MiB), 0.0) / MiB;
            if (text.empty()) _exit(code);
            const std::size_t at = text.find("more than the ");
            double named = -1.0;
            if (at != std::string::npos && text.find(" MiB this process may use (the address-space limit)", at) !=
                                               std::string::npos)
                named = std::strtod(text.c_str() + at + 14, nullptr);
            // Printed rounded up to the MiB; what the allocator holds free counts as room too, a MiB or so.
            if (!(named >= expected - 1.0 && named <= expected + 2.0)) {
                std::fprintf(stderr, "%s: %s (the room left for it: %.2f MiB)\n", r.what, text.c_str(), expected);
                _exit(code + 10);
            }
            ++code;
        }
        _exit(0);
    }
    MARIVEL_EXPECT_LIMITED_CHILD_PASSED(pid);
}

TEST(MemoryBudget, ASmallNeedPassingAtOnceStillMeetsTheRoomTheProcessLeftItJustNow) {
    // Under an address-space limit of 512 MiB of room (in a child, whose parent has read its own size before): a
    // need of 32 MiB passes at once, its text never made. The child then maps 480 MiB (untouched) and, well within
    // the 100 ms the other limits are read for, the same need neither passes at once nor passes check(): the room
    // is what the process left now, not what an earlier reading found. Throughout, a need that passes at once is
    // one check() passes too.
    constexpr double MiB = 1024.0 * 1024.0;
    EXPECT_TRUE(check(MiB, "read in the parent").ok());
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        const double mapped = marivel_test::mapped_bytes();
        const rlimit lim{static_cast<rlim_t>(mapped + 512.0 * MiB), RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
        if (!marivel_test::limit_took()) _exit(marivel_test::kLimitNotEnforced);
        const double needs[] = {0.0, MiB, 32.0 * MiB, 300.0 * MiB, kUncheckedBytes - 1.0};
        const auto agree = [&] {
            for (const double need : needs)
                if (passes_at_once(need) && !check(need, "agreeing").ok()) return false;
            return true;
        };
        bool described = false;
        const auto text = [&] {
            described = true;
            return std::string("a small lattice");
        };
        if (!check_lazily(32.0 * MiB, text).ok() || !passes_at_once(32.0 * MiB) || described) _exit(3);
        if (!agree()) _exit(4);
        void* taken = mmap(nullptr, static_cast<std::size_t>(480.0 * MiB), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (taken == MAP_FAILED) _exit(5);
        if (passes_at_once(32.0 * MiB)) _exit(6);
        const auto refused = check_lazily(32.0 * MiB, text);
        if (refused.ok() || !described) _exit(7);
        if (refused.error().detail().find("a small lattice needs about 32 MiB, more than the ") != 0 ||
            refused.error().detail().find("(the address-space limit)") == std::string::npos)
            _exit(8);
        if (!agree()) _exit(9);
        _exit(0);
    }
    MARIVEL_EXPECT_LIMITED_CHILD_PASSED(pid);
}

TEST(MemoryBudget, WhatDecidesANeedElsewhereKeepsItFromPassingAtOnce) {
    // A search's cap, needs kept for testing, a test's scaling, a need past kUncheckedBytes or not a number: each
    // sends a need to check(); a cover passes it.
    namespace kept = marivel::utils::memorybudget::testing;
    EXPECT_TRUE(check(1.0, "a first reading").ok());
    EXPECT_TRUE(passes_at_once(1.0));
    EXPECT_FALSE(passes_at_once(kUncheckedBytes));
    EXPECT_FALSE(passes_at_once(std::nan("")));
    EXPECT_FALSE(passes_at_once(-1.0));
    {
        const Capped capped(0.5);
        EXPECT_FALSE(passes_at_once(1.0));
    }
    kept::keep_needs(true);
    EXPECT_FALSE(passes_at_once(1.0));
    kept::keep_needs(false);
    kept::scale_checks(2.0);
    EXPECT_FALSE(passes_at_once(1.0));
    kept::scale_checks(1.0);
    const Covered covered(2.0 * kUncheckedBytes);
    EXPECT_FALSE(passes_at_once(kUncheckedBytes));
    EXPECT_TRUE(passes_at_once(1.0));
}

TEST(MemoryBudget, WhatAThreadMapsCountsAgainstTheAddressSpaceAloneAndIsNamed) {
    constexpr double MiB = 1024.0 * 1024.0;
    // Unlimited but for the machine: a thread's mapping changes nothing.
    EXPECT_TRUE(check(100 * MiB, 72 * MiB, "a store").ok());
    const int code = under_512_mib([] {
        if (!check(300 * MiB, 100 * MiB, "a store of 300 quotes").ok()) return 10;
        const auto refused = check(300 * MiB, 200 * MiB, "a store of 300 quotes");
        if (refused.ok()) return 11;
        const std::string text = refused.error().to_string();
        for (const char* part : {"a store of 300 quotes needs about 500 MiB, more than the ",
                                 "this process may use (the address-space limit); 200 MiB of it is what a thread it "
                                 "starts maps (its stack and allocator arena)"})
            if (text.find(part) == std::string::npos) {
                std::fprintf(stderr, "%s\n", text.c_str());
                return 12;
            }
        // Needs held at half their size pass where whole they do not; what is kept for testing is the need.
        marivel::utils::memorybudget::testing::keep_needs(true);
        marivel::utils::memorybudget::testing::scale_checks(0.5);
        const bool halved = check(600 * MiB, "a grid").ok();
        marivel::utils::memorybudget::testing::scale_checks(1.0);
        if (!halved || check(600 * MiB, "a grid").ok()) return 13;
        const auto kept = marivel::utils::memorybudget::testing::kept_needs();
        if (kept.size() != 2 || kept[0].second != 600 * MiB) return 14;
        return 0;
    });
    if (code == marivel_test::kLimitNotEnforced) GTEST_SKIP() << marivel_test::kLimitNotEnforcedWhy;
    EXPECT_EQ(code, 0);
}

TEST(MemoryBudget, AFailedAllocationNamesTheStatedNeedAndGivesBackTheReserveForWhatIsFreed) {
    constexpr std::size_t MiB = 1024 * 1024;
    // No need stated yet in this call: the need was more than the room there is.
    marivel::utils::memorybudget::begin_call();
    const std::string unstated = allocation_failed("a tree").to_string();
    EXPECT_EQ(unstated.rfind("Invalid value error: a tree: out of memory (the process could not allocate what it "
                             "needs): it needs more than the ", 0), 0u) << unstated;
    EXPECT_NE(unstated.find(" this process may use now ("), std::string::npos) << unstated;
    // A need stated earlier in the call, its check passed and its scope gone, is the need named; a new call
    // forgets it.
    ASSERT_TRUE(check(3.0 * MiB, "a grid").ok());
    EXPECT_NE(allocation_failed("a tree").to_string().find(": it needs about 3 MiB, and this process may use "),
              std::string::npos);
    marivel::utils::memorybudget::begin_call();
    EXPECT_NE(allocation_failed("a tree").to_string().find(": it needs more than the "), std::string::npos);
    // Of several needs the call stated, the largest stands.
    ASSERT_TRUE(check(5.0 * MiB, "a set-up").ok());
    ASSERT_TRUE(check(2.0 * MiB, "a grid").ok());
    EXPECT_NE(allocation_failed("a tree").to_string().find(": it needs about 5 MiB, and this process may use "),
              std::string::npos) << allocation_failed("a tree").to_string();
    marivel::utils::memorybudget::begin_call();
    const int code = under_512_mib([] {
        {
            const Stated stated(300.0 * MiB);
            const std::string text = allocation_failed("the dict form of 9 quotes").to_string();
            if (text.find("the dict form of 9 quotes: out of memory (the process could not allocate what it needs): "
                          "it needs about 300 MiB, and this process may use ") == std::string::npos ||
                text.find("MiB now (the address-space limit)") == std::string::npos) {
                std::fprintf(stderr, "%s\n", text.c_str());
                return 20;
            }
        }
        // The work fails with its reserve held: the reserve goes back, and what then fits is had.
        {
            const UnwindReserve reserve(250.0 * MiB);
            try {
                std::vector<char> work(300 * MiB);
                return 21;
            } catch (const std::bad_alloc&) {
            }
            std::vector<char> after(300 * MiB);
            after[0] = 1;
        }
        // Freeing what was built needs memory while the failure is in flight: the reserve gives it, where a
        // destructor failing would end the process.
        try {
            const UnwindReserve reserve(300.0 * MiB);
            std::vector<char> held(100 * MiB);
            held[0] = 1;
            const AllocatesWhenFreed tree{200 * MiB};
            throw std::runtime_error("the work failed");
        } catch (const std::runtime_error&) {
        }
        return 0;
    });
    if (code == marivel_test::kLimitNotEnforced) GTEST_SKIP() << marivel_test::kLimitNotEnforcedWhy;
    EXPECT_EQ(code, 0);
}

// A control-group tree in a temporary directory: each group's files as the kernel writes them.
class ControlGroupTree : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/memorybudget-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    void write(const std::string& file, const std::string& text) {
        const std::filesystem::path path = root_ + file;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    std::string root_;
};

constexpr double kMiBytes = 1024.0 * 1024.0;

TEST_F(ControlGroupTree, TheLeastRoomOfTheGroupAndItsAncestorsHoldsInEitherHierarchy) {
    // v2: the process's group has no limit of its own; its parent allows 3 GiB and uses 1 GiB, of which 256 MiB
    // is inactive file cache; the grandparent allows 8 GiB and uses 2 GiB. The parent's 2.25 GiB of room holds.
    write("/cg2/memory.stat", "anon 1\n");
    write("/cg2/a/memory.max", "8589934592\n");
    write("/cg2/a/memory.current", "2147483648\n");
    write("/cg2/a/b/memory.max", "3221225472\n");
    write("/cg2/a/b/memory.current", "1073741824\n");
    write("/cg2/a/b/memory.stat", "anon 5\nfile 300\ninactive_file 268435456\nactive_file 7\n");
    write("/cg2/a/b/job/memory.max", "max\n");
    write("/cg2/a/b/job/memory.current", "104857600\n");
    const std::string v2_mounts = "30 23 0:26 / /cg2 rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n"
                                  "31 23 0:27 / /other rw - tmpfs tmpfs rw\n";
    const auto room = marivel::utils::memorybudget::detail::control_group_room("0::/a/b/job\n", v2_mounts, root_);
    ASSERT_TRUE(room.has_value());
    EXPECT_EQ(*room, (3072.0 - 1024.0 + 256.0) * kMiBytes);

    // v1 beside an unlimited v2 root: the memory hierarchy's group of the process (not the cpu one) counts, and
    // a limit near the largest value is none.
    write("/v1/memory/memory.limit_in_bytes", "9223372036854771712\n");
    write("/v1/memory/box/memory.limit_in_bytes", "1073741824\n");
    write("/v1/memory/box/memory.usage_in_bytes", "536870912\n");
    write("/v1/memory/box/memory.stat", "cache 1\ninactive_file 5\ntotal_inactive_file 134217728\n");
    write("/v1/memory/box/run/memory.limit_in_bytes", "9223372036854771712\n");
    write("/v1/memory/box/run/memory.usage_in_bytes", "1000\n");
    write("/v1/cpu/box/memory.limit_in_bytes", "1048576\n");
    const std::string v1_mounts =
        "40 23 0:30 / /v1/cpu rw shared:9 - cgroup cgroup rw,cpu\n"
        "41 23 0:31 / /v1/memory rw shared:10 - cgroup cgroup rw,memory\n"
        "42 23 0:26 / /cg2 rw - cgroup2 cgroup2 rw\n";
    const auto v1 = marivel::utils::memorybudget::detail::control_group_room("4:memory:/box/run\n1:cpu:/box\n0::/\n",
                                                                            v1_mounts, root_);
    ASSERT_TRUE(v1.has_value());
    EXPECT_EQ(*v1, (1024.0 - 512.0 + 128.0) * kMiBytes);

    // A mount that shows the hierarchy from the process's own group on (a container without its own namespace):
    // the group is the mount's top.
    const auto from_group = marivel::utils::memorybudget::detail::control_group_room(
        "4:memory:/box\n", "41 23 0:31 /box /v1/memory/box rw - cgroup cgroup rw,memory\n", root_);
    ASSERT_TRUE(from_group.has_value());
    EXPECT_EQ(*from_group, (1024.0 - 512.0 + 128.0) * kMiBytes);

    // No limit anywhere, or no memory hierarchy mounted: none.
    EXPECT_FALSE(marivel::utils::memorybudget::detail::control_group_room("0::/\n", v2_mounts, root_).has_value());
    EXPECT_FALSE(marivel::utils::memorybudget::detail::control_group_room(
                     "1:cpu:/box\n", "40 23 0:30 / /v1/cpu rw - cgroup cgroup rw,cpu\n", root_)
                     .has_value());
}

// MemAvailable of /proc/meminfo in bytes; negative when absent.
double available_now() {
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);)
        if (line.rfind("MemAvailable:", 0) == 0) return std::stod(line.substr(13)) * 1024.0;
    return -1.0;
}

TEST(MemoryBudget, NoNeedPassesBeyondWhatTheSystemHasAvailableNow) {
    // What /proc/meminfo says is available, read on either side of the budget (the machine's other processes
    // take and free memory meanwhile): the budget is at most the larger, less its headroom.
    const double before = available_now();
    if (before < 0.0) GTEST_SKIP() << "no MemAvailable in /proc/meminfo";
    const Limit l = available();
    const double now = std::max(before, available_now());
    EXPECT_LE(l.bytes, now * 0.9 + 1.0) << l.source;
    const auto refused = check(now * 1.5, "the grid");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().to_string().find("the grid needs about"), std::string::npos);
}

// The room a text names ("... 300 MiB ... (source)", "... 1.5 GiB now (source)") after `before`, in bytes, with its
// source; bytes -1 where the text does not name one.
struct NamedRoom {
    double bytes = -1.0;
    std::string source;
};
NamedRoom named_room(const std::string& text, const std::string& before) {
    constexpr double MiB = 1024.0 * 1024, GiB = 1024.0 * MiB;
    const auto at = text.find(before);
    if (at == std::string::npos) return {};
    std::size_t used = 0;
    const double number = std::stod(text.substr(at + before.size()), &used);
    const std::size_t unit = at + before.size() + used;
    const bool gib = text.compare(unit, 4, " GiB") == 0;
    if (!gib && text.compare(unit, 4, " MiB") != 0) return {};
    const auto open = text.find('(', unit), close = text.find(')', open);
    if (open == std::string::npos || close == std::string::npos) return {};
    return {number * (gib ? GiB : MiB), text.substr(open + 1, close - open - 1)};
}

// What each road names as the room, as a figure with its source: the budget, an out-of-memory error (with and
// without a need stated), a refusal, and the reading an out-of-memory error falls back on when reading the limits
// runs out of memory too.
std::vector<std::pair<std::string, NamedRoom>> rooms_named() {
    constexpr double MiB = 1024.0 * 1024;
    std::vector<std::pair<std::string, NamedRoom>> out;
    const Limit l = available();
    out.push_back({"available()", {l.bytes, std::string(l.source)}});
    marivel::utils::memorybudget::begin_call();
    out.push_back({"out of memory", named_room(allocation_failed("a tree").to_string(), "it needs more than the ")});
    (void)check(3.0 * MiB, "a grid");
    out.push_back({"out of memory after a need",
                   named_room(allocation_failed("a tree").to_string(), "and this process may use ")});
    marivel::utils::memorybudget::begin_call();
    const auto refused = check(1e21, "the grid");
    out.push_back({"refusal", refused.ok() ? NamedRoom{} : named_room(refused.error().to_string(), "more than the ")});
    const auto [bytes, source] = marivel::utils::memorybudget::testing::room_read_without_allocating();
    out.push_back({"read without allocating", {source ? bytes : -1.0, source ? source : ""}});
    return out;
}

// The room each road names is the room there is: without an address-space limit the memory available now, as
// /proc/meminfo gives it (read on either side, the machine's other processes taking and freeing memory meanwhile),
// less its headroom (a tenth, at least 64 MiB); under a limit of 512 MiB of room (in a child), that room less its
// headroom, give or take what the process maps meanwhile. Figures are named to the MiB, or to a tenth of a GiB.
TEST(MemoryBudget, TheRoomEachRoadNamesIsTheRoomThereIs) {
    constexpr double MiB = 1024.0 * 1024, GiB = 1024.0 * MiB;
    rlimit as{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &as), 0);
    const double before = available_now();
    if (as.rlim_cur == RLIM_INFINITY && before >= 0.0) {
        const auto rooms = rooms_named();
        const double after = available_now();
        const double least = std::min(before, after), most = std::max(before, after);
        for (const auto& [road, room] : rooms) {
            // A control group's limit, where one governs, is the least room of the budget's roads.
            if (room.source == "the control group's memory limit" && road != "read without allocating") continue;
            EXPECT_EQ(room.source, "the memory available now") << road;
            EXPECT_GE(room.bytes, least - std::max(64.0 * MiB, least / 10.0) - 0.05 * GiB) << road << ": " << least;
            EXPECT_LE(room.bytes, most + 0.05 * GiB) << road << ": " << most;
        }
    }
    const int code = under_512_mib([] {
        int failed = 0;
        for (const auto& [road, room] : rooms_named()) {
            if (room.source != "the address-space limit" || room.bytes < 400.0 * MiB || room.bytes > 449.0 * MiB) {
                std::fprintf(stderr, "%s: %.1f MiB (%s)\n", road.c_str(), room.bytes / MiB, room.source.c_str());
                ++failed;
            }
        }
        return failed == 0 ? 0 : 30;
    });
    if (code == marivel_test::kLimitNotEnforced) GTEST_SKIP() << marivel_test::kLimitNotEnforcedWhy;
    EXPECT_EQ(code, 0);
}

TEST(MemoryBudget, ANeedSmallerThanTheHeadroomKeepsAsMuchAgainForTheRestOfTheProcess) {
    constexpr double KiB = 1024.0, MiB = 1024.0 * KiB, GiB = 1024.0 * MiB;
    const auto limit = [](double room) {
        return Limit{std::max(room - std::max(64.0 * MiB, room / 10.0), 0.0), "the address-space limit", room};
    };
    struct Row {
        double room, need, expected;
    };
    const Row rows[] = {
        {16.0 * MiB, 0.0, 16.0 * MiB},
        {16.0 * MiB, 120.0 * KiB, 16.0 * MiB - 120.0 * KiB},  // ten years of monthly periods
        {16.0 * MiB, 12.0 * MiB, 4.0 * MiB},
        {16.0 * MiB, 64.0 * MiB, 0.0},                       // the usual headroom from 64 MiB on
        {100.0 * MiB, 64.0 * MiB - 1.0, 36.0 * MiB + 1.0},   // meets it there
        {100.0 * MiB, 64.0 * MiB, 36.0 * MiB},
        {10.0 * GiB, KiB, 10.0 * GiB - KiB},                 // never less room than the usual headroom leaves
        {10.0 * GiB, 2.0 * GiB, 9.0 * GiB},
    };
    for (const Row& r : rows) EXPECT_EQ(room_for(limit(r.room), r.need), r.expected) << r.room << " " << r.need;
    EXPECT_EQ(room_for(limit(16.0 * MiB), std::nan("")), 0.0);
}

TEST(MemoryBudget, BytesPrintInTheUnitThatReads) {
    EXPECT_EQ(describe_bytes(1.5 * 1024 * 1024 * 1024), "1.5 GiB");
    EXPECT_EQ(describe_bytes(300.0 * 1024 * 1024), "300 MiB");
}

TEST(MemoryBudget, KeptNeedsAreEveryNeedStatedWhileKeptInOrderAndReadingEmptiesThem) {
    namespace kept = marivel::utils::memorybudget::testing;
    EXPECT_TRUE(check(1.0, "before").ok());
    kept::keep_needs(true);
    EXPECT_TRUE(check(2.0, "small").ok());
    EXPECT_FALSE(check(1e21, "refused").ok());
    const auto needs = kept::kept_needs();
    ASSERT_EQ(needs.size(), 2u);
    EXPECT_EQ(needs[0], (std::pair<std::string, double>{"small", 2.0}));
    EXPECT_EQ(needs[1], (std::pair<std::string, double>{"refused", 1e21}));
    EXPECT_TRUE(kept::kept_needs().empty());
    kept::keep_needs(false);
    EXPECT_TRUE(check(3.0, "after").ok());
    EXPECT_TRUE(kept::kept_needs().empty());
}

TEST(MemoryBudget, ANeedWithinACoveredWholePassesOnItsThreadWhileTheCoverLasts) {
    namespace kept = marivel::utils::memorybudget::testing;
    const double whole = 1e21;  // past any machine: refused wherever it is held against the system
    kept::keep_needs(true);
    {
        const Covered covered(whole);
        EXPECT_TRUE(check(whole, "the whole").ok());
        EXPECT_FALSE(check(2.0 * whole, "more than the whole").ok());
        {
            // A smaller cover inside keeps the larger one.
            const Covered inner(kUncheckedBytes);
            EXPECT_TRUE(check(whole / 2, "a part").ok());
        }
        EXPECT_TRUE(check(whole / 2, "a part").ok());
        // Other threads are not covered.
        bool elsewhere = true;
        std::thread([&] { elsewhere = check(whole, "elsewhere").ok(); }).join();
        EXPECT_FALSE(elsewhere);
    }
    EXPECT_FALSE(check(whole, "after").ok());
    // Covered needs are kept as any other.
    EXPECT_EQ(kept::kept_needs().size(), 6u);
    kept::keep_needs(false);
}

TEST(MemoryBudget, ANeedBeyondACapIsRefusedAtOnceUnkeptWhateverCoversIt) {
    namespace kept = marivel::utils::memorybudget::testing;
    const double cap = 256.0 * 1024 * 1024;
    // A cover as large as any need: only the cap refuses, and the same on every machine.
    const Covered covered(1e21);
    kept::keep_needs(true);
    {
        const Capped capped(cap);
        EXPECT_TRUE(check(cap, "at the cap").ok());
        const auto over = check(cap + 1.0, "the lattice");
        ASSERT_FALSE(over.ok());
        EXPECT_EQ(over.error().detail(), "the lattice needs about 257 MiB, more than the 256 MiB a search may take");
        {
            // A larger cap inside keeps the smaller one.
            const Capped wider(1e21);
            EXPECT_FALSE(check(2.0 * cap, "beyond the outer cap").ok());
        }
        EXPECT_FALSE(check(2.0 * cap, "beyond the cap again").ok());
        // Other threads are not capped (nor covered: a need they may hold on any machine).
        bool elsewhere = false;
        std::thread([&] { elsewhere = check(kUncheckedBytes / 2, "elsewhere").ok(); }).join();
        EXPECT_TRUE(elsewhere);
    }
    EXPECT_TRUE(check(2.0 * cap, "after").ok());
    const auto needs = kept::kept_needs();
    kept::keep_needs(false);
    // Needs beyond the cap were never stated; the others were.
    std::vector<std::string> named;
    for (const auto& need : needs) named.push_back(need.first);
    EXPECT_EQ(named, (std::vector<std::string>{"at the cap", "elsewhere", "after"}));
}

}  // namespace memorybudget_test
