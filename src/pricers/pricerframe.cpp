/*
 * Carries out the shared steps around a pricer's own formula. start turns a market-data request
 * into a fresh state and empty results; after the pricer has valued, sweep runs the adjoints back
 * from the state's value, and Exposures then reads them from the elements and merges them into one
 * map. Reading before the sweep would miss its contributions.
 */
#include "pricers/pricerframe.hpp"

#include <algorithm>

namespace marivel::pricers::pricerframe {

Status Exposures::append(const core::pillars::Pillars<Dual>& element, bool skip_unrecorded) {
    auto list = element.pillars();
    if (!list) return {};
    for (auto& [label, input] : *list) {
        // The test precedes the adjoint call because that call fails on an input without a node.
        if (skip_unrecorded && !input->has_node()) continue;
        MV_TRY(auto adjoint, input->adjoint());
        keys.push_back(std::move(label));
        values.push_back(adjoint.value.value);
    }
    return {};
}

Status Exposures::append_fx(const core::pricerstate::PricerState& state) {
    MV_TRY(auto fx, state.get_fx_sensitivities());
    for (auto& [label, exposure] : fx) {
        keys.push_back(std::move(label));
        values.push_back(exposure);
    }
    return {};
}

// Callable only on an expiring object, since it empties both vectors into the map.
SensitivityMap Exposures::into_map() && {
    return SensitivityMap().with_instrument_keys(std::move(keys)).with_exposure(std::move(values)).aggregate();
}

Status sweep(const FrameState& state, const char* no_value_message, MVError (*kind)(std::string)) {
    if (!state.value()) return kind(no_value_message);
    return state.value()->backward_to_mark();
}

bool asks(const std::vector<Request>& requests, RequestKind kind) {
    return std::any_of(requests.begin(), requests.end(), [&](const Request& r) { return r.kind() == kind; });
}

Result<Dual> in_base_currency(const core::pricerstate::PricerState& state, Dual value,
                              currencies::currency::Currency currency) {
    const auto& answer = state.market_data();
    // No rate is looked up in these cases, so a missing one cannot fail them. Otherwise 100 at a
    // rate of 0.9 becomes 90.
    if (!answer || answer->base_currency == currency) return value;
    MV_TRY(Dual fx, state.get_exchange_rate(currency, answer->base_currency));
    Dual converted = value * fx;
    return converted;
}

void add_policy_discount_curves(
    std::vector<core::marketdatahandling::marketdatarequests::ConstructedElementRequest>& elements,
    const core::collateral::DiscountPolicy* policy) {
    using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
    if (!policy) return;
    for (auto& d : policy->discount_indices()) {
        bool seen = false;
        // The kind is compared too: an element of another kind on the same index does not stand in
        // for the discount curve. Curves appended by earlier passes are scanned as well, so an
        // index the policy lists twice is requested once.
        for (const auto& e : elements)
            seen = seen || (e.kind == ConstructedElementRequest::Kind::DiscountCurve && e.market_index == d);
        if (!seen) elements.push_back({ConstructedElementRequest::Kind::DiscountCurve, std::move(d)});
    }
}

Result<Started> start(std::optional<MarketDataRequest> request, const char* missing_request_message,
                      const MarketDataProvider& provider, std::string identifier) {
    const auto evaluation_date = provider.evaluation_date();
    // Fails before the provider is asked for any data.
    if (!request) return MVError::invalid_value(missing_request_message);
    auto answer = provider.handle_request(*request);
    // What the market lacks (a curve, surface or fixing nobody configured) is named on the trade that wants it.
    if (!answer) return std::move(answer).error().context(format("trade {}", identifier));
    return Started{FrameState(std::move(answer).value(), provider.anchor_fixings(), evaluation_date),
                   EvaluationResults(std::move(identifier), evaluation_date)};
}

}  // namespace marivel::pricers::pricerframe
