/*
 * Turns the product's event list into parsed script and finds a market index that two model
 * entries share, leaving the product itself unchanged.
 */
#include "scripting/scriptedproduct.hpp"

namespace marivel::scripting::scriptedproduct {

Result<nodes::event::EventStream> ScriptedProduct::event_stream() const {
    if (events.empty()) return MVError::invalid_value("a script must contain at least one event");
    std::vector<nodes::event::CodedEvent> coded;
    coded.reserve(events.size());
    for (const auto& e : events) coded.push_back({e.code, e.date});
    return nodes::event::EventStream::try_from(std::move(coded));
}

std::optional<MarketIndex> ScriptedProduct::repeated_model_index() const {
    // For indices A, B, B, A the first match comes at i = 2, so B is returned.
    for (std::size_t i = 1; i < models.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (models[j].market_index == models[i].market_index) return models[i].market_index;
    return std::nullopt;
}

}  // namespace marivel::scripting::scriptedproduct
