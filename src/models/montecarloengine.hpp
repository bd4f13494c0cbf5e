#pragma once
// The interfaces through which the simulation builder drives the one-factor models without knowing which
// model it holds.
#include <span>

#include "utils/errors.hpp"

namespace marivel::models::montecarloengine {

// Fills one simulated value per time. `times` are year fractions from the reference date in increasing
// order; `draws` holds one independent standard normal number per time.
class PathGenerator {
public:
    virtual ~PathGenerator() = default;
    virtual Status generate(std::span<const double> times, std::span<const double> draws,
                            std::span<double> scenario) const = 0;
};

// A volatility as a function of time in years from the model's reference date.
class TimeDependentVolatility {
public:
    virtual ~TimeDependentVolatility() = default;
    virtual Result<double> vol(double t) const = 0;
    // The root mean square of the volatility over [t0, t1] (t0 < t1): the constant volatility with the step's
    // integrated variance.
    virtual Result<double> step_vol(double t0, double t1) const = 0;
};

}  // namespace marivel::models::montecarloengine
