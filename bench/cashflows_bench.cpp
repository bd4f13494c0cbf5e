// Building legs (a 10-year semiannual fixed bullet leg and a 5-year quarterly floating bullet leg, per
// leg) and the daily overnight rate of a 3-month SOFR coupon over a discount curve (per coupon), on the
// shortcut and on the daily road.
#include <benchmark/benchmark.h>

#include <optional>

#include "instruments/cashflows/makeleg.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"

using marivel::core::instrument::AssetClass;
using marivel::core::trade::Side;
using marivel::currencies::currency::Currency;
using marivel::indices::marketindex::MarketIndex;
using marivel::instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using marivel::instruments::rates::oisconventions::OvernightCouponConventions;
using marivel::rates::compounding::Compounding;
using marivel::rates::interestrate::InterestRate;
using marivel::time::date::Date;
using marivel::time::daycounter::DayCounter;
using marivel::time::enums::Frequency;
namespace ml = marivel::instruments::cashflows::makeleg;
namespace dts = marivel::rates::yieldtermstructure::discounttermstructure;

namespace {

// Configures one leg maker for both leg benchmarks, which differ only in rate type, payment
// frequency and end date. The fixed rate, the spread and the forward index are set whichever rate
// type is asked for, so one function serves both.
ml::MakeLeg<double> maker(ml::RateType type, Frequency frequency, Date end) {
    ml::MakeLeg<double> m(AssetClass::InterestRate);
    m.with_structure(ml::PaymentStructure::Bullet).with_payment_frequency(frequency).with_side(Side::PayShort)
        .with_currency(Currency::EUR).with_rate_type(type).with_start_date(Date::ymd(2025, 1, 15)).with_end_date(end)
        .with_notional(1e6).with_rate(InterestRate<double>{0.03, {DayCounter::Thirty360, Compounding::Simple, Frequency::Annual}})
        .with_spread(0.001).with_forward_index(MarketIndex::EURIBOR3m);
    return m;
}

void BM_FixedBulletLeg10Y(benchmark::State& state) {
    // The maker is configured before the loop, so only build() is timed. Ten years of semiannual
    // periods make 20, as do the floating leg's five years of quarterly ones, so the two figures
    // compare period for period.
    const auto m = maker(ml::RateType::Fixed, Frequency::Semiannual, Date::ymd(2035, 1, 15));
    for (auto _ : state) benchmark::DoNotOptimize(m.build());
}
BENCHMARK(BM_FixedBulletLeg10Y);

void BM_FloatingBulletLeg5Y(benchmark::State& state) {
    const auto m = maker(ml::RateType::Floating, Frequency::Quarterly, Date::ymd(2030, 1, 15));
    for (auto _ : state) benchmark::DoNotOptimize(m.build());
}
BENCHMARK(BM_FloatingBulletLeg5Y);

void overnight(benchmark::State& state, std::uint64_t lockout) {
    std::vector<Date> dates;
    std::vector<double> dfs;
    for (int y = 0; y <= 10; ++y) {
        dates.push_back(Date::ymd(2025 + y, 1, 2));
        // A flat 3% per whole year: y = 0 gives exactly 1 and y = 10 gives exp(-0.3), about 0.741.
        // The whole coupon lies between the first two pillars.
        dfs.push_back(std::exp(-0.03 * y));
    }
    auto curve = dts::DiscountTermStructure<double>::new_(dates, dfs, DayCounter::Actual365,
                                                          marivel::math::interpolation::interpolator::Interpolator::LogLinear, true);
    FloatingRateCoupon<double> coupon(MarketIndex::SOFR, Date::ymd(2025, 4, 1), Date::ymd(2025, 7, 1),
                                      Date::ymd(2025, 7, 3), 1e6, 0.0);
    OvernightCouponConventions c;
    c.lockout_days = lockout;
    // If the conventions are refused, the run is marked as failed and the loop below ends without
    // an iteration.
    if (!coupon.set_overnight_conventions(c).ok()) state.SkipWithError("conventions");
    // Reports no known rate for any index and date, so the coupon's rate has to come from the
    // curve.
    auto none = [](const MarketIndex&, Date) -> std::optional<double> { return std::nullopt; };
    for (auto _ : state) benchmark::DoNotOptimize(coupon.overnight_rate(Date::ymd(2025, 1, 2), *curve, none));
}
void BM_OvernightRateShortcut3M(benchmark::State& state) { overnight(state, 0); }
// Without a lockout, daily compounding telescopes into a ratio of discount factors. A lockout of 2
// repeats an earlier rate over the last days, which breaks the telescoping.
void BM_OvernightRateDaily3M(benchmark::State& state) { overnight(state, 2); }
BENCHMARK(BM_OvernightRateShortcut3M);
BENCHMARK(BM_OvernightRateDaily3M);

}  // namespace
