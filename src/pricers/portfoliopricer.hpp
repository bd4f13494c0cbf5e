#pragma once
// A portfolio priced member by member through any member pricer, on the caller's thread (the market view, its
// cache and the tape belong to it): values and sensitivities summed with compensation, cashflow tables merged
// by the aggregator. It states no market data of its own and never touches the tape.
#include <optional>
#include <string>
#include <vector>

#include "core/cashflowaggregation.hpp"
#include "core/makeportfolioaccumulator.hpp"
#include "core/portfolio.hpp"
#include "pricers/pricerframe.hpp"
#include "utils/cancellation.hpp"
#include "utils/format.hpp"

namespace marivel::pricers::portfoliopricer {

using core::cashflowaggregation::GrossCashflowAggregator;

inline GrossCashflowAggregator default_aggregator() { return GrossCashflowAggregator{}; }

template <class MemberPricer>
class PortfolioPricer {
public:
    using AggregatorFactory = GrossCashflowAggregator (*)();

    explicit PortfolioPricer(MemberPricer member_pricer, AggregatorFactory aggregator_factory = &default_aggregator)
        : member_pricer_(std::move(member_pricer)), aggregator_factory_(aggregator_factory) {}

    const MemberPricer& member_pricer() const { return member_pricer_; }

    template <class Trade>
    Result<pricerframe::EvaluationResults> evaluate(const core::portfolio::Portfolio<Trade>& portfolio,
                                                    const std::vector<pricerframe::Request>& requests,
                                                    const pricerframe::MarketDataProvider& provider) const {
        MV_CHECK(core::request::Request::validate(requests));
        core::makeportfolioaccumulator::MakePortfolioAccumulator make;
        make.cashflow_aggregator = aggregator_factory_();
        MV_TRY(auto accumulator, std::move(make).with_requests(requests).build());
        // Members see only Value, Sensitivities and Cashflows.
        const std::vector<pricerframe::Request>& member_requests = accumulator.requests();
        std::size_t number = 0;
        for (const Trade& trade : portfolio.trades()) {
            // A member takes microseconds or seconds: the clock is read after each, the poll made when due.
            MV_CHECK(utils::cancellation::checkpoint_after(kMemberWork));
            ++number;
            auto member = member_pricer_.evaluate(trade, member_requests, provider);
            if (!member) return std::move(member).error().context(format("pricing portfolio member {}", label(trade, number)));
            auto added = accumulator.accumulate_results(*member);
            if (!added)
                return std::move(added).error().context(
                    format("aggregating portfolio member {} ({})", number, member->identifier));
        }
        return std::move(accumulator).into_evaluation_results(portfolio.identifier());
    }

private:
    // Enough checkpoints' worth that every member reads the clock.
    static constexpr std::size_t kMemberWork = 1024;

    // The member's position, and its name beside it where the member pricer can tell one: "2 (SWAP10Y)".
    template <class Trade>
    std::string label(const Trade& trade, std::size_t number) const {
        if constexpr (requires { member_pricer_.member_name(trade); }) {
            if (std::optional<std::string> name = member_pricer_.member_name(trade))
                return format("{} ({})", number, *name);
        }
        return format("{}", number);
    }

    MemberPricer member_pricer_;
    AggregatorFactory aggregator_factory_;
};

}  // namespace marivel::pricers::portfoliopricer
