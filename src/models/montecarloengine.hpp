#pragma once
// The interfaces through which the simulation builder drives one-factor models without knowing which one
// it holds.
#include "utils/errors.hpp"

namespace marivel::models::montecarloengine {

// A volatility as a function of time in years from the model's reference date.
class TimeDependentVolatility {
public:
    virtual ~TimeDependentVolatility() = default;
    virtual Result<double> vol(double t) const = 0;
};

}  // namespace marivel::models::montecarloengine
