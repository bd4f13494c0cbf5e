/*
 * Walks a script tree in two modes. visit searches statements for ifs and leaves the comparisons
 * it passes alone, while transform_cond takes over on an if's condition and sets each two-sided
 * comparison there against zero. Inside a condition the operands are rewritten before the
 * comparison that holds them, and every change is made in place, so a parent's list needs no
 * update. Both modes share one level counter and test the stack before going a level down. The
 * fuzzy evaluator depends on the resulting shape, as it reads a comparison's first child as the
 * whole difference.
 */
#include "scripting/visitors/ifconditiontransform.hpp"

#include <utility>

#include "utils/stackroom.hpp"

namespace marivel::scripting::visitors::ifconditiontransform {

namespace nd = nodes::node;
using nd::Node;
using nd::NodeKind;
using nd::NodeList;

namespace {

// The literal 0 as the parser writes it.
Node zero() { return nd::Constant{{std::nullopt, "0", {}, 0.0}}; }

Node difference(Node a, Node b) {
    // The evaluator looks for exactly this shape, a Subtract with two children, to derive its
    // smoothing width from the size of both sides.
    NodeList operands;
    operands.reserve(2);
    operands.push_back(std::move(a));
    operands.push_back(std::move(b));
    return nd::make<NodeKind::Subtract>(std::move(operands));
}

// Callers pass only Equal, Superior or SuperiorOrEqual, so the default branch stands for the last
// of these.
Node compare_with_zero(NodeKind kind, Node diff) {
    NodeList children;
    children.reserve(2);
    children.push_back(std::move(diff));
    children.push_back(zero());
    switch (kind) {
        case NodeKind::Equal: return nd::make<NodeKind::Equal>(std::move(children));
        case NodeKind::Superior: return nd::make<NodeKind::Superior>(std::move(children));
        default: return nd::make<NodeKind::SuperiorOrEqual>(std::move(children));
    }
}

bool has_list(NodeKind k) {
    switch (k) {
        case NodeKind::Constant:
        case NodeKind::String:
        case NodeKind::Spot:
        case NodeKind::Df:
        case NodeKind::RateIndex:
        case NodeKind::True:
        case NodeKind::False: return false;
        default: return true;
    }
}

// `f` on every operand of the chain topped by `top`, in the order a recursive walk meets them, up to its first
// failure.
template <class F>
[[gnu::noinline]] Status for_chain_operands(Node& top, F f) {
    std::vector<Node*> links;
    // Links come topmost first, so the last one holds the leftmost operand: for `a and b and c`
    // they are the whole chain, then `a and b`, and f meets a, b, c. f may replace an operand in
    // place, because the operands it gets are not among the collected links.
    nd::collect_chain(top, links);
    if (Status s = f(links.back()->children_mut()[0]); !s) return s;
    for (std::size_t i = links.size(); i-- > 0;)
        if (Status s = f(links[i]->children_mut()[1]); !s) return s;
    return {};
}

[[gnu::noinline, gnu::cold]] Status too_deep(std::size_t level) {
    return MVError::invalid_value(utils::stackroom::refusal("preparing the conditions of a script", level));
}

NodeList& list_of(Node& n) {
    if (auto* branch = n.get_if<nd::If>()) return branch->children;
    return n.children_mut();
}

}  // namespace

Status IfConditionTransform::visit(Node& node) {
    if (!utils::stackroom::room()) [[unlikely]] return too_deep(level_);
    ++level_;
    Status s = visit_node(node);
    --level_;
    return s;
}

Status IfConditionTransform::visit_node(Node& node) {
    if (!has_list(node.kind())) return {};
    if (auto* branch = node.get_if<nd::If>()) {
        if (branch->children.empty()) return {};
        if (Status s = transform_cond(branch->children.front()); !s) return s;
        // The statements of both branches follow the condition in one list, so this loop reaches
        // ifs nested under the else as well.
        for (std::size_t i = 1; i < branch->children.size(); ++i)
            if (Status s = visit(branch->children[i]); !s) return s;
        return {};
    }
    if (nd::is_long_chain(node)) return for_chain_operands(node, [this](Node& operand) { return visit(operand); });
    for (auto& c : node.children_mut())
        if (Status s = visit(c); !s) return s;
    return {};
}

Status IfConditionTransform::transform_cond(Node& node) {
    if (!utils::stackroom::room()) [[unlikely]] return too_deep(level_);
    ++level_;
    Status s = transform_node(node);
    --level_;
    return s;
}

Status IfConditionTransform::transform_node(Node& node) {
    const NodeKind kind = node.kind();
    if (!has_list(kind)) return {};
    if (nd::is_long_chain(node)) {
        // A chain's links are no comparisons: only their operands change.
        return for_chain_operands(node, [this](Node& operand) { return transform_cond(operand); });
    }
    NodeList& children = list_of(node);
    // Operands go first because rewrite_comparison may replace the node itself, and `children`
    // would then refer to a list that is gone.
    for (auto& c : children)
        if (Status s = transform_cond(c); !s) return s;
    return rewrite_comparison(node);
}

// The comparison itself, once its operands are rewritten: out of line, as its nodes' making would add to every
// level's frame.
Status IfConditionTransform::rewrite_comparison(Node& node) {
    const NodeKind kind = node.kind();
    NodeList& children = list_of(node);
    switch (kind) {
        case NodeKind::Equal:
        case NodeKind::Superior:
        case NodeKind::SuperiorOrEqual:
        case NodeKind::NotEqual:
        case NodeKind::Inferior:
        case NodeKind::InferiorOrEqual: break;
        default: return {};
    }
    // The parser gives every comparison two operands; anything else is left as it is.
    if (children.size() != 2) return {};
    // Both operands are moved out before anything is overwritten, since `children` lies inside
    // `node` and ends when a new node is assigned to it.
    Node a = std::move(children[0]);
    Node b = std::move(children[1]);
    switch (kind) {
        case NodeKind::Equal:
        case NodeKind::Superior:
        case NodeKind::SuperiorOrEqual:
            children.clear();
            children.push_back(difference(std::move(a), std::move(b)));
            children.push_back(zero());
            return {};
        // The fuzzy evaluator has no smoothed case for NotEqual, but it has one for Not and one
        // for Equal: x != 5 becomes not (x - 5 = 0).
        case NodeKind::NotEqual: {
            NodeList inner;
            inner.push_back(compare_with_zero(NodeKind::Equal, difference(std::move(a), std::move(b))));
            node = nd::make<NodeKind::Not>(std::move(inner));
            return {};
        }
        // Swapping the sides keeps the meaning: x < 5 becomes 5 - x > 0, so x = 3 gives 2 > 0,
        // true, and x = 5 gives 0 > 0, false.
        case NodeKind::Inferior:
            node = compare_with_zero(NodeKind::Superior, difference(std::move(b), std::move(a)));
            return {};
        default:  // InferiorOrEqual
            node = compare_with_zero(NodeKind::SuperiorOrEqual, difference(std::move(b), std::move(a)));
            return {};
    }
}

}  // namespace marivel::scripting::visitors::ifconditiontransform
