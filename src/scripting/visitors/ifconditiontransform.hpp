#pragma once
// Rewrites every if-condition so that each comparison compares a difference with zero, using only Equal,
// Superior and SuperiorOrEqual (NotEqual becomes Not over Equal). Applied exactly once per prepared script:
// a second run would wrap each difference again.
#include "scripting/nodes/traits.hpp"

namespace marivel::scripting::visitors::ifconditiontransform {

class IfConditionTransform final : public nodes::traits::NodeVisitor {
public:
    // Fails only on a tree deeper than the stack left; the tree is then left part rewritten.
    Status visit(nodes::node::Node& node) override;
    Status transform_cond(nodes::node::Node& node);

private:
    Status visit_node(nodes::node::Node& node);
    Status transform_node(nodes::node::Node& node);
    [[gnu::noinline]] static Status rewrite_comparison(nodes::node::Node& node);
    std::size_t level_ = 0;  // nodes being walked, for the refusal of a tree deeper than the stack left
};

}  // namespace marivel::scripting::visitors::ifconditiontransform
