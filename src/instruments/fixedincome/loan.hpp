#pragma once
// An amortising loan: one leg of contractual cashflows (the advance, the coupons on the outstanding
// principal and the contractual redemptions), the observation fixing each floating coupon, the repayment
// structure, the prepayment model and the credit terms. The constructor checks the leg is a consistent
// contractual schedule, so every later consumer can rely on it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "core/collateral.hpp"
#include "core/marketdatahandling/forwardraterequest.hpp"
#include "core/trade.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/leg.hpp"
#include "instruments/fixedincome/loanrepaymentstructure.hpp"
#include "models/prepaymentmodel.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::fixedincome::loan {

using ad::dual::Dual;
using cashflows::leg::Leg;
using core::marketdatahandling::forwardraterequest::ForwardRateRequest;
using indices::marketindex::MarketIndex;
using loanrepaymentstructure::LoanRepaymentStructure;
using time::date::Date;
using PrepaymentModelHandle = std::shared_ptr<const models::prepaymentmodel::PrepaymentModel<Dual>>;

class Loan final : public core::collateral::Discountable {
public:
    // Checks the terms and the leg's contractual schedule; the leg's side becomes LongReceive.
    static Result<Loan> new_(std::string identifier, Leg<Dual> leg,
                             std::vector<std::optional<ForwardRateRequest>> coupon_observations,
                             PrepaymentModelHandle prepayment_model, LoanRepaymentStructure repayment,
                             std::optional<MarketIndex> credit_index, double notional, double recovery);

    const std::string& identifier() const { return identifier_; }
    const Leg<Dual>& leg() const { return leg_; }
    // One entry per coupon in coupon order: none for a fixed coupon.
    const std::vector<std::optional<ForwardRateRequest>>& coupon_observations() const { return coupon_observations_; }
    double notional() const { return notional_; }
    const LoanRepaymentStructure& repayment() const { return repayment_; }
    std::optional<double> initial_amortization_rate() const { return initial_amortization_rate_; }
    // Shared by every copy of the loan.
    const PrepaymentModelHandle& prepayment_model() const { return prepayment_model_; }
    const std::optional<MarketIndex>& credit_index() const { return credit_index_; }
    double recovery() const { return recovery_; }

    // Set once by the builder, right after construction.
    void set_initial_amortization_rate(double rate) { initial_amortization_rate_ = rate; }
    // The day the advance is paid: the leg's start date rolled as the loan's payments are. The leg keeps the
    // advance on its start date, where the first accrual begins.
    Date advance_date() const { return advance_date_ ? *advance_date_ : leg_.start_date; }
    void set_advance_date(Date date) { advance_date_ = date; }

    core::instrument::AssetClass asset_class() const override { return core::instrument::AssetClass::FixedIncome; }
    // The pricing policy chooses a loan's discount curve.
    std::optional<MarketIndex> discount_index() const override { return std::nullopt; }
    currencies::currency::Currency currency() const override { return leg_.currency_; }

private:
    Loan() = default;

    std::string identifier_;
    Leg<Dual> leg_;
    std::vector<std::optional<ForwardRateRequest>> coupon_observations_;
    double notional_ = 0.0;
    LoanRepaymentStructure repayment_;
    std::optional<double> initial_amortization_rate_;
    std::optional<Date> advance_date_;
    PrepaymentModelHandle prepayment_model_;
    std::optional<MarketIndex> credit_index_;
    double recovery_ = 0.0;
};

struct LoanTrade {
    Loan loan;
    Date trade_date;
    core::trade::Side side = core::trade::Side::LongReceive;
};

}  // namespace marivel::instruments::fixedincome::loan
