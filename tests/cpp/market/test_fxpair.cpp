/*
 * Pins how FxPair is parsed from text and built from two currencies. Parsing trims the text,
 * requires six bytes, splits them in half, reads the base and then the quote, and refuses equal
 * currencies. The failure cases fix that order by the error each one gives first. Direction is
 * part of a pair's identity, both in comparison and as a map key.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "indices/fxpair.hpp"

using marivel::currencies::currency::Currency;
using marivel::indices::fxpair::FxPair;

TEST(FxPair, ParseAcceptsSixTrimmedBytes) {
    // The last literal is in two pieces because a hex escape takes every hex digit after it, and
    // the E of EURUSD would be read as part of \xA0.
    for (const char* text : {"EURUSD", " EURUSD ", "EURUSD\n", "\xC2\xA0" "EURUSD"}) {
        SCOPED_TRACE(text);
        auto p = FxPair::from_str(text);
        ASSERT_TRUE(p.ok()) << p.error().to_string();
        EXPECT_EQ(p->base, Currency::EUR);
        EXPECT_EQ(p->quote, Currency::USD);
        EXPECT_EQ(p->to_string(), "EURUSD");
        EXPECT_EQ(p->debug_string(), "FxPair { base: EUR, quote: USD }");
    }
}

// Length is counted in bytes after trimming, so the three-byte euro sign plus USD passes and then
// fails as a currency. "AB€D" is 2 + 3 + 1 = 6 bytes, but byte 3 lies inside the euro sign, so it
// is refused before either half is looked up. "XXXYYY" names XXX because the base is read first.
TEST(FxPair, ParseFailuresReportTheFirstFailingStep) {
    struct Case { std::string text; const char* message; };
    const Case cases[] = {
        {"EURUSD1", "Invalid value error: FxPair: expected 6-character ISO pair, got \"EURUSD1\""},
        {"EURUS", "Invalid value error: FxPair: expected 6-character ISO pair, got \"EURUS\""},
        {" EURUS ", "Invalid value error: FxPair: expected 6-character ISO pair, got \"EURUS\""},
        {"EUR/USD", "Invalid value error: FxPair: expected 6-character ISO pair, got \"EUR/USD\""},
        {"", "Invalid value error: FxPair: expected 6-character ISO pair, got \"\""},
        {"eurusd", "Invalid value error: Invalid currency: eur"},
        {"EURXXX", "Invalid value error: Invalid currency: XXX"},
        {"XXXYYY", "Invalid value error: Invalid currency: XXX"},
        {"EU USD", "Invalid value error: Invalid currency: EU"},
        {"USDUSD", "Invalid value error: FxPair: base and quote must differ, got USD/USD"},
        // one three-byte character then USD: the first half is that character
        {"\xE2\x82\xAC" "USD", "Invalid value error: Invalid currency: \xE2\x82\xAC"},
        // the split point falls inside a three-byte character: an error, never a crash
        {"AB\xE2\x82\xAC" "D",
         "Invalid value error: FxPair: \"AB\xE2\x82\xAC" "D\" cannot be split into two 3-byte currency codes"},
        {"ABC\x82\xAC" "D",
         "Invalid value error: FxPair: \"ABC\\x82\\xacD\" cannot be split into two 3-byte currency codes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = FxPair::from_str(c.text);
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error().kind().code, "invalid_value");
        if (c.message) { EXPECT_EQ(p.error().to_string(), c.message); }
    }
}

TEST(FxPair, ConstructionRejectsEqualCurrenciesAndKeepsDirection) {
    auto same = FxPair::new_(Currency::USD, Currency::USD);
    ASSERT_FALSE(same.ok());
    EXPECT_EQ(same.error().to_string(),
              "Invalid value error: FxPair: base and quote must differ, got USD/USD");

    auto eurusd = FxPair::new_(Currency::EUR, Currency::USD);
    auto usdeur = FxPair::new_(Currency::USD, Currency::EUR);
    // Both results must hold a value before they are dereferenced below.
    ASSERT_TRUE(eurusd.ok() && usdeur.ok());
    EXPECT_NE(*eurusd, *usdeur);
    EXPECT_EQ(usdeur->to_string(), "USDEUR");
    // A pair and its inverse need separate entries, otherwise one rate would stand for both
    // directions.
    std::unordered_map<FxPair, int> rates{{*eurusd, 1}, {*usdeur, 2}};
    EXPECT_EQ(rates.size(), 2u);
    EXPECT_EQ(rates.at(*usdeur), 2);
}
