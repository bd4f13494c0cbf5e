/*
 * Builds and prints instants held in UTC as a date, seconds of the day and nanoseconds. Both text
 * parsers collect civil fields and an offset, then hand them to from_local, which removes the
 * offset and carries into the neighbouring day. When from_rfc3339 reads second 60, it stores
 * second 59 with 1000000000 added to the nanoseconds, and to_str undoes this when printing.
 */
#include "time/datetime.hpp"

#include "utils/format.hpp"

#include <optional>
#include <ostream>

#include "time/civil.hpp"
#include "time/strftime.hpp"

namespace marivel::time::datetime {

namespace {

using utils::errors::DateParseReason;

// Second 60 is refused for times given as components; from_rfc3339 has its own test, which admits
// it.
bool clock_valid(std::uint32_t h, std::uint32_t m, std::uint32_t s) { return h < 24 && m < 60 && s < 60; }

// A cursor over RFC 3339 text; every read reports the facility's reason on failure.
class Cursor {
public:
    explicit Cursor(std::string_view t) : t_(t) {}

    // Reads exactly `width` digits; an empty result means success. On failure v holds the digits
    // read so far and the cursor stays where reading stopped.
    std::optional<DateParseReason> number(std::size_t width, std::int64_t& v) {
        v = 0;
        for (std::size_t k = 0; k < width; ++k) {
            if (end()) return DateParseReason::TooShort;
            const char c = t_[i_];
            if (c < '0' || c > '9') return DateParseReason::Invalid;
            v = v * 10 + (c - '0');
            ++i_;
        }
        return std::nullopt;
    }
    // The argument is a set of accepted characters, not a sequence: "Tt " takes one character,
    // which may be any of the three.
    std::optional<DateParseReason> expect(std::string_view any_of) {
        if (end()) return DateParseReason::TooShort;
        if (any_of.find(t_[i_]) == std::string_view::npos) return DateParseReason::Invalid;
        ++i_;
        return std::nullopt;
    }
    bool end() const { return i_ >= t_.size(); }
    // Callers must test end() first, because the index is not checked here.
    char peek() const { return t_[i_]; }
    void skip() { ++i_; }

private:
    std::string_view t_;
    std::size_t i_ = 0;
};

// Returns from the enclosing function when a read gives a reason. The do-while wrapper makes the
// macro a single statement, so it also works in an unbraced if.
#define RFC_TRY(expr)                                              \
    do {                                                           \
        if (auto reason_ = (expr)) return MVError::date_parsing(*reason_); \
    } while (0)

}  // namespace

Result<DateTime> DateTime::from_ymd_hms(std::int32_t year, std::uint32_t month, std::uint32_t day,
                                        std::uint32_t hour, std::uint32_t minute, std::uint32_t second) {
    auto d = Date::from_ymd(year, month, day);
    // One message covers a bad date and a bad clock time, so the more detailed error of from_ymd
    // is dropped.
    if (!d || !clock_valid(hour, minute, second))
        return MVError::invalid_value("Invalid UTC date or time components");
    return DateTime(*d, hour * 3600 + minute * 60 + second, 0);
}

Result<DateTime> DateTime::from_date(Date date, std::uint32_t hour, std::uint32_t minute, std::uint32_t second) {
    if (!clock_valid(hour, minute, second)) return MVError::invalid_value("Invalid UTC time components");
    return DateTime(date, hour * 3600 + minute * 60 + second, 0);
}

Result<DateTime> DateTime::from_local(std::int64_t serial, std::int64_t seconds, std::uint32_t nanos,
                                      std::int64_t offset_seconds) {
    // Local time is ahead of UTC by the offset, so the offset is subtracted. For 00:30 at +01:00
    // the day's part is 1800 - 3600 = -1800, and the floor operations below turn that into second
    // 84600 of the previous day.
    const std::int64_t total = serial * 86400 + seconds - offset_seconds;
    auto d = Date::from_serial(civil::floor_div(total, 86400));
    if (!d) return MVError::date_parsing(DateParseReason::OutOfRange);
    return DateTime(*d, static_cast<std::uint32_t>(civil::floor_mod(total, 86400)), nanos);
}

Result<DateTime> DateTime::from_rfc3339(std::string_view text) {
    // Date and time up to the seconds take 19 characters. Shorter text is reported as too short
    // even if it also holds a wrong character.
    if (text.size() < 19) return MVError::date_parsing(DateParseReason::TooShort);
    Cursor c(text);
    std::int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    RFC_TRY(c.number(4, y));
    RFC_TRY(c.expect("-"));
    RFC_TRY(c.number(2, mo));
    RFC_TRY(c.expect("-"));
    RFC_TRY(c.number(2, d));
    // Only a rough test of the day; the month's real length is applied after the whole text has
    // been read, so errors of form further on are reported before a day such as 30 February.
    if (mo < 1 || mo > 12 || d < 1 || d > 31) return MVError::date_parsing(DateParseReason::OutOfRange);
    RFC_TRY(c.expect("Tt "));
    RFC_TRY(c.number(2, h));
    RFC_TRY(c.expect(":"));
    RFC_TRY(c.number(2, mi));
    RFC_TRY(c.expect(":"));
    RFC_TRY(c.number(2, s));
    if (h > 23 || mi > 59 || s > 60) return MVError::date_parsing(DateParseReason::OutOfRange);

    std::int64_t nanos = 0;
    if (!c.end() && c.peek() == '.') {
        c.skip();
        if (c.end()) return MVError::date_parsing(DateParseReason::TooShort);
        if (c.peek() < '0' || c.peek() > '9') return MVError::date_parsing(DateParseReason::Invalid);
        int digits = 0;
        while (!c.end() && c.peek() >= '0' && c.peek() <= '9') {
            // Digits past the ninth are below a nanosecond and dropped.
            if (digits < 9) {
                nanos = nanos * 10 + (c.peek() - '0');
                ++digits;
            }
            c.skip();
        }
        // Scales a short fraction to nanoseconds: ".25" leaves 25 after two digits, and seven more
        // steps make it 250000000.
        for (; digits < 9; ++digits) nanos *= 10;
    }

    std::int64_t offset = 0;
    // The offset is required, since a local time without one does not name an instant.
    if (c.end()) return MVError::date_parsing(DateParseReason::TooShort);
    if (c.peek() == 'Z' || c.peek() == 'z') {
        c.skip();
    } else {
        // The sign is saved before expect moves past it.
        const char sign = c.peek();
        RFC_TRY(c.expect("+-"));
        std::int64_t oh = 0, om = 0;
        RFC_TRY(c.number(2, oh));
        RFC_TRY(c.expect(":"));
        RFC_TRY(c.number(2, om));
        if (oh > 23 || om > 59) return MVError::date_parsing(DateParseReason::OutOfRange);
        // The sign applies to hours and minutes together, so "-00:30" gives -1800 although its
        // hour is zero; "+05:30" gives 19800.
        offset = (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    }
    if (!c.end()) return MVError::date_parsing(DateParseReason::TooLong);

    if (d > civil::days_in_month(y, static_cast<std::uint32_t>(mo)))
        return MVError::date_parsing(DateParseReason::OutOfRange);
    // seconds_ has no place for second 60, so the extra second moves into the nanoseconds. The sum
    // is at most 1999999999, which fits the unsigned 32-bit field.
    if (s == 60) {
        s = 59;
        nanos += 1000000000;
    }
    return from_local(civil::days_from_civil(y, mo, d), h * 3600 + mi * 60 + s, static_cast<std::uint32_t>(nanos),
                      offset);
}

Result<DateTime> DateTime::from_str(std::string_view text, std::string_view format) {
    MV_TRY(auto parsed, strftime::parse(text, format));
    MV_TRY(auto d, strftime::resolve_date(parsed));
    MV_TRY(auto t, strftime::resolve_time(parsed));
    // A count of seconds since the epoch names an instant by itself; everything else needs its offset.
    if (!parsed.offset_seconds && !parsed.timestamp) return MVError::date_parsing(DateParseReason::NotEnough);
    // Bounding the year first keeps the day count small enough for the multiplication by 86400 in
    // from_local.
    if (d.year < Date::kMinYear || d.year > Date::kMaxYear) return MVError::date_parsing(DateParseReason::OutOfRange);
    // With a timestamp the offset passed is 0, even if the text gave one too. Otherwise the test
    // above has made sure that offset_seconds holds a value.
    return from_local(civil::days_from_civil(d.year, d.month, d.day), t.seconds, t.nanosecond,
                      parsed.timestamp ? 0 : *parsed.offset_seconds);
}

std::string DateTime::to_str(std::string_view format) const {
    const auto ymd = date_.ymd();
    strftime::Fields f;
    f.year = ymd.year;
    f.month = ymd.month;
    f.day = ymd.day;
    f.weekday = date_.weekday();
    f.day_of_year = date_.day_of_year();
    f.has_time = true;
    f.hour = hour();
    f.minute = minute();
    f.second = second();
    f.nanosecond = nanos_;
    // Restores second 60 for printing from the form in which from_rfc3339 stores it.
    if (nanos_ >= 1000000000) {
        f.second += 1;
        f.nanosecond -= 1000000000;
    }
    // Taken from seconds_, not from the adjusted f.second, so second 60 shares the count of second
    // 59.
    f.unix_seconds = static_cast<std::int64_t>(date_.serial()) * 86400 + seconds_;
    return strftime::format(f, format);
}

std::string DateTime::to_string() const { return to_str("%Y-%m-%dT%H:%M:%S%.f%:z"); }

std::ostream& operator<<(std::ostream& os, const DateTime& t) { return os << t.to_string(); }

// Keeps the parser's reason and adds the refused text and the expected form as context.
Result<DateTime> from_rfc3339_told(std::string_view text) {
    auto t = DateTime::from_rfc3339(text);
    if (t) return t;
    return std::move(t).error().context(marivel::format(
        "'{}' is not a date-time (expected RFC 3339 with an offset, such as 2025-03-10T10:00:00Z)", text));
}

Result<DateTime> serial_parse(const DateTime*, std::string_view text) { return from_rfc3339_told(text); }

}  // namespace marivel::time::datetime
