/*
 * Checks a discount curve made by multiplying a base and a spread curve, and a plain-number view
 * of curves whose values carry derivatives. One helper builds small labelled curves, which are
 * handed over spread first although pillars and labels are listed base first. The tests cover
 * which component's error is reported, how derivatives recorded on the tape flow back to the
 * pillars of both components, and that copies in plain numbers give the same factors as the
 * original.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "core/elements/curveelement.hpp"
#include "helpers.hpp"
#include "rates/yieldtermstructure/compositetermstructure.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "rates/yieldtermstructure/primalcurve.hpp"
#include "rates/yieldtermstructure/zeroratetermstructure.hpp"

using marivel::ad::dual::Dual;
using marivel::ad::forward::primal;
using marivel::core::elements::curveelement::ADCurveElement;
using marivel::core::elements::curveelement::DiscountCurveElement;
using marivel::indices::marketindex::MarketIndex;
using marivel::math::interpolation::interpolator::Interpolator;
using marivel::rates::compounding::Compounding;
using marivel::rates::interestrate::RateDefinition;
using marivel::rates::yieldtermstructure::compositetermstructure::CompositeTermStructure;
using marivel::rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
using marivel::rates::yieldtermstructure::primalcurve::PrimalCurve;
using marivel::rates::yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure;
using marivel::testing::D;
using marivel::testing::outcome;
using marivel::time::date::Date;
using marivel::time::daycounter::DayCounter;
using marivel::time::enums::Frequency;
namespace tape = marivel::ad::tape;

namespace {

using DualCurve = DiscountTermStructure<Dual>;

// Two nodes are enough: factor 1 on the reference date and df on 2026-01-01, log-linear and with
// extrapolation on. With labels it also gets pillar values 0.01, 0.02 and so on, plus one
// sensitivity row of -0.5 per pillar for the single factor that can move.
std::unique_ptr<ADCurveElement> df_curve(Date ref, double df, std::vector<std::string> labels) {
    auto c = DualCurve::new_({ref, D("2026-01-01")}, {Dual::constant(1.0), Dual::constant(df)}, DayCounter::Actual365,
                             Interpolator::LogLinear, true)
                 .value();
    if (!labels.empty()) {
        std::vector<Dual> values;
        for (std::size_t i = 0; i < labels.size(); ++i) values.push_back(Dual::constant(0.01 * (i + 1)));
        // Each step takes the curve by move and gives it back, so c must be reassigned every time.
        // Values are set before the row that is sized from them.
        c = DualCurve::with_pillar_values(std::move(c), std::move(values)).value();
        c = DualCurve::with_pillar_labels(std::move(c), std::move(labels)).value();
        // Read the size before the call: argument evaluation order is unspecified.
        const std::size_t n = c.pillar_values()->size();
        c = DualCurve::with_ift_sensitivities(std::move(c), {std::vector<double>(n, -0.5)});
    }
    return std::make_unique<DualCurve>(std::move(c));
}

TEST(CompositeCurve, DiscountFactorsMultiplyAndLabelsRunBaseFirst) {
    struct Row {
        std::vector<std::string> base_labels, spread_labels, expected;
    };
    // A component without labels adds no pillars, so the combined list may come from one side
    // alone or be empty.
    const Row rows[] = {
        {{"A", "B"}, {"C"}, {"A", "B", "C"}},
        {{"A", "B"}, {}, {"A", "B"}},
        {{}, {"C"}, {"C"}},
        {{}, {}, {}},
    };
    for (const auto& r : rows) {
        // The spread is the first argument and the base the second, the reverse of the order in
        // which their labels come out.
        const auto c = CompositeTermStructure::from_curves(df_curve(D("2025-01-01"), 0.99, r.spread_labels),
                                                           df_curve(D("2025-01-01"), 0.95, r.base_labels));
        EXPECT_EQ(c.pillar_labels().value(), r.expected);
        const auto pillars = c.pillars().value();
        ASSERT_EQ(pillars.size(), r.expected.size());
        for (std::size_t i = 0; i < pillars.size(); ++i) EXPECT_EQ(pillars[i].first, r.expected[i]);
        // Both curves have a node on this date, so the factor is the plain product with no
        // interpolation involved.
        EXPECT_DOUBLE_EQ(c.discount_factor(D("2026-01-01")).value().value(), 0.95 * 0.99);
        // The components need not share node dates, so the composite offers neither nodes nor a
        // sensitivity matrix of its own.
        EXPECT_FALSE(c.nodes().has_value());
        EXPECT_EQ(c.ift_sensitivities(), nullptr);
    }
}

TEST(CompositeCurve, SpreadErrorsComeFirst) {
    // the spread starts later: a date before it fails there, though the base would fail too
    const auto c = CompositeTermStructure::from_curves(df_curve(D("2025-06-01"), 0.99, {}),
                                                       df_curve(D("2025-01-01"), 0.95, {}));
    // The reference date is the base's. 2025-03-01 lies after it but before the spread's start on
    // 2025-06-01, so the message names the spread's date.
    EXPECT_EQ(c.reference_date(), D("2025-01-01"));
    EXPECT_EQ(outcome(c.discount_factor(D("2025-03-01"))),
              "2025-03-01 is before the curve's reference date 2025-06-01: give a date on or after 2025-06-01: Invalid value error: Date needs to be greater than reference date");
    // The only pillar is at year 1 and extrapolation is off, so year 0.5, which lies before it, is
    // already out of range. The curve is built in plain numbers and converted below, since the
    // composite takes components with Dual values.
    const auto spread_zero = ZeroRateTermStructure<double>::new_(
        D("2025-01-01"), {D("2026-01-01")}, {0.01}, RateDefinition{DayCounter::Actual365, Compounding::Continuous, Frequency::Annual},
        Interpolator::Linear, false);
    const auto c2 = CompositeTermStructure::from_curves(
        std::make_unique<ZeroRateTermStructure<Dual>>(spread_zero->to_dual()), df_curve(D("2025-01-01"), 0.95, {}));
    EXPECT_EQ(outcome(c2.discount_factor_from_time(-1.0)),
              "Invalid value error: Zero curve time must be finite and non-negative");
    EXPECT_EQ(outcome(c2.discount_factor_from_time(0.5)), "Interpolation error: Zero curve extrapolation is disabled");
    // equal times use the discount curve's constants
    const double df = c.discount_factor_from_time(1.0).value().value();
    // With no interval to measure, the time version uses a step of 1e-6 and takes the simple rate
    // over it. The comparison is exact, so it depends on the same order of operations. The date
    // version below returns 0 for equal dates instead.
    EXPECT_EQ(c.forward_rate_from_time(1.0, 1.0).value().value(),
              (df / c.discount_factor_from_time(1.0 + 1e-6).value().value() - 1.0) / 1e-6);
    EXPECT_EQ(c.forward_rate(D("2026-01-01"), D("2026-01-01"), Compounding::Simple, Frequency::Annual).value().value(), 0.0);
}

TEST(CompositeCurve, CloneAndTapeReachBothComponents) {
    const auto original = CompositeTermStructure::from_curves(df_curve(D("2025-01-01"), 0.99, {"S"}),
                                                              df_curve(D("2025-01-01"), 0.95, {"B1", "B2"}));
    // Recording starts before the copy's pillars are put on the tape and before the factor is
    // computed, so that the operations linking the two are recorded.
    tape::start_recording_fwd();
    auto copy = original.clone_curve().value();
    // Registers the pillars of the copy in both components; the original must stay off the tape,
    // which is checked at the end.
    copy->put_pillars_on_tape();
    const Dual df = copy->discount_factor(D("2026-01-01")).value();
    // Runs the derivatives backwards from the factor and fills in the adjoints read below.
    ASSERT_TRUE(df.backward_to_mark().ok());
    const auto pillars = copy->pillars().value();
    // d(b s)/dq = s db/dq for base inputs, b ds/dq for the spread's; each row is -0.5
    EXPECT_NEAR(primal(pillars[0].second->adjoint().value()), -0.5 * 0.99, 1e-15);
    EXPECT_NEAR(primal(pillars[1].second->adjoint().value()), -0.5 * 0.99, 1e-15);
    EXPECT_NEAR(primal(pillars[2].second->adjoint().value()), -0.5 * 0.95, 1e-15);
    // Recording is switched by free functions and not by an object that ends with the test, so it
    // has to be stopped explicitly.
    tape::stop_recording_fwd();
    for (const auto& [label, q] : *original.pillars()) EXPECT_FALSE(q->has_node()) << label;

    // a composite has no nodes: its plain copy holds its factor on every day the copy's clock tells apart
    // (30/360 gives a 31st the time of the next 1st)
    const DiscountCurveElement e(MarketIndex::SOFR, original.clone_curve().value());
    for (const DayCounter clock : {DayCounter::Actual365, DayCounter::Thirty360}) {
        const auto plain = e.to_f64_term_structure(clock).value();
        // The dates include the start, a day between nodes and days decades past the last node, so
        // the copy has to carry on the extrapolation too.
        for (const char* d : {"2025-01-01", "2025-03-17", "2025-12-31", "2031-02-28", "2070-09-30"})
            EXPECT_NEAR(plain.discount_factor(D(d)).value(), original.discount_factor(D(d)).value().value(), 1e-15)
                << d;
    }
}

// The view is compared with ==, not within a tolerance: it must return the value part of the same
// calculation and not a recomputed approximation.
TEST(PrimalCurve, AnswersTheValuesAndErrorsOfTheCurve) {
    const auto curve = df_curve(D("2025-01-01"), 0.95, {"A"});
    const PrimalCurve view(*curve);
    EXPECT_EQ(view.reference_date(), curve->reference_date());
    EXPECT_EQ(view.day_counter(), curve->day_counter());
    for (const char* d : {"2025-01-01", "2025-07-01", "2026-01-01", "2027-06-01"})
        EXPECT_EQ(view.discount_factor(D(d)).value(), curve->discount_factor(D(d)).value().value()) << d;
    // Year 2 is past the last node at year 1, so extrapolation is covered as well.
    for (double t : {0.0, 0.3, 2.0}) EXPECT_EQ(view.discount_factor_from_time(t).value(), curve->discount_factor_from_time(t)->value());
    // The date is before the reference date, and the view has to pass on the curve's own message
    // unchanged.
    EXPECT_EQ(outcome(view.discount_factor(D("2024-01-01"))), outcome(curve->discount_factor(D("2024-01-01"))));
    EXPECT_EQ(view.forward_rate(D("2025-03-01"), D("2025-09-01"), Compounding::Simple, Frequency::Annual).value(),
              curve->forward_rate(D("2025-03-01"), D("2025-09-01"), Compounding::Simple, Frequency::Annual)->value());
    EXPECT_EQ(view.forward_rate_from_time(0.2, 0.7).value(), curve->forward_rate_from_time(0.2, 0.7)->value());
    const auto nodes = view.nodes().value();
    ASSERT_EQ(nodes.size(), 2u);
    // Node 1 is the 2026-01-01 node, whose factor arrives as a plain number without derivatives.
    EXPECT_EQ(nodes[1].second, 0.95);
    const auto composite = CompositeTermStructure::from_curves(df_curve(D("2025-01-01"), 0.99, {}),
                                                               df_curve(D("2025-01-01"), 0.95, {}));
    // Absent nodes stay absent and do not turn into an empty list.
    EXPECT_FALSE(PrimalCurve(composite).nodes().has_value());
}

}  // namespace
