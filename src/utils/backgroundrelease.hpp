#pragma once
// What a stopped run leaves behind can be large: millions of coupons, the plan of their terms. Freeing it takes
// tenths of a second (every element destroyed, every page handed back), which would hold up the stop reaching
// the caller, or hold up the next look for a stop when a large temporary is freed within a run: such an
// owner's contents are freed on a thread of their own (a threadcrew one, counted before it starts, never the
// end of the process, its stack given back as it ends).
#include <memory>
#include <new>
#include <utility>

#include "utils/cancellation.hpp"
#include "utils/threadcrew.hpp"

namespace marivel::utils::cancellation {

// Whether the run this thread works for has been stopped; reads the flag only, never polls.
inline bool stopped() {
    const std::atomic<bool>* flag = current_flag();
    return flag && flag->load(std::memory_order_relaxed);
}

// Moves the contents of `owner` (a container, or a record of containers whose move leaves it empty) to a
// thread that frees them. For what is known to be large: a computation's temporaries of millions of elements.
// With no thread to spare, nor memory for one (memory may be what ran out), they are freed here, never failing.
template <class T>
void release_elsewhere(T& owner) {
    std::shared_ptr<T> doomed;
    try {
        doomed = std::make_shared<T>(std::move(owner));
    } catch (const std::bad_alloc&) {
        return;  // `owner` keeps its contents, freed where it is
    }
    try {
        // The work drops the contents itself, so they go on its thread; when none starts they go with it here.
        threadcrew::start_loose([doomed = std::move(doomed)]() mutable { doomed.reset(); }, "freeing a large temporary");
    } catch (const std::bad_alloc&) {
    }
}

// The same once the run is stopped; otherwise `owner` is left to be freed where it is.
template <class T>
void release_after_stop(T& owner) {
    if (stopped()) release_elsewhere(owner);
}

}  // namespace marivel::utils::cancellation
