#include "utils/threadcrew.hpp"

#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "utils/format.hpp"
#include "utils/memorybudget.hpp"

#if defined(__GLIBC__)
// The C library's entry that gives a thread its block of a module's thread-local data, allocating it on first use.
extern "C" void* __tls_get_addr(void* index);
#endif

namespace marivel::utils::threadcrew {

struct Crew::Thread {
    Crew* crew = nullptr;
    pthread_t id{};
    // What is still mapped for the thread: from `low` (its guard page) to `end`.
    char* low = nullptr;
    char* end = nullptr;
    // 0 while starting, 1 once its thread-local data is allocated, 2 once its work has ended; 3 when its
    // thread-local data could not be made (it ends without working).
    std::atomic<int> state{0};
};

namespace {

std::atomic<long> threads_allowed{-1};

std::size_t page_size() { return static_cast<std::size_t>(std::max(sysconf(_SC_PAGE_SIZE), 4096L)); }

#if defined(__GLIBC__)
struct Modules {
    std::size_t n = 0;
    std::size_t ids[512];
};

int add_module(dl_phdr_info* info, std::size_t, void* out) {
    auto* m = static_cast<Modules*>(out);
    if (info->dlpi_tls_modid != 0 && m->n < std::size(m->ids)) m->ids[m->n++] = info->dlpi_tls_modid;
    return 0;
}
#endif

// Allocates this thread's block of every loaded module's thread-local data now, while there is room for it:
// reading one later with no room left ends the process.
void allocate_thread_data() {
#if defined(__GLIBC__)
    Modules modules;
    dl_iterate_phdr(&add_module, &modules);
    for (std::size_t k = 0; k < modules.n; ++k) {
        unsigned long index[2] = {modules.ids[k], 0};
        (void)__tls_get_addr(index);
    }
#endif
}

// The kinds of thread-local objects registered as the library loads; their count is fixed, so registering
// allocates nothing.
constexpr int kMaxThreadLocals = 32;
std::atomic<void (*)()> thread_local_makers[kMaxThreadLocals];
std::atomic<int> thread_local_kinds{0};
std::atomic<std::size_t> thread_local_objects{0};

// Makes all of this thread's thread-local data, the thread's first act: a block of their size is allocated and
// freed first, so that the C library allocates them from room the thread's arena has just had (it would end the
// process if it could not). False, and nothing of the library's touched, when that block cannot be had.
bool make_thread_data(std::size_t bytes) {
    void* room = std::malloc(bytes);
    if (!room) return false;
    // Kept from being elided with its free.
    touch(room);
    std::free(room);
    allocate_thread_data();
    // libstdc++'s record of the exceptions in flight, read by every throw and catch.
    (void)std::uncaught_exceptions();
    const int kinds = std::min(thread_local_kinds.load(std::memory_order_acquire), kMaxThreadLocals);
    for (int k = 0; k < kinds; ++k)
        if (void (*make)() = thread_local_makers[k].load(std::memory_order_acquire)) make();
    return true;
}

// Crews let go, their threads not joined yet: a list linked through the crews (a let go must not fail).
std::atomic<Crew*> let_go_head{nullptr};
std::atomic<std::size_t> let_go_count{0};

void push_let_go(Crew* crew, Crew*& next) {
    next = let_go_head.load(std::memory_order_relaxed);
    while (!let_go_head.compare_exchange_weak(next, crew, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
}

}  // namespace

ThreadLocals::ThreadLocals(void (*make)(), std::size_t objects) {
    const int at = thread_local_kinds.fetch_add(1);
    if (at < kMaxThreadLocals) thread_local_makers[at].store(make, std::memory_order_release);
    thread_local_objects.fetch_add(objects);
}

bool make_this_threads_data() { return make_thread_data(thread_data_bytes()); }

std::size_t thread_data_bytes() {
    // Each module's block is allocated with room to align it beside its header, each record of a destructor
    // is a small block of its own.
    constexpr double kModuleAllowance = 128.0;
    constexpr double kRecordBytes = 32.0;
    std::size_t modules = 0;
#if defined(__GLIBC__)
    Modules m;
    dl_iterate_phdr(&add_module, &m);
    modules = m.n;
#endif
    return static_cast<std::size_t>(memorybudget::thread_local_bytes() +
                                    static_cast<double>(modules) * kModuleAllowance +
                                    static_cast<double>(thread_local_objects.load()) *
                                        memorybudget::heap_block(kRecordBytes));
}

namespace testing {
void refuse_threads_after(long n) { threads_allowed.store(n); }
std::size_t crews_let_go() { return let_go_count.load(); }
}  // namespace testing

void let_go(std::unique_ptr<Crew> crew) {
    if (!crew) return;
    // A child of fork() has none of its parent's threads to join: it forgets the parent's list.
    static const bool forgotten_in_children =
        pthread_atfork(nullptr, nullptr, [] {
            let_go_head.store(nullptr);
            let_go_count.store(0);
        }) == 0;
    (void)forgotten_in_children;
    Crew* c = crew.release();
    let_go_count.fetch_add(1);
    push_let_go(c, c->next_);
}

void reap_let_go() {
    Crew* left = let_go_head.exchange(nullptr, std::memory_order_acq_rel);
    while (left) {
        Crew* next = left->next_;
        if (left->ended()) {
            delete left;
            let_go_count.fetch_sub(1);
        } else {
            push_let_go(left, left->next_);
        }
        left = next;
    }
}

namespace {

// The room one thread to start needs as `limit` counts it: its own data, and under an address-space limit what it
// maps.
double thread_need(const memorybudget::ThreadSetUp& set_up, const memorybudget::Limit& limit) {
    return set_up.own_data + (limit.source == "the address-space limit" ? set_up.address_space(1) : 0.0);
}

MVError no_thread(const memorybudget::ThreadSetUp& set_up, const memorybudget::Limit& limit, std::string_view what,
                  std::string_view why) {
    const double need = thread_need(set_up, limit);
    if (need > limit.bytes)
        return MVError::invalid_value(format("{} needs a thread of its own: about {}, more than the {} this process may "
                                             "use ({})",
                                             what, memorybudget::describe_bytes(need),
                                             memorybudget::describe_bytes(limit.bytes), limit.source));
    return MVError::evaluation(format("no thread could be started for {} ({})", what, why));
}

}  // namespace

Result<std::unique_ptr<Crew>> start_one(std::function<void()> work, std::string_view what, bool* set_up_failed) {
    // Counted as it will be mapped: the stack with its guard page and the room below it while it starts.
    const memorybudget::ThreadSetUp set_up =
        memorybudget::threads_to_start(static_cast<double>(kStackBytes + kStartRoomBytes));
    // Below 64 MiB the system's own mapping of the stack is the check: a stack that does not map is a thread not
    // started, refused naming need and room. Checked beforehand, a small thread's start turned on a fraction of a
    // MiB that the calls before it had left mapped.
    rlimit as{};
    const bool address_space = getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
    const double need = set_up.own_data + (address_space ? set_up.address_space(1) : 0.0);
    if (!(need < memorybudget::kUncheckedBytes))
        for (const memorybudget::Limit& l : memorybudget::limits())
            if (thread_need(set_up, l) > l.bytes) return no_thread(set_up, l, what, {});
    std::unique_ptr<Crew> crew(new (std::nothrow) Crew(std::move(work)));
    if (crew && crew->start(1) == 1) return crew;
    if (crew && crew->set_up_failed()) {
        crew.reset();
        if (set_up_failed) *set_up_failed = true;
        return memorybudget::allocation_failed(format("starting a thread for {}", what));
    }
    const std::string why = crew ? crew->why_not() : std::string("no memory for its record");
    crew.reset();
    return no_thread(set_up, memorybudget::available(), what, why);
}

bool start_loose(std::function<void()> work, std::string_view what) {
    auto crew = start_one(std::move(work), what);
    if (!crew) return false;
    let_go(std::move(crew).value());
    return true;
}

Crew::Crew(std::function<void()> work) : work_(std::move(work)) {}

Crew::~Crew() { join(); }

void* Crew::run(void* thread) {
    auto* t = static_cast<Thread*>(thread);
    // The room below the stack goes back, and the thread-local data is made in it before anything else.
    if (munmap(t->low, kStartRoomBytes) == 0) t->low += kStartRoomBytes;
    if (!make_thread_data(t->crew->data_bytes_)) {
        // No work, nothing else touched: the starting thread joins it and counts it not started.
        t->state.store(3, std::memory_order_release);
        t->state.notify_all();
        return nullptr;
    }
    const memorybudget::Inherited inherited(t->crew->need_);
    t->state.store(1, std::memory_order_release);
    t->state.notify_all();
    try {
        t->crew->work_();
    } catch (...) {
        // Nothing may leave a thread's start routine; the work reports its own failures.
    }
    // What the work used of the stack goes back now, all but the top (this frame, the C library's exit and its
    // record of the thread), over a new guard page: a thread nobody joins soon gives back its stack as it ends.
    const std::size_t page = page_size();
    char here = 0;
    const auto top = reinterpret_cast<std::uintptr_t>(&here);
    if (top > kKeptStackBytes + page) {
        char* guard = reinterpret_cast<char*>((top - kKeptStackBytes) / page * page - page);
        if (guard > t->low && munmap(t->low, static_cast<std::size_t>(guard - t->low)) == 0) {
            mprotect(guard, page, PROT_NONE);
            t->low = guard;
        }
    }
    t->state.store(2, std::memory_order_release);
    return nullptr;
}

std::size_t Crew::start(std::size_t n) {
    // What threads let go have left goes back before more is mapped.
    reap_let_go();
    need_ = memorybudget::stated_need();
    data_bytes_ = thread_data_bytes();
    const std::size_t guard = page_size();
    const std::size_t before = threads_.size();
    try {
        threads_.reserve(before + n);
    } catch (...) {
        failed_ = ENOMEM;
        stack_failed_ = false;
        return 0;
    }
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    for (std::size_t k = 0; k < n; ++k) {
        std::unique_ptr<Thread> t(new (std::nothrow) Thread);
        if (!t) {
            failed_ = ENOMEM;
            stack_failed_ = false;
            break;
        }
        // From the bottom: the room for the thread's own data, a guard page, the stack.
        const std::size_t bytes = kStartRoomBytes + guard + kStackBytes;
        void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                             -1, 0);
        if (mapping == MAP_FAILED) {
            failed_ = errno;
            stack_failed_ = true;
            break;
        }
        t->crew = this;
        t->low = static_cast<char*>(mapping);
        t->end = t->low + bytes;
        // The page below the stack stays unmapped to the thread: an overflow faults there instead of writing past it.
        mprotect(t->low + kStartRoomBytes, guard, PROT_NONE);
        pthread_attr_t attr;
        int failed = pthread_attr_init(&attr);
        if (!failed) failed = pthread_attr_setstack(&attr, t->low + kStartRoomBytes + guard, kStackBytes);
        if (const long allowed = threads_allowed.load(); !failed && allowed >= 0) {
            if (allowed == 0) failed = EAGAIN;
            else threads_allowed.store(allowed - 1);
        }
        // The C library answers EAGAIN both for a system short of threads and for the thread's own data it could
        // not allocate (its block of thread-local data): only the allocation leaves ENOMEM in errno.
        errno = 0;
        if (!failed) {
            failed = pthread_create(&t->id, &attr, &Crew::run, t.get());
            if (failed == EAGAIN && errno == ENOMEM) failed = ENOMEM;
        }
        pthread_attr_destroy(&attr);
        if (failed) {
            munmap(mapping, bytes);
            failed_ = failed;
            stack_failed_ = false;
            break;
        }
        // Nothing else of the process allocates until the thread has its own data.
        while (t->state.load(std::memory_order_acquire) == 0) t->state.wait(0, std::memory_order_acquire);
        if (t->state.load(std::memory_order_acquire) == 3) {
            pthread_join(t->id, nullptr);
            munmap(t->low, static_cast<std::size_t>(t->end - t->low));
            failed_ = ENOMEM;
            stack_failed_ = false;
            set_up_failed_ = true;
            break;
        }
        threads_.push_back(std::move(t));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return threads_.size() - before;
}

bool Crew::ended() const {
    for (const auto& t : threads_)
        if (t->state.load(std::memory_order_acquire) != 2) return false;
    return true;
}

std::string Crew::why_not() const {
    if (!failed_) return {};
    if (stack_failed_)
        return format("a thread's stack of {} MiB could not be mapped: {}", kStackBytes >> 20, std::strerror(failed_));
    if (set_up_failed_) return "a thread could not allocate its thread-local data";
    return format("a thread could not be started: {}", std::strerror(failed_));
}

void Crew::join() {
    for (const auto& t : threads_) {
        pthread_join(t->id, nullptr);
        munmap(t->low, static_cast<std::size_t>(t->end - t->low));
    }
    threads_.clear();
}

}  // namespace marivel::utils::threadcrew
