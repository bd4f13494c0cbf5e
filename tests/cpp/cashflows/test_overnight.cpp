/*
 * These tests pin down how a floating-rate coupon on an overnight index splits its accrual period
 * into daily observations, turns past fixings and curve forwards into one rate, and stores the
 * fixing that its amount is paid on. The usual path is conventions() into sofr(), which gives a
 * coupon with conventions already set, and then a rate request against a FlatSource whose answers
 * can be recomputed by hand. Conventions have to be set before a rate or fixing dates are asked
 * for, and a fixing has to be set before an amount is. The closing test covers the separate check
 * that rejects stored fixings no index could publish. Each test builds its own coupons and
 * sources, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

#include "ad/dual.hpp"
#include "date_literals.hpp"
#include "instruments/cashflows/floatingratecoupon.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "time/daycounter.hpp"

using marivel::ad::dual::Dual;
using marivel::indices::marketindex::MarketIndex;
using marivel::instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using marivel::instruments::cashflows::floatingratecoupon::ObservationPeriod;
using marivel::instruments::cashflows::floatingratecoupon::OvernightRateSource;
using marivel::instruments::rates::oisconventions::OvernightAveraging;
using marivel::instruments::rates::oisconventions::OvernightCouponConventions;
using marivel::testing::D;
using marivel::time::date::Date;
using marivel::time::daycounter::DayCounter;
using marivel::time::daycounter::year_fraction;
using marivel::utils::errors::ErrorKind;

namespace {

using Coupon = FloatingRateCoupon<double>;

// Parameters come in the order the tests vary them most simply, lookback first, so conventions(2)
// is a two-day lookback and conventions(0, 1) a one-day lockout. Swapping the first two would
// compile silently and change what many tests check.
OvernightCouponConventions conventions(std::int32_t lookback = 0, std::uint64_t lockout = 0, bool shift = false,
                                       OvernightAveraging averaging = OvernightAveraging::Compound,
                                       bool spread_daily = false) {
    OvernightCouponConventions c;
    c.averaging = averaging;
    c.lookback_days = lookback;
    c.lockout_days = lockout;
    c.observation_shift = shift;
    c.compound_spread_daily = spread_daily;
    return c;
}

// The coupon has a notional of 1e6 and its third date equal to the accrual end. EXPECT is used
// because the ASSERT macros return from the function without a value and so cannot stand in one
// that returns a coupon. The error text is read only when the check fails, since the macro
// evaluates the streamed part on failure alone.
Coupon sofr(Date start, Date end, double spread = 0.0, const OvernightCouponConventions& c = conventions()) {
    Coupon coupon(MarketIndex::SOFR, start, end, end, 1e6, spread);
    auto st = coupon.set_overnight_conventions(c);
    EXPECT_TRUE(st.ok()) << st.error().to_string();
    return coupon;
}

// A flat continuously compounded curve on Actual365 for the daily forwards; the by-date discount factors
// (the shortcut's) may use another rate, so a test can tell which road a result took.
class FlatSource : public OvernightRateSource<double> {
public:
    FlatSource(Date reference, double rate, double by_date_rate) : reference_(reference), rate_(rate), by_date_(by_date_rate) {}
    // Fixings are looked up by exact date. A date not in the map is reported as absent, never
    // filled from a neighbouring day, which is how the tests provoke the missing-fixing error.
    std::map<Date, double> fixings;
    // Setting this to false makes the source declare that past fixings are not to be used,
    // whatever the map holds.
    bool past = true;

    bool uses_past_fixings() const override { return past; }
    std::optional<double> past_fixing(const MarketIndex&, Date d) const override {
        auto it = fixings.find(d);
        if (it == fixings.end()) return std::nullopt;
        return it->second;
    }
    // This one reads by_date_, while discount_factor_at_time_of reads rate_. Keeping the two apart
    // is what lets a test recognise the shortcut from the size of the result.
    marivel::Result<double> discount_factor(Date d) const override { return df(by_date_, d); }
    marivel::Result<double> discount_factor_at_time_of(Date d) const override { return df(rate_, d); }
    // The simple rate that the daily curve implies between g and e, for recomputing expected
    // values in the tests. It divides by the year fraction, so g and e must not be a zero-length
    // pair under dc.
    double forward(Date g, Date e, DayCounter dc) const {
        return (df(rate_, g) / df(rate_, e) - 1.0) / year_fraction(dc, g, e);
    }

private:
    // Continuous discounting from reference_: at 5% and 10 days the factor is exp(-0.05 * 10 /
    // 365). On the reference date it is 1, and for earlier dates it exceeds 1.
    double df(double r, Date d) const { return std::exp(-r * year_fraction(DayCounter::Actual365, reference_, d)); }
    Date reference_;
    double rate_;
    double by_date_;
};

std::string text(const marivel::MVError& e) { return e.to_string(); }

}  // namespace

TEST(FloatingRateCoupon, DayCounterAndConventionRefusals) {
    // An equity index fails with its own message, different from the one given to a rate index
    // that is not overnight, so the two refusals can be told apart.
    Coupon equity(MarketIndex::equity("ACME"), D("2024-01-02"), D("2024-04-02"), D("2024-04-02"), 100.0, 0.0);
    EXPECT_EQ(equity.day_counter(), DayCounter::Actual360);
    auto st = equity.set_overnight_conventions(conventions());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().detail(), "Index is not rate index");

    Coupon term(MarketIndex::EURIBOR3m, D("2024-01-02"), D("2024-04-02"), D("2024-04-02"), 100.0, 0.0);
    st = term.set_overnight_conventions(conventions());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().variant(), ErrorKind::InvalidValue);
    EXPECT_EQ(st.error().detail(), "Invalid overnight coupon conventions or index");

    Coupon on(MarketIndex::SOFR, D("2024-01-02"), D("2024-04-02"), D("2024-04-02"), 100.0, 0.0);
    // A negative lookback is refused even on a proper overnight index, and the refused value must
    // not be kept: the coupon still reports no conventions afterwards.
    st = on.set_overnight_conventions(conventions(-1));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().detail(), "Invalid overnight coupon conventions or index");
    EXPECT_FALSE(on.overnight_conventions().has_value());
}

TEST(FloatingRateCoupon, SubPeriodsFollowTheIndexCalendar) {
    struct Row {
        const char* what;
        Date start, end;
        OvernightCouponConventions c;
        std::vector<ObservationPeriod> expected;  // fractions in days of Actual360
    };
    // Two rows deserve tracing. A start on the 4 July holiday observes from 3 July, the business
    // day before, yet accrues one day, from the 4th to the 5th. With a two-day lookback, Monday 8
    // July steps back over the 5th and the holiday to the 3rd; it observes 3 to 5 July but keeps
    // its own one-day weight, unless the observation shift makes it take the two days observed.
    const Row rows[] = {
        {"five business days", D("2024-03-11"), D("2024-03-18"), conventions(),
         {{D("2024-03-11"), D("2024-03-12"), 1}, {D("2024-03-12"), D("2024-03-13"), 1},
          {D("2024-03-13"), D("2024-03-14"), 1}, {D("2024-03-14"), D("2024-03-15"), 1},
          {D("2024-03-15"), D("2024-03-18"), 3}}},
        {"across Independence Day", D("2024-07-01"), D("2024-07-08"), conventions(),
         {{D("2024-07-01"), D("2024-07-02"), 1}, {D("2024-07-02"), D("2024-07-03"), 1},
          {D("2024-07-03"), D("2024-07-05"), 2}, {D("2024-07-05"), D("2024-07-08"), 3}}},
        {"start on a holiday counts from the start", D("2024-07-04"), D("2024-07-09"), conventions(),
         {{D("2024-07-03"), D("2024-07-05"), 1}, {D("2024-07-05"), D("2024-07-08"), 3},
          {D("2024-07-08"), D("2024-07-09"), 1}}},
        {"lookback two business days", D("2024-07-08"), D("2024-07-10"), conventions(2),
         {{D("2024-07-03"), D("2024-07-05"), 1}, {D("2024-07-05"), D("2024-07-08"), 1}}},
        {"shifted fractions follow the observation dates", D("2024-07-08"), D("2024-07-10"), conventions(2, 0, true),
         {{D("2024-07-03"), D("2024-07-05"), 2}, {D("2024-07-05"), D("2024-07-08"), 3}}},
    };
    for (const auto& r : rows) {
        Coupon c(MarketIndex::SOFR, r.start, r.end, r.end, 1.0, 0.0);
        auto periods = c.overnight_periods(r.c);
        ASSERT_TRUE(periods.ok()) << r.what << ": " << text(periods.error());
        ASSERT_EQ(periods->size(), r.expected.size()) << r.what;
        double total = 0.0;
        for (std::size_t i = 0; i < r.expected.size(); ++i) {
            const auto& got = (*periods)[i];
            EXPECT_EQ(got.observation_start, r.expected[i].observation_start) << r.what << " #" << i;
            EXPECT_EQ(got.observation_end, r.expected[i].observation_end) << r.what << " #" << i;
            // The table holds whole days, so dividing by 360 gives the Actual360 fraction: 3
            // becomes 3 / 360 for a Friday to Monday.
            EXPECT_DOUBLE_EQ(got.accrual_fraction, r.expected[i].accrual_fraction / 360.0) << r.what << " #" << i;
            total += got.accrual_fraction;
        }
        // Without a shift the weights partition the accrual period, so they must add up to its own
        // year fraction. Under a shift they need not: the last row sums to 5 days for a coupon of
        // 2.
        if (!r.c.observation_shift) {
            EXPECT_NEAR(total, year_fraction(DayCounter::Actual360, r.start, r.end), 1e-15) << r.what;
        }
    }
}

TEST(FloatingRateCoupon, LockoutMustBeShorterThanTheCoupon) {
    Coupon c(MarketIndex::SOFR, D("2024-03-11"), D("2024-03-18"), D("2024-03-18"), 1.0, 0.0);
    // This week has five sub-periods. A lockout of 5 would leave no rate to repeat, while 4 still
    // leaves the first day's observation to serve the rest.
    auto refused = c.overnight_periods(conventions(0, 5));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().detail(), "Overnight lockout must be shorter than the coupon");
    EXPECT_TRUE(c.overnight_periods(conventions(0, 4)).ok());
    // An empty accrual period has no sub-period at all.
    Coupon empty(MarketIndex::SOFR, D("2024-03-11"), D("2024-03-11"), D("2024-03-11"), 1.0, 0.0);
    // With zero sub-periods even a lockout of 0 is not shorter than the coupon, so the same
    // refusal covers the empty period.
    EXPECT_EQ(empty.overnight_periods(conventions()).error().detail(),
              "Overnight lockout must be shorter than the coupon");
}

TEST(FloatingRateCoupon, FixingDatesUnderLockoutAndLookback) {
    // Lockout 2 of five sub-periods: the last two reuse the third's date, listed once.
    const Coupon locked = sofr(D("2024-03-11"), D("2024-03-18"), 0.0, conventions(0, 2));
    // The cut-off lies long after the coupon's end, so the lockout alone shortens this list.
    auto dates = locked.overnight_fixing_dates(D("2024-12-31"));
    ASSERT_TRUE(dates.ok());
    EXPECT_EQ(*dates, (std::vector<Date>{D("2024-03-11"), D("2024-03-12"), D("2024-03-13")}));
    // Only dates strictly before `before`.
    EXPECT_EQ(*locked.overnight_fixing_dates(D("2024-03-12")), (std::vector<Date>{D("2024-03-11")}));

    // Before the accrual start without lookback: nothing is computed, so even a bad lockout passes.
    const Coupon bad = sofr(D("2024-03-11"), D("2024-03-18"), 0.0, conventions(0, 9));
    auto none = bad.overnight_fixing_dates(D("2024-03-01"));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(bad.overnight_fixing_dates(D("2024-03-14")).ok());

    // Without one they precede a start the index does not fix on: from Sunday 2024-03-10 the first observation is
    // Friday's, listed once that day has passed (on the Saturday before the start), not on the Friday itself.
    const Coupon weekend = sofr(D("2024-03-10"), D("2024-03-18"), 0.0, conventions());
    EXPECT_EQ(*weekend.overnight_fixing_dates(D("2024-03-09")), (std::vector<Date>{D("2024-03-08")}));
    EXPECT_TRUE(weekend.overnight_fixing_dates(D("2024-03-08"))->empty());

    // With a lookback the observation dates can precede the accrual start.
    const Coupon back = sofr(D("2024-03-11"), D("2024-03-18"), 0.0, conventions(2));
    // Monday the 11th observes Thursday the 7th and Tuesday the 12th observes Friday the 8th.
    // Wednesday the 13th would observe the 11th, which is the cut-off itself and so left out.
    EXPECT_EQ(*back.overnight_fixing_dates(D("2024-03-11")), (std::vector<Date>{D("2024-03-07"), D("2024-03-08")}));

    // Being on an overnight index is not enough: a coupon without conventions has no fixing dates
    // to list and returns an error instead of an empty list.
    Coupon plain(MarketIndex::SOFR, D("2024-03-11"), D("2024-03-18"), D("2024-03-18"), 1.0, 0.0);
    EXPECT_EQ(plain.overnight_fixing_dates(D("2024-03-20")).error().detail(), "Not an overnight coupon");
}

TEST(FloatingRateCoupon, ShortcutIsTheSimpleForwardAndLockoutSwitchesToTheDailyProduct) {
    const Date start = D("2024-03-11"), end = D("2024-03-18");
    const double tau = year_fraction(DayCounter::Actual360, start, end);
    // Daily forwards grow at 5% and by-date factors at 4%. Over this week the simple Actual360
    // rate is about 0.0493 on the first and 0.0395 on the second, far outside the tolerances
    // below.
    FlatSource source(D("2024-03-01"), 0.05, 0.04);
    // From the 1 March reference the start is 10 days away and the end 17, so the ratio of factors
    // is seven days of growth at 4%.
    const double simple_forward = (std::exp(0.04 * 17 / 365.0) / std::exp(0.04 * 10 / 365.0) - 1.0) / tau;
    const Coupon standard = sofr(start, end);
    // Valuation on or before the start: the by-date forward, not the daily forwards.
    for (Date v : {D("2024-03-01"), start}) {
        auto r = standard.overnight_rate_from(v, source);
        ASSERT_TRUE(r.ok()) << text(r.error());
        EXPECT_NEAR(*r, simple_forward, 1e-12);
    }
    // Lockout 1: the daily product, the last sub-period (Friday to Monday) taking Thursday's rate.
    const Coupon locked = sofr(start, end, 0.0, conventions(0, 1));
    auto r = locked.overnight_rate_from(start, source);
    ASSERT_TRUE(r.ok()) << text(r.error());
    double product = 1.0;
    const Date days[] = {D("2024-03-11"), D("2024-03-12"), D("2024-03-13"), D("2024-03-14"), D("2024-03-15"), end};
    for (int j = 0; j < 5; ++j) {
        // For the last sub-period only the observed rate moves back a day; the weight stays its
        // own. Thursday's one-day forward is therefore applied over 3 / 360.
        const int src = j == 4 ? 3 : j;
        product *= 1.0 + source.forward(days[src], days[src + 1], DayCounter::Actual360) *
                             year_fraction(DayCounter::Actual360, days[j], days[j + 1]);
    }
    EXPECT_NEAR(*r, (product - 1.0) / tau, 1e-14);
    // A policy without past fixings opens the shortcut whatever the valuation date.
    source.past = false;
    // 14 March lies inside the accrual period and the source has no fixings at all, so the daily
    // route would have to look up dates already past. Getting the simple forward shows that none
    // was asked for.
    EXPECT_NEAR(*standard.overnight_rate_from(D("2024-03-14"), source), simple_forward, 1e-12);
}

TEST(FloatingRateCoupon, ShortcutOverABootstrapCurveEqualsItsForward) {
    using marivel::rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
    // The two nodes are 365 days apart, so log-linear interpolation gives one constant forward
    // rate: the factor at n days is 0.95 to the power n / 365. The 30 days of April then come to a
    // simple rate of about 0.0507.
    auto curve = DiscountTermStructure<double>::new_({D("2024-03-01"), D("2025-03-01")}, {1.0, 0.95},
                                                     DayCounter::Actual365,
                                                     marivel::math::interpolation::interpolator::Interpolator::LogLinear,
                                                     true);
    ASSERT_TRUE(curve.ok());
    const Date start = D("2024-04-01"), end = D("2024-05-01");
    const Coupon c = sofr(start, end);
    // Every lookup comes back empty. The first valuation succeeds only because it lies before the
    // accrual start and needs no fixing.
    auto no_fixings = [](const MarketIndex&, Date) -> std::optional<double> { return std::nullopt; };
    auto r = c.overnight_rate(D("2024-03-01"), *curve, no_fixings);
    ASSERT_TRUE(r.ok()) << text(r.error());
    const double expected =
        (*curve->discount_factor(start) / *curve->discount_factor(end) - 1.0) / year_fraction(DayCounter::Actual360, start, end);
    EXPECT_NEAR(*r, expected, 1e-12);
    // Past dates need fixings: the first missing one is named.
    auto missing = c.overnight_rate(D("2024-04-10"), *curve, no_fixings);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().variant(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error().detail(), "Missing SOFR overnight fixing for 2024-04-01");
}

TEST(FloatingRateCoupon, AveragingOfPastFixings) {
    const Date start = D("2024-03-11"), end = D("2024-03-18");
    const double f = 0.0525;
    FlatSource source(D("2024-03-01"), 0.05, 0.05);
    // Weekend dates receive a fixing too. They do no harm, as the sub-periods observe only the
    // five business days.
    for (Date d = start; d < end; d = d + 1) source.fixings[d] = f;
    const Date valuation = D("2024-04-01");

    // A weighted average of one constant rate is that rate, whatever the weights, so any
    // difference from f would come from the weighting or the final division.
    auto simple = sofr(start, end, 0.0, conventions(0, 0, false, OvernightAveraging::Simple)).overnight_rate_from(valuation, source);
    ASSERT_TRUE(simple.ok()) << text(simple.error());
    EXPECT_NEAR(*simple, f, 1e-12);

    auto compound = sofr(start, end).overnight_rate_from(valuation, source);
    ASSERT_TRUE(compound.ok());
    // Compounding earns interest on interest, so the annualised result ends above the constant
    // fixing: about 0.05252 against 0.0525.
    EXPECT_GT(*compound, f);
    // Four one-day periods and one three-day period at the same rate.
    const double expected = (std::pow(1.0 + f / 360.0, 4) * (1.0 + 3.0 * f / 360.0) - 1.0) / (7.0 / 360.0);
    EXPECT_NEAR(*compound, expected, 1e-12);

    // Simple averaging ignores the spread even when it is compounded daily.
    auto simple_spread = sofr(start, end, 0.01, conventions(0, 0, false, OvernightAveraging::Simple, true))
                             .overnight_rate_from(valuation, source);
    EXPECT_NEAR(*simple_spread, f, 1e-12);

    // The missing-fixing message names the index and the date.
    source.fixings.erase(D("2024-03-15"));
    auto missing = sofr(start, end).overnight_rate_from(valuation, source);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().variant(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error().detail(), "Missing SOFR overnight fixing for 2024-03-15");
}

TEST(FloatingRateCoupon, DailySpreadCompoundingIdentity) {
    const Date start = D("2024-07-01"), end = D("2024-07-15");
    const double s = 0.0025;
    // Past fixings for the first days, the curve for the rest.
    FlatSource source(D("2024-06-28"), 0.045, 0.045);
    // The 4th is a holiday, so the fixing of 3 July covers two days, up to the 5th. The sub-period
    // starting on the valuation date, 5 July, has no fixing and is projected from the curve along
    // with the later ones.
    source.fixings = {{D("2024-07-01"), 0.051}, {D("2024-07-02"), 0.052}, {D("2024-07-03"), 0.050}};
    const Date valuation = D("2024-07-05");
    const Coupon c = sofr(start, end, s, conventions(0, 0, false, OvernightAveraging::Compound, true));
    auto r = c.overnight_rate_from(valuation, source);
    ASSERT_TRUE(r.ok()) << text(r.error());
    auto periods = c.overnight_periods(*c.overnight_conventions());
    ASSERT_TRUE(periods.ok());
    double product = 1.0;
    for (const auto& p : *periods) {
        // The same choice is made here by hand: the fixing where the map has one for the
        // observation start, the curve's forward elsewhere. It relies on the map holding past
        // dates only.
        const auto it = source.fixings.find(p.observation_start);
        const double rj = it != source.fixings.end() ? it->second
                                                     : source.forward(p.observation_start, p.observation_end,
                                                                      DayCounter::Actual360);
        product *= 1.0 + p.accrual_fraction * (rj + s);
    }
    // The rate comes back without the spread, even though the spread took part in each day's
    // growth. Adding s once must then reproduce the fully compounded rate; otherwise a coupon that
    // adds its spread to the fixing would count it twice.
    EXPECT_NEAR(*r + s, (product - 1.0) / year_fraction(DayCounter::Actual360, start, end), 1e-12);
    // Without daily compounding the spread plays no part in the rate.
    auto plain = sofr(start, end, s).overnight_rate_from(valuation, source);
    auto zero_spread = sofr(start, end, 0.0).overnight_rate_from(valuation, source);
    // Exact equality is meant here: the spread must not enter the arithmetic at all, so not even a
    // rounding difference is allowed.
    EXPECT_EQ(*plain, *zero_spread);
}

TEST(FloatingRateCoupon, ThirtyThreeSixtyMonthEndNeverGivesNaN) {
    FlatSource source(D("2024-01-02"), 0.04, 0.04);
    // The 30th to the 31st accrues nothing under 30/360: that day is skipped, the rate stays finite.
    Coupon c(MarketIndex::SOFR, D("2024-01-29"), D("2024-02-05"), D("2024-02-05"), 1e6, 0.0);
    // The day counter is replaced before any rate is asked for, because the sub-period fractions
    // checked below are computed with it.
    c.set_day_counter(DayCounter::Thirty360);
    ASSERT_TRUE(c.set_overnight_conventions(conventions(0, 0, false, OvernightAveraging::Simple)).ok());
    auto periods = c.overnight_periods(*c.overnight_conventions());
    ASSERT_TRUE(periods.ok());
    // Under 30/360 the 31st counts as the 30th, so 30 to 31 January is zero days long. A forward
    // over that pair would divide by zero.
    EXPECT_EQ((*periods)[1].observation_start, D("2024-01-30"));
    EXPECT_EQ((*periods)[1].accrual_fraction, 0.0);
    // One coupon is reused, each call replacing the conventions of the pass before. The four cases
    // take the rate through simple averaging, the standard form, an observation shift and a
    // lockout, since each could meet the zero-length day in its own way.
    for (const auto& conv : {conventions(0, 0, false, OvernightAveraging::Simple), conventions(),
                             conventions(0, 0, true), conventions(0, 1, false, OvernightAveraging::Simple)}) {
        ASSERT_TRUE(c.set_overnight_conventions(conv).ok());
        auto r = c.overnight_rate_from(D("2024-01-02"), source);
        ASSERT_TRUE(r.ok()) << conv.to_string() << ": " << text(r.error());
        EXPECT_TRUE(std::isfinite(*r)) << conv.to_string();
        // Seven calendar days accrue as six 30/360 days: the rate reads somewhat above the curve's.
        EXPECT_GT(*r, 0.038) << conv.to_string();
        EXPECT_LT(*r, 0.048) << conv.to_string();
    }
    // With a lookback a day that accrues can observe over the 30th to the 31st: refused, not divided by zero.
    Coupon shifted(MarketIndex::SOFR, D("2024-01-31"), D("2024-02-02"), D("2024-02-02"), 1e6, 0.0);
    shifted.set_day_counter(DayCounter::Thirty360);
    ASSERT_TRUE(shifted.set_overnight_conventions(conventions(1)).ok());
    auto r = shifted.overnight_rate_from(D("2024-01-02"), source);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().detail(), "Invalid overnight accrual period or lookback");
    // Shifted onto that day alone, the observation fractions add up to nothing: refused rather than 0 / 0.
    Coupon one_day(MarketIndex::SOFR, D("2024-01-31"), D("2024-02-01"), D("2024-02-01"), 1e6, 0.0);
    one_day.set_day_counter(DayCounter::Thirty360);
    // Both averagings finish by dividing by the total of the fractions, which is zero here, so
    // each must refuse on its own.
    for (auto averaging : {OvernightAveraging::Simple, OvernightAveraging::Compound}) {
        ASSERT_TRUE(one_day.set_overnight_conventions(conventions(1, 0, true, averaging)).ok());
        auto nothing = one_day.overnight_rate_from(D("2024-01-02"), source);
        ASSERT_FALSE(nothing.ok());
        EXPECT_EQ(nothing.error().detail(), "Invalid overnight accrual period or lookback");
    }
}

TEST(FloatingRateCoupon, OvernightRateRefusals) {
    FlatSource source(D("2024-01-02"), 0.04, 0.04);
    Coupon plain(MarketIndex::SOFR, D("2024-03-11"), D("2024-03-18"), D("2024-03-18"), 1.0, 0.0);
    EXPECT_EQ(plain.overnight_rate_from(D("2024-01-02"), source).error().detail(), "Not an overnight coupon");
    // Reversed dates are accepted when the coupon is built and its conventions are set. The
    // refusal comes only when a rate is requested.
    const Coupon backwards = sofr(D("2024-03-18"), D("2024-03-11"));
    EXPECT_EQ(backwards.overnight_rate_from(D("2024-01-02"), source).error().detail(),
              "Invalid overnight accrual period or lookback");
}

TEST(FloatingRateCoupon, AmountNeedsAFixingEvenWithConventions) {
    const Coupon c = sofr(D("2024-03-11"), D("2024-03-18"), 0.001);
    // Conventions describe how a rate would be worked out, but amount() does not work one out: it
    // pays on the stored fixing and fails while there is none.
    auto a = c.amount();
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().variant(), ErrorKind::InvalidValue);
    EXPECT_EQ(a.error().detail(), "Fixing not set");
    // The coupon is const, yet its fixing can be set. The fixing is therefore state that may
    // change behind a const reference, which is why copying and concurrent reading have tests of
    // their own.
    c.set_fixing(0.05);
    // The spread is added to the fixing before accrual: 0.051 over 7 / 360 on 1e6 is about 991.67.
    // The accrued amount below uses the same rate over two days, about 283.33.
    EXPECT_NEAR(*c.amount(), (0.05 + 0.001) * 7.0 / 360.0 * 1e6, 1e-9);
    EXPECT_NEAR(*c.accrued_amount(D("2024-03-11"), D("2024-03-13")), 0.051 * 2.0 / 360.0 * 1e6, 1e-9);
}

TEST(FloatingRateCoupon, CopiesNeverShareAFixing) {
    const Coupon source = sofr(D("2024-03-11"), D("2024-03-18"));
    source.set_fixing(0.05);
    // A copy takes the fixing's value at that moment and is independent from then on: writing 0.07
    // to it leaves 0.05 in the source. Assignment has to behave the same way, including over a
    // coupon that began with another index and other dates.
    Coupon copy = source;
    EXPECT_EQ(copy.fixing(), std::optional<double>(0.05));
    copy.set_fixing(0.07);
    EXPECT_EQ(source.fixing(), std::optional<double>(0.05));
    Coupon assigned(MarketIndex::ESTR, D("2024-01-02"), D("2024-01-03"), D("2024-01-03"), 1.0, 0.0);
    assigned = source;
    assigned.set_fixing(0.09);
    EXPECT_EQ(source.fixing(), std::optional<double>(0.05));
    EXPECT_EQ(assigned.overnight_conventions(), source.overnight_conventions());

    // The differentiable copy keeps conventions, day counter and fixing.
    const FloatingRateCoupon<Dual> dual = marivel::instruments::cashflows::floatingratecoupon::to_dual(source);
    ASSERT_TRUE(dual.fixing().has_value());
    EXPECT_EQ(dual.fixing()->value(), 0.05);
    EXPECT_EQ(dual.overnight_conventions(), source.overnight_conventions());
    EXPECT_EQ(dual.day_counter(), source.day_counter());
}

TEST(FloatingRateCoupon, ConcurrentReadersSeeWholeFixings) {
    // Every written fixing has its four parts equal; a reader seeing parts of two writes would notice.
    using marivel::ad::forward::Fwd2;
    const FloatingRateCoupon<Dual> coupon(MarketIndex::SOFR, D("2024-03-11"), D("2024-03-18"), D("2024-03-18"), 1.0,
                                          Dual::constant(0.0));
    auto whole = [](double k) { return Dual(Fwd2{{k, k}, {k, k}}, {}); };
    // The first fixing is stored before any reader starts, because the readers dereference what
    // fixing() returns without testing it.
    coupon.set_fixing(whole(0.0));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        // The lambda holds references to the coupon, the flag and the counter, so the threads must
        // be joined before those locals go out of scope. Readers only count mismatches, and the
        // verdict is left to the main thread.
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto f = coupon.fixing();
                // The reference points into f, a local of this pass, so later writes to the coupon
                // cannot change the parts while they are compared.
                const auto& v = f->fwd();
                if (!(v.value.value == v.value.tangent && v.value.value == v.tangent.value &&
                      v.value.value == v.tangent.tangent))
                    ++torn;
                FloatingRateCoupon<Dual> copy = coupon;  // copies read under the lock too
                if (!copy.fixing()) ++torn;
            }
        });
    }
    for (int k = 1; k <= 3000; ++k) coupon.set_fixing(whole(static_cast<double>(k)));
    // The flag is raised only after the last write, so readers that are running overlap the
    // writes. The counter is checked after the joins, when nobody can still add to it.
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(coupon.fixing()->value(), 3000.0);
}

TEST(FloatingRateCoupon, DifferentiableFormAgreesWithThePlainOne) {
    // The same daily algorithm on Dual: the value matches and the spread's partial is carried.
    class DualSource : public OvernightRateSource<Dual> {
    public:
        std::optional<Dual> past_fixing(const MarketIndex&, Date) const override { return Dual::constant(0.05); }
        marivel::Result<Dual> discount_factor(Date) const override { return Dual::constant(1.0); }
        marivel::Result<Dual> discount_factor_at_time_of(Date) const override { return Dual::constant(1.0); }
    };
    // The rates are zero to mirror the constant factors of DualSource, so both sources give the
    // same answers on either route.
    FlatSource plain_source(D("2024-01-02"), 0.0, 0.0);
    for (Date d = D("2024-03-01"); d < D("2024-04-01"); d = d + 1) plain_source.fixings[d] = 0.05;
    const auto conv = conventions(0, 0, false, OvernightAveraging::Compound, true);
    const Coupon plain = sofr(D("2024-03-11"), D("2024-03-18"), 0.002, conv);
    FloatingRateCoupon<Dual> dual(MarketIndex::SOFR, D("2024-03-11"), D("2024-03-18"), D("2024-03-18"), 1e6,
                                  Dual::constant(0.002));
    ASSERT_TRUE(dual.set_overnight_conventions(conv).ok());
    auto a = plain.overnight_rate_from(D("2024-04-01"), plain_source);
    auto b = dual.overnight_rate_from(D("2024-04-01"), DualSource());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NEAR(b->value(), *a, 1e-15);
}

TEST(OvernightCouponConventions, StandardFormAndFieldwiseHash) {
    EXPECT_TRUE(OvernightCouponConventions{}.is_standard());
    // Each variant changes exactly one of the five fields that conventions() sets. A field left
    // out of the hash or of is_standard() would make its variant look like the default and fail by
    // name.
    const OvernightCouponConventions variants[] = {conventions(2), conventions(0, 1), conventions(0, 0, true),
                                                   conventions(0, 0, false, OvernightAveraging::Simple),
                                                   conventions(0, 0, false, OvernightAveraging::Compound, true)};
    for (const auto& c : variants) {
        EXPECT_FALSE(c.is_standard()) << c.to_string();
        EXPECT_NE(c.hash(), OvernightCouponConventions{}.hash()) << c.to_string();
        // The hash must follow from the field values alone, so a separate object with equal fields
        // has to give the same one.
        EXPECT_EQ(c.hash(), OvernightCouponConventions(c).hash()) << c.to_string();
    }
}

// A stored fixing no rate of its index can be: a unit grown at it over its own span (an overnight rate's day to the
// next business day, a term rate's tenor), as the index quotes it, keeps nothing or no number. Cases on each side of
// the line: compounded CDI at -100%, simple ESTR over one day and over a weekend, EURIBOR 6M over its six months
// (2024-10-31 to 2025-04-30, 181 days), and a daily term rate.
TEST(StoredFixing, RefusedWhereAUnitGrownAtItOverItsSpanKeepsNothing) {
    using marivel::instruments::cashflows::floatingratecoupon::check_stored_fixing;
    using marivel::instruments::cashflows::floatingratecoupon::is_impossible_stored_fixing;
    // One row is an index, a date, a fixing and the outcome expected. The date matters because it
    // sets the span: -119 passes on a Friday where -121 fails over three days, while -359 still
    // passes from a Thursday to a Friday.
    struct Case {
        MarketIndex index;
        const char* date;
        double fixing;
        // The text is only the start of what follows the fixing's heading, and its digits are cut,
        // not rounded: 1 - 361 / 360 is -0.00277..., so the row stops at -0.0027 and matches
        // however many digits are printed.
        const char* refusal;  // null where the fixing is a rate the index can publish
    };
    // The CDI rows show both ways compounding breaks down: at -1 the base is 0 and so is the
    // growth, and at -1.5 a negative base raised to a fraction of a year has no real value, hence
    // NaN. The simple rates instead cross zero and go negative.
    const Case cases[] = {
        {MarketIndex::CDI, "2025-03-05", 0.13, nullptr},
        {MarketIndex::CDI, "2025-03-05", -0.005, nullptr},
        {MarketIndex::CDI, "2025-03-05", -0.999, nullptr},
        {MarketIndex::CDI, "2025-03-05", -1.0, "is -1, which no rate can be: over its day it grows a unit to 0;"},
        {MarketIndex::CDI, "2025-03-05", -1.5, "is -1.5, which no rate can be: over its day it grows a unit to NaN;"},
        // Thursday to Friday: 1 - 359 / 360 and 1 - 361 / 360
        {MarketIndex::ESTR, "2024-10-31", -359.0, nullptr},
        {MarketIndex::ESTR, "2024-10-31", -361.0, "is -361, which no rate can be: over its day it grows a unit to -0.0027"},
        // Friday to Monday: 1 - 3 x 119 / 360 and 1 - 3 x 121 / 360
        {MarketIndex::ESTR, "2024-11-01", -119.0, nullptr},
        {MarketIndex::ESTR, "2024-11-01", -121.0, "is -121, which no rate can be: over its day it grows a unit to -0.0083"},
        {MarketIndex::SOFR, "2024-10-31", -0.005, nullptr},
        {MarketIndex::SOFR, "2024-10-31", -400.0, "is -400, which no rate can be: over its day it grows a unit to -0.1111"},
        // 1 - 1.98 x 181 / 360 = 0.0045 and 1 - 2 x 181 / 360 = -0.0056
        {MarketIndex::EURIBOR6m, "2024-10-31", -1.98, nullptr},
        {MarketIndex::EURIBOR6m, "2024-10-31", -2.0,
         "is -2, which no rate can be: over its term to 2025-04-30 it grows a unit to -0.0055"},
        {MarketIndex::SHIBOR1d, "2024-10-31", -300.0, nullptr},
        {MarketIndex::SHIBOR1d, "2024-10-31", -400.0, "is -400, which no rate can be: over its day it grows a unit to -0.1111"},
        // a spot, not a rate: not checked here
        {MarketIndex::equity("ACME"), "2024-10-31", -400.0, nullptr},
    };
    for (const Case& c : cases) {
        auto checked = check_stored_fixing(c.index, D(c.date), c.fixing);
        const std::string where = c.index.to_string() + " " + c.date + " " + std::to_string(c.fixing);
        if (!c.refusal) {
            EXPECT_TRUE(checked.ok()) << where << ": " << text(checked.error());
            continue;
        }
        ASSERT_FALSE(checked.ok()) << where;
        const marivel::MVError& e = checked.error();
        EXPECT_EQ(e.variant(), ErrorKind::InvalidValue) << where;
        const std::string head = "the stored " + c.index.to_string() + " fixing for " + c.date + " ";
        // A reverse search limited to position 0 can match only at the start, so this is a prefix
        // test and a mismatch yields a value other than 0. The end of the message is checked
        // separately, which leaves the digits in between free.
        EXPECT_EQ(e.detail().rfind(head + c.refusal, 0), 0u) << e.detail();
        EXPECT_TRUE(e.detail().ends_with("; correct it in the fixing store (FixingStore.add)")) << e.detail();
        EXPECT_TRUE(is_impossible_stored_fixing(e));
        // Callers may wrap the error with where it occurred, and it must still be recognised
        // afterwards. The context goes onto a copy, leaving e as it was.
        EXPECT_TRUE(is_impossible_stored_fixing(marivel::MVError(e).context("trade T, leg 1")));
    }
    EXPECT_FALSE(is_impossible_stored_fixing(marivel::MVError::not_found("Missing ESTR overnight fixing for 2024-11-04")));
    // This message has the same error kind and nearly the same opening as a real refusal, so
    // neither of those may be enough for the error to be recognised as one.
    EXPECT_FALSE(is_impossible_stored_fixing(marivel::MVError::invalid_value("the stored fixings are fine")));
}
