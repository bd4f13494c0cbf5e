/*
 * Checks how a portfolio of trades is validated, how the results of its members are added into one
 * result, and how a cashflow table is condensed by payment date and currency. The accumulator
 * tests share one path: a request list goes through the builder, members made by one helper are
 * fed in one at a time, and the accumulator is then moved into the final result, which ends its
 * use. The request list decides which measures are added up, and a served measure that one member
 * lacks is absent from the total.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/makeportfolioaccumulator.hpp"
#include "core/portfolio.hpp"
#include "flows.hpp"

namespace portfolio_test {

using namespace marivel::core::portfolio;
using marivel::core::evaluationresults::CashflowKind;
using marivel::core::evaluationresults::SensitivityMap;
using marivel::MVError;
using marivel::core::makeportfolioaccumulator::MakePortfolioAccumulator;
using marivel::testing::D;
using marivel::testing::Flow;
using marivel::testing::table;
namespace t = marivel::testing;

// The refusal has to leave nothing behind: besides the error text, the test watches the reference
// count of a trade to see that a rejected portfolio keeps no copy.
TEST(Portfolio, IdentifierAndTradeChecks) {
    struct Row {
        const char* name;
        std::string identifier;
        std::size_t trades;
        const char* error;  // empty: accepted
    };
    // The second row breaks both rules and expects the identifier message, so the identifier has
    // to be checked before the trades. White space includes Unicode spaces such as U+3000 but not
    // U+200B, and an accepted identifier is kept untrimmed.
    const Row rows[] = {
        {"spaces only", "   ", 2, "A portfolio requires an identifier"},
        {"spaces only and no trades", " \t\n", 0, "A portfolio requires an identifier"},
        {"empty", "", 1, "A portfolio requires an identifier"},
        {"Unicode spaces only", "\u00a0\u2003\u3000", 1, "A portfolio requires an identifier"},
        {"no trades", "BOOK", 0, "A portfolio requires at least one trade"},
        {"kept with its spaces", "  BOOK\u2003", 2, ""},
        {"a zero-width space is no white space", "\u200b", 1, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::shared_ptr<int>> trades;
        // One shared object stands in for each trade, so its count is 1 plus the number of trades:
        // with two trades it is 3 before the call. It falls back to 1 only if the failed call
        // destroys the vector moved into it.
        auto witness = std::make_shared<int>(7);
        for (std::size_t i = 0; i < r.trades; ++i) trades.push_back(witness);
        auto p = Portfolio<std::shared_ptr<int>>::new_(r.identifier, std::move(trades));
        // Reads the first character of the literal, which is the terminating zero for an empty
        // string, so rows with an empty error take the accepting branch.
        if (*r.error) {
            ASSERT_FALSE(p.ok());
            EXPECT_EQ(p.error().kind().code, "invalid_value");
            EXPECT_EQ(p.error().detail(), r.error);
            EXPECT_EQ(witness.use_count(), 1);  // the refused trades are released
        } else {
            ASSERT_TRUE(p.ok()) << p.error().to_string();
            EXPECT_EQ(p->identifier(), r.identifier);
            EXPECT_EQ(p->trades().size(), r.trades);
        }
    }
}

namespace {

using Request = marivel::core::request::Request;

// Builds one member's result. A flows argument of nullopt means that the member has no cashflow
// answer at all, while an empty vector gives a table without rows; the accumulator tests rely on
// this difference. Sensitivities are set in either case, even when both lists are empty.
EvaluationResults member(const char* date, std::optional<double> price, std::vector<std::string> keys,
                         std::vector<double> exposure, std::optional<std::vector<Flow>> flows) {
    EvaluationResults r("T", D(date));
    r.price = price;
    // Yield and fair rate are filled in for each member, so their absence from a portfolio result
    // shows that they were left out and not that there was nothing to add.
    r.yield_to_maturity = 0.05;
    r.fair_rate = 0.01;
    r = std::move(r).with_sensitivities(
        SensitivityMap().with_instrument_keys(std::move(keys)).with_exposure(std::move(exposure)));
    if (flows) r = std::move(r).with_cashflows(table(*flows));
    return r;
}

// Goes through the builder as a caller would; the result is moved out because the tests then own
// and consume the accumulator.
PortfolioAccumulator accumulator(std::vector<Request> requests) {
    auto a = MakePortfolioAccumulator().with_requests(std::move(requests)).build();
    EXPECT_TRUE(a.ok());
    return std::move(a).value();
}

}  // namespace

TEST(PortfolioAccumulator, ServesValueSensitivitiesAndCashflowsOnceEach) {
    struct Row {
        const char* name;
        std::vector<Request> requests;
        std::vector<Request> served;
    };
    // Duplicates collapse onto their first position and measures that cannot be added across
    // trades are dropped. In the second row fair rate and OAS vanish and the repeated
    // sensitivities count once, leaving sensitivities before value, the order in which they were
    // first asked for.
    const Row rows[] = {
        {"Value, Cashflows, Value, ModifiedDuration",
         {Request::value(), Request::cashflows(), Request::value(), Request::modified_duration()},
         {Request::value(), Request::cashflows()}},
        {"first occurrence order",
         {Request::fair_rate(0), Request::sensitivities(), Request::oas(), Request::value(), Request::sensitivities()},
         {Request::sensitivities(), Request::value()}},
        {"YieldToMaturity alone", {Request::yield_to_maturity()}, {}},
        {"nothing", {}, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(accumulator(r.requests).requests(), r.served);
    }
}

// An unset request list is an error, unlike an empty one, which the previous test builds
// successfully.
TEST(PortfolioAccumulator, BuilderNeedsRequests) {
    auto a = MakePortfolioAccumulator().build();
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().kind().code, "missing_value");
    EXPECT_EQ(a.error().to_string(), "Value not set error: Portfolio requests");
    // A later list replaces an earlier one.
    auto b = MakePortfolioAccumulator().with_requests({Request::value()}).with_requests({Request::cashflows()}).build();
    ASSERT_TRUE(b.ok());
    // Only cashflows remain: the second call overwrites the value request and does not append to
    // it.
    EXPECT_EQ(b->requests(), std::vector<Request>{Request::cashflows()});
}

TEST(PortfolioAccumulator, SumsMembers) {
    PortfolioAccumulator acc = accumulator({Request::value(), Request::sensitivities(), Request::cashflows()});
    // Both members carry this same flow, so the two copies must end up in one row of the merged
    // table.
    const Flow redemption(CashflowKind::Redemption, 100.0);
    // The key USD-SOFR-5Y appears twice within this single member, so exposures have to be added
    // per key inside a member as well as between members: 1 + 4 = 5.
    ASSERT_TRUE(acc.accumulate_results(member("2025-03-03", 1.5, {"USD-SOFR-5Y", "EUR-ESTR-2Y", "USD-SOFR-5Y"},
                                              {1.0, 2.0, 4.0}, std::vector<Flow>{redemption}))
                    .ok());
    // The lower-case key differs from USD-SOFR-5Y only in case and must stay a separate entry with
    // its own 40.
    ASSERT_TRUE(acc.accumulate_results(member("2025-03-03", 2.25, {"EUR-ESTR-2Y", "EUR-ESTR-10Y", "usd-sofr-5y"},
                                              {10.0, 20.0, 40.0}, std::vector<Flow>{t::fixed_coupon(100, 0.02), redemption}))
                    .ok());
    // Finishing consumes the accumulator, hence the move; acc is not used afterwards.
    auto r = std::move(acc).into_evaluation_results("  BOOK ");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->identifier, "  BOOK ");
    EXPECT_EQ(r->evaluation_date, D("2025-03-03"));
    // Exact comparison works here because 1.5, 2.25 and their sum are all represented exactly in
    // binary.
    EXPECT_EQ(r->price, 3.75);
    ASSERT_TRUE(r->sensitivities);
    // Byte order: upper-case letters before lower-case, "EUR-ESTR-10Y" before "EUR-ESTR-2Y".
    EXPECT_EQ(r->sensitivities->instrument_keys,
              (std::vector<std::string>{"EUR-ESTR-10Y", "EUR-ESTR-2Y", "USD-SOFR-5Y", "usd-sofr-5y"}));
    // Exposures follow the sorted keys position by position: 20 from the second member alone, 2 +
    // 10 = 12, 1 + 4 = 5, and 40.
    EXPECT_EQ(r->sensitivities->exposure, (std::vector<double>{20.0, 12.0, 5.0, 40.0}));
    ASSERT_TRUE(r->cashflows);
    // Three flows went in and two rows come out: the coupon first, then the two redemptions of 100
    // merged into 200.
    ASSERT_EQ(r->cashflows->size(), 2u);
    EXPECT_EQ(r->cashflows->kind()[0], CashflowKind(CashflowKind::FixedRateCoupon));
    EXPECT_EQ(r->cashflows->amount()[1], 200.0);
    // Measures that are never aggregated stay absent.
    EXPECT_FALSE(r->yield_to_maturity || r->fair_rate || r->modified_duration || r->z_spread || r->oas);
}

// Each measure is tracked on its own. A total over some of the members would be misleading, so one
// gap removes the measure for good while the others go on adding up.
TEST(PortfolioAccumulator, AMissingAnswerDropsThatMeasureOnly) {
    PortfolioAccumulator acc = accumulator({Request::value(), Request::sensitivities(), Request::cashflows()});
    // This member has no cashflows, so the table is lost from here on, even though the third
    // member does supply one.
    ASSERT_TRUE(acc.accumulate_results(member("2025-03-03", 1.0, {"A"}, {1.0}, std::nullopt)).ok());
    // The missing price drops the value measure and with it the 1.0 already added.
    ASSERT_TRUE(acc.accumulate_results(member("2025-03-03", std::nullopt, {"A"}, {2.0}, std::nullopt)).ok());
    // Once missing, never asked again: a later non-finite price is not summed.
    ASSERT_TRUE(acc.accumulate_results(member("2025-03-03", std::numeric_limits<double>::quiet_NaN(), {"B"}, {3.0},
                                              std::vector<Flow>{Flow(CashflowKind::Redemption, 1.0)}))
                    .ok());
    EXPECT_TRUE(acc.is_missing(Request::value()));
    EXPECT_TRUE(acc.is_missing(Request::cashflows()));
    EXPECT_FALSE(acc.is_missing(Request::sensitivities()));
    auto r = std::move(acc).into_evaluation_results("BOOK");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->price.has_value());
    EXPECT_FALSE(r->cashflows.has_value());
    ASSERT_TRUE(r->sensitivities);
    EXPECT_EQ(r->sensitivities->instrument_keys, (std::vector<std::string>{"A", "B"}));
    // Sensitivities came from all three members: A is 1 + 2 and B is the 3 of the last one.
    EXPECT_EQ(r->sensitivities->exposure, (std::vector<double>{3.0, 3.0}));
}

// Requests that are not served must not cause any work on the matching fields of a member, not
// even validation.
TEST(PortfolioAccumulator, UnservedRequestsLeaveOnlyIdentifierAndDate) {
    PortfolioAccumulator acc = accumulator({Request::yield_to_maturity()});
    // Mismatched lists would fail if sensitivities were served.
    ASSERT_TRUE(acc.accumulate_results(member("2025-03-03", 1.0, {"A", "B"}, {1.0}, std::vector<Flow>{})).ok());
    auto r = std::move(acc).into_evaluation_results("BOOK");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->identifier, "BOOK");
    EXPECT_EQ(r->evaluation_date, D("2025-03-03"));
    EXPECT_FALSE(r->price || r->yield_to_maturity || r->sensitivities || r->cashflows);
}

TEST(PortfolioAccumulator, Failures) {
    using Step = std::vector<EvaluationResults>;
    // Each row feeds its members in order until one is refused. The code is the machine-readable
    // kind, and the text is the full message including its prefix.
    struct Row {
        const char* name;
        std::vector<Request> requests;
        Step members;
        const char* code;
        const char* text;
    };
    // Setting the end of the accrual period to its start makes the period zero long, which the
    // cashflow table refuses when coupons are turned into an equivalent coupon.
    Flow tau_zero = t::fixed_coupon(100.0, 0.02);
    tau_zero.details->accrual_end = tau_zero.details->accrual_start;
    // In the overflow row each price is finite but their sum is infinite, so checking the inputs
    // alone would not be enough. The row without members fails because the evaluation date is
    // taken from the members and nothing has supplied one.
    const Row rows[] = {
        {"another evaluation date", {Request::value()},
         {member("2025-03-03", 1.0, {}, {}, std::nullopt), member("2025-03-04", 1.0, {}, {}, std::nullopt)},
         "invalid_value", "Invalid value error: Portfolio members have different evaluation dates"},
        {"mismatched sensitivity lists", {Request::sensitivities()},
         {member("2025-03-03", 1.0, {"A", "B"}, {1.0}, std::nullopt)}, "invalid_value",
         "Invalid value error: Mismatched sensitivity keys and values"},
        {"non-finite price", {Request::value()},
         {member("2025-03-03", std::numeric_limits<double>::infinity(), {}, {}, std::nullopt)}, "invalid_value",
         "Invalid value error: Nonfinite aggregation result"},
        {"non-finite exposure", {Request::sensitivities()},
         {member("2025-03-03", 1.0, {"A"}, {std::nan("")}, std::nullopt)}, "invalid_value",
         "Invalid value error: Nonfinite aggregation result"},
        {"overflowing value", {Request::value()},
         {member("2025-03-03", std::numeric_limits<double>::max(), {}, {}, std::nullopt),
          member("2025-03-03", std::numeric_limits<double>::max(), {}, {}, std::nullopt)},
         "invalid_value", "Invalid value error: Nonfinite aggregation result"},
        {"failing cashflow table", {Request::cashflows()},
         {member("2025-03-03", 1.0, {}, {}, std::vector<Flow>{tau_zero})}, "invalid_value",
         "Invalid value error: Invalid equivalent coupon accrual or interest"},
        {"no member", {Request::value()}, {}, "missing_value", "Value not set error: Portfolio evaluation date"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        PortfolioAccumulator acc = accumulator(r.requests);
        std::optional<MVError> error;
        // Stops at the first refusal, so the error compared below is the earliest one and no
        // member is added after a failure.
        for (const auto& m : r.members) {
            auto st = acc.accumulate_results(m);
            if (!st.ok()) {
                error = st.error();
                break;
            }
        }
        // Reached when every member was accepted. The row without members always comes here; for
        // the others the table leaves open whether adding or finishing reports the failure.
        if (!error) {
            auto out = std::move(acc).into_evaluation_results("BOOK");
            ASSERT_FALSE(out.ok());
            error = out.error();
        }
        EXPECT_EQ(error->kind().code, r.code);
        EXPECT_EQ(error->to_string(), r.text);
    }
}

// Rows are grouped by payment date and currency, and each kind of flow lands in exactly one of
// interest, capital or other.
TEST(SummarizeCashflows, SplitsByDateCurrencyAndKind) {
    struct Expected {
        const char* date;
        Currency currency;
        double interest, capital, other;
    };
    struct Row {
        const char* name;
        std::vector<Flow> flows;
        std::vector<Expected> rows;
    };
    // The amounts in the row with every kind are signed powers of two, so a flow in the wrong
    // column changes the sums visibly: 1 + 2 + 4 + 8 = 15, 16 - 32 + 64 = 48, and 128 + 256 + 512
    // + 1024 = 1920. The custom kind "Interest " is other, not interest. In the last row plain
    // addition would lose the 1, since 1e16 + 1 rounds back to 1e16, and give 0 where 1 is
    // expected.
    const Row rows[] = {
        {"coupon, redemption and fee",
         {Flow(CashflowKind::FixedRateCoupon, 5.0),
          Flow(CashflowKind::Redemption, 100.0),
          Flow(CashflowKind::ConstantAmount, -1.0, Currency::USD)},
         {{"2025-07-15", Currency::EUR, 5.0, 100.0, 0.0}, {"2025-07-15", Currency::USD, 0.0, 0.0, -1.0}}},
        {"empty", {}, {}},
        {"every kind",
         {Flow(CashflowKind::FixedRateCoupon, 1.0),
          Flow(CashflowKind::FloatingRateCoupon, 2.0),
          Flow(CashflowKind::OptionEmbeddedCoupon, 4.0),
          Flow(CashflowKind::Interest, 8.0),
          Flow(CashflowKind::Redemption, 16.0),
          Flow(CashflowKind::Disbursement, -32.0),
          Flow(CashflowKind::Capital, 64.0),
          Flow(CashflowKind::ConstantAmount, 128.0),
          Flow(CashflowKind::OptionEmbeddedCashflow, 256.0),
          Flow(CashflowKind::other("Fee"), 512.0),
          Flow(CashflowKind::other("Interest "), 1024.0)},
         {{"2025-07-15", Currency::EUR, 15.0, 48.0, 1920.0}}},
        {"dates first, then code text",
         {Flow(CashflowKind::Redemption, 1.0, Currency::AUD, "2026-01-15"),
          Flow(CashflowKind::Redemption, 2.0, Currency::USD, "2025-07-15"),
          Flow(CashflowKind::Redemption, 3.0, Currency::CHF, "2025-07-15"),
          Flow(CashflowKind::Redemption, 4.0, Currency::USD, "2025-07-15")},
         {{"2025-07-15", Currency::CHF, 0.0, 3.0, 0.0},
          {"2025-07-15", Currency::USD, 0.0, 6.0, 0.0},
          {"2026-01-15", Currency::AUD, 0.0, 1.0, 0.0}}},
        {"compensated sums", 
         {Flow(CashflowKind::Redemption, 1e16), Flow(CashflowKind::Redemption, 1.0), Flow(CashflowKind::Redemption, -1e16)},
         {{"2025-07-15", Currency::EUR, 0.0, 1.0, 0.0}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = summarize_cashflows(table(r.flows));
        ASSERT_TRUE(got.ok());
        // The size is asserted first because the loop below indexes the result by the expected
        // rows.
        ASSERT_EQ(got->size(), r.rows.size());
        for (std::size_t i = 0; i < r.rows.size(); ++i) {
            const auto& g = (*got)[i];
            const auto& e = r.rows[i];
            EXPECT_EQ(g.payment_date, D(e.date)) << i;
            EXPECT_EQ(g.currency, e.currency) << i;
            EXPECT_EQ(g.interest, e.interest) << i;
            EXPECT_EQ(g.capital, e.capital) << i;
            EXPECT_EQ(g.other, e.other) << i;
            EXPECT_EQ(g.total(), e.interest + e.capital + e.other) << i;
        }
    }
    // Building the table accepts the NaN amount; it is the summing that has to refuse it.
    auto bad = summarize_cashflows(table({Flow(CashflowKind::Redemption, std::nan(""))}));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "Invalid value error: Nonfinite aggregation result");
}

}  // namespace portfolio_test
