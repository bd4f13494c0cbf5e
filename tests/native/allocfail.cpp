// Allocation-failure injection for the tests: preloaded (LD_PRELOAD) ahead of the C library, it serves every
// malloc-family call through the C library's own allocator and, once armed, makes chosen ones fail as an
// exhausted process would (a null pointer and ENOMEM). C++'s operator new allocates through malloc, so it fails
// there too. A test arms it around one call through ctypes (PyDLL, so that the interpreter lock is held):
//   allocfail_call(f, at, every)  calls f() with the allocations counted from the call on: the at-th fails, and
//                                 with `every` > 0 each every-th after it as well; at 0 nothing fails (they are
//                                 only counted); nothing is failed once f has returned
//   allocfail_call_elsewhere(f, from, strict)  calls f() with the allocations of the other threads counted:
//                                 each thread that allocates during the call is numbered in the order of its first
//                                 allocation, and from the `from`-th on the first allocation of each fails
//                                 (a thread starting: its set-up, before any work); at 0 nothing fails. With
//                                 `strict`, each later allocation of the dynamic linker and __cxa_thread_atexit_impl
//                                 on those threads fails as well: a thread refused its thread-local data that
//                                 went on to make some anyway is ended there with the process
//   allocfail_call_own_set_ups(f, at)  calls f() with only the calling thread's allocations of the dynamic linker
//                                 and __cxa_thread_atexit_impl counted, the at-th failing: the C library's own
//                                 allocation for a thread it is asked to start (its block of thread-local data,
//                                 which pthread_create answers with EAGAIN when it fails)
//   allocfail_late_set_ups()      in the last such call, the allocations of the dynamic linker and of
//                                 __cxa_thread_atexit_impl that a thread made after two others of its own: a
//                                 thread that makes its thread-local data as it starts makes them all after one
//                                 at most (the block it makes sure of the room with), before its work allocates
//   allocfail_counted()           the allocations counted in the last call
//   allocfail_failures()          the allocations made to fail in it
//   allocfail_failures_elsewhere()  those of them made on a thread other than the one that called
// Two kinds of allocation are not failed by allocfail_call, since the C library ends the process itself when they
// fail and no caller ever sees them: the dynamic linker's (a thread's block of a module's thread-local data) and
// the record of a thread-local object's destructor (__cxa_thread_atexit_impl). allocfail_call_elsewhere fails
// them too: a thread that makes its thread-local data unchecked is ended there with the process. Unarmed, it costs
// one relaxed atomic load per allocation. With MARIVEL_ALLOCFAIL_TRACE set, the stack of each allocation made to
// fail is written to standard error (to find the code that met it).
#include <Python.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {

void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
void __libc_free(void*);

static std::atomic<int> armed;
static std::atomic<long> counted;
static std::atomic<long> failures;
static std::atomic<long> failures_elsewhere;
static long fail_at;
static long fail_every;
// allocfail_call_elsewhere's: the arming thread, the call's number (a thread's count is of the call it last
// allocated in), the threads numbered so far, and from which one on a thread's first allocation fails.
static std::atomic<int> elsewhere;
// allocfail_call_own_set_ups': the arming thread's set-up allocations alone are counted.
static std::atomic<int> own_set_ups;
static pthread_t arming_thread;
static std::atomic<long> call_number;
static std::atomic<long> threads_seen;
static std::atomic<long> late_set_ups;
static long fail_from_thread;
static long fail_set_ups;
// Static thread-local data (the library is preloaded): reading it allocates nothing.
static thread_local long thread_call __attribute__((tls_model("initial-exec")));
static thread_local long thread_number __attribute__((tls_model("initial-exec")));
static thread_local long thread_allocations __attribute__((tls_model("initial-exec")));
static thread_local long thread_others __attribute__((tls_model("initial-exec")));

#define VISIBLE __attribute__((visibility("default")))

static int tracing = -1;
static uintptr_t linker_start, linker_end, atexit_start, atexit_end;

static int find_linker(dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    (void)data;
    if (!info->dlpi_name || !std::strstr(info->dlpi_name, "ld-linux")) return 0;
    for (int k = 0; k < info->dlpi_phnum; ++k) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[k];
        if (ph->p_type != PT_LOAD || !(ph->p_flags & PF_X)) continue;
        linker_start = info->dlpi_addr + ph->p_vaddr;
        linker_end = linker_start + ph->p_memsz;
    }
    return 1;
}

static void trace(void) {
    void* frames[64];
    const int n = backtrace(frames, 64);
    if (write(2, "allocfail: failing here\n", 24) < 0) return;
    backtrace_symbols_fd(frames, n, 2);
}

static void allocfail_arm(long at, long every, int on_other_threads) {
    armed.store(0);
    elsewhere.store(on_other_threads);
    if (!linker_end) {
        dl_iterate_phdr(find_linker, nullptr);
        void* symbol = dlsym(RTLD_DEFAULT, "__cxa_thread_atexit_impl");
        Dl_info info;
        ElfW(Sym)* entry = nullptr;
        if (symbol && dladdr1(symbol, &info, reinterpret_cast<void**>(&entry), RTLD_DL_SYMENT) && entry) {
            atexit_start = reinterpret_cast<uintptr_t>(symbol);
            atexit_end = atexit_start + entry->st_size;
        }
    }
    if (tracing < 0) {
        tracing = std::getenv("MARIVEL_ALLOCFAIL_TRACE") != nullptr;
        if (tracing) {
            // The first backtrace loads the unwinder: done here, not at a failure.
            void* frames[2];
            backtrace(frames, 2);
        }
    }
    fail_at = at;
    fail_every = every;
    counted.store(0);
    failures.store(0);
    failures_elsewhere.store(0);
    armed.store(1);
}

static long disarm(void) {
    armed.store(0);
    elsewhere.store(0);
    own_set_ups.store(0);
    return counted.load();
}

VISIBLE PyObject* allocfail_call(PyObject* f, long at, long every) {
    arming_thread = pthread_self();
    allocfail_arm(at, every, 0);
    PyObject* out = PyObject_CallNoArgs(f);
    disarm();
    return out;
}

VISIBLE PyObject* allocfail_call_elsewhere(PyObject* f, long from, long strict) {
    fail_set_ups = strict;
    arming_thread = pthread_self();
    call_number.fetch_add(1);
    threads_seen.store(0);
    late_set_ups.store(0);
    fail_from_thread = from;
    allocfail_arm(0, 0, 1);
    PyObject* out = PyObject_CallNoArgs(f);
    disarm();
    return out;
}

VISIBLE PyObject* allocfail_call_own_set_ups(PyObject* f, long at) {
    arming_thread = pthread_self();
    own_set_ups.store(1);
    allocfail_arm(at, 0, 0);
    PyObject* out = PyObject_CallNoArgs(f);
    disarm();
    return out;
}

VISIBLE long allocfail_late_set_ups(void) { return late_set_ups.load(); }

VISIBLE long allocfail_counted(void) { return counted.load(); }

VISIBLE long allocfail_failures(void) { return failures.load(); }

VISIBLE long allocfail_failures_elsewhere(void) { return failures_elsewhere.load(); }

// A thread other than the arming one, its allocations counted from its first in this call: the first fails from
// the `fail_from_thread`-th thread on, whoever makes it (the dynamic linker, the C library).
static int fails_elsewhere(int set_up) {
    if (pthread_equal(pthread_self(), arming_thread)) return 0;
    const long call = call_number.load(std::memory_order_relaxed);
    if (thread_call != call) {
        thread_call = call;
        thread_number = threads_seen.fetch_add(1, std::memory_order_relaxed) + 1;
        thread_allocations = 0;
        thread_others = 0;
    }
    counted.fetch_add(1, std::memory_order_relaxed);
    if (!set_up) ++thread_others;
    else if (thread_others >= 2) late_set_ups.fetch_add(1, std::memory_order_relaxed);
    const int first = ++thread_allocations == 1;
    if (fail_from_thread <= 0 || thread_number < fail_from_thread || !(first || (set_up && fail_set_ups))) return 0;
    failures.fetch_add(1, std::memory_order_relaxed);
    if (tracing > 0) trace();
    errno = ENOMEM;
    return 1;
}

static int fails_for(const void* caller) {
    if (!armed.load(std::memory_order_relaxed)) return 0;
    const uintptr_t at = reinterpret_cast<uintptr_t>(caller);
    const int set_up = (at >= linker_start && at < linker_end) || (at >= atexit_start && at < atexit_end);
    if (elsewhere.load(std::memory_order_relaxed)) return fails_elsewhere(set_up);
    if (own_set_ups.load(std::memory_order_relaxed) && (!set_up || !pthread_equal(pthread_self(), arming_thread)))
        return 0;
    if (set_up && !own_set_ups.load(std::memory_order_relaxed)) return 0;
    const long k = counted.fetch_add(1, std::memory_order_relaxed) + 1;
    if (fail_at <= 0 || k < fail_at) return 0;
    if (k == fail_at || (fail_every > 0 && (k - fail_at) % fail_every == 0)) {
        failures.fetch_add(1, std::memory_order_relaxed);
        if (!pthread_equal(pthread_self(), arming_thread)) failures_elsewhere.fetch_add(1, std::memory_order_relaxed);
        if (tracing > 0) trace();
        errno = ENOMEM;
        return 1;
    }
    return 0;
}

#define fails() fails_for(__builtin_return_address(0))

VISIBLE void* malloc(size_t n) { return fails() ? nullptr : __libc_malloc(n); }

VISIBLE void* calloc(size_t n, size_t size) { return fails() ? nullptr : __libc_calloc(n, size); }

VISIBLE void* realloc(void* p, size_t n) {
    // A realloc to nothing frees: it cannot fail.
    if (p && n == 0) return __libc_realloc(p, n);
    return fails() ? nullptr : __libc_realloc(p, n);
}

VISIBLE void free(void* p) { __libc_free(p); }

VISIBLE void* memalign(size_t alignment, size_t n) { return fails() ? nullptr : __libc_memalign(alignment, n); }

VISIBLE void* aligned_alloc(size_t alignment, size_t n) { return fails() ? nullptr : __libc_memalign(alignment, n); }

VISIBLE int posix_memalign(void** out, size_t alignment, size_t n) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    if (fails()) return ENOMEM;
    void* p = __libc_memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

VISIBLE void* valloc(size_t n) { return fails() ? nullptr : __libc_valloc(n); }

VISIBLE void* pvalloc(size_t n) { return fails() ? nullptr : __libc_pvalloc(n); }

}  // extern "C"
