// Monte Carlo valuation of a payoff script on the LGM market model: a swaplet strip of 40 quarterly events,
// plain and with an if (a caplet strip), at 1,000 and 10,000 paths, with and without control variates
// (a result variable named or not), with the tape recording or not. Figures: paths x events per second on one
// core, nanoseconds per path (aim: flat from 1,000 paths), tape nodes per path, and concurrent valuations of
// one shared engine with a market model and tape per thread, every result bit-identical to the one-thread
// result (aim: 6x on 8 cores, 0.75 per core on fewer). Each line printed beside its aim says whether it is met.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ad/scalar.hpp"
#include "ad/tape.hpp"
#include "models/lgm/lgmmarketmodel.hpp"
#include "scripting/runtime.hpp"
#include "utils/format.hpp"

using marivel::ad::dual::Dual;
using marivel::currencies::currency::Currency;
using marivel::indices::marketindex::MarketIndex;
using marivel::models::lgm::lgmcomponents::LgmRateModel;
using marivel::models::lgm::lgmmarketmodel::LgmMarketModel;
using marivel::scripting::nodes::event::CodedEvent;
using marivel::scripting::nodes::event::EventStream;
using marivel::scripting::runtime::ScriptEngine;
using marivel::time::date::Date;
namespace tape = marivel::ad::tape;
namespace its = marivel::rates::yieldtermstructure::interestratestermstructure;

namespace {

constexpr std::size_t kEvents = 40;
const Date kRef = Date::ymd(2024, 1, 2);

class FlatCurve final : public its::InterestRatesTermStructure<Dual> {
public:
    explicit FlatCurve(Dual rate) : rate_(rate) {}
    its::Date reference_date() const override { return kRef; }
    marivel::Result<Dual> discount_factor(its::Date d) const override {
        return discount_factor_from_time(static_cast<double>(d - kRef) / 365.0);
    }
    marivel::Result<Dual> forward_rate(its::Date, its::Date, its::Compounding, its::Frequency) const override {
        return marivel::MVError::not_implemented("bench curve");
    }
    std::optional<its::NodeList<Dual>> nodes() const override { return std::nullopt; }
    its::DayCounter day_counter() const override { return its::DayCounter::Actual365; }
    marivel::Result<Dual> discount_factor_from_time(double t) const override {
        Dual p = marivel::ad::scalar::exp(rate_ * (-t));
        return p;
    }
    marivel::Result<Dual> forward_rate_from_time(double t1, double t2) const override {
        Dual f = (marivel::ad::scalar::exp(rate_ * (t2 - t1)) - 1.0) / (t2 - t1);
        return f;
    }

private:
    Dual rate_;
};

// One LGM market on a flat 3.5% curve; the curve's rate is a tape input while the tape records.
struct Market {
    std::unique_ptr<FlatCurve> curve;
    std::unique_ptr<LgmMarketModel> model;
    explicit Market(std::size_t paths) {
        curve = std::make_unique<FlatCurve>(Dual::make(0.035));
        model = std::make_unique<LgmMarketModel>(Currency::USD, MarketIndex::SOFR, kRef,
                                                 marivel::time::daycounter::DayCounter::Actual365);
        model->add_curve_model(MarketIndex::SOFR, LgmRateModel<Dual>::new_piecewise(Dual::constant(0.03),
                                                                                   {{0.0, Dual::constant(0.01)}}, *curve)
                                                      .value());
        model->set_n_paths(paths);
        model->rebuild_path_layout();
    }
};

ScriptEngine make_engine(bool with_if) {
    std::vector<CodedEvent> coded;
    for (std::size_t i = 0; i < kEvents; ++i) {
        const Date start = kRef.add_months(static_cast<int>(3 * i));
        const Date end = kRef.add_months(static_cast<int>(3 * (i + 1)));
        const std::string s = start.to_string(), e = end.to_string();
        const std::string rate = marivel::format("RateIndex(\"SOFR\", \"{}\", \"{}\")", s, e);
        const std::string accrual = marivel::format("cvg(\"{}\", \"{}\", \"Actual360\")", s, e);
        std::string code = i == 0 ? "x = 0;\n" : "";
        if (with_if)
            code += marivel::format("f = {};\nif f > 0.035 {{ x pays 1000000 * (f - 0.035) * {} on \"{}\"; }}", rate,
                                    accrual, e);
        else
            code += marivel::format("x pays 1000000 * ({} - 0.035) * {} on \"{}\";", rate, accrual, e);
        coded.push_back({code, start});
    }
    auto stream = EventStream::try_from(std::move(coded));
    if (!stream) {
        std::fprintf(stderr, "%s\n", stream.error().to_string().c_str());
        std::abort();
    }
    auto engine = ScriptEngine::new_(std::move(*stream), kRef, Currency::USD, MarketIndex::SOFR);
    if (!engine) std::abort();
    return std::move(*engine);
}

std::optional<std::string> result_name(bool controls) {
    return controls ? std::optional<std::string>("x") : std::nullopt;
}

// The layout a valuation hands the model, in the same order.
void configure(LgmMarketModel& model, const ScriptEngine& engine) {
    std::vector<Date> dates;
    for (const auto& e : engine.events().events) dates.push_back(e.date);
    model.set_evaluation_dates(dates);
    model.set_requests(engine.simulation_requests());
    model.set_request_dates({engine.request_dates().begin(), engine.request_dates().end()});
}

// Tape nodes one main path leaves past the mark (the last path's nodes stay on the tape after a valuation).
std::size_t nodes_per_path(const ScriptEngine& engine, bool controls) {
    tape::start_recording_fwd();
    std::size_t with_one = 0, setup = 0;
    {
        Market market(1);
        const std::size_t before = tape::thread_tape().len();
        if (!engine.evaluate(*market.model, result_name(controls))) std::abort();
        with_one = tape::thread_tape().len() - before;
    }
    tape::start_recording_fwd();
    {
        // Everything a valuation records before its mark: the model's layout (which may record terms that
        // paths share), the numeraires and the control expectations.
        Market market(1);
        const std::size_t before = tape::thread_tape().len();
        configure(*market.model, engine);
        (void)engine.event_numeraires(*market.model);
        (void)engine.control_expectations(*market.model);
        setup = tape::thread_tape().len() - before;
    }
    tape::stop_recording_fwd();
    tape::rewind_to_init_fwd();
    return with_one - setup;
}

void BM_Script(benchmark::State& state) {
    const bool with_if = state.range(0) != 0;
    const auto paths = static_cast<std::size_t>(state.range(1));
    const bool controls = state.range(2) != 0;
    const bool recording = state.range(3) != 0;
    const ScriptEngine engine = make_engine(with_if);
    double value = 0.0;
    for (auto _ : state) {
        if (recording) tape::start_recording_fwd();
        Market market(paths);
        auto means = engine.evaluate(*market.model, result_name(controls));
        if (!means) {
            state.SkipWithError(means.error().to_string().c_str());
            break;
        }
        value = means->at("x");
        if (recording) tape::stop_recording_fwd();
        tape::rewind_to_init_fwd();
    }
    const double path_events = static_cast<double>(state.iterations() * paths * kEvents);
    state.counters["path_events_per_s"] = benchmark::Counter(path_events, benchmark::Counter::kIsRate);
    state.counters["ns_per_path"] = benchmark::Counter(static_cast<double>(state.iterations() * paths) * 1e-9,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["tape_nodes_per_path"] = static_cast<double>(nodes_per_path(engine, controls));
    state.counters["value"] = value;
}
BENCHMARK(BM_Script)
    ->ArgNames({"if", "paths", "cv", "rec"})
    ->ArgsProduct({{0, 1}, {1000, 10000}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The market model's share of a path: the same layout as a valuation, paths generated and nothing evaluated.
void BM_ModelOnly(benchmark::State& state) {
    const ScriptEngine engine = make_engine(false);
    Market market(1000);
    configure(*market.model, engine);
    std::size_t p = 0;
    for (auto _ : state) benchmark::DoNotOptimize(market.model->generate_path(p++));
    state.counters["ns_per_path"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-9,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ModelOnly)->Unit(benchmark::kMicrosecond);

// Concurrent valuations of one shared engine: each thread its own market model and tape, recording, with
// control variates. Valuations are handed out from a shared counter, kJobsPerThread per thread on average,
// so a thread that shares its core with other load takes fewer rather than holding up the end of the run.
// Returns the seconds taken and every valuation's means.
constexpr unsigned kJobsPerThread = 4;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// With `cpu`: the CPU-seconds the threads took together, which other load on the machine does not raise.
double concurrent(const ScriptEngine& engine, unsigned threads, std::size_t paths,
                  std::vector<std::map<std::string, double>>& results, double* cpu = nullptr) {
    const unsigned jobs = threads * kJobsPerThread;
    results.assign(jobs, {});
    std::vector<double> cpu_of(threads, 0.0);
    std::atomic<unsigned> next{0};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < threads; ++w)
        pool.emplace_back([&, w] {
            const double c0 = thread_cpu_seconds();
            for (unsigned j = next.fetch_add(1); j < jobs; j = next.fetch_add(1)) {
                tape::start_recording_fwd();
                Market market(paths);
                auto means = engine.evaluate(*market.model, std::string("x"));
                if (!means) std::abort();
                results[j] = {means->begin(), means->end()};
                tape::stop_recording_fwd();
                tape::rewind_to_init_fwd();
            }
            cpu_of[w] = thread_cpu_seconds() - c0;
        });
    for (auto& t : pool) t.join();
    if (cpu) {
        *cpu = 0.0;
        for (double c : cpu_of) *cpu += c;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each figure is the best of kRuns runs (1, 2 and all threads in turn, so a burst of other load on the
// machine hits one run, not one figure). Printed beside its aim.
constexpr int kRuns = 5;

void BM_ConcurrentValuations(benchmark::State& state) {
    const bool with_if = state.range(0) != 0;
    const unsigned all = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t paths = 2000;
    const ScriptEngine engine = make_engine(with_if);
    std::vector<std::map<std::string, double>> one, two, many;
    double t1 = 1e300, t2 = 1e300, tn = 1e300, c1 = 1e300, cn = 1e300, cn_busy = 0.0;
    bool identical = true;
    for (auto _ : state) {
        for (int run = 0; run < kRuns; ++run) {
            double c1_run = 0, cn_run = 0;
            t1 = std::min(t1, concurrent(engine, 1, paths, one, &c1_run));
            t2 = std::min(t2, concurrent(engine, 2, paths, two));
            const double tn_run = concurrent(engine, all, paths, many, &cn_run);
            if (tn_run < tn) cn_busy = cn_run / tn_run;
            tn = std::min(tn, tn_run);
            c1 = std::min(c1, c1_run);
            cn = std::min(cn, cn_run);
            for (const auto& r : one) identical = identical && r == one.front();  // exact double equality
            for (const auto& r : two) identical = identical && r == one.front();
            for (const auto& r : many) identical = identical && r == one.front();
        }
    }
    const double aim = all >= 8 ? 6.0 : 0.75 * all;
    state.counters["threads"] = all;
    const double speedup = static_cast<double>(all) * t1 / tn;
    const double speedup2 = 2.0 * t1 / t2;
    state.counters["speedup_2"] = speedup2;
    state.counters["speedup_all"] = speedup;
    state.counters["aim_all"] = aim;
    state.counters["identical"] = identical ? 1 : 0;
    // Work per CPU-second on all threads against one: below 1 where threads slow each other (memory, locks),
    // whatever other load on the machine takes from the wall clock.
    const double efficiency = static_cast<double>(all) * c1 / cn;
    state.counters["cpu_efficiency_all"] = efficiency;
    // CPU-seconds over wall seconds of the same run: below `all` where threads wait (other load on the
    // machine, the last valuations finishing unevenly) rather than run slower.
    state.counters["cores_busy_all"] = cn_busy;
    std::printf("concurrent valuations%s, best of %d: %u threads %.2fx (aim %.2fx: %s), 2 threads %.2fx (aim 1.50x: %s), "
                "CPU-time efficiency %.2f, cores busy %.1f of %u, bit-identical %s\n",
                with_if ? " with if" : "", kRuns, all, speedup, aim, speedup >= aim ? "met" : "NOT MET", speedup2,
                speedup2 >= 1.5 ? "met" : "NOT MET", efficiency, cn_busy, all, identical ? "yes" : "NO");
}
BENCHMARK(BM_ConcurrentValuations)->Arg(0)->Arg(1)->ArgName("if")->Iterations(1)->Unit(benchmark::kSecond);

// CPU time per path of one valuation at 1,000 and at 10,000 paths, best of several runs, recording with control
// variates or neither (the cheapest path, where the setup weighs most); flat means the smaller count costs at
// most 10% more a path (its setup and 64 pilot paths weigh ten times more there).
void BM_FlatCostPerPath(benchmark::State& state) {
    const bool with_if = state.range(0) != 0;
    const bool recording = state.range(1) != 0;
    const ScriptEngine engine = make_engine(with_if);
    auto cpu_per_path = [&](std::size_t paths, int runs) {
        double best = 1e300;
        for (int run = 0; run < runs; ++run) {
            if (recording) tape::start_recording_fwd();
            Market market(paths);
            const double c0 = thread_cpu_seconds();
            if (!engine.evaluate(*market.model, result_name(recording))) std::abort();
            best = std::min(best, (thread_cpu_seconds() - c0) / static_cast<double>(paths));
            if (recording) tape::stop_recording_fwd();
            tape::rewind_to_init_fwd();
        }
        return best;
    };
    double small = 0.0, large = 0.0;
    for (auto _ : state) {
        small = cpu_per_path(1000, 4 * kRuns);  // short runs: more of them find a quiet moment
        large = cpu_per_path(10000, kRuns);
    }
    const double ratio = small / large;
    constexpr double kAim = 1.10;
    state.counters["ns_per_path_1000"] = small * 1e9;
    state.counters["ns_per_path_10000"] = large * 1e9;
    state.counters["ratio"] = ratio;
    std::printf("cost per path%s, %s, best of %d and %d runs: %.1f us at 1,000 paths, %.1f us at 10,000, ratio "
                "%.3f (aim: flat, at most %.2f: %s)\n",
                with_if ? " with if" : "", recording ? "recording, control variates" : "plain", 4 * kRuns, kRuns,
                small * 1e6,
                large * 1e6, ratio, kAim, ratio <= kAim ? "met" : "NOT MET");
}
BENCHMARK(BM_FlatCostPerPath)
    ->ArgNames({"if", "rec_cv"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
