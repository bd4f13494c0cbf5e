/*
 * Checks the conversion between engine values and JSON, in both directions and down to the exact
 * text. Values go through a tree that still knows tuples and non-finite numbers, and from there to
 * a sorted or an ordered JSON value or to indented text; reading turns a JSON value or a tree back
 * into the type. Tables of cases pin the error messages with the path to the failing place, the
 * number formats and the string escapes. Two tests use very deep values to show that reading stops
 * at a limit and that writing does not use up a small stack.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "serialization/fixtures.hpp"
#include "utils/serialization/jsontext.hpp"
#include "utils/format.hpp"

namespace json_test {

namespace ser = marivel::utils::serialization;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace fixture;

namespace {

// A book that uses every field with unlike values: an empty and a filled tenor, all alternatives
// of both unions, and very small and very large numbers. Green is left out of the weights, so the
// map is not simply the whole enumeration.
Book sample_book() {
    Book b;
    b.legs = {Leg{"fixed", 0.025, Tenor{6}, 3, Colour::DarkBlue}, Leg{"float", -0.5, std::nullopt, 1, Colour::Green}};
    b.weights = {{Colour::Red, 1.5}, {Colour::DarkBlue, 0.1}};
    // The index picks the alternative, as two of the three hold a double.
    b.strikes = {{"a", Strike{std::variant<double, std::monostate, double>(std::in_place_index<0>, 0.05)}},
                 {"b", Strike{std::variant<double, std::monostate, double>(std::in_place_index<1>)}},
                 {"c", Strike{std::variant<double, std::monostate, double>(std::in_place_index<2>, -0.01)}}};
    b.shapes = {Shape{std::monostate{}}, Shape{Balloon{0.25}}, Shape{std::tuple<std::string, std::string>("EUR", "USD")}};
    b.pair = std::pair<int, double>(7, 1e-9);
    b.level = 1e300;
    return b;
}

// Gives the message and the path of a failed read. A successful read gives "<read>", which matches
// no expected message, so an input that is wrongly accepted fails its case.
template <class T>
std::pair<std::string, std::string> read_error(const std::string& text) {
    auto r = ser::from_json<T>(json::parse(text));
    if (r) return {"<read>", ""};
    return {r.error().message(), r.error().path_text()};
}

}  // namespace

// The same book goes out in two forms and comes back from three: the sorted value, the ordered
// value and parsed text. Key order must not matter to the reader.
TEST(SerializationJson, RoundTripsThroughSortedAndOrderedValues) {
    const Book b = sample_book();
    auto sorted = ser::to_json(b);
    ASSERT_TRUE(sorted.ok());
    auto back = ser::from_json<Book>(*sorted);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, b);

    auto ordered = ser::to_ordered_json(b);
    ASSERT_TRUE(ordered.ok());
    auto back2 = ser::from_json<Book>(*ordered);
    ASSERT_TRUE(back2.ok()) << back2.error().message();
    EXPECT_EQ(*back2, b);
    // Through JSON text as well: numbers keep every bit.
    auto back3 = ser::from_json<Book>(json::parse(sorted->dump()));
    ASSERT_TRUE(back3.ok());
    EXPECT_EQ(*back3, b);
}

// Pins the compact text of each kind of member, which a round trip alone would not do, since
// reader and writer could agree on a wrong form.
TEST(SerializationJson, WrittenForms) {
    const Book b = sample_book();
    auto j = *ser::to_json(b);
    // Members come out sorted by key, although `describe` starts with the name.
    EXPECT_EQ(j["legs"][0].dump(),
              R"({"colour":"DarkBlue","count":3,"name":"fixed","rate":0.025,"tenor":"6M"})");
    EXPECT_TRUE(j["legs"][1]["tenor"].is_null());
    // Enumeration keys are written by name and sorted as text, so DarkBlue precedes Red even
    // though the map holds Red first.
    EXPECT_EQ(j["weights"].dump(), R"({"DarkBlue":0.1,"Red":1.5})");
    // A variant with data is an object with one key, and one without data is its bare name.
    EXPECT_EQ(j["strikes"].dump(), R"({"a":{"Absolute":0.05},"b":"Atm","c":{"Relative":-0.01}})");
    EXPECT_EQ(j["shapes"].dump(), R"(["Bullet",{"Balloon":{"residual_fraction":0.25}},{"Pair":["EUR","USD"]}])");
    EXPECT_EQ(j["pair"].dump(), R"([7,1e-09])");

    // An empty optional marked skip_if_none is left out; others are written as null.
    EXPECT_EQ(ser::to_json(Strict{"x", 2, std::nullopt})->dump(), R"({"a":"x","b":2})");
    EXPECT_EQ(ser::to_json(Strict{"x", 2, 0.5})->dump(), R"({"a":"x","b":2,"c":0.5})");
}

// The same record in both key orders: alphabetical, and as declared.
TEST(SerializationJson, SortedKeysAgainstFieldOrder) {
    Config c{"n", "c", "b"};
    auto sorted = ser::to_json(c);
    auto ordered = ser::to_ordered_json(c);
    EXPECT_EQ(sorted->dump(), R"({"base":"b","curve":"c","name":"n"})");
    EXPECT_EQ(ordered->dump(), R"({"name":"n","curve":"c","base":"b"})");
}

TEST(SerializationJson, NonFiniteNumbersBecomeNull) {
    Book b;
    // The non-finite numbers are put in a list element, a plain field and a map value, so that
    // each way of writing a double is covered.
    b.legs = {Leg{"x", std::numeric_limits<double>::quiet_NaN(), std::nullopt, 1, Colour::Red}};
    b.level = -std::numeric_limits<double>::infinity();
    b.weights = {{Colour::Green, std::numeric_limits<double>::infinity()}};
    // Both JSON forms are checked through their text, which has no notation for NaN or infinity.
    for (const std::string& text : {ser::to_json(b)->dump(), ser::to_ordered_json(b)->dump()}) {
        auto j = json::parse(text);
        EXPECT_TRUE(j["legs"][0]["rate"].is_null()) << text;
        EXPECT_TRUE(j["level"].is_null()) << text;
        EXPECT_TRUE(j["weights"]["Green"].is_null()) << text;
    }
    // The raw tree keeps them, for writers that can hold them (Python floats).
    auto tree = ser::to_tree(b);
    EXPECT_TRUE(std::isnan(tree->at("legs")[0]["rate"].get<double>()));
    // So does the sorted value the Python dict forms are made from, and it reads back to the same book.
    auto kept = ser::to_dict_json(b);
    ASSERT_TRUE(kept.ok());
    // `to_dict_json` differs from `to_json` in this respect: the numbers are kept and not replaced
    // by null.
    EXPECT_TRUE(std::isnan((*kept)["legs"][0]["rate"].get<double>()));
    EXPECT_EQ((*kept)["level"].get<double>(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ((*kept)["weights"]["Green"].get<double>(), std::numeric_limits<double>::infinity());
    auto back = ser::from_json<Book>(*kept);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // NaN is unequal to itself, so comparing the two books as a whole would fail. The fields are
    // compared one by one instead.
    EXPECT_TRUE(std::isnan(back->legs[0].rate));
    EXPECT_EQ(back->level, b.level);
    EXPECT_EQ(back->weights, b.weights);
    // A free-form value keeps its non-finite numbers in the tree; its JSON value has null.
    json free = json::object({{"x", -std::numeric_limits<double>::infinity()}, {"y", 1.5}});
    // The free-form value is written into a tree the test owns, from which both JSON forms are
    // then made.
    ser::Tree t;
    ASSERT_TRUE(ser::write_value(free, t).ok());
    EXPECT_EQ(t["x"].get<double>(), -std::numeric_limits<double>::infinity());
    // Null takes the place of the infinity only when the tree is turned into JSON.
    EXPECT_EQ(ser::to_sorted(t).dump(), R"({"x":null,"y":1.5})");
    EXPECT_EQ(ser::to_indented_text(ser::to_ordered(t)), "{\n  \"x\": null,\n  \"y\": 1.5\n}");
}

// Each case names the record to read, the input, and the exact message and path. The path stops at
// the value that could not be read: a missing field is reported at the record that lacks it, a
// wrong type at the field itself.
TEST(SerializationJson, ReaderErrorsWithTheirPaths) {
    struct Case {
        const char* what;
        // A plain function pointer, so that cases for different record types fit in one table. It
        // returns the message and stores the path through the second argument.
        std::string (*run)(const std::string&, std::string*);
        const char* input;
        const char* message;
        const char* path;
    };
    // The leading plus turns the lambda into a function pointer, the type that `Case::run` has.
    auto leg = +[](const std::string& t, std::string* p) { auto [m, q] = read_error<Leg>(t); *p = q; return m; };
    auto strict = +[](const std::string& t, std::string* p) { auto [m, q] = read_error<Strict>(t); *p = q; return m; };
    auto book = +[](const std::string& t, std::string* p) { auto [m, q] = read_error<Book>(t); *p = q; return m; };
    auto shape = +[](const std::string& t, std::string* p) { auto [m, q] = read_error<Shape>(t); *p = q; return m; };
    auto script = +[](const std::string& t, std::string* p) { auto [m, q] = read_error<Script>(t); *p = q; return m; };
    // A path of "." is the root. For example, a second leg without a rate gives "legs[1]", and
    // text inside the Relative variant of strike k gives "strikes.k.Relative". Inputs with more
    // than one gap also pin the order of checks: with only a count given, the name is reported
    // missing, not the rate.
    const Case cases[] = {
        {"first missing field in field order", leg, R"({"count": 2})", "missing field `name`", "."},
        {"missing after present", leg, R"({"name": "x"})", "missing field `rate`", "."},
        {"alias given with its field", leg, R"({"identifier": "x", "name": "y", "rate": 1})", "duplicate field `name`", "."},
        {"unknown key refused", strict, R"({"a": "x", "b": 1, "d": 0})",
         "unknown field `d`, expected one of `a`, `b`, `c`", "."},
        {"wrong type of field", leg, R"({"name": 5, "rate": 1})", "invalid type: integer `5`, expected a string", "name"},
        {"text for a number", leg, R"({"name": "x", "rate": "1%"})", "invalid type: string \"1%\", expected f64", "rate"},
        {"null in a defaulted field", leg, R"({"name": "x", "rate": 1, "count": null})",
         "invalid type: unit value, expected u32", "count"},
        {"negative for unsigned", leg, R"({"name": "x", "rate": 1, "count": -1})",
         "invalid value: integer `-1`, expected u32", "count"},
        {"fraction for integer", leg, R"({"name": "x", "rate": 1, "count": 2.0})",
         "invalid type: floating point `2.0`, expected u32", "count"},
        {"text leaf fails its parser", leg, R"({"name": "x", "rate": 1, "tenor": "3X"})",
         "Period operation error: Missing period unit", "tenor"},
        {"text leaf given a number", leg, R"({"name": "x", "rate": 1, "tenor": 3})",
         "invalid type: integer `3`, expected a string in the format like 1Y or 1Y6M", "tenor"},
        {"enumeration name with other case", leg, R"({"name": "x", "rate": 1, "colour": "red"})",
         "unknown variant `red`, expected one of `Red`, `Green`, `DarkBlue`", "colour"},
        {"unit variant map with a value", leg, R"({"name": "x", "rate": 1, "colour": {"Red": 1}})",
         "invalid type: integer `1`, expected unit", "colour.Red"},
        {"enumeration map of two keys", leg, R"({"name": "x", "rate": 1, "colour": {"Red": null, "Green": null}})",
         "invalid value: map, expected map with a single key", "colour"},
        {"enumeration given a number", leg, R"({"name": "x", "rate": 1, "colour": 1})",
         "invalid type: integer `1`, expected string or map", "colour"},
        {"record given a number", leg, R"(5)", "invalid type: integer `5`, expected struct Leg", "."},
        {"positional record too short", leg, R"(["x"])", "invalid length 1, expected struct Leg with 5 elements", "."},
        {"positional record too long", leg, R"(["x", 1, null, 1, "Red", 0])",
         "invalid length 6, expected fewer elements in array", "."},
        {"positional record without an optional field", leg, R"(["x", 1])",
         "invalid length 2, expected struct Leg with 5 elements", "."},
        {"unknown key listed with every spelling", script, R"({"name": "s", "events": [], "notional": 1})",
         "unknown field `notional`, expected one of `identifier`, `name`, `events`", "."},
        {"unknown key inside a list element", script, R"({"events": [{"date": "d", "code": "c", "amount": 1}]})",
         "unknown field `amount`, expected one of `date`, `event_date`, `code`, `script`", "events[0]"},
        {"field given under both spellings", script, R"({"events": [{"event_date": "d", "date": "d", "code": "c"}]})",
         "duplicate field `date`", "events[0]"},
        {"positional element of wrong type", leg, R"(["x", "y"])", "invalid type: string \"y\", expected f64", "[1]"},
        {"missing field in second list element", book, R"({"legs": [{"name": "a", "rate": 1}, {"name": "b"}]})",
         "missing field `rate`", "legs[1]"},
        {"data variant as bare name", book, R"({"legs": [], "strikes": {"k": "Relative"}})",
         "invalid type: unit variant, expected newtype variant", "strikes.k"},
        {"data of wrong type in variant", book, R"({"legs": [], "strikes": {"k": {"Relative": "x"}}})",
         "invalid type: string \"x\", expected f64", "strikes.k.Relative"},
        {"unknown variant", book, R"({"legs": [], "strikes": {"k": "ATM"}})",
         "unknown variant `ATM`, expected one of `Absolute`, `Atm`, `Relative`", "strikes.k"},
        {"unknown enumeration map key", book, R"({"legs": [], "weights": {"Purple": 1}})",
         "unknown variant `Purple`, expected one of `Red`, `Green`, `DarkBlue`", "weights"},
        {"short pair", book, R"({"legs": [], "pair": [1]})", "invalid length 1, expected a tuple of size 2", "pair"},
        {"long pair", book, R"({"legs": [], "pair": [1, 2, 3]})", "invalid length 3, expected fewer elements in array",
         "pair"},
        {"list given a map", book, R"({"legs": {}})", "invalid type: map, expected a sequence", "legs"},
        {"struct variant as bare name", shape, R"("Balloon")", "invalid type: unit variant, expected struct variant", "."},
        {"struct variant missing field", shape, R"({"Balloon": {}})", "missing field `residual_fraction`", "Balloon"},
        {"tuple variant too short", shape, R"({"Pair": ["EUR"]})",
         "invalid length 1, expected tuple variant Shape::Pair with 2 elements", "Pair"},
        {"struct variant data given as an array", shape, R"({"Balloon": [0.25]})",
         "invalid type: sequence, expected struct variant", "Balloon"},
        {"tuple variant data given as an empty array", shape, R"({"Pair": []})",
         "invalid type: unit value, expected tuple variant Shape::Pair", "Pair"},
        {"tuple variant too long", shape, R"({"Pair": ["EUR", "USD", "GBP"]})",
         "invalid length 3, expected fewer elements in array", "Pair"},
        {"tuple variant not a list", shape, R"({"Pair": "EURUSD"})",
         "invalid type: string \"EURUSD\", expected tuple variant", "Pair"},
        {"variant given a list", shape, R"([])", "invalid type: sequence, expected string or map", "."},
    };
    for (const auto& c : cases) {
        std::string path;
        // This call also fills `path`, so it has to come before the next check.
        EXPECT_EQ(c.run(c.input, &path), c.message) << c.what;
        EXPECT_EQ(path, c.path) << c.what;
    }
}

TEST(SerializationJson, LenientForms) {
    // Unknown keys are skipped unless a record refuses them; defaults fill absent keys; a unit variant may
    // come as a one-key map with null; a positional record may stop before its defaulted fields.
    auto leg = ser::from_json<Leg>(json::parse(R"({"name": "x", "rate": 2, "extra": [1], "colour": {"Green": null}})"));
    ASSERT_TRUE(leg.ok()) << leg.error().message();
    // The tenor and the count are absent from the input: one reads as empty, the other keeps its
    // initial 1.
    EXPECT_EQ(*leg, (Leg{"x", 2.0, std::nullopt, 1, Colour::Green}));
    auto positional = ser::from_json<Leg>(json::parse(R"(["x", 0.5, "12M"])"));
    ASSERT_TRUE(positional.ok()) << positional.error().message();
    // The array ends after the tenor, so count and colour take their defaults.
    EXPECT_EQ(*positional, (Leg{"x", 0.5, Tenor{12}, 1, Colour::Red}));
    // An optional field stands in the array even when it is empty.
    auto positional_null = ser::from_json<Leg>(json::parse(R"(["x", 0.5, null])"));
    ASSERT_TRUE(positional_null.ok()) << positional_null.error().message();
    EXPECT_EQ(*positional_null, (Leg{"x", 0.5, std::nullopt, 1, Colour::Red}));
    auto scripted = ser::from_json<Script>(json::parse(R"({"identifier": "s", "events": [{"event_date": "d", "script": "c"}]})"));
    ASSERT_TRUE(scripted.ok()) << scripted.error().message();
    EXPECT_EQ(scripted->name, "s");
    EXPECT_EQ(scripted->events[0].date, "d");
    EXPECT_EQ(scripted->events[0].code, "c");
    auto alias = ser::from_json<Leg>(json::parse(R"({"identifier": "x", "rate": 1})"));
    ASSERT_TRUE(alias.ok());
    EXPECT_EQ(alias->name, "x");
    auto atm = ser::from_json<Strike>(json::parse(R"({"Atm": null})"));
    ASSERT_TRUE(atm.ok());
    // The index is checked because it alone identifies the variant; 1 is the alternative without
    // data.
    EXPECT_EQ(atm->value.index(), 1u);
}

// The wording depends on how many names there are: none, one, or two joined by "or". Longer lists
// use "expected one of", as the reader errors above show.
TEST(SerializationJson, ExpectationLists) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(ser::unknown_field("x", V{}), "unknown field `x`, there are no fields");
    EXPECT_EQ(ser::unknown_variant("x", V{}), "unknown variant `x`, there are no variants");
    EXPECT_EQ(ser::unknown_variant("x", V{"Reject"}), "unknown variant `x`, expected `Reject`");
    EXPECT_EQ(ser::unknown_variant("x", V{"Reject", "Flat"}), "unknown variant `x`, expected `Reject` or `Flat`");
}

TEST(SerializationJson, PathTexts) {
    using S = ser::PathStep;
    struct Case {
        ser::Path path;
        const char* text;
    };
    // A key or variant is joined by a dot unless it comes first, and an index goes in brackets
    // without a dot. Key curves, index 0, key quotes therefore gives "curves[0].quotes". An
    // unknown step is shown as a question mark, and an empty path as a single dot.
    const Case cases[] = {
        {{}, "."},
        {{S::key("curves"), S::at_index(0), S::key("quotes")}, "curves[0].quotes"},
        {{S::at_index(2), S::key("rate")}, "[2].rate"},
        {{S::variant("Absolute")}, "Absolute"},
        {{S::key("a"), S::unknown(), S::at_index(1)}, "a.?[1]"},
        {{S::unknown()}, "?"},
    };
    for (const auto& c : cases) EXPECT_EQ(ser::path_text(c.path), c.text);
}

TEST(SerializationJson, EngineErrorsBecomeReaderMessages) {
    // The context goes in front of the message, separated by a colon.
    auto e = marivel::MVError::invalid_value("bad pillar").context("reading curve");
    // Converts a copy, because the original is moved into the second conversion.
    auto r1 = marivel::MVError(e).to_json_read_error();
    auto r2 = std::move(e).to_dict_read_error();
    EXPECT_EQ(r1.message(), "reading curve: Invalid value error: bad pillar");
    EXPECT_EQ(r2.message(), r1.message());
    EXPECT_EQ(r2.kind(), ser::ReadErrorKind::Message);
}

// Pins how a value of the wrong type is named in reader errors. Numbers show their value, strings
// are quoted and escaped, and containers are named without their content.
TEST(SerializationJson, UnexpectedValueDescriptions) {
    struct Case {
        json value;
        const char* text;
    };
    const Case cases[] = {
        {json(nullptr), "unit value"},
        {json(true), "boolean `true`"},
        {json(-3), "integer `-3`"},
        {json::parse("18446744073709551615"), "integer `18446744073709551615`"},
        {json(2.5), "floating point `2.5`"},
        {json(1e21), "floating point `1000000000000000000000.0`"},
        {json("a\"b\\c\n"), "string \"a\\\"b\\\\c\\n\""},
        {json::array(), "sequence"},
        {json::object(), "map"},
    };
    // The largest 64-bit unsigned number must keep all its digits as an integer, and 1e21 is
    // written out in full with ".0" to mark it as floating point.
    for (const auto& c : cases) EXPECT_EQ(ser::describe_unexpected(c.value), c.text);
}

TEST(SerializationJson, MapKeysThatAreNotTextRefuseToWrite) {
    // A pair has no text form, and a JSON object needs text keys.
    std::map<std::pair<int, int>, double> m{{{1, 2}, 0.5}};
    auto r = ser::to_json(m);
    // The write returns an error and no partial value.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "key must be a string");
}

// Two number styles side by side. The debug form always marks a floating-point value, with ".0" or
// an exponent, and switches to an exponent below 0.0001 and from 1e16 on. The display form never
// uses an exponent and drops the ".0", so 1e-5 becomes 0.00001. Both use the shortest digits that
// identify the double.
TEST(FloatText, DebugAndDisplayForms) {
    using marivel::utils::fmt::debug;
    using marivel::utils::fmt::display;
    struct Case {
        double x;
        const char* debug_text;
        const char* display_text;
    };
    const Case cases[] = {
        {1.0, "1.0", "1"},
        {0.0001, "0.0001", "0.0001"},
        {0.00009999, "9.999e-5", "0.00009999"},
        {1e-5, "1e-5", "0.00001"},
        {2.5e16, "2.5e16", "25000000000000000"},
        {1e16, "1e16", "10000000000000000"},
        {9999999999999998.0, "9999999999999998.0", "9999999999999998"},
        {-0.5, "-0.5", "-0.5"},
        {-0.0, "-0.0", "-0"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        {std::numeric_limits<double>::infinity(), "inf", "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(debug(c.x), c.debug_text);
        EXPECT_EQ(display(c.x), c.display_text);
    }
}

TEST(SerializationJson, FreeFormValuesKeepTheirContent) {
    // A record holding a free-form JSON value writes it as given (sorted members), numbers included.
    auto v = json::parse(R"({"z": [1, -2, 2.5, "s\u00e9", null, true], "a": {"k": 18446744073709551615}})");
    // The largest unsigned 64-bit number is in the content, so a detour through a signed integer
    // or a double would be noticed.
    auto back = ser::from_json<json>(*ser::to_json(v));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, v);
    // The source value already holds its members sorted, so its ordered form has the same text.
    EXPECT_EQ(ser::to_ordered_json(v)->dump(), v.dump());
}

namespace {
// A record that contains itself, which lets a test nest as deep as it likes.
struct Node {
    std::vector<Node> children;
    template <class V>
    static void describe(V& v) {
        v.record("Node");
        v.field("children", &Node::children);
    }
};
}  // namespace

// The reader must give up with an ordinary error at its own depth limit, well before the stack
// runs out.
TEST(SerializationJson, DeepNestingIsRefusedNotOverflowed) {
    // 100000 nested records would exhaust the native stack of a recursive reader.
    json deep = json::object();
    deep["children"] = json::array();
    // The value is built from the inside out. Each level is moved into the next, since copying
    // would repeat the whole inner value on every step.
    for (int i = 0; i < 100000; ++i) {
        json outer = json::object();
        outer["children"] = json::array({std::move(deep)});
        deep = std::move(outer);
    }
    auto r = ser::from_json<Node>(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "recursion limit exceeded");
    // Moderate nesting reads.
    json shallow = json::parse(R"({"children": [{"children": [{"children": []}]}, {"children": []}]})");
    auto ok = ser::from_json<Node>(shallow);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->children.size(), 2u);
    EXPECT_EQ(ok->children[0].children[0].children.size(), 0u);
}

// The tree wraps a tuple so that it can be told from a list, and the mark must not show in either
// JSON form.
TEST(SerializationJson, TuplesAreMarkedOnlyInTheWrittenTree) {
    Shape pair{std::tuple<std::string, std::string>("EUR", "USD")};
    auto tree = ser::to_tree(pair);
    ASSERT_TRUE(tree.ok());
    const auto& data = (*tree)["Pair"];
    // A null pointer would mean that the data is not marked as a tuple; it is fatal because the
    // next line dereferences it.
    ASSERT_NE(ser::tuple_items(data), nullptr);
    EXPECT_EQ(ser::tuple_items(data)->dump(), R"(["EUR","USD"])");
    EXPECT_EQ(ser::to_json(pair)->dump(), R"({"Pair":["EUR","USD"]})");
    EXPECT_EQ(ser::to_ordered_json(pair)->dump(), R"({"Pair":["EUR","USD"]})");
    // A tree reads back as it was written.
    auto back = ser::from_json<Shape>(*tree);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, pair);
    // The same holds for a whole book, whose shapes include a tuple.
    auto book = ser::from_json<Book>(*ser::to_tree(sample_book()));
    ASSERT_TRUE(book.ok()) << book.error().message();
    EXPECT_EQ(*book, sample_book());
}

// Covers signed zero, the smallest and largest doubles and both sides of the exponent limits: 1e15
// and 1e-5 are plain, 1e16 and 1e-6 are not. Non-finite numbers become null.
TEST(SerializationJsonText, NumbersInTheirShortestText) {
    struct Case {
        double x;
        const char* text;
    };
    const Case cases[] = {
        {1.0, "1.0"},          {0.1, "0.1"},
        {-2.5, "-2.5"},        {0.0, "0.0"},
        {-0.0, "-0.0"},        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},        {1.5e300, "1.5e300"},
        {1e-5, "0.00001"},     {1e-6, "1e-6"},
        {1.25e-7, "1.25e-7"},  {123.456, "123.456"},
        {0.1 + 0.2, "0.30000000000000004"},
        {5e-324, "5e-324"},    {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ser::json_number(c.x), c.text);
        // The shortest text is enough only if it parses back to the very same double; null has no
        // number to compare.
        if (std::isfinite(c.x)) EXPECT_EQ(std::strtod(c.text, nullptr), c.x) << c.text;
    }
}

// Objects and arrays nested 3,000 deep for each 64 KiB of stack (the text grows with the square of the depth),
// written on a thread with a 64 KiB stack, or the platform's least where that is more (128 KiB on 64-bit Arm):
// the text is the layout's, built here level by level.
TEST(SerializationJsonText, DeepValueOnASmallStack) {
    // `sysconf` returns -1 when it has no value to give, and the constant is used in that case.
    const long least = sysconf(_SC_THREAD_STACK_MIN);
    const std::size_t stack = std::max<std::size_t>(64 * 1024, least > 0 ? static_cast<std::size_t>(least) : PTHREAD_STACK_MIN);
    // The depth grows with the stack, so a larger minimum does not make the test easier: 64 KiB
    // gives 3,000 levels and 128 KiB gives 6,000.
    const std::size_t depth = 3'000 * (stack / (64 * 1024));
    ordered_json v = ordered_json::object();
    // Points to the innermost container so far. The value is extended in place from the outside
    // in, without recursion.
    ordered_json* at = &v;
    std::string head;
    // The closing text of each level, outermost first; it is added in reverse at the end.
    std::vector<std::string> closing;
    for (std::size_t d = 0; d < depth; ++d) {
        // The content of level d is indented by 2 * (d + 1) spaces and its closing bracket by 2 *
        // d.
        const std::string inner(2 * (d + 1), ' '), outer(2 * d, ' ');
        // Even levels are objects with one key and odd levels are arrays with one element. Level 0
        // adds an opening brace, a line break, two spaces and the key; level 1 adds an opening
        // bracket, a line break and four spaces.
        if (d % 2 == 0) {
            ordered_json& member = (*at)["k"];
            member = d + 1 < depth ? ordered_json::array() : ordered_json(1);
            head += "{\n" + inner + "\"k\": ";
            closing.push_back("\n" + outer + "}");
            // The pointer stays valid because the parent container gets no further members.
            at = &member;
        } else {
            at->push_back(d + 1 < depth ? ordered_json::object() : ordered_json(1));
            head += "[\n" + inner;
            closing.push_back("\n" + outer + "]");
            at = &at->back();
        }
    }
    std::string expected = head + "1";
    // The innermost level has to be closed first.
    for (auto c = closing.rbegin(); c != closing.rend(); ++c) expected += *c;
    std::string text;
    // The thread gets the address of this function object, and the call writes to a local string
    // by reference. Both must outlive the thread, which the join below ensures.
    std::function<void()> write = [&] { text = ser::to_indented_text(v); };
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // The call fails for a size below the platform's minimum, which is why the larger of the two
    // sizes was taken above.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
    pthread_t thread;
    // A lambda without captures converts to the function pointer that `pthread_create` takes; the
    // work to do arrives through the void pointer.
    ASSERT_EQ(pthread_create(&thread, &attr, [](void* f) -> void* {
        (*static_cast<std::function<void()>*>(f))();
        return nullptr;
    }, &write), 0);
    // The text may be read only after the join, when the writing thread has finished.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(text, expected);
}

// Pins the layout: two spaces for each level, one member or element on a line, a space after the
// colon, and empty containers closed on the same line. Members stay in the order in which they
// were inserted.
TEST(SerializationJsonText, IndentedLayout) {
    ordered_json v = ordered_json::object();
    v["timestamp"] = "2024-01-02T00:00:00+00:00";
    // One array mixes an object, an integer and a null, with characters that need escapes inside
    // the object.
    v["quotes"] = ordered_json::array({ordered_json::object({{"id", "A\"b\n"}, {"mid", 1e-7}}), 2, nullptr});
    v["empty"] = ordered_json::array();
    v["none"] = ordered_json::object();
    v["bad"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(ser::to_indented_text(v),
              "{\n"
              "  \"timestamp\": \"2024-01-02T00:00:00+00:00\",\n"
              "  \"quotes\": [\n"
              "    {\n"
              "      \"id\": \"A\\\"b\\n\",\n"
              "      \"mid\": 1e-7\n"
              "    },\n"
              "    2,\n"
              "    null\n"
              "  ],\n"
              "  \"empty\": [],\n"
              "  \"none\": {},\n"
              "  \"bad\": null\n"
              "}");
    // A written tree gives the same text as its ordered JSON value: tuples are arrays.
    Shape pair{std::tuple<std::string, std::string>("EUR", "USD")};
    // The mark on a tuple must not get into the text, so writing the tree directly and going
    // through JSON have to agree.
    EXPECT_EQ(ser::to_indented_text(*ser::to_tree(pair)), ser::to_indented_text(*ser::to_ordered_json(pair)));
    EXPECT_EQ(ser::to_indented_text(*ser::to_tree(pair)), "{\n  \"Pair\": [\n    \"EUR\",\n    \"USD\"\n  ]\n}");
    // The text reads back to the same value (NaN aside).
    v.erase("bad");
    EXPECT_EQ(ordered_json::parse(ser::to_indented_text(v)), v);
}

// Brings together the text rules for numbers, integers, strings and containers, each at its
// limits.
TEST(SerializationJsonText, ArchiveRules) {
    // Plain notation from 1e-5 up to below 1e16, exponent notation outside, shortest digits either way.
    struct Num {
        double x;
        const char* text;
    };
    // The values lie close to the limits: 9.999999999999999e-6 still takes an exponent while -1e-5
    // is plain, and 9999999999999998.0 is plain while -1e16 is not. The sign plays no part in the
    // choice.
    const Num nums[] = {
        {1e-7, "1e-7"},           {2.5e-6, "2.5e-6"},
        {9.999999999999999e-6, "9.999999999999999e-6"},
        {-1e-5, "-0.00001"},      {1.5e-5, "0.000015"},
        {9999999999999998.0, "9999999999999998.0"},
        {-1e16, "-1e16"},         {1.2345e20, "1.2345e20"},
        {-2.5e-300, "-2.5e-300"}, {10.0, "10.0"},
        {0.25, "0.25"},           {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& n : nums) {
        EXPECT_EQ(ser::json_number(n.x), n.text);
        // A number inside a document must have the same text as one formatted alone.
        EXPECT_EQ(ser::to_indented_text(ordered_json(n.x)), n.text);
        if (std::isfinite(n.x)) EXPECT_EQ(ordered_json::parse(n.text).get<double>(), n.x) << n.text;
    }
    // Integers stay plain decimal.
    EXPECT_EQ(ser::to_indented_text(ordered_json(std::int64_t{-9007199254740993})), "-9007199254740993");
    // Neither integer here would survive a detour through a double: -9007199254740993 is one step
    // past 2^53 in size, and the unsigned one is 2^64 - 1, beyond the signed range too.
    EXPECT_EQ(ser::to_indented_text(ordered_json(std::uint64_t{18446744073709551615u})), "18446744073709551615");

    // Escapes: the quotation mark, the backslash, five named controls, \u00XX for the other controls;
    // DEL, the solidus and non-ASCII characters as they are.
    std::string all_controls;
    // Starts at 0, so the string holds a NUL character, which must be escaped and must not end the
    // text.
    for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
    EXPECT_EQ(ser::to_indented_text(ordered_json(all_controls)),
              "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
              "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
              "\\u001d\\u001e\\u001f\"");
    // The escapes stop at the quotation mark and the backslash; the solidus, the DEL byte and the
    // multi-byte UTF-8 sequences pass through unchanged.
    EXPECT_EQ(ser::to_indented_text(ordered_json("a\"b\\c/d\x7f\xc3\xa9\xe2\x82\xac")), "\"a\\\"b\\\\c/d\x7f\xc3\xa9\xe2\x82\xac\"");
    // Parsing the text gives back all 32 control characters, the NUL included.
    EXPECT_EQ(ordered_json::parse(ser::to_indented_text(ordered_json(all_controls))).get<std::string>(), all_controls);

    // Literals, empty containers, nesting of arrays in arrays, and no line break after the last character.
    ordered_json v = ordered_json::array({true, false, nullptr, ordered_json::array(), ordered_json::object(),
                                          ordered_json::array({ordered_json::array({1})}),
                                          ordered_json::object({{"k", ordered_json::object({{"x", 0.5}})}})});
    // Arrays directly inside arrays are indented one level at a time, and the text ends with the
    // closing bracket.
    EXPECT_EQ(ser::to_indented_text(v),
              "[\n"
              "  true,\n"
              "  false,\n"
              "  null,\n"
              "  [],\n"
              "  {},\n"
              "  [\n"
              "    [\n"
              "      1\n"
              "    ]\n"
              "  ],\n"
              "  {\n"
              "    \"k\": {\n"
              "      \"x\": 0.5\n"
              "    }\n"
              "  }\n"
              "]");
    // An empty container at the root follows the same rule as a nested one.
    EXPECT_EQ(ser::to_indented_text(ordered_json::array()), "[]");
}

}  // namespace json_test
