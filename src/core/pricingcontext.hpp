#pragma once
// The engine pricing context: every market input and policy of a valuation, the elements constructed from
// them, and the answers to market-data requests. A plain value owned by its holder; it never starts or stops
// the tape. Every `with_` builder throws away what was constructed from the earlier inputs.
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/collateral.hpp"
#include "core/marketdatahandling/constructedelementstore.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "core/marketdatahandling/marketview.hpp"
#include "core/pricerconfiguration.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "models/modelconfiguration.hpp"
#include "quotes/fixingstore.hpp"
#include "quotes/fxstore.hpp"
#include "quotes/quote.hpp"
#include "quotes/quoteselector.hpp"
#include "quotes/quotestore.hpp"
#include "rates/bootstrapping/creditcurveconfiguration.hpp"
#include "rates/bootstrapping/curveconfiguration.hpp"
#include "time/date.hpp"
#include "time/datetime.hpp"
#include "utils/errors.hpp"
#include "volatility/volatilitycubeconfiguration.hpp"
#include "volatility/volatilitysurfaceconfiguration.hpp"

namespace marivel::core::pricingcontext {

using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using marketdatahandling::constructedelementstore::ConstructedElementStore;
using marketdatahandling::marketdata::MarketData;
using marketdatahandling::marketdata::MarketDataRequest;
using marketdatahandling::marketview::MarketCache;
using models::modelconfiguration::SimulationConfiguration;
using pricerconfiguration::InstrumentType;
using pricerconfiguration::PricerConfiguration;
using rates::bootstrapping::creditcurveconfiguration::CreditCurveConfiguration;
using rates::bootstrapping::curveconfiguration::CurveConfiguration;
using volatility::volatilitycubeconfiguration::VolatilityCubeConfiguration;
using volatility::volatilitysurfaceconfiguration::VolatilitySurfaceConfiguration;

class PricingContext {
public:
    // Empty stores (quotes dated 1970-01-01), mid quotes, USD collateral at SOFR, anchored fixings.
    PricingContext() = default;
    static PricingContext new_() { return {}; }

    PricingContext with_quote_store(quotes::quotestore::QuoteStore v) &&;
    PricingContext with_quote_level(quotes::quote::Level v) &&;
    PricingContext with_fx_store(quotes::fxstore::FxStore v) &&;
    PricingContext with_fixing_store(quotes::fixingstore::FixingStore v) &&;
    PricingContext with_curve_configurations(std::vector<CurveConfiguration> v) &&;
    PricingContext with_credit_curve_configurations(std::vector<CreditCurveConfiguration> v) &&;
    PricingContext with_volatility_surface_configurations(std::vector<VolatilitySurfaceConfiguration> v) &&;
    PricingContext with_volatility_cube_configurations(std::vector<VolatilityCubeConfiguration> v) &&;
    PricingContext with_simulation_configurations(std::vector<SimulationConfiguration> v) &&;
    PricingContext with_pricer_configurations(std::vector<PricerConfiguration> v) &&;
    PricingContext with_csa_policy(const collateral::SingleCurveCSADiscountPolicy& policy) &&;
    PricingContext with_base_currency(Currency v) &&;
    PricingContext with_base_index(MarketIndex v) &&;
    // Ready-made elements: kept as the supplied store, and the working store starts from them.
    PricingContext with_constructed_elements(ConstructedElementStore v) &&;

    // Each pricer configuration's own checks, then duplicates: one pricer configuration per instrument type,
    // one configuration per index within each kind of element.
    Status validate() const;
    // Validates, then constructs every configured element into the working store (discount curves, credit
    // curves, surfaces, cubes, simulations) and seeds the cache. A second call rebuilds from the supplied
    // elements; the holder makes repeated calls no-ops.
    Status initialize();
    // Answers a request from the given elements (never from the working store); the selector serves the
    // calibration quotes.
    Result<MarketData> resolve_request(const MarketDataRequest& request, const ConstructedElementStore& elements,
                                       const quotes::quoteselector::QuoteSelector& selector) const;

    // The first configuration of the type, in list order.
    std::optional<PricerConfiguration> pricer_configuration(InstrumentType instrument_type) const;
    collateral::SingleCurveCSADiscountPolicy csa_policy() const { return {base_index_, base_currency_}; }
    // False while the CSA is the default one (no policy, base currency or base index given): an error can then
    // say that a book in another currency may have forgotten its own.
    bool csa_chosen() const { return csa_chosen_; }
    // Clears the snapshot timestamp and empties the shared cache in place before handing out the working store.
    ConstructedElementStore& constructed_elements_mut();

    const quotes::quotestore::QuoteStore& quote_store() const { return quote_store_; }
    quotes::quote::Level quote_level() const { return quote_level_; }
    const quotes::fxstore::FxStore& fx_store() const { return fx_store_; }
    const quotes::fixingstore::FixingStore& fixing_store() const { return fixing_store_; }
    const std::vector<CurveConfiguration>& curve_configurations() const { return curve_configurations_; }
    const std::vector<CreditCurveConfiguration>& credit_curve_configurations() const {
        return credit_curve_configurations_;
    }
    const std::vector<VolatilitySurfaceConfiguration>& volatility_surface_configurations() const {
        return volatility_surface_configurations_;
    }
    const std::vector<VolatilityCubeConfiguration>& volatility_cube_configurations() const {
        return volatility_cube_configurations_;
    }
    const std::vector<SimulationConfiguration>& simulation_configurations() const { return simulation_configurations_; }
    const std::vector<PricerConfiguration>& pricer_configurations() const { return pricer_configurations_; }
    Currency base_currency() const { return base_currency_; }
    const MarketIndex& base_index() const { return base_index_; }
    const std::optional<time::datetime::DateTime>& snapshot_timestamp() const { return snapshot_timestamp_; }
    const ConstructedElementStore& constructed_elements() const { return constructed_elements_; }
    const ConstructedElementStore& supplied_elements() const { return supplied_elements_; }
    const MarketCache& cache() const { return cache_; }
    // Set when the context is rebuilt from a market snapshot (after its builders); every builder clears it.
    void set_snapshot_timestamp(time::datetime::DateTime v) { snapshot_timestamp_ = v; }
    // The evaluation date: the quote store's reference date.
    time::date::Date evaluation_date() const { return quote_store_.reference_date(); }

    // The fixing policy: true uses stored fixings before the evaluation date; assigned by the holder.
    bool anchor_fixings = true;

private:
    // What every builder does first: a new cache, no snapshot, and (unless keep_elements) the working store
    // back to the supplied one.
    void reset(bool keep_elements = false);
    // Every configured discount curve with its bootstrap record.
    Result<std::pair<std::unordered_map<MarketIndex, elements::curveelement::DiscountCurveElement>,
                     std::unordered_map<MarketIndex, rates::bootstrapping::bootstrappedcurve::BootstrappedCurve>>>
    bootstrap_discount_curves() const;

    quotes::quotestore::QuoteStore quote_store_{time::date::Date::ymd(1970, 1, 1)};
    quotes::quote::Level quote_level_ = quotes::quote::Level::Mid;
    quotes::fxstore::FxStore fx_store_;
    quotes::fixingstore::FixingStore fixing_store_;
    std::vector<CurveConfiguration> curve_configurations_;
    std::vector<CreditCurveConfiguration> credit_curve_configurations_;
    std::vector<VolatilitySurfaceConfiguration> volatility_surface_configurations_;
    std::vector<VolatilityCubeConfiguration> volatility_cube_configurations_;
    std::vector<SimulationConfiguration> simulation_configurations_;
    std::vector<PricerConfiguration> pricer_configurations_;
    Currency base_currency_ = Currency::USD;
    MarketIndex base_index_ = MarketIndex::SOFR;
    bool csa_chosen_ = false;
    std::optional<time::datetime::DateTime> snapshot_timestamp_;
    ConstructedElementStore constructed_elements_;
    ConstructedElementStore supplied_elements_;
    MarketCache cache_;
};

}  // namespace marivel::core::pricingcontext
