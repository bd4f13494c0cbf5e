#pragma once
// A coupon at a known rate: simple interest on the notional over the accrual period.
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

    FixedRateCoupon(InterestRate<T> rate, double notional, Date accrual_start_date, Date accrual_end_date,
                    Date payment_date)
        : rate(std::move(rate)), notional(notional), accrual_start_date(accrual_start_date),
          accrual_end_date(accrual_end_date), payment_date(payment_date) {}

    // rate x (year fraction x notional) under the rate's own day counter; the rate is applied as simple
    // interest whatever its compounding. Never fails.
    Result<T> amount() const override;
    Result<T> accrued_amount(Date start, Date end) const override;
};

extern template struct FixedRateCoupon<double>;
extern template struct FixedRateCoupon<ad::dual::Dual>;

}  // namespace marivel::instruments::cashflows::fixedratecoupon
