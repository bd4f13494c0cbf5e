// Portfolios of 1 to 10,000 SOFR swaps of mixed maturities (1Y to 30Y) priced on one thread, for Value and for
// Value + Sensitivities. Aim: the per-trade cost at 10,000 trades within 1.2x of that at 100.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/marketdatahandling/marketdata.hpp"
#include "instruments/rates/makeswap.hpp"
#include "pricers/cashflows/discountedcashflowpricer.hpp"
#include "pricers/portfoliopricer.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"

namespace {

using namespace marivel;
using ad::dual::Dual;
using core::marketdatahandling::marketdata::MarketData;
using core::request::Request;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using pricers::cashflows::discountedcashflowpricer::DiscountedCashflowPricer;
using time::date::Date;
using SwapTrade = instruments::rates::swap::SwapTrade<Dual>;

const Date kRef = Date::ymd(2025, 1, 2);

core::elements::curveelement::DiscountCurveElement curve(const MarketIndex& index, double rate) {
    using rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
    std::vector<Date> dates;
    std::vector<Dual> dfs;
    std::vector<std::string> labels;
    for (int y = 0; y <= 41; ++y) {
        const Date d = kRef.add_days(365 * y + y / 4);
        dates.push_back(d);
        dfs.push_back(Dual::constant(std::exp(-(rate + 0.0002 * y) * (d - kRef) / 365.0)));
        labels.push_back("P" + std::to_string(y));
    }
    auto c = DiscountTermStructure<Dual>::new_(dates, dfs, time::daycounter::DayCounter::Actual365,
                                               math::interpolation::interpolator::Interpolator::LogLinear, true);
    auto l = DiscountTermStructure<Dual>::with_pillar_labels(std::move(c).value(), labels);
    return {index, std::make_unique<DiscountTermStructure<Dual>>(std::move(l).value())};
}

struct Provider final : core::marketdatahandling::marketdata::MarketDataProvider {
    MarketData data;
    bool anchor_fixings() const override { return true; }
    Result<MarketData> handle_request(const core::marketdatahandling::marketdata::MarketDataRequest&) const override {
        return data;
    }
    Date evaluation_date() const override { return kRef; }
};

const Provider& market() {
    static const Provider p = [] {
        Provider q;
        q.data.base_currency = Currency::USD;
        q.data.elements.discount_curves.insert_or_assign(MarketIndex::SOFR, curve(MarketIndex::SOFR, 0.035));
        return q;
    }();
    return p;
}

// Maturities cycle through 1Y..30Y so every portfolio size has the same mix.
std::vector<SwapTrade> swaps(int n) {
    std::vector<SwapTrade> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        const int years = 1 + (i % 30);
        auto s = instruments::rates::makeswap::MakeSwap<Dual>()
                     .with_identifier("S" + std::to_string(i))
                     .with_notional(1e6)
                     .with_start_date(Date::ymd(2025, 1, 15))
                     .with_maturity_date(Date::ymd(2025 + years, 1, 15))
                     .with_fixed_rate(0.03 + 0.0001 * (i % 17))
                     .with_currency(Currency::USD)
                     .with_market_index(MarketIndex::SOFR)
                     .build();
        if (!s) std::abort();
        out.push_back(SwapTrade{std::move(*s), 1.0, kRef, core::trade::Side::LongReceive});
    }
    return out;
}

pricers::portfoliopricer::PortfolioPricer<DiscountedCashflowPricer> pricer() {
    DiscountedCashflowPricer member;
    member.set_discount_policy(
        std::make_unique<core::collateral::SingleCurveCSADiscountPolicy>(MarketIndex::SOFR, Currency::USD));
    return pricers::portfoliopricer::PortfolioPricer<DiscountedCashflowPricer>(std::move(member));
}

double seconds_of(const std::function<void()>& f, int runs) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// Best-of-runs seconds per trade for a portfolio of n swaps.
double per_trade(int n, bool sensitivities) {
    const auto book = core::portfolio::Portfolio<SwapTrade>::new_("BOOK", swaps(n)).value();
    const auto p = pricer();
    std::vector<Request> requests{Request::value()};
    if (sensitivities) requests.push_back(Request::sensitivities());
    const int runs = n >= 10000 ? 7 : (n >= 1000 ? 20 : 200);
    return seconds_of([&] {
        auto r = p.evaluate(book, requests, market());
        if (!r) std::abort();
        benchmark::DoNotOptimize(r->price);
    }, runs) / n;
}

void BM_PortfolioOfSwaps(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool sens = state.range(1) != 0;
    double cost = 0.0;
    for (auto _ : state) cost = per_trade(n, sens);
    state.counters["us_per_trade"] = 1e6 * cost;
}

void BM_PortfolioScaling(benchmark::State& state) {
    const bool sens = state.range(0) != 0;
    double ratio = 0.0, at100 = 0.0, at10000 = 0.0;
    for (auto _ : state) {
        at100 = per_trade(100, sens);
        at10000 = per_trade(10000, sens);
        ratio = at10000 / at100;
    }
    state.counters["us_per_trade_100"] = 1e6 * at100;
    state.counters["us_per_trade_10000"] = 1e6 * at10000;
    state.counters["ratio_10000_to_100"] = ratio;
    state.counters["aim_ratio"] = 1.2;
    std::printf("%s: %.2f us/trade at 100, %.2f us/trade at 10000, ratio %.3f (aim <= 1.2)\n",
                sens ? "Value+Sensitivities" : "Value", 1e6 * at100, 1e6 * at10000, ratio);
}

// The same measure over 10,000 handles on the 100 swaps of the small book: what remains of the difference at
// 10,000 trades is then the pricer's own, not the cost of reading 100 times as much trade data.
struct ByHandle {
    DiscountedCashflowPricer member;
    Result<core::evaluationresults::EvaluationResults> evaluate(const SwapTrade* t, const std::vector<Request>& r,
                                                                const core::marketdatahandling::marketdata::MarketDataProvider& p) const {
        return member.evaluate(*t, r, p);
    }
};

void BM_PortfolioScalingSharedTrades(benchmark::State& state) {
    const bool sens = state.range(0) != 0;
    const auto small = swaps(100);
    std::vector<Request> requests{Request::value()};
    if (sens) requests.push_back(Request::sensitivities());
    ByHandle handle;
    handle.member.set_discount_policy(
        std::make_unique<core::collateral::SingleCurveCSADiscountPolicy>(MarketIndex::SOFR, Currency::USD));
    const pricers::portfoliopricer::PortfolioPricer<ByHandle> p(std::move(handle));
    auto cost = [&](int n, int runs) {
        std::vector<const SwapTrade*> handles;
        for (int i = 0; i < n; ++i) handles.push_back(&small[i % 100]);
        const auto book = core::portfolio::Portfolio<const SwapTrade*>::new_("BOOK", handles).value();
        return seconds_of([&] {
            auto r = p.evaluate(book, requests, market());
            if (!r) std::abort();
            benchmark::DoNotOptimize(r->price);
        }, runs) / n;
    };
    double at100 = 0.0, at10000 = 0.0;
    for (auto _ : state) {
        at100 = cost(100, 200);
        at10000 = cost(10000, 7);
    }
    state.counters["ratio_10000_to_100"] = at10000 / at100;
    std::printf("%s, shared trades: %.2f us/trade at 100, %.2f us/trade at 10000, ratio %.3f\n",
                sens ? "Value+Sensitivities" : "Value", 1e6 * at100, 1e6 * at10000, at10000 / at100);
}

}  // namespace

BENCHMARK(BM_PortfolioScalingSharedTrades)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PortfolioOfSwaps)
    ->ArgsProduct({{1, 10, 100, 1000, 10000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PortfolioScaling)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
