// XVA run: 100 ten-year EUR swaps (built by the swap maker, converted to claims) in one netting set, monthly
// exposure dates, 2,000 and 10,000 paths over 1, 2, 4 and 8 workers. Prints paths x dates x trades per second,
// the tape nodes of one path, the serial part of a one-worker run, and the speed-up of 8 workers over 1 beside
// the aim (at least 6x), each figure the best of the repetitions (--benchmark_repetitions, 3 by default).
// The same book on EURIBOR 6M (coupons fixed on the paths, between the monthly dates) runs on one worker.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include <oneapi/tbb/task_arena.h>

#include "ad/tape.hpp"
#include "core/marketdatahandling/marketview.hpp"
#include "core/pricingcontext.hpp"
#include "instruments/rates/makeswap.hpp"
#include "quotes/quotestore.hpp"
#include "xva/aggregator.hpp"
#include "xva/engine.hpp"
#include "xva/makecontigentclaim.hpp"

namespace {

using namespace marivel;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using time::date::Date;

const Date kRef = Date::ymd(2025, 1, 2);
constexpr int kTrades = 100;

core::pricingcontext::PricingContext context() {
    quotes::quotestore::QuoteStore store(kRef);
    std::vector<rates::bootstrapping::curveconfiguration::CurveConfiguration> curves;
    const auto curve = [&](MarketIndex index, const std::vector<std::pair<std::string, double>>& quotes) {
        std::vector<std::string> ids;
        for (const auto& [id, r] : quotes) {
            quotes::quote::Quote q;
            q.details = quotes::quote::QuoteDetails::parse(id, '_').value();
            q.levels.mid = r;
            store.add_quote(q);
            ids.push_back(id);
        }
        rates::bootstrapping::curveconfiguration::CurveConfiguration c;
        c.market_index = index;
        c.quotes = ids;
        curves.push_back(std::move(c));
    };
    curve(MarketIndex::ESTR, {{"OIS_EUR_ESTR_1Y", 0.0268}, {"OIS_EUR_ESTR_2Y", 0.0251}, {"OIS_EUR_ESTR_5Y", 0.0249},
                              {"OIS_EUR_ESTR_10Y", 0.0255}, {"OIS_EUR_ESTR_15Y", 0.026}});
    curve(MarketIndex::EURIBOR6m, {{"Swap_EUR_EURIBOR6M_2Y", 0.0279}, {"Swap_EUR_EURIBOR6M_5Y", 0.0273},
                                   {"Swap_EUR_EURIBOR6M_10Y", 0.0285}, {"Swap_EUR_EURIBOR6M_15Y", 0.029}});
    auto ctx = core::pricingcontext::PricingContext::new_()
                   .with_quote_store(store)
                   .with_curve_configurations(curves)
                   .with_base_index(MarketIndex::ESTR)
                   .with_base_currency(Currency::EUR);
    if (!ctx.initialize().ok()) std::abort();
    return ctx;
}

// Ten-year swaps from the maker on ESTR or EURIBOR 6M: fixed rates, notionals and sides differ so that exposures
// differ.
std::vector<xva::contigentclaim::ContingentClaim> book(MarketIndex index) {
    std::vector<xva::contigentclaim::ContingentClaim> out;
    for (int k = 0; k < kTrades; ++k) {
        auto swap = instruments::rates::makeswap::MakeSwap<double>()
                        .with_identifier("S" + std::to_string(k))
                        .with_notional(1e6 * (1 + k % 7))
                        .with_start_date(kRef)
                        .with_maturity_date(kRef.add_months(120))
                        .with_fixed_rate(0.02 + 0.0001 * k)
                        .with_currency(Currency::EUR)
                        .with_market_index(index)
                        .with_side(k % 2 ? core::trade::Side::LongReceive : core::trade::Side::PayShort)
                        .build();
        if (!swap) std::abort();
        instruments::rates::swap::SwapTrade<double> trade;
        trade.instrument = std::move(*swap);
        auto claims = xva::makecontigentclaim::into_contingent_claims(trade);
        if (!claims) std::abort();
        for (auto& c : *claims) out.push_back(std::move(c));
    }
    return out;
}

xva::engine::XvaEngineConfig config(std::size_t n_paths, MarketIndex index = MarketIndex::ESTR) {
    xva::engine::XvaEngineConfig cfg;
    xva::engine::LgmModelConfig m;
    m.market_index = MarketIndex::ESTR;
    m.lambda = 0.03;
    m.parameter_source =
        models::modelconfiguration::GaussianSource{models::modelconfiguration::GaussianRateModelParameters{0.01}};
    xva::engine::LgmModelConfig driven;
    driven.market_index = index;
    driven.driver = MarketIndex::ESTR;
    cfg.model_configs = {m};
    if (index != MarketIndex::ESTR) cfg.model_configs.push_back(driven);
    cfg.n_paths = n_paths;
    cfg.seed = 1;
    cfg.frequency = time::enums::Frequency::Monthly;
    return cfg;
}

std::map<std::string, xva::nettingset::NettingSet> sets(MarketIndex index = MarketIndex::ESTR) {
    xva::csa::CsaTerms t;
    t.collateral_index = MarketIndex::ESTR;
    t.collateral_currency = Currency::EUR;
    t.credit_spread = 0.01;
    t.recovery = 0.4;
    t.funding_spread = 0.005;
    std::map<std::string, xva::nettingset::NettingSet> out;
    out.emplace("book", xva::nettingset::NettingSet::with_csa_terms(book(index), t));
    return out;
}

// CPU seconds of the calling thread so far.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// CPU seconds of every thread of the process so far.
double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

void BM_XvaRun(benchmark::State& state) {
    const auto n_paths = static_cast<std::size_t>(state.range(0));
    const int workers = static_cast<int>(state.range(1));
    const MarketIndex index = state.range(2) ? MarketIndex::EURIBOR6m : MarketIndex::ESTR;
    const auto ctx = context();
    std::size_t n_dates = 0;
    tbb::task_arena arena(workers);
    for (auto _ : state) {
        state.PauseTiming();
        auto engine = xva::engine::XvaEngine::with_market_provider(
                          ctx, core::marketdatahandling::marketview::MarketView::base(ctx), config(n_paths, index))
                          .value();
        auto s = sets(index);
        state.ResumeTiming();
        const double cpu = process_cpu_seconds();
        double caller = 0.0;
        auto r = arena.execute([&] {
            // The functor runs on the calling thread: what it spends is the run's serial part (claims prepared,
            // the evaluation planned, the arena started, the blocks reduced), as the workers value the paths.
            const double c0 = thread_cpu_seconds();
            auto out = engine.run(s);
            caller = thread_cpu_seconds() - c0;
            return out;
        });
        state.counters["process_cpu_s"] = process_cpu_seconds() - cpu;
        state.counters["caller_cpu_s"] = caller;
        if (!r) {
            state.SkipWithError(r.error().to_string().c_str());
            break;
        }
        n_dates = r->cubes[0].dates.size();
    }
    state.counters["paths_dates_trades_per_s"] = benchmark::Counter(
        static_cast<double>(n_paths * n_dates * kTrades), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["dates"] = static_cast<double>(n_dates);
}

// The run's own set-up, with the tape length left by a worker's last path read after its body and the time
// the model took to build before it.
class CountingSetup final : public xva::visitors::exposureevaluator::XvaModelSetup {
public:
    explicit CountingSetup(const xva::engine::XvaEngine& e) : inner_(e) {}
    std::size_t n_paths() const override { return inner_.n_paths(); }
    const std::vector<xva::visitors::preprocessorexecutor::SimulationRequest>& requests() const override {
        return inner_.requests();
    }
    using XvaModelSetup::with_model;
    Result<xva::visitors::exposureevaluator::ChunkResult> with_model(
        const std::vector<Date>& dates, const std::vector<xva::visitors::preprocessorexecutor::SimulationRequest>& requests,
        const xva::visitors::exposureevaluator::ChunkBody& body) const override {
        const auto start = std::chrono::steady_clock::now();
        return inner_.with_model(dates, requests, [&](auto& model, const auto& inputs, const auto& dfs) {
            build_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            auto r = body(model, inputs, dfs);
            const auto& tape = ad::tape::thread_tape();
            nodes_ = tape.len() - tape.mark();
            return r;
        });
    }
    std::size_t nodes() const { return nodes_; }
    double build_seconds() const { return build_seconds_; }

private:
    xva::engine::InternalModelSetup inner_;
    mutable std::size_t nodes_ = 0;
    mutable double build_seconds_ = 0.0;
};

struct PathFigures {
    std::size_t nodes = 0;
    double build_seconds = 0.0;
};

// Tape nodes one path records (the last path of a one-worker evaluation of the benchmark's book), and the
// time a worker's model takes to build.
PathFigures path_figures() {
    const auto ctx = context();
    auto engine = xva::engine::XvaEngine::with_market_provider(
                      ctx, core::marketdatahandling::marketview::MarketView::base(ctx), config(4))
                      .value();
    auto s = sets();
    tbb::task_arena one(1);
    auto r = one.execute([&] { return engine.run(s); });  // prepares the claims and the request list
    if (!r) std::abort();
    std::map<std::string, std::vector<xva::contigentclaim::ContingentClaim>> claims{{"book", s.at("book").claims}};
    xva::visitors::exposureevaluator::FactoryMap factories;
    auto cva = std::make_unique<xva::aggregator::CvaFactory>();
    cva->credit_spread = 0.01;
    cva->recovery = 0.4;
    cva->n_paths = 4;
    factories["book"].push_back(std::move(cva));
    auto fva = std::make_unique<xva::aggregator::FvaFactory>();
    fva->funding_spread = 0.005;
    fva->n_paths = 4;
    factories["book"].push_back(std::move(fva));
    const CountingSetup setup(engine);
    const auto out = one.execute([&] {
        return xva::visitors::exposureevaluator::evaluate_with_margin(r->cubes[0].dates, claims, factories, {}, setup);
    });
    if (!out) std::abort();
    return {setup.nodes(), setup.build_seconds()};
}

// Cores the machine gives eight threads that only compute, for half a second: on a loaded machine the
// speed-ups above cannot exceed it.
double available_cores() {
    const double cpu = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k)
        threads.emplace_back([start] {
            volatile double x = 0.0;
            while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500))
                for (int i = 0; i < 10000; ++i) x = x + 1e-9 * i;
        });
    for (auto& t : threads) t.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return (process_cpu_seconds() - cpu) / wall;
}

// Best real time per (paths, workers) and the figures to print beside it.
class AimReporter final : public benchmark::ConsoleReporter {
public:
    struct Best {
        double seconds = 0.0;
        double rate = 0.0;
        double cpu = 0.0;
        double caller = 0.0;
    };
    std::map<std::pair<long, long>, Best> best;
    std::map<std::pair<long, long>, Best> term_best;  // the book on EURIBOR 6M

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string name = run.benchmark_name();
            long paths = 0, workers = 0, term = 0;
            if (std::sscanf(name.c_str(), "BM_XvaRun/%ld/%ld/%ld", &paths, &workers, &term) != 3) continue;
            const double seconds = run.GetAdjustedRealTime() / 1e3;  // milliseconds
            auto& b = (term ? term_best : best)[{paths, workers}];
            if (b.seconds == 0.0 || seconds < b.seconds) {
                b.seconds = seconds;
                const auto rate = run.counters.find("paths_dates_trades_per_s");
                b.rate = rate == run.counters.end() ? 0.0 : rate->second.value;
                const auto cpu = run.counters.find("process_cpu_s");
                b.cpu = cpu == run.counters.end() ? 0.0 : cpu->second.value;
                const auto caller = run.counters.find("caller_cpu_s");
                b.caller = caller == run.counters.end() ? 0.0 : caller->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_XvaRun)
    ->ArgsProduct({{2000, 10000}, {1, 2, 4, 8}, {0}})
    ->ArgsProduct({{2000, 10000}, {1}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

int main(int argc, char** argv) {
    // Best of three runs unless asked otherwise: multi-thread timings vary with the machine's load.
    std::vector<char*> args(argv, argv + argc);
    bool repetitions = false;
    for (int i = 1; i < argc; ++i) repetitions |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    static char kThree[] = "--benchmark_repetitions=3";
    if (!repetitions) args.push_back(kThree);
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    AimReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%d ten-year swaps, monthly dates; best of the repetitions\n", kTrades);
    const PathFigures figures = path_figures();
    std::printf("tape nodes per path: %zu; a worker's model builds in %.2f ms\n", figures.nodes,
                1e3 * figures.build_seconds);
    std::printf("cores eight computing threads get on this machine now: %.1f\n", available_cores());
    for (const long paths : {2000L, 10000L}) {
        const auto one = reporter.best.find({paths, 1});
        for (const long w : {1L, 2L, 4L, 8L}) {
            const auto b = reporter.best.find({paths, w});
            if (b == reporter.best.end()) continue;
            // Busy cores: CPU seconds of all threads over the wall time; below the worker count on a loaded machine.
            std::printf("  %6ld paths, %ld worker%s: %8.3f s (%.1f cores busy), %10.0f paths x dates x trades / s",
                        paths, w, w == 1 ? " " : "s", b->second.seconds, b->second.cpu / b->second.seconds,
                        b->second.rate);
            if (w == 1 && b->second.cpu > 0.0) {
                // The calling thread's share of the one-worker run's CPU time: the part outside the workers'
                // paths, bounding the speed-up (CPU times, so the machine's load hardly moves it; more workers
                // share out the plan's assembly, so the bound is a little low).
                const double serial = b->second.caller / b->second.cpu;
                std::printf(", serial %.2f%% (%.1f ms; bound on 8 workers %.2fx)", 100.0 * serial,
                            1e3 * b->second.caller, 1.0 / (serial + (1.0 - serial) / 8.0));
            }
            if (one != reporter.best.end() && w > 1) {
                const double speedup = one->second.seconds / b->second.seconds;
                std::printf(", %.2fx one worker", speedup);
                if (w == 8) std::printf(" (aim at least 6x: %s)", speedup >= 6.0 ? "met" : "NOT MET");
            }
            std::printf("\n");
        }
    }
    for (const long paths : {2000L, 10000L}) {
        const auto b = reporter.term_best.find({paths, 1});
        if (b == reporter.term_best.end()) continue;
        std::printf("  %6ld paths, 1 worker, on EURIBOR 6M: %8.3f s, %10.0f paths x dates x trades / s\n", paths,
                    b->second.seconds, b->second.rate);
    }
    benchmark::Shutdown();
    return 0;
}
