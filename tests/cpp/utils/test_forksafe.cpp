#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "utils/forksafe.hpp"

namespace forksafe_test {

using marivel::utils::forksafe::SharedMutex;

// How a child forked while another thread holds `held` (for writing, or for reading) fares taking it both ways
// under an alarm: 0 when it took it, SIGALRM when it waited for ever.
template <class Mutex>
int child_takes_it_while_another_thread_holds_it(Mutex& held, bool shared) {
    std::atomic<bool> holding{false}, done{false};
    std::thread holder([&] {
        if (shared) held.lock_shared();
        else held.lock();
        holding.store(true);
        while (!done.load()) std::this_thread::yield();
        if (shared) held.unlock_shared();
        else held.unlock();
    });
    while (!holding.load()) std::this_thread::yield();
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(5);
        {
            const std::unique_lock<Mutex> lock(held);
        }
        {
            const std::shared_lock<Mutex> lock(held);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    done.store(true);
    holder.join();
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ForkSafe, AChildTakesALockAnotherThreadOfItsParentHeldAsItForked) {
    for (bool shared : {false, true}) {
        SharedMutex m;
        EXPECT_EQ(child_takes_it_while_another_thread_holds_it(m, shared), 0) << (shared ? "shared" : "exclusive");
        // And the parent's goes on as before.
        m.lock();
        m.unlock();
    }
    // A plain lock waits for ever in that child: the case the lock exists for.
    std::shared_mutex plain;
    EXPECT_EQ(child_takes_it_while_another_thread_holds_it(plain, false), SIGALRM);
}

TEST(ForkSafe, TheGenerationCountsForksInTheChildAndNotInTheParent) {
    const auto before = marivel::utils::forksafe::generation();
    const pid_t pid = fork();
    if (pid == 0) _exit(marivel::utils::forksafe::generation() == before + 1 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(marivel::utils::forksafe::generation(), before);
}

}  // namespace forksafe_test
