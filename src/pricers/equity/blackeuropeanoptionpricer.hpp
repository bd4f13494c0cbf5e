#pragma once
// European equity options by the Black formula on the equity forward: the spot (the index's fixing on the
// evaluation date, as the equity forward reads it) carried to expiry on the equity's own curve and reduced by the
// dividend curve, as the equity forward carries it, the volatility of the index's surface (at the offset K - F on
// a surface quoted relative to the money), with the time left from the evaluation date, the premium discounted on
// the curve the discount policy assigns. The holder's value, negated for the writer (PayShort).
#include <optional>
#include <vector>

#include "instruments/equity/equityeuropeanoption.hpp"
#include "pricers/pricerframe.hpp"

namespace marivel::pricers::equity::blackeuropeanoptionpricer {

using instruments::equity::equityeuropeanoption::EquityEuropeanOptionTrade;

struct EquityOptionState : pricerframe::FrameState {
    explicit EquityOptionState(pricerframe::FrameState frame) : FrameState(std::move(frame)) {}
    std::optional<ad::dual::Dual> spot;
};

class BlackEuropeanOptionPricer : public pricerframe::PolicyHolder {
public:
    Result<pricerframe::EvaluationResults> evaluate(const EquityEuropeanOptionTrade& trade,
                                                    const std::vector<pricerframe::Request>& requests,
                                                    const pricerframe::MarketDataProvider& provider) const;
    std::optional<pricerframe::MarketDataRequest> market_data_request(const EquityEuropeanOptionTrade& trade) const;
    Result<double> handle_value(const EquityEuropeanOptionTrade& trade, EquityOptionState& state) const;
    Result<pricerframe::SensitivityMap> handle_sensitivities(const EquityEuropeanOptionTrade& trade,
                                                             EquityOptionState& state) const;

private:
    Result<indices::marketindex::MarketIndex> discount_index(const EquityEuropeanOptionTrade& trade) const;
};

}  // namespace marivel::pricers::equity::blackeuropeanoptionpricer
