#pragma once
// The entries of a market-data request: fixings, exchange rates, constructed elements, and the discount and
// spot observations a simulated market answers on its dates.
#include <optional>

#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "time/date.hpp"

namespace marivel::core::marketdatahandling::marketdatarequests {

using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using time::date::Date;

// A historical fixing; an optional one that is missing leaves no entry in the answer instead of failing.
struct FixingRequest {
    MarketIndex market_index;
    Date date;
    bool optional = false;
    friend bool operator==(const FixingRequest&, const FixingRequest&) = default;
};

// The value of one unit of `base` in `quote` (the context's base currency when absent). `date` is set only for
// a simulated market; pricing contexts do not read it.
struct FxRequest {
    std::optional<Date> date;
    std::optional<Currency> quote;
    Currency base;
    friend bool operator==(const FxRequest&, const FxRequest&) = default;
};

// A discount factor of the index's curve up to `date`.
struct DiscountRequest {
    MarketIndex market_index;
    Date date;
    friend bool operator==(const DiscountRequest&, const DiscountRequest&) = default;
};

// The spot value of an FX or equity index at `date`.
struct SpotRequest {
    MarketIndex market_index;
    Date date;
    friend bool operator==(const SpotRequest&, const SpotRequest&) = default;
};

// A constructed element of one index; only OptionalDividendCurve may be missing.
struct ConstructedElementRequest {
    enum class Kind {
        DiscountCurve,
        DividendCurve,
        OptionalDividendCurve,
        CreditCurve,
        VolatilitySurface,
        VolatilityCube,
        Simulation,
    };
    Kind kind = Kind::DiscountCurve;
    MarketIndex market_index;
    // A curve asked for only to project its index's rates: a missing one is reported as a projection curve.
    bool projection = false;
    friend bool operator==(const ConstructedElementRequest&, const ConstructedElementRequest&) = default;
};

}  // namespace marivel::core::marketdatahandling::marketdatarequests
