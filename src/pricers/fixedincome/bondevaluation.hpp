#pragma once
// evaluate_bond for the engines and trades the library prices, compiled once in bondevaluation.cpp: the
// frame is large, and callers that include this header no longer instantiate it themselves.
#include "pricers/fixedincome/backwardfourierevolutionbondpricer.hpp"
#include "pricers/fixedincome/bondpricer.hpp"
#include "pricers/fixedincome/treebasedbondpricer.hpp"

namespace marivel::pricers::fixedincome::bondpricer {

using backwardfourierevolutionbondpricer::BackwardFourierEvolutionBondPricer;
using treebasedbondpricer::TreeBasedBondPricer;

extern template Result<EvaluationResults> evaluate_bond<BondPricer, FixedRateBondTrade<Dual>>(
    const BondPricer&, const FixedRateBondTrade<Dual>&, const std::vector<Request>&, const MarketDataProvider&);
extern template Result<EvaluationResults> evaluate_bond<TreeBasedBondPricer, SteppedCouponBondTrade>(
    const TreeBasedBondPricer&, const SteppedCouponBondTrade&, const std::vector<Request>&, const MarketDataProvider&);
extern template Result<EvaluationResults> evaluate_bond<BackwardFourierEvolutionBondPricer, SteppedCouponBondTrade>(
    const BackwardFourierEvolutionBondPricer&, const SteppedCouponBondTrade&, const std::vector<Request>&,
    const MarketDataProvider&);

}  // namespace marivel::pricers::fixedincome::bondpricer
