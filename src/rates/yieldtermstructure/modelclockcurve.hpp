#pragma once
// A curve read on a model's clock: a model measures time from its reference date on its own day counter, a
// curve on the curve's. The view maps a model time to the date it stands for and reads the curve at that
// date's own year fraction, so a model and a pricer see the same discount factor on every date; between
// two days the curve time is interpolated linearly. The view borrows the curve and must not outlive it.
#include <optional>

#include "rates/yieldtermstructure/interestratestermstructure.hpp"

namespace marivel::rates::yieldtermstructure::modelclockcurve {

using interestratestermstructure::Compounding;
using interestratestermstructure::Date;
using interestratestermstructure::DayCounter;
using interestratestermstructure::Frequency;
using interestratestermstructure::InterestRatesTermStructure;
using interestratestermstructure::NodeList;
using interestratestermstructure::RateDefinition;

template <class T>
class ModelClockCurve final : public InterestRatesTermStructure<T> {
public:
    ModelClockCurve(const InterestRatesTermStructure<T>& curve, Date reference_date, DayCounter clock);

    Date reference_date() const override { return reference_date_; }
    Result<T> discount_factor(Date date) const override { return curve_->discount_factor(date); }
    Result<T> forward_rate(Date start, Date end, Compounding compounding, Frequency frequency) const override {
        return curve_->forward_rate(start, end, compounding, frequency);
    }
    Result<T> forward_rate(Date start, Date end, const RateDefinition& definition) const override {
        return curve_->forward_rate(start, end, definition);
    }
    std::optional<NodeList<T>> nodes() const override { return curve_->nodes(); }
    // Times handed to this view are on the model's clock.
    DayCounter day_counter() const override { return clock_; }
    Result<T> discount_factor_from_time(double t) const override;
    Result<T> forward_rate_from_time(double t1, double t2) const override;

    // The curve's own time of the model time t.
    double curve_time(double t) const;
    // Whether model times reach the curve untouched.
    bool same_clock() const { return same_clock_; }
    const InterestRatesTermStructure<T>& curve() const { return *curve_; }

private:
    double clock_time(std::int64_t days) const;
    double own_time(std::int64_t days) const;

    const InterestRatesTermStructure<T>* curve_;
    Date reference_date_;
    DayCounter clock_;
    // The curve already runs on the model's clock: times pass through untouched.
    bool same_clock_;
};

// The accrual of the curve's simple forward between two dates at model times t1 and t2: the year fraction on
// the curve's own day counter when the curve is viewed on another clock, t2 - t1 otherwise.
template <class T>
double forward_accrual(const InterestRatesTermStructure<T>& curve, Date start, Date end, double t1, double t2);

// The accrual of an index's forward between two dates at model times t1 and t2: the year fraction on the
// index's own day counter, as pricing and the bootstrap measure it; where that is the curve's own day counter,
// what forward_accrual gives.
template <class T>
double index_accrual(const InterestRatesTermStructure<T>& curve, DayCounter index_day_counter, Date start, Date end,
                     double t1, double t2);

}  // namespace marivel::rates::yieldtermstructure::modelclockcurve
