#pragma once
// What the callable-bond engines share in their preparation: the configured pricer of stepped-coupon bonds
// and the Hull-White model of the bond's discount index, calibrated when its sigma is.
#include <optional>
#include <utility>

#include "ad/dual.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "core/pricerconfiguration.hpp"
#include "indices/marketindex.hpp"
#include "instruments/fixedincome/steppedcouponbond.hpp"
#include "models/hullwhite/parameters.hpp"
#include "utils/errors.hpp"

namespace marivel::pricers::fixedincome::callablebond {

using core::marketdatahandling::marketdata::MarketData;
using core::marketdatahandling::marketdata::MarketDataProvider;
using core::pricerconfiguration::PricerConfiguration;
using core::pricerconfiguration::TimeGridConfiguration;
using instruments::fixedincome::steppedcouponbond::SteppedCouponBondTrade;

template <class T>
struct CallableBondModel {
    models::hullwhite::parameters::HullWhiteParameters<T> parameters;
    TimeGridConfiguration time_grid;
};

// The validated configuration of SteppedCouponBond the view holds.
Result<PricerConfiguration> pricer_configuration(const SteppedCouponBondTrade& trade, const MarketDataProvider& view);

// The bond's market data with the model of its discount index. The grid measures time in the day counter of
// the discount curve, which is the one discount factors are read in (and the one a calibration records).
Result<std::pair<MarketData, CallableBondModel<double>>> prepare_callable_bond(
    const SteppedCouponBondTrade& trade, const indices::marketindex::MarketIndex& discount_index,
    const MarketDataProvider& view, const PricerConfiguration& configuration, const TimeGridConfiguration& time_grid);

}  // namespace marivel::pricers::fixedincome::callablebond
