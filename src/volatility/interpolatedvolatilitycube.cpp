#include "volatility/interpolatedvolatilitycube.hpp"

#include <memory>

#include "utils/format.hpp"
#include "volatility/interpolatednodes.hpp"

namespace marivel::volatility::interpolatedvolatilitycube {

using core::elements::volatilitycubelement::CubeHandle;
using volatilityindexing::period_in_years;

InterpolatedVolatilityCube::InterpolatedVolatilityCube(MarketIndex market_index, CubeNodes nodes, Date reference_date,
                                                       VolatilityType volatility_type, SmileType smile_type,
                                                       ExtrapolationPolicy extrapolation_policy)
    : market_index_(std::move(market_index)),
      nodes_(std::move(nodes)),
      reference_date_(reference_date),
      volatility_type_(volatility_type),
      extrapolation_policy_(extrapolation_policy),
      smile_type_(smile_type) {
    index_points();
}

void InterpolatedVolatilityCube::index_points() {
    std::vector<sortedpoints::SortedPoints<3>::Point> points;
    for (const auto& [expiry, tenors] : nodes_) {
        const double t = period_in_years(expiry);
        for (const auto& [tenor, smile] : tenors) {
            const double u = period_in_years(tenor);
            for (const auto& [key, vol] : smile) points.push_back({{t, u, key.value()}, vol});
        }
    }
    points_ = sortedpoints::SortedPoints<3>(std::move(points));
}

InterpolatedVolatilityCube InterpolatedVolatilityCube::with_labels(std::vector<std::string> labels) && {
    labels_ = std::move(labels);
    return std::move(*this);
}

InterpolatedVolatilityCube InterpolatedVolatilityCube::with_calibration_instrument_ids(std::vector<std::string> ids) && {
    calibration_ids_ = std::move(ids);
    return std::move(*this);
}

Result<Dual> InterpolatedVolatilityCube::volatility_from_period(const Period& expiry, const Period& tenor,
                                                                double key) const {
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

std::optional<core::pillars::PillarList<Dual>> InterpolatedVolatilityCube::pillars() const {
    return interpolatednodes::labelled_pillars(labels_, nodes_);
}

void InterpolatedVolatilityCube::put_pillars_on_tape() {
    interpolatednodes::put_volatilities_on_tape(nodes_, points_);
}

Result<CubeHandle> InterpolatedVolatilityCube::clone_cube() const {
    auto copy = std::make_unique<InterpolatedVolatilityCube>(*this);
    interpolatednodes::detach_volatilities(copy->nodes_);
    copy->index_points();
    return CubeHandle(std::move(copy));
}

}  // namespace marivel::volatility::interpolatedvolatilitycube
