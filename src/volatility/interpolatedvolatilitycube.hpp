#pragma once
// Volatility nodes of one index by option expiry, underlying tenor and smile key, answered by trilinear
// interpolation in (expiry in years, tenor in years, key).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "core/elements/volatilitycubelement.hpp"
#include "indices/marketindex.hpp"
#include "math/interpolation/extrapolation.hpp"
#include "time/date.hpp"
#include "time/period.hpp"
#include "volatility/sortedpoints.hpp"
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

class InterpolatedVolatilityCube final : public core::elements::volatilitycubelement::ADVolatilityCubeElement {
public:
    InterpolatedVolatilityCube(MarketIndex market_index, CubeNodes nodes, Date reference_date,
                               VolatilityType volatility_type, SmileType smile_type,
                               ExtrapolationPolicy extrapolation_policy);

    InterpolatedVolatilityCube with_labels(std::vector<std::string> labels) &&;
    InterpolatedVolatilityCube with_calibration_instrument_ids(std::vector<std::string> ids) &&;

    Result<Dual> volatility_from_date(Date date, const Period& tenor, double key) const override;
    Result<Dual> volatility_from_period(const Period& expiry, const Period& tenor, double key) const override;
    VolatilityType volatility_type() const override { return volatility_type_; }
    const MarketIndex& market_index() const override { return market_index_; }
    Date reference_date() const override { return reference_date_; }
    SmileType smile_type() const override { return smile_type_; }
    std::optional<std::vector<std::string>> calibration_instrument_ids() const override { return calibration_ids_; }

    std::optional<core::pillars::PillarList<Dual>> pillars() const override;
    std::optional<std::vector<std::string>> pillar_labels() const override { return labels_; }
    void put_pillars_on_tape() override;

    Result<core::elements::volatilitycubelement::CubeHandle> clone_cube() const override;

    const CubeNodes& nodes() const { return nodes_; }
    ExtrapolationPolicy extrapolation_policy() const { return extrapolation_policy_; }

private:
    void index_points();

    std::optional<std::vector<std::string>> labels_;
    std::optional<std::vector<std::string>> calibration_ids_;
    MarketIndex market_index_;
    CubeNodes nodes_;
    Date reference_date_;
    VolatilityType volatility_type_;
    ExtrapolationPolicy extrapolation_policy_;
    SmileType smile_type_;
    // Kept in step with the nodes' volatilities.
    sortedpoints::SortedPoints<3> points_;
};

}  // namespace marivel::volatility::interpolatedvolatilitycube
