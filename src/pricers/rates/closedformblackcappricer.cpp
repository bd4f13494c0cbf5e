#include "pricers/rates/closedformblackcappricer.hpp"

#include "indices/rateindex.hpp"
#include "pricers/rates/closedformblackcapletpricer.hpp"

namespace marivel::pricers::rates::closedformblackcappricer {

using ad::dual::Dual;
using indices::marketindex::MarketIndex;

std::optional<pricerframe::MarketDataRequest> ClosedFormBlackCapPricer::market_data_request(
    const CapFloorTrade& trade) const {
    return closedformblackcapletpricer::black_request(trade.instrument.market_index, trade.instrument.currency(),
                                                      discount_policy());
}

Result<MarketIndex> ClosedFormBlackCapPricer::discount_index(const CapFloorTrade& trade) const {
    if (discount_policy()) return discount_policy()->accept(trade.instrument);
    return trade.instrument.market_index;
}

Result<double> ClosedFormBlackCapPricer::handle_value(const CapFloorTrade& trade, BlackCapState& state) const {
    const auto& cap = trade.instrument;
    MV_TRY(MarketIndex discount, discount_index(trade));
    MV_TRY(auto details, cap.market_index.rate_index_details());
    const auto def = details->rate_definition();
    return closedformblackcapletpricer::black_value(
        state, cap.market_index, discount, cap.currency(),
        [&](const auto& forward_curve, const auto& discount_curve, const auto& surface) -> Result<Dual> {
            Dual total = Dual::constant(0.0);
            for (const auto& caplet : cap.caplets) {
                MV_TRY(Dual v, closedformblackcapletpricer::caplet_value(caplet, def, trade.notional, trade.trade_date,
                                                                         forward_curve, discount_curve, surface));
                total += v;
            }
            return total;
        });
}

Result<pricerframe::SensitivityMap> ClosedFormBlackCapPricer::handle_sensitivities(const CapFloorTrade& trade,
                                                                                   BlackCapState& state) const {
    if (!state.value()) MV_CHECK(handle_value(trade, state));
    if (state.swept()) return *state.swept();
    MV_CHECK(pricerframe::sweep(state, "State does not contain price after value computation.", &MVError::unexpected));
    MV_TRY(MarketIndex discount, discount_index(trade));
    MV_TRY(auto map, closedformblackcapletpricer::black_sensitivities(state, trade.instrument.market_index, discount));
    state.keep_swept(map);
    return map;
}

Result<pricerframe::EvaluationResults> ClosedFormBlackCapPricer::evaluate(
    const CapFloorTrade& trade, const std::vector<pricerframe::Request>& requests,
    const pricerframe::MarketDataProvider& provider) const {
    MV_TRY(auto started,
           pricerframe::start(market_data_request(trade), "Missing market data request", provider, trade.identifier()));
    auto& [state, results] = started;
    MV_CHECK(pricerframe::serve_value_and_sensitivities(*this, trade, requests, state, results));
    return std::move(results);
}

}  // namespace marivel::pricers::rates::closedformblackcappricer
