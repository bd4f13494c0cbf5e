// Rates pricers on small flat markets: a 5Y-into-10Y Hull-White swaption with a fixed sigma (aim 128 us per
// value on one thread), the same swaption on two curves, the same swaption on a model calibrated to ten swaptions
// at each valuation, with the sensitivities to every curve pillar and volatility quote, a 30Y SOFR overnight-index
// swap that started a month ago, its past days read from stored fixings, valued with all its curve sensitivities,
// and a 10Y quarterly cap on a smile quoted at strikes and on one quoted at offsets from the forward (each
// caplet's offset K - F moves with its forward).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_market.hpp"
#include "core/marketdatahandling/marketview.hpp"
#include "core/pricingcontext.hpp"
#include "instruments/rates/makeeuropeanswaption.hpp"
#include "instruments/rates/makeovernightindexswap.hpp"
#include "pricers/cashflows/discountedcashflowpricer.hpp"
#include "pricers/rates/closedformblackcappricer.hpp"
#include "volatility/interpolatedvolatilitysurface.hpp"
#include "pricers/rates/closedformhullwhiteswaptionpricer.hpp"
#include "quotes/quotestore.hpp"
#include "utils/serialization/serialization.hpp"

namespace {

using namespace marivel;
using ad::dual::Dual;
using core::request::Request;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using time::date::Date;
using TU = time::enums::TimeUnit;

// Every market, trade and date in these benchmarks hangs off this one date. Some dates are written
// out to match it rather than computed: the swaption's expiry, 2 January 2030, is five years later
// and its maturity ten years after that, so moving kRef alone changes the 5Y-into-10Y shape.
const Date kRef = Date::ymd(2025, 1, 2);

using bench::curve;
using Provider = bench::FixedProvider;
using SwaptionPricer = pricers::rates::closedformhullwhiteswaptionpricer::ClosedFormHullWhiteSwaptionPricer;

// A 5Y-into-10Y payer on `index` struck at 3.7% on 1e6.
instruments::rates::europeanswaption::EuropeanSwaptionTrade<Dual> payer_5y10y(MarketIndex index, Currency currency) {
    // The instrument is built on a notional of 1.0; the 1e6 comes from the trade that wraps it
    // below, so the size is applied once.
    auto swaption = instruments::rates::makeeuropeanswaption::MakeSwaption<Dual>()
                        .with_identifier("SWPN")
                        .with_notional(1.0)
                        .with_strike(0.037)
                        .with_expiry_date(Date::ymd(2030, 1, 2))
                        .with_maturity_date(Date::ymd(2040, 1, 2))
                        .with_market_index(index)
                        .with_currency(currency)
                        .with_swaption_type(instruments::rates::europeanswaption::SwaptionType::Payer)
                        .build();
    // A failed build ends the process, in every build type, so that no timing is reported for a
    // trade that was never made.
    if (!swaption) std::abort();
    return {std::move(*swaption), 1e6, kRef, core::trade::Side::LongReceive};
}

// Runs the benchmark loop on the swaption's value, then returns the best of 500 values, in microseconds.
double swaption_value_us(benchmark::State& state, const SwaptionPricer& pricer,
                         const instruments::rates::europeanswaption::EuropeanSwaptionTrade<Dual>& trade,
                         const Provider& provider) {
    // One timed unit is a full evaluate call, including building its request list and checking the
    // result. Only Value is requested, so the price is the one field read.
    auto value = [&] {
        auto r = pricer.evaluate(trade, {Request::value()}, provider);
        if (!r) std::abort();
        return *r->price;
    };
    // The loop gives the library's own mean time. The best-of-500 pass on the next line runs after
    // the loop has ended, so it adds nothing to that mean. DoNotOptimize keeps the compiler from
    // dropping a price nobody uses.
    for (auto _ : state) benchmark::DoNotOptimize(value());
    const double us = 1e6 * bench::best_seconds([&] { benchmark::DoNotOptimize(value()); }, 500);
    state.counters["us_per_value"] = us;
    return us;
}

// One flat 3.5% SOFR curve serves the whole valuation, and the model's sigma is given as 0.01, so
// nothing is calibrated inside the timed call. This is the one benchmark here that is measured
// against an aim.
void BM_HullWhiteSwaption5Yx10Y(benchmark::State& state) {
    Provider provider(kRef);
    provider.data.base_currency = Currency::USD;
    provider.data.elements.discount_curves.insert_or_assign(MarketIndex::SOFR, curve(MarketIndex::SOFR, 0.035, kRef));
    const auto trade = payer_5y10y(MarketIndex::SOFR, Currency::USD);
    const SwaptionPricer pricer(
        models::modelconfiguration::GaussianSource{models::modelconfiguration::GaussianRateModelParameters{0.01}},
        0.05);
    const double us = swaption_value_us(state, pricer, trade, provider);
    // The aim is written twice, here for the counters and in the printed line below; change both
    // together.
    state.counters["aim_us"] = 128;
    bench::print_aim("5Y-into-10Y Hull-White swaption, fixed sigma, value", us, 128, "us");
    bench::print_load();
}

// The same payer on EURIBOR 6M discounted on ESTR (30 basis points below): the floating leg's quarterly coupons
// enter the exercise value, valued over the states where it is exercised.
void BM_HullWhiteSwaption5Yx10YTwoCurves(benchmark::State& state) {
    Provider provider(kRef);
    provider.data.base_currency = Currency::EUR;
    // The trade's own index gets the 3.5% curve, and ESTR gets 3.2% below. With equal rates the
    // two-curve case would come close to the single-curve one.
    provider.data.elements.discount_curves.insert_or_assign(MarketIndex::EURIBOR6m,
                                                            curve(MarketIndex::EURIBOR6m, 0.035, kRef));
    provider.data.elements.discount_curves.insert_or_assign(MarketIndex::ESTR, curve(MarketIndex::ESTR, 0.032, kRef));
    const auto trade = payer_5y10y(MarketIndex::EURIBOR6m, Currency::EUR);
    // Not const, unlike the pricer in the single-curve benchmark, because the discount policy is
    // set after construction.
    SwaptionPricer pricer(
        models::modelconfiguration::GaussianSource{models::modelconfiguration::GaussianRateModelParameters{0.01}},
        0.05);
    // The trade names only EURIBOR6m, so this policy is what brings the ESTR curve in for
    // discounting. The pricer takes ownership of it, and it has to be set before the first
    // evaluation.
    pricer.set_discount_policy(
        std::make_unique<core::collateral::SingleCurveCSADiscountPolicy>(MarketIndex::ESTR, Currency::EUR));
    const double us = swaption_value_us(state, pricer, trade, provider);
    std::printf("%-52s %10.3f us (no aim)\n", "5Y-into-10Y swaption on two curves, value", us);
}

// A 5Y-into-10Y payer on a Hull-White model calibrated, at every valuation, to ten Normal swaptions (1Y to 10Y
// into 10Y) of a cube built from their quotes; Value and Sensitivities on a fresh evaluation each time.
void BM_HullWhiteCalibratedSwaptionSensitivities(benchmark::State& state) {
    quotes::quotestore::QuoteStore quotes(kRef);
    std::vector<std::string> ids;
    // Each pass makes one quote whose id also supplies its details, so the two cannot disagree.
    // For e = 1 the id is swaption_USD_SOFR_1Y_10Y_ATM_Normal with a mid of 0.0094; the mids fall
    // by one basis point a year to 0.0085 at e = 10.
    for (int e = 1; e <= 10; ++e) {
        const std::string id = "swaption_USD_SOFR_" + std::to_string(e) + "Y_10Y_ATM_Normal";
        quotes::quote::Quote q;
        q.details = *quotes::quote::QuoteDetails::parse(id, '_');
        q.levels.mid = 0.0095 - 0.0001 * e;
        quotes.add_quote(q);
        ids.push_back(id);
    }
    volatility::volatilitycubeconfiguration::VolatilityCubeConfiguration cube;
    cube.market_index = MarketIndex::SOFR;
    // The cube finds its quotes by these ids, so they must be the same strings that were parsed
    // into the store above.
    cube.quotes = ids;
    cube.volatility_type = volatility::volatilityindexing::VolatilityType::Normal;
    cube.extrapolation_policy = math::interpolation::extrapolation::ExtrapolationPolicy::Flat;
    core::marketdatahandling::constructedelementstore::ConstructedElementStore supplied;
    // The curve is handed over ready-made, while the cube is left for the context to build from
    // the quotes.
    supplied.discount_curves.insert_or_assign(MarketIndex::SOFR, curve(MarketIndex::SOFR, 0.035, kRef));
    auto context = core::pricingcontext::PricingContext::new_()
                       .with_quote_store(quotes)
                       .with_volatility_cube_configurations({cube})
                       .with_constructed_elements(std::move(supplied));
    // The cube is built in this step, outside the timed code; what each timed call repeats is the
    // calibration to it.
    if (!context.initialize()) std::abort();
    const auto view = core::marketdatahandling::marketview::MarketView::base(context);
    // The source asks for the cube of SOFR, which must match the index set on the cube
    // configuration above and the index of the trade.
    auto model = utils::serialization::from_json<models::modelconfiguration::ModelConfiguration>(
        nlohmann::json::parse(R"({"HullWhite": {"alpha": 0.03, "parameter_source": {"Calibrated": {"source":
                                   {"Cube": {"market_index": "SOFR"}}}}}})"));
    if (!model) std::abort();
    const auto trade = payer_5y10y(MarketIndex::SOFR, Currency::USD);
    // Only the parameter source is taken from the parsed model. The 0.03 repeats the JSON's alpha
    // by hand, so a change to one needs the same change to the other.
    const SwaptionPricer pricer(model->hull_white()->parameter_source, 0.03);
    // Written by the lambda on each call, so after the loops it holds the number of sensitivity
    // labels from the last valuation.
    std::size_t labels = 0;
    auto run = [&] {
        auto r = pricer.evaluate(trade, {Request::value(), Request::sensitivities()}, view);
        if (!r) std::abort();
        labels = r->sensitivities->instrument_keys.size();
        return *r->price;
    };
    for (auto _ : state) benchmark::DoNotOptimize(run());
    const double us = 1e6 * bench::best_seconds([&] { benchmark::DoNotOptimize(run()); }, 200);
    state.counters["us_per_value_and_sensitivities"] = us;
    state.counters["labels"] = static_cast<double>(labels);
    std::printf("%-52s %10.3f us (no aim), %zu labels\n", "5Yx10Y swaption, calibrated to 10, Value + Sens.", us,
                labels);
}

void BM_Sofr30YAnchoredValueAndSensitivities(benchmark::State& state) {
    // One month before kRef, so the first accrual period is already running at valuation and needs
    // fixings for its elapsed days.
    const Date start = Date::ymd(2024, 12, 2);
    Provider provider(kRef);
    provider.data.base_currency = Currency::USD;
    // This curve is dated 1 November 2024, not kRef as in the other benchmarks, so it begins
    // before the swap's start date.
    provider.data.elements.discount_curves.insert_or_assign(MarketIndex::SOFR,
                                                            curve(MarketIndex::SOFR, 0.043, Date::ymd(2024, 11, 1)));
    auto ois = instruments::rates::makeovernightindexswap::MakeOvernightIndexSwap(MarketIndex::SOFR, start,
                                                                                  time::period::Period(30, TU::Years),
                                                                                  0.04)
                   .build();
    if (!ois) std::abort();
    // The legs are converted to Dual because the swap being priced is a Swap of Dual, the number
    // type that carries the sensitivities.
    auto swap = instruments::rates::swap::Swap<Dual>::new_(
        "SOFR30Y", instruments::cashflows::leg::to_dual(ois->fixed_leg()),
        instruments::cashflows::leg::to_dual(ois->floating_leg()), MarketIndex::SOFR, Currency::USD);
    // Stores a fixing for every calendar day, weekends included, so no lookup depends on a holiday
    // calendar. The range opens a week before the swap's start and stops at 1 January, since d
    // must be below kRef: 38 fixings, with none for the valuation date itself.
    for (Date d = Date::ymd(2024, 11, 25); d < kRef; d = d.add_days(1))
        provider.data.fixings[MarketIndex::SOFR][d] = 0.0433;
    const instruments::rates::swap::SwapTrade<Dual> trade{std::move(swap), 1.0, kRef, core::trade::Side::LongReceive};
    pricers::cashflows::discountedcashflowpricer::DiscountedCashflowPricer pricer;
    pricer.set_discount_policy(
        std::make_unique<core::collateral::SingleCurveCSADiscountPolicy>(MarketIndex::SOFR, Currency::USD));
    std::size_t labels = 0;
    auto run = [&] {
        auto r = pricer.evaluate(trade, {Request::value(), Request::sensitivities()}, provider);
        if (!r) std::abort();
        labels = r->sensitivities->instrument_keys.size();
        return *r->price;
    };
    for (auto _ : state) benchmark::DoNotOptimize(run());
    // Best of 50 here, against 200 or 500 in the other benchmarks.
    const double us = 1e6 * bench::best_seconds([&] { benchmark::DoNotOptimize(run()); }, 50);
    state.counters["us_per_value_and_sensitivities"] = us;
    state.counters["labels"] = static_cast<double>(labels);
    std::printf("%-52s %10.3f us (no aim), %zu labels\n", "30Y SOFR swap, anchored fixings, Value + Sensitivities",
                us, labels);
}

// A 10Y quarterly SOFR cap struck at 4%, its 40 caplets each reading a 10-expiry by 5-key Black smile: keys at
// strikes 2% to 6%, or at offsets -2% to +2% from the forward; booked today, or a year ago (each caplet's option
// time then runs from the reference date, not from the trade date).
void cap_value(benchmark::State& state, bool offsets, bool booked_a_year_ago = false) {
    namespace ivs = volatility::interpolatedvolatilitysurface;
    Provider provider(kRef);
    provider.data.base_currency = Currency::USD;
    provider.data.elements.discount_curves.insert_or_assign(MarketIndex::SOFR, curve(MarketIndex::SOFR, 0.04, kRef));
    // Ten expiries by five keys. The volatility depends on the position k and not on the key, so
    // both kinds of smile hold the same numbers: 0.302 at 1Y and k = 0, 0.28 at 10Y and k = 4. The
    // middle key, k = 2, is the 4% strike on one smile and a zero offset on the other.
    ivs::SurfaceNodes nodes;
    for (int y = 1; y <= 10; ++y)
        for (int k = 0; k < 5; ++k)
            nodes[time::period::Period(y, TU::Years)]
                 [volatility::volatilityindexing::F64Key((offsets ? -0.02 : 0.02) + 0.01 * k)] =
                     Dual::make(0.3 - 0.01 * k + 0.002 * y);
    namespace vi = volatility::volatilityindexing;
    namespace vse = core::elements::volatilitysurfaceelement;
    // Flat extrapolation matters here: the first caplets fix 3, 6 and 9 months out, before the
    // first expiry node at 1Y.
    auto surface = std::make_unique<ivs::InterpolatedVolatilitySurface>(
        MarketIndex(MarketIndex::SOFR), std::move(nodes), kRef, vi::VolatilityType::Black, vi::SmileType::Strike,
        math::interpolation::extrapolation::ExtrapolationPolicy::Flat);
    // The key kind tells the surface that its keys are offsets; without it, -0.02 would stand as a
    // strike. The new surface is complete before the assignment frees the old one, which is why it
    // can be moved from on the same line.
    if (offsets)
        surface = std::make_unique<ivs::InterpolatedVolatilitySurface>(
            std::move(*surface).with_key_kind(vi::KeyKind::Offset));
    // The handle takes over the surface, so the local pointer must not be used after this.
    provider.data.elements.volatility_surfaces.insert_or_assign(
        MarketIndex::SOFR, vse::VolatilitySurfaceElement(MarketIndex::SOFR, vse::SurfaceHandle(std::move(surface))));
    instruments::rates::capfloor::CapFloorTrade cap;
    cap.instrument.identifier_ = "CAP10Y";
    cap.instrument.market_index = MarketIndex::SOFR;
    cap.instrument.currency_ = Currency::USD;
    cap.instrument.strike = volatility::volatilityindexing::Strike::absolute(0.04);
    // Each caplet starts where the previous one ends: q = 1 runs from 2 April to 2 July 2025, and
    // q = 40 fixes on 2 January 2035 and pays three months later. Every fixing date lies after
    // kRef, so no past fixings have to be stored.
    for (int q = 1; q <= 40; ++q) {
        instruments::rates::capletfloorlet::CapletFloorlet c;
        c.identifier_ = "CPL";
        c.strike = cap.instrument.strike;
        c.market_index = MarketIndex::SOFR;
        c.fixing_date = c.start_accrual_date = kRef.add_months(3 * q);
        c.end_accrual_date = c.payment_date = kRef.add_months(3 * q + 3);
        c.currency_ = Currency::USD;
        cap.instrument.caplets.push_back(c);
    }
    cap.notional = 1e6;
    // Only the trade date moves, to 2 January 2024. The caplet dates still count from kRef, so
    // both bookings hold the same forty caplets.
    cap.trade_date = booked_a_year_ago ? kRef.add_months(-12) : kRef;
    const pricers::rates::closedformblackcappricer::ClosedFormBlackCapPricer pricer;
    auto value = [&] {
        auto r = pricer.evaluate(cap, {Request::value()}, provider);
        if (!r) std::abort();
        return *r->price;
    };
    for (auto _ : state) benchmark::DoNotOptimize(value());
    const double us = 1e6 * bench::best_seconds([&] { benchmark::DoNotOptimize(value()); }, 200);
    state.counters["us_per_value"] = us;
    // The booking flag is tested before the offset flag, so a call that set both would be printed
    // as the booked case; the wrappers below set at most one.
    std::printf("%-52s %10.3f us (no aim)\n",
                booked_a_year_ago ? "10Y quarterly cap booked a year ago, value"
                : offsets         ? "10Y quarterly cap on an offset smile, value"
                                  : "10Y quarterly cap on a strike smile, value",
                us);
}

// These wrappers fix the flags, since BENCHMARK registers a function by name and each case should
// appear as a benchmark of its own.
void BM_Cap10YQuarterlyValue(benchmark::State& state) { cap_value(state, false); }
void BM_Cap10YQuarterlyOnOffsetsValue(benchmark::State& state) { cap_value(state, true); }
void BM_Cap10YQuarterlyBookedAYearAgoValue(benchmark::State& state) { cap_value(state, false, true); }

}  // namespace

// Fixed iteration counts replace the library's own search for a run length. The two benchmarks
// that also compute sensitivities run 200 times, the value-only ones 1,000 or 2,000. The best-of
// passes come on top of these counts.
BENCHMARK(BM_HullWhiteSwaption5Yx10Y)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HullWhiteSwaption5Yx10YTwoCurves)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HullWhiteCalibratedSwaptionSensitivities)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sofr30YAnchoredValueAndSensitivities)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cap10YQuarterlyValue)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cap10YQuarterlyOnOffsetsValue)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cap10YQuarterlyBookedAYearAgoValue)->Iterations(1000)->Unit(benchmark::kMicrosecond);
