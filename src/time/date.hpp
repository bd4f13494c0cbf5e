#pragma once
// The calendar date of the library: a day of the proleptic Gregorian calendar, no time, no zone.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "time/civil.hpp"
#include "time/enums.hpp"
#include "utils/errors.hpp"

namespace marivel::time::period {
class Period;
}

namespace marivel::time::date {

using enums::TimeUnit;
using enums::Weekday;

// Year, month and day of a date, read in one go.
struct YearMonthDay {
    std::int32_t year;
    std::uint32_t month;
    std::uint32_t day;
    friend bool operator==(const YearMonthDay&, const YearMonthDay&) = default;
};

// Held as a count of days from 1970-01-01 (negative before it), so comparison and day stepping are integer
// operations. Years run from -262143 to 262142 (astronomical: year 0 exists); the first day of that range
// is the null date, which stands for "no date" and sorts before every other date.
class Date {
public:
    static constexpr std::int32_t kMinYear = static_cast<std::int32_t>(civil::kMinYear);
    static constexpr std::int32_t kMaxYear = static_cast<std::int32_t>(civil::kMaxYear);
    static constexpr std::int32_t kMinSerial = static_cast<std::int32_t>(
        civil::days_from_civil(kMinYear, 1, 1));
    static constexpr std::int32_t kMaxSerial = static_cast<std::int32_t>(
        civil::days_from_civil(kMaxYear, 12, 31));

    // The null date.
    constexpr Date() : serial_(kMinSerial) {}

    // The date of a (year, month, day) triple; fails with "Invalid date: y-m-d" when the triple names no
    // date of the range.
    static Result<Date> from_ymd(std::int32_t year, std::uint32_t month, std::uint32_t day);
    // For triples known to be valid (literals, values already checked). An invalid triple is a programming
    // error and stops the process with the same message.
    static Date ymd(std::int32_t year, std::uint32_t month, std::uint32_t day);
    // The date with the given day count from 1970-01-01; fails when outside the range.
    static Result<Date> from_serial(std::int64_t serial);

    static constexpr Date null() { return Date(); }
    static constexpr Date min() { return Date(); }
    static constexpr Date max() { return Date(kMaxSerial, 0); }

    // Parses text with a strftime-style format ("%Y-%m-%d" is the library's). Fails with a date-parsing
    // error naming the first problem.
    static Result<Date> from_str(std::string_view text, std::string_view format = "%Y-%m-%d");
    // Formats with a strftime-style format; conversions that do not apply to a date are written verbatim.
    std::string to_str(std::string_view format) const;
    // "%Y-%m-%d": four-digit year (zero-padded) for years 0..9999, else a sign and at least four digits.
    std::string to_string() const;

    bool is_null() const { return serial_ == kMinSerial; }
    std::int32_t serial() const { return serial_; }

    YearMonthDay ymd() const;
    std::int32_t year() const { return ymd().year; }
    std::uint32_t month() const { return ymd().month; }
    std::uint32_t day() const { return ymd().day; }
    Weekday weekday() const;
    // 1 for 1 January up to 365 or 366.
    std::uint32_t day_of_year() const;
    std::uint32_t days_in_month() const;
    // The last day of the date's month (its month must not be the last month of the range).
    Date end_of_month() const;

    static bool is_leap_year(std::int32_t year);
    static std::uint32_t days_in_month(std::int32_t year, std::uint32_t month);
    // The n-th given weekday of a month (n from 1); the caller guarantees that this day exists.
    static Date nth_weekday(std::int32_t n, Weekday weekday, std::uint32_t month, std::int32_t year);
    // The same for arguments nobody checked: an invalid month or year fails with "Invalid date: y-m-1", a day
    // that does not exist (a fifth Friday, n below 1) with "No weekday number n in y-m".
    static Result<Date> checked_nth_weekday(std::int32_t n, Weekday weekday, std::uint32_t month,
                                            std::int32_t year);

    // Moves by n units. Fails for the null date ("Cannot advance an empty date; supply a valid anchor
    // date") and when the result leaves the range or is the null date ("Date advancement is outside the
    // supported date range").
    Result<Date> advance(std::int32_t n, TimeUnit unit) const;

    // Movement by counts a user supplied: the null date is an ordinary anchor here, and a result outside the
    // range fails with "Date advancement is outside the supported date range" instead of being undefined.
    Result<Date> checked_add_days(std::int64_t n) const;
    // Moves back by n days; any n, the most negative count included.
    Result<Date> checked_sub_days(std::int64_t n) const;
    Result<Date> checked_add_months(std::int64_t n) const;
    Result<Date> checked_add_years(std::int64_t n) const;
    Result<Date> checked_add_period(const period::Period& p) const;
    Result<Date> checked_sub_period(const period::Period& p) const;

    // Movement without error reports: the caller guarantees a result inside the range; a result outside it
    // is a programming error and stops the process. Months clamp the day to the end of a shorter month.
    Date add_days(std::int64_t n) const;
    Date add_months(std::int64_t n) const;
    Date add_years(std::int64_t n) const;
    Date add_period(const period::Period& p) const;

    Date& operator+=(std::int64_t days) { return *this = add_days(days); }
    Date& operator-=(std::int64_t days);
    Date& operator+=(const period::Period& p) { return *this = add_period(p); }
    Date& operator-=(const period::Period& p);
    friend Date operator+(Date d, std::int64_t days) { return d.add_days(days); }
    friend Date operator-(Date d, std::int64_t days) { return d -= days; }
    friend Date operator+(Date d, const period::Period& p) { return d.add_period(p); }
    friend Date operator-(Date d, const period::Period& p) { return d -= p; }
    // Days from b to a (positive when a is later).
    friend std::int64_t operator-(Date a, Date b) {
        return static_cast<std::int64_t>(a.serial_) - static_cast<std::int64_t>(b.serial_);
    }

    friend bool operator==(Date, Date) = default;
    friend auto operator<=>(Date, Date) = default;

private:
    constexpr Date(std::int32_t serial, int) : serial_(serial) {}

    std::int32_t serial_;
};

std::ostream& operator<<(std::ostream& os, const Date& d);

// Dict and JSON form: the "YYYY-MM-DD" text. A text that does not read is told back with the form it needs, as
// date arguments are.
Result<Date> serial_parse(const Date*, std::string_view text);

// For a text of the form YYYY-MM-DD (a signed year of any length, one- or two-digit month and day) that names
// no day of the calendar, why not ("February 2025 has 28 days", "there is no month 13"); nothing for any
// other text, which is refused for its form.
std::optional<std::string> nonexistent_day(std::string_view text);

// What a refused date text is told: "'{text}' is not a date (" and the reason, or the form it needs, ")".
std::string date_text_refusal(std::string_view text);

}  // namespace marivel::time::date

template <>
struct std::hash<marivel::time::date::Date> {
    std::size_t operator()(const marivel::time::date::Date& d) const noexcept {
        return std::hash<std::int32_t>{}(d.serial());
    }
};
