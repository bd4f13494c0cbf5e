#pragma once
// The builder of contingent claims, and the conversions of legs and trades into them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instruments/cashflows/leg.hpp"
#include "instruments/fixedincome/fixedratebond.hpp"
#include "instruments/rates/basisswap.hpp"
#include "instruments/rates/swap.hpp"
#include "xva/contigentclaim.hpp"

namespace marivel::xva::makecontigentclaim {

using contigentclaim::ContingentClaim;
using contigentclaim::Currency;
using contigentclaim::Date;
using contigentclaim::MarketIndex;
using contigentclaim::Side;

class MakeContingentClaim {
public:
    MakeContingentClaim& with_trade_id(std::string v) { trade_id_ = std::move(v); return *this; }
    MakeContingentClaim& with_leg_id(std::uint64_t v) { leg_id_ = v; return *this; }
    MakeContingentClaim& with_payment_date(Date v) { payment_date_ = v; return *this; }
    MakeContingentClaim& with_currency(Currency v) { currency_ = v; return *this; }
    MakeContingentClaim& with_notional(double v) { notional_ = v; return *this; }
    MakeContingentClaim& with_side(Side v) { side_ = v; return *this; }
    MakeContingentClaim& with_evaluation_strategy(claimevaluationstrategy::ClaimEvaluationStrategy v) {
        evaluation_strategy_ = std::move(v);
        return *this;
    }
    MakeContingentClaim& with_market_index(MarketIndex v) { market_index_ = std::move(v); return *this; }
    MakeContingentClaim& with_fixing_date(Date v) { fixing_date_ = v; return *this; }
    MakeContingentClaim& with_accrual_start(Date v) { accrual_start_ = v; return *this; }
    MakeContingentClaim& with_accrual_end(Date v) { accrual_end_ = v; return *this; }
    MakeContingentClaim& with_secondary_currency(Currency v) { secondary_currency_ = v; return *this; }

    // Refuses the first missing required input (invalid value).
    Result<ContingentClaim> build() &&;

private:
    std::optional<std::string> trade_id_;
    std::optional<std::uint64_t> leg_id_;
    std::optional<Date> payment_date_;
    std::optional<Currency> currency_;
    std::optional<double> notional_;
    std::optional<Side> side_;
    std::optional<claimevaluationstrategy::ClaimEvaluationStrategy> evaluation_strategy_;
    std::optional<MarketIndex> market_index_;
    Date fixing_date_;
    Date accrual_start_;
    Date accrual_end_;
    std::optional<Currency> secondary_currency_;
};

// One claim per cashflow, in cashflow order; refuses floating coupons with nonstandard overnight conventions.
Result<std::vector<ContingentClaim>> into_contingent_claims(const instruments::cashflows::leg::Leg<double>& leg,
                                                            std::string_view trade_id);
// The legs' claims in list order; a failing leg's error and no claims.
Result<std::vector<ContingentClaim>> into_contingent_claims(
    const std::vector<instruments::cashflows::leg::Leg<double>>& legs, std::string_view trade_id);
// Under the swap's identifier; the legs carry notional and sides.
Result<std::vector<ContingentClaim>> into_contingent_claims(const instruments::rates::swap::SwapTrade<double>& trade);
Result<std::vector<ContingentClaim>> into_contingent_claims(
    const instruments::rates::basisswap::BasisSwapTrade<double>& trade);
// The claims a bond's holder keeps at its settlement date: those paid after it. None left is refused, as valuation
// refuses it, naming the settlement date and the day before the last payment, which leaves one.
Result<std::vector<ContingentClaim>> after_settlement(std::vector<ContingentClaim> claims, time::date::Date settlement,
                                                     std::string_view trade_id);
// The bond's leg under the trade's side, without the payments on or before the trade's settlement date.
Result<std::vector<ContingentClaim>> into_contingent_claims(
    const instruments::fixedincome::fixedratebond::FixedRateBondTrade<double>& trade, std::string_view trade_id);

}  // namespace marivel::xva::makecontigentclaim
