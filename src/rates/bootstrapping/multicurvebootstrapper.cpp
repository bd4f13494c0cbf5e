/*
 * Works in two passes: bootstrap_with_snapshots first resolves a copy of each configuration
 * against the quotes and FX spots, then builds the curves one at a time in dependency order.
 * Finished curves go into two maps, elements and snapshots, which construct_curve reads when a
 * later curve is a composite or is priced on earlier ones. A curve that is neither quoted nor
 * composite goes through bootstrap_next_curve, which wraps its instruments for the Newton solve. A
 * failure at any step ends the run.
 */
#include "rates/bootstrapping/multicurvebootstrapper.hpp"

#include <algorithm>

#include "rates/bootstrapping/bootstrapcalibrationinstrument.hpp"
#include "rates/bootstrapping/bootstraputils.hpp"
#include "rates/bootstrapping/quotedcurve.hpp"
#include "rates/bootstrapping/quotesensitivities.hpp"
#include "rates/yieldtermstructure/compositetermstructure.hpp"
#include "utils/format.hpp"
#include "utils/backgroundrelease.hpp"

namespace marivel::rates::bootstrapping::multicurvebootstrapper {

namespace {

using core::elements::curveelement::ADCurveElement;

// Resolutions of this many cashflows and more are freed on a thread of their own.
constexpr std::size_t kLargeResolution = std::size_t{1} << 16;

// The clone gives the composite a component of its own, while the element in the map stays there
// for the caller and for later curves.
Result<std::unique_ptr<ADCurveElement>> component_curve(const CurveElementMap& curves, const MarketIndex& index) {
    auto it = curves.find(index);
    if (it == curves.end()) return MVError::not_found(format("Composite component {}", index));
    auto borrowed = it->second.curve();
    return borrowed->clone_curve();
}

// The parents named by the configuration, in build order when one is given (others keep their order after).
Result<std::vector<MarketIndex>> ordered_parents(const CurveConfiguration& config,
                                                 const BootstrapDiscountPolicy& policy,
                                                 const std::vector<MarketIndex>* build_order) {
    MV_TRY(std::vector<MarketIndex> deps, config.dependencies(policy));
    // A curve may name itself as a dependency, since its instruments can be discounted on it; it
    // is no parent of its own.
    std::erase(deps, config.market_index);
    if (!build_order) return deps;
    // An index absent from the build order gets the position one past its end. With build order A,
    // B, C and dependencies X, C, A, the positions are 3, 2 and 0, so the result is A, C, X.
    auto position = [&](const MarketIndex& i) {
        auto it = std::find(build_order->begin(), build_order->end(), i);
        return static_cast<std::size_t>(it - build_order->begin());
    };
    std::stable_sort(deps.begin(), deps.end(),
                     [&](const MarketIndex& a, const MarketIndex& b) { return position(a) < position(b); });
    return deps;
}

}  // namespace

MultiCurveBootstrapper MultiCurveBootstrapper::new_(std::vector<CurveConfiguration> configurations,
                                                    BootstrapDiscountPolicy discount_policy) {
    return MultiCurveBootstrapper(std::move(configurations), std::move(discount_policy));
}

MultiCurveBootstrapper MultiCurveBootstrapper::with_market_stores(const FxStore& fx_store,
                                                                  const FixingStore& fixings) && {
    // fx_store() falls back on the owned store only while this pointer is null, so the pointer
    // must be set whenever the owned store is released.
    fx_store_ = &fx_store;
    fixings_ = &fixings;
    owned_fx_.reset();
    return std::move(*this);
}

Result<std::pair<CurveElementMap, SnapshotMap>> MultiCurveBootstrapper::bootstrap_with_snapshots(
    const quotes::quoteselector::QuoteSelector& quote_store, quotes::quote::Level level) const {
    std::vector<CurveConfiguration> resolved;
    std::unordered_map<MarketIndex, std::size_t> by_index;
    for (const CurveConfiguration& original : configurations_) {
        // Resolution changes the configuration, so it works on a copy: the stored ones stay as
        // they were given, and the same bootstrapper can run again on other quotes or another
        // level.
        CurveConfiguration config = original;
        std::optional<double> fx;
        if (config.market_index.kind() == MarketIndex::Collateral) {
            // A missing pair leaves the curve without a spot; only its own resolution may then fail.
            auto rate = fx_store().get_fx_rate(config.market_index.collateral_currency(), config.market_index.currency());
            if (rate) fx = rate->value();
            // A pair reached only at a degenerate rate is refused rather than left out.
            else if (rate.error().innermost().variant() != utils::errors::ErrorKind::NotFound)
                return std::move(rate).error().context(format("FX spot of curve {}", config.market_index));
        }
        if (Status status = config.resolve(quote_store, level, fx); !status) {
            utils::cancellation::release_after_stop(resolved);
            return std::move(status).error();
        }
        // The build looks configurations up by index, so a second one for the same index could
        // never be reached; it is refused instead.
        if (by_index.contains(config.market_index))
            return MVError::invalid_value(format("Duplicate curve configuration for {}", config.market_index));
        // Taken before the push, the size is the position the configuration is about to get.
        // Positions stay valid when the vector grows, which pointers would not.
        by_index.emplace(config.market_index, resolved.size());
        resolved.push_back(std::move(config));
    }
    // The order is taken from the resolved configurations, so it can only be computed once the
    // whole list has been through the loop above.
    MV_TRY(std::vector<MarketIndex> order, bootstraputils::dependency_order(resolved, discount_policy_));

    CurveElementMap curves;
    SnapshotMap snapshots;
    for (const MarketIndex& index : order) {
        auto it = by_index.find(index);
        if (it == by_index.end()) return MVError::not_found(format("Missing resolved spec for {}", index));
        // The maps hold just the curves built so far, which is enough because the order puts
        // parents first.
        auto made = construct_curve(resolved[it->second], curves, snapshots, &order);
        if (!made) {
            // The instruments of a stopped run may hold millions of coupons: they are freed elsewhere.
            utils::cancellation::release_after_stop(resolved);
            return std::move(made).error();
        }
        // These names refer into the result, so the moves below empty it in place.
        auto& [built_index, element, snapshot] = *made;
        snapshots.insert_or_assign(built_index, std::move(snapshot));
        curves.erase(built_index);
        curves.emplace(built_index, std::move(element));
    }
    // Instruments of millions of coupons take tenths of a second to free: elsewhere.
    std::size_t held = 0;
    // The count covers the whole run, so many small curves can reach the limit together: 65536
    // cashflows go to the other thread, 65535 are freed here on return.
    for (const CurveConfiguration& config : resolved) held += config.cashflow_count();
    if (held >= kLargeResolution) utils::cancellation::release_elsewhere(resolved);
    return std::pair{std::move(curves), std::move(snapshots)};
}

Result<std::tuple<MarketIndex, DiscountCurveElement, BootstrappedCurve>> MultiCurveBootstrapper::construct_curve(
    const CurveConfiguration& config, const CurveElementMap& curves, const SnapshotMap& snapshots,
    const std::vector<MarketIndex>* build_order) const {
    using Result3 = std::tuple<MarketIndex, DiscountCurveElement, BootstrappedCurve>;
    // The cases are tried in this order, so a configuration with a quoted curve ignores its
    // components and instruments.
    if (config.quoted_curve) {
        MV_TRY(auto made, quotedcurve::QuotedCurve::construct(*config.quoted_curve, config));
        return Result3{config.market_index, DiscountCurveElement(config.market_index, std::move(made.first)),
                       std::move(made.second)};
    }
    // Both components are needed for a composite: a configuration that names only one of them is
    // solved from its instruments.
    if (!config.base_index || !config.spread_index) {
        MV_TRY(auto parents, ordered_parents(config, discount_policy_, build_order));
        // This call also checks that the reference date and the instruments are set, so it must
        // come before the lines below dereference them.
        MV_TRY(BootstrappedCurve snapshot, bootstrap_next_curve(config, snapshots, parents));
        std::vector<time::date::Date> dates;
        // The reference date leads the list because the snapshot's factors start with the fixed
        // one at the origin; the pillar dates follow in instrument order.
        dates.push_back(*config.reference_date);
        for (const auto& ci : *config.calibration_instruments) dates.push_back(ci.pillar_date);
        MV_TRY(auto curve, quotesensitivities::differentiable_curve(snapshot, dates, config.day_counter,
                                                                    config.interpolator, config.enable_extrapolation,
                                                                    config.pillar_labels()));
        using Curve = yieldtermstructure::discounttermstructure::DiscountTermStructure<ad::dual::Dual>;
        return Result3{config.market_index,
                       DiscountCurveElement(config.market_index, std::make_unique<Curve>(std::move(curve))),
                       std::move(snapshot)};
    }
    MV_TRY(auto base, component_curve(curves, *config.base_index));
    MV_TRY(auto spread, component_curve(curves, *config.spread_index));
    if (base->reference_date() != spread->reference_date() || base->day_counter() != spread->day_counter())
        return MVError::invalid_value("Composite curves require matching reference dates and day counters");
    // The element and the snapshot of a composite are built separately from the same two
    // components, so each must be present in both maps.
    auto base_snapshot = snapshots.find(*config.base_index);
    if (base_snapshot == snapshots.end())
        return MVError::not_found(format("Composite component {}", *config.base_index));
    auto spread_snapshot = snapshots.find(*config.spread_index);
    if (spread_snapshot == snapshots.end())
        return MVError::not_found(format("Composite component {}", *config.spread_index));
    MV_TRY(BootstrappedCurve snapshot, BootstrappedCurve::from_components(config.market_index, base_snapshot->second,
                                                                          spread_snapshot->second));
    using Composite = yieldtermstructure::compositetermstructure::CompositeTermStructure;
    auto composite = std::make_unique<Composite>(Composite::from_curves(std::move(spread), std::move(base)));
    return Result3{config.market_index, DiscountCurveElement(config.market_index, std::move(composite)),
                   std::move(snapshot)};
}

Result<BootstrappedCurve> MultiCurveBootstrapper::bootstrap_next_curve(const CurveConfiguration& config,
                                                                       const SnapshotMap& snapshots,
                                                                       const std::vector<MarketIndex>& parents) const {
    // Guards callers that come here directly with a configuration that was never resolved; the
    // dereferences below rely on both checks.
    if (!config.reference_date)
        return MVError::value_not_set(format("Curve {} configuration not resolved", config.market_index));
    if (!config.calibration_instruments)
        return MVError::value_not_set(
            format("Calibration instruments of curve {} not constructed.", config.market_index));
    // The set is a local that the solve only borrows, which is enough because the solve has ended
    // when this function returns. The fixings pointer is null unless market stores were given.
    const bootstrapcalibrationinstrument::InstrumentSet set(*config.calibration_instruments, discount_policy_,
                                                            fx_store(), fixings_);
    const newtonbootstrap::CurveSettings settings{config.market_index, *config.reference_date, config.day_counter,
                                                  config.interpolator};
    return newtonbootstrap::bootstrap_curve(settings, set, snapshots, parents);
}

}  // namespace marivel::rates::bootstrapping::multicurvebootstrapper
