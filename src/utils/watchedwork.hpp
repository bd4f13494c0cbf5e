#pragma once
// Work that cannot look for a stop itself (a library's matrix factorisation, a deep copy of millions of
// coupons) but may take long: under a stop scope it runs on a thread of its own while the calling thread looks
// for a stop every few milliseconds. A stop returns at once and leaves the work to finish alone, its result
// unread; the work is the same computation wherever it runs, so its result keeps its bits. The thread is a
// threadcrew one: counted before it starts, never the end of the process, its stack given back as it ends.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "utils/cancellation.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "utils/threadcrew.hpp"

namespace marivel::utils::cancellation {

// Where watched work goes when no thread can be started: here, unwatched, or nowhere (work that must not run
// on the calling thread, such as sweeps of a tape of its own) with the refusal naming what the thread needs and
// the room. A thread that started but could not make its thread-local data is memory run out: the work fails
// with that either way.
enum class NoThread { RunHere, Fail };

// work() -> Result<T>, or work(abandoned) for work that can end early: `abandoned` goes up when the caller
// returns on a stop (a flag the work may install in a Scope of its own thread; the run's own flag may be gone
// by then). The work must own everything it reads (or hold it alive by shared ownership): after a stop it
// outlives the call. `what` names it in the error of an allocation that fails on its thread.
template <class T, class F>
Result<T> run_watched(F work, std::string what, NoThread no_thread = NoThread::RunHere) {
    auto call = [](F& w, std::atomic<bool>& abandoned) -> Result<T> {
        if constexpr (std::is_invocable_v<F&, std::atomic<bool>&>) return w(abandoned);
        else return w();
    };
    if (!current_flag()) {
        std::atomic<bool> never{false};
        return call(work, never);
    }
    struct Shared {
        explicit Shared(F w) : work(std::move(w)) {}
        F work;
        std::atomic<bool> abandoned{false};
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result<T>> result;
        bool finished = false;
    };
    std::shared_ptr<Shared> shared;
    try {
        shared = std::make_shared<Shared>(std::move(work));
    } catch (const std::bad_alloc&) {
        // No memory to hand the work over (`work` is still here): done here, unwatched, or refused.
        if (no_thread == NoThread::Fail) return memorybudget::allocation_failed(what);
        std::atomic<bool> never{false};
        return call(work, never);
    }
    std::atomic<int>& live = live_watched_work();
    live.fetch_add(1, std::memory_order_acq_rel);
    // A thread of the crew's: counted before it starts, its stack unmapped once it is joined here or, after a
    // stop, once it has ended.
    Result<std::unique_ptr<threadcrew::Crew>> crew = MVError::unexpected("no thread");
    bool set_up_failed = false;
    try {
        crew = threadcrew::start_one(
            [shared, call, what, &live]() mutable {
                std::optional<Result<T>> out;
                try {
                    out.emplace(call(shared->work, shared->abandoned));
                } catch (const std::bad_alloc&) {
                    // Its text may find no memory either: the caller, told the work ended with none, says it.
                    try {
                        out.emplace(memorybudget::allocation_failed(what));
                    } catch (const std::bad_alloc&) {
                    }
                }
                {
                    const std::lock_guard lock(shared->mutex);
                    shared->result = std::move(out);
                    shared->finished = true;
                    shared->done.notify_one();
                }
                // What the work holds is freed here after a stop, not kept until the thread is joined.
                shared.reset();
                live.fetch_sub(1, std::memory_order_acq_rel);
            },
            what, &set_up_failed);
    } catch (const std::bad_alloc&) {
        crew = memorybudget::allocation_failed(what);
    }
    if (!crew) {
        live.fetch_sub(1, std::memory_order_acq_rel);
        // A thread that started but could not make its thread-local data found memory short: the call fails.
        if (no_thread == NoThread::Fail || set_up_failed) return std::move(crew).error();
        // No thread to spare: the work is done here, unwatched.
        return call(shared->work, shared->abandoned);
    }
    constexpr auto kLookPeriod = std::chrono::milliseconds(5);
    std::unique_lock lock(shared->mutex);
    while (!shared->done.wait_for(lock, kLookPeriod, [&] { return shared->finished; })) {
        lock.unlock();
        const bool stop = poll_now();
        lock.lock();
        if (stop) {
            shared->abandoned.store(true, std::memory_order_relaxed);
            // Left to finish alone; its thread is joined once it has ended.
            lock.unlock();
            threadcrew::let_go(std::move(crew).value());
            return cancelled();
        }
    }
    std::optional<Result<T>> out = std::move(shared->result);
    lock.unlock();
    // The thread has handed its result over and only ends now: joined, its stack goes back before the call returns.
    crew.value()->join();
    if (!out) return memorybudget::allocation_failed(what);
    return std::move(*out);
}

}  // namespace marivel::utils::cancellation
