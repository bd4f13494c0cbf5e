#pragma once
// Rewrites every if-condition so that each comparison compares a difference with zero, using only Equal,
// Superior and SuperiorOrEqual (NotEqual becomes Not over Equal). Applied exactly once per prepared script:
// a second run would wrap each difference again.
#include "scripting/nodes/traits.hpp"

namespace marivel::scripting::visitors::ifconditiontransform {

class IfConditionTransform final : public nodes::traits::NodeVisitor {
public:
    Status visit(nodes::node::Node& node) override;
    static void transform_cond(nodes::node::Node& node);
};

}  // namespace marivel::scripting::visitors::ifconditiontransform
