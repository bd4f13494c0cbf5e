/*
 * Checks the text and JSON forms of a compounding rule, a rate definition and an interest rate.
 * Values are written to JSON, read back and compared, and malformed input must produce an exact
 * message that starts with the path of the bad field. The messages and the key order are compared
 * as whole strings, so a change of wording or field order shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "rates/compounding.hpp"
#include "rates/interestrate.hpp"
#include "utils/serialization/serialization.hpp"
#include "market/support.hpp"

using marivel::rates::compounding::Compounding;
using marivel::rates::interestrate::InterestRate;
using marivel::rates::interestrate::RateDefinition;
using marivel::time::daycounter::DayCounter;
using marivel::time::enums::Frequency;
namespace ser = marivel::utils::serialization;
using nlohmann::json;

namespace {

using market_support::read_error;

// The tail of the unknown-variant message, shared by two tests. It lists the rules in a fixed
// order, so a new rule has to be added here as well.
const char* const kCompoundingNames =
    "one of `Simple`, `Compounded`, `Continuous`, `SimpleThenCompounded`, `CompoundedThenSimple`";

}  // namespace

TEST(RateDefinition, DebugText) {
    EXPECT_EQ((RateDefinition{DayCounter::Actual365, Compounding::Continuous, Frequency::Annual}).debug_string(),
              "RateDefinition { day_counter: Actual365, compounding: Continuous, frequency: Annual }");
    EXPECT_EQ((RateDefinition{DayCounter::Thirty360US, Compounding::SimpleThenCompounded, Frequency::Semiannual})
                  .debug_string(),
              "RateDefinition { day_counter: Thirty360US, compounding: SimpleThenCompounded, frequency: Semiannual }");
}

TEST(CompoundingDictForm, NamesAreExactAndCaseSensitive) {
    for (Compounding c : marivel::rates::compounding::kCompoundings) {
        auto j = ser::to_json(c);
        ASSERT_TRUE(j.ok());
        // The unqualified call to name is found through the namespace of its argument.
        EXPECT_EQ(*j, json(std::string(name(c))));
        auto back = ser::from_json<Compounding>(*j);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, c);
    }
    // read_error gives "ok" when the text reads well, and otherwise the path, a colon and the
    // message. A single dot as the path stands for the top-level value.
    EXPECT_EQ(read_error<Compounding>(R"("simple")"),
              std::string(".: unknown variant `simple`, expected ") + kCompoundingNames);
    // A rule may also be written as a map whose one key is its name, with null as the value. With
    // two keys the choice is ambiguous, so the map is refused.
    EXPECT_EQ(read_error<Compounding>(R"({"Continuous": null})"), "ok");
    EXPECT_EQ(read_error<Compounding>(R"({"Simple": null, "Continuous": null})"),
              ".: invalid value: map, expected map with a single key");
    EXPECT_EQ(read_error<Compounding>("3"), ".: invalid type: integer `3`, expected string or map");
}

// Runs through the full product of the three fields, so that no pair of values is confused on the
// way out or back.
TEST(RateDefinitionDictForm, RoundTripsEveryCombination) {
    // Listed by hand, unlike the other two fields, so a new day counter is not covered until it is
    // added.
    const DayCounter dcs[] = {DayCounter::Actual360, DayCounter::Actual365, DayCounter::Thirty360,
                              DayCounter::Thirty360US, DayCounter::ActualActual, DayCounter::Business252};
    for (DayCounter dc : dcs) {
        for (Compounding c : marivel::rates::compounding::kCompoundings) {
            for (Frequency f : marivel::time::enums::kFrequencies) {
                const RateDefinition rd{dc, c, f};
                auto j = ser::to_json(rd);
                ASSERT_TRUE(j.ok());
                auto back = ser::from_json<RateDefinition>(*j);
                // Stops before the value is used, and prints the written JSON so that the failing
                // combination can be seen.
                ASSERT_TRUE(back.ok()) << j->dump() << ": " << back.error().message();
                EXPECT_EQ(*back, rd) << j->dump();
            }
        }
    }
}

TEST(RateDefinitionDictForm, KeyOrderOfTheWrittenForms) {
    const RateDefinition rd{DayCounter::Actual365, Compounding::Continuous, Frequency::Annual};
    // field order where the record is written for a Python dict directly
    EXPECT_EQ(ser::to_ordered_json(rd)->dump(),
              R"({"day_counter":"Actual365","compounding":"Continuous","frequency":"Annual"})");
    // ascending byte order in the JSON value
    EXPECT_EQ(ser::to_json(rd)->dump(), R"({"compounding":"Continuous","day_counter":"Actual365","frequency":"Annual"})");

    const InterestRate<double> ir{0.05, rd};
    auto j = ser::to_json(ir);
    ASSERT_TRUE(j.ok());
    // The sorting applies to the nested object too. "rate" comes before "rate_definition" because
    // a prefix sorts ahead of the longer key.
    EXPECT_EQ(j->dump(),
              R"({"rate":0.05,"rate_definition":{"compounding":"Continuous","day_counter":"Actual365","frequency":"Annual"}})");
    auto back = ser::from_json<InterestRate<double>>(*j);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->rate, 0.05);
    EXPECT_EQ(back->rate_definition, rd);
}

// Fields are checked as declared, not as they appear in the input: with frequency and compounding
// given, the missing day_counter is still what gets reported. Unknown keys such as "extra" are
// ignored.
TEST(RateDefinitionDictForm, ReaderFailuresNameTheFirstMissingKey) {
    struct Case { const char* json; std::string expected; };
    const Case cases[] = {
        {R"({"day_counter": "Actual360", "compounding": "Simple", "frequency": "Annual", "extra": [1, 2]})", "ok"},
        {R"({})", ".: missing field `day_counter`"},
        {R"({"day_counter": "Actual360"})", ".: missing field `compounding`"},
        {R"({"frequency": "Annual", "compounding": "Simple"})", ".: missing field `day_counter`"},
        {R"({"day_counter": "Actual360", "compounding": "Simple"})", ".: missing field `frequency`"},
        {R"({"day_counter": "Actual360", "compounding": "simple", "frequency": "Annual"})",
         std::string("compounding: unknown variant `simple`, expected ") + kCompoundingNames},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<RateDefinition>(c.json), c.expected) << c.json;
}

// When both fields are bad, the error for rate is the one reported. A failure inside the nested
// record carries the outer key as its path, so the same missing compounding reads
// "rate_definition:" here and "." when the record is read alone.
TEST(InterestRateDictForm, ReaderFailures) {
    struct Case { const char* json; std::string expected; };
    const Case cases[] = {
        {R"({"rate": 0.01, "rate_definition": {"day_counter": "Actual360", "compounding": "Simple", "frequency": "Annual"}, "note": 1})",
         "ok"},
        {R"({})", ".: missing field `rate`"},
        {R"({"rate_definition": {"day_counter": "Actual360", "compounding": "Simple", "frequency": "Annual"}})",
         ".: missing field `rate`"},
        {R"({"rate": 0.01})", ".: missing field `rate_definition`"},
        {R"({"rate": 0.01, "rate_definition": {"day_counter": "Actual360"}})",
         "rate_definition: missing field `compounding`"},
        {R"({"rate": "0.01", "rate_definition": null})", "rate: invalid type: string \"0.01\", expected f64"},
        {R"({"rate": 0.01, "rate_definition": null})",
         "rate_definition: invalid type: unit value, expected struct RateDefinition"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<InterestRate<double>>(c.json), c.expected) << c.json;
}
