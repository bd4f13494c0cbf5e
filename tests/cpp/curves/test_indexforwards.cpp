// The rate of an index read off any curve: the curve's discount factors at the two dates, the period measured on
// the index's own day counter under its compounding, whatever day counter the curve runs on.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "ad/dual.hpp"
#include "core/elements/curveelement.hpp"
#include "helpers.hpp"
#include "rates/yieldtermstructure/compositetermstructure.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "rates/yieldtermstructure/modelclockcurve.hpp"
#include "rates/yieldtermstructure/primalcurve.hpp"
#include "rates/yieldtermstructure/zeroratetermstructure.hpp"

namespace test_indexforwards {

using marivel::Result;
using marivel::ad::dual::Dual;
using marivel::core::elements::curveelement::ADCurveElement;
using marivel::core::elements::curveelement::OwnedCurveElement;
using marivel::math::interpolation::interpolator::Interpolator;
using marivel::rates::compounding::Compounding;
using marivel::rates::interestrate::RateDefinition;
using marivel::rates::yieldtermstructure::compositetermstructure::CompositeTermStructure;
using marivel::rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
using marivel::rates::yieldtermstructure::modelclockcurve::ModelClockCurve;
using marivel::rates::yieldtermstructure::primalcurve::PrimalCurve;
using marivel::rates::yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure;
using marivel::testing::D;
using marivel::testing::outcome;
using marivel::time::date::Date;
using marivel::time::daycounter::DayCounter;
using marivel::time::enums::Frequency;

const Date kRef = D("2025-01-31");

// The offset of zero months puts the reference date first, where the factor is 1.0 as the curve's
// construction requires.
std::vector<Date> pillar_dates() {
    std::vector<Date> out;
    for (int m : {0, 3, 6, 12, 24, 60, 120}) out.push_back(kRef.add_months(m));
    return out;
}

// Builds the same factors for any day counter: they come from days over 365, and dc decides just
// how the curve measures its own times. Curves on different day counters therefore agree at the
// pillars and may differ between them.
template <class T>
DiscountTermStructure<T> factors_curve(DayCounter dc) {
    std::vector<T> dfs;
    for (const Date& d : pillar_dates()) {
        const double t = (d - kRef) / 365.0;
        // At t = 0 the exponent vanishes and the factor is exactly 1. After one year it is
        // exp(-0.033), about 0.9675.
        const double df = std::exp(-(0.031 + 0.002 * std::sqrt(t)) * t);
        if constexpr (std::is_same_v<T, Dual>)
            dfs.push_back(Dual::make(df));
        else
            dfs.push_back(df);
    }
    return DiscountTermStructure<T>::new_(pillar_dates(), dfs, dc, Interpolator::LogLinear, true).value();
}

// The rate the definition quotes for the growth factor c over tau, by its textbook form.
double quoted(double c, const RateDefinition& d, double tau) {
    // The enum's number is used as the count of periods in a year. With c = 1.02, a frequency of 2
    // and tau = 0.5, the compounded rate is 2 * (1.02 - 1) = 0.04.
    const double f = static_cast<double>(static_cast<int>(d.frequency));
    switch (d.compounding) {
        case Compounding::Continuous: return std::log(c) / tau;
        case Compounding::Compounded: return f * (std::pow(c, 1.0 / (f * tau)) - 1.0);
        // Simple interest is the fallback, so the mixed compoundings would get the wrong formula
        // here; the definitions used below contain neither of them.
        default: return (c - 1.0) / tau;
    }
}

// Hides the curve's type behind functions that return plain doubles, so a single loop can run over
// curves that share no common base class here.
struct Kind {
    std::string name;
    DayCounter own;  // the day counter the curve measures its times on
    std::function<Result<double>(Date)> discount;
    std::function<Result<double>(Date, Date, const RateDefinition&)> index_rate;
    std::function<Result<double>(Date, Date, Compounding, Frequency)> curve_rate;
};

// The returned functions keep a reference to the curve, so the curve has to outlive the Kind. In
// the test below the curves are locals declared before the list.
template <class C>
Kind kind(std::string name, const C& curve) {
    // Brings a result on double or on Dual to a result on double and hands an error through
    // unchanged, so refusals still show their text.
    auto plain = [](auto r) -> Result<double> {
        if (!r) return std::move(r).error();
        // Chosen at compile time, because value() exists on the Dual branch and not on a plain
        // double.
        if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, Dual>)
            return r->value();
        else
            return *r;
    };
    return {std::move(name), curve.day_counter(), [&curve, plain](Date d) { return plain(curve.discount_factor(d)); },
            [&curve, plain](Date a, Date b, const RateDefinition& def) { return plain(curve.forward_rate(a, b, def)); },
            [&curve, plain](Date a, Date b, Compounding c, Frequency f) {
                return plain(curve.forward_rate(a, b, c, f));
            }};
}

// The expected rate is rebuilt from two discount factors of the same curve and the index's own
// year fraction. A curve that measured the period on its own day counter would miss it wherever
// the two counters disagree.
TEST(IndexForwards, EveryCurveKindAccruesOnTheIndexDayCount) {
    const auto plain360 = factors_curve<double>(DayCounter::Actual360);
    const auto dual365 = factors_curve<Dual>(DayCounter::Actual365);
    const auto dual360 = factors_curve<Dual>(DayCounter::Actual360);
    // The zero rates are quoted on Thirty360, a day counter used by none of the factor curves
    // here.
    const RateDefinition zero_quoting{DayCounter::Thirty360, Compounding::Continuous, Frequency::Annual};
    const auto zero = ZeroRateTermStructure<double>::new_(kRef, {kRef.add_months(6), kRef.add_months(24), kRef.add_months(120)},
                                                          {0.029, 0.033, 0.036}, zero_quoting, Interpolator::Linear, true)
                          .value();
    const auto zero_dual = zero.to_dual();
    // The two parts run on different day counters, so the composite's discount factors combine
    // curves with different clocks.
    const CompositeTermStructure composite = CompositeTermStructure::from_curves(
        std::make_unique<DiscountTermStructure<Dual>>(factors_curve<Dual>(DayCounter::ActualActual)),
        std::make_unique<DiscountTermStructure<Dual>>(factors_curve<Dual>(DayCounter::Actual360)));
    const PrimalCurve primal(dual365);
    // The curve runs on Actual360 while the view's clock is Actual365, so a view that measured
    // date periods on its own clock would be caught.
    const ModelClockCurve<Dual> clocked(dual360, kRef, DayCounter::Actual365);
    const OwnedCurveElement owned(std::make_unique<DiscountTermStructure<Dual>>(factors_curve<Dual>(DayCounter::Actual365)));
    // The order matters: the line below addresses the model clock view by its position, 6.
    std::vector<Kind> kinds = {kind("factors on double", plain360), kind("factors on Dual", dual365),
                                     kind("zero rates", zero),           kind("zero rates on Dual", zero_dual),
                                     kind("composite", composite),      kind("plain view", primal),
                                     kind("model clock view", clocked), kind("owned element", owned)};
    // A view on a model's clock answers dates as its curve does, on the curve's own day counter.
    kinds[6].own = clocked.curve().day_counter();
    const RateDefinition definitions[] = {
        {DayCounter::Actual360, Compounding::Simple, Frequency::Annual},
        {DayCounter::Actual365, Compounding::Simple, Frequency::Annual},
        {DayCounter::Thirty360, Compounding::Simple, Frequency::Annual},
        {DayCounter::ActualActual, Compounding::Compounded, Frequency::Semiannual},
        {DayCounter::Actual365, Compounding::Continuous, Frequency::Annual},
        {DayCounter::Thirty360, Compounding::Continuous, Frequency::Annual},
    };
    const std::pair<const char*, const char*> periods[] = {
        {"2025-01-31", "2025-07-31"}, {"2025-03-31", "2025-09-30"}, {"2026-02-27", "2026-03-31"},
        {"2027-05-31", "2032-11-30"}, {"2025-12-15", "2026-12-15"}};
    // Counts the exact comparisons, which run only when the index and the curve share a day
    // counter. Without the check at the end, a wrong day counter in a Kind could skip them
    // unnoticed.
    int same_clock = 0;
    for (const Kind& k : kinds)
        for (const RateDefinition& def : definitions)
            for (const auto& [a, b] : periods) {
                const Date start = D(a), end = D(b);
                // The growth of one unit over the period, taken from the factors alone, so no day
                // counter enters except through the curve's own interpolation.
                const double c = k.discount(start).value() / k.discount(end).value();
                // For 2026-02-27 to 2026-03-31, 32 days, Actual360 gives 32/360 and Actual365
                // gives 32/365. For the same growth, the simple rate on Actual360 is then 360/365
                // of the other.
                const double tau = marivel::time::daycounter::year_fraction(def.day_counter, start, end);
                const double expected = quoted(c, def, tau);
                const auto got = k.index_rate(start, end, def);
                ASSERT_TRUE(got.ok()) << k.name << " " << a << " " << outcome(got);
                // The tolerance scales with the rate, and the small constant keeps it above zero
                // should the rate be zero. Exact equality is not asked for, since the curve may
                // order its arithmetic differently from the formula in quoted.
                EXPECT_NEAR(*got, expected, 1e-14 * std::abs(expected) + 1e-16) << k.name << " " << a << " " << b;
                // On the curve's own day counter it is the curve's forward, bit for bit.
                if (def.day_counter == k.own) {
                    EXPECT_EQ(*got, k.curve_rate(start, end, def.compounding, def.frequency).value()) << k.name;
                    ++same_clock;
                }
            }
    // Views counted on their curve's day counter, an Actual360 factor curve matches one definition
    // and an Actual365 one two. The five kinds other than the zero and composite curves give 1 + 2
    // + 2 + 1 + 2 = 8, or 40 over five periods.
    EXPECT_GE(same_clock, 40);
}

// The two curve families refuse odd periods in different words, and disagree on the empty one. The
// rows fix both answers, so that reading on an index's day counter changes neither.
TEST(IndexForwards, EmptyReversedAndEarlyPeriodsKeepTheCurvesAnswers) {
    const auto factors = factors_curve<Dual>(DayCounter::Actual365);
    const auto zero = ZeroRateTermStructure<double>::new_(kRef, {kRef.add_months(24)}, {0.03},
                                                          {DayCounter::Actual365, Compounding::Continuous, Frequency::Annual},
                                                          Interpolator::Linear, true)
                          .value();
    const RateDefinition def{DayCounter::Actual360, Compounding::Simple, Frequency::Annual};
    struct Row {
        const char* start;
        const char* end;
        // Expected outcome on the curve of discount factors; the next field holds the one on the
        // zero rate curve.
        const char* factors;
        const char* zero;
    };
    // The empty period is accepted by the factor curve and refused by the zero curve, the reversed
    // one is refused by both, and the last row starts before the reference date 2025-01-31.
    const Row rows[] = {
        {"2026-01-30", "2026-01-30", "ok", "Invalid value error: Forward end date must follow its start"},
        {"2026-06-30", "2026-01-30", "Invalid value error: Positive time required",
         "Invalid value error: Forward end date must follow its start"},
        {"2024-12-31", "2026-01-30",
         "2024-12-31 is before the curve's reference date 2025-01-31: give a date on or after 2025-01-31: "
         "Invalid value error: Date needs to be greater than reference date",
         "Invalid value error: Zero curve time must be finite and non-negative"},
    };
    for (const Row& r : rows) {
        const Date a = D(r.start), b = D(r.end);
        EXPECT_EQ(outcome(factors.forward_rate(a, b, def)), r.factors) << r.start;
        EXPECT_EQ(outcome(zero.forward_rate(a, b, def)), r.zero) << r.start;
        // The curve's own reading fails alike: only the period's measure differs.
        EXPECT_EQ(outcome(factors.forward_rate(a, b, def.compounding, def.frequency)), r.factors) << r.start;
        // Actual360 in the definition and Actual365 in the curve must lead to the same refusal,
        // because no choice of day counter makes these periods valid.
        EXPECT_EQ(outcome(zero.forward_rate(a, b, def.compounding, def.frequency)), r.zero) << r.start;
    }
    // Growth of one over no time would be zero divided by zero in the simple formula, so the empty
    // period has to be answered separately, with a rate of zero.
    EXPECT_EQ(factors.forward_rate(D("2026-01-30"), D("2026-01-30"), def)->value(), 0.0);
}

}  // namespace test_indexforwards
