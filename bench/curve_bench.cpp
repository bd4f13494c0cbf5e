// Discount-factor and forward-rate lookups on a discount curve, per interpolator, on double and on a
// recording Dual. Counters: heap allocations per lookup (aim: 0 on double) and tape nodes per recorded
// lookup (aim: the same at 10 and at 40 pillars).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"

namespace {
// Running total over the whole program, since the operator new below replaces the global one. It
// is never reset: a benchmark reads it before and after its loop and uses the difference.
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
    // Relaxed order is enough because the counter guards no other data; only the total matters.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, so a request for zero bytes
    // asks for one.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete have to hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using marivel::ad::dual::Dual;
using marivel::math::interpolation::interpolator::Interpolator;
using marivel::rates::compounding::Compounding;
using marivel::rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
using marivel::time::date::Date;
using marivel::time::daycounter::DayCounter;
using marivel::time::enums::Frequency;
namespace tape = marivel::ad::tape;

namespace {

const Interpolator kInterpolators[] = {Interpolator::Linear, Interpolator::LogLinear, Interpolator::CubicSpline};
const Date kRef = Date::ymd(2025, 1, 2);

// Quarterly pillars with a gently rising zero rate.
template <class T>
DiscountTermStructure<T> curve(int pillars, Interpolator i) {
    std::vector<Date> dates;
    std::vector<T> dfs;
    for (int k = 0; k < pillars; ++k) {
        const Date d = kRef.add_months(3 * k);
        const double t = (d - kRef) / 365.0;
        // For k = 4 the date is 365 days out, so t = 1, the zero rate is 0.022 and the factor is
        // exp(-0.022), about 0.978.
        const double df = std::exp(-(0.02 + 0.0005 * k) * t);
        dates.push_back(d);
        if constexpr (std::is_same_v<T, double>) {
            dfs.push_back(k == 0 ? 1.0 : df);
        } else {
            dfs.push_back(Dual::make(k == 0 ? 1.0 : df));
        }
    }
    return DiscountTermStructure<T>::new_(dates, dfs, DayCounter::Actual365, i, true).value();
}

std::vector<Date> query_dates(int pillars) {
    std::vector<Date> out;
    // Spreads 64 dates at 111 days per pillar, starting one day after the reference date. With 10
    // pillars the last is day 1093 while the last pillar is day 820, so lookups fall both between
    // pillars and beyond them.
    for (int k = 0; k < 64; ++k) out.push_back(kRef.add_days(1 + (k * 37 * 3 * pillars) / 64));
    return out;
}

template <class T, bool Forward>
void BM_Lookup(benchmark::State& state) {
    const Interpolator interp = kInterpolators[state.range(0)];
    const int pillars = static_cast<int>(state.range(1));
    const bool dual = std::is_same_v<T, Dual>;
    if (dual) tape::start_recording_fwd();
    auto c = curve<T>(pillars, interp);
    const auto dates = query_dates(pillars);
    // Set after the curve is built, so that a rewind drops the nodes of the lookups but keeps the
    // pillars the curve still refers to.
    if (dual) tape::set_mark_fwd();
    std::size_t q = 0;
    long nodes = 0, lookups = 0;
    // Read after the curve and the dates are built, so their allocations stay out of the figure.
    const long allocs_before = g_allocations.load();
    for (auto _ : state) {
        const Date a = dates[q % dates.size()];
        const std::size_t before = dual ? tape::thread_tape().len() : 0;
        if constexpr (Forward) {
            auto r = c.forward_rate(a, a.add_days(91), Compounding::Continuous, Frequency::Annual);
            benchmark::DoNotOptimize(r);
        } else {
            auto r = c.discount_factor(a);
            benchmark::DoNotOptimize(r);
        }
        if (dual) {
            nodes += static_cast<long>(tape::thread_tape().len() - before);
            // The nodes are counted before a rewind can shorten the tape. Rewinding once per 4096
            // lookups bounds the tape's growth and spreads the cost of the rewind thinly.
            if (++q % 4096 == 0) tape::rewind_to_mark_fwd();
        } else {
            ++q;
        }
        ++lookups;
    }
    // Taken before the counters and the label are set, since storing those can allocate too.
    const long allocs = g_allocations.load() - allocs_before;
    if (dual) tape::stop_recording_fwd();
    state.counters["allocs_per_lookup"] = static_cast<double>(allocs) / static_cast<double>(lookups);
    if (dual) state.counters["nodes_per_lookup"] = static_cast<double>(nodes) / static_cast<double>(lookups);
    state.SetLabel(std::string(name(interp)));
}

void args(benchmark::internal::Benchmark* b) {
    // The first argument indexes kInterpolators and the second is the pillar count, giving six
    // runs per registered benchmark.
    for (int i = 0; i < 3; ++i)
        for (int n : {10, 40}) b->Args({i, n});
}

BENCHMARK(BM_Lookup<double, false>)->Name("DiscountFactor/double")->Apply(args);
BENCHMARK(BM_Lookup<Dual, false>)->Name("DiscountFactor/Dual")->Apply(args);
BENCHMARK(BM_Lookup<double, true>)->Name("ForwardRate/double")->Apply(args);
BENCHMARK(BM_Lookup<Dual, true>)->Name("ForwardRate/Dual")->Apply(args);

}  // namespace
