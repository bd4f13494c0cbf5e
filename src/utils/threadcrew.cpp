#include "utils/threadcrew.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "utils/format.hpp"

namespace marivel::utils::threadcrew {

namespace {
std::atomic<long> threads_allowed{-1};
}  // namespace

namespace testing {
void refuse_threads_after(long n) { threads_allowed.store(n); }
}  // namespace testing

void* Crew::run(void* crew) {
    try {
        static_cast<Crew*>(crew)->work_();
    } catch (...) {
        // Nothing may leave a thread's start routine; the work reports its own failures.
    }
    return nullptr;
}

std::size_t Crew::start(std::size_t n) {
    const long page = std::max(sysconf(_SC_PAGE_SIZE), 4096L);
    const auto guard = static_cast<std::size_t>(page);
    const std::size_t before = threads_.size();
    try {
        threads_.reserve(before + n);
    } catch (...) {
        failed_ = ENOMEM;
        return 0;
    }
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t bytes = guard + kStackBytes;
        void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                             -1, 0);
        if (mapping == MAP_FAILED) {
            failed_ = errno;
            stack_failed_ = true;
            break;
        }
        // The lowest page stays unmapped to the thread: an overflow faults there instead of writing past it.
        mprotect(mapping, guard, PROT_NONE);
        pthread_attr_t attr;
        int failed = pthread_attr_init(&attr);
        if (!failed) failed = pthread_attr_setstack(&attr, static_cast<char*>(mapping) + guard, kStackBytes);
        pthread_t id{};
        if (const long left = threads_allowed.load(); !failed && left >= 0) {
            if (left == 0) failed = EAGAIN;
            else threads_allowed.store(left - 1);
        }
        if (!failed) failed = pthread_create(&id, &attr, &Crew::run, this);
        pthread_attr_destroy(&attr);
        if (failed) {
            munmap(mapping, bytes);
            failed_ = failed;
            stack_failed_ = false;
            break;
        }
        threads_.push_back({id, mapping, bytes});
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return threads_.size() - before;
}

std::string Crew::why_not() const {
    if (!failed_) return {};
    if (stack_failed_)
        return format("a thread's stack of {} MiB could not be mapped: {}", kStackBytes >> 20, std::strerror(failed_));
    return format("a thread could not be started: {}", std::strerror(failed_));
}

void Crew::join() {
    for (const Thread& t : threads_) {
        pthread_join(t.id, nullptr);
        munmap(t.mapping, t.bytes);
    }
    threads_.clear();
}

}  // namespace marivel::utils::threadcrew
