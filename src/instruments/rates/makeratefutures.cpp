/*
 * Checks the collected terms of an interest-rate future and assembles the instrument from them,
 * without rolling or deriving any date.
 */
#include "instruments/rates/makeratefutures.hpp"

#include "indices/rateindex.hpp"

namespace marivel::instruments::rates::makeratefutures {

using makerchecks::required;

Result<RateFutures> MakeRateFutures::build() const {
    MV_CHECK(makerchecks::MakerChecks{"MakeRateFutures"}.run(
        makerchecks::any_set(start_tenor_, end_tenor_), {start_date_, end_date_},
        {required(identifier_, "Identifier"), required(market_index_, "Market index"),
         required(start_date_, "Start date"), required(end_date_, "End date"),
         required(futures_price_, "Futures price")}));
    // The index is dereferenced only after the checks above have required it; a failed lookup ends
    // the build.
    RateDefinition definition;
    if (rate_definition_) {
        definition = *rate_definition_;
    } else {
        MV_TRY(auto details, market_index_->rate_index_details());
        definition = details->rate_definition();
    }
    // Initialised by position, so the order must match the fields of RateFutures.
    return RateFutures{*identifier_,        *market_index_, *futures_price_, contract_size_.value_or(2500.0),
                       definition,          *start_date_,   *end_date_};
}

}  // namespace marivel::instruments::rates::makeratefutures
