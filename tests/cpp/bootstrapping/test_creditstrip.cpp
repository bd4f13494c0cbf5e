// Hazard stripping of credit curves against an independent valuation of the CDS legs.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "date_literals.hpp"
#include "rates/bootstrapping/creditcurvebootstrapper.hpp"
#include "time/calendar.hpp"

namespace creditstrip_test {

namespace {

using namespace marivel;
using marivel::testing::D;
using rates::bootstrapping::creditcurvebootstrapper::HazardObjective;
using rates::bootstrapping::creditcurvebootstrapper::StripContext;
using time::date::Date;
using time::daycounter::DayCounter;
using DF = rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<double>;

const Date kRef = D("2025-03-20");
using time::calendar::Calendar;
using time::enums::BusinessDayConvention;

DF flat_discount(double r, Date ref) {
    std::vector<Date> dates = {ref, ref.add_months(24), ref.add_months(60), ref.add_months(132)};
    std::vector<double> dfs;
    for (const Date& d : dates)
        dfs.push_back(std::exp(-r * time::daycounter::year_fraction(DayCounter::Actual365, ref, d)));
    return *DF::new_(dates, dfs, DayCounter::Actual365, math::interpolation::interpolator::Interpolator::LogLinear, true);
}

StripContext context(std::vector<Date> pillars, double recovery = 0.4, Calendar calendar = {}, Date ref = kRef) {
    std::vector<DayCounter> dcs(pillars.size(), DayCounter::Actual360);
    return StripContext{flat_discount(0.03, ref), std::move(pillars), std::move(dcs), recovery, ref,
                        time::enums::Frequency::Quarterly, DayCounter::Actual365, std::move(calendar)};
}

Calendar sofr() { return Calendar::try_from("UnitedStates(Sofr)").value(); }

// The CDS value written out afresh: quarterly dates stepped back from the maturity and moved to the next
// business day of the context's calendar, the maturity kept as the last accrual end and paid on the business day
// after it; survival from the hazards over the pillar intervals, counted from the first premium date.
template <class Survival>
double cds_value_on(const StripContext& c, Survival surv, std::size_t k, double spread);

double cds_value(const StripContext& c, const std::vector<double>& hazards, std::size_t k, double spread) {
    const Date ref = c.reference_date;
    auto surv = [&](Date d) {
        const double t = time::daycounter::year_fraction(DayCounter::Actual365, ref, d);
        double h = 0.0, lo = 0.0;
        for (std::size_t i = 0; i < hazards.size(); ++i) {
            const double hi = i + 1 == hazards.size()
                                  ? 1e9
                                  : time::daycounter::year_fraction(DayCounter::Actual365, ref, c.pillar_dates[i]);
            h += hazards[i] * std::max(0.0, std::min(t, hi) - lo);
            lo = hi;
        }
        return std::exp(-h);
    };
    return cds_value_on(c, surv, k, spread);
}

// The same with survival read from any curve of dates.
template <class Survival>
double cds_value_on(const StripContext& c, Survival surv, std::size_t k, double spread) {
    const Date ref = c.reference_date;
    const auto next_business_day = [&](Date d) {
        return c.premium_calendar.adjust(d, BusinessDayConvention::Following);
    };
    std::vector<Date> dates = {c.pillar_dates[k]};
    for (int m = 3;; m += 3) {
        Date d = c.pillar_dates[k].add_months(-m);
        if (d <= ref) break;
        dates.insert(dates.begin(), next_business_day(d));
    }
    dates.insert(dates.begin(), next_business_day(ref));
    double premium = 0.0, protection = 0.0;
    for (std::size_t j = 1; j < dates.size(); ++j) {
        const Date paid = j + 1 == dates.size() ? next_business_day(dates[j]) : dates[j];
        const double p = *c.discount_curve.discount_factor(paid);
        const double s0 = surv(dates[j - 1]), s1 = surv(dates[j]);
        premium += spread * time::daycounter::year_fraction(DayCounter::Actual360, dates[j - 1], dates[j]) * p *
                   (s1 + 0.5 * (s0 - s1));
        protection += (1.0 - c.recovery) * p * (s0 - s1);
    }
    return premium - protection;
}

// Premium dates as they fall; then rolled past weekends (2025-09-20, 2025-12-20 and the 2026-06-20 maturity are
// Saturdays); past SOFR's holidays (Memorial Day 2025-05-26, Thanksgiving 2026-11-26, Independence Day); and from a
// reference date that is itself a Saturday or a holiday, so the swaps start accruing on the next business day.
TEST(CreditStrip, EachPillarPricesItsCdsToZero) {
    struct Row {
        const char* name;
        Calendar calendar;
        Date reference;
    };
    const Row rows[] = {
        {"as they fall", Calendar{}, kRef},
        {"weekends", time::calendar::WeekendsOnly(), kRef},
        {"SOFR holidays", sofr(), D("2025-02-26")},
        {"Saturday reference", sofr(), D("2025-01-04")},
        {"holiday reference", sofr(), D("2025-05-26")},
    };
    const std::vector<double> spreads = {0.006, 0.0085, 0.011, 0.0135};
    for (const Row& row : rows) {
        const Date r = row.reference;
        StripContext c = context({r.add_months(15), r.add_months(36), r.add_months(63), r.add_months(120)}, 0.4,
                                 row.calendar, r);
        auto hazards = c.strip(spreads);
        ASSERT_TRUE(hazards.ok()) << row.name << ": " << hazards.error().to_string();
        ASSERT_EQ(hazards->size(), 4u);
        for (std::size_t k = 0; k < 4; ++k) {
            // The CDS of pillar k only reads hazards up to its own.
            std::vector<double> upto(hazards->begin(), hazards->begin() + static_cast<long>(k) + 1);
            EXPECT_NEAR(cds_value(c, upto, k, spreads[k]), 0.0, 1e-12) << row.name << " " << k;
            // Roughly spread / (1 - R), the credit triangle.
            EXPECT_NEAR((*hazards)[k], spreads[k] / 0.6, 0.01) << row.name << " " << k;
        }
        const std::vector<double> s = c.survivals_at_pillars(*hazards);
        double h = 0.0, prev = 0.0;
        for (std::size_t k = 0; k < 4; ++k) {
            const double t = time::daycounter::year_fraction(DayCounter::Actual365, r, c.pillar_dates[k]);
            h += (*hazards)[k] * (t - prev);
            prev = t;
            EXPECT_NEAR(s[k], std::exp(-h), 1e-15) << row.name << " " << k;
        }
    }
}

// Where every premium date is a business day the calendar changes nothing, to the bit; where one is not, the
// hazards move.
TEST(CreditStrip, BusinessDayPremiumDatesKeepTheirHazards) {
    struct Row {
        Date reference;
        bool all_business_days;
    };
    for (const Row& row : {Row{D("2025-01-15"), true}, Row{D("2025-02-26"), false}}) {
        const Date r = row.reference;
        const std::vector<Date> pillars = {r.add_months(6), r.add_months(12), r.add_months(24)};
        const StripContext as_they_fall = context(pillars, 0.4, Calendar{}, r);
        const StripContext rolled = context(pillars, 0.4, sofr(), r);
        bool business_days = true;
        for (std::size_t k = 0; k < pillars.size(); ++k) {
            auto periods = as_they_fall.premium_periods(k);
            ASSERT_TRUE(periods.ok());
            for (const auto& period : *periods)
                business_days = business_days && rolled.premium_calendar.is_business_day(period.start) &&
                                rolled.premium_calendar.is_business_day(period.end);
        }
        ASSERT_EQ(business_days, row.all_business_days) << r.to_string();
        const std::vector<double> spreads = {0.005, 0.007, 0.009};
        auto plain = as_they_fall.strip(spreads);
        auto moved = rolled.strip(spreads);
        ASSERT_TRUE(plain.ok() && moved.ok());
        if (row.all_business_days)
            EXPECT_EQ(*plain, *moved) << r.to_string();
        else
            EXPECT_NE(*plain, *moved) << r.to_string();
    }
}

TEST(CreditStrip, HazardObjectiveMatchesTheLegsForAnyTrialHazard) {
    // As the dates fall, and rolled on SOFR's calendar from a Saturday.
    const Date saturday = D("2025-01-04");
    const StripContext contexts[] = {
        context({D("2026-06-20"), D("2029-03-20")}),
        context({saturday.add_months(18), saturday.add_months(48)}, 0.4, sofr(), saturday)};
    for (const StripContext& c : contexts) {
        auto periods = c.premium_periods(1);
        ASSERT_TRUE(periods.ok());
        HazardObjective f{&c, {0.02}, *periods, 0.01, DayCounter::Actual360};
        for (double x : {1e-12, 0.01, 0.05, 0.3}) {
            auto v = f.call(x);
            ASSERT_TRUE(v.ok());
            EXPECT_NEAR(*v, cds_value(c, {0.02, x}, 1, 0.01), 1e-15) << c.reference_date.to_string() << " " << x;
        }
        EXPECT_EQ(f.hazards.size(), 1u);  // the trial hazard is not kept
    }
}

// The survivals are solved on the curve as the configured interpolation reads it between pillars: each pillar's
// CDS, valued afresh on that curve, is worth nothing to the strip's tolerance. Short and long (30Y) pillars, a
// zero spread (its interval keeps the floor hazard), as dates fall and rolled on SOFR's calendar from a Saturday.
TEST(CreditStrip, EachPillarPricesItsCdsToZeroUnderEveryInterpolation) {
    using math::interpolation::interpolator::Interpolator;
    struct Row {
        const char* name;
        std::vector<int> months;
        std::vector<double> spreads;
        Calendar calendar;
        Date reference;
    };
    const Date saturday = D("2025-01-04");
    const Row rows[] = {
        {"1Y 3Y 5Y", {12, 36, 60}, {0.008, 0.010, 0.012}, Calendar{}, kRef},
        {"10Y 30Y", {120, 360}, {0.015, 0.016}, Calendar{}, kRef},
        {"6M to 30Y, a zero spread, from a Saturday", {6, 24, 36, 84, 120, 240, 360},
         {0.004, 0.0, 0.009, 0.014, 0.016, 0.017, 0.0165}, sofr(), saturday},
        {"one pillar", {60}, {0.02}, Calendar{}, kRef},
    };
    for (const Interpolator interpolator :
         {Interpolator::LogLinear, Interpolator::Linear, Interpolator::CubicSpline}) {
        for (const Row& row : rows) {
            const std::string name = std::string(math::interpolation::interpolator::name(interpolator)) + " " + row.name;
            std::vector<Date> pillars;
            for (int m : row.months) pillars.push_back(row.reference.add_months(m));
            StripContext c = context(pillars, 0.4, row.calendar, row.reference);
            c.interpolator = interpolator;
            auto survivals = c.strip_survivals(row.spreads);
            ASSERT_TRUE(survivals.ok()) << name << ": " << survivals.error().to_string();
            ASSERT_EQ(survivals->size(), pillars.size()) << name;
            std::vector<Date> dates = {row.reference};
            std::vector<double> nodes = {1.0};
            dates.insert(dates.end(), pillars.begin(), pillars.end());
            nodes.insert(nodes.end(), survivals->begin(), survivals->end());
            auto curve = DF::new_(dates, nodes, DayCounter::Actual365, interpolator, true);
            ASSERT_TRUE(curve.ok()) << name;
            const auto on_curve = [&](Date d) { return *curve->discount_factor(d); };
            for (std::size_t k = 0; k < pillars.size(); ++k) {
                const double prev = k == 0 ? 1.0 : (*survivals)[k - 1];
                if (row.spreads[k] > 0.0) {
                    EXPECT_NEAR(cds_value_on(c, on_curve, k, row.spreads[k]), 0.0, 1e-12) << name << " " << k;
                    EXPECT_LT((*survivals)[k], prev) << name << " " << k;
                } else {
                    const double dt = time::daycounter::year_fraction(DayCounter::Actual365, k == 0 ? row.reference
                                                                                                  : pillars[k - 1],
                                                                      pillars[k]);
                    EXPECT_NEAR((*survivals)[k], prev * std::exp(-1e-12 * dt), 1e-15) << name << " " << k;
                }
            }
            if (interpolator == Interpolator::LogLinear) {
                // The hazards' own survivals, to the bit.
                auto hazards = c.strip(row.spreads);
                ASSERT_TRUE(hazards.ok());
                EXPECT_EQ(*survivals, c.survivals_at_pillars(*hazards)) << name;
            }
        }
    }
}

TEST(CreditStrip, NonPositiveSpreadsKeepTheFloorHazard) {
    StripContext c = context({D("2026-03-20"), D("2027-03-20"), D("2028-03-20")});
    auto hazards = c.strip({0.0, -0.01, 0.01});
    ASSERT_TRUE(hazards.ok());
    EXPECT_EQ((*hazards)[0], 1e-12);
    EXPECT_EQ((*hazards)[1], 1e-12);
    EXPECT_GT((*hazards)[2], 0.01);
}

TEST(CreditStrip, FailuresNameThePillar) {
    struct Row {
        double spread;
        double recovery;
    };
    // A spread no hazard up to 20 can pay for, and a recovery of 1 that leaves no protection to buy.
    for (const Row& row : {Row{25.0, 0.4}, Row{0.01, 1.0}}) {
        StripContext c = context({D("2026-03-20"), D("2027-03-20")}, row.recovery);
        auto r = c.strip({0.01, row.spread});
        if (row.recovery == 1.0) r = c.strip({row.spread, row.spread});
        ASSERT_FALSE(r.ok());
        const std::string pillar = row.recovery == 1.0 ? "0 (2026-03-20)" : "1 (2027-03-20)";
        EXPECT_EQ(r.error().to_string(), "Solver error: Credit strip failed at pillar " + pillar +
                                             ": Solver error: Bisection requires a sign change over the bracket.");
    }
    // Solved on the survivals: a spread far above the one before would need a survival below zero, or a hazard
    // rate above 20, and one far below it a survival above the one before.
    struct Solved {
        math::interpolation::interpolator::Interpolator interpolator;
        std::vector<double> spreads;
        const char* error;
    };
    using math::interpolation::interpolator::Interpolator;
    const Solved solved[] = {
        {Interpolator::Linear, {0.01, 25.0},
         "Solver error: Credit strip failed at pillar 1 (2027-03-20): under Linear interpolation its CDS is worth "
         "nothing at a survival probability of "},
        {Interpolator::CubicSpline, {0.03, 0.0005},
         "Solver error: Credit strip failed at pillar 1 (2027-03-20): under CubicSpline interpolation its CDS is "
         "worth nothing at a survival probability of "},
    };
    for (const Solved& row : solved) {
        StripContext c = context({D("2026-03-20"), D("2027-03-20")});
        c.interpolator = row.interpolator;
        auto r = c.strip_survivals(row.spreads);
        ASSERT_FALSE(r.ok()) << row.error;
        EXPECT_EQ(r.error().to_string().rfind(row.error, 0), 0u) << r.error().to_string();
        EXPECT_NE(r.error().to_string().find("the strip takes hazard rates from 1e-12 to 20"), std::string::npos);
    }
}

}  // namespace

}  // namespace creditstrip_test
