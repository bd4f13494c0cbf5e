/*
 * Prices a stepped-coupon bond with one of two engines, chosen once from the configuration and
 * held in a variant that later calls visit.
 */
#include "pricers/fixedincome/steppedcouponbondpricer.hpp"

#include "pricers/fixedincome/bondpricer.hpp"
#include "utils/format.hpp"

namespace marivel::pricers::fixedincome::steppedcouponbondpricer {

using core::pricerconfiguration::PricerImplementation;

Result<SteppedCouponBondPricer> SteppedCouponBondPricer::from_configuration(
    const std::optional<PricerConfiguration>& configuration) {
    if (!configuration) return MVError::not_found("SteppedCouponBond requires a pricer configuration");
    // Engines are picked by position, so these indices must match the order of the alternatives in
    // Engine: 0 for TreeBased, 1 for BackwardFourierEvolution.
    if (std::holds_alternative<PricerImplementation::TreeBased>(configuration->pricer.value))
        return SteppedCouponBondPricer(Engine(std::in_place_index<0>));
    if (std::holds_alternative<PricerImplementation::BackwardFourierEvolution>(configuration->pricer.value))
        return SteppedCouponBondPricer(Engine(std::in_place_index<1>));
    // Another implementation is refused by name instead of falling back to a default engine.
    return MVError::invalid_value(format("Configured pricer {} cannot price a stepped-coupon bond",
                                         std::string(configuration->pricer.variant_name())));
}

void SteppedCouponBondPricer::set_discount_policy(std::unique_ptr<core::collateral::DiscountPolicy> policy) {
    // The visit runs the lambda once, on the engine held, so the single-owner policy is moved only
    // once.
    std::visit([&](auto& e) { e.set_discount_policy(std::move(policy)); }, engine_);
}

Result<EvaluationResults> SteppedCouponBondPricer::evaluate(const bondanalytics::SteppedCouponBondTrade& trade,
                                                            const std::vector<core::request::Request>& requests,
                                                            const MarketDataProvider& provider) const {
    // The generic lambda compiles for both engines, so each must suit evaluate_bond; its errors
    // return unchanged.
    return std::visit([&](const auto& e) { return bondpricer::evaluate_bond(e, trade, requests, provider); }, engine_);
}

}  // namespace marivel::pricers::fixedincome::steppedcouponbondpricer
