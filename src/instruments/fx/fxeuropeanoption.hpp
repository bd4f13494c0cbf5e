#pragma once
// European options on a currency pair.
#include <optional>
#include <string>

#include "core/trade.hpp"
#include "core/instrument.hpp"
#include "currencies/currency.hpp"
#include "indices/fxpair.hpp"
#include "indices/marketindex.hpp"
#include "instruments/makerchecks.hpp"
#include "instruments/optiontype.hpp"
#include "instruments/positiontrade.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"
#include "volatility/volatilityindexing.hpp"

namespace marivel::instruments::fx::fxeuropeanoption {

using currencies::currency::Currency;
using indices::fxpair::FxPair;
using indices::marketindex::MarketIndex;
using optiontype::OptionType;
using time::date::Date;
using time::daycounter::DayCounter;
using time::period::Period;
using volatility::volatilityindexing::Strike;

struct FxEuropeanOption {
    Strike strike;
    std::string identifier_;
    MarketIndex market_index;  // the FX-pair kind, holding the maker's pair
    Date expiry_date;
    OptionType option_type = OptionType::Call;
    DayCounter day_counter = DayCounter::Actual360;
    Currency base_currency;
    Currency quote_currency;

    std::string identifier() const { return identifier_; }
    // The pair of the market index; "Invalid Market Index for FXEuropeanOption" for any other kind.
    Result<FxPair> pair() const;
};

static_assert(core::instrument::Instrument<FxEuropeanOption>);

class MakeFxEuropeanOption final : public core::makeinstrument::MakeInstrument<FxEuropeanOption> {
    MV_MAKER_TERM(MakeFxEuropeanOption, Strike, strike)
    MV_MAKER_TERM(MakeFxEuropeanOption, std::string, identifier)
    MV_MAKER_TERM(MakeFxEuropeanOption, Period, expiry_tenor)
    MV_MAKER_TERM(MakeFxEuropeanOption, Date, expiry_date)
    MV_MAKER_TERM(MakeFxEuropeanOption, FxPair, fx_pair)
    MV_MAKER_TERM(MakeFxEuropeanOption, OptionType, option_type)
    MV_MAKER_TERM(MakeFxEuropeanOption, DayCounter, day_counter)
    MV_MAKER_TERM(MakeFxEuropeanOption, Currency, base_currency)
    MV_MAKER_TERM(MakeFxEuropeanOption, Currency, quote_currency)

public:
    MakeFxEuropeanOption() = default;
    Result<FxEuropeanOption> build() const override;
};

using FxEuropeanOptionTrade = positiontrade::PositionTrade<FxEuropeanOption>;

}  // namespace marivel::instruments::fx::fxeuropeanoption
