#include "volatility/interpolatedvolatilitysurface.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "utils/format.hpp"
#include "volatility/interpolatednodes.hpp"

namespace marivel::volatility::interpolatedvolatilitysurface {

using core::elements::volatilitysurfaceelement::SurfaceHandle;
using volatilityindexing::period_in_years;

namespace {
// Under the Reject policy a point outside the quotes has no volatility: the surface's own words stay innermost,
// around them where its quotes are and the policy that reads past them.
[[gnu::cold, gnu::noinline]] MVError not_interpolated(const Period& expiry, double key, const MarketIndex& index,
                                                      const SurfaceNodes& nodes, ExtrapolationPolicy policy) {
    auto error = MVError::interpolation(
        format("Could not bilinearly interpolate volatility for expiry {} and key {} on {}", expiry, key, index));
    // A key that is not a number has no place among the quotes, under any policy.
    if (policy != ExtrapolationPolicy::Reject || nodes.empty() || !std::isfinite(key)) return error;
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    // Node order is by period, not by length in years (2Y before 6M).
    const Period* shortest = &nodes.begin()->first;
    const Period* longest = shortest;
    for (const auto& [period, smile] : nodes) {
        if (period_in_years(period) < period_in_years(*shortest)) shortest = &period;
        if (period_in_years(period) > period_in_years(*longest)) longest = &period;
        if (!smile.empty()) {
            low = std::min(low, smile.begin()->first.value());
            high = std::max(high, smile.rbegin()->first.value());
        }
    }
    return std::move(error).context(format(
        "volatility surface {} has no quotes around expiry {} and key {} (they span expiries {} to {} and keys {} to "
        "{}, each expiry over its own keys) and its extrapolation_policy is Reject: quote the surface there, or give "
        "its configuration \"extrapolation_policy\": \"Flat\", which reads the nearest quotes",
        index, expiry, key, *shortest, *longest, low, high));
}
}  // namespace

Result<Dual> InterpolatedVolatilitySurface::volatility_from_period(const Period& expiry, double key) const {
    auto v = points_.interpolate({period_in_years(expiry), key}, extrapolation_policy_);
    if (!v) return not_interpolated(expiry, key, market_index_, nodes(), extrapolation_policy_);
    return std::move(*v);
}

Result<Dual> InterpolatedVolatilitySurface::volatility_from_date(Date date, double key) const {
    MV_TRY(Period expiry, interpolatednodes::expiry_in_days(date, reference_date_));
    return volatility_from_period(expiry, key);
}

Result<double> InterpolatedVolatilitySurface::smile_slope_from_date(Date date, double key) const {
    MV_TRY(Period expiry, interpolatednodes::expiry_in_days(date, reference_date_));
    auto slope = points_.last_axis_slope({period_in_years(expiry), key}, extrapolation_policy_);
    if (!slope) return not_interpolated(expiry, key, market_index_, nodes(), extrapolation_policy_);
    return *slope;
}

Result<SurfaceHandle> InterpolatedVolatilitySurface::clone_surface() const {
    auto copy = std::make_unique<InterpolatedVolatilitySurface>(*this);
    copy->detach();
    return SurfaceHandle(std::move(copy));
}

}  // namespace marivel::volatility::interpolatedvolatilitysurface
