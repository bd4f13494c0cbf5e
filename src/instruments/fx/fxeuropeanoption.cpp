/*
 * Builds European FX options from a maker's terms and reads the currency pair back from the market
 * index. The maker wraps its pair in an index of the FX-pair kind, the one kind pair() accepts.
 */
#include "instruments/fx/fxeuropeanoption.hpp"

namespace marivel::instruments::fx::fxeuropeanoption {

using makerchecks::required;

Result<FxPair> FxEuropeanOption::pair() const {
    if (market_index.kind() != MarketIndex::FxPair)
        return MVError::invalid_value("Invalid Market Index for FXEuropeanOption");
    return market_index.pair();
}

Result<FxEuropeanOption> MakeFxEuropeanOption::build() const {
    // This check has to come first, because the return below dereferences the optionals it
    // requires.
    MV_CHECK(makerchecks::MakerChecks{"MakeFxEuropeanOption"}.run(
        makerchecks::any_set(expiry_tenor_), {expiry_date_},
        {required(identifier_, "Identifier"), required(expiry_date_, "Expiry date"), required(strike_, "Strike"),
         required(option_type_, "Option type"), required(base_currency_, "Base currency"),
         required(quote_currency_, "Quote currency"), required(fx_pair_, "FX pair")}));
    // The inner braces fill the EuropeanOptionTerms base. The day counter is the one term with a
    // fallback, Actual360.
    return FxEuropeanOption{{*strike_, *identifier_, MarketIndex::fx_pair(*fx_pair_), *expiry_date_, *option_type_,
                             day_counter_.value_or(DayCounter::Actual360)},
                            *base_currency_,
                            *quote_currency_};
}

}  // namespace marivel::instruments::fx::fxeuropeanoption
