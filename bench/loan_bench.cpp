// The loan builder on a 30-year monthly floating French loan resetting quarterly (per build), and the
// contractual balances of its 360 periods (per computation, as the fair-rate solve reruns them per trial).
// Aims: build under 1 ms, balances under 5 µs; the aim_us counter stands beside each time.
#include <benchmark/benchmark.h>

#include <vector>

#include "instruments/fixedincome/makeloan.hpp"

using marivel::ad::dual::Dual;
using marivel::currencies::currency::Currency;
using marivel::indices::marketindex::MarketIndex;
using marivel::instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using marivel::instruments::fixedincome::loanrepaymentstructure::LoanRepaymentStructure;
using marivel::instruments::fixedincome::makeloan::calculate_contractual_opening_balances;
using marivel::instruments::fixedincome::makeloan::MakeLoan;
using marivel::time::date::Date;
using marivel::time::enums::Frequency;

namespace {

void BM_FloatingFrenchLoan30YMonthlyQuarterlyResets(benchmark::State& state) {
    const Date p;
    const MakeLoan m = MakeLoan()
                           .with_identifier("L30")
        .with_start_date(Date::ymd(2025, 1, 15))
        .with_maturity_date(Date::ymd(2055, 1, 15))
        .with_notional(1e6)
        .with_currency(Currency::EUR)
        .with_coupons({FloatingRateCoupon<Dual>(MarketIndex::EURIBOR3m, p, p, p, 1.0, Dual::constant(0.01))})
        .with_fixing_frequency(Frequency::Quarterly)
        .with_initial_amortization_rate(0.035);
    if (!m.build().ok()) state.SkipWithError("build failed");
    for (auto _ : state) benchmark::DoNotOptimize(m.build());
    state.counters["aim_us"] = 1000;
}
BENCHMARK(BM_FloatingFrenchLoan30YMonthlyQuarterlyResets)->Unit(benchmark::kMicrosecond);

void BM_ContractualBalances360(benchmark::State& state) {
    std::vector<double> rates(360);
    for (std::size_t i = 0; i < rates.size(); ++i) rates[i] = 0.035 * (i % 2 ? 31.0 : 30.0) / 360.0;
    const auto french = LoanRepaymentStructure::french();
    if (!calculate_contractual_opening_balances(rates, french, 1e6).ok()) state.SkipWithError("balances failed");
    for (auto _ : state) benchmark::DoNotOptimize(calculate_contractual_opening_balances(rates, french, 1e6));
    state.counters["aim_us"] = 5;
}
BENCHMARK(BM_ContractualBalances360)->Unit(benchmark::kMicrosecond);

}  // namespace
