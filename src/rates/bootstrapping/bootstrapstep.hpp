#pragma once
// The market one bootstrap trial prices against: the curves built so far and the trial curve (borrowed),
// the discount policy, the FX store and, optionally, historical fixings. It answers which curve projects
// and which curve discounts a leg.
#include <optional>

#include "indices/marketindex.hpp"
#include "instruments/cashflows/leg.hpp"
#include "quotes/fixingstore.hpp"
#include "quotes/fxstore.hpp"
#include "rates/bootstrapping/bootstrapdiscountpolicy.hpp"
#include "rates/bootstrapping/bootstrappedcurve.hpp"
#include "rates/bootstrapping/newtonbootstrap.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"

namespace marivel::rates::bootstrapping::bootstrapstep {

using bootstrapdiscountpolicy::BootstrapDiscountPolicy;
using bootstrappedcurve::BootstrappedCurve;
using indices::marketindex::MarketIndex;
using instruments::cashflows::leg::Leg;
using newtonbootstrap::CurveMap;
using newtonbootstrap::SnapshotMap;
using quotes::fixingstore::FixingStore;
using quotes::fxstore::FxStore;
using time::date::Date;

class BootstrapStep {
public:
    // Borrows everything; `curves` already holds the trial curve under its index.
    BootstrapStep(const CurveMap& curves, const BootstrapDiscountPolicy& discount_policy, const FxStore& fx_store,
                  Date reference_date)
        : curves_(&curves), discount_policy_(&discount_policy), fx_store_(&fx_store), reference_date_(reference_date) {}

    // The snapshots by pointer, with the trial curve in place of any snapshot of its index.
    static CurveMap curves_with_trial(const BootstrappedCurve& trial, const SnapshotMap& snapshots);

    BootstrapStep& with_fixings(const FixingStore* fixings) {
        fixings_ = fixings;
        return *this;
    }

    const BootstrappedCurve* get(const MarketIndex& index) const;
    // The stored fixing on exactly that date; none without a store, a series or a value.
    std::optional<double> fixing(const MarketIndex& index, Date date) const;
    // Null for a leg without forward index; "Missing forward curve {}" when its curve is not built.
    Result<const BootstrappedCurve*> forward_curve_for_leg(const Leg<double>& leg) const;
    // By the leg's asset class: fixed income by the policy's fixed-income rule, interest-rate and FX legs by
    // the collateral agreement (without per-currency overrides).
    Result<const BootstrappedCurve*> discount_curve_for_leg(const Leg<double>& leg) const;

    const BootstrapDiscountPolicy& discount_policy() const { return *discount_policy_; }
    const FxStore& fx_store() const { return *fx_store_; }
    Date reference_date() const { return reference_date_; }

private:
    const CurveMap* curves_;
    const BootstrapDiscountPolicy* discount_policy_;
    const FxStore* fx_store_;
    const FixingStore* fixings_ = nullptr;
    Date reference_date_;
};

}  // namespace marivel::rates::bootstrapping::bootstrapstep
