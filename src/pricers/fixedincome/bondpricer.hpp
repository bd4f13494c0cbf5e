#pragma once
// The bond pricing frame, generic over the engine, and the discounting engine. The frame fixes one spread
// from the trade's anchor (solving on plain numbers when the anchor is a price), values once more on the
// tape for the price and its sensitivities, and serves the requests in list order.
#include <cmath>
#include <concepts>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "ad/scalar.hpp"
#include "ad/tape.hpp"
#include "core/collateral.hpp"
#include "core/evaluationresults.hpp"
#include "core/request.hpp"
#include "pricers/fixedincome/bondanalytics.hpp"
#include "pricers/fixedincome/settlement.hpp"
#include "pricers/pricerframe.hpp"
#include "rates/yieldtermstructure/primalcurve.hpp"
#include "utils/backgroundrelease.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"

namespace marivel::pricers::fixedincome::bondpricer {

using namespace bondanalytics;  // NOLINT: the frame is written in the records' terms
using core::evaluationresults::EvaluationResults;
using core::request::Request;
using core::request::RequestKind;

// The interface of a bond engine: its discount policy, the market data it needs (with its own model), its
// value on both scalar types and the model whose parameters go on the tape.
template <class E, class Trade>
concept BondPricingEngine =
    requires(const E& e, const Trade& t, const MarketIndex& index, const MarketDataProvider& provider,
             const typename E::Model& model, const BondValuationContext<double>& c64,
             const BondValuationContext<Dual>& cad, const MarketData& data) {
        { e.discount_policy() } -> std::same_as<const core::collateral::DiscountPolicy*>;
        { e.prepare(t, index, provider) } -> std::same_as<Result<std::pair<MarketData, typename E::Model>>>;
        { e.value(model, c64, 0.0) } -> std::same_as<Result<double>>;
        { e.value(model, cad, Dual()) } -> std::same_as<Result<Dual>>;
        { e.ad_model(model, data) } -> std::same_as<Result<std::optional<typename E::AdModel>>>;
    };

// The discounting engine.
class BondPricer : public pricerframe::PolicyHolder {
public:
    using Model = std::monostate;
    using AdModel = std::monostate;

    BondPricer() = default;
    explicit BondPricer(std::unique_ptr<core::collateral::DiscountPolicy> policy) { set_discount_policy(std::move(policy)); }

    template <class Trade>
    Result<std::pair<MarketData, Model>> prepare(const Trade& trade, const MarketIndex& discount_index,
                                                 const MarketDataProvider& provider) const {
        MarketDataRequest request = contractual_market_request(bond_leg(trade), bond_currency(trade), discount_index,
                                                               provider.evaluation_date(), provider.anchor_fixings());
        MV_TRY(MarketData data, provider.handle_request(request));
        return std::pair<MarketData, Model>(std::move(data), Model{});
    }
    template <class T>
    Result<T> value(const Model&, const BondValuationContext<T>& context, const T& spread) const {
        return discounted_value(context, spread);
    }
    Result<std::optional<AdModel>> ad_model(const Model&, const MarketData&) const {
        return std::optional<AdModel>();
    }
    // The value as a function of the spread for a whole root search: factors and times read once.
    Result<std::function<Result<double>(double)>> spread_valuation(const Model&,
                                                                   const BondValuationContext<double>& context) const {
        return discounted_value_of_spread(context);
    }
};

namespace detail {

inline MVError not_finite() { return MVError::invalid_value("Bond value is not finite"); }

// The refusal named on the trade, with the cashflow of largest size (a non-finite one first): a coupon rate or
// notional out of range shows there.
template <class T>
MVError not_finite(const std::string& identifier, const std::vector<ResolvedCashflow<T>>& cashflows) {
    const ResolvedCashflow<T>* largest = nullptr;
    auto size = [](const ResolvedCashflow<T>& c) {
        const double a = ad::scalar::value(c.amount);
        return std::isnan(a) ? std::numeric_limits<double>::infinity() : std::fabs(a);
    };
    for (const auto& c : cashflows)
        if (!largest || size(c) > size(*largest)) largest = &c;
    if (!largest) return not_finite().context(format("trade {}", identifier));
    return not_finite().context(format("trade {}: its value is not finite; its largest cashflow, paid on {}, is {}",
                                       identifier, largest->payment_date,
                                       utils::fmt::debug(ad::scalar::value(largest->amount))));
}

// Legs of this many cashflows and more are freed on a thread of their own.
inline constexpr std::size_t kFreedElsewhere = std::size_t{1} << 16;

// The four checks of anchor and requests against the call schedule: the anchor first, then the requests.
Status check_call_schedule(bool callable, BondPricingAnchor::Kind anchor,
                           const std::vector<Request>& requests);

// A long bond's resolved leg is freed elsewhere, and its remaining cashflows too once the run has stopped,
// whether what follows succeeds, fails or stops: freeing a million cashflows takes a tenth of a second, which
// would hold up the answer or a stop.
struct ReleasedElsewhere {
    Leg<Dual>& leg;
    std::vector<ResolvedCashflow<Dual>>& cashflows;
    ~ReleasedElsewhere() {
        if (leg.cashflows.size() >= kFreedElsewhere) utils::cancellation::release_elsewhere(leg.cashflows);
        utils::cancellation::release_after_stop(cashflows);
    }
};

}  // namespace detail

// The position's value recorded on the tape: every market input and the spread are tape inputs. Sets the
// state's price, spread and legs; gives the plain price.
template <class Engine, class Trade>
Result<double> build_ad_value(const Engine& engine, const typename Engine::Model& model, const Trade& trade,
                              BondState& state) {
    pricerframe::RecordingScope recording;
    MV_CHECK(state.PricerState::put_pillars_on_tape());
    MarketData* data = state.answer();
    if (!data) return MVError::value_not_set("Bond market data");
    for (auto& [index, e] : data->elements.volatility_cubes) e.cube_mut()->put_pillars_on_tape();
    MV_TRY(auto ad_model, engine.ad_model(model, *data));
    Dual spread = Dual::make(state.spread_value);
    MV_TRY(Leg<Dual> resolved, resolve_leg(bond_leg(trade), *data, state.evaluation_date, trade.identifier(),
                                           state.anchor_fixings));
    std::vector<ResolvedCashflow<Dual>> cashflows;
    detail::ReleasedElsewhere released_elsewhere{resolved, cashflows};
    MV_TRY(cashflows, remaining_cashflows(resolved, state.settlement_date));
    auto element = data->elements.discount_curves.find(state.discount_index);
    if (element == data->elements.discount_curves.end()) return MVError::not_found("Bond discount curve");
    Dual value;
    {
        auto curve = element->second.curve();
        BondValuationContext<Dual> context{*curve,          cashflows,
                                           resolved,        bond_call_schedule(trade),
                                           bond_units(trade), state.settlement_date,
                                           state.spread_day_counter, bond_calendar(trade)};
        // An engine with a differentiable model values with it, so that its parameters carry sensitivities.
        if constexpr (requires { engine.value_recorded(ad_model, context, spread); }) {
            MV_TRY(value, engine.value_recorded(ad_model, context, spread));
        } else {
            (void)ad_model;
            MV_TRY(value, engine.value(model, context, spread));
        }
    }
    Dual signed_value = value * core::trade::sign(trade.side);
    resolved.side = trade.side;
    for (auto& leg : state.legs)
        if (leg.cashflows.size() >= detail::kFreedElsewhere) utils::cancellation::release_elsewhere(leg.cashflows);
    state.legs.clear();
    state.legs.push_back(std::move(resolved));
    MV_TRY(Dual price, pricerframe::in_base_currency(state, signed_value, bond_currency(trade)));
    // A NaN fixing or factor would otherwise come back as a NaN price.
    if (!std::isfinite(price.value())) return detail::not_finite(trade.identifier(), cashflows);
    state.price = price;
    state.spread = spread;
    return price.value();
}

// The requests served at the trade's settlement date.
template <class Engine, class Trade>
    requires BondPricingEngine<Engine, Trade> && BondTerms<Trade>
Result<EvaluationResults> evaluate_at_settlement(const Engine& engine, const Trade& trade,
                                                 const std::vector<Request>& requests,
                                                 const MarketDataProvider& provider) {
    const BondPricingAnchor& anchor = trade.pricing_anchor;
    MV_CHECK(anchor.validate());
    const auto& calls = bond_call_schedule(trade);
    constexpr bool stepped = std::same_as<Trade, SteppedCouponBondTrade>;
    const bool callable = !calls.empty();
    MV_CHECK(detail::check_call_schedule(callable, anchor.kind(), requests));

    const Date evaluation_date = provider.evaluation_date();
    const bool anchor_fixings = provider.anchor_fixings();
    const Date settlement = trade.settlement_date ? *trade.settlement_date : evaluation_date;
    if (settlement < evaluation_date) return settlement::before_reference(settlement, evaluation_date);
    if (stepped && callable && settlement != evaluation_date)
        return MVError::invalid_value("Callable-bond lattice settlement must equal the context evaluation date");

    const core::collateral::DiscountPolicy* policy = engine.discount_policy();
    if (!policy) return MVError::value_not_set("Bond discount policy");
    const Leg<Dual>& leg = bond_leg(trade);
    MV_TRY(MarketIndex discount_index, policy->accept(leg));
    MV_TRY(auto prepared, engine.prepare(trade, discount_index, provider));
    MarketData& data = prepared.first;
    const typename Engine::Model& model = prepared.second;

    auto element = data.elements.discount_curves.find(discount_index);
    if (element == data.elements.discount_curves.end())
        return MVError::not_found(format("Discount curve not found for index {}", discount_index.to_string()));

    const bool needs_yield =
        pricerframe::asks(requests, RequestKind::YieldToMaturity) || pricerframe::asks(requests, RequestKind::ModifiedDuration);
    // The recorded valuation serves Sensitivities and Cashflows, and Value beside them. Its value carries the
    // plain valuation's bits, so without those requests and without a conversion into the base currency it is
    // left out and the plain value at the spread gives Value: a callable's recording on its grid can take far
    // more memory than its plain valuation.
    constexpr bool discounting = std::same_as<Engine, BondPricer>;
    const bool converted = data.base_currency != bond_currency(trade);
    const bool recorded = converted || pricerframe::asks(requests, RequestKind::Sensitivities) ||
                          pricerframe::asks(requests, RequestKind::Cashflows);
    const bool plain_value = !discounting || converted || !recorded || needs_yield;

    double spread = 0.0, dirty_value = 0.0;
    DayCounter spread_day_counter;
    std::vector<ResolvedCashflow<double>> plain;
    // Past its whole need, checked before the first valuation, each valuation's own need passes: what one frees
    // may stay mapped to the process, counted as used, and the next takes it again.
    std::optional<::marivel::utils::memorybudget::Covered> covered;
    {
        auto curve = element->second.curve();
        spread_day_counter = trade.spread_day_counter ? *trade.spread_day_counter : curve->day_counter();
        MV_TRY(Leg<Dual> resolved, resolve_leg(leg, data, evaluation_date, trade.identifier(), anchor_fixings));
        std::vector<ResolvedCashflow<Dual>> remaining;
        detail::ReleasedElsewhere released_elsewhere{resolved, remaining};
        MV_TRY(remaining, remaining_cashflows(resolved, settlement));
        plain.reserve(remaining.size());
        for (const auto& c : remaining) plain.push_back({c.amount.value(), c.payment_date});
        ::marivel::rates::yieldtermstructure::primalcurve::PrimalCurve primal(*curve);
        BondValuationContext<double> context{primal,   plain,      resolved,          calls,
                                             bond_units(trade), settlement, spread_day_counter,
                                             bond_calendar(trade)};
        MV_TRY(double principal, outstanding_principal(resolved, settlement));
        MV_TRY(auto dirty_price, quoted_dirty_price(anchor, resolved, settlement, bond_units(trade), principal));
        // An engine whose valuations build grids states the need of them all before the first, when there is
        // more than one: the spread search's, the plain value's and the recorded one.
        if constexpr (requires { engine.checked_need(model, context, recorded); }) {
            if (dirty_price || (recorded && plain_value)) {
                MV_TRY(double need, engine.checked_need(model, context, recorded));
                covered.emplace(need);
            }
        }
        if (dirty_price) {
            const double target = principal * *dirty_price / bond_units(trade);
            auto named = [&](Result<double> found) -> Result<double> {
                if (found) return found;
                return spread_search_failed(std::move(found).error(), trade.identifier(),
                                            stepped && callable ? "OAS" : "Z-spread", anchor, *dirty_price, target);
            };
            // An engine whose valuation has a spread-free part builds it once for the whole search.
            if constexpr (requires { engine.spread_valuation(model, context); }) {
                MV_TRY(auto at, engine.spread_valuation(model, context));
                auto g = [&](double s) -> Result<double> {
                    MV_TRY(double v, at(s));
                    return v - target;
                };
                MV_TRY(spread, named(bracketed_root(g)));
            } else {
                auto g = [&](double s) -> Result<double> {
                    MV_TRY(double v, engine.value(model, context, s));
                    return v - target;
                };
                MV_TRY(spread, named(bracketed_root(g)));
            }
        } else {
            spread = anchor.value();
        }
        if (plain_value) {
            MV_TRY(dirty_value, engine.value(model, context, spread));
            if (!std::isfinite(dirty_value)) return detail::not_finite(trade.identifier(), plain);
        }
    }

    std::optional<RateDefinition> yield_definition;
    if (needs_yield) {
        MV_TRY(auto definition, trade.yield_rate_definition());
        yield_definition = definition;
    }

    BondState state;
    struct LegsReleasedElsewhere {
        BondState& state;
        ~LegsReleasedElsewhere() {
            for (auto& leg : state.legs)
                if (leg.cashflows.size() >= detail::kFreedElsewhere) utils::cancellation::release_elsewhere(leg.cashflows);
        }
    } legs_released_elsewhere{state};
    state.set_market_data(std::move(data));
    MV_TRY(Leg<Dual> kept, copy_leg(leg));
    state.legs.push_back(std::move(kept));
    state.spread_label = trade.identifier() + (stepped && callable ? ".OAS" : ".ZSpread");
    state.discount_index = discount_index;
    state.spread_value = spread;
    state.evaluation_date = evaluation_date;
    state.settlement_date = settlement;
    state.anchor_fixings = anchor_fixings;
    state.spread_day_counter = spread_day_counter;

    double price = 0.0;
    if (recorded) {
        MV_TRY(price, build_ad_value(engine, model, trade, state));
    } else {
        price = dirty_value * core::trade::sign(trade.side);
    }

    double yield = 0.0;
    if (yield_definition) {
        auto solved = solve_yield(plain, settlement, *yield_definition, dirty_value);
        if (!solved)
            return yield_search_failed(std::move(solved).error(), trade.identifier(), *yield_definition, anchor,
                                       dirty_value);
        yield = *solved;
    }

    EvaluationResults results(trade.identifier(), evaluation_date);
    for (const auto& r : requests) {
        switch (r.kind()) {
            case RequestKind::Value:
                results.price = price;
                break;
            case RequestKind::YieldToMaturity:
                results.yield_to_maturity = yield;
                break;
            case RequestKind::ModifiedDuration: {
                MV_TRY(auto pd, yield_price_and_derivative(plain, settlement, *yield_definition, yield));
                if (std::abs(pd.first) < 2.220446049250313e-16)
                    return MVError::invalid_value("Cannot compute duration for a zero bond price");
                results.modified_duration = -pd.second / pd.first;
                break;
            }
            case RequestKind::ZSpread:
                results.z_spread = spread;
                break;
            case RequestKind::OAS:
                results.oas = spread;
                break;
            case RequestKind::Sensitivities: {
                MV_TRY(auto map, sensitivities(state));
                results = std::move(results).with_sensitivities(std::move(map));
                break;
            }
            case RequestKind::Cashflows: {
                MV_TRY(auto table, handle_cashflows(state));
                results = std::move(results).with_cashflows(std::move(table));
                break;
            }
            case RequestKind::FairRate:
                break;  // a bond has no rate to solve for
        }
    }
    return results;
}

// How many days before its last principal payment a refused settlement date's advice looks for one that values.
inline constexpr int kSettlementTries = 10;

template <class Engine, class Trade>
    requires BondPricingEngine<Engine, Trade> && BondTerms<Trade>
Result<EvaluationResults> evaluate_bond(const Engine& engine, const Trade& trade, const std::vector<Request>& requests,
                                        const MarketDataProvider& provider) {
    auto results = evaluate_at_settlement(engine, trade, requests, provider);
    if (results || !trade.settlement_date || !settlement::nothing_after(results.error())) return results;
    // A bond still paying principal after the reference date is refused for its settlement date alone: the advice
    // names the latest day before that payment on which this very request values, each tried.
    const Date evaluation_date = provider.evaluation_date();
    std::optional<Date> last;
    for (const auto& c : bond_leg(trade).cashflows)
        if (const auto* r = c.template get_if<instruments::cashflows::cashflowtype::Redemption<Dual>>();
            r && (!last || *last < r->payment_date))
            last = r->payment_date;
    if (!last || !(evaluation_date < *last)) return results;
    std::optional<Date> advised;
    Trade moved = trade;
    for (Date d = *last; !advised && evaluation_date < d && (*last - d) < kSettlementTries;) {
        d = d.add_days(-1);
        if (utils::cancellation::stop_requested()) return utils::cancellation::cancelled();
        moved.settlement_date = d;
        auto tried = evaluate_at_settlement(engine, moved, requests, provider);
        if (tried) advised = d;
        // Refused there for something else: that is what no settlement date mends.
        else if (!settlement::nothing_after(tried.error())) return std::move(tried).error();
    }
    return settlement::name_settlement(std::move(results).error(), trade.identifier(), *trade.settlement_date, *last,
                                       advised, evaluation_date);
}

}  // namespace marivel::pricers::fixedincome::bondpricer
