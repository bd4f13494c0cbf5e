/*
 * Joins the shared European option terms to the discounting interface and pairs the result with a
 * maker. The maker holds each term until build either returns a finished option or an error. The
 * trade alias then wraps that option in the generic position trade.
 */
#pragma once
// European calls and puts on an equity index.
#include <optional>
#include <string>

#include "core/collateral.hpp"
#include "currencies/currency.hpp"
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

namespace marivel::instruments::equity::equityeuropeanoption {

using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using optiontype::OptionType;
using time::date::Date;
using time::daycounter::DayCounter;
using time::period::Period;
using volatility::volatilityindexing::Strike;

// The strike, expiry and identifier() come from EuropeanOptionTerms; the currency is the one field
// added here.
struct EquityEuropeanOption final : core::collateral::Discountable, europeanoption::EuropeanOptionTerms {
    Currency currency_;

    core::instrument::AssetClass asset_class() const override { return core::instrument::AssetClass::Equity; }
    // None of its own: the policy decides.
    std::optional<MarketIndex> discount_index() const override { return std::nullopt; }
    Currency currency() const override { return currency_; }
};
// Breaks the build here, next to the struct, if an edit stops it from meeting the Instrument
// concept.
static_assert(core::instrument::Instrument<EquityEuropeanOption>);

class MakeEquityEuropeanOption final : public core::makeinstrument::MakeInstrument<EquityEuropeanOption> {
    // The shared macro leaves out the market index, so it is declared separately below along with
    // the currency.
    MV_EUROPEAN_OPTION_MAKER_TERMS(MakeEquityEuropeanOption)
    MV_MAKER_TERM(MakeEquityEuropeanOption, MarketIndex, market_index)
    MV_MAKER_TERM(MakeEquityEuropeanOption, Currency, currency)

public:
    MakeEquityEuropeanOption() = default;
    Result<EquityEuropeanOption> build() const override;
};

using EquityEuropeanOptionTrade = positiontrade::PositionTrade<EquityEuropeanOption>;

}  // namespace marivel::instruments::equity::equityeuropeanoption
