#pragma once
// How a Dual names its node, and a read-only copy of one recorded node for inspection.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ad/forward.hpp"

namespace marivel::ad::node {

using forward::Fwd2;

// A reference to a node as a Dual holds it: the stamp its tape gave the append, never given twice, so a
// reference kept across a rewind is recognised once its position is dropped or holds a newer node.
// Zero is no node.
struct NodeRef {
    std::uint64_t stamp = 0;
    explicit operator bool() const { return stamp != 0; }
};

// One node as recorded: its position, its parents' positions and partials in entry order, and whether it
// was formed from an operand that had been rewound away (the sweep refuses to pass an adjoint through it).
struct TapeNode {
    // Parents per node that writers grouping many terms by hand use (curve pillar updates); the tape
    // itself takes any number.
    static constexpr std::size_t kInline = 4;

    std::size_t index = 0;
    std::vector<std::size_t> parents;
    std::vector<Fwd2> partials;
    bool stale_operand = false;

    std::size_t parent_count() const { return parents.size(); }
};

}  // namespace marivel::ad::node
