#include "ad/tape.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

#include "utils/cancellation.hpp"
#include "utils/threadcrew.hpp"

namespace marivel::ad::forward {
thread_local tape::Tape TAPE_FWD;

namespace {
// Made by every thread the library starts as it starts (threadcrew), where the record of its destructor is
// allocated, not at a valuation's first node.
const utils::threadcrew::ThreadLocals tape_made_on_start([] { utils::threadcrew::touch(TAPE_FWD); }, 1);
}  // namespace
}  // namespace marivel::ad::forward

namespace marivel::ad::tape {

namespace {

// Each tape draws its stamps from its own range of 2^48, so a Dual carried to another thread's tape is
// almost surely refused there rather than read as one of its nodes.
std::uint64_t first_stamp() {
    static std::atomic<std::uint64_t> tapes{0};
    const std::uint64_t id = tapes.fetch_add(1, std::memory_order_relaxed) & 0xFFFF;
    return (id << 48) + 1;
}

[[noreturn]] void too_large(const char* what) {
    std::fprintf(stderr, "marivel: the thread's tape exceeds 2^31 %s\n", what);
    std::abort();
}

}  // namespace

namespace detail {

namespace {
std::size_t whole_pages(std::size_t bytes) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}
}  // namespace

void* map_pages(std::size_t bytes) {
    void* p = ::mmap(nullptr, whole_pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void* remap_pages(void* p, std::size_t from, std::size_t to) {
#ifdef MREMAP_MAYMOVE
    void* q = ::mremap(p, whole_pages(from), whole_pages(to), MREMAP_MAYMOVE);
    return q == MAP_FAILED ? nullptr : q;
#else
    void* q = map_pages(to);
    if (!q) return nullptr;
    std::memcpy(q, p, std::min(from, to));  // `to` may be the smaller: storage giving pages back
    unmap_pages(p, from);
    return q;
#endif
}

void unmap_pages(void* p, std::size_t bytes) { ::munmap(p, whole_pages(bytes)); }

void discard_pages(void* p, std::size_t from, std::size_t bytes) {
    const std::size_t start = whole_pages(from), end = whole_pages(bytes);
    if (start < end) (void)::madvise(static_cast<char*>(p) + start, end - start, MADV_DONTNEED);
}

}  // namespace detail

namespace {
// Nodes a sweep passes, or adjoints it zeroes, between two looks for a stop: a few tens of microseconds. A
// sweep no longer than this (a path's) never looks.
constexpr std::size_t kSweepBlock = 4096;
constexpr std::size_t kZeroBlock = std::size_t{1} << 16;
}  // namespace

Tape::Tape() : next_stamp_(first_stamp()) {}

Tape& thread_tape() { return forward::TAPE_FWD; }

void Tape::swap(Tape& other) noexcept {
    ends_.swap(other.ends_);
    entries_.swap(other.entries_);
    partials_.swap(other.partials_);
    adjoints_.swap(other.adjoints_);
    std::swap(len_, other.len_);
    std::swap(entry_len_, other.entry_len_);
    std::swap(committed_entries_, other.committed_entries_);
    std::swap(adj_zeroed_, other.adj_zeroed_);
    std::swap(mark_, other.mark_);
    runs_.swap(other.runs_);
    std::swap(top_start_, other.top_start_);
    std::swap(top_base_, other.top_base_);
    std::swap(below_start_, other.below_start_);
    std::swap(below_base_, other.below_base_);
    std::swap(below_len_, other.below_len_);
    std::swap(next_stamp_, other.next_stamp_);
    std::swap(new_run_, other.new_run_);
    std::swap(pending_stale_, other.pending_stale_);
    std::swap(recording_, other.recording_);
}

void Tape::start_recording_fwd() {
    rewind_to_init_fwd();
    recording_ = true;
}

void Tape::rewind_to_init_fwd() {
    rewind_to(0);
    mark_ = 0;
}

void Tape::rewind_to(std::size_t n) {
    if (n >= len_) return;
    len_ = n;
    committed_entries_ = entry_len_ = entries_begin(n);
    if (adj_zeroed_ > n) adj_zeroed_ = n;
    while (!runs_.empty() && runs_.back().start >= n) runs_.pop_back();
    if (runs_.empty()) {
        top_start_ = 0;
        top_base_ = ~std::uint64_t{0};
    } else {
        top_start_ = runs_.back().start;
        top_base_ = runs_.back().base;
    }
    below_len_ = 0;
    if (runs_.size() >= 2) {
        const Run& below = runs_[runs_.size() - 2];
        below_start_ = below.start;
        below_base_ = below.base;
        below_len_ = top_start_ - below.start;
    }
    // The dropped stamps are never given again: the next append starts a new run.
    new_run_ = true;
}

void Tape::open_run() {
    below_len_ = 0;
    if (!runs_.empty()) {
        below_start_ = top_start_;
        below_base_ = top_base_;
        below_len_ = len_ - top_start_;
    }
    runs_.push_back({len_, next_stamp_});
    top_start_ = len_;
    top_base_ = next_stamp_;
    new_run_ = false;
}

bool Tape::locate_in_older_run(std::uint64_t stamp, std::size_t& index) const {
    // Runs are ordered by start and by base alike: the stamp belongs to the last run based at or below it.
    auto it = std::upper_bound(runs_.begin(), runs_.end(), stamp,
                               [](std::uint64_t s, const Run& r) { return s < r.base; });
    if (it == runs_.begin()) return false;
    const Run& r = *(it - 1);
    const std::size_t end = it == runs_.end() ? len_ : it->start;
    const std::uint64_t d = stamp - r.base;
    if (d >= end - r.start) return false;
    index = r.start + static_cast<std::size_t>(d);
    return true;
}

void Tape::add_entry_slow(NodeRef ref, const Fwd2& p) {
    std::size_t parent;
    if (!locate(ref.stamp, parent)) {
        pending_stale_ = true;
        return;
    }
    if (entries_.capacity() - entry_len_ < kWideSlots) grow_entries();
    std::uint32_t* parents = entries_.data();
    double* partials = partials_.data();
    const std::size_t e = entry_len_;
    if (p.value.tangent == 0.0 && p.tangent.value == 0.0 && p.tangent.tangent == 0.0) {
        // Signed zeros need no record: adjoints start at +0 and only ever gain terms, so whether a zero
        // term was +0 or -0 changes no bit of any adjoint.
        parents[e] = static_cast<std::uint32_t>(parent);
        partials[e] = p.value.value;
        entry_len_ = e + 1;
    } else {
        parents[e] = static_cast<std::uint32_t>(parent) | kWide;
        partials[e] = p.value.value;
        partials[e + 1] = p.value.tangent;
        partials[e + 2] = p.tangent.value;
        partials[e + 3] = p.tangent.tangent;
        entry_len_ = e + kWideSlots;
    }
}

namespace {
// Nodes in whole blocks, as the tape holds them.
std::size_t whole_blocks(double nodes) {
    const double blocks = std::ceil(std::max(nodes, 0.0) / static_cast<double>(Tape::kBlockSize));
    return static_cast<std::size_t>(blocks) * Tape::kBlockSize;
}
}  // namespace

void Tape::reserve(std::size_t nodes, std::size_t entries) {
    nodes = std::min<std::size_t>(whole_blocks(static_cast<double>(nodes)), kLow);
    entries = std::min<std::size_t>(entries + kWideSlots, kLow);
    if (nodes > ends_.capacity()) ends_.grow(nodes, len_);
    // Partials first, as grow_entries has it.
    if (entries > partials_.capacity()) partials_.grow(entries, entry_len_);
    if (entries > entries_.capacity()) entries_.grow(entries, entry_len_);
}

utils::memorybudget::Need Tape::recording_need(double nodes, double entries, bool swept) const {
    const double node_cap = std::min<double>(static_cast<double>(whole_blocks(nodes)), kLow);
    const double entry_cap = std::min<double>(entries + kWideSlots, kLow);
    const double node_bytes = sizeof(std::uint32_t) + (swept ? sizeof(Fwd2) : 0.0);
    constexpr double entry_bytes = sizeof(std::uint32_t) + sizeof(double);
    utils::memorybudget::Need need;
    need.resident = nodes * node_bytes + entries * entry_bytes;
    // Each array grows to the reservation from what it maps now; the adjoints, on a sweep, to the nodes' capacity.
    const auto added = [](double to, std::size_t from) { return std::max(to - static_cast<double>(from), 0.0); };
    const double nodes_mapped = std::max(node_cap, static_cast<double>(ends_.capacity()));
    need.mapped = added(node_cap, ends_.capacity()) * sizeof(std::uint32_t) +
                  added(entry_cap, entries_.capacity()) * sizeof(std::uint32_t) +
                  added(entry_cap, partials_.capacity()) * sizeof(double) +
                  (swept ? added(nodes_mapped, adjoints_.capacity()) * sizeof(Fwd2) : 0.0);
    return need;
}

void Tape::grow_nodes() {
    const std::size_t cap = ends_.capacity();
    if (cap >= kLow) too_large("nodes");
    const std::size_t want = std::min<std::size_t>(cap ? 2 * cap : kBlockSize, kLow);
    ends_.grow(want, len_);
}

void Tape::grow_entries() {
    const std::size_t cap = entries_.capacity();
    if (cap >= kLow) too_large("entries");
    const std::size_t want = std::min<std::size_t>(cap ? 2 * cap : 4 * kBlockSize, kLow);
    // Partials first: a failed allocation of either leaves the entries' capacity, the one appends look at,
    // no larger than the partials'.
    partials_.grow(want, entry_len_);
    entries_.grow(want, entry_len_);
}

Status Tape::zero_adjoints() {
    if (adj_zeroed_ >= len_) return {};
    if (adjoints_.capacity() < len_) adjoints_.grow(ends_.capacity(), adj_zeroed_);
    while (adj_zeroed_ < len_) {
        const std::size_t n = std::min(len_ - adj_zeroed_, kZeroBlock);
        std::memset(static_cast<void*>(adjoints_.data() + adj_zeroed_), 0, n * sizeof(Fwd2));
        adj_zeroed_ += n;
        if (adj_zeroed_ < len_ && utils::cancellation::stop_requested_after(n)) return utils::cancellation::cancelled();
    }
    return {};
}

Result<Fwd2> Tape::adjoint(const NodeRef& ref) const {
    std::size_t i;
    if (!ref || !locate(ref.stamp, i)) return MVError::node_not_indexed();
    if (i >= adj_zeroed_) return Fwd2{};
    return adjoints_.data()[i];
}

Status Tape::backward_from(const NodeRef& ref) {
    std::size_t i;
    if (!ref || !locate(ref.stamp, i)) return MVError::node_not_indexed();
    MV_CHECK(zero_adjoints());
    adjoints_.data()[i] = forward::lift<Fwd2>(1.0);
    return propagate_range(len_, mark_);
}

Status Tape::propagate_range(std::size_t hi, std::size_t lo) {
    MV_CHECK(zero_adjoints());
    Fwd2* adj = adjoints_.data();
    const std::uint32_t* ends = ends_.data();
    const std::uint32_t* parents = entries_.data();
    const double* partials = partials_.data();
    for (std::size_t i = hi; i > lo;) {
        const std::size_t block_end = i - std::min(i - lo, kSweepBlock);
        for (; i > block_end; --i) {
            const Fwd2 w = adj[i - 1];
            if (forward::is_zero(w)) continue;  // nothing to pass on; avoids 0 x inf
            const std::uint32_t end_word = ends[i - 1];
            if (end_word & kStale) return MVError::node_not_indexed();
            const std::size_t end = end_word & kLow;
            // With every component of w finite, the full product with a plain partial x adds w x componentwise
            // and exact zeros (w times a zero tangent), which change no bit of an adjoint that is never -0.
            const bool finite = std::isfinite(w.value.value) && std::isfinite(w.value.tangent) &&
                                std::isfinite(w.tangent.value) && std::isfinite(w.tangent.tangent);
            // Entries in the order they were added, so each parent sums its terms as it always has.
            for (std::size_t e = entries_begin(i - 1); e < end;) {
                const std::uint32_t p = parents[e];
                if (!(p & kWide)) {
                    const double x = partials[e];
                    Fwd2& a = adj[p];
                    if (finite) {
                        a.value.value += w.value.value * x;
                        a.value.tangent += w.value.tangent * x;
                        a.tangent.value += w.tangent.value * x;
                        a.tangent.tangent += w.tangent.tangent * x;
                    } else {
                        a += w * forward::lift<Fwd2>(x);
                    }
                    ++e;
                } else {
                    const Fwd2 q{{partials[e], partials[e + 1]}, {partials[e + 2], partials[e + 3]}};
                    adj[p & ~kWide] += w * q;
                    e += kWideSlots;
                }
            }
        }
        if (i > lo && utils::cancellation::stop_requested_after(kSweepBlock))
            return abandon_adjoints(utils::cancellation::cancelled());
    }
    return {};
}

Status Tape::propagate_to_mark() { return propagate_range(len_, mark_); }

Status Tape::propagate_mark_to_start_fwd() { return propagate_range(mark_ < len_ ? mark_ : len_, 0); }

void Tape::give_back(std::size_t keep_bytes) {
    const std::size_t total = capacity_bytes();
    if (total <= keep_bytes) return;
    // Each array keeps the part of the working size it takes in proportion, so the next run of that size
    // finds its pages in place.
    const double share = static_cast<double>(keep_bytes) / static_cast<double>(total);
    auto kept = [share](std::size_t capacity, std::size_t live) {
        return std::max(live, static_cast<std::size_t>(share * static_cast<double>(capacity)));
    };
    ends_.give_back(kept(ends_.capacity(), len_));
    entries_.give_back(kept(entries_.capacity(), entry_len_));
    // Appends look at the entries' capacity alone, and the two arrays' smallest mappings differ in elements:
    // the partials keep at least as many.
    partials_.give_back(std::max(kept(partials_.capacity(), entry_len_), entries_.capacity()));
    adjoints_.give_back(kept(adjoints_.capacity(), adj_zeroed_));
}

void Tape::release_storage() {
    if (len_ != 0) return;
    ends_.reset();
    entries_.reset();
    partials_.reset();
    adjoints_.reset();
    len_ = entry_len_ = committed_entries_ = adj_zeroed_ = mark_ = 0;
    std::vector<Run>().swap(runs_);
    top_start_ = below_start_ = 0;
    top_base_ = ~std::uint64_t{0};
    below_len_ = 0;
    new_run_ = true;
}

void release_idle() {
    Tape& tape = thread_tape();
    if (tape.recording()) return;
    tape.rewind_to_init_fwd();
    tape.release_storage();
}

void end_of_run() {
    Tape& tape = thread_tape();
    if (tape.capacity_bytes() <= Tape::kKeptBetweenRuns) return;
    if (!tape.recording()) tape.rewind_to_init_fwd();
    tape.give_back(Tape::kKeptBetweenRuns);
}

TapeNode Tape::node(std::size_t i) const {
    TapeNode n;
    n.index = i;
    if (i >= len_) return n;
    n.stale_operand = (ends_.data()[i] & kStale) != 0;
    const std::size_t end = ends_.data()[i] & kLow;
    for (std::size_t e = entries_begin(i); e < end;) {
        const std::uint32_t p = entries_.data()[e];
        const double* v = partials_.data() + e;
        n.parents.push_back(p & ~kWide);
        if (p & kWide) {
            n.partials.push_back(Fwd2{{v[0], v[1]}, {v[2], v[3]}});
            e += kWideSlots;
        } else {
            n.partials.push_back(forward::lift<Fwd2>(v[0]));
            ++e;
        }
    }
    return n;
}

}  // namespace marivel::ad::tape
