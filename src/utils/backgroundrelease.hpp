#pragma once
// What a stopped run leaves behind can be large: millions of coupons, the plan of their terms. Freeing it takes
// tenths of a second (every element destroyed, every page handed back), which would hold up the stop reaching
// the caller, or hold up the next look for a stop when a large temporary is freed within a run: such an
// owner's contents are freed on a thread of their own.
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/cancellation.hpp"

namespace marivel::utils::cancellation {

// Whether the run this thread works for has been stopped; reads the flag only, never polls.
inline bool stopped() {
    const std::atomic<bool>* flag = current_flag();
    return flag && flag->load(std::memory_order_relaxed);
}

// Moves the contents of `owner` (a container, or a record of containers whose move leaves it empty) to a
// thread that frees them. For what is known to be large: a computation's temporaries of millions of elements.
template <class T>
void release_elsewhere(T& owner) {
    try {
        std::thread([doomed = std::move(owner)]() mutable { [[maybe_unused]] T gone = std::move(doomed); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the contents are freed here after all.
    } catch (const std::bad_alloc&) {
        // Nor memory for one (memory may be what ran out): freed here the same way, never failing.
    }
}

// The same once the run is stopped; otherwise `owner` is left to be freed where it is.
template <class T>
void release_after_stop(T& owner) {
    if (stopped()) release_elsewhere(owner);
}

}  // namespace marivel::utils::cancellation
