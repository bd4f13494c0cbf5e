// Strike rules, volatility and smile types: text parsers, text forms, the JSON road of their dict forms,
// smile keys and the total order of F64Key.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "utils/serialization/serialization.hpp"
#include "volatility/volatilityindexing.hpp"

namespace marivel::volatility::volatilityindexing {
namespace {

namespace ser = utils::serialization;
using nlohmann::json;

// The parser takes the three spellings of each rule seen here without trimming blanks, so " atm"
// fails and its message shows two spaces before the name. The text carries no number, so Absolute
// and Relative start at 0.0.
TEST(StrikeText, ParserReadsOnlyTheRuleAndKeepsTheTextInFailures) {
    struct Row { const char* text; const char* result; };
    const Row rows[] = {
        {"ATM", "Atm"}, {"Atm", "Atm"}, {"atm", "Atm"}, {"Absolute", "Absolute(0.0)"},
        {"RELATIVE", "Relative(0.0)"}, {"Moneyness", "Invalid value error: Unknown strike type: Moneyness"},
        {" atm", "Invalid value error: Unknown strike type:  atm"},
        {"atm ", "Invalid value error: Unknown strike type: atm "},
    };
    for (const auto& r : rows) {
        auto s = Strike::from_str(r.text);
        // Success and failure are folded into one string, so a row that fails unexpectedly prints
        // its error text in place of the strike.
        EXPECT_EQ(s ? s->to_string() : s.error().to_string(), r.result) << r.text;
    }
}

// A whole number keeps one fraction digit (1.0), and very small or large numbers switch to an
// exponent: 0.0001 is still written out, while 1e-5 and 2.5e16 are not.
TEST(StrikeText, NumbersInShortestRoundTripFormWithAFractionDigitOrAnExponent) {
    struct Row { Strike strike; const char* text; };
    const Row rows[] = {
        {Strike::absolute(1.0), "Absolute(1.0)"},   {Strike::relative(1e-5), "Relative(1e-5)"},
        {Strike::absolute(0.25), "Absolute(0.25)"}, {Strike::relative(-0.5), "Relative(-0.5)"},
        {Strike::absolute(2.5e16), "Absolute(2.5e16)"}, {Strike::absolute(0.0001), "Absolute(0.0001)"},
        {Strike::atm(), "Atm"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.strike.to_string(), r.text);
    EXPECT_EQ(optional_strike_text(std::nullopt), "None");
    EXPECT_EQ(optional_strike_text(Strike::relative(0.01)), "Some(Relative(0.01))");
}

// Atm reads as a bare string or as a map holding null, while Absolute and Relative need the map
// form because they carry a number. Integers are accepted as numbers, so 2 becomes 2.0, but the
// string "0.1" is not converted. Unlike the text parser, names here are case sensitive and "atm"
// is refused. The map must hold exactly one key, so both zero and two keys fail with the same
// message.
TEST(StrikeDict, JsonRoadReadsAndRefusesWithTheReaderTexts) {
    struct Row { const char* json; const char* result; const char* path; };
    const Row rows[] = {
        {R"("Atm")", "Atm", ""},
        {R"({"Atm": null})", "Atm", ""},
        {R"({"Absolute": 2})", "Absolute(2.0)", ""},
        {R"({"Relative": -0.25})", "Relative(-0.25)", ""},
        {R"({"Atm": 3})", "invalid type: integer `3`, expected unit", "Atm"},
        {R"({"Relative": "0.1"})", "invalid type: string \"0.1\", expected f64", "Relative"},
        {R"("Absolute")", "invalid type: unit variant, expected newtype variant", "."},
        {R"("atm")", "unknown variant `atm`, expected one of `Absolute`, `Atm`, `Relative`", "."},
        {R"({})", "invalid value: map, expected map with a single key", "."},
        {R"({"Atm": null, "Absolute": 1})", "invalid value: map, expected map with a single key", "."},
        {R"(5)", "invalid type: integer `5`, expected string or map", "."},
        {R"([1])", "invalid type: sequence, expected string or map", "."},
    };
    for (const auto& r : rows) {
        auto s = ser::from_json<Strike>(json::parse(r.json));
        // An empty path marks a row that must read. Failures at the root use ".", so the two cases
        // cannot be confused.
        if (*r.path == '\0') {
            ASSERT_TRUE(s) << r.json << ": " << s.error().message();
            EXPECT_EQ(s->to_string(), r.result);
        } else {
            ASSERT_FALSE(s) << r.json;
            EXPECT_EQ(s.error().message(), r.result) << r.json;
            EXPECT_EQ(s.error().path_text(), r.path) << r.json;
        }
    }
}

// Atm is written as a bare string, the number-carrying rules as a map with one key, and an absent
// strike as null.
TEST(StrikeDict, WritersAndTheNonFiniteNumber) {
    EXPECT_EQ(*ser::to_json(Strike::absolute(0.5)), json::parse(R"({"Absolute": 0.5})"));
    EXPECT_EQ(*ser::to_json(Strike::atm()), json("Atm"));
    EXPECT_EQ(*ser::to_json(std::optional<Strike>{}), json(nullptr));
    // A number that is not finite is written as null, which then does not read back.
    auto inf = *ser::to_json(Strike::relative(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(inf, json::parse(R"({"Relative": null})"));
    // The null left in place of infinity is refused as a number, so a strike that is not finite is
    // rejected on reading instead of turning into 0.
    EXPECT_EQ(ser::from_json<Strike>(inf).error().message(), "invalid type: unit value, expected f64");
    // The written tree itself keeps the number (the Python writer reads it).
    auto tree = *ser::to_tree(Strike::relative(std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(std::isinf(tree["Relative"].get<double>()));
}

// Matching is exact, so "black" is not Black. The message lists two alternatives joined by "or"
// and three after "one of"; both wordings are pinned here.
TEST(TypeDicts, MemberNamesExactlyWithTheListedAlternatives) {
    EXPECT_EQ(*ser::from_json<VolatilityType>(json("Normal")), VolatilityType::Normal);
    EXPECT_EQ(*ser::from_json<SmileType>(json("LogMoneyness")), SmileType::LogMoneyness);
    EXPECT_EQ(*ser::from_json<SmileType>(json::parse(R"({"Delta": null})")), SmileType::Delta);
    EXPECT_EQ(ser::from_json<VolatilityType>(json("black")).error().message(),
              "unknown variant `black`, expected `Black` or `Normal`");
    EXPECT_EQ(ser::from_json<SmileType>(json("Moneyness")).error().message(),
              "unknown variant `Moneyness`, expected one of `Strike`, `Delta`, `LogMoneyness`");
    EXPECT_EQ(*ser::to_json(SmileType::LogMoneyness), json("LogMoneyness"));
    EXPECT_EQ(*ser::to_json(std::optional<VolatilityType>{}), json(nullptr));
}

// Adding 0.0 or an equivalent step matters for the sign: `F64Key` treats -0.0 and 0.0 as different
// keys, so a kept minus sign would split one smile coordinate into two.
TEST(SmileKey, StrikeRulesGiveTheirNumberAndZeroIsPositive) {
    struct Row { Strike strike; double key; };
    const Row rows[] = {
        {Strike::absolute(0.03), 0.03}, {Strike::relative(-0.01), -0.01}, {Strike::atm(), 0.0},
        {Strike::relative(-0.0), 0.0},  {Strike::absolute(-0.0), 0.0},
    };
    for (const auto& r : rows) {
        F64Key k = smile_key(r.strike);
        EXPECT_EQ(k, F64Key(r.key)) << r.strike.to_string();
        // The sign is checked on the stored value itself, since a comparison of plain doubles
        // would accept -0.0 as 0.0.
        if (r.key == 0.0) EXPECT_FALSE(std::signbit(k.value())) << r.strike.to_string();
    }
    // Atm, Relative(-0) and Absolute(0) are one coordinate.
    EXPECT_EQ(smile_key(Strike::atm()), smile_key(Strike::relative(-0.0)));
}

// The order places NaN by its sign, below -inf or above +inf, and -0.0 just before 0.0. Such a
// total order is what a sorted map needs, because the plain `<` on doubles leaves NaN unordered.
TEST(F64Key, TotalOrderAndBitEquality) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> ascending = {-nan, -inf, -2.0, -1.0, -1e-300, -0.0, 0.0, 1e-300, 0.5, inf, nan};
    // Negating NaN must really have set the sign bit, otherwise the first entry would belong at
    // the other end of the list.
    ASSERT_TRUE(std::signbit(ascending[0]));
    for (std::size_t i = 0; i < ascending.size(); ++i)
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            F64Key a(ascending[i]), b(ascending[j]);
            // The list is strictly ascending, so positions give the expected answer for all 121
            // ordered pairs, including each value against itself.
            EXPECT_EQ(a < b, i < j) << i << " " << j;
            EXPECT_EQ(a == b, i == j) << i << " " << j;
        }
    // Equality here is the reverse of that of plain doubles in both cases: the two zeros differ,
    // and a NaN equals the same NaN.
    EXPECT_NE(F64Key(-0.0), F64Key(0.0));
    EXPECT_EQ(F64Key(nan), F64Key(nan));
    EXPECT_EQ(static_cast<double>(F64Key(0.1)), 0.1);
}

// The length is divided by a fixed count, 12 months, 52 weeks or 365 days, with no calendar
// involved. So 18 months are 18 / 12 = 1.5, and 52 weeks equal 365 days exactly although they are
// 364 days long. Negative periods give negative years.
TEST(PeriodInYears, UnitsDivideByTheirCountPerYear) {
    using time::period::Period;
    using time::period::TimeUnit;
    EXPECT_EQ(period_in_years(Period(1, TimeUnit::Years)), 1.0);
    EXPECT_EQ(period_in_years(Period(12, TimeUnit::Months)), 1.0);
    EXPECT_EQ(period_in_years(Period(52, TimeUnit::Weeks)), 1.0);
    EXPECT_EQ(period_in_years(Period(365, TimeUnit::Days)), 1.0);
    EXPECT_EQ(period_in_years(Period(18, TimeUnit::Months)), 1.5);
    EXPECT_EQ(period_in_years(Period(-1, TimeUnit::Months)), -1.0 / 12.0);
}

}  // namespace
}  // namespace marivel::volatility::volatilityindexing
