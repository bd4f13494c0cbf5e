#pragma once
// Work that cannot look for a stop itself (a library's matrix factorisation, a deep copy of millions of
// coupons) but may take long: under a stop scope it runs on a thread of its own while the calling thread looks
// for a stop every few milliseconds. A stop returns at once and leaves the work to finish alone, its result
// unread; the work is the same computation wherever it runs, so its result keeps its bits.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "utils/cancellation.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"

namespace marivel::utils::cancellation {

// Where watched work goes when no thread can be started: here, unwatched, or nowhere (work that must not run
// on the calling thread, such as sweeps of a tape of its own) with an error.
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
    };
    auto shared = std::make_shared<Shared>(std::move(work));
    std::atomic<int>& live = live_watched_work();
    live.fetch_add(1, std::memory_order_acq_rel);
    try {
        std::thread([shared, call, what, &live] {
            // A thread's record of exceptions in flight is made at its first throw: made now, while there is memory
            // for it, so that an allocation failing later can still be thrown (else the process is ended).
            [[maybe_unused]] volatile int in_flight = std::uncaught_exceptions();  // pure: kept only when used
            std::optional<Result<T>> out;
            try {
                out.emplace(call(shared->work, shared->abandoned));
            } catch (const std::bad_alloc&) {
                out.emplace(memorybudget::allocation_failed(what));
            }
            {
                const std::lock_guard lock(shared->mutex);
                shared->result = std::move(out);
                shared->done.notify_one();
            }
            live.fetch_sub(1, std::memory_order_acq_rel);
        }).detach();
    } catch (const std::system_error&) {
        live.fetch_sub(1, std::memory_order_acq_rel);
        if (no_thread == NoThread::Fail) return MVError::evaluation(format("no thread could be started for {}", what));
        // No thread to spare: the work is done here, unwatched.
        return call(shared->work, shared->abandoned);
    } catch (...) {
        live.fetch_sub(1, std::memory_order_acq_rel);
        throw;
    }
    constexpr auto kLookPeriod = std::chrono::milliseconds(5);
    std::unique_lock lock(shared->mutex);
    while (!shared->done.wait_for(lock, kLookPeriod, [&] { return shared->result.has_value(); })) {
        lock.unlock();
        const bool stop = poll_now();
        lock.lock();
        if (stop) {
            shared->abandoned.store(true, std::memory_order_relaxed);
            return cancelled();
        }
    }
    return std::move(*shared->result);
}

}  // namespace marivel::utils::cancellation
