/*
 * Checks rate arithmetic in both directions, from a rate to a growth factor and from a factor back
 * to the implied rate, for plain doubles and for Dual numbers on the tape. One table of
 * hand-worked rows feeds four of the tests: the double tests compare values, and the tape tests
 * also compare a derivative with its closed form. Further cases cover dates, the guards on bad
 * factors and times, and a unit factor. The tape tests share one recording state, so an input is
 * created after recording starts and its derivative is read after the backward pass.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "rates/interestrate.hpp"
#include "time/date.hpp"

using marivel::ad::dual::Dual;
using marivel::rates::compounding::Compounding;
using marivel::rates::interestrate::InterestRate;
using marivel::rates::interestrate::RateDefinition;
using marivel::time::date::Date;
using marivel::time::daycounter::DayCounter;
using marivel::time::enums::Frequency;
namespace tape = marivel::ad::tape;

namespace {

// Growth factors worked out by hand, one row per formula and branch.
struct FactorCase {
    Compounding compounding;
    Frequency frequency;
    // Annual rate as a decimal. It may be negative: -0.01 compounded twice a year over five years
    // gives (1 - 0.005)^10, about 0.9511.
    double rate;
    // Year fraction. Rows keep it positive because the implied-rate tests feed it back in, and a
    // factor other than one over zero or negative time is refused.
    double t;
    // Growth of one unit over t. It is the output in the factor tests and the input in the
    // implied-rate tests, so it must stay above zero.
    double expected;
};
// The quarterly 8% rows sit on both sides of the switch at 0.25 years. At exactly one period both
// forms give 1.02, so the row at 0.25 + 1e-7 is the one that tells them apart: compounding gives
// 1.020000008079, while simple interest would give 1.020000008000.
const FactorCase kFactors[] = {
    {Compounding::Simple, Frequency::Annual, 0.05, 0.5, 1.025},
    {Compounding::Simple, Frequency::Quarterly, 0.05, 0.5, 1.025},  // the frequency plays no part
    {Compounding::Compounded, Frequency::Semiannual, 0.04, 1.0, 1.0404},
    {Compounding::Compounded, Frequency::Monthly, 0.06, 1.5, 1.0939289395675638},
    {Compounding::Compounded, Frequency::Daily, 0.03, 0.75, 1.0227540885185815},
    {Compounding::Compounded, Frequency::Semiannual, -0.01, 5.0, 0.9511101304657719},
    {Compounding::Compounded, Frequency::Annual, 0.05, 0.5, 1.02469507659596},
    {Compounding::Continuous, Frequency::Annual, 0.05, 2.0, 1.1051709180756477},
    {Compounding::Continuous, Frequency::Monthly, 0.05, 2.0, 1.1051709180756477},
    // simple up to one period, compounded beyond
    {Compounding::SimpleThenCompounded, Frequency::Quarterly, 0.08, 0.1, 1.008},
    {Compounding::SimpleThenCompounded, Frequency::Quarterly, 0.08, 0.25, 1.02},
    {Compounding::SimpleThenCompounded, Frequency::Quarterly, 0.08, 0.25 + 1e-7, 1.020000008079472},
    {Compounding::SimpleThenCompounded, Frequency::Quarterly, 0.08, 2.0, 1.1716593810022657},
    {Compounding::SimpleThenCompounded, Frequency::Annual, 0.05, 3.0, 1.1576250000000001},
    // compounded up to one period, simple beyond
    {Compounding::CompoundedThenSimple, Frequency::Quarterly, 0.08, 0.1, 1.0079525054384},
    {Compounding::CompoundedThenSimple, Frequency::Quarterly, 0.08, 0.25, 1.02},
    {Compounding::CompoundedThenSimple, Frequency::Quarterly, 0.08, 2.0, 1.16},
    {Compounding::CompoundedThenSimple, Frequency::Annual, 0.05, 0.5, 1.02469507659596},
    {Compounding::CompoundedThenSimple, Frequency::Annual, 0.05, 3.0, 1.15},
    // no periods a year to compound over: simple interest over the whole period, whatever the rate
    {Compounding::Compounded, Frequency::Once, 0.05, 10.0, 1.5},
    {Compounding::Compounded, Frequency::NoFrequency, 2.0, 100.0, 201.0},
    {Compounding::CompoundedThenSimple, Frequency::Once, -0.5, 1.5, 0.25},
    {Compounding::SimpleThenCompounded, Frequency::NoFrequency, 0.03, 3.0, 1.09},
};

// Names the row in a failure message. The frequency is shown as its integer value, the same number
// the derivative formulas use as periods a year.
std::string label(const FactorCase& c) {
    return std::string(marivel::rates::compounding::name(c.compounding)) + " f=" +
           std::to_string(static_cast<int>(c.frequency)) + " t=" + std::to_string(c.t);
}

// Whether the row's factor comes from the simple form (the mixed rules switch at one period; a compounded form at
// no periods a year is simple).
bool simple_form(const FactorCase& c) {
    const double f = static_cast<double>(static_cast<int>(c.frequency));
    // The test for f > 0 stands before the divisions, so a frequency without periods is settled as
    // simple and 1.0 / f is not reached. At exactly one period the first mixed rule counts as
    // simple and the second as compounded; quarterly, that is t = 0.25.
    return c.compounding == Compounding::Simple || (c.compounding != Compounding::Continuous && !(f > 0.0)) ||
           (c.compounding == Compounding::SimpleThenCompounded && c.t <= 1.0 / f) ||
           (c.compounding == Compounding::CompoundedThenSimple && c.t > 1.0 / f);
}

// Records on a fresh tape for the duration of a test and leaves recording off.
class InterestRateOnTape : public ::testing::Test {
protected:
    void SetUp() override { tape::start_recording_fwd(); }
    // GoogleTest runs this even after a failed ASSERT in the body, so a broken test does not leave
    // recording switched on for the next one.
    void TearDown() override {
        tape::stop_recording_fwd();
        tape::rewind_to_init_fwd();
    }
};

// Derivative of result with respect to input. The backward pass has to run first, because it fills
// the adjoint that is then read from the input. EXPECT is used since ASSERT cannot return from a
// function with a value; on failure the NaN makes the caller's EXPECT_NEAR fail too.
double sensitivity(const Dual& result, const Dual& input) {
    EXPECT_TRUE(result.backward_to_mark().ok());
    auto a = input.adjoint();
    EXPECT_TRUE(a.ok());
    return a.ok() ? a->value.value : std::nan("");
}

}  // namespace

// Passes the year fraction in directly, so dates and day counting stay out of this test and a
// failure points at the formula or the branch.
TEST(InterestRateArithmetic, CompoundFactorOfEveryFormulaAndBranch) {
    for (const auto& c : kFactors) {
        SCOPED_TRACE(label(c));
        const InterestRate<double> ir{c.rate, {DayCounter::Actual365, c.compounding, c.frequency}};
        const double cf = ir.compound_factor_from_yf(c.t);
        // The tolerance has to stay far below 8e-11, the gap between the two forms in the row just
        // past one quarterly period; a looser one would let the wrong branch pass.
        EXPECT_NEAR(cf, c.expected, 1e-14);
    }
}

// Feeds each row's factor back in and expects its rate. Thirty360 is used here, unlike the
// Actual365 of the factor test, to show that the day counter is carried into the result and does
// not change the rate.
TEST(InterestRateArithmetic, ImpliedRateInvertsEveryFormulaAndKeepsTheDefinition) {
    for (const auto& c : kFactors) {
        SCOPED_TRACE(label(c));
        auto r = InterestRate<double>::implied_rate(c.expected, DayCounter::Thirty360, c.compounding, c.frequency,
                                                    c.t);
        // Must stop the test here, as the next lines read the rate out of the result.
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_NEAR(r->rate, c.rate, 1e-9);
        // The parentheses around the braced value are needed: the preprocessor would otherwise
        // split the macro arguments at its commas.
        EXPECT_EQ(r->rate_definition, (RateDefinition{DayCounter::Thirty360, c.compounding, c.frequency}));
    }
    // The definition asked for is kept even when another one produced the factor: 1.0404 over one year
    // read as simple is 4.04%, as continuous ln(1.0404).
    auto simple = InterestRate<double>::implied_rate(1.0404, DayCounter::Actual360, Compounding::Simple,
                                                     Frequency::Monthly, 1.0);
    ASSERT_TRUE(simple.ok());
    EXPECT_NEAR(simple->rate, 0.0404, 1e-15);
    EXPECT_EQ(simple->rate_definition, (RateDefinition{DayCounter::Actual360, Compounding::Simple, Frequency::Monthly}));
    auto continuous = InterestRate<double>::implied_rate(1.0404, DayCounter::Actual365, Compounding::Continuous,
                                                         Frequency::Annual, 1.0);
    ASSERT_TRUE(continuous.ok());
    EXPECT_NEAR(continuous->rate, std::log(1.0404), 1e-15);
}

TEST(InterestRateArithmetic, FactorsBetweenDatesUseTheRatesOwnDayCounter) {
    // The first half of a leap year: 31 + 29 + 31 + 30 + 31 + 30 = 182 actual days, but six months
    // of 30 days, or exactly 0.5 years, under Thirty360.
    auto start = Date::from_ymd(2024, 1, 1), end = Date::from_ymd(2024, 7, 1);  // 182 days
    ASSERT_TRUE(start.ok() && end.ok());
    struct Case { DayCounter dc; double expected; };
    const Case cases[] = {{DayCounter::Actual360, 1.0 + 0.05 * 182.0 / 360.0},
                          {DayCounter::Actual365, 1.0 + 0.05 * 182.0 / 365.0},
                          {DayCounter::Thirty360, 1.0 + 0.05 * 0.5}};
    for (const auto& c : cases) {
        const InterestRate<double> ir{0.05, {c.dc, Compounding::Simple, Frequency::Annual}};
        EXPECT_DOUBLE_EQ(ir.compound_factor(*start, *end), c.expected);
        EXPECT_DOUBLE_EQ(ir.discount_factor(*start, *end), 1.0 / c.expected);
        // Equal dates give a year fraction of zero, so exact equality is asked for and not
        // closeness.
        EXPECT_EQ(ir.compound_factor(*start, *start), 1.0);
        EXPECT_EQ(ir.discount_factor(*start, *start), 1.0);
    }
    // An end before the start gives the factor over a negative year fraction, not an error.
    const InterestRate<double> cont{0.05, {DayCounter::Actual365, Compounding::Continuous, Frequency::Annual}};
    // With the dates swapped the year fraction is -182/365, so the growth factor falls below one,
    // about 0.9754, and the discount factor rises above one, about 1.0252.
    EXPECT_DOUBLE_EQ(cont.compound_factor(*end, *start), std::exp(-0.05 * 182.0 / 365.0));
    EXPECT_DOUBLE_EQ(cont.discount_factor(*end, *start), 1.0 / std::exp(-0.05 * 182.0 / 365.0));
}

TEST(InterestRateArithmetic, ImpliedRateGuardsOnBothScalarTypes) {
    // Outcome "0" is a zero rate, anything else the expected message; the two types differ on a unit
    // factor over a negative time.
    struct Case { double c; double t; const char* on_double; const char* on_dual; };
    // The rows fix the order of the guards. A factor of zero or less is reported first, even when
    // the time is bad as well. Next comes the unit factor, with 1 + 5e-13 still counted as one. A
    // remaining factor such as 1.02 then needs a time above zero.
    const Case cases[] = {
        {1.0, 0.0, "0", "0"},
        {1.0, -1.0, "Non-negative time required", "0"},
        {1.0 + 5e-13, -1.0, "Non-negative time required", "0"},
        {1.0, 2.0, "0", "0"},
        {1.02, 0.0, "Positive time required", "Positive time required"},
        {1.02, -0.5, "Positive time required", "Positive time required"},
        {0.0, 1.0, "Positive compound factor required", "Positive compound factor required"},
        {-1.0, 1.0, "Positive compound factor required", "Positive compound factor required"},
        {0.0, -1.0, "Positive compound factor required", "Positive compound factor required"},
        {-1.0, 0.0, "Positive compound factor required", "Positive compound factor required"},
    };
    // Turns a result of either scalar type into one string, so that values and errors can be
    // compared with the same table.
    auto outcome = [](const auto& r) -> std::string {
        if (!r.ok()) {
            EXPECT_EQ(r.error().kind().code, "invalid_value");
            const std::string text = r.error().to_string();
            const std::string prefix = "Invalid value error: ";
            // rfind with position 0 matches at the very start only, which makes it a starts-with
            // test.
            EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
            return text.substr(prefix.size());
        }
        double v;
        // The branch is chosen at compile time because a double has no value() to call; a plain if
        // would not compile for the double case.
        if constexpr (std::is_same_v<std::decay_t<decltype(r->rate)>, double>) v = r->rate;
        else v = r->rate.value();
        // Negative zero compares equal to 0.0, so it is reported as "0" too.
        return v == 0.0 ? "0" : "rate " + std::to_string(v);
    };
    // The guards do not depend on the compounding rule, so the same table must hold for each of
    // them.
    for (Compounding comp : marivel::rates::compounding::kCompoundings) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(marivel::rates::compounding::name(comp)) + " c=" + std::to_string(c.c) +
                         " t=" + std::to_string(c.t));
            EXPECT_EQ(outcome(InterestRate<double>::implied_rate(c.c, DayCounter::Actual360, comp,
                                                                 Frequency::Quarterly, c.t)),
                      c.on_double);
            // The factor goes in as a constant, since this test starts no recording and looks at
            // outcomes, not derivatives.
            EXPECT_EQ(outcome(InterestRate<Dual>::implied_rate(Dual::constant(c.c), DayCounter::Actual360, comp,
                                                               Frequency::Quarterly, c.t)),
                      c.on_dual);
            // The plain-number mirror of the Dual road gives its outcomes.
            const auto plain = marivel::rates::interestrate::implied_rate_value(c.c, comp, Frequency::Quarterly, c.t);
            const std::string prefix = "Invalid value error: ";
            EXPECT_EQ(plain ? (*plain == 0.0 ? std::string("0") : "rate " + std::to_string(*plain))
                            : plain.error().to_string().substr(prefix.size()),
                      c.on_dual);
        }
    }
}

TEST_F(InterestRateOnTape, DualCompoundFactorCarriesTheRateSensitivity) {
    for (const auto& c : kFactors) {
        SCOPED_TRACE(label(c));
        // Starts again for each row, so that a derivative is taken over that row's own recording.
        tape::start_recording_fwd();
        const InterestRate<Dual> ir{Dual::make(c.rate), {DayCounter::Actual365, c.compounding, c.frequency}};
        const Dual cf = ir.compound_factor_from_yf(c.t);
        EXPECT_NEAR(cf.value(), c.expected, 1e-14);
        // d(1 + r t)/dr = t; d(1 + r/f)^(f t)/dr = t (1 + r/f)^(f t - 1); d e^(r t)/dr = t e^(r t)
        const double f = static_cast<double>(static_cast<int>(c.frequency));
        const bool simple = simple_form(c);
        // A semiannual 4% over one year gives 1 * 1.02^(2 * 1 - 1) = 1.02. The power form is
        // reached with a positive f, because simple_form has already claimed the rows without
        // periods.
        const double expected = c.compounding == Compounding::Continuous ? c.t * std::exp(c.rate * c.t)
                                : simple ? c.t
                                         : c.t * std::pow(1.0 + c.rate / f, f * c.t - 1.0);
        EXPECT_NEAR(sensitivity(cf, ir.rate), expected, 1e-12);
    }
}

TEST_F(InterestRateOnTape, DualImpliedRateCarriesTheFactorSensitivity) {
    for (const auto& c : kFactors) {
        SCOPED_TRACE(label(c));
        tape::start_recording_fwd();
        const Dual factor = Dual::make(c.expected);
        auto r = InterestRate<Dual>::implied_rate(factor, DayCounter::Actual365, c.compounding, c.frequency, c.t);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_NEAR(r->rate.value(), c.rate, 1e-9);
        // dr/dc: 1/t simple, c^(1/(f t) - 1)/t compounded, 1/(c t) continuous
        const double f = static_cast<double>(static_cast<int>(c.frequency));
        const bool simple = simple_form(c);
        // These are the reciprocals of the derivatives in the factor test: for the factor 1.0404,
        // semiannual over one year, 1.0404^(1/2 - 1) = 1/1.02, about 0.9804.
        const double expected = c.compounding == Compounding::Continuous ? 1.0 / (c.expected * c.t)
                                : simple ? 1.0 / c.t
                                         : std::pow(c.expected, 1.0 / (f * c.t) - 1.0) / c.t;
        EXPECT_NEAR(sensitivity(r->rate, factor), expected, 1e-9);
    }
}

TEST_F(InterestRateOnTape, DualUnitFactorKeepsItsSensitivityOverAPositiveTime) {
    // A double rounds a unit factor to a zero rate; a Dual still runs the formula so the sensitivity
    // to the factor survives.
    const Dual factor = Dual::make(1.0);
    auto r = InterestRate<Dual>::implied_rate(factor, DayCounter::Actual360, Compounding::Simple, Frequency::Annual,
                                              0.5);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->rate.value(), 0.0);
    // A zero value alone does not show that the formula ran; the node shows that the rate is still
    // linked to the factor.
    ASSERT_TRUE(r->rate.has_node());
    // Simple interest gives dr/dc = 1/t, here 1/0.5 = 2.
    EXPECT_NEAR(sensitivity(r->rate, factor), 2.0, 1e-15);

    // Over no time a unit factor gives the constant zero, off the tape.
    auto none = InterestRate<Dual>::implied_rate(factor, DayCounter::Actual360, Compounding::Continuous,
                                                 Frequency::Annual, 0.0);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->rate.value(), 0.0);
    EXPECT_FALSE(none->rate.has_node());
}
