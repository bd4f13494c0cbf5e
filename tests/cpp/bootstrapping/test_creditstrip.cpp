// Hazard stripping of credit curves against an independent valuation of the CDS legs.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "date_literals.hpp"
#include "rates/bootstrapping/creditcurvebootstrapper.hpp"
#include "time/schedule.hpp"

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

DF flat_discount(double r) {
    std::vector<Date> dates = {kRef, D("2027-03-20"), D("2030-03-20"), D("2036-03-20")};
    std::vector<double> dfs;
    for (const Date& d : dates) dfs.push_back(std::exp(-r * time::daycounter::year_fraction(DayCounter::Actual365, kRef, d)));
    return *DF::new_(dates, dfs, DayCounter::Actual365, math::interpolation::interpolator::Interpolator::LogLinear, true);
}

StripContext context(std::vector<Date> pillars, double recovery = 0.4) {
    std::vector<DayCounter> dcs(pillars.size(), DayCounter::Actual360);
    return StripContext{flat_discount(0.03), std::move(pillars), std::move(dcs), recovery, kRef,
                        time::enums::Frequency::Quarterly, DayCounter::Actual365};
}

// The CDS value written out afresh: quarterly dates stepped back from the maturity, survival from the
// hazards over the pillar intervals.
double cds_value(const StripContext& c, const std::vector<double>& hazards, std::size_t k, double spread) {
    std::vector<Date> dates = {c.pillar_dates[k]};
    for (int m = 3;; m += 3) {
        Date d = c.pillar_dates[k].add_months(-m);
        if (d <= kRef) break;
        dates.insert(dates.begin(), d);
    }
    dates.insert(dates.begin(), kRef);
    auto surv = [&](Date d) {
        const double t = time::daycounter::year_fraction(DayCounter::Actual365, kRef, d);
        double h = 0.0, lo = 0.0;
        for (std::size_t i = 0; i < hazards.size(); ++i) {
            const double hi = i + 1 == hazards.size()
                                  ? 1e9
                                  : time::daycounter::year_fraction(DayCounter::Actual365, kRef, c.pillar_dates[i]);
            h += hazards[i] * std::max(0.0, std::min(t, hi) - lo);
            lo = hi;
        }
        return std::exp(-h);
    };
    double premium = 0.0, protection = 0.0;
    for (std::size_t j = 1; j < dates.size(); ++j) {
        const double p = *c.discount_curve.discount_factor(dates[j]);
        const double s0 = surv(dates[j - 1]), s1 = surv(dates[j]);
        premium += spread * time::daycounter::year_fraction(DayCounter::Actual360, dates[j - 1], dates[j]) * p *
                   (s1 + 0.5 * (s0 - s1));
        protection += (1.0 - c.recovery) * p * (s0 - s1);
    }
    return premium - protection;
}

TEST(CreditStrip, EachPillarPricesItsCdsToZero) {
    StripContext c = context({D("2026-06-20"), D("2028-03-20"), D("2030-06-20"), D("2035-03-20")});
    const std::vector<double> spreads = {0.006, 0.0085, 0.011, 0.0135};
    auto hazards = c.strip(spreads);
    ASSERT_TRUE(hazards.ok()) << hazards.error().to_string();
    ASSERT_EQ(hazards->size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        // The CDS of pillar k only reads hazards up to its own.
        std::vector<double> upto(hazards->begin(), hazards->begin() + static_cast<long>(k) + 1);
        EXPECT_NEAR(cds_value(c, upto, k, spreads[k]), 0.0, 1e-12) << k;
        // Roughly spread / (1 - R), the credit triangle.
        EXPECT_NEAR((*hazards)[k], spreads[k] / 0.6, 0.01) << k;
    }
    const std::vector<double> s = c.survivals_at_pillars(*hazards);
    double h = 0.0, prev = 0.0;
    for (std::size_t k = 0; k < 4; ++k) {
        const double t = time::daycounter::year_fraction(DayCounter::Actual365, kRef, c.pillar_dates[k]);
        h += (*hazards)[k] * (t - prev);
        prev = t;
        EXPECT_NEAR(s[k], std::exp(-h), 1e-15) << k;
    }
}

TEST(CreditStrip, HazardObjectiveMatchesTheLegsForAnyTrialHazard) {
    StripContext c = context({D("2026-06-20"), D("2029-03-20")});
    auto schedule = time::schedule::MakeSchedule(kRef, c.pillar_dates[1]).with_frequency(time::enums::Frequency::Quarterly).build();
    ASSERT_TRUE(schedule.ok());
    HazardObjective f{&c, {0.02}, schedule->dates, 0.01, DayCounter::Actual360};
    for (double x : {1e-12, 0.01, 0.05, 0.3}) {
        auto v = f.call(x);
        ASSERT_TRUE(v.ok());
        EXPECT_NEAR(*v, cds_value(c, {0.02, x}, 1, 0.01), 1e-15) << x;
    }
    EXPECT_EQ(f.hazards.size(), 1u);  // the trial hazard is not kept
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
}

}  // namespace

}  // namespace creditstrip_test
