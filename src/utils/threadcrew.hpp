#pragma once
// Threads started for one computation and ended with it, so that what they mapped goes back when it ends: each
// runs on a stack mapped for it and unmapped once it is joined (the C library would keep a joined thread's stack
// for its next thread), with every signal blocked (signals are the calling thread's to handle). A thread that
// cannot be started is no failure here: the computation goes with those that were, or says why none was.
//
// A thread never ends the process for want of memory as it starts: before its work runs it makes its
// thread-local data (each module loaded after the program started has a block of its own, allocated on the
// thread's first read of it, and each of the library's thread-local objects with a destructor a record of it,
// allocated at its first use; the C library ends the process when it cannot allocate either) in room mapped for
// it with its stack and given back just before, while the thread that starts it waits. It first allocates a block
// of their size itself and frees it: when that fails, the thread does no work and is a thread not started for
// want of memory (set_up_failed()), its part of the computation an allocation that failed.
#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors.hpp"

namespace marivel::utils::threadcrew {

// A worker's stack: what a task pool gives its threads, far past the deepest valuation's calls.
inline constexpr std::size_t kStackBytes = std::size_t{4} << 20;
// Room mapped below a thread's stack until the thread has allocated its thread-local data: those blocks and the
// allocator's first chunk for them (a MiB when the heap cannot grow in place).
inline constexpr std::size_t kStartRoomBytes = std::size_t{2} << 20;
// What a thread keeps of its stack once its work has ended, until it is joined: its last frames and the C
// library's record of the thread at the top, over a guard page. The rest goes back as the work ends.
inline constexpr std::size_t kKeptStackBytes = std::size_t{256} << 10;

class Crew {
public:
    // `work` runs once on each thread started; it must let nothing escape (an exception leaving it ends the
    // thread's work there, silently).
    explicit Crew(std::function<void()> work);
    ~Crew();
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // Starts up to `n` threads more; returns how many started. Stops at the first that cannot be started and
    // keeps why (why_not()). Each has its thread-local data before this returns.
    std::size_t start(std::size_t n);
    // Waits for every thread started and unmaps its stack.
    void join();
    std::size_t started() const { return threads_.size(); }
    // Whether every thread started has done its work (a join then waits only for it to exit).
    bool ended() const;
    // Why the last thread asked for did not start ("" when every one did).
    std::string why_not() const;
    // Whether that was for want of memory (its stack, the system's record of the thread, or its thread-local data).
    bool out_of_memory() const { return failed_ == ENOMEM; }
    // Whether it was the thread's thread-local data that could not be made: the thread started but did no work.
    bool set_up_failed() const { return set_up_failed_; }

private:
    struct Thread;
    static void* run(void* thread);

    friend void let_go(std::unique_ptr<Crew> crew);
    friend void reap_let_go();

    std::function<void()> work_;
    std::vector<std::unique_ptr<Thread>> threads_;
    // The next crew let go (let_go links them without allocating).
    Crew* next_ = nullptr;
    // What failed, as an errno value: the stack's mapping or the thread's start.
    int failed_ = 0;
    bool stack_failed_ = false;
    bool set_up_failed_ = false;
    // The room a thread of this crew makes sure of before it makes its thread-local data (thread_data_bytes()).
    std::size_t data_bytes_ = 0;
    // The need of the work that started the crew, named by an allocation that fails on its threads.
    double need_ = 0.0;
};

// One thread of its own for `work`, started once what it maps is counted under the limits in force
// (memorybudget::threads_to_start): the crew to join, or the refusal naming what the thread needs and the room
// ("<what> needs a thread of its own: about X, more than the Y this process may use (<source>)"), or why no
// thread started; a thread that could not make its thread-local data is memorybudget::allocation_failed("starting
// a thread for <what>"), and `*set_up_failed` (when given) goes up. `work` is destroyed here when none started.
Result<std::unique_ptr<Crew>> start_one(std::function<void()> work, std::string_view what,
                                        bool* set_up_failed = nullptr);

// Hands over a crew whose threads may still be working, for work nobody waits for: its threads are joined once
// they have ended, and what their stacks kept unmapped, by the next start of any crew.
void let_go(std::unique_ptr<Crew> crew);

// Joins the threads of crews let go that have ended and unmaps what their stacks kept (every start does it).
void reap_let_go();

// `work` on a thread of its own that nobody waits for (start_one, then let_go); false when none started, `work`
// then destroyed here.
bool start_loose(std::function<void()> work, std::string_view what);

// A kind of the library's thread-local data whose first use on a thread allocates beyond the module's block (an
// object with a destructor, whose record the C library allocates then): `make` uses the calling thread's, and
// `objects` says how many such objects it makes. Made at namespace scope beside the data, as the library loads;
// every thread a crew starts calls each one as it starts (registering allocates nothing).
struct ThreadLocals {
    ThreadLocals(void (*make)(), std::size_t objects);
};

// The room a thread's thread-local data takes as it is made: every loaded module's block
// (memorybudget::thread_local_bytes(), with their alignment) and the records of the objects registered.
std::size_t thread_data_bytes();

// Makes all of the calling thread's thread-local data, as every crew thread does as it starts: for a thread the
// library did not start (an interpreter's), before its first use of any. False, with nothing of the library's
// touched, when a block of their size (thread_data_bytes()) cannot be had.
bool make_this_threads_data();

// Keeps a thread-local object from being optimised away where its use is only to make it.
template <class T>
inline void touch(T& data) {
    asm volatile("" : : "r"(&data) : "memory");
}

namespace testing {
// While set, start() refuses every thread past the first `n` it is asked for in the process, as a system short
// of threads does (EAGAIN); -1 lifts it. How a test meets a thread that cannot start.
void refuse_threads_after(long n);
// Crews let go whose threads are not joined yet.
std::size_t crews_let_go();
}  // namespace testing

}  // namespace marivel::utils::threadcrew
