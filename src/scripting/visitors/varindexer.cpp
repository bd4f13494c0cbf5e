/*
 * Gives every variable a slot and turns each market quantity a script reads into a numbered
 * request. visit_events opens one request entry per event and then walks that event's tree, so the
 * last entry belongs to the event in hand and the indices stored in nodes count within it. Slots,
 * by contrast, are shared by all events through one map of names. Nodes that already carry an
 * index keep it and add no request. Dates that lie before the reference date or the event's own
 * date are refused before a discount factor is requested for them.
 */
#include "scripting/visitors/varindexer.hpp"

#include "utils/cancellation.hpp"
#include "utils/format.hpp"
#include "utils/stackroom.hpp"

namespace marivel::scripting::visitors::varindexer {

namespace nd = nodes::node;
using nd::Node;
using nd::NodeKind;

namespace {
MVError no_requests() { return MVError::not_found("No market requests found"); }
MVError no_event_date() { return MVError::value_not_set("Event date is not set"); }

// A date before the reference date has no time to discount over: the curve's own words stay innermost.
[[gnu::cold]] MVError before_reference(const std::string& what, Date reference, const char* fix) {
    // Here `fix` is still a pattern, whose {} takes the reference date; before_event gets its
    // advice as finished text.
    return MVError::invalid_value("Time must be non-negative")
        .context(format("{}, before the reference date {}: discount factors run from the reference date on; {}", what,
                        reference, format(fix, reference)));
}
MVError no_local_index() { return MVError::value_not_set("Local market index is not set"); }

// A path's state belongs to its event's date: what was known before it is no longer a discount factor on that
// path, and a payment decided after its day is no payment. Refused as a rate over a period already started is.
[[gnu::cold]] MVError before_event(const std::string& what, Date event, const std::string& fix) {
    return MVError::invalid_value(format("{}, before its event's date {}: {}", what, event, fix));
}
}  // namespace

// With this default in place, the refusal for a missing local index is met only once a caller has
// cleared it.
VarIndexer::VarIndexer() : local_market_index(MarketIndex::other("local")) {}

Status VarIndexer::visit_events(nodes::event::EventStream& events) {
    for (auto& e : events.events) {
        MV_CHECK(utils::cancellation::checkpoint());
        // Both the date and the new entry must be set before the walk: undated spots and payments
        // fall back on event_date, and every request goes to requests.back().
        event_date = e.date;
        requests.emplace_back();
        if (auto s = visit(e.node); !s) return std::move(s).error().context(format("indexing script event dated {}", e.date));
    }
    return {};
}

std::size_t VarIndexer::slot_for(const std::string& name, std::optional<std::size_t>& slot) {
    // A slot already in the node wins over the map and is recorded there, so later uses of the
    // name follow it.
    if (slot) {
        variables.insert_or_assign(name, *slot);
        return *slot;
    }
    if (auto it = variables.find(name); it != variables.end()) {
        slot = it->second;
        return it->second;
    }
    // The size is read before the insertion, so numbering starts at 0: in an empty map the names
    // x, y, x get 0, 1, 0.
    const std::size_t next = variables.size();
    variables.emplace(name, next);
    slot = next;
    return next;
}

// The walk's own frames (visit, visit_node, visit_list) are one of every level of a nested tree: they hand a
// child's failure back as it is, and the requests' making and every error built are out of line.
Status VarIndexer::visit_list(nd::NodeList& list) {
    for (auto& c : list) {
        if (utils::cancellation::stop_requested()) return stopped();  // an event may hold a million statements
        if (Status s = visit(c); !s) return s;
    }
    return {};
}

Status VarIndexer::visit(Node& node) {
    // Each level is a few native frames: a tree deeper than the stack left is refused, whatever the parser let by
    // on another thread or with more room.
    if (!utils::stackroom::room()) [[unlikely]] return too_deep();
    ++level_;
    Status s = visit_node(node);
    --level_;
    return s;
}

Status VarIndexer::too_deep() const {
    return MVError::invalid_value(utils::stackroom::refusal("indexing a script", level_));
}

Status VarIndexer::stopped() { return utils::cancellation::cancelled(); }

Status VarIndexer::visit_node(Node& node) {
    switch (node.kind()) {
        case NodeKind::Constant:
        case NodeKind::String:
        case NodeKind::True:
        case NodeKind::False: return {};
        case NodeKind::Variable: {
            auto& v = node.get_if<nd::Variable>()->data;
            // Children come before the variable itself, so names first met among them take the
            // lower slots.
            if (Status s = visit_list(v.children); !s) return s;
            slot_for(v.name, v.slot);
            return {};
        }
        case NodeKind::Index: {
            auto* ix = node.get_if<nd::Index>();
            if (Status s = visit_list(ix->children); !s) return s;
            return visit(*ix->index);
        }
        // The whole list is walked, condition included, because a condition can read variables and
        // market data as well.
        case NodeKind::If: return visit_list(node.get_if<nd::If>()->children);
        case NodeKind::For: {
            auto* f = node.get_if<nd::For>();
            // The range comes before the loop variable and the body last. With nothing indexed
            // yet, a range naming x gives x slot 0 and the loop variable slot 1. The loop variable
            // shares the map, so a variable of the same name elsewhere has the same slot.
            if (Status s = visit(*f->range); !s) return s;
            slot_for(f->name, f->slot);
            return visit_list(f->children);
        }
        case NodeKind::Spot:
        case NodeKind::Df:
        case NodeKind::RateIndex: return request_market_data(node);
        case NodeKind::Pays: {
            if (Status s = visit_list(node.get_if<nd::Pays>()->children); !s) return s;
            return request_payment(*node.get_if<nd::Pays>());
        }
        default:
            if (nd::is_long_chain(node)) return visit_chain(node);
            return visit_list(node.children_mut());
    }
}

// A long sum or condition: its operands in the recursion's order, in a loop.
Status VarIndexer::visit_chain(Node& node) {
    std::vector<Node*> links;
    nd::collect_chain(node, links);
    if (Status s = visit(links.back()->children_mut()[0]); !s) return s;
    // Going from the last link up keeps slots in reading order: x + y + z gets 0, 1, 2, where
    // starting at the top would number z before y. The operands do not pass through visit_list, so
    // the stop request is tested here.
    for (std::size_t i = links.size(); i-- > 0;) {
        if (utils::cancellation::stop_requested()) return stopped();
        if (Status s = visit(links[i]->children_mut()[1]); !s) return s;
    }
    return {};
}

Status VarIndexer::request_market_data(Node& node) {
    switch (node.kind()) {
        case NodeKind::Spot: {
            auto* s = node.get_if<nd::Spot>();
            // An index already present means the request was made before; asking again would add a
            // duplicate and change the number.
            if (s->request_index) return {};
            if (!event_date) return no_event_date();
            const Date date = s->date.value_or(*event_date);
            if (requests.empty()) return no_requests();
            auto& r = requests.back();
            if (const auto* pair = std::get_if<nd::CurrencyPair>(&s->target)) {
                // The pair goes in second currency first, matching request_payment, which puts the
                // local currency ahead of the payment's own.
                r.fx_requests.push_back(request::FxRequest{date, pair->second, pair->first});
                s->request_index = r.fx_requests.size() - 1;
            } else {
                s->request_index = r.push_spot({MarketIndex::equity(std::get<std::string>(s->target)), date});
            }
            return {};
        }
        case NodeKind::Df: {
            auto* d = node.get_if<nd::Df>();
            if (d->request_index) return {};
            if (requests.empty()) return no_requests();
            MarketIndex curve;
            if (d->curve) {
                curve = MarketIndex::from_str(*d->curve);
            } else {
                if (!local_market_index) return no_local_index();
                curve = *local_market_index;
            }
            // The reference date is tested first, so a date before both is reported against it.
            // Equality passes both tests: with the reference on day 0 and the event on day 60, a
            // Df to day 30 fails only the second test and one to day 60 is accepted. A bound that
            // is not set is not tested.
            if (reference_date && d->date < *reference_date)
                return before_reference(format("Df(\"{}\") reads a discount factor to {}", d->date, d->date),
                                        *reference_date, "give Df a date on or after {}");
            if (event_date && d->date < *event_date)
                return before_event(format("Df(\"{}\") reads a discount factor to {}", d->date, d->date), *event_date,
                                    format("a path's discount factors run from its event's date on; give Df a date "
                                           "on or after {}, or read it in an event dated on or before {}",
                                           *event_date, d->date));
            d->request_index = requests.back().push_df({std::move(curve), d->date});
            return {};
        }
        default: {
            auto* ri = node.get_if<nd::RateIndex>();
            if (ri->request_index) return {};
            if (requests.empty()) return no_requests();
            ri->request_index =
                requests.back().push_fwd({MarketIndex::from_str(ri->name), ri->start, ri->start, ri->end});
            return {};
        }
    }
}

Status VarIndexer::request_payment(nd::Pays& pays) {
    auto* p = &pays;
    if (requests.empty()) return no_requests();
    auto& r = requests.back();
    r.has_payments = true;
    // Worked out only when a request has to be made, so a missing event date matters only to a
    // payment that names no date and still lacks an index.
    auto payment_date = [&]() -> Result<Date> {
        if (p->date) return *p->date;
        if (!event_date) return no_event_date();
        return *event_date;
    };
    // The two indices are guarded separately, so a payment that has its discount factor can still
    // gain its currency request.
    if (!p->discount_index) {
        MV_TRY(Date date, payment_date());
        if (reference_date && date < *reference_date)
            return before_reference(format("`pays ... on \"{}\"` pays on {}", date, date), *reference_date,
                                    "pay on or after {} (a payment already made is no part of the value)");
        if (event_date && date < *event_date)
            return before_event(format("`pays ... on \"{}\"` pays on {}", date, date), *event_date,
                                format("a payment is decided on or before the day it is made; pay on or after "
                                       "{}, or make the payment in an event dated on or before {}",
                                       *event_date, date));
        if (!local_market_index) return no_local_index();
        // The local curve is used whatever currency is paid; a foreign amount gets its exchange
        // rate from the request below.
        p->discount_index = r.push_df({*local_market_index, date});
    }
    if (p->currency && !p->fx_index) {
        if (!local_currency) return MVError::value_not_set("Local currency is not set");
        MV_TRY(Date date, payment_date());
        // The exchange rate is asked for the payment's day, the same date the discount factor runs
        // to, not for the event's day when the two differ.
        r.fx_requests.push_back(request::FxRequest{date, *local_currency, *p->currency});
        p->fx_index = r.fx_requests.size() - 1;
    }
    return {};
}

}  // namespace marivel::scripting::visitors::varindexer
