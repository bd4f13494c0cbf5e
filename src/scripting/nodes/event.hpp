#pragma once
// A payoff script as dated events: the supplied form (date and code text) and the parsed form (date and tree).
#include <string>
#include <vector>

#include "scripting/nodes/node.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"

namespace marivel::scripting::nodes::event {

using node::Node;
using time::date::Date;

struct CodedEvent {
    std::string code;
    Date date;
};

struct Event {
    Node node;  // a Statements root
    Date date;

    // Parses the code; a failure names the event's date.
    static Result<Event> try_from(const CodedEvent& coded);
};

// The parsed events in the supplied order; neither sorted nor checked here.
struct EventStream {
    std::vector<Event> events;

    // Converts in list order and stops at the first failure.
    static Result<EventStream> try_from(std::vector<CodedEvent> coded);

    std::size_t size() const { return events.size(); }
    bool empty() const { return events.empty(); }
};

}  // namespace marivel::scripting::nodes::event
