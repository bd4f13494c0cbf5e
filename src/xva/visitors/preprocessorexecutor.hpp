#pragma once
// What one script event or one contingent claim needs of a simulated market on a date.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/marketdatahandling/forwardraterequest.hpp"
#include "core/marketdatahandling/marketdatarequests.hpp"

namespace marivel::xva::contigentclaim {
struct ContingentClaim;
}
namespace marivel::xva::nettingset {
struct NettingSet;
}
namespace marivel::xva::visitors::claimpreprocessor {
class ClaimPreprocessor;
}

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
    // The date the forward-rate part fixes on: at later dates the path answers the rate it had then (a term
    // coupon that has fixed), not a forward read afresh over a period that has started.
    std::optional<Date> path_fixing;
    friend bool operator==(const SimulationRequest&, const SimulationRequest&) = default;
    SimulationRequest clone() const { return *this; }
};

// Prepares the claims of the netting sets and lays out their simulation requests in one list: each claim's
// own request, then (for a scripted claim) its script's requests, all dated on the payment date.
class PreprocessorExecutor {
public:
    PreprocessorExecutor(std::vector<std::unique_ptr<claimpreprocessor::ClaimPreprocessor>> preprocessors,
                         bool compress);
    ~PreprocessorExecutor();
    PreprocessorExecutor(PreprocessorExecutor&&) noexcept;
    PreprocessorExecutor& operator=(PreprocessorExecutor&&) noexcept;

    // Rewrites the claims, sets their request indices and rebuilds the request list; positions run on across
    // the sets in the map's (name) order. Nothing here fails.
    void visit(std::map<std::string, nettingset::NettingSet>& sets);

    const std::vector<SimulationRequest>& requests() const { return requests_; }
    std::vector<SimulationRequest> take_requests() && { return std::move(requests_); }

private:
    std::vector<SimulationRequest> requests_;
    std::vector<std::unique_ptr<claimpreprocessor::ClaimPreprocessor>> preprocessors_;
    bool compress_ = false;
};

}  // namespace marivel::xva::visitors::preprocessorexecutor
