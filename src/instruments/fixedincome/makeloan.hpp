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
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/cashflowtype.hpp"
#include "instruments/fixedincome/loan.hpp"
#include "instruments/fixedincome/loanrepaymentstructure.hpp"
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

class MakeLoan final : public core::makeinstrument::MakeInstrument<Loan> {
public:
    MakeLoan() = default;

    MakeLoan& with_identifier(std::string v) { return set(identifier_, std::move(v)); }
    MakeLoan& with_start_date(Date v) { return set(start_date_, v); }
    MakeLoan& with_maturity_date(Date v) { return set(maturity_date_, v); }
    MakeLoan& with_start_tenor(Period v) { return set(start_tenor_, v); }
    MakeLoan& with_maturity_tenor(Period v) { return set(maturity_tenor_, v); }
    MakeLoan& with_notional(double v) { return set(notional_, v); }
    // Positional templates: the i-th serves the i-th period, the last one every later period.
    MakeLoan& with_coupons(std::vector<CashflowType<Dual>> v) { return set(coupons_, std::move(v)); }
    MakeLoan& with_currency(Currency v) { return set(currency_, v); }
    MakeLoan& with_repayment(LoanRepaymentStructure v) { return set(repayment_, std::move(v)); }
    MakeLoan& with_payment_frequency(Frequency v) { return set(payment_frequency_, v); }
    MakeLoan& with_fixing_frequency(Frequency v) { return set(fixing_frequency_, v); }
    MakeLoan& with_prepayment(PrepaymentModelConfiguration v) { return set(prepayment_, std::move(v)); }
    MakeLoan& with_prepayment_tenors(std::vector<std::pair<Period, double>> v) {
        return set(prepayment_tenors_, std::move(v));
    }
    // Replaces the configured model in the loan; the configuration is still validated.
    MakeLoan& with_prepayment_model(PrepaymentModelHandle v) { return set(prepayment_model_, std::move(v)); }
    MakeLoan& with_credit_index(MarketIndex v) { return set(credit_index_, std::move(v)); }
    MakeLoan& with_recovery(double v) { return set(recovery_, v); }
    MakeLoan& with_fixing_lag(std::int32_t v) { return set(fixing_lag_, v); }
    MakeLoan& with_index_tenor(Period v) { return set(index_tenor_, v); }
    MakeLoan& with_calendar(Calendar v) { return set(calendar_, std::move(v)); }
    MakeLoan& with_business_day_convention(BusinessDayConvention v) { return set(business_day_convention_, v); }
    MakeLoan& with_initial_amortization_rate(double v) { return set(initial_amortization_rate_, v); }

    // The loan from explicit dates; any tenor left, or a floating first coupon with nothing to fix the
    // amortisation rate, is an unresolved product.
    Result<Loan> build() const override;
    // No tenor left and the first-period observation not needed.
    bool is_resolved() const;

private:
    template <class F, class V>
    MakeLoan& set(F& field, V&& value) {
        field = std::forward<V>(value);
        return *this;
    }
    bool needs_initial_observation() const;

    std::optional<std::string> identifier_;
    std::optional<Date> start_date_;
    std::optional<Date> maturity_date_;
    std::optional<Period> start_tenor_;
    std::optional<Period> maturity_tenor_;
    std::optional<double> notional_;
    std::vector<CashflowType<Dual>> coupons_;
    std::optional<Currency> currency_;
    std::optional<LoanRepaymentStructure> repayment_;
    std::optional<Frequency> payment_frequency_;
    std::optional<Frequency> fixing_frequency_;
    std::optional<PrepaymentModelConfiguration> prepayment_;
    std::vector<std::pair<Period, double>> prepayment_tenors_;
    PrepaymentModelHandle prepayment_model_;
    std::optional<MarketIndex> credit_index_;
    std::optional<double> recovery_;
    std::optional<std::int32_t> fixing_lag_;
    std::optional<Period> index_tenor_;
    std::optional<Calendar> calendar_;
    std::optional<BusinessDayConvention> business_day_convention_;
    std::optional<double> initial_amortization_rate_;
};

}  // namespace marivel::instruments::fixedincome::makeloan
