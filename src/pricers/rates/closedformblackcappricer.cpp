#include "pricers/rates/closedformblackcappricer.hpp"

#include "indices/rateindex.hpp"
#include "pricers/black.hpp"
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
    pricerframe::RecordingScope recording;
    MV_CHECK(state.put_pillars_on_tape());
    MV_TRY(auto forward_element, state.get_discount_curve_element(cap.market_index));
    MV_TRY(auto discount_element, state.get_discount_curve_element(discount));
    MV_TRY(auto surface_element, state.get_volatility_surface_element(cap.market_index));
    Dual total = Dual::constant(0.0);
    {
        auto forward_curve = forward_element->curve();
        auto discount_curve = discount_element->curve();
        auto surface = surface_element->surface();
        MV_CHECK(black::require_lognormal(*surface, cap.market_index));
        for (const auto& caplet : cap.caplets) {
            MV_TRY(Dual v, closedformblackcapletpricer::caplet_value(caplet, def, trade.notional, trade.trade_date,
                                                                     *forward_curve, *discount_curve, *surface));
            total += v;
        }
    }
    const auto* answer = state.answer();
    if (answer && answer->base_currency != cap.currency()) {
        if (!answer->fx) return MVError::not_found("FxStore not available.");
        MV_TRY(Dual fx, answer->fx->get_fx_rate(cap.currency(), answer->base_currency));
        total = Dual(total * fx);
    }
    state.set_value(total);
    return total.value();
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
