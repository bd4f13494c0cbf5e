/*
 * Checks how a market index is turned into text, read back from text, compared and hashed. Reading
 * has no failure path: text that matches no known form becomes an Other index holding that text
 * unchanged, so the tables mostly probe where recognition stops. Display text and readable text
 * are different forms for several kinds, and the tests pin down which of them survive a round
 * trip.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "indices/marketindex.hpp"

using marivel::currencies::currency::Currency;
using marivel::indices::fxpair::FxPair;
using marivel::indices::marketindex::MarketIndex;

namespace {
// Position i must hold the name of the kind whose integer value is i, because the first test casts
// the position to a Kind. A new kind therefore needs its name at the matching place. The first 49
// entries, FedFunds to ICP, are the rate indices.
const char* const kNames[] = {
    "FedFunds", "CDI", "DESTR", "KOFR", "ZARONIA", "BBSW1m", "BBSW2m", "BBSW3m", "BBSW4m", "BBSW6m",
    "BKBM1m", "BKBM2m", "BKBM3m", "BKBM4m", "BKBM6m", "NIBOR1m", "NIBOR3m", "NIBOR6m", "NIBOR12m",
    "SHIBOR1d", "SHIBOR1w", "SHIBOR2w", "SHIBOR1m", "SHIBOR3m", "SHIBOR6m", "SHIBOR12m", "EURIBOR1w",
    "SOFR", "SOFRCompounded", "TermSOFR1m", "TermSOFR3m", "TermSOFR6m", "TermSOFR12m", "ESTR",
    "EURIBOR1m", "EURIBOR3m", "EURIBOR6m", "EURIBOR12m", "SONIA", "TONAR", "TIBOR3m", "TIBOR6m",
    "SARON", "CORRA", "AONIA", "NZONIA", "NOWA", "SWESTR", "ICP", "VIX", "Equity", "FxPair",
    "Collateral", "Credit", "Other"};

MarketIndex fx(Currency b, Currency q) { return MarketIndex::fx_pair(FxPair{b, q}); }
}  // namespace

TEST(MarketIndex, PlainVariantsDisplayAndParseBackInAnyAsciiCase) {
    // Has to stop the test on a mismatch, since the loop below indexes kNames up to kind_count.
    ASSERT_EQ(std::size(kNames), MarketIndex::kind_count);
    for (std::size_t i = 0; i < MarketIndex::kind_count; ++i) {
        auto k = static_cast<MarketIndex::Kind>(i);
        EXPECT_EQ(MarketIndex::kind_name(k), kNames[i]);
        // ICP at 48 is the last rate index and VIX at 49 is the first kind that is not one.
        EXPECT_EQ(MarketIndex(k).is_rate_index(), i < 49) << kNames[i];
        // The kinds from here on carry data, so their bare name is not their display text; an
        // equity, for example, displays as EQ:ACME.
        if (i >= MarketIndex::plain_count) continue;
        MarketIndex m(k);
        EXPECT_EQ(m.to_string(), kNames[i]);
        EXPECT_EQ(m.debug_string(), kNames[i]);
        std::string upper = kNames[i], lower = kNames[i];
        // The cast to unsigned char is required: toupper and tolower are undefined for a negative
        // char.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const auto& text : {std::string(kNames[i]), upper, lower}) {
            EXPECT_EQ(MarketIndex::from_str(text), m) << text;
        }
    }
}

// Plain names match in any ASCII case but are not trimmed. The bracketed forms are the reverse:
// prefix and currency codes must match in case, while spaces inside the brackets are dropped.
TEST(MarketIndex, ParseTable) {
    struct Case { std::string text; MarketIndex expected; };
    // Brackets have their own limits. A pair of one currency with itself is refused for FxPair but
    // accepted for Collateral, and Credit may be empty where the other two may not. The text AB,
    // euro sign, D is six bytes long like a real pair, yet its middle falls inside the euro sign.
    // Its literal is split before the D because a hex escape would otherwise swallow that letter.
    const Case cases[] = {
        {"SOFR", MarketIndex::SOFR},
        {"Sofr", MarketIndex::SOFR},
        {" SOFR", MarketIndex::other(" SOFR")},
        {"SOFR ", MarketIndex::other("SOFR ")},
        {"\xE2\x82\xACSTR", MarketIndex::ESTR},
        {"\xE2\x82\xACstr", MarketIndex::ESTR},
        {"estr", MarketIndex::ESTR},
        {"EURIBOR3M", MarketIndex::EURIBOR3m},
        {"TERMSOFR12M", MarketIndex::TermSOFR12m},
        {"SOFR Compounded", MarketIndex::other("SOFR Compounded")},
        {"BBSW5m", MarketIndex::other("BBSW5m")},
        {"TIBOR1m", MarketIndex::other("TIBOR1m")},
        {"", MarketIndex::other("")},
        {"x", MarketIndex::other("x")},
        {"FxPair(EURUSD)", fx(Currency::EUR, Currency::USD)},
        {"FxPair( EURUSD )", fx(Currency::EUR, Currency::USD)},
        {"FxPair(EURUSD", MarketIndex::other("FxPair(EURUSD")},
        {"fxpair(EURUSD)", MarketIndex::other("fxpair(EURUSD)")},
        {"FxPair(eurusd)", MarketIndex::other("FxPair(eurusd)")},
        {"FxPair(EUREUR)", MarketIndex::other("FxPair(EUREUR)")},
        {"FxPair(EUR/USD)", MarketIndex::other("FxPair(EUR/USD)")},
        {"FxPair()", MarketIndex::other("FxPair()")},
        {"FxPair(AB\xE2\x82\xAC" "D)", MarketIndex::other("FxPair(AB\xE2\x82\xAC" "D)")},
        {"Credit(ACME Corp)", MarketIndex::credit("ACME Corp")},
        {"Credit(  ACME )", MarketIndex::credit("ACME")},
        {"Credit()", MarketIndex::credit("")},
        {"CREDIT(ACME)", MarketIndex::other("CREDIT(ACME)")},
        {"Collateral(USD/EUR)", MarketIndex::collateral(Currency::USD, Currency::EUR)},
        {"Collateral( USD / EUR )", MarketIndex::collateral(Currency::USD, Currency::EUR)},
        {"Collateral(USD/USD)", MarketIndex::collateral(Currency::USD, Currency::USD)},
        {"Collateral(USD,EUR)", MarketIndex::other("Collateral(USD,EUR)")},
        {"Collateral(USD/EUR/JPY)", MarketIndex::other("Collateral(USD/EUR/JPY)")},
        {"Collateral(usd/eur)", MarketIndex::other("Collateral(usd/eur)")},
        {"Collateral()", MarketIndex::other("Collateral()")},
        {"EQ:ACME", MarketIndex::other("EQ:ACME")},
        {"COLL:USD/EUR", MarketIndex::other("COLL:USD/EUR")},
        {"CREDIT:ACME", MarketIndex::other("CREDIT:ACME")},
        {"Equity(ACME)", MarketIndex::other("Equity(ACME)")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MarketIndex::from_str(c.text), c.expected)
            << "'" << c.text << "' gave " << MarketIndex::from_str(c.text).debug_string();
    }
}

// Equity, collateral and credit display in a colon form that the reader does not know, so their
// text comes back as Other. The debug form quotes the text and escapes quotes, newlines and
// backslashes.
TEST(MarketIndex, DataVariantsDisplayAndDebugTexts) {
    struct Case { MarketIndex m; const char* display; const char* debug; bool parses_back; };
    const Case cases[] = {
        {MarketIndex::equity("ACME"), "EQ:ACME", "Equity(\"ACME\")", false},
        {fx(Currency::EUR, Currency::USD), "FxPair(EURUSD)", "FxPair(FxPair { base: EUR, quote: USD })", true},
        {MarketIndex::collateral(Currency::USD, Currency::EUR), "COLL:USD/EUR", "Collateral(USD, EUR)", false},
        {MarketIndex::credit("ACME"), "CREDIT:ACME", "Credit(\"ACME\")", false},
        {MarketIndex::other("my \"idx\"\n\\"), "my \"idx\"\n\\", "Other(\"my \\\"idx\\\"\\n\\\\\")", true},
        {MarketIndex::other(""), "", "Other(\"\")", true},
        {MarketIndex::other("sofr"), "sofr", "Other(\"sofr\")", false},  // displays as a name
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.m.to_string(), c.display);
        EXPECT_EQ(c.m.debug_string(), c.debug);
        // Compares the outcome of the round trip with the flag, so a form that unexpectedly starts
        // to read back fails as well. Other("sofr") does not survive because its text is taken for
        // the SOFR index.
        EXPECT_EQ(MarketIndex::from_str(c.m.to_string()) == c.m, c.parses_back) << c.display;
    }
}

TEST(MarketIndex, EqualityAndHashCoverKindAndData) {
    // Neighbouring entries differ in one respect: kind with equal text, letter case, a trailing
    // space, or the order of the two currencies.
    const MarketIndex distinct[] = {
        MarketIndex::SOFR,
        MarketIndex::other("SOFR"),
        MarketIndex::equity("ACME"),
        MarketIndex::credit("ACME"),
        MarketIndex::other("ACME"),
        MarketIndex::credit("acme"),
        MarketIndex::credit("ACME "),
        fx(Currency::EUR, Currency::USD),
        fx(Currency::USD, Currency::EUR),
        MarketIndex::collateral(Currency::USD, Currency::EUR),
        MarketIndex::collateral(Currency::EUR, Currency::USD),
        MarketIndex::collateral(Currency::USD, Currency::USD),
    };
    std::unordered_set<MarketIndex> set;
    for (const auto& a : distinct) {
        // The addresses match only when both loops stand on the same element, so each entry must
        // equal itself and differ from the rest.
        for (const auto& b : distinct) EXPECT_EQ(a == b, &a == &b) << a.debug_string() << " vs " << b.debug_string();
        EXPECT_TRUE(set.insert(a).second);
        MarketIndex copy = a;
        EXPECT_EQ(copy, a);
        // Equal values must hash alike or set lookups would miss them. Different values may share
        // a hash, so that is not tested.
        EXPECT_EQ(std::hash<MarketIndex>{}(copy), std::hash<MarketIndex>{}(a));
    }
    EXPECT_EQ(set.size(), std::size(distinct));
    // The spaces are trimmed on reading, leaving credit "acme", which was inserted as an entry
    // apart from "ACME".
    EXPECT_TRUE(set.count(MarketIndex::from_str("Credit( acme )")));
}
