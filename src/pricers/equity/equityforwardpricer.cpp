/*
 * Values an equity forward as side times notional times df (S Q / P - K), converted to the base
 * currency, and differentiates it by one backward sweep of a tape. evaluate checks the trade,
 * fetches the market data and answers the requests in turn from a single EquityForwardState. That
 * state carries the recorded value, the spot input and the swept map between requests, so the
 * price is recorded once whether Value or Sensitivities comes first. The fair rate is computed
 * apart on plain numbers and needs no recording.
 */
#include "pricers/equity/equityforwardpricer.hpp"

#include <cmath>

#include "pricers/equity/equitycommon.hpp"
#include "pricers/expiry.hpp"

namespace marivel::pricers::equity::equityforwardpricer {

using ad::dual::Dual;
using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using core::marketdatahandling::marketdatarequests::FixingRequest;
using core::marketdatahandling::marketdatarequests::FxRequest;
using indices::marketindex::MarketIndex;
using pricerframe::RequestKind;

// Without a policy the index's own curve also discounts, so df equals P and the value per unit
// reduces to S Q - K P.
Result<MarketIndex> EquityForwardPricer::discount_index(const EquityForwardTrade& trade) const {
    if (discount_policy()) return discount_policy()->accept(trade.instrument);
    return trade.instrument.market_index;
}

std::optional<pricerframe::MarketDataRequest> EquityForwardPricer::market_data_request(
    const EquityForwardTrade& trade) const {
    const auto& f = trade.instrument;
    std::vector<ConstructedElementRequest> elements{
        {ConstructedElementRequest::Kind::DiscountCurve, f.market_index},
        {ConstructedElementRequest::Kind::OptionalDividendCurve, f.market_index}};
    if (discount_policy()) {
        auto d = discount_policy()->accept(f);
        // A policy that fails to assign a curve gives no request at all; evaluate passes that on
        // to start together with its "Missing market data request" text.
        if (!d) return std::nullopt;
        // The index's own curve is in the list already, so a second curve is asked for only when
        // the policy assigns a different index.
        if (!(*d == f.market_index))
            elements.push_back({ConstructedElementRequest::Kind::DiscountCurve, std::move(d).value()});
    }
    return pricerframe::MarketDataRequest{}
        .with_constructed_elements_request(std::move(elements))
        .with_fixings_request({FixingRequest{f.market_index, trade.trade_date}})
        .with_fx_request({FxRequest{std::nullopt, std::nullopt, f.currency()}});
}

// With S = 100, Q = 0.98 and P = 0.95 the result is 98 / 0.95 = 103.16. P comes from the index's
// own curve even when a policy assigns another for discounting, because discounting does not enter
// the forward price; nor do strike, notional and side.
Result<double> EquityForwardPricer::fair_rate(const EquityForwardTrade& trade, const EquityForwardState& state) const {
    const auto& f = trade.instrument;
    if (!state.answer()) return MVError::not_found("MarketDataResponse not available.");
    MV_TRY(double spot, state.get_fixing(f.market_index, state.evaluation_date));
    MV_TRY(Dual q, equitycommon::dividend_factor(state, f.market_index, f.delivery_date));
    MV_TRY(auto element, state.get_discount_curve_element(f.market_index));
    MV_TRY(Dual p, element->curve()->discount_factor(f.delivery_date));
    return spot * q.value() / p.value();
}

// With S = 100, Q = 0.98, P = 0.95, K = 100, df = 0.96 and notional 10, the forward is 103.158,
// the difference 3.158, discounted 3.032 and scaled 30.32; PayShort turns this into -30.32 before
// the currency conversion.
Result<double> EquityForwardPricer::handle_value(const EquityForwardTrade& trade, EquityForwardState& state) const {
    const auto& f = trade.instrument;
    MV_TRY(MarketIndex d, discount_index(trade));
    pricerframe::RecordingScope recording;
    if (!state.answer()) return MVError::not_found("MarketDataResponse not available.");
    MV_TRY(double fixing, state.get_fixing(f.market_index, state.evaluation_date));
    Dual spot = Dual::make(fixing);  // the first input after the mark
    // Kept on the state because handle_sensitivities reads the adjoint of this very input after
    // the sweep.
    state.spot = spot;
    // This has to come before any discount factor is read: a factor computed from pillars that are
    // not yet inputs would leave no trace of them on the tape.
    MV_CHECK(state.put_pillars_on_tape());
    MV_TRY(auto own, state.get_discount_curve_element(f.market_index));
    MV_TRY(Dual p, own->curve()->discount_factor(f.delivery_date));
    MV_TRY(auto discounting, state.get_discount_curve_element(d));
    MV_TRY(Dual df, discounting->curve()->discount_factor(f.delivery_date));
    MV_TRY(Dual q, equitycommon::dividend_factor(state, f.market_index, f.delivery_date));
    Dual carried = spot * q;
    Dual forward = carried / p;
    Dual diff = forward - f.strike;
    Dual discounted = df * diff;
    Dual scaled = discounted * trade.notional;
    const double sign = trade.side == core::trade::Side::PayShort ? -1.0 : 1.0;
    Dual value = scaled * sign;
    // The conversion belongs to the recorded value, so it must precede set_value; otherwise the
    // sweep would miss the FX dependence that append_fx reports.
    MV_TRY(value, pricerframe::in_base_currency(state, std::move(value), f.currency()));
    state.set_value(value);
    return value.value();
}

// Values the trade first if no request has done so, sweeps once and then reads adjoints in a fixed
// order: spot, own curve, discount curve, dividend curve, FX. A repeated request returns the kept
// map and does not sweep again.
Result<pricerframe::SensitivityMap> EquityForwardPricer::handle_sensitivities(const EquityForwardTrade& trade,
                                                                              EquityForwardState& state) const {
    if (!state.value()) MV_CHECK(handle_value(trade, state));
    if (state.swept()) return *state.swept();
    MV_CHECK(pricerframe::sweep(state, "Equity forward price was not recorded after valuation.", &MVError::unexpected));
    const auto& f = trade.instrument;
    MV_TRY(MarketIndex d, discount_index(trade));
    if (!state.spot) return MVError::unexpected("Equity forward spot was not recorded for sensitivities");
    MV_TRY(auto spot_adjoint, state.spot->adjoint());
    pricerframe::Exposures out;
    out.keys.push_back(f.market_index.to_string());
    out.values.push_back(spot_adjoint.value.value);
    // When one curve both carries and discounts, its pillar adjoints already hold the sum of the
    // two effects, so it is appended once, by the block below.
    if (!(d == f.market_index)) {
        MV_TRY(auto own, state.get_discount_curve_element(f.market_index));
        MV_CHECK(out.append(*own->curve()));
    }
    {
        MV_TRY(auto discounting, state.get_discount_curve_element(d));
        MV_CHECK(out.append(*discounting->curve()));
    }
    MV_CHECK(equitycommon::append_dividend(out, state, f.market_index));
    MV_CHECK(out.append_fx(state));
    auto map = std::move(out).into_map();
    state.keep_swept(map);
    return map;
}

Result<pricerframe::EvaluationResults> EquityForwardPricer::evaluate(const EquityForwardTrade& trade,
                                                                     const std::vector<pricerframe::Request>& requests,
                                                                     const pricerframe::MarketDataProvider& provider) const {
    MV_CHECK(core::request::Request::validate(requests));
    // A zero notional passes. A negative one is refused because the side carries the direction of
    // the trade.
    if (!(std::isfinite(trade.notional) && trade.notional >= 0.0 && std::isfinite(trade.instrument.strike)))
        return MVError::invalid_value("Equity forward requires a finite strike and finite non-negative notional");
    const auto evaluation_date = provider.evaluation_date();
    // The comparison is strict: a forward delivered on the evaluation date itself is still valued.
    if (trade.instrument.delivery_date < evaluation_date)
        return MVError::invalid_value("Equity forward delivery precedes the evaluation date")
            .context(expiry::passed(trade.identifier(), format("equity forward on {}", trade.instrument.market_index),
                                    format("delivered on {}", trade.instrument.delivery_date), evaluation_date,
                                    "its delivery"));
    auto request = market_data_request(trade);
    // The spot is the fixing on the evaluation date, not on the trade date.
    if (request) request->fixings = std::vector<FixingRequest>{{trade.instrument.market_index, evaluation_date}};
    MV_TRY(auto started, pricerframe::start(std::move(request), "Missing market data request", provider,
                                            trade.identifier()));
    EquityForwardState state(std::move(started.state), evaluation_date);
    auto& results = started.results;
    for (const auto& r : requests) {
        switch (r.kind()) {
            case RequestKind::Value: {
                // A Sensitivities request handled earlier has already recorded the value, so it is
                // read back instead of being recorded anew.
                if (state.value()) results.price = state.value()->value();
                else {
                    MV_TRY(results.price, handle_value(trade, state));
                }
                break;
            }
            case RequestKind::Sensitivities: {
                MV_TRY(auto map, handle_sensitivities(trade, state));
                results = std::move(results).with_sensitivities(std::move(map));
                break;
            }
            case RequestKind::FairRate: {
                if (r.target() != 0) return MVError::invalid_value("Equity-forward fair-rate target must be zero");
                MV_TRY(results.fair_rate, fair_rate(trade, state));
                break;
            }
            // One unsupported kind fails the whole call, and the results of the requests before it
            // are dropped.
            default:
                return MVError::invalid_value("Equity forward supports only Value, FairRate and Sensitivities");
        }
    }
    return std::move(results);
}

}  // namespace marivel::pricers::equity::equityforwardpricer
