/*
 * Supplies an analytic discount curve so that model tests can compare against exact formulas.
 * Date-based discounting is turned into a time and goes through the time-based read, as does the
 * time-based forward rate, so one place counts the reads and applies the failure limits.
 */
#pragma once
// A smooth test curve P(t) = exp(-(r t + k t²)) on the curve interface, optionally failing beyond a time.
#include <cmath>
#include <limits>
#include <optional>

#include "rates/yieldtermstructure/interestratestermstructure.hpp"
#include "utils/errors.hpp"

namespace marivel::testing {

namespace its = rates::yieldtermstructure::interestratestermstructure;

class SmoothCurve final : public its::InterestRatesTermStructure<double> {
public:
    SmoothCurve(double r, double k, double fail_after = std::numeric_limits<double>::infinity())
        : r_(r), k_(k), fail_after_(fail_after) {}

    its::Date reference_date() const override { return its::Date(); }
    Result<double> discount_factor(its::Date d) const override {
        return discount_factor_from_time(static_cast<double>(d - its::Date()) / 365.0);
    }
    Result<double> forward_rate(its::Date, its::Date, its::Compounding, its::Frequency) const override {
        return MVError::not_implemented("test curve");
    }
    std::optional<its::NodeList<double>> nodes() const override { return std::nullopt; }
    its::DayCounter day_counter() const override { return its::DayCounter::Actual365; }
    Result<double> discount_factor_from_time(double t) const override {
        // Counted before the range checks, so refused reads are included.
        ++reads;
        if (t < 0) return MVError::invalid_value("Time must be non-negative");
        if (t > fail_after_) return MVError::interpolation("beyond the test curve");
        return std::exp(-(r_ * t + k_ * t * t));
    }
    Result<double> forward_rate_from_time(double t1, double t2) const override {
        MV_TRY(double p1, discount_factor_from_time(t1));
        MV_TRY(double p2, discount_factor_from_time(t2));
        // Simply compounded rate between the two times; t1 and t2 must differ, since their gap is
        // the divisor.
        return (p1 / p2 - 1.0) / (t2 - t1);
    }
    // Same formula without the counter or the limits, for expected values in tests.
    double df(double t) const { return std::exp(-(r_ * t + k_ * t * t)); }

    mutable long reads = 0;

private:
    double r_, k_, fail_after_;
};

}  // namespace marivel::testing
