#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "time/calendar.hpp"
#include "time/date.hpp"

namespace calendars_test {

using marivel::time::calendar::Calendar;
using marivel::time::date::Date;

// "YYYY-MM-DD" for literals in tables of cases.
inline Date D(const char* iso) {
    int y = 0;
    unsigned m = 0, d = 0;
    if (std::sscanf(iso, "%d-%u-%u", &y, &m, &d) != 3) ADD_FAILURE() << "bad test date " << iso;
    return Date::ymd(y, m, d);
}

inline Calendar cal(const std::string& name) {
    auto r = Calendar::try_from(name);
    if (!r) {
        ADD_FAILURE() << "cannot parse calendar " << name << ": " << r.error().to_string();
        return Calendar();
    }
    return std::move(r).value();
}

}  // namespace calendars_test
