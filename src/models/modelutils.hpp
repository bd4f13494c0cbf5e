#pragma once
// Closed-form option formulas, undiscounted (in forward terms): Black on plain and differentiable numbers,
// Bachelier on plain numbers.
#include <utility>

#include "ad/dual.hpp"
#include "utils/errors.hpp"

namespace marivel::models::modelutils {

using ad::dual::Dual;

// The standard normal distribution function on plain numbers (Hart's algorithm, fused steps).
double norm_cdf(double d);

// Checks in order: strike, expiry, volatility (each must be a positive number, NaN refused), then the
// forward (finite and positive).
Result<std::pair<double, double>> d1_d2(double forward, double strike, double volatility, double expiry);
Result<double> black_call(double forward, double strike, double volatility, double expiry);
// Normal (absolute) volatility; the strike may be zero or negative.
Result<double> bachelier_call(double forward, double strike, double volatility, double expiry);

// The undiscounted call's derivatives by the forward, the strike and the volatility, under the same checks.
struct CallSensitivities {
    double forward = 0.0;
    double strike = 0.0;
    double volatility = 0.0;
};
Result<CallSensitivities> black_call_sensitivities(double forward, double strike, double volatility, double expiry);
Result<CallSensitivities> bachelier_call_sensitivities(double forward, double strike, double volatility,
                                                       double expiry);

// The differentiable forms read their arguments and record on the calling thread's tape.
Result<std::pair<Dual, Dual>> d1_d2_ad(const Dual& forward, const Dual& volatility, double strike, double expiry);
Result<Dual> black_call_ad(const Dual& forward, const Dual& volatility, double strike, double expiry);
Result<Dual> black_put_ad(const Dual& forward, const Dual& volatility, double strike, double expiry);

}  // namespace marivel::models::modelutils
