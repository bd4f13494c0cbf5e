#pragma once
// What every pricer's evaluation shares: the recording window on the thread's tape, the pricer state with its
// value, anchor flag and one sensitivity sweep, the labelled adjoints of the elements a valuation read, and
// the holder of the optional discount policy.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "core/collateral.hpp"
#include "core/evaluationresults.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "core/pillars.hpp"
#include "core/pricerstate.hpp"
#include "core/request.hpp"
#include "currencies/currency.hpp"
#include "utils/errors.hpp"

namespace marivel::pricers::pricerframe {

using ad::dual::Dual;
using core::evaluationresults::CashflowsTable;
using core::evaluationresults::EvaluationResults;
using core::evaluationresults::SensitivityMap;
using core::marketdatahandling::marketdata::MarketData;
using core::marketdatahandling::marketdata::MarketDataProvider;
using core::marketdatahandling::marketdata::MarketDataRequest;
using core::request::Request;
using core::request::RequestKind;

// Recording on (an empty tape, the mark at its start) for the life of the scope, off when it ends, whatever
// way the valuation leaves: a failed valuation never leaves the thread recording.
class RecordingScope {
public:
    RecordingScope() {
        ad::tape::start_recording_fwd();
        ad::tape::set_mark_fwd();
    }
    ~RecordingScope() { ad::tape::stop_recording_fwd(); }
    RecordingScope(const RecordingScope&) = delete;
    RecordingScope& operator=(const RecordingScope&) = delete;
};

// The state of one evaluation: the provider's answer (accessors of the shared state), the differentiable
// value once valued, the provider's anchor flag, and the sensitivities of the one sweep from that value.
class FrameState : public core::pricerstate::PricerState {
public:
    FrameState() = default;
    FrameState(MarketData answer, bool anchor_fixings)
        : PricerState(std::move(answer)), anchor_fixings_(anchor_fixings) {}
    FrameState(MarketData answer, bool anchor_fixings, time::date::Date reference_date)
        : PricerState(std::move(answer)), anchor_fixings_(anchor_fixings), reference_date_(reference_date) {}

    const std::optional<Dual>& value() const { return value_; }
    // A new value drops the sensitivities of the previous one.
    void set_value(Dual v) {
        value_ = std::move(v);
        sensitivities_.reset();
    }
    // Drops the value and its sensitivities (a later valuation restarts the tape under them).
    void clear_value() {
        value_.reset();
        sensitivities_.reset();
    }
    bool anchor_fixings() const { return anchor_fixings_; }
    // The provider's evaluation date, from which the option pricers measure the time left.
    const std::optional<time::date::Date>& reference_date() const { return reference_date_; }
    // Adjoints accumulate over sweeps: a second sweep from the same value would double them, so the map of
    // the first is kept and served again.
    const std::optional<SensitivityMap>& swept() const { return sensitivities_; }
    void keep_swept(SensitivityMap m) { sensitivities_ = std::move(m); }

    MarketData* answer() { return market_data_ ? &*market_data_ : nullptr; }
    const MarketData* answer() const { return market_data_ ? &*market_data_ : nullptr; }

private:
    std::optional<Dual> value_;
    std::optional<SensitivityMap> sensitivities_;
    bool anchor_fixings_ = true;
    std::optional<time::date::Date> reference_date_;
};

// The value converted into the answer's base currency at the state's FX rate (as it is without an answer or
// when already in it).
Result<Dual> in_base_currency(const core::pricerstate::PricerState& state, Dual value,
                              currencies::currency::Currency currency);

// Labels and exposures gathered from the elements a valuation read, in order.
struct Exposures {
    std::vector<std::string> keys;
    std::vector<double> values;

    // Every pillar of the element with the value part of its adjoint. A pillar without a tape node is an
    // error, or left out (label and exposure) when `skip_unrecorded`.
    Status append(const core::pillars::Pillars<Dual>& element, bool skip_unrecorded = false);
    // The state's FX sensitivities.
    Status append_fx(const core::pricerstate::PricerState& state);
    // Aggregated: equal labels merged at the first one's place.
    SensitivityMap into_map() &&;
};

// The sweep from the state's value to the mark; the caller gathers the exposures afterwards.
Status sweep(const FrameState& state, const char* no_value_message, MVError (*kind)(std::string));

// Whether any request of the list asks for the given kind.
bool asks(const std::vector<Request>& requests, RequestKind kind);

// Appends a discount-curve request for each of the policy's curves not requested yet (nothing without one).
void add_policy_discount_curves(
    std::vector<core::marketdatahandling::marketdatarequests::ConstructedElementRequest>& elements,
    const core::collateral::DiscountPolicy* policy);

// The optional discount policy every pricer carries; installing one releases the previous.
class PolicyHolder {
public:
    void set_discount_policy(std::unique_ptr<core::collateral::DiscountPolicy> policy) { policy_ = std::move(policy); }
    const core::collateral::DiscountPolicy* discount_policy() const { return policy_.get(); }

protected:
    // Copies share the policy, which is never changed once installed.
    PolicyHolder() = default;
    PolicyHolder(const PolicyHolder&) = default;
    PolicyHolder& operator=(const PolicyHolder&) = default;

private:
    std::shared_ptr<const core::collateral::DiscountPolicy> policy_;
};

// Steps 2 to 6 of every evaluation: the provider's evaluation date, the pricer's market-data request (none
// fails with the pricer's own text), the provider's answer, and the empty results.
struct Started {
    FrameState state;
    EvaluationResults results;
};
Result<Started> start(std::optional<MarketDataRequest> request, const char* missing_request_message,
                      const MarketDataProvider& provider, std::string identifier);

// Step 7: each request in list order, the value computed once and reused; FairRate is served only where the
// pricer answers it, every other kind is passed over.
template <bool WithFairRate, class P, class Trade, class State>
Status serve_requests(const P& pricer, const Trade& trade, const std::vector<Request>& requests, State& state,
                      EvaluationResults& results) {
    for (const auto& r : requests) {
        if (r.kind() == RequestKind::Value) {
            if (state.value()) {
                results.price = state.value()->value();
            } else {
                MV_TRY(results.price, pricer.handle_value(trade, state));
            }
        } else if (r.kind() == RequestKind::Sensitivities) {
            MV_TRY(auto map, pricer.handle_sensitivities(trade, state));
            results = std::move(results).with_sensitivities(std::move(map));
        } else if constexpr (WithFairRate) {
            if (r.kind() == RequestKind::FairRate) {
                MV_TRY(results.fair_rate, pricer.handle_fair_rate(trade, state, r.target()));
            }
        }
    }
    return {};
}

template <class P, class Trade, class State>
Status serve_value_and_sensitivities(const P& pricer, const Trade& trade, const std::vector<Request>& requests,
                                     State& state, EvaluationResults& results) {
    return serve_requests<false>(pricer, trade, requests, state, results);
}

template <class P, class Trade, class State>
Status serve_value_sensitivities_and_fair_rate(const P& pricer, const Trade& trade,
                                               const std::vector<Request>& requests, State& state,
                                               EvaluationResults& results) {
    return serve_requests<true>(pricer, trade, requests, state, results);
}

}  // namespace marivel::pricers::pricerframe
