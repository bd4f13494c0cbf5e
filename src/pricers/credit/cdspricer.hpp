#pragma once
// Single-name credit default swaps: a premium leg paying the spread with half a period of accrual on default,
// against a protection leg paying one minus the recovery, both discounted at the period ends.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "instruments/credit/creditdefaultswap.hpp"
#include "pricers/pricerframe.hpp"

namespace marivel::pricers::credit::cdspricer {

using instruments::credit::creditdefaultswap::CdsTrade;
using pricerframe::FrameState;

using CdsState = FrameState;

class CdsPricer : public pricerframe::PolicyHolder {
public:
    Result<pricerframe::EvaluationResults> evaluate(const CdsTrade& trade,
                                                    const std::vector<pricerframe::Request>& requests,
                                                    const pricerframe::MarketDataProvider& provider) const;
    std::optional<pricerframe::MarketDataRequest> market_data_request(const CdsTrade& trade) const;
    Result<double> handle_value(const CdsTrade& trade, CdsState& state) const;
    Result<double> handle_fair_rate(const CdsTrade& trade, CdsState& state, std::uint64_t target) const;
    Result<pricerframe::SensitivityMap> handle_sensitivities(const CdsTrade& trade, CdsState& state) const;

    // (risky annuity, protection leg) per unit notional.
    static Result<std::pair<ad::dual::Dual, ad::dual::Dual>> legs(const core::collateral::DiscountPolicy* policy,
                                                                  const CdsTrade& trade, const CdsState& state);
};

}  // namespace marivel::pricers::credit::cdspricer
