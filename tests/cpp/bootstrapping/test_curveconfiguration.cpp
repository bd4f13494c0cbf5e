/*
 * Pins the JSON form of two curve configuration types: which keys may be absent and what fills
 * them, the key order of each writer, and the text of reader failures. A case parses a literal
 * with nlohmann, passes the value to the serialization layer, and compares fields of the result,
 * its rewritten form, or the error message. The failure tables go through a helper that turns
 * success into the text "ok", so accepted and rejected inputs can share one table. Key order is
 * observed by listing an object's keys in iteration order, which is sorted for json and insertion
 * order for ordered_json.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "date_literals.hpp"
#include "rates/bootstrapping/creditcurveconfiguration.hpp"
#include "rates/bootstrapping/curveconfiguration.hpp"
#include "utils/serialization/jsontext.hpp"
#include "utils/serialization/serialization.hpp"

namespace curveconfiguration_test {

using namespace marivel;
using indices::marketindex::MarketIndex;
using nlohmann::json;
using rates::bootstrapping::creditcurveconfiguration::CreditCurveConfiguration;
using rates::bootstrapping::curveconfiguration::CurveConfiguration;
namespace ser = marivel::utils::serialization;

namespace {

// The JSON reader's message, or "ok" (JSON failures are reported without a path).
template <class T>
std::string read_error(const char* text) {
    // json::parse throws on malformed text, so the literals must be valid JSON; what is under test
    // is the typed reader that runs after it.
    auto r = ser::from_json<T>(json::parse(text));
    if (r) return "ok";
    return r.error().message();
}

// json keeps object members in a sorted map, so this returns sorted keys whatever order the writer
// used. The argument must be an object: key() throws on an array iterator.
std::vector<std::string> keys(const json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}
// ordered_json needs its own overload: nlohmann converts it to json implicitly, and that
// conversion would sort the keys and hide the order being checked.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// The keys stand in declared order, the order to_ordered_json writes, not sorted; the reader's
// unknown-field message repeats this list.
const char* kSevenKeys = "one of `market_index`, `base_index`, `spread_index`, `day_counter`, `interpolator`, "
                         "`enable_extrapolation`, `quotes`";

}  // namespace

// The market index is the one key supplied, so each other value seen here is a default.
TEST(CurveConfigurationDictForm, DefaultsFillEveryAbsentKey) {
    auto c = ser::from_json<CurveConfiguration>(json::parse(R"({"market_index": "SOFR"})"));
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    EXPECT_EQ(c->market_index, MarketIndex(MarketIndex::SOFR));
    EXPECT_FALSE(c->base_index);
    EXPECT_FALSE(c->spread_index);
    EXPECT_EQ(c->day_counter, time::daycounter::DayCounter::Actual360);
    EXPECT_EQ(c->interpolator, math::interpolation::interpolator::Interpolator::LogLinear);
    EXPECT_TRUE(c->enable_extrapolation);
    EXPECT_TRUE(c->quotes.empty());
    // These three members are not among the seven keys, so reading JSON leaves them unset.
    EXPECT_FALSE(c->calibration_instruments || c->quoted_curve || c->reference_date);
    // An unset base or spread index is left out, not written as null, while an empty quote list is
    // still written: five keys out of seven.
    EXPECT_EQ(keys(ser::to_ordered_json(*c).value()),
              (std::vector<std::string>{"market_index", "day_counter", "interpolator", "enable_extrapolation", "quotes"}));
    // The one-element array is the same configuration.
    auto a = ser::from_json<CurveConfiguration>(json::parse(R"(["SOFR"])"));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(ser::to_json(*a).value(), ser::to_json(*c).value());
}

// Three different indices, an unsorted list with a repeat and a non-default flag make a swapped
// field, a sort or a dropped duplicate visible.
TEST(CurveConfigurationDictForm, ThreeWritersKeepTheirKeyOrders) {
    CurveConfiguration c = CurveConfiguration::composite(MarketIndex::SOFR, MarketIndex::ESTR, MarketIndex::EURIBOR3m);
    c.quotes = {"b", "a", "b"};
    c.enable_extrapolation = false;
    const std::vector<std::string> declared = {"market_index", "base_index", "spread_index", "day_counter",
                                               "interpolator", "enable_extrapolation", "quotes"};
    auto ordered = ser::to_ordered_json(c).value();
    EXPECT_EQ(keys(ordered), declared);
    EXPECT_EQ(keys(ser::to_json(c).value()),
              (std::vector<std::string>{"base_index", "day_counter", "enable_extrapolation", "interpolator",
                                        "market_index", "quotes", "spread_index"}));
    // Pins the text layout too: two spaces a level, and one array element per line.
    EXPECT_EQ(ser::to_indented_text(ordered),
              "{\n  \"market_index\": \"SOFR\",\n  \"base_index\": \"ESTR\",\n  \"spread_index\": \"EURIBOR3m\",\n"
              "  \"day_counter\": \"Actual360\",\n  \"interpolator\": \"LogLinear\",\n"
              "  \"enable_extrapolation\": false,\n  \"quotes\": [\n    \"b\",\n    \"a\",\n    \"b\"\n  ]\n}");
    // An empty array stays on one line as [], with no break between the brackets.
    EXPECT_EQ(ser::to_indented_text(ser::to_ordered_json(CurveConfiguration{}).value()).find("\"quotes\": []") !=
                  std::string::npos,
              true);
    // Read back: repeated identifiers stay, in order.
    auto back = ser::from_json<CurveConfiguration>(ser::to_json(c).value());
    // The value read back came from the sorted writer, so the reader does not depend on declared
    // key order.
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->quotes, c.quotes);
    EXPECT_EQ(back->base_index, c.base_index);
    EXPECT_FALSE(back->enable_extrapolation);
}

TEST(CurveConfigurationDictForm, ReaderFailuresAndPaths) {
    struct Row { const char* text; std::string error; };
    // Null is accepted for the two optional indices but refused for the flag, which must be absent
    // to take its default. An unknown key is reported ahead of a missing one: `Market_Index` alone
    // gives the unknown-field text although `market_index` is absent. In the array form position
    // selects the field: the sixth element is the flag, hence the boolean error for 1.
    const Row rows[] = {
        {R"({"market_index": "SOFR", "base_index": null, "spread_index": null})", "ok"},
        {R"({"market_index": "SOFR", "interpolater": "Linear"})",
         std::string("unknown field `interpolater`, expected ") + kSevenKeys},
        {R"({"Market_Index": "SOFR"})", std::string("unknown field `Market_Index`, expected ") + kSevenKeys},
        {R"({"quotes": []})", "missing field `market_index`"},
        {R"({"market_index": "SOFR", "enable_extrapolation": null})",
         "invalid type: unit value, expected a boolean"},
        {R"({"market_index": "SOFR", "interpolator": "linear"})",
         "unknown variant `linear`, expected one of `Linear`, `LogLinear`, `CubicSpline`"},
        {R"({"market_index": "SOFR", "quotes": "x"})", "invalid type: string \"x\", expected a sequence"},
        {R"({"market_index": "SOFR", "quotes": ["a", 3]})", "invalid type: integer `3`, expected a string"},
        {R"({"market_index": null})", "invalid type: unit value, expected string or map"},
        // Two bad values: the key sorting first is reported.
        {R"({"market_index": "SOFR", "quotes": 1, "day_counter": 2})",
         "invalid type: integer `2`, expected string or map"},
        {"[]", "invalid length 0, expected struct CurveConfiguration with 7 elements"},
        {R"(["SOFR", null, null, "Actual365", "Linear", true, [], 1])",
         "invalid length 8, expected fewer elements in array"},
        {R"(["SOFR", null, null, "Actual365", "Linear", 1])", "invalid type: integer `1`, expected a boolean"},
        {"3", "invalid type: integer `3`, expected struct CurveConfiguration"},
    };
    for (const auto& r : rows) EXPECT_EQ(read_error<CurveConfiguration>(r.text), r.error) << r.text;
}

// Elements of one list may mix the object and array forms; in the second, position three is the
// spread index.
TEST(CurveConfigurationDictForm, ListFormKeepsOrder) {
    auto l = ser::from_json<std::vector<CurveConfiguration>>(
        json::parse(R"([{"market_index": "ESTR"}, ["SOFR", "ESTR", "EURIBOR3m"]])"));
    ASSERT_TRUE(l.ok()) << l.error().to_string();
    ASSERT_EQ(l->size(), 2u);
    EXPECT_EQ((*l)[0].market_index, MarketIndex(MarketIndex::ESTR));
    EXPECT_EQ((*l)[1].spread_index, MarketIndex(MarketIndex::EURIBOR3m));
    // One bad element fails the whole list, and the message is the element's own, without its
    // position.
    auto bad = ser::from_json<std::vector<CurveConfiguration>>(json::parse(R"([{"market_index": "ESTR"}, {"x": 1}])"));
    ASSERT_FALSE(bad.ok());
    // The first 19 characters are exactly the quoted prefix, up to and including the space after
    // the comma.
    EXPECT_EQ(bad.error().message().substr(0, 19), "unknown field `x`, ");
}

TEST(CreditCurveConfigurationDictForm, DefaultsOrdersAndExtraKeys) {
    // The `unknown` key is ignored here, whereas the reader of CurveConfiguration rejects unknown
    // keys.
    auto c = ser::from_json<CreditCurveConfiguration>(json::parse(
        R"({"market_index": {"Credit": "ACME"}, "currency": "USD", "discount_index": "SOFR", "recovery": 0.4,
            "unknown": 1})"));
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    EXPECT_EQ(c->market_index, MarketIndex::credit("ACME"));
    EXPECT_EQ(c->day_counter, time::daycounter::DayCounter::Actual360);
    EXPECT_EQ(c->premium_frequency, time::enums::Frequency::Quarterly);
    EXPECT_EQ(c->interpolator, math::interpolation::interpolator::Interpolator::LogLinear);
    EXPECT_TRUE(c->enable_extrapolation);
    EXPECT_TRUE(c->quotes.empty());
    const std::vector<std::string> declared = {"market_index", "currency", "discount_index", "recovery", "day_counter",
                                               "premium_frequency", "interpolator", "enable_extrapolation", "quotes"};
    auto ordered = ser::to_ordered_json(*c).value();
    EXPECT_EQ(keys(ordered), declared);
    auto sorted = declared;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(keys(ser::to_json(*c).value()), sorted);
    // rfind with start position 0 can match only at the front, so this is a starts-with test.
    EXPECT_EQ(ser::to_indented_text(ordered).rfind("{\n  \"market_index\": {\n    \"Credit\": \"ACME\"\n  },\n  \"currency\": \"USD\",", 0), 0u);
    // Four elements cover the required fields; the five after them take the same defaults as in
    // the object form.
    auto arr = ser::from_json<CreditCurveConfiguration>(json::parse(R"([{"Credit": "ACME"}, "USD", "SOFR", 0.4])"));
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(*arr, *c);
    auto back = ser::from_json<CreditCurveConfiguration>(ordered);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *c);
}

TEST(CreditCurveConfigurationDictForm, ReaderFailures) {
    struct Row { const char* text; std::string error; };
    // A missing required field is named in the object form, but the array form can only report its
    // length: three elements stop short of the recovery.
    const Row rows[] = {
        {R"({"market_index": "SOFR", "currency": "USD", "discount_index": "SOFR"})", "missing field `recovery`"},
        {R"({"market_index": "SOFR", "currency": "USD", "recovery": 0.4})", "missing field `discount_index`"},
        {R"(["SOFR", "USD", "SOFR"])", "invalid length 3, expected struct CreditCurveConfiguration with 9 elements"},
        {R"(["SOFR", "USD", "SOFR", 0.4, "Actual360", "Quarterly", "Linear", true, [], 0])",
         "invalid length 10, expected fewer elements in array"},
        {R"({"market_index": "SOFR", "currency": "USD", "discount_index": "SOFR", "recovery": 0.4,
             "premium_frequency": "quarterly"})",
         "unknown variant `quarterly`, expected one of "},
        {"true", "invalid type: boolean `true`, expected struct CreditCurveConfiguration"},
    };
    for (const auto& r : rows) {
        const std::string got = read_error<CreditCurveConfiguration>(r.text);
        // Compares only as many characters as the row holds, so the `quarterly` row need not spell
        // out the list of variants.
        EXPECT_EQ(got.substr(0, r.error.size()), r.error) << r.text;
        // A prefix comparison would accept any result against an empty expected text, so success
        // is ruled out separately.
        EXPECT_FALSE(got == "ok") << r.text;
    }
}

}  // namespace curveconfiguration_test
