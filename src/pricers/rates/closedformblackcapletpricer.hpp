#pragma once
// Caplets and floorlets by the Black formula: the forward of the accrual period on the index's curve, the
// volatility of the index's surface at the fixing date and the caplet's strike (its offset K - F on a surface
// quoted relative to the money), discounted on the curve the policy assigns. The holder's value, negated for the
// writer (PayShort); option time from the reference date to accrual start.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/elements/curveelement.hpp"
#include "instruments/rates/capletfloorlet.hpp"
#include "pricers/black.hpp"
#include "pricers/pricerframe.hpp"
#include "rates/interestrate.hpp"
#include "volatility/volatilitysurface.hpp"

namespace marivel::pricers::rates::closedformblackcapletpricer {

using instruments::rates::capletfloorlet::CapletFloorlet;
using instruments::rates::capletfloorlet::CapletFloorletTrade;
using pricerframe::FrameState;

using BlackCapletState = FrameState;

// notional x tau x D x Black(F, sigma, K, T) of one caplet on the given index conventions and market. A caplet
// fixed before the curves' reference date (or on it, with its fixing stored) pays its intrinsic value on the
// stored fixing (from `state`, under its anchor flag), started or not; a started caplet on an overnight index pays
// it on the period's compounded rate (stored daily fixings, then the curve) in the index's own rate definition, as
// its forward is read before the start; one paid before the discount curve starts is settled and worth nothing.
Result<ad::dual::Dual> caplet_value(const CapletFloorlet& caplet, const marivel::rates::interestrate::RateDefinition& index_definition,
                                    double notional, time::date::Date trade_date,
                                    const core::elements::curveelement::ADCurveElement& forward_curve,
                                    const core::elements::curveelement::ADCurveElement& discount_curve,
                                    const volatility::volatilitysurface::VolatilitySurface& surface,
                                    const FrameState& state, const std::string& identifier);

// The stored fixings of the caplets fixing on or before the evaluation date, asked for without insisting.
std::vector<core::marketdatahandling::marketdatarequests::FixingRequest> past_fixing_requests(
    std::span<const CapletFloorlet> caplets, time::date::Date evaluation_date, bool anchor_fixings);

// The request both Black rate-option pricers make: the index's curve and surface, the curve the options are
// discounted on (`discount`, when known), the policy's curves, one FX request for the currency.
pricerframe::MarketDataRequest black_request(const indices::marketindex::MarketIndex& index,
                                             const indices::marketindex::MarketIndex* discount,
                                             currencies::currency::Currency currency,
                                             const core::collateral::DiscountPolicy* policy);

// Discount curve, the index curve when another, the surface, then the FX store's rates.
Result<pricerframe::SensitivityMap> black_sensitivities(FrameState& state, const indices::marketindex::MarketIndex& index,
                                                        const indices::marketindex::MarketIndex& discount_index);

// What both Black rate-option pricers do around their valuation: the tape recording with the market's pillars
// on it, the index's curve and surface and the discount curve read, `value_on(forward, discount, surface)`
// valued (the holder's value), signed by the side, converted into the answer's base currency and kept in the
// state for the sweep.
template <class ValueOn>
Result<double> black_value(FrameState& state, const indices::marketindex::MarketIndex& index,
                           const indices::marketindex::MarketIndex& discount, currencies::currency::Currency currency,
                           core::trade::Side side, ValueOn&& value_on) {
    pricerframe::RecordingScope recording;
    MV_CHECK(state.put_pillars_on_tape());
    MV_TRY(auto forward_element, state.get_discount_curve_element(index));
    MV_TRY(auto discount_element, state.get_discount_curve_element(discount));
    MV_TRY(auto surface_element, state.get_volatility_surface_element(index));
    ad::dual::Dual value;
    {
        auto forward_curve = forward_element->curve();
        auto discount_curve = discount_element->curve();
        auto surface = surface_element->surface();
        MV_CHECK(black::require_lognormal(*surface, index));
        MV_TRY(value, value_on(*forward_curve, *discount_curve, *surface));
    }
    // Settled caplets are worth a constant zero; the sweep needs a node to find every exposure zero.
    if (!value.has_node()) value = ad::dual::Dual::make(value.value());
    if (side == core::trade::Side::PayShort) value = value * -1.0;  // the writer's value
    MV_TRY(value, pricerframe::in_base_currency(state, std::move(value), currency));
    state.set_value(value);
    return value.value();
}

// The frame of the Black rate-option pricers: the request, the discount index the policy assigns, the sweep
// and the serving of requests. `Derived` values a trade with its own handle_value.
template <class Derived, class Trade>
class BlackRateOptionPricer : public pricerframe::PolicyHolder {
public:
    Result<pricerframe::EvaluationResults> evaluate(const Trade& trade, const std::vector<pricerframe::Request>& requests,
                                                    const pricerframe::MarketDataProvider& provider) const {
        auto request = market_data_request(trade);
        auto fixings = past_fixing_requests(Derived::caplets_of(trade), provider.evaluation_date(),
                                            provider.anchor_fixings());
        if (request && !fixings.empty()) request = std::move(*request).with_fixings_request(std::move(fixings));
        MV_TRY(auto started, pricerframe::start(std::move(request), "Missing market data request", provider,
                                                trade.identifier()));
        auto& [state, results] = started;
        MV_CHECK(pricerframe::serve_value_and_sensitivities(derived(), trade, requests, state, results));
        return std::move(results);
    }
    std::optional<pricerframe::MarketDataRequest> market_data_request(const Trade& trade) const {
        // A policy that cannot answer fails where the valuation asks it.
        auto discount = discount_index(trade);
        return black_request(trade.instrument.market_index, discount ? &*discount : nullptr,
                             trade.instrument.currency(), discount_policy());
    }
    Result<pricerframe::SensitivityMap> handle_sensitivities(const Trade& trade, FrameState& state) const {
        if (!state.value()) MV_CHECK(derived().handle_value(trade, state));
        if (state.swept()) return *state.swept();
        MV_CHECK(pricerframe::sweep(state, "State does not contain price after value computation.", &MVError::unexpected));
        MV_TRY(indices::marketindex::MarketIndex discount, discount_index(trade));
        MV_TRY(auto map, black_sensitivities(state, trade.instrument.market_index, discount));
        state.keep_swept(map);
        return map;
    }

protected:
    Result<indices::marketindex::MarketIndex> discount_index(const Trade& trade) const {
        if (discount_policy()) return discount_policy()->accept(trade.instrument);
        return trade.instrument.market_index;
    }

private:
    const Derived& derived() const { return static_cast<const Derived&>(*this); }
};

class ClosedFormBlackCapletPricer : public BlackRateOptionPricer<ClosedFormBlackCapletPricer, CapletFloorletTrade> {
public:
    Result<double> handle_value(const CapletFloorletTrade& trade, BlackCapletState& state) const;
    static std::span<const CapletFloorlet> caplets_of(const CapletFloorletTrade& trade) { return {&trade.instrument, 1}; }
};

}  // namespace marivel::pricers::rates::closedformblackcapletpricer
