#pragma once
// Monte Carlo valuation of a payoff script against a pricing context: one LGM rate model per index, taken
// from the context's pricer and simulation configurations and the script's own assignments, on the
// context's discount curves; the script runs over the paths of the resulting LGM market model.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/marketdatahandling/marketdata.hpp"
#include "core/pricerconfiguration.hpp"
#include "core/pricingcontext.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "models/lgm/lgmmarketmodel.hpp"
#include "models/modelconfiguration.hpp"
#include "quotes/quoteselector.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "rates/yieldtermstructure/modelclockcurve.hpp"
#include "scripting/scriptedproduct.hpp"
#include "scripting/runtime.hpp"
#include "utils/errors.hpp"

namespace marivel::scripting::scriptvaluation {

using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using models::modelconfiguration::ModelConfiguration;

using scriptedproduct::ScriptedProduct;

// The script's own discount index, else the context's base index when the script is in the base currency.
Result<MarketIndex> script_discount_index(const ScriptedProduct& script, const core::pricingcontext::PricingContext& context);

// One model per index, sorted by the index's text (stable): per pricer configuration the model it assigns to
// each configured curve's index, then each simulation's model (Brownian motions passed over in both), then
// the script's models whatever their kind; a later source replaces an earlier one for the same index.
std::vector<std::pair<MarketIndex, ModelConfiguration>> collect_models(
    const core::pricingcontext::PricingContext& context,
    const std::vector<core::pricerconfiguration::PricingModelConfiguration>& script_models);

// The simulated market of one valuation. The rate models borrow the curves, so both live together.
struct ScriptMarket {
    std::vector<std::unique_ptr<rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<ad::dual::Dual>>>
        curves;
    // Each curve read on the model's clock; the rate models borrow these views.
    std::vector<std::unique_ptr<rates::yieldtermstructure::modelclockcurve::ModelClockCurve<ad::dual::Dual>>> clocks;
    std::unique_ptr<models::lgm::lgmmarketmodel::LgmMarketModel> model;
};

// Asks the provider for every listed index's discount curve (and the surface or cube of each calibrated
// model) in one request and builds the LGM market model on the discount index's curve. Sigmas are new tape
// inputs while the thread's tape records.
Result<ScriptMarket> build_market(const core::pricingcontext::PricingContext& context,
                                  const core::marketdatahandling::marketdata::MarketDataProvider& provider,
                                  const quotes::quoteselector::QuoteSelector& quotes, Currency currency,
                                  const MarketIndex& discount_index,
                                  const std::vector<std::pair<MarketIndex, ModelConfiguration>>& models,
                                  std::size_t n_paths, std::uint64_t seed);

// The path averages of the script's variables; the whole road, from the discount index to the estimates.
Result<runtime::Means> evaluate(const core::pricingcontext::PricingContext& context,
                                const core::marketdatahandling::marketdata::MarketDataProvider& provider,
                                const quotes::quoteselector::QuoteSelector& quotes, const ScriptedProduct& script,
                                std::size_t n_paths, std::uint64_t seed);

}  // namespace marivel::scripting::scriptvaluation
