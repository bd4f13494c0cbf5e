/*
 * Checks discount curves built from dated factors, once on plain doubles and once on Dual numbers
 * that a tape can record. The first tests build curves from literal pillars and compare values or
 * error texts, while two loops over the interpolators set the Dual curve against direct
 * interpolation and against bumped double curves. The last test walks dates and forward periods to
 * show that plain lookups return the same bits as the recorded ones. In tests that sweep,
 * recording has to start before the Dual factors are made, and the adjoints are read after the
 * sweep and before recording stops.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "helpers.hpp"
#include "math/interpolation/cubicspline.hpp"
#include "math/interpolation/linear.hpp"
#include "math/interpolation/loglinear.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "rates/yieldtermstructure/primalcurve.hpp"

using marivel::ad::dual::Dual;
using marivel::math::interpolation::interpolator::Interpolator;
using marivel::rates::compounding::Compounding;
using marivel::rates::interestrate::RateDefinition;
using marivel::rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
using marivel::rates::yieldtermstructure::primalcurve::PrimalCurve;
using marivel::testing::D;
using marivel::testing::outcome;
using marivel::time::date::Date;
using marivel::time::daycounter::DayCounter;
using marivel::time::enums::Frequency;
namespace tape = marivel::ad::tape;

namespace {

using Curve = DiscountTermStructure<double>;
using DualCurve = DiscountTermStructure<Dual>;

// Under Actual365 these pillars sit at 0, 181/365 = 0.4959, 1, 2 and 1826/365 = 5.0027 years, the
// last one off the whole number because 2028 is a leap year. The lookup times in the tests below
// depend on these positions.
const std::vector<Date> kDates = {D("2025-01-01"), D("2025-07-01"), D("2026-01-01"), D("2027-01-01"),
                                  D("2030-01-01")};
// Paired with kDates by index. The first entry has to stay at 1.0, since construction refuses a
// curve whose earliest factor is anything else.
const std::vector<double> kFactors = {1.0, 0.985, 0.97, 0.94, 0.86};

// Calling value() on the result takes for granted that the shared pillars build, so cases that
// should be refused go through Curve::new_ directly.
Curve curve_of(Interpolator i, bool extrapolate) {
    return Curve::new_(kDates, kFactors, DayCounter::Actual365, i, extrapolate).value();
}

// The tests that sweep call this after recording has started, so that the factors are inputs whose
// adjoints can be read back from the curve.
std::vector<Dual> duals(const std::vector<double>& xs) {
    std::vector<Dual> out;
    for (double x : xs) out.push_back(Dual::make(x));
    return out;
}

// The two rows just above one bracket the tolerance on the first factor: 1 + 5e-13 is accepted and
// 1 + 2e-12 is refused. The accepted one must still read back as exactly 1.0 at the reference
// date.
TEST(DiscountCurve, ConstructionSortsAndChecksTheFirstFactor) {
    struct Row {
        std::vector<Date> dates;
        std::vector<double> factors;
        std::string outcome;
        // Empty in the refused rows, where the loop moves on before reading it.
        const char* reference;
    };
    // The NaN row matters because every ordered comparison with NaN is false: a check that refused
    // only when the distance from 1.0 exceeds a tolerance would let it in. The row with one date
    // and two factors has a valid first factor, so the size mismatch alone can refuse it.
    const Row rows[] = {
        {{D("2025-07-01"), D("2025-01-01")}, {0.98, 1.0}, "ok", "2025-01-01"},
        {{D("2025-01-01"), D("2025-07-01")}, {1.0 + 5e-13, 0.98}, "ok", "2025-01-01"},
        {{D("2025-01-01"), D("2025-07-01")}, {1.0 + 2e-12, 0.98}, "Invalid value error: First discount factor needs to be 1.0", ""},
        // sorting puts the 0.98 first: its pillar is the earliest
        {{D("2025-07-01"), D("2025-01-01")}, {1.0, 0.98}, "Invalid value error: First discount factor needs to be 1.0", ""},
        // same date: input order kept by the stable sort
        {{D("2025-01-01"), D("2025-01-01"), D("2025-07-01")}, {1.0, 0.99, 0.98}, "ok", "2025-01-01"},
        {{D("2025-01-01"), D("2025-01-01")}, {0.99, 1.0}, "Invalid value error: First discount factor needs to be 1.0", ""},
        {{D("2025-01-01")}, {1.0, 0.9}, "Invalid value error: Dates and discount_factors need to have the same size", ""},
        {{}, {}, "Invalid value error: Discount curve needs at least one pillar", ""},
        {{D("2025-01-01")}, {std::nan("")}, "Invalid value error: First discount factor needs to be 1.0", ""},
    };
    for (const auto& r : rows) {
        auto c = Curve::new_(r.dates, r.factors, DayCounter::Actual365, Interpolator::LogLinear, true);
        // Fatal on a mismatch, because the lines below dereference the curve and would do so on a
        // failed result if an expected success had turned into an error.
        ASSERT_EQ(outcome(c), r.outcome) << r.outcome;
        if (!c) continue;
        EXPECT_EQ(c->reference_date().to_string(), r.reference);
        // Exact equality holds because the earliest date is itself the reference, so its year
        // fraction is taken over zero days.
        EXPECT_EQ(c->times()[0], 0.0);
        // at the reference date exactly one, whatever the stored first factor
        EXPECT_EQ(c->discount_factor(D(r.reference)).value(), 1.0);
        EXPECT_EQ(c->discount_factor_from_time(0.0).value(), 1.0);
    }
    auto sorted = Curve::new_({D("2025-07-01"), D("2025-01-01")}, {0.98, 1.0}, DayCounter::Actual365,
                              Interpolator::LogLinear, true)
                      .value();
    // Shows that the factors moved together with their dates. Sorting the dates alone would leave
    // 0.98 at the front and pair it with the reference date.
    EXPECT_EQ(sorted.discount_factors(), (std::vector<double>{1.0, 0.98}));
}

TEST(DiscountCurve, LookupsMatchTheInterpolatorsOnBothNumberTypes) {
    using namespace marivel::math::interpolation;
    // Needed just for its pillar times. These follow from the dates and the day counter, so one
    // set serves as abscissae for all three interpolators.
    const Curve base = curve_of(Interpolator::Linear, true);
    const std::vector<double>& xs = base.times();
    // 0.01 and 0.3 fall in the first segment, 0.5 just past the pillar at 0.4959, and 1.0 exactly
    // on a pillar. 5.0 is still inside the curve, whose last time is 5.0027, while 5.01 and 7.5
    // are extrapolated.
    const double times[] = {0.01, 0.3, 0.5, 1.0, 2.7, 4.9, 5.0, 5.01, 7.5};
    for (Interpolator i : {Interpolator::Linear, Interpolator::LogLinear, Interpolator::CubicSpline}) {
        const Curve c = curve_of(i, true);
        // Starts before the Dual curve is built, so that its factors are created under recording
        // and the lookups below take the recorded path.
        tape::start_recording_fwd();
        const DualCurve dc = DualCurve::new_(kDates, duals(kFactors), DayCounter::Actual365, i, true).value();
        for (double t : times) {
            // The expected value comes from calling the interpolator directly on the same times
            // and factors, without a curve in between. The interpolators are separate types, so a
            // switch picks the call and the lambda gives the branches one result type; the default
            // branch serves CubicSpline.
            marivel::Result<double> expected = [&] {
                switch (i) {
                    case Interpolator::Linear: return linear::LinearInterpolator::interpolate<double>(t, xs, kFactors, true);
                    case Interpolator::LogLinear: return loglinear::LogLinearInterpolator::interpolate<double>(t, xs, kFactors, true);
                    default: return cubicspline::CubicSplineInterpolator::interpolate<double>(t, xs, kFactors, true);
                }
            }();
            ASSERT_TRUE(expected.ok());
            // Compared for equality and not within a tolerance: the curve may add no arithmetic of
            // its own around the interpolation, and the Dual lookup below must round the same way.
            EXPECT_EQ(c.discount_factor_from_time(t).value(), *expected) << name(i) << " t=" << t;
            const Dual v = dc.discount_factor_from_time(t).value();
            EXPECT_EQ(v.value(), *expected) << name(i) << " t=" << t;
        }
        tape::stop_recording_fwd();
    }
}

// The sweep's partials of a lookup against bumped plain curves, per interpolator.
TEST(DiscountCurve, RecordedLookupPartialsAgreeWithBumpedCurves) {
    for (Interpolator i : {Interpolator::Linear, Interpolator::LogLinear, Interpolator::CubicSpline}) {
        // 0.7 lies in the second segment and 2.2 in the last one, while 6.0 is past the last
        // pillar at 5.0027, so the partials of the extrapolated value are checked as well.
        for (double t : {0.7, 2.2, 6.0}) {
            tape::start_recording_fwd();
            const DualCurve dc = DualCurve::new_(kDates, duals(kFactors), DayCounter::Actual365, i, true).value();
            const Dual v = dc.discount_factor_from_time(t).value();
            // The sweep fills the adjoints read in the loop below. It has to run after the lookup
            // has been recorded and before recording stops.
            ASSERT_TRUE(v.backward_to_mark().ok());
            // Starts at 1 because the first factor cannot be bumped: 1.0 + 1e-6 is far outside the
            // tolerance on it, and Curve::new_ would refuse the curve.
            for (std::size_t j = 1; j < kFactors.size(); ++j) {
                // For a central difference this step leaves a truncation error of order h squared,
                // about 1e-12, and a rounding error of about 1e-16 / 2e-6 = 5e-11. Both stay well
                // below the 1e-7 allowed.
                const double h = 1e-6;
                std::vector<double> up = kFactors, dn = kFactors;
                up[j] += h;
                dn[j] -= h;
                const double fd = (Curve::new_(kDates, up, DayCounter::Actual365, i, true)->discount_factor_from_time(t).value() -
                                   Curve::new_(kDates, dn, DayCounter::Actual365, i, true)->discount_factor_from_time(t).value()) /
                                  (2 * h);
                // The adjoint is read from the factors the curve holds, since those are the ones
                // the lookup used.
                const double ad = marivel::ad::forward::primal(dc.discount_factors()[j].adjoint().value());
                EXPECT_NEAR(ad, fd, 1e-7) << name(i) << " t=" << t << " pillar " << j;
            }
            tape::stop_recording_fwd();
        }
    }
}

TEST(DiscountCurve, ExtrapolationOnAndOffPerInterpolator) {
    // One day past the last pillar, the smallest step by date that leaves the range.
    const Date after_last = D("2030-01-02");
    const std::string outside =
        "Interpolation error: Extrapolation is not enabled, and the provided value is outside the range.";
    // Read by date, the refusal names the date, the last pillar and both ways to read it.
    const std::string by_date =
        "the discount curve: 2030-01-02 is past its last pillar 2030-01-01 and the curve does not extrapolate "
        "(enable_extrapolation=False): give it a pillar (a quote maturing) on or after 2030-01-02, or build it with "
        "enable_extrapolation=True: " + outside;
    for (Interpolator i : {Interpolator::Linear, Interpolator::LogLinear, Interpolator::CubicSpline}) {
        // The date lookup wraps the interpolator's error in its own explanation, so the whole text
        // must match, with the bare interpolation error at its end.
        EXPECT_EQ(outcome(curve_of(i, false).discount_factor(after_last)), by_date) << name(i);
        // A named curve changes just the opening words: substr drops "the discount curve" from the
        // expected text and keeps the rest, so both messages must agree from the colon on.
        EXPECT_EQ(outcome(Curve::with_name(curve_of(i, false), "ESTR").discount_factor(after_last)),
                  "curve ESTR" + by_date.substr(std::string("the discount curve").size()))
            << name(i);
        // 5.1 is past the last pillar at 5.0027. A lookup by time has no date to name, so the
        // interpolator's error comes back without the explanation.
        EXPECT_EQ(outcome(curve_of(i, false).discount_factor_from_time(5.1)), outside) << name(i);
        // The last pillar itself belongs to the range, so a curve that does not extrapolate still
        // answers there.
        EXPECT_EQ(outcome(curve_of(i, false).discount_factor(D("2030-01-01"))), "ok") << name(i);
        EXPECT_EQ(outcome(curve_of(i, true).discount_factor(after_last)), "ok") << name(i);
    }
    // LogLinear continues the last segment's log-slope
    const Curve c = curve_of(Interpolator::LogLinear, true);
    const double t4 = c.times()[3], t5 = c.times()[4];
    // The last segment runs over 1096/365 = 3.0027 years, so the slope is ln(0.86 / 0.94) /
    // 3.0027, about -0.0296 a year. Two years past the end, the factor is then 0.86 *
    // exp(-0.0592), about 0.81.
    const double slope = std::log(0.86 / 0.94) / (t5 - t4);
    EXPECT_NEAR(c.discount_factor_from_time(t5 + 2.0).value(), 0.86 * std::exp(slope * 2.0), 1e-14);
}

TEST(DiscountCurve, LookupRefusals) {
    const Curve c = curve_of(Interpolator::LogLinear, true);
    EXPECT_EQ(outcome(c.discount_factor(D("2024-12-31"))),
              "2024-12-31 is before the curve's reference date 2025-01-01: give a date on or after 2025-01-01: Invalid value error: Date needs to be greater than reference date");
    // The sign is tested without a tolerance: even a time this close to zero is refused, so a
    // caller's rounding below zero is not absorbed.
    EXPECT_EQ(outcome(c.discount_factor_from_time(-1e-300)), "Invalid value error: Time must be non-negative");
    // NaN is neither negative nor non-negative, so it is refused only if the check asks for a time
    // of at least zero instead of looking for a negative one.
    EXPECT_EQ(outcome(c.discount_factor_from_time(std::nan(""))), "Invalid value error: Time must be non-negative");
    // Negative zero compares equal to zero and so counts as the reference time.
    EXPECT_EQ(c.discount_factor_from_time(-0.0).value(), 1.0);
    // a curve of its reference pillar alone answers time 0 and refuses in an orderly way beyond
    const Curve lone = Curve::new_({D("2025-01-01")}, {1.0}, DayCounter::Actual365, Interpolator::CubicSpline, true).value();
    EXPECT_EQ(lone.discount_factor_from_time(0.0).value(), 1.0);
    EXPECT_EQ(outcome(lone.discount_factor_from_time(1.0)),
              "Interpolation error: Cubic spline requires at least 2 data points.");
}

TEST(DiscountCurve, ForwardRates) {
    const Curve c = curve_of(Interpolator::LogLinear, true);
    const double df = c.discount_factor_from_time(0.5).value();
    // equal times move the end by 1e-6
    EXPECT_EQ(c.forward_rate_from_time(0.5, 0.5).value(),
              (df / c.discount_factor_from_time(0.5 + 1e-6).value() - 1.0) / 1e-6);
    // A gap of 5e-11 gives the same bits as no gap, so times this close are treated as equal and
    // the end is moved. Dividing by the tiny gap itself would turn rounding in the factors into a
    // large error in the rate.
    EXPECT_EQ(c.forward_rate_from_time(0.5, 0.5 + 5e-11).value(), c.forward_rate_from_time(0.5, 0.5).value());
    // no order check: a negative span gives the simple rate over it
    const double back = c.forward_rate_from_time(0.5, 0.25).value();
    // Numerator and span are both negative here, since the factor at 0.25 is the larger one, and
    // the quotient is again a positive rate.
    EXPECT_EQ(back, (df / c.discount_factor_from_time(0.25).value() - 1.0) / (0.25 - 0.5));
    // By date, an empty period gives exactly zero. The step of 1e-6 belongs to the lookup by time.
    EXPECT_EQ(c.forward_rate(D("2025-03-01"), D("2025-03-01"), Compounding::Continuous, Frequency::Annual).value(), 0.0);
    const double fwd = c.forward_rate(D("2025-07-01"), D("2026-01-01"), Compounding::Continuous, Frequency::Annual).value();
    // From July to January are 184 days, so the rate is ln(0.985 / 0.97) / 0.5041, about 3.04
    // percent.
    EXPECT_NEAR(fwd, std::log(0.985 / 0.97) / (184.0 / 365.0), 1e-14);
    // Reversed dates are refused, although the version by time accepts a reversed span. Code that
    // moves from one to the other has to allow for this.
    EXPECT_EQ(outcome(c.forward_rate(D("2026-01-01"), D("2025-07-01"), Compounding::Simple, Frequency::Annual)),
              "Invalid value error: Positive time required");
    EXPECT_EQ(outcome(c.forward_rate(D("2024-01-01"), D("2025-07-01"), Compounding::Simple, Frequency::Annual)),
              "2024-01-01 is before the curve's reference date 2025-01-01: give a date on or after 2025-01-01: Invalid value error: Date needs to be greater than reference date");
}

// Solvers read a differentiable curve through plain lookups: each must be the recorded lookup's value,
// bit for bit, or a spread solved on one would not reprice on the other.
TEST(DiscountCurve, PlainLookupsCarryTheDifferentiableLookupsBits) {
    // Factors off any round grid, so that every power and quotient rounds.
    std::vector<Date> dates;
    std::vector<double> factors;
    const int months[] = {0, 1, 3, 6, 9, 12, 18, 24, 36, 60, 84, 120, 180, 240, 360};
    for (int m : months) {
        dates.push_back(D("2025-01-31").add_months(m));
        const double t = m / 12.0;
        factors.push_back(m == 0 ? 1.0 : std::exp(-(0.0213 + 0.0047 * std::sqrt(t) - 0.00031 * t) * t));
    }
    struct Row {
        Interpolator interpolator;
        // How many of the leading pillars the row's curve keeps. Two is the least the spline
        // accepts, and one leaves the reference pillar alone.
        std::size_t pillars;
        bool extrapolate;
    };
    const Row rows[] = {{Interpolator::LogLinear, dates.size(), true},  {Interpolator::LogLinear, dates.size(), false},
                        {Interpolator::Linear, dates.size(), true},     {Interpolator::Linear, 2, false},
                        {Interpolator::CubicSpline, dates.size(), true}, {Interpolator::CubicSpline, 2, true},
                        {Interpolator::LogLinear, 1, true}};
    for (const Row& row : rows) {
        const std::vector<Date> ds(dates.begin(), dates.begin() + row.pillars);
        const std::vector<double> fs(factors.begin(), factors.begin() + row.pillars);
        // Not const, because the pillars are put on the tape at the end of the loop.
        DualCurve curve = DualCurve::new_(ds, duals(fs), DayCounter::Actual365, row.interpolator, row.extrapolate).value();
        const Curve plain = Curve::new_(ds, fs, DayCounter::Actual365, row.interpolator, row.extrapolate).value();
        // Built once, before any recording, and read again after the curve's pillars have gone on
        // the tape. That last read depends on the view reading through to this curve and not from
        // numbers taken at construction.
        const PrimalCurve view(curve);
        int compared = 0;
        // The walk starts before the reference date 2025-01-31 and ends more than a year past the
        // last pillar of the longest curve, so refusals and extrapolated values are compared along
        // with ordinary lookups.
        for (Date d = D("2024-12-25"); d < D("2056-03-01"); d = d.add_days(5)) {
            const auto recorded = curve.discount_factor(d);
            const std::string expected = outcome(recorded);
            // The outcomes are compared before the values, so a plain lookup must refuse the same
            // dates with the same text.
            ASSERT_EQ(outcome(curve.discount_factor_value(d)), expected) << d.to_string();
            ASSERT_EQ(outcome(view.discount_factor(d)), expected) << d.to_string();
            if (!recorded.ok()) continue;
            ASSERT_EQ(curve.discount_factor_value(d).value(), recorded->value()) << d.to_string();
            ASSERT_EQ(view.discount_factor(d).value(), recorded->value()) << d.to_string();
            ASSERT_EQ(plain.discount_factor_value(d).value(), plain.discount_factor(d).value()) << d.to_string();
            // Counts the dates on which values were compared, for the check below that guards
            // against a curve that refuses everything and so passes without a comparison.
            ++compared;
        }
        // Forward rates over every compounding, on spans of a day to years, empty and reversed spans included.
        const Compounding compoundings[] = {Compounding::Simple, Compounding::Compounded, Compounding::Continuous,
                                            Compounding::SimpleThenCompounded, Compounding::CompoundedThenSimple};
        const Frequency frequencies[] = {Frequency::Annual, Frequency::Semiannual, Frequency::Quarterly, Frequency::Monthly};
        const int spans[] = {1, 2, 31, 92, 182, 366, 1827, 0, -30};
        // A start date can be past the last pillar of the shorter curves, so refusals by a curve
        // that does not extrapolate are compared here too.
        for (Date start = D("2025-01-31"); start < D("2050-01-01"); start = start.add_days(173))
            for (int days : spans)
                for (Compounding c : compoundings)
                    for (Frequency f : frequencies) {
                        const Date end = start.add_days(days);
                        const auto recorded = curve.forward_rate(start, end, c, f);
                        const auto value = curve.forward_rate_value(start, end, c, f);
                        ASSERT_EQ(outcome(value), outcome(recorded)) << start.to_string() << " " << days;
                        if (recorded.ok()) ASSERT_EQ(*value, recorded->value()) << start.to_string() << " " << days;
                        // An index's rate, its period on another day counter than the curve's.
                        for (DayCounter index_dc : {DayCounter::Actual360, DayCounter::Thirty360}) {
                            // Keeps the compounding and frequency of the loop and changes the day
                            // counter, so the curve's Actual365 times no longer measure the
                            // period.
                            const RateDefinition def{index_dc, c, f};
                            const auto index_recorded = curve.forward_rate(start, end, def);
                            const auto index_value = curve.forward_rate_value(start, end, def);
                            ASSERT_EQ(outcome(index_value), outcome(index_recorded)) << start.to_string() << " " << days;
                            if (index_recorded.ok()) ASSERT_EQ(*index_value, index_recorded->value()) << start.to_string();
                        }
                    }
        // From the reference date to March 2056 are 11352 days, about 2270 steps of five. The
        // two-pillar curve without extrapolation answers for one month, hence the low bound of 5.
        EXPECT_GE(compared, row.extrapolate ? 2200 : 5) << static_cast<int>(row.interpolator);
        // While the tape records, the view still reads through the recorded lookup, so its reads are on the tape.
        tape::start_recording_fwd();
        curve.put_pillars_on_tape();
        // Taken after the pillars went on the tape, so any growth past this mark comes from the
        // lookup alone.
        const std::size_t mark = tape::thread_tape().len();
        const auto read = view.discount_factor(ds.back());
        // With a single pillar the last date is the reference date, where the answer is one
        // whatever the factor, so no growth is required.
        if (row.pillars > 1) EXPECT_GT(tape::thread_tape().len(), mark);
        tape::stop_recording_fwd();
        // Read again with recording off: being on the tape must not change the value.
        EXPECT_EQ(read.value(), curve.discount_factor(ds.back())->value());
    }
}

}  // namespace
