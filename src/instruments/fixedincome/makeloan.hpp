#pragma once
// The loan builder and its support functions: the accrual schedule, the contractual balances from one
// annual amortisation rate, one coupon per period on its opening balance, the redemptions, the index
// observation of every floating coupon (with resets coarser than payments where asked) and the prepayment
// model.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "core/makeinstrument.hpp"
#include "core/marketdatahandling/forwardraterequest.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/cashflowtype.hpp"
#include "instruments/fixedincome/loan.hpp"
#include "instruments/fixedincome/loanrepaymentstructure.hpp"
#include "instruments/makerchecks.hpp"
#include "models/prepaymentmodelconfiguration.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::fixedincome::makeloan {

using ad::dual::Dual;
using cashflows::cashflowtype::CashflowType;
using core::marketdatahandling::forwardraterequest::ForwardRateRequest;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using loan::Loan;
using loan::PrepaymentModelHandle;
using loanrepaymentstructure::LoanRepaymentStructure;
using models::prepaymentmodelconfiguration::PrepaymentModelConfiguration;
using time::calendar::Calendar;
using time::date::Date;
using time::enums::BusinessDayConvention;
using time::enums::Frequency;
using time::period::Period;
using PrepaymentTenors = std::vector<std::pair<Period, double>>;

// The contractual principal outstanding at the start of each period, from the simple periodic rate of
// every period (annual rate times the period's year fraction). Plain numbers: the contractual schedule
// carries no sensitivities.
Result<std::vector<double>> calculate_contractual_opening_balances(std::span<const double> periodic_rates,
                                                                    const LoanRepaymentStructure& structure,
                                                                    double notional);

// A set term, or the missing-value error with its label.
template <class T>
Result<T> require_loan_term(const std::optional<T>& term, const char* label) {
    if (!term) return MVError::value_not_set(label);
    return *term;
}

// The schedule period of a frequency: 1Y, 12/f months, 52/f weeks or 1D; "Unsupported loan frequency" for
// NoFrequency, Once and OtherFrequency.
Result<Period> require_positive_schedule_period(Frequency frequency);

// The observation of one reset: fixed `lag` business days before the reset date, covering the index tenor
// (or the period of the index's own frequency) from the reset date adjusted Modified Following.
Result<ForwardRateRequest> loan_coupon_observation(const MarketIndex& index, Date reset_date, std::int32_t lag,
                                                   const std::optional<Period>& index_tenor, const Calendar& calendar);

// The rate of an observation from the market view: a stored fixing for a past observation under anchored
// fixings, else the forward of the index's curve over the observation period.
Result<Dual> initial_index_rate(const core::marketdatahandling::marketdata::MarketDataProvider& view,
                                const ForwardRateRequest& observation);

class MakeLoan final : public core::makeinstrument::MakeInstrument<Loan> {
    MV_MAKER_TERM(MakeLoan, std::string, identifier)
    MV_MAKER_TERM(MakeLoan, Date, start_date)
    MV_MAKER_TERM(MakeLoan, Date, maturity_date)
    MV_MAKER_TERM(MakeLoan, Period, start_tenor)     // from the market view's evaluation date
    MV_MAKER_TERM(MakeLoan, Period, maturity_tenor)  // from the start date
    MV_MAKER_TERM(MakeLoan, double, notional)
    // Positional templates: the i-th serves the i-th period, the last one every later period.
    MV_MAKER_FIELD(MakeLoan, std::vector<CashflowType<Dual>>, coupons)
    MV_MAKER_TERM(MakeLoan, Currency, currency)
    MV_MAKER_TERM(MakeLoan, LoanRepaymentStructure, repayment)
    MV_MAKER_TERM(MakeLoan, Frequency, payment_frequency)
    MV_MAKER_TERM(MakeLoan, Frequency, fixing_frequency)
    MV_MAKER_TERM(MakeLoan, PrepaymentModelConfiguration, prepayment)
    MV_MAKER_FIELD(MakeLoan, PrepaymentTenors, prepayment_tenors)
    // Replaces the configured model in the loan (the configuration is still validated); shared by copies.
    MV_MAKER_FIELD(MakeLoan, PrepaymentModelHandle, prepayment_model)
    MV_MAKER_TERM(MakeLoan, MarketIndex, credit_index)
    MV_MAKER_TERM(MakeLoan, double, recovery)
    MV_MAKER_TERM(MakeLoan, std::int32_t, fixing_lag)
    MV_MAKER_TERM(MakeLoan, Period, index_tenor)
    MV_MAKER_TERM(MakeLoan, Calendar, calendar)  // none: its floating indices' calendar, a fixed loan's weekdays
    MV_MAKER_TERM(MakeLoan, BusinessDayConvention, business_day_convention)
    MV_MAKER_TERM(MakeLoan, double, initial_amortization_rate)

public:
    MakeLoan() = default;

    // The loan from explicit dates; any tenor left, or a floating first coupon with nothing to fix the
    // amortisation rate, is an unresolved product.
    Result<Loan> build() const override;
    // Resolves the tenors against the view (the start from its evaluation date, the maturity and the
    // prepayment tenors from the start) and, when the first coupon floats without a fixing, observes the
    // initial amortisation rate; then builds a resolved copy. The maker is left as it was.
    Result<Loan> build_using(const core::marketdatahandling::marketdata::MarketDataProvider& view) const;
    // No tenor left and the first-period observation not needed.
    bool is_resolved() const;

private:
    bool needs_initial_observation() const;
    // `rate_observed`: the amortisation rate was read from the market by build_using, which its refusals say.
    Result<Loan> build_with(bool rate_observed) const;
};

}  // namespace marivel::instruments::fixedincome::makeloan
