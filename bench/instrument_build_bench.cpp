// One build of a 10-year fixed-float swap (double, Dual with the tape off and recording) and of a 10-year
// overnight-index swap, the instruments a curve build makes once per quote. Aim: under 20 us per build on
// one thread (a 50-quote curve build spends at most a millisecond of its 5 ms on them).
#include <benchmark/benchmark.h>

#include <chrono>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "instruments/rates/makeovernightindexswap.hpp"
#include "instruments/rates/makeswap.hpp"

namespace {

using namespace marivel;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using instruments::rates::makeovernightindexswap::MakeOvernightIndexSwap;
using instruments::rates::makeswap::MakeSwap;
using time::date::Date;
using time::enums::TimeUnit;
using time::period::Period;

template <class T>
MakeSwap<T> ten_year_swap() {
    return MakeSwap<T>()
        .with_notional(1.0)
        .with_start_date(Date::ymd(2025, 1, 17))
        .with_maturity_date(Date::ymd(2035, 1, 17))
        .with_fixed_rate(0.035)
        .with_currency(Currency::USD)
        .with_market_index(MarketIndex::SOFR)
        .with_identifier("USD-SWAP-10Y");
}

template <class F>
void time_builds(benchmark::State& state, F&& build) {
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto r = build();
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        benchmark::DoNotOptimize(r);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["us_per_build"] = seconds * 1e6 / double(state.iterations());
    state.counters["aim_us"] = 20;
}

void BM_Swap10Y_double(benchmark::State& state) {
    const auto maker = ten_year_swap<double>();
    time_builds(state, [&] { return maker.build(); });
}
BENCHMARK(BM_Swap10Y_double);

void BM_Swap10Y_Dual(benchmark::State& state) {
    ad::tape::stop_recording_fwd();
    const auto maker = ten_year_swap<ad::dual::Dual>();
    time_builds(state, [&] { return maker.build(); });
}
BENCHMARK(BM_Swap10Y_Dual);

// The tape is emptied before every build (a pricing starts so), which is part of the figure.
void BM_Swap10Y_Dual_recording(benchmark::State& state) {
    const auto maker = ten_year_swap<ad::dual::Dual>();
    time_builds(state, [&] {
        ad::tape::start_recording_fwd();
        return maker.build();
    });
    ad::tape::stop_recording_fwd();
}
BENCHMARK(BM_Swap10Y_Dual_recording);

void BM_Ois10Y(benchmark::State& state) {
    const MakeOvernightIndexSwap maker(MarketIndex::SOFR, Date::ymd(2025, 1, 15), Period(10, TimeUnit::Years), 0.035);
    time_builds(state, [&] { return maker.build(); });
}
BENCHMARK(BM_Ois10Y);

}  // namespace
