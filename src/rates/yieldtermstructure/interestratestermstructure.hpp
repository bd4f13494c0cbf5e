#pragma once
// The interface every interest-rate curve answers, on double and on Dual.
#include <optional>
#include <utility>
#include <vector>

#include "rates/compounding.hpp"
#include "rates/interestrate.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "utils/errors.hpp"

namespace marivel::rates::yieldtermstructure::interestratestermstructure {

using compounding::Compounding;
using interestrate::RateDefinition;
using time::date::Date;
using time::daycounter::DayCounter;
using time::enums::Frequency;

template <class T>
using NodeList = std::vector<std::pair<Date, T>>;

template <class T>
class InterestRatesTermStructure {
public:
    virtual ~InterestRatesTermStructure() = default;

    virtual Date reference_date() const = 0;
    virtual Result<T> discount_factor(Date date) const = 0;
    // The rate implied between the two dates under the curve's day counter and the given compounding.
    virtual Result<T> forward_rate(Date start, Date end, Compounding compounding, Frequency frequency) const = 0;
    // The rate of an index: the curve's discount factors at the two dates, the period measured on the
    // definition's own day counter (the curve's stays its time axis). The bootstrap reads a forward so, and
    // a curve then reprices the instruments it was built from whatever day counter it runs on.
    virtual Result<T> forward_rate(Date start, Date end, const RateDefinition& definition) const;
    // The dated pillars with their discount factors; none where the curve has no pillars of its own.
    virtual std::optional<NodeList<T>> nodes() const = 0;
    virtual DayCounter day_counter() const = 0;
    virtual Result<T> discount_factor_from_time(double t) const = 0;
    // The simple forward rate between two year fractions.
    virtual Result<T> forward_rate_from_time(double t1, double t2) const = 0;
};

// The rate implied by the curve's discount factors at start and end over the year fraction between them on
// the definition's day counter, under its compounding and frequency.
template <class T>
Result<T> implied_forward_rate(const InterestRatesTermStructure<T>& curve, Date start, Date end,
                               const RateDefinition& definition);

template <class T>
Result<T> InterestRatesTermStructure<T>::forward_rate(Date start, Date end, const RateDefinition& definition) const {
    return implied_forward_rate(*this, start, end, definition);
}

}  // namespace marivel::rates::yieldtermstructure::interestratestermstructure
