/*
 * Pins the JSON forms of Currency, FxPair and MarketIndex, both as written and as read back. Each
 * type has round-trip cases and a table of rejected inputs whose expected text is the failing path
 * followed by the message. The long lists of accepted names in those messages are built from the
 * types' own tables by the helpers below. The last test uses MarketIndex as a map key, where a
 * variant that carries data has no text form.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "currencies/currency.hpp"
#include "indices/fxpair.hpp"
#include "indices/marketindex.hpp"
#include "utils/serialization/serialization.hpp"
#include "market/support.hpp"

using marivel::currencies::currency::Currency;
using marivel::indices::fxpair::FxPair;
using marivel::indices::marketindex::MarketIndex;
namespace ser = marivel::utils::serialization;
using nlohmann::json;

namespace {

// Builds the tail of the unknown-variant message, as in "one of `USD`, `EUR`, ...", in the order
// of Currency::all(). The expected text therefore follows the currency table when it grows.
std::string all_codes() {
    std::string out = "one of ";
    for (std::size_t i = 0; i < Currency::count; ++i) {
        if (i) out += ", ";
        out += "`" + std::string(Currency::all()[i].as_str()) + "`";
    }
    return out;
}

// Runs to kind_count rather than plain_count, because the reader's message also lists the kinds
// that carry data, such as Equity. The cast relies on the kinds being numbered from zero without
// gaps.
std::string all_index_names() {
    std::string out = "one of ";
    for (std::size_t i = 0; i < MarketIndex::kind_count; ++i) {
        if (i) out += ", ";
        out += "`" + std::string(MarketIndex::kind_name(static_cast<MarketIndex::Kind>(i))) + "`";
    }
    return out;
}

// Takes the catalogue spelling, not the text that was read. It ends in a colon and a space so that
// the usual unknown-variant message can be appended directly.
std::string exact(const std::string& name) {
    return "index names are exact: write `" + name + "` (MarketIndex.parse and quote identifiers read any case): ";
}

using market_support::read_error;

}  // namespace

TEST(CurrencyDictForm, EveryCodeRoundTripsAsItsText) {
    for (Currency c : Currency::all()) {
        auto j = ser::to_json(c);
        ASSERT_TRUE(j.ok());
        EXPECT_EQ(*j, json(std::string(c.as_str())));
        auto back = ser::from_json<Currency>(*j);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, c);
        // A variant without data may also be written as a map with one key and a null value, so
        // {"EUR": null} reads the same as "EUR".
        auto keyed = ser::from_json<Currency>(json::object({{std::string(c.as_str()), nullptr}}));
        ASSERT_TRUE(keyed.ok());
        EXPECT_EQ(*keyed, c);
    }
}

// This reader is stricter than Currency::from_str: " EUR" is refused here because nothing is
// trimmed. A path of "." means that the failure is at the root of the document.
TEST(CurrencyDictForm, ReaderFailures) {
    struct Case { const char* json; std::string expected; };
    const Case cases[] = {
        {R"("eur")", ".: unknown variant `eur`, expected " + all_codes()},
        {R"(" EUR")", ".: unknown variant ` EUR`, expected " + all_codes()},
        {R"({"EUR": 1})", ".: invalid type: integer `1`, expected unit"},
        {R"({"EUR": null, "USD": null})", ".: invalid value: map, expected map with a single key"},
        {R"({})", ".: invalid value: map, expected map with a single key"},
        {R"(5)", ".: invalid type: integer `5`, expected string or map"},
        {R"(["EUR"])", ".: invalid type: sequence, expected string or map"},
    };
    // Each text must be well-formed JSON, since read_error parses it first and
    // nlohmann::json::parse throws on a syntax error, before the reader under test is reached.
    for (const auto& c : cases) EXPECT_EQ(read_error<Currency>(c.json), c.expected) << c.json;
}

TEST(FxPairDictForm, WritesBaseThenQuoteAndReadsLeniently) {
    FxPair p{Currency::EUR, Currency::USD};
    // The comparison is on dumped text, so it pins the order of the keys as well as their values.
    auto ordered = ser::to_ordered_json(p);
    ASSERT_TRUE(ordered.ok());
    EXPECT_EQ(ordered->dump(), R"({"base":"EUR","quote":"USD"})");
    // Goes through the intermediate tree and its sorted form, so the pair is also read from a
    // document built by that route.
    auto back = ser::from_json<FxPair>(ser::to_sorted(*ser::to_tree(p)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, p);

    // Unknown keys such as "side" are ignored, key order does not matter, and a two-element array
    // is read by position as base then quote. USD/USD is accepted here although FxPair::new_
    // refuses it, so code that reads pairs cannot assume two distinct currencies.
    struct Case { const char* json; bool ok; FxPair expected; };
    const Case reads[] = {
        {R"({"base": "EUR", "quote": "USD", "side": "bid"})", true, {Currency::EUR, Currency::USD}},
        {R"({"quote": "USD", "base": "EUR"})", true, {Currency::EUR, Currency::USD}},
        {R"(["GBP", "JPY"])", true, {Currency::GBP, Currency::JPY}},
        // the reader does not enforce distinct currencies
        {R"({"base": "USD", "quote": "USD"})", true, {Currency::USD, Currency::USD}},
    };
    for (const auto& c : reads) {
        auto r = ser::from_json<FxPair>(json::parse(c.json));
        ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().message();
        EXPECT_EQ(*r, c.expected);
    }
}

// With both fields absent, base is the one reported. A bad currency is located by field name in
// the map form and by position in the array form, so "usd" as the second element gives the path
// [1]. Arrays that are too short and too long have different messages.
TEST(FxPairDictForm, ReaderFailures) {
    struct Case { const char* json; std::string expected; };
    const Case cases[] = {
        {R"({"base": "EUR"})", ".: missing field `quote`"},
        {R"({"quote": "EUR"})", ".: missing field `base`"},
        {R"({})", ".: missing field `base`"},
        {R"({"base": "eur", "quote": "USD"})", "base: unknown variant `eur`, expected " + all_codes()},
        {R"(["EUR"])", ".: invalid length 1, expected struct FxPair with 2 elements"},
        {R"(["EUR", "USD", "JPY"])", ".: invalid length 3, expected fewer elements in array"},
        {R"(["EUR", "usd"])", "[1]: unknown variant `usd`, expected " + all_codes()},
        {R"("EURUSD")", ".: invalid type: string \"EURUSD\", expected struct FxPair"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<FxPair>(c.json), c.expected) << c.json;
}

// Plain kinds are written as a bare string, and kinds with data as a map with one key. The text
// inside Other is kept as it is: other("sofr") comes back as Other and is not turned into SOFR,
// and an empty text survives too.
TEST(MarketIndexDictForm, EveryKindRoundTrips) {
    struct Case { MarketIndex m; const char* json; };
    const Case cases[] = {
        {MarketIndex::SOFR, R"("SOFR")"},
        {MarketIndex::EURIBOR3m, R"("EURIBOR3m")"},
        {MarketIndex::VIX, R"("VIX")"},
        {MarketIndex::equity("ACME"), R"({"Equity":"ACME"})"},
        {MarketIndex::credit("ACME Corp"), R"({"Credit":"ACME Corp"})"},
        {MarketIndex::other(""), R"({"Other":""})"},
        {MarketIndex::other("sofr"), R"({"Other":"sofr"})"},
        {MarketIndex::fx_pair({Currency::EUR, Currency::USD}), R"({"FxPair":{"base":"EUR","quote":"USD"}})"},
        {MarketIndex::collateral(Currency::USD, Currency::EUR), R"({"Collateral":["USD","EUR"]})"},
        {MarketIndex::collateral(Currency::USD, Currency::USD), R"({"Collateral":["USD","USD"]})"},
    };
    for (const auto& c : cases) {
        auto j = ser::to_json(c.m);
        ASSERT_TRUE(j.ok());
        EXPECT_EQ(j->dump(), c.json);
        auto back = ser::from_json<MarketIndex>(*j);
        ASSERT_TRUE(back.ok()) << c.json << ": " << back.error().message();
        EXPECT_EQ(*back, c.m) << c.json;
    }
    // Kinds below plain_count carry no data, so an index can be built from the kind number alone.
    // This loop covers all of them, where the table above samples three.
    for (std::size_t k = 0; k < MarketIndex::plain_count; ++k) {
        MarketIndex m(static_cast<MarketIndex::Kind>(k));
        auto j = ser::to_json(m);
        ASSERT_TRUE(j.ok());
        // The written form equals to_string() for these kinds, so changing that text would also
        // change stored documents.
        EXPECT_EQ(*j, json(m.to_string()));
        auto back = ser::from_json<MarketIndex>(*j);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, m);
        auto keyed = ser::from_json<MarketIndex>(json::object({{m.to_string(), nullptr}}));
        ASSERT_TRUE(keyed.ok());
        EXPECT_EQ(*keyed, m);
    }
}

// Once a variant name is accepted, it becomes the start of the path: "eur" as the second
// collateral currency fails at Collateral[1], while a bare "Equity" fails at the root because its
// data is absent. An empty Collateral array is reported as a unit value, not as length 0. "€STR"
// gets no spelling hint, since it differs from ESTR by more than case.
TEST(MarketIndexDictForm, ReaderFailures) {
    struct Case { const char* json; std::string expected; };
    const Case cases[] = {
        // A name that differs from the catalogue's only in case is told its spelling, before the list of names.
        {R"("sofr")", ".: " + exact("SOFR") + "unknown variant `sofr`, expected " + all_index_names()},
        {R"("€STR")", ".: unknown variant `€STR`, expected " + all_index_names()},
        {R"("Estr")", ".: " + exact("ESTR") + "unknown variant `Estr`, expected " + all_index_names()},
        {R"({"SOFR": 1})", "SOFR: invalid type: integer `1`, expected unit"},
        {R"("Equity")", ".: invalid type: unit variant, expected newtype variant"},
        {R"("FxPair")", ".: invalid type: unit variant, expected newtype variant"},
        {R"("Collateral")", ".: invalid type: unit variant, expected tuple variant"},
        {R"({"Collateral": ["USD"]})",
         "Collateral: invalid length 1, expected tuple variant MarketIndex::Collateral with 2 elements"},
        {R"({"Collateral": ["USD", "EUR", "JPY"]})", "Collateral: invalid length 3, expected fewer elements in array"},
        {R"({"Collateral": []})", "Collateral: invalid type: unit value, expected tuple variant MarketIndex::Collateral"},
        {R"({"Collateral": "USD"})", "Collateral: invalid type: string \"USD\", expected tuple variant"},
        {R"({"Collateral": ["USD", "eur"]})", "Collateral[1]: unknown variant `eur`, expected " + all_codes()},
        {R"({"FxPair": {"base": "EUR"}})", "FxPair: missing field `quote`"},
        {R"({"FxPair": "EURUSD"})", "FxPair: invalid type: string \"EURUSD\", expected struct FxPair"},
        {R"({"Equity": 3})", "Equity: invalid type: integer `3`, expected a string"},
        {R"({"SOFR": null, "ESTR": null})", ".: invalid value: map, expected map with a single key"},
        {R"(7)", ".: invalid type: integer `7`, expected string or map"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<MarketIndex>(c.json), c.expected) << c.json;
    // The counterpart of the {"SOFR": 1} case: null is the one value shown here to be accepted
    // under a plain kind.
    EXPECT_EQ(read_error<MarketIndex>(R"({"SOFR": null})"), "ok");
}

TEST(MarketIndexDictForm, AsMapKeyOnlyPlainVariants) {
    using Fixings = std::unordered_map<MarketIndex, double>;
    auto ok = ser::from_json<Fixings>(json::parse(R"({"SOFR": 0.05, "EURIBOR3m": 0.03})"));
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->size(), 2u);
    // Exact equality holds because the JSON number and the literal both convert to the nearest
    // double and no arithmetic is done on them.
    EXPECT_EQ(ok->at(MarketIndex::SOFR), 0.05);
    EXPECT_EQ(ok->at(MarketIndex::EURIBOR3m), 0.03);

    // A key is read like a bare string, so "Equity" gives the same message as it does outside a
    // map, and "sofr" gets the same spelling hint. A bad value is located under its key instead,
    // as in the SOFR case below.
    EXPECT_EQ(read_error<Fixings>(R"({"Equity": 1.0})"), ".: invalid type: unit variant, expected newtype variant");
    EXPECT_EQ(read_error<Fixings>(R"({"sofr": 1.0})"),
              ".: " + exact("SOFR") + "unknown variant `sofr`, expected " + all_index_names());
    EXPECT_EQ(read_error<Fixings>(R"({"SOFR": "x"})"), "SOFR: invalid type: string \"x\", expected f64");

    auto written = ser::to_json(Fixings{{MarketIndex::SOFR, 0.05}});
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written->dump(), R"({"SOFR":0.05})");
    // An equity index is written as a map, which cannot be a JSON key, so the write returns an
    // error.
    EXPECT_FALSE(ser::to_json(Fixings{{MarketIndex::equity("ACME"), 1.0}}).ok());
}
