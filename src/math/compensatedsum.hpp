#pragma once
// Running sum with Neumaier's compensation; refuses non-finite values and overflow.
#include "utils/errors.hpp"

namespace marivel::math::compensatedsum {

struct CompensatedSum {
    double sum = 0.0;
    double compensation = 0.0;

    // Changes the record only on success.
    Status add(double x);
    double total() const { return sum + compensation; }
};

}  // namespace marivel::math::compensatedsum
