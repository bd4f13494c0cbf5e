// Compressing 10^4, 10^5 and 10^6 cashflow rows of three kinds (swaps paying on shared dates; coupons of one
// date and currency whose terms all differ, payoffs included; coupons without details), and accumulating a portfolio of
// 1,000 members with 200 sensitivity keys each. Aim: per row, 10^6 rows cost at most 1.5 times what 10^4 do
// (printed at the end, from the sizes timed in turns, beside 10^6 over 10^5 and a plain copy of the rows; a
// compression ends when its table is handed back).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "core/cashflowaggregation.hpp"
#include "core/makeportfolioaccumulator.hpp"
#include "core/portfolio.hpp"

using namespace marivel::core::cashflowaggregation;
using marivel::core::evaluationresults::EvaluationResults;
using marivel::core::evaluationresults::SensitivityMap;
using marivel::core::makeportfolioaccumulator::MakePortfolioAccumulator;
using marivel::core::request::Request;
using marivel::instruments::rates::oisconventions::OvernightCouponConventions;
using marivel::instruments::cashflows::payoffops::PayoffOps;

namespace {

constexpr std::int64_t kRowsPerTable = 100;

enum Shape { SharedDates = 0, DistinctTerms = 1, Bare = 2 };
const char* const kShapeNames[] = {"swaps on shared dates", "one date, distinct coupon terms", "coupons without details"};

Date start_date() { return Date::ymd(2025, 3, 20); }

// Swaps of 10 years starting on one of four quarterly dates: 20 semiannual fixed coupons on leg 0 and 40
// quarterly floating coupons on leg 1, of either side, in EUR or USD, with their own notional, rate and spread.
void add_swap(CashflowsTable& t, std::int64_t n) {
    const double notional = (1.0 + static_cast<double>(n % 97)) * 1e6 * (n % 2 ? -1.0 : 1.0);
    const double rate = 0.02 + 0.0001 * static_cast<double>(n % 50);
    const double spread = 0.0005 * static_cast<double>(n % 7);
    const Currency ccy = n % 3 ? Currency::EUR : Currency::USD;
    const MarketIndex index = ccy == Currency::EUR ? MarketIndex::EURIBOR3m : MarketIndex::TermSOFR3m;
    const Date start = start_date().add_months(3 * static_cast<int>(n % 4));
    const RateDefinition definition{DayCounter::Thirty360, marivel::rates::compounding::Compounding::Simple,
                                    marivel::time::enums::Frequency::Semiannual};
    for (int i = 0; i < 20; ++i) {
        CouponDetails d;
        d.accrual_start = start.add_months(6 * i);
        d.accrual_end = start.add_months(6 * (i + 1));
        d.notional = -notional;
        d.rate = rate;
        d.day_counter = DayCounter::Thirty360;
        d.rate_definition = definition;
        const double tau = marivel::time::daycounter::year_fraction(DayCounter::Thirty360, d.accrual_start, d.accrual_end);
        t.add_cashflow(d.accrual_end, CashflowKind::FixedRateCoupon, -notional * rate * tau, std::nullopt, tau, ccy,
                       std::nullopt, std::nullopt, 0);
        t.set_last_coupon_details(std::move(d));
    }
    for (int i = 0; i < 40; ++i) {
        CouponDetails d;
        d.accrual_start = start.add_months(3 * i);
        d.accrual_end = start.add_months(3 * (i + 1));
        d.notional = notional;
        d.day_counter = DayCounter::Actual360;
        d = std::move(d).with_floating_rate(index, spread);
        const double tau = marivel::time::daycounter::year_fraction(DayCounter::Actual360, d.accrual_start, d.accrual_end);
        const double fixing = 0.025 + 0.0002 * i;  // one projected rate per period
        t.add_cashflow(d.accrual_end, CashflowKind::FloatingRateCoupon, notional * (fixing + spread) * tau, fixing, tau,
                       ccy, std::nullopt, std::nullopt, 1);
        t.set_last_coupon_details(std::move(d));
    }
}

// Row n of the other two shapes: one payment date, currency and leg throughout; one kind for the coupons
// without details, two (floating and capped coupons, alternating) for the coupons with distinct terms.
void add_row(CashflowsTable& t, Shape shape, std::int64_t n) {
    const Date pay = Date::ymd(2030, 6, 17);
    if (shape == Bare) {
        t.add_cashflow(pay, CashflowKind::FixedRateCoupon, 1000.0 + static_cast<double>(n % 13), std::nullopt, 0.5,
                       Currency::EUR, std::nullopt, std::nullopt, 0);
        return;
    }
    // Every row's terms differ: accrual start, day counter, forward index, lookback days and the payoff's cap
    // together; half the rows are capped coupons, half floating coupons.
    CouponDetails d;
    d.accrual_start = pay.add_days(-180 - static_cast<int>(n % 1000));
    d.accrual_end = pay;
    d.notional = 1e6;
    d.day_counter = n / 1000 % 2 ? DayCounter::Actual365 : DayCounter::Actual360;
    d = std::move(d).with_floating_rate(MarketIndex::ESTR, 0.001);
    if (n / 2000 % 2) d.forward_index = MarketIndex::EURIBOR3m;
    OvernightCouponConventions c;
    c.lookback_days = static_cast<std::int32_t>(n / 4000);
    d.overnight_conventions = c;
    const bool capped = n % 2 != 0;
    if (capped) d = std::move(d).with_payoff(PayoffOps::min(PayoffOps::index(), PayoffOps::constant(0.05 + 1e-7 * n)));
    t.add_cashflow(pay, capped ? CashflowKind::OptionEmbeddedCoupon : CashflowKind::FloatingRateCoupon, 15000.0, 0.03,
                   0.5, Currency::EUR, std::nullopt, std::nullopt, 0);
    t.set_last_coupon_details(std::move(d));
}

std::vector<CashflowsTable> tables(Shape shape, std::int64_t rows) {
    std::vector<CashflowsTable> out;
    if (shape == SharedDates) {
        // Whole swaps of 60 rows, the last one cut to give exactly `rows` rows.
        for (std::int64_t n = 0; n * 60 < rows; ++n) {
            CashflowsTable swap;
            add_swap(swap, n);
            CashflowsTable t;
            for (std::size_t i = 0; i < swap.size() && n * 60 + static_cast<std::int64_t>(i) < rows; ++i) {
                t.add_cashflow(swap.payment_date()[i], swap.kind()[i], swap.amount()[i], swap.fixing()[i],
                               swap.accrual_period()[i], swap.currency()[i], std::nullopt, std::nullopt,
                               swap.leg_index()[i]);
                t.set_last_coupon_details(*swap.coupon_details(i));
            }
            out.push_back(std::move(t));
        }
        return out;
    }
    for (std::int64_t first = 0; first < rows; first += kRowsPerTable) {
        CashflowsTable t;
        for (std::int64_t n = first; n < first + kRowsPerTable && n < rows; ++n) add_row(t, shape, n);
        out.push_back(std::move(t));
    }
    return out;
}

void BM_Compress(benchmark::State& state) {
    const auto shape = static_cast<Shape>(state.range(0));
    const auto input = tables(shape, state.range(1));
    std::int64_t rows = 0;
    for (const auto& t : input) rows += static_cast<std::int64_t>(t.size());
    std::size_t out_rows = 0;
    for (auto _ : state) {
        GrossCashflowAggregator g;
        for (const auto& t : input)
            if (auto st = g.accumulate_cashflows(t); !st.ok()) state.SkipWithError(st.error().to_string().c_str());
        std::optional<marivel::Result<CashflowsTable>> out = std::move(g).into_cashflows_table();
        if (!out->ok()) state.SkipWithError(out->error().to_string().c_str());
        else out_rows = (*out)->size();
        benchmark::DoNotOptimize(out);
        // The table is handed over when the compression ends; freeing it is its holder's business.
        state.PauseTiming();
        out.reset();
        state.ResumeTiming();
    }
    state.SetLabel(kShapeNames[shape]);
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["groups"] = static_cast<double>(out_rows);
    state.counters["per_row"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate |
                                                                                 benchmark::Counter::kInvert);
}
BENCHMARK(BM_Compress)
    ->ArgsProduct({{SharedDates, DistinctTerms, Bare}, {10'000, 100'000, 1'000'000}})
    ->ArgNames({"shape", "rows"})
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

std::vector<EvaluationResults> members() {
    std::vector<EvaluationResults> out;
    const char* const curves[] = {"EUR-ESTR", "USD-SOFR", "GBP-SONIA", "EUR-EURIBOR3m"};
    for (int m = 0; m < 1000; ++m) {
        std::vector<std::string> keys;
        std::vector<double> exposure;
        for (int k = 0; k < 200; ++k) {
            const int label = (m * 37 + k) % 400;  // members share most of their keys, in their own order
            keys.push_back(std::string(curves[label % 4]) + "-" + std::to_string(label / 4 + 1) + "Y");
            exposure.push_back(0.01 * static_cast<double>((m + k) % 17 - 8));
        }
        EvaluationResults r("T" + std::to_string(m), Date::ymd(2025, 3, 3));
        r.price = 1000.0 + m;
        out.push_back(std::move(r).with_sensitivities(
            SensitivityMap().with_instrument_keys(std::move(keys)).with_exposure(std::move(exposure))));
    }
    return out;
}

void BM_Portfolio(benchmark::State& state) {
    const auto input = members();
    for (auto _ : state) {
        auto acc = MakePortfolioAccumulator().with_requests({Request::value(), Request::sensitivities()}).build();
        for (const auto& m : input)
            if (auto st = acc->accumulate_results(m); !st.ok()) state.SkipWithError(st.error().to_string().c_str());
        auto out = std::move(*acc).into_evaluation_results("BOOK");
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel("1,000 members x 200 keys");
    state.counters["per_member"] =
        benchmark::Counter(1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Portfolio)->Unit(benchmark::kMillisecond);

// The best of `runs` compressions, timed from the first row to the table handed back; `freeing` gets the best
// time its holder then spends freeing the table, which is not part of the compression.
marivel::bench::Timing compress(const std::vector<CashflowsTable>& input, int runs, marivel::bench::Timing& freeing) {
    marivel::bench::Timing best;
    for (int run = 0; run < runs; ++run) {
        std::optional<marivel::Result<CashflowsTable>> out;
        best.keep_best(marivel::bench::best_of([&] {
            GrossCashflowAggregator g;
            for (const auto& t : input)
                if (!g.accumulate_cashflows(t).ok()) std::abort();
            out.emplace(std::move(g).into_cashflows_table());
            if (!out->ok()) std::abort();
            benchmark::DoNotOptimize(out);
        }, 1));
        freeing.keep_best(marivel::bench::best_of([&] { out.reset(); }, 1));
    }
    return best;
}

// The same rows copied one by one into a new table, details included, with nothing merged: what writing the
// rows out alone costs at each size, beside which the compression's growth from 10^4 to 10^6 rows is read.
marivel::bench::Timing copy_rows(const std::vector<CashflowsTable>& input, int runs) {
    std::size_t rows = 0, details = 0;
    for (const auto& t : input)
        for (std::size_t i = 0; i < t.size(); ++i, ++rows) details += t.coupon_details(i) != nullptr;
    marivel::bench::Timing best;
    for (int run = 0; run < runs; ++run) {
        std::optional<CashflowsTable> out;
        best.keep_best(marivel::bench::best_of([&] {
            out.emplace();
            out->reserve(rows, details);
            for (const auto& t : input)
                for (std::size_t i = 0; i < t.size(); ++i) {
                    out->add_cashflow(t.payment_date()[i], t.kind()[i], t.amount()[i], t.fixing()[i],
                                      t.accrual_period()[i], t.currency()[i], t.caplet_strike()[i],
                                      t.floorlet_strike()[i], t.leg_index()[i]);
                    if (const CouponDetails* d = t.coupon_details(i)) out->set_last_coupon_details(*d);
                }
            benchmark::DoNotOptimize(out);
        }, 1));
        out.reset();
    }
    return best;
}

// The aim's figure per shape: 10^4, 10^5 and 10^6 rows timed in turns, each keeping its best, so that a change
// of load between the sizes weighs on all; judged on the thread's CPU time, which leaves out the waits for a
// core that grow with the length of a run on a crowded machine (the wall clock is printed beside it). The
// 10^6 over 10^5 figure shows whether the cost per row still grows once the run no longer fits in the cache,
// and the plain copy of the rows how much of the growth writing them out brings by itself.
void aim_summary() {
    std::printf("\nper-row time at 10^6 rows / at 10^4 rows, the sizes timed in turns, best of each\n");
    for (Shape shape : {SharedDates, DistinctTerms, Bare}) {
        const auto small = tables(shape, 10'000);
        const auto mid = tables(shape, 100'000);
        const auto large = tables(shape, 1'000'000);
        marivel::bench::Timing at_small, at_mid, at_large, free_small, free_mid, free_large, copy_small, copy_large;
        for (int round = 0; round < 4; ++round) {
            at_small.keep_best(compress(small, 25, free_small));
            at_mid.keep_best(compress(mid, 5, free_mid));
            at_large.keep_best(compress(large, 2, free_large));
        }
        // Apart from the compressions, so that the copies' memory leaves the allocator as those found it.
        for (int round = 0; round < 4; ++round) {
            copy_small.keep_best(copy_rows(small, 25));
            copy_large.keep_best(copy_rows(large, 2));
        }
        std::printf("  %-32s CPU %6.1f -> %6.1f -> %6.1f ns/row (10^4, 10^5, 10^6); wall %6.1f -> %6.1f ns/row,"
                    " ratio %.2f; 10^6 over 10^5 (CPU) %.2f; freeing the table afterwards (CPU) %5.1f -> %5.1f"
                    " ns/row\n",
                    kShapeNames[shape], 1e5 * at_small.cpu, 1e4 * at_mid.cpu, 1e3 * at_large.cpu, 1e5 * at_small.wall,
                    1e3 * at_large.wall, (at_large.wall / 1e6) / (at_small.wall / 1e4),
                    (at_large.cpu / 1e6) / (at_mid.cpu / 1e5), 1e5 * free_small.cpu, 1e3 * free_large.cpu);
        std::printf("  %-32s copying the rows alone (CPU) %6.1f -> %6.1f ns/row, ratio %.2f\n", "",
                    1e5 * copy_small.cpu, 1e3 * copy_large.cpu, (copy_large.cpu / 1e6) / (copy_small.cpu / 1e4));
        const std::string what = std::string(kShapeNames[shape]) + " (CPU)";
        marivel::bench::print_aim(what.c_str(), (at_large.cpu / 1e6) / (at_small.cpu / 1e4), 1.5, "x");
    }
    marivel::bench::print_load();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    aim_summary();
    benchmark::Shutdown();
    return 0;
}
