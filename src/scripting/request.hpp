#pragma once
// What one script event reads of the simulated market: its requests by kind, and whether it pays.
#include <vector>

#include "core/marketdatahandling/forwardraterequest.hpp"
#include "core/marketdatahandling/marketdatarequests.hpp"

namespace marivel::scripting::request {

using core::marketdatahandling::forwardraterequest::ForwardRateRequest;
using core::marketdatahandling::marketdatarequests::DiscountRequest;
using core::marketdatahandling::marketdatarequests::FxRequest;
using core::marketdatahandling::marketdatarequests::SpotRequest;

// Nodes hold the position of their request within the list of its kind; positions restart in every event.
struct SimulationDataRequest {
    std::vector<DiscountRequest> discount_requests;
    std::vector<ForwardRateRequest> forward_rate_requests;
    std::vector<FxRequest> fx_requests;
    std::vector<SpotRequest> spot_requests;
    bool has_payments = false;

    std::size_t push_df(DiscountRequest r) {
        discount_requests.push_back(std::move(r));
        return discount_requests.size() - 1;
    }
    std::size_t push_fwd(ForwardRateRequest r) {
        forward_rate_requests.push_back(std::move(r));
        return forward_rate_requests.size() - 1;
    }
    std::size_t push_spot(SpotRequest r) {
        spot_requests.push_back(std::move(r));
        return spot_requests.size() - 1;
    }
    friend bool operator==(const SimulationDataRequest&, const SimulationDataRequest&) = default;
};

}  // namespace marivel::scripting::request
