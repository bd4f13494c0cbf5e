/*
 * Prices a European equity option with Black's formula on a forward built from the spot fixing,
 * the dividend factor and the equity's own curve, then discounts the premium on the curve the
 * policy chooses. The spot and the curve pillars are recorded as inputs before any pricing, and
 * the sensitivities sweep that recording back to them. The state carries the spot from the
 * valuation to the sensitivities, so these price first when no value is held.
 */
#include "pricers/equity/blackeuropeanoptionpricer.hpp"

#include "pricers/black.hpp"
#include "pricers/equity/equitycommon.hpp"
#include "pricers/expiry.hpp"
#include "time/daycounter.hpp"

namespace marivel::pricers::equity::blackeuropeanoptionpricer {

using ad::dual::Dual;
using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using core::marketdatahandling::marketdatarequests::FixingRequest;
using core::marketdatahandling::marketdatarequests::FxRequest;
using indices::marketindex::MarketIndex;
using instruments::optiontype::OptionType;
using volatility::volatilityindexing::OffsetRule;
using volatility::volatilityindexing::Strike;

// Shared by the valuation and the sensitivities, so that the curve the premium is discounted on is
// also the one reported.
Result<MarketIndex> BlackEuropeanOptionPricer::discount_index(const EquityEuropeanOptionTrade& trade) const {
    if (discount_policy()) return discount_policy()->accept(trade.instrument);
    return trade.instrument.market_index;
}

std::optional<pricerframe::MarketDataRequest> BlackEuropeanOptionPricer::market_data_request(
    const EquityEuropeanOptionTrade& trade) const {
    const auto& o = trade.instrument;
    // The dividend curve is optional: without one the dividend factor is 1.
    std::vector<ConstructedElementRequest> elements{
        {ConstructedElementRequest::Kind::DiscountCurve, o.market_index},
        {ConstructedElementRequest::Kind::OptionalDividendCurve, o.market_index},
        {ConstructedElementRequest::Kind::VolatilitySurface, o.market_index}};
    if (discount_policy()) {
        auto d = discount_policy()->accept(o);
        // A policy that cannot answer leaves no request at all, and evaluate passes that empty
        // result on to the start of the frame with its message for a missing request.
        if (!d) return std::nullopt;
        if (!(*d == o.market_index))
            elements.push_back({ConstructedElementRequest::Kind::DiscountCurve, std::move(d).value()});
    }
    // The fixing named here is the trade date's. The evaluate method replaces it with the
    // evaluation date's before any data is fetched, so only a caller using this request directly
    // gets the trade date.
    return pricerframe::MarketDataRequest{}
        .with_constructed_elements_request(std::move(elements))
        .with_fixings_request({FixingRequest{o.market_index, trade.trade_date}})
        .with_fx_request({FxRequest{std::nullopt, std::nullopt, o.currency()}});
}

Result<double> BlackEuropeanOptionPricer::handle_value(const EquityEuropeanOptionTrade& trade,
                                                       EquityOptionState& state) const {
    const auto& o = trade.instrument;
    MV_TRY(MarketIndex d, discount_index(trade));
    // Valued today: the spot and the time left are the reference date's, whenever the trade was booked.
    const time::date::Date reference = state.reference_date().value_or(trade.trade_date);
    const std::string what = format("equity option on {}", o.market_index);
    MV_CHECK(expiry::check_option(trade.identifier(), what, trade.trade_date, reference, o.expiry_date));
    const double time_left = time::daycounter::year_fraction(o.day_counter, reference, o.expiry_date);
    // Written as a negation so that a zero, negative or NaN time all count as expiry.
    const bool at_expiry = !(time_left > 0.0);
    pricerframe::RecordingScope recording;
    if (!state.answer()) return MVError::not_found("MarketDataResponse not available.");
    // The date read has to be one that was requested: evaluate asks for the evaluation date's
    // fixing, and the trade date used when the state has no reference date is the one
    // market_data_request names.
    MV_TRY(double fixing, state.get_fixing(o.market_index, reference));
    Dual spot = Dual::make(fixing);  // the first input after the mark
    // Kept so that handle_sensitivities can read the adjoint of this very input after the sweep; a
    // Dual made again from the same number would be a different node.
    state.spot = spot;
    MV_CHECK(state.put_pillars_on_tape());
    MV_TRY(auto surface_element, state.get_volatility_surface_element(o.market_index));
    {
        auto surface = surface_element->surface();
        MV_CHECK(black::require_lognormal(*surface, o.market_index));
    }
    MV_TRY(auto discounting, state.get_discount_curve_element(d));
    MV_TRY(Dual df, discounting->curve()->discount_factor(o.expiry_date));
    // The spot is carried on the equity's own curve, as the equity forward carries it, whatever curve the
    // premium is discounted on; without a CSA the two are one curve and one factor.
    Dual carry = df;
    if (!(d == o.market_index)) {
        MV_TRY(auto own, state.get_discount_curve_element(o.market_index));
        MV_TRY(carry, own->curve()->discount_factor(o.expiry_date));
    }
    MV_TRY(Dual q, equitycommon::dividend_factor(state, o.market_index, o.expiry_date));
    // A spot of 100 with a dividend factor of 0.98 and a carry factor of 0.95 gives a forward of
    // about 103.16. A different premium curve changes df alone and leaves this forward as it is.
    Dual carried = spot * q;
    Dual forward = carried / carry;
    // The strike is a plain double, so one derived from the forward is a fixed number in the
    // sweep, while the forward keeps its derivatives. With a forward of 103.16, Atm strikes at
    // 103.16 and a Relative strike of 5 at 108.16.
    double strike = o.strike.value();
    switch (o.strike.kind()) {
        case Strike::Kind::Absolute: break;
        case Strike::Kind::Atm: strike = forward.value(); break;
        case Strike::Kind::Relative: strike = forward.value() + o.strike.value(); break;  // additive
    }
    // Stays as constructed at expiry, where the surface is not read; the pricing call below is
    // given the time left as well.
    Dual sigma;
    if (!at_expiry) {  // no variance is left to read
        // The smile is read where the option is struck: at K on strike levels, at the offset K - F on a
        // surface quoted relative to the money, which moves with the forward.
        auto surface = surface_element->surface();
        const Dual key = volatility::volatilitysurface::reading_key(surface->key_kind(), o.strike, strike, forward,
                                                                    OffsetRule::Additive);
        MV_TRY(sigma, volatility::volatilitysurface::volatility_from_date(*surface, o.expiry_date, key));
    }
    auto priced = black::black_price_today(o.option_type == OptionType::Call, forward, sigma, strike, time_left);
    if (!priced)
        return std::move(priced).error().context(format("trade {}, {} expiring on {}: {}", trade.identifier(), what,
                                                        o.expiry_date,
                                                        black::inputs_text(strike, forward.value(), sigma.value())));
    MV_TRY(Dual option, std::move(priced));
    // An option worth 6.00 with df 0.96 is worth 5.76 today, or 5,760 on a notional of 1,000, and
    // -5,760 for PayShort.
    Dual discounted = df * option;
    Dual value = discounted * trade.notional;
    if (trade.side == core::trade::Side::PayShort) value = value * -1.0;  // the writer's value
    // Converted before it is stored, so the held value, and the sweep that starts from it, are in
    // the base currency.
    MV_TRY(value, pricerframe::in_base_currency(state, std::move(value), o.currency()));
    state.set_value(value);
    return value.value();
}

Result<pricerframe::SensitivityMap> BlackEuropeanOptionPricer::handle_sensitivities(
    const EquityEuropeanOptionTrade& trade, EquityOptionState& state) const {
    // Pricing here also makes the recording that the sweep below needs and sets the spot on the
    // state.
    if (!state.value()) MV_CHECK(handle_value(trade, state));
    if (state.swept()) return *state.swept();
    MV_CHECK(pricerframe::sweep(state, "State does not contain price, altough it was requested.",
                                &MVError::unexpected));
    const auto& o = trade.instrument;
    MV_TRY(MarketIndex d, discount_index(trade));
    if (!state.spot) return MVError::unexpected("Spot not recorded on state");
    MV_TRY(auto spot_adjoint, state.spot->adjoint());
    pricerframe::Exposures out;
    // Keys and values are parallel lists, so each key pushed needs its value pushed in the same
    // order. The spot is filed under the name of the equity index.
    out.keys.push_back(o.market_index.to_string());
    out.values.push_back(spot_adjoint.value.value);
    {
        MV_TRY(auto surface_element, state.get_volatility_surface_element(o.market_index));
        MV_CHECK(out.append(*surface_element->surface()));
    }
    // The equity's own curve enters through the carry factor, so it has exposures of its own when
    // the premium is discounted elsewhere. When both are one curve, the append below already holds
    // the two effects together, and a second one would list the same pillars twice.
    if (!(d == o.market_index)) {
        MV_TRY(auto own, state.get_discount_curve_element(o.market_index));
        MV_CHECK(out.append(*own->curve()));
    }
    {
        MV_TRY(auto discounting, state.get_discount_curve_element(d));
        MV_CHECK(out.append(*discounting->curve()));
    }
    MV_CHECK(equitycommon::append_dividend(out, state, o.market_index));
    MV_CHECK(out.append_fx(state));
    auto map = std::move(out).into_map();
    // Keeping the map lets a later call return at the check above without sweeping again.
    state.keep_swept(map);
    return map;
}

Result<pricerframe::EvaluationResults> BlackEuropeanOptionPricer::evaluate(
    const EquityEuropeanOptionTrade& trade, const std::vector<pricerframe::Request>& requests,
    const pricerframe::MarketDataProvider& provider) const {
    auto request = market_data_request(trade);
    // The spot is the fixing on the evaluation date, the one the equity forward reads.
    if (request)
        request->fixings = std::vector<FixingRequest>{{trade.instrument.market_index, provider.evaluation_date()}};
    MV_TRY(auto started, pricerframe::start(std::move(request), "Missing market data request", provider,
                                            trade.identifier()));
    // Takes over the frame's state and adds room for the spot. The state inside started is moved
    // from here and must not be used again, while its results are still filled and returned below.
    EquityOptionState state(std::move(started.state));
    MV_CHECK(pricerframe::serve_value_and_sensitivities(*this, trade, requests, state, started.results));
    return std::move(started.results);
}

}  // namespace marivel::pricers::equity::blackeuropeanoptionpricer
