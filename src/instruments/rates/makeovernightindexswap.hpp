#pragma once
// The maker of overnight-index swaps, on plain numbers. Unlike the other makers it is made from its
// required terms, and every conventional choice comes from its OisConventions record.
#include <optional>
#include <string>

#include "core/trade.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/leg.hpp"
#include "instruments/makerchecks.hpp"
#include "instruments/rates/oisconventions.hpp"
#include "instruments/rates/overnightindexswap.hpp"
#include "rates/interestrate.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::rates::makeovernightindexswap {

using cashflows::leg::Leg;
using core::trade::Side;
using indices::marketindex::MarketIndex;
using oisconventions::OisConventions;
using overnightindexswap::OvernightIndexSwap;
using time::date::Date;
using time::enums::Frequency;
using time::period::Period;

struct OisScheduleDates {
    Date effective_date;
    Date maturity_date;
    bool end_of_month = false;
};

enum class OisLegKind : std::uint8_t { Fixed, Floating };

class MakeOvernightIndexSwap final : public core::makeinstrument::MakeInstrument<OvernightIndexSwap> {
public:
    // Identifier "OIS", the index's default conventions, notional 1, spread 0, the fixed leg received.
    MakeOvernightIndexSwap(MarketIndex market_index, std::optional<Date> reference_date, Period tenor,
                           double fixed_rate);

    // The market index, the reference date, the tenor and the fixed rate are the ones given.
    MV_MAKER_FIELD(MakeOvernightIndexSwap, std::string, identifier)
    MV_MAKER_FIELD(MakeOvernightIndexSwap, OisConventions, conventions)
    MV_MAKER_FIELD(MakeOvernightIndexSwap, Period, tenor)
    MV_MAKER_FIELD(MakeOvernightIndexSwap, MarketIndex, market_index)
    MV_MAKER_FIELD(MakeOvernightIndexSwap, double, fixed_rate)
    MV_MAKER_FIELD(MakeOvernightIndexSwap, double, notional)
    MV_MAKER_FIELD(MakeOvernightIndexSwap, double, spread)  // of the overnight coupons
    MV_MAKER_FIELD(MakeOvernightIndexSwap, std::optional<Date>, reference_date)
    MV_MAKER_FIELD(MakeOvernightIndexSwap, std::optional<Date>, effective_date)
    MV_MAKER_FIELD(MakeOvernightIndexSwap, std::optional<Date>, maturity_date)
    MV_MAKER_FIELD(MakeOvernightIndexSwap, Side, side)  // of the fixed leg; the floating leg takes the other

public:
    // The swap, or the first failing check; the maker is left as it was.
    Result<OvernightIndexSwap> build() const override;

    // Effective date, maturity date and end-of-month flag from the anchor (reference or effective date).
    Result<OisScheduleDates> schedule_dates(Date anchor) const;

    // One leg over the resolved dates.
    Result<Leg<double>> build_leg(const OisScheduleDates& dates, OisLegKind kind, Frequency frequency,
                                  Side side) const;

};

}  // namespace marivel::instruments::rates::makeovernightindexswap
