#pragma once
// Stopping a long run from outside: a run has one stop flag, which the threads working for it check between
// paths and inside long script loops. The thread that started the run may also carry a poll (the binding
// layer's signal check), called from its checkpoints at most every few milliseconds; when the poll says stop,
// the flag goes up and every worker sees it. Engine code never learns what the poll looks at.
#include <atomic>
#include <chrono>
#include <cstddef>

#include "utils/errors.hpp"

namespace marivel::utils::cancellation {

// True: stop the run. Called only on the thread that installed it.
using Poll = bool (*)();

// Installs `flag` (and on the starting thread `poll`) for this thread until the scope ends; scopes nest.
class Scope {
public:
    explicit Scope(std::atomic<bool>* flag, Poll poll = nullptr);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    std::atomic<bool>* flag_;
    Poll poll_;
    // The enclosing scope's poll timing, given back with it: a run of many short inner scopes (a portfolio's
    // members) must not keep putting off the outer scope's poll.
    unsigned countdown_;
    std::chrono::steady_clock::time_point last_;
};

// The flag of the run this thread works for (none: nullptr).
std::atomic<bool>* current_flag();

// Watched work still running on a thread of its own (a stop left it to finish alone). The interpreter's exit
// waits for it (`wait_for_watched_work`), so no such thread is still reading when the process tears down the
// static objects it may use.
std::atomic<int>& live_watched_work();
// Waits until no watched work runs, or `limit` has passed.
void wait_for_watched_work(std::chrono::milliseconds limit);
// Polls now if this thread carries a poll (raising the flag when it says stop); whether the run should stop.
bool poll_now();
// Whether the run should stop, polling when due; cheap enough for every loop iteration.
bool stop_requested();
// The same after one step that did the work of `units` iterations (an array of that many elements built or
// copied): the clock is read as soon as that much work is due, so long steps do not stretch the poll period.
bool stop_requested_after(std::size_t units);
// The run was stopped from outside; the caller reports whatever the poll left (a KeyboardInterrupt).
MVError cancelled();
inline Status checkpoint() {
    if (stop_requested()) return cancelled();
    return {};
}
inline Status checkpoint_after(std::size_t units) {
    if (stop_requested_after(units)) return cancelled();
    return {};
}

}  // namespace marivel::utils::cancellation
