#pragma once
// Locks that a child of fork() never finds held by a thread it does not have. fork() copies a lock as it is, and
// of the parent's threads only the forking one goes on in the child: a lock another thread held as it forked (a
// worker reading a coupon's fixing during an XVA run) would stay held in the child for ever. A lock kept in many
// objects cannot be taken around fork() as the pools' locks are (heaprelease.cpp): it is made anew in the child
// instead, the first time the child takes it.
#include <atomic>
#include <cstdint>
#include <shared_mutex>

namespace marivel::utils::forksafe {

// How many fork() calls lie between this process and the process that loaded the library: 0 there, one more in
// each child. Read without a system call.
std::uint64_t generation() noexcept;

// A std::shared_mutex made anew the first time a process forked since it was made (or made anew) takes it. Taken
// by the child's threads as it is taken in any process; what a lock held in the parent guarded is read as it was
// copied (for the few words these guard, a value written whole or not at all).
class SharedMutex {
public:
    SharedMutex() noexcept : made_(generation()) {}
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() {
        current();
        mutex_.lock();
    }
    void unlock() { mutex_.unlock(); }
    void lock_shared() {
        current();
        mutex_.lock_shared();
    }
    void unlock_shared() { mutex_.unlock_shared(); }

private:
    void current() {
        if (made_.load(std::memory_order_acquire) != generation()) make_anew();
    }
    void make_anew();

    std::shared_mutex mutex_;
    std::atomic<std::uint64_t> made_;
};

}  // namespace marivel::utils::forksafe
