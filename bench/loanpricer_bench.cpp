// The loan pricer on a 30-year monthly floating French loan resetting quarterly, with a constant CPR and a
// credit curve, and on its 10-year twin: Value, Value with Sensitivities, FairRate(0) with and without the
// rebuilt amortisation, and one fair-rate objective evaluation.
// Aims (counters named aim_* stand beside the measured ratios of BM_LoanPricerAims):
//   Value with Sensitivities at most 3 times Value alone; one objective evaluation at most one Value;
//   the 30-year loan about 3 times its 10-year twin.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "core/elements/curveelement.hpp"
#include "instruments/fixedincome/makeloan.hpp"
#include "math/interpolation/interpolator.hpp"
#include "pricers/fixedincome/loanpricer.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"

namespace {
using namespace marivel;
using ad::dual::Dual;
using core::elements::curveelement::CreditCurveElement;
using core::elements::curveelement::DiscountCurveElement;
using core::marketdatahandling::marketdata::MarketData;
using core::marketdatahandling::marketdata::MarketDataProvider;
using core::marketdatahandling::marketdata::MarketDataRequest;
using core::request::Request;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using instruments::fixedincome::loan::LoanTrade;
using instruments::fixedincome::makeloan::MakeLoan;
using pricers::fixedincome::loanpricer::LoanPricer;
using rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
using time::date::Date;
using time::daycounter::DayCounter;
using time::enums::Frequency;

// Start of the loans, their trade date, the first curve node and the evaluation date of View all
// share this day, so the whole schedule lies ahead of the valuation and no coupon has been paid
// yet.
const Date kStart = Date::ymd(2025, 1, 15);

// Builds a curve from 46 yearly nodes, 0 to 45 years after kStart, which leaves room beyond the
// 30-year loan. The discount factors are exponential in days, so log-linear interpolation keeps
// the same rate between nodes as on them.
std::unique_ptr<DiscountTermStructure<Dual>> flat(double rate) {
    std::vector<Date> dates;
    std::vector<Dual> dfs;
    for (int y = 0; y <= 45; ++y) {
        const Date d = kStart.add_months(12 * y);
        dates.push_back(d);
        // The division by 365 matches the Actual365 day counter given to the curve below. The node
        // at y = 0 is exactly 1; at a rate of 0.03 the next one, 365 days on, is exp(-0.03), about
        // 0.9704.
        dfs.push_back(Dual::constant(std::exp(-rate * static_cast<double>(d - kStart) / 365.0)));
    }
    return std::make_unique<DiscountTermStructure<Dual>>(
        DiscountTermStructure<Dual>::new_(dates, std::move(dfs), DayCounter::Actual365,
                                          math::interpolation::interpolator::Interpolator::LogLinear, true)
            .value());
}

// Stands in for the market: it returns the same prepared data whatever is asked, so no curve is
// bootstrapped while the pricer is timed. handle_request is const and returns by value, so each
// call copies data_ into its result.
class View final : public MarketDataProvider {
public:
    // The keys must agree with the other helpers: ESTR is the curve named by the discount policy
    // in pricer(), EURIBOR3m is the index of the coupon in loan(), and BORROWER is the credit
    // index of the loan. Changing one side alone leaves the pricer asking for a curve that is not
    // here.
    View() {
        data_.elements.discount_curves.emplace(MarketIndex::ESTR, DiscountCurveElement(MarketIndex::ESTR, flat(0.03)));
        data_.elements.discount_curves.emplace(MarketIndex::EURIBOR3m,
                                               DiscountCurveElement(MarketIndex::EURIBOR3m, flat(0.032)));
        // The 0.4 given with the credit curve is the same figure as the recovery set on the loan
        // in loan(); keep the two in step.
        data_.elements.credit_curves.emplace(MarketIndex::credit("BORROWER"),
                                             CreditCurveElement(MarketIndex::credit("BORROWER"), flat(0.02), 0.4));
        data_.base_currency = Currency::EUR;
    }
    bool anchor_fixings() const override { return true; }
    Result<MarketData> handle_request(const MarketDataRequest&) const override { return data_; }
    Date evaluation_date() const override { return kStart; }

private:
    MarketData data_;
};

// The maturity is counted in months from kStart, so 10 gives 120 monthly payments and 30 gives
// 360. With quarterly fixings, three payments fall in each fixing period. Apart from maturity the
// two loans have the same terms, which is what makes their costs comparable.
LoanTrade loan(int years) {
    const Date p;
    auto built = MakeLoan()
                     .with_identifier("L")
                     .with_start_date(kStart)
                     .with_maturity_date(kStart.add_months(12 * years))
                     .with_notional(1e6)
                     .with_currency(Currency::EUR)
                     .with_coupons({FloatingRateCoupon<Dual>(MarketIndex::EURIBOR3m, p, p, p, 1.0, Dual::constant(0.015))})
                     .with_payment_frequency(Frequency::Monthly)
                     .with_fixing_frequency(Frequency::Quarterly)
                     .with_initial_amortization_rate(0.045)
                     .with_prepayment(models::prepaymentmodelconfiguration::PrepaymentModelConfiguration::cpr(0.06))
                     .with_credit_index(MarketIndex::credit("BORROWER"))
                     .with_recovery(0.4)
                     .build();
    return LoanTrade{std::move(built).value(), kStart, core::trade::Side::LongReceive};
}

// The flag is the only difference between the pricers compared here; it selects the fair rate with
// the amortisation rebuilt. The discount policy is handed over as a unique_ptr, so the pricer owns
// it, and it ties EUR to the ESTR curve of View.
LoanPricer pricer(bool rebuild) {
    LoanPricer p(std::nullopt, rebuild);
    p.set_discount_policy(std::make_unique<core::collateral::FixedIncomeDiscountPolicy>(
        core::collateral::FixedIncomeDiscountPolicy(false).with_discount_curve_index(Currency::EUR, MarketIndex::ESTR)));
    return p;
}

// Shared body of the four benchmarks below. The benchmark argument is the loan's length in years.
// Market, trade and pricer are made before the loop, so only evaluate and the check of its result
// are timed.
void run(benchmark::State& state, std::vector<Request> requests, bool rebuild) {
    const View view;
    const LoanTrade trade = loan(static_cast<int>(state.range(0)));
    const LoanPricer p = pricer(rebuild);
    for (auto _ : state) {
        auto r = p.evaluate(trade, requests, view);
        // A failure is reported with its message, so the time of an evaluation that stopped early
        // is not taken for a real one.
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        benchmark::DoNotOptimize(r);
    }
}

void BM_LoanValue(benchmark::State& s) { run(s, {Request::value()}, false); }
void BM_LoanValueAndSensitivities(benchmark::State& s) { run(s, {Request::value(), Request::sensitivities()}, false); }
void BM_LoanFairRate(benchmark::State& s) { run(s, {Request::fair_rate(0)}, false); }
void BM_LoanFairRateRebuilt(benchmark::State& s) { run(s, {Request::fair_rate(0)}, true); }
BENCHMARK(BM_LoanValue)->Arg(10)->Arg(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoanValueAndSensitivities)->Arg(10)->Arg(30)->Unit(benchmark::kMicrosecond);
// The fair-rate runs are shown in milliseconds, since a solve evaluates its objective at several
// trial rates where a Value prices the loan once.
BENCHMARK(BM_LoanFairRate)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoanFairRateRebuilt)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond);

// Seconds per run of f: the best mean of 7 batches of n runs (the machine is shared; the best batch is the
// least disturbed), after one warm-up run.
template <class F>
double seconds(F&& f, int n) {
    f();
    // A starting value above any real timing, so the first batch always replaces it.
    double best = 1e300;
    for (int batch = 0; batch < 7; ++batch) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) f();
        // Averaging over n runs before taking the minimum keeps the clock's own cost and
        // resolution small beside a short f. n must be positive. With n = 40, f runs 7 * 40 + 1 =
        // 281 times.
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n);
    }
    return best;
}

// Takes its own timings through seconds(), and the counters hold the results. The time the library
// prints for this benchmark is that of the whole procedure, setup included, and is not to be read
// as a pricing time.
void BM_LoanPricerAims(benchmark::State& state) {
    const View view;
    const LoanPricer p = pricer(false);
    const LoanPricer rebuilt = pricer(true);
    const LoanTrade l30 = loan(30), l10 = loan(10);
    double value30 = 0, sens30 = 0, value10 = 0, objective30 = 0, objective_rebuilt30 = 0;
    for (auto _ : state) {
        value30 = seconds([&] { benchmark::DoNotOptimize(p.evaluate(l30, {Request::value()}, view)); }, 40);
        value10 = seconds([&] { benchmark::DoNotOptimize(p.evaluate(l10, {Request::value()}, view)); }, 40);
        sens30 = seconds(
            [&] { benchmark::DoNotOptimize(p.evaluate(l30, {Request::value(), Request::sensitivities()}, view)); }, 40);
        // One objective evaluation, on the state an evaluation would hold.
        for (const auto* q : {&p, &rebuilt}) {
            // The steps follow one another: the pricer states what data it needs for the loan, the
            // answer is moved into the valuation state, and the schedule is then resolved against
            // that state. None of this is inside the timed call.
            auto answer = view.handle_request(*q->market_data_request(l30));
            pricers::fixedincome::loanpricer::LoanValuationState st(std::move(answer).value(), true, kStart);
            auto schedule = q->clone_cashflows_with_resolved_fixings(l30, st);
            // The objective receives the addresses of the loan and the state, so both must outlive
            // it. The 360 is the 30 * 12 monthly periods of l30 and 1e6 its notional; both are
            // written out here and must follow any change in loan().
            pricers::fixedincome::loanpricer::LoanFairRateObjective objective{
                q, &l30, &st, std::move(schedule).value(), 0, 360, 1e6, l30.loan.leg().end_date};
            // Times a single trial rate, 0.02, rather than a solve. The address of q then decides
            // which of the two results is filled.
            const double t = seconds([&] { benchmark::DoNotOptimize(objective.call(0.02)); }, 40);
            (q == &p ? objective30 : objective_rebuilt30) = t;
        }
    }
    state.counters["value_30y_us"] = value30 * 1e6;
    state.counters["value_10y_us"] = value10 * 1e6;
    // Each ratio divides two timings from the same run, so the speed of the machine largely
    // cancels out. For example, 250 µs with sensitivities over 100 µs for Value gives 2.5, within
    // the aim of 3.
    state.counters["sensitivities_over_value"] = sens30 / value30;
    state.counters["aim_sensitivities_over_value_at_most"] = 3.0;
    state.counters["objective_over_value"] = objective30 / value30;
    state.counters["objective_rebuilt_over_value"] = objective_rebuilt30 / value30;
    state.counters["aim_objective_over_value_at_most"] = 1.0;
    // The expected 3 comes from the schedules: 360 periods against 120.
    state.counters["value_30y_over_10y"] = value30 / value10;
    state.counters["aim_30y_over_10y_about"] = 3.0;
}
// One iteration is enough because seconds() already repeats each measurement; more would only redo
// the whole procedure and overwrite the results.
BENCHMARK(BM_LoanPricerAims)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
