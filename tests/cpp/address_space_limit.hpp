#pragma once
// Tests that lower the address-space limit test something only where the system enforces it. Some emulators
// (user-mode qemu) accept setrlimit(RLIMIT_AS) and ignore it: such a test would then allocate until the machine
// gives out. So a test lowers the limit in its child, asks `limit_took()`, and when the answer is no the child
// exits with kLimitNotEnforced, which the parent reports as a skip with kLimitNotEnforcedWhy.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace marivel_test {

inline constexpr int kLimitNotEnforced = 77;
inline constexpr const char* kLimitNotEnforcedWhy =
    "setrlimit(RLIMIT_AS) was accepted but is not enforced here (a mapping past the lowered limit succeeded, as "
    "under a user-mode emulator): the limit cannot be tested";

// Bytes the process maps now (its address space), 0 when unknown.
inline double mapped_bytes() {
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
}

// Whether the current soft RLIMIT_AS governs this process: a mapping just past what the limit leaves (the room
// left plus 64 MiB) must fail. Nothing is touched, so a mapping that does succeed costs no memory; it is
// unmapped at once. False too when no limit is set or the address space cannot be read.
inline bool limit_took() {
    rlimit lim{};
    if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
    const double mapped = mapped_bytes();
    if (mapped <= 0.0) return false;
    const double room = static_cast<double>(lim.rlim_cur) > mapped ? static_cast<double>(lim.rlim_cur) - mapped : 0.0;
    const auto past = static_cast<std::size_t>(room + 64.0 * 1024 * 1024);
    void* p = mmap(nullptr, past, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return true;
    munmap(p, past);
    return false;
}

}  // namespace marivel_test

// Waits for a child that lowered the limit: a skip where the limit is not enforced there, else its exit status 0.
// (For a test body that includes GoogleTest.)
#define MARIVEL_EXPECT_LIMITED_CHILD_PASSED(pid)                                                                \
    do {                                                                                                         \
        int child_status = 0;                                                                                    \
        ASSERT_EQ(waitpid((pid), &child_status, 0), (pid));                                                      \
        ASSERT_TRUE(WIFEXITED(child_status)) << "the child was ended by signal " << WTERMSIG(child_status);      \
        if (WEXITSTATUS(child_status) == marivel_test::kLimitNotEnforced)                                        \
            GTEST_SKIP() << marivel_test::kLimitNotEnforcedWhy;                                                  \
        EXPECT_EQ(WEXITSTATUS(child_status), 0);                                                                 \
    } while (false)
