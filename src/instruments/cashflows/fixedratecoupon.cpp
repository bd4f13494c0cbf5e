#include "instruments/cashflows/fixedratecoupon.hpp"

#include <cmath>
#include <cstdint>

#include "ad/scalar.hpp"
#include "rates/compounding.hpp"

namespace marivel::instruments::cashflows::fixedratecoupon {

namespace {

// Whether the coupon pays rate x year fraction: every periodic coupon, and a compounding one whose definition is
// simple over its period (the same figure, kept to its bits).
bool pays_simple(bool compounds, const ::marivel::rates::interestrate::RateDefinition& d, double tau) {
    if (!compounds) return true;
    using ::marivel::rates::compounding::Compounding;
    const double f = static_cast<double>(static_cast<std::int16_t>(d.frequency));
    if (d.compounding == Compounding::Continuous) return false;
    // Compounded Once (or at no frequency) names no period to compound over: simple interest, as an interest rate
    // takes it; every other frequency, OtherFrequency too, compounds its value's periods a year.
    if (!(f > 0.0)) return true;
    switch (d.compounding) {
        case Compounding::Simple: return true;
        case Compounding::SimpleThenCompounded: return tau <= 1.0 / f;
        case Compounding::CompoundedThenSimple: return !(tau <= 1.0 / f);
        default: return false;
    }
}

}  // namespace

template <class T>
Result<T> FixedRateCoupon<T>::amount() const {
    return accrued_amount(accrual_start_date, accrual_end_date);
}

template <class T>
Result<T> FixedRateCoupon<T>::accrued_amount(Date start, Date end) const {
    const double tau = time::daycounter::year_fraction(rate.rate_definition.day_counter, start, end);
    if (!pays_simple(compounds, rate.rate_definition, tau)) {
        const T growth = rate.compound_factor_from_yf(tau);
        // Only a finite positive factor grown from a positive base is paid, as an interest rate's factor is taken,
        // and only as a finite amount; a refusal over the whole period names an end date of the product's own.
        MV_CHECK(::marivel::rates::interestrate::check_compound_amount(
            ad::scalar::value(rate.rate), rate.rate_definition, start, end, ad::scalar::value(growth), notional,
            end == accrual_end_date ? end_roll : ::marivel::rates::interestrate::EndRoll{}));
        T out = (growth - 1.0) * notional;
        return out;
    }
    T out = rate.rate * (tau * notional);
    // A deposit or zero-coupon leg paying simple interest past a double is refused naming what holds, as its
    // compounded form is.
    if (compounds && !std::isfinite(ad::scalar::value(out)))
        MV_CHECK(::marivel::rates::interestrate::check_simple_amount(
            ad::scalar::value(rate.rate), rate.rate_definition, start, end, notional,
            end == accrual_end_date ? end_roll : ::marivel::rates::interestrate::EndRoll{}));
    return out;
}

template <class T>
bool FixedRateCoupon<T>::pays_compound_factor() const {
    const double tau =
        time::daycounter::year_fraction(rate.rate_definition.day_counter, accrual_start_date, accrual_end_date);
    return !pays_simple(compounds, rate.rate_definition, tau);
}

template <class T>
T FixedRateCoupon<T>::amount_per_unit() const {
    const double tau =
        time::daycounter::year_fraction(rate.rate_definition.day_counter, accrual_start_date, accrual_end_date);
    if (!pays_simple(compounds, rate.rate_definition, tau)) {
        T out = rate.compound_factor_from_yf(tau) - 1.0;
        return out;
    }
    T out = rate.rate * tau;
    return out;
}

template <class T>
double FixedRateCoupon<T>::rate_derivative_per_unit() const {
    const double tau =
        time::daycounter::year_fraction(rate.rate_definition.day_counter, accrual_start_date, accrual_end_date);
    if (pays_simple(compounds, rate.rate_definition, tau)) return tau;
    const double r = ad::scalar::value(rate.rate);
    if (rate.rate_definition.compounding == ::marivel::rates::compounding::Compounding::Continuous)
        return tau * std::exp(r * tau);
    const double f = static_cast<double>(static_cast<std::int16_t>(rate.rate_definition.frequency));
    return tau * std::pow(1.0 + r / f, f * tau - 1.0);
}

template struct FixedRateCoupon<double>;
template struct FixedRateCoupon<ad::dual::Dual>;

}  // namespace marivel::instruments::cashflows::fixedratecoupon
