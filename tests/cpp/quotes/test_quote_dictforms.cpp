/*
 * Pins down the JSON forms of quotes, quote stores, FX stores, fixing stores and overnight coupon
 * conventions: which keys are written and in what order, what survives a round trip, and the exact
 * error text for input that is refused. Valid values are written through the serialization
 * helpers, read back and compared, while tables of bad input go through a shared helper that
 * flattens the outcome to one "path: message" string. The expected key lists are shared too, so a
 * change to field order shows up in both the writer checks and the error text. Readers differ in
 * strictness, and that difference is part of what is fixed here: quote details refuse unknown
 * keys, whereas a quote, its levels, the record form, the fixing store and the conventions ignore
 * them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "instruments/rates/oisconventions.hpp"
#include "quotes/fixingstore.hpp"
#include "quotes/fxstore.hpp"
#include "quotes/quote.hpp"
#include "quotes/quotestore.hpp"
#include "utils/format.hpp"
#include "utils/serialization/serialization.hpp"

namespace quote_dictforms_test {

using namespace marivel;
using namespace marivel::quotes;
using nlohmann::json;
using quote::Quote;
using quote::QuoteDetails;
namespace ser = marivel::utils::serialization;

namespace {

// Order matters twice. The writer test takes the first 23 entries as the keys that are always
// present and expects settlement_days at index 23, and the unknown-field message must list all 32
// names in this same sequence. A new field therefore has to be inserted at its serialized
// position, not simply appended.
const std::vector<std::string> kDetailKeys = {
    "identifier", "instrument", "market_index", "option_strategy", "bond_calibration_strategy",
    "fx_forward_calibration_strategy", "vol_type", "rate", "price", "coupon_rate", "pay_currency",
    "receive_currency", "strike", "maturity", "tenor", "vol_shift", "currency", "secondary_market_index",
    "option_expiry", "contract_code", "index_tenor", "pay_leg_frequency", "receive_leg_frequency",
    "settlement_days", "fixed_day_counter", "day_counter", "floating_day_counter", "pay_day_counter",
    "receive_day_counter", "yield_day_counter", "compounding", "frequency"};

// Builds the "one of" wording used when there are three or more choices, for example {"A", "B",
// "C"} gives one of `A`, `B`, `C`. Two choices are worded differently by the reader (`A` or `B`),
// so those expectations are written out by hand instead of using this helper.
std::string backquoted_list(const std::vector<std::string>& names) {
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", `" : "`") + names[i] + "`";
    return out;
}

// Success becomes the plain string "ok", so accepted and refused inputs can share one table. A
// failure at the top level has the path ".", giving strings such as ".: missing field `levels`";
// deeper ones use dots for keys and brackets for list positions.
template <class T>
std::string read_error(const json& j) {
    auto r = ser::from_json<T>(j);
    if (r) return "ok";
    return r.error().path_text() + ": " + r.error().message();
}

// Takes ordered_json because it iterates in insertion order, which reveals the order the writer
// chose. The default json type sorts its keys and would hide it.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// Callers must pass an identifier that parses, since the result is dereferenced straight after the
// check. The check is EXPECT because gtest's ASSERT macros return without a value and so cannot be
// used in a function that returns a Quote. Levels are given positionally as mid, bid, ask.
Quote parsed(const std::string& id, quote::QuoteLevels levels) {
    auto d = QuoteDetails::parse(id, '_');
    EXPECT_TRUE(d.ok()) << id;
    return Quote{*d, levels};
}

TEST(QuoteDictForm, RoundTripsEveryFieldKind) {
    // The identifiers cover different instruments and different optional parts, such as strikes,
    // calibration strategies, day counters and contract codes, so that between them many kinds of
    // field are carried through JSON.
    const std::vector<std::string> ids = {
        "zerorate_EUR_ESTR_2031-06-30_Compounded_Quarterly_Actual365",
        "swap_EUR_EURIBOR6m_10Y_Annual_Semiannual_2_Thirty360_Actual360",
        "fixedratebond_USD_SOFR_10Y_Semiannual_0.045_AnchorPrice_Thirty360US_ActualActual",
        "fxforward_EURUSD_3M_AnchorOutrightPrice", "cds_IssuerA_USD_5Y_Actual360",
        "fxcall_EURUSD_1Y_Absolute_1.10", "equityput_EUR_StockB_1Y_Relative_0.9",
        "capletfloorlet_USD_SOFR_3M_1Y_ATM_Butterfly_Black_Actual360",
        "floatfloatcrosscurrencyswap_EUR_ESTR_SOFR_USD_10Y_Quarterly_Quarterly_Actual360_Actual360",
        "future_USD_SOFR_h27",
    };
    for (const auto& id : ids) {
        Quote q = parsed(id, {0.01, 0.009, {}});
        q.details.rate = 1.5;  // fields no identifier fills travel too
        q.details.vol_shift = -0.25;
        auto j = ser::to_json(q);
        ASSERT_TRUE(j.ok()) << id;
        // Reading starts from the JSON value alone, so the final equality fails if the writer
        // drops a field or the reader puts one in the wrong place, including the two set by hand
        // above.
        auto back = ser::from_json<Quote>(*j);
        ASSERT_TRUE(back.ok()) << id << ": " << back.error().path_text() << ": " << back.error().message();
        EXPECT_EQ(*back, q) << id;
    }
}

TEST(QuoteDictForm, WritersKeepFieldOrderOrSortKeys) {
    // The identifier is deliberately not a valid one: writing details does not parse it, so only
    // the two fields set here have values.
    QuoteDetails d;
    d.identifier = "anything at all";
    d.instrument = quote::QuoteInstrument::Swap;
    auto ordered = ser::to_ordered_json(d);
    ASSERT_TRUE(ordered.ok());
    // Keys 1 to 23 always, absent values null; 24 to 32 only when set.
    EXPECT_EQ(keys(*ordered), std::vector<std::string>(kDetailKeys.begin(), kDetailKeys.begin() + 23));
    // Of the 23 keys that are always written, only identifier and instrument are set, which leaves
    // 23 - 2 = 21 nulls.
    int nulls = 0;
    for (auto& [k, v] : ordered->items()) nulls += v.is_null();
    EXPECT_EQ(nulls, 21);

    // The two optional fields are set in the reverse of their serialized order, to show that
    // output follows field order and not assignment order. The total becomes 23 + 2 = 25 keys,
    // with settlement_days at index 23 and frequency last.
    d.frequency = time::enums::Frequency::Quarterly;
    d.settlement_days = 2;
    ordered = ser::to_ordered_json(d);
    auto k = keys(*ordered);
    ASSERT_EQ(k.size(), 25u);
    EXPECT_EQ(k[23], "settlement_days");
    EXPECT_EQ(k.back(), "frequency");
    EXPECT_EQ((*ordered)["frequency"], "Quarterly");

    // The sorted JSON value begins with the byte-ordered keys; a quote lists details before levels.
    QuoteDetails full = *QuoteDetails::parse("zerorate_USD_SOFR_5Y", '_');
    // The identifier names no compounding, yet that key is expected below. Since it is written
    // only when set, parsing must have filled it in.
    full.contract_code = "X";
    auto sorted = ser::to_json(Quote{full, {}});
    ASSERT_TRUE(sorted.ok());
    auto sk = std::vector<std::string>{};
    for (auto& [key, v] : (*sorted)["details"].items()) sk.push_back(key);
    ASSERT_GE(sk.size(), 3u);
    EXPECT_EQ(sk[0], "bond_calibration_strategy");
    EXPECT_EQ(sk[1], "compounding");
    EXPECT_EQ(sk[2], "contract_code");
    EXPECT_EQ(sorted->begin().key(), "details");
    // Empty levels are still written as three explicit nulls, not left out.
    EXPECT_EQ((*sorted)["levels"], json::parse(R"({"ask":null,"bid":null,"mid":null})"));
}

TEST(QuoteDictForm, NonFiniteLevelsBecomeNullInJson) {
    // NaN is the mid and 0.04 the bid; the ask is absent.
    Quote q = parsed("swap_USD_SOFR_5Y", {std::numeric_limits<double>::quiet_NaN(), 0.04, {}});
    auto tree = ser::to_tree(q);
    ASSERT_TRUE(tree.ok());
    EXPECT_TRUE(std::isnan((*tree)["levels"]["mid"].get<double>())) << "the tree keeps NaN for Python";
    auto j = ser::to_json(q);
    EXPECT_TRUE((*j)["levels"]["mid"].is_null());
    // The round trip loses information here on purpose: the null that stood for NaN reads back as
    // an absent mid, while the finite bid is unchanged.
    auto back = ser::from_json<Quote>(*j);
    ASSERT_TRUE(back.ok());
    EXPECT_FALSE(back->levels.mid.has_value());
    EXPECT_EQ(back->levels.bid, 0.04);
}

TEST(QuoteDictForm, ReaderFailures) {
    // The expected variant list is built from the enum table itself, so adding an instrument does
    // not require editing the message below.
    std::vector<std::string> instruments;
    for (auto k : quote::kQuoteInstruments) instruments.emplace_back(quote::name(k));
    const std::string unknown_key_list = backquoted_list(kDetailKeys);
    struct Row { std::string json; std::string want; };
    // Some rules the rows fix: a variant without a payload may be a bare string or an object
    // holding null; names are case sensitive; null is fine for an optional field; and with several
    // fields missing, the first one is reported, so {} complains about identifier and not
    // instrument. A strike such as Absolute needs its number, so the bare string is refused, and
    // an error inside it extends the path to strike.Absolute. The tenor row borrows the period
    // parser's own text, so it follows any rewording there.
    const std::vector<Row> rows = {
        {R"({"identifier": "x", "instrument": "Swap"})", "ok"},
        {R"({"identifier": "x", "instrument": {"Swap": null}})", "ok"},
        {R"({"identifier": "x", "instrument": "swap"})",
         "instrument: unknown variant `swap`, expected " + backquoted_list(instruments)},
        {R"({"identifier": "x"})", ".: missing field `instrument`"},
        {R"({})", ".: missing field `identifier`"},
        {R"({"identifier": "x", "instrument": "Swap", "extra": 1})",
         ".: unknown field `extra`, expected " + unknown_key_list},
        {R"({"identifier": "x", "instrument": "Swap", "bond_calibration_strategy": "Anchor"})",
         "bond_calibration_strategy: unknown variant `Anchor`, expected `AnchorPrice` or `AnchorYield`"},
        {R"({"identifier": "x", "instrument": "Swap", "settlement_days": null})", "ok"},
        {R"({"identifier": "x", "instrument": "Swap", "strike": {"Relative": 0.1}})", "ok"},
        {R"({"identifier": "x", "instrument": "Swap", "strike": "Absolute"})",
         "strike: invalid type: unit variant, expected newtype variant"},
        {R"({"identifier": "x", "instrument": "Swap", "strike": "atm"})",
         "strike: unknown variant `atm`, expected one of `Absolute`, `Atm`, `Relative`"},
        {R"({"identifier": "x", "instrument": "Swap", "strike": {"Absolute": "0.1"}})",
         "strike.Absolute: invalid type: string \"0.1\", expected f64"},
        {R"({"identifier": "x", "instrument": "Swap", "tenor": "5Q"})", "tenor: " +
             time::period::Period::from_str("5Q").error().to_string()},
    };
    for (const auto& r : rows) EXPECT_EQ(read_error<QuoteDetails>(json::parse(r.json)), r.want) << r.json;

    // Unlike the details, a quote and its levels ignore unknown keys ("other", "spread"). The
    // levels object must be present but may be empty, and an integer such as 1 is accepted as a
    // number while the string "1" is not.
    const std::vector<Row> quote_rows = {
        {R"({"details": {"identifier": "x", "instrument": "Swap"}, "levels": {}, "other": 1})", "ok"},
        {R"({"details": {"identifier": "x", "instrument": "Swap"}})", ".: missing field `levels`"},
        {R"({"levels": {}})", ".: missing field `details`"},
        {R"({"details": {"identifier": "x", "instrument": "Swap"}, "levels": {"mid": 1, "spread": 2}})", "ok"},
        {R"({"details": {"identifier": "x", "instrument": "Swap"}, "levels": {"mid": "1"}})",
         "levels.mid: invalid type: string \"1\", expected f64"},
    };
    for (const auto& r : quote_rows) EXPECT_EQ(read_error<Quote>(json::parse(r.json)), r.want) << r.json;

    // Reading does not check the details against their identifier.
    auto odd = ser::from_json<QuoteDetails>(json::parse(R"({"identifier": "ois_USD_SOFR_5Y", "instrument": "Cds"})"));
    ASSERT_TRUE(odd.ok());
    EXPECT_EQ(odd->instrument, quote::QuoteInstrument::Cds);
}

// ---- quote store forms ----

TEST(QuoteStoreDictForm, StoredFormRoundTripsUnderTheQuotesOwnIdentifiers) {
    quotestore::QuoteStore store(time::date::Date::ymd(2025, 1, 2));
    // The capital S matters: the lookup further down uses all lower case and must still find this
    // quote.
    store.add_quote(parsed("Swap_USD_SOFR_5Y", {0.04, {}, {}}));
    store.add_quote(parsed("ois_EUR_ESTR_1Y", {{}, 0.02, 0.03}));
    auto j = ser::to_json(store);
    ASSERT_TRUE(j.ok());
    // The sorted form puts "quotes" first because q sorts before r, while the ordered form keeps
    // reference_date first.
    EXPECT_EQ(j->begin().key(), "quotes");
    EXPECT_EQ((*j)["reference_date"], "2025-01-02");
    auto ordered = ser::to_ordered_json(store);
    EXPECT_EQ(ordered->begin().key(), "reference_date");
    auto back = ser::from_json<quotestore::QuoteStore>(*j);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->size(), 2u);
    EXPECT_EQ(back->reference_date(), store.reference_date());
    EXPECT_EQ(*back->select("swap_usd_sofr_5y"), *store.select("Swap_USD_SOFR_5Y"));

    // An empty store still writes an empty "quotes" object. Leaving it out would make the output
    // unreadable, because the reader treats that field as required.
    auto empty = ser::to_json(quotestore::QuoteStore(time::date::Date::ymd(2025, 1, 2)));
    EXPECT_EQ(*empty, json::parse(R"({"quotes": {}, "reference_date": "2025-01-02"})"));
}

TEST(QuoteStoreDictForm, StoredFormReaderCases) {
    // A quote as the store writes it: the details its identifier gives.
    auto q = [](const char* id) { return *ser::to_json(parsed(id, {1.0, {}, {}})); };
    // A key must be its quote's identifier, letter case included.
    for (const char* key : {"some key", "swap_USD_SOFR_7Y", "SWAP_USD_SOFR_5Y", ""}) {
        json renamed = {{"reference_date", "2025-01-02"}, {"quotes", {{key, q("swap_USD_SOFR_5Y")}}}};
        EXPECT_EQ(read_error<quotestore::QuoteStore>(renamed),
                  format("quotes.{}: quote key \"{}\" is not its quote's identifier \"swap_USD_SOFR_5Y\": a quote is "
                         "kept under its own identifier",
                         key, key));
    }

    struct Row { json form; std::string want; };
    // In the first row each key matches its own quote exactly, so the key check passes and the
    // clash appears only once case is ignored. It is reported at the root because it concerns two
    // entries. The empty object row shows that reference_date is checked first, even though
    // "quotes" would come first in sorted order.
    const std::vector<Row> rows = {
        {{{"reference_date", "2025-01-02"},
          {"quotes", {{"SWAP_usd_SOFR_5Y", q("SWAP_usd_SOFR_5Y")}, {"swap_USD_SOFR_5Y", q("swap_USD_SOFR_5Y")}}}},
         ".: duplicate quote identifier (case insensitive): swap_usd_sofr_5y (SWAP_usd_SOFR_5Y and swap_USD_SOFR_5Y: "
         "keep one)"},
        {json::object(), ".: missing field `reference_date`"},
        {{{"quotes", json::object()}}, ".: missing field `reference_date`"},
        {{{"reference_date", "2025-01-02"}}, ".: missing field `quotes`"},
        {{{"reference_date", "2025/01/02"}, {"quotes", json::object()}},
         "reference_date: '2025/01/02' is not a date (expected YYYY-MM-DD, such as 2025-01-31): " +
             time::date::Date::from_str("2025/01/02", "%Y-%m-%d").error().to_string()},
    };
    for (const auto& row : rows) EXPECT_EQ(read_error<quotestore::QuoteStore>(row.form), row.want) << row.form.dump();

    // Details are read again from the identifier: an edited field, a dropped one or an identifier that names
    // no quote is refused at the field, naming the quote.
    auto edited = [&](const char* field, json value) {
        json form = {{"reference_date", "2025-01-02"}, {"quotes", {{"swap_USD_SOFR_5Y", q("swap_USD_SOFR_5Y")}}}};
        form["quotes"]["swap_USD_SOFR_5Y"]["details"][field] = std::move(value);
        return read_error<quotestore::QuoteStore>(form);
    };
    EXPECT_EQ(edited("tenor", "7Y"),
              "quotes.swap_USD_SOFR_5Y.details.tenor: quote swap_USD_SOFR_5Y: details field `tenor` is \"7Y\" but the identifier "
              "gives \"5Y\"");
    EXPECT_EQ(edited("instrument", "OIS"),
              "quotes.swap_USD_SOFR_5Y.details.instrument: quote swap_USD_SOFR_5Y: details field `instrument` is \"OIS\" but the "
              "identifier gives \"Swap\"");
    // The key equals the identifier and the required details are present, so the only thing left
    // to refuse is that "x" does not parse. Only the start of the message is compared, as the
    // remainder is the identifier parser's own explanation.
    json unreadable = {
        {"reference_date", "2025-01-02"},
        {"quotes", {{"x", {{"details", {{"identifier", "x"}, {"instrument", "Swap"}}}, {"levels", json::object()}}}}}};
    EXPECT_TRUE(read_error<quotestore::QuoteStore>(unreadable).starts_with(
        "quotes.x: quote x: its identifier cannot be read: "));

    // A field left out or null says nothing: it takes the identifier's value, and the store writes it.
    json sparse = {{"reference_date", "2025-01-02"},
                   {"quotes", {{"swap_USD_SOFR_5Y", {{"details", {{"identifier", "swap_USD_SOFR_5Y"},
                                                                  {"currency", nullptr}}},
                                                     {"levels", {{"mid", 1.0}}}}}}}};
    // The missing instrument is accepted here although reading QuoteDetails alone refuses it,
    // because the store reader has the identifier to take it from.
    auto filled = ser::from_json<quotestore::QuoteStore>(sparse);
    ASSERT_TRUE(filled.ok()) << filled.error().message();
    EXPECT_EQ(*filled->select("swap_USD_SOFR_5Y"), parsed("swap_USD_SOFR_5Y", {1.0, {}, {}}));
}

// Records hold an identifier plus optional levels and are read without interpreting the
// identifier, so "x" is accepted here even though the stored form refuses it. Absent and null
// levels both read as empty. Quotes form a list, so error paths use a position, as in quotes[0].
TEST(QuoteStoreDictForm, RecordsFormReader) {
    auto r = ser::from_json<quotestore::QuoteStoreRecords>(json::parse(
        R"({"reference_date": "2025-01-02", "ignored": true,
            "quotes": [{"identifier": "swap_USD_SOFR_5Y", "mid": 0.04, "bid": null}, {"identifier": "x"}]})"));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->quotes.size(), 2u);
    EXPECT_EQ(r->quotes[0].mid, 0.04);
    EXPECT_FALSE(r->quotes[0].bid.has_value());
    EXPECT_FALSE(r->quotes[1].mid.has_value());
    struct Row { const char* json; std::string want; };
    const Row rows[] = {
        {R"({})", ".: missing field `reference_date`"},
        {R"({"reference_date": "2025-01-02"})", ".: missing field `quotes`"},
        {R"({"reference_date": "2025-01-02", "quotes": [{"mid": 1}]})", "quotes[0]: missing field `identifier`"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(read_error<quotestore::QuoteStoreRecords>(json::parse(row.json)), row.want) << row.json;
}

// ---- FX and fixing store forms ----

TEST(FxStoreDictForm, ListOfRecords) {
    auto store = ser::from_json<fxstore::FxStore>(
        json::parse(R"([{"base": "EUR", "quote": "USD", "rate": 1.1}, {"quote": "JPY", "base": "USD", "rate": 150}])"));
    ASSERT_TRUE(store.ok());
    // No EUR/JPY rate is given, so it has to be chained through USD: 1.1 * 150 = 165. The
    // comparison tolerates the rounding of that product.
    EXPECT_DOUBLE_EQ(store->get_fx_rate(currencies::currency::Currency::EUR, currencies::currency::Currency::JPY)->value(),
                     165.0);
    auto j = ser::to_json(*store);
    // Only the two rates supplied are written, in the order they were read; the EUR/JPY cross
    // looked up just before does not appear.
    EXPECT_EQ(*j, json::parse(R"([{"base": "EUR", "quote": "USD", "rate": 1.1}, {"base": "USD", "quote": "JPY", "rate": 150.0}])"));
    EXPECT_EQ(ser::to_json(fxstore::FxStore())->dump(), "[]");
    struct Row { const char* json; std::string want; };
    // Malformed records are reported at their position, such as [0].base. The negative rate is
    // well-formed JSON that the store itself rejects, so its error sits at the root path and
    // carries the store's wording.
    const Row rows[] = {
        {R"([{"rate": 1.0}])", "[0]: missing field `base`"},
        {R"([{"base": "EUR", "rate": 1.0}])", "[0]: missing field `quote`"},
        {R"([{"base": "EUR", "quote": "USD"}])", "[0]: missing field `rate`"},
        {R"([{"base": "eur", "quote": "USD", "rate": 1}])", "[0].base: unknown variant `eur`, expected " +
                                                                std::string("one of `USD`, `EUR`, `JPY`, `ZAR`, `CLP`, `CLF`, `CHF`, `BRL`, `COP`, `MXN`, `AUD`, `CAD`, `CNY`, `GBP`, `NZD`, `NOK`, `SEK`, `PEN`, `CNH`, `INR`, `TWD`, `HKD`, `KRW`, `DKK`, `IDR`")},
        {R"([{"base": "EUR", "quote": "USD", "rate": -1}])",
         ".: Invalid value error: FX rate of EUR/USD must be a finite positive number, got -1"},
    };
    for (const auto& row : rows) EXPECT_EQ(read_error<fxstore::FxStore>(json::parse(row.json)), row.want) << row.json;
}

TEST(FixingStoreDictForm, ValuesByIndexAndDate) {
    using indices::marketindex::MarketIndex;
    // An index with no dates is valid, and unknown keys beside "values" are ignored.
    auto s = ser::from_json<fixingstore::FixingStore>(json::parse(
        R"({"values": {"SOFR": {"2024-01-02": 0.053, "2024-01-03": 0.054}, "EURIBOR3m": {}}, "other": 1})"));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s->fixing(MarketIndex(MarketIndex::SOFR), time::date::Date::ymd(2024, 1, 3)), 0.054);
    // A store without fixings reads successfully; the absence shows up only when a fixing is
    // looked up.
    auto empty = ser::from_json<fixingstore::FixingStore>(json::parse(R"({"values": {}})"));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->fixing(MarketIndex(MarketIndex::SOFR), time::date::Date::ymd(2024, 1, 3)).error().to_string(),
              "Not found error: Index SOFR not found in fixings data.");
    struct Row { const char* json; std::string want; };
    // The path shows how far reading got: a bad date key is reported at its index, a bad value at
    // index and date. Equity fails at "values" because it is a variant that needs a payload, which
    // a plain key cannot supply.
    const Row rows[] = {
        {R"({})", ".: missing field `values`"},
        {R"({"values": {"SOFR": {"2024-13-01": 1.0}}})",
         "values.SOFR: '2024-13-01' is not a date (there is no month 13: months run from 1 to 12): " +
             time::date::Date::from_str("2024-13-01", "%Y-%m-%d").error().to_string()},
        {R"({"values": {"SOFR": {"2024-01-02": "x"}}})", "values.SOFR.2024-01-02: invalid type: string \"x\", expected f64"},
        {R"({"values": {"Equity": {}}})", "values: invalid type: unit variant, expected newtype variant"},
    };
    for (const auto& row : rows) EXPECT_EQ(read_error<fixingstore::FixingStore>(json::parse(row.json)), row.want) << row.json;
    // A value that is not finite (only a JSON value, not a text, can hold one) is the store's own refusal.
    json bad;
    // Indexing a null json value turns it into an object, so this one line creates all three
    // levels.
    bad["values"]["SOFR"]["2024-01-02"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(read_error<fixingstore::FixingStore>(bad),
              ".: Invalid value error: Fixing of SOFR on 2024-01-02 must be a finite number, got inf");
}

}  // namespace

namespace {

TEST(OvernightCouponConventionsDictForm, KeysDefaultAndNamesAreExact) {
    using instruments::rates::oisconventions::OvernightAveraging;
    using instruments::rates::oisconventions::OvernightCouponConventions;
    // Every key may be left out, in which case the default-constructed value stands.
    auto empty = ser::from_json<OvernightCouponConventions>(json::object());
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, OvernightCouponConventions{});
    auto some = ser::from_json<OvernightCouponConventions>(
        json::parse(R"({"lookback_days": 2, "averaging": {"Simple": null}, "observation_shift": true, "x": 1})"));
    ASSERT_TRUE(some.ok());
    // Keys that are given override their defaults and the unknown "x" is ignored, while
    // lockout_days, which is not given, stays at 0.
    EXPECT_EQ(some->lookback_days, 2);
    EXPECT_EQ(some->averaging, OvernightAveraging::Simple);
    EXPECT_TRUE(some->observation_shift);
    EXPECT_EQ(some->lockout_days, 0u);
    struct Row { const char* json; std::string want; };
    // Integers are range checked, not wrapped: 3000000000 exceeds the i32 maximum of 2147483647,
    // and -1 does not fit an unsigned count. Booleans are not converted from 1.
    const Row rows[] = {
        {R"({"averaging": "simple"})", "averaging: unknown variant `simple`, expected `Compound` or `Simple`"},
        {R"({"lookback_days": 3000000000})", "lookback_days: " + std::string("invalid value: integer `3000000000`, expected i32")},
        {R"({"lockout_days": -1})", "lockout_days: invalid value: integer `-1`, expected u64"},
        {R"({"observation_shift": 1})", "observation_shift: invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& r : rows) {
        auto got = ser::from_json<OvernightCouponConventions>(json::parse(r.json));
        // Stops the test if a row is unexpectedly accepted, since the next line asks the result
        // for its error.
        ASSERT_FALSE(got.ok()) << r.json;
        EXPECT_EQ(got.error().path_text() + ": " + got.error().message(), r.want) << r.json;
    }
}

}  // namespace

}  // namespace quote_dictforms_test
