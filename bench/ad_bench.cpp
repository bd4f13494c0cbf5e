// Recording speed of the tape and the cost of one backward sweep relative to the recorded evaluation,
// on an expression of 10,000 operations (one node each).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "ad/dual.hpp"
#include "ad/scalar.hpp"
#include "ad/tape.hpp"

using marivel::ad::dual::Dual;
namespace scalar = marivel::ad::scalar;
namespace tape = marivel::ad::tape;

namespace {

// Times one long arithmetic chain in four ways: on plain doubles, recorded on the tape, swept
// backward from a single recording, and with recording and sweep timed side by side. The same
// template runs for double and Dual, so the plain run is the baseline for the recorded one.
// Throughput is counted over kOps + kInputs = 10,100 nodes, since the inputs count as nodes beside
// the operations.
constexpr int kInputs = 100;
constexpr int kOps = 10000;

// kOps operations, one statement (one node) each, mixing the operators and functions.
template <class T>
T evaluate(const std::vector<T>& x) {
    T acc = x[0];
    for (int i = 0; i < kOps; ++i) {
        // kInputs is a multiple of 5, so an input meets the same case on every pass: x[7] is
        // always a divisor, and x[3] is picked only where the case leaves it unread.
        const T& a = x[i % kInputs];
        switch (i % 5) {
            case 0: acc = acc * a; break;
            case 1: acc = acc + a; break;
            case 2: acc = acc / a; break;
            case 3: acc = scalar::sqrt(acc * acc + 1.0); break;
            default: acc = acc - a * 0.5; break;
        }
    }
    return acc;
}

std::vector<double> plain_inputs() {
    std::vector<double> x(kInputs);
    // Runs from 1.00 to 1.99, so no division meets a zero.
    for (int i = 0; i < kInputs; ++i) x[i] = 1.0 + 0.01 * i;
    return x;
}

Dual record(const std::vector<double>& xv, std::vector<Dual>& x) {
    // Recording starts before the inputs are made, so they are created while the tape is on. The
    // caller owns x and can reuse its capacity from run to run.
    tape::start_recording_fwd();
    x.clear();
    for (double v : xv) x.push_back(Dual::make(v));
    Dual y = evaluate(x);
    tape::stop_recording_fwd();
    return y;
}

void BM_PlainDouble(benchmark::State& state) {
    auto x = plain_inputs();
    for (auto _ : state) benchmark::DoNotOptimize(evaluate(x));
    state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_PlainDouble);

void BM_RecordedEvaluation(benchmark::State& state) {
    auto xv = plain_inputs();
    std::vector<Dual> x;
    for (auto _ : state) benchmark::DoNotOptimize(record(xv, x));
    state.counters["nodes_per_s"] =
        benchmark::Counter(double(state.iterations()) * (kOps + kInputs), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecordedEvaluation);

void BM_BackwardSweep(benchmark::State& state) {
    auto xv = plain_inputs();
    std::vector<Dual> x;
    // Recorded once outside the loop: the iterations time sweeps alone, over the same recording.
    Dual y = record(xv, x);
    for (auto _ : state) benchmark::DoNotOptimize(y.backward_to_mark());
    state.SetItemsProcessed(state.iterations() * (kOps + kInputs));
}
BENCHMARK(BM_BackwardSweep);

// Both phases timed in the same iteration; the counter is sweep time over recorded-evaluation time.
void BM_SweepOverRecording(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    auto xv = plain_inputs();
    std::vector<Dual> x;
    double rec = 0, sweep = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        Dual y = record(xv, x);
        auto t1 = clock::now();
        benchmark::DoNotOptimize(y.backward_to_mark());
        auto t2 = clock::now();
        rec += std::chrono::duration<double>(t1 - t0).count();
        sweep += std::chrono::duration<double>(t2 - t1).count();
    }
    // A ratio of summed times, so long iterations weigh more than short ones.
    state.counters["sweep_over_recording"] = sweep / rec;
    state.counters["nodes_per_s"] = double(state.iterations()) * (kOps + kInputs) / rec;
}
BENCHMARK(BM_SweepOverRecording);

}  // namespace
