#pragma once
// A payoff script as a product: dated events holding script code, the currency, an optional discount index
// and result variable, and the models assigned per market index. The record read from and written to its
// dict form; valuation prepares its event stream.
#include <optional>
#include <string>
#include <vector>

#include "core/pricerconfiguration.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "scripting/nodes/event.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/serialization.hpp"

namespace marivel::scripting::scriptedproduct {

using core::pricerconfiguration::PricingModelConfiguration;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using time::date::Date;

struct ScriptEvent {
    Date date;
    std::string code;

    friend bool operator==(const ScriptEvent&, const ScriptEvent&) = default;

    template <class V>
    static void describe(V& v) {
        v.record("ScriptEvent");
        v.deny_unknown_fields();
        v.field("date", &ScriptEvent::date, {.aliases = {"event_date"}});
        v.field("code", &ScriptEvent::code, {.aliases = {"script"}});
    }
};

struct ScriptedProduct {
    std::string name = "script";
    std::vector<ScriptEvent> events;
    Currency currency;
    std::optional<MarketIndex> discount_index;
    std::optional<std::string> result_variable;
    std::vector<PricingModelConfiguration> models;

    friend bool operator==(const ScriptedProduct&, const ScriptedProduct&) = default;

    // The events in list order as parsed script (dates neither sorted nor checked); an empty list is
    // refused with "a script must contain at least one event".
    Result<nodes::event::EventStream> event_stream() const;

    // The first market index that two model entries share, in list order.
    std::optional<MarketIndex> repeated_model_index() const;

    template <class V>
    static void describe(V& v) {
        v.record("ScriptedProduct");
        v.deny_unknown_fields();
        v.field("name", &ScriptedProduct::name, {.defaulted = true, .aliases = {"identifier"}});
        v.field("events", &ScriptedProduct::events);
        v.field("currency", &ScriptedProduct::currency);
        v.field("discount_index", &ScriptedProduct::discount_index);
        v.field("result_variable", &ScriptedProduct::result_variable);
        v.field("models", &ScriptedProduct::models, {.defaulted = true});
    }
};

}  // namespace marivel::scripting::scriptedproduct
