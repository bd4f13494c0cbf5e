/*
 * Collects a deposit's terms and turns them, in build, into a deposit or an error. Start and
 * maturity can each be held as a date or a tenor, but build works on the dates. The side and
 * calendar are optional, as are the discount index and the units, which build takes as 100 when
 * unset.
 */
#pragma once
// The maker of fixed-rate deposits: one coupon paid with the principal at maturity.
#include <optional>
#include <string>

#include "ad/dual.hpp"
#include "core/makeinstrument.hpp"
#include "core/trade.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/fixedincome/bondmakerterms.hpp"
#include "instruments/fixedincome/fixedratedeposit.hpp"
#include "instruments/makerchecks.hpp"
#include "rates/interestrate.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/period.hpp"

namespace marivel::instruments::fixedincome::makefixedratedeposit {

using core::trade::Side;
using currencies::currency::Currency;
using fixedratedeposit::FixedRateDeposit;
using indices::marketindex::MarketIndex;
using marivel::rates::interestrate::RateDefinition;
using time::calendar::Calendar;
using time::date::Date;
using time::period::Period;

template <class T>
class MakeFixedRateDeposit final : public core::makeinstrument::MakeInstrument<FixedRateDeposit<T>> {
    // build requires the rate, its definition, the notional, the identifier, both dates and the
    // currency; an unset one of these is an error.
    MV_MAKER_TERM(MakeFixedRateDeposit, double, rate)
    MV_MAKER_TERM(MakeFixedRateDeposit, double, units)
    MV_MAKER_TERM(MakeFixedRateDeposit, double, notional)
    MV_MAKER_TERM(MakeFixedRateDeposit, std::string, identifier)
    MV_MAKER_TERM(MakeFixedRateDeposit, Period, start_tenor)
    MV_MAKER_TERM(MakeFixedRateDeposit, Period, maturity_tenor)
    MV_MAKER_TERM(MakeFixedRateDeposit, MarketIndex, discount_index)
    MV_MAKER_TERM(MakeFixedRateDeposit, Calendar, calendar)  // unset: the discount index's, if any
    MV_MAKER_TERM(MakeFixedRateDeposit, RateDefinition, rate_definition)
    MV_MAKER_DATE_TERM(MakeFixedRateDeposit, start_date, start_tenor)
    MV_MAKER_DATE_TERM(MakeFixedRateDeposit, maturity_date, maturity_tenor)
    MV_MAKER_TERM(MakeFixedRateDeposit, Side, side)  // anything but PayShort receives
    MV_MAKER_TERM(MakeFixedRateDeposit, Currency, currency)

public:
    MakeFixedRateDeposit() = default;
    // Refuses a start and maturity that roll onto one business day, since no period would be left
    // to accrue interest.
    Result<FixedRateDeposit<T>> build() const override;
};

// Both number types are compiled once, in the source file; a third would need an instantiation
// there.
extern template class MakeFixedRateDeposit<double>;
extern template class MakeFixedRateDeposit<ad::dual::Dual>;

}  // namespace marivel::instruments::fixedincome::makefixedratedeposit
