/*
 * Checks the IMM calendar, where a date is the third Wednesday of its month and a code is a month
 * letter followed by the last digit of the year. A date is turned into a code and, given a
 * reference date to settle the decade, a code back into a date; the next-date functions build on
 * both. The plain functions are checked against fixed tables and a day-by-day search. The checked
 * forms must give the same answers and report an error where a precondition fails or the result
 * leaves the supported range.
 */
#include <gtest/gtest.h>

#include <string>

#include "time/imm.hpp"
#include "time/support.hpp"

using marivel::time::date::Date;
using marivel::time::imm::IMM;

namespace {
using time_support::d;
}  // namespace

TEST(IMM, DatesAreThirdWednesdays) {
    struct Row { Date date; bool imm; };
    // A third Wednesday falls on day 15 to 21. In March 2024 the 13th and 27th are Wednesdays
    // outside that window, and the 21st is inside it but a Thursday, so both conditions are
    // needed.
    const Row rows[] = {
        {d(2024, 3, 20), true},  {d(2024, 3, 13), false}, {d(2024, 3, 27), false}, {d(2024, 3, 21), false},
        {d(2024, 4, 17), true},  {d(2024, 5, 15), true},  {d(2024, 7, 17), true},  {d(2024, 5, 22), false},
        {d(2021, 9, 15), true},  {d(2020, 1, 15), true},  {d(2020, 4, 15), true},  {d(2024, 1, 21), false},
    };
    for (const auto& r : rows) EXPECT_EQ(IMM::is_imm_date(r.date), r.imm) << r.date;
}

TEST(IMM, CodeTest) {
    struct Row { std::string code; bool main_cycle; bool ok; };
    // With main_cycle set only the quarterly months pass, which is why F4 (January) and Q1 are
    // codes without it but not with it. Letters may be lower case, and the length must be exactly
    // two bytes: H45 fails although it starts with a good code.
    const Row rows[] = {
        {"h4", true, true},   {"H4", true, true},   {"F4", false, true},  {"F4", true, false},
        {"z0", true, true},   {"U9", true, true},   {"q1", false, true},  {"q1", true, false},
        {"H45", true, false}, {"H", true, false},   {"4H", false, false}, {"HH", false, false},
        {"A4", false, false}, {"", false, false},   {"\xC3\xA9", false, false},
        {"\xC3", false, false}, {"H\xD9", false, false},
    };
    for (const auto& r : rows) EXPECT_EQ(IMM::is_imm_code(r.code, r.main_cycle), r.ok) << r.code << " " << r.main_cycle;
}

TEST(IMM, CodesOfDates) {
    struct Row { Date date; const char* code; };
    // The digit is the year modulo ten, counted so that it stays positive: 2030 gives 0, and year
    // -1 gives 9, where the C++ remainder would be -1.
    const Row rows[] = {{d(2024, 3, 20), "H4"}, {d(2030, 12, 18), "Z0"}, {d(2024, 6, 19), "M4"},
                        {d(2029, 12, 19), "Z9"}, {d(2024, 4, 17), "J4"}, {d(2021, 1, 20), "F1"},
                        {d(-1, 3, 17), "H9"}};
    for (const auto& r : rows) {
        // code() expects an IMM date, so the row is confirmed first; for other dates checked_code
        // returns an error.
        ASSERT_TRUE(IMM::is_imm_date(r.date)) << r.date;
        EXPECT_EQ(IMM::code(r.date), r.code) << r.date;
    }
    EXPECT_EQ(IMM::not_imm_date_message(d(2024, 3, 13)), "2024-03-13 is not an IMM date");
}

TEST(IMM, DateOfACodeRelativeToAReference) {
    struct Row { const char* code; Date reference; Date expected; };
    // The digit is first placed in the decade of the reference, and ten years are added if that
    // date lies before the reference. H4 seen from 2024-03-21 would be 2024-03-20, one day too
    // early, so it becomes 2034-03-15; seen from 2024-03-20 itself it stays. F0 from 1905 skips
    // 1900 and gives 1910.
    const Row rows[] = {
        {"H4", d(2024, 1, 10), d(2024, 3, 20)},
        {"H4", d(2024, 3, 21), d(2034, 3, 15)},
        {"H4", d(2024, 3, 20), d(2024, 3, 20)},
        {"Z9", d(2024, 1, 10), d(2029, 12, 19)},
        {"h4", d(2024, 1, 10), d(2024, 3, 20)},
        {"F0", d(1905, 6, 1), d(1910, 1, 19)},
        {"F0", d(1909, 12, 31), d(1910, 1, 19)},
        {"F0", d(1910, 1, 1), d(1910, 1, 19)},
        {"F0", d(1910, 1, 20), d(1920, 1, 21)},
        {"H5", d(2024, 1, 1), d(2025, 3, 19)},
        {"H4", d(2024, 4, 1), d(2034, 3, 15)},
        {"Z0", d(2029, 12, 31), d(2030, 12, 18)},
    };
    for (const auto& r : rows) EXPECT_EQ(IMM::date(r.code, r.reference), r.expected) << r.code << " " << r.reference;
}

TEST(IMM, NextDates) {
    struct Row { Date from; bool main_cycle; Date expected; };
    // The result is strictly later than the start: from 2024-03-20, itself an IMM date, the answer
    // is June or, outside the main cycle, April. Starting a day earlier gives 2024-03-20. The
    // December rows cross into the next year.
    const Row rows[] = {
        {d(2024, 3, 20), true, d(2024, 6, 19)},
        {d(2024, 3, 20), false, d(2024, 4, 17)},
        {d(2024, 3, 19), true, d(2024, 3, 20)},
        {d(2024, 3, 19), false, d(2024, 3, 20)},
        {d(2024, 12, 20), true, d(2025, 3, 19)},
        {d(2024, 12, 20), false, d(2025, 1, 15)},
        {d(2024, 12, 18), true, d(2025, 3, 19)},
        {d(2024, 3, 21), true, d(2024, 6, 19)},
        {d(2024, 3, 22), true, d(2024, 6, 19)},
        {d(2024, 4, 1), true, d(2024, 6, 19)},
        {d(2024, 11, 30), true, d(2024, 12, 18)},
        {d(2024, 1, 31), false, d(2024, 2, 21)},
        {d(2024, 3, 1), true, d(2024, 3, 20)},
        {d(2024, 9, 18), true, d(2024, 12, 18)},
    };
    for (const auto& r : rows) {
        const Date got = IMM::next_date(r.from, r.main_cycle);
        EXPECT_EQ(got, r.expected) << r.from << " main " << r.main_cycle;
        EXPECT_TRUE(IMM::is_imm_date(got));
    }
    // The code is resolved against the reference first, and the search starts from that date: H4
    // from 2024-01-10 is 2024-03-20, so the next main date is 2024-06-19.
    EXPECT_EQ(IMM::next_date_with_code("H4", true, d(2024, 1, 10)), d(2024, 6, 19));
    EXPECT_EQ(IMM::next_date_with_code("H4", false, d(2024, 1, 10)), d(2024, 4, 17));
    EXPECT_EQ(IMM::next_date_with_code("J4", true, d(2024, 1, 1)), d(2024, 6, 19));
    // Z9 of 9989 is already past on December 31, so the code means December 9999 and the next main
    // date needs a five-digit year.
    EXPECT_EQ(IMM::next_date_with_code("Z9", true, d(9989, 12, 31)), d(10000, 3, 15));
    EXPECT_EQ(IMM::next_code(d(2024, 3, 20), true), "M4");
    EXPECT_EQ(IMM::next_code(d(2024, 12, 20), true), "H5");
}

TEST(IMM, NextDateAgreesWithADayByDayScan) {
    // Over several years, the next IMM date is the first third Wednesday found by walking day by day.
    for (bool main_cycle : {true, false}) {
        for (Date x = d(2019, 12, 1); x < d(2026, 1, 1); x += 1) {
            // Starts one day on because next_date never returns its own start. The walk ends since
            // every month has a third Wednesday, and month % 3 == 0 picks March, June, September
            // and December.
            Date scan = x + 1;
            while (!(IMM::is_imm_date(scan) && (!main_cycle || scan.month() % 3 == 0))) scan += 1;
            ASSERT_EQ(IMM::next_date(x, main_cycle), scan) << x << " main " << main_cycle;
        }
    }
}

TEST(IMM, CheckedFormsAgreeWithThePlainOnes) {
    EXPECT_EQ(*IMM::checked_code(d(2024, 6, 19)), "M4");
    EXPECT_EQ(*IMM::checked_date("h4", d(2024, 3, 21)), d(2034, 3, 15));
    EXPECT_EQ(*IMM::checked_next_date(d(2024, 12, 20), true), d(2025, 3, 19));
    EXPECT_EQ(*IMM::checked_next_date_with_code("H4", true, d(2024, 1, 10)), d(2024, 6, 19));
    EXPECT_EQ(*IMM::checked_next_code(d(2024, 3, 20), true), "M4");
    // The first and last months of the range still have their third Wednesdays.
    EXPECT_EQ(*IMM::checked_next_date(d(262142, 11, 30), true), d(262142, 12, 19));
    // A default Date counts as no reference, so the day after it is the earliest one tried here.
    EXPECT_EQ(*IMM::checked_next_date(Date() + 1, false), IMM::next_date(Date() + 1, false));
}

TEST(IMM, CheckedFormsReportBrokenPreconditions) {
    const std::string outside = "Invalid value error: Date advancement is outside the supported date range";
    const std::string no_reference = "Invalid value error: No reference date provided";
    const std::string bad_letter = "Invalid value error: Invalid IMM month letter";
    struct Row { marivel::Result<Date> got; std::string message; };
    // Codes are read from left to right: A4 fails on its letter, and only after a good letter is
    // the digit judged missing or invalid. H1 and H2 seen from June 262142 have passed in that
    // decade, and ten years more leaves the range. Z2 from 262142-12-01 still resolves to that
    // December, and it is the step to the following date that fails.
    const Row rows[] = {
        {IMM::checked_date("H4", Date()), no_reference},
        {IMM::checked_date("", d(2024, 1, 1)), bad_letter},
        {IMM::checked_date("A4", d(2024, 1, 1)), bad_letter},
        {IMM::checked_date("\xC3\xA9", d(2024, 1, 1)), bad_letter},
        {IMM::checked_date("H", d(2024, 1, 1)), "Invalid value error: Invalid IMM year number: missing digit"},
        {IMM::checked_date("HX", d(2024, 1, 1)), "Invalid value error: Invalid IMM year number: invalid digit"},
        // Ten years past a reference in the last decade of the range.
        {IMM::checked_date("H1", d(262142, 6, 1)), outside},
        {IMM::checked_date("H2", d(262142, 6, 1)), outside},
        {IMM::checked_next_date(Date(), true), no_reference},
        {IMM::checked_next_date(d(262142, 12, 19), false), outside},
        {IMM::checked_next_date(Date::max(), true), outside},
        {IMM::checked_next_date_with_code("H4", true, Date()), no_reference},
        {IMM::checked_next_date_with_code("Z2", false, d(262142, 12, 1)), outside},
    };
    for (const auto& r : rows) {
        ASSERT_FALSE(r.got.ok()) << r.message;
        EXPECT_EQ(r.got.error().to_string(), r.message);
        EXPECT_EQ(r.got.error().kind().code, "invalid_value");
    }
    const auto not_imm = IMM::checked_code(d(2024, 3, 13));
    ASSERT_FALSE(not_imm.ok());
    EXPECT_EQ(not_imm.error().to_string(), "Invalid value error: 2024-03-13 is not an IMM date");
    // No IMM date is left after the last December, so the error of the date search comes through
    // instead of a code.
    const auto no_next_code = IMM::checked_next_code(d(262142, 12, 31), false);
    ASSERT_FALSE(no_next_code.ok());
    EXPECT_EQ(no_next_code.error().to_string(), outside);
}
