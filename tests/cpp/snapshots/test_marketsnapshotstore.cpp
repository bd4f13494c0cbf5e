/*
 * Tests the market snapshot store with GoogleTest: picking a snapshot by time, converting to and
 * from JSON values, and writing the store as a text archive. Small helpers build snapshots from
 * fixed text; the selection and failure tests run tables of rows whose expected text is compared
 * in full. The archive tests work on real files in a temporary directory and check both the bytes
 * written and the names left behind. Two tests pass write_archive a hook that reports through
 * file-scope globals, so those globals must be read or set in step with the call.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/marketsnapshotstore.hpp"
#include "date_literals.hpp"
#include "utils/cancellation.hpp"
#include "utils/serialization/jsontext.hpp"

using marivel::core::marketsnapshot::MarketSnapshot;
using marivel::core::marketsnapshotstore::MarketSnapshotStore;
using marivel::core::snapshotselector::SnapshotSelectionRule;
using marivel::core::snapshotselector::SnapshotSelector;
using marivel::currencies::currency::Currency;
using marivel::indices::marketindex::MarketIndex;
using marivel::time::datetime::DateTime;
using marivel::testing::D;
namespace ms = marivel::core::marketsnapshotstore;
namespace pc = marivel::core::pricerconfiguration;
namespace q = marivel::quotes;
namespace ser = marivel::utils::serialization;
using json = nlohmann::json;

namespace {

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. A failed parse is recorded and the result is still dereferenced, so callers
// must pass valid RFC 3339 text.
DateTime at(const std::string& text) {
    auto t = DateTime::from_rfc3339(text);
    EXPECT_TRUE(t.ok()) << text;
    return *t;
}

// The identifier carries the quote's details, split at underscores: ois_EUR_ESTR_1Y yields
// instrument OIS, currency EUR, index ESTR and tenor 1Y, as the exact-bytes test spells out. Only
// the mid level is filled; bid and ask stay empty and are archived as null.
q::quote::Quote quote(const std::string& id, std::optional<double> mid) {
    auto d = q::quote::QuoteDetails::parse(id, '_');
    EXPECT_TRUE(d.ok()) << id;
    return q::quote::Quote{*d, {mid, std::nullopt, std::nullopt}};
}

// The smallest snapshot the tests use: no quotes and no entries in its lists. The reference date
// is the same whatever the timestamp, so only time and base currency tell two of them apart, and
// several tests use the currency as a marker for which snapshot came back.
MarketSnapshot snapshot(const std::string& timestamp, Currency base = Currency::USD) {
    MarketSnapshot s;
    s.timestamp = at(timestamp);
    s.quotes = q::quotestore::QuoteStore(D("2025-03-10"));
    s.base_currency = base;
    s.base_index = MarketIndex::SOFR;
    return s;
}

// A snapshot touching every list: quotes, FX, a curve and a pricer with settings.
MarketSnapshot full_snapshot(const std::string& timestamp) {
    MarketSnapshot s = snapshot(timestamp, Currency::EUR);
    s.base_index = MarketIndex::ESTR;
    s.quotes.add_quote(quote("ois_EUR_ESTR_1Y", 0.021));
    s.quotes.add_quote(quote("ois_EUR_ESTR_2Y", 0.0225));
    // Order matters to the failure test, which spoils the second rate and expects the path fx[1].
    s.fx = {{Currency::EUR, Currency::USD, 1.085}, {Currency::GBP, Currency::USD, 1.27}};
    marivel::rates::bootstrapping::curveconfiguration::CurveConfiguration c;
    c.market_index = MarketIndex::ESTR;
    c.quotes = {"ois_EUR_ESTR_1Y", "ois_EUR_ESTR_2Y"};
    s.curves = {c};
    pc::PricerConfiguration p;
    p.instrument_type = pc::InstrumentType::SteppedCouponBond;
    // The failure test fetches this alternative with std::get, which throws if the pricer holds
    // another one, so change both together.
    p.pricer.value = pc::BackwardFourierEvolutionSettings{};
    s.pricers = {p};
    return s;
}

// The sorted JSON value: equal stores give equal values whatever the hash order of their quotes.
json value_of(const MarketSnapshotStore& store) {
    auto v = store.to_dict_value();
    // A failed conversion is recorded here and a null value returned, so the caller's comparison
    // fails as well instead of reading a missing result.
    EXPECT_TRUE(v.ok()) << v.error().to_string();
    return v.ok() ? *v : json();
}

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, the same as an empty file, so tests that care about existence also look at the
// directory listing.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces whatever the file held. The stream closes on return, so the bytes can be read back by
// the next statement.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A fresh directory for one test, removed with its files at the end.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/mv_snapshots_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        path = made ? made : "/tmp";
    }
    ~TempDir() {
        // rmdir removes only an empty directory, hence the files go first. unlink takes a symbolic
        // link itself and not its target, but it does not remove subdirectories, so a test that
        // makes one has to remove it.
        for (const auto& f : entries()) ::unlink((path + "/" + f).c_str());
        ::rmdir(path.c_str());
    }
    // Skips only the two directory entries for self and parent, so hidden names are listed and a
    // leftover temporary file, whose name starts with a dot, would show up in a comparison.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") out.push_back(n);
            }
            ::closedir(d);
        }
        // readdir promises no order; sorting lets tests compare with a fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

// ---- selection --------------------------------------------------------------------------------------------

TEST(SnapshotStore, SelectionRulesOverTwoSnapshots) {
    MarketSnapshotStore store;
    // Inserted out of order: the store keeps them by timestamp.
    ASSERT_TRUE(store.insert(snapshot("2025-03-10T12:00:00Z", Currency::EUR)).ok());
    ASSERT_TRUE(store.insert(snapshot("2025-03-10T10:00:00Z", Currency::USD)).ok());
    ASSERT_EQ(store.timestamps(), (std::vector<DateTime>{at("2025-03-10T10:00:00Z"), at("2025-03-10T12:00:00Z")}));

    using R = SnapshotSelectionRule;
    // One request against the two stored times, with a single text column that serves for both
    // outcomes.
    struct Row {
        const char* request;
        R rule;
        const char* chosen;  // the chosen timestamp's text, or the error text
    };
    // The snapshots lie at 10:00 and 12:00, so 11:00 is exactly one hour from each. One nanosecond
    // past it makes 12:00 the closest, while Previous still gives 10:00. Before the first snapshot
    // Previous finds nothing but Closest still answers; after the last one both give 12:00.
    const Row rows[] = {
        {"2025-03-10T11:00:00Z", R::Previous, "2025-03-10T10:00:00+00:00"},
        {"2025-03-10T11:00:00Z", R::Closest, "2025-03-10T10:00:00+00:00"},  // a tie goes to the earlier
        {"2025-03-10T11:00:00Z", R::Exact, "Not found error: No market snapshot for 2025-03-10T11:00:00+00:00 using Exact"},
        {"2025-03-10T11:00:00.000000001Z", R::Closest, "2025-03-10T12:00:00+00:00"},
        {"2025-03-10T11:00:00.000000001Z", R::Previous, "2025-03-10T10:00:00+00:00"},
        {"2025-03-10T10:59:59.999999999Z", R::Closest, "2025-03-10T10:00:00+00:00"},
        {"2025-03-10T09:00:00Z", R::Previous, "Not found error: No market snapshot for 2025-03-10T09:00:00+00:00 using Previous"},
        {"2025-03-10T09:00:00Z", R::Exact, "Not found error: No market snapshot for 2025-03-10T09:00:00+00:00 using Exact"},
        {"2025-03-10T09:00:00Z", R::Closest, "2025-03-10T10:00:00+00:00"},
        {"2025-03-11T12:00:00Z", R::Previous, "2025-03-10T12:00:00+00:00"},
        {"2025-03-11T12:00:00Z", R::Closest, "2025-03-10T12:00:00+00:00"},
        {"2025-03-11T12:00:00Z", R::Exact, "Not found error: No market snapshot for 2025-03-11T12:00:00+00:00 using Exact"},
        {"2025-03-10T12:00:00Z", R::Exact, "2025-03-10T12:00:00+00:00"},
        {"2025-03-10T12:00:00Z", R::Previous, "2025-03-10T12:00:00+00:00"},
        {"2025-03-10T12:00:00Z", R::Closest, "2025-03-10T12:00:00+00:00"},
        {"2025-03-10T10:00:00Z", R::Closest, "2025-03-10T10:00:00+00:00"},
        // Far apart in time: differences of centuries stay exact.
        {"1900-01-01T00:00:00Z", R::Closest, "2025-03-10T10:00:00+00:00"},
        {"2400-01-01T00:00:00Z", R::Closest, "2025-03-10T12:00:00+00:00"},
    };
    for (const auto& r : rows) {
        auto got = store.select(SnapshotSelector{at(r.request), r.rule, q::quote::Level::Mid});
        // Success and failure are both turned into text, so one comparison covers the chosen time
        // and the full error message.
        const std::string text = got.ok() ? (*got)->timestamp.to_string() : got.error().to_string();
        EXPECT_EQ(text, r.chosen) << r.request << " " << name(r.rule);
        // Checks that the snapshot's contents belong to the chosen time: the 10:00 one was stored
        // with USD and the 12:00 one with EUR.
        if (got.ok()) EXPECT_EQ((*got)->base_currency, text.find("T10:") != std::string::npos ? Currency::USD : Currency::EUR);
    }
}

// A leap second is a second of its own: the distances around it are the true elapsed times, so 23:59:60.1 is 0.1 s
// after 23:59:60 and 0.9 s before the next day's 00:00:00 (counted as seconds of the day, it would lie 0.1 s past it).
TEST(SnapshotStore, SelectionAroundALeapSecond) {
    using R = SnapshotSelectionRule;
    // Each row names its own stored times, because the table covers two different layouts around
    // the leap second.
    struct Row {
        std::vector<const char*> stored;
        const char* request;
        R rule;
        const char* chosen;  // the chosen timestamp's text, or the error text
    };
    const std::vector<const char*> leap_and_next = {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"};
    // From 23:59:59 to 00:00:00.900 is 2.9 s when the leap second is counted, so the midpoint is
    // 1.45 s after the first, at 23:59:60.45. Without counting it the gap would be 1.9 s and the
    // rows below would choose differently.
    const std::vector<const char*> around = {"2016-12-31T23:59:59Z", "2017-01-01T00:00:00.900Z"};
    const Row rows[] = {
        {leap_and_next, "2016-12-31T23:59:60.1Z", R::Closest, "2016-12-31T23:59:60+00:00"},
        {leap_and_next, "2016-12-31T23:59:60.5Z", R::Closest, "2016-12-31T23:59:60+00:00"},  // a tie: the earlier
        {leap_and_next, "2016-12-31T23:59:60.500000001Z", R::Closest, "2017-01-01T00:00:00+00:00"},
        {leap_and_next, "2016-12-31T23:59:60.9Z", R::Closest, "2017-01-01T00:00:00+00:00"},
        {leap_and_next, "2016-12-31T23:59:60.9Z", R::Previous, "2016-12-31T23:59:60+00:00"},
        {leap_and_next, "2016-12-31T23:59:60.9Z", R::Exact,
         "Not found error: No market snapshot for 2016-12-31T23:59:60.900+00:00 using Exact"},
        {leap_and_next, "2016-12-31T23:59:60Z", R::Exact, "2016-12-31T23:59:60+00:00"},
        {leap_and_next, "2017-01-01T00:00:00Z", R::Previous, "2017-01-01T00:00:00+00:00"},
        {leap_and_next, "2017-01-01T00:00:00.4Z", R::Closest, "2017-01-01T00:00:00+00:00"},
        {leap_and_next, "2016-12-31T23:59:59.9Z", R::Closest, "2016-12-31T23:59:60+00:00"},
        {leap_and_next, "2016-12-31T23:59:59.9Z", R::Previous,
         "Not found error: No market snapshot for 2016-12-31T23:59:59.900+00:00 using Previous"},
        // The request in the leap second, the snapshots on either side of it: 1 s back, 1.9 s ahead.
        {around, "2016-12-31T23:59:60Z", R::Closest, "2016-12-31T23:59:59+00:00"},
        {around, "2016-12-31T23:59:60.5Z", R::Closest, "2017-01-01T00:00:00.900+00:00"},  // 1.5 s back, 1.4 s ahead
        {around, "2016-12-31T23:59:60.45Z", R::Closest, "2016-12-31T23:59:59+00:00"},  // a tie at 1.45 s
        {around, "2016-12-31T23:59:60.9Z", R::Previous, "2016-12-31T23:59:59+00:00"},
    };
    for (const auto& r : rows) {
        // A new store for each row, since rows share timestamps and a second insert at the same
        // time is refused.
        MarketSnapshotStore store;
        for (const char* t : r.stored) ASSERT_TRUE(store.insert(snapshot(t, Currency::EUR)).ok()) << t;
        auto got = store.select(SnapshotSelector{at(r.request), r.rule, q::quote::Level::Mid});
        const std::string text = got.ok() ? (*got)->timestamp.to_string() : got.error().to_string();
        EXPECT_EQ(text, r.chosen) << r.request << " " << name(r.rule);
    }
}

// An empty store must answer each selection rule with a not_found error, Closest included, as
// there is no nearest snapshot to fall back on.
TEST(SnapshotStore, EmptyStoreAndDuplicateInsert) {
    MarketSnapshotStore empty;
    EXPECT_TRUE(empty.timestamps().empty());
    for (auto rule : marivel::core::snapshotselector::kSnapshotSelectionRules) {
        auto got = empty.select(SnapshotSelector{at("2025-03-10T10:00:00Z"), rule, q::quote::Level::Mid});
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().kind().code, "not_found");
    }

    MarketSnapshotStore store;
    ASSERT_TRUE(store.insert(snapshot("2025-03-10T10:00:00.5Z", Currency::USD)).ok());
    // The same instant written with more digits. Duplicates are judged by the parsed time and not
    // by its text, so .5 and .500 collide.
    auto again = store.insert(snapshot("2025-03-10T10:00:00.500Z", Currency::GBP));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().to_string(), "Invalid value error: Market snapshot already exists at 2025-03-10T10:00:00.500+00:00");
    ASSERT_EQ(store.size(), 1u);
    // The rejected snapshot carried GBP; finding USD shows that the failed insert did not
    // overwrite the stored one.
    EXPECT_EQ(store.snapshots().begin()->second.base_currency, Currency::USD);  // the first one stays

    // A list is inserted in order, stopping at the first failure.
    auto listed = MarketSnapshotStore::from_snapshots(
        {snapshot("2025-03-10T12:00:00Z"), snapshot("2025-03-10T10:00:00Z"), snapshot("2025-03-10T12:00:00Z")});
    // The third entry repeats the first one's 12:00, so the caller gets an error and no store,
    // even though two entries were acceptable.
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().kind().code, "invalid_value");
    auto ok = MarketSnapshotStore::from_snapshots({snapshot("2025-03-10T12:00:00Z"), snapshot("2025-03-10T10:00:00Z")});
    ASSERT_TRUE(ok.ok());
    // The copies come out by timestamp and not in the order given: 12:00 was listed first, yet
    // 10:00 is at index 0.
    auto copies = ok->to_snapshots();
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].timestamp, at("2025-03-10T10:00:00Z"));
}

TEST(SnapshotSelector, RuleNamesAndDictForm) {
    using marivel::core::snapshotselector::parse_rule;
    // Rule names are matched without regard to letter case.
    EXPECT_EQ(*parse_rule("CLOSEST"), SnapshotSelectionRule::Closest);
    EXPECT_EQ(*parse_rule("previous"), SnapshotSelectionRule::Previous);
    EXPECT_EQ(*parse_rule("eXaCt"), SnapshotSelectionRule::Exact);
    // Matching is otherwise strict: a trailing space is not trimmed, an empty name has no default,
    // and an accented letter is not taken for its plain form.
    for (const char* bad : {"nearest", "", "exact ", "Clos\xc3\xa9st"}) {
        auto r = parse_rule(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().to_string(), "Invalid value error: Expected Exact, Closest, or Previous");
    }
    SnapshotSelector s{at("2025-03-10T11:00:00.25Z"), SnapshotSelectionRule::Closest, q::quote::Level::Ask};
    // The dumped text pins key order as well as values. The quarter second is printed with three
    // digits, .250, although it was given with two.
    EXPECT_EQ(s.to_dict_value().dump(), R"({"timestamp":"2025-03-10T11:00:00.250+00:00","rule":"Closest","level":"Ask"})");
    // Callers that leave out the rule or level depend on these defaults, so changing them changes
    // which snapshot and which quote side such callers get.
    EXPECT_EQ(SnapshotSelector{}.rule, SnapshotSelectionRule::Previous);
    EXPECT_EQ(SnapshotSelector{}.level, q::quote::Level::Mid);
}

// ---- dict forms ---------------------------------------------------------------------------------------------

TEST(MarketSnapshotDictForm, RequiredKeysDefaultsAndExtraKeys) {
    // The smallest quotes object that can be read, with a reference date and no quotes. It is
    // spliced into each row so that only the part under test varies.
    const std::string quotes = R"("quotes": {"reference_date": "2025-03-10", "quotes": {}})";
    struct Row {
        std::string json;
        const char* error;  // empty: read
    };
    // The first row has an unknown key, comment, and must still be read. The others each lack
    // something required, and errors inside a list name the element, such as fx[0]. A pricer given
    // as an array is read by position, so one element where three are needed is a length error.
    const Row rows[] = {
        {"{\"timestamp\": \"2025-03-10T10:00:00Z\", " + quotes + R"(, "base_currency": "EUR", "base_index": "ESTR", "comment": 1})", ""},
        {"{\"timestamp\": \"2025-03-10T10:00:00Z\", " + quotes + R"(, "base_currency": "EUR"})",
         "Deserialization error: invalid market snapshot: missing field `base_index`"},
        {"{" + quotes + R"(, "base_currency": "EUR", "base_index": "ESTR"})",
         "Deserialization error: invalid market snapshot: missing field `timestamp`"},
        {"{\"timestamp\": \"2025-03-10T10:00:00Z\", " + quotes + R"(, "fx": [{"base": "EUR", "quote": "USD"}], "base_currency": "EUR", "base_index": "ESTR"})",
         "Deserialization error: invalid market snapshot: missing field `rate` at fx[0]"},
        {"{\"timestamp\": \"2025-03-10T10:00:00Z\", " + quotes + R"(, "pricers": [["Loan"]], "base_currency": "EUR", "base_index": "ESTR"})",
         "Deserialization error: invalid market snapshot: invalid length 1, expected struct PricerConfiguration with 3 elements at pricers[0]"},
    };
    for (const auto& r : rows) {
        auto s = MarketSnapshot::from_dict_value(json::parse(r.json));
        // Looks at the first character of the expected error: an empty string means that the row
        // must be read successfully.
        if (*r.error) {
            ASSERT_FALSE(s.ok()) << r.json;
            EXPECT_EQ(s.error().to_string(), r.error);
            EXPECT_EQ(s.error().kind().code, "deserialization");
            continue;
        }
        ASSERT_TRUE(s.ok()) << s.error().to_string();
        // The seven lists were absent from the JSON, so this shows that a missing list is read as
        // an empty one and not as an error.
        EXPECT_TRUE(s->fx.empty() && s->curves.empty() && s->credit_curves.empty() && s->volatility_surfaces.empty() &&
                    s->volatility_cubes.empty() && s->simulations.empty() && s->pricers.empty());
        // The snapshot has no date key of its own; its reference date comes from the quotes
        // object.
        EXPECT_EQ(s->reference_date(), D("2025-03-10"));
        EXPECT_EQ(s->base_index, MarketIndex::ESTR);
    }
    // Keys in declared order.
    auto ordered = full_snapshot("2025-03-10T10:00:00Z").to_dict_value();
    ASSERT_TRUE(ordered.ok());
    // The keys are collected by iteration because comparing JSON objects would not show a change
    // in their order. An alphabetical object would begin with base_currency.
    std::vector<std::string> keys;
    for (auto it = ordered->begin(); it != ordered->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "quotes", "fx", "curves", "credit_curves",
                                              "volatility_surfaces", "volatility_cubes", "simulations", "pricers",
                                              "base_currency", "base_index"}));
}

// The later snapshot is inserted first, so the sorted output below does not merely echo the order
// of insertion.
TEST(SnapshotStoreDictForm, WrappedBareUnsortedAndDuplicate) {
    MarketSnapshotStore store;
    ASSERT_TRUE(store.insert(full_snapshot("2025-03-10T12:00:00Z")).ok());
    ASSERT_TRUE(store.insert(full_snapshot("2025-03-10T10:00:00Z")).ok());
    const json list = value_of(store);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["timestamp"], "2025-03-10T10:00:00+00:00");

    auto bare = MarketSnapshotStore::from_dict_value(list);
    // The reader takes either a plain array or an object holding that array under snapshots; both
    // must give the same store.
    auto wrapped = MarketSnapshotStore::from_dict_value(json{{"snapshots", list}});
    ASSERT_TRUE(bare.ok()) << bare.error().to_string();
    ASSERT_TRUE(wrapped.ok()) << wrapped.error().to_string();
    EXPECT_EQ(value_of(*bare), list);
    EXPECT_EQ(value_of(*wrapped), list);

    // Swaps the two elements: input order is not required, because reading sorts by timestamp and
    // the result equals the original list.
    const json unsorted = json::array({list[1], list[0]});
    auto ordered = MarketSnapshotStore::from_dict_value(unsorted);
    ASSERT_TRUE(ordered.ok());
    EXPECT_EQ(value_of(*ordered), list);

    // The repeated snapshot sits at position 2, and the error ends with [2]: it points at the
    // second occurrence in the input, not at the one it collides with.
    const json twice = json::array({list[0], list[1], list[0]});
    auto dup = MarketSnapshotStore::from_dict_value(twice);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().to_string(),
              "Deserialization error: invalid market snapshot archive: Invalid value error: Market snapshot already "
              "exists at 2025-03-10T10:00:00+00:00 at [2]");
    // Hour 25 does not exist. The object also lacks its other required fields, yet the timestamp
    // is what gets reported. Only the path is checked, which leaves the wording of the time error
    // free to change.
    auto bad = MarketSnapshotStore::from_dict_value(json::parse(R"([{"timestamp": "2025-03-10T25:00:00Z"}])"));
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().to_string().find(" at [0].timestamp"), std::string::npos) << bad.error().to_string();
}

// ---- the archive ------------------------------------------------------------------------------------------

TEST(SnapshotArchive, ExactBytesOfASmallStore) {
    MarketSnapshot s = snapshot("2025-03-10T10:00:00.123456Z", Currency::EUR);
    s.base_index = MarketIndex::other("desk\x01\t\"A\"/\xe2\x82\xac");
    // Added in reverse order: the archive lists quotes by identifier.
    s.quotes.add_quote(quote("ois_EUR_ESTR_2Y", 1e-5));
    // The two mids straddle a change in number format: 1e-7 stays in exponent form, while 1e-5 is
    // written out as 0.00001.
    s.quotes.add_quote(quote("ois_EUR_ESTR_1Y", 1e-7));
    // GBP stands before EUR on purpose. Unlike quotes, the FX list keeps its given order in the
    // archive. The rate 1.0 must also keep its decimal point.
    s.fx = {{Currency::GBP, Currency::USD, 1.25}, {Currency::EUR, Currency::USD, 1.0}};
    MarketSnapshotStore store;
    ASSERT_TRUE(store.insert(s).ok());
    auto text = ms::archive_text(store);
    ASSERT_TRUE(text.ok()) << text.error().to_string();

    // The quote's form at the depth of the archive: every details field, null where empty.
    auto quote_text = [](const std::string& id, const std::string& tenor, const std::string& mid) {
        // The null fields form two runs, because tenor, vol_shift and currency stand between them.
        // The order of names in these loops is the order in the archive, so a new details field
        // has to be added at its exact place.
        std::string details;
        for (const char* f : {"option_strategy", "bond_calibration_strategy", "fx_forward_calibration_strategy",
                              "vol_type", "rate", "price", "coupon_rate", "pay_currency", "receive_currency",
                              "strike", "maturity"})
            details += std::string("            \"") + f + "\": null,\n";
        std::string tail;
        for (const char* f : {"secondary_market_index", "option_expiry", "contract_code", "index_tenor",
                              "pay_leg_frequency"})
            tail += std::string("            \"") + f + "\": null,\n";
        return "        \"" + id + "\": {\n"
               "          \"details\": {\n"
               "            \"identifier\": \"" + id + "\",\n"
               "            \"instrument\": \"OIS\",\n"
               "            \"market_index\": \"ESTR\",\n" +
               details +
               "            \"tenor\": \"" + tenor + "\",\n"
               "            \"vol_shift\": null,\n"
               "            \"currency\": \"EUR\",\n" +
               tail +
               "            \"receive_leg_frequency\": null\n"
               "          },\n"
               "          \"levels\": {\n"
               "            \"mid\": " + mid + ",\n"
               "            \"bid\": null,\n"
               "            \"ask\": null\n"
               "          }\n"
               "        }";
    };
    // Written out by hand rather than built with the JSON library, so a change in indentation, key
    // order, escaping or number format shows up. Empty lists stay on one line and nothing follows
    // the closing bracket.
    const std::string expected =
        "[\n"
        "  {\n"
        "    \"timestamp\": \"2025-03-10T10:00:00.123456+00:00\",\n"
        "    \"quotes\": {\n"
        "      \"reference_date\": \"2025-03-10\",\n"
        "      \"quotes\": {\n" +
        quote_text("ois_EUR_ESTR_1Y", "1Y", "1e-7") + ",\n" +
        quote_text("ois_EUR_ESTR_2Y", "2Y", "0.00001") + "\n"
        "      }\n"
        "    },\n"
        "    \"fx\": [\n"
        "      {\n"
        "        \"base\": \"GBP\",\n"
        "        \"quote\": \"USD\",\n"
        "        \"rate\": 1.25\n"
        "      },\n"
        "      {\n"
        "        \"base\": \"EUR\",\n"
        "        \"quote\": \"USD\",\n"
        "        \"rate\": 1.0\n"
        "      }\n"
        "    ],\n"
        "    \"curves\": [],\n"
        "    \"credit_curves\": [],\n"
        "    \"volatility_surfaces\": [],\n"
        "    \"volatility_cubes\": [],\n"
        "    \"simulations\": [],\n"
        "    \"pricers\": [],\n"
        "    \"base_currency\": \"EUR\",\n"
        "    \"base_index\": {\n"
        "      \"Other\": \"desk\\u0001\\t\\\"A\\\"/\xe2\x82\xac\"\n"
        "    }\n"
        "  }\n"
        "]";
    EXPECT_EQ(*text, expected);
}

// With no snapshots the archive is a bare pair of brackets, without a line break, and the
// temporary file used for writing is gone afterwards.
TEST(SnapshotArchive, EmptyStoreWritesTwoCharacters) {
    TempDir dir;
    const std::string path = dir.path + "/archive.json";
    ASSERT_TRUE(ms::write_archive(MarketSnapshotStore{}, path).ok());
    EXPECT_EQ(read_file(path), "[]");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"archive.json"});
}

TEST(SnapshotArchive, WrittenTextReadsBackToAnEqualStore) {
    MarketSnapshotStore store;
    ASSERT_TRUE(store.insert(full_snapshot("2025-03-10T10:00:00Z")).ok());
    // One nanosecond after the other snapshot, which is enough to be a separate entry. Both times
    // must survive the text form for the timestamps to compare equal after reading.
    MarketSnapshot odd = full_snapshot("2025-03-10T10:00:00.000000001Z");
    odd.quotes.add_quote(quote("ois_EUR_ESTR_3Y", -0.0));
    ASSERT_TRUE(store.insert(odd).ok());

    TempDir dir;
    const std::string path = dir.path + "/archive.json";
    ASSERT_TRUE(ms::write_archive(store, path).ok());
    const std::string text = read_file(path);
    // The file holds exactly what archive_text returns, so tests on the text also speak for the
    // file.
    EXPECT_EQ(text, *ms::archive_text(store));
    EXPECT_NE(text.back(), '\n');
    // Written again, the same bytes.
    ASSERT_TRUE(ms::write_archive(store, path).ok());
    // The second write goes over an existing file, so this covers replacement as well as a
    // repeatable result.
    EXPECT_EQ(read_file(path), text);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"archive.json"});

    const json parsed = json::parse(text);
    auto bare = MarketSnapshotStore::from_dict_value(parsed);
    auto wrapped = MarketSnapshotStore::from_dict_value(json{{"snapshots", parsed}});
    ASSERT_TRUE(bare.ok()) << bare.error().to_string();
    ASSERT_TRUE(wrapped.ok()) << wrapped.error().to_string();
    EXPECT_EQ(value_of(*bare), value_of(store));
    EXPECT_EQ(value_of(*wrapped), value_of(store));
    EXPECT_EQ(bare->timestamps(), store.timestamps());
    // Every level comes back as written, the sign of zero included.
    const auto& back = std::prev(bare->snapshots().end())->second;
    // The quote was added with a lower-case prefix and is found here in upper case, so lookup does
    // not depend on that difference.
    ASSERT_NE(back.quotes.entry("OIS_EUR_ESTR_3Y"), nullptr);
    ASSERT_TRUE(back.quotes.select("OIS_EUR_ESTR_3Y")->levels.mid.has_value());
    // Negative zero compares equal to zero, so an ordinary comparison would miss a lost sign;
    // signbit sees it.
    EXPECT_TRUE(std::signbit(*back.quotes.select("OIS_EUR_ESTR_3Y")->levels.mid));
    EXPECT_EQ(back.fx, odd.fx);
    EXPECT_EQ(back.pricers, odd.pricers);
}

TEST(SnapshotArchive, CreatedWithTheUmaskApplied) {
    TempDir dir;
    const std::string path = dir.path + "/archive.json";
    // The mask belongs to the whole process, so it is put back right after the write and before
    // any assertion can leave the test. A new file starts from 0666, and removing the bits of 027
    // leaves 0640.
    const mode_t old = ::umask(027);
    auto st = ms::write_archive(MarketSnapshotStore{}, path);
    ::umask(old);
    ASSERT_TRUE(st.ok());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

namespace {
// The hook is a plain function that can capture nothing, so what it sees is handed to the test
// through these globals.
std::string g_seen_temporary;
std::string g_seen_text;
// Runs once the temporary file is complete. The returned number is treated as an errno value: EIO
// makes write_archive fail with the system's text for it, while zero lets the write go on.
int fail_after_temporary_written(const char* temporary) {
    g_seen_temporary = temporary;
    g_seen_text = read_file(temporary);
    return EIO;
}
}  // namespace

namespace {
// Points at a flag local to the test that uses it. It must be set before the hook runs and is
// valid only while that test is running.
std::atomic<bool>* g_stop = nullptr;
// A stop that arrives once the whole temporary file is on disk, just before it would replace the target.
int stop_before_the_rename(const char*) {
    g_stop->store(true);
    // Zero reports no error, so the failure that the test sees comes from the raised flag alone.
    return 0;
}
}  // namespace

TEST(SnapshotArchive, AStopBeforeTheRenameLeavesTheOldArchiveAndNoTemporaryFile) {
    TempDir dir;
    const std::string path = dir.path + "/archive.json";
    const std::string old_text = "[\n  \"old archive\"\n]";
    write_file(path, old_text);
    MarketSnapshotStore store;
    ASSERT_TRUE(store.insert(full_snapshot("2025-03-10T10:00:00Z")).ok());
    const auto shared = std::make_shared<const MarketSnapshotStore>(store);

    std::atomic<bool> stop{false};
    // While this object lives, write_archive watches the flag. The flag is declared first and is
    // therefore destroyed after the scope that points to it.
    const marivel::utils::cancellation::Scope scope(&stop);
    g_stop = &stop;
    // The expected message is taken from the cancellation module, so the test does not repeat its
    // wording.
    const std::string stopped = marivel::utils::cancellation::cancelled().to_string();
    // Both roads: the text built here, and built as watched work holding the store.
    for (const bool on_shared : {false, true}) {
        // The hook raised the flag in the previous pass; without this reset the second pass would
        // stop before reaching the hook.
        stop = false;
        // The type of the first argument picks the overload: a shared pointer selects the watched
        // road, a plain store the other one.
        const auto st = on_shared ? ms::write_archive(shared, path, &stop_before_the_rename)
                                  : ms::write_archive(store, path, &stop_before_the_rename);
        ASSERT_FALSE(st.ok()) << on_shared;
        EXPECT_EQ(st.error().to_string(), stopped) << on_shared;
        EXPECT_EQ(read_file(path), old_text) << on_shared;
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"archive.json"}) << on_shared;
    }
    // A stop already raised ends the watched road before anything is written.
    stop = true;
    // No hook is passed here, so the stop can only be noticed from the flag raised beforehand.
    EXPECT_EQ(ms::write_archive(shared, path).error().to_string(), stopped);
    EXPECT_EQ(read_file(path), old_text);
    // Unstopped, the watched road writes the same bytes as the other.
    stop = false;
    ASSERT_TRUE(ms::write_archive(shared, path).ok());
    EXPECT_EQ(read_file(path), *ms::archive_text(store));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"archive.json"});
}

// Each refused write must leave the earlier archive byte for byte as it was and add no name to the
// directory. The successful writes come at the end, since they change what the earlier checks
// compare with.
TEST(SnapshotArchive, FailuresLeaveTheOldArchiveAndNoTemporaryFile) {
    TempDir dir;
    const std::string path = dir.path + "/archive.json";
    const std::string old_text = "[\n  \"old archive\"\n]";
    write_file(path, old_text);

    MarketSnapshotStore store;
    ASSERT_TRUE(store.insert(full_snapshot("2025-03-10T10:00:00Z")).ok());

    // A missing directory: nothing is created anywhere.
    auto missing = ms::write_archive(store, dir.path + "/no/such/dir/archive.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "I/O error: No such file or directory");
    EXPECT_EQ(missing.error().kind().code, "io");

    // The write fails after the whole temporary file is on disk.
    auto late = ms::write_archive(store, path, &fail_after_temporary_written);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().to_string(), "I/O error: Input/output error");
    EXPECT_EQ(g_seen_text, *ms::archive_text(store));  // the hook ran with the complete text beside the target
    // rfind with position 0 returns 0 only if the text starts with the given prefix. The temporary
    // file is therefore a hidden name in the target's own directory, which keeps the rename within
    // one file system.
    EXPECT_EQ(g_seen_temporary.rfind(dir.path + "/.archive.json.", 0), 0u) << g_seen_temporary;
    EXPECT_EQ(read_file(path), old_text);

    // No name, or a name cut short by an embedded NUL: refused without creating anything.
    for (const std::string& bad : {std::string(), dir.path + std::string("/x\0/archive.json", 16)}) {
        // The second name is built with an explicit length of 16, counting the NUL. Without it the
        // literal would end after /x, and the write would simply create a file called x.
        auto st = ms::write_archive(store, bad);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().kind().code, "io");
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"archive.json"});
    }
    EXPECT_EQ(ms::write_archive(store, "").error().to_string(), "I/O error: No such file or directory");

    // A target that cannot be replaced: a directory.
    ASSERT_EQ(::mkdir((dir.path + "/sub").c_str(), 0755), 0);
    // The directory is empty and still must not be replaced. It is removed by hand just below,
    // because the later listing expects the archive alone.
    auto onto_dir = ms::write_archive(store, dir.path + "/sub");
    ASSERT_FALSE(onto_dir.ok());
    EXPECT_EQ(onto_dir.error().kind().code, "io");
    ::rmdir((dir.path + "/sub").c_str());

    // Numbers JSON cannot hold: refused with their path, before any file is touched, whether null would be
    // refused on reading (a rate) or read back as absent (a quote level).
    struct Row {
        // The spoil step is a plain function pointer, which works because the lambdas below
        // capture nothing. Each one puts a single non-finite number into an otherwise good
        // snapshot.
        const char* what;
        void (*spoil)(MarketSnapshot&);
        const char* error;
    };
    const Row rows[] = {
        {"fourier extent",
         [](MarketSnapshot& s) {
             std::get<pc::BackwardFourierEvolutionSettings>(s.pricers[0].pricer.value).fourier_grid.standard_deviations =
                 std::numeric_limits<double>::infinity();
         },
         "Serialization error: the archive cannot hold the non-finite number inf at "
         "[0].pricers[0].pricer.BackwardFourierEvolution.fourier_grid.standard_deviations"},
        {"fx rate", [](MarketSnapshot& s) { s.fx[1].rate = std::nan(""); },
         "Serialization error: the archive cannot hold the non-finite number NaN at [0].fx[1].rate"},
        {"quote level",
         [](MarketSnapshot& s) { s.quotes.add_quote(quote("ois_EUR_ESTR_3Y", -std::numeric_limits<double>::infinity())); },
         "Serialization error: the archive cannot hold the non-finite number -inf at "
         "[0].quotes.quotes.ois_EUR_ESTR_3Y.levels.mid"},
    };
    for (const auto& r : rows) {
        // Built anew for each row, so that the number spoiled by one row cannot cause the error
        // expected by the next.
        MarketSnapshot s = full_snapshot("2025-03-10T10:00:00Z");
        r.spoil(s);
        MarketSnapshotStore bad;
        // The store itself accepts such numbers; the refusal comes only when the archive is
        // written.
        ASSERT_TRUE(bad.insert(s).ok());
        auto st = ms::write_archive(bad, path);
        ASSERT_FALSE(st.ok()) << r.what;
        EXPECT_EQ(st.error().to_string(), r.error) << r.what;
        EXPECT_EQ(st.error().kind().code, "serialization");
        EXPECT_EQ(read_file(path), old_text) << r.what;
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"archive.json"});

    // A target name at the file system's length limit still gets its temporary file beside it.
    const std::string long_name(255, 'a');
    ASSERT_TRUE(ms::write_archive(store, dir.path + "/" + long_name).ok());
    EXPECT_EQ(read_file(dir.path + "/" + long_name), *ms::archive_text(store));
    ::unlink((dir.path + "/" + long_name).c_str());

    // And a write that succeeds replaces the old archive whole.
    ASSERT_TRUE(ms::write_archive(store, path).ok());
    EXPECT_EQ(read_file(path), *ms::archive_text(store));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"archive.json"});
}

TEST(SnapshotArchive, WritesThroughLinksKeepsPermissionsAndReplacesOnlyRegularFiles) {
    TempDir dir;
    MarketSnapshotStore store;
    ASSERT_TRUE(store.insert(full_snapshot("2025-03-10T10:00:00Z")).ok());
    const std::string text = *ms::archive_text(store);
    // Hides the file-level helper of the same name within this test: here it turns a file name
    // into a path in the temporary directory.
    auto at = [&](const char* name) { return dir.path + "/" + name; };
    // Uses lstat so that a symbolic link is reported as a link and not as what it points to. A
    // path that does not exist gives 0, which matches none of the expected kinds.
    auto kind = [](const std::string& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & S_IFMT : 0;
    };

    // A link to a link (the inner one relative) is written through: both stay links, their target changes.
    write_file(at("target.json"), "old");
    // A relative link is resolved from the directory that holds it, not from the current one, so
    // the writer has to join the two when it follows the chain.
    ASSERT_EQ(::symlink("target.json", at("inner").c_str()), 0);
    ASSERT_EQ(::symlink(at("inner").c_str(), at("outer").c_str()), 0);
    ASSERT_TRUE(ms::write_archive(store, at("outer")).ok());
    EXPECT_EQ(kind(at("outer")), S_IFLNK);
    EXPECT_EQ(kind(at("inner")), S_IFLNK);
    EXPECT_EQ(read_file(at("target.json")), text);
    // A link to nothing yet creates its target.
    ASSERT_EQ(::symlink("later.json", at("dangling").c_str()), 0);
    ASSERT_TRUE(ms::write_archive(store, at("dangling")).ok());
    EXPECT_EQ(kind(at("dangling")), S_IFLNK);
    EXPECT_EQ(read_file(at("later.json")), text);

    // A private archive stays private whatever the umask.
    write_file(at("private.json"), "old");
    ASSERT_EQ(::chmod(at("private.json").c_str(), 0600), 0);
    // With this mask a newly created file would get 0644. Finding 0600 afterwards shows that the
    // mode was carried over from the file being replaced.
    const mode_t old_mask = ::umask(022);
    const auto kept = ms::write_archive(store, at("private.json"));
    ::umask(old_mask);
    ASSERT_TRUE(kept.ok());
    struct stat info {};
    ASSERT_EQ(::stat(at("private.json").c_str(), &info), 0);
    // The wider mask 07777 also covers the setuid, setgid and sticky bits, so none of them may
    // appear.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(at("private.json")), text);

    // Neither a FIFO nor a link loop is replaced, and nothing is left behind.
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
    // Opening a FIFO for writing normally blocks until a reader appears, and there is none here.
    // The writer must recognise the file type and return an error instead of waiting.
    const auto fifo = ms::write_archive(store, at("fifo"));
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.error().to_string(), "I/O error: cannot write the archive to " + at("fifo") + ": not a regular file");
    EXPECT_EQ(kind(at("fifo")), S_IFIFO);
    // A link that names itself can never be resolved; the error is the system's own text for too
    // many links.
    ASSERT_EQ(::symlink("loop", at("loop").c_str()), 0);
    const auto loop = ms::write_archive(store, at("loop"));
    ASSERT_FALSE(loop.ok());
    EXPECT_EQ(loop.error().to_string(), "I/O error: Too many levels of symbolic links");
    EXPECT_EQ(kind(at("loop")), S_IFLNK);
    // Lists what the test made plus later.json, created through the dangling link. A leftover
    // temporary file would add a name and break the comparison.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"dangling", "fifo", "inner", "later.json", "loop", "outer",
                                                       "private.json", "target.json"}));
}

TEST(SnapshotArchive, QuotesByIdentifierWhateverTheInsertionOrder) {
    std::vector<std::string> ids;
    // Sixty quotes make it unlikely that unordered storage happens to yield sorted output by
    // chance.
    for (int m = 1; m <= 60; ++m) ids.push_back("ois_EUR_ESTR_" + std::to_string(m) + "M");
    // Builds a store holding one snapshot whose quotes are added in the given order; the two calls
    // below differ in that order alone.
    auto store_with = [&](const std::vector<std::string>& order) {
        MarketSnapshot s = snapshot("2025-03-10T10:00:00Z");
        for (const auto& id : order) s.quotes.add_quote(quote(id, 0.02));
        MarketSnapshotStore store;
        EXPECT_TRUE(store.insert(s).ok());
        return store;
    };
    std::vector<std::string> reversed(ids.rbegin(), ids.rend());
    auto forward = ms::archive_text(store_with(ids));
    auto backward = ms::archive_text(store_with(reversed));
    ASSERT_TRUE(forward.ok() && backward.ok());
    EXPECT_EQ(*forward, *backward);
    // ordered_json keeps keys as they stand in the text. The plain json type sorts them while
    // parsing and would hide a wrong order.
    const auto parsed = nlohmann::ordered_json::parse(*forward);
    std::vector<std::string> keys;
    for (auto it = parsed[0]["quotes"]["quotes"].begin(); it != parsed[0]["quotes"]["quotes"].end(); ++it)
        keys.push_back(it.key());
    std::vector<std::string> sorted = ids;
    // The order is that of plain strings, not of tenors: 10M comes before 1M, because the
    // character 0 sorts before M.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(keys, sorted);
}
