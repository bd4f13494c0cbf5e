#pragma once
// The per-thread record of differentiable operations: nodes in a block arena, a recording flag and one mark.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ad/blocklist.hpp"
#include "ad/forward.hpp"
#include "ad/node.hpp"
#include "utils/errors.hpp"

namespace marivel::ad::tape {

using forward::Fwd2;
using node::NodeRef;
using node::TapeNode;

class Tape;

// Gathers the (parent, partial) entries of the node being formed, in place in its future slot.
class NodeBuilder {
public:
    NodeBuilder(TapeNode& slot, std::size_t live) : slot_(slot), live_(live) {}

    void add(const NodeRef& ref, const Fwd2& partial) {
        TapeNode* p = ref.node;
        // A parent is usable only while its slot still holds the node the reference was taken from.
        if (p->stamp != ref.stamp || p->index >= live_) {
            slot_.flags |= TapeNode::kStaleOperand;
            return;
        }
        std::uint32_t k = slot_.parent_count++;
        if (k < TapeNode::kInline) {
            slot_.parents[k] = p;
            slot_.partials[k] = partial;
        } else {
            if (!slot_.overflow) slot_.overflow = std::make_unique<std::vector<node::OverflowEntry>>();
            slot_.overflow->push_back({p, partial});
        }
    }

private:
    TapeNode& slot_;
    std::size_t live_;
};

class Tape {
public:
    static constexpr std::size_t kBlockSize = 4096;

    Tape() : arena_(kBlockSize) {}
    Tape(const Tape&) = delete;
    Tape& operator=(const Tape&) = delete;

    // Empties the tape, mark 0, recording on (also when it already was).
    void start_recording_fwd();
    void stop_recording_fwd() { recording_ = false; }
    // Empties the tape and resets the mark; the recording flag is kept.
    void rewind_to_init_fwd();
    void set_mark_fwd() { mark_ = nodes_.size(); }
    void rewind_to_mark_fwd();
    void reset_mark_fwd() { mark_ = 0; }
    // A parentless node while recording, otherwise no node.
    NodeRef new_leaf();

    // Forming a node: begin while recording, let the expression add its entries, then commit.
    NodeBuilder begin_node();
    NodeRef commit_node();

    // Whether ref still names a live node of this tape.
    bool is_live(const NodeRef& ref) const {
        const TapeNode* n = ref.node;
        return n && n->stamp == ref.stamp && n->index < nodes_.size() && nodes_[n->index] == n;
    }

    // Passes adjoints from the newest node down to the mark, inclusive.
    Status propagate_to_mark();
    // Passes adjoints from just below the mark down to the first node.
    Status propagate_mark_to_start_fwd();

    bool recording() const { return recording_; }
    std::size_t mark() const { return mark_; }
    std::size_t len() const { return nodes_.size(); }
    std::size_t block_count() const { return arena_.block_count(); }
    const TapeNode& node(std::size_t i) const { return *nodes_[i]; }

private:
    Status propagate_range(std::size_t hi, std::size_t lo);

    blocklist::BlockList<TapeNode> arena_;
    std::vector<TapeNode*> nodes_;
    std::size_t mark_ = 0;
    bool recording_ = false;
    std::uint64_t next_stamp_ = 1;
    // One past the newest live node with an overflow list: a rewind releases only below it, so rewinding a
    // path's nodes does not walk every one of them again.
    std::size_t overflow_end_ = 0;
};

// The calling thread's tape, created on first use, destroyed with the thread.
Tape& thread_tape();

}  // namespace marivel::ad::tape

namespace marivel::ad::forward {
// The per-thread cell that holds the thread's tape; reach it through tape::thread_tape().
extern thread_local tape::Tape TAPE_FWD;
}  // namespace marivel::ad::forward

namespace marivel::ad::tape {

struct TapeHolder {
    // Runs f with the thread's tape; tape operations never nest, so the access is exclusive.
    template <class F>
    static decltype(auto) with_tape(F&& f) {
        return f(thread_tape());
    }
};

// Operations on the calling thread's tape.
inline void start_recording_fwd() { thread_tape().start_recording_fwd(); }
inline void stop_recording_fwd() { thread_tape().stop_recording_fwd(); }
inline void rewind_to_init_fwd() { thread_tape().rewind_to_init_fwd(); }
inline void set_mark_fwd() { thread_tape().set_mark_fwd(); }
inline void rewind_to_mark_fwd() { thread_tape().rewind_to_mark_fwd(); }
inline void reset_mark_fwd() { thread_tape().reset_mark_fwd(); }
inline NodeRef new_leaf() { return thread_tape().new_leaf(); }
inline Status propagate_mark_to_start_fwd() { return thread_tape().propagate_mark_to_start_fwd(); }
inline bool is_recording() { return thread_tape().recording(); }

}  // namespace marivel::ad::tape
