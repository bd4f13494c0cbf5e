// The market view on an initialised chain of ten bootstrapped curves, each with its own quotes and depending on
// the previous one: SOFR from overnight swaps, then each later curve from basis swaps of its index against the
// previous curve's index (legs discounted on SOFR, the collateral; the last three borrow EUR indices for want of
// more USD ones). Before timing, a shock on each curve in turn is checked to build that curve and every later
// one, so the chain is real. Requests: a base request for the last
// curve, a scenario shocking a quote of the first curve (its first request, then a second view on the
// scenario's cache), and a shock on a quote of the last curve alone. Builds are counted per request.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/marketdatahandling/marketview.hpp"
#include "core/pricingcontext.hpp"
#include "quotes/quotestore.hpp"

using namespace marivel;
using core::marketdatahandling::marketdata::MarketDataRequest;
using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using core::marketdatahandling::marketview::build_counts;
using core::marketdatahandling::marketview::MarketView;
using core::pricingcontext::PricingContext;
using indices::marketindex::MarketIndex;
using rates::bootstrapping::curveconfiguration::CurveConfiguration;

namespace {

struct Link {
    MarketIndex index;
    const char* name;  // as in the quote identifiers
};
const Link kChain[] = {{MarketIndex::SOFR, "SOFR"},          {MarketIndex::TermSOFR1m, "TermSOFR1m"},
                       {MarketIndex::TermSOFR3m, "TermSOFR3m"}, {MarketIndex::TermSOFR6m, "TermSOFR6m"},
                       {MarketIndex::TermSOFR12m, "TermSOFR12m"}, {MarketIndex::FedFunds, "FedFunds"},
                       {MarketIndex::SOFRCompounded, "SOFRCompounded"}, {MarketIndex::EURIBOR1m, "EURIBOR1m"},
                       {MarketIndex::EURIBOR3m, "EURIBOR3m"},    {MarketIndex::EURIBOR6m, "EURIBOR6m"}};
constexpr int kCurves = 10;
const char* const kTenors[] = {"2Y", "5Y"};

// The first curve's overnight swaps; each later curve's basis swaps paying the previous index.
std::string quote_id(int k, int t) {
    if (k == 0) return std::string("OIS_USD_SOFR_") + kTenors[t];
    return std::string("basisswap_USD_") + kChain[k - 1].name + "_" + kChain[k].name + "_" + kTenors[t];
}

PricingContext context() {
    quotes::quotestore::QuoteStore store(time::date::Date::ymd(2025, 1, 2));
    std::vector<CurveConfiguration> configs;
    for (int k = 0; k < kCurves; ++k) {
        CurveConfiguration c;
        c.market_index = kChain[k].index;
        for (int t = 0; t < 2; ++t) {
            auto d = quotes::quote::QuoteDetails::parse(quote_id(k, t), '_');
            if (!d) std::fprintf(stderr, "%s: %s\n", quote_id(k, t).c_str(), d.error().to_string().c_str());
            quotes::quote::Quote quote;
            quote.details = *d;
            quote.levels.mid = k == 0 ? 0.04 + 0.001 * t : 0.0005 * (t + 1);
            store.add_quote(quote);
            c.quotes.push_back(quote_id(k, t));
        }
        configs.push_back(std::move(c));
    }
    return PricingContext::new_()
        .with_quote_store(std::move(store))
        .with_curve_configurations(std::move(configs))
        .with_base_index(MarketIndex::SOFR)
        .with_base_currency(currencies::currency::Currency::USD);
}

const MarketDataRequest& last_curve() {
    static const MarketDataRequest r = MarketDataRequest{}.with_constructed_elements_request(
        {ConstructedElementRequest{ConstructedElementRequest::Kind::DiscountCurve, kChain[kCurves - 1].index}});
    return r;
}

const PricingContext& initialised() {
    static PricingContext ctx = [] {
        PricingContext c = context();
        auto st = c.initialize();
        if (!st) std::fprintf(stderr, "initialize: %s\n", st.error().to_string().c_str());
        return c;
    }();
    static const bool checked = [] {
        for (int k = 0; k < kCurves; ++k) {
            const std::size_t before = build_counts().curves;
            auto answer = MarketView::new_(ctx, quotes::scenario::Scenario{{{quote_id(k, 0), 1e-4}}}).handle_request(last_curve());
            const std::size_t builds = build_counts().curves - before;
            if (!answer || builds != static_cast<std::size_t>(kCurves - k))
                std::fprintf(stderr, "chain check: a shock on curve %d built %zu curves, expected %d\n", k, builds, kCurves - k);
        }
        return true;
    }();
    (void)checked;
    return ctx;
}

void report(benchmark::State& state, std::size_t builds, const char* aim) {
    state.counters["builds_per_request"] =
        benchmark::Counter(static_cast<double>(builds) / static_cast<double>(state.iterations()));
    state.SetLabel(aim);
}

void BM_BaseRequestLastCurve(benchmark::State& state) {
    const PricingContext& ctx = initialised();
    const std::size_t before = build_counts().curves;
    for (auto _ : state) {
        auto answer = MarketView::base(ctx).handle_request(last_curve());
        if (!answer) state.SkipWithError(answer.error().to_string().c_str());
        benchmark::DoNotOptimize(answer);
    }
    report(state, build_counts().curves - before, "aim: a few microseconds, 0 builds (handles only)");
}

quotes::scenario::Scenario shock(const std::string& id) { return quotes::scenario::Scenario{{{id, 1e-4}}}; }

void BM_FirstCurveShockFirstRequest(benchmark::State& state) {
    const PricingContext& ctx = initialised();
    std::size_t builds = 0;
    for (auto _ : state) {
        const std::size_t before = build_counts().curves;
        auto answer = MarketView::new_(ctx, shock(quote_id(0, 1))).handle_request(last_curve());
        if (!answer) state.SkipWithError(answer.error().to_string().c_str());
        builds += build_counts().curves - before;
        benchmark::DoNotOptimize(answer);
    }
    report(state, builds, "aim: 10 builds");
}

void BM_FirstCurveShockSecondView(benchmark::State& state) {
    const PricingContext& ctx = initialised();
    const MarketView first = MarketView::new_(ctx, shock(quote_id(0, 1)));
    if (auto a = first.handle_request(last_curve()); !a) state.SkipWithError(a.error().to_string().c_str());
    const std::size_t before = build_counts().curves;
    for (auto _ : state) {
        auto answer = MarketView::new_(ctx, shock(quote_id(0, 1))).with_cache(first.cache()).handle_request(last_curve());
        if (!answer) state.SkipWithError(answer.error().to_string().c_str());
        benchmark::DoNotOptimize(answer);
    }
    report(state, build_counts().curves - before, "aim: 0 builds");
}

void BM_LastCurveShock(benchmark::State& state) {
    const PricingContext& ctx = initialised();
    std::size_t builds = 0;
    for (auto _ : state) {
        const std::size_t before = build_counts().curves;
        auto answer = MarketView::new_(ctx, shock(quote_id(kCurves - 1, 1))).handle_request(last_curve());
        if (!answer) state.SkipWithError(answer.error().to_string().c_str());
        builds += build_counts().curves - before;
        benchmark::DoNotOptimize(answer);
    }
    report(state, builds, "aim: 1 build");
}

}  // namespace

BENCHMARK(BM_BaseRequestLastCurve)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstCurveShockFirstRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstCurveShockSecondView)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LastCurveShock)->Unit(benchmark::kMicrosecond);
