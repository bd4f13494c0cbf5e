#include "instruments/equity/equityforward.hpp"

namespace marivel::instruments::equity::equityforward {

using makerchecks::required;

Result<EquityForward> MakeEquityForward::build() const {
    MV_CHECK(makerchecks::MakerChecks{"MakeEquityForward"}.run(
        makerchecks::any_set(delivery_tenor_), {delivery_date_},
        {required(identifier_, "Identifier"), required(market_index_, "Market index"),
         required(delivery_date_, "Delivery date"), required(strike_, "Strike"), required(currency_, "Currency")}));
    return EquityForward{*identifier_, *market_index_, *strike_, *delivery_date_,
                         day_counter_.value_or(DayCounter::Actual360), *currency_};
}

}  // namespace marivel::instruments::equity::equityforward
