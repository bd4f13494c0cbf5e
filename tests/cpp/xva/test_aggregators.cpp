/*
 * Checks how simulated exposures on a row of dates become credit and funding adjustments. A
 * factory holds the market inputs and the number of paths; create_aggregator turns them into
 * survivals or spreads for the given dates and also returns the named inputs, and aggregate_path
 * then reduces one path to its share of the average. The same dates must go to both calls, since
 * the precomputed figures are matched to exposures by position. Expected values are worked out by
 * hand, and sensitivities are compared with bumped revaluations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ad/tape.hpp"
#include "date_literals.hpp"
#include "xva/aggregator.hpp"

namespace marivel::xva::aggregator {
namespace {

using marivel::testing::D;
namespace tape = ad::tape;

// Constants have no place on the tape, so in the sensitivity test the derivatives flow only to the
// factory's own inputs.
std::vector<Dual> values(std::initializer_list<double> xs) {
    std::vector<Dual> out;
    for (double x : xs) out.push_back(Dual::constant(x));
    return out;
}

const std::vector<Date> kTwoDates{D("2025-01-01"), D("2026-01-01")};  // 365 days apart

// Values one path with flat credit inputs. The first date doubles as the valuation date, and with
// one path the weight is 1, so the result is the full adjustment. No discount factors are set,
// which leaves the exposures undiscounted.
double cva(double spread, double recovery, const std::vector<Dual>& v, const std::vector<Date>& dates = kTwoDates) {
    CvaFactory f;
    f.credit_spread = spread;
    f.recovery = recovery;
    f.n_paths = 1;
    auto b = f.create_aggregator(dates.front(), dates);
    return b.aggregator->aggregate_path(v, dates).value();
}

TEST(XvaAggregators, FlatCva) {
    // LGD 0.4, hazard 0.05: 0.4 x 100 x (1 - e^-0.05).
    EXPECT_NEAR(cva(0.02, 0.6, values({0, 100})), 1.9508230, 1e-7);
    // The hazard rate is the spread over the loss given default: 0.02 / (1 - 0.6) = 0.05.
    EXPECT_NEAR(cva(0.02, 0.6, values({0, 100})), 0.4 * 100 * (1 - std::exp(-0.05)), 1e-13);
    struct Row { std::vector<Dual> v; std::vector<Date> dates; };
    // An exposure is weighted by the chance of default in the interval ending at its date. The
    // first date has no such interval, so the 50 in the first row counts for nothing, and the -100
    // is cut to zero because only positive exposure is lost in a default.
    const Row zero[] = {
        {values({50, -100}), kTwoDates},                      // no positive exposure after the first date
        {values({0, 0}), kTwoDates},
        {values({100}), {D("2025-01-01")}},                   // a single exposure date
        {values({0, std::numeric_limits<double>::quiet_NaN()}), kTwoDates},  // a NaN path value counts 0
    };
    for (const auto& r : zero) EXPECT_EQ(cva(0.02, 0.6, r.v, r.dates), 0.0);

    // Discount factors and the path weight scale the result.
    CvaFactory f;
    f.credit_spread = 0.02;
    f.recovery = 0.6;
    f.n_paths = 4;
    // The factor 0.9 applies to the exposure on the second date, and each of four paths
    // contributes a quarter: 1.950823 x 0.9 / 4 = 0.4389.
    f.discount_factors = std::vector<double>{1.0, 0.9};
    auto b = f.create_aggregator(kTwoDates[0], kTwoDates);
    EXPECT_NEAR(b.aggregator->aggregate_path(values({0, 100}), kTwoDates).value(), 1.9508230 * 0.9 / 4, 1e-7);
    ASSERT_EQ(b.inputs.size(), 2u);
    EXPECT_EQ(b.inputs[0].first, "CVA.credit_spread");
    EXPECT_EQ(b.inputs[1].first, "CVA.recovery");
    EXPECT_EQ(b.aggregator->name(), "CVA");
    EXPECT_EQ(f.name(), "CVA");
}

TEST(XvaAggregators, FlatCvaSensitivitiesMatchCentralDifferences) {
    // Recording must start before the aggregator is created, because the inputs have to be on the
    // tape when survivals are derived from them. Otherwise the backward pass would have nothing to
    // reach.
    tape::start_recording_fwd();
    CvaFactory f;
    f.credit_spread = 0.02;
    f.recovery = 0.6;
    f.n_paths = 1;
    const std::vector<Date> dates{D("2025-01-01"), D("2025-07-01"), D("2026-01-01")};
    auto b = f.create_aggregator(dates[0], dates);
    Dual out = b.aggregator->aggregate_path(values({0, 80, 100}), dates);
    ASSERT_TRUE(out.backward_to_mark().ok());
    const double h = 1e-6;
    // Bumping both ways cancels the first-order error of a one-sided difference. The bumped values
    // come from the helper, which repeats the same inputs with a new factory each time.
    const double d_spread = (cva(0.02 + h, 0.6, values({0, 80, 100}), dates) - cva(0.02 - h, 0.6, values({0, 80, 100}), dates)) / (2 * h);
    const double d_rec = (cva(0.02, 0.6 + h, values({0, 80, 100}), dates) - cva(0.02, 0.6 - h, values({0, 80, 100}), dates)) / (2 * h);
    EXPECT_NEAR(b.inputs[0].second.adjoint()->value.value, d_spread, 1e-5);
    EXPECT_NEAR(b.inputs[1].second.adjoint()->value.value, d_rec, 1e-5);
    // Recovery acts twice, lowering the loss but raising the hazard, and the two effects nearly
    // cancel for small spreads. This line makes sure that the match above is not just zero against
    // zero.
    EXPECT_NE(d_rec, 0.0);
    tape::stop_recording_fwd();
}

TEST(XvaAggregators, FlatFva) {
    FvaFactory f;
    f.funding_spread = 0.01;
    f.n_paths = 1;
    auto b = f.create_aggregator(kTwoDates[0], kTwoDates);
    // 100 x 0.01 over exactly one year gives 1. Unlike the credit adjustment, negative exposure is
    // kept and gives a funding benefit of the same size.
    EXPECT_NEAR(b.aggregator->aggregate_path(values({0, 100}), kTwoDates).value(), 1.0, 1e-14);
    EXPECT_NEAR(b.aggregator->aggregate_path(values({0, -100}), kTwoDates).value(), -1.0, 1e-14);
    ASSERT_EQ(b.inputs.size(), 1u);
    EXPECT_EQ(b.inputs[0].first, "FVA.funding_spread");
    EXPECT_EQ(b.aggregator->name(), "FVA");
}

TEST(XvaAggregators, CreditCurveSurvival) {
    // By default the survival is interpolated through its logarithm, which means a constant hazard
    // rate between pillars, and the last segment's hazard carries on beyond the last pillar.
    CreditCurveCvaFactory f;
    const Date v = D("2025-01-01");
    f.pillar_dates = {D("2026-01-01"), D("2027-01-01")};  // 1 and 2 years on Act/365
    f.pillar_values = {0.95, 0.9};
    f.pillar_labels = {"1Y", "2Y"};
    f.recovery = 0.4;
    f.n_paths = 1;
    // 0.5, 1.5 and 3 years, and the valuation date itself.
    const std::vector<Date> dates{v, D("2025-07-02"), D("2026-07-02"), D("2028-01-01")};
    auto b = f.create_aggregator(v, dates);
    // The cast reaches the precomputed survivals. It is unchecked, so it holds only while this
    // factory creates a CvaAggregator.
    const auto& agg = static_cast<const CvaAggregator&>(*b.aggregator);
    EXPECT_EQ(agg.survival[0].value(), 1.0);
    const double t1 = 182.0 / 365, t2 = 547.0 / 365, t3 = 1095.0 / 365;
    EXPECT_NEAR(agg.survival[1].value(), std::pow(0.95, t1), 1e-14);
    // At 1.4986 years the date is 0.4986 of the way from the first pillar to the second, so 0.95
    // is multiplied by the segment ratio 0.9 / 0.95 raised to that power.
    EXPECT_NEAR(agg.survival[2].value(), 0.95 * std::pow(0.9 / 0.95, t2 - 1), 1e-14);
    EXPECT_NEAR(agg.survival[3].value(), 0.9 * std::pow(0.9 / 0.95, t3 - 2), 1e-14);
    // At exactly half and one and a half years (365-day years): the square roots.
    CreditCurveCvaFactory exact = f;
    exact.day_counter = DayCounter::Actual365;
    // The division 365 / 2 is in integers and gives 182 days, hence the exponent 182 / 365 below.
    // The three-year survival is 0.9 x 0.9 / 0.95 = 0.8526316.
    auto e = exact.create_aggregator(v, {v, v + 365 / 2, v + 365 + 365 / 2, v + 3 * 365});
    const auto& ea = static_cast<const CvaAggregator&>(*e.aggregator);
    EXPECT_NEAR(ea.survival[3].value(), 0.8526316, 1e-7);
    EXPECT_NEAR(ea.survival[1].value(), std::pow(0.95, 182.0 / 365), 1e-14);
    ASSERT_EQ(b.inputs.size(), 3u);
    EXPECT_EQ(b.inputs[0].first, "CVA.1Y");
    EXPECT_EQ(b.inputs[1].first, "CVA.2Y");
    EXPECT_EQ(b.inputs[2].first, "CVA.recovery");
    // Single pillar: the previous point is time 0 with survival 1.
    CreditCurveCvaFactory one;
    one.pillar_dates = {D("2026-01-01")};
    one.pillar_values = {0.95};
    one.n_paths = 1;
    auto o = one.create_aggregator(v, {v, D("2027-01-01")});
    EXPECT_NEAR(static_cast<const CvaAggregator&>(*o.aggregator).survival[1].value(), 0.95 * 0.95, 1e-14);

    // Under Linear, as such a curve reads its survivals: straight from 1 at the valuation date through the pillars,
    // the last segment carried on past them; the same pillar inputs.
    CreditCurveCvaFactory linear = f;
    // Both segments fall by 0.05 a year, from 1 to 0.95 to 0.9, so the three-year survival is
    // about 0.85 instead of 0.8526.
    linear.interpolator = math::interpolation::interpolator::Interpolator::Linear;
    auto l = linear.create_aggregator(v, dates);
    const auto& la = static_cast<const CvaAggregator&>(*l.aggregator);
    EXPECT_EQ(la.survival[0].value(), 1.0);
    EXPECT_NEAR(la.survival[1].value(), 1 - 0.05 * t1, 1e-15);
    EXPECT_NEAR(la.survival[2].value(), 0.95 - 0.05 * (t2 - 1), 1e-15);
    EXPECT_NEAR(la.survival[3].value(), 0.9 - 0.05 * (t3 - 2), 1e-15);
    ASSERT_EQ(l.inputs.size(), 3u);
    EXPECT_EQ(l.inputs[0].first, "CVA.1Y");
}

TEST(XvaAggregators, FundingCurveFva) {
    const Date v = D("2025-01-01");
    // With neither pillars nor a spread curve the spread is zero, and there is nothing to report a
    // sensitivity to.
    FundingCurveFvaFactory empty;
    empty.n_paths = 1;
    auto e = empty.create_aggregator(v, kTwoDates);
    EXPECT_EQ(e.aggregator->aggregate_path(values({0, 100}), kTwoDates).value(), 0.0);
    EXPECT_TRUE(e.inputs.empty());

    FundingCurveFvaFactory f;
    f.pillar_dates = {D("2025-07-02"), D("2026-07-02")};
    f.pillar_values = {0.01, 0.03};
    f.pillar_labels = {"EUR.2025-07-02", "EUR.2026-07-02"};
    f.n_paths = 2;
    const std::vector<Date> dates{v, D("2025-04-02"), D("2026-01-01"), D("2027-01-01")};
    auto b = f.create_aggregator(v, dates);
    // The spread is a variant. std::get throws if the factory stored anything other than one
    // spread per date.
    const auto& spreads = std::get<FvaAggregator::PerDate>(static_cast<const FvaAggregator&>(*b.aggregator).funding_spread).spreads;
    EXPECT_NEAR(spreads[1].value(), 0.01, 1e-15);  // flat before the first pillar
    // 2026-01-01 lies 183 days into the 365 days between the pillars, so the spread is a little
    // over halfway: about 0.02003.
    EXPECT_NEAR(spreads[2].value(), 0.01 + 0.02 * 183.0 / 365, 1e-15);
    EXPECT_NEAR(spreads[3].value(), 0.03, 1e-15);  // flat after the last
    // Each exposure accrues over the interval ending at its date: 91, 274 and 365 days. The
    // division by 2 is the path weight.
    const double expected = (100 * spreads[1].value() * 91.0 / 365 + 100 * spreads[2].value() * 274.0 / 365 +
                             100 * spreads[3].value() * 365.0 / 365) / 2;
    EXPECT_NEAR(b.aggregator->aggregate_path(values({0, 100, 100, 100}), dates).value(), expected, 1e-13);
    ASSERT_EQ(b.inputs.size(), 2u);
    EXPECT_EQ(b.inputs[0].first, "FVA.EUR.2025-07-02");

    // A spread curve adds its zero rate and reports one input per curve pillar by date.
    auto curve = rates::yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure<double>::new_(
        v, {D("2026-01-01"), D("2027-01-01")}, {0.002, 0.004},
        {DayCounter::Actual365, rates::compounding::Compounding::Continuous, time::enums::Frequency::Annual},
        math::interpolation::interpolator::Interpolator::Linear, true);
    ASSERT_TRUE(curve) << curve.error().to_string();
    FundingCurveFvaFactory with_curve = f;
    with_curve.funding_spread_curve = *curve;
    auto c = with_curve.create_aggregator(v, dates);
    const auto& cs = std::get<FvaAggregator::PerDate>(static_cast<const FvaAggregator&>(*c.aggregator).funding_spread).spreads;
    // The difference between the two runs isolates what the curve adds, date by date. The loop
    // skips the valuation date, which has no interval before it.
    for (std::size_t i = 1; i < dates.size(); ++i) {
        const double tc = time::daycounter::year_fraction(DayCounter::Actual365, v, dates[i]);
        EXPECT_NEAR(cs[i].value() - spreads[i].value(), curve->zero_rate_from_time(tc).value(), 1e-15) << i;
    }
    // The factory's own pillars come first and the curve's follow, so code that reads inputs by
    // position depends on this order.
    ASSERT_EQ(c.inputs.size(), 4u);
    EXPECT_EQ(c.inputs[2].first, "FVA.funding_spread.2026-01-01");
    EXPECT_EQ(c.inputs[3].first, "FVA.funding_spread.2027-01-01");
}

}  // namespace
}  // namespace marivel::xva::aggregator
