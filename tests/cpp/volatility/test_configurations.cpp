// Surface and cube configurations on the JSON road: defaults, required keys, the positional form and the
// key orders of the writers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/serialization/jsontext.hpp"
#include "utils/serialization/serialization.hpp"
#include "volatility/volatilitycubeconfiguration.hpp"
#include "volatility/volatilitysurfaceconfiguration.hpp"

namespace marivel::volatility {
namespace {

namespace ser = utils::serialization;
using nlohmann::json;
using volatilitycubeconfiguration::VolatilityCubeConfiguration;
using volatilitysurfaceconfiguration::VolatilitySurfaceConfiguration;
using volatilityindexing::SmileType;
using volatilityindexing::VolatilityType;
using ExtrapolationPolicy = math::interpolation::extrapolation::ExtrapolationPolicy;

// Only `market_index` and `quotes` are given, so the other three fields fall back to Black, Strike
// and Reject. `quotes` has to be present but may be empty.
TEST(SurfaceConfiguration, MinimalFormTakesTheDefaults) {
    auto c = ser::from_json<VolatilitySurfaceConfiguration>(json::parse(R"({"market_index": "SOFR", "quotes": []})"));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->market_index, indices::marketindex::MarketIndex(indices::marketindex::MarketIndex::SOFR));
    EXPECT_EQ(c->volatility_type, VolatilityType::Black);
    EXPECT_EQ(c->smile_type, SmileType::Strike);
    EXPECT_EQ(c->extrapolation_policy, ExtrapolationPolicy::Reject);
    EXPECT_TRUE(c->quotes.empty());
}

// Surfaces and cubes have the same five fields, so one table of refusals serves both record types.
// `struct_name` only changes the messages that name the record, which are those for arrays and for
// a bare number.
template <class C>
void expect_read_failures(const char* struct_name) {
    const std::string keys =
        "one of `market_index`, `volatility_type`, `smile_type`, `quotes`, `extrapolation_policy`";
    const std::string five = std::string("struct ") + struct_name + " with 5 elements";
    struct Row { std::string json; std::string message; std::string path; };
    // A path of "." is the root of the document: missing fields, unknown fields and wrong array
    // lengths are reported there, while a bad value is reported at its own key, with the index for
    // a list element. In the array form the reported length is not always the number of elements
    // given: `["SOFR"]` has one element but reports 3, the position of `quotes`, because positions
    // 1 and 2 have defaults and `quotes` has none.
    const std::vector<Row> rows = {
        {R"({"quotes": []})", "missing field `market_index`", "."},
        {R"({})", "missing field `market_index`", "."},
        {R"({"market_index": "SOFR"})", "missing field `quotes`", "."},
        {R"({"market_index": "SOFR", "quotes": [], "smile": "Delta"})", "unknown field `smile`, expected " + keys, "."},
        {R"({"market_index": "SOFR", "quotes": [], "volatility_type": null})",
         "invalid type: unit value, expected string or map", "volatility_type"},
        {R"({"market_index": "SOFR", "quotes": ["a", 1]})", "invalid type: integer `1`, expected a string",
         "quotes[1]"},
        {R"({"market_index": "SOFR", "quotes": [], "extrapolation_policy": "Linear"})",
         "unknown variant `Linear`, expected `Reject` or `Flat`", "extrapolation_policy"},
        {R"([])", "invalid length 0, " "expected " + five, "."},
        {R"(["SOFR"])", "invalid length 3, expected " + five, "."},
        {R"(["SOFR", "Black", "Strike", [], "Flat", 1])", "invalid length 6, expected fewer elements in array", "."},
        {R"(5)", std::string("invalid type: integer `5`, expected struct ") + struct_name, "."},
    };
    for (const auto& r : rows) {
        auto c = ser::from_json<C>(json::parse(r.json));
        // A document that reads has no error to inspect, so the helper returns here and the
        // remaining rows are not run. The text and path checks below do not stop the loop.
        ASSERT_FALSE(c) << r.json;
        EXPECT_EQ(c.error().message(), r.message) << r.json;
        EXPECT_EQ(c.error().path_text(), r.path) << r.json;
    }
}

TEST(SurfaceConfiguration, ReaderRefusalsNameTheKeyAndThePath) {
    expect_read_failures<VolatilitySurfaceConfiguration>("VolatilitySurfaceConfiguration");
}
TEST(CubeConfiguration, ReaderRefusalsNameTheCubeRecord) {
    expect_read_failures<VolatilityCubeConfiguration>("VolatilityCubeConfiguration");
}

// An array is matched to the fields by position: market_index, volatility_type, smile_type,
// quotes, extrapolation_policy. Four elements are enough because the fifth has a default, and the
// policy comes out as Reject.
TEST(SurfaceConfiguration, PositionalFormLeavesDefaultsOffTheEnd) {
    auto c = ser::from_json<VolatilitySurfaceConfiguration>(json::parse(R"(["SOFR", "Normal", "Strike", ["q1"]])"));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->volatility_type, VolatilityType::Normal);
    EXPECT_EQ(c->quotes, std::vector<std::string>{"q1"});
    EXPECT_EQ(c->extrapolation_policy, ExtrapolationPolicy::Reject);
}

// The input is parsed as `ordered_json`, which keeps the keys as written, so the reader really
// meets `quotes` before `market_index`. The text of the result must then depend on the writer and
// not on the order of the input.
TEST(SurfaceConfiguration, WritersKeepFieldOrderOrSortTheKeysAndReadBack) {
    // Keys given in the order quotes, market_index.
    auto c = ser::from_json<VolatilitySurfaceConfiguration>(
        nlohmann::ordered_json::parse(R"({"quotes": ["b", "a"], "market_index": {"Equity": "ACME"},
                                          "smile_type": "Delta", "extrapolation_policy": "Flat"})"));
    ASSERT_TRUE(c) << c.error().message();
    // The ordered writer follows the field order of the record and also writes `volatility_type`,
    // which the input left to its default.
    auto ordered = *ser::to_ordered_json(*c);
    std::vector<std::string> keys;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"market_index", "volatility_type", "smile_type", "quotes",
                                              "extrapolation_policy"}));
    // Quotes stay as "b", "a": sorting applies to object keys and must not touch the elements of a
    // list.
    EXPECT_EQ(ser::to_indented_text(ordered),
              "{\n  \"market_index\": {\n    \"Equity\": \"ACME\"\n  },\n  \"volatility_type\": \"Black\",\n"
              "  \"smile_type\": \"Delta\",\n  \"quotes\": [\n    \"b\",\n    \"a\"\n  ],\n"
              "  \"extrapolation_policy\": \"Flat\"\n}");
    // `nlohmann::json` holds object members in a map sorted by key, so this form comes out
    // alphabetically whatever order the writer used.
    auto sorted = *ser::to_json(*c);
    keys.clear();
    for (auto it = sorted.begin(); it != sorted.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"extrapolation_policy", "market_index", "quotes", "smile_type",
                                              "volatility_type"}));
    // Both key orders must read back to an equal configuration, which shows that neither form
    // loses a field.
    EXPECT_EQ(*ser::from_json<VolatilitySurfaceConfiguration>(sorted), *c);
    EXPECT_EQ(*ser::from_json<VolatilitySurfaceConfiguration>(ordered), *c);
}

// A list puts the element's index in front of the inner path, so a boolean as first quote of the
// second cube is reported at `[1].quotes[0]`.
TEST(CubeConfiguration, ListsKeepTheirOrderAndPlaceFailuresByIndex) {
    using List = std::vector<VolatilityCubeConfiguration>;
    auto list = ser::from_json<List>(json::parse(
        R"([{"market_index": "SOFR", "quotes": ["x"]}, {"market_index": "ESTR", "quotes": []}])"));
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].market_index.to_string(), "ESTR");
    auto bad = ser::from_json<List>(json::parse(R"([{"market_index": "SOFR", "quotes": []},
                                                    {"market_index": "SOFR", "quotes": [true]}])"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().path_text(), "[1].quotes[0]");
    // A single object is refused where a list is expected; it is not taken as a list of one.
    EXPECT_EQ(ser::from_json<List>(json::parse(R"({"market_index": "SOFR"})")).error().message(),
              "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace marivel::volatility
