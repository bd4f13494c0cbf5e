#pragma once
// European options on a currency pair.
#include <optional>
#include <string>

#include "core/trade.hpp"
#include "core/instrument.hpp"
#include "currencies/currency.hpp"
#include "indices/fxpair.hpp"
#include "indices/marketindex.hpp"
#include "instruments/europeanoption.hpp"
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

// The market index is of the FX-pair kind, holding the maker's pair.
struct FxEuropeanOption : europeanoption::EuropeanOptionTerms {
    Currency base_currency;
    Currency quote_currency;

    // The pair of the market index; "Invalid Market Index for FXEuropeanOption" for any other kind.
    Result<FxPair> pair() const;
};

static_assert(core::instrument::Instrument<FxEuropeanOption>);

class MakeFxEuropeanOption final : public core::makeinstrument::MakeInstrument<FxEuropeanOption> {
    MV_EUROPEAN_OPTION_MAKER_TERMS(MakeFxEuropeanOption)
    MV_MAKER_TERM(MakeFxEuropeanOption, FxPair, fx_pair)
    MV_MAKER_TERM(MakeFxEuropeanOption, Currency, base_currency)
    MV_MAKER_TERM(MakeFxEuropeanOption, Currency, quote_currency)

public:
    MakeFxEuropeanOption() = default;
    Result<FxEuropeanOption> build() const override;
};

using FxEuropeanOptionTrade = positiontrade::PositionTrade<FxEuropeanOption>;

}  // namespace marivel::instruments::fx::fxeuropeanoption
