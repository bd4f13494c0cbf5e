// Schedule generation under every rule, with stubs, stub dates, month ends, clean-up and failures.
#include <gtest/gtest.h>

#include "date_literals.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "address_space_limit.hpp"
#include "time/schedule.hpp"
#include "utils/cancellation.hpp"

using marivel::time::calendar::Calendar;
using marivel::time::date::Date;
using marivel::time::enums::BusinessDayConvention;
using marivel::time::enums::DateGenerationRule;
using marivel::time::enums::Frequency;
using marivel::time::enums::TimeUnit;
using marivel::time::period::Period;
using marivel::time::schedule::MakeSchedule;
using marivel::time::schedule::next_twentieth;
using marivel::time::schedule::Schedule;
using BDC = BusinessDayConvention;
using R = DateGenerationRule;

namespace {

using marivel::testing::D;

// Unwraps the lookup with value(), so every row of the table depends on the name TARGET resolving.
Calendar target() { return Calendar::try_from("TARGET").value(); }

// Serves only the failure text of the table test, which prints both lists whole because a shifted
// date is easier to see next to its neighbours.
std::string texts(const std::vector<Date>& ds) {
    std::string out;
    for (Date d : ds) out += d.to_string() + " ";
    return out;
}

// One row of the table: the builder's inputs, then the schedule expected from them. The regular
// list is one shorter than the dates, as it describes the periods between them; a schedule that
// shrinks to a single date has an empty list.
struct Case {
    const char* what;
    // Not always the first generated date. Under CDS, 10 May 2024 lies inside the quarter that
    // began on 20 March, so the schedule starts on 20 March. For 21 March 2021 the twentieth was a
    // Saturday that rolls to Monday 22nd, after the effective date, so the start goes back a
    // further quarter, to 20 December 2020, a Sunday rolled to the 21st.
    const char* effective;
    // Not always the last generated date. Twentieth with 31 December 2024 runs on to 20 January
    // 2025, and CDS2015 with 1 December 2024 ends on 20 December.
    const char* termination;
    // Has no influence on the dates under R::Zero: those rows pass three months and still expect
    // just the two ends, or one date when the ends coincide.
    Period tenor;
    // Decides the end from which steps are counted. Backward from 15 January 2025 gives 15
    // October, 15 July and 15 April, and the next step would fall before 10 February 2024, so the
    // short period is at the front. Forward from 10 February puts the short period at the back.
    R rule;
    // Rolls the dates before the last one, the first included. Steps are counted from the unrolled
    // date: Saturday 10 February 2024 becomes the 12th, yet the next dates come from 10 May and 10
    // August, not from the 12th.
    BDC convention;
    // Applies to the final date alone, which is why Saturday 31 August 2024 stays in place under
    // Unadjusted while the interior month ends of the same row move to business days.
    BDC termination_convention;
    // Takes effect only if the date the steps start from is itself a month end. From 29 April 2024
    // it is not, so the steps keep the 29th, and 15 January to 29 January is left as an irregular
    // front period.
    bool eom;
    const char* first;          // "" for none
    const char* next_to_last;   // "" for none
    // Duplicates are already merged here. Saturday 13 April 2024 rolls onto the generated 15
    // April, so that row lists 15 April once and has no front stub.
    std::vector<const char*> dates;
    // Entry i covers the period from dates[i] to dates[i + 1]. It reflects tenor steps, not the
    // look of the dates: in the ThirdWednesday row, steps of three months from 20 March 2024 reach
    // 20 March 2025, one day past the termination on the 19th, so the last period is irregular
    // although both its ends are third Wednesdays.
    std::vector<bool> regular;
};

// Sets every option on each row, so no expectation in the table rests on a builder default. The
// two stub dates are the exception, as they are set only when the row gives them.
MakeSchedule builder(const Case& c) {
    MakeSchedule b = MakeSchedule(D(c.effective), D(c.termination))
                         .with_calendar(target())
                         .with_tenor(c.tenor)
                         .with_rule(c.rule)
                         .with_convention(c.convention)
                         .with_termination_date_convention(c.termination_convention)
                         .with_end_of_month(c.eom);
    // An empty string starts with its terminating zero, so the test is false and the setter is not
    // called. The result has to be assigned back, since b has been moved from.
    if (*c.first) b = std::move(b).with_first_date(D(c.first));
    if (*c.next_to_last) b = std::move(b).with_next_to_last_date(D(c.next_to_last));
    return b;
}

const Period k3M(3, TimeUnit::Months);
const Period k1M(1, TimeUnit::Months);

}  // namespace

// Each row is built independently and compared in full, dates and flags. The expected dates can be
// checked by hand by stepping with the tenor, rolling each result, then merging dates that
// coincide or pass the end.
TEST(Schedule, GeneratedDatesAndRegularity) {
    // Two rows worth tracing: OldCDS from 5 June 2024 has 20 June only 15 days ahead, so the first
    // roll is 20 September and the front period is irregular. In the month-end row with business
    // days, March 2024 ends on the 28th because the 29th is Good Friday and the 30th and 31st are
    // a weekend.
    const Case cases[] = {
        {"backward regular", "2024-01-15", "2025-01-15", k3M, R::Backward, BDC::ModifiedFollowing,
         BDC::ModifiedFollowing, false, "", "",
         {"2024-01-15", "2024-04-15", "2024-07-15", "2024-10-15", "2025-01-15"}, {true, true, true, true}},
        {"backward short front stub", "2024-02-10", "2025-01-15", k3M, R::Backward, BDC::Unadjusted, BDC::Unadjusted,
         false, "", "", {"2024-02-10", "2024-04-15", "2024-07-15", "2024-10-15", "2025-01-15"},
         {false, true, true, true}},
        {"backward front stub, first date adjusted", "2024-02-10", "2025-01-15", k3M, R::Backward, BDC::Following,
         BDC::Unadjusted, false, "", "", {"2024-02-12", "2024-04-15", "2024-07-15", "2024-10-15", "2025-01-15"},
         {false, true, true, true}},
        {"backward long front stub via first date", "2024-01-10", "2025-01-15", k3M, R::Backward, BDC::Unadjusted,
         BDC::Unadjusted, false, "2024-07-15", "", {"2024-01-10", "2024-07-15", "2024-10-15", "2025-01-15"},
         {false, true, true}},
        {"backward off-cycle first date", "2024-01-10", "2025-01-15", k3M, R::Backward, BDC::Unadjusted,
         BDC::Unadjusted, false, "2024-03-01", "",
         {"2024-01-10", "2024-03-01", "2024-04-15", "2024-07-15", "2024-10-15", "2025-01-15"},
         {false, false, true, true, true}},
        {"forward short back stub", "2024-02-10", "2025-01-15", k3M, R::Forward, BDC::Following, BDC::Unadjusted,
         false, "", "", {"2024-02-12", "2024-05-10", "2024-08-12", "2024-11-11", "2025-01-15"},
         {true, true, true, false}},
        {"forward long back stub via next-to-last date", "2024-01-15", "2025-03-01", k3M, R::Forward,
         BDC::Unadjusted, BDC::Unadjusted, false, "", "2024-10-15",
         {"2024-01-15", "2024-04-15", "2024-07-15", "2024-10-15", "2025-03-01"}, {true, true, true, false}},
        {"backward next-to-last date", "2024-01-15", "2024-12-20", k3M, R::Backward, BDC::Following,
         BDC::Unadjusted, false, "", "2024-10-15",
         {"2024-01-15", "2024-04-15", "2024-07-15", "2024-10-15", "2024-12-20"}, {true, true, true, false}},
        {"backward next-to-last date one tenor before the end", "2024-01-15", "2025-01-15", k3M, R::Backward,
         BDC::Unadjusted, BDC::Unadjusted, false, "", "2024-10-15",
         {"2024-01-15", "2024-04-15", "2024-07-15", "2024-10-15", "2025-01-15"}, {true, true, true, true}},
        {"forward first date", "2024-01-15", "2025-01-15", k3M, R::Forward, BDC::Following, BDC::Unadjusted, false,
         "2024-03-15", "",
         {"2024-01-15", "2024-03-15", "2024-06-17", "2024-09-16", "2024-12-16", "2025-01-15"},
         {false, true, true, true, false}},
        {"forward first date one tenor after the start", "2024-01-15", "2024-10-15", k3M, R::Forward,
         BDC::Following, BDC::Unadjusted, false, "2024-04-15", "",
         {"2024-01-15", "2024-04-15", "2024-07-15", "2024-10-15"}, {true, true, true}},
        {"backward end of month, last business days", "2024-02-29", "2024-08-31", k1M, R::Backward,
         BDC::ModifiedFollowing, BDC::Unadjusted, true, "", "",
         {"2024-02-29", "2024-03-28", "2024-04-30", "2024-05-31", "2024-06-28", "2024-07-31", "2024-08-31"},
         {true, true, true, true, true, true}},
        {"backward end of month, unadjusted", "2024-01-31", "2024-04-30", k1M, R::Backward, BDC::Unadjusted,
         BDC::Unadjusted, true, "", "", {"2024-01-31", "2024-02-29", "2024-03-31", "2024-04-30"},
         {true, true, true}},
        {"forward end of month from a month end", "2024-02-29", "2024-05-31", k1M, R::Forward, BDC::Unadjusted,
         BDC::Unadjusted, true, "", "", {"2024-02-29", "2024-03-31", "2024-04-30", "2024-05-31"},
         {true, true, true}},
        {"forward without end of month keeps the clamped day", "2024-01-31", "2024-05-31", k1M, R::Forward,
         BDC::Unadjusted, BDC::Unadjusted, false, "", "",
         {"2024-01-31", "2024-02-29", "2024-03-31", "2024-04-30", "2024-05-31"}, {true, true, true, true}},
        {"end of month flag without a month-end seed", "2024-01-15", "2024-04-29", k1M, R::Backward,
         BDC::Unadjusted, BDC::Unadjusted, true, "", "", {"2024-01-15", "2024-01-29", "2024-02-29", "2024-03-29",
         "2024-04-29"}, {false, true, true, true}},
        // 30 August 2024 ends the month on TARGET (the 31st is a Saturday) though it is no calendar month end:
        // steps keep the 30th, the interior dates then move to their month ends.
        {"end of month by the calendar's last business day", "2024-05-30", "2024-08-30", k1M, R::Backward,
         BDC::Unadjusted, BDC::Unadjusted, true, "", "", {"2024-05-30", "2024-06-30", "2024-07-31", "2024-08-30"},
         {true, true, true}},
        {"CDS", "2024-05-10", "2025-06-20", k3M, R::CDS, BDC::Following, BDC::Unadjusted, false, "", "",
         {"2024-03-20", "2024-06-20", "2024-09-20", "2024-12-20", "2025-03-20", "2025-06-20"},
         {true, true, true, true, true}},
        {"CDS start after an unadjusted twentieth", "2021-03-21", "2021-12-20", k3M, R::CDS, BDC::Following,
         BDC::Unadjusted, false, "", "", {"2020-12-21", "2021-03-22", "2021-06-21", "2021-09-20", "2021-12-20"},
         {true, true, true, true}},
        {"CDS2015 ends on the twentieth after termination", "2024-05-10", "2024-12-01", k3M, R::CDS2015,
         BDC::Following, BDC::Following, false, "", "", {"2024-03-20", "2024-06-20", "2024-09-20", "2024-12-20"},
         {true, true, true}},
        {"OldCDS skips a twentieth less than 30 days away", "2024-06-05", "2025-06-20", k3M, R::OldCDS,
         BDC::Following, BDC::Unadjusted, false, "", "",
         {"2024-06-05", "2024-09-20", "2024-12-20", "2025-03-20", "2025-06-20"}, {false, true, true, true}},
        {"Twentieth", "2024-01-10", "2024-12-31", k3M, R::Twentieth, BDC::Following, BDC::Unadjusted, false, "", "",
         {"2024-01-10", "2024-01-22", "2024-04-22", "2024-07-22", "2024-10-21", "2025-01-20"},
         {false, true, true, true, true}},
        {"TwentiethIMM", "2024-01-10", "2024-12-31", k3M, R::TwentiethIMM, BDC::Following, BDC::Unadjusted, false,
         "", "", {"2024-01-10", "2024-03-20", "2024-06-20", "2024-09-20", "2024-12-20", "2025-03-20"},
         {false, true, true, true, true}},
        {"ThirdWednesday", "2024-03-20", "2025-03-19", k3M, R::ThirdWednesday, BDC::Following, BDC::Unadjusted,
         false, "", "", {"2024-03-20", "2024-06-19", "2024-09-18", "2024-12-18", "2025-03-19"},
         {true, true, true, false}},
        {"ThirdWednesdayInclusive", "2024-03-01", "2024-12-01", k3M, R::ThirdWednesdayInclusive, BDC::Unadjusted,
         BDC::Unadjusted, false, "", "", {"2024-03-20", "2024-06-19", "2024-09-18", "2024-12-18"},
         {true, true, true}},
        {"Zero", "2024-01-15", "2029-01-15", k3M, R::Zero, BDC::Following, BDC::Following, false, "", "",
         {"2024-01-15", "2029-01-15"}, {true}},
        {"Zero on equal dates", "2024-01-15", "2024-01-15", k3M, R::Zero, BDC::Following, BDC::Following, false,
         "", "", {"2024-01-15"}, {}},
        // The Saturday 15 June rolls to Monday 17th, past the Sunday termination: the two collapse.
        {"interior date rolled past the termination", "2024-03-15", "2024-06-16", k3M, R::Forward,
         BDC::Following, BDC::Unadjusted, false, "", "", {"2024-03-15", "2024-06-16"}, {false}},
        {"backward front date adjusting onto the next", "2024-04-13", "2024-10-15", k3M, R::Backward,
         BDC::Following, BDC::Unadjusted, false, "", "", {"2024-04-15", "2024-07-15", "2024-10-15"},
         {true, true}},
        {"effective after termination collapses", "2024-06-15", "2024-03-15", k3M, R::Forward, BDC::Unadjusted,
         BDC::Unadjusted, false, "", "", {"2024-03-15"}, {}},
        {"weekly tenor", "2024-06-03", "2024-06-24", Period(1, TimeUnit::Weeks), R::Backward, BDC::Following,
         BDC::Following, false, "", "", {"2024-06-03", "2024-06-10", "2024-06-17", "2024-06-24"},
         {true, true, true}},
    };
    for (const auto& c : cases) {
        const auto s = builder(c).build();
        // Has to stop the test, as the lines below read the schedule out of the result. The
        // comparisons use EXPECT instead, so one wrong row does not hide the others.
        ASSERT_TRUE(s.ok()) << c.what << ": " << s.error().to_string();
        std::vector<Date> expected;
        for (const char* e : c.dates) expected.push_back(D(e));
        EXPECT_EQ(s->dates, expected) << c.what << "\n got " << texts(s->dates) << "\nwant " << texts(expected);
        EXPECT_EQ(s->is_regular, c.regular) << c.what;
    }
}

// Checks the roll over five years, where several twentieths fall on weekends. The rolled periods
// must still count as regular.
TEST(Schedule, LongCdsScheduleRollsOntoBusinessDays) {
    const auto s = MakeSchedule(D("2024-05-10"), D("2029-06-20"))
                       .with_calendar(target())
                       .with_tenor(Period(3, TimeUnit::Months))
                       .with_rule(R::CDS)
                       .with_convention(BDC::Following)
                       .build();
    ASSERT_TRUE(s.ok());
    // From 20 March 2024 to 20 June 2029 there are 21 quarters, hence 22 dates.
    ASSERT_EQ(s->dates.size(), 22u);
    EXPECT_EQ(s->dates.front(), D("2024-03-20"));
    // Index 6 is six quarters, or 18 months, after March 2024.
    EXPECT_EQ(s->dates[6], D("2025-09-22"));  // 20 September 2025 is a Saturday
    EXPECT_EQ(s->dates.back(), D("2029-06-20"));
    EXPECT_EQ(s->is_regular, std::vector<bool>(21, true));
}

// Covers the mapping from a frequency to a tenor, and the switch of the rule to Zero when that
// tenor is zero.
TEST(Schedule, ZeroTenorAndFrequencies) {
    // No rule is set here: the frequency alone must turn the schedule into a single period between
    // the two dates.
    for (Frequency f : {Frequency::Once, Frequency::NoFrequency}) {
        const auto s = MakeSchedule(D("2024-01-15"), D("2026-01-15")).with_frequency(f).build();
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(s->rule, R::Zero);
        EXPECT_EQ(s->tenor, Period(0, TimeUnit::Years));
        EXPECT_EQ(s->dates, (std::vector<Date>{D("2024-01-15"), D("2026-01-15")}));
        EXPECT_EQ(s->is_regular, std::vector<bool>{true});
    }
    // The frequencies that have a positive tenor. Once and NoFrequency are handled above, and
    // OtherFrequency is expected to fail in the Failures test.
    struct Row { Frequency f; Period tenor; };
    const Row rows[] = {
        {Frequency::Annual, {1, TimeUnit::Years}},       {Frequency::Semiannual, {6, TimeUnit::Months}},
        {Frequency::EveryFourthMonth, {4, TimeUnit::Months}}, {Frequency::Quarterly, {3, TimeUnit::Months}},
        {Frequency::Bimonthly, {2, TimeUnit::Months}},   {Frequency::Monthly, {1, TimeUnit::Months}},
        {Frequency::EveryFourthWeek, {4, TimeUnit::Weeks}}, {Frequency::Biweekly, {2, TimeUnit::Weeks}},
        {Frequency::Weekly, {1, TimeUnit::Weeks}},       {Frequency::Daily, {1, TimeUnit::Days}},
    };
    for (const auto& r : rows) {
        const auto s = MakeSchedule(D("2024-01-15"), D("2026-01-15")).with_frequency(r.f).build();
        ASSERT_TRUE(s.ok());
        // The cast makes a failure name the enumerator by its number.
        EXPECT_EQ(s->tenor, r.tenor) << static_cast<int>(r.f);
        EXPECT_EQ(s->rule, R::Backward);
        EXPECT_EQ(s->dates.back(), D("2026-01-15"));
    }
    const auto daily = MakeSchedule(D("2024-01-01"), D("2024-12-31")).with_frequency(Frequency::Daily).build();
    ASSERT_TRUE(daily.ok());
    // With no calendar named, weekends are kept: 1 January to 31 December of a leap year, both
    // included, is 366 dates.
    EXPECT_EQ(daily->dates.size(), 366u);
}

// The schedule keeps the inputs it was built from next to its dates, so they can be read back from
// it afterwards.
TEST(Schedule, BuilderFieldsAreCopiedIntoTheSchedule) {
    const auto s = MakeSchedule(D("2024-01-15"), D("2025-01-15"))
                       .with_calendar(Calendar::try_from("UnitedStates(Sofr)").value())
                       .with_tenor(Period(6, TimeUnit::Months))
                       .with_convention(BDC::ModifiedFollowing)
                       .with_termination_date_convention(BDC::Preceding)
                       .with_first_date(D("2024-03-15"))
                       .build();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->calendar.impl_name(), "UnitedStates(Sofr)");
    EXPECT_EQ(s->convention, BDC::ModifiedFollowing);
    EXPECT_EQ(s->termination_date_convention, BDC::Preceding);
    EXPECT_EQ(s->first_date, D("2024-03-15"));
    // A stub date that was never given reads back as the null date.
    EXPECT_TRUE(s->next_to_last_date.is_null());
    EXPECT_EQ(s->tenor, Period(6, TimeUnit::Months));
    // The rule was not set, so this also pins Backward as the default.
    EXPECT_EQ(s->rule, R::Backward);
}

// Invalid combinations must come back as errors from build(), not from the setters, which accept
// them. The whole message is compared, so a change of wording breaks these rows.
TEST(Schedule, Failures) {
    // Holds the builder itself, not a schedule, because the failure appears only when the loop
    // calls build().
    struct Row {
        const char* what;
        MakeSchedule b;
        const char* message;
    };
    // A valid starting point. It is const, so each setter call on it yields a changed builder and
    // leaves base as it was; the rows therefore do not affect each other or the successful builds
    // after the loop.
    const MakeSchedule base = MakeSchedule(D("2024-01-15"), D("2025-01-15")).with_tenor(Period(3, TimeUnit::Months));
    const Row rows[] = {
        {"negative tenor", base.with_tenor(Period(-3, TimeUnit::Months)), "non positive tenor (-3)"},
        {"first date with zero tenor", base.with_frequency(Frequency::Once).with_first_date(D("2024-03-15")),
         "first date incompatible with date generation rule"},
        {"first date with CDS", base.with_rule(R::CDS).with_first_date(D("2024-03-15")),
         "first date incompatible with date generation rule"},
        {"first date on the effective date", base.with_first_date(D("2024-01-15")),
         "first date out of effective-termination date range"},
        {"first date after termination", base.with_rule(R::Forward).with_first_date(D("2025-01-16")),
         "first date out of effective-termination date range"},
        {"first date not IMM", base.with_rule(R::ThirdWednesday).with_first_date(D("2024-03-15")),
         "first date is not an IMM date"},
        {"next-to-last with Twentieth", base.with_rule(R::Twentieth).with_next_to_last_date(D("2024-10-15")),
         "next to last date incompatible with date generation rule"},
        {"next-to-last on termination", base.with_next_to_last_date(D("2025-01-15")),
         "next to last date out of effective-termination date range"},
        {"next-to-last not IMM", base.with_rule(R::ThirdWednesday).with_next_to_last_date(D("2024-12-17")),
         "next to last date is not an IMM date"},
        {"end of month with ThirdWednesday", base.with_rule(R::ThirdWednesday).with_end_of_month(true),
         "endOfMonth convention incompatible with date generation rule"},
        {"end of month with CDS2015", base.with_rule(R::CDS2015).with_end_of_month(true),
         "endOfMonth convention incompatible with date generation rule"},
        // Checked in order: the tenor first, then the first date, then the end-of-month flag.
        {"first failing test reported", base.with_rule(R::CDS).with_end_of_month(true).with_first_date(D("2024-03-15")),
         "first date incompatible with date generation rule"},
        {"other frequency has no tenor", base.with_frequency(Frequency::OtherFrequency),
         "frequency OtherFrequency has no tenor"},
        {"null effective date", MakeSchedule(Date::null(), D("2025-01-15")).with_tenor(Period(3, TimeUnit::Months)),
         "effective and termination dates must be set"},
    };
    for (const auto& r : rows) {
        const auto s = r.b.build();
        // Must stop the test if the build succeeded, since the next lines read the error.
        ASSERT_FALSE(s.ok()) << r.what;
        EXPECT_EQ(s.error().kind().code, "schedule") << r.what;
        EXPECT_EQ(s.error().detail(), r.message) << r.what;
    }
    // The counterpart of the end-of-month failures: the same flag is accepted with Forward.
    const auto fine = base.with_rule(R::Forward).with_end_of_month(true).build();
    EXPECT_TRUE(fine.ok());
    // 20 March 2024 is the third Wednesday of its month, unlike the 15th used in the failing row.
    const auto imm_first = base.with_rule(R::ThirdWednesday).with_first_date(D("2024-03-20")).build();
    EXPECT_TRUE(imm_first.ok());

    // A step beyond the representable dates reports the date's own error.
    const auto far = MakeSchedule(D("262140-01-15"), D("262142-12-15"))
                         .with_tenor(Period(1, TimeUnit::Years))
                         .with_rule(R::Forward)
                         .build();
    // The yearly steps reach 15 January 262142, still before the termination, so one more is
    // needed. It would land in 262143, past the last representable date, 31 December 262142.
    ASSERT_FALSE(far.ok());
    EXPECT_EQ(far.error().detail(), "Date advancement is outside the supported date range");

    // Twentieths before the first or after the last representable month fail instead of stopping the process.
    struct Edge { const char* effective; const char* termination; R rule; };
    // The first two need a twentieth in the December before the first representable year. The next
    // two end after 20 December 262142, so their closing twentieth would fall in 262143. In the
    // OldCDS row 20 December is only 18 days after the start, too near to be used, and the one
    // after it is in March 262143.
    const Edge edges[] = {
        {"-262143-01-05", "-262142-01-05", R::CDS},
        {"-262143-02-05", "-262142-01-05", R::CDS2015},
        {"262142-06-25", "262142-12-25", R::Twentieth},
        {"262142-06-25", "262142-12-25", R::CDS},
        {"262142-12-02", "262142-12-30", R::OldCDS},
    };
    for (const auto& e : edges) {
        const auto s = MakeSchedule(D(e.effective), D(e.termination))
                           .with_tenor(Period(3, TimeUnit::Months))
                           .with_rule(e.rule)
                           .build();
        ASSERT_FALSE(s.ok()) << e.effective;
        EXPECT_EQ(s.error().detail(), "Date advancement is outside the supported date range") << e.effective;
    }
}

// A date that is already a suitable twentieth is returned unchanged. Twentieth accepts any month,
// the other rules tested here only March, June, September and December: 21 January 2024 gives 20
// February under the first and 20 March under CDS.
TEST(Schedule, NextTwentieth) {
    struct Row { const char* date; R rule; const char* expected; };
    const Row rows[] = {
        {"2024-01-20", R::Twentieth, "2024-01-20"}, {"2024-01-21", R::Twentieth, "2024-02-20"},
        {"2024-01-21", R::CDS, "2024-03-20"},       {"2024-12-21", R::CDS, "2025-03-20"},
        {"2024-02-10", R::TwentiethIMM, "2024-03-20"}, {"2024-03-20", R::CDS2015, "2024-03-20"},
        {"2024-04-01", R::OldCDS, "2024-06-20"},    {"2024-11-30", R::Twentieth, "2024-12-20"},
        // No twentieth follows within the representable dates: the last date stands in.
        {"262142-12-21", R::Twentieth, "262142-12-31"}, {"262142-10-21", R::CDS, "262142-12-20"},
        {"262142-12-21", R::CDS, "262142-12-31"},
    };
    // The function returns a plain date with no room for an error, hence the last representable
    // date as its fallback, where build() reports a failure for the same situation.
    for (const auto& r : rows) EXPECT_EQ(next_twentieth(D(r.date), r.rule), D(r.expected)) << r.date;
}

// A schedule whose periods could not fit in what the process may use is refused before any date is
// generated, naming its span and tenor; a raised stop flag ends a long generation, and a flag that stays
// down changes nothing.
TEST(Schedule, BoundedBeforeGenerationAndStoppedOnRequest) {
    // Days across 524,000 years, 1310 whole 400-year cycles of 146,097 days: 191,387,070 of them.
    const auto whole = MakeSchedule(D("-262000-01-01"), D("262000-01-01")).with_frequency(Frequency::Daily).build();
    ASSERT_FALSE(whole.ok());
    // A different kind from the "schedule" of the invalid combinations: the inputs are consistent,
    // only the size is refused.
    EXPECT_EQ(whole.error().kind().code, "invalid_value");
    const std::string text = whole.error().detail();
    // A match at position 0 makes this a prefix test. The estimate is four periods above the exact
    // count of days, and the memory figures that follow are left open.
    EXPECT_EQ(text.rfind("a schedule of about 191387074 periods from -262000-01-01 to +262000-01-01 every 1D needs "
                         "about ", 0), 0u) << text;
    EXPECT_NE(text.find("more than the"), std::string::npos) << text;

    // Kept as a builder so that the same request can be built again under each state of the flag.
    const auto century = MakeSchedule(D("2000-01-01"), D("2100-01-01")).with_frequency(Frequency::Daily);
    const Schedule plain = century.build().value();
    ASSERT_EQ(plain.dates.size(), 36526u);  // 100 years of 365 days and 25 leap days
    // Declared outside the block so that it outlives the scope object holding its address.
    std::atomic<bool> stop{false};
    {
        // Needs a name: a temporary would be destroyed at the end of this statement and the builds
        // below would run without the flag.
        const marivel::utils::cancellation::Scope run(&stop);
        EXPECT_EQ(century.build().value().dates, plain.dates);
        stop = true;
        EXPECT_EQ(century.build().error().to_string(), "Evaluation error: the run was stopped before it finished");
        for (const auto rule : {R::Backward, R::Forward})
            EXPECT_FALSE(century.with_rule(rule).build().ok());
        // A year of quarters meets no checkpoint.
        EXPECT_TRUE(MakeSchedule(D("2024-01-15"), D("2025-01-15")).with_frequency(Frequency::Quarterly).build().ok());
    }
    // The flag is still raised here, but the scope has ended, so it no longer reaches the build.
    EXPECT_EQ(century.build().value().dates, plain.dates);
}

// Under an address-space limit that leaves 40 MiB (in a child), less than the usual headroom: a century of days
// (36 MiB of periods as built on, which went unchecked below 64 MiB) is refused naming its span, as it would not
// leave as much again for the rest of the process; ten years of months (120 KiB) does and is built.
TEST(Schedule, ASmallScheduleIsCheckedAndASmallerOneStillBuildsUnderATightLimit) {
    // The builders and the expected months are prepared before the fork, while memory is not yet
    // limited.
    const auto century = MakeSchedule(D("2000-01-01"), D("2100-01-01")).with_frequency(Frequency::Daily);
    const auto decade = MakeSchedule(D("2024-01-15"), D("2034-01-15")).with_frequency(Frequency::Monthly);
    const std::vector<Date> months = decade.build().value().dates;
    // The limit cannot be undone reliably for the rest of the test run, so it is applied in a
    // child process that ends with it.
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    // The child reports through its exit code: 2 if the limit could not be set, 3 if the century
    // was built, 4 for a wrong message, 5 if the decade failed or differs. It leaves by _exit,
    // which skips the exit handlers and buffered output inherited from the parent.
    if (pid == 0) {
        // Counted from what is already mapped, as the limit applies to the whole address space and
        // not just to new allocations.
        const rlimit lim{static_cast<rlim_t>(marivel_test::mapped_bytes() + 40.0 * 1024 * 1024), RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
        // A separate code tells the parent that the system accepted the limit without applying it,
        // in which case the checks below would prove nothing.
        if (!marivel_test::limit_took()) _exit(marivel_test::kLimitNotEnforced);
        // At about 1 KiB a period, 36529 periods come to about 36 MiB. That fits in the 40 MiB but
        // leaves only some 4 MiB over.
        const auto refused = century.build();
        if (refused.ok()) _exit(3);
        if (refused.error().detail().rfind("a schedule of about 36529 periods from 2000-01-01 to 2100-01-01 every 1D "
                                           "needs about 36 MiB, more than the ", 0) != 0 ||
            refused.error().detail().find("(the address-space limit)") == std::string::npos) {
            // An exit code cannot carry the text, so it goes to stderr, which is unbuffered and so
            // is not lost at _exit.
            std::fprintf(stderr, "%s\n", refused.error().detail().c_str());
            _exit(4);
        }
        // Runs after the refusal and in the same process, so it also shows that a refused build
        // leaves the next one able to succeed.
        const auto built = decade.build();
        if (!built.ok() || built.value().dates != months) _exit(5);
        _exit(0);
    }
    // Only the parent gets here, as every path of the child ends in _exit.
    MARIVEL_EXPECT_LIMITED_CHILD_PASSED(pid);
}
