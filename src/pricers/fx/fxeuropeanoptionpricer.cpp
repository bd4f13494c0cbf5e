/*
 * Values a European FX option by Black's formula on the forward carried to expiry, and reads its
 * sensitivities off the same recorded calculation. An evaluation requests the market data, starts
 * a state on it and serves the value and sensitivity requests from that state. The valuation
 * leaves its differentiable result in the state; the sensitivity step runs it first if it is
 * absent, sweeps back from it and keeps the resulting map there. Both steps need a discount
 * policy, which also picks each currency's discount index.
 */
#include "pricers/fx/fxeuropeanoptionpricer.hpp"

#include "pricers/black.hpp"
#include "pricers/expiry.hpp"
#include "pricers/fx/fxforwardpricer.hpp"
#include "time/daycounter.hpp"
#include "volatility/orientedfxvolsurface.hpp"

namespace marivel::pricers::fx::fxeuropeanoptionpricer {

using ad::dual::Dual;
using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using indices::marketindex::MarketIndex;
using instruments::optiontype::OptionType;
using volatility::volatilityindexing::Strike;

namespace {
constexpr const char* kNoPolicy = "Discount policy required for FX option pricing";
}

// Without a discount policy the curves cannot be named, so the result is empty and not an error;
// evaluate passes it on with the message for that case.
std::optional<pricerframe::MarketDataRequest> FxEuropeanOptionPricer::market_data_request(
    const FxEuropeanOptionTrade& trade) const {
    if (!discount_policy()) return std::nullopt;
    const auto& o = trade.instrument;
    auto elements = fxforwardpricer::currency_curve_requests(*discount_policy(), o.base_currency, o.quote_currency);
    elements.push_back({ConstructedElementRequest::Kind::VolatilitySurface, o.market_index});
    return pricerframe::MarketDataRequest{}
        .with_constructed_elements_request(std::move(elements))
        .with_fx_request(fxforwardpricer::pair_fx_requests(o.base_currency, o.quote_currency));
}

Result<double> FxEuropeanOptionPricer::handle_value(const FxEuropeanOptionTrade& trade, FrameState& state) const {
    // Opened before the pillars go on the tape and held to the end of the method, so that all the
    // arithmetic below falls within it.
    pricerframe::RecordingScope recording;
    MV_CHECK(state.put_pillars_on_tape());
    if (!discount_policy()) return MVError::invalid_value(kNoPolicy);
    const auto& o = trade.instrument;
    // Valued today: the time left runs from the reference date, whenever the trade was booked.
    const time::date::Date reference = state.reference_date().value_or(trade.trade_date);
    const std::string what = format("FX option {}/{}", o.base_currency, o.quote_currency);
    MV_CHECK(expiry::check_option(trade.identifier(), what, trade.trade_date, reference, o.expiry_date));
    const double time_left = time::daycounter::year_fraction(o.day_counter, reference, o.expiry_date);
    // Written as a negation so that a zero, a negative and a NaN year fraction all take the expiry
    // branch.
    const bool at_expiry = !(time_left > 0.0);
    MV_TRY(auto carried,
           fxforwardpricer::carried_spot(*discount_policy(), state, o.base_currency, o.quote_currency, o.expiry_date));
    const double forward = carried.forward.value();
    // A plain number, so no derivative flows through the strike: the sweep holds it fixed even
    // where it was set from the forward. With a forward of 1.10, Atm gives 1.10 and a Relative
    // strike of 0.02 gives 1.12.
    double strike = o.strike.value();
    switch (o.strike.kind()) {
        case Strike::Kind::Absolute: break;
        case Strike::Kind::Atm: strike = forward; break;
        case Strike::Kind::Relative: strike = forward + o.strike.value(); break;  // additive offset
    }
    MV_TRY(auto pair, o.pair());
    MV_TRY(auto found, state.get_fx_volatility_surface(pair));
    // Keeps its default at expiry, where no volatility is read; the surface is still looked up and
    // checked.
    Dual sigma;
    {
        auto surface = found.first.surface();
        MV_CHECK(black::require_lognormal(*surface, o.market_index));
    }
    if (!at_expiry) {  // no variance is left to read
        const volatility::orientedfxvolsurface::OrientedFxVolSurface oriented{found.first, found.second};
        MV_TRY(sigma, oriented.volatility_from_date(o.expiry_date, o.strike, strike, carried.forward));
    }
    auto priced =
        black::black_price_today(o.option_type == OptionType::Call, carried.forward, sigma, strike, time_left);
    // The result is tested before it is unwrapped, so that a failure carries the trade, the expiry
    // and the Black inputs.
    if (!priced)
        return std::move(priced).error().context(format("trade {}, {} expiring on {}: {}", trade.identifier(), what,
                                                        o.expiry_date,
                                                        black::inputs_text(strike, forward, sigma.value())));
    MV_TRY(Dual option, std::move(priced));
    const double sign = trade.side == core::trade::Side::PayShort ? -1.0 : 1.0;
    // For a short side with an option price of 0.03, a quote discount factor of 0.98 and a
    // notional of 1,000,000, this comes to -29,400 in quote currency, converted below.
    Dual discounted = carried.df_quote * option;
    Dual scaled = discounted * trade.notional;
    Dual value = scaled * sign;
    MV_TRY(value, fxforwardpricer::in_base_currency(state, std::move(value), o.quote_currency));
    state.set_value(value);
    return value.value();
}

Result<pricerframe::SensitivityMap> FxEuropeanOptionPricer::handle_sensitivities(const FxEuropeanOptionTrade& trade,
                                                                                 FrameState& state) const {
    if (!state.value()) MV_CHECK(handle_value(trade, state));
    // A state is swept once; later calls get a copy of the kept map.
    if (state.swept()) return *state.swept();
    MV_CHECK(pricerframe::sweep(state, "Missing value in FX option state", &MVError::unexpected));
    if (!discount_policy()) return MVError::invalid_value(kNoPolicy);
    const auto& o = trade.instrument;
    MV_TRY(MarketIndex b, fxforwardpricer::currency_discount_index(*discount_policy(), o.base_currency));
    MV_TRY(MarketIndex q, fxforwardpricer::currency_discount_index(*discount_policy(), o.quote_currency));
    pricerframe::Exposures out;
    MV_CHECK(fxforwardpricer::append_curve(out, state, b, true));
    // Both currencies may share one discount index, whose curve must then be added only once.
    if (!(q == b)) MV_CHECK(fxforwardpricer::append_curve(out, state, q, true));
    MV_TRY(auto pair, o.pair());
    MV_TRY(auto found, state.get_fx_volatility_surface(pair));
    MV_CHECK(out.append(*found.first.surface()));
    MV_CHECK(fxforwardpricer::append_fx_rates(out, state));
    auto map = std::move(out).into_map();
    state.keep_swept(map);
    return map;
}

Result<pricerframe::EvaluationResults> FxEuropeanOptionPricer::evaluate(
    const FxEuropeanOptionTrade& trade, const std::vector<pricerframe::Request>& requests,
    const pricerframe::MarketDataProvider& provider) const {
    MV_TRY(auto started, pricerframe::start(market_data_request(trade), "Missing market-data request for FX option",
                                            provider, trade.identifier()));
    // References into the started pair, which must outlive them; the results are moved out only at
    // the end.
    auto& [state, results] = started;
    MV_CHECK(pricerframe::serve_value_and_sensitivities(*this, trade, requests, state, results));
    return std::move(results);
}

}  // namespace marivel::pricers::fx::fxeuropeanoptionpricer
