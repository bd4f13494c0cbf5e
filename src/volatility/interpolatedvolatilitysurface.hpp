#pragma once
// Volatility nodes of one index by option expiry and smile key, answered by bilinear interpolation in
// (expiry in years, key). Node volatilities are the surface's labelled, differentiable inputs.
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "core/elements/volatilitysurfaceelement.hpp"
#include "indices/marketindex.hpp"
#include "math/interpolation/extrapolation.hpp"
#include "time/date.hpp"
#include "time/period.hpp"
#include "volatility/sortedpoints.hpp"
#include "volatility/volatilityindexing.hpp"

namespace marivel::volatility::interpolatedvolatilitysurface {

using ad::dual::Dual;
using indices::marketindex::MarketIndex;
using math::interpolation::extrapolation::ExtrapolationPolicy;
using time::date::Date;
using time::period::Period;
using volatilityindexing::F64Key;
using volatilityindexing::SmileType;
using volatilityindexing::VolatilityType;

// Expiry period -> smile key -> volatility. Node order is this map's order (periods by length, then unit).
using SurfaceNodes = std::map<Period, std::map<F64Key, Dual>>;

class InterpolatedVolatilitySurface final : public core::elements::volatilitysurfaceelement::ADVolatilitySurfaceElement {
public:
    InterpolatedVolatilitySurface(MarketIndex market_index, SurfaceNodes nodes, Date reference_date,
                                  VolatilityType volatility_type, SmileType smile_type,
                                  ExtrapolationPolicy extrapolation_policy);
    InterpolatedVolatilitySurface(const InterpolatedVolatilitySurface&) = default;
    InterpolatedVolatilitySurface& operator=(const InterpolatedVolatilitySurface&) = default;
    InterpolatedVolatilitySurface(InterpolatedVolatilitySurface&&) = default;
    InterpolatedVolatilitySurface& operator=(InterpolatedVolatilitySurface&&) = default;

    InterpolatedVolatilitySurface with_labels(std::vector<std::string> labels) &&;
    InterpolatedVolatilitySurface with_calibration_instrument_ids(std::vector<std::string> ids) &&;

    Result<Dual> volatility_from_date(Date date, double key) const override;
    Result<Dual> volatility_from_period(const Period& expiry, double key) const override;
    VolatilityType volatility_type() const override { return volatility_type_; }
    const MarketIndex& market_index() const override { return market_index_; }
    Date reference_date() const override { return reference_date_; }
    SmileType smile_type() const override { return smile_type_; }
    std::optional<std::vector<std::string>> calibration_instrument_ids() const override { return calibration_ids_; }

    std::optional<core::pillars::PillarList<Dual>> pillars() const override;
    std::optional<std::vector<std::string>> pillar_labels() const override { return labels_; }
    void put_pillars_on_tape() override;

    Result<core::elements::volatilitysurfaceelement::SurfaceHandle> clone_surface() const override;

    const SurfaceNodes& nodes() const { return nodes_; }
    ExtrapolationPolicy extrapolation_policy() const { return extrapolation_policy_; }

private:
    void index_points();

    std::optional<std::vector<std::string>> labels_;
    std::optional<std::vector<std::string>> calibration_ids_;
    MarketIndex market_index_;
    SurfaceNodes nodes_;
    Date reference_date_;
    VolatilityType volatility_type_;
    ExtrapolationPolicy extrapolation_policy_;
    SmileType smile_type_;

    // Kept in step with the nodes' volatilities.
    sortedpoints::SortedPoints<2> points_;
};

}  // namespace marivel::volatility::interpolatedvolatilitysurface
