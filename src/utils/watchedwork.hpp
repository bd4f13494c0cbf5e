#pragma once
// Work that cannot look for a stop itself (a library's matrix factorisation, a deep copy of millions of
// coupons) but may take long: under a stop scope it runs on a thread of its own while the calling thread looks
// for a stop every few milliseconds. A stop returns at once and leaves the work to finish alone, its result
// unread; the work is the same computation wherever it runs, so its result keeps its bits.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/cancellation.hpp"
#include "utils/memorybudget.hpp"

namespace marivel::utils::cancellation {

// work() -> Result<T>. It must own everything it reads (or hold it alive by shared ownership): after a stop
// it outlives the call. `what` names it in the error of an allocation that fails on its thread.
template <class T, class F>
Result<T> run_watched(F work, std::string what) {
    if (!current_flag()) return work();
    struct Shared {
        explicit Shared(F w) : work(std::move(w)) {}
        F work;
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result<T>> result;
    };
    auto shared = std::make_shared<Shared>(std::move(work));
    try {
        std::thread([shared, what = std::move(what)] {
            std::optional<Result<T>> out;
            try {
                out.emplace(shared->work());
            } catch (const std::bad_alloc&) {
                out.emplace(memorybudget::allocation_failed(what));
            }
            const std::lock_guard lock(shared->mutex);
            shared->result = std::move(out);
            shared->done.notify_one();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the work is done here, unwatched.
        return shared->work();
    }
    constexpr auto kLookPeriod = std::chrono::milliseconds(5);
    std::unique_lock lock(shared->mutex);
    while (!shared->done.wait_for(lock, kLookPeriod, [&] { return shared->result.has_value(); })) {
        lock.unlock();
        const bool stop = poll_now();
        lock.lock();
        if (stop) return cancelled();
    }
    return std::move(*shared->result);
}

}  // namespace marivel::utils::cancellation
