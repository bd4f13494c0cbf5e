#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "address_space_limit.hpp"
#include "utils/backgroundrelease.hpp"
#include "utils/cancellation.hpp"
#include "utils/memorybudget.hpp"
#include "utils/threadcrew.hpp"
#include "utils/watchedwork.hpp"

namespace threadcrew_test {

using namespace marivel::utils;
using marivel::Result;
constexpr double MiB = 1024.0 * 1024.0;

double mapped() {
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
}

// What the program itself maps, summed over /proc/self/maps. Under a user-mode emulator the process's size
// (statm) holds the emulator's own mappings too (a host thread and its stack for each thread started), and its
// maps list only the program's; on the machine both agree.
double mapped_by_the_program() {
    double total = 0.0;
    if (std::FILE* f = std::fopen("/proc/self/maps", "r")) {
        unsigned long long from = 0, to = 0;
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            if (std::sscanf(line, "%llx-%llx", &from, &to) == 2 && to > from) total += static_cast<double>(to - from);
            // The rest of a line longer than the buffer.
            while (!std::strchr(line, '\n') && std::fgets(line, sizeof line, f)) {
            }
        }
        std::fclose(f);
    }
    return total;
}

std::size_t threads() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

std::size_t arenas() {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&text, &size);
    malloc_info(0, f);
    std::fclose(f);
    std::size_t n = 0;
    for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++n;
    std::free(text);
    return n;
}

// Runs `body` in a child whose address space is limited to what it maps plus `room` bytes; the child's exit
// status is the test's (0: passed; kLimitNotEnforced: skipped).
template <class Body>
void in_child_under_limit(double room, Body body) {
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        const auto to = static_cast<rlim_t>(mapped() + room);
        const rlimit lim{to, RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
        if (!marivel_test::limit_took()) _exit(marivel_test::kLimitNotEnforced);
        _exit(body());
    }
    MARIVEL_EXPECT_LIMITED_CHILD_PASSED(pid);
}

TEST(ThreadCrew, ThreadsEndWithTheWorkTheirStacksUnmappedAndAThreadRefusedLeavesTheOthers) {
    std::atomic<int> ran{0};
    const double before = mapped_by_the_program();
    const std::size_t threads_before = threads(), arenas_before = arenas();
    {
        threadcrew::Crew crew([&] {
            ran.fetch_add(1);
            // A worker's own allocation, as a model's: freed before it ends.
            std::vector<double> scratch(1 << 16, 1.0);
        });
        EXPECT_EQ(crew.start(4), 4u);
        EXPECT_EQ(crew.why_not(), "");
        crew.join();
        EXPECT_EQ(ran.load(), 4);
        EXPECT_EQ(threads(), threads_before);
        threadcrew::testing::refuse_threads_after(2);
        EXPECT_EQ(crew.start(4), 2u);
        threadcrew::testing::refuse_threads_after(-1);
        EXPECT_EQ(crew.started(), 2u);
        EXPECT_EQ(crew.why_not(), "a thread could not be started: Resource temporarily unavailable");
    }
    EXPECT_EQ(ran.load(), 6);
    EXPECT_EQ(threads(), threads_before);
    // Six stacks of 4 MiB came and went: what stays mapped is only the arenas the allocator made for the threads.
    memorybudget::return_freed_memory();
    const double arenas_made = static_cast<double>(arenas() - arenas_before);
    const double grown = mapped_by_the_program() - before;
    EXPECT_LT(grown, arenas_made * 64 * MiB + 2 * MiB) << grown / MiB << " " << arenas_made;
}

TEST(ThreadCrew, AStackThatCannotBeMappedIsAThreadNotStartedNeverTheEndOfTheProcess) {
    // Some 10 MiB of room: with the threads still working, two stacks of 4 MiB map, the third does not.
    in_child_under_limit(10.0 * MiB, [] {
        std::atomic<int> ran{0};
        std::atomic<bool> go{false};
        threadcrew::Crew crew([&] {
            ran.fetch_add(1);
            while (!go.load()) usleep(100);
        });
        const std::size_t started = crew.start(8);
        go.store(true);
        crew.join();
        if (started < 1 || started > 2) return 10 + static_cast<int>(started);
        if (ran.load() != static_cast<int>(started)) return 20;
        if (crew.why_not().find("a thread's stack of 4 MiB could not be mapped: Cannot allocate memory") != 0) {
            std::fprintf(stderr, "%s\n", crew.why_not().c_str());
            return 30;
        }
        return 0;
    });
}

TEST(ThreadCrew, UnderAnAddressSpaceLimitThreadsMapNoMoreThanCountedAndGiveItBack) {
    // The allocator as it comes: each new thread may reserve an arena of 64 MiB for the rest of the process. Under
    // 768 MiB of room, eight threads all holding memory at once map no more than threads_to_start counted, the
    // allocator held to the arenas there are where it still can be, and once they end what stays mapped is only
    // the arenas they made.
    in_child_under_limit(768.0 * MiB, [] {
        const std::size_t arenas_before = arenas();
        const bool bound_set = std::getenv("MALLOC_ARENA_MAX") || std::getenv("GLIBC_TUNABLES");
        const auto set_up = memorybudget::threads_to_start(static_cast<double>(threadcrew::kStackBytes));
        const bool held = !bound_set && arenas_before <= 8;
        if (held && set_up.arenas_left != 0) return 10;
        const double before = mapped();
        std::atomic<int> holding{0};
        std::atomic<double> peak{0.0};
        threadcrew::Crew crew([&] {
            std::vector<std::vector<double>> scratch;
            for (int k = 0; k < 64; ++k) scratch.emplace_back(1024, 1.0);
            holding.fetch_add(1);
            while (holding.load() < 8) usleep(100);
            double seen = mapped(), was = peak.load();
            while (seen > was && !peak.compare_exchange_weak(was, seen)) {
            }
        });
        if (crew.start(8) != 8) return 11;
        crew.join();
        // Each thread's scratch, half a MiB, beside what the count says a thread maps as it starts.
        if (peak.load() - before > set_up.address_space(8) + 8 * (set_up.own_data + 0.6 * MiB)) {
            std::fprintf(stderr, "%.1f MiB mapped, %.1f counted\n", (peak.load() - before) / MiB,
                         set_up.address_space(8) / MiB);
            return 12;
        }
        const std::size_t made = arenas() - arenas_before;
        if (held && made != 0) return 13;
        memorybudget::return_freed_memory();
        if (mapped() - before > static_cast<double>(made) * 64 * MiB + 2 * MiB) {
            std::fprintf(stderr, "%.1f MiB more mapped, %zu arenas made\n", (mapped() - before) / MiB, made);
            return 14;
        }
        return 0;
    });
}

TEST(ThreadCrew, WorkersAreFittedWithWhatTheirThreadsMapAsTheyStart) {
    // Arenas: the first `arenas_free` threads take ended threads' arenas; past them each new one reserves an
    // arena, plus one more while the first is made; none past `arenas_left`.
    memorybudget::ThreadSetUp t;
    t.stack = 4 * MiB;
    t.arena = 64 * MiB;
    t.arenas_free = 2;
    t.arenas_left = 3;
    const struct {
        std::size_t threads, arenas;
        double address;
    } rows[] = {{1, 0, 4 * MiB}, {2, 0, 8 * MiB}, {3, 1, 12 * MiB + 128 * MiB}, {5, 3, 20 * MiB + 256 * MiB},
                {8, 3, 32 * MiB + 256 * MiB}};
    for (const auto& r : rows) {
        EXPECT_EQ(t.new_arenas(r.threads), r.arenas) << r.threads;
        EXPECT_EQ(t.address_space(r.threads), r.address) << r.threads;
    }
    // Under 512 MiB of room (some 448 after the headroom): (shared, uses, maps, free arenas) -> workers.
    in_child_under_limit(512.0 * MiB, [] {
        struct Case {
            double shared, per_worker, per_worker_mapped;
            std::size_t arenas_free, fit;
        };
        const Case cases[] = {
            {0.0, 50 * MiB, 50 * MiB, 8, 8},   // 8 x (50 + 4 + a little) fits
            {0.0, 50 * MiB, 100 * MiB, 8, 4},  // what a worker maps decides, not what it uses
            {0.0, 50 * MiB, 50 * MiB, 0, 3},   // arenas to make: 3 x 118 + 64 fits, 4 does not
            {100 * MiB, 300 * MiB, 300 * MiB, 8, 1},
            {100 * MiB, 400 * MiB, 400 * MiB, 8, 0},  // not one: refused
        };
        int code = 10;
        for (const Case& c : cases) {
            memorybudget::ThreadSetUp set_up;
            set_up.stack = 4 * MiB;
            set_up.own_data = 0.1 * MiB;
            set_up.arena = 64 * MiB;
            set_up.arenas_free = c.arenas_free;
            const auto got =
                memorybudget::workers_that_fit(c.shared, c.per_worker, c.per_worker_mapped, set_up, 8, "run");
            if (got.ok() ? got.value() != c.fit : c.fit != 0) return code;
            ++code;
        }
        memorybudget::ThreadSetUp set_up;
        set_up.stack = 4 * MiB;
        const auto refused = memorybudget::workers_that_fit(40 * MiB, 300 * MiB, 500 * MiB, set_up, 8,
                                                            "n_paths 64 over 7308 exposure dates");
        if (refused.ok()) return 20;
        const std::string text = refused.error().to_string();
        // Counted as the address space sees it: what a worker maps, and each thread's stack.
        for (const char* part : {"n_paths 64 over 7308 exposure dates needs about 4 GiB, more than the ",
                                 "this process may use (the address-space limit): 40 MiB for the run and 500 MiB for "
                                 "each of its 8 workers (and 4 MiB a thread to start), at least 544 MiB with one"})
            if (text.find(part) == std::string::npos) {
                std::fprintf(stderr, "%s\n", text.c_str());
                return 21;
            }
        return 0;
    });
}

// Waits until `done()`, for at most ten seconds (a busy machine); whether it came.
template <class Done>
bool soon(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        usleep(200);
    }
    return true;
}

// What records the thread it is freed on.
struct Recorded {
    std::vector<double> data;
    std::atomic<pthread_t>* freed_on;
    Recorded(std::size_t n, std::atomic<pthread_t>* on) : data(n, 1.0), freed_on(on) {}
    Recorded(Recorded&& o) noexcept : data(std::move(o.data)), freed_on(o.freed_on) {}
    ~Recorded() {
        if (!data.empty()) freed_on->store(pthread_self());
    }
};

TEST(ThreadCrew, WatchedWorkAndFreeingElsewhereGiveTheirThreadsStacksBackAsTheyEnd) {
    // Under an address-space limit (the allocator held to its arenas, so that a thread maps only its stack): work
    // watched for a stop is joined when it hands its result over, its stack unmapped before the call returns;
    // work left running by a stop and a temporary freed elsewhere give back all but the top of their stacks as
    // they end, and that once the next thread starts.
    in_child_under_limit(256.0 * MiB, [] {
        namespace c = cancellation;
        std::atomic<bool> flag{false};
        const c::Scope scope(&flag);
        const double before = mapped();
        const std::size_t threads_before = threads();
        pthread_t ran_on{};
        const Result<int> watched = c::run_watched<int>(
            [&]() -> Result<int> {
                ran_on = pthread_self();
                return 42;
            },
            "a sum");
        if (!watched || watched.value() != 42 || pthread_equal(ran_on, pthread_self())) return 10;
        if (threads() != threads_before) return 11;
        if (mapped() - before > 0.25 * MiB) {
            std::fprintf(stderr, "%.2f MiB more mapped after a watched call\n", (mapped() - before) / MiB);
            return 12;
        }
        // A stop leaves the work to finish alone.
        std::atomic<bool> go{false};
        flag.store(true);
        const Result<int> stopped = c::run_watched<int>(
            [&]() -> Result<int> {
                while (!go.load()) usleep(100);
                return 1;
            },
            "a long sum");
        if (stopped.ok() || threadcrew::testing::crews_let_go() != 1) return 13;
        const double working = mapped() - before;
        go.store(true);
        if (!soon([&] { return mapped() - before < 0.5 * MiB; })) {
            std::fprintf(stderr, "%.2f MiB more mapped while working, %.2f once ended\n", working / MiB,
                         (mapped() - before) / MiB);
            return 14;
        }
        if (working < static_cast<double>(threadcrew::kStackBytes) || threadcrew::testing::crews_let_go() != 1) return 15;
        // Freed elsewhere: on a thread of its own, whose start joins the thread the stop left.
        std::atomic<pthread_t> freed_on{};
        Recorded doomed(1 << 20, &freed_on);
        c::release_elsewhere(doomed);
        if (!doomed.data.empty() || threadcrew::testing::crews_let_go() != 1) return 16;
        if (!soon([&] { return freed_on.load() != pthread_t{} && threads() == threads_before; })) return 17;
        if (pthread_equal(freed_on.load(), pthread_self())) return 18;
        if (!soon([&] { return mapped() - before < 0.5 * MiB; })) return 19;
        threadcrew::reap_let_go();
        if (threadcrew::testing::crews_let_go() != 0) return 20;
        if (mapped() - before > 0.25 * MiB) {
            std::fprintf(stderr, "%.2f MiB more mapped once reaped\n", (mapped() - before) / MiB);
            return 21;
        }
        return 0;
    });
}

TEST(ThreadCrew, AThreadThatCannotStartIsARefusalNamingNeedAndRoomOrItsWorkIsDoneHere) {
    // Some 3 MiB of room: no thread's stack maps. Work watched for a stop is done here, or refused where it must
    // not run here; a temporary is freed here; none of it throws or ends the process.
    in_child_under_limit(3.0 * MiB, [] {
        namespace c = cancellation;
        std::atomic<bool> flag{false};
        const c::Scope scope(&flag);
        const std::string refused =
            "a sum needs a thread of its own: about 7 MiB, more than the 0 MiB this process may use (the "
            "address-space limit)";
        pthread_t ran_on{};
        const auto work = [&]() -> Result<int> {
            ran_on = pthread_self();
            return 42;
        };
        const Result<int> here = c::run_watched<int>(work, "a sum");
        if (!here || here.value() != 42 || !pthread_equal(ran_on, pthread_self())) return 10;
        ran_on = pthread_t{};
        const Result<int> failed = c::run_watched<int>(work, "a sum", c::NoThread::Fail);
        if (failed.ok() || ran_on != pthread_t{}) return 11;
        if (failed.error().to_string() != "Invalid value error: " + refused) {
            std::fprintf(stderr, "%s\n", failed.error().to_string().c_str());
            return 12;
        }
        const auto one = threadcrew::start_one([] {}, "a sum");
        if (one.ok() || one.error().to_string() != failed.error().to_string()) return 13;
        std::atomic<pthread_t> freed_on{};
        {
            Recorded doomed(1 << 10, &freed_on);
            c::release_elsewhere(doomed);
            if (!pthread_equal(freed_on.load(), pthread_self())) return 14;
        }
        return threadcrew::testing::crews_let_go() == 0 ? 0 : 15;
    });
}

}  // namespace threadcrew_test
