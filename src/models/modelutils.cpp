/*
 * Computes undiscounted Black and Bachelier option values and their sensitivities. Inputs are
 * checked before any arithmetic, and the first failed check is returned as the error. The Black
 * functions on plain numbers share d1_d2, and the Dual call and put share d1_d2_ad. Plain code
 * uses the norm_cdf defined here, while the Dual code uses the one from math::probability.
 */
#include "models/modelutils.hpp"

#include <cmath>

#include "ad/scalar.hpp"
#include "math/probability/norm_cdf.hpp"

namespace marivel::models::modelutils {

namespace {

// Each check refuses NaN as well: a comparison with NaN is false.
Status check_strike(double strike) {
    if (!(strike > 0.0)) return MVError::invalid_value("strike must be positive");
    return {};
}
Status check_expiry(double expiry) {
    if (!(expiry > 0.0)) return MVError::invalid_value("time to expiry must be positive");
    return {};
}
Status check_volatility(double volatility) {
    if (!(volatility > 0.0)) return MVError::invalid_value("volatility must be positive");
    return {};
}
Status check_forward(double forward) {
    // Infinity is refused here too, whereas the three checks above let it pass.
    if (!(forward > 0.0) || !std::isfinite(forward)) return MVError::invalid_value("forward must be positive");
    return {};
}

}  // namespace

// Works out the tail beyond |d| and then reflects it by the sign of d. Beyond 37 the tail stays 0,
// so the result is exactly 0 or 1.
double norm_cdf(double d) {
    const double x = std::fabs(d);
    double tail = 0.0;
    // Written as a negation so that NaN enters the block, falls to the else branch and comes out
    // as NaN instead of 0.
    if (!(x > 37.0)) {
        const double e = std::exp(x * x * -0.5);
        if (x < 7.071067811865475) {
            // Both polynomials are evaluated from the highest power down. At x = 0 the ratio is
            // 220.206867912376 / 440.413735824752 = 0.5, as symmetry demands.
            double num = std::fma(0.0352624965998911, x, 0.700383064443688);
            num = std::fma(num, x, 6.37396220353165);
            num = std::fma(num, x, 33.912866078383);
            num = std::fma(num, x, 112.079291497871);
            num = std::fma(num, x, 221.213596169931);
            num = std::fma(num, x, 220.206867912376);
            double den = std::fma(0.0883883476483184, x, 1.75566716318264);
            den = std::fma(den, x, 16.064177579207);
            den = std::fma(den, x, 86.7807322029461);
            den = std::fma(den, x, 296.564248779674);
            den = std::fma(den, x, 637.333633378831);
            den = std::fma(den, x, 793.826512519948);
            den = std::fma(den, x, 440.413735824752);
            tail = e * num / den;
        } else {  // also NaN
            tail = e / ((x + 1.0 / (x + 2.0 / (x + 3.0 / (x + 4.0 / (x + 0.65))))) * 2.5066282746310007);
        }
    }
    // A negative d returns the tail itself, which keeps small probabilities accurate; d = -1 gives
    // about 0.1587 and d = 1 gives about 0.8413.
    return d > 0.0 ? 1.0 - tail : tail;
}

Result<std::pair<double, double>> d1_d2(double forward, double strike, double volatility, double expiry) {
    MV_CHECK(check_strike(strike));
    MV_CHECK(check_expiry(expiry));
    MV_CHECK(check_volatility(volatility));
    MV_CHECK(check_forward(forward));
    const double v = std::sqrt(expiry);
    const double d1 = std::log(forward / strike) / (volatility * v) + (0.5 * volatility) * v;
    const double d2 = d1 - volatility * v;
    return std::pair{d1, d2};
}

Result<double> black_call(double forward, double strike, double volatility, double expiry) {
    MV_TRY(auto d, d1_d2(forward, strike, volatility, expiry));
    // The fused step rounds the first product and the subtraction once. With the inputs traced at
    // d1_d2 this is 100 * 0.5793 - 100 * 0.4207, about 15.85.
    return std::fma(forward, norm_cdf(d.first), -(strike * norm_cdf(d.second)));
}

// Forward and strike enter only through their difference, so neither needs a sign check. At the
// money d is 0 and the price is s * 0.3989: volatility 0.01 and expiry 4 give s = 0.02 and a price
// near 0.00798.
Result<double> bachelier_call(double forward, double strike, double volatility, double expiry) {
    MV_CHECK(check_expiry(expiry));
    MV_CHECK(check_volatility(volatility));
    const double s = volatility * std::sqrt(expiry);
    const double d = (forward - strike) / s;
    return std::fma(forward - strike, norm_cdf(d), s * (std::exp(d * (d * -0.5)) * 0.3989422804014327));
}

namespace {
// bachelier_call spells out the same literal, so the two must stay equal for prices and
// sensitivities to agree.
constexpr double kInvSqrtTwoPi = 0.3989422804014327;
}

// The terms from differentiating d1 and d2 cancel, because forward * density(d1) equals strike *
// density(d2). The volatility entry is per 1.0 of volatility; scale it by 0.01 for a one-point
// move.
Result<CallSensitivities> black_call_sensitivities(double forward, double strike, double volatility, double expiry) {
    MV_TRY(auto d, d1_d2(forward, strike, volatility, expiry));
    const double density = std::exp(d.first * (d.first * -0.5)) * kInvSqrtTwoPi;
    return CallSensitivities{norm_cdf(d.first), -norm_cdf(d.second), forward * density * std::sqrt(expiry)};
}

Result<CallSensitivities> bachelier_call_sensitivities(double forward, double strike, double volatility,
                                                       double expiry) {
    MV_CHECK(check_expiry(expiry));
    MV_CHECK(check_volatility(volatility));
    const double root = std::sqrt(expiry);
    const double d = (forward - strike) / (volatility * root);
    const double n = norm_cdf(d);
    // The price depends on forward minus strike, hence the equal and opposite first two entries.
    return CallSensitivities{n, -n, root * std::exp(d * (d * -0.5)) * kInvSqrtTwoPi};
}

// The argument order differs from d1_d2: volatility comes before strike. Strike and expiry are
// plain doubles, so no derivatives are taken by them. The checks read only the values, so refused
// input returns before any Dual arithmetic.
Result<std::pair<Dual, Dual>> d1_d2_ad(const Dual& forward, const Dual& volatility, double strike, double expiry) {
    MV_CHECK(check_strike(strike));
    MV_CHECK(check_expiry(expiry));
    MV_CHECK(check_volatility(volatility.value()));
    MV_CHECK(check_forward(forward.value()));
    const double v = std::sqrt(expiry);
    Dual d1 = ad::scalar::ln(forward / strike) / (volatility * v) + volatility * v * 0.5;
    Dual d2 = d1 - volatility * v;
    return std::pair{std::move(d1), std::move(d2)};
}

Result<Dual> black_call_ad(const Dual& forward, const Dual& volatility, double strike, double expiry) {
    MV_TRY(auto d, d1_d2_ad(forward, volatility, strike, expiry));
    const Dual n1 = math::probability::norm_cdf::norm_cdf(d.first);
    const Dual n2 = math::probability::norm_cdf::norm_cdf(d.second);
    Dual price = forward * n1 - strike * n2;
    return price;
}

// Uses the negated d1 and d2 directly instead of deriving the put from the call by parity.
Result<Dual> black_put_ad(const Dual& forward, const Dual& volatility, double strike, double expiry) {
    MV_TRY(auto d, d1_d2_ad(forward, volatility, strike, expiry));
    const Dual m2 = -d.second;
    const Dual m1 = -d.first;
    const Dual n2 = math::probability::norm_cdf::norm_cdf(m2);
    const Dual n1 = math::probability::norm_cdf::norm_cdf(m1);
    Dual price = strike * n2 - forward * n1;
    return price;
}

}  // namespace marivel::models::modelutils
