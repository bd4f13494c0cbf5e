#pragma once
// Bisection on a bracket with a sign change.
#include <cmath>
#include <cstdint>

#include "math/solvers/solvertraits.hpp"

namespace marivel::math::solvers::bisection {

using solvertraits::OptimizerSolution;

namespace detail {
// +1 for +0 and positives, -1 for -0 and negatives; NaN matches nothing.
inline bool same_sign(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return false;
    return std::signbit(a) == std::signbit(b);
}
inline double midpoint(double a, double b) {
    constexpr double kHalfMax = 8.988465674311579e307;
    if (std::fabs(a) <= kHalfMax && std::fabs(b) <= kHalfMax) return (a + b) * 0.5;
    return a * 0.5 + b * 0.5;
}
}  // namespace detail

struct Bisection {
    double lower = 0.0;
    double upper = 0.0;
    double tolerance = 0.0;
    std::int64_t max_iterations = 0;

    // Objective errors are returned unchanged. No test on the bracket width; an exhausted limit is a flag.
    template <class F>
        requires solvertraits::ContFunc<F, double, double>
    Result<OptimizerSolution<double>> solve(F& f) const {
        MV_TRY(double fl, f.call(lower));
        MV_TRY(double fu, f.call(upper));
        // A NaN end gives no sign to compare: the bracket is not known to hold a root.
        if (std::isnan(fl) || std::isnan(fu) || detail::same_sign(fl, fu))
            return MVError::solver("Bisection requires a sign change over the bracket.");
        double lo = lower, hi = upper;
        for (std::int64_t i = 0; i < max_iterations; ++i) {
            const double m = detail::midpoint(lo, hi);
            MV_TRY(double fm, f.call(m));
            if (std::fabs(fm) < tolerance) return OptimizerSolution<double>{std::nullopt, m, fm, false};
            if (detail::same_sign(fm, fl)) {
                lo = m;
                fl = fm;
            } else {
                hi = m;
            }
        }
        const double m = detail::midpoint(lo, hi);
        MV_TRY(double fm, f.call(m));
        return OptimizerSolution<double>{std::nullopt, m, fm, true};
    }
};

}  // namespace marivel::math::solvers::bisection
