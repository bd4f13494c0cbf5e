/*
 * Checks quote levels, the quote store, scenario shocks, the FX store and the fixing store against
 * fixed expectations, most of them laid out as tables of rows run through one loop. Quotes are
 * built by parsing an identifier, put into a store and read back as copies, and scenarios then
 * shift those quotes or are validated against a store. The FX tests share the thread's tape: it
 * has to be recording before rates are made, and the fixture stops and rewinds it after each test.
 * Many error texts are compared in full, so rewording a message in the library means changing it
 * here as well.
 */
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <limits>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "quotes/fixingstore.hpp"
#include "quotes/fxstore.hpp"
#include "quotes/quotestore.hpp"
#include "quotes/scenario.hpp"

namespace stores_test {

using namespace marivel;
using namespace marivel::quotes;
using ad::dual::Dual;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using quote::Level;
using quote::Quote;
using time::date::Date;
namespace tape = marivel::ad::tape;

namespace {

// NaN is unequal even to itself, so results that should be NaN are checked with std::isnan and
// never with EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Levels are passed as mid, bid, ask, the same order that QuoteLevels takes them in, and a level
// left out stays absent.
Quote make_quote(const std::string& id, std::optional<double> mid, std::optional<double> bid = {},
                 std::optional<double> ask = {}) {
    // Pass only identifiers that parse. ASSERT macros need a function returning void, so the check
    // here is an EXPECT: it records the failure but does not leave, and the parsed details are
    // read straight after it.
    auto d = quote::QuoteDetails::parse(id, '_');
    EXPECT_TRUE(d.ok()) << id;
    return Quote{*d, quote::QuoteLevels{mid, bid, ask}};
}

// ---- levels ----

TEST(QuoteLevels, EachLevelOrItsOwnError) {
    // A null error marks a row that must succeed, and only then is want read. The three numbers in
    // levels are mid, bid, ask.
    struct Row { quote::QuoteLevels levels; Level level; std::optional<double> want; const char* error; };
    const Row rows[] = {
        {{1.0, 0.9, 1.1}, Level::Mid, 1.0, nullptr},
        {{1.0, 0.9, 1.1}, Level::Bid, 0.9, nullptr},
        {{1.0, 0.9, 1.1}, Level::Ask, 1.1, nullptr},
        // No other level stands in for a missing one.
        {{{}, 0.9, {}}, Level::Bid, 0.9, nullptr},
        {{{}, 0.9, {}}, Level::Mid, {}, "Not found error: No mid quote available"},
        {{{}, 0.9, {}}, Level::Ask, {}, "Not found error: No ask quote available"},
        {{1.0, {}, 1.1}, Level::Bid, {}, "Not found error: No bid quote available"},
        // Levels are not validated: a bid above the ask and negatives come back as stored.
        {{-2.0, 5.0, 1.0}, Level::Bid, 5.0, nullptr},
    };
    for (const auto& r : rows) {
        auto v = r.levels.value(r.level);
        if (r.error) {
            ASSERT_FALSE(v.ok());
            EXPECT_EQ(v.error().to_string(), r.error);
            // The kind's code is checked apart from the text, since callers can branch on it
            // without reading the message.
            EXPECT_EQ(v.error().kind().code, "not_found");
        } else {
            ASSERT_TRUE(v.ok()) << v.error().to_string();
            EXPECT_EQ(*v, *r.want);
        }
    }
    // Whether a level is missing is decided by the optional being empty, not by the number in it:
    // a NaN that was stored comes back as a successful value.
    auto nan = quote::QuoteLevels{kNaN, {}, {}}.value(Level::Mid);
    ASSERT_TRUE(nan.ok());
    EXPECT_TRUE(std::isnan(*nan));
}

// ---- quote store ----

TEST(QuoteStore, LookupIgnoresAsciiCaseOnly) {
    quotestore::QuoteStore store(Date::ymd(2025, 1, 2));
    store.add_quote(make_quote("SWAP_USD_SOFR_5Y", 0.04));
    // The same identifier in another case replaces the quote and also the spelling it is filed
    // under, so one entry is left, with mid 0.05.
    store.add_quote(make_quote("swap_usd_sofr_5y", 0.05));
    ASSERT_EQ(store.size(), 1u);
    ASSERT_EQ(store.quotes().count("swap_usd_sofr_5y"), 1u) << "the later identifier is the key";
    for (const char* id : {"SWAP_USD_SOFR_5Y", "swap_usd_sofr_5y", "Swap_Usd_Sofr_5Y"}) {
        const std::optional<Quote> q = store.select(id);
        ASSERT_TRUE(q.has_value()) << id;
        EXPECT_EQ(q->levels.mid, 0.05);
        EXPECT_EQ(q->details.identifier, "swap_usd_sofr_5y");
    }
    // Near misses must find nothing: the lookup neither trims blanks nor accepts a prefix, and an
    // empty identifier is simply not found. entry() reports that with a null pointer where
    // select() gives an empty optional.
    for (const char* id : {" swap_usd_sofr_5y", "swap_usd_sofr_5y ", "swap_usd_sofr_5", ""})
        EXPECT_EQ(store.entry(id), nullptr) << "'" << id << "'";

    // Only ASCII letters fold: identifiers differing in a non-ASCII letter's case are different quotes.
    store.add_quote(make_quote("cds_\xC3\xA9mile_USD_5Y", 0.01));   // e-acute
    // In UTF-8 the two letters share the byte C3 and differ in the second one, A9 against 89. A
    // hex escape in a literal takes in every hex digit that follows, so the character after it
    // must not be one; the 'm' here ends it.
    store.add_quote(make_quote("cds_\xC3\x89mile_USD_5Y", 0.02));   // E-acute
    // One swap and two separate cds quotes.
    EXPECT_EQ(store.size(), 3u);
    // The ASCII letters around the accented one still fold, so CDS and MILE find the quote stored
    // as cds and mile.
    EXPECT_EQ(store.select("CDS_\xC3\xA9MILE_usd_5y")->levels.mid, 0.01);
    EXPECT_EQ(store.select("cds_\xC3\x89mile_usd_5y")->levels.mid, 0.02);
}

TEST(QuoteStore, ReplacingUnderTheSameIdentifierKeepsOneEntry) {
    quotestore::QuoteStore store(Date::ymd(2025, 1, 2));
    store.add_quote(make_quote("swap_USD_SOFR_5Y", 0.04));
    store.add_quote(make_quote("swap_USD_SOFR_5Y", 0.06));
    store.add_quote(make_quote("SWAP_USD_SOFR_5Y", 0.07));
    // Returning to the first spelling after another one took over must bring that key back. An
    // entry left behind under the other spelling would show as a size of 2.
    store.add_quote(make_quote("swap_USD_SOFR_5Y", 0.08));
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.quotes().begin()->first, "swap_USD_SOFR_5Y");
    EXPECT_EQ(store.select("SWAP_usd_SOFR_5y")->levels.mid, 0.08);
}

TEST(QuoteStore, SelectGivesAnIndependentCopy) {
    quotestore::QuoteStore store(Date::ymd(2025, 1, 2));
    store.add_quote(make_quote("swap_USD_SOFR_5Y", 0.04));
    // Reading through the QuoteSelector reference covers the interface that code knowing nothing
    // of the concrete store would use.
    const quoteselector::QuoteSelector& selector = store;
    auto q = selector.select("SWAP_USD_SOFR_5Y");
    ASSERT_TRUE(q.has_value());
    // Both a level and the identifier of the returned quote are changed; the store must still
    // answer under the old identifier with 0.04.
    q->levels.mid = 99.0;
    q->details.identifier = "changed";
    EXPECT_EQ(store.select("swap_USD_SOFR_5Y")->levels.mid, 0.04);
    EXPECT_EQ(selector.reference_date(), Date::ymd(2025, 1, 2));
    EXPECT_FALSE(selector.select("ois_USD_SOFR_5Y").has_value());
    // A store with a default date and no quotes can be queried and just finds nothing.
    EXPECT_FALSE(quotestore::QuoteStore(Date()).select("x").has_value());
}

TEST(QuoteStore, FromRecords) {
    using quotestore::QuoteRecord;
    using quotestore::QuoteStoreRecords;
    // A later record with the very same identifier replaces the earlier; levels are stored as written.
    QuoteStoreRecords ok{Date::ymd(2025, 3, 4),
                         {QuoteRecord{"SWAP_USD_SOFR_5Y", 0.04, {}, {}},
                          QuoteRecord{"SWAP_USD_SOFR_5Y", 0.05, 0.049, 0.051},
                          QuoteRecord{"ois_USD_SOFR_1Y", {}, {}, {}},
                          QuoteRecord{"zerorate_USD_SOFR_2Y", kNaN, 3.0, -1.0}}};
    // Four records give three quotes, because the two SWAP_USD_SOFR_5Y records share one entry and
    // the later one wins with all its levels, 0.05, 0.049 and 0.051.
    auto store = quotestore::QuoteStore::try_from(ok);
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    EXPECT_EQ(store->reference_date(), Date::ymd(2025, 3, 4));
    EXPECT_EQ(store->size(), 3u);
    const std::optional<Quote> swap = store->select("swap_usd_sofr_5y");
    ASSERT_TRUE(swap.has_value());
    EXPECT_EQ(swap->details.identifier, "SWAP_USD_SOFR_5Y");
    EXPECT_EQ(swap->details.instrument, quote::QuoteInstrument::Swap);
    EXPECT_EQ(swap->levels, (quote::QuoteLevels{0.05, 0.049, 0.051}));
    // A record without any level is still stored. The error appears only when a level is asked
    // for, not when the store is built.
    EXPECT_EQ(store->select("ois_USD_SOFR_1Y")->value(Level::Mid).error().to_string(),
              "Not found error: No mid quote available");
    // The same record also has a bid of 3.0 above an ask of -1.0, and neither that nor the NaN mid
    // stops the load.
    EXPECT_TRUE(std::isnan(*store->select("zerorate_USD_SOFR_2Y")->levels.mid));

    // Identifiers equal but for case are refused naming both: only one of them could ever be found.
    QuoteStoreRecords twins{Date::ymd(2025, 3, 4),
                            {QuoteRecord{"swap_USD_SOFR_5Y", 0.04, {}, {}}, QuoteRecord{"SWAP_usd_SOFR_5Y", 0.05, {}, {}}}};
    // Loading is stricter than add_quote here: adding one by one lets the later spelling replace
    // the earlier, while a batch holding both spellings is refused as a whole.
    auto refused = quotestore::QuoteStore::try_from(twins);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(),
              "Invalid value error: quote identifiers 'swap_USD_SOFR_5Y' and 'SWAP_usd_SOFR_5Y' differ only in letter "
              "case, and quotes are found without regard to case: keep one of them");

    // The first identifier that does not parse fails everything with the grammar's own error, under a context
    // naming the identifier and what its field accepts.
    QuoteStoreRecords bad{Date::ymd(2025, 3, 4),
                          {QuoteRecord{"swap_USD_SOFR_5Y", 0.04, {}, {}}, QuoteRecord{"ois_USD_SOFR_1Y", 0.03, {}, {}},
                           QuoteRecord{"swaps_USD_SOFR_5Y", 0.04, {}, {}}, QuoteRecord{"nonsense", 1.0, {}, {}}}};
    // The third and fourth records both fail to parse, but only the third is reported, and the two
    // good records before it do not yield a partial store.
    auto failed = quotestore::QuoteStore::try_from(bad);
    ASSERT_FALSE(failed.ok());
    // innermost() gives the parser's own error without the context wrapped around it; the context
    // is checked separately below.
    EXPECT_EQ(failed.error().innermost().to_string(), "Invalid value error: Unknown instrument type in identifier: swaps");
    EXPECT_EQ(failed.error().kind().code, "invalid_value");
    ASSERT_EQ(failed.error().contexts().size(), 1u);
    // rfind with start position 0 can only match at the very beginning, so this is a starts-with
    // test. The rest of the context text is left free to change.
    EXPECT_EQ(failed.error().contexts()[0].rfind("quote identifier 'swaps_USD_SOFR_5Y' (an identifier is a kind token", 0),
              0u);
}

// Index names and contract codes past the string's inline room (15 characters) are kept beside the quote: each
// comes back where the identifier puts it, at and about that length, one or two per quote.
TEST(QuoteStore, LongNamesComeBackWhereTheIdentifierPutsThem) {
    // What the parser should find in the identifier. A field that is nullopt must be absent from
    // the quote, not merely empty.
    struct Row {
        const char* identifier;
        std::optional<MarketIndex> market_index;
        std::optional<MarketIndex> secondary;
        std::optional<std::string> contract_code;
    };
    // FIFTEENCHARSXXX has 15 characters and just fits inline, SIXTEENCHARSXXXX has 16 and just
    // does not. The row with two long index names checks that the first and second are not
    // swapped, and the last future that a long index and a long contract code stay apart.
    const Row rows[] = {
        {"BasisSwap_USD_SOFR_MYVERYLONGINDEXNAME_5Y", MarketIndex(MarketIndex::SOFR),
         MarketIndex::other("MYVERYLONGINDEXNAME"), std::nullopt},
        {"BasisSwap_USD_SOFR_FIFTEENCHARSXXX_5Y", MarketIndex(MarketIndex::SOFR),
         MarketIndex::other("FIFTEENCHARSXXX"), std::nullopt},
        {"BasisSwap_USD_SOFR_SIXTEENCHARSXXXX_5Y", MarketIndex(MarketIndex::SOFR),
         MarketIndex::other("SIXTEENCHARSXXXX"), std::nullopt},
        {"BasisSwap_USD_ALONGFIRSTINDEXNAME_ALONGSECONDINDEXNAME_5Y", MarketIndex::other("ALONGFIRSTINDEXNAME"),
         MarketIndex::other("ALONGSECONDINDEXNAME"), std::nullopt},
        {"cds_AnIssuerWithALongName_USD_5Y", MarketIndex::credit("AnIssuerWithALongName"), std::nullopt, std::nullopt},
        {"EquityCall_USD_AStockWithALongName_1Y_Absolute_100", MarketIndex::equity("AStockWithALongName"),
         std::nullopt, std::nullopt},
        {"future_USD_SOFR_ALONGCONTRACTCODE", MarketIndex(MarketIndex::SOFR), std::nullopt,
         std::string("ALONGCONTRACTCODE")},
        {"future_USD_ALONGINDEXNAMEFORAFUTURE_ALONGCONTRACTCODE", MarketIndex::other("ALONGINDEXNAMEFORAFUTURE"),
         std::nullopt, std::string("ALONGCONTRACTCODE")},
    };
    quotestore::QuoteStore store(Date::ymd(2025, 1, 2));
    // All quotes go in before the first is read back, so text that ended up with the wrong quote
    // would be noticed.
    for (const Row& row : rows) store.add_quote(make_quote(row.identifier, 0.001));
    for (const Row& row : rows) {
        const std::optional<Quote> q = store.select(row.identifier);
        ASSERT_TRUE(q.has_value()) << row.identifier;
        const auto& d = q->details;
        EXPECT_EQ(d.identifier, row.identifier);
        // Turns an optional index into text, with "none" for an absent one, so that a failed
        // comparison prints both sides readably.
        const auto text = [](const std::optional<MarketIndex>& m) { return m ? m->debug_string() : "none"; };
        EXPECT_EQ(text(d.market_index), text(row.market_index)) << row.identifier;
        EXPECT_EQ(text(d.secondary_market_index), text(row.secondary)) << row.identifier;
        EXPECT_EQ(d.contract_code, row.contract_code) << row.identifier;
        // Comparing with a fresh parse also covers the fields that the rows do not list.
        EXPECT_EQ(d, *quote::QuoteDetails::parse(row.identifier, '_')) << row.identifier;
    }
}

// What a store holds, as the allocator counts it, against what it states before it is made: identifiers of every
// length about the string's inline room (15 characters), where a text moves to a block of its own.
TEST(QuoteStore, StatedBytesCoverWhatTheAllocatorHandsOut) {
    // An identifier within the inline room: a copy of the quote allocates nothing but what its new identifier takes.
    const Quote base = make_quote("OIS_EUR_ESTR_1Y", 0.99);
    // Memory is read in whole pages, so there have to be many quotes before the 12 per cent margin
    // checked below means anything.
    constexpr std::size_t kQuotes = 20000;
    // Fills a store with identifiers of exactly the given length, made distinct by their number: k
    // = 42 at length 8 gives "qqqqqq42". The length must be at least the digits of the largest k,
    // 5 for 19999, because the unsigned subtraction would wrap round below that.
    const auto filled = [&](quotestore::QuoteStore& store, std::size_t length) {
        for (std::size_t k = 0; k < kQuotes; ++k) {
            Quote q = base;
            // Made at its own length, as an identifier read from its text is.
            const std::string id = std::to_string(k), text = std::string(length - id.size(), 'q') + id;
            // The concatenation above may leave spare capacity in text, and moving it would carry
            // that buffer along. Building a new string from pointer and length keeps the surplus
            // out of the measurement.
            q.details.identifier = std::string(text.data(), text.size());
            store.add_quote(std::move(q));
        }
    };
    {
        // A store made and dropped first: what the first one makes once for the process (a user-mode emulator's
        // translation of the code, which the process's own count includes) is not counted as the store's.
        quotestore::QuoteStore warm(Date::ymd(2025, 1, 2));
        filled(warm, 8);
    }
    // 15 and 16 lie on either side of the inline limit; the longer lengths follow the growth of
    // the separate blocks.
    for (std::size_t length : {8u, 14u, 15u, 16u, 17u, 24u, 31u, 32u, 48u, 80u}) {
        // The store's blocks lie in pages mapped for it: what the process maps, not the heap's blocks in use.
        const auto in_use = [] {
            // The first number in statm is the total size of the process in pages, so this test
            // depends on Linux. If the file cannot be read, pages stays 0, the held size comes out
            // as 0 and the upper bound fails for any positive estimate.
            std::ifstream statm("/proc/self/statm");
            double pages = 0.0;
            statm >> pages;
            return pages * static_cast<double>(sysconf(_SC_PAGESIZE));
        };
        // Taken afresh for each length. The inner block destroys the store before the next round,
        // so each store is measured against its own baseline.
        const double before = in_use();
        {
            quotestore::QuoteStore store(Date::ymd(2025, 1, 2));
            filled(store, length);
            ASSERT_EQ(store.size(), kQuotes);
            const double held = in_use() - before;
            // bytes_held is static and needs only a count and an identifier length, so the
            // estimate is available without a store.
            const double stated = quotestore::QuoteStore::bytes_held(static_cast<double>(kQuotes), static_cast<double>(length));
            EXPECT_GE(stated, held) << length << " characters";
            // The estimate may not fall below what is held and may exceed it by at most 12 per
            // cent: for 10 MB held, anything from 10 to 11.2 MB passes.
            EXPECT_LE(stated, 1.12 * held) << length << " characters";
        }
    }
}

// ---- scenarios ----

TEST(Scenario, TargetMatching) {
    using scenario::Shock;
    // want tells whether a shock with this target applies to a quote with this identifier.
    struct Row { const char* target; const char* id; bool want; };
    // Both texts are split at the underscores, and every token of the target must equal some token
    // of the identifier. "5y_usd" against swap, USD, SOFR, 5Y finds both, while "5Y" does not
    // equal "15Y" although it is contained in it. One identifier token may serve several target
    // tokens, which is why "usd_usd" matches.
    const Row rows[] = {
        {"SWAP_usd_sofr_5y", "swap_USD_SOFR_5Y", true},       // whole identifier, other case
        {"swap_USD_SOFR_5Y_Annual", "swap_USD_SOFR_5Y", false},  // one token the identifier lacks
        {"5Y", "swap_USD_SOFR_5Y", true},
        {"5Y", "swap_USD_SOFR_15Y", false},
        {"5Y", "swap_USD_SOFR_5Y6M", false},
        {"usd_5y", "ois_USD_SOFR_5Y", true},
        {"5y_usd", "swap_USD_SOFR_5Y", true},                  // any order
        {"usd_usd", "swap_USD_SOFR_5Y", true},                 // repetition
        {"SOFR", "swap_USD_SOFRCOMPOUNDED_5Y", false},         // whole tokens only
        {"usd__5y", "swap_USD_SOFR_5Y", false},                // empty token needs an empty token
        {"usd__5y", "swap_USD__5Y", true},
        {"\xC3\xA9", "cds_\xC3\x89_USD_5Y", false},            // no folding beyond ASCII
    };
    // Only the target varies; size and type are the same for each row. The parentheses around the
    // Shock expression keep the commas inside its braces from being taken as separators of macro
    // arguments.
    for (const auto& r : rows)
        EXPECT_EQ((Shock{r.target, 0.01, scenario::ScenarioType::Absolute}.matches(r.id)), r.want)
            << r.target << " vs " << r.id;
}

TEST(Scenario, ShocksComposeInListOrderOnPresentLevels) {
    using scenario::ScenarioType;
    using scenario::Shock;
    // The bid is left out on purpose, to show that a shock does not create a level.
    const Quote q = make_quote("swap_USD_SOFR_5Y", 2.0, {}, 4.0);
    struct Row { std::vector<Shock> shocks; std::optional<double> mid, ask; };
    // An absolute shock adds its size and a relative one multiplies by 1 + size, so order matters.
    // For the mid of 2.0, absolute 1.0 then relative 0.5 gives (2 + 1) * 1.5 = 4.5, and the
    // reverse gives 2 * 1.5 + 1 = 4.0. Two relative shocks of 0.1 compound to 2.42 and do not add
    // up to 2.4.
    const Row rows[] = {
        {{}, 2.0, 4.0},
        {{Shock{"usd", 1.0, ScenarioType::Absolute}, Shock{"5y", 0.5, ScenarioType::Relative}}, 4.5, 7.5},
        {{Shock{"5y", 0.5, ScenarioType::Relative}, Shock{"usd", 1.0, ScenarioType::Absolute}}, 4.0, 7.0},
        {{Shock{"sofr", 0.1, ScenarioType::Relative}, Shock{"swap", 0.1, ScenarioType::Relative}}, 2.0 * 1.1 * 1.1,
         4.0 * 1.1 * 1.1},
        // Shocks whose target does not select the quote leave it alone.
        {{Shock{"eur", 1.0, ScenarioType::Absolute}, Shock{"swap_USD_SOFR_5Y", -0.5, ScenarioType::Absolute}}, 1.5,
         3.5},
    };
    for (const auto& r : rows) {
        scenario::Scenario s{r.shocks};
        Quote out = s.shock_quote(q);
        // EXPECT_DOUBLE_EQ allows a few units in the last place, as the factors need not be
        // multiplied in the same grouping as in the row.
        EXPECT_DOUBLE_EQ(*out.levels.mid, *r.mid);
        EXPECT_DOUBLE_EQ(*out.levels.ask, *r.ask);
        EXPECT_FALSE(out.levels.bid.has_value()) << "an absent level stays absent";
        EXPECT_EQ(out.details, q.details);
    }
    EXPECT_EQ(*q.levels.mid, 2.0) << "the input quote is not changed";
}

TEST(Scenario, ValidateAgainstAStore) {
    using scenario::ScenarioType;
    using scenario::Shock;
    quotestore::QuoteStore store(Date::ymd(2025, 1, 2));
    store.add_quote(make_quote("swap_USD_SOFR_5Y", 0.04));
    store.add_quote(make_quote("ois_EUR_ESTR_1Y", 0.03));
    const double inf = std::numeric_limits<double>::infinity();
    const char* kBad = "Invalid value error: Scenario shocks require a nonempty target and a finite value";
    struct Row { std::vector<Shock> shocks; const char* error; };
    // A target needs just one matching quote: "usd" selects only the swap and "ESTR" only the ois.
    // In the third row the empty target is reported, not the unmatched "gbp" after it. In the
    // last, "gbp_5y" fails although a 5Y quote exists, since no quote also has a gbp token.
    const Row rows[] = {
        {{}, nullptr},
        {{Shock{"usd", 0.01, ScenarioType::Absolute}, Shock{"ESTR", 0.1, ScenarioType::Relative}}, nullptr},
        {{Shock{"", 0.01, ScenarioType::Absolute}, Shock{"gbp", 0.01, ScenarioType::Absolute}}, kBad},
        {{Shock{"usd", kNaN, ScenarioType::Absolute}}, kBad},
        {{Shock{"usd", inf, ScenarioType::Relative}}, kBad},
        {{Shock{"usd", 0.01, ScenarioType::Absolute}, Shock{"gbp_5y", 0.01, ScenarioType::Absolute}},
         "Not found error: Scenario target 'gbp_5y' matched no quotes"},
    };
    for (const auto& r : rows) {
        auto st = scenario::Scenario{r.shocks}.validate(store);
        if (r.error) {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().to_string(), r.error);
        } else {
            EXPECT_TRUE(st.ok()) << st.error().to_string();
        }
    }
    // With no shocks there is no target left to match, so even an empty store passes.
    EXPECT_TRUE(scenario::Scenario{}.validate(quotestore::QuoteStore(Date())).ok());
}

// ---- FX store ----

class FxStoreTest : public ::testing::Test {
protected:
    // Recording must be on before a test makes its rates: a rate made while it is off is a
    // constant without a node and has no sensitivity to read.
    void SetUp() override { tape::start_recording_fwd(); }
    // The tape belongs to the thread and outlives a test, so it is rewound here to keep nodes from
    // piling up for the next one. This also runs after a failed ASSERT and after a test that has
    // already stopped recording itself.
    void TearDown() override {
        tape::stop_recording_fwd();
        tape::rewind_to_init_fwd();
    }
    // Length of the thread's tape. Tests compare differences of it, because stored rates take up
    // nodes of their own.
    static std::size_t nodes() { return tape::thread_tape().len(); }
};

TEST_F(FxStoreTest, DirectInverseAndChainedRatesWithSensitivities) {
    const double r1 = 1.1, r2 = 150.0;
    // d_eurusd and d_usdjpy are the derivatives of the requested rate with respect to the two
    // stored rates, and new_nodes is what the lookup alone may add to the tape.
    struct Row { Currency base, quote; double value; std::size_t new_nodes; double d_eurusd, d_usdjpy; };
    // A chain adds one node per hop, whether the hop multiplies or divides. EUR/JPY is 1.1 * 150 =
    // 165, with derivative 150 to EUR/USD and 1.1 to USD/JPY. JPY/EUR is 1 / (r1 * r2), so its
    // derivatives are -1 / (r2 * r1 * r1) and -1 / (r2 * r2 * r1).
    const Row rows[] = {
        {Currency::EUR, Currency::USD, r1, 0, 1.0, 0.0},                     // stored: the rate itself
        {Currency::USD, Currency::EUR, 1.0 / r1, 1, -1.0 / (r1 * r1), 0.0},  // inverse: one operation
        {Currency::EUR, Currency::JPY, r1 * r2, 2, r2, r1},                  // two hops
        {Currency::JPY, Currency::EUR, (1.0 / r2) / r1, 2, -1.0 / (r2 * r1 * r1), -1.0 / (r2 * r2 * r1)},
        {Currency::USD, Currency::JPY, r2, 0, 0.0, 1.0},
        // From JPY only USD is reachable in one step: one operation.
        {Currency::JPY, Currency::USD, 1.0 / r2, 1, 0.0, -1.0 / (r2 * r2)},
    };
    for (const auto& r : rows) {
        // Each row makes its own store, so the adjoints read at the end belong to that row's
        // inputs.
        tape::start_recording_fwd();
        auto store = fxstore::FxStore::from_records(
            {{Currency::EUR, Currency::USD, r1}, {Currency::USD, Currency::JPY, r2}, {Currency::GBP, Currency::CHF, 1.2}});
        ASSERT_TRUE(store.ok());
        // Pillars come in the order the rates were given, and the checks below rely on it: index 0
        // is EUR/USD, 1 is USD/JPY and 2 is GBP/CHF.
        const auto pillars = *store->pillars();
        ASSERT_EQ(pillars.size(), 3u);
        EXPECT_EQ(pillars[0].first, "EUR/USD");
        EXPECT_EQ(pillars[1].first, "USD/JPY");
        EXPECT_EQ(pillars[2].first, "GBP/CHF");
        // Counted after the store is made, so that only the nodes of the lookup itself are in the
        // difference.
        const std::size_t before = nodes();
        auto rate = store->get_fx_rate(r.base, r.quote);
        ASSERT_TRUE(rate.ok()) << rate.error().to_string();
        const std::string pair = std::string(r.base.as_str()) + std::string(r.quote.as_str());
        EXPECT_DOUBLE_EQ(rate->value(), r.value) << pair;
        EXPECT_EQ(nodes() - before, r.new_nodes) << pair;
        // The backward pass has to run before the adjoints below are read, as it is what fills
        // them in.
        ASSERT_TRUE(rate->backward_to_mark().ok()) << pair;
        // Near 150 neighbouring doubles are about 3e-14 apart, so for the EUR/JPY row this
        // tolerance amounts to exact equality.
        EXPECT_NEAR(pillars[0].second->adjoint()->value.value, r.d_eurusd, 1e-15) << pair;
        EXPECT_NEAR(pillars[1].second->adjoint()->value.value, r.d_usdjpy, 1e-15) << pair;
        // GBP/CHF lies on none of the requested paths, so its adjoint is exactly zero, yet it is
        // there to be read.
        EXPECT_EQ(pillars[2].second->adjoint()->value.value, 0.0) << pair;
    }
}

TEST_F(FxStoreTest, EqualCurrenciesAreTheConstantOne) {
    fxstore::FxStore empty;
    // Even a store without rates answers this. The result has no node and so carries no
    // sensitivity to anything.
    auto one = empty.get_fx_rate(Currency::USD, Currency::USD);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->value(), 1.0);
    EXPECT_FALSE(one->has_node());
    fxstore::FxStore store;
    // A rate other than 1 would be kept and never read: refused.
    auto three = store.add_fx_rate(Currency::USD, Currency::USD, Dual::make(3.0));
    ASSERT_FALSE(three.ok());
    // Only this part of the message is pinned, unlike the full comparisons elsewhere.
    EXPECT_NE(three.error().to_string().find("FX rate of USD/USD must be 1 (a currency is worth itself), got 3"),
              std::string::npos);
    ASSERT_TRUE(store.add_fx_rate(Currency::USD, Currency::USD, Dual::make(1.0)).ok());
    // With USD/USD now stored, the lookup still gives the constant without a node and not the
    // stored rate.
    auto still_one = store.get_fx_rate(Currency::USD, Currency::USD);
    EXPECT_EQ(still_one->value(), 1.0);
    EXPECT_FALSE(still_one->has_node());
    // ...while the records and pillars still list the stored pair.
    EXPECT_EQ(store.records().size(), 1u);
    EXPECT_EQ((*store.pillars())[0].first, "USD/USD");
}

TEST_F(FxStoreTest, NoPathBetweenTwoGroups) {
    auto store = fxstore::FxStore::from_records({{Currency::EUR, Currency::USD, 1.1}, {Currency::GBP, Currency::CHF, 1.2}});
    // JPY appears in no stored pair at all. An unknown currency gets the same error as two known
    // ones that are not connected.
    auto r = store->get_fx_rate(Currency::JPY, Currency::GBP);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Not found error: No exchange rate path between JPY and GBP");
    EXPECT_EQ(fxstore::FxStore().get_fx_rate(Currency::EUR, Currency::USD).error().to_string(),
              "Not found error: No exchange rate path between EUR and USD");
    // Here both currencies are known, but USD is linked only to EUR and CHF only to GBP.
    auto across = store->get_fx_rate(Currency::USD, Currency::CHF);
    EXPECT_EQ(across.error().to_string(), "Not found error: No exchange rate path between USD and CHF");
}

TEST_F(FxStoreTest, ADegenerateChainOrInverseIsRefusedNamingThePair) {
    // Every stored rate is finite and positive, yet a product or an inverse of them leaves the doubles: 1e-200 x
    // 1e-200 is 0 and 1 / 1e-310 is inf. A spot of 0 or inf would value everything converted through it at 0,
    // inf or NaN.
    struct Row {
        // The records to load, the pair to ask for and the full error expected from that lookup.
        std::vector<fxstore::FxRateRecord> records;
        Currency base, quote;
        const char* message;
    };
    // The message lists the stored pairs in the order they are walked, each in its stored
    // direction, so EUR/USD goes through "GBP/EUR, USD/GBP". Dividing 1 by 1e-200 twice would be
    // 1e400, beyond the largest double of about 1.8e308, hence inf. A single inverted pair is
    // worded as an inverse and not as a chain.
    const Row rows[] = {
        {{{Currency::USD, Currency::GBP, 1e-200}, {Currency::GBP, Currency::EUR, 1e-200}}, Currency::USD, Currency::EUR,
         "Invalid value error: FX rate of USD/EUR through the chain USD/GBP, GBP/EUR is 0, not a finite positive number"},
        {{{Currency::USD, Currency::GBP, 1e-200}, {Currency::GBP, Currency::EUR, 1e-200}}, Currency::EUR, Currency::USD,
         "Invalid value error: FX rate of EUR/USD through the chain GBP/EUR, USD/GBP is inf, not a finite positive number"},
        {{{Currency::USD, Currency::GBP, 1e200}, {Currency::GBP, Currency::EUR, 1e200}}, Currency::USD, Currency::EUR,
         "Invalid value error: FX rate of USD/EUR through the chain USD/GBP, GBP/EUR is inf, not a finite positive number"},
        {{{Currency::EUR, Currency::USD, 1e-310}}, Currency::USD, Currency::EUR,
         "Invalid value error: FX rate of USD/EUR through the inverse of EUR/USD is inf, not a finite positive number"},
    };
    for (const auto& r : rows) {
        auto store = fxstore::FxStore::from_records(r.records);
        // Loading succeeds, because each rate is acceptable by itself; the refusal comes with the
        // lookup.
        ASSERT_TRUE(store.ok()) << store.error().to_string();
        auto rate = store->get_fx_rate(r.base, r.quote);
        ASSERT_FALSE(rate.ok()) << r.message << " gave " << rate->value();
        EXPECT_EQ(rate.error().to_string(), r.message);
    }
    // The stored direction of the inverted pair, and a chain that stays in range, are read as before.
    auto tiny = fxstore::FxStore::from_records({{Currency::EUR, Currency::USD, 1e-310}});
    // 1e-310 is below the normal range of a double but still positive, so it is stored and
    // returned exactly.
    EXPECT_EQ(tiny->get_fx_rate(Currency::EUR, Currency::USD)->value(), 1e-310);
    auto sound = fxstore::FxStore::from_records({{Currency::USD, Currency::GBP, 1e-150}, {Currency::GBP, Currency::EUR, 1e-150}});
    // The product is about 1e-300, small but inside the normal range, so the check must let it
    // through.
    EXPECT_EQ(sound->get_fx_rate(Currency::USD, Currency::EUR)->value(), 1e-150 * 1e-150);
}

TEST_F(FxStoreTest, ShortestChainWinsOverALongerOne) {
    // EUR->USD->JPY is two hops; a direct EUR/JPY would be one. With EUR/GBP/JPY of three hops also present,
    // the two-hop route must be taken.
    auto store = fxstore::FxStore::from_records({{Currency::EUR, Currency::GBP, 0.9},
                                                 {Currency::GBP, Currency::CHF, 1.1},
                                                 {Currency::CHF, Currency::JPY, 170.0},
                                                 {Currency::EUR, Currency::USD, 1.1},
                                                 {Currency::USD, Currency::JPY, 150.0}});
    // The longer route is listed first and would give 0.9 * 1.1 * 170 = 168.3 against 165 for the
    // short one, so the value shows which was taken.
    auto r = store->get_fx_rate(Currency::EUR, Currency::JPY);
    ASSERT_TRUE(r.ok());
    EXPECT_DOUBLE_EQ(r->value(), 1.1 * 150.0);
}

TEST_F(FxStoreTest, ReplacingAndBothDirectionsStored) {
    // Both directions may be stored when they agree to a quote's rounding; each is then answered as stored.
    fxstore::FxStore store;
    ASSERT_TRUE(store.add_fx_rate(Currency::USD, Currency::EUR, Dual::make(0.9)).ok());
    // The inverse of 0.9 is 1.1111..., about 1e-6 away from 1.11111. That is close enough to be
    // accepted and far enough for the checks below to tell a stored rate from a computed inverse.
    ASSERT_TRUE(store.add_fx_rate(Currency::EUR, Currency::USD, Dual::make(1.11111)).ok());
    EXPECT_DOUBLE_EQ(store.get_fx_rate(Currency::USD, Currency::EUR)->value(), 0.9);
    EXPECT_DOUBLE_EQ(store.get_fx_rate(Currency::EUR, Currency::USD)->value(), 1.11111);
    // The same pair in the same direction is a replacement: one record remains, holding the later
    // 1.3.
    auto replaced = fxstore::FxStore::from_records({{Currency::EUR, Currency::USD, 1.1}, {Currency::EUR, Currency::USD, 1.3}});
    EXPECT_EQ(replaced->records(), (std::vector<fxstore::FxRateRecord>{{Currency::EUR, Currency::USD, 1.3}}));
    EXPECT_TRUE(fxstore::FxStore().records().empty());
}

TEST_F(FxStoreTest, RatesThatAreNotFinitePositiveNumbersAreRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    // Negative zero equals zero in a comparison, so it has to be refused along with it.
    for (double bad : {0.0, -0.0, -1.5, kNaN, inf, -inf}) {
        fxstore::FxStore store;
        auto st = store.add_fx_rate(Currency::EUR, Currency::USD, Dual::make(bad));
        ASSERT_FALSE(st.ok()) << bad;
        EXPECT_EQ(st.error().kind().code, "invalid_value");
        EXPECT_EQ(store.size(), 0u) << "nothing stored";
        // One bad record fails the whole load, even after a good one.
        auto from = fxstore::FxStore::from_records({{Currency::GBP, Currency::USD, 1.3}, {Currency::EUR, Currency::USD, bad}});
        ASSERT_FALSE(from.ok());
    }
    fxstore::FxStore store;
    EXPECT_EQ(store.add_fx_rate(Currency::EUR, Currency::USD, Dual::make(0.0)).error().to_string(),
              "Invalid value error: FX rate of EUR/USD must be a finite positive number, got 0");
}

TEST_F(FxStoreTest, PutPillarsOnTapeRefreshesOrDropsNodes) {
    auto store = fxstore::FxStore::from_records({{Currency::EUR, Currency::USD, 1.1}, {Currency::USD, Currency::JPY, 150.0}});
    // Counted after loading, so the difference below is due to put_pillars_on_tape alone.
    const std::size_t n = nodes();
    store->put_pillars_on_tape();
    EXPECT_EQ(nodes(), n + 2) << "one fresh input per stored rate";
    const auto fresh = *store->pillars();
    for (const auto& [label, rate] : fresh) EXPECT_TRUE(rate->has_node()) << label;
    tape::stop_recording_fwd();
    // The same call with recording off turns the stored rates into constants, so they no longer
    // refer to nodes on the tape.
    store->put_pillars_on_tape();
    const auto constants = *store->pillars();
    for (const auto& [label, rate] : constants) EXPECT_FALSE(rate->has_node()) << label;
    EXPECT_EQ(*store->pillar_labels(), (std::vector<std::string>{"EUR/USD", "USD/JPY"}));
    // A rate made while the tape does not record is a constant.
    auto constant = fxstore::FxStore::from_records({{Currency::EUR, Currency::USD, 1.1}});
    EXPECT_FALSE((*constant->pillars())[0].second->has_node());
}

// ---- fixing store ----

TEST(FixingStore, CopiesShareUntilOneWrites) {
    const MarketIndex sofr(MarketIndex::SOFR);
    fixingstore::FixingStore a;
    EXPECT_TRUE(a.add_fixing(sofr, Date::ymd(2024, 1, 2), 0.053).ok());
    fixingstore::FixingStore b = a;
    // Copying a store does not copy its map; both refer to one until either is written to.
    EXPECT_TRUE(a.shares_with(b));
    EXPECT_TRUE(b.add_fixing(sofr, Date::ymd(2024, 1, 3), 0.054).ok());
    EXPECT_FALSE(a.shares_with(b));
    // The write through b gave b a map of its own, so a does not see the new date.
    EXPECT_EQ(a.fixing(sofr, Date::ymd(2024, 1, 3)).error().to_string(),
              "Not found error: Fixings of index SOFR for date 2024-01-03 not found in fixings data.");
    EXPECT_EQ(*b.fixing(sofr, Date::ymd(2024, 1, 3)), 0.054);
    // This time the original is written to while a copy exists: the copy c must keep 0.053 when a
    // moves on to 0.06.
    fixingstore::FixingStore c = a;
    EXPECT_TRUE(a.add_fixing(sofr, Date::ymd(2024, 1, 2), 0.06).ok());  // through the first store after copying
    EXPECT_EQ(*c.fixing(sofr, Date::ymd(2024, 1, 2)), 0.053);
    EXPECT_EQ(*a.fixing(sofr, Date::ymd(2024, 1, 2)), 0.06);
    // A sole holder changes its map in place.
    fixingstore::FixingStore solo;
    EXPECT_TRUE(solo.add_fixing(sofr, Date::ymd(2024, 1, 2), 1.0).ok());
    // No other store shares this map, so the second write must not make a new one; the unchanged
    // address shows it.
    const auto* map = &solo.values();
    EXPECT_TRUE(solo.add_fixing(sofr, Date::ymd(2024, 1, 3), 2.0).ok());
    EXPECT_EQ(&solo.values(), map);
}

TEST(FixingStore, LookupsAndTheirErrors) {
    const MarketIndex sofr(MarketIndex::SOFR);
    fixingstore::FixingStore s;
    // The later date goes in first, so that the first entry of the series shows that it is ordered
    // by date and not by insertion.
    EXPECT_TRUE(s.add_fixing(sofr, Date::ymd(2024, 1, 4), 0.05).ok());
    EXPECT_TRUE(s.add_fixing(sofr, Date::ymd(2024, 1, 2), 0.04).ok());
    EXPECT_TRUE(s.add_fixing(sofr, Date::ymd(2024, 1, 2), 0.045).ok());  // replaces
    EXPECT_TRUE(s.add_fixing(MarketIndex::equity("abc"), Date::ymd(2024, 1, 2), 10.0).ok());
    auto series = s.fixings(sofr);
    ASSERT_TRUE(series.ok());
    ASSERT_EQ(series->get().size(), 2u);
    EXPECT_EQ(series->get().begin()->first, Date::ymd(2024, 1, 2));
    EXPECT_EQ(series->get().begin()->second, 0.045);

    struct Row { MarketIndex index; Date date; std::optional<double> want; const char* error; };
    // A known index without that date and an unknown index give different messages. Equity names
    // keep their case, unlike quote identifiers: "ABC" is not found although "abc" has a fixing.
    // The error prints an equity with the prefix EQ:.
    const Row rows[] = {
        {sofr, Date::ymd(2024, 1, 4), 0.05, nullptr},
        {sofr, Date::ymd(2024, 1, 3), {}, "Not found error: Fixings of index SOFR for date 2024-01-03 not found in fixings data."},
        {MarketIndex(MarketIndex::ESTR), Date::ymd(2024, 1, 4), {}, "Not found error: Index ESTR not found in fixings data."},
        {MarketIndex::equity("ABC"), Date::ymd(2024, 1, 2), {}, "Not found error: Index EQ:ABC not found in fixings data."},
        {MarketIndex::equity("abc"), Date::ymd(2024, 1, 2), 10.0, nullptr},
    };
    for (const auto& r : rows) {
        auto v = s.fixing(r.index, r.date);
        if (r.error) {
            ASSERT_FALSE(v.ok());
            EXPECT_EQ(v.error().to_string(), r.error);
        } else {
            ASSERT_TRUE(v.ok()) << v.error().to_string();
            EXPECT_EQ(*v, *r.want);
        }
    }
    EXPECT_EQ(fixingstore::FixingStore().fixings(sofr).error().to_string(),
              "Not found error: Index SOFR not found in fixings data.");
}

TEST(FixingStore, RefusesValuesThatAreNotFinite) {
    const MarketIndex estr(MarketIndex::ESTR);
    fixingstore::FixingStore s;
    ASSERT_TRUE(s.add_fixing(estr, Date::ymd(2024, 1, 2), 0.039).ok());
    // This second holder is kept so that an unwanted copy would show: if a refused write detached
    // the map first, shares_with below would be false.
    fixingstore::FixingStore shared = s;
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {std::nan(""), inf, -inf}) {
        // The date already has a fixing, so a bad value that slipped in would overwrite 0.039 and
        // be noticed.
        auto refused = s.add_fixing(estr, Date::ymd(2024, 1, 2), bad);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind().code, "invalid_value");
        const std::string text = refused.error().to_string();
        EXPECT_NE(text.find("ESTR"), std::string::npos) << text;
        EXPECT_NE(text.find("2024-01-02"), std::string::npos) << text;
    }
    // Nothing changed, nothing copied; zero and negative rates are fixings like any other.
    EXPECT_EQ(*s.fixing(estr, Date::ymd(2024, 1, 2)), 0.039);
    EXPECT_TRUE(s.shares_with(shared));
    EXPECT_TRUE(s.add_fixing(estr, Date::ymd(2024, 1, 3), 0.0).ok());
    EXPECT_TRUE(s.add_fixing(estr, Date::ymd(2024, 1, 4), -0.005).ok());

    // From records: the first bad value by index text, then date, whatever the map's order.
    fixingstore::FixingStoreRecords records;
    // SOFR is put in first, yet ESTR must be reported first since its name sorts earlier. Within
    // ESTR the NaN of 3 January comes before the -inf of 4 January.
    records.values[MarketIndex(MarketIndex::SOFR)] = {{Date::ymd(2024, 1, 5), 0.05}, {Date::ymd(2024, 1, 8), inf}};
    records.values[estr] = {{Date::ymd(2024, 1, 2), 0.03}, {Date::ymd(2024, 1, 3), std::nan("")},
                            {Date::ymd(2024, 1, 4), -inf}};
    auto made = fixingstore::FixingStore::try_from(records);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().to_string(),
              "Invalid value error: Fixing of ESTR on 2024-01-03 must be a finite number, got NaN");
    // With ESTR gone, the next bad value in that order is the infinite SOFR fixing of 8 January.
    records.values.erase(estr);
    EXPECT_EQ(fixingstore::FixingStore::try_from(records).error().to_string(),
              "Invalid value error: Fixing of SOFR on 2024-01-08 must be a finite number, got inf");
    // Once the last bad value is removed the same records load, so nothing else in them was at
    // fault.
    records.values[MarketIndex(MarketIndex::SOFR)].erase(Date::ymd(2024, 1, 8));
    ASSERT_TRUE(fixingstore::FixingStore::try_from(records).ok());
}

}  // namespace

}  // namespace stores_test
