/*
 * Describes an equity index forward as a plain set of terms that also answers the questions
 * discounting asks of an instrument. A maker gathers the terms and its build returns the forward
 * or an error. The trade alias wraps the result in the generic position trade.
 */
#pragma once
// Forwards on an equity index at an agreed price.
#include <optional>
#include <string>

#include "core/collateral.hpp"
#include "core/trade.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/makerchecks.hpp"
#include "instruments/positiontrade.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::equity::equityforward {

using core::trade::Side;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using time::date::Date;
using time::daycounter::DayCounter;
using time::period::Period;

// Unlike the equity option, it names a discount index of its own, so changing market_index also
// changes what discount_index() reports.
struct EquityForward final : core::collateral::Discountable {
    std::string identifier_;
    MarketIndex market_index;  // also the forward's discount index
    // A default-constructed forward has a strike of 0.0, whereas build lists the strike as
    // required and so does not rely on this default.
    double strike = 0.0;
    Date delivery_date;
    DayCounter day_counter = DayCounter::Actual360;
    Currency currency_;

    std::string identifier() const { return identifier_; }
    core::instrument::AssetClass asset_class() const override { return core::instrument::AssetClass::Equity; }
    // Its market index.
    std::optional<MarketIndex> discount_index() const override { return market_index; }
    Currency currency() const override { return currency_; }
};
// Keeps the struct and the Instrument concept in step at compile time.
static_assert(core::instrument::Instrument<EquityForward>);

class MakeEquityForward final : public core::makeinstrument::MakeInstrument<EquityForward> {
    // A plain price, where the equity option's maker takes a volatility Strike.
    MV_MAKER_TERM(MakeEquityForward, double, strike)
    MV_MAKER_TERM(MakeEquityForward, std::string, identifier)
    MV_MAKER_TERM(MakeEquityForward, Period, delivery_tenor)
    MV_MAKER_TERM(MakeEquityForward, MarketIndex, market_index)
    MV_MAKER_TERM(MakeEquityForward, Date, delivery_date)
    MV_MAKER_TERM(MakeEquityForward, DayCounter, day_counter)
    MV_MAKER_TERM(MakeEquityForward, Currency, currency)
    MV_MAKER_TERM(MakeEquityForward, Side, side)  // held for the trade; build does not read it

public:
    MakeEquityForward() = default;
    Result<EquityForward> build() const override;
};

using EquityForwardTrade = positiontrade::PositionTrade<EquityForward>;

}  // namespace marivel::instruments::equity::equityforward
