#pragma once
// European FX options by the Black formula on the covered-parity forward, the volatility read from the pair's
// surface on either side of the pair, the premium discounted on the quote currency's curve.
#include <optional>
#include <vector>

#include "instruments/fx/fxeuropeanoption.hpp"
#include "pricers/pricerframe.hpp"

namespace marivel::pricers::fx::fxeuropeanoptionpricer {

using instruments::fx::fxeuropeanoption::FxEuropeanOptionTrade;
using pricerframe::FrameState;

using FxEuropeanOptionState = FrameState;

class FxEuropeanOptionPricer : public pricerframe::PolicyHolder {
public:
    Result<pricerframe::EvaluationResults> evaluate(const FxEuropeanOptionTrade& trade,
                                                    const std::vector<pricerframe::Request>& requests,
                                                    const pricerframe::MarketDataProvider& provider) const;
    std::optional<pricerframe::MarketDataRequest> market_data_request(const FxEuropeanOptionTrade& trade) const;
    Result<double> handle_value(const FxEuropeanOptionTrade& trade, FrameState& state) const;
    Result<pricerframe::SensitivityMap> handle_sensitivities(const FxEuropeanOptionTrade& trade,
                                                             FrameState& state) const;
};

}  // namespace marivel::pricers::fx::fxeuropeanoptionpricer
