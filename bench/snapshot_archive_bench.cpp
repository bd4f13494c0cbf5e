// The market-snapshot archive: writing (text built, read back, written through a temporary file and renamed)
// and reading back (parse, then the store's reader) archives of 100 and 200 snapshots of 1,000 quotes each.
// Aims: cost linear in size (us_per_snapshot the same at 100 and 200), and the read-back check at most
// doubling the write (check_share: the write with its check over the write without it, aim <= 2).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/marketsnapshotstore.hpp"
#include "utils/serialization/jsontext.hpp"

namespace ms = marivel::core::marketsnapshotstore;
namespace ser = marivel::utils::serialization;
using marivel::core::marketsnapshot::MarketSnapshot;
using marivel::currencies::currency::Currency;
using marivel::indices::marketindex::MarketIndex;
using marivel::time::datetime::DateTime;

namespace {

constexpr int kQuotes = 1000;

MarketSnapshot make_snapshot(int i) {
    MarketSnapshot s;
    s.timestamp = *DateTime::from_date(marivel::time::date::Date::ymd(2025, 1, 1).add_days(i / 24), i % 24, 0, 0);
    s.quotes = marivel::quotes::quotestore::QuoteStore(s.timestamp.date());
    for (int k = 1; k <= kQuotes; ++k) {
        const char* kind = k % 2 ? "ois_EUR_ESTR_" : "Swap_USD_SOFR_";
        auto d = marivel::quotes::quote::QuoteDetails::parse(kind + std::to_string(k) + "M", '_');
        if (!d.ok()) std::abort();
        s.quotes.add_quote({*d, {0.02 + 1e-5 * k + 1e-9 * i, 0.0199 + 1e-5 * k, std::nullopt}});
    }
    s.fx = {{Currency::EUR, Currency::USD, 1.08 + 1e-4 * i}, {Currency::GBP, Currency::USD, 1.27}};
    s.base_currency = Currency::EUR;
    s.base_index = MarketIndex::ESTR;
    return s;
}

const ms::MarketSnapshotStore& store_of(int n) {
    static ms::MarketSnapshotStore stores[2];
    auto& s = stores[n == 100 ? 0 : 1];
    if (s.empty())
        for (int i = 0; i < n; ++i)
            if (!s.insert(make_snapshot(i)).ok()) std::abort();
    return s;
}

std::string temp_path() { return "/tmp/mv_archive_bench_" + std::to_string(::getpid()) + ".json"; }

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The read-back check alone, as the writer runs it on the built value.
double check_seconds(const ms::MarketSnapshotStore& store) {
    const auto value = ser::to_ordered(*ser::to_tree(store));
    auto t0 = std::chrono::steady_clock::now();
    auto back = ser::from_json<ms::MarketSnapshotStore>(value);
    const double s = seconds_since(t0);
    if (!back) std::abort();
    return s;
}

void BM_WriteArchive(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto& store = store_of(n);
    const std::string path = temp_path();
    double total = 0.0, check = 0.0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!ms::write_archive(store, path).ok()) std::abort();
        total += seconds_since(t0);
        state.PauseTiming();
        check += check_seconds(store);
        state.ResumeTiming();
        ++rounds;
    }
    state.counters["us_per_snapshot"] = 1e6 * total / static_cast<double>(rounds * n);
    // The write with its check over the same write without it.
    state.counters["check_share(aim<=2)"] = total / (total - check);
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    state.counters["MB"] = static_cast<double>(in.tellg()) / 1e6;
    std::remove(path.c_str());
}

void BM_ReadArchive(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string path = temp_path();
    if (!ms::write_archive(store_of(n), path).ok()) std::abort();
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    std::remove(path.c_str());
    double total = 0.0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto back = ms::MarketSnapshotStore::from_dict_value(nlohmann::json::parse(text));
        if (!back.ok() || back->size() != static_cast<std::size_t>(n)) std::abort();
        total += seconds_since(t0);
        ++rounds;
    }
    state.counters["us_per_snapshot"] = 1e6 * total / static_cast<double>(rounds * n);
}

}  // namespace

BENCHMARK(BM_WriteArchive)->Arg(100)->Arg(200)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadArchive)->Arg(100)->Arg(200)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
