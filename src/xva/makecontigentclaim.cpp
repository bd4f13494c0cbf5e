#include "xva/makecontigentclaim.hpp"

#include <algorithm>
#include <type_traits>

#include "indices/rateindex.hpp"
#include "pricers/fixedincome/settlement.hpp"
#include "utils/format.hpp"

namespace marivel::xva::makecontigentclaim {

namespace cs = claimevaluationstrategy;
namespace cf = instruments::cashflows::cashflowtype;
using instruments::cashflows::leg::Leg;

Result<ContingentClaim> MakeContingentClaim::build() && {
    if (!trade_id_) return MVError::invalid_value("trade_id is required");
    if (!leg_id_) return MVError::invalid_value("leg_id is required");
    if (!payment_date_) return MVError::invalid_value("payment_date is required");
    if (!currency_) return MVError::invalid_value("currency is required");
    if (!notional_) return MVError::invalid_value("notional is required");
    if (!side_) return MVError::invalid_value("side is required");
    if (!evaluation_strategy_) return MVError::invalid_value("evaluation_strategy is required");
    ContingentClaim c;
    c.evaluation_strategy = std::move(*evaluation_strategy_);
    c.trade_id = std::move(*trade_id_);
    c.market_index = std::move(market_index_);
    c.leg_id = *leg_id_;
    c.notional = *notional_;
    c.payment_date = *payment_date_;
    c.fixing_date = fixing_date_;
    c.accrual_start = accrual_start_;
    c.accrual_end = accrual_end_;
    c.side = *side_;
    c.currency_ = *currency_;
    c.secondary_currency = secondary_currency_;
    return c;
}

namespace {

// The claim builder with what every claim of the leg shares.
MakeContingentClaim base(const Leg<double>& leg, std::string_view trade_id) {
    MakeContingentClaim m;
    m.with_side(leg.side).with_trade_id(std::string(trade_id)).with_currency(leg.currency_).with_leg_id(leg.leg_id);
    return m;
}

const MarketIndex& claim_index(const Leg<double>& leg, const MarketIndex& own) {
    return leg.forward_index ? *leg.forward_index : own;
}

// The quoting basis of the index, Actual360 for an index without rate conventions.
time::daycounter::DayCounter index_day_counter(const MarketIndex& index) {
    auto details = index.rate_index_details();
    if (!details) return time::daycounter::DayCounter::Actual360;
    return (*details)->rate_definition().day_counter;
}

}  // namespace

Result<std::vector<ContingentClaim>> into_contingent_claims(const Leg<double>& leg, std::string_view trade_id) {
    std::vector<ContingentClaim> out;
    out.reserve(leg.cashflows.size());
    for (const auto& cashflow : leg.cashflows) {
        MakeContingentClaim m = base(leg, trade_id);
        auto status = std::visit(
            [&](const auto& c) -> Status {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, cf::FixedRateCoupon<double>>) {
                    // rate x year fraction, or a zero-coupon leg's compounded amount, per unit; a compound factor
                    // that is no number is refused as the pricers refuse it.
                    if (auto amount = c.amount(); !amount)
                        return std::move(amount).error().context(format("trade {}", trade_id));
                    m.with_payment_date(c.payment_date).with_notional(c.notional)
                        .with_evaluation_strategy(cs::FixedAmount{c.amount_per_unit()});
                } else if constexpr (std::is_same_v<C, cf::FloatingRateCoupon<double>>) {
                    if (c.overnight_conventions() && !c.overnight_conventions()->is_standard())
                        return MVError::not_implemented(
                            "Nonstandard overnight observation conventions are not supported by XVA claim conversion");
                    m.with_payment_date(c.payment_date()).with_notional(c.notional())
                        .with_market_index(claim_index(leg, c.market_index()))
                        .with_accrual_start(c.accrual_start_date()).with_accrual_end(c.accrual_end_date())
                        .with_evaluation_strategy(cs::FloatingCoupon{c.spread(), c.day_counter()});
                } else if constexpr (std::is_same_v<C, cf::OptionEmbeddedCoupon<double>>) {
                    const MarketIndex& index = claim_index(leg, c.market_index);
                    m.with_payment_date(c.payment_date).with_notional(c.notional).with_market_index(index)
                        .with_accrual_start(c.accrual_start_date).with_accrual_end(c.accrual_end_date)
                        .with_evaluation_strategy(cs::PayoffCoupon{c.payoff, c.spread, index_day_counter(index)});
                } else if constexpr (std::is_same_v<C, cf::Disbursement<double>>) {
                    // Principal paid out flows against a redemption: the pricers value it with the opposite
                    // sign, so its claim does too.
                    m.with_payment_date(c.payment_date).with_notional(-c.amount)
                        .with_evaluation_strategy(cs::FixedAmount{1.0});
                } else if constexpr (std::is_same_v<C, cf::Redemption<double>> ||
                                     std::is_same_v<C, cf::ConstantAmount<double>>) {
                    m.with_payment_date(c.payment_date).with_notional(c.amount)
                        .with_evaluation_strategy(cs::FixedAmount{1.0});
                } else {
                    m.with_payment_date(leg.end_date).with_notional(c.amount)
                        .with_market_index(claim_index(leg, c.market_index))
                        .with_evaluation_strategy(cs::SpotPayoff{c.payoff, leg.end_date});
                }
                return {};
            },
            cashflow.variant());
        if (!status) return std::move(status).error();
        MV_TRY(ContingentClaim claim, std::move(m).build());
        out.push_back(std::move(claim));
    }
    return out;
}

Result<std::vector<ContingentClaim>> into_contingent_claims(const std::vector<Leg<double>>& legs,
                                                            std::string_view trade_id) {
    std::vector<ContingentClaim> out;
    for (const auto& leg : legs) {
        MV_TRY(auto claims, into_contingent_claims(leg, trade_id));
        for (auto& c : claims) out.push_back(std::move(c));
    }
    return out;
}

Result<std::vector<ContingentClaim>> into_contingent_claims(const instruments::rates::swap::SwapTrade<double>& trade) {
    return into_contingent_claims(trade.instrument.legs, trade.identifier());
}

Result<std::vector<ContingentClaim>> into_contingent_claims(
    const instruments::rates::basisswap::BasisSwapTrade<double>& trade) {
    return into_contingent_claims(trade.instrument.legs, trade.identifier());
}

Result<std::vector<ContingentClaim>> after_settlement(std::vector<ContingentClaim> claims, time::date::Date settlement,
                                                     std::string_view trade_id) {
    if (claims.empty()) return claims;
    time::date::Date last = claims.front().payment_date;
    for (const auto& c : claims) last = std::max(last, c.payment_date);
    std::erase_if(claims, [&](const ContingentClaim& c) { return c.payment_date <= settlement; });
    // Refused as valuation refuses it, rather than left to a run as a trade worth nothing; the day before the last
    // payment leaves it a claim.
    if (claims.empty())
        return pricers::fixedincome::settlement::name_settlement(
            MVError::invalid_value("Bond has no cashflows after settlement"), trade_id, settlement, last,
            last.add_days(-1), last.add_days(-1));
    return claims;
}

Result<std::vector<ContingentClaim>> into_contingent_claims(
    const instruments::fixedincome::fixedratebond::FixedRateBondTrade<double>& trade, std::string_view trade_id) {
    Leg<double> leg = trade.bond.leg;
    leg.side = trade.side;
    // The holder receives the coupons and the principal back; the principal paid out at issue is the price of the
    // bond, which its value does not net (as evaluate), whenever it is paid.
    std::erase_if(leg.cashflows, [](const auto& c) { return c.template get_if<cf::Disbursement<double>>() != nullptr; });
    MV_TRY(auto claims, into_contingent_claims(leg, trade_id));
    // A payment on or before the settlement goes to the seller: the holder's value, as valuation takes it, is
    // what is paid after it.
    if (trade.settlement_date && !claims.empty()) return after_settlement(std::move(claims), *trade.settlement_date, trade_id);
    return claims;
}

}  // namespace marivel::xva::makecontigentclaim
