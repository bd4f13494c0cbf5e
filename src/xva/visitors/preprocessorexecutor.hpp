#pragma once
// What one script event or one contingent claim needs of a simulated market on a date.
#include <optional>
#include <utility>
#include <vector>

#include "core/marketdatahandling/forwardraterequest.hpp"
#include "core/marketdatahandling/marketdatarequests.hpp"

namespace marivel::xva::visitors::preprocessorexecutor {

using core::marketdatahandling::forwardraterequest::ForwardRateRequest;
using core::marketdatahandling::marketdatarequests::DiscountRequest;
using core::marketdatahandling::marketdatarequests::FxRequest;
using core::marketdatahandling::marketdatarequests::SpotRequest;
using indices::marketindex::MarketIndex;
using time::date::Date;

// Every part is optional; a request may carry several. It is live only at evaluation dates strictly before its
// payment date (always, without one).
struct SimulationRequest {
    std::optional<DiscountRequest> discount;
    std::optional<ForwardRateRequest> forward_rate;
    std::optional<FxRequest> fx;
    std::optional<SpotRequest> spot;
    std::optional<std::pair<std::vector<Date>, MarketIndex>> path_dependent;
    std::optional<Date> payment_date;
    friend bool operator==(const SimulationRequest&, const SimulationRequest&) = default;
};

}  // namespace marivel::xva::visitors::preprocessorexecutor
