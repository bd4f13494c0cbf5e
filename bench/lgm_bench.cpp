// LGM path generation and the simulation builder. generate_path over 120 monthly dates with ten requests per date,
// tape recording and rewound per path, for one rate factor and for three rate plus two FX factors: paths x dates
// per second on one thread and on 2 and all cores (one market model per worker), with every response checked
// bit-identical against one thread, and tape nodes per path. Aim: 6x on 8 workers (0.75 per worker on fewer).
// The simulation builder: 10,000 paths x 120 dates, time and peak memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ad/tape.hpp"
#include "math/interpolation/interpolator.hpp"
#include "models/lgm/lgmmarketmodel.hpp"
#include "quotes/fixingstore.hpp"
#include "quotes/quotestore.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "simulations/simulationbuilder.hpp"
#include "utils/serialization/serialization.hpp"

using marivel::ad::dual::Dual;
using marivel::currencies::currency::Currency;
using marivel::indices::marketindex::MarketIndex;
using marivel::models::lgm::lgmcomponents::LgmFxModel;
using marivel::models::lgm::lgmcomponents::LgmRateModel;
using marivel::models::lgm::lgmmarketmodel::LgmMarketModel;
using marivel::time::date::Date;
using marivel::time::daycounter::DayCounter;
using marivel::xva::visitors::marketmodel::PathResponses;
using marivel::xva::visitors::marketmodel::SimulationRequest;
namespace tape = marivel::ad::tape;
using Curve = marivel::rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<Dual>;

namespace {

const Date kRef = Date::ymd(2025, 1, 15);
constexpr std::size_t kDates = 120;

std::unique_ptr<Curve> curve(double rate) {
    std::vector<Date> dates;
    std::vector<Dual> dfs;
    for (int y = 0; y <= 40; ++y) {
        dates.push_back(kRef.add_months(12 * y));
        dfs.push_back(Dual::make(std::exp(-(rate + 0.0005 * y) * ((dates.back() - kRef) / 365.0))));
    }
    auto c = Curve::new_(dates, dfs, DayCounter::Actual365, marivel::math::interpolation::interpolator::Interpolator::LogLinear, true);
    return std::make_unique<Curve>(std::move(c).value());
}

// One worker's market: its own curves, rate models and market model, as the XVA chunks build them.
struct Market {
    std::vector<std::unique_ptr<Curve>> curves;
    std::unique_ptr<LgmMarketModel> model;

    explicit Market(bool fx) {
        model = std::make_unique<LgmMarketModel>(Currency::USD, MarketIndex::SOFR, kRef, DayCounter::Actual365);
        const MarketIndex indices[] = {MarketIndex::SOFR, MarketIndex::ESTR, MarketIndex::SONIA};
        const double rates[] = {0.04, 0.025, 0.045};
        for (int i = 0; i < (fx ? 3 : 1); ++i) {
            curves.push_back(curve(rates[i]));
            SigmaScheduleHolder pieces{{0.0, Dual::make(0.01 + 0.001 * i)}, {2.0, Dual::make(0.012)}};
            model->add_curve_model(indices[i],
                                   LgmRateModel<Dual>::new_piecewise(Dual::make(0.03), pieces, *curves.back()).value());
        }
        if (fx) {
            const auto* d = &model->curve_models.at(MarketIndex::SOFR);
            model->fx_models.insert_or_assign(Currency::EUR, LgmFxModel{d, &model->curve_models.at(MarketIndex::ESTR),
                                                                        Dual::make(0.09), Dual::make(0.0), Dual::make(1.08)});
            model->fx_models.insert_or_assign(Currency::GBP, LgmFxModel{d, &model->curve_models.at(MarketIndex::SONIA),
                                                                        Dual::make(0.1), Dual::make(0.0), Dual::make(1.27)});
            model->rebuild_path_layout();
        }
        std::vector<Date> dates;
        for (std::size_t m = 1; m <= kDates; ++m) dates.push_back(kRef.add_months(static_cast<int>(m)));
        model->set_evaluation_dates(dates);
        std::vector<SimulationRequest> requests;
        for (int k = 0; k < 10; ++k) {
            SimulationRequest r;
            const Date start = kRef.add_months(6 * k + 3);
            switch (k % 3) {
                case 0: r.forward_rate = {MarketIndex::SOFR, start, start, start.add_months(6)}; break;
                case 1: r.discount = {fx ? indices[k % 3] : MarketIndex::SOFR, start.add_months(12 * k)}; break;
                default: r.fx = {std::nullopt, std::nullopt, fx ? (k % 2 ? Currency::EUR : Currency::GBP) : Currency::USD};
            }
            requests.push_back(r);
        }
        model->set_requests(requests);
    }
    using SigmaScheduleHolder = marivel::models::lgm::lgmcomponents::SigmaSchedule<Dual>;
};

// A digest of every part of every response: equal digests mean bit-identical answers.
std::uint64_t digest(const PathResponses<Dual>& p) {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&](const std::optional<Dual>& d) {
        std::uint64_t bits = 0;
        if (d) {
            const double v = d->value();
            std::memcpy(&bits, &v, sizeof bits);
        } else {
            bits = 0x9E3779B97F4A7C15ull;
        }
        h = (h ^ bits) * 1099511628211ull;
    };
    for (const auto& date : p)
        for (const auto& r : date) {
            mix(r.discount); mix(r.forward_rate); mix(r.fx); mix(r.spot); mix(r.path_dependent); mix(r.numeraire);
        }
    return h;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Paths are handed out in blocks from a shared counter rather than in one fixed chunk per worker: a worker
// that shares its core with other load takes fewer blocks instead of holding up the end of the run.
constexpr std::size_t kBlock = 16;

// One worker with its own market: generates the blocks it takes; digests go to out[path].
void run_worker(bool fx, std::size_t n_paths, std::atomic<std::size_t>& next, std::vector<std::uint64_t>& out,
                double* cpu, double* setup) {
    const double cpu0 = thread_cpu_seconds();
    // As an XVA chunk: the market's numbers are inputs on the worker's tape, the mark above them.
    tape::start_recording_fwd();
    Market market(fx);
    tape::set_mark_fwd();
    *setup = thread_cpu_seconds() - cpu0;
    PathResponses<Dual> responses;
    for (std::size_t first = next.fetch_add(kBlock); first < n_paths; first = next.fetch_add(kBlock)) {
        const std::size_t end = std::min(n_paths, first + kBlock);
        for (std::size_t path = first; path < end; ++path) {
            tape::rewind_to_mark_fwd();
            if (!market.model->generate_path_into(path, responses).ok()) std::abort();
            out[path] = digest(responses);
        }
    }
    tape::stop_recording_fwd();
    tape::rewind_to_init_fwd();
    *cpu = thread_cpu_seconds() - cpu0;
}

// One run with `threads` workers (one market model each).
struct Run {
    double rate = 0;        // paths x dates per second
    double cpu_rate = 0;    // paths x dates per CPU-second of the workers, which other load does not lower
    double cores_busy = 0;  // CPU-seconds of the workers per second: below the workers where others take cores
    double setup = 0;       // CPU-seconds of the slowest worker's market build (each worker pays it)
    double secs = 0;
};

Run throughput(bool fx, unsigned threads, std::size_t n_paths, std::vector<std::uint64_t>& digests) {
    digests.assign(n_paths, 0);
    std::vector<double> cpu(threads, 0.0), setup(threads, 0.0);
    std::atomic<std::size_t> next{0};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < threads; ++w)
        pool.emplace_back(run_worker, fx, n_paths, std::ref(next), std::ref(digests), &cpu[w], &setup[w]);
    for (auto& t : pool) t.join();
    Run r;
    r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu_total = 0.0;
    for (double c : cpu) cpu_total += c;
    for (double c : setup) r.setup = std::max(r.setup, c);
    r.cpu_rate = static_cast<double>(n_paths * kDates) / cpu_total;
    r.cores_busy = cpu_total / r.secs;
    r.rate = static_cast<double>(n_paths * kDates) / r.secs;
    return r;
}

void BM_GeneratePath(benchmark::State& state) {
    const bool fx = state.range(0) != 0;
    tape::start_recording_fwd();
    Market market(fx);
    tape::set_mark_fwd();
    PathResponses<Dual> responses;
    std::size_t p = 0, nodes = 0;
    for (auto _ : state) {
        tape::rewind_to_mark_fwd();
        const std::size_t before = tape::thread_tape().len();
        if (!market.model->generate_path_into(p++, responses).ok()) state.SkipWithError("path failed");
        nodes = tape::thread_tape().len() - before;
    }
    tape::stop_recording_fwd();
    tape::rewind_to_init_fwd();
    state.counters["path_dates_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kDates), benchmark::Counter::kIsRate);
    state.counters["tape_nodes_per_path"] = static_cast<double>(nodes);
    state.counters["factors"] = static_cast<double>(market.model->n_factors());
}
BENCHMARK(BM_GeneratePath)->Arg(0)->Arg(1)->ArgName("fx")->Unit(benchmark::kMillisecond);

// Each figure is the best of kRuns runs (1, 2 and all workers in turn, so a burst of other load on the
// machine hits one run, not one figure). Printed beside its aim.
constexpr int kRuns = 5;

void BM_Workers(benchmark::State& state) {
    const bool fx = state.range(0) != 0;
    const unsigned all = std::max(1u, std::thread::hardware_concurrency());
    // About a second of one worker's time per run, so that starting the workers and the last blocks weigh little.
    const std::size_t n_paths = fx ? 8192 : 32768;
    std::vector<std::uint64_t> one, two, many;
    Run best1, bestn;
    double r2 = 0, c1 = 0, cn = 0;
    bool identical = true;
    for (auto _ : state) {
        for (int run = 0; run < kRuns; ++run) {
            const Run a = throughput(fx, 1, n_paths, one);
            const Run b = throughput(fx, 2, n_paths, two);
            const Run n = throughput(fx, all, n_paths, many);
            if (a.rate > best1.rate) best1 = a;
            if (n.rate > bestn.rate) bestn = n;
            r2 = std::max(r2, b.rate);
            c1 = std::max(c1, a.cpu_rate);
            cn = std::max(cn, n.cpu_rate);
            identical = identical && one == two && one == many;
        }
    }
    const double r1 = best1.rate, rn = bestn.rate;
    const double aim = all >= 8 ? 6.0 : 0.75 * all;
    // What the per-worker market build alone allows on all workers, from the one-worker run.
    const double bound = best1.secs / (best1.setup + (best1.secs - best1.setup) / all);
    // Work per CPU-second on all workers against one: below 1 where workers slow each other (memory, locks),
    // whatever other load on the machine takes from the wall clock.
    state.counters["cpu_efficiency_all"] = cn / c1;
    state.counters["workers"] = all;
    state.counters["path_dates_per_s_1"] = r1;
    state.counters["speedup_2"] = r2 / r1;
    state.counters["speedup_all"] = rn / r1;
    state.counters["aim_all"] = aim;
    state.counters["identical"] = identical ? 1 : 0;
    state.counters["cores_busy_all"] = bestn.cores_busy;
    std::printf("generate_path %s, best of %d: %u workers %.2fx (aim %.2fx: %s), 2 workers %.2fx (aim 1.50x: %s), "
                "CPU-time efficiency %.2f, %.1f cores busy on %u workers, market build %.2f ms a worker "
                "(bound %.2fx), bit-identical %s\n",
                fx ? "3 rates + 2 FX" : "1 rate", kRuns, all, rn / r1, aim, rn / r1 >= aim ? "met" : "NOT MET",
                r2 / r1, r2 / r1 >= 1.5 ? "met" : "NOT MET", cn / c1, bestn.cores_busy, all, 1e3 * best1.setup,
                bound, identical ? "yes" : "NO");
}
BENCHMARK(BM_Workers)->Arg(0)->Arg(1)->ArgName("fx")->Iterations(1)->Unit(benchmark::kSecond);

long peak_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

void BM_SimulationBuilder(benchmark::State& state) {
    namespace ser = marivel::utils::serialization;
    marivel::core::marketdatahandling::constructedelementstore::ConstructedElementStore store;
    store.discount_curves.insert_or_assign(
        MarketIndex::SOFR, marivel::core::elements::curveelement::DiscountCurveElement(MarketIndex::SOFR, curve(0.04)));
    const marivel::quotes::quotestore::QuoteStore quotes(kRef);
    auto cfg = ser::from_json<marivel::models::modelconfiguration::SimulationConfiguration>(nlohmann::json::parse(
        R"({"market_index": "SOFR", "model": {"Lgm": {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}},
            "horizon": "10Y", "n_paths": 10000, "seed": 42})"));
    marivel::simulations::simulationbuilder::SimulationBuilder builder{{*cfg}};
    const long before = peak_rss_kb();
    std::size_t values = 0;
    for (auto _ : state) {
        auto built = builder.build(store, quotes, marivel::quotes::fixingstore::FixingStore(),
                                   marivel::quotes::quote::Level::Mid);
        if (!built.ok()) state.SkipWithError("build failed");
        const auto& sim = *built->at(MarketIndex::SOFR).simulation;
        values = sim.n_paths() * sim.dates().size();
    }
    state.counters["values"] = static_cast<double>(values);
    state.counters["peak_rss_growth_MB"] = static_cast<double>(peak_rss_kb() - before) / 1024.0;
    state.counters["peak_rss_MB"] = static_cast<double>(peak_rss_kb()) / 1024.0;
}
BENCHMARK(BM_SimulationBuilder)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
