/*
 * Computes what the coupon pays. The full amount is the accrued amount over the whole accrual
 * period, so both take the same path: fixing, day counter, payoff, then spread.
 */
#include "instruments/cashflows/optionembeddedcoupon.hpp"

#include "ad/scalar.hpp"
#include "indices/rateindex.hpp"

namespace marivel::instruments::cashflows::optionembeddedcoupon {

template <class T>
Result<DayCounter> OptionEmbeddedCoupon<T>::resolved_day_counter() const {
    if (day_counter) return *day_counter;
    MV_TRY(auto details, market_index.rate_index_details());
    return details->rate_definition().day_counter;
}

template <class T>
Result<T> OptionEmbeddedCoupon<T>::accrued_amount(Date start, Date end) const {
    if (!fixing) return MVError::not_found("Fixing not set");
    MV_TRY(DayCounter basis, resolved_day_counter());
    const double tau = time::daycounter::year_fraction(basis, start, end);
    // The spread sits outside the payoff: with Min(Index, Const(0.05)), a fixing of 0.06 and a
    // spread of 0.01 give a rate of 0.06.
    MV_TRY(T value, payoff.eval(*fixing));
    T rate = value + spread;
    T out = rate * (tau * notional);
    return out;
}

template <class T>
Result<T> OptionEmbeddedCoupon<T>::amount() const {
    return accrued_amount(accrual_start_date, accrual_end_date);
}

template struct OptionEmbeddedCoupon<double>;
template struct OptionEmbeddedCoupon<ad::dual::Dual>;

}  // namespace marivel::instruments::cashflows::optionembeddedcoupon
