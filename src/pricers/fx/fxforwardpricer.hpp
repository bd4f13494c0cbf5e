#pragma once
// FX forwards by covered interest parity: the spot carried by the two currencies' discount curves to delivery,
// against the contracted rate, paid in the quote currency and discounted on its curve.
#include <cstdint>
#include <optional>
#include <vector>

#include "instruments/fx/fxforward.hpp"
#include "pricers/pricerframe.hpp"

namespace marivel::pricers::fx::fxforwardpricer {

using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using instruments::fx::fxforward::FxForwardTrade;
using pricerframe::FrameState;

// A bare currency put to the discount policy: the policy alone decides which curve discounts it.
class CurrencyDiscountable final : public core::collateral::Discountable {
public:
    explicit CurrencyDiscountable(Currency currency) : currency_(currency) {}
    core::instrument::AssetClass asset_class() const override { return core::instrument::AssetClass::Fx; }
    std::optional<MarketIndex> discount_index() const override { return std::nullopt; }
    Currency currency() const override { return currency_; }

private:
    Currency currency_;
};

// The policy's discount index of a currency.
Result<MarketIndex> currency_discount_index(const core::collateral::DiscountPolicy& policy, Currency currency);

// Curve requests for the two currencies (each index once, a refused currency left out) and the FX requests
// base->quote then quote alone; shared by the FX option.
std::vector<core::marketdatahandling::marketdatarequests::ConstructedElementRequest> currency_curve_requests(
    const core::collateral::DiscountPolicy& policy, Currency base, Currency quote);
std::vector<core::marketdatahandling::marketdatarequests::FxRequest> pair_fx_requests(Currency base, Currency quote);

// The parts of the forward FX rate F = S DF_b / DF_q at a date.
struct CarriedSpot {
    MarketIndex base_index;
    MarketIndex quote_index;
    ad::dual::Dual df_base;
    ad::dual::Dual df_quote;
    ad::dual::Dual spot;
    ad::dual::Dual forward;
};
Result<CarriedSpot> carried_spot(const core::collateral::DiscountPolicy& policy, const FrameState& state,
                                 Currency base, Currency quote, time::date::Date date);

// Each element's pillars, then the FX store's rates; an input without a tape node counts 0 when
// `zero_unrecorded`, else it is an error.
Status append_curve(pricerframe::Exposures& out, const FrameState& state, const MarketIndex& index,
                    bool zero_unrecorded);
Status append_fx_rates(pricerframe::Exposures& out, const FrameState& state);

using pricerframe::in_base_currency;

class FxForwardPricer : public pricerframe::PolicyHolder {
public:
    Result<pricerframe::EvaluationResults> evaluate(const FxForwardTrade& trade,
                                                    const std::vector<pricerframe::Request>& requests,
                                                    const pricerframe::MarketDataProvider& provider) const;
    std::optional<pricerframe::MarketDataRequest> market_data_request(const FxForwardTrade& trade) const;
    Result<double> handle_value(const FxForwardTrade& trade, FrameState& state) const;
    Result<double> handle_fair_rate(const FxForwardTrade& trade, FrameState& state, std::uint64_t target) const;
    Result<pricerframe::SensitivityMap> handle_sensitivities(const FxForwardTrade& trade, FrameState& state) const;
};

using FxForwardState = FrameState;

}  // namespace marivel::pricers::fx::fxforwardpricer
