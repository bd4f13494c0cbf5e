#pragma once
// The construction inputs of a pricing context frozen at one UTC instant: quotes, FX rates, the
// configurations of curves, credit curves, surfaces, cubes, simulations and pricers, and the CSA pair. It
// holds inputs only; a context rebuilt from it constructs every market element again.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pricerconfiguration.hpp"
#include "core/pricingcontext.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "models/modelconfiguration.hpp"
#include "quotes/fixingstore.hpp"
#include "quotes/fxstore.hpp"
#include "quotes/quote.hpp"
#include "quotes/quotestore.hpp"
#include "rates/bootstrapping/creditcurveconfiguration.hpp"
#include "rates/bootstrapping/curveconfiguration.hpp"
#include "time/date.hpp"
#include "time/datetime.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/codecfwd.hpp"
#include "utils/serialization/serialization.hpp"
#include "volatility/volatilitycubeconfiguration.hpp"
#include "volatility/volatilitysurfaceconfiguration.hpp"

namespace marivel::core::marketsnapshot {

using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using time::datetime::DateTime;

struct MarketSnapshot {
    DateTime timestamp;
    quotes::quotestore::QuoteStore quotes;
    std::vector<quotes::fxstore::FxRateRecord> fx;  // one record per stored ordered pair, in the store's order
    std::vector<rates::bootstrapping::curveconfiguration::CurveConfiguration> curves;
    std::vector<rates::bootstrapping::creditcurveconfiguration::CreditCurveConfiguration> credit_curves;
    std::vector<volatility::volatilitysurfaceconfiguration::VolatilitySurfaceConfiguration> volatility_surfaces;
    std::vector<volatility::volatilitycubeconfiguration::VolatilityCubeConfiguration> volatility_cubes;
    std::vector<models::modelconfiguration::SimulationConfiguration> simulations;
    std::vector<pricerconfiguration::PricerConfiguration> pricers;
    Currency base_currency;
    MarketIndex base_index;

    // The base inputs of a context at `timestamp`: its quote store whole (no scenario shock applied), its FX
    // rates as records, its six configuration lists and its CSA pair. Elements the context constructed itself
    // are not looked at; supplied ready-made elements are refused ("Snapshots require construction
    // configurations instead of supplied runtime market objects"), as a snapshot could not rebuild them.
    static Result<MarketSnapshot> from_context(const DateTime& timestamp, const pricingcontext::PricingContext& context);

    // A new context from these inputs at the given quote level, sharing `fixings`; not validated and not
    // initialised, with this snapshot's timestamp as its snapshot timestamp. Its only failure is an FX
    // record the FX store refuses (a rate that is not finite and positive, possible in a dict-read snapshot).
    Result<pricingcontext::PricingContext> pricing_context(quotes::fixingstore::FixingStore fixings,
                                                           quotes::quote::Level level) const;

    // Copies are deep already (every field is a value); named for callers that want to say so.
    MarketSnapshot clone() const { return *this; }

    // The business date of this market: the quote store's reference date.
    time::date::Date reference_date() const { return quotes.reference_date(); }
    quotes::quotestore::QuoteStore quote_store() const { return quotes; }

    // The dict form in declared field order (non-finite numbers null), and as indented JSON text.
    Result<nlohmann::ordered_json> to_dict_value() const;
    Result<std::string> to_indented_text() const;
    // Reads the dict form; a failure is a deserialization error naming the field path.
    static Result<MarketSnapshot> from_dict_value(const nlohmann::json& value);

    // Timestamp, quotes, base currency and base index are required; the lists default to empty; keys other
    // than these eleven are ignored.
    template <class V>
    static void describe(V& v) {
        using S = MarketSnapshot;
        v.record("MarketSnapshot");
        v.field("timestamp", &S::timestamp);
        v.field("quotes", &S::quotes);
        v.field("fx", &S::fx, {.defaulted = true});
        v.field("curves", &S::curves, {.defaulted = true});
        v.field("credit_curves", &S::credit_curves, {.defaulted = true});
        v.field("volatility_surfaces", &S::volatility_surfaces, {.defaulted = true});
        v.field("volatility_cubes", &S::volatility_cubes, {.defaulted = true});
        v.field("simulations", &S::simulations, {.defaulted = true});
        v.field("pricers", &S::pricers, {.defaulted = true});
        v.field("base_currency", &S::base_currency);
        v.field("base_index", &S::base_index);
    }
};

// A read failure of the JSON road as the engine reports it: "invalid {label}: {message} at {path}".
MVError read_error(std::string_view label, const utils::serialization::ReadError& e);

}  // namespace marivel::core::marketsnapshot

// Dict-form codec, compiled once in marketsnapshot.cpp.
MV_SERIAL_EXTERN(marivel::core::marketsnapshot::MarketSnapshot);
