#pragma once
// Coupons that accrue between two dates: linear ones (a rate times a year fraction) and those whose rate is
// a payoff of the fixing.
#include "time/date.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::cashflows::coupons {

using time::date::Date;

template <class T>
class LinearCoupon {
public:
    virtual ~LinearCoupon() = default;
    // The amount accrued from start to end (signed like the year fraction).
    virtual Result<T> accrued_amount(Date start, Date end) const = 0;

protected:
    LinearCoupon() = default;
    LinearCoupon(const LinearCoupon&) = default;
    LinearCoupon& operator=(const LinearCoupon&) = default;
};

template <class T>
class NonLinearCoupon {
public:
    virtual ~NonLinearCoupon() = default;
    virtual Result<T> accrued_amount(Date start, Date end) const = 0;

protected:
    NonLinearCoupon() = default;
    NonLinearCoupon(const NonLinearCoupon&) = default;
    NonLinearCoupon& operator=(const NonLinearCoupon&) = default;
};

}  // namespace marivel::instruments::cashflows::coupons
