#pragma once
// One observation of an interest-rate index: the index, its fixing date and the period the rate covers.
#include <optional>

#include "indices/marketindex.hpp"
#include "time/date.hpp"

namespace marivel::core::marketdatahandling::forwardraterequest {

struct ForwardRateRequest {
    indices::marketindex::MarketIndex market_index;
    time::date::Date fixing_date;
    std::optional<time::date::Date> start_date;
    std::optional<time::date::Date> end_date;

    friend bool operator==(const ForwardRateRequest&, const ForwardRateRequest&) = default;
};

}  // namespace marivel::core::marketdatahandling::forwardraterequest
