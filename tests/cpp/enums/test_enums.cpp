/*
 * Checks the text forms, parsing and comparison rules of the library's small enumerations and of
 * pricing requests. Most tests walk a table of inputs and compare the result or the exact error
 * text, so a changed message fails here as well as a changed value. The tests share no state and
 * can run in any order. Parsers are checked for success before their value is read.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "core/request.hpp"
#include "core/trade.hpp"
#include "instruments/cashflows/makeleg.hpp"
#include "rates/compounding.hpp"
#include "utils/format.hpp"
#include "volatility/volatilityindexing.hpp"

namespace enums_test {

using namespace marivel;
using core::request::Request;
using core::request::RequestKind;

TEST(Request, TextForms) {
    struct Row { Request r; const char* text; };
    // The largest 64-bit unsigned target is listed so that a conversion through a signed or
    // narrower type would show in the text.
    const Row rows[] = {
        {Request::value(), "Value"},
        {Request::oas(), "OAS"},
        {Request::cashflows(), "Cashflows"},
        {Request::fair_rate(2), "FairRate(2)"},
        {Request::fair_rate(18446744073709551615ull), "FairRate(18446744073709551615)"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.r.to_string(), row.text);
    EXPECT_EQ(format("asked for {}", Request::fair_rate(0)), "asked for FairRate(0)");
}

// The target is part of a request's identity, and the hash must agree with equality for the set
// below to drop duplicates.
TEST(Request, EqualityAndHashCoverKindAndTarget) {
    EXPECT_EQ(Request::fair_rate(1), Request::fair_rate(1));
    EXPECT_NE(Request::fair_rate(1), Request::fair_rate(2));
    EXPECT_NE(Request::fair_rate(0), Request::value());
    // A target given to a kind without one is dropped, so it cannot split equal requests.
    EXPECT_EQ(Request(RequestKind::Value, 5), Request::value());
    std::unordered_set<Request, core::request::RequestHash> set = {Request::fair_rate(1), Request::fair_rate(1),
                                                                   Request::fair_rate(2), Request::value()};
    // Four requests go in and three stay, because FairRate(1) appears twice.
    EXPECT_EQ(set.size(), 3u);
}

TEST(Request, ValidateAllowsOneFairRate) {
    struct Row { std::vector<Request> list; bool ok; };
    // The limit is on the number of fair-rate requests, not on distinct targets: FairRate(0) given
    // twice is refused just like FairRate(0) with FairRate(1). An empty list is valid.
    const Row rows[] = {
        {{}, true},
        {{Request::fair_rate(3)}, true},
        {{Request::value(), Request::sensitivities(), Request::cashflows(), Request::fair_rate(0)}, true},
        {{Request::value(), Request::fair_rate(0), Request::fair_rate(0)}, false},
        {{Request::fair_rate(0), Request::fair_rate(1)}, false},
    };
    for (const auto& row : rows) {
        auto s = Request::validate(row.list);
        EXPECT_EQ(s.ok(), row.ok);
        if (!s.ok()) {
            EXPECT_EQ(s.error().kind().code, "invalid_value");
            EXPECT_EQ(s.error().detail(), "Request one fair-rate target per evaluation");
        }
    }
}

TEST(Compounding, TryFromFoldsAsciiCaseOnly) {
    using rates::compounding::Compounding;
    // The last field has no meaning in rows that must fail; the loop then compares the error text
    // instead.
    struct Row { const char* text; bool ok; Compounding c; };
    const Row rows[] = {
        {"simple", true, Compounding::Simple},
        {"COMPOUNDED", true, Compounding::Compounded},
        {"Continuous", true, Compounding::Continuous},
        {"SimpleThenCompounded", true, Compounding::SimpleThenCompounded},
        {"compoundedthensimple", true, Compounding::CompoundedThenSimple},
        {" simple", false, {}},
        {"simple_then_compounded", false, {}},
        {"", false, {}},
    };
    for (const auto& row : rows) {
        auto r = rates::compounding::try_from(row.text);
        ASSERT_EQ(r.ok(), row.ok) << row.text;
        if (row.ok) EXPECT_EQ(*r, row.c);
        else EXPECT_EQ(r.error().detail(), format("Invalid compounding: {}", row.text));
    }
    EXPECT_EQ(rates::compounding::try_from("Daily").error().to_string(),
              "Invalid value error: Invalid compounding: Daily");
    // Each name in the list must parse back to its own value, which ties name and try_from
    // together.
    for (auto c : rates::compounding::kCompoundings) EXPECT_EQ(*rates::compounding::try_from(name(c)), c);
}

TEST(VolatilityType, FromStrKeepsTheTextInTheMessage) {
    using volatility::volatilityindexing::VolatilityType;
    using volatility::volatilityindexing::volatility_type_from_str;
    EXPECT_EQ(*volatility_type_from_str("BLACK"), VolatilityType::Black);
    EXPECT_EQ(*volatility_type_from_str("Black"), VolatilityType::Black);
    EXPECT_EQ(*volatility_type_from_str("normal"), VolatilityType::Normal);
    EXPECT_EQ(volatility_type_from_str("Lognormal").error().detail(), "Unknown volatility type: Lognormal");
    // Nothing is trimmed, so the leading space of the input follows the one after the colon.
    EXPECT_EQ(volatility_type_from_str(" black").error().detail(), "Unknown volatility type:  black");
}

TEST(EngineEnums, NamesAndSides) {
    using core::trade::Side;
    EXPECT_EQ(core::trade::name(Side::PayShort), "PayShort");
    // Fixes the underlying number, which a reordering of the enumerators would change.
    EXPECT_EQ(static_cast<int>(Side::PayShort), 0);
    EXPECT_EQ(core::trade::sign(Side::LongReceive), 1.0);
    EXPECT_EQ(core::trade::sign(Side::PayShort), -1.0);
    using instruments::cashflows::makeleg::PaymentStructure;
    EXPECT_EQ(format("{}", PaymentStructure::EqualRedemptions), "EqualRedemptions");
    EXPECT_EQ(format("{}", volatility::volatilityindexing::SmileType::LogMoneyness), "LogMoneyness");
}

}  // namespace enums_test
