#pragma once
// A market-data provider's answer: exactly what a requester asked for, with shared handles on the constructed
// elements.
#include <map>
#include <optional>
#include <unordered_map>

#include "core/marketdatahandling/constructedelementstore.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "quotes/fxstore.hpp"
#include "quotes/quote.hpp"
#include "quotes/quotestore.hpp"
#include "time/date.hpp"

namespace marivel::core::marketdatahandling::marketdata {

struct MarketData {
    // One shared handle on each requested element, under its index.
    constructedelementstore::ConstructedElementStore elements;
    // The requested fixings by index, in date order.
    std::unordered_map<indices::marketindex::MarketIndex, std::map<time::date::Date, double>> fixings;
    // The context's FX store when an FX request needs one, else an empty store.
    std::optional<quotes::fxstore::FxStore> fx;
    // The calibration instruments' quotes, present only when a calibration was requested.
    std::optional<quotes::quotestore::QuoteStore> quotes;
    currencies::currency::Currency base_currency;
    quotes::quote::Level quote_level = quotes::quote::Level::Mid;
    // The context's fixing policy: stored fixings serve observations before the evaluation date.
    bool anchor_fixings = true;
};

}  // namespace marivel::core::marketdatahandling::marketdata
