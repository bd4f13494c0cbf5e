// Overnight coupons under the fixing policy: the simple-forward shortcut, anchored past days, lockout and the
// stored fixings of an index quoted with compounding.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "instruments/cashflows/overnightfixingpolicy.hpp"
#include "market.hpp"

namespace overnight_policy_test {

namespace {

using namespace marivel;
using namespace marivel::testing::pricers;
using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using instruments::cashflows::floatingratecoupon::overnight_rate_with_fixing_policy;
using instruments::rates::oisconventions::OvernightAveraging;
using instruments::rates::oisconventions::OvernightCouponConventions;

FloatingRateCoupon<Dual> coupon(MarketIndex index, Date start, Date end, OvernightCouponConventions c = {}) {
    FloatingRateCoupon<Dual> out(index, start, end, end, 1e6, Dual::constant(0.0));
    EXPECT_TRUE(out.set_overnight_conventions(c).ok());
    return out;
}

// The curve starts before every coupon, so that days before the evaluation date can be projected too.
const Date kCurveStart = D("2024-11-01");

struct Sources {
    DiscountCurveElement curve = flat_curve(MarketIndex::SOFR, 0.04, "SOFR", kCurveStart);
    std::map<Date, double> fixings;
    Result<Dual> rate(const FloatingRateCoupon<Dual>& c, Date evaluation, bool anchor) const {
        auto ref = curve.curve();
        auto df = [&](Date d) { return ref->discount_factor(d); };
        auto fix = [&](Date d) -> std::optional<double> {
            auto it = fixings.find(d);
            if (it == fixings.end() || d >= evaluation) return std::nullopt;
            return it->second;
        };
        return overnight_rate_with_fixing_policy(c, evaluation, anchor, df, fix);
    }
};

TEST(OvernightFixingPolicy, ShortcutIsTheSimpleForward) {
    Sources s;
    // Monday to Monday, not started: exactly (DF(start) / DF(end) - 1) / tau, whether anchored or not.
    const auto c = coupon(MarketIndex::SOFR, D("2025-02-03"), D("2025-05-05"));
    double dfs = 0, dfe = 0;
    {
        auto ref = s.curve.curve();
        dfs = ref->discount_factor(D("2025-02-03"))->value();
        dfe = ref->discount_factor(D("2025-05-05"))->value();
    }
    const double tau = time::daycounter::year_fraction(c.day_counter(), D("2025-02-03"), D("2025-05-05"));
    for (bool anchor : {true, false}) {
        auto r = s.rate(c, kRef, anchor);
        ASSERT_TRUE(r.ok()) << error_text(r);
        EXPECT_EQ(r->value(), (dfs / dfe - 1.0) / tau);
    }
    // Not anchored, a started coupon still takes the shortcut; anchored it needs its past fixings.
    const auto started = coupon(MarketIndex::SOFR, D("2024-12-02"), D("2025-03-03"));
    EXPECT_TRUE(s.rate(started, kRef, false).ok());
    EXPECT_EQ(error_text(s.rate(started, kRef, true)), not_found("Missing SOFR overnight fixing for 2024-12-02"));
}

TEST(OvernightFixingPolicy, AnchoredStartReadsPastDaysFromFixings) {
    Sources s;
    const auto c = coupon(MarketIndex::SOFR, D("2024-12-16"), D("2025-01-16"));
    const auto periods = *c.overnight_periods(*c.overnight_conventions());
    // Fixings equal to the curve's own daily rates reproduce the projected coupon.
    {
        auto ref = s.curve.curve();
        for (const auto& p : periods) {
            const double yf = time::daycounter::year_fraction(c.day_counter(), p.observation_start, p.observation_end);
            s.fixings[p.observation_start] =
                (ref->discount_factor(p.observation_start)->value() / ref->discount_factor(p.observation_end)->value() -
                 1.0) / yf;
        }
    }
    auto projected = s.rate(c, kRef, false);
    auto anchored = s.rate(c, kRef, true);
    ASSERT_TRUE(projected.ok() && anchored.ok()) << error_text(anchored);
    EXPECT_NEAR(anchored->value(), projected->value(), 1e-14);
    // One basis point more on every past day (up to 2025-01-01) moves the rate by about a bp times the past share.
    double past = 0, total = 0;
    for (const auto& p : periods) {
        total += p.accrual_fraction;
        if (p.observation_start < kRef) {
            past += p.accrual_fraction;
            s.fixings[p.observation_start] += 1e-4;
        }
    }
    auto bumped = s.rate(c, kRef, true);
    ASSERT_TRUE(bumped.ok());
    EXPECT_NEAR((bumped->value() - anchored->value()) / 1e-4, past / total, 2e-3);
    // The evaluation date itself is projected: its fixing is never read.
    s.fixings[kRef] = 5.0;
    EXPECT_EQ(s.rate(c, kRef, true)->value(), bumped->value());
}

TEST(OvernightFixingPolicy, LockoutTwoOfTenReusesTheEighthRate) {
    Sources s;
    // Ten business days, all in the past: every rate is a stored fixing, day i at 1% + i x 0.1%.
    OvernightCouponConventions conventions;
    conventions.lockout_days = 2;
    const auto c = coupon(MarketIndex::SOFR, D("2024-11-12"), D("2024-11-26"), conventions);
    const auto periods = *c.overnight_periods(conventions);
    ASSERT_EQ(periods.size(), 10u);
    for (std::size_t i = 0; i < periods.size(); ++i) s.fixings[periods[i].observation_start] = 0.01 + 0.001 * i;
    double product = 1.0;
    for (std::size_t i = 0; i < periods.size(); ++i) {
        const double f = 0.01 + 0.001 * std::min<std::size_t>(i, 7);
        product *= 1.0 + f * periods[i].accrual_fraction;
    }
    const double tau = time::daycounter::year_fraction(c.day_counter(), D("2024-11-12"), D("2024-11-26"));
    auto r = s.rate(c, kRef, true);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_NEAR(r->value(), (product - 1.0) / tau, 1e-13);
    // The last two fixings are never read.
    s.fixings.erase(periods[9].observation_start);
    s.fixings.erase(periods[8].observation_start);
    EXPECT_NEAR(s.rate(c, kRef, true)->value(), (product - 1.0) / tau, 1e-13);
}

TEST(OvernightFixingPolicy, CompoundedIndexFixingsBecomeDailySimpleRates) {
    Sources s;
    s.curve = flat_curve(MarketIndex::CDI, 0.1, "CDI", kCurveStart);
    const auto c = coupon(MarketIndex::CDI, D("2024-11-04"), D("2024-11-11"));
    const auto periods = *c.overnight_periods(*c.overnight_conventions());
    for (const auto& p : periods) s.fixings[p.observation_start] = 0.1;
    const double tau = time::daycounter::year_fraction(c.day_counter(), D("2024-11-04"), D("2024-11-11"));
    auto r = s.rate(c, kRef, true);
    ASSERT_TRUE(r.ok()) << error_text(r);
    // Each business day grows by 1.1^(1/252): the coupon compounds to 1.1^tau.
    EXPECT_NEAR(r->value(), (std::pow(1.1, tau) - 1.0) / tau, 1e-13);
    EXPECT_LT(r->value(), 0.1);
}

TEST(OvernightFixingPolicy, CdiGrowthEndsWhereTheNextCouponStarts) {
    // CDI counts business days; the curve runs on calendar time, so it grows over holidays and weekends too. The
    // business day before them fixes over them, so a coupon starting or ending on one grows from or to the next
    // business day: projected, (1 + R tau) = P(s') / P(e'); started, the stored fixings' growth then P(evaluation)
    // / P(e'), where s' and e' are the accrual dates moved to a business day.
    Sources s;
    s.curve = flat_curve(MarketIndex::CDI, 0.12, "CDI", kCurveStart);
    auto ref = s.curve.curve();
    auto p = [&](Date d) { return ref->discount_factor(d)->value(); };
    auto growth = [&](const FloatingRateCoupon<Dual>& c, Date evaluation) {
        auto r = s.rate(c, evaluation, true);
        EXPECT_TRUE(r.ok()) << error_text(r);
        const double tau = time::daycounter::year_fraction(c.day_counter(), c.accrual_start_date(), c.accrual_end_date());
        return 1.0 + r->value() * tau;
    };
    // Thursday 2025-05-01 (Labour Day), Saturday 2025-08-02, Monday 2025-09-01, each with its next business day.
    const Date dates[] = {D("2025-02-03"), D("2025-05-01"), D("2025-08-02"), D("2025-09-01")};
    const Date grows[] = {D("2025-02-03"), D("2025-05-02"), D("2025-08-04"), D("2025-09-01")};
    double chain = 1.0;
    for (int i = 0; i < 3; ++i) {
        const double g = growth(coupon(MarketIndex::CDI, dates[i], dates[i + 1]), kRef);
        EXPECT_NEAR(g, p(grows[i]) / p(grows[i + 1]), 1e-14) << dates[i];
        chain *= g;
    }
    EXPECT_NEAR(chain, p(dates[0]) / p(dates[3]), 1e-14);
    // Started on 2024-11-04 and ending on the holiday: every business day before 2025-01-02 at 12.15%.
    const auto started = coupon(MarketIndex::CDI, D("2024-11-04"), D("2025-05-01"));
    double stored = 1.0;
    const auto periods = *started.overnight_periods(*started.overnight_conventions());
    for (const auto& period : periods)
        if (period.observation_start < kRef) {
            s.fixings[period.observation_start] = 0.1215;
            stored *= std::pow(1.1215, 1.0 / 252.0);
        }
    EXPECT_NEAR(growth(started, kRef), stored * p(kRef) / p(D("2025-05-02")), 1e-14);
}

TEST(OvernightFixingPolicy, Errors) {
    Sources s;
    FloatingRateCoupon<Dual> plain(MarketIndex::SOFR, D("2025-02-03"), D("2025-05-05"), D("2025-05-05"), 1.0,
                                   Dual::constant(0.0));
    EXPECT_EQ(error_text(s.rate(plain, kRef, true)), invalid("Not an overnight coupon"));
    EXPECT_EQ(error_text(s.rate(coupon(MarketIndex::SOFR, D("2025-02-03"), D("2025-02-03")), kRef, true)),
              invalid("Invalid overnight accrual period or lookback"));
    OvernightCouponConventions long_lockout;
    long_lockout.lockout_days = 5;
    EXPECT_EQ(error_text(s.rate(coupon(MarketIndex::SOFR, D("2025-02-03"), D("2025-02-07"), long_lockout), kRef, true)),
              invalid("Overnight lockout must be shorter than the coupon"));
    // Simple averaging never carries the spread, even when it compounds daily.
    OvernightCouponConventions simple;
    simple.averaging = OvernightAveraging::Simple;
    simple.compound_spread_daily = true;
    FloatingRateCoupon<Dual> with_spread(MarketIndex::SOFR, D("2025-02-03"), D("2025-05-05"), D("2025-05-05"), 1.0,
                                         Dual::constant(0.01));
    ASSERT_TRUE(with_spread.set_overnight_conventions(simple).ok());
    auto no_spread = coupon(MarketIndex::SOFR, D("2025-02-03"), D("2025-05-05"), simple);
    EXPECT_EQ(s.rate(with_spread, kRef, true)->value(), s.rate(no_spread, kRef, true)->value());
}

}  // namespace

}  // namespace overnight_policy_test
