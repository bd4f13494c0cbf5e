#pragma once
// Turns the interest-rate curve configurations into curves: resolves them against the quotes, orders
// them so that every curve comes after the curves its instruments are priced on, and builds each one as a
// quoted curve, a composite, or by the Newton solve of all its pillars. Every curve leaves as a
// differentiable element for pricers and as a plain snapshot for the curves built after it.
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/elements/curveelement.hpp"
#include "quotes/fixingstore.hpp"
#include "quotes/fxstore.hpp"
#include "quotes/quote.hpp"
#include "quotes/quoteselector.hpp"
#include "rates/bootstrapping/bootstrapdiscountpolicy.hpp"
#include "rates/bootstrapping/bootstrappedcurve.hpp"
#include "rates/bootstrapping/curveconfiguration.hpp"
#include "rates/bootstrapping/newtonbootstrap.hpp"
#include "utils/errors.hpp"

namespace marivel::rates::bootstrapping::multicurvebootstrapper {

using bootstrapdiscountpolicy::BootstrapDiscountPolicy;
using bootstrappedcurve::BootstrappedCurve;
using core::elements::curveelement::DiscountCurveElement;
using curveconfiguration::CurveConfiguration;
using indices::marketindex::MarketIndex;
using newtonbootstrap::SnapshotMap;
using quotes::fixingstore::FixingStore;
using quotes::fxstore::FxStore;

using CurveElementMap = std::unordered_map<MarketIndex, DiscountCurveElement>;

class MultiCurveBootstrapper {
public:
    // Owns an empty FX store and no fixings; nothing is checked here.
    static MultiCurveBootstrapper new_(std::vector<CurveConfiguration> configurations,
                                       BootstrapDiscountPolicy discount_policy);

    // Reads the caller's stores from now on (they must outlive the bootstrapper); owned ones are released.
    MultiCurveBootstrapper with_market_stores(const FxStore& fx_store, const FixingStore& fixings) &&;

    // Every configured curve: (elements, snapshots) by index, or the first failure (no curve returned).
    Result<std::pair<CurveElementMap, SnapshotMap>> bootstrap_with_snapshots(
        const quotes::quoteselector::QuoteSelector& quote_store, quotes::quote::Level level) const;

    // One resolved configuration, given every curve it depends on. `build_order`, when given, orders the
    // parents whose quote sensitivities are chained; otherwise the configuration's dependency order serves.
    Result<std::tuple<MarketIndex, DiscountCurveElement, BootstrappedCurve>> construct_curve(
        const CurveConfiguration& configuration, const CurveElementMap& curves, const SnapshotMap& snapshots,
        const std::vector<MarketIndex>* build_order = nullptr) const;

    // The Newton solve of a resolved configuration against the snapshots, with its sensitivities chained
    // through the parents (indices of curves it may be priced on, in order).
    Result<BootstrappedCurve> bootstrap_next_curve(const CurveConfiguration& configuration,
                                                   const SnapshotMap& snapshots,
                                                   const std::vector<MarketIndex>& parents) const;

    const std::vector<CurveConfiguration>& configurations() const { return configurations_; }
    const BootstrapDiscountPolicy& discount_policy() const { return discount_policy_; }
    const FxStore& fx_store() const { return fx_store_ ? *fx_store_ : *owned_fx_; }
    const FixingStore* fixings() const { return fixings_; }

private:
    MultiCurveBootstrapper(std::vector<CurveConfiguration> configurations, BootstrapDiscountPolicy policy)
        : configurations_(std::move(configurations)), discount_policy_(std::move(policy)),
          owned_fx_(std::make_shared<FxStore>()) {}

    std::vector<CurveConfiguration> configurations_;
    BootstrapDiscountPolicy discount_policy_;
    std::shared_ptr<FxStore> owned_fx_;
    const FxStore* fx_store_ = nullptr;
    const FixingStore* fixings_ = nullptr;
};

}  // namespace marivel::rates::bootstrapping::multicurvebootstrapper
