/*
 * Turns market inputs and configurations into constructed elements, and answers market-data
 * requests from such elements. The builders consume the context, drop what was derived from the
 * earlier inputs and store the new one. initialize() then validates, starts the working store from
 * the supplied elements, adds each configured kind in an order where later stages can read earlier
 * results, and seeds the cache. resolve_request() changes nothing in the context: it copies what
 * was asked for out of the store its caller passes and adds fixings, FX rates, pricer
 * configurations and calibration quotes from the context. The first failure ends either path and
 * comes back as an error.
 */
#include "core/pricingcontext.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "rates/bootstrapping/bootstrapdiscountpolicy.hpp"
#include "rates/bootstrapping/bootstraputils.hpp"
#include "rates/bootstrapping/creditcurvebootstrapper.hpp"
#include "rates/bootstrapping/multicurvebootstrapper.hpp"
#include "simulations/simulationbuilder.hpp"
#include "utils/format.hpp"
#include "volatility/volatilitycubebuilder.hpp"
#include "volatility/volatilitysurfacebuilder.hpp"

namespace marivel::core::pricingcontext {

using marketdatahandling::marketdatarequests::ConstructedElementRequest;

// ---- builders ------------------------------------------------------------------------------------------

void PricingContext::reset(bool keep_elements) {
    snapshot_timestamp_.reset();
    // Assigns a new cache, where constructed_elements_mut() empties the existing one in place.
    cache_ = MarketCache();
    // Drops what initialize() built, so no element outlives the inputs it was built from. Supplied
    // elements did not come from those inputs and stay.
    if (!keep_elements) constructed_elements_ = supplied_elements_;
}

// The && qualifier means a builder runs only on a temporary or a moved context, which is left
// moved-from, so use the returned one. The std::move on return is needed because *this is an
// lvalue and would otherwise be copied with its stores.
#define MARIVEL_CONTEXT_BUILDER(name, type, member) \
    PricingContext PricingContext::name(type v) && { \
        reset();                                     \
        member = std::move(v);                       \
        return std::move(*this);                     \
    }
// None of the builders generated here touches csa_chosen_, so a context made with them alone still
// counts as having the default CSA.
MARIVEL_CONTEXT_BUILDER(with_quote_store, quotes::quotestore::QuoteStore, quote_store_)
MARIVEL_CONTEXT_BUILDER(with_quote_level, quotes::quote::Level, quote_level_)
MARIVEL_CONTEXT_BUILDER(with_fx_store, quotes::fxstore::FxStore, fx_store_)
MARIVEL_CONTEXT_BUILDER(with_fixing_store, quotes::fixingstore::FixingStore, fixing_store_)
MARIVEL_CONTEXT_BUILDER(with_curve_configurations, std::vector<CurveConfiguration>, curve_configurations_)
MARIVEL_CONTEXT_BUILDER(with_credit_curve_configurations, std::vector<CreditCurveConfiguration>,
                        credit_curve_configurations_)
MARIVEL_CONTEXT_BUILDER(with_volatility_surface_configurations, std::vector<VolatilitySurfaceConfiguration>,
                        volatility_surface_configurations_)
MARIVEL_CONTEXT_BUILDER(with_volatility_cube_configurations, std::vector<VolatilityCubeConfiguration>,
                        volatility_cube_configurations_)
MARIVEL_CONTEXT_BUILDER(with_simulation_configurations, std::vector<SimulationConfiguration>,
                        simulation_configurations_)
MARIVEL_CONTEXT_BUILDER(with_pricer_configurations, std::vector<PricerConfiguration>, pricer_configurations_)
#undef MARIVEL_CONTEXT_BUILDER

PricingContext PricingContext::with_base_currency(Currency v) && {
    // Changes the currency alone. Starting from the defaults, another currency is still paired
    // with the SOFR index until with_base_index() or with_csa_policy() replaces it.
    reset();
    base_currency_ = v;
    csa_chosen_ = true;
    return std::move(*this);
}

PricingContext PricingContext::with_base_index(MarketIndex v) && {
    reset();
    base_index_ = std::move(v);
    csa_chosen_ = true;
    return std::move(*this);
}

PricingContext PricingContext::with_csa_policy(const collateral::SingleCurveCSADiscountPolicy& policy) && {
    reset();
    // Takes index and currency from one policy, so the two halves of the CSA cannot come from
    // different sources as they can with the two builders above.
    base_index_ = policy.collateral_index();
    base_currency_ = policy.collateral_currency();
    csa_chosen_ = true;
    return std::move(*this);
}

PricingContext PricingContext::with_constructed_elements(ConstructedElementStore v) && {
    // The working store is overwritten below, so resetting it to the old supplied elements first
    // would be a wasted copy.
    reset(true);
    // The copy has to come before the move on the next line, which leaves v without its elements.
    supplied_elements_ = v;
    constructed_elements_ = std::move(v);
    return std::move(*this);
}

ConstructedElementStore& PricingContext::constructed_elements_mut() {
    // The clearing happens at this call, not when the caller writes. A reference kept and written
    // to after the cache has filled again clears nothing, so call this anew for each round of
    // edits.
    snapshot_timestamp_.reset();
    *cache_.borrow_mut() = marketdatahandling::marketview::CachedMarket{};
    return constructed_elements_;
}

// Returns a copy, or nullopt when the type has no configuration. It does not rely on validate()
// having run: with duplicates the earliest entry wins.
std::optional<PricerConfiguration> PricingContext::pricer_configuration(InstrumentType instrument_type) const {
    for (const auto& c : pricer_configurations_)
        if (c.instrument_type == instrument_type) return c;
    return std::nullopt;
}

// ---- validation ----------------------------------------------------------------------------------------

namespace {

// Stops at the first repeat: for indices A, B, A the third insert reports that A is already
// present, and the error names A. An empty list passes.
template <class C>
Status no_duplicate_index(const std::vector<C>& configurations, std::string_view kind) {
    std::unordered_set<MarketIndex> seen;
    seen.reserve(configurations.size());
    for (const auto& c : configurations)
        if (!seen.insert(c.market_index).second)
            return MVError::invalid_value(format("Duplicate {} configuration for {}", kind, c.market_index.to_string()));
    return {};
}

// Inserts a builder's elements into a store map in configuration order, replacing elements already there.
template <class Map, class Built, class C>
void insert_in_order(Map& into, Built&& built, const std::vector<C>& configurations) {
    // A std::unordered_map has no fixed iteration order, so walking the configurations instead
    // makes the insertion order reproducible: with configurations A, B the store receives A and
    // then B, however the built map lists them.
    for (const auto& c : configurations) {
        auto it = built.find(c.market_index);
        // A configuration for which nothing was built is passed over here; reporting failures is
        // the builder's task.
        if (it == built.end()) continue;
        into.insert_or_assign(it->first, std::move(it->second));
        // Erasing leaves only unconfigured elements for the last loop. Without it that loop would
        // assign the moved-from elements over the ones just stored.
        built.erase(it);
    }
    for (auto& [index, e] : built) into.insert_or_assign(index, std::move(e));  // anything not configured
}

}  // namespace

// Reports one problem at a time: a configuration's own check comes before the duplicate test for
// its type, and the pricer configurations come before the market ones.
Status PricingContext::validate() const {
    std::unordered_set<InstrumentType> types;
    for (const auto& c : pricer_configurations_) {
        auto st = c.validate();
        if (!st)
            return std::move(st).error().context(
                format("validating pricer configuration for {}", pricerconfiguration::name(c.instrument_type)));
        if (!types.insert(c.instrument_type).second)
            return MVError::invalid_value(format("Duplicate pricer configuration for instrument type {}",
                                                 pricerconfiguration::name(c.instrument_type)));
    }
    // Each list gets its own set of seen indices, so a discount curve and a volatility surface may
    // share an index while two discount curves may not.
    MV_CHECK(no_duplicate_index(curve_configurations_, "curve"));
    MV_CHECK(no_duplicate_index(credit_curve_configurations_, "credit curve"));
    MV_CHECK(no_duplicate_index(volatility_surface_configurations_, "volatility surface"));
    MV_CHECK(no_duplicate_index(volatility_cube_configurations_, "volatility cube"));
    MV_CHECK(no_duplicate_index(simulation_configurations_, "simulation"));
    return {};
}

// ---- initialisation ------------------------------------------------------------------------------------

Result<std::pair<std::unordered_map<MarketIndex, elements::curveelement::DiscountCurveElement>,
                 std::unordered_map<MarketIndex, rates::bootstrapping::bootstrappedcurve::BootstrappedCurve>>>
PricingContext::bootstrap_discount_curves() const {
    namespace rb = rates::bootstrapping;
    // The collateral index and currency decide which curve each configured one is discounted on.
    // FX rates and fixings go in with the bootstrapper, quotes and their level with the call.
    const auto bootstrapper =
        rb::multicurvebootstrapper::MultiCurveBootstrapper::new_(
            curve_configurations_, rb::bootstrapdiscountpolicy::BootstrapDiscountPolicy::new_(base_index_, base_currency_))
            .with_market_stores(fx_store_, fixing_store_);
    return bootstrapper.bootstrap_with_snapshots(quote_store_, quote_level_);
}

namespace {
// Built at once, every configured element needs its quotes and the curves it is built on: a with-block builds
// only what its valuations ask for, so it may value where initialize() refuses.
MVError built_at_once(MVError error, const char* elements) {
    // Looks at the innermost error because contexts may already wrap the cause. Only something
    // missing gets the note, since only then could building fewer elements help; another kind of
    // error passes through unchanged.
    if (error.innermost().variant() != utils::errors::ErrorKind::NotFound) return error;
    return std::move(error).context(
        format("initialize() builds every configured {}, a with-block only those its valuations ask for", elements));
}

// The CSA a context takes when none is given: a curve of another currency is bootstrapped on its collateral curve
// in the default CSA's currency, and when no configuration provides that curve the book has most likely forgotten
// its own CSA, as a with-block's refusal says too. Configurations are read unresolved: by their index's currency.
std::string default_csa_hint(const std::vector<CurveConfiguration>& configurations, const MarketIndex& csa_index,
                             Currency csa_currency) {
    // Built from the same index and currency as the policy in bootstrap_discount_curves(), so the
    // hint follows the rule the failed bootstrap used.
    const auto policy = rates::bootstrapping::bootstrapdiscountpolicy::BootstrapDiscountPolicy::new_(csa_index,
                                                                                                    csa_currency);
    auto configured = [&](const MarketIndex& index) {
        return std::any_of(configurations.begin(), configurations.end(),
                           [&](const CurveConfiguration& c) { return c.market_index == index; });
    };
    for (const auto& c : configurations) {
        auto details = c.market_index.rate_index_details();
        // An index without rate details has no currency to compare, so it cannot support the hint.
        if (!details) continue;
        const Currency currency = (*details)->currency();
        // A curve in the CSA's own currency does not point to a forgotten CSA.
        if (currency == csa_currency) continue;
        auto discount = policy.discount_index_for_currency(currency);
        // The hint applies only if the policy asks for a collateral index that no configuration
        // provides.
        if (!discount || discount->kind() != MarketIndex::Collateral || configured(*discount)) continue;
        // The first matching configuration decides. With the default USD at SOFR and a EUR curve
        // whose collateral curve is not configured, the text suggests a policy made of EUR and
        // that curve's own index.
        return format("no csa_policy was given, so the context's CSA is the default, {} at {}: a book "
                      "collateralised in {} needs csa_policy=SingleCurveCSADiscountPolicy(\"{}\", \"{}\")",
                      csa_currency.as_str(), csa_index, currency.as_str(), currency.as_str(), c.market_index);
    }
    // An empty string tells initialize() that there is nothing to add.
    return {};
}
}  // namespace

Status PricingContext::initialize() {
    // Validation comes before any change, so a refused configuration leaves the working store and
    // the cache as they were.
    MV_CHECK(validate());
    *cache_.borrow_mut() = marketdatahandling::marketview::CachedMarket{};
    // Starting again from the supplied elements keeps a second call from building on the results
    // of the first. A configured element later replaces a supplied one with the same index.
    constructed_elements_ = supplied_elements_;

    // Declared outside the block because the bootstrap records are needed again at the very end,
    // when the cache is seeded.
    std::unordered_map<MarketIndex, rates::bootstrapping::bootstrappedcurve::BootstrappedCurve> bootstrapped;
    {
        // Runs even with no curve configured, unlike the stages below, which are skipped when
        // their list is empty.
        auto curves = bootstrap_discount_curves();
        if (!curves) {
            MVError error = std::move(curves).error();
            // Built at once, every configured curve needs the curves it is priced on configured too.
            error = built_at_once(std::move(error), "curve");
            // The context added above does not hide the cause, as innermost() still finds it. The
            // hint is left out once a CSA was given, because its text says that none was.
            if (!csa_chosen_ && error.innermost().variant() == utils::errors::ErrorKind::NotFound)
                if (std::string hint = default_csa_hint(curve_configurations_, base_index_, base_currency_);
                    !hint.empty())
                    error = std::move(error).context(std::move(hint));
            return std::move(error).context("bootstrapping discount curves");
        }
        // Moves only the first half of the pair; the records in the second half are taken on the
        // next line.
        insert_in_order(constructed_elements_.discount_curves, std::move(curves->first), curve_configurations_);
        bootstrapped = std::move(curves->second);
    }

    if (!credit_curve_configurations_.empty()) {
        std::unordered_map<MarketIndex, elements::curveelement::DiscountCurveElement> discount;
        // The credit bootstrapper takes a std::unordered_map, so the curves are copied into one.
        // The source is the working store, so credit curves can use supplied discount curves as
        // well as those just bootstrapped.
        for (const auto& [index, e] : constructed_elements_.discount_curves) discount.insert_or_assign(index, e);
        auto credit = rates::bootstrapping::creditcurvebootstrapper::CreditCurveBootstrapper{credit_curve_configurations_}
                          .bootstrap(quote_store_, quote_level_, discount);
        if (!credit) return built_at_once(std::move(credit).error(), "credit curve").context("bootstrapping credit curves");
        insert_in_order(constructed_elements_.credit_curves, std::move(*credit), credit_curve_configurations_);
    }

    if (!volatility_surface_configurations_.empty()) {
        // Surfaces are built from quotes alone, as are the cubes below, so neither depends on the
        // curve stages.
        auto surfaces = volatility::volatilitysurfacebuilder::VolatilitySurfaceBuilder{volatility_surface_configurations_}
                            .build(quote_store_, quote_level_);
        if (!surfaces)
            return built_at_once(std::move(surfaces).error(), "volatility surface")
                .context("initializing volatility surfaces");
        insert_in_order(constructed_elements_.volatility_surfaces, std::move(*surfaces),
                        volatility_surface_configurations_);
    }

    if (!volatility_cube_configurations_.empty()) {
        auto cubes = volatility::volatilitycubebuilder::VolatilityCubeBuilder{volatility_cube_configurations_}.build(
            quote_store_, quote_level_);
        if (!cubes)
            return built_at_once(std::move(cubes).error(), "volatility cube").context("initializing volatility cubes");
        insert_in_order(constructed_elements_.volatility_cubes, std::move(*cubes), volatility_cube_configurations_);
    }

    if (!simulation_configurations_.empty()) {
        // Simulations come last because their builder reads the working store, which by now holds
        // the curves, surfaces and cubes.
        auto simulations = simulations::simulationbuilder::SimulationBuilder{simulation_configurations_}.build(
            constructed_elements_, quote_store_, fixing_store_, quote_level_);
        if (!simulations)
            return built_at_once(std::move(simulations).error(), "simulation")
                .context("building Monte Carlo simulations");
        insert_in_order(constructed_elements_.simulations, std::move(*simulations), simulation_configurations_);
    }

    // Seeding waits until the store is complete, so a call that failed in an earlier stage never
    // reaches it and leaves the cache empty.
    MarketCache::seed(cache_, constructed_elements_, std::move(bootstrapped));
    return {};
}

// ---- request resolution --------------------------------------------------------------------------------

Result<MarketData> PricingContext::resolve_request(const MarketDataRequest& request,
                                                   const ConstructedElementStore& elements,
                                                   const quotes::quoteselector::QuoteSelector& selector) const {
    MarketData answer;
    if (request.constructed_elements) {
        for (const auto& r : *request.constructed_elements) {
            const MarketIndex& index = r.market_index;
            // Copies one element into the answer. A null what marks the element as optional: its
            // absence is then success and the answer lacks the entry. Asking twice for the same
            // index leaves a single entry.
            auto copy = [&](const auto& from, auto& into, const char* what) -> Status {
                auto it = from.find(index);
                if (it == from.end()) {
                    if (what == nullptr) return {};
                    return MVError::not_found(format("{} not found for index {}", what, index.to_string()));
                }
                into.insert_or_assign(index, it->second);
                return {};
            };
            using K = ConstructedElementRequest::Kind;
            auto& out = answer.elements;
            switch (r.kind) {
                case K::DiscountCurve: MV_CHECK(copy(elements.discount_curves, out.discount_curves, "Discount curve")); break;
                case K::DividendCurve: MV_CHECK(copy(elements.dividend_curves, out.dividend_curves, "Dividend curve")); break;
                // The null name makes a missing dividend curve acceptable, while the kind above
                // fails the request.
                case K::OptionalDividendCurve: MV_CHECK(copy(elements.dividend_curves, out.dividend_curves, nullptr)); break;
                case K::CreditCurve: MV_CHECK(copy(elements.credit_curves, out.credit_curves, "Credit curve")); break;
                case K::VolatilitySurface:
                    MV_CHECK(copy(elements.volatility_surfaces, out.volatility_surfaces, "Volatility surface"));
                    break;
                case K::VolatilityCube:
                    MV_CHECK(copy(elements.volatility_cubes, out.volatility_cubes, "Volatility cube"));
                    break;
                case K::Simulation: MV_CHECK(copy(elements.simulations, out.simulations, "Simulation")); break;
            }
        }
    }

    if (request.fixings) {
        for (const auto& r : *request.fixings) {
            auto value = fixing_store_.fixing(r.market_index, r.date);
            if (!value) {
                // An optional fixing is left out of the answer without a trace, so
                // PricerState::get_fixing() on that answer reports it as not found.
                if (r.optional) continue;
                return std::move(value).error().context(
                    format("the context's fixings hold no {} fixing for {}; {} stores it", r.market_index, r.date,
                           quotes::fixingstore::add_call_text(r.market_index, r.date)));
            }
            // The index operator creates the inner map at an index's first fixing; a repeated date
            // is simply overwritten.
            answer.fixings[r.market_index].insert_or_assign(r.date, *value);
        }
    }

    // Set even when no FX was asked for, so a pricer holding this answer finds an empty store
    // rather than none.
    answer.fx = quotes::fxstore::FxStore();
    if (request.fx) {
        bool needs_store = false;
        for (const auto& r : *request.fx) {
            if (r.quote) {
                // The rate is looked up only to make a missing pair fail here, with an error
                // naming both currencies, instead of later during pricing. The value itself is not
                // used.
                if (auto rate = fx_store_.get_fx_rate(r.base, *r.quote); !rate)
                    return rates::bootstrapping::bootstraputils::missing_fx_rate(std::move(rate).error(), r.base,
                                                                                  *r.quote);
                needs_store = true;
            } else if (r.base != base_currency_) {
                // Without a quote currency only a base other than the context's needs rates: with
                // USD as base currency, a request for USD alone leaves the store empty, one for
                // EUR alone fills it.
                needs_store = true;
            }
        }
        // Rebuilt from its records, so every rate is a new input of this thread's tape.
        if (needs_store) {
            // Takes the whole store, not just the requested pairs.
            MV_TRY(auto copy, quotes::fxstore::FxStore::from_records(fx_store_.records()));
            answer.fx = std::move(copy);
        }
    }

    if (request.pricer_configurations) {
        for (InstrumentType type : *request.pricer_configurations) {
            auto c = pricer_configuration(type);
            // One type without a configuration fails the whole request; there is no fallback to a
            // default.
            if (!c)
                return MVError::not_found(format("Pricer configuration not found for instrument type {}",
                                                 pricerconfiguration::name(type)));
            answer.pricer_configurations.insert_or_assign(type, std::move(*c));
        }
    }

    if (request.calibration) {
        // The calibration store holds only the selected quotes but keeps the context's reference
        // date.
        quotes::quotestore::QuoteStore quotes(quote_store_.reference_date());
        // Reads the elements already copied into the answer, so this step must stay after the
        // element section, and a calibration can only draw on elements the same request asked for.
        MV_TRY(auto ids, request.calibration->resolve_instrument_ids(answer.elements));
        for (const auto& id : ids) {
            auto q = selector.select(id);
            // A single missing quote fails the request, so a calibration never runs on part of its
            // instruments.
            if (!q) return MVError::not_found(format("Calibration quote not found: {}", id));
            quotes.add_quote(std::move(*q));
        }
        answer.quotes = std::move(quotes);
    }

    // These three are filled in whatever was requested, so the pricer works under the context's
    // own currency, quote level and fixing policy.
    answer.base_currency = base_currency_;
    answer.quote_level = quote_level_;
    answer.anchor_fixings = anchor_fixings;
    return answer;
}

}  // namespace marivel::core::pricingcontext
