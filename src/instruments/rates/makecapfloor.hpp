/*
 * Collects the terms of a cap or floor and turns them into a CapFloor in build. Setters only
 * store: a missing or unusable term is refused when build runs, not when it is set. On a named
 * maker a setter returns a changed copy, so the result must be kept.
 */
#pragma once
// The maker of caps and floors: one caplet or floorlet per period of a generated schedule.
#include <optional>
#include <string>

#include "core/trade.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/makerchecks.hpp"
#include "instruments/rates/capfloor.hpp"
#include "rates/interestrate.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::rates::makecapfloor {

using capfloor::CapFloor;
using capfloor::CapFloorType;
using core::trade::Side;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using marivel::rates::interestrate::RateDefinition;
using time::calendar::Calendar;
using time::date::Date;
using time::enums::BusinessDayConvention;
using time::enums::DateGenerationRule;
using time::enums::Frequency;
using time::period::Period;

// The notional is required by build but not copied into the CapFloor, since the trade carries the
// amount.
class MakeCapFloor final : public core::makeinstrument::MakeInstrument<CapFloor> {
    // An absolute level: build wraps it with Strike::absolute and gives the same strike to the
    // product and to each caplet.
    MV_MAKER_TERM(MakeCapFloor, double, strike)
    MV_MAKER_TERM(MakeCapFloor, double, notional)
    MV_MAKER_TERM(MakeCapFloor, std::string, identifier)
    MV_MAKER_TERM(MakeCapFloor, Calendar, calendar)
    MV_MAKER_TERM(MakeCapFloor, Period, start_tenor)
    MV_MAKER_TERM(MakeCapFloor, Period, maturity_tenor)
    MV_MAKER_TERM(MakeCapFloor, MarketIndex, market_index)
    MV_MAKER_TERM(MakeCapFloor, RateDefinition, rate_definition)  // only its day counter is read
    MV_MAKER_TERM(MakeCapFloor, Date, start_date)
    MV_MAKER_TERM(MakeCapFloor, Date, maturity_date)
    MV_MAKER_TERM(MakeCapFloor, Frequency, frequency)
    MV_MAKER_TERM(MakeCapFloor, Side, side)  // held for the trade; build does not read it
    MV_MAKER_TERM(MakeCapFloor, CapFloorType, cap_floor_type)
    MV_MAKER_TERM(MakeCapFloor, bool, end_of_month)
    MV_MAKER_TERM(MakeCapFloor, BusinessDayConvention, business_day_convention)
    MV_MAKER_TERM(MakeCapFloor, DateGenerationRule, date_generation_rule)
    MV_MAKER_TERM(MakeCapFloor, Currency, currency)

public:
    MakeCapFloor() = default;
    // Leaves the maker unchanged, so it can build again. A schedule of five dates gives four
    // caplets, each running from one date to the next; fewer than two dates is an error.
    Result<CapFloor> build() const override;
};

}  // namespace marivel::instruments::rates::makecapfloor
