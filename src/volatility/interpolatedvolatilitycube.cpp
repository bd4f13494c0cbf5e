/*
 * Answers volatility queries on the cube by interpolating its sorted points. Dates become day
 * periods first, so both lookups end in the same interpolation.
 */
#include "volatility/interpolatedvolatilitycube.hpp"

#include <memory>

#include "utils/format.hpp"
#include "volatility/interpolatednodes.hpp"

namespace marivel::volatility::interpolatedvolatilitycube {

using core::elements::volatilitycubelement::CubeHandle;
using volatilityindexing::period_in_years;

Result<Dual> InterpolatedVolatilityCube::volatility_from_period(const Period& expiry, const Period& tenor,
                                                                double key) const {
    // The coordinates must follow the nesting of CubeNodes, expiry then tenor then key, because
    // the points were indexed in that order.
    auto v = points_.interpolate({period_in_years(expiry), period_in_years(tenor), key}, extrapolation_policy_);
    if (!v)
        return MVError::interpolation(
            format("Could not trilinearly interpolate volatility for expiry {}, maturity {} and key {} on {}", expiry,
                   tenor, key, market_index_));
    return std::move(*v);
}

Result<Dual> InterpolatedVolatilityCube::volatility_from_date(Date date, const Period& tenor, double key) const {
    MV_TRY(Period expiry, interpolatednodes::expiry_in_days(date, reference_date_));
    return volatility_from_period(expiry, tenor, key);
}

Result<CubeHandle> InterpolatedVolatilityCube::clone_cube() const {
    auto copy = std::make_unique<InterpolatedVolatilityCube>(*this);
    // The copied nodes may still be on a tape; detaching makes them constants and rebuilds the
    // points from them.
    copy->detach();
    return CubeHandle(std::move(copy));
}

}  // namespace marivel::volatility::interpolatedvolatilitycube
