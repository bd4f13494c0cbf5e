#pragma once
// Death tests re-run the test binary in a fresh process ("threadsafe") unless GTEST_DEATH_TEST_STYLE
// asks otherwise: under a user-mode emulator the binary cannot be re-executed, and "fast" (fork only) works.
#include <cstdlib>

#include <gtest/gtest.h>

inline void use_threadsafe_death_tests() {
    if (!std::getenv("GTEST_DEATH_TEST_STYLE")) GTEST_FLAG_SET(death_test_style, "threadsafe");
}
