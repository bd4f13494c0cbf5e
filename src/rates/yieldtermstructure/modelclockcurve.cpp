/*
 * Translates times on a model's clock into times on the underlying curve's clock, and picks the
 * accrual that belongs to a forward read that way. Lookups by time pass through curve_time, which
 * brackets the time between two calendar days and interpolates between the curve's own times of
 * those days. The accrual functions recognise a view by its dynamic type and look through it to
 * the curve beneath.
 */
#include "rates/yieldtermstructure/modelclockcurve.hpp"

#include <cmath>
#include <cstdint>

#include "ad/dual.hpp"

namespace marivel::rates::yieldtermstructure::modelclockcurve {

// Both the day counter and the reference date must match: the same day counter started from
// another date still gives different times.
template <class T>
ModelClockCurve<T>::ModelClockCurve(const InterestRatesTermStructure<T>& curve, Date reference_date, DayCounter clock)
    : curve_(&curve),
      reference_date_(reference_date),
      clock_(clock),
      same_clock_(curve.day_counter() == clock && curve.reference_date() == reference_date) {}

template <class T>
double ModelClockCurve<T>::clock_time(std::int64_t days) const {
    return time::daycounter::year_fraction(clock_, reference_date_, reference_date_.add_days(days));
}

template <class T>
double ModelClockCurve<T>::own_time(std::int64_t days) const {
    // Days are counted from the model's reference date, but the year fraction runs from the
    // curve's.
    const Date curve_reference = curve_->reference_date();
    return time::daycounter::year_fraction(curve_->day_counter(), curve_reference, reference_date_.add_days(days));
}

template <class T>
double ModelClockCurve<T>::curve_time(double t) const {
    // Infinity and NaN must leave before the cast to an integer below, which is undefined for
    // them.
    if (same_clock_ || !std::isfinite(t) || t <= 0.0) return t;
    // The last day whose clock time is at most t, from a first guess at the clock's length of a year.
    auto n = static_cast<std::int64_t>(std::floor(t * 365.0 / clock_time(365)));
    if (n < 0) n = 0;
    while (n > 0 && clock_time(n) > t) --n;
    while (clock_time(n + 1) <= t) ++n;
    // Here clock_time(n) <= t < clock_time(n + 1), so hi - lo cannot be zero. With an Act/365
    // clock, an Act/360 curve and a shared reference date, t = 0.5 gives n = 182 and w = 0.5,
    // hence 182.5 / 360, about 0.5069.
    const double lo = clock_time(n);
    const double own_lo = own_time(n);
    if (lo == t) return own_lo;
    const double hi = clock_time(n + 1);
    const double w = (t - lo) / (hi - lo);
    return own_lo + w * (own_time(n + 1) - own_lo);
}

template <class T>
Result<T> ModelClockCurve<T>::discount_factor_from_time(double t) const {
    return curve_->discount_factor_from_time(curve_time(t));
}

template <class T>
Result<T> ModelClockCurve<T>::forward_rate_from_time(double t1, double t2) const {
    if (same_clock_) return curve_->forward_rate_from_time(t1, t2);
    // Times closer than 1e-10 are widened to a step of 1e-6, which keeps the division below away
    // from zero.
    if (std::fabs(t2 - t1) < 1e-10) t2 = t1 + 1e-6;
    MV_TRY(T df1, discount_factor_from_time(t1));
    MV_TRY(T df2, discount_factor_from_time(t2));
    // The divisor is the span in model time, not the curve's own year fraction.
    T rate = (df1 / df2 - 1.0) / (t2 - t1);
    return rate;
}

template class ModelClockCurve<double>;
template class ModelClockCurve<ad::dual::Dual>;

template <class T>
double forward_accrual(const InterestRatesTermStructure<T>& curve, Date start, Date end, double t1, double t2) {
    const auto* view = dynamic_cast<const ModelClockCurve<T>*>(&curve);
    if (!view || view->same_clock()) return t2 - t1;
    return time::daycounter::year_fraction(view->curve().day_counter(), start, end);
}

template double forward_accrual(const InterestRatesTermStructure<double>&, Date, Date, double, double);
template double forward_accrual(const InterestRatesTermStructure<ad::dual::Dual>&, Date, Date, double, double);

template <class T>
double index_accrual(const InterestRatesTermStructure<T>& curve, DayCounter index_day_counter, Date start, Date end,
                     double t1, double t2) {
    const auto* view = dynamic_cast<const ModelClockCurve<T>*>(&curve);
    // A view's day_counter() answers with the model's clock, so the curve's own must be taken from
    // beneath it.
    const DayCounter own = view ? view->curve().day_counter() : curve.day_counter();
    if (index_day_counter == own) return forward_accrual(curve, start, end, t1, t2);
    return time::daycounter::year_fraction(index_day_counter, start, end);
}

template double index_accrual(const InterestRatesTermStructure<double>&, DayCounter, Date, Date, double, double);
template double index_accrual(const InterestRatesTermStructure<ad::dual::Dual>&, DayCounter, Date, Date, double,
                              double);

}  // namespace marivel::rates::yieldtermstructure::modelclockcurve
