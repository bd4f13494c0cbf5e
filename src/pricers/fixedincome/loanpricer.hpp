#pragma once
// The loan pricer: values a position in an amortising loan from its expected receipts under prepayment,
// survival and recovery, discounted on the curve its discount policy chooses, and answers sensitivities,
// the expected cashflow table and segment fair rates from that one valuation.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "core/collateral.hpp"
#include "core/evaluationresults.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "core/pricerconfiguration.hpp"
#include "core/pricerstate.hpp"
#include "pricers/pricerframe.hpp"
#include "core/request.hpp"
#include "instruments/cashflows/cashflowtype.hpp"
#include "instruments/cashflows/leg.hpp"
#include "instruments/fixedincome/loan.hpp"
#include "time/date.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"

namespace marivel::pricers::fixedincome::loanpricer {

using ad::dual::Dual;
using core::evaluationresults::CashflowsTable;
using core::evaluationresults::EvaluationResults;
using core::evaluationresults::SensitivityMap;
using core::marketdatahandling::marketdata::MarketData;
using core::marketdatahandling::marketdata::MarketDataProvider;
using core::marketdatahandling::marketdata::MarketDataRequest;
using indices::marketindex::MarketIndex;
using instruments::cashflows::cashflowtype::CashflowType;
using instruments::cashflows::leg::Leg;
using instruments::fixedincome::loan::LoanTrade;
using time::date::Date;

// One valued coupon: its position in the walked cashflows and the plain expected amounts of its period.
struct ExpectedRow {
    std::uint32_t cashflow = 0;
    double notional = 0.0;   // the coupon's notional times the pool factor and the survival ratio
    double principal = 0.0;  // expected scheduled principal
    double prepaid = 0.0;
    double recovered = 0.0;
};

// The state of one loan evaluation: the provider's answer, the one taped valuation every request reads (the
// frame's value and its one sweep) and the expected legs of that valuation.
class LoanValuationState final : public pricerframe::FrameState {
public:
    LoanValuationState() = default;
    LoanValuationState(MarketData answer, bool anchor_fixings, Date evaluation_date)
        : FrameState(std::move(answer), anchor_fixings), evaluation_date(evaluation_date) {}

    // Expected coupons and scheduled principal, expected prepayments, expected recoveries: built from the
    // valuation's rows when first asked for, so a Value alone does not copy the schedule into legs.
    Result<const std::vector<Leg<Dual>>*> expected_legs(const LoanTrade& trade);
    Date evaluation_date;

    // What the last valuation walked: its cashflows and one row per valued coupon.
    std::vector<CashflowType<Dual>> valued_cashflows;
    std::vector<ExpectedRow> expected_rows;

private:
    std::vector<Leg<Dual>> legs_;
};

// The three expected legs of walked cashflows and their rows.
std::vector<Leg<Dual>> build_expected_legs(const LoanTrade& trade, const std::vector<CashflowType<Dual>>& cashflows,
                                           const std::vector<ExpectedRow>& rows);

// The value (loan currency, signed by the side) and the three legs of expected receipts.
struct ExpectedReceipts {
    Dual value;
    std::vector<Leg<Dual>> legs;
};

// A run of consecutive coupons with the same fixed rate, or the same spread over the same index.
struct LoanRateSegment {
    std::uint64_t first_coupon = 0;
    std::uint64_t end_coupon = 0;
    Date last_payment_date;
};

class LoanPricer;

// What one fair-rate trial is valued against; call(rate) is zero at the segment's fair rate.
struct LoanFairRateObjective {
    const LoanPricer* pricer = nullptr;
    const LoanTrade* trade = nullptr;
    const LoanValuationState* state = nullptr;
    std::vector<CashflowType<Dual>> cashflows;
    std::uint64_t first_coupon = 0;
    std::uint64_t end_coupon = 0;
    double target_present_value = 0.0;
    Date horizon_date;

    Result<double> call(double rate);
    Result<std::vector<CashflowType<Dual>>> build_cashflows_for_trial_coupon_or_spread(double rate) const;
};

class LoanPricer : public pricerframe::PolicyHolder {
public:
    LoanPricer() = default;
    LoanPricer(std::optional<MarketIndex> refinancing_benchmark_index, bool rebuild_amortization_for_fair_rate)
        : refinancing_benchmark_index_(std::move(refinancing_benchmark_index)),
          rebuild_amortization_for_fair_rate_(rebuild_amortization_for_fair_rate) {}

    // A pricer from the Loan configuration of the Loan instrument type; no discount policy yet.
    static Result<LoanPricer> from_configuration(const core::pricerconfiguration::PricerConfiguration& configuration);

    const std::optional<MarketIndex>& refinancing_benchmark_index() const { return refinancing_benchmark_index_; }
    bool rebuild_amortization_for_fair_rate() const { return rebuild_amortization_for_fair_rate_; }

    Result<MarketIndex> select_discount_curve_index(const LoanTrade& trade) const;
    // None when there is no policy, the policy refuses the loan, or a required benchmark is not configured.
    std::optional<MarketDataRequest> market_data_request(const LoanTrade& trade) const;
    Result<EvaluationResults> evaluate(const LoanTrade& trade, const std::vector<core::request::Request>& requests,
                                       const MarketDataProvider& provider) const;

    // Runs the taped valuation once per state; later calls return the stored value.
    Result<Dual> handle_value(const LoanTrade& trade, LoanValuationState& state) const;
    Result<SensitivityMap> handle_sensitivities(const LoanTrade& trade, LoanValuationState& state) const;
    Result<CashflowsTable> handle_cashflows(const LoanTrade& trade, LoanValuationState& state) const;
    Result<double> handle_fair_rate(const LoanTrade& trade, LoanValuationState& state, std::uint64_t target) const;

    // The loan's cashflows with the fixing of every unpaid floating and bounded coupon filled in.
    Result<std::vector<CashflowType<Dual>>> clone_cashflows_with_resolved_fixings(
        const LoanTrade& trade, const LoanValuationState& state) const;
    Result<ExpectedReceipts> calculate_expected_receipts_and_present_value(
        const LoanTrade& trade, const LoanValuationState& state, const std::vector<CashflowType<Dual>>& cashflows) const;
    // Like the above without building the legs (what a fair-rate trial needs).
    Result<Dual> present_value(const LoanTrade& trade, const LoanValuationState& state,
                               const std::vector<CashflowType<Dual>>& cashflows) const;

    Result<double> handle_segment_fair_rate(LoanFairRateObjective& objective) const;

private:
    Result<Dual> walk(const LoanTrade& trade, const LoanValuationState& state,
                      const std::vector<CashflowType<Dual>>& cashflows, std::vector<ExpectedRow>* rows) const;

    std::optional<MarketIndex> refinancing_benchmark_index_;
    bool rebuild_amortization_for_fair_rate_ = false;
};

// The period a refinancing benchmark is observed over, by its index's frequency (Once and NoFrequency give a
// zero period, which the observation then refuses).
Result<time::period::Period> refinancing_benchmark_tenor(time::enums::Frequency frequency);

// The benchmark rate over one index period from `date`, projected from the index's curve; an index whose day count
// skips its non-business days (CDI) reads it from and to the business days its period grows between.
Result<Dual> observe_refinancing_benchmark_rate(const std::optional<MarketIndex>& benchmark,
                                                const LoanValuationState& state, Date date);

// The loan's advance and the cashflows it paid on or before the evaluation date, in schedule order, as the
// contract paid them: a paid floating coupon with the rate stored for it, NaN when that is not stored.
Result<std::vector<CashflowType<Dual>>> settled_cashflows(const LoanTrade& trade, const LoanValuationState& state);

// The cashflow table of expected legs, `settled` (listed, not valued) first under leg 0: signed by each leg's
// side, in the legs' currency.
Result<CashflowsTable> expected_cashflows_table(const std::vector<Leg<Dual>>& legs,
                                                const std::vector<CashflowType<Dual>>& settled = {});

}  // namespace marivel::pricers::fixedincome::loanpricer
