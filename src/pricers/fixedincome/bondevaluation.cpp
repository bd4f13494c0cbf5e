/*
 * Emits the code for the three engine and trade pairings that the header declares as extern
 * templates; a pairing declared there without its definition here can leave callers with an
 * undefined symbol at link time.
 */
#include "pricers/fixedincome/bondevaluation.hpp"

namespace marivel::pricers::fixedincome::bondpricer {

// Parameter types must match the evaluate_bond template exactly, or the instantiation does not
// compile.
template Result<EvaluationResults> evaluate_bond<BondPricer, FixedRateBondTrade<Dual>>(
    const BondPricer&, const FixedRateBondTrade<Dual>&, const std::vector<Request>&, const MarketDataProvider&);
template Result<EvaluationResults> evaluate_bond<TreeBasedBondPricer, SteppedCouponBondTrade>(
    const TreeBasedBondPricer&, const SteppedCouponBondTrade&, const std::vector<Request>&, const MarketDataProvider&);
template Result<EvaluationResults> evaluate_bond<BackwardFourierEvolutionBondPricer, SteppedCouponBondTrade>(
    const BackwardFourierEvolutionBondPricer&, const SteppedCouponBondTrade&, const std::vector<Request>&,
    const MarketDataProvider&);

}  // namespace marivel::pricers::fixedincome::bondpricer
