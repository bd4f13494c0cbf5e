#include "volatility/interpolatedvolatilitysurface.hpp"

#include <memory>

#include "utils/format.hpp"
#include "volatility/interpolatednodes.hpp"

namespace marivel::volatility::interpolatedvolatilitysurface {

using core::elements::volatilitysurfaceelement::SurfaceHandle;
using volatilityindexing::period_in_years;

Result<Dual> InterpolatedVolatilitySurface::volatility_from_period(const Period& expiry, double key) const {
    auto v = points_.interpolate({period_in_years(expiry), key}, extrapolation_policy_);
    if (!v)
        return MVError::interpolation(format("Could not bilinearly interpolate volatility for expiry {} and key {} on {}",
                                             expiry, key, market_index_));
    return std::move(*v);
}

Result<Dual> InterpolatedVolatilitySurface::volatility_from_date(Date date, double key) const {
    MV_TRY(Period expiry, interpolatednodes::expiry_in_days(date, reference_date_));
    return volatility_from_period(expiry, key);
}

Result<double> InterpolatedVolatilitySurface::smile_slope_from_date(Date date, double key) const {
    MV_TRY(Period expiry, interpolatednodes::expiry_in_days(date, reference_date_));
    auto slope = points_.last_axis_slope({period_in_years(expiry), key}, extrapolation_policy_);
    if (!slope)
        return MVError::interpolation(format("Could not bilinearly interpolate volatility for expiry {} and key {} on {}",
                                             expiry, key, market_index_));
    return *slope;
}

Result<SurfaceHandle> InterpolatedVolatilitySurface::clone_surface() const {
    auto copy = std::make_unique<InterpolatedVolatilitySurface>(*this);
    copy->detach();
    return SurfaceHandle(std::move(copy));
}

}  // namespace marivel::volatility::interpolatedvolatilitysurface
