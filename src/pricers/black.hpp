#pragma once
// The one Black price of the option pricers (caplets, caps, FX and equity options): the undiscounted call or
// put on a lognormal forward, with the intrinsic value when the option has no variance left.
#include "ad/dual.hpp"
#include "indices/marketindex.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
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

// The same price of an option booked before the reference date: its own time (trade date to expiry) is checked
// as above, the variance is that of the time left (reference date to expiry), and with none left (expiry on the
// reference date) the value is the intrinsic one, the formula's limit, whatever the volatility. A negative time
// left is for the caller to refuse (`expired`).
Result<ad::dual::Dual> black_price(bool call, const ad::dual::Dual& forward, const ad::dual::Dual& volatility,
                                   double strike, double own_time, double time_left);

// The option's two times under its day counter: from its trade date and from the reference date (the same
// number when it was booked on the reference date).
struct OptionTimes {
    double own;
    double left;
};
OptionTimes option_times(time::daycounter::DayCounter day_counter, time::date::Date trade_date,
                         time::date::Date reference, time::date::Date expiry);

// "trade EQO: the equity option on ACME expired on 2025-01-28, before the reference date 2025-01-29"; around
// "time to expiry must be positive" when it also expired on or before its own trade date.
MVError expired(const std::string& identifier, const std::string& what, time::date::Date expiry,
                time::date::Date reference, double own_time);

// "strike -1e308, forward 1.08, volatility 0.1": the inputs of a refused Black price, for the context that names
// the trade (the refusal itself says only which input failed).
std::string inputs_text(double strike, double forward, double volatility);

// A surface of Normal (basis-point) volatilities is refused rather than read as lognormal.
Status require_lognormal(const volatility::volatilitysurface::VolatilitySurface& surface,
                         const indices::marketindex::MarketIndex& index);

}  // namespace marivel::pricers::black
