#pragma once
// The per-thread record of differentiable operations: a recording flag, one mark, and the nodes as flat
// arrays (structure of arrays) that are kept and reused across rewinds, so a thread valuing path after path
// allocates only while its tape grows past its largest size so far.
//
// Layout. A node is one 32-bit word: the end of its entries. An entry is a parent position (32 bits) and a
// partial. A partial whose tangents are zero, as every partial is unless inputs carry forward tangents, is
// one double; any other takes four entry slots (the parent with its top bit set, then the four components).
// Adjoints live in their own array, zeroed only when a sweep needs them: recording writes 4 bytes per node
// and 12 per entry, and a path that is never swept writes no adjoint at all.
//
// References. Each append takes the next stamp of its tape. Stamps within a run of appends are consecutive,
// and every rewind that drops nodes ends the run, so the runs kept (a short stack) turn a stamp back into its
// position, and a stamp of a dropped node into none.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "ad/forward.hpp"
#include "ad/node.hpp"
#include "utils/errors.hpp"
#include "utils/memorybudget.hpp"
#include "utils/format.hpp"  // kept for the includers that took it from here

namespace marivel::ad::tape {

using forward::Fwd2;
using node::NodeRef;
using node::TapeNode;

class Tape;

namespace detail {

// Pages of their own for storage of at least this many bytes: they grow in place or move without a copy
// (a tape of a million coupons doubles buffers of hundreds of megabytes, a copy that could not look for a stop).
constexpr std::size_t kMappedFrom = std::size_t{1} << 20;
// Fresh pages of at least `bytes`, or of `to` bytes holding the first of the `from` bytes at p (all of them when
// growing); null when there is no room.
void* map_pages(std::size_t bytes);
void* remap_pages(void* p, std::size_t from, std::size_t to);
void unmap_pages(void* p, std::size_t bytes);
// The pages of [p + from, p + bytes) go back to the system; they read zero when next touched.
void discard_pages(void* p, std::size_t from, std::size_t bytes);

// Storage that grows, keeps what it was asked to keep, never shrinks and never initialises.
template <class T>
class Buffer {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    static constexpr std::align_val_t kAlign{64};

public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { release(); }

    T* data() const { return p_; }
    std::size_t capacity() const { return cap_; }
    // Bytes the buffer holds (mapped or not).
    std::size_t bytes() const { return cap_ * sizeof(T); }
    // Mapped storage keeps its first `keep` elements in memory and gives the rest back, its address space
    // too (a limit on it counts what stays mapped): the capacity shrinks to `keep` in whole runs of 4,096
    // elements, no smaller than its first mapping; the pages of what remains above `keep` are discarded.
    void give_back(std::size_t keep) {
        if (!mapped_ || keep >= cap_) return;
        constexpr std::size_t kRun = 4096;
        const std::size_t floor = (kMappedFrom / sizeof(T) + kRun - 1) / kRun * kRun;
        const std::size_t to = std::max((keep + kRun - 1) / kRun * kRun, floor);
        if (to < cap_) {
            if (T* q = static_cast<T*>(remap_pages(p_, cap_ * sizeof(T), to * sizeof(T)))) {
                p_ = q;
                cap_ = to;
            }
        }
        if (keep < cap_) discard_pages(p_, keep * sizeof(T), cap_ * sizeof(T));
    }
    // Capacity at least n; the first `keep` elements keep their values. Throws std::bad_alloc, leaving the
    // buffer as it was, when there is no room.
    void grow(std::size_t n, std::size_t keep) {
        if (n <= cap_) return;
        const std::size_t bytes = n * sizeof(T);
        T* q;
        if (bytes < kMappedFrom) {
            q = static_cast<T*>(::operator new(bytes, kAlign));
        } else if (mapped_) {
            q = static_cast<T*>(remap_pages(p_, cap_ * sizeof(T), bytes));
            if (!q) throw std::bad_alloc();
            p_ = q;
            cap_ = n;
            return;
        } else {
            q = static_cast<T*>(map_pages(bytes));
            if (!q) throw std::bad_alloc();
        }
        if (p_ && keep) std::memcpy(static_cast<void*>(q), p_, keep * sizeof(T));
        release();
        p_ = q;
        cap_ = n;
        mapped_ = bytes >= kMappedFrom;
    }

    void swap(Buffer& other) noexcept {
        std::swap(p_, other.p_);
        std::swap(cap_, other.cap_);
        std::swap(mapped_, other.mapped_);
    }

    // Everything goes back: the buffer is as new.
    void reset() {
        release();
        p_ = nullptr;
        cap_ = 0;
        mapped_ = false;
    }

private:
    void release() {
        if (!p_) return;
        if (mapped_) unmap_pages(p_, cap_ * sizeof(T));
        else ::operator delete(p_, kAlign);
    }

    T* p_ = nullptr;
    std::size_t cap_ = 0;
    bool mapped_ = false;
};

}  // namespace detail

// Appends the (parent, partial) entries of the node being formed.
class NodeBuilder {
public:
    explicit NodeBuilder(Tape& tape) : tape_(&tape) {}
    inline void add(const NodeRef& ref, const Fwd2& partial);

private:
    Tape* tape_;
};

class Tape {
public:
    // Node capacity grows in whole blocks of this many nodes.
    static constexpr std::size_t kBlockSize = 4096;

    Tape();
    Tape(const Tape&) = delete;
    Tape& operator=(const Tape&) = delete;
    // Exchanges everything the two tapes hold (nodes, mark, recording flag, stamps), storage included: each
    // array stays where it is, so references and pointers into either follow it.
    void swap(Tape& other) noexcept;

    // Empties the tape, mark 0, recording on (also when it already was).
    void start_recording_fwd();
    void stop_recording_fwd() { recording_ = false; }
    // Records again after a stop, keeping what the tape holds.
    void resume_recording_fwd() { recording_ = true; }
    // Empties the tape and resets the mark; the recording flag is kept.
    void rewind_to_init_fwd();
    void set_mark_fwd() { mark_ = len_; }
    void rewind_to_mark_fwd() {
        if (len_ > mark_) rewind_to(mark_);
    }
    void reset_mark_fwd() { mark_ = 0; }
    // Puts back a mark read earlier (mark()), once what was recorded above it since is rewound.
    void restore_mark_fwd(std::size_t mark) { mark_ = mark < len_ ? mark : len_; }
    // A parentless node while recording, otherwise no node.
    NodeRef new_leaf() {
        if (!recording_) return {};
        begin_node();
        return commit_node();
    }

    // Forming a node: begin while recording, let the expression add its entries, then commit.
    NodeBuilder begin_node() {
        entry_len_ = committed_entries_;  // drops the entries of a node begun and never committed
        pending_stale_ = false;
        return NodeBuilder(*this);
    }
    NodeRef commit_node() {
        if (len_ == ends_.capacity()) grow_nodes();
        if (new_run_) open_run();
        ends_.data()[len_] = static_cast<std::uint32_t>(entry_len_) | (pending_stale_ ? kStale : 0u);
        committed_entries_ = entry_len_;
        ++len_;
        return NodeRef{next_stamp_++};
    }

    // Whether ref still names a live node of this tape.
    bool is_live(const NodeRef& ref) const {
        std::size_t i;
        return locate(ref.stamp, i);
    }
    // The position of the live node ref names.
    std::optional<std::size_t> index_of(const NodeRef& ref) const {
        std::size_t i;
        if (!locate(ref.stamp, i)) return std::nullopt;
        return i;
    }
    // The adjoint of the live node ref names: zero until a sweep reaches it.
    Result<Fwd2> adjoint(const NodeRef& ref) const;
    // Sets the adjoint of the live node ref names to one and passes adjoints down to the mark.
    Status backward_from(const NodeRef& ref);

    // Passes adjoints from the newest node down to the mark, inclusive.
    Status propagate_to_mark();
    // Passes adjoints from just below the mark down to the first node.
    Status propagate_mark_to_start_fwd();
    // Adjoints below the mark read zero again, so sweeps from the mark sum into them afresh: a batch of paths
    // gets derivatives of its own without recording its set-up again.
    void clear_adjoints_below_mark() {
        const std::size_t n = adj_zeroed_ < mark_ ? adj_zeroed_ : mark_;
        if (n) std::memset(static_cast<void*>(adjoints_.data()), 0, n * sizeof(Fwd2));
    }

    bool recording() const { return recording_; }
    std::size_t mark() const { return mark_; }
    std::size_t len() const { return len_; }
    // Entries (parent and partial pairs) of the committed nodes.
    std::size_t entry_count() const { return committed_entries_; }
    // What the nodes from the mark up take once swept (end words, entries, adjoints): one path's recording.
    std::size_t bytes_above_mark() const {
        const std::size_t from = mark_ < len_ ? mark_ : len_;
        return (len_ - from) * (sizeof(std::uint32_t) + sizeof(Fwd2)) +
               (committed_entries_ - entries_begin(from)) * (sizeof(std::uint32_t) + sizeof(double));
    }
    // The most nodes, and the most entries, one tape holds; recording past either ends the process, so
    // whoever records without bound (a script loop) stops well before.
    static constexpr std::size_t kMaxLength = (std::size_t{1} << 31) - 1;
    // What a tape keeps in memory between runs: a run that grew it beyond this gives the pages above back
    // when it ends (give_back), so a long-lived thread does not keep its largest run's memory.
    static constexpr std::size_t kKeptBetweenRuns = std::size_t{64} << 20;
    // Bytes of the tape's arrays, in memory or not.
    std::size_t capacity_bytes() const {
        return ends_.bytes() + entries_.bytes() + partials_.bytes() + adjoints_.bytes();
    }
    // Keeps what the live nodes use and, of each array, its share of `keep_bytes`; the pages above go back.
    void give_back(std::size_t keep_bytes);
    // A tape that holds no node gives all its arrays back (those in the heap included); one that holds nodes keeps
    // them.
    void release_storage();
    // Room for `nodes` nodes over `entries` entries, grown at once to that (in whole blocks of nodes) rather than by
    // doubling: a recording whose size is known beforehand maps no more than it fills. What the tape holds is kept;
    // throws std::bad_alloc, the tape as it was, where there is no room.
    void reserve(std::size_t nodes, std::size_t entries);
    // What a recording of `nodes` nodes over `entries` entries (partials without tangents, the tape's length
    // included) takes on this tape once reserve(nodes, entries) has made room for it, and with `swept` a sweep over
    // it: `resident`, the bytes they fill; `mapped`, the address space the arrays add to what they map now.
    utils::memorybudget::Need recording_need(double nodes, double entries, bool swept) const;
    std::size_t block_count() const { return ends_.capacity() / kBlockSize; }
    // A copy of node i (i < len()), for inspection.
    TapeNode node(std::size_t i) const;

private:
    friend class NodeBuilder;
    struct Run {
        std::size_t start;   // position of the run's first node
        std::uint64_t base;  // its stamp; the run's later nodes follow one by one
    };

    static constexpr std::uint32_t kStale = 1u << 31;  // in a node's end word
    static constexpr std::uint32_t kWide = 1u << 31;   // in an entry's parent word
    static constexpr std::uint32_t kLow = kStale - 1;
    static constexpr std::size_t kWideSlots = 4;

    // Where the stamp's node stands, if it is live. Most operands are in the newest run, most others in the one
    // below it (what was recorded before the mark a path rewinds to).
    bool locate(std::uint64_t stamp, std::size_t& index) const {
        if (stamp >= top_base_) {
            const std::uint64_t d = stamp - top_base_;
            if (d >= len_ - top_start_) return false;
            index = top_start_ + static_cast<std::size_t>(d);
            return true;
        }
        if (stamp - below_base_ < below_len_) {  // wraps for stamps below that run
            index = below_start_ + static_cast<std::size_t>(stamp - below_base_);
            return true;
        }
        return locate_in_older_run(stamp, index);
    }
    bool locate_in_older_run(std::uint64_t stamp, std::size_t& index) const;

    // The common entry inline: a parent of the newest run and a partial without tangents. Signed zeros
    // need no record: adjoints start at +0 and only ever gain terms, so whether a zero term was +0 or -0
    // changes no bit of any adjoint.
    void add_entry(NodeRef ref, const Fwd2& p) {
        const std::size_t e = entry_len_;
        if (entries_.capacity() - e >= kWideSlots && p.value.tangent == 0.0 && p.tangent.value == 0.0 &&
            p.tangent.tangent == 0.0) {
            std::size_t parent;
            const std::uint64_t d = ref.stamp - top_base_;       // wraps for stamps below the run
            const std::uint64_t b = ref.stamp - below_base_;     // likewise
            if (ref.stamp >= top_base_ && d < len_ - top_start_) {
                parent = top_start_ + static_cast<std::size_t>(d);
            } else if (b < below_len_) {
                parent = below_start_ + static_cast<std::size_t>(b);
            } else {
                add_entry_slow(ref, p);
                return;
            }
            entries_.data()[e] = static_cast<std::uint32_t>(parent);
            partials_.data()[e] = p.value.value;
            entry_len_ = e + 1;
            return;
        }
        add_entry_slow(ref, p);
    }
    void add_entry_slow(NodeRef ref, const Fwd2& p);

    std::size_t entries_begin(std::size_t i) const { return i ? (ends_.data()[i - 1] & kLow) : 0; }
    void rewind_to(std::size_t n);
    void open_run();
    void grow_nodes();
    void grow_entries();
    // Adjoints of nodes appended since their slots were last zeroed become zero; stopped, it leaves what it
    // zeroed counted and fails.
    Status zero_adjoints();
    // A sweep that stopped part way leaves adjoints no later sweep may add to: they all read zero again.
    Status abandon_adjoints(Status stopped) {
        adj_zeroed_ = 0;
        return stopped;
    }
    Status propagate_range(std::size_t hi, std::size_t lo);

    detail::Buffer<std::uint32_t> ends_;    // per node: one past its last entry, kStale flag on top
    detail::Buffer<std::uint32_t> entries_; // per entry: parent position, kWide flag on top
    detail::Buffer<double> partials_;       // per entry: partial (or one component of a wide partial)
    detail::Buffer<Fwd2> adjoints_;         // per node, valid below adj_zeroed_
    std::size_t len_ = 0;
    std::size_t entry_len_ = 0;
    std::size_t committed_entries_ = 0;
    std::size_t adj_zeroed_ = 0;
    std::size_t mark_ = 0;
    std::vector<Run> runs_;
    std::size_t top_start_ = 0;
    std::uint64_t top_base_ = ~std::uint64_t{0};
    // The run just below the newest one: it ends where the newest starts (no run: no length).
    std::size_t below_start_ = 0;
    std::uint64_t below_base_ = 0;
    std::uint64_t below_len_ = 0;
    std::uint64_t next_stamp_;
    bool new_run_ = true;
    bool pending_stale_ = false;
    bool recording_ = false;
};

// The reference goes on by value (add_entry's parameter): its address is often inside the caller's expression
// object, which would then have to be built in memory rather than in registers.
inline void NodeBuilder::add(const NodeRef& ref, const Fwd2& partial) { tape_->add_entry(ref, partial); }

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

// Sets the calling thread's tape aside for the scope's life, an empty one of its own in its place: code run in the
// middle of a recording or a sweep (a signal handler run as the run looks for a stop) records and sweeps on that
// one, and the run it interrupted finds its tape as it left it, every node, mark and array in place.
class SetAside {
public:
    SetAside() noexcept { thread_tape().swap(own_); }
    ~SetAside() { thread_tape().swap(own_); }
    SetAside(const SetAside&) = delete;
    SetAside& operator=(const SetAside&) = delete;

private:
    Tape own_;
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
inline void clear_adjoints_below_mark() { thread_tape().clear_adjoints_below_mark(); }
inline bool is_recording() { return thread_tape().recording(); }
// The end of a run started from outside (a call from Python): a tape grown past kKeptBetweenRuns is emptied
// when it no longer records (nothing reads a finished run's nodes) and gives back its pages above that size.
void end_of_run();
// After a large valuation: the calling thread's tape, when it no longer records, is emptied and gives all its
// arrays back (a run that needs them makes them again), so that neither its mapped pages nor its blocks in the
// heap (which would hold the heap's top) outlast the valuation.
void release_idle();

}  // namespace marivel::ad::tape
