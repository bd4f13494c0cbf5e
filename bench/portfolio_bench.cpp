// Portfolios of 1 to 10,000 SOFR swaps of mixed maturities (1Y to 30Y) priced on one thread, for Value and for
// Value + Sensitivities. Aim: the per-trade cost at 10,000 trades within 1.2x of that at 100.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_market.hpp"
#include "instruments/rates/makeswap.hpp"
#include "pricers/cashflows/discountedcashflowpricer.hpp"
#include "pricers/portfoliopricer.hpp"

namespace {

using namespace marivel;
using ad::dual::Dual;
using core::request::Request;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using pricers::cashflows::discountedcashflowpricer::DiscountedCashflowPricer;
using time::date::Date;
using SwapTrade = instruments::rates::swap::SwapTrade<Dual>;

// Reference date of the curve and trade date of the swaps. The swaps start on 15 January, 13 days
// later, so no period has begun and no past fixing is needed.
const Date kRef = Date::ymd(2025, 1, 2);

// The static is built on the first call and reused after that. The first call comes from inside
// the timed lambda of per_trade, so the building cost falls on one run, which a best-of measure
// discards when there are others.
const bench::FixedProvider& market() {
    static const bench::FixedProvider p = [] {
        bench::FixedProvider q(kRef);
        q.data.base_currency = Currency::USD;
        // The single SOFR curve serves both for projecting the floating leg and for discounting,
        // as member_pricer() names the same index.
        q.data.elements.discount_curves.insert_or_assign(MarketIndex::SOFR, bench::curve(MarketIndex::SOFR, 0.035, kRef));
        return q;
    }();
    return p;
}

// 25 maturities from 1Y to 30Y in turn: every book of a multiple of 25 swaps (100 and 10,000 among them) has
// exactly the same mix, so the per-trade costs of two sizes compare like with like.
constexpr int kYears[25] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 22, 24, 26, 28, 30};

std::vector<SwapTrade> swaps(int n) {
    std::vector<SwapTrade> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        auto s = instruments::rates::makeswap::MakeSwap<Dual>()
                     .with_identifier("S" + std::to_string(i))
                     .with_notional(1e6)
                     .with_start_date(Date::ymd(2025, 1, 15))
                     .with_maturity_date(Date::ymd(2025 + kYears[i % 25], 1, 15))
                     .with_fixed_rate(0.03 + 0.0001 * (i % 17))
                     .with_currency(Currency::USD)
                     .with_market_index(MarketIndex::SOFR)
                     .build();
        // Stops at once, since a book missing some swaps would no longer have the intended mix of
        // maturities.
        if (!s) std::abort();
        out.push_back(SwapTrade{std::move(*s), 1.0, kRef, core::trade::Side::LongReceive});
    }
    return out;
}

// The policy must be set before the pricer is used, and its index and currency must match the
// curve and base currency in market().
DiscountedCashflowPricer member_pricer() {
    DiscountedCashflowPricer member;
    member.set_discount_policy(
        std::make_unique<core::collateral::SingleCurveCSADiscountPolicy>(MarketIndex::SOFR, Currency::USD));
    return member;
}

std::vector<Request> requests(bool sensitivities) {
    std::vector<Request> r{Request::value()};
    if (sensitivities) r.push_back(Request::sensitivities());
    return r;
}

// Best-of-runs seconds per trade for one evaluation of the book.
template <class Pricer, class Book>
bench::Timing per_trade(const Pricer& p, const Book& book, bool sensitivities, int runs) {
    // The request list is made once, outside the lambda, so building it is not timed.
    const auto r = requests(sensitivities);
    // Aborting on an error matters here: an evaluation that fails early would be quick and could
    // win as the best time.
    const auto t = bench::best_of([&] {
        auto out = p.evaluate(book, r, market());
        if (!out) std::abort();
        benchmark::DoNotOptimize(out->price);
    }, runs);
    // The time is for the whole book, so it is divided by the number of trades, which must not be
    // zero. A book of 10,000 priced in 20 ms gives 2 µs per trade.
    const double n = static_cast<double>(book.trades().size());
    return {t.wall / n, t.cpu / n};
}

// The two sizes measured in turns, each keeping its best: a change of load between them then weighs on both.
template <class Pricer, class Book>
std::pair<bench::Timing, bench::Timing> scaling(const Pricer& p, const Book& small, const Book& large,
                                                bool sensitivities) {
    bench::Timing at_small, at_large;
    // Each round prices the small book 40 times and the large one twice, since one pass over the
    // large book costs about as much as 100 over the small. Over five rounds that makes 200 and 10
    // evaluations.
    for (int round = 0; round < 5; ++round) {
        at_small.keep_best(per_trade(p, small, sensitivities, 40));
        at_large.keep_best(per_trade(p, large, sensitivities, 2));
    }
    return {at_small, at_large};
}

// The first argument is the number of trades and the second turns sensitivities on. Books and
// pricer are built outside the loop.
void BM_PortfolioOfSwaps(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool sens = state.range(1) != 0;
    const auto book = core::portfolio::Portfolio<SwapTrade>::new_("BOOK", swaps(n)).value();
    const pricers::portfoliopricer::PortfolioPricer<DiscountedCashflowPricer> p(member_pricer());
    double cost = 0.0;
    // Fewer repetitions for larger books keep the total work bounded: 100 trades 200 times and
    // 1,000 trades 20 times both price 20,000 swaps, while 10,000 trades 5 times price 50,000.
    for (auto _ : state) cost = per_trade(p, book, sens, n >= 10000 ? 5 : (n >= 1000 ? 20 : 200)).wall;
    state.counters["us_per_trade"] = 1e6 * cost;
}

void BM_PortfolioScaling(benchmark::State& state) {
    const bool sens = state.range(0) != 0;
    // 100 swaps hold each of the 25 maturities 4 times and 10,000 hold each 400 times, so the
    // average swap has the same length in both books.
    const auto small = core::portfolio::Portfolio<SwapTrade>::new_("BOOK", swaps(100)).value();
    const auto large = core::portfolio::Portfolio<SwapTrade>::new_("BOOK", swaps(10000)).value();
    const pricers::portfoliopricer::PortfolioPricer<DiscountedCashflowPricer> p(member_pricer());
    std::pair<bench::Timing, bench::Timing> best;
    for (auto _ : state) best = scaling(p, small, large, sens);
    const auto& [at100, at10000] = best;
    // The counters use thread CPU time, which leaves out the time spent waiting while other
    // processes run; the wall-clock figures are only printed beside it.
    state.counters["us_per_trade_100"] = 1e6 * at100.cpu;
    state.counters["us_per_trade_10000"] = 1e6 * at10000.cpu;
    // For instance 2.2 µs per trade at 10,000 against 2.0 at 100 gives 1.1, inside the aim of 1.2.
    state.counters["ratio_10000_to_100"] = at10000.cpu / at100.cpu;
    state.counters["aim_ratio"] = 1.2;
    const char* what = sens ? "Value+Sensitivities" : "Value";
    std::printf("%s: %.2f us/trade at 100, %.2f at 10000 (thread CPU time); wall clock %.2f and %.2f, ratio %.3f\n",
                what, 1e6 * at100.cpu, 1e6 * at10000.cpu, 1e6 * at100.wall, 1e6 * at10000.wall,
                at10000.wall / at100.wall);
    bench::print_aim(sens ? "per-trade cost 10000 / 100, Value+Sensitivities (CPU)"
                          : "per-trade cost 10000 / 100, Value (CPU)",
                     at10000.cpu / at100.cpu, 1.2, "x");
    // The load is printed with the results so that a poor ratio can be judged against how busy the
    // machine was.
    bench::print_load();
}

// The same measure over 10,000 handles on the 100 swaps of the small book: what remains of the difference at
// 10,000 trades is then the pricer's own, not the cost of reading 100 times as much trade data.
struct ByHandle {
    DiscountedCashflowPricer member;
    // Lets the portfolio pricer work on a book of pointers: it has the same form as the member
    // pricer's evaluate, follows the handle and forwards the call. The pointer is not checked, so
    // a handle must point to a live trade.
    Result<core::evaluationresults::EvaluationResults> evaluate(const SwapTrade* t, const std::vector<Request>& r,
                                                                const core::marketdatahandling::marketdata::MarketDataProvider& p) const {
        return member.evaluate(*t, r, p);
    }
};

void BM_PortfolioScalingSharedTrades(benchmark::State& state) {
    const bool sens = state.range(0) != 0;
    // Both books hold raw pointers into this vector, so it must outlive them and must not be
    // resized. It is const and declared first, which ensures both.
    const auto trades = swaps(100);
    auto handles = [&](int n) {
        std::vector<const SwapTrade*> out;
        // The index wraps, so in the large book every swap is referred to 100 times, and in the
        // small book once.
        for (int i = 0; i < n; ++i) out.push_back(&trades[i % 100]);
        return core::portfolio::Portfolio<const SwapTrade*>::new_("BOOK", std::move(out)).value();
    };
    const auto small = handles(100), large = handles(10000);
    const pricers::portfoliopricer::PortfolioPricer<ByHandle> p(ByHandle{member_pricer()});
    std::pair<bench::Timing, bench::Timing> best;
    for (auto _ : state) best = scaling(p, small, large, sens);
    const auto& [at100, at10000] = best;
    state.counters["ratio_10000_to_100"] = at10000.cpu / at100.cpu;
    std::printf("%s, shared trades: %.2f us/trade at 100, %.2f at 10000 (thread CPU time), ratio %.3f\n",
                sens ? "Value+Sensitivities" : "Value", 1e6 * at100.cpu, 1e6 * at10000.cpu, at10000.cpu / at100.cpu);
}

}  // namespace

BENCHMARK(BM_PortfolioScalingSharedTrades)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
// The product of five sizes and two flags gives ten runs. One iteration each, as per_trade repeats
// the pricing itself.
BENCHMARK(BM_PortfolioOfSwaps)
    ->ArgsProduct({{1, 10, 100, 1000, 10000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PortfolioScaling)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
