#pragma once
// One recorded expression or input on a thread's tape.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ad/forward.hpp"

namespace marivel::ad::node {

using forward::Fwd2;

struct TapeNode;

// A reference to a node as a Dual holds it. The stamp is unique per append on a tape, so a
// reference kept across a rewind is recognised once its slot holds a newer node.
struct NodeRef {
    TapeNode* node = nullptr;
    std::uint64_t stamp = 0;
    explicit operator bool() const { return node != nullptr; }
};

struct OverflowEntry {
    TapeNode* parent;
    Fwd2 partial;
};

struct TapeNode {
    static constexpr std::size_t kInline = 4;
    static constexpr std::size_t kUnindexed = ~std::size_t{0};
    // Set when the node was formed from an operand whose node had been rewound away; the sweep
    // refuses to pass an adjoint through such a node.
    static constexpr std::uint32_t kStaleOperand = 1;

    TapeNode* parents[kInline]{};
    Fwd2 partials[kInline]{};
    Fwd2 adjoint{};
    std::unique_ptr<std::vector<OverflowEntry>> overflow;  // fifth and later parents, rarely used
    std::size_t index = kUnindexed;
    std::uint64_t stamp = 0;
    std::uint32_t parent_count = 0;
    std::uint32_t flags = 0;

    void release() { overflow.reset(); }

    // Adds this node's adjoint times each partial into its parents, inline slots first.
    void propagate_into() const {
        const Fwd2 w = adjoint;
        const std::uint32_t inl = parent_count < kInline ? parent_count : kInline;
        for (std::uint32_t i = 0; i < inl; ++i) parents[i]->adjoint += w * partials[i];
        if (overflow)
            for (const auto& e : *overflow) e.parent->adjoint += w * e.partial;
    }
};

// Parent references, partials, adjoint, one owning pointer, index, stamp, count and flags: nothing more.
static_assert(sizeof(TapeNode) == 4 * sizeof(void*) + 5 * sizeof(Fwd2) + sizeof(void*) + sizeof(std::size_t) +
                                      sizeof(std::uint64_t) + 2 * sizeof(std::uint32_t));

}  // namespace marivel::ad::node
