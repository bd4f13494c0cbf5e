// Two curves from about 50 quotes: 25 ESTR overnight-index swaps, then EURIBOR 6M from a deposit and 24
// swaps discounted on ESTR. Times building both curves (aim 5.2 ms), the PV of a 10Y EURIBOR 6M swap by the
// discounted-cashflow pricer on the curves under an ESTR collateral policy (aim 16 us per call), and all quote
// sensitivities of that PV: build, then the pricer's [Value, Sensitivities] (pillars on the tape, recorded PV,
// one sweep, summed per label), against build + PV (aim: ratio at most 4).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ad/tape.hpp"
#include "bench_market.hpp"
#include "core/collateral.hpp"
#include "instruments/cashflows/makeleg.hpp"
#include "instruments/fixedincome/fixedratedeposit.hpp"
#include "instruments/rates/makeovernightindexswap.hpp"
#include "instruments/rates/makeswap.hpp"
#include "pricers/cashflows/discountedcashflowpricer.hpp"
#include "quotes/calibrationinstrumenttype.hpp"
#include "rates/bootstrapping/multicurvebootstrapper.hpp"

namespace {

using namespace marivel;
using ad::dual::Dual;
using core::elements::curveelement::ADCurveElement;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using quotes::calibrationinstrument::CalibrationInstrument;
using quotes::quote::CalibrationInstrumentType;
using rates::bootstrapping::bootstrapdiscountpolicy::BootstrapDiscountPolicy;
using rates::bootstrapping::curveconfiguration::CurveConfiguration;
using rates::bootstrapping::multicurvebootstrapper::CurveElementMap;
using rates::bootstrapping::multicurvebootstrapper::MultiCurveBootstrapper;
using rates::bootstrapping::newtonbootstrap::SnapshotMap;
using time::date::Date;
using time::daycounter::DayCounter;
using time::period::Period;
using Kind = CalibrationInstrumentType::Kind;
using TU = time::enums::TimeUnit;

// Builds an ESTR and a EURIBOR 6M curve from synthetic quotes, then prices a swap on them with and
// without sensitivities. The configurations, bootstrapper and trade live in one shared fixture;
// build_both() turns it into curves, CurvesProvider hands these to the pricer, and evaluate() runs
// the requests. Each benchmark times its work twice: in the library's loop, and again as a best of
// several runs that feeds the counters and the printed aims.
const Date kRef = Date::ymd(2025, 1, 2);
// Two business days after kRef, Thursday to Monday. The deposit and the EURIBOR swaps start here,
// while the overnight swaps are built from kRef.
const Date kSpot = Date::ymd(2025, 1, 6);
const MarketIndex kEstr(MarketIndex::ESTR);
const MarketIndex kEur6m(MarketIndex::EURIBOR6m);

// Wraps a built instrument with its quote. The index follows from the kind: OIS belongs to ESTR,
// any other kind to EURIBOR 6M, so an instrument for a third curve needs a change here. The kind
// is read before t is moved from, and the same value serves as quote mid and calibration value.
CalibrationInstrument instrument(std::string id, CalibrationInstrumentType t, double value, Date pillar) {
    CalibrationInstrument ci;
    ci.quote.details.identifier = std::move(id);
    ci.quote.details.market_index = t.kind() == Kind::OIS ? kEstr : kEur6m;
    ci.quote.levels.mid = value;
    ci.instrument = std::make_shared<const CalibrationInstrumentType>(std::move(t));
    ci.value = value;
    ci.pillar_date = pillar;
    return ci;
}

// Makes 25 swaps: seven of 1 to 9 months, five from 12 to 24 months in steps of three, and
// thirteen from 3 to 30 years. The tenors are listed in ascending order, and the quoted rate rises
// with the position in the list.
CurveConfiguration estr_config() {
    std::vector<Period> tenors;
    for (int m : {1, 2, 3, 4, 5, 6, 9}) tenors.emplace_back(m, TU::Months);
    for (int m : {12, 15, 18, 21, 24}) tenors.emplace_back(m, TU::Months);
    for (int y : {3, 4, 5, 6, 7, 8, 9, 10, 12, 15, 20, 25, 30}) tenors.emplace_back(y, TU::Years);
    CurveConfiguration c;
    c.market_index = kEstr;
    c.day_counter = DayCounter::Actual365;
    c.reference_date = kRef;
    c.calibration_instruments.emplace();
    for (std::size_t i = 0; i < tenors.size(); ++i) {
        // 2bp more per instrument, from 2.50% for the first to 2.98% for the twenty-fifth.
        const double rate = 0.025 + 0.0002 * static_cast<double>(i);
        auto swap = instruments::rates::makeovernightindexswap::MakeOvernightIndexSwap(kEstr, kRef, tenors[i], rate).build();
        // The pillar date is taken from the swap's own dates, and must be read here because the
        // swap is moved into its calibration instrument below.
        auto dates = instruments::rates::overnightindexswap::swap_dates(*swap);
        c.calibration_instruments->push_back(instrument("OIS_EUR_ESTR_" + tenors[i].to_string(),
                                                        CalibrationInstrumentType::make<Kind::OIS>(std::move(*swap)),
                                                        rate, dates->pillar_date));
    }
    return c;
}

// Makes 25 instruments as well: one six-month deposit for the short end, then 24 swaps from 1 to
// 40 years. Like the overnight swaps, they carry plain double amounts, unlike the Dual swap that
// is priced later.
CurveConfiguration eur_config() {
    using namespace instruments::cashflows;
    CurveConfiguration c;
    c.market_index = kEur6m;
    c.day_counter = DayCounter::Actual365;
    c.reference_date = kRef;
    c.calibration_instruments.emplace();
    const Date end = kSpot.add_period(Period(6, TU::Months));
    const rates::interestrate::RateDefinition def{DayCounter::Actual360, rates::compounding::Compounding::Simple,
                                                  time::enums::Frequency::Once};
    auto leg = makeleg::MakeLeg<double>(core::instrument::AssetClass::FixedIncome)
                   .with_start_date(kSpot)
                   .with_end_date(end)
                   .with_rate_type(makeleg::RateType::Fixed)
                   .with_structure(makeleg::PaymentStructure::Bullet)
                   .with_payment_frequency(time::enums::Frequency::Once)
                   .with_notional(1.0)
                   .with_rate(rates::interestrate::InterestRate<double>{0.03, def})
                   .with_side(core::trade::Side::LongReceive)
                   .with_currency(Currency::EUR)
                   .build();
    // The deposit's end date is passed on as its pillar date below, so the first pillar falls
    // where its single payment period ends.
    instruments::fixedincome::fixedratedeposit::FixedRateDeposit<double> dep{*leg, "dep", kEur6m, 100.0, kSpot, end,
                                                                             Currency::EUR};
    c.calibration_instruments->push_back(instrument(
        "FixedRateDeposit_EUR_EURIBOR6M_6M", CalibrationInstrumentType::make<Kind::FixedRateDeposit>(std::move(dep)),
        0.03, end));
    std::vector<Period> tenors = {Period(1, TU::Years), Period(18, TU::Months)};
    for (int y = 2; y <= 20; ++y) tenors.emplace_back(y, TU::Years);
    for (int y : {25, 30, 40}) tenors.emplace_back(y, TU::Years);
    for (std::size_t i = 0; i < tenors.size(); ++i) {
        // 1bp more per swap, from 2.80% at one year to 3.03% at forty.
        const double rate = 0.028 + 0.0001 * static_cast<double>(i);
        auto swap = instruments::rates::makeswap::MakeSwap<double>()
                        .with_notional(1.0)
                        .with_start_date(kSpot)
                        .with_maturity_date(kSpot.add_period(tenors[i]))
                        .with_fixed_rate(rate)
                        .with_currency(Currency::EUR)
                        .with_market_index(kEur6m)
                        .with_identifier("swap")
                        .build();
        // The later of the two legs' ends, so the pillar is not before either leg's end date. It
        // is computed before the swap is moved from.
        const Date pillar = std::max(swap->legs[0].end_date, swap->legs[1].end_date);
        c.calibration_instruments->push_back(instrument("Swap_EUR_EURIBOR6M_" + tenors[i].to_string(),
                                                        CalibrationInstrumentType::make<Kind::Swap>(std::move(*swap)),
                                                        rate, pillar));
    }
    return c;
}

// Inputs shared by the benchmarks, which only read them. The trade is initialized from swap, so
// swap must stay declared before it.
struct Fixture {
    CurveConfiguration estr = estr_config();
    CurveConfiguration eur = eur_config();
    MultiCurveBootstrapper bootstrapper =
        MultiCurveBootstrapper::new_({}, BootstrapDiscountPolicy::new_(kEstr, Currency::EUR));
    instruments::rates::swap::Swap<Dual> swap = *instruments::rates::makeswap::MakeSwap<Dual>()
                                                       .with_notional(1e6)
                                                       .with_start_date(kSpot)
                                                       .with_maturity_date(kSpot.add_period(Period(10, TU::Years)))
                                                       .with_fixed_rate(0.029)
                                                       .with_currency(Currency::EUR)
                                                       .with_market_index(kEur6m)
                                                       .with_identifier("SWP10Y")
                                                       .build();
    // Built once: the measures time the pricer, not copies of the trade.
    instruments::rates::swap::SwapTrade<Dual> trade{swap, 1.0, kRef, core::trade::Side::LongReceive};
};

// Built at the first call, so making the instruments is not part of a timed loop.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Bootstraps ESTR first and EURIBOR 6M second. The order matters: the second curve is discounted
// on the first, so the ESTR element and snapshot must already be in the maps when construct_curve
// runs again. Both maps start empty on each call, so nothing carries over from one build to the
// next.
CurveElementMap build_both(const Fixture& f) {
    CurveElementMap curves;
    SnapshotMap snapshots;
    const std::vector<MarketIndex> order = {kEstr, kEur6m};
    for (const CurveConfiguration* c : {&f.estr, &f.eur}) {
        auto r = f.bootstrapper.construct_curve(*c, curves, snapshots, &order);
        if (!r) std::abort();
        // The names refer into r, so the moves below empty it; each result is used once and then
        // dropped.
        auto& [index, element, snapshot] = *r;
        snapshots.insert_or_assign(index, std::move(snapshot));
        curves.emplace(index, std::move(element));
    }
    return curves;
}

// The built curves as a provider's answer: every request gets both (copies share the curves).
struct CurvesProvider {
    // Holds its own map of curve elements, filled from the given one. Both indices must be
    // present, as at() throws on a missing key.
    bench::FixedProvider provider{kRef};
    explicit CurvesProvider(const CurveElementMap& curves) {
        provider.data.base_currency = Currency::EUR;
        for (const MarketIndex& i : {kEstr, kEur6m})
            provider.data.elements.discount_curves.insert_or_assign(i, curves.at(i));
    }
};

// Made once and shared by all evaluations, so the cost of setting it up stays out of the per-call
// times after the first. The lambda lets the policy be set on a mutable pricer before it becomes
// const.
const pricers::cashflows::discountedcashflowpricer::DiscountedCashflowPricer& pricer() {
    static const auto p = [] {
        pricers::cashflows::discountedcashflowpricer::DiscountedCashflowPricer out;
        out.set_discount_policy(std::make_unique<core::collateral::SingleCurveCSADiscountPolicy>(kEstr, Currency::EUR));
        return out;
    }();
    return p;
}

// Aborts on failure, so a time is never reported for an evaluation that did not succeed.
core::evaluationresults::EvaluationResults evaluate(const Fixture& f, const CurvesProvider& curves,
                                                    const std::vector<core::request::Request>& requests) {
    auto r = pricer().evaluate(f.trade, requests, curves.provider);
    if (!r) std::abort();
    return std::move(r).value();
}

// The price can be dereferenced because Value is among the requests.
double pv_of(const CurvesProvider& provider, const Fixture& f) {
    return *evaluate(f, provider, {core::request::Request::value()}).price;
}

using bench::best_seconds;

void BM_BuildBothCurves(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(build_both(f));
    // Best of five further builds by wall clock, apart from the loop above; seconds times 1e3
    // gives milliseconds.
    const double ms = 1e3 * best_seconds([&] { benchmark::DoNotOptimize(build_both(f)); }, 5);
    state.counters["ms_per_build"] = ms;
    state.counters["aim_ms"] = 5.2;
    bench::print_aim("both curves built", ms, 5.2, "ms");
}

void BM_SwapPv(benchmark::State& state) {
    Fixture& f = fixture();
    // The curves are built once before the loop, so only the pricer's work is measured.
    const CurvesProvider provider(build_both(f));
    for (auto _ : state) benchmark::DoNotOptimize(pv_of(provider, f));
    const double us = 1e6 * best_seconds([&] { benchmark::DoNotOptimize(pv_of(provider, f)); }, 1000);
    state.counters["us_per_pv"] = us;
    state.counters["aim_us"] = 16;
    bench::print_aim("10Y swap PV by the discounted-cashflow pricer", us, 16, "us");
}

// Rebuilds the curves on each call, so the time covers the bootstrap as well as the evaluation.
// Returning the number of instrument keys gives the caller a result to keep and a label count to
// report.
std::size_t all_sensitivities(const Fixture& f) {
    const CurvesProvider provider(build_both(f));
    auto r = evaluate(f, provider, {core::request::Request::value(), core::request::Request::sensitivities()});
    return r.sensitivities->instrument_keys.size();
}

// The denominator of the ratio: the same build, followed by the value request alone. Both sides
// include the build, so the ratio compares whole workflows, not the pricer's two calls.
double build_and_pv(const Fixture& f) {
    const CurvesProvider provider(build_both(f));
    return pv_of(provider, f);
}

void BM_AllQuoteSensitivities(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t labels = 0;
    for (auto _ : state) labels = all_sensitivities(f);
    const double build_pv = best_seconds([&] { benchmark::DoNotOptimize(build_and_pv(f)); }, 10);
    const double sens = best_seconds([&] { benchmark::DoNotOptimize(all_sensitivities(f)); }, 10);
    state.counters["labels"] = static_cast<double>(labels);
    state.counters["ms_all_sensitivities"] = sens * 1e3;
    // The aim in milliseconds moves with the machine: if build plus PV takes 6 ms, the aim is 24
    // ms, and sensitivities in 15 ms give a ratio of 2.5.
    state.counters["aim_ms"] = 4.0 * build_pv * 1e3;
    state.counters["ratio_to_build_plus_pv"] = sens / build_pv;
    state.counters["aim_ratio"] = 4.0;
    bench::print_aim("build + [Value, Sensitivities] over build + PV", sens / build_pv, 4.0, "x");
    bench::print_load();
}

}  // namespace

// With a fixed iteration count the library does not call the function repeatedly to find one, so
// the best-of timings and the printed lines are not repeated for each trial.
BENCHMARK(BM_BuildBothCurves)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwapPv)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllQuoteSensitivities)->Unit(benchmark::kMillisecond)->Iterations(5);
