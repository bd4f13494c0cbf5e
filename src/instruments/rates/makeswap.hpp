#pragma once
// The maker of fixed-against-floating swaps, on double (calibration, XVA) and Dual (pricing). Defaults the
// caller leaves out come from the index's swap conventions for the swap's length in days.
#include <cstdint>
#include <optional>
#include <string>

#include "core/instrument.hpp"
#include "core/trade.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/makerchecks.hpp"
#include "instruments/rates/swap.hpp"
#include "rates/interestrate.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::cashflows::makeleg {
template <class T>
class MakeLeg;
}

namespace marivel::instruments::rates::makeswap {

using core::trade::Side;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using marivel::rates::interestrate::RateDefinition;
using swap::Swap;
using time::calendar::Calendar;
using time::date::Date;
using time::daycounter::DayCounter;
using time::enums::BusinessDayConvention;
using time::enums::DateGenerationRule;
using time::enums::Frequency;
using time::period::Period;

template <class T>
class MakeSwap final : public core::makeinstrument::MakeInstrument<Swap<T>> {
    MV_MAKER_SCHEDULE_TERMS(MakeSwap)
    MV_MAKER_TERM(MakeSwap, double, fixed_rate)
    MV_MAKER_TERM(MakeSwap, double, spread)
    MV_MAKER_TERM(MakeSwap, double, notional)
    MV_MAKER_TERM(MakeSwap, MarketIndex, market_index)
    MV_MAKER_TERM(MakeSwap, RateDefinition, rate_definition)
    MV_MAKER_TERM(MakeSwap, Frequency, fixed_leg_frequency)
    MV_MAKER_TERM(MakeSwap, Frequency, floating_leg_frequency)
    MV_MAKER_TERM(MakeSwap, Side, side)  // of the fixed leg; the floating leg takes the other
    MV_MAKER_TERM(MakeSwap, DayCounter, floating_day_counter)
    MV_MAKER_TERM(MakeSwap, BusinessDayConvention, termination_date_convention)
    MV_MAKER_TERM(MakeSwap, Currency, currency)

public:
    MakeSwap() = default;
    // On Dual the fixed rate is a fresh tape input while the thread's tape records.
    Result<Swap<T>> build() const override;
};

// Every floating-rate coupon of the leg accrues on the day counter from now on; other cashflows stay. A leg of
// millions of coupons looks for a stop as it goes: cancelled() then, its coupons freed elsewhere.
template <class T>
Status set_floating_day_counter(cashflows::leg::Leg<T>& leg, DayCounter day_counter);

// A bullet leg's maker with the inputs the legs of basis and cross-currency swaps share; the schedule
// terms only when the swap's maker has them.
template <class T>
cashflows::makeleg::MakeLeg<T> bullet_leg(core::instrument::AssetClass asset_class, std::uint64_t id, double notional,
                                          Side side, Frequency frequency, Currency currency, Date start,
                                          Date maturity, const std::optional<Calendar>& calendar,
                                          const std::optional<bool>& end_of_month,
                                          const std::optional<BusinessDayConvention>& convention,
                                          const std::optional<DateGenerationRule>& rule);

extern template class MakeSwap<double>;
extern template class MakeSwap<ad::dual::Dual>;

}  // namespace marivel::instruments::rates::makeswap
