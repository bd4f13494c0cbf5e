/*
 * Turns a curve's discount factors at two dates into the forward rate between them, with the
 * period measured on the definition's day counter; the interface's default forward_rate on a
 * RateDefinition ends here.
 */
#include "rates/yieldtermstructure/interestratestermstructure.hpp"

#include "ad/dual.hpp"

namespace marivel::rates::yieldtermstructure::interestratestermstructure {

template <class T>
Result<T> implied_forward_rate(const InterestRatesTermStructure<T>& curve, Date start, Date end,
                               const RateDefinition& definition) {
    MV_TRY(T df1, curve.discount_factor(start));
    MV_TRY(T df2, curve.discount_factor(end));
    const double tau = time::daycounter::year_fraction(definition.day_counter, start, end);
    // Growth over the period: factors 0.99 and 0.97 give about 1.0206, which over tau = 0.5 is
    // about 4.12% as a simple rate.
    T ratio = df1 / df2;
    MV_TRY(auto rate, interestrate::InterestRate<T>::implied_rate(ratio, definition.day_counter, definition.compounding,
                                                                  definition.frequency, tau));
    return rate.rate;
}

// The template's body is defined in this source file, so callers elsewhere link against these two
// instantiations.
template Result<double> implied_forward_rate(const InterestRatesTermStructure<double>&, Date, Date,
                                             const RateDefinition&);
template Result<ad::dual::Dual> implied_forward_rate(const InterestRatesTermStructure<ad::dual::Dual>&, Date, Date,
                                                     const RateDefinition&);

}  // namespace marivel::rates::yieldtermstructure::interestratestermstructure
