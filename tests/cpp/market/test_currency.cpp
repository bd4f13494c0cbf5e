/*
 * Pins the currency reference data, the text parser and the identity of Currency values. The first
 * test walks a hand-written table beside Currency::all(), so position, codes, symbol and digits
 * are checked together and each code is parsed back to its value. The second feeds the same text
 * to from_str and try_from and expects matching results, down to the error text. The last shows
 * that two currencies may share a numeric code or a symbol and still be different keys.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "currencies/currency.hpp"

using marivel::currencies::currency::Currency;

// Rows must stay in declaration order, because the loop compares each row's position with index()
// and with the same slot of Currency::all(). A currency added to the type needs a row at the
// matching position here.
TEST(Currency, ReferenceTableRowByRow) {
    struct Row { Currency c; const char* code; const char* name; const char* symbol; int numeric; int digits; };
    const Row rows[] = {
        {Currency::USD, "USD", "US Dollar", "$", 840, 2},
        {Currency::EUR, "EUR", "Euro", "\xE2\x82\xAC", 978, 2},
        {Currency::JPY, "JPY", "Japanese Yen", "\xC2\xA5", 392, 0},
        {Currency::ZAR, "ZAR", "South African Rand", "R", 710, 2},
        {Currency::CLP, "CLP", "Chilean Peso", "$", 152, 0},
        {Currency::CLF, "CLF", "Chilean Unidad de Fomento", "UF", 990, 4},
        {Currency::CHF, "CHF", "Swiss Franc", "Fr", 756, 2},
        {Currency::BRL, "BRL", "Brazilian Real", "R$", 986, 2},
        {Currency::COP, "COP", "Colombian Peso", "$", 170, 2},
        {Currency::MXN, "MXN", "Mexican Peso", "Mex$", 484, 2},
        {Currency::AUD, "AUD", "Australian Dollar", "A$", 36, 2},
        {Currency::CAD, "CAD", "Canadian Dollar", "Can$", 124, 2},
        {Currency::CNY, "CNY", "Chinese Yuan", "\xC2\xA5", 156, 2},
        {Currency::GBP, "GBP", "British Pound", "\xC2\xA3", 826, 2},
        {Currency::NZD, "NZD", "New Zealand Dollar", "NZ$", 554, 2},
        {Currency::NOK, "NOK", "Norwegian Krone", "kr", 578, 2},
        {Currency::SEK, "SEK", "Swedish Krona", "kr", 752, 2},
        {Currency::PEN, "PEN", "Peruvian Sol", "S/.", 604, 2},
        {Currency::CNH, "CNH", "Chinese Yuan (offshore)", "\xC2\xA5", 156, 2},
        {Currency::INR, "INR", "Indian Rupee", "\xE2\x82\xB9", 356, 2},
        {Currency::TWD, "TWD", "New Taiwan Dollar", "NT$", 901, 2},
        {Currency::HKD, "HKD", "Hong Kong Dollar", "HK$", 344, 2},
        {Currency::KRW, "KRW", "South Korean Won", "\xE2\x82\xA9", 410, 0},
        {Currency::DKK, "DKK", "Danish Krone", "kr", 208, 2},
        {Currency::IDR, "IDR", "Indonesian Rupiah", "Rp", 360, 2},
    };
    // Stops the test on a size mismatch, since the loop below uses the row position to index
    // Currency::all() and extra rows would read past its end.
    ASSERT_EQ(std::size(rows), Currency::count);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        // Adds the code to any failure in this pass, as the expectations themselves don't say
        // which row they belong to.
        SCOPED_TRACE(r.code);
        EXPECT_EQ(r.c.index(), i);  // declaration order
        EXPECT_EQ(Currency::all()[i], r.c);
        EXPECT_EQ(r.c.as_str(), r.code);
        EXPECT_EQ(r.c.name(), r.name);
        EXPECT_EQ(r.c.symbol(), r.symbol);
        EXPECT_EQ(r.c.numeric_code(), r.numeric);
        // Digits vary by currency: 0 for JPY, CLP and KRW, 4 for CLF and 2 for the other rows.
        EXPECT_EQ(r.c.precision(), r.digits);
        EXPECT_EQ(r.c.to_string(), r.code);
        EXPECT_EQ(r.c.debug_string(), r.code);
        auto back = Currency::from_str(r.code);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, r.c);
    }
}

TEST(Currency, ParseTrimsUnicodeWhiteSpaceButNeverFoldsCase) {
    // The text is a std::string so that a case can hold a zero byte: std::string("US\0", 3) keeps
    // all three bytes, where a plain literal would end after "US". A null message means the exact
    // wording is not pinned.
    struct Case { std::string text; bool ok; const char* message; };
    const Case cases[] = {
        {"USD", true, ""},
        {" USD", true, ""},
        {"USD\n", true, ""},
        {"\tUSD ", true, ""},
        {"\xC2\xA0USD\xE3\x80\x80", true, ""},  // no-break space and ideographic space
        {"\xE2\x80\xA8USD\xC2\x85", true, ""},   // line separator and next line
        {"usd", false, "Invalid value error: Invalid currency: usd"},
        {"Usd", false, "Invalid value error: Invalid currency: Usd"},
        {" usd ", false, "Invalid value error: Invalid currency: usd"},
        {"US", false, "Invalid value error: Invalid currency: US"},
        {"USDX", false, "Invalid value error: Invalid currency: USDX"},
        {"USDX ", false, "Invalid value error: Invalid currency: USDX"},
        {"", false, "Invalid value error: Invalid currency: "},
        {"   ", false, "Invalid value error: Invalid currency: "},
        {"U SD", false, "Invalid value error: Invalid currency: U SD"},
        {"\xE2\x82\xAC", false, "Invalid value error: Invalid currency: \xE2\x82\xAC"},  // 3 bytes, not ASCII
        {"XXX", false, "Invalid value error: Invalid currency: XXX"},
        // broken UTF-8 is never mistaken for white space
        {"\xC2USD", false, "Invalid value error: Invalid currency: \\xc2USD"},  // the stray byte escaped
        {std::string("US\0", 3), false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = Currency::from_str(c.text);
        auto t = Currency::try_from(c.text);
        // Both results must match the expected outcome before the branches below read a value or
        // an error from them.
        ASSERT_EQ(r.ok(), c.ok);
        ASSERT_EQ(t.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*r, Currency::USD);
            EXPECT_EQ(*t, Currency::USD);
        } else {
            // Messages quote the text after trimming, so " usd " is reported as usd, and three
            // spaces leave nothing after the colon. In "\xC2USD" the first byte opens a two-byte
            // sequence that U cannot complete, so it stays in the text and is shown as \xc2.
            EXPECT_EQ(r.error().kind().code, "invalid_value");
            EXPECT_EQ(r.error().to_string(), t.error().to_string());
            if (c.message) { EXPECT_EQ(r.error().to_string(), c.message); }
        }
    }
}

// CNH and CNY share numeric code 156 and a symbol, which JPY has too, so neither field can serve
// as a lookup key for a single currency.
TEST(Currency, SharedSymbolsAndNumericCodesDoNotIdentify) {
    EXPECT_NE(Currency(Currency::CNH), Currency::CNY);
    EXPECT_EQ(Currency(Currency::CNH).numeric_code(), Currency(Currency::CNY).numeric_code());
    EXPECT_EQ(Currency(Currency::CNH).symbol(), Currency(Currency::CNY).symbol());
    EXPECT_EQ(Currency(Currency::CNH).symbol(), Currency(Currency::JPY).symbol());

    // The set drops values that compare equal, so a size equal to count shows that all the
    // currencies are distinct from one another.
    std::unordered_set<Currency> set(Currency::all().begin(), Currency::all().end());
    EXPECT_EQ(set.size(), Currency::count);
    EXPECT_TRUE(set.count(Currency::CNH));
}
