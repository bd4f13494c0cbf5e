#include "scripting/visitors/ifprocessor.hpp"

#include <algorithm>

namespace marivel::scripting::visitors::ifprocessor {

namespace nd = nodes::node;
using nd::Node;
using nd::NodeKind;

Status IfProcessor::visit(Node& node) {
    switch (node.kind()) {
        case NodeKind::Variable: {
            const auto& v = node.get_if<nd::Variable>()->data;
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
            for (auto& c : ix->children) (void)visit(c);
            return visit(*ix->index);
        }
        case NodeKind::For: {
            auto* f = node.get_if<nd::For>();
            (void)visit(*f->range);
            for (auto& c : f->children) (void)visit(c);
            return {};
        }
        case NodeKind::If: {
            auto* branch = node.get_if<nd::If>();
            const std::size_t before = depth;
            ++depth;
            max_depth = std::max(max_depth, depth);
            assigned_sets.emplace_back();
            for (std::size_t i = 1; i < branch->children.size(); ++i) (void)visit(branch->children[i]);
            std::set<std::size_t> slots = std::move(assigned_sets.back());
            assigned_sets.pop_back();
            branch->assigned.assign(slots.begin(), slots.end());
            depth = before;
            if (before > 0) assigned_sets.back().insert(slots.begin(), slots.end());
            return {};
        }
        default:
            if (nd::is_long_chain(node)) {
                // A long sum or condition: its operands in a loop, not down the chain.
                std::vector<Node*> links;
                nd::collect_chain(node, links);
                (void)visit(links.back()->children_mut()[0]);
                for (std::size_t i = links.size(); i-- > 0;) (void)visit(links[i]->children_mut()[1]);
                return {};
            }
            for (auto& c : node.children_mut()) (void)visit(c);
            return {};
    }
}

}  // namespace marivel::scripting::visitors::ifprocessor
