#include "instruments/cashflows/fixedratecoupon.hpp"

#include "ad/scalar.hpp"

namespace marivel::instruments::cashflows::fixedratecoupon {

template <class T>
Result<T> FixedRateCoupon<T>::amount() const {
    return accrued_amount(accrual_start_date, accrual_end_date);
}

template <class T>
Result<T> FixedRateCoupon<T>::accrued_amount(Date start, Date end) const {
    const double tau = time::daycounter::year_fraction(rate.rate_definition.day_counter, start, end);
    T out = rate.rate * (tau * notional);
    return out;
}

template struct FixedRateCoupon<double>;
template struct FixedRateCoupon<ad::dual::Dual>;

}  // namespace marivel::instruments::cashflows::fixedratecoupon
