#include "ad/tape.hpp"

namespace marivel::ad::forward {
thread_local tape::Tape TAPE_FWD;
}  // namespace marivel::ad::forward

namespace marivel::ad::tape {

Tape& thread_tape() { return forward::TAPE_FWD; }

void Tape::start_recording_fwd() {
    rewind_to_init_fwd();
    recording_ = true;
}

void Tape::rewind_to_init_fwd() {
    (void)arena_.rewind_to(0, overflow_end_);
    overflow_end_ = 0;
    nodes_.clear();
    mark_ = 0;
}

void Tape::rewind_to_mark_fwd() {
    if (nodes_.size() > mark_) nodes_.resize(mark_);
    // The mark never exceeds the node count, so this cannot fail.
    (void)arena_.rewind_to(mark_, overflow_end_);
    if (overflow_end_ > mark_) overflow_end_ = mark_;
}

NodeRef Tape::new_leaf() {
    if (!recording_) return {};
    begin_node();
    return commit_node();
}

NodeBuilder Tape::begin_node() {
    TapeNode& slot = arena_.next_slot();
    slot.index = TapeNode::kUnindexed;
    slot.stamp = 0;
    slot.parent_count = 0;
    slot.flags = 0;
    slot.adjoint = Fwd2{};
    slot.overflow.reset();
    return NodeBuilder(slot, nodes_.size());
}

NodeRef Tape::commit_node() {
    TapeNode& slot = arena_.next_slot();
    slot.index = nodes_.size();
    slot.stamp = next_stamp_++;
    arena_.commit();
    if (slot.overflow) overflow_end_ = slot.index + 1;
    nodes_.push_back(&slot);
    return {&slot, slot.stamp};
}

Status Tape::propagate_range(std::size_t hi, std::size_t lo) {
    for (std::size_t i = hi; i > lo; --i) {
        const TapeNode& n = *nodes_[i - 1];
        if (forward::is_zero(n.adjoint)) continue;  // nothing to pass on; avoids 0 x inf
        if (n.flags & TapeNode::kStaleOperand) return MVError::node_not_indexed();
        n.propagate_into();
    }
    return {};
}

Status Tape::propagate_to_mark() { return propagate_range(nodes_.size(), mark_); }

Status Tape::propagate_mark_to_start_fwd() { return propagate_range(mark_ < nodes_.size() ? mark_ : nodes_.size(), 0); }

}  // namespace marivel::ad::tape
