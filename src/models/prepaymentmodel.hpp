#pragma once
// What a loan asks of a prepayment model: the conditional probability that the surviving balance is
// prepaid within one interval.
#include "time/date.hpp"
#include "utils/errors.hpp"

namespace marivel::models::prepaymentmodel {

template <class T>
struct PrepaymentInterval {
    double year_fraction = 0.0;      // as the caller measures the interval
    T prepayable_balance{};          // after the interval's scheduled principal
    T contractual_coupon_rate{};     // the loan's all-in coupon rate for the interval
    T refinancing_benchmark_rate{};  // observed only when the model asks for it; zero otherwise
    time::date::Date start_date;
    time::date::Date end_date;
};

template <class T>
class PrepaymentModel {
public:
    virtual ~PrepaymentModel() = default;
    virtual bool requires_refinancing_benchmark() const = 0;
    virtual Result<T> conditional_prepayment_probability(const PrepaymentInterval<T>& interval) const = 0;
};

}  // namespace marivel::models::prepaymentmodel
