#pragma once
// The lazily filled cache of constructed market elements behind a pricing context and its market views.
// A context owns one cache for its base views; an active scenario owns another for the views made under it.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/elements/sharedcell.hpp"
#include "core/marketdatahandling/constructedelementstore.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "indices/marketindex.hpp"
#include "quotes/quote.hpp"
#include "quotes/quoteselector.hpp"
#include "quotes/scenario.hpp"
#include "rates/bootstrapping/bootstrappedcurve.hpp"
#include "rates/bootstrapping/curveconfiguration.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"

namespace marivel::core::pricingcontext {
class PricingContext;
}

namespace marivel::core::marketdatahandling::marketview {

using constructedelementstore::ConstructedElementStore;
using indices::marketindex::MarketIndex;
using rates::bootstrapping::bootstrappedcurve::BootstrappedCurve;

// What one cache holds. An index is in a flag map exactly when the element of that kind is settled here;
// the flag tells whether it was built under shocks that affect it. Credit curves, dividend curves and
// simulations carry no flag: their presence in `elements` marks them settled. Entries are only ever added;
// a cache is emptied by replacing its whole content.
struct CachedMarket {
    ConstructedElementStore elements;
    // The snapshot behind each bootstrapped discount curve of `elements`; later curves that depend on it
    // are bootstrapped against a copy.
    std::unordered_map<MarketIndex, std::shared_ptr<const BootstrappedCurve>> bootstrapped_curves;
    // What resolving each curve built that no quote value changes, kept by the context's own cache so that
    // curves rebuilt under shocked quotes make no schedules again. Replaced with the rest of the content.
    std::unordered_map<MarketIndex, std::shared_ptr<const rates::bootstrapping::curveconfiguration::CalibrationStructure>>
        calibration_structures;
    std::unordered_map<MarketIndex, bool> curve_shocked;
    std::unordered_map<MarketIndex, bool> surface_shocked;
    std::unordered_map<MarketIndex, bool> cube_shocked;
};

// A handle on one `CachedMarket`; copies see the same content. Any number of readers or one writer at a
// time: breaking the rule is a programming error and stops the process. Not for sharing between threads.
class MarketCache {
public:
    // A new, empty cache.
    MarketCache();

    elements::sharedcell::Ref<CachedMarket> borrow() const { return cell_.borrow(); }
    elements::sharedcell::RefMut<CachedMarket> borrow_mut() const { return cell_.borrow_mut(); }

    // Replaces the whole content in place (every handle sees it): the store's elements, each snapshot in a
    // handle of its own, and a false flag for every discount curve, surface and cube of the store. The
    // cache must not be borrowed meanwhile.
    static void seed(const MarketCache& cache, ConstructedElementStore store,
                     std::unordered_map<MarketIndex, BootstrappedCurve> bootstrapped_curves);

    // Whether two handles reach the same cache.
    bool same_cache(const MarketCache& other) const { return cell_.same_object(other.cell_); }

private:
    elements::sharedcell::SharedCell<CachedMarket> cell_;
};

// Elements built (not copied) by market views on this thread, by kind: what tests and benchmarks read to tell a
// build from a copy. Only ever incremented; callers take differences.
struct BuildCounts {
    std::size_t curves = 0;
    std::size_t credit_curves = 0;
    std::size_t surfaces = 0;
    std::size_t cubes = 0;
    std::size_t simulations = 0;
};
const BuildCounts& build_counts();

// The one market-data provider pricers see: a pricing context (only read), the shocks of a scenario and a
// cache. A request first settles every element it names in the cache, building what the shocks affect or
// what the context lacks and copying the rest from the context, then the context answers from the cache.
// Quotes read through the view carry the shocks, so every element built in it does too. The view reads its
// context through a reference: the context must outlive it.
class MarketView final : public marketdata::MarketDataProvider, public quotes::quoteselector::QuoteSelector {
public:
    using PricingContext = pricingcontext::PricingContext;
    using Scenario = quotes::scenario::Scenario;

    // A view with the scenario's shocks and a new, empty cache.
    static MarketView new_(const PricingContext& context, Scenario scenario);
    // No shocks, and the context's own cache: what one base view builds, later base views find.
    static MarketView base(const PricingContext& context);
    // The same view on another cache (a scenario's shared one).
    MarketView with_cache(MarketCache cache) &&;

    std::optional<quotes::quote::Quote> select(std::string_view identifier) const override;
    time::date::Date reference_date() const override;

    bool anchor_fixings() const override;
    Result<marketdata::MarketData> handle_request(const marketdata::MarketDataRequest& request) const override;
    time::date::Date evaluation_date() const override;

    const Scenario& scenario() const { return scenario_; }
    const MarketCache& cache() const { return cache_; }

private:
    MarketView(const PricingContext& context, Scenario scenario, MarketCache cache)
        : scenario_(std::move(scenario)), context_(&context), cache_(std::move(cache)) {}

    using InProgress = std::unordered_set<MarketIndex>;
    // Each settles one element in the cache and tells whether it was built under shocks that affect it.
    // `projection`: asked for only to project the index's rates, which names the curve missing.
    Result<bool> ensure_curve(const MarketIndex& index, InProgress& in_progress, bool projection = false) const;
    Result<bool> ensure_surface(const MarketIndex& index) const;
    Result<bool> ensure_cube(const MarketIndex& index) const;
    Status ensure_dividend(const MarketIndex& index, bool optional) const;
    Status ensure_credit_curve(const MarketIndex& index) const;
    Status ensure_simulation(const MarketIndex& index) const;
    // Whether a non-zero shock matches one of the identifiers.
    bool affects(const std::vector<std::string>& quotes) const;

    Scenario scenario_;
    const PricingContext* context_;
    MarketCache cache_;
};

}  // namespace marivel::core::marketdatahandling::marketview
