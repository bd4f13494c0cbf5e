#include "utils/forksafe.hpp"

#include <pthread.h>
#include <sched.h>

#include <new>

namespace marivel::utils::forksafe {

namespace {

std::atomic<std::uint64_t> forks{0};

[[maybe_unused]] const bool counted = pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); }) == 0;

// The mark of a lock being made anew: the threads that meet it wait until it is done.
constexpr std::uint64_t kMaking = ~std::uint64_t{0};

}  // namespace

std::uint64_t generation() noexcept { return forks.load(std::memory_order_acquire); }

void SharedMutex::make_anew() {
    const std::uint64_t now = generation();
    std::uint64_t seen = made_.load(std::memory_order_acquire);
    while (seen != now) {
        if (seen != kMaking && made_.compare_exchange_weak(seen, kMaking, std::memory_order_acq_rel)) {
            // The copy's state is the parent's: whoever held it is not in this process.
            new (&mutex_) std::shared_mutex();
            made_.store(now, std::memory_order_release);
            return;
        }
        if (seen == kMaking) {
            sched_yield();
            seen = made_.load(std::memory_order_acquire);
        }
    }
}

}  // namespace marivel::utils::forksafe
