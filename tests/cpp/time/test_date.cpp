/*
 * Pins down the behaviour of Date: construction, day numbers, calendar arithmetic, weekday lookup,
 * parsing and printing. Most tests walk a local table of inputs and literal results and stream the
 * row into the failure message, while the round-trip tests play conversions off against their
 * inverses. Expected dates come from d() or Date::ymd, which return a plain Date; the checked
 * functions return a Result that is tested with ok() before its value or error is read in the
 * table loops. The limits recur throughout: -262143-01-01 is both the null date and the lowest
 * value, and 262142-12-31 is the highest. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unordered_set>

#include "time/date.hpp"
#include "time/period.hpp"
#include "utils/format.hpp"
#include "time/support.hpp"

using marivel::time::date::Date;
using marivel::time::enums::TimeUnit;
using marivel::time::enums::Weekday;
using marivel::time::period::Period;
using marivel::Result;

namespace {
using time_support::d;
}  // namespace

// Checks both sides of each limit: month, day, leap day and the first and last supported years.
// The error text shows the numbers as given, without padding, as in 2023-2-29.
TEST(Date, ConstructionChecksTheTriple) {
    // The message is read only for rows that must fail; valid rows leave it empty.
    struct Row { int y; unsigned m, d; bool ok; const char* message; };
    // The pair 1900 and 2000 separates the century rule from the plain rule of four: 1900 is
    // divisible by 100 but not by 400, so it has no 29 February, while 2000 has one.
    const Row rows[] = {
        {2024, 2, 29, true, ""},
        {2023, 2, 29, false, "Invalid value error: Invalid date: 2023-2-29"},
        {1900, 2, 29, false, "Invalid value error: Invalid date: 1900-2-29"},
        {2000, 2, 29, true, ""},
        {2024, 13, 1, false, "Invalid value error: Invalid date: 2024-13-1"},
        {2024, 0, 1, false, "Invalid value error: Invalid date: 2024-0-1"},
        {2024, 4, 31, false, "Invalid value error: Invalid date: 2024-4-31"},
        {2024, 1, 0, false, "Invalid value error: Invalid date: 2024-1-0"},
        {-262143, 1, 1, true, ""},
        {262142, 12, 31, true, ""},
        {-262144, 12, 31, false, "Invalid value error: Invalid date: -262144-12-31"},
        {262143, 1, 1, false, "Invalid value error: Invalid date: 262143-1-1"},
    };
    for (const auto& r : rows) {
        auto got = Date::from_ymd(r.y, r.m, r.d);
        // Must stop the test on a mismatch, since the branches below read the value or the error
        // according to r.ok.
        ASSERT_EQ(got.ok(), r.ok) << r.y << "-" << r.m << "-" << r.d;
        if (r.ok) {
            EXPECT_EQ(got->year(), r.y);
            EXPECT_EQ(got->month(), r.m);
            EXPECT_EQ(got->day(), r.d);
        } else {
            EXPECT_EQ(got.error().to_string(), r.message);
        }
    }
}

// The null date is no separate state: it equals the lowest date, prints and parses like other
// dates, and sorts before them. Code that uses null to mean "no date" therefore cannot tell it
// from a real -262143-01-01.
TEST(Date, NullDateIsTheFirstDayAndAnOrdinaryValue) {
    const Date null;
    EXPECT_TRUE(null.is_null());
    EXPECT_EQ(null, Date::ymd(-262143, 1, 1));
    EXPECT_EQ(null.to_string(), "-262143-01-01");
    EXPECT_EQ(*Date::from_str("-262143-01-01"), null);
    EXPECT_LT(null, Date::ymd(-262143, 1, 2));
    EXPECT_LT(null, Date::ymd(1970, 1, 1));
    EXPECT_FALSE(Date::ymd(1970, 1, 1).is_null());
    EXPECT_EQ(Date::max().to_string(), "+262142-12-31");
}

// Day numbers count from 1970-01-01 as zero and turn negative before it. The weekday must keep
// stepping back there: 0 is Thursday, so -1 is Wednesday.
TEST(Date, SerialWeekdayAndDayOfYear) {
    struct Row { Date date; int serial; Weekday wd; unsigned doy; };
    // Worked row: 2024-03-20 is day 31 + 29 + 20 = 80 of its year, and 1 January 2024 has serial
    // 19723, so the serial is 19723 + 79 = 19802. Year 0 exists and is a leap year, which makes
    // 0000-03-01 day 31 + 29 + 1 = 61.
    const Row rows[] = {
        {d(1970, 1, 1), 0, Weekday::Thursday, 1},
        {d(1969, 12, 31), -1, Weekday::Wednesday, 365},
        {d(2024, 3, 20), 19802, Weekday::Wednesday, 80},
        {d(2024, 12, 31), 20088, Weekday::Tuesday, 366},
        {d(2023, 3, 1), 19417, Weekday::Wednesday, 60},
        {d(2000, 2, 29), 11016, Weekday::Tuesday, 60},
        {d(1600, 1, 1), -135140, Weekday::Saturday, 1},
        {d(0, 3, 1), -719468, Weekday::Wednesday, 61},
        {d(-1, 12, 31), -719529, Weekday::Friday, 365},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.date.serial(), r.serial) << r.date;
        EXPECT_EQ(r.date.weekday(), r.wd) << r.date;
        EXPECT_EQ(r.date.day_of_year(), r.doy) << r.date;
        // The inverse conversion has to give back the same date, negative serials included.
        EXPECT_EQ(*Date::from_serial(r.serial), r.date);
    }
}

TEST(Date, CivilRoundTripAcrossTheWholeRange) {
    // Every 997th day from the first to the last: day number, fields and text must agree both ways.
    std::int64_t previous = Date::kMinSerial - 1;
    // The stride is a prime that divides neither a week nor the 146097 days of the 400-year
    // calendar cycle, so the samples drift through weekdays, months and leap years instead of
    // hitting the same positions.
    for (std::int64_t s = Date::kMinSerial; s <= Date::kMaxSerial; s += 997) {
        const Date x = *Date::from_serial(s);
        const auto f = x.ymd();
        // Rebuilding from the fields catches a day number that splits into a wrong year, month or
        // day, even where the text conversion would make the same mistake in both directions.
        EXPECT_EQ(Date::ymd(f.year, f.month, f.day).serial(), s);
        EXPECT_EQ(*Date::from_str(x.to_string()), x);
        EXPECT_GT(s, previous);
        previous = s;
    }
}

// Covers the Gregorian leap rule on both sides of year 0, where it applies to negative years
// unchanged: -4 and -400 are leap years, -100 is not.
TEST(Date, LeapYearsAndMonthLengths) {
    struct Row { int y; unsigned m; unsigned days; bool leap; };
    // The leap flag belongs to the year and not to the month, so the 2024 rows for April and
    // December expect true as well.
    const Row rows[] = {{1900, 2, 28, false}, {2000, 2, 29, true},  {2024, 2, 29, true},  {2023, 2, 28, false},
                        {2024, 4, 30, true},  {2023, 1, 31, false}, {2100, 2, 28, false}, {0, 2, 29, true},
                        {-4, 2, 29, true},    {-100, 2, 28, false}, {-400, 2, 29, true},  {2024, 12, 31, true}};
    for (const auto& r : rows) {
        EXPECT_EQ(Date::days_in_month(r.y, r.m), r.days) << r.y << "-" << r.m;
        // The member form must agree with the static one above for the month its date lies in.
        EXPECT_EQ(Date::ymd(r.y, r.m, 1).days_in_month(), r.days);
        EXPECT_EQ(Date::is_leap_year(r.y), r.leap) << r.y;
    }
    EXPECT_EQ(d(2024, 2, 10).end_of_month(), d(2024, 2, 29));
    EXPECT_EQ(d(2023, 2, 10).end_of_month(), d(2023, 2, 28));
    // The month after this one would begin on 262143-01-01, which is not a valid date, so the end
    // of the month has to be reached without leaving the range.
    EXPECT_EQ(d(262142, 12, 5).end_of_month(), Date::max());
}

// Months and years move the month first and then cut the day down to that month's length, while
// days and weeks are plain day counts.
TEST(Date, AdvanceClampsToTheEndOfShorterMonths) {
    struct Row { Date from; int n; TimeUnit unit; Date to; };
    // Clamping applies only when the day does not exist: 31 January 2024 plus one month becomes 29
    // February. A month end is not sticky, so 29 February plus one month is 29 March and not the
    // 31st. Counting back 13 months from January 2024 crosses two year boundaries into December
    // 2022, and 52 weeks are 364 days, which lead from 1 January 2024 to 30 December.
    const Row rows[] = {
        {d(2024, 1, 31), 1, TimeUnit::Months, d(2024, 2, 29)},
        {d(2023, 1, 31), 1, TimeUnit::Months, d(2023, 2, 28)},
        {d(2024, 2, 29), 1, TimeUnit::Years, d(2025, 2, 28)},
        {d(2024, 2, 29), 4, TimeUnit::Years, d(2028, 2, 29)},
        {d(2024, 2, 29), -12, TimeUnit::Months, d(2023, 2, 28)},
        {d(2024, 2, 29), 1, TimeUnit::Months, d(2024, 3, 29)},
        {d(2024, 3, 31), -1, TimeUnit::Months, d(2024, 2, 29)},
        {d(2024, 10, 31), 2, TimeUnit::Months, d(2024, 12, 31)},
        {d(2024, 11, 30), 3, TimeUnit::Months, d(2025, 2, 28)},
        {d(2024, 1, 15), -13, TimeUnit::Months, d(2022, 12, 15)},
        {d(2024, 3, 1), -1, TimeUnit::Days, d(2024, 2, 29)},
        {d(2024, 3, 1), -1, TimeUnit::Weeks, d(2024, 2, 23)},
        {d(2023, 12, 31), 1, TimeUnit::Days, d(2024, 1, 1)},
        {d(2024, 1, 1), 52, TimeUnit::Weeks, d(2024, 12, 30)},
        {d(2024, 5, 17), 0, TimeUnit::Months, d(2024, 5, 17)},
        {d(2024, 5, 17), 0, TimeUnit::Days, d(2024, 5, 17)},
        {d(1, 1, 1), -1, TimeUnit::Days, d(0, 12, 31)},
        {d(0, 1, 31), -1, TimeUnit::Months, d(-1, 12, 31)},
    };
    for (const auto& r : rows) {
        auto got = r.from.advance(r.n, r.unit);
        ASSERT_TRUE(got.ok()) << r.from << " " << r.n;
        // The unit is cast to int so that it can be streamed into the message.
        EXPECT_EQ(*got, r.to) << r.from << " by " << r.n << " " << static_cast<int>(r.unit);
    }
}

// Two refusals with different texts but the same error code: a null start, and a result outside
// the range. Landing on the null date counts as outside, because the caller could not tell it from
// an empty result.
TEST(Date, AdvanceRefusesTheNullDateAndLeavingTheRange) {
    const char* empty = "Invalid value error: Cannot advance an empty date; supply a valid anchor date";
    const char* outside = "Invalid value error: Date advancement is outside the supported date range";
    struct Row { Date from; int n; TimeUnit unit; const char* message; };
    // Null is refused even for a count of 0, so the start is checked before the count can make the
    // step a no-op. The INT32 rows guard the arithmetic: INT32_MAX weeks are about 15 billion
    // days, which do not fit in 32 bits and must be reported instead of wrapping round to a
    // plausible date.
    const Row rows[] = {
        {Date(), 0, TimeUnit::Days, empty},
        {Date(), 5, TimeUnit::Years, empty},
        {d(-262143, 1, 2), -1, TimeUnit::Days, outside},  // would be the null date itself
        {d(-262143, 2, 1), -1, TimeUnit::Months, outside},
        {d(262142, 12, 31), 1, TimeUnit::Days, outside},
        {d(262142, 12, 25), 1, TimeUnit::Weeks, outside},
        {d(2024, 1, 1), 1000000, TimeUnit::Years, outside},
        {d(2024, 1, 1), INT32_MAX, TimeUnit::Years, outside},
        {d(2024, 1, 1), INT32_MIN, TimeUnit::Years, outside},
        {d(2024, 1, 1), INT32_MIN, TimeUnit::Months, outside},
        {d(2024, 1, 1), INT32_MAX, TimeUnit::Weeks, outside},
        {d(2024, 1, 1), INT32_MIN, TimeUnit::Days, outside},
    };
    for (const auto& r : rows) {
        auto got = r.from.advance(r.n, r.unit);
        ASSERT_FALSE(got.ok()) << r.from << " " << r.n;
        EXPECT_EQ(got.error().to_string(), r.message);
        EXPECT_EQ(got.error().kind().code, "invalid_value");
    }
    // Counterparts to the failures above: steps that stop just short of the null date, stay in the
    // last year, or land exactly on the last day are accepted.
    EXPECT_EQ(*d(-262143, 1, 3).advance(-1, TimeUnit::Days), d(-262143, 1, 2));
    EXPECT_EQ(*d(262142, 11, 30).advance(1, TimeUnit::Months), d(262142, 12, 30));
    EXPECT_EQ(*d(262142, 11, 30).advance(31, TimeUnit::Days), Date::max());
}

// Unlike advance, these functions accept the null date as a start and as a result; only leaving
// the range is an error.
TEST(Date, CheckedStepsTreatNullAsAnAnchorAndRejectHugeCounts) {
    const char* outside = "Invalid value error: Date advancement is outside the supported date range";
    EXPECT_EQ(*Date().checked_add_days(1), d(-262143, 1, 2));
    EXPECT_EQ(*d(-262143, 1, 2).checked_add_days(-1), Date());
    // The counts are chosen to break careless arithmetic. INT64_MAX / 6 years overflows 64 bits
    // once multiplied by 12 months, and subtracting a period of INT32_MIN cannot be done by
    // negating it in 32 bits, as +2147483648 does not fit. The 300000 years overflow nothing but
    // end in year 302024, past the last one.
    const Result<Date> fails[] = {
        d(2024, 1, 1).checked_add_days(INT64_MAX),
        d(2024, 1, 1).checked_add_days(INT64_MIN),
        d(2024, 1, 1).checked_add_months(INT64_MAX),
        d(2024, 1, 1).checked_add_months(INT64_MIN),
        d(2024, 1, 1).checked_add_years(INT64_MAX / 6),
        d(2024, 1, 1).checked_add_years(INT64_MIN),
        d(2024, 1, 1).checked_add_years(300000),
        Date().checked_add_days(-1),
        Date::max().checked_add_days(1),
        d(2024, 1, 1).checked_add_period(Period(INT32_MAX, TimeUnit::Years)),
        d(2024, 1, 1).checked_sub_period(Period(INT32_MIN, TimeUnit::Years)),
        d(2024, 1, 1).checked_sub_period(Period(INT32_MIN, TimeUnit::Days)),
    };
    for (const auto& r : fails) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), outside);
    }
    // Month steps clamp in both directions here too, and going back 2024 years lands in year 0.
    EXPECT_EQ(*d(2024, 1, 31).checked_add_period(Period(1, TimeUnit::Months)), d(2024, 2, 29));
    EXPECT_EQ(*d(2024, 3, 31).checked_sub_period(Period(1, TimeUnit::Months)), d(2024, 2, 29));
    EXPECT_EQ(*d(2024, 1, 1).checked_add_years(-2024), d(0, 1, 1));
}

// The operators return plain values where the checked functions return a Result, so the steps used
// here stay within the range.
TEST(Date, OperatorsAndDifferences) {
    // The difference is signed, left minus right, and spans the leap day: 28 February to 1 March
    // 2024 is two days.
    EXPECT_EQ(d(2024, 3, 1) - d(2024, 2, 28), 2);
    EXPECT_EQ(d(2024, 2, 28) - d(2024, 3, 1), -2);
    EXPECT_EQ(Date::max() - Date::min(), static_cast<std::int64_t>(Date::kMaxSerial) - Date::kMinSerial);
    EXPECT_EQ(d(2024, 2, 28) + 2, d(2024, 3, 1));
    EXPECT_EQ(d(2024, 3, 1) - 2, d(2024, 2, 28));
    EXPECT_EQ(d(2024, 1, 31) + Period(1, TimeUnit::Months), d(2024, 2, 29));
    EXPECT_EQ(d(2024, 3, 31) - Period(1, TimeUnit::Months), d(2024, 2, 29));
    EXPECT_EQ(d(2024, 1, 1) + Period(2, TimeUnit::Weeks), d(2024, 1, 15));
    EXPECT_EQ(d(2024, 1, 1).add_period(Period(-1, TimeUnit::Years)), d(2023, 1, 1));
    Date x = d(2024, 12, 30);
    // The compound steps build on one another, so their order matters. Adding two months to 30
    // December 2024 clamps to 28 February 2025, and going back a year gives 28 February 2024, not
    // the 29th, because the original day is not remembered.
    x += 3;
    EXPECT_EQ(x, d(2025, 1, 2));
    x -= 3;
    EXPECT_EQ(x, d(2024, 12, 30));
    x += Period(2, TimeUnit::Months);
    EXPECT_EQ(x, d(2025, 2, 28));
    x -= Period(1, TimeUnit::Years);
    EXPECT_EQ(x, d(2024, 2, 28));
    EXPECT_LT(d(2024, 2, 28), d(2024, 2, 29));
    EXPECT_GT(d(2025, 1, 1), d(2024, 12, 31));
    EXPECT_NE(d(2024, 1, 1), d(2024, 1, 2));
}

// Padded and unpadded spellings parse to the same date and must share a hash, so three insertions
// leave two entries.
TEST(Date, HashesEqualDatesEqually) {
    std::unordered_set<Date> seen{d(2024, 3, 15), *Date::from_str("2024-3-15"), d(2024, 3, 16)};
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen.count(*Date::from_str("2024-03-16")));
}

// The arguments run count, weekday, month, year, the reverse of the year-first order used by d().
TEST(Date, NthWeekday) {
    struct Row { int n; Weekday w; unsigned m; int y; Date expected; };
    // Worked row: 1 March 2024 is a Friday, so the first Friday is the 1st itself and the first
    // Thursday only the 7th. The first Wednesday is the 6th, which puts the third on 6 + 14 = 20.
    const Row rows[] = {
        {3, Weekday::Wednesday, 3, 2024, d(2024, 3, 20)},
        {1, Weekday::Friday, 3, 2024, d(2024, 3, 1)},
        {3, Weekday::Wednesday, 6, 2024, d(2024, 6, 19)},
        {1, Weekday::Thursday, 3, 2024, d(2024, 3, 7)},
        {5, Weekday::Sunday, 3, 2024, d(2024, 3, 31)},
        {4, Weekday::Thursday, 11, 2024, d(2024, 11, 28)},
        {1, Weekday::Saturday, 6, 2024, d(2024, 6, 1)},
        {1, Weekday::Sunday, 6, 2024, d(2024, 6, 2)},
    };
    for (const auto& r : rows) EXPECT_EQ(Date::nth_weekday(r.n, r.w, r.m, r.y), r.expected) << r.expected;
}

// The checked form tells two failures apart: a month or year that does not exist, reported as the
// first day of that month, and a month that lacks the requested weekday.
TEST(Date, CheckedNthWeekdayReportsDaysThatDoNotExist) {
    EXPECT_EQ(*Date::checked_nth_weekday(5, Weekday::Sunday, 3, 2024), d(2024, 3, 31));
    // The last supported month must work, although no valid month follows it.
    EXPECT_EQ(*Date::checked_nth_weekday(3, Weekday::Wednesday, 12, 262142), d(262142, 12, 19));
    struct Row { int n; Weekday w; unsigned m; int y; const char* message; };
    // February 2024 has Fridays on the 2nd, 9th, 16th and 23rd, so a fifth is refused rather than
    // spilling into March. Counts below 1 are refused too, and the INT32 limits must come back
    // unchanged in the message instead of overflowing when turned into days.
    const Row rows[] = {
        {5, Weekday::Friday, 2, 2024, "Invalid value error: No weekday number 5 in 2024-2"},
        {0, Weekday::Friday, 3, 2024, "Invalid value error: No weekday number 0 in 2024-3"},
        {-1, Weekday::Monday, 3, 2024, "Invalid value error: No weekday number -1 in 2024-3"},
        {INT32_MAX, Weekday::Monday, 3, 2024, "Invalid value error: No weekday number 2147483647 in 2024-3"},
        {INT32_MIN, Weekday::Monday, 3, 2024, "Invalid value error: No weekday number -2147483648 in 2024-3"},
        {1, Weekday::Monday, 13, 2024, "Invalid value error: Invalid date: 2024-13-1"},
        {1, Weekday::Monday, 0, 2024, "Invalid value error: Invalid date: 2024-0-1"},
        {1, Weekday::Monday, 1, 262143, "Invalid value error: Invalid date: 262143-1-1"},
    };
    for (const auto& r : rows) {
        const auto got = Date::checked_nth_weekday(r.n, r.w, r.m, r.y);
        ASSERT_FALSE(got.ok()) << r.message;
        EXPECT_EQ(got.error().to_string(), r.message);
    }
}

// Negative counts move forward, and like checked_add_days this may land on the null date.
TEST(Date, CheckedSubDaysCoversEveryCount) {
    const char* outside = "Invalid value error: Date advancement is outside the supported date range";
    EXPECT_EQ(*d(2024, 3, 1).checked_sub_days(1), d(2024, 2, 29));
    EXPECT_EQ(*d(2024, 3, 1).checked_sub_days(-1), d(2024, 3, 2));
    EXPECT_EQ(*d(-262143, 1, 2).checked_sub_days(1), Date());
    // INT64_MIN has no positive counterpart in 64 bits, so the subtraction cannot simply negate
    // the count and add it. Its neighbour and INT64_MAX can be negated but still leave the range.
    for (std::int64_t n : {INT64_MIN, INT64_MIN + 1, INT64_MAX}) {
        const auto got = d(2024, 3, 1).checked_sub_days(n);
        ASSERT_FALSE(got.ok()) << n;
        EXPECT_EQ(got.error().to_string(), outside);
    }
}

// Lists what is accepted beyond the padded form: short fields, signed years and blanks before a
// number.
TEST(Date, ParsesTheLibraryFormat) {
    struct Row { const char* text; Date expected; };
    // Two-digit years are taken literally, so "24-03-05" is the year 24 and not 2024. A sign
    // allows more than four year digits, as in "+12345-01-01"; the same text without the sign is
    // rejected in the failure table further down.
    const Row rows[] = {
        {"2024-03-05", d(2024, 3, 5)},
        {"2024-3-5", d(2024, 3, 5)},
        {"24-03-05", d(24, 3, 5)},
        {"0024-03-05", d(24, 3, 5)},
        {"+12345-01-01", d(12345, 1, 1)},
        {"-0001-12-31", d(-1, 12, 31)},
        {"-262143-01-01", Date()},
        {"+262142-12-31", Date::max()},
        {"  2024- 3- 5", d(2024, 3, 5)},
        {"2024-02-29", d(2024, 2, 29)},
        {"0-1-1", d(0, 1, 1)},
    };
    for (const auto& r : rows) {
        auto got = Date::from_str(r.text);
        ASSERT_TRUE(got.ok()) << r.text << ": " << got.error().to_string();
        EXPECT_EQ(*got, r.expected) << r.text;
    }
}

// Runs 8 * 14 * 33 = 3696 texts through both routes. Months 0 and 13 and days 0 and 32 are
// included on purpose, so that rejected input is compared as well as valid dates.
TEST(Date, FourTwoTwoDigitTextsReadAsTheGeneralParserReadsThem) {
    // A leading blank sends the same text through the general parser: results and errors must agree.
    for (int y : {0, 1, 24, 1900, 2000, 2023, 2024, 9999})
        for (int m = 0; m <= 13; ++m)
            for (int dd = 0; dd <= 32; ++dd) {
                // The padded text takes ten characters plus the terminator, as no year in the list
                // has more than four digits.
                char text[16];
                std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, dd);
                auto fast = Date::from_str(text);
                auto general = Date::from_str(std::string(" ") + text);
                ASSERT_EQ(fast.ok(), general.ok()) << text;
                if (fast.ok()) EXPECT_EQ(*fast, *general) << text;
                else EXPECT_EQ(fast.error().to_string(), general.error().to_string()) << text;
            }
}

// Parsing runs from left to right and reports where it first gets stuck, so the reason depends on
// position as well as content.
TEST(Date, ParseFailuresNameTheFirstProblem) {
    struct Row { const char* text; const char* reason; };
    // An unsigned year stops after four digits, so "12345-01-01" has a 5 where the dash belongs
    // and counts as invalid characters. A day stops after two, so "2024-03-051" leaves a 1 as
    // trailing input. Blanks are skipped before a number but not at the end. A year with too many
    // digits for an integer is out of range, not malformed.
    const Row rows[] = {
        {"", "premature end of input"},
        {"2024-03", "premature end of input"},
        {"2024-03-", "premature end of input"},
        {"2024", "premature end of input"},
        {"-", "premature end of input"},
        {"2024-03-05 ", "trailing input"},
        {"2024-03-051", "trailing input"},
        {"2024-03-05T00:00", "trailing input"},
        {"2024/03/05", "input contains invalid characters"},
        {"12345-01-01", "input contains invalid characters"},
        {"abcd-01-01", "input contains invalid characters"},
        {"2024-x3-05", "input contains invalid characters"},
        {"2024-02-30", "input is out of range"},
        {"2023-02-29", "input is out of range"},
        {"2024-13-01", "input is out of range"},
        {"2024-00-01", "input is out of range"},
        {"2024-01-32", "input is out of range"},
        {"2024-01-00", "input is out of range"},
        {"-262144-12-31", "input is out of range"},
        {"+262143-01-01", "input is out of range"},
        {"+99999999999999999999999-01-01", "input is out of range"},
    };
    for (const auto& r : rows) {
        auto got = Date::from_str(r.text);
        ASSERT_FALSE(got.ok()) << r.text;
        EXPECT_EQ(got.error().to_string(), std::string("Date parsing error: ") + r.reason) << "'" << r.text << "'";
        EXPECT_EQ(got.error().kind().code, "date_parsing");
    }
}

// Years 0 to 9999 print as four digits without a sign; others carry one, and short negative years
// are still padded, as in -0001. The plus is needed for reading back: without it, 10000-01-01
// would fail after four year digits.
TEST(Date, PrintsYearsOutsideFourDigitsWithASign) {
    struct Row { Date date; const char* text; };
    const Row rows[] = {
        {d(2024, 3, 5), "2024-03-05"}, {d(24, 3, 5), "0024-03-05"},     {d(0, 1, 1), "0000-01-01"},
        {d(9999, 12, 31), "9999-12-31"}, {d(10000, 1, 1), "+10000-01-01"}, {d(-1, 12, 31), "-0001-12-31"},
        {d(-12345, 6, 7), "-12345-06-07"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.date.to_string(), r.text);
        // The formatting hook must give the same text as to_string.
        EXPECT_EQ(marivel::format("on {}", r.date), std::string("on ") + r.text);
        EXPECT_EQ(*Date::from_str(r.text), r.date);
    }
}

// Tries explicit format strings for writing, then for reading, then for input that must be
// refused.
TEST(Date, OtherFormats) {
    struct Row { const char* fmt; const char* text; };
    // For 5 March 2024, %j is 31 + 29 + 5 = 65, padded to 065; %e pads the day with a blank, and
    // %% writes a single percent sign.
    const Row rows[] = {
        {"%d/%m/%Y", "05/03/2024"},
        {"%Y%m%d", "20240305"},
        {"%e %b %Y", " 5 Mar 2024"},
        {"%A %d %B %Y", "Tuesday 05 March 2024"},
        {"%a %F", "Tue 2024-03-05"},
        {"%Y-%j", "2024-065"},
        {"%D", "03/05/24"},
        {"%u %w %C %y", "2 2 20 24"},
        {"100%% %Y", "100% 2024"},
    };
    for (const auto& r : rows) EXPECT_EQ(d(2024, 3, 5).to_str(r.fmt), r.text) << r.fmt;
    struct In { const char* fmt; const char* text; Date expected; };
    // Month names are read without regard to case. Two-digit years are split between centuries, so
    // 24 becomes 2024 and 69 becomes 1969, unless %C supplies the century. %s counts seconds from
    // 1970, so 86400 is the second day, and a time read by %H:%M does not affect the date.
    const In ins[] = {
        {"%d/%m/%Y", "05/03/2024", d(2024, 3, 5)},
        {"%Y%m%d", "20240305", d(2024, 3, 5)},
        {"%d %b %Y", "5 mar 2024", d(2024, 3, 5)},
        {"%d %B %Y", "5 MARCH 2024", d(2024, 3, 5)},
        {"%A %d %B %Y", "Tuesday 05 March 2024", d(2024, 3, 5)},
        {"%Y-%j", "2024-366", d(2024, 12, 31)},
        {"%D", "03/05/24", d(2024, 3, 5)},
        {"%D", "03/05/69", d(1969, 3, 5)},
        {"%C%y-%m-%d", "1905-03-05", d(1905, 3, 5)},
        {"%s", "86400", d(1970, 1, 2)},
        {"%Y-%m-%d %H:%M", "2024-03-05 10:30", d(2024, 3, 5)},
    };
    for (const auto& r : ins) {
        auto got = Date::from_str(r.text, r.fmt);
        ASSERT_TRUE(got.ok()) << r.fmt << " " << r.text << ": " << got.error().to_string();
        EXPECT_EQ(*got, r.expected) << r.fmt << " " << r.text;
    }
    struct Bad { const char* fmt; const char* text; const char* reason; };
    // Fields that repeat or imply one another must agree: 5 March 2024 is a Tuesday, so "Monday"
    // is refused, and day 065 is 5 March, which contradicts 03-06. Too few fields and an unknown
    // or cut-off specifier have reasons of their own. Day 366 of 2023 is out of range, as that
    // year has 365 days.
    const Bad bads[] = {
        {"%A %Y-%m-%d", "Monday 2024-03-05", "no possible date and time matching input"},
        {"%Y-%m-%d %Y", "2024-03-05 2025", "no possible date and time matching input"},
        {"%Y-%j %m-%d", "2024-065 03-06", "no possible date and time matching input"},
        {"%Y-%m", "2024-03", "input is not enough for unique date and time"},
        {"%m-%d", "03-05", "input is not enough for unique date and time"},
        {"%Y-%m-%", "2024-03-05", "bad or unsupported format string"},
        {"%Y-%m-%Q", "2024-03-05", "bad or unsupported format string"},
        {"%Y-%j", "2023-366", "input is out of range"},
        {"%d %b %Y", "5 Mbr 2024", "input contains invalid characters"},
    };
    for (const auto& r : bads) {
        auto got = Date::from_str(r.text, r.fmt);
        ASSERT_FALSE(got.ok()) << r.fmt;
        // Compares detail(), which holds the bare reason without the "Date parsing error: " prefix
        // that to_string() adds.
        EXPECT_EQ(got.error().detail(), r.reason) << r.fmt << " " << r.text;
    }
    // Time conversions mean nothing for a date and are written as they are.
    EXPECT_EQ(d(2024, 3, 5).to_str("%Y %H:%M %Q"), "2024 %H:%M %Q");
}
