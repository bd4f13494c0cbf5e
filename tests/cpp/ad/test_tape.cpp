#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "ad/blocklist.hpp"
#include "ad/dual.hpp"
#include "ad/scalar.hpp"
#include "ad/support.hpp"
#include "ad/tape.hpp"
#include "utils/cancellation.hpp"

using marivel::ad::dual::Dual;
namespace tape = marivel::ad::tape;
using ad_support::adj;

namespace {

class TapeTest : public ::testing::Test {
protected:
    void TearDown() override {
        tape::stop_recording_fwd();
        tape::rewind_to_init_fwd();
    }
    static const tape::Tape& tp() { return tape::thread_tape(); }
};

void record_leaves(int n) {
    for (int i = 0; i < n; ++i) (void)tape::new_leaf();
}

}  // namespace

TEST_F(TapeTest, NewThreadStartsEmptyAndNotRecording) {
    std::size_t len = 99;
    bool recording = true, leaf = true, expr_node = true;
    std::thread t([&] {
        recording = tape::is_recording();
        leaf = static_cast<bool>(tape::new_leaf());
        Dual y = Dual::constant(1.0) + Dual::constant(2.0);
        expr_node = y.has_node();
        len = tp().len();
    });
    t.join();
    EXPECT_FALSE(recording);
    EXPECT_FALSE(leaf);
    EXPECT_FALSE(expr_node);
    EXPECT_EQ(len, 0u);
}

TEST_F(TapeTest, BlocksAreAllocatedOnFirstNeedAndReused) {
    // A fresh thread, so that no earlier test has grown this tape.
    std::size_t counts[5] = {};
    std::thread t([&] {
        counts[0] = tp().block_count();
        tape::start_recording_fwd();
        record_leaves(4096);
        counts[1] = tp().block_count();
        record_leaves(1);  // the 4097th append needs the second block
        counts[2] = tp().block_count();
        tape::rewind_to_init_fwd();
        counts[3] = tp().len();
        record_leaves(4097);
        counts[4] = tp().block_count();
    });
    t.join();
    EXPECT_EQ(counts[0], 0u);
    EXPECT_EQ(counts[1], 1u);
    EXPECT_EQ(counts[2], 2u);
    EXPECT_EQ(counts[3], 0u);
    EXPECT_EQ(counts[4], 2u);
}

TEST(BlockList, SecondBlockAtFirstSlotPastTheFirst) {
    marivel::ad::blocklist::BlockList<int> bl(4);
    std::vector<int*> addr;
    for (int i = 0; i < 4; ++i) addr.push_back(bl.alloc(i));
    EXPECT_EQ(bl.block_count(), 1u);
    addr.push_back(bl.alloc(4));
    EXPECT_EQ(bl.block_count(), 2u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(*addr[i], i);  // nothing moved
    ASSERT_TRUE(bl.rewind_to(2).ok());
    EXPECT_EQ(bl.alloc(7), addr[2]);  // the freed slot is reused
    auto r = bl.rewind_to(9);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().detail(), "mark 9 exceeds len 3");
    EXPECT_EQ(bl.len(), 3u);
}

TEST_F(TapeTest, StartRecordingDiscardsNodesAndMark) {
    tape::start_recording_fwd();
    record_leaves(5);
    tape::set_mark_fwd();
    record_leaves(2);
    tape::start_recording_fwd();
    EXPECT_EQ(tp().len(), 0u);
    EXPECT_EQ(tp().mark(), 0u);
    EXPECT_TRUE(tp().recording());
}

TEST_F(TapeTest, MarkAndRewind) {
    tape::start_recording_fwd();
    record_leaves(10);
    tape::set_mark_fwd();
    EXPECT_EQ(tp().mark(), 10u);
    record_leaves(4);
    auto dropped = tape::new_leaf();
    EXPECT_EQ(tp().index_of(dropped), std::optional<std::size_t>(14));
    tape::rewind_to_mark_fwd();
    EXPECT_EQ(tp().len(), 10u);
    EXPECT_FALSE(tp().is_live(dropped));
    auto ref = tape::new_leaf();
    EXPECT_EQ(tp().index_of(ref), std::optional<std::size_t>(10));

    // Mark 0: rewinding empties the tape and keeps the recording flag as it was.
    tape::reset_mark_fwd();
    tape::stop_recording_fwd();
    tape::rewind_to_mark_fwd();
    EXPECT_EQ(tp().len(), 0u);
    EXPECT_FALSE(tp().recording());
    tape::start_recording_fwd();
    record_leaves(3);
    tape::rewind_to_init_fwd();
    EXPECT_EQ(tp().len(), 0u);
    EXPECT_TRUE(tp().recording());
}

TEST_F(TapeTest, StopRecordingKeepsNodes) {
    tape::start_recording_fwd();
    record_leaves(4);
    tape::stop_recording_fwd();
    EXPECT_FALSE(tape::new_leaf());
    EXPECT_EQ(tp().len(), 4u);
}

TEST_F(TapeTest, SixParentsAllReceive) {
    tape::start_recording_fwd();
    std::vector<Dual> x;
    for (int i = 0; i < 6; ++i) x.push_back(Dual::make(1.0 + i));
    Dual y = x[0] * 1.0 + x[1] * 2.0 + x[2] * 3.0 + x[3] * 4.0 + x[4] * 5.0 + x[5] * 6.0;
    const auto n = tp().node(6);
    ASSERT_EQ(n.parent_count(), 6u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(n.parents[i], i);
    ASSERT_TRUE(y.backward_to_mark().ok());
    for (int i = 0; i < 6; ++i) EXPECT_EQ(adj(x[i]), 1.0 + i) << i;
}

TEST_F(TapeTest, PathsSweptToTheMarkThenToTheStart) {
    tape::start_recording_fwd();
    Dual a = Dual::make(2.0), b = Dual::make(3.0);
    Dual shared = a * b;  // path-independent part
    tape::set_mark_fwd();
    const double weights[] = {1.5, -0.5};
    for (double w : weights) {
        tape::rewind_to_mark_fwd();
        Dual path = shared * w + a * a;
        ASSERT_TRUE(path.backward_to_mark().ok());
    }
    // Below the mark nothing moved yet: a and b only got shared's accumulated adjoint.
    EXPECT_EQ(adj(a), 2 * (2 * 2.0));
    EXPECT_EQ(adj(b), 0.0);
    ASSERT_TRUE(tape::propagate_mark_to_start_fwd().ok());
    // Sum over paths of d/da (w ab + a^2) and d/db (w ab).
    EXPECT_DOUBLE_EQ(adj(a), (1.5 - 0.5) * 3.0 + 2 * (2 * 2.0));
    EXPECT_DOUBLE_EQ(adj(b), (1.5 - 0.5) * 2.0);
}

// Code run in the middle of a recording (a signal handler at a look for a stop) works on a tape set aside for it:
// whatever it starts, records, rewinds or sweeps there, the interrupted recording goes on with its nodes, mark,
// flag and arrays as they were, and sweeps to the same adjoints as one never interrupted.
TEST_F(TapeTest, ATapeSetAsideLeavesTheInterruptedRecordingAsItWas) {
    tape::start_recording_fwd();
    Dual a = Dual::make(2.0), b = Dual::make(3.0);
    Dual shared = a * b;
    tape::set_mark_fwd();
    const std::size_t len = tp().len(), mark = tp().mark();
    {
        const tape::SetAside aside;
        EXPECT_EQ(tp().len(), 0u);
        EXPECT_FALSE(tape::is_recording());
        // A valuation of its own, swept, then a with-block's exit: the tape emptied and recording stopped.
        tape::start_recording_fwd();
        Dual x = Dual::make(5.0);
        record_leaves(5000);  // past a block, so its arrays grow
        Dual y = x * x * x;
        ASSERT_TRUE(y.backward_to_mark().ok());
        EXPECT_EQ(adj(x), 75.0);
        tape::stop_recording_fwd();
        tape::rewind_to_init_fwd();
    }
    EXPECT_TRUE(tape::is_recording());
    EXPECT_EQ(tp().len(), len);
    EXPECT_EQ(tp().mark(), mark);
    // The path recorded after the interruption: d/da (ab + a^2) = b + 2a, d/db = a.
    tape::rewind_to_mark_fwd();
    Dual path = shared + a * a;
    ASSERT_TRUE(path.backward_to_mark().ok());
    ASSERT_TRUE(tape::propagate_mark_to_start_fwd().ok());
    EXPECT_EQ(adj(a), 3.0 + 2 * 2.0);
    EXPECT_EQ(adj(b), 2.0);
}

// Batches of paths over one set-up: each batch's derivatives alone, whatever batch came before.
TEST_F(TapeTest, AdjointsBelowTheMarkClearedBetweenBatches) {
    tape::start_recording_fwd();
    Dual a = Dual::make(2.0), b = Dual::make(3.0);
    Dual shared = a * b;
    tape::set_mark_fwd();
    Dual above;
    for (const double w : {1.5, -0.5}) {
        tape::clear_adjoints_below_mark();
        tape::rewind_to_mark_fwd();
        above = shared * w + a * a;
        ASSERT_TRUE(above.backward_to_mark().ok());
        ASSERT_TRUE(tape::propagate_mark_to_start_fwd().ok());
        EXPECT_EQ(adj(a), w * 3.0 + 2 * 2.0) << w;
        EXPECT_EQ(adj(b), w * 2.0) << w;
        EXPECT_EQ(adj(shared), w) << w;
    }
    // Nodes above the mark keep theirs.
    tape::clear_adjoints_below_mark();
    EXPECT_EQ(adj(a), 0.0);
    EXPECT_EQ(adj(above), 1.0);
}

TEST_F(TapeTest, SweepEdgeCases) {
    tape::start_recording_fwd();
    Dual x = Dual::make(2.0);
    Dual y = x * x;
    ASSERT_TRUE(y.backward_to_mark().ok());
    EXPECT_EQ(adj(x), 4.0);
    // A second sweep without rewinding adds onto the first.
    ASSERT_TRUE(y.backward_to_mark().ok());
    EXPECT_EQ(adj(x), 8.0);

    // propagate_mark_to_start_fwd with mark 0 changes nothing.
    ASSERT_TRUE(tape::propagate_mark_to_start_fwd().ok());
    EXPECT_EQ(adj(x), 8.0);

    // Only nodes on paths from the seed take part: an unrelated node with an infinite partial
    // (the square root at zero) must not turn the input's sensitivity into NaN.
    tape::start_recording_fwd();
    Dual z = Dual::make(0.0);
    Dual root = z.sqrt();
    Dual twice = z * 2.0;
    ASSERT_TRUE(twice.backward_to_mark().ok());
    EXPECT_EQ(adj(z), 2.0);
    (void)root;

    // A seed below the mark gets adjoint 1 and passes nothing on.
    tape::start_recording_fwd();
    Dual p = Dual::make(1.0);
    Dual q = p * 5.0;
    tape::set_mark_fwd();
    Dual later = q * 2.0;
    ASSERT_TRUE(q.backward_to_mark().ok());
    EXPECT_EQ(adj(q), 1.0);
    EXPECT_EQ(adj(p), 0.0);
    EXPECT_EQ(adj(later), 0.0);
}

// A Dual kept across a rewind must not read whatever node took its slot.
TEST_F(TapeTest, DualKeptAcrossRewindIsRefused) {
    tape::start_recording_fwd();
    Dual a = Dual::make(2.0);
    tape::set_mark_fwd();
    Dual stale = a * 3.0;       // index 1
    tape::rewind_to_mark_fwd();  // discards it
    // Discarded, slot not yet reused.
    EXPECT_FALSE(stale.backward_to_mark().ok());
    EXPECT_FALSE(stale.adjoint().ok());

    Dual fresh = a * 7.0;  // reuses index 1
    ASSERT_EQ(tp().index_of(fresh.node()), std::optional<std::size_t>(1));
    EXPECT_FALSE(tp().index_of(stale.node()));
    auto r = stale.backward_to_mark();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind().code, "node_not_indexed");
    EXPECT_FALSE(stale.adjoint().ok());
    EXPECT_EQ(adj(a), 0.0);  // nothing was written

    // Used as an operand after the rewind, the result refuses to pass its sensitivities on.
    Dual mixed = stale * a;
    auto m = mixed.backward_to_mark();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind().code, "node_not_indexed");

    // An operand whose slot is the very node being recorded is caught too.
    tape::rewind_to_mark_fwd();
    Dual self = stale + a;
    EXPECT_FALSE(self.backward_to_mark().ok());

    // The live input is unaffected: a fresh recording still sweeps.
    tape::rewind_to_mark_fwd();
    Dual ok = a * a;
    ASSERT_TRUE(ok.backward_to_mark().ok());
    EXPECT_EQ(adj(a), 4.0);
}

// Each thread records on its own tape; two threads recording at once do not see each other.
TEST_F(TapeTest, OneTapePerThread) {
    constexpr int kThreads = 2;
    std::atomic<int> ready{0};
    double grads[kThreads][2] = {};
    std::size_t lens[kThreads] = {};
    bool ok[kThreads] = {};
    auto work = [&](int id) {
        tape::start_recording_fwd();
        Dual x = Dual::make(1.0 + id), y = Dual::make(2.0 + id);
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        Dual acc = x;
        for (int i = 0; i < 2000; ++i) acc = acc * 0.999 + y * 0.001;  // interleaves with the other thread
        Dual f = acc * x;
        lens[id] = tp().len();
        ok[id] = f.backward_to_mark().ok();
        grads[id][0] = x.adjoint()->value.value;
        grads[id][1] = y.adjoint()->value.value;
        tape::stop_recording_fwd();
    };
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i) ts.emplace_back(work, i);
    for (auto& t : ts) t.join();
    // The caller's tape was not touched.
    EXPECT_EQ(tp().len(), 0u);
    for (int id = 0; id < kThreads; ++id) {
        // acc = x c^n + y (1 - c^n), f = acc x.
        const double x = 1.0 + id, y = 2.0 + id, cn = std::pow(0.999, 2000);
        const double acc = x * cn + y * (1 - cn);
        EXPECT_TRUE(ok[id]);
        EXPECT_EQ(lens[id], 2u + 2000u + 1u);
        EXPECT_NEAR(grads[id][0], acc + x * cn, 1e-10) << id;
        EXPECT_NEAR(grads[id][1], x * (1 - cn), 1e-10) << id;
    }
}

// References into several runs of appends (each rewind that drops nodes starts one) resolve to their own
// positions while live and to none once dropped, also when a newer node holds the position.
TEST_F(TapeTest, ReferencesAcrossRunsOfAppends) {
    tape::start_recording_fwd();
    auto a0 = tape::new_leaf(), a1 = tape::new_leaf();
    tape::set_mark_fwd();
    auto b2 = tape::new_leaf(), b3 = tape::new_leaf(), b4 = tape::new_leaf();
    tape::rewind_to_mark_fwd();
    auto c2 = tape::new_leaf(), c3 = tape::new_leaf();
    tape::set_mark_fwd();  // mark 4
    auto d4 = tape::new_leaf();
    tape::rewind_to_mark_fwd();
    auto e4 = tape::new_leaf(), e5 = tape::new_leaf();
    struct Row { const char* name; marivel::ad::node::NodeRef ref; std::optional<std::size_t> index; };
    const Row rows[] = {{"a0", a0, 0}, {"a1", a1, 1}, {"b2", b2, std::nullopt}, {"b3", b3, std::nullopt},
                        {"b4", b4, std::nullopt}, {"c2", c2, 2}, {"c3", c3, 3}, {"d4", d4, std::nullopt},
                        {"e4", e4, 4}, {"e5", e5, 5}, {"none", {}, std::nullopt}};
    for (const auto& r : rows) {
        EXPECT_EQ(tp().index_of(r.ref), r.index) << r.name;
        EXPECT_EQ(tp().is_live(r.ref), r.index.has_value()) << r.name;
    }
    // A node's parents in the newest run, the one below it and an older one, and a dropped one it flags.
    const auto lift = [](double x) { return marivel::ad::forward::lift<marivel::ad::forward::Fwd2>(x); };
    auto builder = tape::thread_tape().begin_node();
    builder.add(c3, lift(2.0));
    builder.add(a1, lift(3.0));
    builder.add(e5, lift(4.0));
    builder.add(c2, lift(5.0));
    const auto formed = tape::thread_tape().commit_node();
    const auto node = tp().node(*tp().index_of(formed));
    EXPECT_EQ(node.parents, (std::vector<std::size_t>{3, 1, 5, 2}));
    EXPECT_FALSE(node.stale_operand);
    auto stale = tape::thread_tape().begin_node();
    stale.add(d4, lift(1.0));
    EXPECT_TRUE(tp().node(*tp().index_of(tape::thread_tape().commit_node())).stale_operand);
    // Rewinding to the start drops every run; nothing answers afterwards, not even at the same positions.
    tape::rewind_to_init_fwd();
    auto f0 = tape::new_leaf();
    EXPECT_EQ(tp().index_of(f0), std::optional<std::size_t>(0));
    for (const auto& r : rows) EXPECT_FALSE(tp().is_live(r.ref)) << r.name;
}

// A node recorded after a rewind starts from a zero adjoint, though its position held a swept node before;
// nodes below the mark keep what earlier sweeps gave them.
TEST_F(TapeTest, AdjointsOfReusedPositionsStartAtZero) {
    tape::start_recording_fwd();
    Dual a = Dual::make(2.0);
    tape::set_mark_fwd();
    Dual first = a * 3.0;
    Dual out = first * 5.0;
    ASSERT_TRUE(out.backward_to_mark().ok());
    EXPECT_EQ(adj(first), 5.0);
    tape::rewind_to_mark_fwd();
    Dual second = a * 4.0;  // the position of `first`
    Dual out2 = second + a;  // the position of `out`
    EXPECT_EQ(adj(second), 0.0);
    EXPECT_EQ(adj(out2), 0.0);
    ASSERT_TRUE(out2.backward_to_mark().ok());
    EXPECT_EQ(adj(second), 1.0);
    EXPECT_EQ(adj(a), 15.0 + 4.0 + 1.0);
}

// A partial with forward tangents keeps all four components, and entries after it keep their parents.
TEST_F(TapeTest, PartialsWithTangentsBesidePlainOnes) {
    using marivel::ad::forward::Fwd2;
    tape::start_recording_fwd();
    Dual p = Dual::make(2.0);
    Dual t(Fwd2{{3.0, 1.0}, {0.5, 0.25}}, tape::new_leaf());
    Dual q = Dual::make(5.0);
    Dual y = p * t + q * 7.0 + t * p;
    const auto n = tp().node(3);
    ASSERT_EQ(n.parent_count(), 5u);
    const std::size_t parents[] = {0, 1, 2, 1, 0};
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(n.parents[k], parents[k]) << k;
    // d/dp of p t is t with its tangents; d/dt is p, a plain number; d/dq is 7.
    EXPECT_EQ(n.partials[0].value.value, 3.0);
    EXPECT_EQ(n.partials[0].value.tangent, 1.0);
    EXPECT_EQ(n.partials[0].tangent.value, 0.5);
    EXPECT_EQ(n.partials[0].tangent.tangent, 0.25);
    EXPECT_EQ(n.partials[1].value.value, 2.0);
    EXPECT_EQ(n.partials[1].value.tangent, 0.0);
    EXPECT_EQ(n.partials[2].value.value, 7.0);
    EXPECT_EQ(n.partials[3].value.value, 2.0);
    EXPECT_EQ(n.partials[4].value.tangent, 1.0);
    EXPECT_EQ(n.partials[4].tangent.tangent, 0.25);
    ASSERT_TRUE(y.backward_to_mark().ok());
    const Fwd2 gp = *p.adjoint();
    EXPECT_EQ(gp.value.value, 6.0);
    EXPECT_EQ(gp.value.tangent, 2.0);
    EXPECT_EQ(gp.tangent.value, 1.0);
    EXPECT_EQ(gp.tangent.tangent, 0.5);
    EXPECT_EQ(adj(q), 7.0);
    EXPECT_EQ(adj(t), 4.0);
}

// A node begun and left without commit leaves nothing behind in the next node.
TEST_F(TapeTest, AbandonedNodeLeavesNoEntries) {
    tape::start_recording_fwd();
    Dual a = Dual::make(1.0), b = Dual::make(2.0);
    {
        tape::NodeBuilder abandoned = tape::thread_tape().begin_node();
        abandoned.add(a.node(), marivel::ad::forward::lift<marivel::ad::forward::Fwd2>(9.0));
    }
    Dual y = b * 3.0;
    EXPECT_EQ(tp().len(), 3u);
    const auto n = tp().node(2);
    ASSERT_EQ(n.parent_count(), 1u);
    EXPECT_EQ(n.parents[0], 1u);
    ASSERT_TRUE(y.backward_to_mark().ok());
    EXPECT_EQ(adj(a), 0.0);
    EXPECT_EQ(adj(b), 3.0);
}

// A Dual recorded on another thread's tape is not read as one of this tape's nodes.
TEST_F(TapeTest, DualFromAnotherThreadIsRefused) {
    tape::start_recording_fwd();
    Dual mine = Dual::make(1.0);
    Dual theirs;
    std::thread t([&] {
        tape::start_recording_fwd();
        theirs = Dual::make(2.0);
        tape::stop_recording_fwd();
    });
    t.join();
    EXPECT_FALSE(tp().is_live(theirs.node()));
    EXPECT_FALSE(theirs.adjoint().ok());
    Dual y = theirs * mine;
    EXPECT_FALSE(y.backward_to_mark().ok());
}

// A long sweep looks for a stop while it zeroes adjoints and while it passes them down; a stopped sweep leaves
// no adjoint behind, so the next one, on the same tape, gives what a sweep that was never stopped gives.
TEST_F(TapeTest, LongSweepsStopAndTheNextSweepStartsAfresh) {
    constexpr int kTerms = 200'000;  // some 400,000 nodes: many blocks of both kinds, buffers past a megabyte
    const double exact = 0.25 * kTerms;  // every partial and every sum exact in binary
    std::atomic<bool> stop{false};
    const marivel::utils::cancellation::Scope scope(&stop);
    struct Case {
        const char* name;
        bool swept_before;  // adjoints already zeroed: the stop comes while they are passed down
    };
    for (const Case& c : {Case{"stopped while zeroing", false}, Case{"stopped while passing down", true}}) {
        tape::start_recording_fwd();
        Dual x = Dual::make(1.0);
        Dual sum = x * 0.25;
        for (int k = 1; k < kTerms; ++k) sum = sum + x * 0.25;
        if (c.swept_before) {
            ASSERT_TRUE(sum.backward_to_mark().ok()) << c.name;
            EXPECT_EQ(adj(x), exact) << c.name;
        }
        stop = true;
        auto stopped = sum.backward_to_mark();
        stop = false;
        ASSERT_FALSE(stopped.ok()) << c.name;
        EXPECT_EQ(stopped.error().to_string(), "Evaluation error: the run was stopped before it finished") << c.name;
        ASSERT_TRUE(sum.backward_to_mark().ok()) << c.name;
        EXPECT_EQ(adj(x), exact) << c.name;
        EXPECT_EQ(adj(sum), 1.0) << c.name;
    }
}

namespace test_tape_give_back {
// Resident bytes of the process.
std::size_t resident() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, rss = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
        std::fclose(f);
    }
    return static_cast<std::size_t>(rss) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}
}  // namespace test_tape_give_back

TEST_F(TapeTest, ARunPastTheWorkingSizeGivesItsPagesBackAndTheNextRunStartsAfresh) {
    constexpr int kTerms = 3'000'000;  // a node and two entries a term: some 180 MB once swept
    const double exact = 0.25 * kTerms;
    auto record = [] {
        tape::start_recording_fwd();
        Dual x = Dual::make(1.0);
        Dual sum = x * 0.25;
        for (int k = 1; k < kTerms; ++k) sum = sum + x * 0.25;
        return std::pair{x, sum};
    };
    {
        auto [x, sum] = record();
        ASSERT_TRUE(sum.backward_to_mark().ok());
        ASSERT_EQ(adj(x), exact);
    }
    auto& t = tape::thread_tape();
    ASSERT_GT(t.capacity_bytes(), 2 * tape::Tape::kKeptBetweenRuns);
    // Still recording (a with-block): the nodes stay, only pages past them could go.
    const std::size_t nodes = t.len();
    tape::end_of_run();
    EXPECT_EQ(t.len(), nodes);
    // A finished run: emptied, and its pages past the working size go back with their address space, which a
    // limit on it would otherwise keep counting against every later run.
    tape::stop_recording_fwd();
    const std::size_t held = test_tape_give_back::resident();
    tape::end_of_run();
    EXPECT_EQ(t.len(), 0u);
    EXPECT_LE(t.capacity_bytes(), tape::Tape::kKeptBetweenRuns + (std::size_t{8} << 20));
    // What stays is the working size, give or take the pages of the other arrays' shares.
    EXPECT_GT(held, test_tape_give_back::resident() + tape::Tape::kKeptBetweenRuns);
    // The next run on the same arrays gives the same figures.
    auto [x, sum] = record();
    ASSERT_TRUE(sum.backward_to_mark().ok());
    EXPECT_EQ(adj(x), exact);
    EXPECT_EQ(adj(sum), 1.0);
    tape::stop_recording_fwd();
    tape::end_of_run();
}

TEST_F(TapeTest, AnIdleTapeGivesAllItsArraysBackAndOneThatRecordsKeepsItsNodes) {
    // After a large valuation the thread's tape gives back everything when it no longer records, its arrays in the
    // heap among them (they would hold the heap's top); a recording (a with-block) keeps its nodes and its sweep.
    // (terms, each a node and two entries): arrays in the heap, and mapped ones.
    for (const int terms : {20'000, 400'000}) {
        auto record = [terms] {
            tape::start_recording_fwd();
            Dual x = Dual::make(1.0);
            Dual sum = x * 0.5;
            for (int k = 1; k < terms; ++k) sum = sum + x * 0.5;
            return std::pair{x, sum};
        };
        auto& t = tape::thread_tape();
        {
            auto [x, sum] = record();
            const std::size_t nodes = t.len();
            tape::release_idle();
            EXPECT_EQ(t.len(), nodes) << terms;
            ASSERT_TRUE(sum.backward_to_mark().ok());
            EXPECT_EQ(adj(x), 0.5 * terms) << terms;
        }
        tape::stop_recording_fwd();
        tape::release_idle();
        EXPECT_EQ(t.len(), 0u) << terms;
        EXPECT_EQ(t.capacity_bytes(), 0u) << terms;
        // The next recording makes its arrays again and gives the same figures.
        auto [x, sum] = record();
        ASSERT_TRUE(sum.backward_to_mark().ok());
        EXPECT_EQ(adj(x), 0.5 * terms) << terms;
        EXPECT_EQ(adj(sum), 1.0);
        tape::stop_recording_fwd();
        tape::release_idle();
    }
}

TEST_F(TapeTest, ATapeGivenBackToLessThanItsSmallestMappingsRecordsAsManyEntriesAsItsCapacityShows) {
    // Grown past the smallest mappings, then given back whole: the entries' and the partials' arrays each
    // shrink to their own smallest mapping, which for the wider partials holds fewer elements.
    auto record = [](int terms) {
        tape::start_recording_fwd();
        Dual x = Dual::make(1.0), y = Dual::make(2.0);
        Dual sum = x * y;
        for (int k = 1; k < terms; ++k) sum = sum + x * y;
        return std::tuple{x, y, sum};
    };
    auto& t = tape::thread_tape();
    {
        auto [x, y, sum] = record(400'000);
        ASSERT_TRUE(sum.backward_to_mark().ok());
    }
    tape::stop_recording_fwd();
    t.rewind_to_init_fwd();
    t.give_back(0);
    // Some 600,000 entries: past the partials' smallest mapping, within what the first run grew.
    constexpr int kTerms = 200'000;
    auto [x, y, sum] = record(kTerms);
    ASSERT_TRUE(sum.backward_to_mark().ok());
    EXPECT_EQ(adj(x), 2.0 * kTerms);
    EXPECT_EQ(adj(y), 1.0 * kTerms);
    tape::stop_recording_fwd();
    t.rewind_to_init_fwd();
}

TEST_F(TapeTest, ARecordingWithItsRoomMadeMapsWhatItsNeedStatesAndNoMore) {
    // A chain of products, one node and one entry each after the leaf, swept: with its room made beforehand the
    // arrays grow once to it, by what recording_need states as mapped; left to double, they map more.
    constexpr std::size_t n = (std::size_t{1} << 20) + 12345;
    struct Seen {
        marivel::utils::memorybudget::Need need;
        std::size_t before = 0, after = 0, len = 0, entries = 0;
    };
    const auto run = [](bool reserved) {
        Seen seen;
        std::thread t([&] {
            auto& tape_ = tape::thread_tape();
            tape::start_recording_fwd();
            seen.need = tape_.recording_need(static_cast<double>(n), static_cast<double>(n - 1), true);
            seen.before = tape_.capacity_bytes();
            if (reserved) tape_.reserve(n, n - 1);
            Dual y = Dual::make(1.0);
            for (std::size_t i = 1; i < n; ++i) y = y * 1.0000001;
            ASSERT_TRUE(y.backward_to_mark().ok());
            seen.after = tape_.capacity_bytes();
            seen.len = tape_.len();
            seen.entries = tape_.entry_count();
        });
        t.join();
        return seen;
    };
    const Seen with_room = run(true), doubled = run(false);
    ASSERT_EQ(with_room.len, n);
    ASSERT_EQ(with_room.entries, n - 1);
    // Ends (4 bytes) and adjoints (32) per node, parents (4) and partials (8) per entry.
    EXPECT_EQ(with_room.need.resident, 36.0 * n + 12.0 * (n - 1));
    EXPECT_EQ(static_cast<double>(with_room.after - with_room.before), with_room.need.mapped);
    EXPECT_LE(with_room.need.mapped, 1.01 * with_room.need.resident);
    EXPECT_GT(static_cast<double>(doubled.after - doubled.before), 1.5 * with_room.need.mapped);
}
