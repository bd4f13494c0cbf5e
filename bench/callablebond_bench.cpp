// Callable bonds: a 10-year semiannual bond of 1,000,000 callable at 100 on each coupon date from year 3,
// on a flat 4% curve, Hull-White a = 0.03, sigma = 0.01, lattice at 100 steps a year (1000 steps).
// Aims: a plain value under 215 ms, an OAS from a clean price under 1.51 s, the recorded valuation with its
// sweep under 4 plain values (the "prices" counter); a capped floater without calls within 2 times the same
// floater with calls (BM_LatticeCappedFloater). The Fourier benchmarks report the engine's error
// against a 4000-step lattice beside its time. The 30-year ones report the process's peak resident memory
// (aim 1 GB), so run each alone: --benchmark_filter=ThirtyYearLattice, then ThirtyYearFourier.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ad/tape.hpp"
#include "core/collateral.hpp"
#include "instruments/cashflows/optionembeddedcoupon.hpp"
#include "instruments/fixedincome/makesteppedcouponbond.hpp"
#include "pricers/fixedincome/backwardfourierevolutionbondpricer.hpp"
#include "pricers/fixedincome/bondpricer.hpp"
#include "pricers/fixedincome/treebasedbondpricer.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "rates/yieldtermstructure/primalcurve.hpp"

namespace {
using namespace marivel;
using ad::dual::Dual;
using core::elements::curveelement::DiscountCurveElement;
using core::marketdatahandling::marketdata::MarketData;
using core::marketdatahandling::marketdata::MarketDataProvider;
using core::marketdatahandling::marketdata::MarketDataRequest;
using core::pricerconfiguration::InstrumentType;
using core::pricerconfiguration::PricerConfiguration;
using core::pricerconfiguration::PricerImplementation;
using core::request::Request;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using instruments::fixedincome::bondpricinganchor::BondPricingAnchor;
using instruments::fixedincome::steppedcouponbond::SteppedCouponBondTrade;
using pricers::fixedincome::bondpricer::evaluate_bond;
using time::date::Date;
using time::daycounter::DayCounter;

// One date serves as the curve's first pillar, the evaluation date, the bonds' start and the trade
// date, so a bond is valued on the day it begins. Changing it moves the whole setup together.
const Date kRef = Date::ymd(2025, 1, 2);

// Builds the curve from yearly discount factors at 4% continuously compounded on Actual/365. The
// bonds below pay 4.5%, above this rate, so calling at 100 is worth something to the issuer and
// the calls affect the value.
DiscountCurveElement flat_curve() {
    using DF = rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<Dual>;
    std::vector<Date> dates;
    std::vector<Dual> dfs;
    std::vector<std::string> labels;
    // The 41 pillars run from year 0 to year 40, which covers the 30-year bond without
    // extrapolation.
    for (int y = 0; y <= 40; ++y) {
        dates.push_back(kRef.add_months(12 * y));
        // The first pillar gives exp(0) = 1. The next, 365 days on, gives exp(-0.04), about
        // 0.9608. The factors enter as constants of the Dual type the curve is built on.
        dfs.push_back(Dual::constant(std::exp(-0.04 * (dates.back() - kRef) / 365.0)));
        labels.push_back("DF_" + dates.back().to_string());
    }
    // Log-linear interpolation keeps the curve flat between pillars too: the logarithm of the
    // factor is -0.04 times days over 365, which is already linear in the date.
    auto c = DF::new_(dates, dfs, DayCounter::Actual365, math::interpolation::interpolator::Interpolator::LogLinear, true);
    // The labels go by position, so the loop above must push one label for each date and discount
    // factor, in the same order.
    auto labelled = DF::with_pillar_labels(std::move(c).value(), labels);
    return DiscountCurveElement(MarketIndex::SOFR, std::make_unique<DF>(std::move(labelled).value()));
}

// An in-memory market holding one SOFR curve and one pricer configuration. The curve is built with
// the object; the configuration stays default until market() fills it in, so create instances
// through that function.
class Market final : public MarketDataProvider {
public:
    DiscountCurveElement curve = flat_curve();
    PricerConfiguration configuration;
    bool anchor_fixings() const override { return true; }
    Date evaluation_date() const override { return kRef; }
    // Answers from the two stored members and fills in just the groups the request asks for. The
    // base currency and an FX store without quotes are set whatever is requested; everything here
    // is in USD, so no rate has to be added.
    Result<MarketData> handle_request(const MarketDataRequest& request) const override {
        MarketData out;
        out.base_currency = Currency::USD;
        // The curve goes in under SOFR without looking at which index was asked for. An instrument
        // on another index would need its own curve added here.
        if (request.constructed_elements) out.elements.discount_curves.insert_or_assign(MarketIndex::SOFR, curve);
        if (request.pricer_configurations) out.pricer_configurations.emplace(InstrumentType::SteppedCouponBond, configuration);
        out.fx = quotes::fxstore::FxStore();
        return out;
    }
};

// Pairs the chosen pricer with the same Hull-White model for every benchmark, so differences in
// time or value come from the engine and its grid, not from the model.
Market market(PricerImplementation pricer) {
    Market m;
    models::modelconfiguration::ModelConfiguration model;
    // The braces are positional: 0.03 is the mean reversion, 0.01 the volatility inside the
    // Gaussian source.
    model.value = models::modelconfiguration::HullWhiteModel{
        0.03, models::modelconfiguration::GaussianSource{models::modelconfiguration::GaussianRateModelParameters{0.01}}};
    m.configuration.instrument_type = InstrumentType::SteppedCouponBond;
    m.configuration.pricer = std::move(pricer);
    // The model is keyed by SOFR, the same index as the curve and the discount policy. The three
    // have to change together.
    m.configuration.models = {{MarketIndex::SOFR, model}};
    return m;
}

// The grid is given as a density, so the number of steps grows with maturity: on the 10-year bond,
// 100 a year makes 1000 steps and 400 a year makes the 4000 of the reference.
PricerImplementation tree(std::uint64_t per_year = 100) {
    return {PricerImplementation::TreeBased{{per_year, 100000, DayCounter::Actual365}}};
}
// Takes the same time grid settings as the lattice, plus the two of the space grid: the number of
// points and the width in standard deviations. More deviations at the same number of points spread
// those points more thinly.
PricerImplementation fourier(std::uint64_t per_year, std::uint64_t points, double deviations = 10.0) {
    return {PricerImplementation::BackwardFourierEvolution{{per_year, 100000, DayCounter::Actual365},
                                                           {points, deviations}}};
}

// Builds the fixed-rate test trade. The 1,000,000 is set on the bond itself, while the trade
// carries a notional of 1.0. The anchor decides what the valuation starts from: a given OAS, or a
// clean price from which the OAS is solved.
SteppedCouponBondTrade bond(BondPricingAnchor anchor, int years = 10) {
    using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
    using rates::compounding::Compounding;
    // A default date fills the coupon's three date arguments; the real start and maturity go to
    // the builder.
    const Date p;
    std::vector<instruments::fixedincome::callschedule::CallScheduleEntry> calls;
    // Calls fall every six months from month 36 and stop before maturity, where the bond is
    // redeemed anyway. Ten years give months 36 to 114, which is 14 calls; thirty years give
    // months 36 to 354, which is 54.
    for (int m = 36; m < 12 * years; m += 6) calls.push_back({kRef.add_months(m), std::nullopt, 100.0});
    auto b = instruments::fixedincome::makesteppedcouponbond::MakeSteppedCouponBond()
                 .with_start_date(kRef)
                 .with_maturity_date(kRef.add_months(12 * years))
                 .with_payment_frequency(time::enums::Frequency::Semiannual)
                 .with_notional(1e6)
                 .with_identifier("CALLABLE")
                 .with_currency(Currency::USD)
                 .with_coupons({FixedRateCoupon<Dual>(
                     rates::interestrate::InterestRate<Dual>{
                         Dual::constant(0.045), {DayCounter::Actual365, Compounding::Simple, time::enums::Frequency::Semiannual}},
                     1.0, p, p, p)})
                 .with_notional_percentages({1.0})
                 .with_call_schedule(std::move(calls))
                 .build();
    return SteppedCouponBondTrade{.bond = std::move(b).value(), .pricing_anchor = anchor, .notional = 1.0,
                                  .trade_date = kRef, .settlement_date = std::nullopt,
                                  .side = core::trade::Side::LongReceive, .spread_day_counter = std::nullopt};
}

// Reads the process's high-water mark of resident memory from Linux's /proc. The mark never falls
// during the process, so it also includes whatever earlier benchmarks in the same run needed.
double peak_rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The value follows the six characters of "VmHWM:" and is in kB; stod skips the leading blanks
    // and stops at the unit. A line with 524288 kB gives 512.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    // Reached when the file can't be opened, as on systems without /proc, or has no such line. The
    // negative figure marks the memory as unknown.
    return -1.0;
}

// Makes a new policy on each call, because an engine takes ownership of the one it is given. It
// discounts on SOFR in USD, matching the one curve the market supplies and the bonds' currency.
std::unique_ptr<core::collateral::DiscountPolicy> policy() {
    return std::make_unique<core::collateral::SingleCurveCSADiscountPolicy>(MarketIndex::SOFR, Currency::USD);
}

namespace tb = pricers::fixedincome::treebasedbondpricer;
namespace bf = pricers::fixedincome::backwardfourierevolutionbondpricer;

// The engine's plain value of the bond at a spread, as the frame calls it: prepared once, then `reps` values.
template <class Engine>
double plain_value(const Engine& engine, const Market& m, const SteppedCouponBondTrade& t, double spread,
                   int reps = 1, double* seconds = nullptr) {
    // Preparation stays outside the clock below, so `seconds` covers the valuation alone. The
    // benchmark library's own time for a loop calling this function does include it.
    auto prepared = engine.prepare(t, MarketIndex::SOFR, m);
    // A failed preparation returns NaN before `seconds` is written, so the caller's variable keeps
    // its earlier value.
    if (!prepared) return std::nan("");
    auto curve = m.curve.curve();
    rates::yieldtermstructure::primalcurve::PrimalCurve primal(*curve);
    auto resolved = pricers::fixedincome::bondanalytics::remaining_cashflows(t.bond.leg(), kRef);
    std::vector<pricers::fixedincome::bondanalytics::ResolvedCashflow<double>> cashflows;
    // Takes the plain number out of each Dual amount, so that the valuation below runs in double
    // throughout and can serve as the unit against which the recorded one is measured.
    for (const auto& c : *resolved) cashflows.push_back({c.amount.value(), c.payment_date});
    const pricers::fixedincome::bondanalytics::BondValuationContext<double> context{
        primal, cashflows, t.bond.leg(), t.bond.call_schedule(), t.bond.units(), kRef, DayCounter::Actual365};
    double v = 0.0;
    const auto start = std::chrono::steady_clock::now();
    // The clock covers all repetitions and is divided by their number afterwards, while the value
    // returned is that of the last one.
    for (int i = 0; i < reps; ++i) {
        auto r = engine.value(prepared->second, context, spread);
        // An error becomes NaN, which carries through the subtractions in the callers and so shows
        // up in their error counters.
        v = r ? *r : std::nan("");
    }
    if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reps;
    return v;
}

// The 4000-step lattice's value (400 steps a year), the reference of the engines' errors.
double reference_value() {
    // The static makes this slow valuation run once per process, on first use, although the
    // library may call a benchmark function several times while it settles on an iteration count.
    // Callers keep it outside their timed loops.
    static const double v = plain_value(tb::TreeBasedBondPricer(policy()), market(tree(400)),
                                        bond(BondPricingAnchor::oas(0.0)), 0.0);
    return v;
}

// A plain `value` of the engine: the aim's "price".
void BM_LatticePrice(benchmark::State& state) {
    const Market m = market(tree());
    const tb::TreeBasedBondPricer engine(policy());
    const auto t = bond(BondPricingAnchor::oas(0.0));
    double seconds = 0.0, total = 0.0, value = 0.0;
    // The library's reported time covers the whole of plain_value, preparation included. The
    // value_ms counter averages just the inner clock, and that is the figure to hold against
    // aim_ms.
    for (auto _ : state) {
        value = plain_value(engine, m, t, 0.0, 1, &seconds);
        total += seconds;
    }
    state.counters["value_ms"] = 1e3 * total / static_cast<double>(state.iterations());
    state.counters["aim_ms"] = 215;
    state.counters["error_vs_4000_lattice"] = std::abs(value - reference_value());
}
BENCHMARK(BM_LatticePrice)->Unit(benchmark::kMillisecond);

// The frame's Value request: the plain value and the recorded one.
template <class Engine>
void evaluate_value(benchmark::State& state, PricerImplementation pricer) {
    // The market, engine and trade are built before the loop, so their construction is not timed.
    // What is timed is the whole evaluate_bond call.
    const Market m = market(std::move(pricer));
    const Engine engine(policy());
    const auto t = bond(BondPricingAnchor::oas(0.0));
    for (auto _ : state) {
        auto r = evaluate_bond(engine, t, {Request::value()}, m);
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        benchmark::DoNotOptimize(r);
    }
}
void BM_LatticeEvaluateValue(benchmark::State& state) { evaluate_value<tb::TreeBasedBondPricer>(state, tree()); }
BENCHMARK(BM_LatticeEvaluateValue)->Unit(benchmark::kMillisecond);

// Times the search for the OAS that reproduces a clean price of 99. The cost is that of repeated
// valuations, hence an aim several times that of a single price. An aim of 0 means there is none,
// and the counter is then left out.
template <class Engine>
void oas_from_clean_price(benchmark::State& state, PricerImplementation pricer, double aim_ms) {
    const Market m = market(std::move(pricer));
    const Engine engine(policy());
    const auto t = bond(BondPricingAnchor::clean_price(99.0));
    double oas = 0.0;
    for (auto _ : state) {
        auto r = evaluate_bond(engine, t, {Request::oas()}, m);
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        else oas = *r->oas;
    }
    // The OAS is a decimal, so a spread of 0.0025 is shown as 25 basis points.
    state.counters["oas_bp"] = 1e4 * oas;
    if (aim_ms > 0) state.counters["aim_ms"] = aim_ms;
}
void BM_LatticeOasFromCleanPrice(benchmark::State& state) {
    oas_from_clean_price<tb::TreeBasedBondPricer>(state, tree(), 1510);
}
BENCHMARK(BM_LatticeOasFromCleanPrice)->Unit(benchmark::kMillisecond);

// Value with Sensitivities against a plain value: the recorded valuation with its sweep, in prices.
template <class Engine>
void value_with_sensitivities(benchmark::State& state, PricerImplementation pricer) {
    const Market m = market(std::move(pricer));
    const Engine engine(policy());
    const auto t = bond(BondPricingAnchor::oas(0.0));
    // Fastest of several runs on both sides: the ratio of the work, not of the machine's other load.
    double price_time = 1e9;
    // The unit price comes from five runs ahead of the main loop, keeping the smallest time. The
    // start value of 1e9 seconds just has to exceed any real run.
    for (int i = 0; i < 5; ++i) {
        double seconds = 0.0;
        plain_value(engine, m, t, 0.0, 1, &seconds);
        price_time = std::min(price_time, seconds);
    }
    double fastest = 1e9;
    for (auto _ : state) {
        // A separate clock is needed because the library reports an average, while the ratio below
        // wants the fastest run.
        const auto start = std::chrono::steady_clock::now();
        auto r = evaluate_bond(engine, t, {Request::value(), Request::sensitivities()}, m);
        fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        benchmark::DoNotOptimize(r);
    }
    // Read after the loop, this is the length of the current thread's tape as the last run left
    // it, a measure of how much was recorded.
    state.counters["tape_nodes"] = static_cast<double>(ad::tape::thread_tape().len());
    state.counters["value_ms"] = 1e3 * price_time;
    state.counters["with_sensitivities_ms"] = 1e3 * fastest;
    // With 200 ms for a price and 700 ms for the fastest recorded run, this gives 3.5, within the
    // aim of 4. The numerator covers the whole evaluate_bond call, the denominator only the
    // engine's value step.
    state.counters["prices"] = fastest / price_time;
    state.counters["aim_prices"] = 4;
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
void BM_LatticeValueWithSensitivities(benchmark::State& state) {
    value_with_sensitivities<tb::TreeBasedBondPricer>(state, tree());
}
BENCHMARK(BM_LatticeValueWithSensitivities)->Unit(benchmark::kMillisecond);

// Fourier plain values on (steps a year, points, standard deviations), with the error against the
// 4000-step lattice beside the 1000-step lattice's.
void BM_FourierPrice(benchmark::State& state) {
    // The three arguments arrive as integers in the order steps a year, points, deviations, so
    // {200, 1024, 8} means 2000 steps over the ten years.
    const Market m = market(fourier(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)),
                                    static_cast<double>(state.range(2))));
    const bf::BackwardFourierEvolutionBondPricer engine(policy());
    const auto t = bond(BondPricingAnchor::oas(0.0));
    const double reference = reference_value();
    // The 1000-step lattice doesn't depend on the benchmark's arguments, so one static value
    // serves every grid. Its error shows whether a Fourier grid is closer to the reference than
    // the lattice in normal use.
    static const double lattice = plain_value(tb::TreeBasedBondPricer(policy()), market(tree()), t, 0.0);
    double seconds = 0.0, total = 0.0, value = 0.0;
    for (auto _ : state) {
        value = plain_value(engine, m, t, 0.0, 1, &seconds);
        total += seconds;
    }
    state.counters["value_ms"] = 1e3 * total / static_cast<double>(state.iterations());
    state.counters["error_vs_4000_lattice"] = std::abs(value - reference);
    state.counters["lattice_1000_error"] = std::abs(lattice - reference);
}
BENCHMARK(BM_FourierPrice)
    ->Args({100, 1024, 10})
    ->Args({100, 2048, 10})
    ->Args({200, 1024, 8})
    ->Args({200, 2048, 10})
    ->Unit(benchmark::kMillisecond);

// This and the next two Fourier benchmarks use the 200, 1024, 8 grid, one of those in
// BM_FourierPrice, where its error can be read.
void BM_FourierEvaluateValue(benchmark::State& state) {
    evaluate_value<bf::BackwardFourierEvolutionBondPricer>(state, fourier(200, 1024, 8.0));
}
BENCHMARK(BM_FourierEvaluateValue)->Unit(benchmark::kMillisecond);
void BM_FourierOasFromCleanPrice(benchmark::State& state) {
    oas_from_clean_price<bf::BackwardFourierEvolutionBondPricer>(state, fourier(200, 1024, 8.0), 0);
}
BENCHMARK(BM_FourierOasFromCleanPrice)->Unit(benchmark::kMillisecond);
void BM_FourierValueWithSensitivities(benchmark::State& state) {
    value_with_sensitivities<bf::BackwardFourierEvolutionBondPricer>(state, fourier(200, 1024, 8.0));
}
BENCHMARK(BM_FourierValueWithSensitivities)->Unit(benchmark::kMillisecond);

// A 10-year semiannual floater of 1,000,000 on SOFR capped at 4.5%, with the calls of the fixed bond above or
// none: without calls the model values only the caps (the aim: within 2 times the same bond with calls, whose
// every coupon the model fixes). Value through the frame on default grids (48 steps a year, 1024 points), and
// Value with Sensitivities.
SteppedCouponBondTrade capped_floater(bool callable) {
    using instruments::cashflows::optionembeddedcoupon::OptionEmbeddedCoupon;
    using instruments::cashflows::payoffops::PayoffOps;
    const Date p;
    std::vector<instruments::fixedincome::callschedule::CallScheduleEntry> calls;
    if (callable)
        for (int m = 36; m < 120; m += 6) calls.push_back({kRef.add_months(m), std::nullopt, 100.0});
    // The coupon pays the smaller of the index and 4.5%: a fixing of 5% pays 4.5%, one of 4% pays
    // 4%. An empty call list leaves the cap as the bond's one option.
    auto b = instruments::fixedincome::makesteppedcouponbond::MakeSteppedCouponBond()
                 .with_start_date(kRef)
                 .with_maturity_date(kRef.add_months(120))
                 .with_payment_frequency(time::enums::Frequency::Semiannual)
                 .with_notional(1e6)
                 .with_identifier("CAPPED")
                 .with_currency(Currency::USD)
                 .with_coupons({OptionEmbeddedCoupon<Dual>(PayoffOps::min(PayoffOps::index(), PayoffOps::constant(0.045)),
                                                           MarketIndex::SOFR, 1.0, Dual::constant(0.0), p, p, p)})
                 .with_notional_percentages({1.0})
                 .with_call_schedule(std::move(calls))
                 .build();
    // The bond without calls is anchored on a z-spread instead of an OAS. Both are zero, so in
    // either case the curve is used without a shift.
    const auto anchor = callable ? BondPricingAnchor::oas(0.0) : BondPricingAnchor::z_spread(0.0);
    return SteppedCouponBondTrade{.bond = std::move(b).value(), .pricing_anchor = anchor, .notional = 1.0,
                                  .trade_date = kRef, .settlement_date = std::nullopt,
                                  .side = core::trade::Side::LongReceive, .spread_day_counter = std::nullopt};
}

// The first argument switches the calls on, the second adds sensitivities to the request. Both are
// read before the loop, so a timed run does nothing but evaluate.
template <class Engine>
void capped_floater_value(benchmark::State& state, PricerImplementation pricer) {
    const Market m = market(std::move(pricer));
    const Engine engine(policy());
    const auto t = capped_floater(state.range(0) != 0);
    std::vector<Request> requests{Request::value()};
    if (state.range(1) != 0) requests.push_back(Request::sensitivities());
    double price = 0.0;
    for (auto _ : state) {
        auto r = evaluate_bond(engine, t, requests, m);
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        else price = *r->price;
    }
    // The price is that of the last successful run, or 0 if none succeeded.
    state.counters["price"] = price;
}
// Args: (calls, sensitivities).
void BM_LatticeCappedFloater(benchmark::State& state) {
    capped_floater_value<tb::TreeBasedBondPricer>(state, {PricerImplementation::TreeBased{}});
}
// For the aim, compare the time of {0, 0} with that of {1, 0}; the last two pairs repeat the
// comparison with sensitivities.
BENCHMARK(BM_LatticeCappedFloater)->Args({1, 0})->Args({0, 0})->Args({1, 1})->Args({0, 1})->Unit(benchmark::kMillisecond);
void BM_FourierCappedFloater(benchmark::State& state) {
    capped_floater_value<bf::BackwardFourierEvolutionBondPricer>(state, {PricerImplementation::BackwardFourierEvolution{}});
}
BENCHMARK(BM_FourierCappedFloater)->Args({1, 0})->Args({0, 0})->Unit(benchmark::kMillisecond);

// A 30-year bond on default grids (48 steps a year, 1024 points), value with sensitivities.
template <class Engine>
void thirty_year(benchmark::State& state, PricerImplementation pricer) {
    // The calls and the time grid both grow with maturity: 48 steps a year over 30 years is 1440
    // steps, all of which the recorded valuation has to cover.
    Market m = market(std::move(pricer));
    const Engine engine(policy());
    const auto t = bond(BondPricingAnchor::oas(0.0), 30);
    for (auto _ : state) {
        auto r = evaluate_bond(engine, t, {Request::value(), Request::sensitivities()}, m);
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.counters["tape_nodes"] = static_cast<double>(ad::tape::thread_tape().len());
    // Taken after the valuation, so the mark includes the peak of the recording and its sweep,
    // even if that memory has been released since.
    state.counters["peak_rss_mb"] = peak_rss_mb();
    state.counters["aim_mb"] = 1024;
}
void BM_ThirtyYearLatticeSensitivities(benchmark::State& state) {
    thirty_year<pricers::fixedincome::treebasedbondpricer::TreeBasedBondPricer>(
        state, {PricerImplementation::TreeBased{}});
}
// The count is fixed at one because memory is what matters here. Otherwise the library would
// choose the number of runs itself, and the peak could include more than a single valuation.
BENCHMARK(BM_ThirtyYearLatticeSensitivities)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_ThirtyYearFourierSensitivities(benchmark::State& state) {
    thirty_year<pricers::fixedincome::backwardfourierevolutionbondpricer::BackwardFourierEvolutionBondPricer>(
        state, {PricerImplementation::BackwardFourierEvolution{}});
}
BENCHMARK(BM_ThirtyYearFourierSensitivities)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
