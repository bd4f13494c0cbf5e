/*
 * Values a credit default swap and its par spread from one pass over the premium periods, which
 * yields a risky annuity and a protection amount per unit notional. The value is protection less
 * spread times annuity, signed by side, scaled by notional and converted to the base currency; the
 * par spread is the ratio of the two. Values are recorded on a tape, and sensitivities come from
 * sweeping it back to the curve pillars. A new recording discards the earlier one, so the value
 * held in the state has to belong to the latest recording.
 */
#include "pricers/credit/cdspricer.hpp"

#include <cmath>

#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "utils/format.hpp"

namespace marivel::pricers::credit::cdspricer {

using ad::dual::Dual;
using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using core::marketdatahandling::marketdatarequests::FxRequest;
using indices::marketindex::MarketIndex;
using time::date::Date;
using time::enums::Frequency;

namespace {

// The policy's answer takes precedence over the instrument's own index. The data request, the legs
// and the sensitivities all resolve the curve here, so the curve asked for, priced on and reported
// is the same one.
Result<MarketIndex> chosen_index(const core::collateral::DiscountPolicy* policy, const CdsTrade& trade) {
    if (policy) return policy->accept(trade.instrument);
    return *trade.instrument.discount_index();
}

}  // namespace

std::optional<pricerframe::MarketDataRequest> CdsPricer::market_data_request(const CdsTrade& trade) const {
    const auto& cds = trade.instrument;
    const MarketIndex own = *cds.discount_index();
    std::vector<ConstructedElementRequest> elements{{ConstructedElementRequest::Kind::DiscountCurve, own},
                                                    {ConstructedElementRequest::Kind::CreditCurve, cds.credit_index()}};
    // The curve the legs are discounted on: under a CSA in another currency a collateral curve, which the
    // policy's own indices do not name. A policy that cannot answer fails where the legs ask it.
    if (auto chosen = chosen_index(discount_policy(), trade); chosen && !(*chosen == own))
        elements.push_back({ConstructedElementRequest::Kind::DiscountCurve, std::move(chosen).value()});
    pricerframe::add_policy_discount_curves(elements, discount_policy());
    return pricerframe::MarketDataRequest{}
        .with_constructed_elements_request(std::move(elements))
        .with_fx_request({FxRequest{std::nullopt, std::nullopt, cds.currency()}});
}

Result<std::pair<Dual, Dual>> CdsPricer::legs(const core::collateral::DiscountPolicy* policy, const CdsTrade& trade,
                                              const CdsState& state) {
    const auto& cds = trade.instrument;
    MV_TRY(MarketIndex index, chosen_index(policy, trade));
    MV_TRY(auto discount_element, state.get_discount_curve_element(index));
    MV_TRY(auto credit_element, state.get_credit_curve_element(cds.credit_index()));
    // Refused before any schedule is built: the schedule builder has no tenor for it.
    if (cds.premium_frequency() == Frequency::OtherFrequency)
        return MVError::invalid_value(format("Premium frequency {} has no schedule tenor",
                                             time::enums::name(cds.premium_frequency())));
    // Premium dates roll Following past weekends and holidays, as the standard contract's do.
    MV_TRY(const auto periods, cds.premium_periods());
    auto discount = discount_element->curve();
    auto survival = credit_element->curve();
    const Date reference = discount->reference_date();
    // Survival at the start of the next period to be counted. It is 1.0 for a swap already
    // running, and the curve's survival to the first start for a forward-starting one, so that a
    // default before the start earns no protection.
    Dual q_prev = Dual::constant(1.0);
    if (!periods.empty() && periods.front().start > reference) {
        MV_TRY(q_prev, survival->discount_factor(periods.front().start));
    }
    Dual annuity = Dual::constant(0.0);
    Dual defaulted = Dual::constant(0.0);
    for (const auto& period : periods) {
        // A period already paid adds nothing and leaves q_prev alone, so the first period still to
        // be paid measures its fall from 1.0.
        if (period.payment <= reference) continue;
        const double tau = time::daycounter::year_fraction(cds.day_counter(), period.start, period.end);
        MV_TRY(Dual p, discount->discount_factor(period.payment));
        MV_TRY(Dual q, survival->discount_factor(period.end));
        Dual fall = q_prev - q;
        Dual half = fall * 0.5;
        // Mean of the survival at both ends of the period, which is how half a period of accrual
        // on default enters. With q_prev 1.00 and q 0.98 the fall is 0.02, half is 0.01 and the
        // average 0.99; a tau of 0.25 and a discount factor of 0.96 then add 0.2376 to the annuity
        // and 0.0192 to defaulted.
        Dual average = q + half;
        Dual weighted = p * average;
        annuity += weighted * tau;
        defaulted += p * fall;
        q_prev = q;
    }
    Dual protection = defaulted * (1.0 - cds.recovery());
    return std::pair<Dual, Dual>{annuity, protection};
}

Result<double> CdsPricer::handle_value(const CdsTrade& trade, CdsState& state) const {
    const auto& cds = trade.instrument;
    pricerframe::RecordingScope recording;
    // The pillars go on the tape after the scope opens, because opening it drops earlier nodes,
    // and before the legs, so that the curve reads are recorded against them.
    MV_CHECK(state.put_pillars_on_tape());
    MV_TRY(auto parts, legs(discount_policy(), trade, state));
    Dual premium = parts.first * cds.spread();
    Dual net = parts.second - premium;
    // Net is the protection buyer's view. With annuity 4, spread 0.01 and protection 0.03 it is
    // -0.01, so a notional of 1,000,000 gives -10,000, and +10,000 for PayShort.
    const double sign = trade.side == core::trade::Side::PayShort ? -1.0 : 1.0;
    Dual signed_net = net * sign;
    Dual value = signed_net * trade.notional;
    MV_TRY(value, pricerframe::in_base_currency(state, std::move(value), cds.currency()));
    state.set_value(value);
    return value.value();
}

Result<double> CdsPricer::handle_fair_rate(const CdsTrade& trade, CdsState& state, std::uint64_t target) const {
    if (target != 0) return MVError::invalid_value("Fair-rate target must be zero for this product");
    Result<std::pair<Dual, Dual>> parts = MVError::unexpected("unset");
    {
        pricerframe::RecordingScope recording;  // discards every earlier node, the held value's included
        MV_CHECK(state.put_pillars_on_tape());
        parts = legs(discount_policy(), trade, state);
    }
    // The held value's nodes went with the earlier recording, so it is cleared and
    // handle_sensitivities will price again instead of sweeping a stale one. This precedes the
    // check on parts, so a failure in the legs clears it too.
    state.clear_value();
    if (!parts) return std::move(parts).error();
    const double annuity = parts->first.value();
    // The annuity is exactly zero when every period has been paid, and the division below would
    // have no meaning.
    if (std::abs(annuity) < 1e-16)
        return MVError::invalid_value("CDS risky annuity is zero; cannot compute par spread");
    return parts->second.value() / annuity;
}

Result<pricerframe::SensitivityMap> CdsPricer::handle_sensitivities(const CdsTrade& trade, CdsState& state) const {
    if (!state.value()) MV_CHECK(handle_value(trade, state));
    // A kept map is returned as it stands, so repeated requests share one sweep.
    if (state.swept()) return *state.swept();
    MV_CHECK(pricerframe::sweep(state, "State does not contain price after value computation.", &MVError::unexpected));
    // Only the chosen discount curve is reported, since the legs never read the instrument's own
    // curve when the policy picks another.
    MV_TRY(MarketIndex index, chosen_index(discount_policy(), trade));
    pricerframe::Exposures out;
    {
        MV_TRY(auto e, state.get_discount_curve_element(index));
        MV_CHECK(out.append(*e->curve()));
    }
    {
        MV_TRY(auto e, state.get_credit_curve_element(trade.instrument.credit_index()));
        MV_CHECK(out.append(*e->curve()));
    }
    MV_CHECK(out.append_fx(state));
    auto map = std::move(out).into_map();
    state.keep_swept(map);
    return map;
}

Result<pricerframe::EvaluationResults> CdsPricer::evaluate(const CdsTrade& trade,
                                                           const std::vector<pricerframe::Request>& requests,
                                                           const pricerframe::MarketDataProvider& provider) const {
    MV_CHECK(core::request::Request::validate(requests));
    MV_TRY(auto started, pricerframe::start(market_data_request(trade), "Missing market data request", provider,
                                            trade.identifier()));
    auto& [state, results] = started;
    MV_CHECK(pricerframe::serve_value_sensitivities_and_fair_rate(*this, trade, requests, state, results));
    // The name results is bound to a member of started, so without the move it would be copied.
    return std::move(results);
}

}  // namespace marivel::pricers::credit::cdspricer
