/*
 * Tests how CashflowCompressor merges table rows that share an identity, and what it writes for
 * each group. Rows are accumulated table by table, which sums amounts and notionals;
 * into_cashflows_table then works out rates or spreads, drops terms that no longer hold and sorts
 * the groups. Errors can therefore come from either stage. Many tests run both through compress(),
 * while others keep the compressor to look at group counts, identities and hashes first.
 * Conversion is called on an rvalue and leaves the compressor empty. The gross and net aggregators
 * and the identity types are tested too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/cashflowaggregation.hpp"
#include "flows.hpp"

namespace cashflowaggregation_test {

using namespace marivel::core::cashflowaggregation;
using marivel::indices::marketindex::MarketIndex;
using marivel::instruments::rates::oisconventions::OvernightCouponConventions;
using marivel::testing::D;
using marivel::testing::Flow;
using marivel::testing::table;
using marivel::time::daycounter::DayCounter;
namespace t = marivel::testing;

namespace {

// One compressor takes all the tables, so rows can merge across the inner vectors. A failure is
// recorded and an empty table returned, which the callers' size checks then catch; ASSERT cannot
// be used in a function that returns a value.
CashflowsTable compress(const std::vector<std::vector<Flow>>& tables, bool net) {
    CashflowCompressor c;
    for (const auto& flows : tables) {
        // GoogleTest evaluates the streamed message only when the check fails, so error() is not
        // called on a good status.
        auto st = c.accumulate_cashflows(table(flows), net);
        EXPECT_TRUE(st.ok()) << st.error().to_string();
    }
    auto out = std::move(c).into_cashflows_table();
    EXPECT_TRUE(out.ok()) << out.error().to_string();
    return out.ok() ? std::move(out).value() : CashflowsTable();
}

// Changes the amount of a copy and nothing else, so any details keep their old notional and rate.
Flow with(Flow f, double amount) {
    f.amount = amount;
    return f;
}
Flow of_kind(Flow f, CashflowKind k) {
    f.kind = std::move(k);
    return f;
}

// An option-embedded coupon capped at `cap` over the half-year period.
Flow capped_coupon(double notional, double fixing, double spread, double cap) {
    Flow f = t::floating_coupon(notional, fixing, spread);
    f.kind = CashflowKind::OptionEmbeddedCoupon;
    // The cap limits the fixing alone and the spread is added outside it. With fixing 0.06, cap
    // 0.05 and spread 0.001, a notional of 100 pays 100 x 0.051 x 0.5 = 2.55. The payoff below
    // describes the same min.
    f.amount = notional * (std::min(fixing, cap) + spread) * 0.5;
    f.details->payoff = PayoffOps::min(PayoffOps::index(), PayoffOps::constant(cap));
    return f;
}

OvernightCouponConventions daily_spread() {
    OvernightCouponConventions c;
    // Coupons with this flag merge only when their spreads agree, whereas default conventions let
    // simple spreads blend.
    c.compound_spread_daily = true;
    return c;
}

Flow overnight_coupon(double notional, double fixing, double spread, OvernightCouponConventions c) {
    // The amount stays notional x (fixing + spread) x 0.5 whatever the conventions, so expected
    // sums can be worked out by hand.
    Flow f = t::floating_coupon(notional, fixing, spread);
    f.details->market_index = MarketIndex::ESTR;
    f.details->overnight_conventions = c;
    return f;
}

}  // namespace

TEST(CashflowCompressor, WorkedExampleGivesTheNotionalWeightedRate) {
    // 100 at 2% and 300 at 4% over half a year pay 1 and 6.
    CashflowsTable out = compress({{t::fixed_coupon(100.0, 0.02), t::fixed_coupon(300.0, 0.04)}}, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.amount()[0], 7.0);
    ASSERT_NE(out.coupon_details(0), nullptr);
    const CouponDetails& d = *out.coupon_details(0);
    EXPECT_EQ(d.notional, 400.0);
    // The group's rate is its summed amount over tau times its summed notional: 7 / (0.5 x 400) =
    // 0.035.
    EXPECT_DOUBLE_EQ(*d.rate, 0.035);
    // Only the rate definition is compared, so the notional and rate of 1 passed here play no
    // part.
    EXPECT_EQ(d.rate_definition, t::fixed_terms(1, 1).rate_definition);
    EXPECT_EQ(out.kind()[0], CashflowKind(CashflowKind::FixedRateCoupon));
    EXPECT_EQ(out.accrual_period()[0], 0.5);
}

// Each row of the table gives input flows and the rows expected back, with amounts that show which
// inputs were joined. Two equal flows in the input are two cashflows, not a duplicate to drop.
TEST(CashflowCompressor, MergeOrNot) {
    const Flow redemption(CashflowKind::Redemption, 100.0);
    const Flow disbursement(CashflowKind::Disbursement, -40.0);
    Flow bare_fixed = t::fixed_coupon(100.0, 0.02);
    bare_fixed.details.reset();
    Flow bare_floating = t::floating_coupon(100.0, 0.03, 0.0);
    bare_floating.details.reset();
    // Both coupons pay 100 x 0.01 x 0.5 = 0.5, so the sign bit of the fixing is the one thing that
    // can keep them apart.
    Flow fixing_plus_zero = t::floating_coupon(100.0, 0.0, 0.01);
    Flow fixing_minus_zero = t::floating_coupon(100.0, -0.0, 0.01);
    Flow other_leg = redemption;
    other_leg.leg = 1;
    Flow other_ccy = redemption;
    other_ccy.currency = Currency::USD;
    Flow capped = redemption;
    capped.caplet = 0.05;

    struct Row {
        const char* name;
        std::vector<Flow> flows;
        bool net;
        std::vector<double> amounts;  // output rows, in output order
        std::vector<CashflowKind> kinds;
    };
    // Without details, redemptions, constant amounts and interest still merge, but fixed,
    // floating, embedded and Other rows do not, netting or not for the fixed ones. Gross mode
    // splits by the sign bit of the amount, which is why 0.0 and -0.0 stay apart. Netting files
    // redemptions and disbursements under Capital: 100 and -30 give 70, 100 and -40 give 60.
    // Netted fixed coupons keep their kind, 1 and -3 giving -2. Simple spreads blend, as in 0.5 x
    // (3.1 + 9.6) = 6.35, while daily-compounded or option-embedded spreads must match.
    const Row rows[] = {
        {"redemptions of one sign, gross", {redemption, redemption}, false, {200.0}, {CashflowKind::Redemption}},
        {"redemptions of opposite signs, gross",
         {redemption, with(redemption, -30.0)}, false, {100.0, -30.0}, {CashflowKind::Redemption, CashflowKind::Redemption}},
        {"redemptions of opposite signs, net", {redemption, with(redemption, -30.0)}, true, {70.0}, {CashflowKind::Capital}},
        {"redemption and disbursement, gross",
         {redemption, with(disbursement, 40.0)}, false, {100.0, 40.0}, {CashflowKind::Redemption, CashflowKind::Disbursement}},
        {"redemption and disbursement, net", {redemption, disbursement}, true, {60.0}, {CashflowKind::Capital}},
        {"negative zero counts as paying, gross",
         {with(redemption, 0.0), with(redemption, -0.0)}, false, {0.0, 0.0}, {CashflowKind::Redemption, CashflowKind::Redemption}},
        {"fixed rows without details never merge", {bare_fixed, bare_fixed}, false, {1.0, 1.0},
         {CashflowKind::FixedRateCoupon, CashflowKind::FixedRateCoupon}},
        {"fixed rows without details never merge, net", {bare_fixed, bare_fixed}, true, {1.0, 1.0},
         {CashflowKind::FixedRateCoupon, CashflowKind::FixedRateCoupon}},
        {"floating rows without details never merge", {bare_floating, bare_floating}, false, {1.5, 1.5},
         {CashflowKind::FloatingRateCoupon, CashflowKind::FloatingRateCoupon}},
        {"other kinds without details never merge",
         {of_kind(redemption, CashflowKind::other("Fee")), of_kind(redemption, CashflowKind::other("Fee"))}, false,
         {100.0, 100.0}, {CashflowKind::other("Fee"), CashflowKind::other("Fee")}},
        {"embedded cashflows without details never merge",
         {of_kind(redemption, CashflowKind::OptionEmbeddedCashflow), of_kind(redemption, CashflowKind::OptionEmbeddedCashflow)},
         false, {100.0, 100.0}, {CashflowKind::OptionEmbeddedCashflow, CashflowKind::OptionEmbeddedCashflow}},
        {"constant amounts merge", {of_kind(redemption, CashflowKind::ConstantAmount), of_kind(redemption, CashflowKind::ConstantAmount)},
         false, {200.0}, {CashflowKind::ConstantAmount}},
        {"interest rows merge", {of_kind(redemption, CashflowKind::Interest), of_kind(redemption, CashflowKind::Interest)},
         false, {200.0}, {CashflowKind::Interest}},
        {"fixed coupons of different rates", {t::fixed_coupon(100.0, 0.02), t::fixed_coupon(100.0, 0.03)}, false,
         {2.5}, {CashflowKind::FixedRateCoupon}},
        {"floating coupons of different simple spreads",
         {t::floating_coupon(100.0, 0.03, 0.001), t::floating_coupon(300.0, 0.03, 0.002)}, false,
         {0.5 * (100.0 * 0.031 + 300.0 * 0.032)}, {CashflowKind::FloatingRateCoupon}},
        {"daily-compounded spreads that differ",
         {overnight_coupon(100.0, 0.03, 0.001, daily_spread()), overnight_coupon(100.0, 0.03, 0.002, daily_spread())},
         false, {1.55, 1.6}, {CashflowKind::FloatingRateCoupon, CashflowKind::FloatingRateCoupon}},
        {"daily-compounded spreads that agree",
         {overnight_coupon(100.0, 0.03, 0.001, daily_spread()), overnight_coupon(300.0, 0.03, 0.001, daily_spread())},
         false, {0.5 * 400.0 * 0.031}, {CashflowKind::FloatingRateCoupon}},
        {"overnight coupons with simple spreads", 
         {overnight_coupon(100.0, 0.03, 0.001, {}), overnight_coupon(100.0, 0.03, 0.003, {})},
         false, {3.2}, {CashflowKind::FloatingRateCoupon}},
        {"fixings 0.0 and -0.0", {fixing_plus_zero, fixing_minus_zero}, false, {0.5, 0.5},
         {CashflowKind::FloatingRateCoupon, CashflowKind::FloatingRateCoupon}},
        {"coupons of opposite sides, gross", {t::fixed_coupon(100.0, 0.02), t::fixed_coupon(-300.0, 0.02)}, false,
         {1.0, -3.0}, {CashflowKind::FixedRateCoupon, CashflowKind::FixedRateCoupon}},
        {"coupons of opposite sides, net", {t::fixed_coupon(100.0, 0.02), t::fixed_coupon(-300.0, 0.02)}, true,
         {-2.0}, {CashflowKind::FixedRateCoupon}},
        {"legs apart", {redemption, other_leg}, false, {100.0, 100.0}, {CashflowKind::Redemption, CashflowKind::Redemption}},
        {"currencies apart", {redemption, other_ccy}, false, {100.0, 100.0}, {CashflowKind::Redemption, CashflowKind::Redemption}},
        {"strikes apart", {redemption, capped}, false, {100.0, 100.0}, {CashflowKind::Redemption, CashflowKind::Redemption}},
        {"option-embedded coupons of one payoff",
         {capped_coupon(100.0, 0.03, 0.001, 0.05), capped_coupon(300.0, 0.03, 0.001, 0.05)}, false,
         {0.5 * 400.0 * 0.031}, {CashflowKind::OptionEmbeddedCoupon}},
        {"option-embedded coupons of other caps",
         {capped_coupon(100.0, 0.03, 0.001, 0.05), capped_coupon(100.0, 0.03, 0.001, 0.04)}, false,
         {1.55, 1.55}, {CashflowKind::OptionEmbeddedCoupon, CashflowKind::OptionEmbeddedCoupon}},
        {"option-embedded coupons capped at 0.0 and -0.0",
         {capped_coupon(100.0, 0.03, 0.001, 0.0), capped_coupon(100.0, 0.03, 0.001, -0.0)}, false,
         {0.05, 0.05}, {CashflowKind::OptionEmbeddedCoupon, CashflowKind::OptionEmbeddedCoupon}},
        {"option-embedded coupons of other spreads keep them apart",
         {capped_coupon(100.0, 0.03, 0.001, 0.05), capped_coupon(100.0, 0.03, 0.002, 0.05)}, false,
         {1.55, 1.6}, {CashflowKind::OptionEmbeddedCoupon, CashflowKind::OptionEmbeddedCoupon}},
        {"a detailed and a bare coupon", {t::fixed_coupon(100.0, 0.02), bare_fixed}, false, {1.0, 1.0},
         {CashflowKind::FixedRateCoupon, CashflowKind::FixedRateCoupon}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        CashflowsTable out = compress({r.flows}, r.net);
        // The size has to match before indexing. A failed ASSERT leaves the whole test, so the
        // rows after it are not tried.
        ASSERT_EQ(out.size(), r.amounts.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_DOUBLE_EQ(out.amount()[i], r.amounts[i]) << i;
            // EXPECT_DOUBLE_EQ takes 0.0 and -0.0 as equal, so the sign needs its own check.
            EXPECT_EQ(std::signbit(out.amount()[i]), std::signbit(r.amounts[i])) << i;
            EXPECT_EQ(out.kind()[i], r.kinds[i]) << i;
        }
    }
}

TEST(CashflowCompressor, EquivalentSpreadsAndKeptTerms) {
    // An option-embedded group keeps its payoff and spread.
    CashflowsTable capped = compress({{capped_coupon(100.0, 0.06, 0.001, 0.05)}, {capped_coupon(100.0, 0.06, 0.001, 0.05)}}, false);
    ASSERT_EQ(capped.size(), 1u);
    EXPECT_EQ(capped.coupon_details(0)->payoff, PayoffOps::min(PayoffOps::index(), PayoffOps::constant(0.05)));
    // The fixing of 0.06 lies above the cap, so the spread cannot be worked back from the amount:
    // 5.1 / (0.5 x 200) - 0.06 would give -0.009. The group has to carry the original 0.001, and
    // equal spreads are part of what lets the rows merge.
    EXPECT_EQ(capped.coupon_details(0)->spread, 0.001);
    EXPECT_EQ(capped.coupon_details(0)->notional, 200.0);


    // 100 at 3% + 10bp and 300 at 3% + 20bp: equivalent spread 17.5bp over the shared fixing.
    CashflowsTable out = compress({{t::floating_coupon(100.0, 0.03, 0.001)}, {t::floating_coupon(300.0, 0.03, 0.002)}}, false);
    ASSERT_EQ(out.size(), 1u);
    const CouponDetails& d = *out.coupon_details(0);
    EXPECT_EQ(d.notional, 400.0);
    // The amounts 1.55 and 4.8 sum to 6.35, and 6.35 / (0.5 x 400) = 0.03175; taking off the
    // fixing of 0.03 leaves 0.00175. The subtraction rounds, hence a tolerance instead of exact
    // equality.
    EXPECT_NEAR(*d.spread, 0.00175, 1e-15);
    EXPECT_EQ(out.fixing()[0], 0.03);
    EXPECT_EQ(d.market_index, MarketIndex(MarketIndex::EURIBOR6m));
    EXPECT_FALSE(d.rate.has_value());

    // Daily-compounded spreads keep theirs.
    out = compress({{overnight_coupon(100.0, 0.03, 0.001, daily_spread()), overnight_coupon(300.0, 0.03, 0.001, daily_spread())}},
                   false);
    ASSERT_EQ(out.size(), 1u);
    // Exact equality holds because this spread is carried over from the rows and not derived from
    // the summed amount.
    EXPECT_EQ(out.coupon_details(0)->spread, 0.001);
    EXPECT_EQ(out.coupon_details(0)->overnight_conventions, daily_spread());
    EXPECT_EQ(out.coupon_details(0)->market_index, MarketIndex(MarketIndex::ESTR));
}

// With a notional sum of zero there is nothing to divide the interest by, so the group keeps its
// amount and gives up its coupon details. That is an ordinary result and not an error.
TEST(CashflowCompressor, ZeroNotionalSumDropsTheDetails) {
    struct Row {
        const char* name;
        std::vector<Flow> flows;
        bool net;
        double amount;
    };
    Flow zero = t::fixed_coupon(0.0, 0.02);
    zero.amount = 0.25;  // an amount without notional, e.g. a stub
    Flow zero_redemption(CashflowKind::Redemption, 5.0);
    // A redemption has no rate or spread to work out, yet its details go as well when their
    // notional is zero.
    zero_redemption.details = t::coupon_terms(0.0);
    // In the last row the notionals 100 and -100 cancel but the rates differ, so 1 - 1.5 = -0.5 is
    // still paid.
    const Row rows[] = {
        {"zero notionals", {zero, zero}, false, 0.5},
        {"zero notional on a kind that is not recomputed", {zero_redemption}, false, 5.0},
        {"opposite notionals under netting", {t::fixed_coupon(100.0, 0.02), t::fixed_coupon(-100.0, 0.03)}, true, -0.5},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        CashflowsTable out = compress({r.flows}, r.net);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_DOUBLE_EQ(out.amount()[0], r.amount);
        EXPECT_EQ(out.coupon_details(0), nullptr);
    }
}

// Every case runs in gross mode and names the stage that must report the error. Accumulating
// rejects non-finite values and overflowing sums; conversion rejects terms from which no rate or
// spread can be derived.
TEST(CashflowCompressor, Failures) {
    Flow tau_zero = t::fixed_coupon(100.0, 0.02);
    tau_zero.details->accrual_end = tau_zero.details->accrual_start;
    Flow tau_negative = t::fixed_coupon(100.0, 0.02);
    // The end falls half a year before the start, so tau is -0.5.
    tau_negative.details->accrual_end = D("2024-07-15");
    Flow no_fixing = t::floating_coupon(100.0, 0.03, 0.001);
    no_fixing.fixing.reset();
    Flow infinite_fixing = t::floating_coupon(100.0, 0.03, 0.001);
    infinite_fixing.fixing = std::numeric_limits<double>::infinity();
    // The amount is set to an ordinary 1 below so that accumulating succeeds; only tau x notional,
    // 2 x DBL_MAX, overflows when the rate is worked out.
    Flow interest_overflow = t::fixed_coupon(DBL_MAX, 0.02);
    interest_overflow.amount = 1.0;
    interest_overflow.details->accrual_end = D("2027-01-15");  // tau 2
    Flow huge(CashflowKind::Redemption, DBL_MAX);
    // Doubles next to DBL_MAX are 2^971 apart, so adding 0.75 x 2^970, less than half a step,
    // rounds back to DBL_MAX. The running sum therefore stays finite through both nudges. Their
    // lost parts add up to 1.5 x 2^970, more than half a step, and adding that to the sum
    // overflows. A plain sum would not notice.
    Flow nudge(CashflowKind::Redemption, 0.75 * std::ldexp(1.0, 970));
    Flow nan_amount(CashflowKind::Redemption, std::nan(""));
    Flow infinite_notional = t::fixed_coupon(100.0, 0.02);
    infinite_notional.details->notional = std::numeric_limits<double>::infinity();
    // Two of these make the running sum infinite at the second row, a different error from the
    // overflow that shows only once the compensation is added.
    Flow huge_fee(CashflowKind::ConstantAmount, DBL_MAX);

    struct Row {
        const char* name;
        std::vector<Flow> flows;
        const char* code;
        const char* text;
        bool on_output;  // fails in into_cashflows_table rather than while accumulating
    };
    const Row rows[] = {
        {"non-finite amount", {nan_amount}, "invalid_value", "Invalid value error: Nonfinite aggregation result", false},
        {"non-finite notional", {infinite_notional}, "invalid_value", "Invalid value error: Nonfinite aggregation result", false},
        {"sum becomes infinite", {huge_fee, huge_fee}, "invalid_value", "Invalid value error: Nonfinite aggregation result", false},
        {"sum plus compensation overflows", {huge, nudge, nudge}, "invalid_value", "Invalid value error: Aggregation overflow", false},
        {"tau zero", {tau_zero}, "invalid_value", "Invalid value error: Invalid equivalent coupon accrual or interest", true},
        {"tau negative", {tau_negative}, "invalid_value", "Invalid value error: Invalid equivalent coupon accrual or interest", true},
        {"tau x N not finite", {interest_overflow}, "invalid_value",
         "Invalid value error: Invalid equivalent coupon accrual or interest", true},
        {"floating coupon without fixing", {no_fixing}, "missing_value", "Value not set error: Floating coupon fixing", true},
        {"spread not finite", {infinite_fixing}, "invalid_value", "Invalid value error: Nonfinite equivalent coupon spread", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        CashflowCompressor c;
        auto st = c.accumulate_cashflows(table(r.flows), false);
        // Errors of the first stage end the case here, since there is nothing to convert.
        if (!r.on_output) {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().kind().code, r.code);
            EXPECT_EQ(st.error().to_string(), r.text);
            continue;
        }
        // For the remaining cases accumulating has to succeed, otherwise the error would be coming
        // from the wrong stage.
        ASSERT_TRUE(st.ok()) << st.error().to_string();
        auto out = std::move(c).into_cashflows_table();
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().kind().code, r.code);
        EXPECT_EQ(out.error().to_string(), r.text);
    }
}

TEST(CashflowCompressor, OutputOrder) {
    // Flows made here have no details, so the fixed coupons and Other kinds stay one group per row
    // while redemptions can merge.
    auto row = [](const char* date, Currency ccy, CashflowKind kind, std::uint64_t leg, double amount) {
        Flow f(std::move(kind), amount, ccy, date);
        f.leg = leg;
        return f;
    };
    // Given out of order; the amount names the expected position.
    std::vector<Flow> flows = {
        row("2026-01-15", Currency::EUR, CashflowKind::Redemption, 0, 9),
        row("2025-07-15", Currency::USD, CashflowKind::Redemption, 0, 7),
        row("2025-07-15", Currency::EUR, CashflowKind::other("FeeRebate"), 0, 6),
        row("2025-07-15", Currency::EUR, CashflowKind::other("Fee"), 1, 5),
        row("2025-07-15", Currency::EUR, CashflowKind::Redemption, 2, 3.5),
        row("2025-07-15", Currency::EUR, CashflowKind::Redemption, 0, 2),
        row("2025-07-15", Currency::EUR, CashflowKind::Redemption, 0, 2),  // merges with the row above
        row("2025-07-15", Currency::CHF, CashflowKind::Redemption, 5, 0),
        row("2025-07-15", Currency::USD, CashflowKind::FixedRateCoupon, 0, 8),
        row("2025-07-15", Currency::EUR, CashflowKind::FixedRateCoupon, 3, 1),
        row("2025-07-15", Currency::EUR, CashflowKind::FixedRateCoupon, 3, 1.5),  // exact tie: appearance order
        row("2025-07-15", Currency::EUR, CashflowKind::Redemption, 2, 3),         // other sign: its own group
    };
    // The negative sign puts this redemption on the other side from the 3.5 of the same leg. The
    // two tie on date, currency, kind and leg, so the later one comes second.
    flows[11].amount = -3;
    CashflowsTable out = compress({flows}, false);
    // Keys rank as date, currency text, kind, leg, then first appearance. Kind outranks leg: the
    // coupons on leg 3 precede the redemption on leg 0, and Fee on leg 1 precedes FeeRebate on leg
    // 0. The twelve rows give eleven because the two redemptions of 2 become 4.
    const std::vector<double> expected = {0, 1, 1.5, 2 + 2, 3.5, -3, 5, 6, 8, 7, 9};
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(out.amount()[i], expected[i]) << i;
    // USD's enum value comes first, but the order goes by code text: CHF, EUR, USD.
    EXPECT_EQ(out.currency()[0], Currency::CHF);
    // One CHF row and seven EUR rows come first, so index 8 is the first USD row.
    EXPECT_EQ(out.currency()[8], Currency::USD);
    EXPECT_EQ(out.leg_index()[3], 0u);
    EXPECT_EQ(out.leg_index()[4], 2u);
}

TEST(CashflowCompressor, EmptyInputsAndSeveralTables) {
    CashflowCompressor c;
    // A table without rows is accepted and leaves the counters alone, and converting afterwards
    // gives an empty table instead of an error.
    EXPECT_TRUE(c.accumulate_cashflows(CashflowsTable(), false).ok());
    EXPECT_EQ(c.rows_seen(), 0u);
    auto empty = CashflowCompressor().into_cashflows_table();
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    auto after_empty = std::move(c).into_cashflows_table();
    ASSERT_TRUE(after_empty.ok());
    EXPECT_TRUE(after_empty->empty());

    // Rows merge across tables; bare coupons stay apart across tables too.
    Flow bare = t::fixed_coupon(100.0, 0.02);
    bare.details.reset();
    CashflowCompressor d;
    ASSERT_TRUE(d.accumulate_cashflows(table({t::fixed_coupon(100.0, 0.02), bare}), false).ok());
    ASSERT_TRUE(d.accumulate_cashflows(table({t::fixed_coupon(300.0, 0.04), bare}), false).ok());
    // rows_seen counts input rows, merged or not. The four rows end as three groups: the detailed
    // coupons join to 1 + 6 = 7, and the two bare ones stay single.
    EXPECT_EQ(d.rows_seen(), 4u);
    auto out = std::move(d).into_cashflows_table();
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->size(), 3u);
    // All three groups tie on the sort keys, so the group that appeared first, the merged one,
    // comes first.
    EXPECT_EQ(out->amount()[0], 7.0);
    EXPECT_EQ(out->coupon_details(0)->notional, 400.0);
}

// The standard library leaves many moved-from objects in an unspecified state; this class is held
// to more, namely that the source is empty and can be used again. A group left behind would show
// up as an amount of 3 or as a second row.
TEST(CashflowCompressor, AMovedFromCompressorStartsEmpty) {
    CashflowCompressor a;
    ASSERT_TRUE(a.accumulate_cashflows(table({Flow(CashflowKind::Redemption, 1.0)}), false).ok());
    CashflowCompressor b = std::move(a);
    ASSERT_TRUE(a.accumulate_cashflows(table({Flow(CashflowKind::Redemption, 2.0)}), false).ok());  // NOLINT(use-after-move)
    auto out = std::move(a).into_cashflows_table();
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(out->amount()[0], 2.0);
    EXPECT_EQ(b.group_count(), 1u);
}

TEST(CashflowCompressor, StartsEmptyAfterHandingOverItsTable) {
    const std::vector<Flow> first = {t::fixed_coupon(100.0, 0.02), t::fixed_coupon(300.0, 0.04)};
    // The second batch differs from the first in kind and size, so terms or groups left over from
    // the first run would show in the comparison with a fresh compressor.
    const std::vector<Flow> second = {t::floating_coupon(200.0, 0.03, 0.001), t::fixed_coupon(50.0, 0.02)};
    CashflowCompressor c;
    ASSERT_TRUE(c.accumulate_cashflows(table(first), false).ok());
    auto out = std::move(c).into_cashflows_table();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(c.group_count(), 0u);  // NOLINT(use-after-move)
    EXPECT_EQ(c.rows_seen(), 0u);
    // Used again, it gives what a fresh compressor gives, and the first table keeps its own terms.
    ASSERT_TRUE(c.accumulate_cashflows(table(second), false).ok());
    auto again = std::move(c).into_cashflows_table();
    ASSERT_TRUE(again.ok());
    const CashflowsTable fresh = compress({second}, false);
    ASSERT_EQ(again->size(), fresh.size());
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        EXPECT_EQ(again->amount()[i], fresh.amount()[i]) << i;
        // Details are returned by pointer and null means none, so this check has to come before
        // the dereference.
        ASSERT_NE(again->coupon_details(i), nullptr) << i;
        EXPECT_EQ(*again->coupon_details(i), *fresh.coupon_details(i)) << i;
    }
    ASSERT_EQ(out->size(), 1u);
    // Reusing the compressor must not write into details already handed over, so the first table
    // is read again after the second run.
    EXPECT_EQ(out->coupon_details(0)->notional, 400.0);
    EXPECT_EQ(out->coupon_details(0)->accrual_start, D("2025-01-15"));
}

TEST(CashflowCompressor, ManyGroupsOutOfOrderEachGetTheirOwnTerms) {
    // Thousands of coupons of one date with distinct accrual starts, kinds interleaved so the groups are sorted;
    // every third pair of rows cancels out and loses its terms. Netting merges the pairs whatever their signs.
    constexpr int kPairs = 1500;
    std::vector<Flow> flows;
    for (int i = 0; i < kPairs; ++i) {
        // Alternating kinds make the order of appearance differ from the output order, so
        // conversion has to move groups and their terms together.
        const bool capped = i % 2 != 0;
        // The caps all lie above the fixing of 0.03, so they change the payoff and thus the
        // identity but not the amount.
        Flow f = capped ? capped_coupon(1000.0 + i, 0.03, 0.001, 0.05 + 1e-6 * i)
                        : overnight_coupon(1000.0 + i, 0.03, 0.001, daily_spread());
        // A start date of its own keeps each pair from merging with the others. From i = 561 on,
        // the start is no longer before the accrual end. That passes because both kinds used here
        // carry their spread over; a coupon whose rate is derived from tau would fail.
        f.details->accrual_start = D("2024-01-01").add_days(i);
        Flow g = f;
        // The second flow of these pairs reverses both notional and amount. Under netting the sign
        // is not part of the identity, so the two still meet in one group and sum to zero.
        if (i % 3 == 0) {
            g.details->notional = -f.details->notional;
            g.amount = -f.amount;
        }
        flows.push_back(f);
        flows.push_back(g);
    }
    const CashflowsTable out = compress({flows}, true);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(kPairs));
    // Uncapped coupons first, each kind in order of appearance.
    std::vector<int> expected;
    // Even i are floating coupons, which sort before the option-embedded ones at odd i. The groups
    // within a kind tie on the sort keys and so keep their order of appearance.
    for (int i = 0; i < kPairs; i += 2) expected.push_back(i);
    for (int i = 1; i < kPairs; i += 2) expected.push_back(i);
    for (std::size_t r = 0; r < out.size(); ++r) {
        const int i = expected[r];
        // Each pair takes two neighbouring places, so pair i starts at 2 x i.
        const Flow& f = flows[2 * static_cast<std::size_t>(i)];
        SCOPED_TRACE(i);
        ASSERT_EQ(out.kind()[r], f.kind);
        if (i % 3 == 0) {
            EXPECT_EQ(out.amount()[r], 0.0);
            EXPECT_EQ(out.coupon_details(r), nullptr);
            continue;
        }
        ASSERT_NE(out.coupon_details(r), nullptr);
        CouponDetails want = *f.details;
        // Only the notional may change in a merged pair. Doubling a double is exact here, so the
        // details and the amount can be compared without a tolerance.
        want.notional = 2.0 * f.details->notional;
        EXPECT_EQ(*out.coupon_details(r), want);
        EXPECT_EQ(out.amount()[r], 2.0 * f.amount);
    }
}

// The same two rows go through both classes, which fix the netting choice that CashflowCompressor
// takes as an argument. Gross gives two rows; net gives 100 - 60 = 40 as Capital.
TEST(CashflowAggregators, GrossKeepsSidesNetMergesThem) {
    const std::vector<Flow> flows = {Flow(CashflowKind::Redemption, 100.0),
                                     Flow(CashflowKind::Disbursement, -60.0)};
    GrossCashflowAggregator gross;
    ASSERT_TRUE(gross.accumulate_cashflows(table(flows)).ok());
    auto g = std::move(gross).into_cashflows_table();
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->size(), 2u);
    NetCashflowAggregator net;
    ASSERT_TRUE(net.accumulate_cashflows(table(flows)).ok());
    auto n = std::move(net).into_cashflows_table();
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(n->size(), 1u);
    EXPECT_EQ(n->amount()[0], 40.0);
    EXPECT_EQ(n->kind()[0], CashflowKind(CashflowKind::Capital));
}

// A field left out of equality would merge rows that differ, and one left out of the hash would
// crowd different rows together. The base fills nearly every optional field, so that a change can
// alter a value or remove it.
TEST(CashflowIdentity, EveryFieldTakesPartInEqualityAndHash) {
    // The two flags say whether the rate and the spread belong to the identity. With both on, the
    // spread is stored, while the rate stays unset because these terms have none.
    CouponIdentity coupon = CouponIdentity::of(t::floating_terms(100.0, 0.001), true, true);
    coupon.forward_index = MarketIndex::EURIBOR3m;
    coupon.rate_definition = t::fixed_terms(1, 1).rate_definition;
    coupon.overnight_conventions = OvernightCouponConventions{};
    coupon.payoff = PayoffOps::max(PayoffOps::index(), PayoffOps::constant(0.0));
    CashflowIdentity base;
    base.payment_date = D("2025-07-15");
    base.currency = Currency::EUR;
    base.kind = CashflowKind::other("Fee");
    base.leg_index = 1;
    base.side = false;
    base.coupon = coupon;
    // Numbers are held as 64-bit patterns and not as doubles, so small integers serve as distinct
    // values. A fixing of 0 is the pattern of 0.0, and the changes below must tell it from both
    // -0.0 and no fixing.
    base.fixing = 0;
    base.accrual_period = 1;
    base.caplet_strike = 2;
    base.floorlet_strike = 3;
    base.row_serial = 4;

    using Change = void (*)(CashflowIdentity&);
    struct Row {
        const char* name;
        Change change;
    };
    // Each lambda makes one change. Some aim at near misses: an Other index spelled like the named
    // one, a payoff constant that changes only its sign, or a caplet strike that takes the
    // floorlet's value.
    const Row rows[] = {
        {"payment date", [](CashflowIdentity& i) { i.payment_date = D("2025-07-16"); }},
        {"currency", [](CashflowIdentity& i) { i.currency = Currency::USD; }},
        {"kind case", [](CashflowIdentity& i) { i.kind = CashflowKind::Interest; }},
        {"kind text", [](CashflowIdentity& i) { i.kind = CashflowKind::other("Fee2"); }},
        {"leg", [](CashflowIdentity& i) { i.leg_index = 2; }},
        {"side", [](CashflowIdentity& i) { i.side = true; }},
        {"no side", [](CashflowIdentity& i) { i.side.reset(); }},
        {"no coupon", [](CashflowIdentity& i) { i.coupon.reset(); }},
        {"fixing", [](CashflowIdentity& i) { i.fixing = std::bit_cast<std::uint64_t>(-0.0); }},
        {"no fixing", [](CashflowIdentity& i) { i.fixing.reset(); }},
        {"accrual", [](CashflowIdentity& i) { i.accrual_period = 5; }},
        {"caplet", [](CashflowIdentity& i) { i.caplet_strike = 3; }},
        {"floorlet", [](CashflowIdentity& i) { i.floorlet_strike = 2; }},
        {"strikes swapped to absent", [](CashflowIdentity& i) { i.caplet_strike.reset(); }},
        {"row serial", [](CashflowIdentity& i) { i.row_serial = 5; }},
        {"accrual start", [](CashflowIdentity& i) { i.coupon->accrual_start = D("2025-01-16"); }},
        {"accrual end", [](CashflowIdentity& i) { i.coupon->accrual_end = D("2025-07-16"); }},
        {"market index", [](CashflowIdentity& i) { i.coupon->market_index = MarketIndex::EURIBOR3m; }},
        {"market index text", [](CashflowIdentity& i) { i.coupon->market_index = MarketIndex::other("X"); }},
        {"forward index", [](CashflowIdentity& i) { i.coupon->forward_index.reset(); }},
        {"day counter", [](CashflowIdentity& i) { i.coupon->day_counter = DayCounter::Actual365; }},
        {"rate definition", [](CashflowIdentity& i) { i.coupon->rate_definition->frequency = marivel::time::enums::Frequency::Quarterly; }},
        {"rate definition day counter", [](CashflowIdentity& i) { i.coupon->rate_definition->day_counter = DayCounter::Actual365; }},
        {"no rate definition", [](CashflowIdentity& i) { i.coupon->rate_definition.reset(); }},
        {"forward index text", [](CashflowIdentity& i) { i.coupon->forward_index = MarketIndex::other("EURIBOR3m"); }},
        {"rate definition compounding",
         [](CashflowIdentity& i) { i.coupon->rate_definition->compounding = marivel::rates::compounding::Compounding::Continuous; }},
        {"averaging", [](CashflowIdentity& i) { i.coupon->overnight_conventions->averaging = marivel::instruments::rates::oisconventions::OvernightAveraging::Simple; }},
        {"lookback", [](CashflowIdentity& i) { i.coupon->overnight_conventions->lookback_days = 2; }},
        {"lockout", [](CashflowIdentity& i) { i.coupon->overnight_conventions->lockout_days = 2; }},
        {"observation shift", [](CashflowIdentity& i) { i.coupon->overnight_conventions->observation_shift = true; }},
        {"daily spread", [](CashflowIdentity& i) { i.coupon->overnight_conventions->compound_spread_daily = true; }},
        {"no conventions", [](CashflowIdentity& i) { i.coupon->overnight_conventions.reset(); }},
        {"rate", [](CashflowIdentity& i) { i.coupon->rate = 1; }},
        {"spread bits", [](CashflowIdentity& i) { i.coupon->spread = std::bit_cast<std::uint64_t>(-0.001); }},
        {"no spread", [](CashflowIdentity& i) { i.coupon->spread.reset(); }},
        {"payoff", [](CashflowIdentity& i) { i.coupon->payoff = PayoffOps::min(PayoffOps::index(), PayoffOps::constant(0.05)); }},
        {"payoff constant sign", [](CashflowIdentity& i) { i.coupon->payoff = PayoffOps::max(PayoffOps::index(), PayoffOps::constant(-0.0)); }},
        {"no payoff", [](CashflowIdentity& i) { i.coupon->payoff.reset(); }},
    };
    const std::size_t h = std::hash<CashflowIdentity>{}(base);
    CashflowIdentity copy = base;
    EXPECT_EQ(copy, base);
    EXPECT_EQ(std::hash<CashflowIdentity>{}(copy), h);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Starting again from the base keeps changes from piling up, so a failure points at one
        // field.
        CashflowIdentity changed = base;
        r.change(changed);
        EXPECT_NE(changed, base);
        // Different identities may share a hash in principle. For these fixed values they must
        // not, which shows that the changed field is mixed in.
        EXPECT_NE(std::hash<CashflowIdentity>{}(changed), h);
    }
    // Index data: the order of a collateral pair.
    CashflowIdentity eur_usd = base, usd_eur = base;
    eur_usd.coupon->market_index = MarketIndex::collateral(Currency::EUR, Currency::USD);
    usd_eur.coupon->market_index = MarketIndex::collateral(Currency::USD, Currency::EUR);
    // Both pairs hold the same two currencies, so a comparison or hash that ignored their order
    // would take them as equal.
    EXPECT_NE(eur_usd, usd_eur);
    EXPECT_NE(std::hash<CashflowIdentity>{}(eur_usd), std::hash<CashflowIdentity>{}(usd_eur));
}

TEST(CashflowCompressor, CouponsOfOneDateCurrencyAndKindWithOtherTermsStayApart) {
    // Only the coupon terms differ between these rows.
    std::vector<Flow> flows;
    for (int i = 0; i < 64; ++i) {
        Flow f = t::floating_coupon(100.0, 0.03, 0.001);
        // The remainder picks one of eight index names, and the three tests below read the next
        // three binary digits of i. Together they give 8 x 2 x 2 x 2 = 64 different sets of terms.
        f.details->market_index = MarketIndex::other("IDX" + std::to_string(i % 8));
        if (i / 8 % 2) f.details->forward_index = MarketIndex::EURIBOR3m;
        if (i / 16 % 2) f.details->day_counter = DayCounter::Actual360;
        // Default conventions count as present, so they must not match a coupon that has none.
        if (i / 32 % 2) f.details->overnight_conventions = OvernightCouponConventions{};
        flows.push_back(f);
    }
    flows.push_back(flows[5]);  // the one repeat merges
    CashflowCompressor c;
    ASSERT_TRUE(c.accumulate_cashflows(table(flows), false).ok());
    EXPECT_EQ(c.group_count(), 64u);
    // Groups are numbered by first appearance, so the repeat of row 5 lands in group 5 and doubles
    // its notional to 200.
    EXPECT_EQ(c.group_notional(5).total(), 200.0);
}

// Rebuilds the expected identities by hand and compares them with the groups the compressor made,
// so that every field a row fills is pinned down, including those left unset.
TEST(CashflowCompressor, GroupIdentitiesHoldTheRowKeys) {
    Flow fee(CashflowKind::other("Fee"), -2.0, Currency::USD, "2025-07-16");
    fee.caplet = 0.05;
    fee.leg = 3;
    CashflowCompressor c;
    ASSERT_TRUE(c.accumulate_cashflows(table({t::fixed_coupon(100.0, 0.02), t::floating_coupon(-50.0, 0.03, 0.001), fee}), false).ok());
    ASSERT_EQ(c.group_count(), 3u);

    CashflowIdentity fixed;
    fixed.payment_date = D("2025-07-15");
    fixed.currency = Currency::EUR;
    fixed.kind = CashflowKind::FixedRateCoupon;
    // The side is true for a negative amount, as the floating coupon and the fee below show, and
    // false for this positive one.
    fixed.side = false;
    // Leaving the rate out is what lets fixed coupons of different rates share a group; a combined
    // rate is derived on conversion.
    fixed.coupon = CouponIdentity::of(t::fixed_terms(100.0, 0.02), false, true);  // the rate is recomputed
    // Numeric keys go in as bit patterns, which is why the 0.5 is cast instead of assigned.
    fixed.accrual_period = std::bit_cast<std::uint64_t>(0.5);
    EXPECT_FALSE(fixed.coupon->rate.has_value());
    EXPECT_EQ(c.group_identity(0), fixed);

    CashflowIdentity floating = fixed;
    floating.kind = CashflowKind::FloatingRateCoupon;
    floating.side = true;
    floating.coupon = CouponIdentity::of(t::floating_terms(-50.0, 0.001), true, false);  // the spread is recomputed
    floating.fixing = std::bit_cast<std::uint64_t>(0.03);
    EXPECT_EQ(c.group_identity(1), floating);

    CashflowIdentity other;
    other.payment_date = D("2025-07-16");
    other.currency = Currency::USD;
    other.kind = CashflowKind::other("Fee");
    other.leg_index = 3;
    other.side = true;
    other.accrual_period = 0;
    other.caplet_strike = std::bit_cast<std::uint64_t>(0.05);
    // Serials count rows from 1, so the third row gets 3. The serial makes the identity unique and
    // so keeps the row from merging.
    other.row_serial = 3;  // an Other kind without details never merges
    EXPECT_EQ(c.group_identity(2), other);
    EXPECT_EQ(c.group_amount(2).total(), -2.0);

    // Rows are filed under the hash of the identity they make, every field of it included.
    CashflowCompressor varied;
    std::vector<Flow> flows = {capped_coupon(100.0, 0.03, 0.001, 0.05), overnight_coupon(100.0, 0.03, 0.001, daily_spread()), fee};
    flows[0].details->forward_index = MarketIndex::other("PROJ");
    flows[0].details->rate_definition = t::fixed_terms(1, 1).rate_definition;
    flows[0].floorlet = 0.0;
    ASSERT_TRUE(varied.accumulate_cashflows(table(flows), false).ok());
    ASSERT_TRUE(varied.accumulate_cashflows(table(flows), true).ok());
    // The same three rows entered gross and then net give six groups. A gross identity carries a
    // side and a net one does not, and the fee gets a new serial each time.
    ASSERT_EQ(varied.group_count(), 6u);
    for (std::size_t i = 0; i < varied.group_count(); ++i)
        EXPECT_EQ(varied.group_hash(i), std::hash<CashflowIdentity>{}(varied.group_identity(i))) << i;
}

TEST(CashflowCompressor, LargeOutputOrderMatchesAStableSortOfTheRows) {
    // Rows that never merge (coupons and other kinds without details), many of them tied on every sort key.
    const char* const dates[] = {"2025-07-15", "2024-01-31", "2031-12-01", "1999-03-01", "2025-07-16"};
    const Currency currencies[] = {Currency::USD, Currency::EUR, Currency::CHF, Currency::AUD, Currency::JPY};
    const CashflowKind kinds[] = {CashflowKind::FixedRateCoupon, CashflowKind::OptionEmbeddedCashflow,
                                  CashflowKind::other("Fee"), CashflowKind::other("FeeRebate"),
                                  CashflowKind::other(""), CashflowKind::other("\xc3\xa9"), CashflowKind::FloatingRateCoupon};
    // 300 does not fit in a byte and 2^40 does not fit in 32 bits, so a sort key that shortened
    // the leg would put these rows in the wrong place.
    const std::uint64_t legs[] = {0, 1, 300, 1ull << 40, 2};
    std::vector<Flow> flows;
    // The fixed start value gives the same rows on each run, so a failure can be repeated.
    std::uint64_t state = 12345;
    auto next = [&state](std::uint64_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of a generator of this kind repeat after short periods, so the high bits
        // are used.
        return (state >> 33) % n;
    };
    for (int i = 0; i < 600; ++i) {
        // The amount is the row's input position, which lets the output show where each row came
        // from even among ties.
        Flow f(kinds[next(7)], static_cast<double>(i), currencies[next(5)], dates[next(5)]);
        f.leg = legs[next(5)];
        flows.push_back(f);
    }
    std::vector<std::size_t> expected(flows.size());
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
    // Serves as an independent reference: it sorts positions with the documented key order, and
    // stability keeps tied rows in input order. Currencies compare by code text, not by enum
    // value.
    std::stable_sort(expected.begin(), expected.end(), [&](std::size_t a, std::size_t b) {
        const Flow& x = flows[a];
        const Flow& y = flows[b];
        if (D(x.date) != D(y.date)) return D(x.date) < D(y.date);
        if (x.currency.as_str() != y.currency.as_str()) return x.currency.as_str() < y.currency.as_str();
        if (x.kind != y.kind) return x.kind < y.kind;
        return x.leg < y.leg;
    });
    CashflowsTable out = compress({flows}, false);
    ASSERT_EQ(out.size(), flows.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(out.amount()[i], static_cast<double>(expected[i])) << i;

    // Row serials count over every table, across the batches rows are looked up in.
    CashflowCompressor c;
    ASSERT_TRUE(c.accumulate_cashflows(table(flows), false).ok());
    ASSERT_TRUE(c.accumulate_cashflows(table(flows), false).ok());
    EXPECT_EQ(c.group_count(), 1200u);
    // No row merges here, so the group index is the serial minus one. The count runs on into the
    // second table: group 617 is that table's row 17, counted from zero, with serial 618.
    EXPECT_EQ(c.group_identity(1199).row_serial, 1200u);
    EXPECT_EQ(c.group_identity(617).row_serial, 618u);
}

// Each of the first five cases gives two rows that differ in a single key and stand in reverse
// order. A check for input that is already sorted would have to look at all five keys to pass. The
// last case is in order and must stay so.
TEST(CashflowCompressor, OneKeyOutOfOrderIsEnoughToSort) {
    struct Row {
        const char* name;
        std::vector<Flow> flows;  // amounts name the expected output position
    };
    auto leg = [](Flow f, std::uint64_t l) {
        f.leg = l;
        return f;
    };
    const Row rows[] = {
        {"date", {Flow(CashflowKind::Redemption, 1, Currency::EUR, "2025-07-16"), Flow(CashflowKind::Redemption, 0)}},
        {"currency text, not its number", {Flow(CashflowKind::Redemption, 1, Currency::USD), Flow(CashflowKind::Redemption, 0, Currency::EUR)}},
        {"kind", {Flow(CashflowKind::Capital, 1), Flow(CashflowKind::Interest, 0)}},
        {"other text", {Flow(CashflowKind::other("b"), 1), Flow(CashflowKind::other("a"), 0)}},
        {"leg", {leg(Flow(CashflowKind::Redemption, 1), 1), Flow(CashflowKind::Redemption, 0)}},
        {"in order already", {Flow(CashflowKind::Redemption, 0), leg(Flow(CashflowKind::Redemption, 1), 1),
                              Flow(CashflowKind::other("a"), 2), Flow(CashflowKind::other("b"), 3)}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        CashflowsTable out = compress({r.flows}, false);
        ASSERT_EQ(out.size(), r.flows.size());
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out.amount()[i], static_cast<double>(i));
    }
}

TEST(CashflowCompressor, ManyGroupsMergeAcrossTables) {
    // 80,000 payment dates, each paid once in each of two tables given in opposite date orders: enough groups
    // for the slot table to grow past two megabytes.
    constexpr int kDates = 80000;
    const Date first = D("1990-01-01");
    CashflowsTable forward, backward;
    // Row i of the first table and row kDates - 1 - i of the second share a date, so each lookup
    // for the second table has to find a group from far away in the first.
    for (int i = 0; i < kDates; ++i) {
        forward.add_cashflow(first.add_days(i), CashflowKind::Redemption, 1.0 + i, std::nullopt, 0.0, Currency::EUR,
                             std::nullopt, std::nullopt, 0);
        backward.add_cashflow(first.add_days(kDates - 1 - i), CashflowKind::Redemption, 0.5, std::nullopt, 0.0,
                              Currency::EUR, std::nullopt, std::nullopt, 0);
    }
    CashflowCompressor c;
    // The backward table goes in first, so groups are created from the latest date to the earliest
    // and the output has to reverse them.
    ASSERT_TRUE(c.accumulate_cashflows(backward, false).ok());
    ASSERT_TRUE(c.accumulate_cashflows(forward, false).ok());
    EXPECT_EQ(c.group_count(), static_cast<std::size_t>(kDates));
    auto out = std::move(c).into_cashflows_table();
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->size(), static_cast<std::size_t>(kDates));
    for (int i = 0; i < kDates; ++i) {
        ASSERT_EQ(out->payment_date()[i], first.add_days(i)) << i;
        // 1 + i from one table and 0.5 from the other are exact in binary, so the sum is compared
        // without a tolerance.
        ASSERT_EQ(out->amount()[i], 1.5 + i) << i;
    }
}

TEST(CashflowCompressor, RowsThatNeverMergeBesideRowsThatDo) {
    // Each table: three coupons without details (never merged, every one a group), then a redemption on one of
    // 40 leg indices. Across two tables the redemptions of a leg merge, however many unmerged rows lie between.
    std::vector<Flow> flows;
    for (int i = 0; i < 400; ++i) {
        // The amount encodes the source, 1000 x i + k, so the order of the unmerged rows can be
        // read back from the output.
        for (int k = 0; k < 3; ++k) flows.push_back(Flow(CashflowKind::FixedRateCoupon, 1000.0 * i + k));
        Flow r(CashflowKind::Redemption, 1.0);
        r.leg = static_cast<std::uint64_t>(i % 40);
        flows.push_back(r);
    }
    CashflowCompressor c;
    ASSERT_TRUE(c.accumulate_cashflows(table(flows), false).ok());
    ASSERT_TRUE(c.accumulate_cashflows(table(flows), false).ok());
    // Each table adds 400 x 3 = 1200 coupons that stay single, while the redemptions share 40
    // groups over both tables.
    EXPECT_EQ(c.group_count(), 2u * 1200u + 40u);
    auto out = std::move(c).into_cashflows_table();
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->size(), 2u * 1200u + 40u);
    // One date and currency: the coupons first, in row order, then the redemptions by leg, each paid 20 times.
    for (std::size_t i = 0; i < 2400; ++i) {
        ASSERT_EQ(out->kind()[i], CashflowKind::FixedRateCoupon) << i;
        // Undoes the encoding with whole-number division. Output row 1205 is coupon 5 of the
        // second table: 5 / 3 = 1 and 5 % 3 = 2, so it pays 1002.
        ASSERT_EQ(out->amount()[i], 1000.0 * ((i % 1200) / 3) + static_cast<double>(i % 3)) << i;
    }
    for (std::size_t l = 0; l < 40; ++l) {
        EXPECT_EQ(out->kind()[2400 + l], CashflowKind::Redemption) << l;
        EXPECT_EQ(out->leg_index()[2400 + l], l);
        // Each leg comes up 400 / 40 = 10 times per table, so two tables pay it 20 times.
        EXPECT_EQ(out->amount()[2400 + l], 20.0) << l;
    }
}

}  // namespace cashflowaggregation_test
