/*
 * Values a rate futures contract as a quote and differentiates that quote with respect to the
 * curve it is read from. evaluate fetches the curve named by market_data_request, and the shared
 * frame then calls handle_value and handle_sensitivities on one state. handle_value records the
 * calculation on the tape and leaves the quote in the state; handle_sensitivities sweeps that
 * recording back to the curve's pillars. The value must therefore exist before the sweep, and
 * handle_sensitivities computes it itself when it does not.
 */
#include "pricers/rates/ratefuturespricer.hpp"

#include "instruments/cashflows/floatingratecoupon.hpp"
#include "utils/format.hpp"

namespace marivel::pricers::rates::ratefuturespricer {

using ad::dual::Dual;
using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using pricerframe::RequestKind;

std::optional<pricerframe::MarketDataRequest> RateFuturesPricer::market_data_request(
    const RateFuturesTrade& trade) const {
    // The index requested here must stay the one both handlers look up in the state, or their
    // curve lookup would find nothing.
    return pricerframe::MarketDataRequest{}.with_constructed_elements_request(
        {ConstructedElementRequest{ConstructedElementRequest::Kind::DiscountCurve, trade.instrument.market_index}});
}

Result<double> RateFuturesPricer::handle_value(const RateFuturesTrade& trade, RateFuturesState& state) const {
    const auto& contract = trade.instrument;
    pricerframe::RecordingScope recording;
    // The pillars go on the tape before the curve is read, so that the forward rate is recorded as
    // a function of them and the later sweep can reach them.
    MV_CHECK(state.put_pillars_on_tape());
    MV_TRY(auto element, state.get_discount_curve_element(contract.market_index));
    Dual forward;
    {
        auto curve = element->curve();
        // An empty period has no rate (the curve would give 0 and the quote 100), nor has one that ends before it
        // starts.
        if (!(contract.start_date < contract.end_date))
            return MVError::invalid_value("Positive time required")
                .context(format("the {} futures contract's period ends on {}, {} it starts on {}: give RateFutures an "
                                "end date after its start date",
                                contract.market_index, contract.end_date,
                                contract.end_date == contract.start_date ? "the day" : "before", contract.start_date));
        // An overnight index's period grows from and to its business days, as its daily fixings compound.
        namespace frc = instruments::cashflows::floatingratecoupon;
        const auto day_counter = contract.rate_definition.day_counter;
        auto projected =
            curve->forward_rate(frc::growth_date(contract.market_index, contract.start_date, day_counter),
                                frc::growth_date(contract.market_index, contract.end_date, day_counter),
                                contract.rate_definition);
        // The expiry test runs after the projection has failed, so a started period that the curve
        // can still project is valued normally. Other failures pass through unchanged.
        if (!projected) {
            // Whatever the curve's own words, a period already started means the contract has expired.
            if (contract.start_date < curve->reference_date())
                return MVError::invalid_value(format(
                    "trade {}: the {} futures contract for the period from {} to {} started before the curve's "
                    "reference date {}, so its rate cannot be projected: an expired contract has no quote to value",
                    trade.identifier(), contract.market_index, contract.start_date, contract.end_date,
                    curve->reference_date()));
            return std::move(projected).error();
        }
        forward = std::move(projected).value();
    }
    // A forward of 0.0525 gives a quote of 94.75, and a rise of 0.0001 in the forward lowers the
    // quote by 0.01.
    Dual quote = 100.0 - forward * 100.0;
    state.set_value(quote);
    return quote.value();
}

Result<pricerframe::SensitivityMap> RateFuturesPricer::handle_sensitivities(const RateFuturesTrade& trade,
                                                                            RateFuturesState& state) const {
    if (!state.value()) MV_CHECK(handle_value(trade, state));
    // A second request on the same state returns the stored map instead of sweeping the tape
    // again.
    if (state.swept()) return *state.swept();
    MV_CHECK(pricerframe::sweep(state, "Missing value in futures state", &MVError::unexpected));
    MV_TRY(auto element, state.get_discount_curve_element(trade.instrument.market_index));
    pricerframe::Exposures out;
    {
        // Exposures are gathered after the sweep, which is what fills in the derivatives with
        // respect to the pillars.
        auto curve = element->curve();
        MV_CHECK(out.append(*curve, true));
    }
    auto map = std::move(out).into_map();
    state.keep_swept(map);
    return map;
}

Result<pricerframe::EvaluationResults> RateFuturesPricer::evaluate(const RateFuturesTrade& trade,
                                                                   const std::vector<pricerframe::Request>& requests,
                                                                   const pricerframe::MarketDataProvider& provider) const {
    MV_TRY(auto started, pricerframe::start(market_data_request(trade), "Missing market-data request for rate futures",
                                            provider, trade.identifier()));
    auto& [state, results] = started;
    MV_CHECK(pricerframe::serve_value_and_sensitivities(*this, trade, requests, state, results));
    // results is a binding into started and not a local object, so without the move it would be
    // copied.
    return std::move(results);
}

}  // namespace marivel::pricers::rates::ratefuturespricer
