/*
 * Builds calendars from their names for the tests, recording a test failure when a name does not
 * parse.
 */
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "time/calendar.hpp"
#include "date_literals.hpp"
#include "time/date.hpp"

namespace calendars_test {

using marivel::time::calendar::Calendar;
using marivel::time::date::Date;

using marivel::testing::D;

inline Calendar cal(const std::string& name) {
    auto r = Calendar::try_from(name);
    if (!r) {
        ADD_FAILURE() << "cannot parse calendar " << name << ": " << r.error().to_string();
        // ADD_FAILURE is non-fatal, so the calling test carries on with this default calendar.
        return Calendar();
    }
    return std::move(r).value();
}

}  // namespace calendars_test
