#include "volatility/interpolatedvolatilitysurface.hpp"

#include <memory>

#include "utils/format.hpp"
#include "volatility/interpolatednodes.hpp"

namespace marivel::volatility::interpolatedvolatilitysurface {

using core::elements::volatilitysurfaceelement::SurfaceHandle;
using volatilityindexing::period_in_years;

InterpolatedVolatilitySurface::InterpolatedVolatilitySurface(MarketIndex market_index, SurfaceNodes nodes,
                                                             Date reference_date, VolatilityType volatility_type,
                                                             SmileType smile_type,
                                                             ExtrapolationPolicy extrapolation_policy)
    : market_index_(std::move(market_index)),
      nodes_(std::move(nodes)),
      reference_date_(reference_date),
      volatility_type_(volatility_type),
      extrapolation_policy_(extrapolation_policy),
      smile_type_(smile_type) {
    index_points();
}

void InterpolatedVolatilitySurface::index_points() {
    std::vector<sortedpoints::SortedPoints<2>::Point> points;
    for (const auto& [expiry, smile] : nodes_) {
        const double t = period_in_years(expiry);
        for (const auto& [key, vol] : smile) points.push_back({{t, key.value()}, vol});
    }
    points_ = sortedpoints::SortedPoints<2>(std::move(points));
}

InterpolatedVolatilitySurface InterpolatedVolatilitySurface::with_labels(std::vector<std::string> labels) && {
    labels_ = std::move(labels);
    return std::move(*this);
}

InterpolatedVolatilitySurface InterpolatedVolatilitySurface::with_calibration_instrument_ids(
    std::vector<std::string> ids) && {
    calibration_ids_ = std::move(ids);
    return std::move(*this);
}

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

std::optional<core::pillars::PillarList<Dual>> InterpolatedVolatilitySurface::pillars() const {
    return interpolatednodes::labelled_pillars(labels_, nodes_);
}

void InterpolatedVolatilitySurface::put_pillars_on_tape() {
    interpolatednodes::put_volatilities_on_tape(nodes_, points_);
}

Result<SurfaceHandle> InterpolatedVolatilitySurface::clone_surface() const {
    auto copy = std::make_unique<InterpolatedVolatilitySurface>(*this);
    interpolatednodes::detach_volatilities(copy->nodes_);
    copy->index_points();
    return SurfaceHandle(std::move(copy));
}

}  // namespace marivel::volatility::interpolatedvolatilitysurface
