/*
 * Implements a date stored as a 32-bit day count: building it from triples, serials and text,
 * reading it back, and moving it. Weeks reduce to days and years to months, so checked_days and
 * checked_months do the stepping, each testing the range before it builds a result. The checked
 * movements return that error, while add_*, and the subtracting operators pass it to unwrap, which
 * stops the process. Text in plain ISO form takes a short path around the general strftime parser.
 */
#include "time/date.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>

#include "time/period.hpp"
#include "time/strftime.hpp"
#include "utils/format.hpp"

namespace marivel::time::date {

// Dates are stored and passed as one 32-bit day count.
static_assert(sizeof(Date) == 4);

namespace {

constexpr std::string_view kOutsideRange = "Date advancement is outside the supported date range";
constexpr std::string_view kEmptyAnchor = "Cannot advance an empty date; supply a valid anchor date";

// Months counted from January of year 0, the form month stepping works in.
constexpr std::int64_t kMinMonthIndex = static_cast<std::int64_t>(Date::kMinYear) * 12;
// The added 11 makes December of the last year the highest index, as January is 0 within a year.
constexpr std::int64_t kMaxMonthIndex = static_cast<std::int64_t>(Date::kMaxYear) * 12 + 11;

// The message is written before abort, which unwinds no stack and cannot be caught as an
// exception.
[[noreturn]] void precondition_failed(const std::string& message) {
    std::fprintf(stderr, "marivel: %s\n", message.c_str());
    std::abort();
}

// Besides refusing impossible days, the year bounds guarantee that the day count fits the 32 bits
// it is narrowed to afterwards.
bool valid_triple(std::int64_t y, std::uint32_t m, std::uint32_t d) {
    return y >= Date::kMinYear && y <= Date::kMaxYear && m >= 1 && m <= 12 && d >= 1 &&
           d <= civil::days_in_month(y, m);
}

// True when serial + n stays inside the range (no overflow for any n).
bool days_fit(std::int32_t serial, std::int64_t n) {
    // n stands alone on one side of each comparison, so a count near the 64-bit limits is compared
    // and not added.
    return n <= static_cast<std::int64_t>(Date::kMaxSerial) - serial &&
           n >= static_cast<std::int64_t>(Date::kMinSerial) - serial;
}

std::int64_t month_index(const YearMonthDay& ymd) {
    return static_cast<std::int64_t>(ymd.year) * 12 + (ymd.month - 1);
}

// Testing the month index is enough: the first and last months of the range are complete, so a
// clamped day in them is in range too.
bool months_fit(const YearMonthDay& ymd, std::int64_t n) {
    const std::int64_t idx = month_index(ymd);
    return n <= kMaxMonthIndex - idx && n >= kMinMonthIndex - idx;
}

// Month stepping once the target is known to be in range: keep the day, clamped to the target month.
Date step_months(const YearMonthDay& ymd, std::int64_t n) {
    // For 31 January 2025 plus one month, index 24300 becomes 24301, which splits into year 2025
    // and month 2, and day 31 is cut to 28. The original day is then lost: a second single step
    // gives 28 March, while one step of two months gives 31 March.
    const std::int64_t idx = month_index(ymd) + n;
    const std::int64_t y = civil::floor_div(idx, 12);
    const auto m = static_cast<std::uint32_t>(civil::floor_mod(idx, 12) + 1);
    const std::uint32_t last = civil::days_in_month(y, m);
    return Date::ymd(static_cast<std::int32_t>(y), m, ymd.day < last ? ymd.day : last);
}

Result<Date> checked_days(Date d, std::int64_t n) {
    if (!days_fit(d.serial(), n)) return MVError::invalid_value(std::string(kOutsideRange));
    return Date::from_serial(d.serial() + n);
}

Result<Date> checked_months(Date d, std::int64_t n) {
    const YearMonthDay ymd = d.ymd();
    if (!months_fit(ymd, n)) return MVError::invalid_value(std::string(kOutsideRange));
    return step_months(ymd, n);
}

// Moves by `sign * magnitude` units, magnitude at most 2^31 so that no product overflows.
Result<Date> checked_units(Date d, std::int64_t n, TimeUnit unit) {
    switch (unit) {
        case TimeUnit::Days: return checked_days(d, n);
        case TimeUnit::Weeks: return checked_days(d, n * 7);
        case TimeUnit::Months: return checked_months(d, n);
        // Going through months gives years the same clamping, so 29 February 2024 plus one year is
        // 28 February 2025.
        case TimeUnit::Years: return checked_months(d, n * 12);
    }
    // A unit that matches no case above ends here as an error instead of running off the end of
    // the function.
    return MVError::invalid_value(std::string(kOutsideRange));
}

// Bridges the checked movements to the ones without error reports: a failed result ends the
// process with its own text, so callers must already know that the move stays in range.
Date unwrap(Result<Date> r) {
    if (!r) precondition_failed(r.error().to_string());
    return *r;
}

}  // namespace

Result<Date> Date::from_ymd(std::int32_t year, std::uint32_t month, std::uint32_t day) {
    if (!valid_triple(year, month, day))
        return MVError::invalid_value(format("Invalid date: {}-{}-{}", year, month, day));
    // The second argument only selects the private constructor, which stores the serial untested;
    // the triple test above has to come first.
    return Date(static_cast<std::int32_t>(civil::days_from_civil(year, month, day)), 0);
}

Date Date::ymd(std::int32_t year, std::uint32_t month, std::uint32_t day) {
    if (!valid_triple(year, month, day)) precondition_failed(format("Invalid date: {}-{}-{}", year, month, day));
    return Date(static_cast<std::int32_t>(civil::days_from_civil(year, month, day)), 0);
}

Result<Date> Date::from_serial(std::int64_t serial) {
    // The comparison is made in 64 bits, before the narrowing below. kMinSerial itself passes, so
    // the result can be the null date.
    if (serial < kMinSerial || serial > kMaxSerial)
        return MVError::invalid_value(format("Day number {} is outside the supported date range", serial));
    return Date(static_cast<std::int32_t>(serial), 0);
}

YearMonthDay Date::ymd() const {
    // The conversion is repeated on each call, as year(), month() and day() do, so code that needs
    // several parts should call ymd() once.
    const civil::Civil c = civil::civil_from_days(serial_);
    return {static_cast<std::int32_t>(c.year), c.month, c.day};
}

// The cast relies on Weekday numbering the days as weekday_from_days does, from Sunday as 1 to
// Saturday as 7.
Weekday Date::weekday() const { return static_cast<Weekday>(civil::weekday_from_days(serial_)); }

std::uint32_t Date::day_of_year() const {
    const YearMonthDay d = ymd();
    return civil::day_of_year(d.year, d.month, d.day);
}

std::uint32_t Date::days_in_month() const {
    const YearMonthDay d = ymd();
    return civil::days_in_month(d.year, d.month);
}

Date Date::end_of_month() const {
    const YearMonthDay d = ymd();
    return Date::ymd(d.year, d.month, civil::days_in_month(d.year, d.month));
}

bool Date::is_leap_year(std::int32_t year) { return civil::is_leap_year(year); }

std::uint32_t Date::days_in_month(std::int32_t year, std::uint32_t month) {
    return civil::days_in_month(year, month);
}

Result<Date> Date::checked_nth_weekday(std::int32_t n, Weekday weekday, std::uint32_t month, std::int32_t year) {
    MV_TRY(const Date first, Date::from_ymd(year, month, 1));
    const std::int64_t f = enums::value(first.weekday());
    const std::int64_t w = enums::value(weekday);
    // Starts from the weekday of the 1st and drops one week when the wanted weekday falls on or
    // after it in the Sunday-based week. For the third Wednesday (4) of March 2025, whose 1st is a
    // Saturday (7), this is 1 + 4 + 7 * 3 - 7 = 19; for the first Saturday it is 1 + 7 + 0 - 7 =
    // 1.
    const std::int64_t day = 1 + w + 7 * (static_cast<std::int64_t>(n) - (w >= f ? 1 : 0)) - f;
    // An n below 1 gives a day below 1, and a missing fifth weekday gives one past the month's
    // end. The 64-bit arithmetic above keeps 7 * n from overflowing for any 32-bit n.
    if (day < 1 || day > civil::days_in_month(year, month))
        return MVError::invalid_value(format("No weekday number {} in {}-{}", n, year, month));
    return Date::ymd(year, month, static_cast<std::uint32_t>(day));
}

Date Date::nth_weekday(std::int32_t n, Weekday weekday, std::uint32_t month, std::int32_t year) {
    return unwrap(checked_nth_weekday(n, weekday, month, year));
}

Result<Date> Date::advance(std::int32_t n, TimeUnit unit) const {
    if (is_null()) return MVError::invalid_value(std::string(kEmptyAnchor));
    auto r = checked_units(*this, n, unit);
    // The range tests accept kMinSerial, so without this line a move onto the first day would be
    // returned as a success that means "no date".
    if (r && r->is_null()) return MVError::invalid_value(std::string(kOutsideRange));
    return r;
}

Result<Date> Date::checked_add_days(std::int64_t n) const { return checked_days(*this, n); }
Result<Date> Date::checked_sub_days(std::int64_t n) const {
    // The most negative count has no negation; it is far outside the range anyway.
    if (n == INT64_MIN) return MVError::invalid_value(std::string(kOutsideRange));
    return checked_days(*this, -n);
}
Result<Date> Date::checked_add_months(std::int64_t n) const { return checked_months(*this, n); }

Result<Date> Date::checked_add_years(std::int64_t n) const {
    // Any count beyond the width of the range fails; smaller ones cannot overflow when made months.
    constexpr std::int64_t kSpan = static_cast<std::int64_t>(kMaxYear) - kMinYear + 1;
    // The limit is 524286 years, so the product below is at most 6291432 months in size;
    // months_fit then makes the exact test.
    if (n > kSpan || n < -kSpan) return MVError::invalid_value(std::string(kOutsideRange));
    return checked_months(*this, n * 12);
}

Result<Date> Date::checked_add_period(const period::Period& p) const {
    return checked_units(*this, p.length(), p.units());
}

Result<Date> Date::checked_sub_period(const period::Period& p) const {
    // Widening comes before the minus sign because the lowest 32-bit value has no 32-bit negation.
    return checked_units(*this, -static_cast<std::int64_t>(p.length()), p.units());
}

Date Date::add_days(std::int64_t n) const { return unwrap(checked_days(*this, n)); }
Date Date::add_months(std::int64_t n) const { return unwrap(checked_months(*this, n)); }
Date Date::add_years(std::int64_t n) const { return unwrap(checked_add_years(n)); }
Date Date::add_period(const period::Period& p) const { return unwrap(checked_add_period(p)); }

// Uses the checked subtraction rather than add_days(-days), since negating the most negative count
// would overflow.
Date& Date::operator-=(std::int64_t days) { return *this = unwrap(checked_sub_days(days)); }

Date& Date::operator-=(const period::Period& p) { return *this = unwrap(checked_sub_period(p)); }

namespace {
// "YYYY-MM-DD" with four-digit year and two-digit month and day, the form nearly every text has, read
// without the general parser. Anything else, or a triple that names no date, returns nullopt and goes the
// general way, so results and errors are those of the general parser.
std::optional<Date> iso_date(std::string_view t) {
    // The length is tested first, so the fixed indexes here and below stay inside the text.
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    // A character below '0' wraps to a huge unsigned value, so the single test against 9 refuses
    // characters on both sides of the digits.
    auto digit = [&](std::size_t i) { return static_cast<unsigned>(t[i]) - '0'; };
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (digit(i) > 9) return std::nullopt;
    const auto y = static_cast<std::int32_t>(digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3));
    const std::uint32_t m = digit(5) * 10 + digit(6), d = digit(8) * 10 + digit(9);
    // Date::ymd stops the process on an impossible triple, so a text such as 2025-02-30 has to
    // leave here and get its error from the general parser.
    if (!valid_triple(y, m, d)) return std::nullopt;
    return Date::ymd(y, m, d);
}
}  // namespace

Result<Date> Date::from_str(std::string_view text, std::string_view fmt) {
    if (fmt == "%Y-%m-%d") {
        // A miss is not yet an error: the untouched text goes on to the general parser.
        if (auto d = iso_date(text)) return *d;
    }
    MV_TRY(auto parsed, strftime::parse(text, fmt));
    MV_TRY(auto d, strftime::resolve_date(parsed));
    // The text may come from a user, so its triple is tested here and reported as an error before
    // it reaches Date::ymd, which would abort.
    if (!valid_triple(d.year, d.month, d.day))
        return MVError::date_parsing(utils::errors::DateParseReason::OutOfRange);
    return Date::ymd(d.year, d.month, d.day);
}

std::string Date::to_str(std::string_view fmt) const {
    const YearMonthDay d = ymd();
    strftime::Fields f;
    f.year = d.year;
    f.month = d.month;
    f.day = d.day;
    f.weekday = weekday();
    f.day_of_year = civil::day_of_year(d.year, d.month, d.day);
    // Midnight at the start of the day. The product needs 64 bits, as it passes the 32-bit limit
    // after 24855 days. The clock fields and has_time stay at their defaults, unlike in
    // DateTime::to_str.
    f.unix_seconds = static_cast<std::int64_t>(serial_) * 86400;
    return strftime::format(f, fmt);
}

std::string Date::to_string() const { return to_str("%Y-%m-%d"); }

std::ostream& operator<<(std::ostream& os, const Date& d) { return os << d.to_string(); }

// The unnamed pointer is never read; its type selects this overload over the one for DateTime.
Result<Date> serial_parse(const Date*, std::string_view text) {
    auto d = Date::from_str(text, "%Y-%m-%d");
    if (d) return d;
    return std::move(d).error().context(date_text_refusal(text));
}

// Walks the text once with the index i and gives a reason only after the whole text has matched
// the form, so malformed text yields nullopt.
std::optional<std::string> nonexistent_day(std::string_view text) {
    static constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",
                                                    "May",     "June",     "July",      "August",
                                                    "September", "October", "November", "December"};
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    const bool sign = !text.empty() && (text[0] == '+' || negative);
    if (sign) ++i;
    // Reads up to `most` digits from i and moves i past them; the result is empty when there is no
    // digit. The limit also bounds v, so it cannot overflow.
    auto digits = [&](std::size_t most) {
        const std::size_t from = i;
        std::int64_t v = 0;
        while (i < text.size() && i - from < most && text[i] >= '0' && text[i] <= '9') v = v * 10 + (text[i++] - '0');
        return i == from ? std::optional<std::int64_t>() : std::optional<std::int64_t>(v);
    };
    const std::size_t year_from = i;
    const auto year = digits(7);
    // An unsigned year has exactly four digits in this form.
    if (!year || (!sign && i - year_from != 4) || i >= text.size() || text[i++] != '-') return std::nullopt;
    const auto month = digits(2);
    if (!month || i >= text.size() || text[i++] != '-') return std::nullopt;
    const auto day = digits(2);
    if (!day || i != text.size()) return std::nullopt;
    const std::int64_t y = negative ? -*year : *year;
    if (y < Date::kMinYear || y > Date::kMaxYear)
        return format("years run from {} to {}", Date::kMinYear, Date::kMaxYear);
    if (*month < 1 || *month > 12) return format("there is no month {}: months run from 1 to 12", *month);
    // Year and month are already in range here, which the narrowing casts and the kMonths index
    // below depend on. For 2025-02-29 the length is 28, and the text becomes "February 2025 has 28
    // days".
    const std::uint32_t last = Date::days_in_month(static_cast<std::int32_t>(y), static_cast<std::uint32_t>(*month));
    if (*day < 1) return std::string("days of a month count from 1");
    if (*day > last) return format("{} {} has {} days", kMonths[*month - 1], y, last);
    return std::nullopt;
}

std::string date_text_refusal(std::string_view text) {
    // A precise reason is preferred; the general hint about the form is left for texts that
    // nonexistent_day does not explain.
    if (auto why = nonexistent_day(text)) return format("'{}' is not a date ({})", text, *why);
    return format("'{}' is not a date (expected YYYY-MM-DD, such as 2025-01-31)", text);
}

}  // namespace marivel::time::date
