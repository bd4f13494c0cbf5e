#pragma once
// Room left on the calling thread's native stack. Recursive walks (expression trees, nested forms, nested
// evaluations) ask before each level and refuse with an error while there is still room to report it: a fixed
// depth limit cannot know whether the thread has 8 MiB or 256 KiB. The thread's stack bounds are read once per
// thread; each question after that is a pointer compare.
#include <pthread.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/format.hpp"

namespace marivel::utils::stackroom {

// Below a recursion's own frames: formatting, allocation, the error's making (a few KiB at most).
inline constexpr std::size_t kLeafMargin = 64 * 1024;

struct Bounds {
    const char* low = nullptr;  // the lowest usable address; null where the bounds cannot be read
    std::size_t size = 0;
};

inline Bounds read_bounds() noexcept {
    Bounds b;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size > 0) {
        b.low = static_cast<const char*>(addr);
        b.size = size;
    }
    pthread_attr_destroy(&attr);
    return b;
}

// This thread's stack bounds, read on its first question.
inline const Bounds& bounds() noexcept {
    thread_local const Bounds b = read_bounds();
    return b;
}

#if defined(__SANITIZE_ADDRESS__)
#define MARIVEL_STACKROOM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MARIVEL_STACKROOM_ASAN 1
#endif
#endif

// An address in the caller's frame (a local's, inlined there): unlike the frame address, it needs no frame pointer.
// Under the address sanitizer a local may live in a frame of its own on the heap (detect_stack_use_after_return),
// so there the frame address is read instead.
[[gnu::always_inline]] inline const char* frame() noexcept {
#ifdef MARIVEL_STACKROOM_ASAN
    return static_cast<const char*>(__builtin_frame_address(0));
#else
    char here = 0;
    const char* at = &here;
    asm("" : "+r"(at));  // the address only, the local is never read
    return at;
#endif
}

// The address below which a walk stops, `margin` bytes above the stack's low end (null: no limit seen); read
// once at a walk's start and handed down, so each level costs only the compare in `room_above`.
inline const char* floor_for(std::size_t margin) noexcept {
    const char* low = bounds().low;
    return low ? low + margin : nullptr;
}

[[gnu::always_inline]] inline bool room_above(const char* floor) noexcept { return frame() > floor; }

// Whether `margin` bytes are left below the current frame.
inline bool room(std::size_t margin = kLeafMargin) noexcept { return room_above(floor_for(margin)); }

// The words of a refusal, naming the depth reached and what to do; refused before its first level, the thread's
// stack itself is too small for the walk, whatever the input's depth.
inline std::string refusal(std::string_view doing, std::size_t depth) {
    if (depth == 0)
        return format("{} needs {} KiB of stack below it, more than the {} KiB stack of this thread leaves, however "
                      "flat the input: make the call on a thread with a larger stack (threading.stack_size(256 * "
                      "1024) or more before the thread starts)",
                      doing, kLeafMargin / 1024, bounds().size / 1024);
    return format("{} nested more than {} levels deep would overrun the {} KiB stack of this thread: flatten the "
                  "nesting, or make the call on a thread with a larger stack (threading.stack_size(...) before "
                  "the thread starts)",
                  doing, depth, bounds().size / 1024);
}

}  // namespace marivel::utils::stackroom
