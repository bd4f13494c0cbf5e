#pragma once
// Caps and floors as the sum of their caplets, each valued as a single caplet on the cap's index, notional,
// trade date and currency.
#include <optional>
#include <vector>

#include "instruments/rates/capfloor.hpp"
#include "pricers/pricerframe.hpp"

namespace marivel::pricers::rates::closedformblackcappricer {

using instruments::rates::capfloor::CapFloorTrade;
using pricerframe::FrameState;

using BlackCapState = FrameState;

class ClosedFormBlackCapPricer : public pricerframe::PolicyHolder {
public:
    Result<pricerframe::EvaluationResults> evaluate(const CapFloorTrade& trade,
                                                    const std::vector<pricerframe::Request>& requests,
                                                    const pricerframe::MarketDataProvider& provider) const;
    std::optional<pricerframe::MarketDataRequest> market_data_request(const CapFloorTrade& trade) const;
    Result<double> handle_value(const CapFloorTrade& trade, BlackCapState& state) const;
    Result<pricerframe::SensitivityMap> handle_sensitivities(const CapFloorTrade& trade, BlackCapState& state) const;

private:
    Result<indices::marketindex::MarketIndex> discount_index(const CapFloorTrade& trade) const;
};

}  // namespace marivel::pricers::rates::closedformblackcappricer
