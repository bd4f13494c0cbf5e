#pragma once
// Rate futures as a quote: 100 - 100 x the forward rate of the contract period on the contract index's
// curve, without convexity adjustment. The position (size, side, traded price) plays no part.
#include <optional>
#include <vector>

#include "instruments/rates/ratefutures.hpp"
#include "pricers/pricerframe.hpp"

namespace marivel::pricers::rates::ratefuturespricer {

using instruments::rates::ratefutures::RateFuturesTrade;
using pricerframe::FrameState;

using RateFuturesState = FrameState;

class RateFuturesPricer {
public:
    Result<pricerframe::EvaluationResults> evaluate(const RateFuturesTrade& trade,
                                                    const std::vector<pricerframe::Request>& requests,
                                                    const pricerframe::MarketDataProvider& provider) const;
    // The contract index's curve only.
    std::optional<pricerframe::MarketDataRequest> market_data_request(const RateFuturesTrade& trade) const;
    // Futures are never discounted: a policy is accepted and ignored.
    void set_discount_policy(std::unique_ptr<core::collateral::DiscountPolicy>) {}

    Result<double> handle_value(const RateFuturesTrade& trade, RateFuturesState& state) const;
    Result<pricerframe::SensitivityMap> handle_sensitivities(const RateFuturesTrade& trade,
                                                             RateFuturesState& state) const;
};

}  // namespace marivel::pricers::rates::ratefuturespricer
