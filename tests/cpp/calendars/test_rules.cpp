// Holiday records, Easter and the embedded date tables.
#include "helpers.hpp"
#include "time/calendars/tables.hpp"

using namespace calendars_test;
using marivel::time::calendars::traits::easter_monday;
using marivel::time::calendars::traits::Holiday;
using marivel::time::calendars::traits::WeekendShift;
using marivel::time::enums::Weekday;

TEST(Easter, KnownYears) {
    struct Row { int year; unsigned day_of_year; };
    // Results are 1-based days of the year, so a leap day counts: 2024 gives 31 + 29 + 31 + 1 =
    // 92, 1 April. 1818 gives 82, 23 March, the early end of the window.
    const Row rows[] = {{2024, 92}, {2000, 115}, {2008, 84}, {1, 92}, {9999, 88}, {2025, 111}, {1818, 82}};
    for (const auto& r : rows) EXPECT_EQ(easter_monday(r.year), r.day_of_year) << r.year;
}

// Every year a date can hold gets a Gregorian answer: a Monday between 23 March and 26 April, never a
// crash. Truncating division would push negative years outside that window.
TEST(Easter, AnyRepresentableYearIsAMondayInItsWindow) {
    const int years[] = {-262143, -100000, -4001, -400, -101, -1, 0, 10000, 99999, 262142};
    for (int y = -2000; y <= 0; ++y) {
        // Day 1 is 1 January itself, hence the minus one before adding.
        const Date monday = Date::ymd(y, 1, 1) + (easter_monday(y) - 1);
        // The dense loop asserts, so a broken rule stops at its first bad year instead of
        // reporting up to 2,001; the short list below expects, so each bad year in it is shown.
        ASSERT_EQ(monday.weekday(), Weekday::Monday) << y;
        ASSERT_TRUE(monday >= Date::ymd(y, 3, 23) && monday <= Date::ymd(y, 4, 26)) << y;
    }
    for (int y : years) {
        const Date monday = Date::ymd(y, 1, 1) + (easter_monday(y) - 1);
        EXPECT_EQ(monday.weekday(), Weekday::Monday) << y;
        EXPECT_TRUE(monday >= Date::ymd(y, 3, 23) && monday <= Date::ymd(y, 4, 26)) << y;
    }
}

TEST(Easter, CalendarsAnswerForEveryYear) {
    // Easter-based calendars must not fail on dates far outside the years of modern markets.
    const char* names[] = {"TARGET", "UnitedStates(Sofr)", "Brazil(Settlement)", "Chile(SSE)", "Sweden",
                           "Canada(TSX)", "Australia(ASX)", "NewZealand(Auckland)", "UnitedKingdom(Settlement)"};
    const Date dates[] = {Date::ymd(-262143, 3, 30), Date::ymd(-5, 4, 2), Date::ymd(0, 4, 14),
                          Date::ymd(10000, 4, 17), Date::ymd(262142, 4, 10)};
    for (const char* n : names) {
        const Calendar c = cal(n);
        for (Date d : dates) {
            // Following only moves forward, and the latest date, 10 April, leaves months before
            // its year ends. The test asks that an answer exists and is a business day, not which
            // day it is.
            const Date adjusted = c.adjust(d, marivel::time::enums::BusinessDayConvention::Following);
            EXPECT_TRUE(c.is_business_day(adjusted)) << n << " " << d.to_string();
        }
    }
}

TEST(HolidayRecord, Contains) {
    struct Row {
        Holiday h;
        const char* date;
        bool in;
    };
    // The shifted Monday is added and the date itself stays a holiday: 1 January 2022, a Saturday,
    // matches along with Monday the 3rd, but Sunday the 2nd does not.
    const Holiday new_year = Holiday::fixed(1, 1, WeekendShift::MondayIfWeekend);
    // Two days keeps clear of a Monday taken by Christmas: 26 December 2021, a Sunday, moves to
    // Tuesday the 28th, and a Saturday in 2020 moves to Monday the 28th.
    const Holiday boxing = Holiday::fixed(12, 26, WeekendShift::TwoDaysLaterIfWeekend);
    // A Saturday is not moved here, so 27 December 2021 stays an ordinary day.
    const Holiday christmas_sun = Holiday::fixed(12, 25, WeekendShift::MondayIfSunday);
    const Holiday june_monday = Holiday::weekday_on_or_after(Weekday::Monday, 6, 1);
    // The seven-day search may leave the month: 26 January 2021 was a Tuesday, so the Monday found
    // is 1 February.
    const Holiday anniversary = Holiday::weekday_on_or_after(Weekday::Monday, 1, 26);
    // The offset counts from Easter Sunday, not from the Monday that easter_monday returns: 31
    // March 2024 less two days is 29 March.
    const Holiday good_friday = Holiday::easter_offset(-2);
    const Row rows[] = {
        {new_year, "2022-01-01", true},  {new_year, "2022-01-03", true},  {new_year, "2022-01-02", false},
        {new_year, "2023-01-02", true},  {new_year, "2024-01-02", false},
        {boxing, "2021-12-28", true},    {boxing, "2021-12-27", false},   {boxing, "2020-12-28", true},
        {boxing, "2024-12-26", true},    {boxing, "2024-12-28", false},
        {christmas_sun, "2021-12-25", true}, {christmas_sun, "2021-12-27", false},
        {christmas_sun, "2022-12-26", true},
        {june_monday, "2020-06-01", true}, {june_monday, "2020-06-08", false}, {june_monday, "2024-06-03", true},
        {anniversary, "2021-02-01", true}, {anniversary, "2021-01-25", false},
        {good_friday, "2024-03-29", true}, {good_friday, "2024-03-28", false}, {good_friday, "2023-04-07", true},
        // Observance never crosses into the next year: 31 December 2022 was a Saturday.
        {Holiday::fixed(12, 31, WeekendShift::MondayIfWeekend), "2023-01-02", false},
    };
    for (const auto& r : rows) EXPECT_EQ(r.h.contains(D(r.date)), r.in) << r.date;
}

TEST(DateTables, EmbeddedRowsAreFoundByDate) {
    namespace t = marivel::time::calendars::tables;
    // Rows are integers of the form year * 10000 + month * 100 + day.
    EXPECT_EQ(t::china_holidays().front(), 20040101);
    EXPECT_EQ(t::china_holidays().back(), 20261007);
    EXPECT_EQ(t::south_korea_holidays().back(), 20501226);
    EXPECT_EQ(t::new_zealand_matariki().front(), 20220624);
    EXPECT_TRUE(t::contains(t::south_africa_one_off_holidays(), 2024, 5, 29));
    EXPECT_FALSE(t::contains(t::south_africa_one_off_holidays(), 2024, 5, 30));
    // Years the row key cannot hold are not found rather than overflowing into another row.
    EXPECT_FALSE(t::contains(t::china_holidays(), 262142, 1, 1));
    // A row key for 1 January 262142 would be 2,621,420,101, above the signed 32-bit limit of
    // 2,147,483,647; this year passes the limit on the negative side.
    EXPECT_FALSE(t::contains(t::china_holidays(), -262143, 1, 1));
}

TEST(BrazilYearEnd, LastBusinessDayOfTheYearForAnyYear) {
    using marivel::time::calendars::brazil::Brazil;
    struct Row { unsigned day; unsigned month; int year; bool last; };
    // The last business day falls on the 31st, 30th or 29th as 31 December is a weekday, Saturday
    // or Sunday. A day that does not exist, 31 November, gets false, not an error. Weekdays repeat
    // every 400 years, so 2000000022 behaves like 2022, where the 30th was a Friday.
    const Row rows[] = {
        {31, 12, 2025, true},  {30, 12, 2022, true},  {29, 12, 2023, true},  {30, 12, 2025, false},
        {29, 12, 2022, false}, {31, 11, 2025, false}, {15, 12, 2025, false},
        // Years beyond the representable dates are answered too instead of stopping the process.
        {30, 12, 2147483647, false}, {29, 12, -2147483647 - 1, false}, {30, 12, 2000000022, true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(Brazil::is_last_business_day_of_year(r.day, r.month, r.year), r.last)
            << r.year << "-" << r.month << "-" << r.day;
}
