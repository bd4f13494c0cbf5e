// The loan builder against a market view: tenors resolved from the evaluation date, prepayment tenors
// dated from the start, and the initial amortisation rate observed from fixings or the index curve.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "ad/scalar.hpp"
#include "core/elements/curveelement.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "date_literals.hpp"
#include "instruments/fixedincome/makeloan.hpp"
#include "math/interpolation/interpolator.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "fixedincome/support.hpp"

namespace loan_market_test {

namespace {
using namespace marivel;
using marivel::testing::D;
using ad::dual::Dual;
using core::elements::curveelement::DiscountCurveElement;
using core::marketdatahandling::marketdata::MarketData;
using core::marketdatahandling::marketdata::MarketDataProvider;
using core::marketdatahandling::marketdata::MarketDataRequest;
using instruments::cashflows::cashflowtype::CashflowType;
using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using instruments::fixedincome::loanrepaymentstructure::LoanRepaymentStructure;
using instruments::fixedincome::makeloan::MakeLoan;
using indices::marketindex::MarketIndex;
using models::prepaymentmodelconfiguration::PrepaymentModelConfiguration;
using rates::interestrate::InterestRate;
using rates::interestrate::RateDefinition;
using rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
using time::date::Date;
using time::daycounter::DayCounter;
using time::enums::Frequency;
using time::enums::TimeUnit;
using time::period::Period;

using fixedincome_support::error_text;

// Answers every request from one prepared market and remembers what it was asked.
class FakeView final : public MarketDataProvider {
public:
    // The anchor flag is what separates the two rate-observation cases in ObservesTheInitialRate:
    // with true the builder asks for a stored fixing, with false it asks for a curve element.
    FakeView(Date evaluation, bool anchor, MarketData data) : evaluation_(evaluation), anchor_(anchor), data_(std::move(data)) {}
    bool anchor_fixings() const override { return anchor_; }
    Result<MarketData> handle_request(const MarketDataRequest& request) const override {
        // The answer does not depend on the request, so a wrong request would still be given data.
        // Tests that care what was asked must inspect this list, which is mutable because the
        // interface method is const.
        requests.push_back(request);
        return data_;
    }
    Date evaluation_date() const override { return evaluation_; }
    mutable std::vector<MarketDataRequest> requests;

private:
    Date evaluation_;
    bool anchor_;
    MarketData data_;
};

// A flat curve on EURIBOR1m, and a stored fixing on 2025-01-15.
MarketData market() {
    // The second pillar lies 365 days after the first, so under Actual365 it sits at exactly t =
    // 1. With log-linear interpolation the discount factor inside the first year is therefore
    // 0.97^t, the closed form that ObservesTheInitialRate relies on.
    const std::vector<Date> pillars{D("2025-01-01"), D("2026-01-01"), D("2031-01-01")};
    std::vector<Dual> dfs{Dual::constant(1.0), Dual::constant(0.97), Dual::constant(0.85)};
    auto curve = DiscountTermStructure<Dual>::new_(pillars, std::move(dfs), DayCounter::Actual365,
                                                   math::interpolation::interpolator::Interpolator::LogLinear, true);
    MarketData data;
    // The element takes ownership of the curve through the unique_ptr, so the curve is moved out
    // of its result and must not be used afterwards.
    data.elements.discount_curves.emplace(
        MarketIndex::EURIBOR1m,
        DiscountCurveElement(MarketIndex::EURIBOR1m, std::make_unique<DiscountTermStructure<Dual>>(std::move(curve).value())));
    // This is the only stored fixing. Its date must equal the start date used in
    // ObservesTheInitialRate for the anchored lookup to succeed.
    data.fixings[MarketIndex::EURIBOR1m] = {{D("2025-01-15"), 0.025}};
    return data;
}

CashflowType<Dual> floating(double spread) {
    // A default Date is empty, as the start_date row of DateResolutionFailures shows. The coupon
    // serves as a template carrying index and spread, while the tests give start and maturity to
    // the maker.
    const Date p;
    return FloatingRateCoupon<Dual>(MarketIndex::EURIBOR1m, p, p, p, 1.0, Dual::constant(spread));
}
CashflowType<Dual> fixed(double rate) {
    const Date p;
    return FixedRateCoupon<Dual>(
        InterestRate<Dual>{Dual::constant(rate), RateDefinition{DayCounter::Actual360, {}, Frequency::Annual}}, 1.0, p, p, p);
}

// Coupons and dates are left out on purpose: each test adds its own, so a missing or conflicting
// term comes from the test and not from here.
MakeLoan loan_terms() {
    return MakeLoan().with_identifier("L").with_notional(1e6).with_currency(currencies::currency::Currency::EUR);
}

TEST(MakeLoanBuildUsing, ResolvesTenorsFromTheEvaluationDateThenTheStart) {
    const FakeView view(D("2025-01-31"), true, market());
    // The start tenor counts from the view's evaluation date, but the maturity and prepayment
    // tenors count from the resolved start. Counting maturity from the evaluation date instead
    // would give 31 January 2030 rather than 28 February 2030.
    const MakeLoan maker = loan_terms()
                               .with_coupons({fixed(0.05)})
                               .with_start_tenor(Period(1, TimeUnit::Months))
                               .with_maturity_tenor(Period(5, TimeUnit::Years))
                               .with_prepayment(PrepaymentModelConfiguration::cpr(0.2))
                               .with_prepayment_tenors({{Period(1, TimeUnit::Years), 0.05}, {Period(2, TimeUnit::Years), 0.08}});
    EXPECT_FALSE(maker.is_resolved());
    auto loan = maker.build_using(view);
    // The assertion has to come before the loan is dereferenced, since a failed result holds an
    // error and no loan.
    ASSERT_TRUE(loan.ok()) << loan.error().to_string();
    // One month after 31 January is the end of February; five years after that start.
    EXPECT_EQ(loan->leg().cashflows.front().payment_date(), D("2025-02-28"));
    EXPECT_EQ(loan->leg().end_date, D("2030-02-28"));
    // The loan exposes its prepayment model through a base pointer, so the concrete configuration
    // has to be recovered before it can be compared.
    const auto* model = dynamic_cast<const PrepaymentModelConfiguration*>(loan->prepayment_model().get());
    ASSERT_NE(model, nullptr);
    // The dated curve takes the place of the flat 0.2 given to with_prepayment. One and two years
    // after 2025-02-28 are 2026-02-28 and 2027-02-28, each keeping its own rate.
    EXPECT_TRUE(*model == PrepaymentModelConfiguration::cpr_curve({{D("2026-02-28"), 0.05}, {D("2027-02-28"), 0.08}}));
    // A fixed first coupon needs no market data; the maker itself is unchanged.
    EXPECT_TRUE(view.requests.empty());
    EXPECT_FALSE(maker.is_resolved());
    EXPECT_FALSE(maker.start_date().has_value());
}

TEST(MakeLoanBuildUsing, ObservesTheInitialRate) {
    // Past observation under anchored fixings: the stored fixing plus the spread.
    const MakeLoan maker = loan_terms()
                               .with_coupons({floating(0.01)})
                               .with_start_date(D("2025-01-15"))
                               .with_maturity_date(D("2026-01-15"));
    // The evaluation date is later than the observation on 2025-01-15, which makes the fixing a
    // past one. The expected rate is 0.025 + 0.01 = 0.035.
    const FakeView anchored(D("2025-03-01"), true, market());
    auto past = maker.build_using(anchored);
    ASSERT_TRUE(past.ok()) << past.error().to_string();
    EXPECT_NEAR(*past->initial_amortization_rate(), 0.035, 1e-15);
    // One request for the fixing alone is expected: asking for the curve as well would make an
    // anchored build depend on data it does not use.
    ASSERT_EQ(anchored.requests.size(), 1u);
    ASSERT_TRUE(anchored.requests[0].fixings.has_value());
    EXPECT_EQ(anchored.requests[0].fixings->at(0).date, D("2025-01-15"));
    EXPECT_FALSE(anchored.requests[0].constructed_elements.has_value());

    // Without anchoring the same observation is projected from the curve over one month, to a business day of the
    // index's calendar (TARGET: Saturday 2025-02-15 moves to Monday).
    const FakeView projected(D("2025-03-01"), false, market());
    auto fwd = maker.build_using(projected);
    ASSERT_TRUE(fwd.ok()) << fwd.error().to_string();
    ASSERT_EQ(projected.requests.size(), 1u);
    ASSERT_TRUE(projected.requests[0].constructed_elements.has_value());
    EXPECT_EQ(projected.requests[0].constructed_elements->at(0).market_index, MarketIndex(MarketIndex::EURIBOR1m));
    // The times are 14/365 and 47/365. Both are below 1, so the 0.97 pillar governs both discount
    // factors.
    const double t0 = (D("2025-01-15") - D("2025-01-01")) / 365.0, t1 = (D("2025-02-17") - D("2025-01-01")) / 365.0;
    // The ratio of discount factors is 0.97^(t0 - t1), or 0.97^(-33/365), about 1.002758. Dividing
    // the excess by 33/360 gives a simple forward of about 0.03008, and the spread brings the rate
    // to about 0.04008. The curve measures time over 365 days but the index accrues over 360, so
    // the two divisors must not be merged.
    const double forward = (std::pow(0.97, t0 - t1) - 1.0) / ((D("2025-02-17") - D("2025-01-15")) / 360.0);
    EXPECT_NEAR(*fwd->initial_amortization_rate(), forward + 0.01, 1e-12);

    // A missing past fixing passes through unchanged; the maker stays unresolved.
    MarketData empty = market();
    // The curve stays in the market, so the error below also proves that an anchored build does
    // not fall back to a projection when the fixing is absent.
    empty.fixings.clear();
    const FakeView missing(D("2025-03-01"), true, empty);
    EXPECT_EQ(error_text(maker.build_using(missing)), "Not found error: Missing EURIBOR1m fixing for 2025-01-15");
    EXPECT_FALSE(maker.is_resolved());

    // A bullet loan or a given rate asks nothing of the market.
    const FakeView quiet(D("2025-03-01"), true, market());
    // Each variant is made on a copy, which leaves the shared maker with its floating coupon and
    // no given rate for the other cases.
    ASSERT_TRUE(MakeLoan(maker).with_repayment(LoanRepaymentStructure::bullet()).build_using(quiet).ok());
    ASSERT_TRUE(MakeLoan(maker).with_initial_amortization_rate(0.02).build_using(quiet).ok());
    EXPECT_TRUE(quiet.requests.empty());
}

TEST(MakeLoanBuildUsing, DateResolutionFailures) {
    const FakeView view(D("2025-01-31"), true, market());
    const MakeLoan base = loan_terms().with_coupons({fixed(0.05)});
    struct Row {
        MakeLoan maker;
        const char* expected;
    };
    // Both start and maturity must be settled, each from a date or a tenor. An explicitly empty
    // date is reported differently from one that was not supplied, and a fixed start may be
    // combined with a maturity tenor. The expected text "ok" stands for a successful build.
    const Row rows[] = {
        {MakeLoan(base).with_start_date(D("2025-02-01")).with_start_tenor(Period(1, TimeUnit::Months)),
         "Invalid value error: Supply a date or a tenor for start_date, not both"},
        {MakeLoan(base).with_start_date(D("2025-02-01")), "Value not set error: maturity_date"},
        {MakeLoan(base).with_maturity_date(D("2026-02-01")), "Value not set error: start_date"},
        {MakeLoan(base).with_start_date(Date()).with_maturity_date(D("2026-02-01")),
         "Invalid value error: start_date must not be empty"},
        {MakeLoan(base).with_start_date(D("2025-02-01")).with_maturity_tenor(Period(1, TimeUnit::Years)), "ok"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(error_text(rows[i].maker.build_using(view)), rows[i].expected) << "row " << i;
}

}  // namespace

}  // namespace loan_market_test
