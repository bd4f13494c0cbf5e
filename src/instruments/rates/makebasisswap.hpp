#pragma once
// The maker of basis swaps, on double and Dual. Its defaults are constants: the indices' conventions are not
// consulted, and unset schedule terms go to the leg builder unset.
#include <optional>
#include <string>

#include "core/trade.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/makerchecks.hpp"
#include "instruments/rates/basisswap.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::rates::makebasisswap {

using basisswap::BasisSwap;
using core::trade::Side;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using time::calendar::Calendar;
using time::date::Date;
using time::daycounter::DayCounter;
using time::enums::BusinessDayConvention;
using time::enums::DateGenerationRule;
using time::enums::Frequency;
using time::period::Period;

template <class T>
class MakeBasisSwap final : public core::makeinstrument::MakeInstrument<BasisSwap<T>> {
    MV_MAKER_SCHEDULE_TERMS(MakeBasisSwap)
    MV_MAKER_TERM(MakeBasisSwap, double, notional)
    MV_MAKER_TERM(MakeBasisSwap, double, pay_spread)
    MV_MAKER_TERM(MakeBasisSwap, double, receive_spread)
    MV_MAKER_TERM(MakeBasisSwap, MarketIndex, pay_market_index)
    MV_MAKER_TERM(MakeBasisSwap, MarketIndex, receive_market_index)
    MV_MAKER_TERM(MakeBasisSwap, Frequency, pay_leg_frequency)
    MV_MAKER_TERM(MakeBasisSwap, Frequency, receive_leg_frequency)
    MV_MAKER_TERM(MakeBasisSwap, Side, side)  // PayShort pays the receive leg and receives the pay leg
    MV_MAKER_TERM(MakeBasisSwap, DayCounter, pay_day_counter)
    MV_MAKER_TERM(MakeBasisSwap, DayCounter, receive_day_counter)
    MV_MAKER_TERM(MakeBasisSwap, Currency, currency)

public:
    MakeBasisSwap() = default;
    Result<BasisSwap<T>> build() const override;
};

extern template class MakeBasisSwap<double>;
extern template class MakeBasisSwap<ad::dual::Dual>;

}  // namespace marivel::instruments::rates::makebasisswap
