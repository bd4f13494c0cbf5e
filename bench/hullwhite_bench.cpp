// Hull-White closed forms, calibration and state variances. Aims: at most 128 µs per 5Y-into-10Y swaption price
// on one thread; a calibration costs about its bisection steps times one price.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "bench_timing.hpp"
#include "math/solvers/bisection.hpp"
#include "models/hullwhite/bondcombination.hpp"
#include "models/hullwhite/hullwhitecalibration.hpp"
#include "models/hullwhite/hullwhitemodel.hpp"
#include "models/hullwhite/parameters.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "time/date.hpp"

namespace hwc = marivel::models::hullwhite::hullwhitecalibration;
namespace hwm = marivel::models::hullwhite::hullwhitemodel;
namespace hwp = marivel::models::hullwhite::parameters;
namespace its = marivel::rates::yieldtermstructure::interestratestermstructure;
namespace tape = marivel::ad::tape;
using marivel::MVError;
using marivel::Result;
using marivel::ad::dual::Dual;
using marivel::time::date::Date;
using marivel::time::period::Period;
using marivel::time::period::TimeUnit;

namespace {

using Curve = marivel::rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<double>;

// A log-linear discount curve on 41 annual pillars.
const Curve& curve() {
    // Built once, on the first call, and kept until the program ends, so models and pricers can be
    // given a reference to it. The benchmarks call curve() before their loops, which keeps the
    // building out of the timings.
    static const Curve c = [] {
        const Date reference = Date::ymd(2025, 1, 15);
        std::vector<Date> dates;
        std::vector<double> dfs;
        for (int i = 0; i <= 40; ++i) {
            dates.push_back(reference + Period(i, TimeUnit::Years));
            // The zero rate at year i is 0.02 + 0.0004 i. At i = 10 the exponent is 0.24 and the
            // discount factor about 0.787.
            dfs.push_back(std::exp(-(0.02 * i + 0.0004 * i * i)));
        }
        return *Curve::new_(dates, dfs, its::DayCounter::Actual365,
                            marivel::math::interpolation::interpolator::Interpolator::LogLinear, true);
    }();
    return c;
}

std::vector<hwm::SwaptionPeriod> five_into_ten() {
    std::vector<hwm::SwaptionPeriod> p;
    // Payment times 6 to 15 in years, each with an accrual of one year. The expiry of 5 is not
    // stored here; the caller passes it to swaption_price and must keep it in step with these
    // times.
    for (int i = 1; i <= 10; ++i) p.push_back({5.0 + i, 1.0});
    return p;
}

std::vector<hwc::CalibrationTarget> ten_swaptions() {
    std::vector<hwc::CalibrationTarget> out;
    for (int e = 1; e <= 10; ++e) {
        const Period expiry(e, TimeUnit::Years), tenor(10, TimeUnit::Years);
        out.push_back({"SWPT_" + std::to_string(e), expiry, tenor, hwc::SwaptionTerms{}, std::nullopt,
                       marivel::volatility::volatilityindexing::VolatilityType::Black, 0.2});
    }
    return out;
}

void BM_BondPutPrice(benchmark::State& state) {
    const hwm::HullWhite model(0.03, curve());
    for (auto _ : state) benchmark::DoNotOptimize(model.bond_put_price(curve(), 5.0, 10.0, 0.85, 0.01));
}
BENCHMARK(BM_BondPutPrice);

void BM_SwaptionPrice5Yx10Y(benchmark::State& state) {
    const hwm::HullWhite model(0.03, curve());
    const auto periods = five_into_ten();
    // Timed by hand as well, so that the cost can be shown in microseconds beside the aim.
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(model.swaption_price(periods, curve(), 0.035, 5.0, 0.01));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["us_per_price"] = seconds * 1e6 / double(state.iterations());
    state.counters["aim_us"] = 128;
}
BENCHMARK(BM_SwaptionPrice5Yx10Y);

// Counts the model prices a calibration asks for: one bisection per instrument, then two prices for the
// model vega of its sensitivity.
struct Counting {
    // Held by reference, so the pricer must outlive the search that uses this object.
    const hwc::HullWhiteCalibration& pricer;
    double market;
    // Points to the caller's total, which lets one count add up over all instruments.
    long* count;
    Result<double> call(double sigma) {
        // Counted before the outcome is known, so a failed price counts as well.
        ++*count;
        auto p = pricer.price(sigma);
        if (!p) return std::move(p).error();
        // Zero at the sigma whose model price equals the market price; negative means the model
        // prices too low.
        return *p - market;
    }
};

// Works in two stages. The first repeats the searches outside the loop to count price evaluations
// and to measure the average cost of one price; the second times whole calibrations. The last
// counter divides the second by the product of the first two figures.
void BM_CalibrationTenSwaptions(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const auto instruments = ten_swaptions();
    const Date reference = curve().reference_date();
    // Price evaluations of one calibration, and the cost of one price of the same swaptions.
    long evaluations = 0;
    double price_seconds = 0.0;
    {
        const hwm::HullWhite model(0.03, curve());
        // The count stands for the timed calibration only while calibrate_to_instruments searches
        // with the same settings as these.
        const marivel::math::solvers::bisection::Bisection bisection{1e-8, 2.0, 1e-12, 200};
        for (const auto& inst : instruments) {
            auto pricer = *hwc::HullWhiteCalibration::make(model, inst, reference, curve());
            Counting f{pricer, *pricer.market_price(inst.market_vol), &evaluations};
            benchmark::DoNotOptimize(bisection.solve(f));
            evaluations += 2;
            auto schedule = *hwc::swaption_schedule(inst.option_expiry, inst.tenor, reference);
            std::vector<hwm::SwaptionPeriod> periods;
            for (const auto& [s, e] : schedule.periods)
                periods.push_back({double(e - reference) / 365.0, double(e - s) / 365.0});
            // Started once the schedule is ready, so only pricing is measured. Averaging over 200
            // repeats keeps the clock's own cost and resolution from weighing on the figure.
            const auto t0 = clock::now();
            constexpr int kReps = 200;
            for (int r = 0; r < kReps; ++r)
                benchmark::DoNotOptimize(model.swaption_price(periods, curve(), pricer.params().strike,
                                                              pricer.params().t, 0.01));
            price_seconds += std::chrono::duration<double>(clock::now() - t0).count() / kReps;
        }
        // Until here this is a sum of one average per instrument; dividing turns it into the mean
        // cost over all ten swaptions.
        price_seconds /= double(instruments.size());
    }
    double calibration_seconds = 0.0;
    for (auto _ : state) {
        // Each iteration calibrates a new model, because calibration works on the model itself and
        // a second one would start from the first one's result. It is built before the clock
        // starts, so calibration_us leaves it out.
        hwm::HullWhite model(0.03, curve());
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(model.calibrate_to_instruments(instruments, reference, curve()));
        calibration_seconds += std::chrono::duration<double>(clock::now() - t0).count();
    }
    calibration_seconds /= double(state.iterations());
    state.counters["calibration_us"] = calibration_seconds * 1e6;
    state.counters["price_evaluations"] = double(evaluations);
    // For example, 400 evaluations at 10 µs each make 4 ms, so a calibration of 4.4 ms would give
    // a ratio of 1.1 below.
    state.counters["one_price_us"] = price_seconds * 1e6;
    // About 1 when each bisection step costs one price and nothing else is recomputed.
    state.counters["over_steps_times_price"] = calibration_seconds / (double(evaluations) * price_seconds);
}
BENCHMARK(BM_CalibrationTenSwaptions);

// The exercise region of a 20Y-into-30Y payer on two curves (quarterly floating dates 40bp over the discount
// curve, annual fixed coupons) at mean reversion 0.03, sigma = the argument / 100. Aim: no more than the search
// that read only the grid's ends cost on this combination for sigma up to 0.5 (39, 53 and 148 µs at 0.01, 0.1
// and 0.5, measured beside it on the development machine); sigma 2 has no aim.
void BM_ExerciseRegion20Yx30Y(benchmark::State& state) {
    namespace bc = marivel::models::hullwhite::bondcombination;
    const double sigma = static_cast<double>(state.range(0)) / 100.0, a = 0.03, te = 20.0;
    const double strike = sigma > 1.0 ? 0.08 : 0.03;
    // Standard deviation of the mean-reverting state at expiry te. With a = 0.03 and te = 20 the
    // root is about 3.41, so sigma 0.01 gives about 0.034.
    const double s = sigma * std::sqrt((1.0 - std::exp(-2.0 * a * te)) / (2.0 * a));
    std::vector<bc::Term> terms;
    for (int j = 0; j <= 120; ++j) {
        // All cash flows on one date are netted into one weight. The start has 1 + 0.001 = 1.001,
        // a plain quarter 0.001, a year end 0.001 - 0.03 = -0.029 and the last date -1 - 0.03 =
        // -1.03 at the lower strike.
        double w = j == 0 ? 1.0 : 0.0;
        if (j < 120) w += 0.004 * 0.25;
        if (j == 120) w -= 1.0;
        if (j > 0 && j % 4 == 0) w -= strike;
        const double t = 0.25 * j;
        const double k = w * std::exp(-0.02 * t), v = s * (1.0 - std::exp(-a * t)) / a;
        // Sign and log size are stored apart because a negative weight has no logarithm. None of
        // the netted weights is zero at either strike, so the logarithm stays finite.
        terms.push_back({k > 0.0 ? 1.0 : -1.0, std::log(std::fabs(k)), v});
    }
    // Declared outside the loops, so its storage can be reused between searches and the last
    // result is still there for the interval count.
    std::vector<bc::Interval> region;
    for (auto _ : state) {
        bc::positive_intervals(terms, region);
        benchmark::DoNotOptimize(region.data());
    }
    // The best of several runs by the thread's CPU time: the machine may be shared.
    constexpr int kSearches = 200;
    const auto best = marivel::bench::best_of(
        [&] {
            for (int i = 0; i < kSearches; ++i) {
                bc::positive_intervals(terms, region);
                benchmark::DoNotOptimize(region.data());
            }
        },
        7);
    state.counters["us_per_search"] = best.cpu * 1e6 / kSearches;
    const double aims[] = {39.0, 53.0, 148.0};
    // Maps the argument to its aim: 10 picks index 1, which is 53 µs. An argument of 200 gives -1,
    // so no aim is shown.
    const int at = state.range(0) == 1 ? 0 : state.range(0) == 10 ? 1 : state.range(0) == 50 ? 2 : -1;
    if (at >= 0) state.counters["aim_us"] = aims[at];
    state.counters["intervals"] = static_cast<double>(region.size());
}
BENCHMARK(BM_ExerciseRegion20Yx30Y)->Arg(1)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

hwp::Pieces<double> plain_pieces() {
    hwp::Pieces<double> p;
    // Ten pieces starting at 0 to 9, with values rising from 0.01 to 0.019.
    for (int i = 0; i < 10; ++i) p.push_back({double(i), 0.01 + 0.001 * i});
    return p;
}

void BM_TransitionVariancesDouble(benchmark::State& state) {
    const auto pieces = plain_pieces();
    for (auto _ : state) benchmark::DoNotOptimize(hwp::transition_variances(pieces, 0.03, 0.01, 1000));
    // Must match the 1000 passed above, or the items per second will be wrong.
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TransitionVariancesDouble);

void BM_TransitionVariancesDual(benchmark::State& state) {
    const auto plain = plain_pieces();
    for (auto _ : state) {
        // Recording starts before the pieces are made, so that they are inputs on the tape. The
        // figure therefore includes starting the tape and converting the ten pieces, not only the
        // variances.
        tape::start_recording_fwd();
        hwp::Pieces<Dual> pieces;
        for (const auto& [t, s] : plain) pieces.push_back({t, Dual::make(s)});
        benchmark::DoNotOptimize(hwp::transition_variances(pieces, 0.03, 0.01, 1000));
        tape::stop_recording_fwd();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TransitionVariancesDual);

}  // namespace
