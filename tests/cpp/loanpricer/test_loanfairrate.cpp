// Segment fair rates: the fixed rate or spread at which the loan, cut after the segment, is worth its advance.
#include <cmath>

#include "loanfixture.hpp"

namespace {
using namespace loanfixture;
using instruments::cashflows::cashflowtype::CashflowType;

Result<double> fair_rate(const LoanPricer& p, const LoanTrade& trade, std::uint64_t target,
                         Date evaluation = kReference) {
    const FakeView view(evaluation, true, market());
    auto r = p.evaluate(trade, {Request::fair_rate(target)}, view);
    if (!r) return std::move(r).error();
    return *r->fair_rate;
}

TEST(LoanFairRate, BulletLoanAtItsFairRateIsAtPar) {
    auto f = fair_rate(pricer(), trade_of(bullet()), 0);
    ASSERT_TRUE(f.ok()) << error_text(f);
    // Annual coupons against a flat continuous 4%: close to exp(0.04) - 1.
    EXPECT_NEAR(*f, std::exp(0.04) - 1.0, 2e-4);
    const FakeView view(kReference, true, market());
    auto v = price(pricer(), trade_of(bullet(*f)), view);
    ASSERT_TRUE(v.ok());
    EXPECT_NEAR(*v, 100.0, 1e-3);
    // The side does not change the fair rate.
    auto short_rate = fair_rate(pricer(), trade_of(bullet(), Side::PayShort), 0);
    ASSERT_TRUE(short_rate.ok());
    EXPECT_NEAR(*short_rate, *f, 1e-10);
}

TEST(LoanFairRate, SegmentsFollowTheExactRateBits) {
    // Two neighbouring rates one ulp apart are two segments; the last template repeats through maturity.
    const LoanTrade trade = trade_of(bullet().with_coupons({fixed(0.05), fixed(std::nextafter(0.05, 1.0))}));
    EXPECT_TRUE(fair_rate(pricer(), trade, 1).ok());
    EXPECT_EQ(error_text(fair_rate(pricer(), trade, 2)),
              "Invalid value error: Loan fair-rate target 2 is out of range for 2 segments (zero-based)");
}

TEST(LoanFairRate, SecondSegmentIsSolvedWithTheFirstAtItsFairRate) {
    // A fixed first year, then a spread over EURIBOR1m, monthly, bullet.
    MarketData data = market();
    data.elements.discount_curves.emplace(MarketIndex::EURIBOR1m,
                                          DiscountCurveElement(MarketIndex::EURIBOR1m, flat(0.03, "E1M_")));
    const FakeView view(kReference, true, data);
    std::vector<CashflowType<Dual>> coupons(12, fixed(0.05));
    coupons.push_back(floating(0.01));
    const MakeLoan maker = loan_terms(kReference, 3, Frequency::Monthly)
                               .with_repayment(LoanRepaymentStructure::bullet())
                               .with_coupons(coupons);
    auto r0 = pricer().evaluate(trade_of(maker), {Request::fair_rate(0)}, view);
    auto r1 = pricer().evaluate(trade_of(maker), {Request::fair_rate(1)}, view);
    ASSERT_TRUE(r0.ok() && r1.ok()) << error_text(r0) << error_text(r1);
    // The loan at both fair rates is at par; moving either one breaks it.
    std::vector<CashflowType<Dual>> solved(12, fixed(*r0->fair_rate));
    solved.push_back(floating(*r1->fair_rate));
    auto at_par = price(pricer(), trade_of(maker.with_coupons(solved)), view);
    ASSERT_TRUE(at_par.ok()) << error_text(at_par);
    EXPECT_NEAR(*at_par, 100.0, 1e-6);
    solved.back() = floating(*r1->fair_rate + 1e-4);
    EXPECT_GT(std::fabs(*price(pricer(), trade_of(maker.with_coupons(solved)), view) - 100.0), 1e-3);
    // Flat 3% projection against 4% discounting: the spread makes up most of the gap.
    EXPECT_GT(*r1->fair_rate, 0.005);
    EXPECT_LT(*r1->fair_rate, 0.015);
}

TEST(LoanFairRate, RebuildFlagFollowsTheRepaymentStructureAtTheTrialRate) {
    // A French loan written at 8% on a 4% market.
    const MakeLoan maker = loan_terms(kReference, 5, Frequency::Monthly).with_coupons({fixed(0.08)});
    const FakeView view(kReference, true, market());
    auto kept = fair_rate(pricer(std::nullopt, false), trade_of(maker), 0);
    auto rebuilt = fair_rate(pricer(std::nullopt, true), trade_of(maker), 0);
    ASSERT_TRUE(kept.ok() && rebuilt.ok()) << error_text(kept) << error_text(rebuilt);
    EXPECT_NE(*kept, *rebuilt);
    // Rebuilt: a French loan written at the fair rate is at par.
    auto rebuilt_value = price(pricer(), trade_of(maker.with_coupons({fixed(*rebuilt)})), view);
    ASSERT_TRUE(rebuilt_value.ok());
    EXPECT_NEAR(*rebuilt_value, 100.0, 1e-6);
    // Kept: the 8% principal schedule with coupons at the fair rate is at par.
    auto kept_value = price(
        pricer(), trade_of(maker.with_coupons({fixed(*kept)}).with_initial_amortization_rate(0.08)), view);
    ASSERT_TRUE(kept_value.ok());
    EXPECT_NEAR(*kept_value, 100.0, 1e-6);
}

TEST(LoanFairRate, SegmentFailuresAreWrappedWithTheirNumber) {
    // Everything is prepaid in the first month: the floating segment has no rate exposure.
    std::vector<CashflowType<Dual>> coupons(12, fixed(0.05));
    coupons.push_back(floating(0.01));
    MarketData data = market();
    data.elements.discount_curves.emplace(MarketIndex::EURIBOR1m,
                                          DiscountCurveElement(MarketIndex::EURIBOR1m, flat(0.03, "E1M_")));
    const FakeView view(kReference, true, data);
    const LoanTrade trade = trade_of(loan_terms(kReference, 2, Frequency::Monthly)
                                         .with_repayment(LoanRepaymentStructure::bullet())
                                         .with_coupons(coupons)
                                         .with_prepayment(PrepaymentModelConfiguration::cpr(1.0)));
    auto first = pricer().evaluate(trade, {Request::fair_rate(0)}, view);
    EXPECT_TRUE(first.ok()) << error_text(first);
    EXPECT_EQ(error_text(pricer().evaluate(trade, {Request::fair_rate(1)}, view)),
              "Solver error: Loan fair-rate segment 2: Solver error: Loan segment has no identifiable rate exposure");
}

TEST(LoanFairRate, BoundedCouponsAreRefused) {
    MarketData data = market();
    data.elements.discount_curves.emplace(MarketIndex::EURIBOR1m,
                                          DiscountCurveElement(MarketIndex::EURIBOR1m, flat(0.03, "E1M_")));
    // Reset on New Year's Day, the first coupon fixed on the last business day of 2024.
    data.fixings[MarketIndex::EURIBOR1m][D("2024-12-31")] = 0.03;
    const FakeView view(kReference, true, data);
    auto capped = instruments::cashflows::cashflowtype::CashflowType<double>::floating(MarketIndex::EURIBOR1m, 0.01,
                                                                                        std::nullopt, 0.06);
    const LoanTrade trade = trade_of(loan_terms(kReference, 1, Frequency::Monthly)
                                         .with_repayment(LoanRepaymentStructure::bullet())
                                         .with_coupons({instruments::cashflows::cashflowtype::to_dual(capped)}));
    for (std::uint64_t target : {0u, 3u})
        EXPECT_EQ(error_text(pricer().evaluate(trade, {Request::fair_rate(target)}, view)),
                  "Invalid value error: Loan fair rate does not support bounded coupons");
    // The same loan values without complaint.
    EXPECT_TRUE(price(pricer(), trade, view).ok());
}

}  // namespace
