/*
 * Builds CashflowsTable inputs from short row descriptions. A test fills Flow values, by hand or
 * through the coupon helpers, and table() appends them in order, attaching coupon details where a
 * Flow has them. The helpers keep amount, accrual and terms consistent when built; later edits to
 * one field leave the others as they were.
 */
#pragma once
// Small cashflow tables for the aggregation and portfolio tests.
#include <optional>
#include <vector>

#include "core/evaluationresults.hpp"
#include "date_literals.hpp"

namespace marivel::testing {

using core::cashflowaggregation::CouponDetails;
using core::evaluationresults::CashflowKind;
using core::evaluationresults::CashflowsTable;
using currencies::currency::Currency;

struct Flow {
    explicit Flow(CashflowKind kind_ = CashflowKind::Redemption, double amount_ = 0.0, Currency currency_ = Currency::EUR,
                  const char* date_ = "2025-07-15")
        : date(date_), kind(std::move(kind_)), amount(amount_), currency(currency_) {}

    // Just the pointer is kept, so the text must outlive the Flow; string literals do.
    const char* date = "2025-07-15";
    CashflowKind kind = CashflowKind::Redemption;
    double amount = 0.0;
    std::optional<double> fixing;
    double accrual = 0.0;
    Currency currency = Currency::EUR;
    std::optional<double> caplet;
    std::optional<double> floorlet;
    std::uint64_t leg = 0;
    std::optional<CouponDetails> details;
};

inline CashflowsTable table(const std::vector<Flow>& flows) {
    CashflowsTable t;
    for (const Flow& f : flows) {
        t.add_cashflow(D(f.date), f.kind, f.amount, f.fixing, f.accrual, f.currency, f.caplet, f.floorlet, f.leg);
        // Details go to the row added last, so this has to follow its add_cashflow directly.
        if (f.details) t.set_last_coupon_details(*f.details);
    }
    return t;
}

// Terms of a half-year coupon: 30/360 from 15 January to 15 July is exactly 0.5.
inline CouponDetails coupon_terms(double notional) {
    CouponDetails d;
    d.accrual_start = D("2025-01-15");
    d.accrual_end = D("2025-07-15");
    d.notional = notional;
    d.day_counter = time::daycounter::DayCounter::Thirty360;
    return d;
}

inline CouponDetails fixed_terms(double notional, double rate) {
    CouponDetails d = coupon_terms(notional);
    d.rate = rate;
    // Simple compounding makes the amount notional x rate x 0.5, so 100 at 2% pays 1.
    d.rate_definition = rates::interestrate::RateDefinition{time::daycounter::DayCounter::Thirty360,
                                                            rates::compounding::Compounding::Simple,
                                                            time::enums::Frequency::Annual};
    return d;
}

inline CouponDetails floating_terms(double notional, double spread) {
    return coupon_terms(notional).with_floating_rate(indices::marketindex::MarketIndex::EURIBOR6m, spread);
}

// A fixed coupon row of the half-year period paying notional x rate x 0.5.
inline Flow fixed_coupon(double notional, double rate) {
    Flow f(CashflowKind::FixedRateCoupon, notional * rate * 0.5);
    f.accrual = 0.5;
    f.details = fixed_terms(notional, rate);
    return f;
}

inline Flow floating_coupon(double notional, double fixing, double spread) {
    // The spread adds to the fixing: 100 at 3% + 10bp pays 100 x 0.031 x 0.5 = 1.55.
    Flow f(CashflowKind::FloatingRateCoupon, notional * (fixing + spread) * 0.5);
    f.fixing = fixing;
    f.accrual = 0.5;
    f.details = floating_terms(notional, spread);
    return f;
}

}  // namespace marivel::testing
