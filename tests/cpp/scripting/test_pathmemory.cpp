#include <gtest/gtest.h>

#include <ctime>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>
#include <string>

#include "address_space_limit.hpp"
#include "script_fixture.hpp"
#include "utils/cancellation.hpp"

namespace pathmemory_test {

using namespace marivel::testing;
namespace tape = marivel::ad::tape;

// Lowers this process's address-space limit to what it maps now plus `room` bytes.
bool limit_address_space(double room) {
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const double cap = static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGE_SIZE)) + room;
    const rlimit lim{static_cast<rlim_t>(cap), static_cast<rlim_t>(cap)};
    return pages > 0 && setrlimit(RLIMIT_AS, &lim) == 0;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs `child` in a forked process, whose exit code 0 passes; its other codes say which check failed.
void in_child(int (*child)()) {
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        int code = 9;
        try {
            code = child();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the child threw %s\n", e.what());
        }
        _exit(code);
    }
    MARIVEL_EXPECT_LIMITED_CHILD_PASSED(pid);
}

const char* kEndless = "s = 0; for i in range(0, 1000000) { for j in range(0, 1000000) { s = s + 1; } }";

// About a million operations on one recorded path: a payment of 1 deflated by N = 1 / p0 in each of 250000
// iterations. The mean is the sum of the iterations' values (the same bits whether the path records or not),
// and its derivative in p0 is 250000 x 0.95.
TEST(ScriptPathMemory, AMillionRecordedOperationsKeepTheirValueAndDerivative) {
    auto engine = prepare({{"x = 0;", kScriptRef},
                           {"for i in range(1, 250000) { p = pays 1; x = x + p; }", D("2024-02-01")}})
                      .value();
    double x = 0.0;
    const double v = 1.0 * 0.95 / (1.0 / 0.96);
    for (int i = 0; i < 250000; ++i) x = x + v;
    const double mean = x / 4 + x / 4 + x / 4 + x / 4;

    auto& t = tape::thread_tape();
    t.start_recording_fwd();
    const Dual p0 = Dual::make(0.96);
    FakeModel model;
    model.paths = 4;
    model.expected_discount_dual = p0;
    const auto recorded = engine.evaluate(model, std::string("x"));
    ASSERT_TRUE(recorded) << recorded.error().to_string();
    EXPECT_GT(model.tape_len_at_generate.size(), 0u);
    const double derivative = p0.adjoint().value().value.value;
    t.stop_recording_fwd();
    t.rewind_to_init_fwd();

    FakeModel plain;
    plain.paths = 4;
    plain.expected_discount_dual = Dual::constant(0.96);
    const auto unrecorded = engine.evaluate(plain, std::string("x"));
    ASSERT_TRUE(unrecorded) << unrecorded.error().to_string();
    EXPECT_EQ(recorded->at("x"), mean);
    EXPECT_EQ(unrecorded->at("x"), mean);
    EXPECT_NEAR(derivative, 250000 * 0.95, 1e-9 * 250000);
}

// Under a lowered address-space limit an endless recorded loop, and a loop of growing arrays, end in an error
// naming the event, its date and the limit, before an allocation fails; the tape is left as after any failure.
TEST(ScriptPathMemory, APathOutgrowingTheProcessNamesTheEventItsDateAndTheLimit) {
    in_child([]() -> int {
        auto endless = prepare({{kEndless, D("2024-02-01")}}).value();
        auto arrays = prepare({{"for i in range(0, 1000000) { b.append(range(0, 100000)); }", D("2024-03-01")}})
                          .value();
        auto small = prepare_one("x = 1 + 2;").value();
        if (!limit_address_space(256.0 * 1024 * 1024)) return 2;
        if (!marivel_test::limit_took()) return marivel_test::kLimitNotEnforced;
        tape::thread_tape().start_recording_fwd();
        struct Row {
            const marivel::scripting::runtime::ScriptEngine* engine;
            const char* event;
            const char* held;
        };
        const Row rows[] = {{&endless, "evaluating script event 0 dated 2024-02-01: ", "recorded operations"},
                            {&arrays, "evaluating script event 0 dated 2024-03-01: ", "of arrays"}};
        for (const auto& row : rows) {
            FakeModel model;
            model.paths = 1;
            const auto r = row.engine->evaluate(model, std::nullopt);
            if (r) return 3;
            const std::string text = r.error().to_string();
            std::fprintf(stderr, "%s\n", text.c_str());
            if (!contains(text, std::string(row.event) + "Invalid value error: one path of the script holds")) return 4;
            if (!contains(text, row.held) || !contains(text, "this process may still use (the address-space limit)"))
                return 5;
            if (tape::thread_tape().mark() != 0) return 6;
            FakeModel after;
            const auto ok = small.evaluate(after, std::nullopt);
            if (!ok || ok->at("x") != 3.0) return 7;
        }
        return 0;
    });
}

// A failed allocation on a path is an error naming the path; the path's recording goes with the mark.
TEST(ScriptPathMemory, AFailedAllocationIsAnErrorNamingThePath) {
    auto engine = prepare({{"x = pays 100;", D("2024-02-01")}}).value();
    auto& t = tape::thread_tape();
    t.start_recording_fwd();
    FakeModel model;
    model.paths = 8;
    model.answers_on_tape = true;
    model.tamper = [](PathResponses<Dual>&, std::size_t p) {
        if (p == 2) throw std::bad_alloc();
    };
    const auto r = engine.evaluate(model, std::string("x"));
    ASSERT_FALSE(r);
    // The text goes on with the need and the room, which depend on the machine.
    EXPECT_EQ(r.error().to_string().rfind(
                  "Invalid value error: valuing script path 2: out of memory (the process could not allocate what it "
                  "needs): it needs ",
                  0),
              0u)
        << r.error().to_string();
    EXPECT_EQ(t.mark(), 0u);
    // The mark was set after the numeraires; the failed path recorded its answers above it, and they are gone.
    ASSERT_EQ(model.tape_len_at_generate.size(), 3u);
    EXPECT_EQ(t.len(), model.tape_len_at_generate.front());
    model.tamper = nullptr;
    const auto again = engine.evaluate(model, std::string("x"));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_DOUBLE_EQ(again->at("x"), 100 * 0.95 * 0.96);
    t.stop_recording_fwd();
    t.rewind_to_init_fwd();
}

// A stop from outside after a long recorded path: the valuation returns at once, without first passing the
// adjoints of the path it drops. How soon is counted in the CPU time of the valuing thread (which polls), since a
// busy machine stretches wall time by as much as it likes; passing the adjoints is work, and shows there.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
std::atomic<long long> stop_said_at{0};
std::atomic<double> stop_said_at_cpu{0.0};
bool stop_after_half_a_second() {
    using namespace std::chrono;
    static const auto started = steady_clock::now();
    const auto now = steady_clock::now();
    if (now - started < milliseconds(500)) return false;
    stop_said_at_cpu = thread_cpu_seconds();
    stop_said_at = duration_cast<nanoseconds>(now.time_since_epoch()).count();
    return true;
}

TEST(ScriptPathMemory, AStopDuringALongRecordedPathIsHonouredAtOnce) {
    using namespace std::chrono;
    auto engine = prepare({{kEndless, D("2024-02-01")}}).value();
    auto& t = tape::thread_tape();
    t.start_recording_fwd();
    std::atomic<bool> flag{false};
    FakeModel model;
    model.paths = 1;
    marivel::Result<marivel::scripting::runtime::Means> r = marivel::scripting::runtime::Means{};
    {
        const marivel::utils::cancellation::Scope scope(&flag, &stop_after_half_a_second);
        r = engine.evaluate(model, std::nullopt);
    }
    const double returned_cpu = thread_cpu_seconds();
    const auto returned = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    ASSERT_FALSE(r);
    EXPECT_TRUE(contains(r.error().to_string(), "the run was stopped before it finished")) << r.error().to_string();
    ASSERT_GT(stop_said_at.load(), 0);
    EXPECT_LT(returned_cpu - stop_said_at_cpu.load(), 0.1);
    // Wall time only for a stop that never came.
    EXPECT_LT(static_cast<double>(returned - stop_said_at.load()) * 1e-9, 10.0);
    EXPECT_EQ(t.mark(), 0u);
    t.stop_recording_fwd();
    t.rewind_to_init_fwd();
}

}  // namespace pathmemory_test
