#pragma once
// "YYYY-MM-DD" literals for tables of test cases.
#include <gtest/gtest.h>

#include <cstdio>

#include "time/date.hpp"

namespace marivel::testing {

inline time::date::Date D(const char* iso) {
    int y = 0;
    unsigned m = 0, d = 0;
    if (std::sscanf(iso, "%d-%u-%u", &y, &m, &d) != 3) ADD_FAILURE() << "bad test date " << iso;
    return time::date::Date::ymd(y, m, d);
}

}  // namespace marivel::testing
