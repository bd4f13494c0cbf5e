/*
 * Values an FX forward by carrying the spot to delivery on the two currencies' discount curves,
 * and answers its price, fair rate and exposures. evaluate checks the requests, fetches what
 * market_data_request names into one FrameState and serves the requests against it in order.
 * handle_value records the calculation on the thread's tape and leaves the differentiable value in
 * the state. handle_sensitivities sweeps back from that value and gathers the exposures, so it
 * must run before another valuation restarts the tape. The discount policy chooses the curves, and
 * pricing fails without one.
 */
#include "pricers/fx/fxforwardpricer.hpp"

#include "indices/fxpair.hpp"
#include "rates/yieldtermstructure/curveerrors.hpp"
#include "utils/format.hpp"

namespace marivel::pricers::fx::fxforwardpricer {

using ad::dual::Dual;
using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using core::marketdatahandling::marketdatarequests::FxRequest;

namespace {
constexpr const char* kNoPolicy = "Discount policy required for FX forward pricing";
}

Result<MarketIndex> currency_discount_index(const core::collateral::DiscountPolicy& policy, Currency currency) {
    return policy.accept(CurrencyDiscountable(currency));
}

std::vector<ConstructedElementRequest> currency_curve_requests(const core::collateral::DiscountPolicy& policy,
                                                               Currency base, Currency quote) {
    std::vector<ConstructedElementRequest> out;
    for (Currency c : {base, quote}) {
        auto index = currency_discount_index(policy, c);
        if (!index) continue;  // met again, as an error, when valuing
        bool seen = false;
        // Where the policy gives both currencies the same index, the second pass finds it here and
        // one request is made instead of two. The comparison must come before the push, which
        // moves the index away.
        for (const auto& e : out) seen = seen || e.market_index == *index;
        if (!seen) out.push_back({ConstructedElementRequest::Kind::DiscountCurve, std::move(index).value()});
    }
    return out;
}

// Valuing reads two rates: base to quote for the spot in carried_spot, and quote to the answer's
// base currency when handle_value converts its result.
std::vector<FxRequest> pair_fx_requests(Currency base, Currency quote) {
    return {FxRequest{std::nullopt, quote, base}, FxRequest{std::nullopt, std::nullopt, quote}};
}

// The forward is in quote currency per unit of base. With spot 1.10, base factor 0.99 and quote
// factor 0.96, carried is 1.089 and the forward 1.089 / 0.96 = 1.134375. The first failing step is
// returned as the error, so a caller never sees a partly filled result.
Result<CarriedSpot> carried_spot(const core::collateral::DiscountPolicy& policy, const FrameState& state,
                                 Currency base, Currency quote, time::date::Date date) {
    MV_TRY(MarketIndex b, currency_discount_index(policy, base));
    MV_TRY(MarketIndex q, currency_discount_index(policy, quote));
    MV_TRY(auto base_element, state.get_discount_curve_element(b));
    MV_TRY(Dual df_b, base_element->curve()->discount_factor(date));
    MV_TRY(auto quote_element, state.get_discount_curve_element(q));
    MV_TRY(Dual df_q, quote_element->curve()->discount_factor(date));
    MV_TRY(Dual spot, state.get_exchange_rate(base, quote));
    Dual carried = spot * df_b;
    Dual forward = carried / df_q;
    return CarriedSpot{std::move(b), std::move(q), df_b, df_q, spot, forward};
}

Status append_curve(pricerframe::Exposures& out, const FrameState& state, const MarketIndex& index,
                    bool zero_unrecorded) {
    MV_TRY(auto element, state.get_discount_curve_element(index));
    // The strict case leaves the work to Exposures::append, which fails on an input without a
    // node.
    if (!zero_unrecorded) return out.append(*element->curve());
    auto list = element->curve()->pillars();
    if (!list) return {};
    for (auto& [label, input] : *list) {
        double exposure = 0.0;
        // Asking for the adjoint of an input that is not on the tape is an error, so such a pillar
        // keeps its label with exposure 0.
        if (input->has_node()) {
            MV_TRY(auto adjoint, input->adjoint());
            exposure = adjoint.value.value;
        }
        // Label and exposure are added together once the adjoint is read, so a failure leaves both
        // vectors equally long.
        out.keys.push_back(std::move(label));
        out.values.push_back(exposure);
    }
    return {};
}

// Works like the zero-filling case of append_curve, with no strict variant. A state without an
// answer, an FX store or a pillar list adds nothing and still succeeds.
Status append_fx_rates(pricerframe::Exposures& out, const FrameState& state) {
    const auto* answer = state.answer();
    if (!answer || !answer->fx) return {};
    auto list = answer->fx->pillars();
    if (!list) return {};
    for (auto& [label, rate] : *list) {
        double exposure = 0.0;
        if (rate->has_node()) {
            MV_TRY(auto adjoint, rate->adjoint());
            exposure = adjoint.value.value;
        }
        out.keys.push_back(std::move(label));
        out.values.push_back(exposure);
    }
    return {};
}

namespace {
// Whether the delivery lies before the reference date of a currency's curve: settled, by its date, whatever
// time the curve's day count reads back to it.
Result<bool> delivered_before_curves(const core::collateral::DiscountPolicy& policy, const FrameState& state,
                                     const instruments::fx::fxforward::FxForward& f) {
    for (Currency c : {f.base_currency, f.quote_currency}) {
        MV_TRY(MarketIndex index, currency_discount_index(policy, c));
        MV_TRY(auto element, state.get_discount_curve_element(index));
        auto curve = element->curve();
        // Strictly before: a delivery on the reference date itself is still valued. One curve
        // starting after delivery is enough, so the quote curve is not looked up when the base
        // curve already decides.
        if (f.delivery_date < curve->reference_date()) return true;
    }
    return false;
}
}  // namespace

std::optional<pricerframe::MarketDataRequest> FxForwardPricer::market_data_request(const FxForwardTrade& trade) const {
    // The empty request is what start turns into the error text passed by evaluate.
    if (!discount_policy()) return std::nullopt;
    const auto& f = trade.instrument;
    return pricerframe::MarketDataRequest{}
        .with_constructed_elements_request(currency_curve_requests(*discount_policy(), f.base_currency, f.quote_currency))
        .with_fx_request(pair_fx_requests(f.base_currency, f.quote_currency));
}

Result<double> FxForwardPricer::handle_value(const FxForwardTrade& trade, FrameState& state) const {
    // The scope opens before the pillars go on the tape: it starts an empty tape with the mark at
    // its start, so pillars recorded afterwards lie within reach of the later sweep to that mark.
    pricerframe::RecordingScope recording;
    MV_CHECK(state.put_pillars_on_tape());
    if (!discount_policy()) return MVError::invalid_value(kNoPolicy);
    const auto& f = trade.instrument;
    // A currency against itself is no pair: its spot reads 1 and the value would be the price's distance from it.
    if (auto pair = indices::fxpair::FxPair::new_(f.base_currency, f.quote_currency); !pair)
        return std::move(pair).error().context(
            format("base_currency and quote_currency are both {}: an FX forward exchanges two currencies, such as "
                   "base_currency=\"EUR\", quote_currency=\"USD\"",
                   f.base_currency));
    // A failure is held here instead of returned, because a curve may refuse a date before its
    // reference date and the settled check below must first get the chance to answer 0.
    auto found = carried_spot(*discount_policy(), state, f.base_currency, f.quote_currency, f.delivery_date);
    // Delivered before the curves start: settled, worth nothing now.
    MV_TRY(const bool settled, delivered_before_curves(*discount_policy(), state, f));
    if (settled) {
        state.set_value(Dual::make(0.0));  // a tape input, so a sweep finds every exposure zero
        return 0.0;
    }
    if (!found) {
        if (!marivel::rates::yieldtermstructure::curveerrors::is_before_reference_date(found.error()))
            return std::move(found).error();
        return std::move(found).error().context(
            format("trade {}, FX forward delivered on {}", trade.identifier(), f.delivery_date));
    }
    auto carried = std::move(found).value();
    const double n = trade.notional;
    Dual value;
    if (f.forward_price) {
        // A side other than PayShort gains when the forward lies above the contracted rate:
        // forward 1.12, contract 1.10, notional 1,000,000 and quote factor 0.97 give 0.02 *
        // 1,000,000 * 0.97 = 19,400, and PayShort gives -19,400.
        const double sign = trade.side == core::trade::Side::PayShort ? -1.0 : 1.0;
        Dual diff = carried.forward - *f.forward_price;
        Dual scaled = diff * n;
        Dual discounted = scaled * carried.df_quote;
        value = Dual(discounted * sign);
    } else if (f.forward_points) {
        // Points are a difference to a spot the trade does not hold: alone they fix no contracted rate.
        return MVError::value_not_set(format(
            "trade {}: the FX forward {}/{} delivered on {} is given by forward points alone, which fix no contracted "
            "rate; give forward_price, the outright rate",
            trade.identifier(), f.base_currency.as_str(), f.quote_currency.as_str(), f.delivery_date));
    } else {
        // The base-currency amount's present value in the quote currency, whatever the side.
        Dual scaled = carried.forward * n;
        // The quote factor undoes the division in carried_spot, leaving spot * df_base * notional:
        // 1.10 * 0.99 * 1,000,000 = 1,089,000.
        value = Dual(scaled * carried.df_quote);
    }
    // Converting before the value is stored, with recording still on, makes the sensitivities
    // those of the converted amount.
    MV_TRY(value, in_base_currency(state, std::move(value), f.quote_currency));
    state.set_value(value);
    return value.value();
}

// The fair rate is the forward itself, whatever price the trade holds. No recording is started, so
// the tape under a value already in the state is not reset.
Result<double> FxForwardPricer::handle_fair_rate(const FxForwardTrade& trade, FrameState& state,
                                                 std::uint64_t target) const {
    if (target != 0) return MVError::invalid_value("Fair-rate target must be zero for this product");
    if (!discount_policy()) return MVError::invalid_value(kNoPolicy);
    const auto& f = trade.instrument;
    MV_TRY(auto carried, carried_spot(*discount_policy(), state, f.base_currency, f.quote_currency, f.delivery_date));
    return carried.forward.value();
}

Result<pricerframe::SensitivityMap> FxForwardPricer::handle_sensitivities(const FxForwardTrade& trade,
                                                                          FrameState& state) const {
    // The sweep needs a value to start from, so sensitivities requested first trigger the
    // valuation, and a later Value request reuses it.
    if (!state.value()) MV_CHECK(handle_value(trade, state));
    if (state.swept()) return *state.swept();
    MV_CHECK(pricerframe::sweep(state, "Missing value in FX forward state", &MVError::unexpected));
    if (!discount_policy()) return MVError::invalid_value(kNoPolicy);
    const auto& f = trade.instrument;
    MV_TRY(MarketIndex b, currency_discount_index(*discount_policy(), f.base_currency));
    MV_TRY(MarketIndex q, currency_discount_index(*discount_policy(), f.quote_currency));
    pricerframe::Exposures out;
    MV_CHECK(append_curve(out, state, b, true));
    // When both currencies share a curve its pillars are added once; a second pass would list the
    // same adjoints again and count them twice when equal labels are merged.
    if (!(q == b)) MV_CHECK(append_curve(out, state, q, true));
    MV_CHECK(append_fx_rates(out, state));
    auto map = std::move(out).into_map();
    // The state keeps a copy, so a repeated request returns it without sweeping again.
    state.keep_swept(map);
    return map;
}

Result<pricerframe::EvaluationResults> FxForwardPricer::evaluate(const FxForwardTrade& trade,
                                                                 const std::vector<pricerframe::Request>& requests,
                                                                 const pricerframe::MarketDataProvider& provider) const {
    MV_CHECK(core::request::Request::validate(requests));
    MV_TRY(auto started, pricerframe::start(market_data_request(trade), "Missing market-data request for FX forward",
                                            provider, trade.identifier()));
    auto& [state, results] = started;
    MV_CHECK(pricerframe::serve_value_sensitivities_and_fair_rate(*this, trade, requests, state, results));
    // `results` is a structured binding into `started`, which the language does not move from
    // implicitly; the explicit move avoids a copy.
    return std::move(results);
}

}  // namespace marivel::pricers::fx::fxforwardpricer
