// Calendar names: every text parses back to the same calendar, and bad texts fail with their message.
#include "helpers.hpp"
#include "utils/serialization/json.hpp"

using namespace calendars_test;

// Feeds calendar texts to Calendar::try_from and checks the canonical name, the kind tag or the
// error that comes back. Matching ignores letter case but not spaces, and a joint calendar's text
// is read recursively, each member being a calendar text of its own. Names that parse are compared
// through impl_name and to_string, bad ones through the error's detail, and joint results are
// opened with get_if to look at their rule and members. The same names serve as the JSON form, and
// the last test holds parsing and JointCalendar::create to one nesting limit.
TEST(CalendarNames, CanonicalTextsRoundTrip) {
    const char* names[] = {
        "TARGET", "NullCalendar", "WeekendsOnly", "Norway", "Sweden", "Denmark", "Switzerland", "SouthAfrica",
        "Japan", "UnitedKingdom(Settlement)", "Australia(Settlement)", "Australia(ASX)", "Canada(Settlement)",
        "Canada(TSX)", "NewZealand(Wellington)", "NewZealand(Auckland)", "SouthKorea(Settlement)",
        "SouthKorea(KRX)", "China(SSE)", "China(IB)", "Chile(SSE)", "Brazil(Settlement)", "Brazil(Exchange)",
        "UnitedStates(Settlement)", "UnitedStates(LiborImpact)", "UnitedStates(Nyse)",
        "UnitedStates(GovernmentBond)", "UnitedStates(Nerc)", "UnitedStates(FederalReserve)",
        "UnitedStates(Sofr)", "JointCalendar(JoinHolidays,TARGET,UnitedKingdom(Settlement))",
        "JointCalendar(JoinBusinessDays,JointCalendar(JoinHolidays,TARGET,Japan),UnitedStates(Sofr))",
        "JointCalendar(JoinHolidays,TARGET,TARGET)",
    };
    for (const char* n : names) {
        const auto r = Calendar::try_from(n);
        // ASSERT leaves the test at the first name that fails, so the r-> calls below never touch
        // a result that holds an error.
        ASSERT_TRUE(r.ok()) << n;
        EXPECT_EQ(r->impl_name(), n);
        EXPECT_EQ(r->to_string(), n);
        // The list holds edits only. TARGET has holidays of its own, yet a freshly parsed one must
        // report none as added.
        EXPECT_TRUE(r->added_holidays().empty());
    }
}

TEST(CalendarNames, AcceptedSpellings) {
    // The tag identifies the kind of calendar and not its market: China(SSE) and China(IB) both
    // carry 9. The numbers are pinned here, so renumbering the kinds fails this test.
    struct Row { const char* text; const char* name; std::size_t tag; };
    // Besides letter case, the rows fix which bare country names have a default market: China
    // becomes China(SSE) and NewZealand becomes NewZealand(Wellington). The canonical name always
    // spells the market out.
    const Row rows[] = {
        {"target", "TARGET", 12},
        {"tArGeT", "TARGET", 12},
        {"UnitedStates(NYSE)", "UnitedStates(Nyse)", 13},
        {"unitedstates(nyse)", "UnitedStates(Nyse)", 13},
        {"China", "China(SSE)", 9},
        {"CHINA(ib)", "China(IB)", 9},
        {"Australia", "Australia(Settlement)", 0},
        {"Canada", "Canada(Settlement)", 1},
        {"NewZealand", "NewZealand(Wellington)", 3},
        {"SouthKorea", "SouthKorea(Settlement)", 7},
        {"chile(sse)", "Chile(SSE)", 15},
        {"UNITEDKINGDOM(SETTLEMENT)", "UnitedKingdom(Settlement)", 16},
        {"nullcalendar", "NullCalendar", 10},
        {"jointcalendar(joinbusinessdays,target,japan)", "JointCalendar(JoinBusinessDays,TARGET,Japan)", 18},
    };
    for (const auto& r : rows) {
        const auto c = Calendar::try_from(r.text);
        ASSERT_TRUE(c.ok()) << r.text;
        EXPECT_EQ(c->impl_name(), r.name);
        EXPECT_EQ(c->tag(), r.tag) << r.text;
    }
}

TEST(CalendarNames, Failures) {
    struct Row { const char* text; const char* message; };
    // A plain name is echoed as typed, with its case and blanks, while anything inside a joint
    // text comes back in lower case, as in "Invalid calendar:  japan". UnitedStates,
    // UnitedKingdom, Chile and Brazil have no default market and fail when bare. A known rule with
    // too few members gets the count message; an unknown rule or unbalanced parentheses gets the
    // joint message with the whole text.
    const Row rows[] = {
        {"UnitedStates", "Invalid calendar: UnitedStates"},
        {"United States(Nyse)", "Invalid calendar: United States(Nyse)"},
        {"UnitedKingdom", "Invalid calendar: UnitedKingdom"},
        {"Chile", "Invalid calendar: Chile"},
        {"Brazil", "Invalid calendar: Brazil"},
        {" TARGET", "Invalid calendar:  TARGET"},
        {"", "Invalid calendar: "},
        {"TARGET ", "Invalid calendar: TARGET "},
        {"Japan(Settlement)", "Invalid calendar: Japan(Settlement)"},
        {"JointCalendar(TARGET,UnitedKingdom(Settlement),JoinHolidays)",
         "Invalid joint calendar: jointcalendar(target,unitedkingdom(settlement),joinholidays)"},
        {"JointCalendar(JoinHolidays,TARGET)", "JointCalendar requires at least two calendars"},
        {"JointCalendar(JoinHolidays)", "JointCalendar requires at least two calendars"},
        {"JointCalendar()", "Invalid joint calendar: jointcalendar()"},
        {"JointCalendar(", "Invalid joint calendar: jointcalendar("},
        {"JointCalendar(JoinHolidays,TARGET,Japan", "Invalid joint calendar: jointcalendar(joinholidays,target,japan"},
        {"JointCalendar(JoinHolidays,TARGET,UnitedKingdom(Settlement)",
         "Invalid joint calendar: jointcalendar(joinholidays,target,unitedkingdom(settlement)"},
        {"JointCalendar(JoinHolidays,TARGET,Japan))", "Invalid joint calendar: jointcalendar(joinholidays,target,japan))"},
        {"JointCalendar(JoinHolidays,TARGET, Japan)", "Invalid calendar:  japan"},
        {"JointCalendar(JoinHolidays,TARGET,)", "Invalid calendar: "},
        {"JointCalendar(Join,TARGET,Japan)", "Invalid joint calendar: jointcalendar(join,target,japan)"},
        // A nested joint calendar reports its own text.
        {"JointCalendar(JoinHolidays,TARGET,JointCalendar(Both,Japan,TARGET))",
         "Invalid joint calendar: jointcalendar(both,japan,target)"},
        {"JointCalendar(JoinHolidays,TARGET,JointCalendar(JoinHolidays,Japan))",
         "JointCalendar requires at least two calendars"},
    };
    for (const auto& r : rows) {
        const auto c = Calendar::try_from(r.text);
        ASSERT_FALSE(c.ok()) << r.text;
        // Both families of message, and the member count error, share this one code, so only the
        // detail tells them apart.
        EXPECT_EQ(c.error().kind().code, "invalid_value") << r.text;
        // A name that reads as no calendar is followed by the list of names.
        const std::string message = r.message;
        // The detail is the bare message; to_string would put "Invalid value error: " in front of
        // it.
        const std::string detail = c.error().detail();
        if (message.starts_with("Invalid calendar: ")) {
            // Cutting at the exact length makes blanks count. For the empty text the message is
            // just the 18 characters of the prefix, and the list of names must start right after
            // them.
            EXPECT_EQ(detail.substr(0, message.size()), message) << r.text;
            EXPECT_TRUE(detail.substr(message.size()).starts_with("; a calendar name is one of TARGET, ")) << detail;
        } else {
            EXPECT_EQ(detail, message) << r.text;
        }
    }
}

TEST(CalendarNames, ParsedJointCalendarHasItsMembersAndRule) {
    using marivel::time::calendar::JointCalendar;
    using marivel::time::calendar::JointCalendarRule;
    // The text has four commas but only two outer members: commas inside the inner parentheses
    // belong to the nested calendar and must not split the outer list.
    const Calendar c = cal("JointCalendar(JoinBusinessDays,JointCalendar(JoinHolidays,TARGET,Japan),UnitedStates(Sofr))");
    const auto* joint = c.get_if<JointCalendar>();
    ASSERT_NE(joint, nullptr);
    EXPECT_EQ(joint->rule(), JointCalendarRule::JoinBusinessDays);
    ASSERT_EQ(joint->calendars().size(), 2u);
    // Members keep the order of the text, so index 0 is the nested joint calendar, with a rule
    // that differs from the outer one.
    const auto* inner = joint->calendars()[0].get_if<JointCalendar>();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->rule(), JointCalendarRule::JoinHolidays);
    EXPECT_EQ(inner->calendars()[1].impl_name(), "Japan");
    EXPECT_EQ(joint->calendars()[1].impl_name(), "UnitedStates(Sofr)");
}

TEST(CalendarNames, DictFormIsTheName) {
    namespace s = marivel::utils::serialization;
    const auto j = s::to_json(cal("JointCalendar(JoinHolidays,TARGET,Japan)"));
    ASSERT_TRUE(j.ok());
    // The JSON value is a plain string, not an object with fields.
    EXPECT_EQ(*j, nlohmann::json("JointCalendar(JoinHolidays,TARGET,Japan)"));
    // Reading goes by the same lenient spelling as try_from, so lower case input still yields the
    // canonical name.
    const auto back = s::from_json<Calendar>(nlohmann::json("unitedstates(nyse)"));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->impl_name(), "UnitedStates(Nyse)");
    const auto bad = s::from_json<Calendar>(nlohmann::json("Bogus"));
    ASSERT_FALSE(bad.ok());
    // Only a part of the text is looked for, since to_string puts more around the message.
    EXPECT_NE(bad.error().to_string().find("Invalid calendar: Bogus"), std::string::npos) << bad.error().to_string();
    // A JSON number must come back as an error result, not as an exception.
    EXPECT_FALSE(s::from_json<Calendar>(nlohmann::json(5)).ok());
}

namespace {
// A joint calendar text nesting `levels` joint calendars, each joining TARGET with the next one.
std::string nested_joint_text(int levels) {
    // One level gives "JointCalendar(JoinHolidays,TARGET,Japan)" and zero levels gives just
    // "Japan", so the argument equals the depth of the parsed calendar.
    std::string s;
    for (int i = 0; i < levels; ++i) s += "JointCalendar(JoinHolidays,TARGET,";
    s += "Japan";
    for (int i = 0; i < levels; ++i) s += ")";
    return s;
}
}  // namespace

// Every operation recurses through the members; a text or a build nesting without bound would exhaust the
// stack, so nesting stops at a fixed depth with an error instead of a crash.
TEST(CalendarNames, NestingDepthIsBounded) {
    using marivel::time::calendar::JointCalendar;
    using marivel::time::calendar::JointCalendarRule;
    const std::string too_deep = "Invalid value error: Joint calendars nest at most 64 levels deep";

    const auto deepest = Calendar::try_from(nested_joint_text(64));
    ASSERT_TRUE(deepest.ok()) << deepest.error().to_string();
    // Depth counts the joint layers only; the plain calendars at the bottom add nothing.
    EXPECT_EQ(deepest->get_if<JointCalendar>()->depth(), 64u);
    EXPECT_EQ(deepest->impl_name(), nested_joint_text(64));
    // New Year's Day is closed at TARGET and so closes every layer above, while on 9 January the
    // answer must come up open through all 64.
    EXPECT_FALSE(deepest->is_business_day(D("2024-01-01")));
    EXPECT_TRUE(deepest->is_business_day(D("2024-01-09")));

    // 65 is the first depth refused. 100000 shows that the limit is applied while descending: a
    // check made only after the whole text was read would already have recursed that far.
    for (int levels : {65, 100000}) {
        const auto got = Calendar::try_from(nested_joint_text(levels));
        ASSERT_FALSE(got.ok()) << levels;
        EXPECT_EQ(got.error().to_string(), too_deep) << levels;
    }

    // Building by hand meets the same bound.
    std::vector<Calendar> members{cal("TARGET"), *deepest};
    // The second member is already 64 levels deep, so wrapping it once more would make 65. The
    // deepest member counts, not the first.
    const auto built = JointCalendar::create(std::move(members), JointCalendarRule::JoinBusinessDays);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().to_string(), too_deep);
    const auto shallow = JointCalendar::create({cal("TARGET"), cal("Japan")}, JointCalendarRule::JoinHolidays);
    ASSERT_TRUE(shallow.ok());
    EXPECT_EQ(shallow->depth(), 1u);
}
