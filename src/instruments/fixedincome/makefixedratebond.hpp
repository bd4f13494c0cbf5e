#pragma once
// The maker of fixed-rate bonds, on plain numbers (calibration, XVA claims) and on Dual (pricing).
#include <optional>
#include <string>

#include "ad/dual.hpp"
#include "core/makeinstrument.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/makeleg.hpp"
#include "instruments/fixedincome/fixedratebond.hpp"
#include "instruments/fixedincome/bondmakerterms.hpp"
#include "instruments/makerchecks.hpp"
#include "rates/interestrate.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"

namespace marivel::instruments::fixedincome::makefixedratebond {

using cashflows::makeleg::PaymentStructure;
using currencies::currency::Currency;
using fixedratebond::FixedRateBond;
using indices::marketindex::MarketIndex;
using marivel::rates::interestrate::RateDefinition;
using time::calendar::Calendar;
using time::date::Date;
using time::enums::BusinessDayConvention;
using time::enums::DateGenerationRule;
using time::enums::Frequency;
using time::period::Period;

template <class T>
class MakeFixedRateBond final : public core::makeinstrument::MakeInstrument<FixedRateBond<T>> {
    MV_MAKER_TERM(MakeFixedRateBond, double, rate)
    MV_MAKER_TERM(MakeFixedRateBond, double, units)
    MV_MAKER_TERM(MakeFixedRateBond, double, notional)
    MV_MAKER_TERM(MakeFixedRateBond, std::string, identifier)
    MV_MAKER_TERM(MakeFixedRateBond, Calendar, calendar)
    MV_MAKER_TERM(MakeFixedRateBond, Period, start_tenor)
    MV_MAKER_TERM(MakeFixedRateBond, Period, maturity_tenor)
    MV_MAKER_TERM(MakeFixedRateBond, Period, first_coupon_tenor)
    MV_MAKER_TERM(MakeFixedRateBond, MarketIndex, discount_index)
    MV_MAKER_TERM(MakeFixedRateBond, RateDefinition, rate_definition)
    MV_MAKER_DATE_TERM(MakeFixedRateBond, start_date, start_tenor)
    MV_MAKER_DATE_TERM(MakeFixedRateBond, maturity_date, maturity_tenor)
    MV_MAKER_DATE_TERM(MakeFixedRateBond, first_coupon_date, first_coupon_tenor)
    MV_MAKER_TERM(MakeFixedRateBond, Frequency, payment_frequency)
    MV_MAKER_TERM(MakeFixedRateBond, bool, end_of_month)
    MV_MAKER_TERM(MakeFixedRateBond, PaymentStructure, payment_structure)
    MV_MAKER_TERM(MakeFixedRateBond, BusinessDayConvention, business_day_convention)
    MV_MAKER_TERM(MakeFixedRateBond, DateGenerationRule, date_generation_rule)
    MV_MAKER_TERM(MakeFixedRateBond, Currency, currency)

public:
    MakeFixedRateBond() = default;
    Result<FixedRateBond<T>> build() const override;
};

extern template class MakeFixedRateBond<double>;
extern template class MakeFixedRateBond<ad::dual::Dual>;

}  // namespace marivel::instruments::fixedincome::makefixedratebond
