#pragma once
// strftime-style formatting and parsing shared by dates and date-times.
//
// Conversions: %Y (year; four digits with zeros for 0..9999, else sign and at least four digits), %C, %y,
// %m, %b %h %B (month names), %d, %e, %j, %a %A (weekday names), %u (Monday 1..Sunday 7), %w (Sunday 0..
// Saturday 6), %F (%Y-%m-%d), %D (%m/%d/%y), %H, %I, %p, %M, %S, %T (%H:%M:%S), %R (%H:%M), %f (nine
// fraction digits), %3f %6f %9f (that many digits), %.f %.3f %.6f %.9f (the same after a '.'; %.f shows
// 3, 6 or 9 digits as needed and nothing for whole seconds), %z (+hhmm), %:z (+hh:mm), %Z (zone name),
// %s (seconds since 1970-01-01T00:00:00Z), %n %t (white space), %% (a '%').
//
// Parsing: numeric fields skip leading white space and read up to their width (1..2 digits for %m, %d;
// %Y reads 1..4 digits, or a sign and any number of digits); a blank in the format matches any run of
// white space; %.f and friends read an optional '.' and one or more digits; %z and %:z read 'Z', 'z' or a
// sign with hours and minutes (the colon optional for %z). A field given twice with different values, or a
// weekday that contradicts the date, is "no possible date and time matching input".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "time/enums.hpp"
#include "utils/errors.hpp"

namespace marivel::time::strftime {

// A broken-down instant to format. Time fields are used only when has_time is set; conversions that need
// fields the value lacks are written verbatim.
struct Fields {
    std::int32_t year = 1970;
    std::uint32_t month = 1;
    std::uint32_t day = 1;
    enums::Weekday weekday = enums::Weekday::Thursday;
    std::uint32_t day_of_year = 1;
    bool has_time = false;
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    std::uint32_t second = 0;      // 60 during a leap second
    std::uint32_t nanosecond = 0;  // below 1e9
    std::int64_t unix_seconds = 0;
};

std::string format(const Fields& f, std::string_view fmt);

// What a text gave, field by field.
struct Parsed {
    std::optional<std::int64_t> year, century, year_of_century, month, day, ordinal;
    std::optional<std::int64_t> weekday;  // 1 Sunday .. 7 Saturday
    std::optional<std::int64_t> hour, hour12, minute, second, nanosecond;
    std::optional<bool> pm;
    std::optional<std::int64_t> offset_seconds, timestamp;
};

// Errors are date-parsing errors with the facility's descriptions.
Result<Parsed> parse(std::string_view text, std::string_view fmt);

// Year, month and day from parsed fields (checks consistency and existence).
struct ResolvedDate {
    std::int32_t year;
    std::uint32_t month;
    std::uint32_t day;
};
Result<ResolvedDate> resolve_date(const Parsed& p);

// Seconds since midnight and nanoseconds (hour and minute required; second defaults to 0). A leap second
// gives second 59 and nanoseconds of 1e9 or more.
struct ResolvedTime {
    std::uint32_t seconds;
    std::uint32_t nanosecond;
};
Result<ResolvedTime> resolve_time(const Parsed& p);

}  // namespace marivel::time::strftime
