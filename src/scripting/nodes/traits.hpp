#pragma once
// The two ways passes walk a script tree. Each implementation decides by the node's kind and walks the
// children itself.
#include "scripting/nodes/node.hpp"
#include "utils/errors.hpp"

namespace marivel::scripting::nodes::traits {

// A pass that may change the nodes it visits (indexer, if processor, condition transform).
class NodeVisitor {
public:
    virtual ~NodeVisitor() = default;
    virtual Status visit(node::Node& node) = 0;
};

// A pass that only reads the nodes (the evaluators); the visitor itself may keep state.
class NodeConstVisitor {
public:
    virtual ~NodeConstVisitor() = default;
    virtual Status const_visit(const node::Node& node) = 0;
};

}  // namespace marivel::scripting::nodes::traits
