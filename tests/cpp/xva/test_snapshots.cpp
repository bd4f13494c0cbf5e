/*
 * Checks how curves held in Dual numbers are copied into snapshots of plain doubles and dates, and
 * how recorded curves and volatility schedules are built again from plain numbers. Discount,
 * derived and credit curves are looked up by index in a MarketData, and a failed lookup is checked
 * by its whole error text. The last two tests go the other way: they start a tape, build from
 * plain numbers, run a backward pass, read the adjoints on the labelled inputs, and finally stop
 * and rewind the tape.
 */
#include <gtest/gtest.h>

#include <memory>
#include <unordered_map>

#include "ad/tape.hpp"
#include "date_literals.hpp"
#include "rates/yieldtermstructure/zeroratetermstructure.hpp"
#include "xva/engine.hpp"

namespace marivel::xva::engine {
namespace {

using ad::dual::Dual;
using core::elements::curveelement::CreditCurveElement;
using core::elements::curveelement::DiscountCurveElement;
using core::marketdatahandling::marketdata::MarketData;
using math::interpolation::interpolator::Interpolator;
using rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
using testing::D;
using time::daycounter::DayCounter;
using DualCurve = DiscountTermStructure<Dual>;

// A curve on three nodes; with labels it carries two pillars and a sensitivity matrix.
std::unique_ptr<DualCurve> curve(std::vector<std::string> labels, DayCounter dc = DayCounter::Actual360) {
    // The first node is the reference date with factor 1 and has no pillar, which is why three
    // nodes go with two labels.
    auto c = DualCurve::new_({D("2025-01-01"), D("2026-01-01"), D("2027-01-01")},
                             {Dual::constant(1.0), Dual::constant(0.97), Dual::constant(0.93)}, dc,
                             Interpolator::LogLinear, true)
                 .value();
    if (!labels.empty()) {
        // Each step takes the curve by move and hands it back, so c has to be assigned again every
        // time. Values, labels and matrix columns must all stay at two for the pillars to line up.
        c = DualCurve::with_pillar_values(std::move(c), {Dual::constant(0.03), Dual::constant(0.035)}).value();
        c = DualCurve::with_pillar_labels(std::move(c), std::move(labels)).value();
        // One row for each node after the reference date, one column for each pillar: -0.9 and
        // -1.8 are the derivatives of the 2027 factor to the first and second pillar. The 0.0 says
        // that the 2026 factor does not move with the second.
        c = DualCurve::with_ift_sensitivities(std::move(c), {{-0.97, 0.0}, {-0.9, -1.8}});
    }
    return std::make_unique<DualCurve>(std::move(c));
}

// Both curves have the same dates and factors and differ in their labels alone, so a test can tell
// by the labels which curve it was given. SONIA has no entry, and the not-found cases rely on
// that.
MarketData market() {
    MarketData data;
    data.elements.discount_curves.insert_or_assign(MarketIndex::SOFR,
                                                   DiscountCurveElement(MarketIndex::SOFR, curve({"S1Y", "S2Y"})));
    data.elements.discount_curves.insert_or_assign(MarketIndex::ESTR,
                                                   DiscountCurveElement(MarketIndex::ESTR, curve({"E1Y", "E2Y"})));
    return data;
}

TEST(Snapshots, DiscountCurveCopiedAsPlainNumbers) {
    const MarketData data = market();
    const auto s = snapshot_curve_data(data, MarketIndex::SOFR).value();
    EXPECT_EQ(s.dates, (std::vector{D("2025-01-01"), D("2026-01-01"), D("2027-01-01")}));
    EXPECT_EQ(s.discount_factors, (std::vector{1.0, 0.97, 0.93}));
    EXPECT_EQ(s.pillar_labels, (std::vector<std::string>{"S1Y", "S2Y"}));
    EXPECT_EQ(s.pillar_values, (std::vector{0.03, 0.035}));
    ASSERT_TRUE(s.ift_sensitivities.has_value());
    EXPECT_EQ((*s.ift_sensitivities)[1][1], -1.8);
    EXPECT_EQ(s.day_counter, DayCounter::Actual360);
    EXPECT_EQ(s.interpolator, Interpolator::LogLinear);
    // An index without a curve is an error that names the index, not an empty snapshot.
    EXPECT_EQ(snapshot_curve_data(data, MarketIndex::SONIA).error().to_string(),
              "Not found error: Discount curve not found for index SONIA");
    // The map is keyed by index, and the ESTR labels show that an entry is filled from its own
    // curve.
    const auto all = snapshot_discount_curves(data);
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all.at(MarketIndex::ESTR).pillar_labels, (std::vector<std::string>{"E1Y", "E2Y"}));
}

TEST(Snapshots, DailySamplesKeepThePillarDateOfEachLabel) {
    // A zero curve is read at every day; its nodes are its pillars, one a label. A curve of factors read at every
    // day (not log-linear between them) has the reference date before its labelled nodes. A log-linear one keeps
    // its nodes and needs no dates.
    using rates::yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure;
    const std::vector pillars{D("2026-01-01"), D("2027-01-01"), D("2030-01-01")};
    auto zero = ZeroRateTermStructure<double>::new_(
                    D("2025-01-01"), pillars, {0.02, 0.03, 0.025},
                    rates::interestrate::RateDefinition{DayCounter::Actual365, rates::compounding::Compounding::Continuous,
                                                        time::enums::Frequency::Annual},
                    Interpolator::Linear, true)
                    .value();
    zero = ZeroRateTermStructure<double>::with_pillar_labels(std::move(zero), {"Z1", "Z2", "Z3"}).value();
    auto linear = DualCurve::new_({D("2025-01-01"), D("2026-01-01"), D("2027-01-01")},
                                  {Dual::constant(1.0), Dual::constant(0.97), Dual::constant(0.93)}, DayCounter::Actual360,
                                  Interpolator::Linear, true)
                      .value();
    // The pillar values here are the factors of the second and third nodes themselves, so L1
    // belongs to 2026 and L2 to 2027.
    linear = DualCurve::with_pillar_values(std::move(linear), {Dual::constant(0.97), Dual::constant(0.93)}).value();
    linear = DualCurve::with_pillar_labels(std::move(linear), {"L1", "L2"}).value();
    MarketData data;
    // The zero curve was built in doubles and becomes a Dual curve only at this point, because the
    // elements in the market data are given curves of Dual.
    data.elements.discount_curves.insert_or_assign(
        MarketIndex::SOFR,
        DiscountCurveElement(MarketIndex::SOFR, std::make_unique<ZeroRateTermStructure<Dual>>(zero.to_dual())));
    data.elements.discount_curves.insert_or_assign(
        MarketIndex::ESTR, DiscountCurveElement(MarketIndex::ESTR, std::make_unique<DualCurve>(std::move(linear))));
    data.elements.discount_curves.insert_or_assign(MarketIndex::SONIA,
                                                   DiscountCurveElement(MarketIndex::SONIA, curve({"S1Y", "S2Y"})));

    const auto z = snapshot_curve_data(data, MarketIndex::SOFR).value();
    // At one sample a day this is more than 98 years, far past the last pillar in 2030, so the
    // samples run on into the extrapolation.
    EXPECT_GT(z.dates.size(), 36000u);
    EXPECT_EQ(z.pillar_labels, (std::vector<std::string>{"Z1", "Z2", "Z3"}));
    // With a sample on every day nothing in dates marks the pillars any more, so their dates have
    // to travel separately, in the order of the labels.
    EXPECT_EQ(z.pillar_dates, pillars);
    const auto l = snapshot_curve_data(data, MarketIndex::ESTR).value();
    // Linear in its factors, 0.04 a year down from 0.93: the factor would reach zero some 25 years on, where the
    // curve refuses it and the samples end (the rebuild runs flat-forward from there).
    EXPECT_GT(l.dates.size(), 9000u);
    // From 2027 the factor lasts 0.93 / 0.04 = 23.25 years. With the two years before that it
    // makes 25.25 * 365, about 9216 daily samples, which lies between the two bounds.
    EXPECT_LT(l.dates.size(), 9400u);
    EXPECT_GT(l.discount_factors.back(), 0.0);
    EXPECT_EQ(l.pillar_dates, (std::vector{D("2026-01-01"), D("2027-01-01")}));
    const auto n = snapshot_curve_data(data, MarketIndex::SONIA).value();
    EXPECT_EQ(n.dates.size(), 3u);
    // Three dates are the curve's own nodes, where the labels can be matched by position after the
    // reference date.
    EXPECT_TRUE(n.pillar_dates.empty());
}

TEST(Snapshots, DerivedCurveKeepsOwnFactorsAndTakesDriverDynamics) {
    const MarketData data = market();
    std::unordered_map<MarketIndex, LgmResolvedParams> resolved;
    // Only the driver has an entry here, as its parameters must be resolved before a curve that
    // depends on it is handled. It has the pillar V1, so that finding no pillars in the derived
    // parameters below means something.
    resolved[MarketIndex::SOFR] = LgmResolvedParams{{{0.0, 0.01}, {1.0, 0.012}}, std::vector<VolPillar>{{"V1", 0.2, 0.05}},
                                                    std::nullopt, 0.03, {}};
    LgmModelConfig derived{MarketIndex::ESTR, std::nullopt, std::nullopt, MarketIndex(MarketIndex::SOFR)};
    const auto [snapshot, params] = snapshot_derived_curve(data, derived, resolved).value();
    // The labels are those of ESTR: the curve comes from the derived index, while the schedule and
    // lambda come from SOFR.
    EXPECT_EQ(snapshot.pillar_labels, (std::vector<std::string>{"E1Y", "E2Y"}));
    EXPECT_EQ(params.sigma_schedule, resolved[MarketIndex::SOFR].sigma_schedule);
    EXPECT_EQ(params.lambda, 0.03);
    // V1 stays with the driver and is not copied to the derived curve; the driver field records
    // whose dynamics these are.
    EXPECT_FALSE(params.vol_pillars.has_value());
    EXPECT_EQ(params.driver, MarketIndex(MarketIndex::SOFR));

    // Each row breaks one condition and keeps the others, so the text shows which check answered:
    // a lambda beside a driver, no driver at all, a driver that was not resolved, and an index
    // without a curve.
    struct Row { LgmModelConfig config; bool empty_map; const char* error; };
    const Row rows[] = {
        {{MarketIndex::ESTR, 0.01, std::nullopt, MarketIndex(MarketIndex::SOFR)}, false,
         "Invalid value error: the model_configs entry for ESTR: `driver` is mutually exclusive with `lambda` and "
         "`parameter_source` because the curve inherits its driver's dynamics"},
        {{MarketIndex::ESTR, std::nullopt, std::nullopt, std::nullopt}, false,
         "Unexpected error: snapshot_derived_curve called without driver"},
        {derived, true,
         "Not found error: Driver model SOFR for ESTR must be configured as a model_configs entry of its own, with "
         "`lambda` and `parameter_source` (not `driver`)"},
        {{MarketIndex::SONIA, std::nullopt, std::nullopt, MarketIndex(MarketIndex::SOFR)}, false,
         "Not found error: Discount curve not found for index SONIA"},
    };
    for (const auto& r : rows) {
        const auto out = snapshot_derived_curve(data, r.config, r.empty_map ? decltype(resolved){} : resolved);
        ASSERT_FALSE(out.ok()) << r.error;
        EXPECT_EQ(out.error().to_string(), r.error);
    }
}

TEST(Snapshots, CreditCurvesDropFirstNodeAndLabelWhenCountsDiffer) {
    MarketData data;
    // A curve with the reference node alone has nothing left once that node is dropped. The
    // snapshot is then empty, and it is not an error.
    auto one = DualCurve::new_({D("2025-01-01")}, {Dual::constant(1.0)}, DayCounter::Actual365,
                               Interpolator::LogLinear, true).value();
    data.elements.credit_curves.insert_or_assign(
        MarketIndex::SOFR, CreditCurveElement(MarketIndex::SOFR, std::make_unique<DualCurve>(std::move(one)), 0.4));
    data.elements.credit_curves.insert_or_assign(
        MarketIndex::ESTR, CreditCurveElement(MarketIndex::ESTR, curve({"C1", "C2"}), 0.4));
    const auto s = snapshot_credit_curves(data).value();
    EXPECT_TRUE(s.at(MarketIndex::SOFR).dates.empty());
    EXPECT_TRUE(s.at(MarketIndex::SOFR).pillar_labels.empty());
    const auto& e = s.at(MarketIndex::ESTR);
    // The reference date, where the value is 1, is gone. The two labels match the two values left,
    // so they are kept as they are.
    EXPECT_EQ(e.dates, (std::vector{D("2026-01-01"), D("2027-01-01")}));
    EXPECT_EQ(e.values, (std::vector{0.97, 0.93}));
    EXPECT_EQ(e.pillar_labels, (std::vector<std::string>{"C1", "C2"}));
    EXPECT_EQ(e.interpolator, Interpolator::LogLinear);
    EXPECT_TRUE(e.enable_extrapolation);

    // Three pillar labels against two values: generated labels. The curve's interpolation and extrapolation come
    // along, so the survival is read between and past the nodes as the curve reads it.
    MarketData mismatched;
    auto three = DualCurve::new_({D("2025-01-01"), D("2026-01-01"), D("2027-01-01")},
                                 {Dual::constant(1.0), Dual::constant(0.97), Dual::constant(0.93)},
                                 DayCounter::Actual365, Interpolator::Linear, false).value();
    // The curve accepts three labels for its three nodes; the count differs only after the
    // snapshot has dropped the first node.
    three = DualCurve::with_pillar_labels(std::move(three), {"A", "B", "C"}).value();
    mismatched.elements.credit_curves.insert_or_assign(
        MarketIndex::ESTR, CreditCurveElement(MarketIndex::ESTR, std::make_unique<DualCurve>(std::move(three)), 0.4));
    const auto m = snapshot_credit_curves(mismatched).value().at(MarketIndex::ESTR);
    // Generated labels join the index name and a position counted from 0, so those of two curves
    // cannot collide.
    EXPECT_EQ(m.pillar_labels, (std::vector<std::string>{"ESTR.pillar_0", "ESTR.pillar_1"}));
    EXPECT_EQ(m.interpolator, Interpolator::Linear);
    EXPECT_FALSE(m.enable_extrapolation);
}

TEST(Snapshots, RebuiltCurveChainsDiscountFactorsToQuotes) {
    const auto s = snapshot_curve_data(market(), MarketIndex::SOFR).value();
    // Recording starts before the curve is built, so that its pillars and the factors that depend
    // on them are on the tape. The backward pass below needs that link.
    ad::tape::start_recording_fwd();
    auto c = s.build_dualfwd_curve().value();
    const Dual df = c.discount_factor(D("2027-01-01")).value();
    // The value is the factor stored in the snapshot. The pillars and the matrix add derivatives
    // to it and do not change it.
    EXPECT_DOUBLE_EQ(df.value(), 0.93);
    // This pass fills the adjoints, so it has to come before they are read from the pillars.
    ASSERT_TRUE(df.backward_to_mark().ok());
    const auto pillars = c.pillars().value();
    ASSERT_EQ(pillars.size(), 2u);
    EXPECT_EQ(pillars[0].first, "S1Y");
    // the last row of the matrix: d df(2y) / d pillar
    EXPECT_NEAR(ad::forward::primal(pillars[0].second->adjoint().value()), -0.9, 1e-12);
    EXPECT_NEAR(ad::forward::primal(pillars[1].second->adjoint().value()), -1.8, 1e-12);
    // The tape is reached through free functions and outlives the test, so recording is stopped
    // and the tape rewound once the adjoints have been read.
    ad::tape::stop_recording_fwd();
    ad::tape::rewind_to_init_fwd();
}

TEST(Snapshots, ScheduleKeepsEveryEntryAndVolPillarsCarryTheSensitivity) {
    // Three schedule entries of time and volatility stand against two pillars. A pillar holds a
    // label, a quote and the derivative of the entry at the same position to that quote, so the
    // third entry has no pillar.
    LgmResolvedParams p{{{0.0, 0.01}, {1.0, 0.012}, {2.0, 0.015}},
                        std::vector<VolPillar>{{"V1", 0.20, 0.05}, {"V2", 0.25, 0.04}}, std::nullopt, 0.03};
    ad::tape::start_recording_fwd();
    LabelledInputs inputs;
    // Besides returning the schedule, the call appends one labelled input for each pillar to
    // inputs, in pillar order.
    const auto sched = p.dualfwd_schedule(inputs);
    ASSERT_EQ(sched.size(), 3u);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[1].first, "V2");
    EXPECT_EQ(inputs[1].second.value(), 0.25);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sched[i].first, p.sigma_schedule[i].first);
        // An entry keeps its own value, 0.012 for the second, and not the quote 0.25 of its
        // pillar. The third entry is on the tape as well, though no pillar stands behind it.
        EXPECT_NEAR(sched[i].second.value(), p.sigma_schedule[i].second, 1e-15);
        EXPECT_TRUE(sched[i].second.has_node());
    }
    // Going back from the second entry alone separates the pillars: V2 receives its 0.04 and V1
    // receives exactly 0.
    ASSERT_TRUE(sched[1].second.backward_to_mark().ok());
    EXPECT_NEAR(ad::forward::primal(inputs[1].second.adjoint().value()), 0.04, 1e-15);
    EXPECT_EQ(ad::forward::primal(inputs[0].second.adjoint().value()), 0.0);

    // Without pillars nothing is labelled, every entry a leaf.
    LabelledInputs none;
    p.vol_pillars.reset();
    EXPECT_EQ(p.dualfwd_schedule(none).size(), 3u);
    EXPECT_TRUE(none.empty());
    ad::tape::stop_recording_fwd();
    ad::tape::rewind_to_init_fwd();
}

}  // namespace
}  // namespace marivel::xva::engine
