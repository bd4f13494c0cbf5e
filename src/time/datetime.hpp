#pragma once
// A UTC instant with nanosecond resolution: the timestamps of market snapshots.
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "time/date.hpp"
#include "utils/errors.hpp"

namespace marivel::time::datetime {

using date::Date;

// The calendar date, the seconds since midnight (0..86399) and the nanoseconds within the second. A leap
// second (second 60 of a minute) is held as second 59 with nanoseconds of 1e9 or more. Ordered by instant.
class DateTime {
public:
    // 1970-01-01T00:00:00+00:00.
    DateTime() : date_(Date::ymd(1970, 1, 1)) {}

    // Fails with "Invalid UTC date or time components" unless the date exists and hour < 24, minute < 60
    // and second < 60.
    static Result<DateTime> from_ymd_hms(std::int32_t year, std::uint32_t month, std::uint32_t day,
                                         std::uint32_t hour, std::uint32_t minute, std::uint32_t second);
    // The date at that clock time; fails with "Invalid UTC time components".
    static Result<DateTime> from_date(Date date, std::uint32_t hour, std::uint32_t minute, std::uint32_t second);
    // Reads RFC 3339 text (four-digit year, 'T', 't' or a blank before the time, optional fraction, and a
    // mandatory offset 'Z', 'z' or +hh:mm) and converts the instant to UTC.
    static Result<DateTime> from_rfc3339(std::string_view text);
    // Reads with a strftime-style format that yields a date, a time and an offset; converts to UTC.
    static Result<DateTime> from_str(std::string_view text, std::string_view format);

    // Formats the UTC instant; the zone name is "UTC" and the offset +0000 (+00:00 with %:z).
    std::string to_str(std::string_view format) const;
    // RFC 3339 in UTC: a fraction of 3, 6 or 9 digits only when not zero, and the offset +00:00.
    std::string to_string() const;

    Date date() const { return date_; }
    std::int32_t year() const { return date_.year(); }
    std::uint32_t month() const { return date_.month(); }
    std::uint32_t day() const { return date_.day(); }
    std::uint32_t hour() const { return seconds_ / 3600; }
    std::uint32_t minute() const { return seconds_ / 60 % 60; }
    std::uint32_t second() const { return seconds_ % 60; }
    // 1e9 and above during a leap second.
    std::uint32_t nanosecond() const { return nanos_; }
    std::uint32_t seconds_of_day() const { return seconds_; }

    friend bool operator==(const DateTime&, const DateTime&) = default;
    friend auto operator<=>(const DateTime&, const DateTime&) = default;

private:
    DateTime(Date d, std::uint32_t seconds, std::uint32_t nanos) : date_(d), seconds_(seconds), nanos_(nanos) {}
    // The instant given as local date and time at an offset east of UTC, moved to UTC.
    static Result<DateTime> from_local(std::int64_t serial, std::int64_t seconds, std::uint32_t nanos,
                                       std::int64_t offset_seconds);

    Date date_;
    std::uint32_t seconds_ = 0;
    std::uint32_t nanos_ = 0;
};

std::ostream& operator<<(std::ostream& os, const DateTime& t);

// Dict and JSON form: RFC 3339 text; other offsets read as the same UTC instant. A text that does not read is
// told back with the form it needs.
Result<DateTime> serial_parse(const DateTime*, std::string_view text);
// The same for any reader of an instant's text: the parser's error under "'{text}' is not a date-time (...)".
Result<DateTime> from_rfc3339_told(std::string_view text);

}  // namespace marivel::time::datetime
