#pragma once
// Day-count conventions: how many days lie between two dates and what fraction of a year they make.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "time/date.hpp"
#include "utils/errors.hpp"

namespace marivel::time::daycounter {

enum class DayCounter : std::uint8_t {
    Actual360 = 0,
    Actual365 = 1,     // fixed 365, no leap-year adjustment
    Thirty360 = 2,     // bond basis
    Thirty360US = 3,   // with the end-of-February rules
    ActualActual = 4,  // split by calendar year
    Business252 = 5,   // Brazilian business days
};

inline constexpr std::array<DayCounter, 6> kDayCounters = {DayCounter::Actual360,   DayCounter::Actual365,
                                                           DayCounter::Thirty360,   DayCounter::Thirty360US,
                                                           DayCounter::ActualActual, DayCounter::Business252};

// Signed: an end before the start gives a negative fraction. Never fails; allocation-free except for
// Business252, which walks the period day by day on its calendar.
double year_fraction(DayCounter dc, date::Date start, date::Date end);
// Calendar days, 30/360 days or business days from start to end, signed the same way.
std::int64_t day_count(DayCounter dc, date::Date start, date::Date end);

// The member name ("Actual360" ... "Business252").
std::string_view name(DayCounter dc);
// Whole-name parse folding ASCII case ("ACTUAL360", "thirty360us"); fails with "Invalid day counter: {}".
Result<DayCounter> parse_day_counter(std::string_view text);

// Dict and JSON form: the member name, exact case, or a one-key mapping naming it.
inline constexpr const std::array<DayCounter, 6>& serial_members(DayCounter) { return kDayCounters; }
inline void append(std::string& out, DayCounter dc) { out += name(dc); }

}  // namespace marivel::time::daycounter
