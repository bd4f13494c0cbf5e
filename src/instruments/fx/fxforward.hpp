#pragma once
// FX forwards: one currency exchanged against another on a delivery date, at a forward price or forward
// points, deliverable or settled in a third currency against a fixing.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/trade.hpp"
#include "core/instrument.hpp"
#include "currencies/currency.hpp"
#include "instruments/makerchecks.hpp"
#include "instruments/positiontrade.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::fx::fxforward {

using core::trade::Side;
using currencies::currency::Currency;
using time::date::Date;
using time::daycounter::DayCounter;
using time::period::Period;

// Cash settlement in `settlement_currency` against the rate fixed on `fixing_date`.
struct NonDeliverable {
    Currency settlement_currency;
    Date fixing_date;
    friend bool operator==(const NonDeliverable&, const NonDeliverable&) = default;
};

struct Deliverable {
    friend bool operator==(const Deliverable&, const Deliverable&) = default;
};

// The maker's settlement term: explicitly deliverable or non-deliverable.
using Settlement = std::variant<Deliverable, NonDeliverable>;

struct FxForward {
    std::optional<double> forward_price;
    std::optional<double> forward_points;
    std::string identifier_;
    std::optional<NonDeliverable> non_deliverable;  // none: deliverable
    Date delivery_date;
    DayCounter day_counter = DayCounter::Actual360;
    Currency base_currency;
    Currency quote_currency;

    std::string identifier() const { return identifier_; }
    bool is_deliverable() const { return !non_deliverable.has_value(); }
};

class MakeFxForward final : public core::makeinstrument::MakeInstrument<FxForward> {
    MV_MAKER_TERM(MakeFxForward, double, forward_price)
    MV_MAKER_TERM(MakeFxForward, double, forward_points)
    MV_MAKER_TERM(MakeFxForward, std::string, identifier)
    MV_MAKER_TERM(MakeFxForward, Settlement, non_deliverable)
    MV_MAKER_TERM(MakeFxForward, Period, delivery_tenor)
    MV_MAKER_TERM(MakeFxForward, Period, fixing_tenor)
    MV_MAKER_TERM(MakeFxForward, Date, delivery_date)
    MV_MAKER_TERM(MakeFxForward, DayCounter, day_counter)
    MV_MAKER_TERM(MakeFxForward, Currency, base_currency)
    MV_MAKER_TERM(MakeFxForward, Currency, quote_currency)
    MV_MAKER_TERM(MakeFxForward, Side, side)  // held for the trade; build does not read it

public:
    MakeFxForward() = default;
    Result<FxForward> build() const override;
};

static_assert(core::instrument::Instrument<FxForward>);

using FxForwardTrade = positiontrade::PositionTrade<FxForward>;

}  // namespace marivel::instruments::fx::fxforward
