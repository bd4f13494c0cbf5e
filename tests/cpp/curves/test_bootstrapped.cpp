/*
 * Exercises a curve that can hold its data in three ways: as solved discount factors, as a
 * snapshot of zero rates, or as a base and a spread curve combined. The tests follow lookups, the
 * lists of times and pillars, and bumps through each of these sources. A bump acts differently by
 * source: solved factors move along stored sensitivities, zero rates cause a rebuild, and a
 * composite passes the bump to the component that owns the index. Pillars of a composite are
 * numbered base first, then spread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "helpers.hpp"
#include "rates/bootstrapping/bootstrappedcurve.hpp"

using marivel::ad::dual::Dual;
using marivel::indices::marketindex::MarketIndex;
using marivel::math::interpolation::interpolator::Interpolator;
using marivel::rates::bootstrapping::bootstrappedcurve::BootstrappedCurve;
using marivel::rates::bootstrapping::bootstrappedcurve::Composite;
using marivel::rates::bootstrapping::bootstrappedcurve::ZeroRates;
using marivel::rates::compounding::Compounding;
using marivel::rates::interestrate::RateDefinition;
using marivel::rates::yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure;
using marivel::testing::D;
using marivel::testing::outcome;
using marivel::time::date::Date;
using marivel::time::daycounter::DayCounter;
using marivel::time::enums::Frequency;

namespace {

const RateDefinition kCont{DayCounter::Actual365, Compounding::Continuous, Frequency::Annual};

// Gives a log-linear curve with factors 1, 0.97 and 0.94 at years 0, 1 and 2. Each row of ift
// belongs to one factor after the leading 1, and each column to one pillar.
BootstrappedCurve solved(std::vector<std::vector<double>> ift, std::vector<std::string> labels) {
    auto c = BootstrappedCurve::from_discount_factors(MarketIndex::SOFR, {0.0, 1.0, 2.0}, {1.0, 0.97, 0.94},
                                                      D("2025-01-01"), Interpolator::LogLinear, DayCounter::Actual365);
    // Without labels the curve is returned before any pillar value is set, which the tests use to
    // provoke the error for unset values; ift is then ignored too.
    if (labels.empty()) return c;
    std::vector<Dual> values;
    // Pillar values are 0.03, 0.031 and so on, and do not have to agree with the discount factors.
    for (std::size_t i = 0; i < labels.size(); ++i) values.push_back(Dual::constant(0.03 + 0.001 * i));
    c = std::move(c).with_pillar_values(std::move(values)).with_pillar_labels(std::move(labels));
    if (!ift.empty()) c = std::move(c).with_ift_sensitivities(std::move(ift));
    return c;
}

// Rates are continuously compounded and linearly interpolated, with extrapolation switched on. The
// pillars get no labels.
BootstrappedCurve zero_snapshot(std::vector<Date> dates, std::vector<double> rates, DayCounter dc = DayCounter::Actual365) {
    auto z = ZeroRateTermStructure<double>::new_(D("2025-01-01"), std::move(dates), std::move(rates),
                                                 RateDefinition{dc, Compounding::Continuous, Frequency::Annual},
                                                 Interpolator::Linear, true);
    return BootstrappedCurve::from_zero_rates(MarketIndex::ESTR, std::move(z).value()).value();
}

TEST(BootstrappedCurve, LookupsBySource) {
    const auto df = solved({}, {});
    // Halfway between two nodes, log-linear interpolation gives the geometric mean of their
    // factors. Beyond the last node the final slope goes on, so year 3 is 0.94 times another 0.94
    // / 0.97.
    EXPECT_NEAR(df.discount_factor_from_time(1.5).value(), std::sqrt(0.97 * 0.94), 1e-15);
    EXPECT_NEAR(df.discount_factor_from_time(3.0).value(), 0.94 * 0.94 / 0.97, 1e-15);  // always extrapolates
    // Both years have 365 days, so the dates fall on times 1 and 2 and the continuous rate is the
    // log of the factor ratio over one year.
    const double fwd = df.forward_rate(D("2026-01-01"), D("2027-01-01"), kCont).value();
    EXPECT_NEAR(fwd, std::log(0.97 / 0.94), 1e-15);

    const auto zero = zero_snapshot({D("2026-01-01"), D("2027-01-01")}, {0.02, 0.03});
    EXPECT_DOUBLE_EQ(zero.discount_factor(D("2027-01-01")).value(), std::exp(-0.03 * 2.0));
    // A leading time 0 is added in front of the two pillar times.
    EXPECT_EQ(zero.times(), (std::vector<double>{0.0, 1.0, 2.0}));

    auto comp = BootstrappedCurve::from_components(MarketIndex::other("SPREAD"), solved({}, {"A", "B"}), zero);
    ASSERT_TRUE(comp.ok());
    EXPECT_DOUBLE_EQ(comp->discount_factor_from_time(1.0).value(), 0.97 * std::exp(-0.02));
    // A composite has no grid of its own and reports just the starting point; factors come from
    // multiplying the two components.
    EXPECT_EQ(comp->times(), std::vector<double>{0.0});
    EXPECT_EQ(comp->discount_factors(), std::vector<double>{1.0});
    // Two values from the solved base and two from the zero snapshot.
    EXPECT_EQ(comp->pillar_values().value().size(), 4u);
    // the zero snapshot is unlabelled: its labels count as none
    EXPECT_EQ(comp->pillar_labels().value(), (std::vector<std::string>{"A", "B"}));
    // The spread df has no pillar values, so the composite cannot be put together and reports the
    // same error as asking df directly.
    EXPECT_EQ(outcome(BootstrappedCurve::from_components(MarketIndex::SOFR, solved({}, {}).with_pillar_values({}), df)),
              "Invalid value error: Pillar values not set");
    EXPECT_EQ(outcome(df.pillar_values()), "Invalid value error: Pillar values not set");
}

TEST(BootstrappedCurve, ZeroRatesMergeEqualTimesButKeepEveryRate) {
    // the first pillar on the reference date shares the leading time 0
    const auto s = zero_snapshot({D("2025-01-01"), D("2025-03-01"), D("2025-06-02")}, {0.01, 0.02, 0.03});
    // The added time 0 and the first pillar coincide, giving three times and not four, while all
    // three rates remain as pillar values. Position i in the times therefore need not belong to
    // rate i - 1.
    EXPECT_EQ(s.times().size(), 3u);
    EXPECT_EQ(s.discount_factors().size(), 3u);
    EXPECT_EQ(s.pillar_values().value().size(), 3u);
    EXPECT_EQ(s.pillar_values().value()[0].value(), 0.01);
    const auto same = zero_snapshot({D("2025-01-01"), D("2025-06-02")}, {0.01, 0.03});
    EXPECT_EQ(same.times().size(), 2u);
    EXPECT_EQ(same.discount_factors()[0], 1.0);
    EXPECT_EQ(same.pillar_values().value().size(), 2u);
    EXPECT_EQ(same.pillar_labels().value().size(), 0u);
}

TEST(BootstrappedCurve, BumpPillarBySource) {
    // solved curve: first-order move of every factor by its sensitivity row
    auto a = solved({{0.5, -1.0}, {0.25, 2.0}}, {"Q1", "Q2"});
    // Column 1 of the rows is used: the factors move by -1.0 * 0.01 and 2.0 * 0.01, so both end at
    // 0.96.
    ASSERT_TRUE(a.bump_pillar(1, 0.01).ok());
    EXPECT_NEAR(a.discount_factors()[1], 0.97 - 0.01, 1e-15);
    EXPECT_NEAR(a.discount_factors()[2], 0.94 + 0.02, 1e-15);
    EXPECT_EQ(a.discount_factors()[0], 1.0);
    EXPECT_NEAR(a.pillar_values().value()[1].value(), 0.031 + 0.01, 1e-15);
    EXPECT_NEAR(a.discount_factor_from_time(1.0).value(), 0.96, 1e-15);  // lookups see the bump

    auto no_ift = solved({}, {"Q1"});
    EXPECT_EQ(outcome(no_ift.bump_pillar(0, 0.01)), "Value not set error: Parent curve IFT sensitivities");

    // zero rates: the curve is rebuilt with the moved rate
    auto z = zero_snapshot({D("2026-01-01"), D("2027-01-01")}, {0.02, 0.03});
    ASSERT_TRUE(z.bump_pillar(1, 0.001).ok());
    // Rate 1 sits at factor index 2 because of the leading time 0.
    EXPECT_DOUBLE_EQ(z.discount_factors()[2], std::exp(-0.031 * 2.0));
    EXPECT_EQ(std::get<ZeroRates>(z.source()).curve.rates()[1], 0.031);
    // a bump that breaks the zero curve is refused by its rebuild
    auto broken = zero_snapshot({D("2026-01-01")}, {0.02});
    EXPECT_EQ(outcome(broken.bump_pillar(0, std::nan(""))), "Invalid value error: Zero curve rates must be finite");

    // composite: indices past the base's count reach the spread
    auto comp = BootstrappedCurve::from_components(MarketIndex::other("C"), solved({{1.0, 0.0}, {1.0, 0.0}}, {"B1", "B2"}),
                                                   zero_snapshot({D("2026-01-01")}, {0.01}))
                    .value();
    // The base owns indices 0 and 1, so index 2 becomes index 0 of the spread, whose rate goes
    // from 0.01 to 0.02 while the base keeps 0.97.
    ASSERT_TRUE(comp.bump_pillar(2, 0.01).ok());
    // A reference into comp, so the reads after the second bump see the changed base.
    const auto& parts = std::get<Composite>(comp.source());
    EXPECT_EQ(std::get<ZeroRates>(parts.spread->source()).curve.rates()[0], 0.02);
    EXPECT_EQ(parts.base->discount_factors()[1], 0.97);
    ASSERT_TRUE(comp.bump_pillar(0, 0.01).ok());
    EXPECT_NEAR(parts.base->discount_factors()[1], 0.98, 1e-15);
    EXPECT_NEAR(comp.pillar_values().value()[2].value(), 0.02, 1e-15);

    // out of range is refused without reading past the values
    EXPECT_EQ(outcome(comp.bump_pillar(3, 0.01)), "Invalid value error: Pillar index 3 is out of range for 3 pillar values");
    EXPECT_EQ(outcome(solved({}, {}).with_pillar_values({}).bump_pillar(0, 0.1)),
              "Invalid value error: Pillar index 0 is out of range for 0 pillar values");

    // copies are deep
    BootstrappedCurve copy = comp;
    // If the copy shared its components, this bump would also move the original's spread rate to
    // 0.03.
    ASSERT_TRUE(copy.bump_pillar(2, 0.01).ok());
    EXPECT_EQ(std::get<ZeroRates>(std::get<Composite>(comp.source()).spread->source()).curve.rates()[0], 0.02);
}

}  // namespace
