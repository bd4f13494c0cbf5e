/*
 * Resolves, for one trial of a bootstrap, which curve projects a leg and which one discounts it.
 * curves_with_trial makes the pointer map a step can be constructed on, so the snapshots and the
 * trial must outlive that map and the step. The two leg lookups first settle on an index, then go
 * through get and turn its null into a not-found error.
 */
#include "rates/bootstrapping/bootstrapstep.hpp"

#include "utils/format.hpp"

namespace marivel::rates::bootstrapping::bootstrapstep {

CurveMap BootstrapStep::curves_with_trial(const BootstrappedCurve& trial, const SnapshotMap& snapshots) {
    CurveMap curves;
    curves.reserve(snapshots.size() + 1);
    for (const auto& [index, curve] : snapshots) curves.emplace(index, &curve);
    // With emplace here, a snapshot already stored under the trial's index would stay, and
    // instruments would be priced on the old curve.
    curves.insert_or_assign(trial.market_index(), &trial);
    return curves;
}

const BootstrappedCurve* BootstrapStep::get(const MarketIndex& index) const {
    auto it = curves_->find(index);
    return it == curves_->end() ? nullptr : it->second;
}

std::optional<double> BootstrapStep::fixing(const MarketIndex& index, Date date) const {
    if (!fixings_) return std::nullopt;
    auto series = fixings_->fixings(index);
    if (!series) return std::nullopt;
    const auto& values = series->get();
    auto it = values.find(date);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

Result<const BootstrappedCurve*> BootstrapStep::forward_curve_for_leg(const Leg<double>& leg) const {
    // A null inside a successful result means there is nothing to project, so callers must test
    // the pointer as well as the result.
    if (!leg.forward_index) return static_cast<const BootstrappedCurve*>(nullptr);
    const BootstrappedCurve* curve = get(*leg.forward_index);
    if (!curve) return MVError::not_found(format("Missing forward curve {}", *leg.forward_index));
    return curve;
}

Result<const BootstrappedCurve*> BootstrapStep::discount_curve_for_leg(const Leg<double>& leg) const {
    using core::instrument::AssetClass;
    MarketIndex index;
    switch (leg.asset_class()) {
        case AssetClass::FixedIncome: {
            MV_TRY(index, discount_policy_->fixed_income.accept(leg));
            break;
        }
        case AssetClass::InterestRate:
        case AssetClass::Fx: {
            MV_TRY(index, discount_policy_->csa.accept(leg));
            break;
        }
        // Refusing here keeps the default-constructed index from reaching the lookup below.
        default:
            return MVError::invalid_value(
                format("Unsupported asset class for discounting: {}", core::instrument::name(leg.asset_class())));
    }
    const BootstrappedCurve* curve = get(index);
    if (!curve) return MVError::not_found(format("Missing discount curve {}", index));
    return curve;
}

}  // namespace marivel::rates::bootstrapping::bootstrapstep
