/*
 * Checks how a forward rate request becomes a number, from a stored fixing or by projection off a
 * discount curve. The helpers build one small EURIBOR6m market from four discount factors and two
 * fixings, and the tests resolve requests against it with an evaluation date and an anchor flag.
 * The derivative tests depend on call order: recording starts, inputs go on the tape, the rate is
 * resolved, the backward pass runs, and adjoints are read before recording stops.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "core/elements/curveelement.hpp"
#include "core/marketdatahandling/forwardraterequest.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "date_literals.hpp"
#include "math/interpolation/interpolator.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "time/daycounter.hpp"

namespace forwardrate_test {

using namespace marivel;
using ad::dual::Dual;
using core::elements::curveelement::DiscountCurveElement;
using core::marketdatahandling::forwardraterequest::ForwardRateRequest;
using core::marketdatahandling::marketdata::MarketData;
using indices::marketindex::MarketIndex;
using math::interpolation::interpolator::Interpolator;
using rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
using marivel::testing::D;
using time::date::Date;
using time::daycounter::DayCounter;
namespace tape = marivel::ad::tape;

namespace {

// The curve starts on the evaluation date with a factor of 1.0, and kPillars and kFactors pair up
// by position, so a change in the length of one needs the same change in the other.
const Date kEval = D("2025-03-03");
const std::vector<Date> kPillars = {D("2025-03-03"), D("2025-09-03"), D("2026-03-03"), D("2027-03-03")};
const std::vector<double> kFactors = {1.0, 0.985, 0.968, 0.93};

// A curve given by its discount factors: they are its inputs, so they are what sensitivities refer to.
DiscountCurveElement curve_element(const MarketIndex& index, const std::vector<double>& factors) {
    std::vector<Dual> dfs;
    for (double f : factors) dfs.push_back(Dual::make(f));
    auto curve = DiscountTermStructure<Dual>::new_(kPillars, std::move(dfs), DayCounter::Actual365,
                                                   Interpolator::LogLinear, true);
    return DiscountCurveElement(index, std::make_unique<DiscountTermStructure<Dual>>(std::move(curve).value()));
}

MarketData market(const std::vector<double>& factors = kFactors) {
    MarketData data;
    data.elements.discount_curves.emplace(MarketIndex::EURIBOR6m, curve_element(MarketIndex::EURIBOR6m, factors));
    // The 0.5 on the evaluation date is far from what the curve gives (about 0.032 for June to
    // December 2025), so a wrongly used fixing shows at once. The failure rows rely on 2025-02-28
    // having no entry and on EURIBOR3m having neither curve nor fixings.
    data.fixings[MarketIndex::EURIBOR6m] = {{D("2025-02-27"), 0.0271}, {kEval, 0.5}};
    return data;
}

// EURIBOR6m is simple Actual/360: the rate that grows P(s) into P(e) over the period.
double simple_act360(double ps, double pe, Date s, Date e) { return (ps / pe - 1.0) / ((e - s) / 360.0); }

std::string outcome(const Result<Dual>& r) { return r ? "ok" : r.error().to_string(); }

ForwardRateRequest observation(Date fixing, std::optional<Date> start, std::optional<Date> end,
                               MarketIndex index = MarketIndex::EURIBOR6m) {
    return ForwardRateRequest{std::move(index), fixing, start, end};
}

}  // namespace

TEST(ResolveIndexRate, FailuresAreExactAndNothingIsProjectedForAMissingPastFixing) {
    MarketData data = market();
    // A curve on a non-rate index, to reach the conventions' own error.
    const MarketIndex equity = MarketIndex::equity("ACME");
    data.elements.discount_curves.emplace(equity, curve_element(equity, kFactors));
    const Date s = D("2025-06-03"), e = D("2025-12-03");
    struct Row {
        ForwardRateRequest request;
        bool anchor;
        const char* error;
    };
    // EURIBOR3m lacks both a fixing and a curve: anchored in the past it reports the fixing, on
    // the evaluation date it reports the curve. An unanchored past date passes over the fixing
    // stored for 2025-02-27 and stops at the absent start. Equal dates fail like reversed ones,
    // since a simple rate divides by the length of the period.
    const Row rows[] = {
        // past and anchored: a date without a fixing fails even though start and end would project
        {observation(D("2025-02-28"), s, e), true, "Not found error: Missing EURIBOR6m fixing for 2025-02-28"},
        {observation(D("2025-02-27"), s, e, MarketIndex::EURIBOR3m), true,
         "Not found error: Missing EURIBOR3m fixing for 2025-02-27"},
        {observation(kEval, std::nullopt, e), true, "Value not set error: Index observation start"},
        {observation(kEval, s, std::nullopt), true, "Value not set error: Index observation end"},
        {observation(D("2025-02-27"), std::nullopt, std::nullopt), false, "Value not set error: Index observation start"},
        {observation(kEval, s, s), true, "Invalid value error: Index observation end must follow start"},
        {observation(kEval, e, s), true, "Invalid value error: Index observation end must follow start"},
        {observation(kEval, s, e, MarketIndex::EURIBOR3m), true, "Not found error: Projection curve for EURIBOR3m"},
        {observation(kEval, s, e, equity), true, "Invalid value error: Index is not rate index"},
    };
    for (const auto& r : rows) {
        const auto got = r.request.resolve_index_rate(data, kEval, r.anchor);
        EXPECT_EQ(outcome(got), r.error) << r.request.fixing_date.to_string();
    }
}

TEST(ResolveIndexRate, StoredFixingOnlyStrictlyBeforeTheEvaluationDateAndOnlyWhenAnchored) {
    const MarketData data = market();
    const Date s = D("2025-06-03"), e = D("2025-12-03");
    const double df_s = DiscountTermStructure<double>::new_(kPillars, kFactors, DayCounter::Actual365,
                                                            Interpolator::LogLinear, true)
                            ->discount_factor(s)
                            .value();
    const double df_e = DiscountTermStructure<double>::new_(kPillars, kFactors, DayCounter::Actual365,
                                                            Interpolator::LogLinear, true)
                            ->discount_factor(e)
                            .value();
    // 3 June is 92 of the 184 days between the first two pillars, so log-linear interpolation
    // gives the square root of 0.985, about 0.99247; 3 December gives about 0.97642. Over 183 days
    // the rate is (0.99247 / 0.97642 - 1) * 360 / 183, about 0.0323, distinct from both stored
    // fixings.
    const double projected = simple_act360(df_s, df_e, s, e);
    struct Row {
        const char* what;
        ForwardRateRequest request;
        bool anchor;
        double expected;
    };
    const Row rows[] = {
        {"past, anchored: the fixing, no period needed", observation(D("2025-02-27"), std::nullopt, std::nullopt), true,
         0.0271},
        {"past, not anchored: projected although a fixing is stored", observation(D("2025-02-27"), s, e), false,
         projected},
        {"on the evaluation date: projected, the stored 0.5 is ignored", observation(kEval, s, e), true, projected},
        {"future: projected", observation(D("2025-06-01"), s, e), true, projected},
    };
    for (const auto& r : rows) {
        const auto got = r.request.resolve_index_rate(data, kEval, r.anchor);
        ASSERT_TRUE(got) << r.what << ": " << outcome(got);
        EXPECT_NEAR(got->value(), r.expected, 1e-14) << r.what;
    }
}

TEST(ResolveIndexRate, ProjectedRateSensitivitiesMatchFiniteDifferencesOfTheCurveInputs) {
    // Start and end fall inside different pillar intervals, so three inputs move the rate.
    const ForwardRateRequest request = observation(D("2025-06-01"), D("2025-06-03"), D("2026-06-03"));
    // The pillars go on the tape before the rate is resolved; a rate computed earlier would have
    // no link back to them.
    tape::start_recording_fwd();
    MarketData data = market();
    data.elements.discount_curves.at(MarketIndex::EURIBOR6m).curve_mut()->put_pillars_on_tape();
    const auto rate = request.resolve_index_rate(data, kEval, true);
    ASSERT_TRUE(rate) << outcome(rate);
    ASSERT_TRUE(rate->backward_to_mark());
    const auto pillars = data.elements.discount_curves.at(MarketIndex::EURIBOR6m).curve()->nodes().value();
    std::vector<double> adjoints;
    for (const auto& [date, df] : pillars) adjoints.push_back(ad::forward::primal(df.adjoint().value()));
    tape::stop_recording_fwd();

    const double h = 1e-6;
    std::size_t moved = 0;
    // The loop starts at 1 because index 0 is the factor of 1.0 on the curve's first date. Each
    // pass bumps one factor by h both ways and rebuilds the whole market, giving a central
    // difference whose error shrinks with h squared.
    for (std::size_t i = 1; i < kFactors.size(); ++i) {
        std::vector<double> up = kFactors, down = kFactors;
        up[i] += h;
        down[i] -= h;
        const double fd = (request.resolve_index_rate(market(up), kEval, true)->value() -
                           request.resolve_index_rate(market(down), kEval, true)->value()) /
                          (2 * h);
        EXPECT_NEAR(adjoints[i], fd, 1e-7 * (1.0 + std::abs(fd))) << "pillar " << i;
        // Counting the pillars that clearly move the rate keeps the test from passing on zeros,
        // where adjoint and difference would agree trivially. The start date depends on factor 1
        // and the end date on factors 2 and 3, hence three.
        if (std::abs(fd) > 1e-3) ++moved;
    }
    EXPECT_EQ(moved, 3u);
}

TEST(ResolveIndexRate, StoredFixingIsAnInputOfItsOwn) {
    const ForwardRateRequest request = observation(D("2025-02-27"), std::nullopt, std::nullopt);
    const MarketData data = market();
    tape::start_recording_fwd();
    // The market was built before recording began, so the node found on the rate comes from
    // resolving the request while recording.
    const auto rate = request.resolve_index_rate(data, kEval, true);
    ASSERT_TRUE(rate);
    EXPECT_TRUE(rate->has_node());
    ASSERT_TRUE(rate->backward_to_mark());
    // The rate is the input itself, so the backward pass leaves its adjoint at the seed of 1.
    EXPECT_EQ(ad::forward::primal(rate->adjoint().value()), 1.0);
    tape::stop_recording_fwd();
    // Outside a recording it is a plain constant.
    const auto plain = request.resolve_index_rate(data, kEval, true);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->has_node());
}

}  // namespace forwardrate_test
