#pragma once
// Callable stepped-coupon bonds on a recombining trinomial lattice of the Hull-White short rate. A bond
// without issuer calls is valued by plain discounting.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "pricers/fixedincome/bondanalytics.hpp"
#include "pricers/fixedincome/bondevents.hpp"
#include "pricers/fixedincome/callablebond.hpp"
#include "pricers/pricerframe.hpp"
#include "utils/heaprelease.hpp"

namespace marivel::pricers::fixedincome::treebasedbondpricer {

using ad::dual::Dual;
using bondanalytics::BondValuationContext;
using bondanalytics::ResolvedCashflow;
using bondevents::BondEventGrid;
using callablebond::CallableBondModel;
using core::marketdatahandling::marketdata::MarketData;
using core::marketdatahandling::marketdata::MarketDataProvider;
using marivel::rates::yieldtermstructure::interestratestermstructure::InterestRatesTermStructure;

// A lattice's storage node by node, in pages mapped for it: freed, it goes back whole whatever the heap took
// above it meanwhile.
template <class X>
using NodeList = utils::heaprelease::MappedList<X>;

template <class T>
struct Transition {
    std::array<T, 3> probabilities{};  // down, middle, up
    std::array<std::int32_t, 3> targets{};
};

// The nodes of one step as an array offset by the lowest index; only reachable nodes are present.
template <class T>
struct LatticeStep {
    std::int32_t lo = 0;
    NodeList<char> present;
    NodeList<Transition<T>> transitions;
};

template <class T>
struct Lattice {
    std::vector<T> spacing;  // n + 1 entries
    NodeList<LatticeStep<T>> steps;
    bool degenerate = false;
};

// The spacings and branchings from the step variances over steps of the given lengths. `bounded` keeps each
// step's nodes within a number of standard deviations of the state (a grid of uneven steps); unbounded, only
// mean reversion bounds them.
template <class T>
Result<Lattice<T>> lattice_transitions(const std::vector<T>& variances, const std::vector<double>& lengths,
                                       double mean_reversion, bool bounded = false);

// The curve's discount factors at the step ends times[1..n]; each must be positive.
template <class T>
Result<std::vector<T>> lattice_discount_factors(const InterestRatesTermStructure<T>& curve,
                                                const std::vector<double>& times);

// Drifts making the lattice reprice the curve at every step end; the spread takes no part.
template <class T>
Result<std::vector<T>> lattice_drifts(const Lattice<T>& lattice, const std::vector<T>& discount_factors,
                                      const std::vector<double>& lengths);

// The root value rolled back under the issuer's calls at the given spread, on the grid's step lengths.
template <class T>
Result<T> lattice_rollback(const Lattice<T>& lattice, const std::vector<T>& drifts, const BondEventGrid<T>& grid,
                           const T& spread);

// Fits the drifts, rolls back and returns the root value.
template <class T>
Result<T> lattice_value(const Lattice<T>& lattice, const BondEventGrid<T>& grid,
                        const InterestRatesTermStructure<T>& curve, const T& spread);

// The plain root value with its partials to the discount factors at the step ends, the step variances, the
// spread, the grid's cashflows and the amounts of its owed coupons, by a reverse sweep over the lattice.
struct LatticeAdjoint {
    double value = 0.0;
    std::vector<double> d_discount_factors;
    std::vector<double> d_variances;
    std::vector<double> d_cashflows;
    std::vector<double> d_owed;
    double d_spread = 0.0;
};
Result<LatticeAdjoint> lattice_adjoint(const std::vector<double>& variances, double mean_reversion,
                                       const std::vector<double>& discount_factors, const BondEventGrid<double>& grid,
                                       double spread);

// A bond without calls: each option-embedded coupon's expected amount under the lattice's measure of its
// payment step, from the state prices of its fixing step and its bonds rolled back to there (grid.index_coupons,
// in fixing order).
template <class T>
Result<std::vector<T>> lattice_expected_amounts(const Lattice<T>& lattice, const std::vector<T>& drifts,
                                                const BondEventGrid<T>& grid);

// The remaining cashflows of a bond without calls with each option-embedded coupon the model fixes at its
// expected amount on the lattice; discounted at the spread, they are the bond's value.
template <class T>
Result<std::vector<ResolvedCashflow<T>>> expected_cashflows(const CallableBondModel<T>& model,
                                                                          const BondValuationContext<T>& context);

// The lattice value of a callable bond on either scalar type; node by node on the tape for Dual (the
// reference for the recorded value below).
template <class T>
Result<T> callable_value(const CallableBondModel<T>& model, const BondValuationContext<T>& context, const T& spread);

// The lattice value on the tape as one node over the discount factors, the step variances, the spread and
// the cashflows.
Result<Dual> recorded_callable_value(const CallableBondModel<Dual>& model, const BondValuationContext<Dual>& context,
                                     const Dual& spread);

class TreeBasedBondPricer : public pricerframe::PolicyHolder {
public:
    using Model = std::optional<CallableBondModel<double>>;
    using AdModel = CallableBondModel<Dual>;

    TreeBasedBondPricer() = default;
    explicit TreeBasedBondPricer(std::unique_ptr<core::collateral::DiscountPolicy> policy) {
        set_discount_policy(std::move(policy));
    }

    Result<std::pair<MarketData, Model>> prepare(const bondanalytics::SteppedCouponBondTrade& trade,
                                                 const indices::marketindex::MarketIndex& discount_index,
                                                 const MarketDataProvider& view) const;
    // callable_value, to rounding, from the spread-free part built for this call: one exponential per node,
    // the spread applied as one factor per step.
    Result<double> value(const Model& model, const BondValuationContext<double>& context, double spread) const;
    // The plain model's sigmas as constants.
    Result<Dual> value(const Model& model, const BondValuationContext<Dual>& context, const Dual& spread) const;
    // The plain value as a function of the spread, the grid, lattice, drifts and discounts built once (the
    // same numbers as value). Borrows the context.
    Result<std::function<Result<double>(double)>> spread_valuation(const Model& model,
                                                                   const BondValuationContext<double>& context) const;
    // The need of the valuations an evaluation makes, checked before the first: the plain ones and, when
    // `recorded`, the one on the tape after them, each on the same lattice and each freeing its own before the
    // next (the largest of theirs). The bytes checked; nothing where no lattice is built.
    Result<double> checked_need(const Model& model, const BondValuationContext<double>& context, bool recorded) const;
    // The differentiable model's value as one tape node.
    Result<Dual> value_recorded(const std::optional<AdModel>& model, const BondValuationContext<Dual>& context,
                                const Dual& spread) const;
    Result<std::optional<AdModel>> ad_model(const Model& model, const MarketData& data) const;
};

}  // namespace marivel::pricers::fixedincome::treebasedbondpricer
