#pragma once
// A coupon at a known rate: simple interest on the notional over the accrual period, or, for the one coupon of a
// leg paid Once, the rate compounded over it under its own definition.
#include "ad/dual.hpp"
#include "instruments/cashflows/cashflow.hpp"
#include "instruments/cashflows/coupons.hpp"
#include "rates/interestrate.hpp"
#include "time/date.hpp"

namespace marivel::instruments::cashflows::fixedratecoupon {

using marivel::rates::interestrate::InterestRate;
using time::date::Date;

template <class T>
struct FixedRateCoupon final : cashflow::Cashflow<T>, coupons::LinearCoupon<T> {
    InterestRate<T> rate;
    double notional = 0.0;
    Date accrual_start_date;
    Date accrual_end_date;
    Date payment_date;
    // Made for a leg paid Once (a zero-coupon leg): pays notional x (compound factor - 1) under the rate's
    // definition, as such legs are quoted. Periodic coupons pay simple interest.
    bool compounds = false;
    // How the product's end date rolled onto accrual_end_date, for a compounding coupon: a refusal names an end
    // date that rolls within range. Not part of the coupon's terms.
    ::marivel::rates::interestrate::EndRoll end_roll;

    FixedRateCoupon(InterestRate<T> rate, double notional, Date accrual_start_date, Date accrual_end_date,
                    Date payment_date)
        : rate(std::move(rate)), notional(notional), accrual_start_date(accrual_start_date),
          accrual_end_date(accrual_end_date), payment_date(payment_date) {}

    // rate x (year fraction x notional) under the rate's own day counter: the rate is applied as simple
    // interest whatever its compounding, except by a compounding coupon, which pays
    // notional x (compound factor - 1); a compound factor that is not a finite positive number (a long period at a
    // high rate, a base at or below zero) is refused naming the rate and the dates.
    Result<T> amount() const override;
    Result<T> accrued_amount(Date start, Date end) const override;
    // Whether the amount is notional x (compound factor - 1): a compounding coupon whose definition does not
    // reduce to simple interest over its period.
    bool pays_compound_factor() const;
    // The amount per unit of notional over the accrual period.
    T amount_per_unit() const;
    // d amount / d rate, per unit of notional: the year fraction, or for a compounding coupon the derivative
    // of its compound factor.
    double rate_derivative_per_unit() const;
};

extern template struct FixedRateCoupon<double>;
extern template struct FixedRateCoupon<ad::dual::Dual>;

}  // namespace marivel::instruments::cashflows::fixedratecoupon
