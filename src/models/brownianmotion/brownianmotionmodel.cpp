/*
 * Walks one spot path by multiplying in a log-normal growth factor per step, and prices options by
 * the Black formula without model state. Times count from 0 and must not decrease: a negative step
 * would make the square root NaN.
 */
#include "models/brownianmotion/brownianmotionmodel.hpp"

#include <cmath>

#include "models/modelutils.hpp"

namespace marivel::models::brownianmotion::brownianmotionmodel {

Result<Dual> BrownianMotion::closed_form_price(const Dual& forward, const Dual& volatility, bool is_call,
                                               double strike, double expiry) {
    if (is_call) return modelutils::black_call_ad(forward, volatility, strike, expiry);
    return modelutils::black_put_ad(forward, volatility, strike, expiry);
}

Status BrownianMotion::generate(std::span<const double> times, std::span<const double> draws,
                                std::span<double> scenario) const {
    if (times.size() != draws.size() || times.size() != scenario.size())
        return MVError::invalid_value("times, draws, and scenario must have the same length");
    // An empty grid succeeds even without a volatility.
    if (!volatility_ && !times.empty()) return MVError::invalid_value("BrownianMotion: volatility not set");
    double s = spot_;
    double previous = 0.0;
    const double q = dividend_rate_.value_or(0.0);
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double t = times[i];
        // A repeated time gives dt = 0, so the spot carries over unchanged.
        const double dt = t - previous;
        // The step's integrated variance: a volatility read at one end would take a neighbouring piece's.
        MV_TRY(double sigma, dt > 0.0 ? volatility_->step_vol(previous, t) : volatility_->vol(t));
        // With rate 0.05, q 0.01, sigma 0.2 and dt 0.5 this is 0.02 - 0.01 = 0.01; the variance
        // term offsets the mean growth that standard normal draws add.
        const double drift = std::fma(rate_ - q, dt, sigma * (sigma * -0.5) * dt);
        s = s * std::exp(std::sqrt(dt) * (draws[i] * sigma) + drift);
        scenario[i] = s;
        previous = t;
    }
    return {};
}

}  // namespace marivel::models::brownianmotion::brownianmotionmodel
