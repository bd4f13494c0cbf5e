#include "volatility/interpolatedvolatilitysurface.hpp"

#include <cstdint>
#include <limits>
#include <memory>

#include "utils/format.hpp"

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
    const std::int64_t days = date - reference_date_;
    if (days < std::numeric_limits<std::int32_t>::min() || days > std::numeric_limits<std::int32_t>::max())
        return MVError::invalid_value("Unable to transform days into i32.");
    return volatility_from_period(Period(static_cast<std::int32_t>(days), time::period::TimeUnit::Days), key);
}

std::optional<core::pillars::PillarList<Dual>> InterpolatedVolatilitySurface::pillars() const {
    if (!labels_) return std::nullopt;
    core::pillars::PillarList<Dual> out;
    auto label = labels_->begin();
    for (const auto& [expiry, smile] : nodes_) {
        for (const auto& [key, vol] : smile) {
            if (label == labels_->end()) return out;
            out.emplace_back(*label++, &vol);
        }
    }
    return out;
}

void InterpolatedVolatilitySurface::put_pillars_on_tape() {
    std::size_t n = 0;
    for (auto& [expiry, smile] : nodes_) {
        for (auto& [key, vol] : smile) {
            vol.put_on_tape();
            points_.set_value(n++, vol);
        }
    }
}

Result<SurfaceHandle> InterpolatedVolatilitySurface::clone_surface() const {
    auto copy = std::make_unique<InterpolatedVolatilitySurface>(*this);
    for (auto& [expiry, smile] : copy->nodes_)
        for (auto& [key, vol] : smile) vol = Dual::constant(vol.value());
    copy->index_points();
    return SurfaceHandle(std::move(copy));
}

}  // namespace marivel::volatility::interpolatedvolatilitysurface
