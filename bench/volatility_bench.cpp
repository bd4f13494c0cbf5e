// Volatility lookups per call on interpolated cubes and surfaces of growing size, with the tape off and
// recording, beside the cost of interpolating a freshly made and sorted point list of all nodes per call.
// The aim: on the 20 x 15 x 10 cube and the 20 x 10 surface a lookup costs about the same as on a much smaller
// one (a search of the sorted list), not the growing cost of sorting all nodes; counters: nodes and heap
// allocations per lookup. A surface quoted at offsets is also read at a key on the tape (an offset K - F that
// moves with a forward): the lookup, the smile's slope there and one more node.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "math/interpolation/multilinear.hpp"
#include "volatility/interpolatedvolatilitycube.hpp"
#include "volatility/interpolatedvolatilitysurface.hpp"
#include "volatility/volatilitysurface.hpp"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using marivel::ad::dual::Dual;
using marivel::indices::marketindex::MarketIndex;
using marivel::time::period::Period;
using marivel::volatility::volatilityindexing::F64Key;
using Unit = marivel::time::enums::TimeUnit;
using Policy = marivel::math::interpolation::extrapolation::ExtrapolationPolicy;
namespace tape = marivel::ad::tape;
namespace ivc = marivel::volatility::interpolatedvolatilitycube;
namespace ivs = marivel::volatility::interpolatedvolatilitysurface;
namespace vi = marivel::volatility::volatilityindexing;

const auto kRef = marivel::time::date::Date::ymd(2025, 1, 2);

// Expiries every 3 months, tenors every year, keys every 50bp.
Period expiry(int i) { return Period(3 * (i + 1), Unit::Months); }
Period tenor(int j) { return Period(j + 1, Unit::Years); }
double key(int k) { return 0.005 * k; }
double vol(int i, int j, int k) { return 0.15 + 0.001 * i + 0.002 * j + 0.01 * (k - 3) * (k - 3) * 0.01; }

ivc::InterpolatedVolatilityCube cube(int ne, int nt, int nk) {
    ivc::CubeNodes nodes;
    for (int i = 0; i < ne; ++i)
        for (int j = 0; j < nt; ++j)
            for (int k = 0; k < nk; ++k) nodes[expiry(i)][tenor(j)][F64Key(key(k))] = Dual::make(vol(i, j, k));
    return ivc::InterpolatedVolatilityCube(MarketIndex(MarketIndex::SOFR), std::move(nodes), kRef,
                                           vi::VolatilityType::Black, vi::SmileType::Strike, Policy::Flat);
}

ivs::InterpolatedVolatilitySurface surface(int ne, int nk) {
    ivs::SurfaceNodes nodes;
    for (int i = 0; i < ne; ++i)
        for (int k = 0; k < nk; ++k) nodes[expiry(i)][F64Key(key(k))] = Dual::make(vol(i, 0, k));
    return ivs::InterpolatedVolatilitySurface(MarketIndex(MarketIndex::SOFR), std::move(nodes), kRef,
                                              vi::VolatilityType::Black, vi::SmileType::Strike, Policy::Flat);
}

struct Query {
    Period expiry;
    Period tenor;
    double key;
};

// Queries between the nodes, cycling over the whole range.
std::vector<Query> queries(int ne, int nt, int nk) {
    std::vector<Query> out;
    for (int q = 0; q < 64; ++q)
        out.push_back({Period(1 + (q * 37) % (3 * ne), Unit::Months), Period(1 + (q * 29) % (12 * nt), Unit::Months),
                       0.0025 + 0.005 * ((q * 7) % (nk > 1 ? nk - 1 : 1))});
    return out;
}

// The tape records when `recording`; recorded lookups are rewound every 4096 calls.
template <class F>
void run(benchmark::State& state, bool recording, long nodes, F&& lookup) {
    if (recording) tape::start_recording_fwd(); else tape::stop_recording_fwd();
    tape::set_mark_fwd();
    long n = 0;
    const long before = g_allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(lookup(n));
        if (recording && (++n & 4095) == 0) tape::rewind_to_mark_fwd();
        if (!recording) ++n;
    }
    const long allocations = g_allocations.load() - before;
    tape::stop_recording_fwd();
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["allocs/lookup"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_CubeLookup(benchmark::State& state) {
    const int ne = static_cast<int>(state.range(0)), nt = static_cast<int>(state.range(1)),
              nk = static_cast<int>(state.range(2));
    const bool recording = state.range(3) != 0;
    if (recording) tape::start_recording_fwd();
    auto c = cube(ne, nt, nk);
    c.put_pillars_on_tape();
    const auto qs = queries(ne, nt, nk);
    run(state, recording, ne * nt * nk, [&](long n) {
        const auto& q = qs[static_cast<std::size_t>(n) & 63];
        return c.volatility_from_period(q.expiry, q.tenor, q.key)->value();
    });
}

void BM_SurfaceLookup(benchmark::State& state) {
    const int ne = static_cast<int>(state.range(0)), nk = static_cast<int>(state.range(1));
    const bool recording = state.range(2) != 0;
    if (recording) tape::start_recording_fwd();
    auto s = surface(ne, nk);
    s.put_pillars_on_tape();
    const auto qs = queries(ne, 1, nk);
    run(state, recording, ne * nk, [&](long n) {
        const auto& q = qs[static_cast<std::size_t>(n) & 63];
        return s.volatility_from_period(q.expiry, q.key)->value();
    });
}

void BM_SurfaceLookupMovingKey(benchmark::State& state) {
    const int ne = static_cast<int>(state.range(0)), nk = static_cast<int>(state.range(1));
    const bool recording = state.range(2) != 0;
    if (recording) tape::start_recording_fwd();
    auto s = surface(ne, nk).with_key_kind(vi::KeyKind::Offset);
    s.put_pillars_on_tape();
    const auto qs = queries(ne, 1, nk);
    std::vector<marivel::time::date::Date> dates;
    for (const auto& q : qs) dates.push_back(kRef.add_months(q.expiry.length()));
    run(state, recording, ne * nk, [&](long n) {
        const auto i = static_cast<std::size_t>(n) & 63;
        const Dual key = Dual::make(qs[i].key);  // a tape input while recording, a constant otherwise
        return marivel::volatility::volatilitysurface::volatility_from_date(s, dates[i], key)->value();
    });
}

// For contrast: a fresh point list of every node, sorted by the routine on each call.
void BM_CubeFreshListLookup(benchmark::State& state) {
    const int ne = static_cast<int>(state.range(0)), nt = static_cast<int>(state.range(1)),
              nk = static_cast<int>(state.range(2));
    auto c = cube(ne, nt, nk);
    const auto qs = queries(ne, nt, nk);
    run(state, false, ne * nt * nk, [&](long n) {
        const auto& q = qs[static_cast<std::size_t>(n) & 63];
        std::vector<marivel::math::interpolation::multilinear::Node<Dual, 3>> points;
        for (const auto& [e, tenors] : c.nodes())
            for (const auto& [t, smile] : tenors)
                for (const auto& [k, v] : smile)
                    points.push_back({{vi::period_in_years(e), vi::period_in_years(t), k.value()}, v});
        return marivel::math::interpolation::multilinear::interpolate<Dual, 3>(
                   {vi::period_in_years(q.expiry), vi::period_in_years(q.tenor), q.key}, std::move(points), Policy::Flat)
            ->value();
    });
}

}  // namespace

BENCHMARK(BM_CubeLookup)
    ->ArgNames({"expiries", "tenors", "keys", "recording"})
    ->Args({5, 4, 3, 0})->Args({20, 15, 10, 0})->Args({40, 30, 20, 0})
    ->Args({5, 4, 3, 1})->Args({20, 15, 10, 1})->Args({40, 30, 20, 1});
BENCHMARK(BM_SurfaceLookup)
    ->ArgNames({"expiries", "keys", "recording"})
    ->Args({5, 3, 0})->Args({20, 10, 0})->Args({80, 40, 0})
    ->Args({5, 3, 1})->Args({20, 10, 1})->Args({80, 40, 1});
BENCHMARK(BM_SurfaceLookupMovingKey)
    ->ArgNames({"expiries", "keys", "recording"})
    ->Args({5, 3, 0})->Args({20, 10, 0})->Args({80, 40, 0})
    ->Args({5, 3, 1})->Args({20, 10, 1})->Args({80, 40, 1});
BENCHMARK(BM_CubeFreshListLookup)->ArgNames({"expiries", "tenors", "keys"})->Args({5, 4, 3})->Args({20, 15, 10});
