/*
 * Builds the option from the maker's optional terms: checks run first, then the terms are copied
 * across one by one.
 */
#include "instruments/equity/equityeuropeanoption.hpp"

namespace marivel::instruments::equity::equityeuropeanoption {

using makerchecks::required;

Result<EquityEuropeanOption> MakeEquityEuropeanOption::build() const {
    // Each term dereferenced below without a fallback is in the required list; keep the two in
    // step, since dereferencing an empty optional is undefined.
    MV_CHECK(makerchecks::MakerChecks{"MakeEquityEuropeanOption"}.run(
        makerchecks::any_set(expiry_tenor_), {expiry_date_},
        {required(identifier_, "Identifier"), required(market_index_, "Market index"),
         required(expiry_date_, "Expiry date"), required(strike_, "Strike"), required(option_type_, "Option type"),
         required(currency_, "Currency")}));
    EquityEuropeanOption o;
    o.strike = *strike_;
    o.identifier_ = *identifier_;
    o.market_index = *market_index_;
    o.expiry_date = *expiry_date_;
    o.option_type = *option_type_;
    // The one optional term copied: unset, it becomes Actual360.
    o.day_counter = day_counter_.value_or(DayCounter::Actual360);
    o.currency_ = *currency_;
    return o;
}

}  // namespace marivel::instruments::equity::equityeuropeanoption
