#pragma once
// Geometric Brownian motion of one spot: Monte Carlo paths on plain numbers, and the Black closed form on
// differentiable numbers, which uses no model state.
#include <memory>
#include <optional>
#include <span>

#include "ad/dual.hpp"
#include "models/montecarloengine.hpp"
#include "utils/errors.hpp"

namespace marivel::models::brownianmotion::brownianmotionmodel {

using ad::dual::Dual;

class BrownianMotion final : public montecarloengine::PathGenerator {
public:
    // The volatility is owned; an absent dividend rate counts as 0.
    BrownianMotion(std::optional<double> dividend_rate,
                   std::unique_ptr<montecarloengine::TimeDependentVolatility> volatility, double spot, double rate)
        : dividend_rate_(dividend_rate), volatility_(std::move(volatility)), spot_(spot), rate_(rate) {}

    // Undiscounted Black price of a call or a put on the forward; arguments are read, not consumed.
    static Result<Dual> closed_form_price(const Dual& forward, const Dual& volatility, bool is_call, double strike,
                                          double expiry);

    // Log-normal steps with each step's integrated variance; slot i holds the spot at times[i].
    Status generate(std::span<const double> times, std::span<const double> draws,
                    std::span<double> scenario) const override;

    std::optional<double> dividend_rate() const { return dividend_rate_; }
    double spot() const { return spot_; }
    double rate() const { return rate_; }

private:
    std::optional<double> dividend_rate_;
    std::unique_ptr<montecarloengine::TimeDependentVolatility> volatility_;
    double spot_;
    double rate_;
};

}  // namespace marivel::models::brownianmotion::brownianmotionmodel
