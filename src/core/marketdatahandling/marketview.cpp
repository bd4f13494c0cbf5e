/*
 * Settles the market elements a request names in a shared cache and then lets the pricing context
 * answer from that cache. Settling follows one pattern: return if the cache has the element, find
 * out whether the scenario's shocks reach it directly or through what it is built from, take the
 * context's element if they do not, and build otherwise. Curves recurse into the curves they
 * depend on; credit curves and simulations settle their inputs first. Borrows of a cache are kept
 * short, because a base view writes to the very cache the context owns, and a write while a read
 * borrow is open stops the process.
 */
#include "core/marketdatahandling/marketview.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/pricingcontext.hpp"
#include "rates/bootstrapping/bootstrapdiscountpolicy.hpp"
#include "rates/bootstrapping/bootstraputils.hpp"
#include "rates/bootstrapping/creditcurvebootstrapper.hpp"
#include "rates/bootstrapping/multicurvebootstrapper.hpp"
#include "simulations/simulationbuilder.hpp"
#include "utils/format.hpp"
#include "volatility/volatilitycubebuilder.hpp"
#include "volatility/volatilitysurfacebuilder.hpp"
#include "utils/backgroundrelease.hpp"

namespace marivel::core::marketdatahandling::marketview {

namespace {
// Curve resolutions of this many cashflows and more are freed on a thread of their own.
constexpr std::size_t kLargeResolution = std::size_t{1} << 16;

// Which configuration would provide a curve that nothing builds, and, for a collateral curve in the CSA's
// currency, why it is wanted. A projection curve is the index's own: no discount policy stands in for it.
std::string missing_curve_hint(const indices::marketindex::MarketIndex& index, bool projection,
                               const pricingcontext::PricingContext& context) {
    const currencies::currency::Currency csa_currency = context.base_currency();
    // Tested before the collateral case, so a projection request gets the advice about the index's
    // own curve whatever kind the index is.
    if (projection)
        return format("projection curve {} is not configured: the rates of index {} are read on its own curve, which "
                      "a curve configuration for {} provides (its own quotes, or a base and spread curve)",
                      index, index, index);
    if (index.kind() == indices::marketindex::MarketIndex::Collateral) {
        // Spelled as quote identifiers and Python name the index.
        const std::string name = format("Collateral({}/{})", index.currency(), index.collateral_currency());
        // Filled only when the collateral currency is the context's base currency. For currency
        // EUR, collateral USD and a USD base it explains that the USD CSA discounts EUR cashflows
        // on the curve; with a GBP base it stays empty, and that also suppresses the csa_policy
        // advice below.
        const std::string why = index.collateral_currency() == csa_currency
                                    ? format(" (the {} CSA discounts {} cashflows on it)", csa_currency.as_str(),
                                             index.currency())
                                    : std::string();
        std::string text = format("discount curve {} is not configured: a curve configuration for the collateral "
                                  "index {} (MarketIndex.collateral(\"{}\", \"{}\")) provides it, with quotes such "
                                  "as ZeroRate_{}_{}_5Y{}; or a discount policy can name a configured curve",
                                  name, name, index.currency(), index.collateral_currency(), index.currency(), name,
                                  why);
        // The CSA a context takes when none is given: a book in another currency has most likely forgotten its own.
        if (!why.empty() && !context.csa_chosen()) {
            // A placeholder such as <a EUR index> stands in the suggested policy unless a
            // configured curve belongs to a rate index of that currency; the first such
            // configuration wins, so the advice names something the context already has.
            std::string own = format("<a {} index>", index.currency());
            for (const auto& c : context.curve_configurations())
                if (auto details = c.market_index.rate_index_details();
                    details && (*details)->currency() == index.currency()) {
                    own = c.market_index.to_string();
                    break;
                }
            text += format("; no csa_policy was given, so the context's CSA is the default, {} at {}: a book "
                           "collateralised in {} needs csa_policy=SingleCurveCSADiscountPolicy(\"{}\", \"{}\")",
                           csa_currency.as_str(), context.base_index(), index.currency(), index.currency(), own);
        }
        return text;
    }
    return format("discount curve {} is not configured: a curve configuration for {} provides it (its own quotes, "
                  "or a base and spread curve), or a discount policy can name a configured curve",
                  index, index);
}

}  // namespace


MarketCache::MarketCache() : cell_(std::make_unique<CachedMarket>()) {}

// The new content is assembled completely before the cache is borrowed, so the write borrow covers
// a single assignment. Credit curves, dividend curves and simulations get no flag since their
// presence is enough, and the calibration structures start out empty, which drops those made for
// the previous content.
void MarketCache::seed(const MarketCache& cache, ConstructedElementStore store,
                       std::unordered_map<MarketIndex, BootstrappedCurve> bootstrapped_curves) {
    CachedMarket next;
    // The flag loops read the keys of the store and therefore have to run before the store is
    // moved into the new content.
    for (const auto& [index, element] : store.discount_curves) next.curve_shocked.emplace(index, false);
    for (const auto& [index, element] : store.volatility_surfaces) next.surface_shocked.emplace(index, false);
    for (const auto& [index, element] : store.volatility_cubes) next.cube_shocked.emplace(index, false);
    next.bootstrapped_curves.reserve(bootstrapped_curves.size());
    for (auto& [index, curve] : bootstrapped_curves)
        next.bootstrapped_curves.emplace(index, std::make_shared<const BootstrappedCurve>(std::move(curve)));
    next.elements = std::move(store);
    // Taking the writer's borrow enforces that nobody reads the cache while its content is replaced.
    auto content = cache.borrow_mut();
    *content = std::move(next);
}

}  // namespace marivel::core::marketdatahandling::marketview

namespace marivel::core::marketdatahandling::marketview {

namespace {

// One set of counters per thread, so the increments need no locking and a build on another thread
// does not show up in this thread's differences.
thread_local BuildCounts tl_build_counts;

using elements::curveelement::CreditCurveElement;
using elements::curveelement::DiscountCurveElement;
using elements::curveelement::DividendCurveElement;
using marketdatarequests::ConstructedElementRequest;
using rates::bootstrapping::bootstrapdiscountpolicy::BootstrapDiscountPolicy;
using rates::bootstrapping::multicurvebootstrapper::CurveElementMap;
using rates::bootstrapping::multicurvebootstrapper::MultiCurveBootstrapper;

// Linear search in which the first entry wins if an index is configured twice. The pointer leads
// into the caller's list and is valid only while that list is unchanged; null means the index is
// not configured.
template <class Config>
const Config* configuration_for(const std::vector<Config>& list, const MarketIndex& index) {
    for (const auto& c : list)
        if (c.market_index == index) return &c;
    return nullptr;
}

// Returns the mapped value by copy instead of a pointer into the map, so callers can let their
// borrow of a cache end before they use the result or write to the same cache.
template <class Map>
auto find_in(const Map& map, const MarketIndex& index) -> std::optional<typename Map::mapped_type> {
    auto it = map.find(index);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

// A detached copy of a curve in a new handle of its own; the original is borrowed for reading meanwhile.
template <class Element>
Result<std::unique_ptr<elements::curveelement::ADCurveElement>> clone_of(const Element& e) {
    auto curve = e.curve();
    return curve->clone_curve();
}

// The calibration source of a model whose parameters are calibrated; none for fixed parameters.
const volatility::modelcalibration::CalibrationSource* calibration_source(
    const models::modelconfiguration::ModelConfiguration& model) {
    return std::visit(
        [](const auto& m) -> const volatility::modelcalibration::CalibrationSource* {
            // The calibrated case is recognised by its position, alternative 1 of the parameter
            // source, so the order of the alternatives matters here. The returned pointer leads
            // into the model passed in and must not outlive it.
            if (const auto* c = std::get_if<1>(&m.parameter_source.value)) return &c->source;
            return nullptr;
        },
        model.value);
}

}  // namespace

const BuildCounts& build_counts() { return tl_build_counts; }

MarketView MarketView::new_(const PricingContext& context, Scenario scenario) {
    return MarketView(context, std::move(scenario), MarketCache());
}

MarketView MarketView::base(const PricingContext& context) { return MarketView(context, Scenario{}, context.cache()); }

// Callable only on an expiring view: the view gives up its own cache handle, keeps its scenario
// and context, and is moved out to the caller.
MarketView MarketView::with_cache(MarketCache cache) && {
    cache_ = std::move(cache);
    return std::move(*this);
}

// A shock changes a quote that exists but cannot create one: an identifier the store does not know
// stays empty. Since builders read their quotes through this method, it is the point where the
// scenario enters everything built in the view.
std::optional<quotes::quote::Quote> MarketView::select(std::string_view identifier) const {
    auto q = context_->quote_store().select(identifier);
    if (!q) return std::nullopt;
    if (scenario_.shocks.empty()) return q;
    return scenario_.shock_quote(*q);
}

time::date::Date MarketView::reference_date() const { return context_->quote_store().reference_date(); }
bool MarketView::anchor_fixings() const { return context_->anchor_fixings; }
// The same date as reference_date, read from the quote store; the scenario has no part in it.
time::date::Date MarketView::evaluation_date() const { return context_->quote_store().reference_date(); }

bool MarketView::affects(const std::vector<std::string>& quotes) const {
    for (const auto& shock : scenario_.shocks) {
        // A shock of exactly zero leaves values as they are, so it must not force a rebuild. With
        // shocks of 0.0 on quote A and 0.01 on quote B, an element quoted on A alone is copied
        // from the context, while one quoted on A and B is built again.
        if (shock.value == 0.0) continue;
        for (const auto& id : quotes)
            if (shock.matches(id)) return true;
    }
    return false;
}

// Settling comes first and answering second, since the answer is read from the cache alone.
// Elements are settled in the order of the request, and a failure ends it there; what was settled
// before stays in the cache for later requests.
Result<marketdata::MarketData> MarketView::handle_request(const marketdata::MarketDataRequest& request) const {
    if (request.constructed_elements) {
        using K = ConstructedElementRequest::Kind;
        for (const auto& r : *request.constructed_elements) {
            switch (r.kind) {
                case K::DiscountCurve: {
                    // A fresh set for each requested curve: it tracks the chain of one recursion,
                    // and a curve met under an earlier request entry is no sign of a circle.
                    InProgress in_progress;
                    MV_CHECK(ensure_curve(r.market_index, in_progress, r.projection));
                    break;
                }
                case K::DividendCurve: MV_CHECK(ensure_dividend(r.market_index, false)); break;
                case K::OptionalDividendCurve: MV_CHECK(ensure_dividend(r.market_index, true)); break;
                case K::CreditCurve: MV_CHECK(ensure_credit_curve(r.market_index)); break;
                case K::VolatilitySurface: MV_CHECK(ensure_surface(r.market_index)); break;
                case K::VolatilityCube: MV_CHECK(ensure_cube(r.market_index)); break;
                case K::Simulation: MV_CHECK(ensure_simulation(r.market_index)); break;
            }
        }
    }
    // The context reads the cache's elements and reaches this view only as a quote selector.
    auto cached = cache_.borrow();
    // The read borrow lasts for the whole call, so nothing reached from here may write to this
    // cache. Reading quotes through the view is fine, as select does not touch the cache.
    return context_->resolve_request(request, cached->elements, *this);
}

// Works in stages: return the stored flag, resolve the configuration and settle its dependencies,
// copy the context's curve if no shock arrived on the way, otherwise bootstrap. The returned flag
// lets a dependent curve learn that it must be rebuilt too. No borrow is held across the recursive
// calls, which write to the same cache.
Result<bool> MarketView::ensure_curve(const MarketIndex& index, InProgress& in_progress, bool projection) const {
    {
        auto cached = cache_.borrow();
        if (auto flag = cached->curve_shocked.find(index); flag != cached->curve_shocked.end()) return flag->second;
    }
    // The set holds the curves whose dependencies are being settled. If A needs B and B needs A, A
    // and B are inserted, and the second insertion of A fails, which turns endless recursion into
    // an error.
    if (!in_progress.insert(index).second)
        return MVError::invalid_value(format("Circular curve dependency at {}", index));
    const auto& configurations = context_->curve_configurations();
    // A copy of the configuration, because the context is only read; resolving, instruments and
    // their release below all concern this copy. It stays empty for an index that is not
    // configured.
    std::optional<rates::bootstrapping::curveconfiguration::CurveConfiguration> configuration;
    if (const auto* c = configuration_for(configurations, index)) configuration = *c;
    const BootstrapDiscountPolicy policy = BootstrapDiscountPolicy::new_(context_->base_index(), context_->base_currency());

    using rates::bootstrapping::curveconfiguration::CalibrationStructure;
    bool shocked = false;
    bool took_structure = false;  // this build put the configuration's structure in the cache
    std::vector<MarketIndex> dependencies;
    if (!configuration) {
        in_progress.erase(index);
    } else {
        shocked = affects(configuration->quotes);
        std::optional<double> fx;
        if (index.kind() == indices::marketindex::MarketIndex::Collateral) {
            // A collateral curve without its pair is still resolved, only without a rate.
            auto rate = context_->fx_store().get_fx_rate(index.collateral_currency(), index.currency());
            if (rate) fx = rate->value();
            // A pair reached only at a degenerate rate is refused rather than left out.
            else if (rate.error().innermost().variant() != utils::errors::ErrorKind::NotFound)
                return std::move(rate).error().context(format("FX spot of curve {}", index));
        }
        // Looked up in the context's cache, not the view's, so views with separate scenario caches
        // share one structure. Holding the shared pointer keeps the structure alive after the
        // borrow ends.
        std::shared_ptr<const rates::bootstrapping::curveconfiguration::CalibrationStructure> structure;
        {
            auto own = context_->cache().borrow();
            if (auto s = own->calibration_structures.find(index); s != own->calibration_structures.end())
                structure = s->second;
        }
        // Resolution reads quotes through this view and so sees shocked values. The structure
        // pointer is null the first time, in which case the structure is taken from the resolved
        // configuration right afterwards.
        MV_CHECK(configuration->resolve(*this, context_->quote_level(), fx, structure.get()));
        if (!structure) {
            // Taken now, before the bootstrap fixes the instruments' coupons.
            auto made = configuration->structure();
            if (!made) {
                utils::cancellation::release_after_stop(configuration->calibration_instruments);
                return std::move(made).error();
            }
            // An empty result leaves nothing to store. The flag becomes true only if the insertion
            // really happened, so that a stopped build later removes its own entry and not one
            // that was there before.
            if (*made)
                took_structure = context_->cache()
                                     .borrow_mut()
                                     ->calibration_structures
                                     .try_emplace(index, std::make_shared<const CalibrationStructure>(std::move(**made)))
                                     .second;
        }
        MV_TRY(dependencies, configuration->dependencies(policy));
        // A curve listing itself must be dropped here: its index is still in the in-progress set,
        // and recursing into it would be reported as a circle.
        std::erase(dependencies, index);
        // Configuration order, unconfigured ones last: the same failure is reported on every run.
        auto rank = [&](const MarketIndex& d) {
            // The rank is the position in the configuration list. With A, B, C configured, the
            // dependencies C, X, A rank 2, 3, 0 and are settled as A, C, X. Several unconfigured
            // ones share the last rank and keep their incoming order through the stable sort.
            for (std::size_t i = 0; i < configurations.size(); ++i)
                if (configurations[i].market_index == d) return i;
            return configurations.size();
        };
        std::stable_sort(dependencies.begin(), dependencies.end(),
                         [&](const MarketIndex& a, const MarketIndex& b) { return rank(a) < rank(b); });
        for (const auto& d : dependencies) {
            auto r = ensure_curve(d, in_progress);
            if (!r) {
                // Each curve on the way back names what made it need the next, so a circle reads whole.
                if (r.error().innermost().detail().starts_with("Circular curve dependency"))
                    return std::move(r).error().context(
                        rates::bootstrapping::bootstraputils::dependency_reason(*configuration, d, policy));
                return std::move(r).error();
            }
            // Shocks travel up the dependency chain: if only the quotes of B are shocked and A
            // depends on B, A is marked shocked as well and is built again on the new B.
            shocked = shocked || *r;
        }
        in_progress.erase(index);
    }

    // An unaffected curve is taken from the context's cache first and from its supplied elements
    // second. A shocked curve must skip both, as they were made without the shocks. If neither has
    // it, a configured curve is still built, into this view's cache, with its flag false.
    if (!shocked) {
        std::optional<DiscountCurveElement> found;
        std::shared_ptr<const BootstrappedCurve> snapshot;
        {
            // This borrow has to close before the write below, because for a base view the
            // context's cache and the view's cache are the same object. For the same reason the
            // curve and its snapshot are taken out as values.
            auto own = context_->cache().borrow();
            found = find_in(own->elements.discount_curves, index);
            if (auto s = own->bootstrapped_curves.find(index); s != own->bootstrapped_curves.end()) snapshot = s->second;
        }
        if (!found) found = find_in(context_->constructed_elements().discount_curves, index);
        if (found) {
            MV_TRY(auto copy, clone_of(*found));
            auto cached = cache_.borrow_mut();
            cached->elements.discount_curves.try_emplace(index, DiscountCurveElement(index, std::move(copy)));
            if (snapshot) cached->bootstrapped_curves.try_emplace(index, std::move(snapshot));
            cached->curve_shocked.try_emplace(index, false);
            return false;
        }
        // Without a configuration the shocked flag cannot have become true, so an unconfigured
        // index ends here at the latest and the configuration is present in the code below.
        if (!configuration)
            return MVError::not_found(format("No discount curve or construction configuration for {}", index))
                .context(missing_curve_hint(index, projection, *context_));
    }

    // Only the direct dependencies are handed over, all settled by the loop above. One that the
    // context supplied ready-made may have no snapshot and then contributes just its element. Both
    // maps are filled as copies, so the bootstrap runs with no borrow open.
    CurveElementMap parents;
    rates::bootstrapping::newtonbootstrap::SnapshotMap snapshots;
    {
        auto cached = cache_.borrow();
        for (const auto& d : dependencies) {
            if (auto e = cached->elements.discount_curves.find(d); e != cached->elements.discount_curves.end())
                parents.emplace(d, e->second);
            if (auto s = cached->bootstrapped_curves.find(d); s != cached->bootstrapped_curves.end())
                snapshots.emplace(d, *s->second);
        }
    }
    const auto bootstrapper = MultiCurveBootstrapper::new_({}, policy).with_market_stores(context_->fx_store(),
                                                                                          context_->fixing_store());
    auto made = bootstrapper.construct_curve(*configuration, parents, snapshots);
    if (!made) {
        // A stopped build keeps nothing; its instruments may hold millions of coupons, freed elsewhere.
        if (utils::cancellation::stopped()) {
            std::shared_ptr<const CalibrationStructure> taken;
            // Removes the structure only if this build stored it; one left by an earlier build
            // stays for later views. It is moved out under the borrow and released after the
            // borrow has ended.
            if (took_structure) {
                auto own = context_->cache().borrow_mut();
                if (auto s = own->calibration_structures.find(index); s != own->calibration_structures.end()) {
                    taken = std::move(s->second);
                    own->calibration_structures.erase(s);
                }
            }
            utils::cancellation::release_after_stop(taken);
            utils::cancellation::release_after_stop(configuration->calibration_instruments);
        }
        return std::move(made).error();
    }
    auto& built = *made;
    // Instruments of millions of coupons take tenths of a second to free: elsewhere.
    if (configuration->cashflow_count() >= kLargeResolution)
        utils::cancellation::release_elsewhere(configuration->calibration_instruments);
    ++tl_build_counts.curves;
    // Element, snapshot and flag are entered under one borrow and only after success, which keeps
    // the rule that a flag means a settled element. A failed build leaves no flag, so a later
    // request tries again.
    auto cached = cache_.borrow_mut();
    cached->elements.discount_curves.try_emplace(index, std::move(std::get<1>(built)));
    cached->bootstrapped_curves.try_emplace(index, std::make_shared<const BootstrappedCurve>(std::move(std::get<2>(built))));
    cached->curve_shocked.try_emplace(index, shocked);
    return shocked;
}

namespace {

// What differs between surfaces and cubes.
struct SurfaceKind {
    static auto& flags(CachedMarket& c) { return c.surface_shocked; }
    static const auto& flags(const CachedMarket& c) { return c.surface_shocked; }
    static auto& elements(ConstructedElementStore& s) { return s.volatility_surfaces; }
    static const auto& elements(const ConstructedElementStore& s) { return s.volatility_surfaces; }
    static const auto& configurations(const pricingcontext::PricingContext& c) {
        return c.volatility_surface_configurations();
    }
    static auto clone(const elements::volatilitysurfaceelement::VolatilitySurfaceElement& e) {
        auto surface = e.surface();
        return surface->clone_surface();
    }
    template <class Config>
    static auto build(const Config& config, const quotes::quoteselector::QuoteSelector& s, quotes::quote::Level l) {
        return volatility::volatilitysurfacebuilder::VolatilitySurfaceBuilder{{config}}.build(s, l);
    }
    static std::size_t& counter() { return tl_build_counts.surfaces; }
    static constexpr const char* missing = "No volatility surface configuration for {}";
    static constexpr const char* what = "volatility surface";
    static constexpr const char* configuration_class = "VolatilitySurfaceConfiguration";
    static constexpr const char* context_argument = "volatility_surfaces";
};

// The cube counterpart of SurfaceKind. ensure_volatility and missing_volatility reach both through
// the same member names, so a member they come to need has to be added to both. The text in
// missing is used as a format string with one placeholder, the index.
struct CubeKind {
    static auto& flags(CachedMarket& c) { return c.cube_shocked; }
    static const auto& flags(const CachedMarket& c) { return c.cube_shocked; }
    static auto& elements(ConstructedElementStore& s) { return s.volatility_cubes; }
    static const auto& elements(const ConstructedElementStore& s) { return s.volatility_cubes; }
    static const auto& configurations(const pricingcontext::PricingContext& c) {
        return c.volatility_cube_configurations();
    }
    static auto clone(const elements::volatilitycubelement::VolatilityCubeElement& e) {
        auto cube = e.cube();
        return cube->clone_cube();
    }
    template <class Config>
    static auto build(const Config& config, const quotes::quoteselector::QuoteSelector& s, quotes::quote::Level l) {
        return volatility::volatilitycubebuilder::VolatilityCubeBuilder{{config}}.build(s, l);
    }
    static std::size_t& counter() { return tl_build_counts.cubes; }
    static constexpr const char* missing = "No volatility cube configuration for {}";
    static constexpr const char* what = "volatility cube";
    static constexpr const char* configuration_class = "VolatilityCubeConfiguration";
    static constexpr const char* context_argument = "volatility_cubes";
};

// The entry that provides a surface or cube nothing builds.
template <class Kind>
MVError missing_volatility(const MarketIndex& index) {
    return MVError::not_found(format(Kind::missing, index))
        .context(format("{} {} is not configured: an entry of the context's {} provides it, such as "
                        "{}.from_dict({{\"market_index\": {}, \"quotes\": [<its volatility quote identifiers>]}})",
                        Kind::what, index, Kind::context_argument, Kind::configuration_class,
                        index.dict_form_text()));
}

// The curve procedure without dependencies: only the element's own quotes decide whether it is
// shocked. Kind selects the maps, builder and counter, and the affects argument supplies the shock
// test, which is private to the view.
template <class Kind, class Affects>
Result<bool> ensure_volatility(const pricingcontext::PricingContext& context, const MarketCache& cache,
                               const quotes::quoteselector::QuoteSelector& view, const MarketIndex& index,
                               Affects affects) {
    {
        auto cached = cache.borrow();
        const auto& flags = Kind::flags(*cached);
        if (auto f = flags.find(index); f != flags.end()) return f->second;
    }
    const auto* configuration = configuration_for(Kind::configurations(context), index);
    // An unconfigured index counts as unaffected even under a scenario, as there are no quotes to
    // match. It is then either copied from the context or reported as missing, so the
    // configuration is not null once the build is reached.
    bool shocked = configuration && affects(configuration->quotes);
    if (!shocked) {
        using Element = typename std::remove_cvref_t<decltype(Kind::elements(context.constructed_elements()))>::mapped_type;
        std::optional<Element> found;
        {
            auto own = context.cache().borrow();
            found = find_in(Kind::elements(own->elements), index);
        }
        if (!found) found = find_in(Kind::elements(context.constructed_elements()), index);
        if (found) {
            MV_TRY(auto copy, Kind::clone(*found));
            auto cached = cache.borrow_mut();
            Kind::elements(cached->elements).try_emplace(index, Element(index, std::move(copy)));
            Kind::flags(*cached).try_emplace(index, false);
            return false;
        }
        if (!configuration) return missing_volatility<Kind>(index);
    }
    const auto config = *configuration;
    // The view is passed as the quote source, so the build sees shocked quotes. No borrow of the
    // cache is open while it runs.
    MV_TRY(auto built, Kind::build(config, view, context.quote_level()));
    ++Kind::counter();
    auto cached = cache.borrow_mut();
    for (auto& [i, e] : built) Kind::elements(cached->elements).insert_or_assign(i, std::move(e));
    // Only the requested index is flagged, although the loop stores whatever the builder returned.
    // A failed build returns earlier and leaves neither element nor flag.
    Kind::flags(*cached).try_emplace(index, shocked);
    return shocked;
}

}  // namespace

Result<bool> MarketView::ensure_surface(const MarketIndex& index) const {
    return ensure_volatility<SurfaceKind>(*context_, cache_, *this, index,
                                          [this](const auto& quotes) { return affects(quotes); });
}

Result<bool> MarketView::ensure_cube(const MarketIndex& index) const {
    return ensure_volatility<CubeKind>(*context_, cache_, *this, index,
                                       [this](const auto& quotes) { return affects(quotes); });
}

Status MarketView::ensure_dividend(const MarketIndex& index, bool optional) const {
    // The temporary borrow ends with the condition, which leaves the cache free for the write
    // further down.
    if (cache_.borrow()->elements.dividend_curves.contains(index)) return {};
    // No configuration exists for dividend curves and shocks never reach them: the working store's copy serves.
    if (auto found = find_in(context_->constructed_elements().dividend_curves, index)) {
        MV_TRY(auto copy, clone_of(*found));
        cache_.borrow_mut()->elements.dividend_curves.try_emplace(index, DividendCurveElement(index, std::move(copy)));
        return {};
    }
    // A missing optional curve counts as success and leaves nothing in the cache, so the lookup is
    // repeated on the next request.
    if (optional) return {};
    return MVError::not_found(format("No dividend curve for {}", index));
}

// Depends on one discount curve and on its own spread quotes; a shock on either forces a new
// stripping. Otherwise a copy from the context serves, and stripping also covers the case where
// the context has none yet.
Status MarketView::ensure_credit_curve(const MarketIndex& index) const {
    if (cache_.borrow()->elements.credit_curves.contains(index)) return {};
    std::optional<rates::bootstrapping::creditcurveconfiguration::CreditCurveConfiguration> configuration;
    if (const auto* c = configuration_for(context_->credit_curve_configurations(), index)) configuration = *c;
    bool strip = false;
    if (configuration) {
        InProgress in_progress;
        // Settled even when the credit curve turns out to be a copy, because its flag is needed to
        // decide that. It also puts the discount curve into the cache, from where the stripping
        // below reads it.
        MV_TRY(bool discount_shocked, ensure_curve(configuration->discount_index, in_progress));
        strip = discount_shocked || affects(configuration->quotes);
    }
    if (!strip) {
        std::optional<CreditCurveElement> found;
        {
            auto own = context_->cache().borrow();
            found = find_in(own->elements.credit_curves, index);
        }
        if (!found) found = find_in(context_->constructed_elements().credit_curves, index);
        if (found) {
            MV_TRY(auto copy, clone_of(*found));
            // The recovery belongs to the element and not to the cloned curve, so it has to be
            // carried over separately.
            cache_.borrow_mut()->elements.credit_curves.try_emplace(
                index, CreditCurveElement(index, std::move(copy), found->recovery));
            return {};
        }
        if (!configuration)
            return MVError::not_found(format("No credit curve configuration for {}", index))
                .context(format("credit curve {} is not configured: an entry of the context's credit_curves provides "
                                "it, such as CreditCurveConfiguration.from_dict({{\"market_index\": {}, \"currency\": "
                                "<its currency>, \"discount_index\": <the index it discounts on>, \"recovery\": 0.4, "
                                "\"quotes\": [<its CDS spread quote identifiers>]}})",
                                index, index.dict_form_text()));
    }
    // Starts as an error merely to have a value; the block assigns the real result. The block
    // exists to end the read borrow before the stripped curves are written.
    Result<std::unordered_map<MarketIndex, CreditCurveElement>> stripped = MVError::unexpected("not stripped");
    {
        auto cached = cache_.borrow();
        std::unordered_map<MarketIndex, DiscountCurveElement> discount;
        for (const auto& [i, e] : cached->elements.discount_curves) discount.emplace(i, e);
        stripped = rates::bootstrapping::creditcurvebootstrapper::CreditCurveBootstrapper{{*configuration}}.bootstrap(
            *this, context_->quote_level(), discount);
    }
    if (!stripped) return std::move(stripped).error();
    ++tl_build_counts.credit_curves;
    auto cached = cache_.borrow_mut();
    for (auto& [i, e] : *stripped) cached->elements.credit_curves.insert_or_assign(i, std::move(e));
    return {};
}

// A simulation has no quotes of its own to test: it is affected through the discount curve of its
// index and, for a calibrated model, through the cube or surface it is calibrated to. These are
// settled first, since the builder reads them from the cache.
Status MarketView::ensure_simulation(const MarketIndex& index) const {
    if (cache_.borrow()->elements.simulations.contains(index)) return {};
    const auto* configuration = configuration_for(context_->simulation_configurations(), index);
    if (!configuration) {
        // Without a configuration nothing can be built, so a supplied simulation is used whatever
        // the scenario, and no curve or volatility is settled for it.
        if (auto supplied = find_in(context_->constructed_elements().simulations, index)) {
            cache_.borrow_mut()->elements.simulations.try_emplace(index, std::move(*supplied));
            return {};
        }
        return MVError::not_found(format("No simulation configuration for {}", index));
    }
    const auto config = *configuration;
    InProgress in_progress;
    MV_TRY(bool shocked, ensure_curve(index, in_progress));
    // A model with fixed parameters yields null here, so its simulation depends on shocks through
    // the curve alone.
    if (const auto* source = calibration_source(config.model)) {
        if (source->is_cube()) {
            MV_TRY(bool r, ensure_cube(source->market_index()));
            shocked = shocked || r;
        } else {
            MV_TRY(bool r, ensure_surface(source->market_index()));
            shocked = shocked || r;
        }
    }
    if (!shocked) {
        std::optional<elements::montecarlosimulationelement::MonteCarloSimulationElement> found;
        {
            auto own = context_->cache().borrow();
            found = find_in(own->elements.simulations, index);
        }
        if (!found) found = find_in(context_->constructed_elements().simulations, index);
        if (found) {
            // Stored as looked up, without the cloning step that curves, surfaces and cubes go
            // through.
            cache_.borrow_mut()->elements.simulations.try_emplace(index, std::move(*found));
            return {};
        }
    }
    Result<simulations::simulationbuilder::SimulationMap> built = MVError::unexpected("not built");
    {
        auto cached = cache_.borrow();
        // The builder reads the cached elements under a borrow that lasts for the whole build, so
        // it may use the view for quotes but nothing that settles further elements. The borrow
        // closes before the results are written.
        built = simulations::simulationbuilder::SimulationBuilder{{config}}.build(
            cached->elements, *this, context_->fixing_store(), context_->quote_level());
    }
    if (!built) return std::move(built).error();
    ++tl_build_counts.simulations;
    auto cached = cache_.borrow_mut();
    for (auto& [i, e] : *built) cached->elements.simulations.insert_or_assign(i, std::move(e));
    return {};
}

}  // namespace marivel::core::marketdatahandling::marketview
