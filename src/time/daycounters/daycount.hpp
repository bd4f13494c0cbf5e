#pragma once
// What every day-count convention provides: a signed count of days and a signed year fraction.
#include <concepts>
#include <cstdint>

#include "time/date.hpp"

namespace marivel::time::daycounters::daycount {

template <class C>
concept DayCount = requires(date::Date a, date::Date b) {
    { C::year_fraction(a, b) } -> std::same_as<double>;
    { C::day_count(a, b) } -> std::same_as<std::int64_t>;
};

}  // namespace marivel::time::daycounters::daycount
