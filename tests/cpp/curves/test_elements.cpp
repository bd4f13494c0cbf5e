/*
 * Checks how a curve carries quotes, labels and sensitivity rows next to its discount factors, and
 * how these reach the tape. The main path is to clone a finished curve, put the clone's pillars on
 * the tape, look up a factor, sweep back and read the adjoints of the quotes. The order matters,
 * because the lookup has to be recorded against pillars already on the tape. The later tests wrap
 * such a curve in an owning handle and in records whose copies share one curve, where a writer
 * must be released before anyone else borrows.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "core/elements/curveelement.hpp"
#include "helpers.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"

namespace elements_test {

using marivel::ad::dual::Dual;
using marivel::ad::forward::primal;
using marivel::core::elements::curveelement::ADCurveElement;
using marivel::core::elements::curveelement::CreditCurveElement;
using marivel::core::elements::curveelement::DiscountCurveElement;
using marivel::core::elements::curveelement::OwnedCurveElement;
using marivel::indices::marketindex::MarketIndex;
using marivel::math::interpolation::interpolator::Interpolator;
using marivel::rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
using marivel::testing::D;
using marivel::testing::outcome;
using marivel::time::date::Date;
using marivel::time::daycounter::DayCounter;
namespace tape = marivel::ad::tape;

namespace {

using DualCurve = DiscountTermStructure<Dual>;

// Under Actual365 the pillar times are exactly 0, 1 and 2 years.
const std::vector<Date> kDates = {D("2025-01-01"), D("2026-01-01"), D("2027-01-01")};

// The factors are constants and carry no tape node. A fresh curve comes back by value, so a test
// can hand it to a setter without affecting the others.
DualCurve plain_dual_curve() {
    return DualCurve::new_(kDates, {Dual::constant(1.0), Dual::constant(0.97), Dual::constant(0.94)},
                           DayCounter::Actual365, Interpolator::LogLinear, true)
        .value();
}

// Three quotes A, B, C behind a curve of three pillars, with its sensitivity rows.
std::unique_ptr<ADCurveElement> bootstrapped_like() {
    auto c = DualCurve::with_pillar_values(plain_dual_curve(),
                                           {Dual::constant(0.03), Dual::constant(0.031), Dual::constant(0.032)});
    auto l = DualCurve::with_pillar_labels(std::move(c).value(), {"A", "B", "C"});
    // Row i belongs to pillar i + 1, as the reference factor is fixed and has no row, and column j
    // belongs to quote j. So the factor 0.97 moves by 0.5 per unit of A, and 0.94 moves by -0.2,
    // -0.9 and 0.4 per unit of A, B and C.
    auto s = DualCurve::with_ift_sensitivities(std::move(l).value(), {{0.5, 0.0, 2e-17}, {-0.2, -0.9, 0.4}});
    return std::make_unique<DualCurve>(std::move(s));
}

// Whichever of labels and values is set second is counted against the first. Without values,
// labels are counted against the three discount factors.
TEST(CurveElement, SettersCheckCountsInOrder) {
    EXPECT_EQ(outcome(DualCurve::with_pillar_labels(plain_dual_curve(), {"A", "B"})),
              "Invalid value error: Pillar labels need to have the same size as the exposed pillar values");
    auto values = DualCurve::with_pillar_values(plain_dual_curve(), {Dual::constant(1.0), Dual::constant(2.0)});
    // Two labels pass on a curve of three pillars, because the two exposed values now set the
    // count and not the factors.
    EXPECT_EQ(outcome(DualCurve::with_pillar_labels(std::move(values).value(), {"A", "B"})), "ok");
    auto labelled = DualCurve::with_pillar_labels(plain_dual_curve(), {"A", "B", "C"}).value();
    // Passed as a copy and not moved, since the labelled curve is read again below and a refused
    // setter must leave it usable.
    EXPECT_EQ(outcome(DualCurve::with_pillar_values(labelled, {Dual::constant(1.0)})),
              "Invalid value error: Pillar values need to have the same size as pillar labels");
    EXPECT_EQ(outcome(DualCurve::with_pillar_values(plain_dual_curve(), {})),
              "Invalid value error: Pillar values cannot be empty");
    // without values, the labels pair with the discount factors
    auto pillars = labelled.pillars().value();
    ASSERT_EQ(pillars.size(), 3u);
    EXPECT_EQ(pillars[1].first, "B");
    EXPECT_EQ(pillars[1].second->value(), 0.97);
    // Without labels there is nothing to pair, so the answer is empty even though the curve has
    // factors.
    EXPECT_FALSE(plain_dual_curve().pillars().has_value());
    EXPECT_FALSE(plain_dual_curve().pillar_labels().has_value());
}

// clone, pillars on the tape, sweep: the factors depend on the quotes through the sensitivity rows.
TEST(CurveElement, CloneThenPillarsOnTapeGivesTheSensitivityPartials) {
    const auto original = bootstrapped_like();
    tape::start_recording_fwd();
    auto copy = original->clone_curve().value();
    EXPECT_EQ(copy->ift_sensitivities(), original->ift_sensitivities());  // shared, not copied
    // Cloning puts nothing on the tape, even while it records; that takes the separate call below.
    for (const auto& [date, df] : *copy->nodes()) EXPECT_FALSE(df.has_node()) << date.to_string();
    // From here each factor with a row depends on the quotes, through terms of the form
    // sensitivity times the quote's move. The move is zero at the current quotes, which is why the
    // values do not change.
    copy->put_pillars_on_tape();
    // Taken after the pillars' own nodes, so that the count below measures the lookup alone.
    const std::size_t before = tape::thread_tape().len();
    const Dual df1 = copy->discount_factor(kDates[1]).value();
    EXPECT_EQ(df1.value(), 0.97);  // added terms are zero in value
    // the recorded lookup is one node
    EXPECT_EQ(tape::thread_tape().len(), before + 1);
    ASSERT_TRUE(df1.backward_to_mark().ok());
    const auto pillars = copy->pillars().value();
    ASSERT_EQ(pillars.size(), 3u);
    // At the first pillar after the reference only the first row matters. Its entry of 2e-17 must
    // give exactly 0.0, which shows that the term was left out and not merely small.
    const double expected[] = {0.5, 0.0, 0.0};  // 2e-17 lies under the skip threshold
    for (std::size_t j = 0; j < 3; ++j)
        EXPECT_EQ(primal(pillars[j].second->adjoint().value()), expected[j]) << pillars[j].first;
    // the third pillar's factor carries the second row
    tape::start_recording_fwd();
    // A new clone gives the second sweep quotes of its own, so the partials read below are not
    // mixed with those of the first copy.
    auto copy2 = original->clone_curve().value();
    copy2->put_pillars_on_tape();
    const Dual df2 = copy2->discount_factor(kDates[2]).value();
    ASSERT_TRUE(df2.backward_to_mark().ok());
    const auto p2 = copy2->pillars().value();
    EXPECT_NEAR(primal(p2[0].second->adjoint().value()), -0.2, 1e-12);
    EXPECT_NEAR(primal(p2[1].second->adjoint().value()), -0.9, 1e-12);
    EXPECT_NEAR(primal(p2[2].second->adjoint().value()), 0.4, 1e-12);
    tape::stop_recording_fwd();
    // the original never went on the tape
    for (const auto& [label, q] : *original->pillars()) EXPECT_FALSE(q->has_node()) << label;
}

// A matrix shorter than the curve (or than the pillar values) is read only as far as it reaches.
TEST(CurveElement, ShortSensitivityRowsReadNothingBeyondThem) {
    // Two values on a curve of three pillars are accepted here because no labels are set to count
    // them against.
    auto c = DualCurve::with_pillar_values(plain_dual_curve(), {Dual::constant(0.03), Dual::constant(0.031)}).value();
    // One row with one column links the factor 0.97 to the first quote. The factor 0.94 has no row
    // and the second quote no column, so indexing by the curve's size would read past the matrix.
    c = DualCurve::with_ift_sensitivities(std::move(c), {{0.7}});
    tape::start_recording_fwd();
    c.put_pillars_on_tape();
    const Dual df1 = c.discount_factor(kDates[1]).value();
    const Dual df2 = c.discount_factor(kDates[2]).value();
    EXPECT_EQ(df2.value(), 0.94);
    ASSERT_TRUE(df1.backward_to_mark().ok());
    EXPECT_EQ(primal((*c.pillar_values())[0].adjoint().value()), 0.7);
    // The second quote must be readable and zero, although the matrix says nothing about it.
    EXPECT_EQ(primal((*c.pillar_values())[1].adjoint().value()), 0.0);
    tape::stop_recording_fwd();
}

TEST(CurveElement, WithoutValuesTheFactorsBecomeTheInputs) {
    tape::start_recording_fwd();
    auto c = DualCurve::with_pillar_labels(plain_dual_curve(), {"A", "B", "C"}).value();
    c.put_pillars_on_tape();
    // Halfway between the pillars at 1 and 2, the log-linear value is sqrt(0.97 * 0.94) = 0.9549.
    // Its partials are about 0.492 to B and 0.508 to C, and zero to A, which does not bound this
    // segment.
    const Dual df = c.discount_factor_from_time(1.5).value();
    ASSERT_TRUE(df.backward_to_mark().ok());
    const auto p = c.pillars().value();
    EXPECT_EQ(primal(p[0].second->adjoint().value()), 0.0);
    EXPECT_GT(primal(p[1].second->adjoint().value()), 0.0);
    EXPECT_GT(primal(p[2].second->adjoint().value()), 0.0);
    tape::stop_recording_fwd();
}

TEST(CurveElement, OwnedHandleForwardsEveryOperation) {
    auto inner = bootstrapped_like();
    // Kept before ownership moves into the handle, to show that the handle refers to the same
    // object and not to a copy.
    const ADCurveElement* raw = inner.get();
    OwnedCurveElement owned(std::move(inner));
    EXPECT_EQ(&owned.get(), raw);
    EXPECT_EQ(owned.reference_date(), kDates[0]);
    EXPECT_EQ(owned.discount_factor(kDates[2]).value().value(), 0.94);
    EXPECT_EQ(owned.pillar_labels().value(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(owned.ift_sensitivities(), raw->ift_sensitivities());
    EXPECT_EQ(owned.nodes()->size(), 3u);
    EXPECT_EQ(outcome(owned.discount_factor_from_time(-1.0)), "Invalid value error: Time must be non-negative");
}

TEST(CurveElement, RecordsShareTheirCurveAndCopyToPlainNumbers) {
    const DiscountCurveElement e(MarketIndex::SOFR, bootstrapped_like());
    const DiscountCurveElement copy = e;
    EXPECT_TRUE(copy.shares_curve_with(e));
    tape::start_recording_fwd();
    {
        // The guard has to go out of scope before the curve is read again below: a reader borrowed
        // while the writer lives would break the borrow rule.
        auto w = copy.curve_mut();
        w->put_pillars_on_tape();
    }
    // seen through the first handle, the curve is on the tape
    EXPECT_TRUE(e.curve()->pillars().value()[0].second->has_node());
    tape::stop_recording_fwd();
    {
        auto r1 = e.curve();
        auto r2 = copy.curve();  // any number of readers
        EXPECT_EQ(r1->reference_date(), r2->reference_date());
    }
    // Dates, factors, interpolator and extrapolation are carried over, while the day counter is
    // the caller's: Actual360 here, although the curve was built on Actual365.
    const auto plain = e.to_f64_term_structure(DayCounter::Actual360).value();
    EXPECT_EQ(plain.discount_factors(), (std::vector<double>{1.0, 0.97, 0.94}));
    EXPECT_EQ(plain.dates(), kDates);
    EXPECT_EQ(plain.day_counter(), DayCounter::Actual360);
    EXPECT_EQ(plain.interpolator(), Interpolator::LogLinear);
    EXPECT_TRUE(plain.enable_extrapolation());

    // The recovery is a plain member copied with the record, while the curve behind both records
    // stays one object.
    const CreditCurveElement credit(MarketIndex::credit("ACME"), bootstrapped_like(), 0.4);
    const CreditCurveElement credit_copy = credit;
    EXPECT_EQ(credit_copy.recovery, 0.4);
    EXPECT_TRUE(credit_copy.shares_curve_with(credit));
}

// The reader is still alive when the writer is requested, so the process must stop. EXPECT_DEATH
// runs the block in a child process and matches the text against its error output; googletest runs
// suites whose names end in DeathTest before the others.
TEST(CurveElementDeathTest, BreakingTheBorrowRuleStops) {
    const DiscountCurveElement e(MarketIndex::SOFR, bootstrapped_like());
    EXPECT_DEATH(
        {
            auto r = e.curve();
            auto w = e.curve_mut();
        },
        "borrowed for writing while already borrowed");
}

}  // namespace

}  // namespace elements_test
