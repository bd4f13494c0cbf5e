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

private:
    Status visit_node(nodes::node::Node& node);
    Status visit_list(nodes::node::NodeList& list, std::size_t from);
    Status visit_chain(nodes::node::Node& node);
    [[gnu::noinline]] void enter_if();
    [[gnu::noinline]] void leave_if(nodes::node::If& branch, std::size_t before);
    [[gnu::noinline, gnu::cold]] Status too_deep() const;
    std::size_t level_ = 0;  // nodes being visited, for the refusal of a tree deeper than the stack left
};

}  // namespace marivel::scripting::visitors::ifprocessor
