/*
 * Checks how a UTC date-time is built from components, read from RFC 3339 text, formatted and
 * parsed with strftime-style patterns, and ordered. Tables of rows feed short loops, and the
 * parsing loops stream the row's text or pattern so a failure names its input. Fallible calls
 * return a result holding either a value or an error, and those loops assert ok() on it before
 * reading either side. Offsets are applied while reading, so the printed text and the component
 * getters give UTC, not the local time that was written.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "time/datetime.hpp"

using marivel::time::date::Date;
using marivel::time::datetime::DateTime;

TEST(DateTime, ConstructionChecksEveryComponent) {
    // 2024 is a leap year, so 29 February exists; the first bad row below uses the same day in
    // 2023, where it does not.
    EXPECT_TRUE(DateTime::from_ymd_hms(2024, 2, 29, 23, 59, 59).ok());
    struct Row { int y; unsigned mo, d, h, mi, s; };
    // Each row breaks one component at its first invalid value: hour 24, minute 60, second 60,
    // month 13. Year 262143 is already past the largest year accepted. Second 60 is refused here
    // even though the RFC 3339 reader takes it as a leap second.
    const Row bad[] = {{2023, 2, 29, 0, 0, 0}, {2024, 1, 1, 24, 0, 0}, {2024, 1, 1, 0, 60, 0},
                       {2024, 1, 1, 0, 0, 60}, {2024, 13, 1, 0, 0, 0}, {262143, 1, 1, 0, 0, 0}};
    for (const auto& r : bad) {
        auto got = DateTime::from_ymd_hms(r.y, r.mo, r.d, r.h, r.mi, r.s);
        ASSERT_FALSE(got.ok());
        // One message covers a bad date and a bad time alike, so callers can't tell from it which
        // component failed.
        EXPECT_EQ(got.error().to_string(), "Invalid value error: Invalid UTC date or time components");
    }
    const Date march15 = Date::ymd(2024, 3, 15);
    auto t = DateTime::from_date(march15, 23, 59, 59);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->to_string(), "2024-03-15T23:59:59+00:00");
    // The list's element type is deduced from the first entry alone, so that one must spell out
    // std::tuple while the others can be plain braces.
    for (auto [h, m, s] : {std::tuple{0u, 0u, 60u}, {24u, 0u, 0u}, {0u, 60u, 0u}}) {
        auto got = DateTime::from_date(march15, h, m, s);
        ASSERT_FALSE(got.ok());
        // The date was already a valid Date, so the message speaks only of time components, unlike
        // the one from from_ymd_hms.
        EXPECT_EQ(got.error().to_string(), "Invalid value error: Invalid UTC time components");
    }
    const auto x = *DateTime::from_ymd_hms(2024, 3, 15, 10, 30, 45);
    EXPECT_EQ(x.year(), 2024);
    EXPECT_EQ(x.month(), 3u);
    EXPECT_EQ(x.day(), 15u);
    EXPECT_EQ(x.hour(), 10u);
    EXPECT_EQ(x.minute(), 30u);
    EXPECT_EQ(x.second(), 45u);
    EXPECT_EQ(x.nanosecond(), 0u);
    EXPECT_EQ(x.date(), march15);
}

TEST(DateTime, Rfc3339ReadsOffsetsAndFractions) {
    // The nanos column can exceed 999999999: a leap second is held as second 59 plus at least
    // 1000000000 nanoseconds, which is why 23:59:60.5 expects second 59 and nanos 1500000000.
    struct Row { const char* text; const char* utc; int year; unsigned hour, second, nanos; };
    // The utc column is the input minus its offset: 01:00 at +02:00 becomes 23:00 the day before,
    // and 23:30 at -01:00 crosses into 2025. Fractions print with 3, 6 or 9 digits, whichever is
    // the shortest exact form, and a zero fraction prints nothing. Digits past the ninth are
    // dropped, not rounded, so .1234567899 gives 123456789.
    const Row rows[] = {
        {"2024-03-15T10:30:00+00:00", "2024-03-15T10:30:00+00:00", 2024, 10, 0, 0},
        {"2024-03-15T10:30:00Z", "2024-03-15T10:30:00+00:00", 2024, 10, 0, 0},
        {"2024-03-15t10:30:00z", "2024-03-15T10:30:00+00:00", 2024, 10, 0, 0},
        {"2024-03-15 10:30:00Z", "2024-03-15T10:30:00+00:00", 2024, 10, 0, 0},
        {"2024-03-15T12:30:00+02:00", "2024-03-15T10:30:00+00:00", 2024, 10, 0, 0},
        {"2024-03-15T01:00:00+02:00", "2024-03-14T23:00:00+00:00", 2024, 23, 0, 0},
        {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00+00:00", 2025, 0, 0, 0},
        {"2024-03-15T10:30:00.25Z", "2024-03-15T10:30:00.250+00:00", 2024, 10, 0, 250000000},
        {"2024-03-15T10:30:00.000001Z", "2024-03-15T10:30:00.000001+00:00", 2024, 10, 0, 1000},
        {"2024-03-15T10:30:00.000000005Z", "2024-03-15T10:30:00.000000005+00:00", 2024, 10, 0, 5},
        {"2024-03-15T10:30:00.1234567899Z", "2024-03-15T10:30:00.123456789+00:00", 2024, 10, 0, 123456789},
        {"2024-03-15T10:30:00.000Z", "2024-03-15T10:30:00+00:00", 2024, 10, 0, 0},
        {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60+00:00", 2016, 23, 59, 1000000000},
        {"2016-12-31T23:59:60.5Z", "2016-12-31T23:59:60.500+00:00", 2016, 23, 59, 1500000000},
        {"0000-01-01T00:30:00+01:00", "-0001-12-31T23:30:00+00:00", -1, 23, 0, 0},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999+00:00", 9999, 23, 59, 999999999},
        {"2024-02-29T00:00:00+23:59", "2024-02-28T00:01:00+00:00", 2024, 0, 0, 0},
    };
    for (const auto& r : rows) {
        auto got = DateTime::from_rfc3339(r.text);
        // A failed read must stop the test here, because the lines below dereference got.
        ASSERT_TRUE(got.ok()) << r.text << ": " << got.error().to_string();
        EXPECT_EQ(got->to_string(), r.utc) << r.text;
        EXPECT_EQ(got->year(), r.year) << r.text;
        EXPECT_EQ(got->hour(), r.hour) << r.text;
        EXPECT_EQ(got->second(), r.second) << r.text;
        EXPECT_EQ(got->nanosecond(), r.nanos) << r.text;
        // The row that lands in year -1 is left out: it prints with a signed year, while the
        // reader's form is a plain four-digit year. For the rest, printing and rereading must give
        // the same instant, leap seconds included.
        if (r.year >= 0) EXPECT_EQ(*DateTime::from_rfc3339(got->to_string()), *got) << r.text;
    }
    // The calendar date follows the UTC instant, so it is the 14th although the text says the
    // 15th.
    EXPECT_EQ(DateTime::from_rfc3339("2024-03-15T01:00:00+02:00")->date(), Date::ymd(2024, 3, 14));
}

TEST(DateTime, Rfc3339Failures) {
    struct Row { const char* text; const char* reason; };
    // The reason depends on the order of checks. "x024-03-15T10:3" is reported as too short
    // despite its bad first character, so length is judged before content. An offset is mandatory
    // and needs its colon, so "+0200" fails here though %z accepts that form. Second 61 is out of
    // range whereas 60 is not, and +24:00 fails whereas +23:59 passes.
    const Row rows[] = {
        {"", "premature end of input"},
        {"2024-03-15", "premature end of input"},
        {"2024-03-15T10:30", "premature end of input"},
        {"x024-03-15T10:3", "premature end of input"},
        {"2024-03-15T10:30:00", "premature end of input"},
        {"2024-03-15T10:30:00.", "premature end of input"},
        {"2024-03-15T10:30:00+02", "premature end of input"},
        {"2024-03-15T10:30:00+02:0", "premature end of input"},
        {"2024-03-15T10:30:00Zx", "trailing input"},
        {"2024-03-15T10:30:00+02:00 ", "trailing input"},
        {"2024/03/15T10:30:00Z", "input contains invalid characters"},
        {"2024-03-15X10:30:00Z", "input contains invalid characters"},
        {"+2024-03-15T10:30:00Z", "input contains invalid characters"},
        {"20245-03-15T10:30:00Z", "input contains invalid characters"},
        {"2024-3-15T10:30:00Z", "input contains invalid characters"},
        {"2024-03-15T10:30:00.xZ", "input contains invalid characters"},
        {"2024-03-15T10:30:00 UTC", "input contains invalid characters"},
        {"2024-03-15T10:30:00+0200", "input contains invalid characters"},
        {"2024-02-30T10:30:00Z", "input is out of range"},
        {"2024-13-01T10:30:00Z", "input is out of range"},
        {"2024-03-15T24:00:00Z", "input is out of range"},
        {"2024-03-15T10:60:00Z", "input is out of range"},
        {"2024-03-15T10:30:61Z", "input is out of range"},
        {"2024-03-15T10:30:00+24:00", "input is out of range"},
        {"2024-03-15T10:30:00+02:60", "input is out of range"},
    };
    for (const auto& r : rows) {
        auto got = DateTime::from_rfc3339(r.text);
        ASSERT_FALSE(got.ok()) << r.text;
        EXPECT_EQ(got.error().to_string(), std::string("Date parsing error: ") + r.reason) << "'" << r.text << "'";
    }
}

TEST(DateTime, FormatsAndParsesWithStrftime) {
    // All nine fraction digits are non-zero and distinct, so a pattern that cuts or misplaces
    // digits shows up in the output.
    const auto t = *DateTime::from_rfc3339("2024-03-05T14:07:09.123456789Z");
    struct Row { const char* fmt; const char* text; };
    // Shorter fractions are cut, not rounded: %.6f gives .123456 where rounding would give
    // .123457. The dotted forms write their own point, while %f, %3f and %9f write digits only,
    // hence the literal dot in "%T.%f". %e pads with a space, and %j is 31 + 29 + 5 = 065.
    const Row rows[] = {
        {"%Y-%m-%dT%H:%M:%S%.6f%:z", "2024-03-05T14:07:09.123456+00:00"},
        {"%Y-%m-%d %H:%M:%S%.3f %z %Z", "2024-03-05 14:07:09.123 +0000 UTC"},
        {"%F %T.%f", "2024-03-05 14:07:09.123456789"},
        {"%I:%M %p", "02:07 PM"},
        {"%R|%9f|%3f", "14:07|123456789|123"},
        {"%s", "1709647629"},
        {"%a %b %e %j", "Tue Mar  5 065"},
    };
    for (const auto& r : rows) EXPECT_EQ(t.to_str(r.fmt), r.text) << r.fmt;
    // With zero nanoseconds %.f writes nothing, not even the point, and hour 0 shows as 12 AM on
    // the 12-hour clock.
    EXPECT_EQ(DateTime::from_rfc3339("2024-03-05T00:00:00Z")->to_str("%.f|%I %p"), "|12 AM");

    struct In { const char* fmt; const char* text; const char* utc; };
    // Here %z takes -0130, +00:00 and Z, and the offset is subtracted: 14:07:09 at -0130 is
    // 15:37:09 UTC. Seconds missing from the pattern count as 0, %.f matches an absent fraction,
    // and %s needs no offset because it already fixes the instant.
    const In ins[] = {
        {"%Y-%m-%dT%H:%M:%S%.6f%:z", "2024-03-05T14:07:09.123456+02:00", "2024-03-05T12:07:09.123456+00:00"},
        {"%Y-%m-%d %H:%M:%S %z", "2024-03-05 14:07:09 -0130", "2024-03-05T15:37:09+00:00"},
        {"%Y-%m-%d %H:%M %z", "2024-03-05 14:07 Z", "2024-03-05T14:07:00+00:00"},
        {"%d/%m/%Y %I:%M %p %:z", "05/03/2024 02:07 pm +00:00", "2024-03-05T14:07:00+00:00"},
        {"%Y-%m-%dT%H:%M:%S%.f%:z", "2024-03-05T14:07:09+00:00", "2024-03-05T14:07:09+00:00"},
        {"%s", "1709647629", "2024-03-05T14:07:09+00:00"},
        {"%Y-%m-%d %H:%M:%S%z", "2024-03-05 23:59:60+00:00", "2024-03-05T23:59:60+00:00"},
    };
    for (const auto& r : ins) {
        auto got = DateTime::from_str(r.text, r.fmt);
        ASSERT_TRUE(got.ok()) << r.fmt << ": " << got.error().to_string();
        EXPECT_EQ(got->to_string(), r.utc) << r.fmt;
    }
    struct Bad { const char* fmt; const char* text; const char* reason; };
    const Bad bads[] = {
        {"%Y-%m-%d %H:%M:%S", "2024-03-05 14:07:09", "input is not enough for unique date and time"},
        {"%Y-%m-%d %z", "2024-03-05 +00:00", "input is not enough for unique date and time"},
        {"%Y-%m-%d %I:%M %z", "2024-03-05 02:07 +00:00", "input is not enough for unique date and time"},
        {"%Y-%m-%d %H:%M %p %z", "2024-03-05 14:07 AM +00:00", "no possible date and time matching input"},
        {"%Y-%m-%d %H:%M:%S%:z", "2024-03-05 14:07:09+0000", "input contains invalid characters"},
        {"%Y-%m-%d %H:%M:%S%Z", "2024-03-05 14:07:09UTC", "bad or unsupported format string"},
        {"%Y-%m-%d %H:%M:%S%", "2024-03-05 14:07:09", "bad or unsupported format string"},
    };
    for (const auto& r : bads) {
        auto got = DateTime::from_str(r.text, r.fmt);
        ASSERT_FALSE(got.ok()) << r.fmt;
        // detail() is the bare reason, without the "Date parsing error: " prefix that to_string()
        // puts in front.
        EXPECT_EQ(got.error().detail(), r.reason) << r.fmt;
    }
}

TEST(DateTime, OrdersByInstantAndKeysMaps) {
    const auto a = *DateTime::from_rfc3339("2024-03-15T10:30:00Z");
    const auto b = *DateTime::from_rfc3339("2024-03-15T10:30:00.000000001Z");
    const auto c = *DateTime::from_rfc3339("2024-03-15T12:29:59+02:00");  // earlier than a
    const auto leap = *DateTime::from_rfc3339("2016-12-31T23:59:60Z");
    const auto after_leap = *DateTime::from_rfc3339("2017-01-01T00:00:00Z");
    // Together with the two values above, this brackets the leap second: 59.999 s, then 59 s plus
    // 1000000000 ns, then midnight. It must sort strictly between its neighbours and not equal the
    // following midnight.
    const auto before_leap = *DateTime::from_rfc3339("2016-12-31T23:59:59.999Z");
    EXPECT_LT(a, b);
    EXPECT_LT(c, a);
    EXPECT_LT(before_leap, leap);
    EXPECT_LT(leap, after_leap);
    // Equality compares instants, so 11:30 at +01:00 equals 10:30Z; the written offset plays no
    // part.
    EXPECT_EQ(a, *DateTime::from_rfc3339("2024-03-15T11:30:00+01:00"));
    // Entries are given out of order and their values are the expected ranks, so iteration must
    // yield 0, 1, 2. Keys a and b differ by one nanosecond and must still stay separate entries.
    std::map<DateTime, int> m{{b, 2}, {a, 1}, {c, 0}};
    int expected = 0;
    for (const auto& [k, v] : m) EXPECT_EQ(v, expected++);
    // A default-constructed value is the Unix epoch.
    EXPECT_EQ(DateTime().to_string(), "1970-01-01T00:00:00+00:00");
}
