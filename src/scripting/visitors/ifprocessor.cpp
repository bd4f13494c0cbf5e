/*
 * Keeps a stack of slot sets, one for each if being walked, and drops the slot of every variable
 * it meets into the top one. An assignment offers only its left side, so variables that are merely
 * read on the right stay out. When an if closes, its set is written into the node and merged into
 * the set of the if around it. Slots are read here and not handed out, so they must be in place
 * before this walk.
 */
#include "scripting/visitors/ifprocessor.hpp"

#include <algorithm>

#include "utils/stackroom.hpp"

namespace marivel::scripting::visitors::ifprocessor {

namespace nd = nodes::node;
using nd::Node;
using nd::NodeKind;

// The walk's frames are one of every level of a nested tree: a child's failure (only a lack of stack) is handed
// back as it is, and the refusal and the if's own bookkeeping are out of line.
Status IfProcessor::visit(Node& node) {
    if (!utils::stackroom::room()) [[unlikely]] return too_deep();
    ++level_;
    Status s = visit_node(node);
    --level_;
    return s;
}

Status IfProcessor::too_deep() const {
    return MVError::invalid_value(utils::stackroom::refusal("preparing the if blocks of a script", level_));
}

Status IfProcessor::visit_list(nd::NodeList& list, std::size_t from) {
    for (std::size_t i = from; i < list.size(); ++i)
        if (Status s = visit(list[i]); !s) return s;
    return {};
}

Status IfProcessor::visit_node(Node& node) {
    switch (node.kind()) {
        case NodeKind::Variable: {
            const auto& v = node.get_if<nd::Variable>()->data;
            // A variable without a slot is passed over, and one met twice is held once.
            if (depth > 0 && v.slot) assigned_sets.back().insert(*v.slot);
            return {};
        }
        case NodeKind::Constant:
        case NodeKind::String:
        case NodeKind::Spot:
        case NodeKind::Df:
        case NodeKind::RateIndex:
        case NodeKind::Pays:
        case NodeKind::True:
        case NodeKind::False: return {};
        case NodeKind::Assign: {
            auto& children = node.children_mut();
            if (depth > 0 && !children.empty()) return visit(children.front());
            return {};
        }
        case NodeKind::Index: {
            auto* ix = node.get_if<nd::Index>();
            if (Status s = visit_list(ix->children, 0); !s) return s;
            return visit(*ix->index);
        }
        case NodeKind::For: {
            auto* f = node.get_if<nd::For>();
            if (Status s = visit(*f->range); !s) return s;
            return visit_list(f->children, 0);
        }
        case NodeKind::If: {
            auto* branch = node.get_if<nd::If>();
            const std::size_t before = depth;
            enter_if();
            // Child 0 is the condition, skipped because the variables it reads would otherwise
            // count as changed.
            Status s = visit_list(branch->children, 1);
            if (s) leave_if(*branch, before);
            return s;
        }
        default:
            if (nd::is_long_chain(node)) return visit_chain(node);
            return visit_list(node.children_mut(), 0);
    }
}

// A long sum or condition: its operands in a loop, not down the chain.
Status IfProcessor::visit_chain(Node& node) {
    std::vector<Node*> links;
    nd::collect_chain(node, links);
    if (Status s = visit(links.back()->children_mut()[0]); !s) return s;
    for (std::size_t i = links.size(); i-- > 0;)
        if (Status s = visit(links[i]->children_mut()[1]); !s) return s;
    return {};
}

void IfProcessor::enter_if() {
    ++depth;
    // Ifs side by side leave this at 1; only one inside another brings it to 2.
    max_depth = std::max(max_depth, depth);
    assigned_sets.emplace_back();
}

void IfProcessor::leave_if(nd::If& branch, std::size_t before) {
    std::set<std::size_t> slots = std::move(assigned_sets.back());
    assigned_sets.pop_back();
    // The set yields ascending slots without duplicates. A repeated slot would be blended twice:
    // with degree 0.5 and branch values 10 and 20, the first pass gives 15 and a second would give
    // 12.5.
    branch.assigned.assign(slots.begin(), slots.end());
    depth = before;
    // An inner if's changes are the outer one's too: inner slot 1 and outer slot 4 give the outer
    // if 1 and 4.
    if (before > 0) assigned_sets.back().insert(slots.begin(), slots.end());
}

}  // namespace marivel::scripting::visitors::ifprocessor
