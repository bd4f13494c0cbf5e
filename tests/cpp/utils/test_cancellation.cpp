#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "utils/cancellation.hpp"

namespace cancellation_test {

using namespace marivel::utils::cancellation;

int polls = 0;
bool count_poll() {
    ++polls;
    return false;
}

// A step that did the work of many iterations polls as soon as the poll is due, not 256 steps later.
TEST(Cancellation, AStepOfManyIterationsPollsWhenThePollIsDue) {
    std::atomic<bool> flag{false};
    const Scope scope(&flag, &count_poll);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    polls = 0;
    EXPECT_FALSE(stop_requested());
    EXPECT_EQ(polls, 0);
    EXPECT_FALSE(stop_requested_after(1000));
    EXPECT_EQ(polls, 1);
    // Without a poll due nothing is called, however large the step. A poll falls due again 20 ms on, which a
    // busy machine may let pass between two lines: one try of several without a second poll shows it.
    bool quiet = false;
    for (int attempt = 0; attempt < 10 && !quiet; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        polls = 0;
        EXPECT_FALSE(stop_requested_after(1000));
        EXPECT_FALSE(stop_requested_after(1000));
        quiet = polls == 1;
    }
    EXPECT_TRUE(quiet) << "every step of many iterations polled";
    EXPECT_TRUE(checkpoint_after(0).ok());
}

}  // namespace cancellation_test
