#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "address_space_limit.hpp"
#include "utils/memorybudget.hpp"

namespace memorybudget_test {

using namespace marivel::utils::memorybudget;

TEST(MemoryBudget, SmallNeedsPassAndHugeNeedsNameTheInputAndTheLimit) {
    EXPECT_TRUE(check(0.0, "n").ok());
    EXPECT_TRUE(check(kUncheckedBytes / 2, "n").ok());
    const auto huge = check(1e21, "n_paths 5 over 3 dates");
    ASSERT_FALSE(huge.ok());
    const std::string text = huge.error().to_string();
    EXPECT_NE(text.find("Invalid value error"), std::string::npos) << text;
    EXPECT_NE(text.find("n_paths 5 over 3 dates needs about"), std::string::npos) << text;
    EXPECT_NE(text.find("GiB this process may use"), std::string::npos) << text;
    EXPECT_FALSE(check(std::nan(""), "x").ok());
    EXPECT_GT(available().bytes, 0.0);
}

TEST(MemoryBudget, AnAddressSpaceLimitBelowPhysicalMemoryGoverns) {
    // In a child: the limit is lowered for good there, and the parent's tests keep theirs.
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        long pages = 0;
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        const double mapped = static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
        const rlimit lim{static_cast<rlim_t>(mapped + 512.0 * 1024 * 1024), static_cast<rlim_t>(mapped + 512.0 * 1024 * 1024)};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
        if (!marivel_test::limit_took()) _exit(marivel_test::kLimitNotEnforced);
        const Limit l = available();
        // 512 MiB of room less the 64 MiB headroom, give or take what the process maps meanwhile.
        if (l.source != "the address-space limit" || l.bytes > 449.0 * 1024 * 1024 || l.bytes < 400.0 * 1024 * 1024) _exit(3);
        const auto refused = check(600.0 * 1024 * 1024, "grid points 1048576");
        if (refused.ok()) _exit(4);
        if (refused.error().to_string().find("(the address-space limit)") == std::string::npos) _exit(5);
        if (!check(300.0 * 1024 * 1024, "grid points 1024").ok()) _exit(6);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == marivel_test::kLimitNotEnforced) GTEST_SKIP() << marivel_test::kLimitNotEnforcedWhy;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MemoryBudget, BytesPrintInTheUnitThatReads) {
    EXPECT_EQ(describe_bytes(1.5 * 1024 * 1024 * 1024), "1.5 GiB");
    EXPECT_EQ(describe_bytes(300.0 * 1024 * 1024), "300 MiB");
}

}  // namespace memorybudget_test
