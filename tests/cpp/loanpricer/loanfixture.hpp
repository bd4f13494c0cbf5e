/*
 * Builds the inputs for a loan pricer test and runs the pricer on them. A rate becomes pillar
 * factors, a labelled curve and then a market, which a provider hands to the pricer; loan terms
 * become a maker, to which tests add coupons, repayment or prepayment before it is built into a
 * trade. The provider and the prepayment model log their calls in mutable members, because the
 * interfaces they implement are const, and tests read those logs after an evaluation.
 */
#pragma once
// Small markets and loans for the loan pricer tests: flat curves given by discount factors at yearly pillars,
// a provider that answers from one prepared market and records what it was asked, and loan terms.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "core/collateral.hpp"
#include "core/elements/curveelement.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "date_literals.hpp"
#include "instruments/fixedincome/makeloan.hpp"
#include "math/interpolation/interpolator.hpp"
#include "pricers/fixedincome/loanpricer.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"

namespace loanfixture {
using namespace marivel;
using marivel::testing::D;
using ad::dual::Dual;
using core::elements::curveelement::CreditCurveElement;
using core::elements::curveelement::DiscountCurveElement;
using core::marketdatahandling::marketdata::MarketData;
using core::marketdatahandling::marketdata::MarketDataProvider;
using core::marketdatahandling::marketdata::MarketDataRequest;
using core::request::Request;
using core::trade::Side;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using instruments::cashflows::cashflowtype::CashflowType;
using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using instruments::fixedincome::loan::Loan;
using instruments::fixedincome::loan::LoanTrade;
using instruments::fixedincome::loanrepaymentstructure::LoanRepaymentStructure;
using instruments::fixedincome::makeloan::MakeLoan;
using models::prepaymentmodelconfiguration::PrepaymentModelConfiguration;
using pricers::fixedincome::loanpricer::LoanPricer;
using rates::interestrate::InterestRate;
using rates::interestrate::RateDefinition;
using rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
using time::date::Date;
using time::daycounter::DayCounter;
using time::enums::Frequency;

// Success reads "ok", so a table of cases can hold expected passes and expected error texts in one
// column.
inline std::string error_text(const auto& r) { return r ? std::string("ok") : r.error().to_string(); }

// Factor 1 sits here on the curves. 2025 has 365 days, so the one-year pillar is at exactly t = 1.
inline const Date kReference = D("2025-01-01");

// Factors at the given dates (the first is the reference, factor 1), log-linear between them.
inline std::unique_ptr<DiscountTermStructure<Dual>> curve_of(const std::vector<Date>& dates,
                                                            const std::vector<double>& factors,
                                                            const std::string& prefix) {
    std::vector<Dual> dfs;
    std::vector<std::string> labels;
    // One label per factor, numbered from 0: prefix "ESTR_" gives ESTR_0, ESTR_1 and so on.
    // Sensitivities are reported under these labels, so two curves with the same prefix have their
    // exposures summed.
    for (std::size_t i = 0; i < factors.size(); ++i) {
        dfs.push_back(Dual::constant(factors[i]));
        labels.push_back(prefix + std::to_string(i));
    }
    // Log-linear in Actual365 time keeps a flat curve exact between pillars too, which lets tests
    // compare mid-year values with flat_df.
    auto curve = DiscountTermStructure<Dual>::new_(dates, std::move(dfs), DayCounter::Actual365,
                                                   math::interpolation::interpolator::Interpolator::LogLinear, true);
    EXPECT_TRUE(curve.ok());
    auto labelled = DiscountTermStructure<Dual>::with_pillar_labels(std::move(curve).value(), labels);
    EXPECT_TRUE(labelled.ok());
    return std::make_unique<DiscountTermStructure<Dual>>(std::move(labelled).value());
}

// exp(-rate t) at yearly pillars over 40 years, t in Actual365 years; `bump` moves one pillar's factor.
inline std::unique_ptr<DiscountTermStructure<Dual>> flat(double rate, const std::string& prefix, int bumped = -1,
                                                        double bump = 0.0) {
    std::vector<Date> dates;
    std::vector<double> factors;
    // Both ends are included, giving 41 pillars. The default bumped = -1 matches no pillar.
    for (int y = 0; y <= 40; ++y) {
        const Date d = kReference.add_months(12 * y);
        dates.push_back(d);
        // The bump is added to the factor itself, not to the rate: at 4% and y = 1, exp(-0.04) =
        // 0.960789 becomes 0.960790 with a bump of 1e-6. Leap days count, so y = 4 is 1461 / 365 =
        // 4.0027 years.
        factors.push_back(std::exp(-rate * static_cast<double>(d - kReference) / 365.0) + (y == bumped ? bump : 0.0));
    }
    return curve_of(dates, factors, prefix);
}

// Computed without a curve, as an independent expected value. With a later `from` it equals the
// ratio of the two curve factors.
inline double flat_df(double rate, Date from, Date to) {
    return std::exp(-rate * static_cast<double>(to - from) / 365.0);
}

// Holds just the 4% ESTR curve; tests add projection curves, fixings, credit and FX themselves. A
// base other than EUR makes the pricer convert a EUR loan, which fails until an FX store is set.
inline MarketData market(Currency base = Currency::EUR) {
    MarketData data;
    data.elements.discount_curves.emplace(MarketIndex::ESTR, DiscountCurveElement(MarketIndex::ESTR, flat(0.04, "ESTR_")));
    data.base_currency = base;
    return data;
}

// Answers every request from one prepared market and keeps what it was asked.
class FakeView final : public MarketDataProvider {
public:
    FakeView(Date evaluation, bool anchor, MarketData data)
        : evaluation_(evaluation), anchor_(anchor), data_(std::move(data)) {}
    bool anchor_fixings() const override { return anchor_; }
    Result<MarketData> handle_request(const MarketDataRequest& request) const override {
        // Logged for inspection only: the answer is the whole market, whatever was asked for.
        requests.push_back(request);
        return data_;
    }
    Date evaluation_date() const override { return evaluation_; }
    // Grows over successive evaluations on the same view and is never cleared.
    mutable std::vector<MarketDataRequest> requests;

private:
    Date evaluation_;
    bool anchor_;
    MarketData data_;
};

inline CashflowType<Dual> fixed(double rate) {
    // The default dates and the notional of 1.0 are placeholders: the built loan's coupons follow
    // its own schedule and balance.
    const Date p;
    return FixedRateCoupon<Dual>(
        InterestRate<Dual>{Dual::constant(rate), RateDefinition{DayCounter::Actual365, {}, Frequency::Annual}}, 1.0, p,
        p, p);
}
// The spread is a decimal added to the index rate: a 0.07 fixing with spread 0.01 pays 0.08.
inline CashflowType<Dual> floating(double spread, MarketIndex index = MarketIndex::EURIBOR1m) {
    const Date p;
    return FloatingRateCoupon<Dual>(index, p, p, p, 1.0, Dual::constant(spread));
}

// On the null calendar, every day a business day: each flow is paid on its schedule date.
inline MakeLoan loan_terms(Date start, int years, Frequency frequency) {
    // Coupons and repayment are left to the caller; tests that set no repayment get a French
    // schedule.
    return MakeLoan()
        .with_calendar(time::calendar::Calendar())
        .with_identifier("L1")
        .with_notional(100.0)
        .with_currency(Currency::EUR)
        .with_start_date(start)
        .with_maturity_date(start.add_months(12 * years))
        .with_payment_frequency(frequency);
}

inline LoanTrade trade_of(const MakeLoan& maker, Side side = Side::LongReceive) {
    auto loan = maker.build();
    EXPECT_TRUE(loan.ok()) << error_text(loan);
    return LoanTrade{std::move(loan).value(), Date(), side};
}

// The bullet loan most tests start from: 5 years, annual 5% coupons from the reference date.
inline MakeLoan bullet(double rate = 0.05) {
    // Returned unbuilt, so a test can chain further terms or replace the coupons. The single
    // template serves all five years.
    return loan_terms(kReference, 5, Frequency::Annual)
        .with_repayment(LoanRepaymentStructure::bullet())
        .with_coupons({fixed(rate)});
}

// The index must have a curve in the market; passing the coupon index makes one curve both
// discount and project.
inline std::unique_ptr<core::collateral::DiscountPolicy> eur_policy(MarketIndex index = MarketIndex::ESTR) {
    return std::make_unique<core::collateral::FixedIncomeDiscountPolicy>(
        core::collateral::FixedIncomeDiscountPolicy(false).with_discount_curve_index(Currency::EUR, index));
}

inline LoanPricer pricer(std::optional<MarketIndex> benchmark = std::nullopt, bool rebuild = false) {
    LoanPricer p(std::move(benchmark), rebuild);
    // Without a policy, evaluate refuses before asking for any market data.
    p.set_discount_policy(eur_policy());
    return p;
}

// A prepayment model given by a function of the interval, counting its calls.
class FunctionModel final : public models::prepaymentmodel::PrepaymentModel<Dual> {
public:
    using Interval = models::prepaymentmodel::PrepaymentInterval<Dual>;
    // With benchmark true the pricer must have a refinancing index and fills in each interval's
    // benchmark rate.
    explicit FunctionModel(std::function<double(const Interval&)> f, bool benchmark = false)
        : f_(std::move(f)), benchmark_(benchmark) {}
    bool requires_refinancing_benchmark() const override { return benchmark_; }
    Result<Dual> conditional_prepayment_probability(const Interval& interval) const override {
        ++calls;
        seen.push_back(interval);
        // Passed on unchecked, so tests can return 1.5 or NaN and see the pricer refuse it. As a
        // constant it carries no derivatives.
        return Dual::constant(f_(interval));
    }
    // Accumulates over evaluations of a shared model: a second valuation doubles it.
    mutable int calls = 0;
    mutable std::vector<Interval> seen;

private:
    std::function<double(const Interval&)> f_;
    bool benchmark_;
};

inline Result<double> price(const LoanPricer& p, const LoanTrade& trade, const MarketDataProvider& view) {
    auto r = p.evaluate(trade, {Request::value()}, view);
    // The pricer's error is passed on unchanged, so tests can match its exact text.
    if (!r) return std::move(r).error();
    return *r->price;
}

}  // namespace loanfixture
