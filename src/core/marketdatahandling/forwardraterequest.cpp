/*
 * Yields one index observation as a differentiable number, either from the stored fixings or by
 * projection off the index's curve. The fixing branch ends in a value or an error and never falls
 * through to projection. Only projection needs the period dates and the curve, so a request
 * answered by a fixing may leave the dates unset.
 */
#include "core/marketdatahandling/forwardraterequest.hpp"

#include "core/marketdatahandling/marketdata.hpp"
#include "indices/rateindex.hpp"
#include "instruments/cashflows/floatingratecoupon.hpp"
#include "rates/interestrate.hpp"
#include "time/daycounter.hpp"
#include "utils/format.hpp"

namespace marivel::core::marketdatahandling::forwardraterequest {

using ad::dual::Dual;

Result<Dual> ForwardRateRequest::resolve_index_rate(const marketdata::MarketData& data,
                                                    time::date::Date evaluation_date, bool anchor_fixings) const {
    if (anchor_fixings && instruments::cashflows::floatingratecoupon::rate_published(fixing_date, evaluation_date)) {
        // A past observation is what was published; projecting it instead would hide missing data.
        if (auto by_index = data.fixings.find(market_index); by_index != data.fixings.end()) {
            if (auto f = by_index->second.find(fixing_date); f != by_index->second.end()) {
                MV_CHECK(instruments::cashflows::floatingratecoupon::check_stored_fixing(market_index, fixing_date,
                                                                                         f->second));
                return Dual::make(f->second);
            }
        }
        // Reached both when the index has no fixings at all and when only this date is missing.
        return MVError::not_found(format("Missing {} fixing for {}", market_index, fixing_date));
    }
    if (!start_date) return MVError::value_not_set("Index observation start");
    if (!end_date) return MVError::value_not_set("Index observation end");
    // Equal dates are refused too, since a period of no length implies no rate.
    if (!(*start_date < *end_date)) return MVError::invalid_value("Index observation end must follow start");
    auto element = data.elements.discount_curves.find(market_index);
    if (element == data.elements.discount_curves.end())
        return MVError::not_found(format("Projection curve for {}", market_index));
    Dual compound;
    {
        auto curve = element->second.curve();
        MV_TRY(Dual start_df, curve->discount_factor(*start_date));
        MV_TRY(Dual end_df, curve->discount_factor(*end_date));
        // Growth over the period: discount factors of 0.99 at the start and 0.98 at the end give
        // about 1.0102.
        compound = start_df / end_df;
    }
    MV_TRY(auto details, market_index.rate_index_details());
    const rates::interestrate::RateDefinition definition = details->rate_definition();
    // The year fraction must use the same day counter as the implied rate below. With simple
    // compounding, growth of 1.0102 over 0.25 years comes to about 4.08%.
    const double tau = time::daycounter::year_fraction(definition.day_counter, *start_date, *end_date);
    MV_TRY(auto rate, rates::interestrate::InterestRate<Dual>::implied_rate(
                          compound, definition.day_counter, definition.compounding, definition.frequency, tau));
    return rate.rate;
}

}  // namespace marivel::core::marketdatahandling::forwardraterequest
