/*
 * Discounting by date turns days into years and hands over to the time-based method, which does
 * the range checks and the exponential; the time-based forward divides two of its results, so an
 * error at either end is returned instead of a rate.
 */
#pragma once
// A flat continuously compounded curve P(t) = exp(-r t) on either number type, optionally failing beyond a time.
#include <cmath>
#include <limits>
#include <optional>

#include "ad/scalar.hpp"
#include "rates/yieldtermstructure/interestratestermstructure.hpp"
#include "utils/errors.hpp"

namespace marivel::testing {

namespace its = rates::yieldtermstructure::interestratestermstructure;

template <class T>
class FlatCurve final : public its::InterestRatesTermStructure<T> {
public:
    explicit FlatCurve(T rate, double fail_after = std::numeric_limits<double>::infinity())
        : rate_(rate), fail_after_(fail_after) {}

    its::Date reference_date() const override { return its::Date(); }
    Result<T> discount_factor(its::Date d) const override {
        // Actual/365 from the default date: 730 days gives t = 2.0, and an earlier date gives a
        // negative t, hence an error.
        return discount_factor_from_time(static_cast<double>(d - its::Date()) / 365.0);
    }
    Result<T> forward_rate(its::Date, its::Date, its::Compounding, its::Frequency) const override {
        return MVError::not_implemented("test curve");
    }
    std::optional<its::NodeList<T>> nodes() const override { return std::nullopt; }
    its::DayCounter day_counter() const override { return its::DayCounter::Actual365; }
    Result<T> discount_factor_from_time(double t) const override {
        if (t < 0) return MVError::invalid_value("Time must be non-negative");
        // Strict, so t equal to the limit still succeeds; the infinite default never triggers it.
        if (t > fail_after_) return MVError::interpolation("beyond the test curve");
        T p = ad::scalar::exp(rate_ * (-t));
        return p;
    }
    Result<T> forward_rate_from_time(double t1, double t2) const override {
        MV_TRY(T p1, discount_factor_from_time(t1));
        MV_TRY(T p2, discount_factor_from_time(t2));
        // Simply compounded, so not equal to the flat rate: 0.05 over t1 = 1, t2 = 2 gives
        // exp(0.05) - 1, about 0.05127. The times must differ.
        T f = (p1 / p2 - 1.0) / (t2 - t1);
        return f;
    }

private:
    T rate_;
    double fail_after_;
};

}  // namespace marivel::testing
