#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "script_fixture.hpp"

namespace preparationmemory_test {

using namespace marivel::testing;

constexpr double kRoom = 96.0 * 1024 * 1024;
constexpr int kLimitIgnored = 77;

// Lowers the address-space limit to what the process maps now plus `room`; false when it cannot be set or is
// not enforced (an emulator may accept it and map past it all the same).
bool limit_address_space(double room) {
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const double cap = static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGE_SIZE)) + room;
    const rlimit lim{static_cast<rlim_t>(cap), static_cast<rlim_t>(cap)};
    if (pages <= 0 || setrlimit(RLIMIT_AS, &lim) != 0) return false;
    void* past = std::malloc(static_cast<std::size_t>(2 * room));
    std::free(past);
    return past == nullptr;
}

// The valuation of 100,000 discount factors over ten events needs far more than 96 MiB beside the prepared
// engine: refused with the need named before the model is handed a single request.
TEST(ScriptPreparationMemory, AValuationBeyondTheBudgetIsRefusedBeforeTheModelIsConfigured) {
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        std::vector<CodedEvent> coded;
        std::string code;
        for (int k = 0; k < 10000; ++k) code += "x = Df(\"2030-01-01\");\n";
        for (int e = 0; e < 10; ++e) coded.push_back({code, D("2024-02-01").add_months(e)});
        auto engine = prepare(std::move(coded));
        if (!engine) _exit(2);
        if (!limit_address_space(kRoom)) _exit(kLimitIgnored);
        FakeModel model;
        model.paths = 1;
        const auto r = engine->evaluate(model, std::nullopt);
        if (r) _exit(3);
        const std::string text = r.error().to_string();
        std::fprintf(stderr, "%s\n", text.c_str());
        if (text.find("Invalid value error: the script's 100000 market requests over 10 events needs about") != 0)
            _exit(4);
        if (text.find("this process may use (the address-space limit)") == std::string::npos) _exit(5);
        _exit(model.requests.empty() ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == kLimitIgnored) GTEST_SKIP() << "the address-space limit is not enforced here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace preparationmemory_test
