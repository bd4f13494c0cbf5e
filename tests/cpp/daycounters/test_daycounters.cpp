// Day counts and year fractions of every convention, signed, across month ends, February and leap years.
#include <gtest/gtest.h>

#include "date_literals.hpp"

#include <cstdio>
#include <string>

#include "time/calendar.hpp"
#include "time/daycounter.hpp"
#include "utils/serialization/json.hpp"

using marivel::time::date::Date;
using marivel::time::daycounter::day_count;
using marivel::time::daycounter::DayCounter;
using marivel::time::daycounter::kDayCounters;
using marivel::time::daycounter::parse_day_counter;
using marivel::time::daycounter::year_fraction;
using DC = DayCounter;

namespace {
using marivel::testing::D;
}  // namespace

// Checks the day count exactly and the fraction against a quotient written out by hand, so a row
// shows the numerator and the denominator its convention uses.
TEST(DayCounter, CountsAndFractions) {
    struct Row { DC dc; const char* start; const char* end; long days; double fraction; };
    // Thirty360 moves a start on the 31st to the 30th, and an end on the 31st only when the start
    // day is then 30, so direction matters: 15 January to 31 March is 60 + 16 = 76, but the way
    // back is -60 + 15 - 30 = -75. Thirty360US also moves the last day of February to the 30th: 15
    // January to 28 February 2023 is 30 + 30 - 15 = 45, while in 2024 the 28th is not the month
    // end and the count is 43.
    const Row rows[] = {
        {DC::Actual360, "2024-01-01", "2024-07-01", 182, 182.0 / 360.0},
        {DC::Actual360, "2024-07-01", "2024-01-01", -182, -182.0 / 360.0},
        {DC::Actual365, "2024-01-01", "2025-01-01", 366, 366.0 / 365.0},
        {DC::Actual365, "2023-02-28", "2023-03-01", 1, 1.0 / 365.0},
        {DC::Actual365, "2024-02-28", "2024-03-01", 2, 2.0 / 365.0},
        {DC::Thirty360, "2024-01-15", "2024-03-31", 76, 76.0 / 360.0},
        {DC::Thirty360, "2024-03-31", "2024-01-15", -75, -75.0 / 360.0},
        {DC::Thirty360, "2024-01-31", "2024-03-31", 60, 60.0 / 360.0},
        {DC::Thirty360, "2023-02-28", "2023-03-31", 33, 33.0 / 360.0},
        {DC::Thirty360, "2024-01-30", "2024-03-31", 60, 60.0 / 360.0},
        {DC::Thirty360, "2023-12-31", "2024-12-31", 360, 1.0},
        {DC::Thirty360US, "2023-02-28", "2023-03-31", 31, 31.0 / 360.0},
        {DC::Thirty360US, "2023-01-15", "2023-02-28", 45, 45.0 / 360.0},
        {DC::Thirty360US, "2024-01-15", "2024-02-28", 43, 43.0 / 360.0},
        {DC::Thirty360US, "2024-01-15", "2024-02-29", 45, 45.0 / 360.0},
        {DC::Thirty360US, "2024-02-29", "2024-03-31", 31, 31.0 / 360.0},
        {DC::Thirty360US, "2024-01-31", "2024-03-31", 60, 60.0 / 360.0},
        {DC::Thirty360US, "2024-03-31", "2024-02-29", -30, -30.0 / 360.0},
        {DC::ActualActual, "2023-07-01", "2024-07-01", 366, 184.0 / 365.0 + 182.0 / 366.0},
        {DC::ActualActual, "2020-12-31", "2023-01-01", 731, 1.0 / 366.0 + 1.0 + 1.0 + 0.0 / 365.0},
        {DC::ActualActual, "2024-01-01", "2024-12-31", 365, 365.0 / 366.0},
        {DC::ActualActual, "2024-07-01", "2023-07-01", -366, -(184.0 / 365.0 + 182.0 / 366.0)},
        {DC::ActualActual, "2023-01-01", "2020-12-31", -731, -(1.0 / 366.0 + 1.0 + 1.0 + 0.0 / 365.0)},
        {DC::ActualActual, "2023-03-01", "2023-03-31", 30, 30.0 / 365.0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(day_count(r.dc, D(r.start), D(r.end)), r.days) << name(r.dc) << " " << r.start << " " << r.end;
        // ActualActual splits the range at 1 January and divides each part by the length of its
        // own year, as in 184 / 365 + 182 / 366. Such sums can round differently from the expected
        // expression, so this comparison allows a few units in the last place.
        EXPECT_DOUBLE_EQ(year_fraction(r.dc, D(r.start), D(r.end)), r.fraction)
            << name(r.dc) << " " << r.start << " " << r.end;
    }
}

// Swapping the dates must flip the sign with no rounding difference at all, so the comparison is
// exact here, unlike the one in the table test.
TEST(DayCounter, ActualActualIsExactlyAntisymmetric) {
    const char* pairs[][2] = {{"2023-07-01", "2024-07-01"}, {"2020-12-31", "2023-01-01"}, {"1999-03-15", "2031-11-30"},
                              {"2024-02-29", "2024-12-31"}};
    for (const auto& p : pairs)
        EXPECT_EQ(year_fraction(DC::ActualActual, D(p[1]), D(p[0])), -year_fraction(DC::ActualActual, D(p[0]), D(p[1])));
}

TEST(DayCounter, EqualDatesAndTheExtremes) {
    for (DC dc : kDayCounters) {
        EXPECT_EQ(day_count(dc, D("2024-02-29"), D("2024-02-29")), 0) << name(dc);
        EXPECT_EQ(year_fraction(dc, D("2024-02-29"), D("2024-02-29")), 0.0) << name(dc);
    }
    // Every pair of representable dates gives a result, the null date included.
    for (DC dc : {DC::Actual360, DC::Actual365, DC::Thirty360, DC::Thirty360US, DC::ActualActual}) {
        // Business252 is left out of this list. The band below has to hold for different
        // denominators: dividing actual days by 360 stretches a span by about 365.2425 / 360, so
        // 524200 years would read as roughly 531800.
        const double f = year_fraction(dc, Date::null(), Date::max());
        EXPECT_GT(f, 524000.0) << name(dc);
        EXPECT_LT(f, 532000.0) << name(dc);
        EXPECT_EQ(year_fraction(dc, Date::max(), Date::null()) < 0, true) << name(dc);
    }
    // The last representable year has 364 days from 1 January to the maximum date, and the 1
    // January after it cannot be represented, so the split by years must manage without that date.
    EXPECT_DOUBLE_EQ(year_fraction(DC::ActualActual, D("262142-01-01"), Date::max()), 364.0 / 365.0);
}

// Forward, the start counts and the end does not; backward, the later date counts and the earlier
// does not. From 17 to 23 February 2023 that gives the 17th and the 22nd, so 2; the way back gives
// the 23rd and the 22nd, so -2.
TEST(DayCounter, Business252CountsBrazilianBusinessDays) {
    struct Row { const char* start; const char* end; long days; };
    const Row rows[] = {
        {"2023-02-17", "2023-02-20", 1},    // the Friday; Carnival Monday is the end
        {"2023-02-20", "2023-02-17", 0},    // weekend and the holiday Monday
        {"2023-02-17", "2023-02-23", 2},    // Friday and Ash Wednesday; Carnival Monday and Tuesday
        {"2023-02-23", "2023-02-17", -2},   // Wednesday and Thursday (the start) counted
        {"2023-02-18", "2023-02-22", 0},    // starts on a Saturday
        {"2024-01-01", "2025-01-01", 253},  // the 2024 Brazilian Settlement year
        {"2024-11-19", "2024-11-22", 2},    // Black Consciousness Day, a holiday from 2024
        {"2023-11-17", "2023-11-22", 3},    // not yet in 2023
    };
    for (const auto& r : rows) {
        EXPECT_EQ(day_count(DC::Business252, D(r.start), D(r.end)), r.days) << r.start << " " << r.end;
        EXPECT_DOUBLE_EQ(year_fraction(DC::Business252, D(r.start), D(r.end)), r.days / 252.0) << r.start;
    }
}

TEST(DayCounter, Business252AgreesWithTheCalendarOnEveryDayAndAcrossItsTable) {
    const auto brazil = marivel::time::calendar::Calendar::try_from("Brazil(Settlement)").value();
    // Every day of a century from one reference date, both ways, against a running count of business days.
    const Date reference = D("2024-11-01");
    // Holds the number of business days in [reference, d), which is what a forward count must
    // return for the current d.
    long forward = 0;
    for (Date d = reference; d <= D("2124-11-01"); d = d + 1) {
        // An assertion that ends the test at the first mismatch, since the loop visits more than
        // 36000 days and one early error would repeat on the later ones.
        ASSERT_EQ(day_count(DC::Business252, reference, d), forward) << d.to_string();
        // Backward the later date counts and the earlier does not: (reference, d].
        const long back = d == reference ? 0
                                         : forward - (brazil.is_business_day(reference) ? 1 : 0) +
                                               (brazil.is_business_day(d) ? 1 : 0);
        ASSERT_EQ(day_count(DC::Business252, d, reference), -back) << d.to_string();
        // Must come after both checks: d is outside its own forward range and first counts for the
        // next day.
        if (brazil.is_business_day(d)) ++forward;
    }
    // Pairs around the first and the last day counts are kept for, and pairs reaching past them, both ways.
    const char* days[] = {"1949-12-29", "1949-12-31", "1950-01-01", "1950-01-02", "1950-01-03", "1987-06-15",
                          "2251-05-20", "2251-05-22", "2251-05-23", "2251-05-24", "2251-05-26", "2252-01-05"};
    // Takes the 144 ordered pairs, equal dates included, with the calendar's own count as the
    // reference. The flags include the first date and exclude the second, as day_count does.
    for (const char* a : days)
        for (const char* b : days)
            EXPECT_EQ(day_count(DC::Business252, D(a), D(b)), brazil.business_days_between(D(a), D(b), true, false))
                << a << " " << b;
}

TEST(DayCounter, Business252IgnoresEditsOfOtherCalendars) {
    auto brazil = marivel::time::calendar::Calendar::try_from("Brazil(Settlement)").value();
    // The edit is made to this calendar object alone. 1 March 2023 is a Wednesday, so day_count
    // must still see one business day and not pick up the added holiday.
    brazil.add_holiday(D("2023-03-01"));
    EXPECT_EQ(day_count(DC::Business252, D("2023-03-01"), D("2023-03-02")), 1);
}

// Parsing ignores letter case but otherwise needs the whole name: no trimming, no inner spaces, no
// abbreviations.
TEST(DayCounter, TextParse) {
    struct Row { const char* text; DC dc; };
    const Row ok[] = {{"ACTUAL360", DC::Actual360}, {"Thirty360us", DC::Thirty360US}, {"actualactual", DC::ActualActual},
                      {"Business252", DC::Business252}, {"actual365", DC::Actual365}, {"THIRTY360", DC::Thirty360}};
    for (const auto& r : ok) {
        const auto p = parse_day_counter(r.text);
        ASSERT_TRUE(p.ok()) << r.text;
        EXPECT_EQ(*p, r.dc);
    }
    for (const char* bad : {" Actual360", "Act/360", "Actual360 ", "", "Actual 360", "Business25"}) {
        const auto p = parse_day_counter(bad);
        ASSERT_FALSE(p.ok()) << bad;
        // The rejected text is repeated unchanged, spaces included, so the message for "
        // Actual360" has two spaces after the colon.
        EXPECT_EQ(p.error().to_string(), std::string("Invalid value error: Invalid day counter: ") + bad);
    }
}

// The written form is the plain name. Reading it back is stricter than parse_day_counter, because
// letter case counts here.
TEST(DayCounter, DictForm) {
    namespace s = marivel::utils::serialization;
    for (DC dc : kDayCounters) {
        const auto j = s::to_json(dc);
        ASSERT_TRUE(j.ok());
        EXPECT_EQ(*j, nlohmann::json(std::string(name(dc))));
        const auto back = s::from_json<DC>(*j);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, dc);
    }
    // A map with the name as its key and null as its value is read as the same variant.
    const auto mapped = s::from_json<DC>(nlohmann::json::parse(R"({"Actual360": null})"));
    ASSERT_TRUE(mapped.ok());
    EXPECT_EQ(*mapped, DC::Actual360);
    const auto lower = s::from_json<DC>(nlohmann::json("actual360"));
    ASSERT_FALSE(lower.ok());
    // Searches for the message inside the full text, so what surrounds it is free to differ, but
    // the order of the listed names is fixed.
    EXPECT_NE(lower.error().to_string().find("unknown variant `actual360`, expected one of `Actual360`, `Actual365`, "
                                             "`Thirty360`, `Thirty360US`, `ActualActual`, `Business252`"),
              std::string::npos)
        << lower.error().to_string();
}
