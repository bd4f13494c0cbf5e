/*
 * Collects the terms of an option on a swap and, in build(), makes the underlying swap first and
 * then wraps it with the strike, expiry and option type. The strike also serves as the swap's
 * fixed rate, and the expiry as its start date when no start date is given.
 */
#pragma once
// The maker of European swaptions, on double and Dual; the underlying swap comes from the swap maker.
#include <optional>
#include <string>

#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/makerchecks.hpp"
#include "instruments/rates/europeanswaption.hpp"
#include "rates/interestrate.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::rates::makeeuropeanswaption {

using currencies::currency::Currency;
using europeanswaption::EuropeanSwaption;
using europeanswaption::SwaptionType;
using indices::marketindex::MarketIndex;
using marivel::rates::interestrate::RateDefinition;
using time::calendar::Calendar;
using time::date::Date;
using time::daycounter::DayCounter;
using time::enums::BusinessDayConvention;
using time::enums::DateGenerationRule;
using time::enums::Frequency;
using time::period::Period;

// Unset terms are settled in build(): a missing swaption type becomes Payer, and optional leg
// terms reach the swap maker only when set, so its own defaults hold otherwise.
template <class T>
class MakeSwaption final : public core::makeinstrument::MakeInstrument<EuropeanSwaption<T>> {
    MV_MAKER_SCHEDULE_TERMS(MakeSwaption)
    MV_MAKER_TERM(MakeSwaption, double, strike)
    MV_MAKER_TERM(MakeSwaption, double, notional)
    MV_MAKER_TERM(MakeSwaption, Period, expiry_tenor)
    MV_MAKER_TERM(MakeSwaption, MarketIndex, market_index)
    MV_MAKER_TERM(MakeSwaption, RateDefinition, rate_definition)
    MV_MAKER_TERM(MakeSwaption, Date, expiry_date)
    MV_MAKER_TERM(MakeSwaption, Frequency, fixed_leg_frequency)
    MV_MAKER_TERM(MakeSwaption, Frequency, floating_leg_frequency)
    MV_MAKER_TERM(MakeSwaption, SwaptionType, swaption_type)
    MV_MAKER_TERM(MakeSwaption, DayCounter, floating_day_counter)
    MV_MAKER_TERM(MakeSwaption, Currency, currency)

public:
    MakeSwaption() = default;
    // The expiry returned can be earlier than the one given. With no start date, an expiry on
    // Saturday 31 May 2025 under Modified Following starts the swap on Friday 30 May, and the
    // expiry moves there too.
    Result<EuropeanSwaption<T>> build() const override;
};

extern template class MakeSwaption<double>;
extern template class MakeSwaption<ad::dual::Dual>;

}  // namespace marivel::instruments::rates::makeeuropeanswaption
