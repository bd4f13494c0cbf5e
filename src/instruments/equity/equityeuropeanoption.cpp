#include "instruments/equity/equityeuropeanoption.hpp"

namespace marivel::instruments::equity::equityeuropeanoption {

using makerchecks::required;

Result<EquityEuropeanOption> MakeEquityEuropeanOption::build() const {
    MV_CHECK(makerchecks::MakerChecks{"MakeEquityEuropeanOption"}.run(
        makerchecks::any_set(expiry_tenor_), {expiry_date_},
        {required(identifier_, "Identifier"), required(market_index_, "Market index"),
         required(expiry_date_, "Expiry date"), required(strike_, "Strike"), required(option_type_, "Option type"),
         required(currency_, "Currency")}));
    return EquityEuropeanOption{*strike_,      *identifier_, *market_index_, *expiry_date_,
                                *option_type_, day_counter_.value_or(DayCounter::Actual360), *currency_};
}

}  // namespace marivel::instruments::equity::equityeuropeanoption
