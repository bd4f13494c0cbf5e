#pragma once
// The pricer contract, resolved at build time: what a pricer answers, the request handlers it implements for a
// trade type and its state, and the one step of `evaluate` every pricer shares (asking the provider for the
// market data the trade needs).
#include <concepts>
#include <memory>
#include <optional>
#include <vector>

#include "ad/dual.hpp"
#include "core/collateral.hpp"
#include "core/evaluationresults.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "core/request.hpp"
#include "utils/errors.hpp"

namespace marivel::core::pricer {

using marketdatahandling::marketdata::MarketData;
using marketdatahandling::marketdata::MarketDataProvider;
using marketdatahandling::marketdata::MarketDataRequest;

// evaluate(trade, requests, provider): validate the requests, make the pricer's own checks, fetch the market
// data (fetch_market_data), then serve each request in list order; a request the pricer does not serve is an
// error naming what it supports.
template <class P, class Trade>
concept Pricer = requires(P& p, const P& cp, const Trade& trade, const std::vector<request::Request>& requests,
                          const MarketDataProvider& provider, std::unique_ptr<collateral::DiscountPolicy> policy) {
    { cp.evaluate(trade, requests, provider) } -> std::same_as<Result<evaluationresults::EvaluationResults>>;
    // None when the pricer cannot say (no discount policy, or the policy refuses the trade).
    { cp.market_data_request(trade) } -> std::same_as<std::optional<MarketDataRequest>>;
    // Replaces the pricer's policy; the previous one is released.
    { p.set_discount_policy(std::move(policy)) };
};

template <class P, class Trade, class State>
concept HandleValue = requires(const P& p, const Trade& trade, State& state) {
    { p.handle_value(trade, state) } -> std::same_as<Result<ad::dual::Dual>>;
};

// A backward sweep of the tape over the pillars the state put on it.
template <class P, class Trade, class State>
concept HandleSensitivities = requires(const P& p, const Trade& trade, State& state) {
    { p.handle_sensitivities(trade, state) } -> std::same_as<Result<evaluationresults::SensitivityMap>>;
};

template <class P, class Trade, class State>
concept HandleFairRate = requires(const P& p, const Trade& trade, State& state, std::uint64_t target) {
    { p.handle_fair_rate(trade, state, target) } -> std::same_as<Result<double>>;
};

template <class P, class Trade, class State>
concept HandleCashflows = requires(const P& p, const Trade& trade, State& state) {
    { p.handle_cashflows(trade, state) } -> std::same_as<Result<evaluationresults::CashflowsTable>>;
};

// The market-data steps of evaluate: the pricer's request for the trade (a pricer that cannot say is refused),
// answered by the provider, whose failure passes unchanged. `extend` may add the pricer's further needs.
template <class P, class Trade, class Extend>
Result<MarketData> fetch_market_data(const P& pricer, const Trade& trade, const MarketDataProvider& provider,
                                     Extend&& extend) {
    std::optional<MarketDataRequest> request = pricer.market_data_request(trade);
    if (!request) return MVError::invalid_value("Missing market data request");
    MarketDataRequest full = extend(std::move(*request));
    return provider.handle_request(full);
}

template <class P, class Trade>
Result<MarketData> fetch_market_data(const P& pricer, const Trade& trade, const MarketDataProvider& provider) {
    return fetch_market_data(pricer, trade, provider, [](MarketDataRequest r) { return r; });
}

}  // namespace marivel::core::pricer
