/*
 * These tests build zero-rate curves from dates and rates, then check what the curves answer or
 * the exact text of their refusal. Most go through a helper that unwraps the result of
 * construction, while tests of refused input call the constructor directly and compare its
 * outcome. Readings take one path: a date becomes a time, the time gives an interpolated rate, and
 * the rate compounds into a discount factor. Tests on the dual form must start recording before
 * converting the curve if its pillars are to be on the tape, and stop it afterwards. The last
 * tests cover tenor-based construction and the dict form, which passes through the same checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "helpers.hpp"
#include "math/interpolation/cubicspline.hpp"
#include "math/interpolation/linear.hpp"
#include "math/interpolation/loglinear.hpp"
#include "rates/yieldtermstructure/tenorbasedzeroratetermstructure.hpp"
#include "rates/yieldtermstructure/zeroratetermstructure.hpp"
#include "utils/serialization/json.hpp"

using marivel::ad::dual::Dual;
using marivel::ad::forward::primal;
using marivel::math::interpolation::interpolator::Interpolator;
using marivel::rates::compounding::Compounding;
using marivel::rates::interestrate::RateDefinition;
using marivel::rates::yieldtermstructure::tenorbasedzeroratetermstructure::TenorBasedZeroRateTermStructure;
using marivel::rates::yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure;
using marivel::testing::D;
using marivel::testing::outcome;
using marivel::time::date::Date;
using marivel::time::daycounter::DayCounter;
using marivel::time::enums::Frequency;
using marivel::time::period::Period;
using marivel::time::period::TimeUnit;
namespace tape = marivel::ad::tape;
namespace serialization = marivel::utils::serialization;

namespace {

using Zero = ZeroRateTermStructure<double>;

// Under Actual365 a time is days / 365, so 2026-01-01 is exactly 1.0 from the reference date and
// 2025-04-01 is 90 / 365, about 0.2466.
const RateDefinition kContinuous{DayCounter::Actual365, Compounding::Continuous, Frequency::Annual};
const Date kRef = D("2025-01-01");

// Unwraps the result at once, so pass only input the curve accepts; a test of a refusal at
// construction needs Zero::new_ itself.
Zero zero(std::vector<Date> dates, std::vector<double> rates, Interpolator i = Interpolator::Linear,
          bool extrapolate = true, RateDefinition def = kContinuous) {
    return Zero::new_(kRef, std::move(dates), std::move(rates), def, i, extrapolate).value();
}

// The order of the checks is lengths, dates, finite rates, then pillar times. Reordering them
// changes which message a caller sees when the input has several faults.
TEST(ZeroCurve, ConstructionChecksInOrder) {
    const RateDefinition b252{DayCounter::Business252, Compounding::Continuous, Frequency::Annual};
    struct Row {
        std::vector<Date> dates;
        std::vector<double> rates;
        RateDefinition def;
        std::string outcome;
    };
    // In the row with two early, falling dates this is the single rate, so that row breaks the
    // length, date and finiteness rules together and must report the length.
    const double nan = std::nan("");
    const Row rows[] = {
        {{kRef, D("2026-01-01")}, {0.01, 0.02}, kContinuous, "ok"},
        {{}, {}, kContinuous, "Invalid value error: Zero curve needs matching non-empty dates and rates"},
        // lengths are checked before any date is looked at
        {{D("2020-01-01"), D("2019-01-01")}, {nan}, kContinuous,
         "Invalid value error: Zero curve needs matching non-empty dates and rates"},
        {{D("2024-12-31")}, {0.01}, kContinuous,
         "Invalid value error: Zero curve dates must increase strictly from the reference date"},
        {{D("2025-06-30"), D("2025-06-30")}, {0.01, 0.02}, kContinuous,
         "Invalid value error: Zero curve dates must increase strictly from the reference date"},
        {{D("2025-06-30"), D("2026-06-30")}, {0.01, std::numeric_limits<double>::infinity()}, kContinuous,
         "Invalid value error: Zero curve rates must be finite"},
        {{D("2025-06-30")}, {nan}, kContinuous, "Invalid value error: Zero curve rates must be finite"},
        // Saturday and Sunday are one business time apart from nothing
        {{D("2025-03-01"), D("2025-03-02")}, {0.01, 0.02}, b252,
         "Invalid value error: Zero curve pillar times must increase strictly"},
    };
    for (const auto& r : rows) {
        // Interpolator and extrapolation stay fixed, so the outcome depends on the row's dates,
        // rates and day counter alone.
        auto c = Zero::new_(kRef, r.dates, r.rates, r.def, Interpolator::Linear, true);
        EXPECT_EQ(outcome(c), r.outcome) << r.outcome;
    }
    // The first pillar may stand on the reference date itself, at time 0; strict increase applies
    // from one pillar to the next.
    EXPECT_EQ(zero({kRef}, {0.03}).times()[0], 0.0);
}

// A bad time is refused before extrapolation is considered: a negative time gives the time error
// even on the curve with extrapolation off.
TEST(ZeroCurve, ZeroRateByTime) {
    const Zero on = zero({D("2025-04-01"), D("2026-01-01")}, {0.01, 0.02}, Interpolator::Linear, true);
    const Zero off = zero({D("2025-04-01"), D("2026-01-01")}, {0.01, 0.02}, Interpolator::Linear, false);
    // A single pillar leaves nothing to interpolate, even for a spline: with extrapolation the
    // curve is flat at 0.03, without it only the pillar's own time, 1.0, is answered.
    const Zero lone_on = zero({D("2026-01-01")}, {0.03}, Interpolator::CubicSpline, true);
    const Zero lone_off = zero({D("2026-01-01")}, {0.03}, Interpolator::CubicSpline, false);
    // Read back from the curve, so that the rows at t0 and t1 hit the pillar times to the bit;
    // with extrapolation off, a last-digit difference could fall outside the range.
    const double t0 = off.times()[0], t1 = off.times()[1];
    const std::string time_error = "Invalid value error: Zero curve time must be finite and non-negative";
    const std::string disabled = "Interpolation error: Zero curve extrapolation is disabled";
    struct Row {
        const Zero* curve;
        double t;
        std::string outcome;
        double rate;
    };
    // The smallest step below zero. Negated it is refused, while -0.0 compares equal to zero and
    // is read as time 0.
    const double tiny = std::numeric_limits<double>::denorm_min();
    // At time 0 the first segment runs backwards: t0 = 90 / 365 and t1 = 1 give 0.01 - 0.01 x 90 /
    // 275, about 0.00673.
    const Row rows[] = {
        {&on, 0.0, "ok", 0.01 - (0.01 / (t1 - t0)) * t0},  // continues the first segment
        {&on, -0.0, "ok", 0.01 - (0.01 / (t1 - t0)) * t0},
        {&on, -tiny, time_error, 0},
        {&off, -tiny, time_error, 0},
        {&on, std::numeric_limits<double>::infinity(), time_error, 0},
        {&on, std::nan(""), time_error, 0},
        {&off, t0, "ok", 0.01},
        {&off, t1, "ok", 0.02},
        {&off, 0.1, disabled, 0},
        {&off, std::nextafter(t1, 2.0), disabled, 0},
        {&lone_on, 0.0, "ok", 0.03},
        {&lone_on, 50.0, "ok", 0.03},
        {&lone_off, 1.0, "ok", 0.03},
        {&lone_off, 0.5, disabled, 0},
        {&lone_off, 1.5, disabled, 0},
    };
    for (const auto& r : rows) {
        auto z = r.curve->zero_rate_from_time(r.t);
        ASSERT_EQ(outcome(z), r.outcome) << r.t;
        if (z) EXPECT_NEAR(*z, r.rate, 1e-15) << r.t;
    }
    // time 0 is answered by the factor even where the rate is not
    EXPECT_EQ(off.discount_factor_from_time(0.0).value(), 1.0);
    // 0.1 lies before the first pillar at about 0.2466, so the factor needs a rate the curve may
    // not give, and the rate's refusal comes through unchanged.
    EXPECT_EQ(outcome(off.discount_factor_from_time(0.1)), disabled);
    EXPECT_EQ(lone_off.discount_factor_from_time(0.0).value(), 1.0);
}

// Rates between and beyond the pillars are the interpolators' own, on both number types; with
// extrapolation off only the pillar range is answered.
TEST(ZeroCurve, ExtrapolationOnAndOffPerInterpolator) {
    using namespace marivel::math::interpolation;
    // The pillar times are about 0.2466, 1, 2 and 5.0027 (1826 days, with the leap day of 2028).
    // So 0.1 and 7.0 are outside, and 5.0 is just inside the last pillar.
    const std::vector<Date> dates = {D("2025-04-01"), D("2026-01-01"), D("2027-01-01"), D("2030-01-01")};
    const std::vector<double> rates = {0.01, 0.015, 0.02, 0.03};
    for (Interpolator i : {Interpolator::Linear, Interpolator::LogLinear, Interpolator::CubicSpline}) {
        const Zero on = zero(dates, rates, i, true);
        const Zero off = zero(dates, rates, i, false);
        const std::vector<double>& xs = on.times();
        // Recording starts before to_dual, so the dual readings below run with the tape on; their
        // values must still equal the plain ones to the bit.
        tape::start_recording_fwd();
        const auto dual = on.to_dual();
        for (double t : {0.1, 0.5, 1.7, 5.0, 7.0}) {
            // The interpolators are separate types, so the choice is made by a switch. Another
            // enumerator added to the loop would land in the default and be compared with the
            // cubic spline.
            marivel::Result<double> expected = [&] {
                switch (i) {
                    case Interpolator::Linear: return linear::LinearInterpolator::interpolate<double>(t, xs, rates, true);
                    case Interpolator::LogLinear: return loglinear::LogLinearInterpolator::interpolate<double>(t, xs, rates, true);
                    default: return cubicspline::CubicSplineInterpolator::interpolate<double>(t, xs, rates, true);
                }
            }();
            EXPECT_EQ(on.zero_rate_from_time(t).value(), expected.value()) << name(i) << " t=" << t;
            EXPECT_EQ(dual.zero_rate_from_time(t).value().value(), expected.value()) << name(i) << " t=" << t;
            // Both ends count as inside, matching a curve that answers at its first and last
            // pillar without extrapolation.
            const bool inside = t >= xs.front() && t <= xs.back();
            EXPECT_EQ(outcome(off.zero_rate_from_time(t)),
                      inside ? "ok" : "Interpolation error: Zero curve extrapolation is disabled")
                << name(i) << " t=" << t;
        }
        // Each interpolator gets its own recording. The checks above are EXPECT, not ASSERT, so a
        // mismatch does not return from the test with the tape still running.
        tape::stop_recording_fwd();
    }
}

TEST(ZeroCurve, FactorsCompoundTheRateAndRefuseWhatIsNotAFactor) {
    const RateDefinition simple{DayCounter::Actual365, Compounding::Simple, Frequency::Annual};
    const RateDefinition semi{DayCounter::Actual365, Compounding::Compounded, Frequency::Semiannual};
    // Semiannual compounding of 4% over one year is (1 + 0.04 / 2)^2 = 1.0404, and the factor is
    // its inverse.
    EXPECT_DOUBLE_EQ(zero({D("2026-01-01")}, {0.04}, Interpolator::Linear, true, semi).discount_factor_from_time(1.0).value(),
                     1.0 / (1.02 * 1.02));
    // 2027-01-01 is 730 days out, time 2.0, past the only pillar, so the flat 5% applies over both
    // years.
    EXPECT_DOUBLE_EQ(zero({D("2026-01-01")}, {0.05}).discount_factor(D("2027-01-01")).value(), std::exp(-0.05 * 2.0));
    // At time 1 the simple growth is 1 - 1.5 x 1 = -0.5, whose inverse, -2, is finite but not
    // positive.
    const Zero negative = zero({D("2026-01-01")}, {-1.5}, Interpolator::Linear, true, simple);
    EXPECT_EQ(outcome(negative.discount_factor_from_time(1.0)),
              "Invalid value error: Zero curve discount factor must be finite and positive");
    // A date before the reference date becomes a negative time and is refused as such, before the
    // curve's bad rate matters.
    EXPECT_EQ(outcome(negative.discount_factor(D("2024-06-01"))),
              "Invalid value error: Zero curve time must be finite and non-negative");
    EXPECT_FALSE(negative.nodes().has_value());  // a failing factor leaves no nodes
}

TEST(ZeroCurve, ACompoundedBaseAtOrBelowZeroIsNoFactorWhateverItsPower) {
    // -200% annual: (1 - 2)^t is 1 over two years and -1 over one, neither a growth factor. The mixed forms take
    // the base where they compound: past one period for SimpleThenCompounded, up to it for CompoundedThenSimple.
    const std::string refused = "Invalid value error: Zero curve compounded base 1 + rate / f must be positive";
    struct Row {
        Compounding form;
        double t;
        std::string outcome;
    };
    // The frequency below is annual, so one period ends at time 1.0: the mixed forms change over
    // there, and times 0.4 and 0.25 fall inside the first period.
    const Row rows[] = {
        {Compounding::Compounded, 2.0, refused},
        {Compounding::Compounded, 1.0, refused},
        {Compounding::Compounded, 0.5, refused},
        {Compounding::SimpleThenCompounded, 2.0, refused},
        {Compounding::SimpleThenCompounded, 0.4, "ok"},  // simple: 1 - 2 x 0.4 = 0.2
        {Compounding::CompoundedThenSimple, 1.0, refused},
        {Compounding::CompoundedThenSimple, 0.25, refused},
    };
    for (const Row& row : rows) {
        const RateDefinition def{DayCounter::Actual365, row.form, Frequency::Annual};
        // The two rates give bases of 1 - 2 = -1 and 1 - 1 = 0, so both the negative base and the
        // boundary itself are covered.
        for (const double rate : {-2.0, -1.0}) {
            const auto df = zero({D("2026-01-01")}, {rate}, Interpolator::Linear, true, def).discount_factor_from_time(
                row.t);
            EXPECT_EQ(outcome(df), row.outcome) << static_cast<int>(row.form) << " " << row.t << " " << rate;
            if (row.outcome == "ok") EXPECT_EQ(df.value(), 1.0 / (1.0 + rate * row.t));
        }
    }
    // Just above the floor the factor is the power's inverse, to the bit.
    const RateDefinition annual{DayCounter::Actual365, Compounding::Compounded, Frequency::Annual};
    const Zero above = zero({D("2026-01-01")}, {-0.96}, Interpolator::Linear, true, annual);
    // The base is about 0.04 and its square about 0.0016, so the factor is near 625: large, but
    // finite and positive, hence accepted.
    EXPECT_EQ(above.discount_factor_from_time(2.0).value(), 1.0 / std::pow(1.0 - 0.96, 2.0));
}

TEST(ZeroCurve, ARefusalByDateNamesTheCurveThePillarsItIsReadFromAndTheMend) {
    const RateDefinition simple{DayCounter::Actual365, Compounding::Simple, Frequency::Annual};
    // The pillars are at times 1, 2 and 3. Only the middle rate is bad, so a reading can fail at
    // that pillar or between it and a good neighbour.
    const Zero curve = Zero::with_name(
        Zero::with_pillar_labels(zero({D("2026-01-01"), D("2027-01-01"), D("2028-01-01")}, {0.01, -1.5, 0.02},
                                      Interpolator::Linear, false, simple),
                                 {"Z1", "Z2", "Z3"})
            .value(),
        "ESTR");
    const std::string off = "Interpolation error: Zero curve extrapolation is disabled";
    const std::string no_factor = "Invalid value error: Zero curve discount factor must be finite and positive";
    // Only the two ends of each message are compared; the wording between them is left open, apart
    // from the mend checked at the end.
    struct Row {
        const char* date;
        std::string starts;
        std::string ends;
    };
    // For 2026-07-01 the time is 546 / 365, about 1.496, and the rate about -0.739, so the growth
    // is 1 - 1.105, about -0.105. The text must name both pillars, since either quote may be at
    // fault.
    const Row rows[] = {
        {"2025-06-01", "curve ESTR: 2025-06-01 is before its first pillar Z1 (2026-01-01)", off},
        {"2029-01-01", "curve ESTR: 2029-01-01 is past its last pillar Z3 (2028-01-01)", off},
        // -150% simple over two years: a compound factor of -2.
        {"2027-01-01", "curve ESTR: its Simple zero rate at 2027-01-01, -1.5 (read from pillar Z2 (2027-01-01))",
         "check the pillar's quote: " + no_factor},
        {"2026-07-01", "curve ESTR: its Simple zero rate at 2026-07-01, ", "(read from pillars Z1 (2026-01-01) and Z2 "
         "(2027-01-01)), gives no positive discount factor over 1.4958904109589042 years; rates are decimals, -0.015 for "
         "-1.5%: check the quotes of those pillars: " + no_factor},
    };
    for (const Row& row : rows) {
        // The plain and dual curves must give the same text, so the conversion has to carry the
        // name and labels along.
        std::vector<std::string> texts{outcome(curve.discount_factor(D(row.date))),
                                       outcome(curve.to_dual().discount_factor(D(row.date)))};
        // The rate itself is refused only outside the pillars.
        if (row.ends == off) texts.push_back(outcome(curve.zero_rate(D(row.date))));
        for (const std::string& text : texts) {
            EXPECT_TRUE(text.starts_with(row.starts)) << text;
            EXPECT_TRUE(text.ends_with(row.ends)) << text;
        }
    }
    // Outside the pillars, extrapolation is the mend the refusal names.
    EXPECT_NE(outcome(curve.discount_factor(D("2029-01-01"))).find("or build it with enable_extrapolation=True"),
              std::string::npos);
}

TEST(ZeroCurve, LogLinearRefusesAZeroRateOrAChangeOfSignWhenBuilt) {
    // Its rates have no real value next to a zero rate or across a change of sign; one sign interpolates.
    constexpr const char* kWhy =
        ": LogLinear interpolation takes only rates of one sign, none zero; interpolate with Linear or CubicSpline";
    struct Row {
        std::vector<double> rates;
        std::string outcome;
    };
    // A change of sign is reported at the later pillar, with the earlier one as its comparison.
    // Two negative rates pass, because their ratio is positive.
    const Row rows[] = {
        {{0.0, 0.01}, std::string("Invalid value error: Zero curve pillar 2025-07-01 has rate 0") + kWhy},
        {{0.01, -0.01}, std::string("Invalid value error: Zero curve pillar 2026-01-01 has rate -0.01 against 0.01 "
                                    "at pillar 2025-07-01") + kWhy},
        {{-0.01, -0.02}, "ok"},
        {{0.01, 0.02}, "ok"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(outcome(Zero::new_(kRef, {D("2025-07-01"), D("2026-01-01")}, r.rates, kContinuous,
                                     Interpolator::LogLinear, true)),
                  r.outcome);
        // The same rates are accepted by the other interpolators, so the refusal belongs to
        // LogLinear and not to zero or negative rates as such.
        for (Interpolator other : {Interpolator::Linear, Interpolator::CubicSpline})
            EXPECT_EQ(outcome(Zero::new_(kRef, {D("2025-07-01"), D("2026-01-01")}, r.rates, kContinuous, other, true)),
                      "ok");
    }
    // Checked after the pillar times, and a single pillar is flat: nothing to interpolate.
    const RateDefinition b252{DayCounter::Business252, Compounding::Continuous, Frequency::Annual};
    // This input breaks two rules: the weekend dates give equal business times, and the first rate
    // is zero. The message shows that the times are checked first.
    EXPECT_EQ(outcome(Zero::new_(kRef, {D("2025-03-01"), D("2025-03-02")}, {0.0, 0.01}, b252, Interpolator::LogLinear,
                                 true)),
              "Invalid value error: Zero curve pillar times must increase strictly");
    // A lone zero rate is allowed under LogLinear and read flat at time 3.0, giving exp(0) = 1
    // exactly.
    EXPECT_EQ(zero({D("2026-01-01")}, {0.0}, Interpolator::LogLinear).discount_factor_from_time(3.0).value(), 1.0);
}

TEST(ZeroCurve, ForwardRatesKeepTheirOwnConstants) {
    const Zero c = zero({D("2025-07-01"), D("2027-01-01")}, {0.02, 0.03});
    const double df = c.discount_factor_from_time(0.5).value();
    // With equal start and end the forward is a simple rate over a step of 1e-8 years. The divisor
    // is written (0.5 + 1e-8) - 0.5 because rounding makes it differ from 1e-8, and the comparison
    // is exact.
    EXPECT_EQ(c.forward_rate_from_time(0.5, 0.5).value(),
              (df / c.discount_factor_from_time(0.5 + 1e-8).value() - 1.0) / ((0.5 + 1e-8) - 0.5));
    EXPECT_EQ(outcome(c.forward_rate_from_time(0.5, 0.25)),
              "Invalid value error: Forward end time must not precede its start");
    // Forwards by date are stricter than by time: equal dates are refused, whereas equal times
    // fall back to the small step above.
    EXPECT_EQ(outcome(c.forward_rate(D("2025-09-01"), D("2025-09-01"), Compounding::Simple, Frequency::Annual)),
              "Invalid value error: Forward end date must follow its start");
    // Continuous rates add up over time, so the forward is the growth between the pillars over the
    // time between them: with t1 = 181 / 365 and t2 = 2, (0.06 - 0.00992) / 1.504, about 0.0333.
    const double f = c.forward_rate(D("2025-07-01"), D("2027-01-01"), Compounding::Continuous, Frequency::Annual).value();
    const double t1 = c.times()[0], t2 = c.times()[1];
    EXPECT_NEAR(f, (0.03 * t2 - 0.02 * t1) / (t2 - t1), 1e-14);
}

TEST(ZeroCurve, DualFormKeepsLabelsAndRecordsRateSensitivities) {
    const Zero plain = Zero::with_pillar_labels(zero({D("2025-07-01"), D("2027-01-01")}, {0.02, 0.03}), {"Z6M", "Z2Y"}).value();
    EXPECT_EQ(outcome(Zero::with_pillar_labels(plain, {"one"})), "Invalid value error: Zero curve needs one label per pillar");
    // Must come before to_dual: the conversion gives the pillars their tape nodes while recording
    // is on, and without nodes there are no adjoints to read below.
    tape::start_recording_fwd();
    const auto dual = plain.to_dual();
    const auto pillars = dual.pillars().value();
    ASSERT_EQ(pillars.size(), 2u);
    EXPECT_EQ(pillars[1].first, "Z2Y");
    EXPECT_EQ(pillars[1].second->value(), 0.03);
    EXPECT_TRUE(pillars[0].second->has_node());
    const double t = 1.2;
    const Dual df = dual.discount_factor_from_time(t).value();
    EXPECT_EQ(df.value(), plain.discount_factor_from_time(t).value());
    // The adjoints exist only after this backward pass, so it has to succeed before either pillar
    // is read; hence ASSERT.
    ASSERT_TRUE(df.backward_to_mark().ok());
    // df = exp(-r(t) t), r linear between the pillars
    const double t1 = plain.times()[0], t2 = plain.times()[1];
    // w is the later pillar's share of the rate: (1.2 - 0.4959) / 1.5041, about 0.468. With a
    // factor near 0.971 the expected sensitivities are about -0.620 and -0.545.
    const double w = (t - t1) / (t2 - t1);
    EXPECT_NEAR(primal(pillars[0].second->adjoint().value()), -t * df.value() * (1 - w), 1e-14);
    EXPECT_NEAR(primal(pillars[1].second->adjoint().value()), -t * df.value() * w, 1e-14);
    // a clone is detached until its own pillars go on the tape
    auto copy = dual.clone_curve().value();
    EXPECT_FALSE(copy->pillars().value()[0].second->has_node());
    EXPECT_EQ(copy->ift_sensitivities(), nullptr);
    // Has to run while recording is still on, so it stands before the stop below.
    copy->put_pillars_on_tape();
    EXPECT_TRUE(copy->pillars().value()[0].second->has_node());
    tape::stop_recording_fwd();
    // The nodes, one per pillar, can still be read from the dual curve once recording has stopped.
    EXPECT_EQ(dual.nodes()->size(), 2u);
}

TEST(ZeroCurve, TenorsBecomeUnadjustedDates) {
    const Date feb1 = D("2025-02-01");
    auto ok = TenorBasedZeroRateTermStructure::new_(feb1, {Period(1, TimeUnit::Months), Period(1, TimeUnit::Years)},
                                                    {0.01, 0.02}, kContinuous, Interpolator::Linear, true);
    ASSERT_TRUE(ok.ok());
    // Both dates fall on a weekend (a Saturday and a Sunday) and stay there: tenors are added by
    // the calendar, with no roll to a business day.
    EXPECT_EQ(ok->curve().dates(), (std::vector<Date>{D("2025-03-01"), D("2026-02-01")}));
    EXPECT_EQ(ok->tenors()[1], Period(1, TimeUnit::Years));
    const std::string order = "Invalid value error: Zero curve dates must increase strictly from the reference date";
    // From 1 February 2025 one month and four weeks are both 28 days, so two different tenors give
    // the same date and the strict order fails.
    EXPECT_EQ(outcome(TenorBasedZeroRateTermStructure::new_(feb1, {Period(1, TimeUnit::Months), Period(4, TimeUnit::Weeks)},
                                                            {0.01, 0.02}, kContinuous, Interpolator::Linear, true)),
              order);
    // Falling tenors are refused, not sorted, so each rate stays with the tenor it was given for.
    EXPECT_EQ(outcome(TenorBasedZeroRateTermStructure::new_(feb1, {Period(2, TimeUnit::Years), Period(1, TimeUnit::Years)},
                                                            {0.01, 0.02}, kContinuous, Interpolator::Linear, true)),
              order);
}

TEST(ZeroCurve, DictFormRoundTripsAndReadsThroughTheCurveChecks) {
    const Zero c = Zero::with_pillar_labels(zero({D("2025-07-01"), D("2027-01-01")}, {0.02, 0.03},
                                                 Interpolator::CubicSpline, false),
                                            {"A", "B"})
                       .value();
    // The ordered form keeps the keys as they were written, which the comparison of key order
    // below relies on.
    auto written = serialization::to_ordered_json(c).value();
    std::vector<std::string> keys;
    for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
    // Pillar times are not among the keys, so what is read back must derive them again from the
    // dates and the rate definition.
    EXPECT_EQ(keys, (std::vector<std::string>{"reference_date", "dates", "rates", "rate_definition", "interpolator",
                                              "enable_extrapolation", "pillar_labels"}));
    auto back = serialization::from_json<Zero>(written);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(*back == c);
    // A curve without labels still writes the key, with null as its value.
    EXPECT_TRUE(serialization::to_ordered_json(zero({kRef}, {0.01})).value().at("pillar_labels").is_null());

    auto j = serialization::to_json(c).value();
    // The curve's check is the reason, without a second kind's words; a rate that is not finite stands at its element.
    struct Row {
        const char* change;
        std::string message;
        std::string path = ".";
    };
    // An empty message means the dict is read without error. With both dates and rates gone, only
    // the first missing field is reported.
    const Row rows[] = {
        {"labels null", ""},
        {"labels empty", ""},
        {"labels wrong", "Zero curve needs one label per pillar"},
        {"no dates no rates", "missing field `dates`"},
        {"bad order", "Zero curve dates must increase strictly from the reference date"},
        {"extra key", ""},
        {"null rate", "Zero curve rates must be finite", "rates[1]"},
    };
    for (const auto& r : rows) {
        // Every row edits a fresh copy, so one row's change cannot leak into the next.
        auto m = j;
        const std::string change = r.change;
        // The texts must match the rows exactly: a change that matches none of these lines leaves
        // the dict unedited.
        if (change == "labels null") m["pillar_labels"] = nullptr;
        if (change == "labels empty") m["pillar_labels"] = nlohmann::json::array();
        if (change == "labels wrong") m["pillar_labels"] = {"A"};
        if (change == "no dates no rates") m.erase("dates"), m.erase("rates");
        // Two dates remain for two rates, so the length check passes and the order is what fails.
        if (change == "bad order") m["dates"] = {"2027-01-01", "2025-07-01"};
        if (change == "extra key") m["times"] = {1, 2};
        // The NaN stays a number inside the json object; it would turn into null only when written
        // out as text.
        if (change == "null rate") m["rates"][1] = std::numeric_limits<double>::quiet_NaN();
        auto read = serialization::from_json<Zero>(m);
        // message() is the reason alone, without the kind that outcome() puts in front, such as
        // "Invalid value error: ".
        EXPECT_EQ(read.ok() ? std::string() : read.error().message(), r.message) << change;
        if (!read.ok()) {
            // A fault of the curve as a whole has the path "."; only the bad rate points to its
            // own element.
            EXPECT_EQ(read.error().path_text(), r.path) << change;
        }
        // Null and an empty list both read as no labels, so an empty list is not held to the rule
        // of one label per pillar.
        if (change == "labels null" || change == "labels empty") EXPECT_FALSE(read->labels().has_value()) << change;
    }
}

// A record holding an optional curve: absent and null are no curve, a dict is read through the checks.
struct Holder {
    std::optional<Zero> curve;
    template <class V>
    static void describe(V& v) {
        v.record("Holder");
        v.field("curve", &Holder::curve, {.skip_if_none = true});
    }
};

TEST(ZeroCurve, OptionalFieldOfAnotherRecord) {
    EXPECT_FALSE(serialization::from_json<Holder>(nlohmann::json::object())->curve.has_value());
    // The inner braces form a key and value pair, so this is an object whose curve is null, not an
    // array.
    EXPECT_FALSE(serialization::from_json<Holder>(nlohmann::json{{"curve", nullptr}})->curve.has_value());
    const Zero c = zero({D("2026-01-01")}, {0.02});
    auto j = nlohmann::json{{"curve", serialization::to_json(c).value()}};
    auto read = serialization::from_json<Holder>(j);
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(*read->curve == c);
    // Two rates now face one date, so the nested curve fails its length check.
    j["curve"]["rates"] = {0.01, 0.02};
    auto bad = serialization::from_json<Holder>(j);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Zero curve needs matching non-empty dates and rates");
    // The path gains the field's name from the outer record: the same kind of fault reads "." when
    // the curve is the top-level value.
    EXPECT_EQ(bad.error().path_text(), "curve");
}

}  // namespace
