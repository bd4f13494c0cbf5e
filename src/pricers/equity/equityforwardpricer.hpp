#pragma once
// Equity forwards: the spot (the index's fixing on the evaluation date) carried by the index's own curve and
// reduced by its dividend curve, against the strike, discounted on the curve the policy assigns.
#include <optional>
#include <vector>

#include "instruments/equity/equityforward.hpp"
#include "pricers/pricerframe.hpp"

namespace marivel::pricers::equity::equityforwardpricer {

using instruments::equity::equityforward::EquityForwardTrade;

// The frame's state with the spot input and the date of its fixing.
struct EquityForwardState : pricerframe::FrameState {
    EquityForwardState(pricerframe::FrameState frame, time::date::Date evaluation_date)
        : FrameState(std::move(frame)), evaluation_date(evaluation_date) {}
    std::optional<ad::dual::Dual> spot;
    time::date::Date evaluation_date;
};

class EquityForwardPricer : public pricerframe::PolicyHolder {
public:
    Result<pricerframe::EvaluationResults> evaluate(const EquityForwardTrade& trade,
                                                    const std::vector<pricerframe::Request>& requests,
                                                    const pricerframe::MarketDataProvider& provider) const;
    std::optional<pricerframe::MarketDataRequest> market_data_request(const EquityForwardTrade& trade) const;
    Result<double> handle_value(const EquityForwardTrade& trade, EquityForwardState& state) const;
    Result<pricerframe::SensitivityMap> handle_sensitivities(const EquityForwardTrade& trade,
                                                             EquityForwardState& state) const;
    // The forward price S Q / P on plain numbers.
    Result<double> fair_rate(const EquityForwardTrade& trade, const EquityForwardState& state) const;

private:
    Result<indices::marketindex::MarketIndex> discount_index(const EquityForwardTrade& trade) const;
};

}  // namespace marivel::pricers::equity::equityforwardpricer
