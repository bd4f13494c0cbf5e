#pragma once
// Volatility nodes of one index by option expiry and smile key, answered by bilinear interpolation in
// (expiry in years, key). Node volatilities are the surface's labelled, differentiable inputs.
#include <map>
#include <utility>

#include "ad/dual.hpp"
#include "core/elements/volatilitysurfaceelement.hpp"
#include "indices/marketindex.hpp"
#include "math/interpolation/extrapolation.hpp"
#include "time/date.hpp"
#include "time/period.hpp"
#include "volatility/interpolatednodes.hpp"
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

class InterpolatedVolatilitySurface final
    : public interpolatednodes::InterpolatedNodes<InterpolatedVolatilitySurface,
                                                  core::elements::volatilitysurfaceelement::ADVolatilitySurfaceElement,
                                                  SurfaceNodes, 2> {
public:
    InterpolatedVolatilitySurface(MarketIndex market_index, SurfaceNodes nodes, Date reference_date,
                                  VolatilityType volatility_type, SmileType smile_type,
                                  ExtrapolationPolicy extrapolation_policy)
        : InterpolatedNodes(std::move(market_index), std::move(nodes), reference_date, volatility_type, smile_type,
                            extrapolation_policy) {}

    Result<Dual> volatility_from_date(Date date, double key) const override;
    Result<Dual> volatility_from_period(const Period& expiry, double key) const override;
    Result<double> smile_slope_from_date(Date date, double key) const override;

    Result<core::elements::volatilitysurfaceelement::SurfaceHandle> clone_surface() const override;
};

}  // namespace marivel::volatility::interpolatedvolatilitysurface
