#pragma once
// The one Black price of the option pricers (caplets, caps, FX and equity options): the undiscounted call or
// put on a lognormal forward, with the intrinsic value when the option has no variance left.
#include "ad/dual.hpp"
#include "indices/marketindex.hpp"
#include "utils/errors.hpp"
#include "volatility/volatilitysurface.hpp"

#include <string>

namespace marivel::pricers::black {

// Strike, then time are checked ("strike must be positive", "time to expiry must be positive"); with a
// volatility of at least zero and sigma sqrt(T) <= 1e-12 the value is the intrinsic max(F - K, 0) (call) or
// max(K - F, 0) (put); otherwise the models' Black forms, which refuse a forward or volatility that is not
// positive.
Result<ad::dual::Dual> black_price(bool call, const ad::dual::Dual& forward, const ad::dual::Dual& volatility,
                                   double strike, double expiry);

// The price of an option valued on a reference date up to its expiry, whenever it was booked: the variance is
// that of the time left (reference date to expiry), and with none left (expiry on the reference date) the value
// is the intrinsic one, the formula's limit, whatever the volatility. The strike is checked first, as above; the
// dates are for the caller to check (`expiry::check_option`).
Result<ad::dual::Dual> black_price_today(bool call, const ad::dual::Dual& forward, const ad::dual::Dual& volatility,
                                         double strike, double time_left);

// "strike -1e308, forward 1.08, volatility 0.1": the inputs of a refused Black price, for the context that names
// the trade (the refusal itself says only which input failed).
std::string inputs_text(double strike, double forward, double volatility);

// A surface of Normal (basis-point) volatilities is refused rather than read as lognormal.
Status require_lognormal(const volatility::volatilitysurface::VolatilitySurface& surface,
                         const indices::marketindex::MarketIndex& index);

}  // namespace marivel::pricers::black
