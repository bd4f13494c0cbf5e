/*
 * Pins down the numeric values, printed names and text readers of the date enums. Values and names
 * are checked against literals first; the arrays of members then drive a round trip in which
 * name() feeds both families of readers. The from_name readers match exactly and hold no value
 * otherwise, while the parse readers ignore ASCII case and answer a bad text with an error that
 * quotes it.
 */
#include <gtest/gtest.h>

#include <string>

#include "time/enums.hpp"
#include "utils/format.hpp"

namespace enums_test {

using namespace marivel::time::enums;

TEST(DateEnums, ValuesAndNames) {
    EXPECT_EQ(value(Weekday::Sunday), 1);
    EXPECT_EQ(value(Weekday::Saturday), 7);
    EXPECT_EQ(static_cast<int>(TimeUnit::Days), 0);
    EXPECT_EQ(static_cast<int>(TimeUnit::Years), 3);
    // Listed in the order of kFrequencies, whose size bounds the loop, so a member added there
    // needs its value here at the same position.
    const int freq_values[] = {-1, 0, 1, 2, 3, 4, 6, 12, 13, 26, 52, 365, 999};
    for (std::size_t i = 0; i < kFrequencies.size(); ++i) EXPECT_EQ(value(kFrequencies[i]), freq_values[i]);
    EXPECT_EQ(static_cast<int>(BusinessDayConvention::Nearest), 6);
    EXPECT_EQ(static_cast<int>(DateGenerationRule::CDS2015), 9);

    EXPECT_EQ(name(TimeUnit::Days), "Days");
    EXPECT_EQ(name(Weekday::Wednesday), "Wednesday");
    EXPECT_EQ(name(Frequency::EveryFourthMonth), "EveryFourthMonth");
    EXPECT_EQ(name(BusinessDayConvention::HalfMonthModifiedFollowing), "HalfMonthModifiedFollowing");
    EXPECT_EQ(name(DateGenerationRule::TwentiethIMM), "TwentiethIMM");
    EXPECT_EQ(marivel::format("{} {}", Frequency::Quarterly, DateGenerationRule::CDS2015), "Quarterly CDS2015");
    EXPECT_EQ(letter(TimeUnit::Weeks), 'W');
}

// Walks the member arrays instead of a hand-written list, so a member added to an array is covered
// at once and fails here if a reader does not know its name.
TEST(DateEnums, NamesRoundTripExactlyForEveryMember) {
    for (auto f : kFrequencies) {
        EXPECT_EQ(frequency_from_name(name(f)), f);
        EXPECT_EQ(*parse_frequency(name(f)), f);
    }
    for (auto c : kBusinessDayConventions) {
        EXPECT_EQ(business_day_convention_from_name(name(c)), c);
        EXPECT_EQ(*parse_business_day_convention(name(c)), c);
    }
    for (auto r : kDateGenerationRules) {
        EXPECT_EQ(date_generation_rule_from_name(name(r)), r);
        EXPECT_EQ(*parse_date_generation_rule(name(r)), r);
    }
    for (auto u : kTimeUnits) EXPECT_EQ(time_unit_from_name(name(u)), u);
    for (auto w : kWeekdays) EXPECT_EQ(weekday_from_name(name(w)), w);
    // The exact readers refuse other cases.
    EXPECT_FALSE(frequency_from_name("quarterly").has_value());
    EXPECT_FALSE(business_day_convention_from_name("following").has_value());
}

TEST(DateEnums, ParsersFoldAsciiCaseOnly) {
    struct F { const char* text; Frequency expected; };
    // The two EveryFourth names share a long prefix, so a reader that compared only the start
    // would mix them up.
    const F fs[] = {{"EveryFourthWeek", Frequency::EveryFourthWeek}, {"everyfourthmonth", Frequency::EveryFourthMonth},
                    {"NoFrequency", Frequency::NoFrequency},         {"ANNUAL", Frequency::Annual},
                    {"annual", Frequency::Annual},                   {"oThErFrEqUeNcY", Frequency::OtherFrequency}};
    for (const auto& r : fs) EXPECT_EQ(*parse_frequency(r.text), r.expected) << r.text;
    EXPECT_EQ(value(*parse_frequency("EveryFourthWeek")), 13);

    EXPECT_EQ(*parse_business_day_convention("HALFMONTHMODIFIEDFOLLOWING"),
              BusinessDayConvention::HalfMonthModifiedFollowing);
    EXPECT_EQ(*parse_business_day_convention("ModifiedFollowing"), BusinessDayConvention::ModifiedFollowing);
    EXPECT_EQ(*parse_date_generation_rule("cds"), DateGenerationRule::CDS);
    EXPECT_EQ(*parse_date_generation_rule("CDS2015"), DateGenerationRule::CDS2015);
    EXPECT_EQ(*parse_date_generation_rule("ThirdWednesdayInclusive"), DateGenerationRule::ThirdWednesdayInclusive);

    struct Bad { std::string text; std::string message; int which; };
    // Near misses: a longer word, a stray blank, a number, a short form. None is trimmed or
    // completed, and the message repeats the text byte for byte, hence the two blanks before
    // "annual".
    const Bad bads[] = {
        {"Annually", "Invalid frequency: Annually", 0},
        {"", "Invalid frequency: ", 0},
        {" annual", "Invalid frequency:  annual", 0},
        {"1", "Invalid frequency: 1", 0},
        {"Annual\xC3\xA9", "Invalid frequency: Annual\xC3\xA9", 0},
        {"Modified Following", "Invalid business day convention: Modified Following", 1},
        {"MF", "Invalid business day convention: MF", 1},
        {"following ", "Invalid business day convention: following ", 1},
        {"cds-2015", "Invalid date generation rule: cds-2015", 2},
        {"Back", "Invalid date generation rule: Back", 2},
    };
    for (const auto& b : bads) {
        // Only the parser chosen by which runs: 0 for frequencies, 1 for conventions, 2 for
        // generation rules. err is an object of its own, so it outlives the temporary result it is
        // taken from.
        marivel::MVError err = b.which == 0   ? parse_frequency(b.text).error()
                               : b.which == 1 ? parse_business_day_convention(b.text).error()
                                              : parse_date_generation_rule(b.text).error();
        EXPECT_EQ(err.to_string(), "Invalid value error: " + b.message);
        EXPECT_EQ(err.kind().code, "invalid_value");
    }
}

}  // namespace enums_test
