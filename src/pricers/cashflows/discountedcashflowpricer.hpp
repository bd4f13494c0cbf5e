#pragma once
// Products whose every cashflow is linear in the market (deposits, floating-rate notes, fixed/floating, basis
// and cross-currency swaps): each cashflow fixed or projected, converted into the valuation currency and
// discounted on its leg's curve. One body over a list of legs serves all six products.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "instruments/cashflows/leg.hpp"
#include "instruments/fixedincome/fixedratedeposit.hpp"
#include "instruments/fixedincome/floatingratenote.hpp"
#include "instruments/rates/basisswap.hpp"
#include "instruments/rates/crosscurrencyswap.hpp"
#include "instruments/rates/swap.hpp"
#include "pricers/pricerframe.hpp"

namespace marivel::pricers::cashflows::discountedcashflowpricer {

using ad::dual::Dual;
using instruments::cashflows::leg::Leg;
using pricerframe::FrameState;

// The legs of a trade as the pricer reads them; a single-leg product is a list of its one leg.
struct LegList {
    std::span<const Leg<Dual>> legs;
    bool single_leg = false;
    std::string identifier;
    // A product paying its principal at its start (a deposit, a note) has a fair rate only until then: what its
    // refusal calls that rate ("the fair rate of a deposit"), none for the others.
    const char* fair_rate_of = nullptr;
    // A note traded for settlement on this date is worth, as a bond, what is paid after it, discounted to it.
    std::optional<time::date::Date> settlement = std::nullopt;
};

inline std::span<const Leg<Dual>> leg_span(const instruments::fixedincome::fixedratedeposit::FixedRateDepositTrade<Dual>& t) {
    return {&t.deposit.leg, 1};
}
inline std::span<const Leg<Dual>> leg_span(const instruments::fixedincome::floatingratenote::FloatingRateNoteTrade<Dual>& t) {
    return {&t.note.leg, 1};
}
inline std::span<const Leg<Dual>> leg_span(const instruments::rates::swap::SwapTrade<Dual>& t) { return t.instrument.legs; }
inline std::span<const Leg<Dual>> leg_span(const instruments::rates::basisswap::BasisSwapTrade<Dual>& t) {
    return t.instrument.legs;
}
template <class S>
std::span<const Leg<Dual>> leg_span(const instruments::rates::crosscurrencyswap::CrossCurrencySwapTrade<S>& t) {
    return t.instrument.legs;
}

inline LegList legs_of(const instruments::fixedincome::fixedratedeposit::FixedRateDepositTrade<Dual>& t) {
    return {leg_span(t), true, t.deposit.identifier, "the fair rate of a deposit"};
}
inline LegList legs_of(const instruments::fixedincome::floatingratenote::FloatingRateNoteTrade<Dual>& t) {
    return {leg_span(t), true, t.note.identifier, "the fair spread of a floating-rate note", t.settlement_date};
}
inline LegList legs_of(const instruments::rates::swap::SwapTrade<Dual>& t) { return {leg_span(t), false, t.identifier()}; }
inline LegList legs_of(const instruments::rates::basisswap::BasisSwapTrade<Dual>& t) {
    return {leg_span(t), false, t.identifier()};
}
template <class S>
LegList legs_of(const instruments::rates::crosscurrencyswap::CrossCurrencySwapTrade<S>& t) {
    return {leg_span(t), false, t.identifier()};
}

// The pricer state: the frame's, with the legs and the evaluation date.
struct DCFState : FrameState {
    DCFState(FrameState frame, LegList legs, time::date::Date evaluation_date)
        : FrameState(std::move(frame)), legs(std::move(legs)), evaluation_date(evaluation_date) {}
    LegList legs;
    time::date::Date evaluation_date;
    // Whether the value is recorded for a sweep; a valuation without Sensitivities needs no tape.
    bool record = true;
};

class DiscountedCashflowPricer : public pricerframe::PolicyHolder {
public:
    template <class Trade>
    Result<pricerframe::EvaluationResults> evaluate(const Trade& trade, const std::vector<pricerframe::Request>& requests,
                                                    const pricerframe::MarketDataProvider& provider) const {
        return evaluate_legs(legs_of(trade), requests, provider);
    }
    // Curves and FX of the legs, without fixings (which depend on the context's policy and date).
    template <class Trade>
    std::optional<pricerframe::MarketDataRequest> market_data_request(const Trade& trade) const {
        auto r = request_for(legs_of(trade), false, time::date::Date());
        if (!r) return std::nullopt;
        return std::move(r).value();
    }

    // A settlement date leaving nothing to be paid after it is refused naming it and one that values the requests.
    Result<pricerframe::EvaluationResults> evaluate_legs(const LegList& legs,
                                                         const std::vector<pricerframe::Request>& requests,
                                                         const pricerframe::MarketDataProvider& provider) const;
    Result<pricerframe::EvaluationResults> evaluate_settled(const LegList& legs,
                                                            const std::vector<pricerframe::Request>& requests,
                                                            const pricerframe::MarketDataProvider& provider) const;
    // With fixings anchored, the stored fixings of observations before the evaluation date.
    Result<pricerframe::MarketDataRequest> request_for(const LegList& legs, bool anchor_fixings,
                                                       time::date::Date evaluation_date) const;

    Result<double> handle_value(DCFState& state) const;
    Result<pricerframe::SensitivityMap> handle_sensitivities(DCFState& state) const;
    Result<pricerframe::CashflowsTable> handle_cashflows(const DCFState& state) const;
    Result<double> handle_fair_rate(DCFState& state, std::uint64_t target) const;

    Result<indices::marketindex::MarketIndex> select_discount_index(const Leg<Dual>& leg, const DCFState& state) const;
};

}  // namespace marivel::pricers::cashflows::discountedcashflowpricer
