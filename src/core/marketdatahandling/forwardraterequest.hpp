#pragma once
// One observation of an interest-rate index: the index, its fixing date and the period the rate covers.
#include <optional>

#include "ad/dual.hpp"
#include "indices/marketindex.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"

namespace marivel::core::marketdatahandling::marketdata {
struct MarketData;
}

namespace marivel::core::marketdatahandling::forwardraterequest {

struct ForwardRateRequest {
    indices::marketindex::MarketIndex market_index;
    time::date::Date fixing_date;
    std::optional<time::date::Date> start_date;
    std::optional<time::date::Date> end_date;

    // The observed rate: the stored fixing when fixings are anchored and the fixing date lies strictly
    // before the evaluation date (a new input of the tape; one no rate of the index can be is refused), otherwise
    // the rate the index's curve in `data` implies over [start_date, end_date] under the index's own rate
    // definition (on the curve's tape).
    Result<ad::dual::Dual> resolve_index_rate(const marketdata::MarketData& data, time::date::Date evaluation_date,
                                              bool anchor_fixings) const;

    friend bool operator==(const ForwardRateRequest&, const ForwardRateRequest&) = default;
};

}  // namespace marivel::core::marketdatahandling::forwardraterequest
