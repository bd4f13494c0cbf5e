/*
 * Collects the requests and the cashflow aggregator, then hands both to a new portfolio
 * accumulator. Setter and build work on an rvalue, so a named maker has to be moved into them.
 */
#pragma once
// Builder of the accumulator that collects a portfolio's member results.
#include <optional>
#include <vector>

#include "core/cashflowaggregation.hpp"
#include "core/portfolio.hpp"
#include "core/request.hpp"

namespace marivel::core::makeportfolioaccumulator {

using cashflowaggregation::GrossCashflowAggregator;
using portfolio::PortfolioAccumulator;
using request::Request;

struct MakePortfolioAccumulator {
    GrossCashflowAggregator cashflow_aggregator;  // may be replaced before building
    std::optional<std::vector<Request>> requests;

    MakePortfolioAccumulator with_requests(std::vector<Request> r) && {
        requests = std::move(r);
        return std::move(*this);
    }

    Result<PortfolioAccumulator> build() && {
        // Only a list never set fails; an empty list counts as set and passes.
        if (!requests) return MVError::value_not_set("Portfolio requests");
        return PortfolioAccumulator(*requests, std::move(cashflow_aggregator));
    }
};

}  // namespace marivel::core::makeportfolioaccumulator
