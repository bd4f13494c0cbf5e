/*
 * Turns dated code texts into parsed events one at a time, so a caller gets either the complete
 * stream or one error.
 */
#include "scripting/nodes/event.hpp"

#include "utils/backgroundrelease.hpp"
#include "utils/format.hpp"

namespace marivel::scripting::nodes::event {

Result<Event> Event::try_from(const CodedEvent& coded) {
    auto tree = Node::try_from(coded.code);
    if (!tree) return std::move(tree).error().context(format("parsing script event dated {}", coded.date));
    return Event{std::move(*tree), coded.date};
}

Result<EventStream> EventStream::try_from(std::vector<CodedEvent> coded) {
    EventStream stream;
    stream.events.reserve(coded.size());
    for (const auto& c : coded) {
        // The stop is polled before each parse, so cancellation leaves through the same error path
        // as a script that fails.
        auto e = utils::cancellation::stop_requested() ? Result<Event>(utils::cancellation::cancelled())
                                                       : Event::try_from(c);
        if (!e) {
            // What a stop leaves (a million events parsed, their texts) is freed elsewhere.
            utils::cancellation::release_after_stop(stream.events);
            // The list was taken by value, so this call may give it away; c refers into it and
            // must not be used afterwards.
            utils::cancellation::release_after_stop(coded);
            return std::move(e).error();
        }
        stream.events.push_back(std::move(*e));
    }
    return stream;
}

}  // namespace marivel::scripting::nodes::event
