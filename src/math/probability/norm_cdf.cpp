/*
 * Evaluates the tail beyond |x| as an exponential factor times a rational function, or over a
 * continued fraction further out, and reflects it for x >= 0. Branches test plain values while the
 * arithmetic runs in T, so a Dual carries its derivatives through the chosen formula.
 */
#include "math/probability/norm_cdf.hpp"

#include "ad/scalar.hpp"

namespace marivel::math::probability::norm_cdf {

template <class T>
T norm_cdf(const T& x) {
    namespace scalar = ad::scalar;
    const double xv = scalar::value(x);
    // |x| with slope +1 for x >= 0 (-0 included) and -1 below.
    const T a = xv < 0.0 ? T(0.0 - x) : T(x + 0.0);
    const double av = scalar::value(a);
    // A NaN fails this test and the next, so it reaches the continued fraction and comes out as
    // NaN.
    if (av > 37.0) return scalar::make<T>(xv > 0.0 ? 1.0 : 0.0);
    const T e = scalar::exp(T((0.0 - a * a) * 0.5));
    T c;
    if (av < 7.071067811865475) {
        T p = 0.0352624965998911 * a + 0.700383064443688;
        p = p * a + 6.37396220353165;
        p = p * a + 33.912866078383;
        p = p * a + 112.079291497871;
        p = p * a + 221.213596169931;
        p = p * a + 220.206867912376;
        T q = 0.0883883476483184 * a + 1.75566716318264;
        q = q * a + 16.064177579207;
        q = q * a + 86.7807322029461;
        q = q * a + 296.564248779674;
        q = q * a + 637.333633378831;
        q = q * a + 793.826512519948;
        q = q * a + 440.413735824752;
        c = (e * p) / q;
    } else {  // also NaN
        T b = 4.0 / (a + 0.65);
        b = 3.0 / (a + b);
        b = 2.0 / (a + b);
        b = 1.0 / (a + b);
        c = e / ((a + b) * 2.5066282746310007);
    }
    // At x = 0, c is 220.206867912376 / 440.413735824752 = 0.5, so both sides meet there.
    if (xv >= 0.0) return T(1.0 - c);
    return c;
}

template double norm_cdf<double>(const double&);
template ad::dual::Dual norm_cdf<ad::dual::Dual>(const ad::dual::Dual&);

static_assert(NormCDF<double>);
static_assert(NormCDF<ad::dual::Dual>);

}  // namespace marivel::math::probability::norm_cdf
