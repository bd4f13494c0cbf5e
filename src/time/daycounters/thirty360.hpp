#pragma once
#include <cstdint>

#include "time/daycounters/daycount.hpp"

namespace marivel::time::daycounters::thirty360 {

// 30/360 bond basis: a 31st becomes the 30th (the end only when the start is on the 30th or 31st).
struct Thirty360 {
    static std::int64_t day_count(date::Date start, date::Date end);
    static double year_fraction(date::Date start, date::Date end);
};

// 30/360 US: as the bond basis, and the last day of February counts as the 30th.
struct Thirty360US {
    static std::int64_t day_count(date::Date start, date::Date end);
    static double year_fraction(date::Date start, date::Date end);
};

}  // namespace marivel::time::daycounters::thirty360
