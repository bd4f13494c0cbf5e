/*
 * Checks the one-factor rate model and the FX and equity steps built on it against formulas worked
 * out by hand on flat curves. Two helpers build the model on plain doubles and on Dual values from
 * the same numbers, and several tests compare the two. The quantities build on one another: H and
 * zeta feed bonds, the numeraire and the short rate, and these feed the spot drifts, so an early
 * failure usually explains later ones. Failures are compared by their full text, so rewording an
 * error message breaks these tests. The sensitivity test alone records on the tape, and it must
 * stop and rewind it when done.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ad/tape.hpp"
#include "fixtures.hpp"
#include "models/lgm/lgmcomponents.hpp"

using marivel::ad::dual::Dual;
using marivel::models::lgm::lgmcomponents::LgmEquityModel;
using marivel::models::lgm::lgmcomponents::LgmFxModel;
using marivel::models::lgm::lgmcomponents::LgmRateModel;
using marivel::models::lgm::lgmcomponents::SigmaSchedule;
using marivel::testing::FlatCurve;
namespace tape = marivel::ad::tape;

namespace {

// Unwraps the result at once, so it suits only schedules that must be accepted; the schedule
// checks call new_piecewise themselves to see the error.
LgmRateModel<double> plain(double lambda, SigmaSchedule<double> s, const FlatCurve<double>& c) {
    return LgmRateModel<double>::new_piecewise(lambda, std::move(s), c).value();
}
// Every input enters as Dual::constant, which is enough for comparing values. A test that reads
// adjoints makes its inputs with Dual::make instead.
LgmRateModel<Dual> dual(double lambda, const std::vector<std::pair<double, double>>& s, const FlatCurve<Dual>& c) {
    SigmaSchedule<Dual> pieces;
    for (auto [t, v] : s) pieces.emplace_back(t, Dual::constant(v));
    return LgmRateModel<Dual>::new_piecewise(Dual::constant(lambda), std::move(pieces), c).value();
}

}  // namespace

TEST(LgmRateModel, AnalyticQuantitiesOnBothNumberTypes) {
    FlatCurve<double> c(0.03);
    FlatCurve<Dual> cd(Dual::constant(0.03));
    const auto m = plain(0.03, {{0.0, 0.01}}, c);
    const auto md = dual(0.03, {{0.0, 0.01}}, cd);
    // The literals stand apart from the closed forms below: (1 - exp(-0.03)) / 0.03 = 0.0295545 /
    // 0.03 = 0.985149.
    EXPECT_NEAR(m.H(1.0), 0.98514888, 5e-9);
    EXPECT_NEAR(m.zeta(1.0), 1.0306091e-4, 5e-11);
    EXPECT_DOUBLE_EQ(m.H(1.0), (1 - std::exp(-0.03)) / 0.03);
    EXPECT_DOUBLE_EQ(m.zeta(1.0), 1e-4 * (std::exp(0.06) - 1) / 0.06);
    EXPECT_DOUBLE_EQ(m.alpha(1.0), 0.01 * std::exp(0.03));
    // The comparison has no tolerance, so both number types must perform the same operations in
    // the same order. Rearranging a formula for one of them alone can break this in the last bit.
    for (double t : {0.0, 0.5, 1.0, 7.25}) {
        EXPECT_EQ(md.H(t).value(), m.H(t)) << t;
        EXPECT_EQ(md.zeta(t).value(), m.zeta(t)) << t;
        EXPECT_EQ(md.alpha(t).value(), m.alpha(t)) << t;
    }
    EXPECT_EQ(m.H(0.0), 0.0);
    EXPECT_EQ(m.zeta(0.0), 0.0);
    // A negative time has no variance. The closed form taken literally would give about -0.97e-4
    // here, whose root is not a number.
    EXPECT_EQ(m.zeta(-1.0), 0.0);
    EXPECT_EQ(m.numeraire(0.0, 0.0).value(), 1.0);
}

TEST(LgmRateModel, ZeroReversionLimitBelowTheThresholdOnly) {
    FlatCurve<double> c(0.02);
    const SigmaSchedule<double> s{{0.0, 0.01}, {2.0, 0.02}};
    // The negative value shows that the threshold applies to the size of lambda, not to its sign.
    for (double lambda : {0.0, 1e-15, -1e-15}) {
        const auto m = plain(lambda, s, c);
        EXPECT_EQ(m.H(3.0), 3.0);
        EXPECT_EQ(m.alpha(3.0), 0.02);
        // Two years at 0.01 and one at 0.02: 2e-4 + 4e-4 = 6e-4.
        EXPECT_DOUBLE_EQ(m.zeta(3.0), 0.01 * 0.01 * 2.0 + 0.02 * 0.02 * 1.0);
        // g = 1: the short rate with x = 0 is f(0, T) + H(T) zeta(T) = f + T zeta.
        const double f = m.instantaneous_forward_rate(0.0, 0.0, 3.0).value();
        // At t = 0 the variance is zero, so f is the curve's forward alone; at t = 3 the added
        // term is 3 * 6e-4 = 0.0018.
        EXPECT_DOUBLE_EQ(m.instantaneous_forward_rate(0.0, 3.0, 3.0).value(), f + 3.0 * m.zeta(3.0));
    }
    // At exactly 1e-14 the general form is taken (its series there): H depends on lambda, 3 (1 - 1.5e-14).
    const auto g = plain(1e-14, s, c);
    // The series gives t - lambda t^2 / 2, and 1e-14 * 9 / 2 = 4.5e-14. Doubles near 3 lie about
    // 4.4e-16 apart, so the gap from 3 can be resolved.
    EXPECT_NEAR(g.H(3.0), 3.0 - 4.5e-14, 1e-15);
    EXPECT_NE(g.H(3.0), 3.0);
}

TEST(LgmRateModel, QuantitiesTendToTheZeroReversionLimitAboveTheThreshold) {
    // From the threshold up to 1e-10 the limit forms (H = t, zeta = the integral of sigma², alpha = sigma, g = 1)
    // hold within 3e-9: the quantities differ from them by some lambda t (up to 2e-9 here).
    FlatCurve<double> c(0.02);
    FlatCurve<Dual> cd(Dual::constant(0.02));
    const SigmaSchedule<double> s{{0.0, 0.01}, {2.0, 0.02}};
    // The two clamps split t at the change of sigma without a branch: t = 0.5 gives 0.5e-4 + 0, t
    // = 3 gives 2e-4 + 4e-4.
    auto limit_zeta = [](double t) { return 1e-4 * std::fmin(t, 2.0) + 4e-4 * std::fmax(t - 2.0, 0.0); };
    for (double lambda : {1e-14, 1e-12, -1e-12, 1e-10}) {
        SCOPED_TRACE(lambda);
        auto m = plain(lambda, s, c);
        const auto md = dual(lambda, {{0.0, 0.01}, {2.0, 0.02}}, cd);
        for (double t : {0.5, 3.0, 10.0}) {
            EXPECT_NEAR(m.H(t) / t, 1.0, 3e-9) << t;
            EXPECT_NEAR(m.zeta(t) / limit_zeta(t), 1.0, 3e-9) << t;
            // The log-variance is H^2 zeta, which tends to t^2 zeta: 9 * 6e-4 = 0.0054 at t = 3.
            EXPECT_NEAR(m.numeraire_log_variance(t) / (t * t * limit_zeta(t)), 1.0, 3e-9) << t;
            // None of the quarter-year steps crosses the change of sigma at 2, so a single sigma
            // is the right limit for each.
            EXPECT_NEAR(m.step_alpha(t, t + 0.25) / (t < 2.0 ? 0.01 : 0.02), 1.0, 3e-9) << t;
            EXPECT_NEAR(md.step_alpha(t, t + 0.25).value() / (t < 2.0 ? 0.01 : 0.02), 1.0, 3e-9) << t;
            EXPECT_EQ(md.H(t).value(), m.H(t)) << t;
            EXPECT_EQ(md.zeta(t).value(), m.zeta(t)) << t;
        }
        // The short rate f(0, t) + x + t zeta(t), x moved by the root of each step's variance.
        const std::vector<double> times{0.5, 3.0, 10.0}, draws{0.3, -1.2, 0.7};
        std::vector<double> out(times.size());
        ASSERT_TRUE(m.generate(times, draws, out).ok());
        double x = 0.0, previous = 0.0;
        for (std::size_t i = 0; i < times.size(); ++i) {
            const double t = times[i];
            // Only the variance gained since the previous date moves x: from 0.5 to 3 that is 6e-4
            // - 0.5e-4 = 5.5e-4.
            x += std::sqrt(limit_zeta(t) - limit_zeta(previous)) * draws[i];
            previous = t;
            EXPECT_NEAR(out[i], m.curve_forward(t).value() + x + t * limit_zeta(t), 2e-10) << t;
        }
        // Shifted to vanish at a horizon, H(t) - H(T_h) is t - T_h.
        m.set_horizon(10.0);
        // The times stop short of 10, where the divisor would be zero. Setting the horizon changes
        // H for the model from then on, so the checks that expect H = t have to come before it.
        for (double t : {0.5, 3.0, 9.5}) EXPECT_NEAR(m.H(t) / (t - 10.0), 1.0, 3e-9) << t;
    }
}

TEST(LgmRateModel, PiecewiseSigmaIgnoresTheFirstStartTime) {
    FlatCurve<double> c(0.02);
    const auto m = plain(0.0, {{5.0, 0.01}, {10.0, 0.02}}, c);
    struct Row { double t; double sigma; };
    // A new sigma holds from its start time on: 9.999 still reads 0.01 and 10.0 already reads
    // 0.02.
    for (const Row& r : {Row{-1.0, 0.01}, Row{0.0, 0.01}, Row{4.0, 0.01}, Row{9.999, 0.01}, Row{10.0, 0.02},
                         Row{30.0, 0.02}})
        EXPECT_EQ(m.sigma(r.t), r.sigma) << r.t;
    // The first piece covers [0, 10): zeta(12) = 1e-4 * 10 + 4e-4 * 2.
    EXPECT_DOUBLE_EQ(m.zeta(12.0), 1e-4 * 10 + 4e-4 * 2);
    const auto g = plain(0.05, {{5.0, 0.01}, {10.0, 0.02}}, c);
    // Each piece adds sigma^2 (exp(2 lambda b) - exp(2 lambda a)) / (2 lambda) with 2 lambda =
    // 0.1, the first from 0 and not from 5: about 0.001718 + 0.002407.
    const double expected = 1e-4 * (std::exp(0.1 * 10) - 1) / 0.1 + 4e-4 * (std::exp(0.1 * 12) - std::exp(0.1 * 10)) / 0.1;
    EXPECT_NEAR(g.zeta(12.0), expected, 1e-15);
}

TEST(LgmRateModel, ScheduleChecks) {
    FlatCurve<double> c(0.02);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row { SigmaSchedule<double> s; const char* error; };
    // A null error marks a schedule that must be accepted, so negative sigmas pass. The NaN row
    // needs the order check to demand "later than the previous": every ordered comparison with NaN
    // is false, so a test for "not later" would let it through.
    const Row rows[] = {
        {{}, "Invalid value error: LgmRateModel: sigma schedule cannot be empty"},
        {{{0.0, 0.01}, {0.0, 0.02}}, "Invalid value error: LgmRateModel: sigma schedule times must be strictly increasing"},
        {{{1.0, 0.01}, {0.5, 0.02}}, "Invalid value error: LgmRateModel: sigma schedule times must be strictly increasing"},
        {{{0.0, 0.01}, {nan, 0.02}}, "Invalid value error: LgmRateModel: sigma schedule times must be strictly increasing"},
        {{{0.0, -0.01}, {1.0, -0.02}}, nullptr},
    };
    for (const auto& r : rows) {
        auto m = LgmRateModel<double>::new_piecewise(0.01, r.s, c);
        if (r.error)
            EXPECT_EQ(m.error().to_string(), r.error);
        else
            EXPECT_TRUE(m.ok());
    }
}

TEST(LgmRateModel, BondsForwardsAndNumeraire) {
    FlatCurve<double> c(0.03);
    const auto m = plain(0.03, {{0.0, 0.01}, {1.0, 0.015}}, c);
    // With T = t both the curve ratio and the H difference vanish, so the bond is exactly one
    // whatever the state.
    for (double x : {-0.02, 0.0, 0.05}) EXPECT_EQ(m.P_discount(x, 2.0, 2.0).value(), 1.0);
    EXPECT_DOUBLE_EQ(m.P_discount(0.0, 0.0, 5.0).value(), std::exp(-0.15));
    // Formula check at a state: P(T)/P(t) exp(-(H(T)-H(t)) x - (H(T)^2 - H(t)^2) zeta(t) / 2).
    const double x = 0.004, t = 1.5, big_t = 4.0;
    const double ht = m.H(t), hT = m.H(big_t), z = m.zeta(t);
    EXPECT_DOUBLE_EQ(m.P_discount(x, t, big_t).value(),
                     std::exp(-0.03 * (big_t - t)) * std::exp(-(hT - ht) * x - 0.5 * (hT * hT - ht * ht) * z));
    EXPECT_DOUBLE_EQ(m.numeraire(x, t).value(), std::exp(ht * x + 0.5 * ht * ht * z) / std::exp(-0.03 * t));
    // The flat curve's forward is its rate: the one-day forward difference, not the average over [0, T].
    const auto flat = plain(0.03, {{0.0, 0.0}}, c);
    // At t = 0 there is no variance term, so only the curve's forward is left. The two dates must
    // agree because the difference is local to the date.
    for (double big : {0.5, 10.0}) EXPECT_NEAR(flat.instantaneous_forward_rate(0.0, 0.0, big).value(), 0.03, 1e-13);
    // Curve failures pass through unchanged.
    FlatCurve<double> short_curve(0.03, 3.0);
    const auto s = plain(0.03, {{0.0, 0.01}}, short_curve);
    EXPECT_EQ(s.P_discount(0.0, 1.0, 4.0).error().to_string(), "Interpolation error: beyond the test curve");
    EXPECT_EQ(s.numeraire(0.0, 5.0).error().to_string(), "Interpolation error: beyond the test curve");
    // T = 3 is where the curve ends, and the one-day difference reads past it.
    EXPECT_EQ(s.instantaneous_forward_rate(0.0, 1.0, 3.0).error().to_string(),
              "Interpolation error: beyond the test curve");
    EXPECT_EQ(s.P_discount(0.0, -1.0, 2.0).error().to_string(), "Invalid value error: Time must be non-negative");
}

TEST(LgmRateModel, DriftsAndEulerSteps) {
    FlatCurve<Dual> cd(Dual::constant(0.03));
    FlatCurve<Dual> cf(Dual::constant(0.01));
    const auto d = dual(0.02, {{0.0, 0.01}}, cd);
    const auto f = dual(0.05, {{0.0, 0.012}}, cf);
    const double t = 2.0;
    const double af = f.alpha(t).value(), ad = d.alpha(t).value(), hd = d.H(t).value(), hf = f.H(t).value();
    EXPECT_EQ(f.gamma_under_domestic_measure(d, t, 0.1, 0.0, 0.0).value(), 0.0 * af * ad * hd - af * af * hf - 0.0);
    // The fourth argument scales the 0.1 * af term and the fifth the term with the domestic alpha
    // and H. With both at zero, as above, only -af^2 hf remains.
    EXPECT_DOUBLE_EQ(f.gamma_under_domestic_measure(d, t, 0.1, 0.3, -0.4).value(),
                     -0.4 * af * ad * hd - af * af * hf - 0.1 * 0.3 * af);
    const Dual x = Dual::constant(0.002), drift = Dual::constant(-0.001);
    // The last argument is the increment itself: it is multiplied by alpha but not by the root of
    // the 0.25 step, so a caller must scale its normals first.
    EXPECT_DOUBLE_EQ(f.evolve_factor_euler(x, drift, t, 0.25, 0.3).value(), 0.002 + (-0.001) * 0.25 + af * 0.3);

    LgmFxModel fx{&d, &f, Dual::constant(0.1), Dual::constant(0.2), Dual::constant(1.1)};
    const Dual xd = Dual::constant(0.001), xf = Dual::constant(-0.002);
    const double rd = d.instantaneous_forward_rate(xd, t, t).value().value();
    const double rf = f.instantaneous_forward_rate(xf, t, t).value().value();
    // The first term offsets the spot's correlation with the domestic rate under the domestic
    // numeraire, about 0.2 * 0.0104 * 1.96 * 0.1 = 0.0004; the last is the usual half variance of
    // a log step, 0.005.
    const double mu = 0.2 * ad * hd * 0.1 + rd - rf - 0.5 * 0.1 * 0.1;
    EXPECT_DOUBLE_EQ(fx.evolve_fx_spot_log_euler(Dual::constant(1.1), xd, xf, t, 0.25, 0.4).value().value(),
                     1.1 * std::exp(mu * 0.25 + 0.1 * 0.4));
    LgmEquityModel eq{&d, Dual::constant(0.25), Dual::constant(0.02), Dual::constant(-0.3), Dual::constant(100.0)};
    // The same drift as for FX, with the constant yield 0.02 in place of the foreign short rate.
    const double mu_s = -0.3 * ad * hd * 0.25 + rd - 0.02 - 0.5 * 0.25 * 0.25;
    EXPECT_DOUBLE_EQ(eq.evolve_spot_log_euler(Dual::constant(100.0), xd, t, 0.25, -0.4).value().value(),
                     100.0 * std::exp(mu_s * 0.25 + 0.25 * -0.4));
    // A failing foreign curve ends the FX step with its error.
    FlatCurve<Dual> broken(Dual::constant(0.01), 1.0);
    // The curve ends at one year and the step starts at two. Building the model still succeeds;
    // the failure appears only once the step needs the foreign rate.
    const auto fb = dual(0.05, {{0.0, 0.012}}, broken);
    LgmFxModel bad{&d, &fb, Dual::constant(0.1), Dual::constant(0.0), Dual::constant(1.0)};
    EXPECT_EQ(bad.evolve_fx_spot_log_euler(Dual::constant(1.0), xd, xf, t, 0.25, 0.4).error().to_string(),
              "Interpolation error: beyond the test curve");
}

TEST(LgmRateModel, SensitivitiesReachSigmaLambdaAndTheCurve) {
    tape::start_recording_fwd();
    const Dual rate = Dual::make(0.03), lambda = Dual::make(0.04), sigma = Dual::make(0.011);
    FlatCurve<Dual> c(rate);
    auto m = LgmRateModel<Dual>::new_piecewise(lambda, {{0.0, sigma}}, c).value();
    const Dual x = Dual::constant(0.003);
    Dual n = m.numeraire(x, 3.0).value();
    ASSERT_TRUE(n.backward_to_mark().ok());
    // Rebuilds curve and model for each bumped input, so the differences below include every way
    // in which the input reaches the numeraire.
    auto plain_n = [&](double r, double l, double s) {
        FlatCurve<double> pc(r);
        return LgmRateModel<double>::new_piecewise(l, {{0.0, s}}, pc).value().numeraire(0.003, 3.0).value();
    };
    const double h = 1e-6;
    EXPECT_NEAR(rate.adjoint()->value.value, (plain_n(0.03 + h, 0.04, 0.011) - plain_n(0.03 - h, 0.04, 0.011)) / (2 * h), 1e-6);
    EXPECT_NEAR(lambda.adjoint()->value.value, (plain_n(0.03, 0.04 + h, 0.011) - plain_n(0.03, 0.04 - h, 0.011)) / (2 * h), 1e-6);
    EXPECT_NEAR(sigma.adjoint()->value.value, (plain_n(0.03, 0.04, 0.011 + h) - plain_n(0.03, 0.04, 0.011 - h)) / (2 * h), 1e-6);
    // Sigma enters through the schedule's pairs, and a nonzero adjoint shows that the link to the
    // tape survives them.
    EXPECT_NE(sigma.adjoint()->value.value, 0.0);
    tape::stop_recording_fwd();
    tape::rewind_to_init_fwd();
}

TEST(LgmRateModel, GenerateChecksAndMatchesTheDualShortRate) {
    FlatCurve<double> c(0.025);
    FlatCurve<Dual> cd(Dual::constant(0.025));
    const auto m = plain(0.03, {{0.0, 0.01}, {1.0, 0.02}}, c);
    const auto md = dual(0.03, {{0.0, 0.01}, {1.0, 0.02}}, cd);
    // The state moves by the root of the exact variance zeta(t1) - zeta(t0) of each step, by hand:
    // zeta(t) = sum of sigma_i^2 (exp(2 lambda b_i) - exp(2 lambda a_i)) / (2 lambda) over [0, t].
    auto hand_zeta = [](double t) {
        const double l2 = 0.06;
        // For t up to 1, rest is 1 and the second term cancels to zero; beyond 1, first stays at
        // 1.
        const double first = std::fmin(t, 1.0), rest = std::fmax(t, 1.0);
        return 0.01 * 0.01 * (std::exp(l2 * first) - 1.0) / l2 + 0.02 * 0.02 * (std::exp(l2 * rest) - std::exp(l2)) / l2;
    };
    // The third step straddles the change of sigma at 1.
    const std::vector<double> times{0.25, 0.5, 1.5, 3.0}, draws{0.3, -1.2, 0.7, 2.0};
    std::vector<double> out(4, 0.0);
    ASSERT_TRUE(m.generate(times, draws, out).ok());
    double x = 0.0, s = 0.0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        // The step from 0.5 to 1.5 takes half a year of each sigma: about 0.52e-4 + 2.16e-4 =
        // 2.68e-4, so x moves by 0.0164 per unit draw.
        x += std::sqrt(hand_zeta(times[i]) - hand_zeta(s)) * draws[i];
        s = times[i];
        EXPECT_NEAR(out[i], md.instantaneous_forward_rate(Dual::constant(x), s, s).value().value(), 1e-15) << i;
    }
    // Within one piece the step's alpha is sigma times a weight; across pieces the root of the mean variance.
    for (auto [t0, t1] : {std::pair{0.0, 0.25}, std::pair{0.5, 1.5}, std::pair{1.0, 3.0}, std::pair{2.0, 2.5}}) {
        // This is the constant volatility that yields the step's exact variance over its length,
        // so step_alpha times the root of the step equals the move used above.
        const double a = std::sqrt((hand_zeta(t1) - hand_zeta(t0)) / (t1 - t0));
        EXPECT_NEAR(m.step_alpha(t0, t1), a, 1e-15) << t0;
        EXPECT_NEAR(md.step_alpha(t0, t1).value(), a, 1e-15) << t0;
    }
    // The last field counts the leading outputs filled before the failure. Order is checked date
    // by date, so a good first date is still written, while unequal lengths are refused before
    // anything is.
    struct Row { std::vector<double> times, draws; std::size_t n_out; const char* error; std::size_t written; };
    const char* kOrder = "Invalid value error: LgmRateModel::generate: times must be positive and strictly increasing";
    const Row rows[] = {
        {{0.5, 0.5}, {0.1, 0.1}, 2, kOrder, 1},
        {{0.0}, {0.1}, 1, kOrder, 0},
        {{1.0, 0.5}, {0.1, 0.1}, 2, kOrder, 1},
        {{0.5, std::numeric_limits<double>::quiet_NaN()}, {0.1, 0.1}, 2, kOrder, 1},
        {{0.1, 0.2, 0.3}, {0.1, 0.1, 0.1}, 2,
         "Invalid value error: LgmRateModel::generate: times, draws and scenario must have equal length", 0},
    };
    for (const auto& r : rows) {
        // -7 cannot come out as a rate with these inputs, so a slot still holding it was never
        // written.
        std::vector<double> o(r.n_out, -7.0);
        EXPECT_EQ(m.generate(r.times, r.draws, o).error().to_string(), r.error);
        for (std::size_t i = 0; i < o.size(); ++i) EXPECT_EQ(o[i] != -7.0, i < r.written) << r.error << " " << i;
    }
    std::vector<double> none;
    EXPECT_TRUE(m.generate(none, none, none).ok());
    FlatCurve<double> short_curve(0.02, 0.6);
    std::vector<double> o2(2, -7.0);
    const auto sm = plain(0.03, {{0.0, 0.01}}, short_curve);
    // The date 0.5 lies inside the 0.6-year curve and 1.0 beyond it, so the error comes after the
    // first rate has been stored.
    EXPECT_EQ(sm.generate(std::vector<double>{0.5, 1.0}, std::vector<double>{0.0, 0.0}, o2).error().to_string(),
              "Interpolation error: beyond the test curve");
    EXPECT_NE(o2[0], -7.0);
}
