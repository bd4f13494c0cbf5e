#pragma once
// Volatility nodes of one index by option expiry, underlying tenor and smile key, answered by trilinear
// interpolation in (expiry in years, tenor in years, key).
#include <map>
#include <utility>

#include "ad/dual.hpp"
#include "core/elements/volatilitycubelement.hpp"
#include "indices/marketindex.hpp"
#include "math/interpolation/extrapolation.hpp"
#include "time/date.hpp"
#include "time/period.hpp"
#include "volatility/interpolatednodes.hpp"
#include "volatility/volatilityindexing.hpp"

namespace marivel::volatility::interpolatedvolatilitycube {

using ad::dual::Dual;
using indices::marketindex::MarketIndex;
using math::interpolation::extrapolation::ExtrapolationPolicy;
using time::date::Date;
using time::period::Period;
using volatilityindexing::F64Key;
using volatilityindexing::SmileType;
using volatilityindexing::VolatilityType;

// Expiry -> underlying tenor -> smile key -> volatility; node order is this map's order.
using CubeNodes = std::map<Period, std::map<Period, std::map<F64Key, Dual>>>;

class InterpolatedVolatilityCube final
    : public interpolatednodes::InterpolatedNodes<InterpolatedVolatilityCube,
                                                  core::elements::volatilitycubelement::ADVolatilityCubeElement,
                                                  CubeNodes, 3> {
public:
    InterpolatedVolatilityCube(MarketIndex market_index, CubeNodes nodes, Date reference_date,
                               VolatilityType volatility_type, SmileType smile_type,
                               ExtrapolationPolicy extrapolation_policy)
        : InterpolatedNodes(std::move(market_index), std::move(nodes), reference_date, volatility_type, smile_type,
                            extrapolation_policy) {}

    Result<Dual> volatility_from_date(Date date, const Period& tenor, double key) const override;
    Result<Dual> volatility_from_period(const Period& expiry, const Period& tenor, double key) const override;

    Result<core::elements::volatilitycubelement::CubeHandle> clone_cube() const override;
};

}  // namespace marivel::volatility::interpolatedvolatilitycube
