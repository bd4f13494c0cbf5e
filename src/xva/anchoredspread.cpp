/*
 * Turns a bond trade's pricing anchor into the spread, day counter and start date that its claims
 * are discounted with. The leg is resolved and reduced to plain cashflows once, then a
 * value-of-spread function is built on the curve the discount policy accepts and, for a price
 * anchor, searched for the spread that hits the target value. When the claims discount on a
 * different curve, a second function over the same cashflows is searched for the spread that
 * reproduces the first value. Missing market data, a refused anchor or a failed search returns an
 * error instead of a spread.
 */
#include "xva/anchoredspread.hpp"

#include <functional>
#include <utility>
#include <vector>

#include "ad/tape.hpp"
#include "pricers/fixedincome/bondanalytics.hpp"
#include "pricers/fixedincome/bondpricer.hpp"
#include "rates/yieldtermstructure/primalcurve.hpp"
#include "utils/format.hpp"

namespace marivel::xva::anchoredspread {

namespace ba = pricers::fixedincome::bondanalytics;
using ad::dual::Dual;
using core::marketdatahandling::marketdata::MarketData;
using indices::marketindex::MarketIndex;
using time::daycounter::DayCounter;

namespace {

// The bond's value as a function of its spread on the curve of `index` in `data`, read once (what valuation's
// spread search reads), with the spread's day counter.
Result<std::pair<std::function<Result<double>(double)>, DayCounter>> value_of_spread(
    const instruments::fixedincome::fixedratebond::FixedRateBondTrade<Dual>& trade, const MarketData& data,
    const MarketIndex& index, const std::vector<ba::ResolvedCashflow<double>>& cashflows, const ba::Leg<Dual>& leg,
    time::date::Date settlement) {
    const auto element = data.elements.discount_curves.find(index);
    if (element == data.elements.discount_curves.end())
        return MVError::not_found(format("Discount curve not found for index {}", index.to_string()));
    const auto curve = element->second.curve();
    // The fallback depends on the curve, so the two calls made for one trade can yield different
    // day counters. The spread and the day counter must therefore travel together, which is why
    // they are returned as a pair.
    const DayCounter day_counter = trade.spread_day_counter ? *trade.spread_day_counter : curve->day_counter();
    const rates::yieldtermstructure::primalcurve::PrimalCurve primal(*curve);
    static const std::vector<ba::CallScheduleEntry> kNoCalls;
    const ba::BondValuationContext<double> context{primal, cashflows, leg, kNoCalls, trade.bond.units, settlement,
                                                   day_counter};
    // The returned function is called after `primal` and `context` have gone out of scope, so it
    // must own whatever it reads from them.
    MV_TRY(auto value, ba::discounted_value_of_spread(context));
    return std::pair{std::move(value), day_counter};
}

}  // namespace

Result<contigentclaim::DiscountSpread> anchored_spread(
    const instruments::fixedincome::fixedratebond::FixedRateBondTrade<Dual>& trade,
    const core::collateral::DiscountPolicy& pricing,
    const core::marketdatahandling::marketdata::MarketDataProvider& provider, const MarketIndex& claims_index) {
    // Plain numbers throughout: nothing here is differentiated, and a recording tape would only keep the leg's
    // nodes.
    ad::tape::stop_recording_fwd();
    // Nothing in this function turns recording back on, so a caller that needs the tape afterwards
    // has to restart it.
    const ba::BondPricingAnchor& anchor = trade.pricing_anchor;
    MV_CHECK(anchor.validate());
    MV_CHECK(pricers::fixedincome::bondpricer::detail::check_call_schedule(false, anchor.kind(), {}));
    const time::date::Date evaluation_date = provider.evaluation_date();
    const time::date::Date settlement = trade.settlement_date ? *trade.settlement_date : evaluation_date;
    // Settling on the evaluation date itself is accepted; only an earlier settlement is refused.
    if (settlement < evaluation_date)
        return pricers::fixedincome::settlement::before_reference(settlement, evaluation_date);

    const ba::Leg<Dual>& leg = trade.bond.leg;
    MV_TRY(const MarketIndex priced_on, pricing.accept(leg));
    MV_TRY(const MarketData data, provider.handle_request(ba::contractual_market_request(
                                      leg, trade.bond.currency, priced_on, evaluation_date,
                                      provider.anchor_fixings())));
    MV_TRY(ba::Leg<Dual> resolved,
           ba::resolve_leg(leg, data, evaluation_date, trade.identifier(), provider.anchor_fixings()));
    MV_TRY(const auto remaining, ba::remaining_cashflows(resolved, settlement));
    std::vector<ba::ResolvedCashflow<double>> cashflows;
    cashflows.reserve(remaining.size());
    for (const auto& c : remaining) cashflows.push_back({c.amount.value(), c.payment_date});
    // Outstanding at settlement rather than at issue, so an amortised bond's quote is scaled by
    // what is still owed.
    MV_TRY(const double principal, ba::outstanding_principal(resolved, settlement));
    MV_TRY(const auto dirty_price,
           ba::quoted_dirty_price(anchor, resolved, settlement, trade.bond.units, principal));

    MV_TRY(const auto priced, value_of_spread(trade, data, priced_on, cashflows, resolved, settlement));
    // Final as it stands when the anchor yields no dirty price; otherwise the search below
    // replaces it.
    double spread = anchor.value();
    if (dirty_price) {
        // The quote is per `units` of principal, while the function values the whole leg: a
        // principal of 1,000,000 quoted at 98.5 per 100 gives a target of 985,000.
        const double target = principal * *dirty_price / trade.bond.units;
        auto g = [&](double s) -> Result<double> {
            MV_TRY(double v, priced.first(s));
            return v - target;
        };
        auto found = ba::bracketed_root(g);
        if (!found)
            return ba::spread_search_failed(std::move(found).error(), trade.identifier(), "Z-spread", anchor,
                                            *dirty_price, target);
        spread = *found;
    }
    if (claims_index == priced_on) return contigentclaim::DiscountSpread{spread, priced.second, settlement};

    // Discounted on another curve: the spread over it that keeps the value.
    MV_TRY(const double worth, priced.first(spread));
    // The first request was made for `priced_on`, so the claims' curve needs its own.
    MV_TRY(const MarketData own, provider.handle_request(ba::contractual_market_request(
                                     leg, trade.bond.currency, claims_index, evaluation_date,
                                     provider.anchor_fixings())));
    // Cashflows, resolved leg and settlement are reused unchanged, so the curve, and the day
    // counter if the trade sets none, are all that differ between the two values.
    MV_TRY(const auto discounted, value_of_spread(trade, own, claims_index, cashflows, resolved, settlement));
    auto g = [&](double s) -> Result<double> {
        MV_TRY(double v, discounted.first(s));
        return v - worth;
    };
    auto over_claims = ba::bracketed_root(g);
    if (!over_claims)
        return std::move(over_claims)
            .error()
            .context(format("trade {}: searching the spread over the {} curve that keeps its value {} at its "
                            "Z-spread {} over the {} curve",
                            trade.identifier(), claims_index.to_string(), worth, spread, priced_on.to_string()));
    // Pairs the spread with the day counter it was solved on; `priced.second` could accrue it over
    // different year fractions and miss `worth`.
    return contigentclaim::DiscountSpread{*over_claims, discounted.second, settlement};
}

}  // namespace marivel::xva::anchoredspread
