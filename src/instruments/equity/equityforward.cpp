/*
 * Builds the forward from the maker's optional terms, stopping at the first failed check before
 * anything is copied.
 */
#include "instruments/equity/equityforward.hpp"

namespace marivel::instruments::equity::equityforward {

using makerchecks::required;

Result<EquityForward> MakeEquityForward::build() const {
    // Only the delivery date reaches the forward; the tenor is merely reported to the checks as
    // set or not. The day counter is not required and falls back to Actual360.
    MV_CHECK(makerchecks::MakerChecks{"MakeEquityForward"}.run(
        makerchecks::any_set(delivery_tenor_), {delivery_date_},
        {required(identifier_, "Identifier"), required(market_index_, "Market index"),
         required(delivery_date_, "Delivery date"), required(strike_, "Strike"), required(currency_, "Currency")}));
    EquityForward f;
    f.identifier_ = *identifier_;
    f.market_index = *market_index_;
    f.strike = *strike_;
    f.delivery_date = *delivery_date_;
    f.day_counter = day_counter_.value_or(DayCounter::Actual360);
    f.currency_ = *currency_;
    return f;
}

}  // namespace marivel::instruments::equity::equityforward
