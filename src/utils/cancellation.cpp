/*
 * Keeps, for each thread, the stop flag and poll of the run it works for, and answers checkpoints
 * from them. A Scope swaps this state in and puts the enclosing one back when it ends. Checkpoints
 * end in a read of the flag; on a thread with a poll they also count down to a clock read, and
 * poll_now raises the flag when the poll says stop.
 */
#include "utils/cancellation.hpp"

#include <thread>

#include <chrono>

namespace marivel::utils::cancellation {

namespace {

struct State {
    std::atomic<bool>* flag = nullptr;
    Poll poll = nullptr;
    unsigned countdown = 0;
    std::chrono::steady_clock::time_point last{};
};
thread_local State t_state;

// The clock is read once every this many checkpoints, the poll called at most once a period.
constexpr unsigned kCheckpointsPerClockRead = 256;
constexpr auto kPollPeriod = std::chrono::milliseconds(20);

}  // namespace

Scope::Scope(std::atomic<bool>* flag, Poll poll)
    : flag_(t_state.flag), poll_(t_state.poll), countdown_(t_state.countdown), last_(t_state.last) {
    t_state.flag = flag;
    t_state.poll = poll;
    t_state.countdown = kCheckpointsPerClockRead;
    t_state.last = std::chrono::steady_clock::now();
}

Scope::~Scope() {
    t_state.flag = flag_;
    t_state.poll = poll_;
    t_state.countdown = countdown_;
    t_state.last = last_;
}

std::atomic<bool>* current_flag() { return t_state.flag; }

std::atomic<int>& live_watched_work() {
    static std::atomic<int> live{0};
    return live;
}

void wait_for_watched_work(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (live_watched_work().load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

bool poll_now() {
    State& s = t_state;
    if (!s.flag) return false;
    if (s.poll && !s.flag->load(std::memory_order_relaxed)) {
        // Taken before the poll runs, so the time the poll itself needs counts towards the next
        // period.
        s.last = std::chrono::steady_clock::now();
        if (s.poll()) s.flag->store(true, std::memory_order_relaxed);
    }
    return s.flag->load(std::memory_order_relaxed);
}

bool stop_requested() {
    State& s = t_state;
    if (!s.flag) return false;
    // Without a poll the countdown is left alone, and the flag read below is the whole cost.
    if (s.poll && --s.countdown == 0) {
        s.countdown = kCheckpointsPerClockRead;
        if (std::chrono::steady_clock::now() - s.last >= kPollPeriod) return poll_now();
    }
    return s.flag->load(std::memory_order_relaxed);
}

bool stop_requested_after(std::size_t units) {
    State& s = t_state;
    // Leaves at least 1, since stop_requested decrements first and 0 would wrap round. From 256,
    // 100 units leave 156, then 155; 300 units leave 1, so the clock is read at once.
    if (s.flag && s.poll) s.countdown = units < s.countdown ? s.countdown - static_cast<unsigned>(units) : 1;
    return stop_requested();
}

MVError cancelled() { return MVError::evaluation("the run was stopped before it finished"); }

}  // namespace marivel::utils::cancellation
