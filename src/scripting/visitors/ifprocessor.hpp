#pragma once
// Records in every If node the sorted slots of the variables that may change under it, and measures the
// deepest nesting of If statements, which sizes the fuzzy evaluator's per-level stores.
#include <cstddef>
#include <set>
#include <vector>

#include "scripting/nodes/traits.hpp"

namespace marivel::scripting::visitors::ifprocessor {

class IfProcessor final : public nodes::traits::NodeVisitor {
public:
    Status visit(nodes::node::Node& node) override;

    std::vector<std::set<std::size_t>> assigned_sets;
    std::size_t depth = 0;
    std::size_t max_depth = 0;
};

}  // namespace marivel::scripting::visitors::ifprocessor
