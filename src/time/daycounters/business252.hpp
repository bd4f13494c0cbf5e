#pragma once
#include <cstdint>

#include "time/daycounters/daycount.hpp"

namespace marivel::time::daycounters::business252 {

// Brazilian business days (the Settlement calendar, without user edits) over 252. The start counts when it
// is a business day, the end does not; an end before the start gives minus the count the other way round.
struct Business252 {
    static std::int64_t day_count(date::Date start, date::Date end);
    static double year_fraction(date::Date start, date::Date end);
};

}  // namespace marivel::time::daycounters::business252
