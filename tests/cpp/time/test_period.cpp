/*
 * Checks how period texts are parsed, added, ordered and printed. A text is an optional sign
 * followed by number and unit pairs, which are summed into one Period. Parsing therefore shares
 * the limits of addition: years mix with months and weeks with days, but nothing crosses between
 * the two groups, and a sum must fit in 32 bits. Equality and ordering look at length and unit as
 * they stand, without converting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "time/period.hpp"

using marivel::time::enums::TimeUnit;
using marivel::time::period::Period;

namespace {
// Short names keep the tables below readable; they hide no conversion.
constexpr TimeUnit D = TimeUnit::Days, W = TimeUnit::Weeks, M = TimeUnit::Months, Y = TimeUnit::Years;
}

TEST(Period, ParsesAndNormalisesCompoundTexts) {
    struct Row { const char* text; Period expected; const char* printed; };
    // Mixed units end in the smaller one, whatever their order: 1Y6M and 6M1Y are both 12 + 6 =
    // 18M. The leading sign covers the whole text, so -1Y6M is -18M and not -6M. A single
    // component, or several of one unit, keeps its unit: 12M does not become 1Y. A zero sum so far
    // takes over the next unit, which lets 0Y1D be read as 1D.
    const Row rows[] = {
        {"3M", {3, M}, "3M"},           {"1Y6M", {18, M}, "18M"},       {"6M1Y", {18, M}, "18M"},
        {"-1Y6M", {-18, M}, "-18M"},    {"1Y1Y", {2, Y}, "2Y"},         {"2W3D", {17, D}, "17D"},
        {"3D2W", {17, D}, "17D"},       {"+5Y", {5, Y}, "5Y"},          {"01M", {1, M}, "1M"},
        {"0D", {0, D}, "0D"},           {"-0M", {0, M}, "0M"},          {"12M", {12, M}, "12M"},
        {"1Y", {1, Y}, "1Y"},           {"7D", {7, D}, "7D"},           {"1W", {1, W}, "1W"},
        {"0Y1D", {1, D}, "1D"},         {"0M0Y", {0, Y}, "0Y"},         {"2147483647D", {INT32_MAX, D}, "2147483647D"},
        {"-2147483648D", {INT32_MIN, D}, "-2147483648D"},
        {"1Y2Y3M", {39, M}, "39M"},     {"1W1W1D", {15, D}, "15D"},     {"-2W2D", {-16, D}, "-16D"},
        {"000000000000000005Y", {5, Y}, "5Y"},
    };
    for (const auto& r : rows) {
        auto got = Period::from_str(r.text);
        // The error text is read only when the assertion fails, and the dereference below is
        // reached only when parsing succeeded.
        ASSERT_TRUE(got.ok()) << r.text << ": " << got.error().to_string();
        EXPECT_EQ(*got, r.expected) << r.text;
        EXPECT_EQ(got->to_string(), r.printed) << r.text;
    }
}

TEST(Period, ParseFailuresAreExact) {
    struct Row { std::string text; std::string message; };
    // The message shows both operands in their debug form, the running sum on the left and the
    // component being added on the right.
    const std::string impossible_md =
        "impossible addition between Period { length: 1, units: Months } and Period { length: 1, units: Days }";
    // A sign is accepted only at the very start, so 1M-1M lacks a length after its first
    // component. Units are case-sensitive and blanks are not skipped. A number too large for 32
    // bits is quoted with its sign, however many digits it has. 1Y0D fails although it adds
    // nothing, since a zero on the right does not lift the rule on units.
    const Row rows[] = {
        {"", "Missing period unit"},
        {"-", "Missing period unit"},
        {"+", "Missing period unit"},
        {"5", "Missing period unit"},
        {"1Y6", "Missing period unit"},
        {"Y", "Missing period length"},
        {" 1Y", "Missing period length"},
        {"1Y ", "Missing period length"},
        {"1YM", "Missing period length"},
        {"--1M", "Missing period length"},
        {"1M-1M", "Missing period length"},
        {"+-1M", "Missing period length"},
        {"1y", "Invalid time unit (y)"},
        {"1 Y", "Invalid time unit ( )"},
        {"1X", "Invalid time unit (X)"},
        // A character beyond ASCII is quoted whole; a byte that starts no character as U+FFFD.
        {"1\xC3\xA9", "Invalid time unit (\xC3\xA9)"},
        {"1\xE2\x82\xAC", "Invalid time unit (\xE2\x82\xAC)"},
        {"12\xF0\x9F\x98\x80M", "Invalid time unit (\xF0\x9F\x98\x80)"},
        {"1\xC3", "Invalid time unit (\xEF\xBF\xBD)"},
        {"1\xFFM", "Invalid time unit (\xEF\xBF\xBD)"},
        {"1\xED\xA0\x80", "Invalid time unit (\xEF\xBF\xBD)"},
        {"2147483648D", "Invalid period length (2147483648)"},
        {"-2147483649D", "Invalid period length (-2147483649)"},
        {"-99999999999M", "Invalid period length (-99999999999)"},
        {"99999999999999999999999999999D", "Invalid period length (99999999999999999999999999999)"},
        {"1M1D", impossible_md},
        {"1W2M", "impossible addition between Period { length: 1, units: Weeks } and Period { length: 2, units: Months }"},
        {"1Y0D", "impossible addition between Period { length: 1, units: Years } and Period { length: 0, units: Days }"},
    };
    for (const auto& r : rows) {
        auto got = Period::from_str(r.text);
        ASSERT_FALSE(got.ok()) << r.text;
        EXPECT_EQ(got.error().to_string(), "Period operation error: " + r.message) << "'" << r.text << "'";
        EXPECT_EQ(got.error().kind().code, "period_operation");
    }
}

TEST(Period, SumsBeyondThirtyTwoBitsFail) {
    // Conversion can overflow before anything is added: 178956971Y is 2147483652 months, beyond
    // 2147483647, so even 0M cannot follow it. In 306783378W2D the weeks still fit as 2147483646
    // days and the last two days break the limit. In the second text the sign covers both numbers,
    // giving -4000000000 and not 0.
    const char* texts[] = {"2000000000D2000000000D", "-2000000000D2000000000D", "178956971Y0M",
                           "178956970Y8M", "306783379W0D", "306783378W2D", "2147483647M1Y", "1D2147483647D"};
    for (const char* t : texts) {
        auto got = Period::from_str(t);
        ASSERT_FALSE(got.ok()) << t;
        EXPECT_EQ(got.error().kind().code, "period_operation") << t;
        EXPECT_NE(got.error().detail().find("out of range"), std::string::npos) << got.error().to_string();
    }
    // Right at the edges the sums still fit.
    EXPECT_EQ(*Period::from_str("178956970Y7M"), Period(INT32_MAX, M));
    EXPECT_EQ(*Period::from_str("2147483646M1M"), Period(INT32_MAX, M));
    EXPECT_EQ(*Period::from_str("-2147483647D1D"), Period(INT32_MIN, D));
    // A single component keeps its unit, so no conversion can overflow it.
    EXPECT_EQ(*Period::from_str("2147483647Y"), Period(INT32_MAX, Y));
}

TEST(Period, Addition) {
    struct Row { Period a, b; Period sum; };
    // A zero on the left yields the right operand unchanged, unit included, even across the two
    // groups. Otherwise the smaller unit wins, also when the sum is zero: 1Y + -12M is 0M, while
    // -1Y + 1Y stays 0Y.
    const Row rows[] = {
        {{0, Y}, {3, D}, {3, D}},   {{0, D}, {2, Y}, {2, Y}},   {{2, M}, {3, M}, {5, M}},
        {{1, Y}, {6, M}, {18, M}},  {{6, M}, {1, Y}, {18, M}},  {{2, W}, {3, D}, {17, D}},
        {{3, D}, {2, W}, {17, D}},  {{-1, Y}, {1, Y}, {0, Y}},  {{1, Y}, {-12, M}, {0, M}},
        {{1, Y}, {0, Y}, {1, Y}},
    };
    for (const auto& r : rows) {
        auto got = r.a + r.b;
        ASSERT_TRUE(got.ok()) << r.a << " + " << r.b;
        EXPECT_EQ(*got, r.sum) << r.a << " + " << r.b;
    }
    // The mirror image, 0D + 2Y, succeeds above: only a zero on the left escapes the check of
    // units.
    auto bad = Period(1, Y) + Period(0, D);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(),
              "Period operation error: impossible addition between Period { length: 1, units: Years } and "
              "Period { length: 0, units: Days }");
    // Both directions of overflow matter: the first sum falls below the minimum, and in the second
    // the conversion to months already does.
    EXPECT_FALSE((Period(INT32_MIN, D) + Period(-1, D)).ok());
    EXPECT_FALSE((Period(INT32_MIN, Y) + Period(-1, M)).ok());
}

TEST(Period, TotalOrderIsLengthThenUnit) {
    // Sorting compares the plain numbers first and the unit only on a tie, in the order days,
    // weeks, months, years. So 12M comes after 1Y although both span a year; the order suits
    // sorted containers, not comparing durations.
    std::vector<Period> ps = {{1, Y}, {12, M}, {1, D}, {1, M}, {-3, Y}, {1, W}, {0, Y}, {0, D}};
    std::sort(ps.begin(), ps.end());
    const std::vector<Period> expected = {{-3, Y}, {0, D}, {0, Y}, {1, D}, {1, W}, {1, M}, {1, Y}, {12, M}};
    EXPECT_EQ(ps, expected);
    EXPECT_NE(Period(12, M), Period(1, Y));
    EXPECT_NE(Period(7, D), Period(1, W));
    EXPECT_EQ(Period(3, M).debug(), "Period { length: 3, units: Months }");
    EXPECT_EQ(Period().to_string(), "0D");
}
