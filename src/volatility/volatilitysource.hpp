#pragma once
// Volatilities as functions of time for the Brownian-motion model: constant, or piecewise constant as
// stripped from the Black term volatilities of a calibration basket.
#include <utility>
#include <vector>

#include "core/marketdatahandling/constructedelementstore.hpp"
#include "models/montecarloengine.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "utils/errors.hpp"
#include "volatility/modelcalibration.hpp"

namespace marivel::volatility::volatilitysource {

class ConstantVolatility final : public models::montecarloengine::TimeDependentVolatility {
public:
    explicit ConstantVolatility(double volatility) : volatility_(volatility) {}
    Result<double> vol(double) const override { return volatility_; }
    Result<double> step_vol(double, double) const override { return volatility_; }
    double volatility() const { return volatility_; }

private:
    double volatility_;
};

// Entry i holds from its own time to the next entry's; the first also before it, the last after it.
class PiecewiseConstantVolatility final : public models::montecarloengine::TimeDependentVolatility {
public:
    using Schedule = std::vector<std::pair<double, double>>;  // (time in years, volatility)

    // At least one entry, times strictly increasing.
    static Result<PiecewiseConstantVolatility> new_(Schedule schedule);

    // The volatility of the last entry at or before t (continuous from the right).
    Result<double> vol(double t) const override;
    // The entry's own volatility when no entry starts inside (t0, t1).
    Result<double> step_vol(double t0, double t1) const override;
    const Schedule& schedule() const { return schedule_; }

private:
    explicit PiecewiseConstantVolatility(Schedule s) : schedule_(std::move(s)) {}
    Schedule schedule_;
};

// Strips the Black volatilities of the selected instruments, read as term volatilities from the reference
// date to each option expiry, into forward volatilities between consecutive expiries.
Result<PiecewiseConstantVolatility> bootstrap_black_term_volatility(
    const modelcalibration::ModelCalibrationConfiguration& configuration,
    const core::marketdatahandling::constructedelementstore::ConstructedElementStore& store,
    time::date::Date reference_date, time::daycounter::DayCounter day_counter);

}  // namespace marivel::volatility::volatilitysource
