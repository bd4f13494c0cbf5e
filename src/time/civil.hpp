/*
 * Converts between civil dates and day numbers without loops, and derives weekdays, month lengths
 * and days of the year. Both conversions use a year that starts in March, so that the leap day
 * comes last, and split off 400-year eras of 146097 days by floor division, which keeps dates
 * before the epoch exact.
 */
#pragma once
// Proleptic Gregorian day arithmetic on 64-bit integers: day numbers count from 1970-01-01.
#include <cstdint>

namespace marivel::time::civil {

// The years a date can hold.
inline constexpr std::int64_t kMinYear = -262143;
inline constexpr std::int64_t kMaxYear = 262142;

// C++ division truncates toward zero, so an inexact quotient of operands with opposite signs is
// lowered by one: -1 by 400 gives -1, not 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

constexpr bool is_leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr std::uint32_t days_in_month(std::int64_t y, std::uint32_t m) {
    constexpr std::uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // With 0 for an impossible month, a test of day <= length fails for days from 1 up.
    if (m < 1 || m > 12) return 0;
    return (m == 2 && is_leap_year(y)) ? 29u : kDays[m - 1];
}

// Day number of a civil date (month 1..12, day 1..31); the 400-year cycle keeps it exact for any year.
constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    // Days since 1 March: 1 March gives 0 and 1 January gives 306.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    std::int64_t year;
    std::uint32_t month;
    std::uint32_t day;
};

constexpr Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next civil year.
    return {yoe + era * 400 + (m <= 2), static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(d)};
}

// 1 Sunday .. 7 Saturday; 1970-01-01 was a Thursday.
constexpr int weekday_from_days(std::int64_t z) { return static_cast<int>(floor_mod(z + 4, 7)) + 1; }

constexpr std::uint32_t day_of_year(std::int64_t y, std::uint32_t m, std::uint32_t d) {
    std::uint32_t n = d;
    for (std::uint32_t k = 1; k < m; ++k) n += days_in_month(y, k);
    return n;
}

}  // namespace marivel::time::civil
