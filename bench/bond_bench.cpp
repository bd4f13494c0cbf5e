// A 10-year semiannual EUR bond on two bootstrapped curves (ESTR from overnight swaps, EURIBOR 6M on ESTR):
// one plain discounted value, the Z-spread solve from a clean price and the yield solve (each with its count
// of evaluations and its cost per evaluation in plain values), and an evaluation with every request but OAS
// and FairRate (its cost in plain values). Aims: a solver evaluation costs about one plain value and
// allocates nothing; the full evaluation costs under 100 plain values.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/marketdatahandling/marketview.hpp"
#include "core/pricingcontext.hpp"
#include "instruments/fixedincome/makefixedratebond.hpp"
#include "pricers/fixedincome/bondpricer.hpp"
#include "quotes/quotestore.hpp"
#include "rates/bootstrapping/curveconfiguration.hpp"
#include "rates/yieldtermstructure/primalcurve.hpp"

namespace {
// Prices one bond repeatedly and expresses the cost of each solver evaluation, and of a full
// evaluation, in units of one plain discounted value. The curves, resolved leg and remaining flows
// are built once in setup() and shared by the benchmarks, and plain_value_seconds() supplies the
// common unit. Allocation figures come from this counter, which the replaced operator new raises;
// a benchmark reads it before and after a single call, outside its timed loop.
std::atomic<long> g_allocations{0};
}  // namespace

// Replaces the global allocator for the whole program, so library allocations are counted too. A
// request for zero bytes asks malloc for one, because malloc(0) may return null while operator new
// must return a non-null pointer or throw.
void* operator new(std::size_t n) {
    ++g_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory comes from malloc above, so both the plain and the sized form must hand it back to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {
using namespace marivel;
using ad::dual::Dual;
using core::marketdatahandling::marketview::MarketView;
using core::pricingcontext::PricingContext;
using core::request::Request;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using instruments::fixedincome::bondpricinganchor::BondPricingAnchor;
using pricers::fixedincome::bondpricer::BondPricer;
using time::date::Date;
namespace ba = pricers::fixedincome::bondanalytics;

const Date kRef = Date::ymd(2025, 1, 2);

// Builds the pricing context from twelve mid quotes. Each quote goes into the store, and its
// identifier is also listed in the configuration of the curve it calibrates. Failure to initialize
// aborts, since no benchmark here can run without the curves.
PricingContext two_curves() {
    const std::vector<std::pair<std::string, double>> quotes = {
        {"OIS_EUR_ESTR_6M", 0.0281},       {"OIS_EUR_ESTR_1Y", 0.0268},       {"OIS_EUR_ESTR_2Y", 0.0251},
        {"OIS_EUR_ESTR_3Y", 0.0246},       {"OIS_EUR_ESTR_5Y", 0.0249},       {"OIS_EUR_ESTR_10Y", 0.0262},
        {"OIS_EUR_ESTR_12Y", 0.0266},      {"Swap_EUR_EURIBOR6M_2Y", 0.0279}, {"Swap_EUR_EURIBOR6M_3Y", 0.0272},
        {"Swap_EUR_EURIBOR6M_5Y", 0.0273}, {"Swap_EUR_EURIBOR6M_7Y", 0.0278}, {"Swap_EUR_EURIBOR6M_10Y", 0.0285},
    };
    quotes::quotestore::QuoteStore store(kRef);
    rates::bootstrapping::curveconfiguration::CurveConfiguration estr, eur;
    estr.market_index = MarketIndex::ESTR;
    eur.market_index = MarketIndex::EURIBOR6m;
    for (const auto& [id, rate] : quotes) {
        quotes::quote::Quote q;
        // The identifier itself carries the quote's details, separated by underscores; the result
        // is dereferenced unchecked, so a new entry in the list must parse.
        q.details = *quotes::quote::QuoteDetails::parse(id, '_');
        q.levels.mid = rate;
        store.add_quote(q);
        (id.rfind("OIS", 0) == 0 ? estr : eur).quotes.push_back(id);
    }
    auto ctx = PricingContext::new_()
                   .with_quote_store(store)
                   .with_curve_configurations({eur, estr})
                   .with_csa_policy({MarketIndex::ESTR, Currency::EUR});
    if (!ctx.initialize().ok()) std::abort();
    return ctx;
}

// The anchor is what the caller takes as given about the bond, here a clean price. Settlement
// falls 74 days after the start date, which is why clean and dirty price differ in these
// benchmarks.
instruments::fixedincome::fixedratebond::FixedRateBondTrade<Dual> ten_year(BondPricingAnchor anchor) {
    using rates::compounding::Compounding;
    using time::enums::Frequency;
    auto b = instruments::fixedincome::makefixedratebond::MakeFixedRateBond<Dual>()
                 .with_notional(1e6)
                 .with_start_date(kRef)
                 .with_maturity_date(Date::ymd(2035, 1, 2))
                 .with_rate(0.03)
                 .with_rate_definition({time::daycounter::DayCounter::Actual365, Compounding::Compounded, Frequency::Semiannual})
                 .with_payment_frequency(Frequency::Semiannual)
                 .with_currency(Currency::EUR)
                 .with_identifier("BOND10Y")
                 .build();
    if (!b) std::abort();
    instruments::fixedincome::fixedratebond::FixedRateBondTrade<Dual> t;
    t.bond = std::move(b).value();
    t.pricing_anchor = anchor;
    t.settlement_date = Date::ymd(2025, 3, 17);  // inside the first coupon period: accrued interest
    return t;
}

// Returns a new policy on each call because the pricer takes ownership of the one it is given.
std::unique_ptr<core::collateral::DiscountPolicy> estr_policy() {
    return std::make_unique<core::collateral::SingleCurveCSADiscountPolicy>(MarketIndex::ESTR, Currency::EUR);
}

// Everything the solver objective works on, resolved once as the frame does.
struct Setup {
    // Members are initialized in the order they are declared, and later ones read earlier ones:
    // view needs ctx, and settle needs trade. Keep that order when adding or moving members.
    PricingContext ctx = two_curves();
    MarketView view = MarketView::base(ctx);
    instruments::fixedincome::fixedratebond::FixedRateBondTrade<Dual> trade = ten_year(BondPricingAnchor::clean_price(98.5));
    core::marketdatahandling::marketdata::MarketData data;
    ba::Leg<Dual> resolved;
    std::vector<ba::ResolvedCashflow<double>> flows;
    double principal = 0.0;
    Date settle = *trade.settlement_date;

    Setup() {
        // Preparation runs in a fixed order: ask the view for the market data the leg needs,
        // resolve the leg against it, then keep the cashflows still to come at settlement. Any
        // failure in the checked steps aborts.
        auto d = view.handle_request(ba::contractual_market_request(trade.bond.leg, Currency::EUR, MarketIndex::ESTR, kRef));
        if (!d) std::abort();
        data = std::move(d).value();
        resolved = *ba::resolve_leg(trade.bond.leg, data, kRef, trade.identifier());
        auto remaining = ba::remaining_cashflows(resolved, settle);
        if (!remaining) std::abort();
        // Keeps only the number of each Dual amount, so the solver objective runs in plain doubles
        // and records nothing for the flows.
        for (const auto& c : *remaining) flows.push_back({c.amount.value(), c.payment_date});
        principal = *ba::outstanding_principal(resolved, settle);
    }
};

// Built on the first call and then shared, so the bootstrap cost stays out of the timed loops as
// long as setup() is called before them.
Setup& setup() {
    static Setup s;
    return s;
}

// Mean wall time over n calls, not the best of them; n must be positive. Callers wrap the work in
// DoNotOptimize so that the compiler cannot drop it.
template <class F>
double seconds_per_call(F&& f, int n) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

// One plain value at a spread, through the plain-number view of the bootstrapped ESTR curve.
double plain_value_seconds() {
    // The static makes this measurement happen once per process, at the first call, so the
    // benchmarks that report in plain values divide by the same number. The spread of 0.01 and the
    // context match those of BM_PlainValue.
    static const double t = [] {
        auto& s = setup();
        auto curve = s.data.elements.discount_curves.find(MarketIndex::ESTR)->second.curve();
        rates::yieldtermstructure::primalcurve::PrimalCurve primal(*curve);
        const std::vector<ba::CallScheduleEntry> calls;
        ba::BondValuationContext<double> c{primal, s.flows, s.resolved, calls, 100.0, s.settle, time::daycounter::DayCounter::Actual365};
        return seconds_per_call([&] { benchmark::DoNotOptimize(ba::discounted_value(c, 0.01)); }, 20000);
    }();
    return t;
}

void BM_PlainValue(benchmark::State& state) {
    auto& s = setup();
    auto curve = s.data.elements.discount_curves.find(MarketIndex::ESTR)->second.curve();
    rates::yieldtermstructure::primalcurve::PrimalCurve primal(*curve);
    const std::vector<ba::CallScheduleEntry> calls;
    ba::BondValuationContext<double> c{primal, s.flows, s.resolved, calls, 100.0, s.settle, time::daycounter::DayCounter::Actual365};
    // The difference around one call gives the allocations of that call alone; taken before the
    // loop, it excludes whatever the benchmark library allocates while running.
    const long before = g_allocations;
    benchmark::DoNotOptimize(ba::discounted_value(c, 0.01));
    state.counters["allocations"] = static_cast<double>(g_allocations - before);
    for (auto _ : state) benchmark::DoNotOptimize(ba::discounted_value(c, 0.01));
}
BENCHMARK(BM_PlainValue)->Unit(benchmark::kMicrosecond);

void BM_ZSpreadFromCleanPrice(benchmark::State& state) {
    auto& s = setup();
    auto curve = s.data.elements.discount_curves.find(MarketIndex::ESTR)->second.curve();
    rates::yieldtermstructure::primalcurve::PrimalCurve primal(*curve);
    const std::vector<ba::CallScheduleEntry> calls;
    ba::BondValuationContext<double> c{primal, s.flows, s.resolved, calls, 100.0, s.settle, time::daycounter::DayCounter::Actual365};
    const double dirty = **ba::quoted_dirty_price(s.trade.pricing_anchor, s.resolved, s.settle, 100.0, s.principal);
    // The dirty price is per 100 of principal, the objective works in money: a dirty price of 99
    // on a principal of 1,000,000 gives a target of 990,000.
    const double target = s.principal * dirty / 100.0;
    // Zero at the spread where the discounted flows equal the target. A failed valuation is passed
    // on as an error instead of being turned into a number.
    auto g = [&](double z) -> Result<double> {
        auto v = ba::discounted_value(c, z);
        if (!v) return std::move(v).error();
        return *v - target;
    };
    // One solve outside the timing supplies the number of evaluations. The timed solves repeat it
    // with the same inputs but without the counter, so the count holds for them too.
    int evaluations = 0;
    if (!ba::bracketed_root(g, &evaluations)) state.SkipWithError("solve failed");
    const long before = g_allocations;
    benchmark::DoNotOptimize(ba::bracketed_root(g));
    const long allocations = g_allocations - before;
    const double solve = seconds_per_call([&] { benchmark::DoNotOptimize(ba::bracketed_root(g)); }, 2000);
    for (auto _ : state) benchmark::DoNotOptimize(ba::bracketed_root(g));
    state.counters["evaluations"] = evaluations;
    state.counters["allocations"] = static_cast<double>(allocations);
    // Cost per evaluation over the cost of a plain value: a solve of 40 us in 10 evaluations is 4
    // us each, and with a plain value of 4 us the figure is 1.0.
    state.counters["plain_values_per_evaluation"] = solve / evaluations / plain_value_seconds();
    state.counters["aim_plain_values_per_evaluation"] = 1.0;
}
BENCHMARK(BM_ZSpreadFromCleanPrice)->Unit(benchmark::kMicrosecond);

void BM_YieldSolve(benchmark::State& state) {
    auto& s = setup();
    const auto definition = *s.trade.yield_rate_definition();
    // The bond's notional, so the solver looks for the yield at which the remaining flows are
    // worth face value.
    const double target = 1e6;
    int evaluations = 0;
    if (!ba::solve_yield(s.flows, s.settle, definition, target, &evaluations)) state.SkipWithError("solve failed");
    const long before = g_allocations;
    benchmark::DoNotOptimize(ba::solve_yield(s.flows, s.settle, definition, target));
    const long allocations = g_allocations - before;
    // The solve is given flows and a rate definition but no curve, yet its cost is still divided
    // by the curve-based plain value, which keeps the figure comparable with the Z-spread one.
    const double solve = seconds_per_call([&] { benchmark::DoNotOptimize(ba::solve_yield(s.flows, s.settle, definition, target)); }, 2000);
    for (auto _ : state) benchmark::DoNotOptimize(ba::solve_yield(s.flows, s.settle, definition, target));
    state.counters["evaluations"] = evaluations;
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["plain_values_per_evaluation"] = solve / evaluations / plain_value_seconds();
    state.counters["aim_plain_values_per_evaluation"] = 1.0;
}
BENCHMARK(BM_YieldSolve)->Unit(benchmark::kMicrosecond);

void BM_EvaluateEveryRequest(benchmark::State& state) {
    auto& s = setup();
    const std::vector<Request> requests = {Request::value(),       Request::yield_to_maturity(),
                                           Request::modified_duration(), Request::zspread(),
                                           Request::sensitivities(), Request::cashflows()};
    const BondPricer pricer(estr_policy());
    // An untimed first evaluation checks that the requests succeed together; the timed calls below
    // do not look at their result.
    if (!pricers::fixedincome::bondpricer::evaluate_bond(pricer, s.trade, requests, s.view))
        state.SkipWithError("evaluation failed");
    const double full = seconds_per_call(
        [&] { benchmark::DoNotOptimize(pricers::fixedincome::bondpricer::evaluate_bond(pricer, s.trade, requests, s.view)); }, 500);
    for (auto _ : state)
        benchmark::DoNotOptimize(pricers::fixedincome::bondpricer::evaluate_bond(pricer, s.trade, requests, s.view));
    // Cost of the whole set of requests in plain values: 300 us against a plain value of 4 us
    // reads as 75.
    state.counters["plain_values"] = full / plain_value_seconds();
    state.counters["aim_plain_values"] = 100.0;
}
BENCHMARK(BM_EvaluateEveryRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
