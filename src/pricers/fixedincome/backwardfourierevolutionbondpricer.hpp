#pragma once
// Callable stepped-coupon bonds under Hull-White by backward evolution on a fixed grid of the state
// z = x·e^(a t), whose moves are Gaussian and independent: each step a pure convolution, nothing read between
// nodes, the shifts fitted so that the grid reprices the curve at every step end. A bond without issuer calls
// is valued by plain discounting.
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "core/pricerconfiguration.hpp"
#include "pricers/fixedincome/bondanalytics.hpp"
#include "pricers/fixedincome/bondevents.hpp"
#include "pricers/fixedincome/callablebond.hpp"
#include "pricers/pricerframe.hpp"

namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer {

using ad::dual::Dual;
using bondanalytics::BondValuationContext;
using bondanalytics::ResolvedCashflow;
using callablebond::CallableBondModel;
using core::marketdatahandling::marketdata::MarketData;
using core::marketdatahandling::marketdata::MarketDataProvider;
using core::pricerconfiguration::FourierGridConfiguration;

// The half-width of the z-grid: standard_deviations times z's standard deviation at the last step (the sum of
// the step variances), and at least 1e-4.
template <class T>
T fourier_half_width(const std::vector<T>& variances, double standard_deviations);

// The value of a callable bond on either scalar type (node by node on the tape for Dual).
template <class T>
Result<T> backward_fourier_value(const CallableBondModel<T>& model, const FourierGridConfiguration& fourier,
                                 const BondValuationContext<T>& context, const T& spread);

// The remaining cashflows of a bond without calls with each option-embedded coupon the model fixes at its
// expected amount under the grid's measure of its payment step: its value from the state prices of its fixing
// step (carried forward by the transposed backward step) and its bonds rolled back to there, over the grid's
// own bond to the payment step. Discounted at the spread, they are the bond's value.
template <class T>
Result<std::vector<ResolvedCashflow<T>>> expected_cashflows(const CallableBondModel<T>& model,
                                                            const FourierGridConfiguration& fourier,
                                                            const BondValuationContext<T>& context);

// The value of fixed amounts on an event grid given with its own step times (any spacing), the grid's error
// measured as on every road: what value does on the grid the bond builds.
Result<double> fourier_value_on(const CallableBondModel<double>& model, const FourierGridConfiguration& fourier,
                                const bondevents::BondEventGrid<double>& grid,
                                const bondanalytics::InterestRatesTermStructure<double>& discount_curve, double spread);

// The value on the tape as one node over the discount factors at the step ends, the step variances of z, the
// spread and the cashflows, its partials from a reverse sweep of the plain valuation and of the shift fitting.
Result<Dual> recorded_fourier_value(const CallableBondModel<Dual>& model, const FourierGridConfiguration& fourier,
                                    const BondValuationContext<Dual>& context, const Dual& spread);

class BackwardFourierEvolutionBondPricer : public pricerframe::PolicyHolder {
public:
    using Model = std::pair<std::optional<CallableBondModel<double>>, FourierGridConfiguration>;
    using AdModel = std::pair<std::optional<CallableBondModel<Dual>>, FourierGridConfiguration>;

    BackwardFourierEvolutionBondPricer() = default;
    explicit BackwardFourierEvolutionBondPricer(std::unique_ptr<core::collateral::DiscountPolicy> policy) {
        set_discount_policy(std::move(policy));
    }

    Result<std::pair<MarketData, Model>> prepare(const bondanalytics::SteppedCouponBondTrade& trade,
                                                 const indices::marketindex::MarketIndex& discount_index,
                                                 const MarketDataProvider& view) const;
    // backward_fourier_value from the spread-free part built for this call, the spread applied as one factor
    // per step (so equal to it at spread 0, and to rounding otherwise).
    Result<double> value(const Model& model, const BondValuationContext<double>& context, double spread) const;
    Result<Dual> value(const Model& model, const BondValuationContext<Dual>& context, const Dual& spread) const;
    // The plain value as a function of the spread, the grid, shifts, kernels and discounts built and the grid's
    // error measured once (the same numbers as value). Borrows the context.
    Result<std::function<Result<double>(double)>> spread_valuation(const Model& model,
                                                                   const BondValuationContext<double>& context) const;
    Result<Dual> value_recorded(const std::optional<AdModel>& model, const BondValuationContext<Dual>& context,
                                const Dual& spread) const;
    Result<std::optional<AdModel>> ad_model(const Model& model, const MarketData& data) const;
    // The need of the valuations an evaluation makes, checked before the first: the plain ones (a spread search's
    // and the value's) and, when `recorded`, the one recorded after them (value_recorded), each on the same grid
    // and each freeing its own before the next (the largest of theirs, each figure). The larger figure checked;
    // nothing where no grid is built.
    Result<double> checked_need(const Model& model, const BondValuationContext<double>& context, bool recorded) const;
};

}  // namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer
