#include "scripting/nodes/event.hpp"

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
        MV_TRY(auto e, Event::try_from(c));
        stream.events.push_back(std::move(e));
    }
    return stream;
}

}  // namespace marivel::scripting::nodes::event
