#pragma once
#include <cstdint>

#include "time/daycounters/daycount.hpp"

namespace marivel::time::daycounters::actualactual {

// Actual/actual split by calendar year: each year's days over that year's length; whole years count 1.
struct ActualActual {
    static std::int64_t day_count(date::Date start, date::Date end);
    static double year_fraction(date::Date start, date::Date end);
};

}  // namespace marivel::time::daycounters::actualactual
