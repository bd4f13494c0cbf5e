// The market view on an initialised chain of ten curves, each a composite on the previous one (the first quoted
// directly, each later one adding a directly quoted spread curve): a base request for the last curve, a scenario
// shocking a quote of the first curve (its first request, then a second view on the scenario's cache), and a
// shock on the spread of the last curve alone. Builds are counted per request.
#include <benchmark/benchmark.h>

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

struct Quoted {
    MarketIndex index;
    const char* prefix;  // currency and index of the quote identifiers
};
// The first curve, then the nine spread curves.
const Quoted kQuoted[] = {{MarketIndex::ESTR, "EUR_ESTR"},     {MarketIndex::SOFR, "USD_SOFR"},
                          {MarketIndex::SONIA, "GBP_SONIA"},   {MarketIndex::TONAR, "JPY_TONAR"},
                          {MarketIndex::SARON, "CHF_SARON"},   {MarketIndex::CORRA, "CAD_CORRA"},
                          {MarketIndex::AONIA, "AUD_AONIA"},   {MarketIndex::NZONIA, "NZD_NZONIA"},
                          {MarketIndex::NOWA, "NOK_NOWA"},     {MarketIndex::SWESTR, "SEK_SWESTR"}};
const char* const kTenors[] = {"1Y", "2Y", "5Y", "10Y"};

MarketIndex chain(int k) { return k == 0 ? MarketIndex(MarketIndex::ESTR) : MarketIndex::other("CHAIN" + std::to_string(k)); }

std::string quote_id(int q, int t) { return std::string("DiscountFactor_") + kQuoted[q].prefix + "_" + kTenors[t]; }

PricingContext context() {
    quotes::quotestore::QuoteStore store(time::date::Date::ymd(2025, 1, 2));
    std::vector<CurveConfiguration> configs;
    for (int q = 0; q < 10; ++q) {
        CurveConfiguration c;
        c.market_index = kQuoted[q].index;
        for (int t = 0; t < 4; ++t) {
            auto d = quotes::quote::QuoteDetails::parse(quote_id(q, t), '_');
            quotes::quote::Quote quote;
            quote.details = *d;
            quote.levels.mid = q == 0 ? 1.0 / (1.0 + 0.03 * (t + 1)) : 1.0 / (1.0 + 0.0005 * (t + 1));
            store.add_quote(quote);
            c.quotes.push_back(quote_id(q, t));
        }
        configs.push_back(std::move(c));
    }
    for (int k = 1; k < 10; ++k) configs.push_back(CurveConfiguration::composite(chain(k), chain(k - 1), kQuoted[k].index));
    return PricingContext::new_()
        .with_quote_store(std::move(store))
        .with_curve_configurations(std::move(configs))
        .with_base_index(MarketIndex::ESTR)
        .with_base_currency(currencies::currency::Currency::EUR);
}

const MarketDataRequest& last_curve() {
    static const MarketDataRequest r = MarketDataRequest{}.with_constructed_elements_request(
        {ConstructedElementRequest{ConstructedElementRequest::Kind::DiscountCurve, chain(9)}});
    return r;
}

const PricingContext& initialised() {
    static PricingContext ctx = [] {
        PricingContext c = context();
        auto st = c.initialize();
        if (!st) std::fprintf(stderr, "initialize: %s\n", st.error().to_string().c_str());
        return c;
    }();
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
        auto answer = MarketView::new_(ctx, shock(quote_id(9, 1))).handle_request(last_curve());
        if (!answer) state.SkipWithError(answer.error().to_string().c_str());
        builds += build_counts().curves - before;
        benchmark::DoNotOptimize(answer);
    }
    report(state, builds, "aim: 1 build (here: the last composite and its own spread curve)");
}

}  // namespace

BENCHMARK(BM_BaseRequestLastCurve)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstCurveShockFirstRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstCurveShockSecondView)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LastCurveShock)->Unit(benchmark::kMicrosecond);
