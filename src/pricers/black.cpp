/*
 * Chooses between the models' Black formula and the plain payoff, carrying derivatives through
 * Dual arithmetic in both. The expiry-day entry point hands over to the general one while time
 * remains and takes the payoff itself at zero time.
 */
#include "pricers/black.hpp"

#include <cmath>

#include "models/modelutils.hpp"
#include "utils/format.hpp"

namespace marivel::pricers::black {

using ad::dual::Dual;

Result<Dual> black_price(bool call, const Dual& forward, const Dual& volatility, double strike, double expiry) {
    if (!(strike > 0.0)) return MVError::invalid_value("strike must be positive");
    if (!(expiry > 0.0)) return MVError::invalid_value("time to expiry must be positive");
    const double sigma = volatility.value();
    // A volatility of 0.2 with expiry 1e-24 gives 2e-13 and takes this branch; a negative or NaN
    // volatility fails the first test and goes on to the model forms.
    if (sigma >= 0.0 && sigma * std::sqrt(expiry) <= 1e-12) {
        const double intrinsic = call ? forward.value() - strike : strike - forward.value();
        if (!(intrinsic > 0.0)) return Dual::constant(0.0);
        // Recomputed on the Duals because the plain double above carries no derivatives: the
        // forward's slope is 1 for a call, -1 for a put.
        Dual v = call ? Dual(forward - strike) : Dual(strike - forward);
        return v;
    }
    return call ? models::modelutils::black_call_ad(forward, volatility, strike, expiry)
                : models::modelutils::black_put_ad(forward, volatility, strike, expiry);
}

Result<Dual> black_price_today(bool call, const Dual& forward, const Dual& volatility, double strike,
                               double time_left) {
    // A bad strike is passed on even at zero or negative time, so its error comes before the one
    // about time.
    if (!(strike > 0.0) || time_left > 0.0) return black_price(call, forward, volatility, strike, time_left);
    if (time_left < 0.0) return MVError::invalid_value("time to expiry must be positive");
    // Volatility is not read from here on, so even a negative one is accepted.
    const double intrinsic = call ? forward.value() - strike : strike - forward.value();
    if (!(intrinsic > 0.0)) return Dual::constant(0.0);
    Dual v = call ? Dual(forward - strike) : Dual(strike - forward);
    return v;
}

std::string inputs_text(double strike, double forward, double volatility) {
    return format("strike {}, forward {}, volatility {}", utils::fmt::debug(strike), utils::fmt::debug(forward),
                  utils::fmt::debug(volatility));
}

Status require_lognormal(const volatility::volatilitysurface::VolatilitySurface& surface,
                         const indices::marketindex::MarketIndex& index) {
    if (surface.volatility_type() == volatility::volatilityindexing::VolatilityType::Normal)
        return MVError::invalid_value(format(
            "Black pricing requires a Black (lognormal) surface, but the surface for {} is Normal", index));
    return {};
}

}  // namespace marivel::pricers::black
