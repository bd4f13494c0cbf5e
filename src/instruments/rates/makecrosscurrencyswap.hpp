/*
 * Declares two builders that collect the terms of a swap between two currencies and turn them into
 * an instrument in build(), one for fixed against floating and one for floating against floating.
 * Each leg has its own notional, currency and payment frequency, while the schedule terms and the
 * side are set once for the whole swap. build() hands back a Result, so terms that cannot make a
 * swap come back as an error value.
 */
#pragma once
// The makers of cross-currency swaps, on double and Dual. No default comes from an index's conventions.
#include <optional>
#include <string>

#include "core/trade.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/makerchecks.hpp"
#include "instruments/rates/crosscurrencyswap.hpp"
#include "rates/interestrate.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::rates::makecrosscurrencyswap {

using core::trade::Side;
using crosscurrencyswap::FixFloatCrossCurrencySwap;
using crosscurrencyswap::FloatFloatCrossCurrencySwap;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using marivel::rates::interestrate::RateDefinition;
using time::calendar::Calendar;
using time::date::Date;
using time::daycounter::DayCounter;
using time::enums::BusinessDayConvention;
using time::enums::DateGenerationRule;
using time::enums::Frequency;
using time::period::Period;

// The domestic leg is the fixed one: fixed_rate has no index beside it, and the only market index
// here is the foreign one.
template <class T>
class MakeFixFloatCrossCurrencySwap final
    : public core::makeinstrument::MakeInstrument<FixFloatCrossCurrencySwap<T>> {
    using M = MakeFixFloatCrossCurrencySwap;
    MV_MAKER_SCHEDULE_TERMS(M)
    MV_MAKER_TERM(M, double, domestic_notional)
    MV_MAKER_TERM(M, double, foreign_notional)
    MV_MAKER_TERM(M, double, fixed_rate)
    MV_MAKER_TERM(M, double, spread)
    MV_MAKER_TERM(M, MarketIndex, foreign_market_index)
    MV_MAKER_TERM(M, RateDefinition, rate_definition)
    MV_MAKER_TERM(M, Frequency, domestic_leg_frequency)
    MV_MAKER_TERM(M, Frequency, foreign_leg_frequency)
    MV_MAKER_TERM(M, Side, side)  // of the domestic leg; the foreign leg takes the other
    MV_MAKER_TERM(M, DayCounter, floating_day_counter)
    MV_MAKER_TERM(M, Currency, domestic_currency)
    MV_MAKER_TERM(M, Currency, foreign_currency)

public:
    MakeFixFloatCrossCurrencySwap() = default;
    // On Dual the fixed rate is a fresh tape input while the thread's tape records.
    Result<FixFloatCrossCurrencySwap<T>> build() const override;
};

// Both legs float, so each has its own index, spread and day counter, and there is no fixed rate
// or rate definition to set.
template <class T>
class MakeFloatFloatCrossCurrencySwap final
    : public core::makeinstrument::MakeInstrument<FloatFloatCrossCurrencySwap<T>> {
    using M = MakeFloatFloatCrossCurrencySwap;
    MV_MAKER_SCHEDULE_TERMS(M)
    MV_MAKER_TERM(M, double, domestic_notional)
    MV_MAKER_TERM(M, double, foreign_notional)
    MV_MAKER_TERM(M, double, domestic_spread)
    MV_MAKER_TERM(M, double, foreign_spread)
    MV_MAKER_TERM(M, MarketIndex, domestic_market_index)
    MV_MAKER_TERM(M, MarketIndex, foreign_market_index)
    MV_MAKER_TERM(M, Frequency, domestic_leg_frequency)
    MV_MAKER_TERM(M, Frequency, foreign_leg_frequency)
    MV_MAKER_TERM(M, Side, side)  // of the domestic leg; the foreign leg takes the other
    MV_MAKER_TERM(M, DayCounter, domestic_day_counter)
    MV_MAKER_TERM(M, DayCounter, foreign_day_counter)
    MV_MAKER_TERM(M, Currency, domestic_currency)
    MV_MAKER_TERM(M, Currency, foreign_currency)

public:
    MakeFloatFloatCrossCurrencySwap() = default;
    Result<FloatFloatCrossCurrencySwap<T>> build() const override;
};

// These declarations stop including files from instantiating the makers themselves. The body of
// build() is not in this header, so each type listed needs a matching explicit instantiation in
// one source file, and a further number type needs a line in both places or it will not link.
extern template class MakeFixFloatCrossCurrencySwap<double>;
extern template class MakeFixFloatCrossCurrencySwap<ad::dual::Dual>;
extern template class MakeFloatFloatCrossCurrencySwap<double>;
extern template class MakeFloatFloatCrossCurrencySwap<ad::dual::Dual>;

}  // namespace marivel::instruments::rates::makecrosscurrencyswap
