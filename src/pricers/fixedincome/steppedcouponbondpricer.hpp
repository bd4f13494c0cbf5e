#pragma once
// Stepped-coupon bonds valued by the engine their pricer configuration names: the Hull-White lattice for
// TreeBased, the backward Fourier evolution for BackwardFourierEvolution, both through the bond frame.
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/collateral.hpp"
#include "core/evaluationresults.hpp"
#include "core/pricerconfiguration.hpp"
#include "core/request.hpp"
#include "pricers/fixedincome/backwardfourierevolutionbondpricer.hpp"
#include "pricers/fixedincome/treebasedbondpricer.hpp"

namespace marivel::pricers::fixedincome::steppedcouponbondpricer {

using core::evaluationresults::EvaluationResults;
using core::marketdatahandling::marketdata::MarketDataProvider;
using core::pricerconfiguration::PricerConfiguration;

class SteppedCouponBondPricer {
public:
    using Engine = std::variant<treebasedbondpricer::TreeBasedBondPricer,
                                backwardfourierevolutionbondpricer::BackwardFourierEvolutionBondPricer>;

    // The engine of the context's configuration of SteppedCouponBond, which is required. The engine takes
    // nothing else from it: its grids and model reach it through its own market-data request.
    static Result<SteppedCouponBondPricer> from_configuration(const std::optional<PricerConfiguration>& configuration);

    void set_discount_policy(std::unique_ptr<core::collateral::DiscountPolicy> policy);
    const Engine& engine() const { return engine_; }

    Result<EvaluationResults> evaluate(const bondanalytics::SteppedCouponBondTrade& trade,
                                       const std::vector<core::request::Request>& requests,
                                       const MarketDataProvider& provider) const;

private:
    explicit SteppedCouponBondPricer(Engine engine) : engine_(std::move(engine)) {}
    Engine engine_;
};

}  // namespace marivel::pricers::fixedincome::steppedcouponbondpricer
