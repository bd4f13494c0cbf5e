// Business-day operations: adjustment, advancing, counting, month ends, holiday edits, lists, joint
// calendars.
#include <algorithm>

#include "helpers.hpp"

using namespace calendars_test;
using marivel::time::calendar::JointCalendar;
using marivel::time::calendar::JointCalendarRule;
using marivel::time::enums::BusinessDayConvention;
using marivel::time::enums::TimeUnit;
using BDC = BusinessDayConvention;

// Drives one Calendar through its date operations and compares the results with dates worked out
// by hand. Adjusting, advancing, counting and listing all rest on the same question, whether a day
// is a business day, and holiday edits change that answer on the calendar object itself. Most
// tests run a table of rows against calendars built from their names, while others edit a calendar
// first and then ask again. The edges of the date range are covered too: adjust hands the date
// back there, while advance returns an error.
TEST(Adjust, ConventionsOnTarget) {
    struct Row { const char* date; BDC conv; const char* expected; };
    // HalfMonthModifiedFollowing also refuses to cross the middle of the month: from Saturday 15
    // June the next business day is the 17th, so it turns back to Friday the 14th, while from the
    // 8th it may go on to the 10th. Nearest counts calendar days over the closed Easter stretch:
    // 30 March is two days from 28 March and three from 2 April, and 31 March is the other way
    // round.
    const Row rows[] = {
        {"2024-06-01", BDC::Following, "2024-06-03"},
        {"2024-06-01", BDC::Preceding, "2024-05-31"},
        {"2024-06-01", BDC::ModifiedFollowing, "2024-06-03"},
        {"2024-06-01", BDC::ModifiedPreceding, "2024-06-03"},  // the preceding lies in May
        {"2024-08-31", BDC::ModifiedFollowing, "2024-08-30"},
        {"2024-08-31", BDC::Nearest, "2024-08-30"},
        {"2024-09-01", BDC::Nearest, "2024-09-02"},
        {"2024-06-15", BDC::HalfMonthModifiedFollowing, "2024-06-14"},
        {"2024-06-08", BDC::HalfMonthModifiedFollowing, "2024-06-10"},
        {"2024-08-31", BDC::HalfMonthModifiedFollowing, "2024-08-30"},
        {"2024-09-01", BDC::ModifiedPreceding, "2024-09-02"},
        {"2024-06-01", BDC::Unadjusted, "2024-06-01"},
        {"2024-06-05", BDC::Preceding, "2024-06-05"},
        // Good Friday and Easter Monday 2024 around a weekend.
        {"2024-03-29", BDC::Following, "2024-04-02"},
        {"2024-04-01", BDC::Preceding, "2024-03-28"},
        {"2024-03-30", BDC::Nearest, "2024-03-28"},
        {"2024-03-31", BDC::Nearest, "2024-04-02"},
        // The month test compares months only: New Year crosses the year.
        {"2023-12-31", BDC::ModifiedFollowing, "2023-12-29"},
        {"2024-01-01", BDC::ModifiedPreceding, "2024-01-02"},
    };
    const Calendar target = cal("TARGET");
    for (const auto& r : rows)
        EXPECT_EQ(target.adjust(D(r.date), r.conv), D(r.expected)) << r.date << " " << static_cast<int>(r.conv);
}

TEST(Adjust, NearestTieGoesToTheLaterDate) {
    Calendar c = cal("WeekendsOnly");
    // A lone midweek holiday is needed for a tie, as 2 and 4 July are both one day away. In a
    // plain weekend Saturday is closer to Friday and Sunday closer to Monday.
    c.add_holiday(D("2024-07-03"));
    EXPECT_EQ(c.adjust(D("2024-07-03"), BDC::Nearest), D("2024-07-04"));
}

TEST(Adjust, NullCalendarLeavesEveryDate) {
    // Each date here is already a business day on this calendar, weekends and Christmas included,
    // so no convention has a reason to move it.
    const Calendar c = cal("NullCalendar");
    for (const char* s : {"2024-06-01", "2024-06-02", "2024-12-25", "2024-01-01"})
        for (BDC conv : marivel::time::enums::kBusinessDayConventions) EXPECT_EQ(c.adjust(D(s), conv), D(s)) << s;
}

TEST(Adjust, EndsOfTheRangeDoNotCrash) {
    // A holiday on the first or last representable day leaves nowhere to search: the date comes back.
    Calendar c = cal("NullCalendar");
    // The two edits close the outermost days and leave all the days between them open.
    c.add_holiday(Date::min());
    c.add_holiday(Date::max());
    EXPECT_EQ(c.adjust(Date::min(), BDC::Preceding), Date::min());
    EXPECT_EQ(c.adjust(Date::max(), BDC::Following), Date::max());
    // Searching away from the edge still works: the day after the first one is open.
    EXPECT_EQ(c.adjust(Date::min(), BDC::Following), Date::min() + 1);
    // The last day is closed and has no day after it, so the answer must come without stepping
    // past the end of the range.
    EXPECT_TRUE(c.is_end_of_month(Date::max()));
}

TEST(Advance, ByDaysWeeksMonths) {
    struct Row {
        // The calendar is named in each row because the same step can land elsewhere: 3 July 2024
        // plus one business day skips Independence Day on UnitedStates(Sofr).
        const char* calendar;
        const char* date;
        int n;
        TimeUnit unit;
        BDC conv;
        bool eom;
        const char* expected;
    };
    // Days count business days: from 20 December five steps pass 23, 24, 27 and 30 and end on the
    // 31st, and even Unadjusted lands on a business day. Weeks, months and years move on the
    // calendar first and adjust afterwards. With the end-of-month flag, 29 February plus a month
    // goes to the last business day of March, the 28th; without it, 29 March is Good Friday and
    // Following gives 2 April. Zero days leaves a Saturday alone, but zero months still adjusts
    // it.
    const Row rows[] = {
        {"TARGET", "2024-01-31", 1, TimeUnit::Months, BDC::Following, true, "2024-02-29"},
        {"TARGET", "2024-01-31", 1, TimeUnit::Months, BDC::Following, false, "2024-02-29"},
        {"TARGET", "2024-02-29", 1, TimeUnit::Months, BDC::Following, true, "2024-03-28"},
        {"TARGET", "2024-02-29", 1, TimeUnit::Months, BDC::Following, false, "2024-04-02"},
        {"TARGET", "2024-02-29", 1, TimeUnit::Years, BDC::Following, true, "2025-02-28"},
        {"TARGET", "2023-02-28", 1, TimeUnit::Years, BDC::Unadjusted, true, "2024-02-29"},
        {"TARGET", "2023-02-28", 1, TimeUnit::Years, BDC::Unadjusted, false, "2024-02-28"},
        // The end-of-month rule does not apply to weeks.
        {"TARGET", "2024-05-31", 1, TimeUnit::Weeks, BDC::Following, true, "2024-06-07"},
        {"TARGET", "2024-05-31", -2, TimeUnit::Weeks, BDC::Unadjusted, true, "2024-05-17"},
        {"TARGET", "2024-06-01", 0, TimeUnit::Days, BDC::Following, false, "2024-06-01"},
        {"TARGET", "2024-06-07", 1, TimeUnit::Days, BDC::Following, false, "2024-06-10"},
        {"TARGET", "2024-06-10", -1, TimeUnit::Days, BDC::Following, false, "2024-06-07"},
        {"TARGET", "2024-06-01", 1, TimeUnit::Days, BDC::Unadjusted, false, "2024-06-03"},
        {"TARGET", "2024-03-28", 1, TimeUnit::Days, BDC::Following, false, "2024-04-02"},
        {"TARGET", "2024-04-02", -1, TimeUnit::Days, BDC::Following, false, "2024-03-28"},
        {"TARGET", "2024-12-20", 5, TimeUnit::Days, BDC::Following, false, "2024-12-31"},
        {"UnitedStates(Sofr)", "2024-07-03", 1, TimeUnit::Days, BDC::Following, false, "2024-07-05"},
        {"TARGET", "2024-06-01", 0, TimeUnit::Months, BDC::Following, false, "2024-06-03"},
        {"TARGET", "2024-03-31", -1, TimeUnit::Months, BDC::ModifiedFollowing, false, "2024-02-29"},
    };
    for (const auto& r : rows) {
        // The calendar is built anew for each row, so no row can depend on another.
        const auto got = cal(r.calendar).advance(D(r.date), r.n, r.unit, r.conv, r.eom);
        ASSERT_TRUE(got.ok()) << r.date;
        EXPECT_EQ(*got, D(r.expected)) << r.calendar << " " << r.date << " " << r.n;
    }
}

TEST(Advance, ErrorsOfTheDateAreReturned) {
    const Calendar c = cal("TARGET");
    // A null date is refused with its own message, before any question of range comes up.
    const auto from_null = c.advance(Date::null(), 1, TimeUnit::Days, BDC::Following, false);
    ASSERT_FALSE(from_null.ok());
    EXPECT_EQ(from_null.error().detail(), "Cannot advance an empty date; supply a valid anchor date");
    // Two months on would be February 262143, past the last supported date. The month step itself
    // fails here, before any adjustment.
    const auto beyond = c.advance(Date::ymd(262142, 12, 1), 2, TimeUnit::Months, BDC::Following, false);
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error().detail(), "Date advancement is outside the supported date range");
    // The business-day walk itself runs off the last date when every remaining day is a holiday.
    Calendar closed = cal("NullCalendar");
    closed.add_holiday(Date::max());
    // The start is open and the only day ahead is the closed last one, so no business day is left
    // to count. Here adjust would return the date itself, but a step that was not taken has to be
    // an error.
    const auto walk = closed.advance(Date::max() - 1, 1, TimeUnit::Days, BDC::Following, false);
    ASSERT_FALSE(walk.ok());
    EXPECT_EQ(walk.error().detail(), "Date advancement is outside the supported date range");
}

TEST(BusinessDaysBetween, FlagsAndDirection) {
    // The flags say whether the end dates count, if they are business days at all. The result is
    // signed, negative when the second date is the earlier one.
    struct Row { const char* calendar; const char* from; const char* to; bool first; bool last; long expected; };
    // 3 and 10 June 2024 are both Mondays, so one end gives 5, both give 6 and neither gives 4;
    // swapping the dates flips the sign and nothing else. For equal dates the day counts once, and
    // only with both flags set. From 28 March to 3 April TARGET is open on 28 March and 2 April
    // alone, hence 2.
    const Row rows[] = {
        {"WeekendsOnly", "2024-06-03", "2024-06-10", true, false, 5},
        {"WeekendsOnly", "2024-06-03", "2024-06-10", true, true, 6},
        {"WeekendsOnly", "2024-06-03", "2024-06-10", false, false, 4},
        {"WeekendsOnly", "2024-06-03", "2024-06-10", false, true, 5},
        {"WeekendsOnly", "2024-06-10", "2024-06-03", true, false, -5},
        {"WeekendsOnly", "2024-06-10", "2024-06-03", false, true, -5},
        {"WeekendsOnly", "2024-06-10", "2024-06-03", true, true, -6},
        {"WeekendsOnly", "2024-06-10", "2024-06-03", false, false, -4},
        {"WeekendsOnly", "2024-06-03", "2024-06-03", true, true, 1},
        {"WeekendsOnly", "2024-06-03", "2024-06-03", true, false, 0},
        {"WeekendsOnly", "2024-06-01", "2024-06-01", true, true, 0},
        {"WeekendsOnly", "2024-06-01", "2024-06-02", true, true, 0},
        {"TARGET", "2024-03-28", "2024-04-03", true, false, 2},
        {"TARGET", "2023-12-01", "2024-12-01", true, false, 255},
    };
    for (const auto& r : rows)
        EXPECT_EQ(cal(r.calendar).business_days_between(D(r.from), D(r.to), r.first, r.last), r.expected)
            << r.calendar << " " << r.from << " " << r.to << " " << r.first << r.last;
}

TEST(EndOfMonth, NoBusinessDayLeftInTheMonth) {
    struct Row { const char* calendar; const char* date; bool eom; };
    // The date itself need not be a business day: 31 August 2024 is a Saturday and still true. 30
    // August is true on TARGET because only that Saturday follows, but false on NullCalendar,
    // where the 31st is open. 28 March is true since Good Friday and the weekend fill the rest of
    // the month.
    const Row rows[] = {
        {"TARGET", "2024-05-31", true},  {"TARGET", "2024-05-30", false}, {"TARGET", "2024-08-30", true},
        {"TARGET", "2024-08-31", true},  {"TARGET", "2024-08-29", false}, {"TARGET", "2024-03-28", true},
        {"TARGET", "2024-12-31", true},  {"TARGET", "2024-12-30", false}, {"NullCalendar", "2024-08-30", false},
        {"NullCalendar", "2024-02-29", true},
    };
    for (const auto& r : rows) EXPECT_EQ(cal(r.calendar).is_end_of_month(D(r.date)), r.eom) << r.calendar << r.date;
}

// The last edit of a date decides, on every kind: removing an added holiday makes the day a business day
// again and adding a removed one makes it a holiday.
TEST(HolidayEdits, LastEditWinsOnEveryKind) {
    const char* names[] = {"TARGET", "Norway", "UnitedStates(Sofr)", "Brazil(Settlement)", "Chile(SSE)",
                           "NullCalendar", "WeekendsOnly", "Japan", "JointCalendar(JoinHolidays,TARGET,Japan)"};
    const Date wednesday = D("2024-07-03");
    const Date saturday = D("2024-07-06");
    for (const char* n : names) {
        Calendar c = cal(n);
        // The steps below mean something only if the day starts out open on every calendar in the
        // list.
        ASSERT_TRUE(c.is_business_day(wednesday)) << n;
        c.add_holiday(wednesday);
        EXPECT_FALSE(c.is_business_day(wednesday)) << n;
        c.remove_holiday(wednesday);
        EXPECT_TRUE(c.is_business_day(wednesday)) << n;
        EXPECT_TRUE(c.added_holidays().empty()) << n;
        // Removing the date drops it from the added list but also records it as removed, although
        // it was never a holiday by the calendar's own rules. A date therefore sits in one of the
        // two lists at most.
        EXPECT_EQ(c.removed_holidays().size(), 1u) << n;
        c.add_holiday(wednesday);
        EXPECT_FALSE(c.is_business_day(wednesday)) << n;
        // Adding it again has to clear the removal; if both entries stayed, the answer would
        // depend on which list is looked at first.
        EXPECT_TRUE(c.removed_holidays().empty()) << n;

        // A removed weekend day is a business day, listed as such and not as a holiday.
        c.remove_holiday(saturday);
        // On NullCalendar Saturday is open anyway; on the weekend calendars the removal has to win
        // over the weekend rule.
        EXPECT_TRUE(c.is_business_day(saturday)) << n;
        const auto business = c.business_day_list(saturday, saturday);
        EXPECT_EQ(business.size(), 1u) << n;
        // Weekends are asked for here, so an empty list shows that the removal counts, and not
        // that the weekend was filtered out.
        EXPECT_TRUE(c.holiday_list(saturday, saturday, true).empty()) << n;
    }
}

TEST(HolidayEdits, CopiesAreIndependent) {
    Calendar a = cal("TARGET");
    Calendar b = a;
    // The copy was made before this edit, so a shared holiday list would show up in b.
    a.add_holiday(D("2024-07-03"));
    EXPECT_FALSE(a.is_business_day(D("2024-07-03")));
    EXPECT_TRUE(b.is_business_day(D("2024-07-03")));
}

TEST(Lists, SplitTheRangeBetweenThem) {
    const char* names[] = {"TARGET", "NullCalendar", "WeekendsOnly", "China(IB)",
                           "JointCalendar(JoinBusinessDays,TARGET,UnitedStates(Sofr))"};
    const Date from = D("2024-01-01"), to = D("2024-12-31");
    for (const char* n : names) {
        // Each name gets a fresh calendar, and the two edits put one added weekday and one added
        // Saturday into every list.
        Calendar c = cal(n);
        c.add_holiday(D("2024-07-03"));
        c.add_holiday(D("2024-07-06"));  // a Saturday
        const auto holidays = c.holiday_list(from, to, true);
        const auto business = c.business_day_list(from, to);
        // 2024 is a leap year, and both ends of the range are included. A total of 366 with no
        // date in common means that every day is in exactly one list.
        EXPECT_EQ(holidays.size() + business.size(), 366u) << n;
        EXPECT_TRUE(std::is_sorted(holidays.begin(), holidays.end())) << n;
        std::vector<Date> both;
        // set_intersection and the binary searches below need ascending dates, so the order of the
        // lists is part of what callers may rely on.
        std::set_intersection(holidays.begin(), holidays.end(), business.begin(), business.end(),
                              std::back_inserter(both));
        EXPECT_TRUE(both.empty()) << n;
        for (Date d : business) EXPECT_TRUE(c.is_business_day(d)) << n << d.to_string();
        for (Date d : holidays) EXPECT_FALSE(c.is_business_day(d)) << n << d.to_string();
        EXPECT_TRUE(std::binary_search(holidays.begin(), holidays.end(), D("2024-07-03"))) << n;
        // Without weekends the added Saturday drops out of the list, unless Saturday is no weekend day here.
        const auto weekdays_only = c.holiday_list(from, to, false);
        EXPECT_EQ(std::binary_search(weekdays_only.begin(), weekdays_only.end(), D("2024-07-06")),
                  !c.is_weekend(marivel::time::enums::Weekday::Saturday))
            << n;
        // The added Wednesday must stay in, as the flag filters by weekday and not by how a day
        // became a holiday.
        EXPECT_TRUE(std::binary_search(weekdays_only.begin(), weekdays_only.end(), D("2024-07-03"))) << n;
    }
}

TEST(Lists, TargetHolidaysOf2024AndEmptyRanges) {
    const Calendar c = cal("TARGET");
    const std::vector<Date> expected = {D("2024-01-01"), D("2024-03-29"), D("2024-04-01"), D("2024-05-01"),
                                        D("2024-12-25"), D("2024-12-26")};
    // The six holidays fall on weekdays in 2024, so leaving out weekends loses none of them.
    EXPECT_EQ(c.holiday_list(D("2024-01-01"), D("2024-12-31"), false), expected);
    // A range whose end lies before its start gives an empty list, not an error.
    EXPECT_TRUE(c.holiday_list(D("2024-06-02"), D("2024-06-01"), true).empty());
    EXPECT_TRUE(c.business_day_list(D("2024-06-02"), D("2024-06-01")).empty());
    // Both ends belong to the range, so a range of one day holds that day: here a Saturday, which
    // goes to the holiday list alone.
    EXPECT_EQ(c.holiday_list(D("2024-06-01"), D("2024-06-01"), true), std::vector<Date>{D("2024-06-01")});
    EXPECT_TRUE(c.business_day_list(D("2024-06-01"), D("2024-06-01")).empty());
    // A walk ending on the last representable day stops there.
    const Calendar n = cal("NullCalendar");
    // Stepping once more after the last day would leave the range of dates, so the loop has to end
    // on it. The three days are the last one and the two before it.
    EXPECT_EQ(n.business_day_list(Date::max() - 2, Date::max()).size(), 3u);
}

TEST(Lists, NullAndWeekendsOnlyFollowTheirBusinessDayTest) {
    Calendar null_cal = cal("NullCalendar");
    EXPECT_TRUE(null_cal.holiday_list(D("2024-06-01"), D("2024-06-30"), true).empty());
    EXPECT_EQ(null_cal.business_day_list(D("2024-06-01"), D("2024-06-30")).size(), 30u);
    null_cal.add_holiday(D("2024-06-08"));  // a Saturday: no weekend on this calendar, so listed either way
    EXPECT_EQ(null_cal.holiday_list(D("2024-06-01"), D("2024-06-30"), false), std::vector<Date>{D("2024-06-08")});

    const Calendar weekends = cal("WeekendsOnly");
    // June 2024 starts on a Saturday and has five Saturdays and five Sundays, which leaves 20 of
    // its 30 days as business days.
    EXPECT_EQ(weekends.holiday_list(D("2024-06-01"), D("2024-06-30"), true).size(), 10u);
    EXPECT_TRUE(weekends.holiday_list(D("2024-06-01"), D("2024-06-30"), false).empty());
    EXPECT_EQ(weekends.business_day_list(D("2024-06-01"), D("2024-06-30")).size(), 20u);
}

TEST(JointCalendars, BothRules) {
    // The rule names what is pooled. JoinHolidays closes a day if either member is closed, and
    // JoinBusinessDays opens it if either member is open.
    const Calendar holidays = cal("JointCalendar(JoinHolidays,TARGET,UnitedKingdom(Settlement))");
    const Calendar business = cal("JointCalendar(JoinBusinessDays,TARGET,UnitedKingdom(Settlement))");
    struct Row { const char* date; bool under_holidays; bool under_business_days; };
    const Row rows[] = {
        {"2024-05-27", false, true},   // UK bank holiday only
        {"2024-05-01", false, true},   // TARGET only
        {"2024-12-25", false, false},  // both closed
        {"2024-06-05", true, true},    // both open
        {"2024-06-08", false, false},  // Saturday
    };
    for (const auto& r : rows) {
        EXPECT_EQ(holidays.is_business_day(D(r.date)), r.under_holidays) << r.date;
        EXPECT_EQ(business.is_business_day(D(r.date)), r.under_business_days) << r.date;
    }
    // 25 May 2024 is a Saturday and the Monday after it is closed in the UK only, so the two rules
    // part: the first goes on to Tuesday the 28th, the second stops on the 27th.
    EXPECT_EQ(holidays.adjust(D("2024-05-25"), BDC::Following), D("2024-05-28"));
    EXPECT_EQ(business.adjust(D("2024-05-25"), BDC::Following), D("2024-05-27"));
    // Advancing goes by the joint answer as well: one business day after Friday 24 May passes the
    // weekend and the UK holiday.
    EXPECT_EQ(*holidays.advance(D("2024-05-24"), 1, TimeUnit::Days, BDC::Following, false), D("2024-05-28"));
}

TEST(JointCalendars, MemberEditsActInsideAndJointEditsStayOutside) {
    Calendar target = cal("TARGET");
    // The edit has to come before create, so that the member goes into the joint calendar with its
    // holiday already added.
    target.add_holiday(D("2024-07-03"));
    auto joint = JointCalendar::create({target, cal("Japan")}, JointCalendarRule::JoinHolidays);
    ASSERT_TRUE(joint.ok());
    Calendar j = std::move(joint).value();
    // Japan is open that day, so the closure comes from the edited TARGET member and reaches the
    // outside through JoinHolidays.
    EXPECT_FALSE(j.is_business_day(D("2024-07-03")));
    // The joint calendar's own removal overrides its members.
    j.remove_holiday(D("2024-07-03"));
    EXPECT_TRUE(j.is_business_day(D("2024-07-03")));

    j.add_holiday(D("2024-07-04"));
    EXPECT_FALSE(j.is_business_day(D("2024-07-04")));
    const auto* payload = j.get_if<JointCalendar>();
    ASSERT_NE(payload, nullptr);
    // An edit on the joint calendar is kept on the outer object. The members still call the day
    // open, so taking one out of the joint calendar does not bring the edit along.
    for (const Calendar& m : payload->calendars()) EXPECT_TRUE(m.is_business_day(D("2024-07-04")));
}

TEST(JointCalendars, WeekendsAndNullMembers) {
    using marivel::time::enums::Weekday;
    const Calendar with_null = cal("JointCalendar(JoinBusinessDays,TARGET,NullCalendar)");
    // NullCalendar is open every day, and under JoinBusinessDays one open member is enough.
    for (const char* s : {"2024-06-01", "2024-12-25", "2024-01-01"}) EXPECT_TRUE(with_null.is_business_day(D(s)));
    // Weekend days combine in the same way: under this rule a weekday is a weekend only if it is
    // one for both members, and NullCalendar has none.
    for (Weekday w : marivel::time::enums::kWeekdays) EXPECT_FALSE(with_null.is_weekend(w));
    const Calendar strict = cal("JointCalendar(JoinHolidays,TARGET,NullCalendar)");
    // Under JoinHolidays one member's weekend is enough, so TARGET alone makes Saturday a weekend
    // day.
    EXPECT_TRUE(strict.is_weekend(Weekday::Saturday));
    EXPECT_FALSE(strict.is_weekend(Weekday::Monday));
    EXPECT_FALSE(strict.is_business_day(D("2024-12-25")));
}

TEST(JointCalendars, NeedTwoMembers) {
    // No members and one member fail alike, with an error result rather than an empty calendar or
    // the single member handed back.
    for (std::size_t n : {0u, 1u}) {
        std::vector<Calendar> members(n, cal("TARGET"));
        const auto r = JointCalendar::create(std::move(members), JointCalendarRule::JoinHolidays);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), "Invalid value error: JointCalendar requires at least two calendars");
    }
    // The count goes by entries and not by distinct calendars, so the same calendar twice is
    // accepted.
    EXPECT_TRUE(JointCalendar::create({cal("TARGET"), cal("TARGET")}, JointCalendarRule::JoinHolidays).ok());
}
