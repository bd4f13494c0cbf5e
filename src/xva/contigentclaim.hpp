#pragma once
// One dated payment of a trade's leg in one currency, valued on simulated paths from the responses to its
// simulation requests.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "core/collateral.hpp"
#include "core/instrument.hpp"
#include "core/trade.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "utils/errors.hpp"
#include "xva/claimevaluationstrategy.hpp"
#include "xva/visitors/marketmodel.hpp"

namespace marivel::xva::contigentclaim {

using ad::dual::Dual;
using claimevaluationstrategy::ClaimEvaluationStrategy;
using core::trade::Side;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using time::date::Date;
using visitors::marketmodel::SimulationRequest;
using visitors::marketmodel::SimulationResponse;

// A spread over the curve that discounts a claim, accruing on its own day count from `from`: the Z-spread at
// which a bond's pricing anchor values it (from its settlement). At an exposure date t the claim's value is
// multiplied by exp(-spread (tau(from, payment) - tau(from, max(t, from)))).
struct DiscountSpread {
    double spread = 0.0;
    time::daycounter::DayCounter day_counter = time::daycounter::DayCounter::Actual365;
    Date from;

    double factor(Date payment, Date at) const;
};

// Null dates are unset.
struct ContingentClaim final : core::collateral::Discountable {
    // First position of the claim's requests in the executor's request list; set when indexed.
    std::optional<std::size_t> request_index;
    std::optional<double> fixing;
    ClaimEvaluationStrategy evaluation_strategy;
    std::string trade_id;
    std::optional<MarketIndex> market_index;
    std::uint64_t leg_id = 0;
    double notional = 0.0;
    // Product of the known daily compounding factors; meaningful only with a compounding start.
    double compounded_factor = 1.0;
    Date compounding_start;
    Date payment_date;
    Date fixing_date;
    Date accrual_start;
    Date accrual_end;
    Side side = Side::LongReceive;
    // Payment currency; the trailing underscore frees the name for the Discountable answer.
    Currency currency_;
    std::optional<Currency> secondary_currency;
    // Discounting beyond the curve's; applies where the exposure date is known (evaluate_at, the run's plan).
    std::optional<DiscountSpread> discount_spread;

    Date effective_accrual_start() const { return accrual_start != Date{} ? accrual_start : payment_date; }
    Date effective_accrual_end() const { return accrual_end != Date{} ? accrual_end : payment_date; }
    double signed_notional() const { return side == Side::LongReceive ? notional : -notional; }

    // The claim's own observation; discount part and request date are left to the executor.
    SimulationRequest simulation_request() const;

    // The strategy value before discounting, FX and notional.
    Result<Dual> strategy_value(const SimulationResponse<Dual>& response) const;
    // Strategy value x discount factor x FX rate x signed notional.
    Result<Dual> evaluate(const SimulationResponse<Dual>& response) const;
    // The value on the responses of one exposure date, indexed like the executor's request list.
    Result<Dual> evaluate_dualfwd(Date date, const std::vector<SimulationResponse<Dual>>& responses) const;
    // The same with the claim's own response at `position` (its script's responses after it).
    Result<Dual> evaluate_at(Date date, const std::vector<SimulationResponse<Dual>>& responses,
                             std::size_t position) const;

    // Coefficients (a, b) such that the value is (a x forward rate + b) x discount factor x FX rate, each response
    // part absent counting as the claim's evaluation counts it; none for a claim that is not of that form.
    struct Linear {
        double a = 0.0;
        double b = 0.0;
    };
    std::optional<Linear> linear_form() const;

    core::instrument::AssetClass asset_class() const override { return core::instrument::AssetClass::InterestRate; }
    std::optional<MarketIndex> discount_index() const override { return market_index; }
    Currency currency() const override { return currency_; }
};

}  // namespace marivel::xva::contigentclaim
