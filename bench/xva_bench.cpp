// XVA run: 100 ten-year EUR swaps in one netting set, monthly exposure dates, over 1, 2, 4 and 8 workers.
// Reports paths x dates x trades per second beside the aim (8 workers at least 6x faster than 1).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "core/marketdatahandling/marketview.hpp"
#include "core/pricingcontext.hpp"
#include "quotes/quotestore.hpp"
#include "xva/engine.hpp"
#include "xva/makecontigentclaim.hpp"

namespace {

using namespace marivel;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using time::date::Date;

const Date kRef = Date::ymd(2025, 1, 2);

core::pricingcontext::PricingContext context() {
    quotes::quotestore::QuoteStore store(kRef);
    std::vector<std::string> ids;
    for (const auto& [id, r] : std::vector<std::pair<std::string, double>>{
             {"OIS_EUR_ESTR_1Y", 0.0268}, {"OIS_EUR_ESTR_2Y", 0.0251}, {"OIS_EUR_ESTR_5Y", 0.0249},
             {"OIS_EUR_ESTR_10Y", 0.0255}, {"OIS_EUR_ESTR_15Y", 0.026}}) {
        quotes::quote::Quote q;
        q.details = quotes::quote::QuoteDetails::parse(id, '_').value();
        q.levels.mid = r;
        store.add_quote(q);
        ids.push_back(id);
    }
    rates::bootstrapping::curveconfiguration::CurveConfiguration c;
    c.market_index = MarketIndex::ESTR;
    c.quotes = ids;
    auto ctx = core::pricingcontext::PricingContext::new_()
                   .with_quote_store(store)
                   .with_curve_configurations({c})
                   .with_base_index(MarketIndex::ESTR)
                   .with_base_currency(Currency::EUR);
    if (!ctx.initialize().ok()) std::abort();
    return ctx;
}

// Ten-year annual fixed against semiannual ESTR-indexed floating claims; strikes spread so exposures differ.
std::vector<xva::contigentclaim::ContingentClaim> swap(int k) {
    std::vector<xva::contigentclaim::ContingentClaim> out;
    const double strike = 0.02 + 0.0001 * k;
    const auto side = k % 2 ? core::trade::Side::LongReceive : core::trade::Side::PayShort;
    const auto other = k % 2 ? core::trade::Side::PayShort : core::trade::Side::LongReceive;
    for (int y = 1; y <= 10; ++y) {
        xva::makecontigentclaim::MakeContingentClaim f;
        f.with_trade_id("S" + std::to_string(k)).with_leg_id(0).with_payment_date(kRef.add_months(12 * y))
            .with_currency(Currency::EUR).with_notional(1e6 * strike).with_side(side)
            .with_evaluation_strategy(xva::claimevaluationstrategy::FixedAmount{1.0});
        out.push_back(std::move(f).build().value());
    }
    for (int h = 1; h <= 20; ++h) {
        const Date start = kRef.add_months(6 * (h - 1)), end = kRef.add_months(6 * h);
        xva::makecontigentclaim::MakeContingentClaim f;
        f.with_trade_id("S" + std::to_string(k)).with_leg_id(1).with_payment_date(end).with_currency(Currency::EUR)
            .with_notional(1e6).with_side(other).with_market_index(MarketIndex::ESTR).with_fixing_date(start)
            .with_accrual_start(start).with_accrual_end(end)
            .with_evaluation_strategy(xva::claimevaluationstrategy::FloatingCoupon{0.0, time::daycounter::DayCounter::Actual360});
        out.push_back(std::move(f).build().value());
    }
    return out;
}

void BM_XvaRun(benchmark::State& state) {
    const auto n_paths = static_cast<std::size_t>(state.range(0));
    const int workers = static_cast<int>(state.range(1));
    const auto ctx = context();
    xva::engine::XvaEngineConfig cfg;
    xva::engine::LgmModelConfig m;
    m.market_index = MarketIndex::ESTR;
    m.lambda = 0.03;
    m.parameter_source = models::modelconfiguration::GaussianSource{models::modelconfiguration::GaussianRateModelParameters{0.01}};
    cfg.model_configs = {m};
    cfg.n_paths = n_paths;
    cfg.seed = 1;
    cfg.frequency = time::enums::Frequency::Monthly;
    std::size_t n_dates = 0;
    tbb::task_arena arena(workers);
    for (auto _ : state) {
        state.PauseTiming();
        auto engine = xva::engine::XvaEngine::with_market_provider(
            ctx, core::marketdatahandling::marketview::MarketView::base(ctx), cfg).value();
        std::vector<xva::contigentclaim::ContingentClaim> claims;
        for (int k = 0; k < 100; ++k)
            for (auto& c : swap(k)) claims.push_back(std::move(c));
        xva::csa::CsaTerms t;
        t.collateral_index = MarketIndex::ESTR;
        t.collateral_currency = Currency::EUR;
        t.credit_spread = 0.01;
        t.recovery = 0.4;
        std::map<std::string, xva::nettingset::NettingSet> sets;
        sets.emplace("book", xva::nettingset::NettingSet::with_csa_terms(std::move(claims), t));
        state.ResumeTiming();
        auto r = arena.execute([&] { return engine.run(sets); });
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        else n_dates = r->cubes[0].dates.size();
    }
    state.counters["paths_dates_trades_per_s"] = benchmark::Counter(
        static_cast<double>(n_paths * n_dates * 100), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["dates"] = static_cast<double>(n_dates);
}

}  // namespace

// The sizes are 2,000 and 10,000 paths; pass --benchmark_filter to choose. Aim: 8 workers >= 6x 1 worker.
BENCHMARK(BM_XvaRun)
    ->ArgsProduct({{200, 2000, 10000}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
