#pragma once
// Threads started for one computation and ended with it, so that what they mapped goes back when it ends: each
// runs on a stack mapped for it and unmapped once it is joined (the C library would keep a joined thread's stack
// for its next thread), with every signal blocked (signals are the calling thread's to handle). A thread that
// cannot be started is no failure here: the computation goes with those that were, or says why none was.
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace marivel::utils::threadcrew {

// A worker's stack: what a task pool gives its threads, far past the deepest valuation's calls.
inline constexpr std::size_t kStackBytes = std::size_t{4} << 20;

class Crew {
public:
    // `work` runs once on each thread started; it must let nothing escape (an exception leaving it ends the
    // thread's work there, silently).
    explicit Crew(std::function<void()> work) : work_(std::move(work)) {}
    ~Crew() { join(); }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // Starts up to `n` threads more; returns how many started. Stops at the first that cannot be started and
    // keeps why (why_not()).
    std::size_t start(std::size_t n);
    // Waits for every thread started and unmaps its stack.
    void join();
    std::size_t started() const { return threads_.size(); }
    // Why the last thread asked for did not start ("" when every one did).
    std::string why_not() const;

private:
    struct Thread {
        pthread_t id;
        void* mapping;
        std::size_t bytes;
    };
    static void* run(void* crew);

    std::function<void()> work_;
    std::vector<Thread> threads_;
    // What failed, as an errno value: the stack's mapping or the thread's start.
    int failed_ = 0;
    bool stack_failed_ = false;
};

namespace testing {
// While set, start() refuses every thread past the first `n` it is asked for in the process, as a system short
// of threads does (EAGAIN); -1 lifts it. How a test meets a thread that cannot start.
void refuse_threads_after(long n);
}  // namespace testing

}  // namespace marivel::utils::threadcrew
