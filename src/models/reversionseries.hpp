#pragma once
// The ratios in which a mean reversion divides, such as (1 - exp(-a t)) / a, near a vanishing reversion. Their
// direct forms lose about eps / |a t| of their digits to cancellation and reach 0 / 0 as a t -> 0, so below a
// small |a t| they are taken from the series of (exp(x) - 1) / x instead; above it the direct forms are kept as
// they are (their loss there is below 1e-10 and their values keep their bits).
#include <cmath>

namespace marivel::models::reversionseries {

// |x| below which the series is used; x is the exponent (a mean reversion times a time, 2a t for a variance).
inline constexpr double kSeriesBelow = 1e-6;

// Whether the ratio of exponent x over a length of time is taken from its series. Over no time the direct form
// stays: it is exactly 0 there, of the sign it always had.
inline bool use_series(double x, double length) { return length != 0.0 && std::fabs(x) < kSeriesBelow; }

// (exp(x) - 1) / x for |x| < kSeriesBelow: the terms after x^3 / 24 are below a double's precision there.
// T is double or Dual (whose derivatives then follow x).
template <class T>
T growth_ratio(const T& x) {
    T out = 1.0 + x * (0.5 + x * (1.0 / 6.0 + x * (1.0 / 24.0)));
    return out;
}

// (1 - exp(-a t)) / a for |a t| < kSeriesBelow: t times the ratio at -a t.
inline double decayed_time_series(double a, double t) { return t * growth_ratio(-a * t); }

}  // namespace marivel::models::reversionseries
