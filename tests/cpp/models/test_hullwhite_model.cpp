#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "curve_fixture.hpp"
#include "models/hullwhite/hullwhitemodel.hpp"
#include "models/modelutils.hpp"
#include "models/support.hpp"
#include "utils/cancellation.hpp"

using marivel::models::hullwhite::hullwhitecalibration::HullWhiteTimeDependentVolatility;
using marivel::models::hullwhite::hullwhitemodel::HullWhite;
using marivel::models::hullwhite::hullwhitemodel::SwaptionPeriod;
using Target = marivel::models::hullwhite::hullwhitecalibration::CalibrationTarget;
using marivel::testing::SmoothCurve;
namespace mu = marivel::models::modelutils;

namespace {
using models_support::kNaN;
using models_support::kInf;

std::vector<SwaptionPeriod> annual(double expiry, int years) {
    std::vector<SwaptionPeriod> out;
    for (int i = 1; i <= years; ++i) out.push_back({expiry + i, 1.0});
    return out;
}

// The forward value of a payer swap starting at T0: P(T0) - sum of c_i P(t_i).
double payer_intrinsic(const SmoothCurve& c, const std::vector<SwaptionPeriod>& periods, double k, double expiry) {
    double v = c.df(expiry);
    for (std::size_t i = 0; i < periods.size(); ++i)
        v -= (k * periods[i].second + (i + 1 == periods.size() ? 1.0 : 0.0)) * c.df(periods[i].first);
    return std::fmax(v, 0.0);
}
}  // namespace

TEST(HullWhiteModel, BondPutIsBlackOnTheForwardBondPrice) {
    const SmoothCurve curve(0.02, 0.001);
    const double a = 0.05;
    const HullWhite model(a, curve);
    struct Row { double t, s, k, sigma; };
    const Row rows[] = {{1, 2, 0.97, 0.01}, {2, 7, 0.85, 0.012}, {5, 6, 0.99, 0.02}, {0.5, 10, 0.8, 0.008}};
    for (const auto& r : rows) {
        auto put = model.bond_put_price(curve, r.t, r.s, r.k, r.sigma);
        ASSERT_TRUE(put.ok());
        // The forward bond price is lognormal with total standard deviation sigma_p.
        const double b = (1 - std::exp(-a * (r.s - r.t))) / a;
        const double sp = r.sigma * b * std::sqrt((1 - std::exp(-2 * a * r.t)) / (2 * a));
        const double fwd = curve.df(r.s) / curve.df(r.t);
        const double call = *mu::black_call(fwd, r.k, sp, 1.0);
        EXPECT_NEAR(*put, curve.df(r.t) * (call - (fwd - r.k)), 1e-13) << r.t << " " << r.s;
    }
}

TEST(HullWhiteModel, BondPutZeroVolatilityIsIntrinsic) {
    const SmoothCurve curve(0.02, 0.001);
    const HullWhite model(0.05, curve);
    const double pt = curve.df(2), ps = curve.df(5);
    struct Row { const char* name; double k; };
    const Row rows[] = {{"at the money", ps / pt}, {"in the money", 1.0}, {"out of the money", 0.5}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto zero = model.bond_put_price(curve, 2, 5, r.k, 0.0);
        ASSERT_TRUE(zero.ok());
        EXPECT_EQ(*zero, std::fmax(r.k * pt - ps, 0.0));
        // The limit is approached continuously.
        EXPECT_NEAR(*model.bond_put_price(curve, 2, 5, r.k, 1e-9), *zero, 1e-8);
    }
    // Expiry 0 has no variance either.
    EXPECT_EQ(*model.bond_put_price(curve, 0, 5, 1.0, 0.01), 1.0 - curve.df(5));
}

TEST(HullWhiteModel, SwaptionEdgeCases) {
    const SmoothCurve curve(0.02, 0.001);
    const HullWhite model(0.05, curve);
    auto empty = model.swaption_price({}, curve, 0.03, 1.0, 0.01);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, 0.0);

    // One period: (1 + K tau) puts on the payment bond struck at 1 / (1 + K tau).
    for (double k : {0.01, 0.025, 0.05}) {
        const std::vector<SwaptionPeriod> one{{3.5, 0.5}};
        auto swpt = model.swaption_price(one, curve, k, 3.0, 0.012);
        ASSERT_TRUE(swpt.ok());
        const double c = 1 + k * 0.5;
        auto put = model.bond_put_price(curve, 3.0, 3.5, 1 / c, 0.012);
        EXPECT_NEAR(*swpt, c * *put, 1e-14) << k;
    }

    // A fixed rate leaving no coupon at all (1 + K tau = 0 on one period): the coupon bond is worth nothing in
    // every state, so the payer is always exercised, for P(T0), at every volatility.
    for (double sigma : {0.0, 0.012, 0.5}) {
        const std::vector<SwaptionPeriod> one{{3.5, 0.5}};
        auto swpt = model.swaption_price(one, curve, -2.0, 3.0, sigma);
        ASSERT_TRUE(swpt.ok()) << sigma << ": " << swpt.error().to_string();
        EXPECT_NEAR(*swpt, curve.df(3.0), 1e-15) << sigma;
    }

    // Zero volatility: the payer swap's forward value when positive, else 0.
    for (double k : {0.0, 0.02, 0.03, 0.05}) {
        auto periods = annual(5, 10);
        auto zero = model.swaption_price(periods, curve, k, 5.0, 0.0);
        ASSERT_TRUE(zero.ok());
        EXPECT_NEAR(*zero, payer_intrinsic(curve, periods, k, 5.0), 1e-12) << k;
    }
}

TEST(HullWhiteModel, SwaptionGrowsWithVolatilityAndFallsWithStrike) {
    const SmoothCurve curve(0.02, 0.001);
    const HullWhite model(0.03, curve);
    const auto periods = annual(5, 10);
    double previous = 0.0;
    for (double sigma : {0.001, 0.005, 0.01, 0.02}) {
        auto p = model.swaption_price(periods, curve, 0.03, 5.0, sigma);
        ASSERT_TRUE(p.ok());
        EXPECT_GT(*p, previous) << sigma;
        previous = *p;
    }
    double last = 1.0;
    for (double k : {0.0, 0.02, 0.04, 0.08}) {
        auto p = model.swaption_price(periods, curve, k, 5.0, 0.01);
        ASSERT_TRUE(p.ok());
        EXPECT_LT(*p, last) << k;
        EXPECT_GE(*p, payer_intrinsic(curve, periods, k, 5.0)) << k;
        last = *p;
    }
}

namespace {

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// The payer swaption as the expectation it is: E[(P(T0) - sum c_i P(t_i) Z_i)+] under the T0-forward measure,
// with Z_i = exp(-B_i s z - B_i^2 s^2 / 2), z standard normal and s the state's deviation at T0. The coupon bond
// falls below P(T0) above one z*, found here on logarithms, which gives P(T0) N(-z*) - sum c_i P(t_i) N(-z* - B_i s).
double payer_by_expectation(const SmoothCurve& c, const std::vector<SwaptionPeriod>& periods, double k, double t0,
                            double a, double sigma) {
    const double s = sigma * std::sqrt(-std::expm1(-2 * a * t0) / (2 * a));
    std::vector<double> log_terms, b;
    for (std::size_t i = 0; i < periods.size(); ++i) {
        const double coupon = k * periods[i].second + (i + 1 == periods.size() ? 1.0 : 0.0);
        b.push_back(-std::expm1(-a * (periods[i].first - t0)) / a);
        log_terms.push_back(std::log(coupon * c.df(periods[i].first) / c.df(t0)) - b.back() * b.back() * s * s / 2);
    }
    auto log_bond = [&](double z) {
        double top = -kInf;
        for (std::size_t i = 0; i < b.size(); ++i) top = std::fmax(top, log_terms[i] - b[i] * s * z);
        double sum = 0.0;
        for (std::size_t i = 0; i < b.size(); ++i) sum += std::exp(log_terms[i] - b[i] * s * z - top);
        return top + std::log(sum);
    };
    double lo = -1e4, hi = 1e4;
    for (int i = 0; i < 200; ++i) {
        const double mid = (lo + hi) / 2;
        (log_bond(mid) > 0.0 ? lo : hi) = mid;
    }
    const double z = (lo + hi) / 2;
    double v = c.df(t0) * normal_cdf(-z);
    for (std::size_t i = 0; i < b.size(); ++i)
        v -= (k * periods[i].second + (i + 1 == periods.size() ? 1.0 : 0.0)) * c.df(periods[i].first) *
             normal_cdf(-z - b[i] * s);
    return v;
}

}  // namespace

// A 20Y x 20Y payer at the sigmas a calibration tries and beyond, where A(T0, t_i) leaves the range of a double:
// the price is the expectation's, grows with sigma and stays below its bound P(T0), to which it tends.
TEST(HullWhiteModel, SwaptionAtLargeVarianceKeepsToItsBound) {
    const SmoothCurve curve(0.025, 0.0);
    const auto periods = annual(20, 20);
    const double ceiling = curve.df(20);
    for (double a : {0.001, 0.01, 0.03}) {
        const HullWhite model(a, curve);
        double previous = payer_intrinsic(curve, periods, 0.025, 20);
        for (double sigma : {1.0, 2.0, 5.0}) {
            SCOPED_TRACE(::testing::Message() << "a " << a << ", sigma " << sigma);
            auto price = model.swaption_price(periods, curve, 0.025, 20, sigma);
            ASSERT_TRUE(price.ok()) << price.error().to_string();
            EXPECT_NEAR(*price, payer_by_expectation(curve, periods, 0.025, 20, a, sigma), 1e-12);
            EXPECT_LE(*price, ceiling * (1 + 1e-12));
            if (sigma == 1.0) EXPECT_LT(*price, ceiling - 1e-4);
            // Increasing, until it rests on its bound to the double's precision.
            EXPECT_GE(*price, previous);
            previous = *price;
        }
        EXPECT_GT(previous, ceiling * (1 - 1e-9));
    }
}

// A sigma that gives no number is refused naming it and the mean reversion, never priced at NaN.
TEST(HullWhiteModel, ClosedFormsRefuseASigmaThatGivesNoPrice) {
    const SmoothCurve curve(0.02, 0.001);
    const HullWhite model(0.03, curve);
    struct Row { double sigma; const char* shown; };
    for (const Row& r : {Row{kNaN, "NaN"}, Row{kInf, "inf"}}) {
        SCOPED_TRACE(r.shown);
        auto put = model.bond_put_price(curve, 2, 5, 0.9, r.sigma);
        ASSERT_FALSE(put.ok());
        EXPECT_EQ(put.error().to_string(),
                  std::string("Invalid value error: Hull-White zero-bond put price is not finite at sigma ") + r.shown +
                      " and mean reversion 0.03 (expiry 2, maturity 5, strike 0.9)");
        auto swaption = model.swaption_price(annual(5, 10), curve, 0.03, 5, r.sigma);
        ASSERT_FALSE(swaption.ok());
        EXPECT_EQ(swaption.error().to_string(),
                  std::string("Invalid value error: Hull-White swaption price is not finite at sigma ") + r.shown +
                      " and mean reversion 0.03 (expiry 5, 10 periods, fixed rate 0.03)");
    }
}

// A fixed leg of hundreds of years is read hundreds of times a price: the price looks for a stop as it goes,
// and under a stop scope that is not stopped gives the bits it gives without one.
TEST(HullWhiteModel, LongSwaptionPricesStopAndOtherwiseKeepTheirBits) {
    const SmoothCurve curve(0.02, 0.001);
    const HullWhite model(0.03, curve);
    const auto periods = annual(5, 600);
    auto plain = model.swaption_price(periods, curve, 0.03, 5.0, 0.01);
    ASSERT_TRUE(plain.ok());
    std::atomic<bool> stop{false};
    {
        const marivel::utils::cancellation::Scope scope(&stop);
        auto scoped = model.swaption_price(periods, curve, 0.03, 5.0, 0.01);
        ASSERT_TRUE(scoped.ok());
        EXPECT_EQ(*scoped, *plain);
        stop = true;
        auto stopped = model.swaption_price(periods, curve, 0.03, 5.0, 0.01);
        ASSERT_FALSE(stopped.ok());
        EXPECT_EQ(stopped.error().to_string(), "Evaluation error: the run was stopped before it finished");
    }
}

TEST(HullWhiteModel, CurveFailuresPassThrough) {
    const SmoothCurve curve(0.02, 0.001, /*fail_after=*/8.0);
    const HullWhite model(0.05, curve);
    auto put = model.bond_put_price(curve, 2, 9, 0.9, 0.01);
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().to_string(), "Interpolation error: beyond the test curve");
    auto swpt = model.swaption_price(annual(5, 5), curve, 0.03, 5.0, 0.01);
    ASSERT_FALSE(swpt.ok());
    EXPECT_EQ(swpt.error().to_string(), "Interpolation error: beyond the test curve");
}

TEST(HullWhiteModel, MeanReversionOutsideTheDomainFails) {
    const SmoothCurve curve(0.02, 0.001);
    struct Row { double a; const char* shown; };
    const Row rows[] = {{0.0, "0"}, {-0.0, "-0"}, {5e-13, "0.0000000000005"}, {kNaN, "NaN"}, {kInf, "inf"},
                        {-kInf, "-inf"}};
    const std::vector<double> times{0.5, 1.0}, draws{0.1, -0.2};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.shown);
        const std::string want =
            std::string("Invalid value error: HullWhite: mean reversion must be finite and non-zero, got ") + r.shown;
        HullWhite model = HullWhite(r.a, curve).with_constant_volatility(0.01);
        auto put = model.bond_put_price(curve, 1, 2, 0.95, 0.01);
        ASSERT_FALSE(put.ok());
        EXPECT_EQ(put.error().to_string(), want);
        auto swpt = model.swaption_price(annual(1, 2), curve, 0.03, 1.0, 0.01);
        ASSERT_FALSE(swpt.ok());
        EXPECT_EQ(swpt.error().to_string(), want);
        std::vector<double> out(2, -7.0);
        auto st = model.generate(times, draws, out);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().to_string(), want);
        EXPECT_EQ(out, std::vector<double>(2, -7.0));
    }
    // A negative reversion is inside the domain.
    EXPECT_TRUE(HullWhite(-0.01, curve).bond_put_price(curve, 1, 2, 0.95, 0.01).ok());
}

TEST(HullWhiteModel, VolatilitySchedule) {
    const HullWhiteTimeDependentVolatility schedule{{{0.0, 0.01}, {1.0, 0.02}}, std::nullopt, std::nullopt};
    EXPECT_EQ(schedule.vol(-1.0), 0.01);
    EXPECT_EQ(schedule.vol(0.5), 0.01);
    EXPECT_EQ(schedule.vol(1.0), 0.02);
    EXPECT_EQ(schedule.vol(7.0), 0.02);
    const HullWhiteTimeDependentVolatility late{{{1.0, 0.01}, {2.0, 0.02}, {2.0, 0.03}}, std::nullopt, std::nullopt};
    EXPECT_EQ(late.vol(0.0), 0.01);   // before every start: the first piece
    EXPECT_EQ(late.vol(2.0), 0.03);   // equal starts: the later piece

    const SmoothCurve curve(0.02, 0.001);
    HullWhite model(0.05, curve);
    EXPECT_FALSE(model.vol_func().has_value());
    model = std::move(model).with_constant_volatility(0.01);
    ASSERT_TRUE(model.vol_func().has_value());
    EXPECT_EQ(model.vol_func()->pieces, (std::vector<std::pair<double, double>>{{0.0, 0.01}}));
    EXPECT_EQ(model.vol_func()->vol(-3.0), 0.01);
    EXPECT_FALSE(model.vol_func()->labels.has_value());
    EXPECT_FALSE(model.vol_func()->jacobian.has_value());
}

TEST(HullWhiteModel, GenerateRefusalsAndFirstSlot) {
    const SmoothCurve curve(0.02, 0.001, /*fail_after=*/2.0);
    const HullWhite bare(0.05, curve);
    std::vector<double> out(3, -7.0);
    const std::vector<double> times{0.0, 1.0, 2.5}, draws{0.3, -1.0, 0.4};
    auto st = bare.generate(times, draws, out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "Invalid value error: HullWhite: vol_func not set (calibrate first)");
    EXPECT_EQ(out, std::vector<double>(3, -7.0));

    // A calibration to no instruments leaves an empty schedule, refused the same way.
    HullWhite empty(0.05, curve);
    ASSERT_TRUE(empty.calibrate_to_instruments(std::span<const Target>{}, marivel::time::date::Date(), curve).ok());
    st = empty.generate(times, draws, out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "Invalid value error: HullWhite: vol_func not set (calibrate first)");
    EXPECT_EQ(out, std::vector<double>(3, -7.0));

    const HullWhite model = bare.with_constant_volatility(0.01);
    std::vector<double> short_out(2);
    EXPECT_FALSE(model.generate(times, draws, short_out).ok());
    EXPECT_FALSE(model.generate(times, std::vector<double>{0.3, -1.0}, out).ok());

    // Time 0: no move, no variance, the instantaneous forward (one-day difference).
    st = model.generate(times, draws, out);
    ASSERT_FALSE(st.ok());  // 2.5 lies beyond the curve: the failure passes, earlier slots stay written
    EXPECT_EQ(st.error().to_string(), "Interpolation error: beyond the test curve");
    const double d = 1.0 / 365.0;
    EXPECT_DOUBLE_EQ(out[0], -std::log(curve.df(d) / curve.df(0.0)) / d);
    EXPECT_NE(out[1], -7.0);
    EXPECT_EQ(out[2], -7.0);
}

TEST(HullWhiteModel, SimulatedDiscountFactorsMatchTheCurve) {
    // The mean of exp(-integral of r) over paths is P(0, T): this holds only with the shift that fits the curve.
    const SmoothCurve curve(0.02, 0.001);
    const double a = 0.1;
    HullWhite model = HullWhite(a, curve).with_constant_volatility(0.02);
    const int steps = 500, paths = 2000;  // antithetic pairs
    const double dt = 10.0 / steps;
    std::vector<double> times(steps), draws(steps), rates(steps);
    for (int i = 0; i < steps; ++i) times[i] = dt * (i + 1);
    std::mt19937_64 rng(20240611);
    std::normal_distribution<double> normal;
    const double r0 = -std::log(curve.df(1.0 / 365.0)) * 365.0;
    const int checkpoints[] = {249, 499};  // T = 5 and T = 10
    double sum[2] = {0, 0}, sum_sq[2] = {0, 0};
    for (int p = 0; p < paths; ++p) {
        for (auto& z : draws) z = normal(rng);
        double pair[2] = {0, 0};
        for (int side = 0; side < 2; ++side) {
            if (side == 1)
                for (auto& z : draws) z = -z;
            ASSERT_TRUE(model.generate(times, draws, rates).ok());
            double integral = 0.0, previous = r0;
            int c = 0;
            for (int i = 0; i < steps; ++i) {
                integral += 0.5 * (previous + rates[i]) * dt;
                previous = rates[i];
                if (c < 2 && i == checkpoints[c]) pair[c++] += 0.5 * std::exp(-integral);
            }
        }
        for (int c = 0; c < 2; ++c) {
            sum[c] += pair[c];
            sum_sq[c] += pair[c] * pair[c];
        }
    }
    for (int c = 0; c < 2; ++c) {
        const double mean = sum[c] / paths;
        const double se = std::sqrt((sum_sq[c] / paths - mean * mean) / paths);
        const double t = times[checkpoints[c]];
        EXPECT_NEAR(mean, curve.df(t), 4 * se) << "T = " << t << ", standard error " << se;
    }
}

TEST(HullWhiteModel, SwaptionMatchesItsSimulatedPayoff) {
    // Paths to the expiry give the short rate there and the discount to it; the zero bonds at expiry follow
    // from the short rate in closed form. Checked first on the bonds' own prices, then on the payer payoff.
    const SmoothCurve curve(0.02, 0.001);
    const double a = 0.05, sigma = 0.012, expiry = 3.0, strike = 0.028;
    const HullWhite model = HullWhite(a, curve).with_constant_volatility(sigma);
    const auto periods = annual(expiry, 5);
    const double d = 1.0 / 365.0;
    const double f0 = -std::log(curve.df(expiry + d) / curve.df(expiry)) / d;
    std::vector<double> b, big_a, coupon;
    for (std::size_t i = 0; i < periods.size(); ++i) {
        const double bi = (1 - std::exp(-a * (periods[i].first - expiry))) / a;
        b.push_back(bi);
        big_a.push_back(curve.df(periods[i].first) / curve.df(expiry) *
                        std::exp(bi * f0 - sigma * sigma / (4 * a) * (1 - std::exp(-2 * a * expiry)) * bi * bi));
        coupon.push_back(strike * periods[i].second + (i + 1 == periods.size() ? 1.0 : 0.0));
    }
    const int steps = 150, pairs = 10000;
    const double dt = expiry / steps;
    std::vector<double> times(steps), draws(steps), rates(steps);
    for (int i = 0; i < steps; ++i) times[i] = dt * (i + 1);
    const double r0 = -std::log(curve.df(d)) / d;
    std::mt19937_64 rng(777);
    std::normal_distribution<double> normal;
    double bond_sum = 0, bond_sq = 0, pay_sum = 0, pay_sq = 0;
    for (int p = 0; p < pairs; ++p) {
        for (auto& z : draws) z = normal(rng);
        double bond = 0, pay = 0;
        for (int side = 0; side < 2; ++side) {
            if (side == 1)
                for (auto& z : draws) z = -z;
            ASSERT_TRUE(model.generate(times, draws, rates).ok());
            double integral = 0.0, previous = r0;
            for (double r : rates) {
                integral += 0.5 * (previous + r) * dt;
                previous = r;
            }
            const double disc = std::exp(-integral), r = rates.back();
            double leg = 0.0;
            for (std::size_t i = 0; i < periods.size(); ++i) leg += coupon[i] * big_a[i] * std::exp(-b[i] * r);
            bond += 0.5 * disc * big_a.back() * std::exp(-b.back() * r);
            pay += 0.5 * disc * std::fmax(1.0 - leg, 0.0);
        }
        bond_sum += bond;
        bond_sq += bond * bond;
        pay_sum += pay;
        pay_sq += pay * pay;
    }
    const double bond_mean = bond_sum / pairs, pay_mean = pay_sum / pairs;
    const double bond_se = std::sqrt((bond_sq / pairs - bond_mean * bond_mean) / pairs);
    const double pay_se = std::sqrt((pay_sq / pairs - pay_mean * pay_mean) / pairs);
    EXPECT_NEAR(bond_mean, curve.df(periods.back().first), 4 * bond_se + 1e-5) << "standard error " << bond_se;
    auto price = model.swaption_price(periods, curve, strike, expiry, sigma);
    ASSERT_TRUE(price.ok());
    EXPECT_GT(*price, 0.005);
    EXPECT_NEAR(pay_mean, *price, 4 * pay_se + 1e-5) << "standard error " << pay_se;
}

TEST(HullWhiteModel, ClosedFormsAndPathsTendToTheZeroReversionLimit) {
    // As a -> 0 the model becomes Ho-Lee: B(t, s) = s - t, a state variance sigma² t and a shift sigma² t² / 2
    // fitting the curve. Up to 1e-10 the distance to that limit (of order a t) is below 1e-9 of each value.
    const SmoothCurve curve(0.02, 0.001);
    const double sigma = 0.01;
    const std::vector<double> times{0.25, 0.5, 1.0, 2.0, 5.0, 10.0}, draws{0.3, -1.2, 0.7, 2.0, -0.4, 1.1};
    for (double a : {1e-12, -3e-11, 1e-10}) {
        SCOPED_TRACE(a);
        const HullWhite model = HullWhite(a, curve).with_constant_volatility(sigma);
        struct Row { double t, s, k; };
        for (const Row& r : {Row{0.5, 1.5, 0.97}, Row{2, 7, 0.85}, Row{5, 6, 0.99}, Row{1, 11, 0.8}}) {
            const double fwd = curve.df(r.s) / curve.df(r.t);
            const double sp = sigma * (r.s - r.t) * std::sqrt(r.t);
            const double limit = curve.df(r.t) * (*mu::black_call(fwd, r.k, sp, 1.0) - (fwd - r.k));
            auto put = model.bond_put_price(curve, r.t, r.s, r.k, sigma);
            ASSERT_TRUE(put.ok());
            EXPECT_NEAR(*put / limit, 1.0, 1e-9) << r.t << " " << r.s;
            // A payer swaption on one period is 1 + K tau puts on its bond, struck at 1 / (1 + K tau).
            const double tau = r.s - r.t, fixed = (1.0 / r.k - 1.0) / tau;
            auto swaption = model.swaption_price(std::vector<SwaptionPeriod>{{r.s, tau}}, curve, fixed, r.t, sigma);
            ASSERT_TRUE(swaption.ok());
            EXPECT_NEAR(*swaption * r.k / limit, 1.0, 1e-9) << r.t << " " << r.s;
        }
        // The short rate: f(0, t) + sigma² t² / 2 + the state, a sum of sigma sqrt(dt) z.
        std::vector<double> rates(times.size());
        ASSERT_TRUE(model.generate(times, draws, rates).ok());
        double x = 0.0, previous = 0.0;
        for (std::size_t i = 0; i < times.size(); ++i) {
            const double t = times[i], day = 1.0 / 365.0;
            x += sigma * std::sqrt(t - previous) * draws[i];
            previous = t;
            const double f = -std::log(curve.df(t + day) / curve.df(t)) / day;
            EXPECT_NEAR(rates[i], f + sigma * sigma * t * t / 2.0 + x, 1e-10) << t;
        }
    }
}

TEST(HullWhiteModel, ClosedFormsAtATinyMeanReversionAreTheModelsOwn) {
    // At a = 1e-7 the bond put and the one-period swaption take B(t, s) and the state's variance from their series
    // in a t; against the model's own formulas taken directly in long double (expm1 keeps every digit there), they
    // agree to rounding. A series taken with the sign of a flipped misses by some a t.
    const SmoothCurve curve(0.02, 0.001);
    const double sigma = 0.01;
    for (double a : {1e-7, -1e-7}) {
        SCOPED_TRACE(a);
        const HullWhite model = HullWhite(a, curve).with_constant_volatility(sigma);
        struct Row { double t, s, k; };
        for (const Row& r : {Row{0.5, 1.5, 0.97}, Row{2, 7, 0.85}, Row{3, 4, 0.99}, Row{1, 6, 0.8}}) {
            const long double la = a;
            const long double b = -std::expm1(-la * (r.s - r.t)) / la;
            const long double variance = -std::expm1(-2.0L * la * r.t) / (2.0L * la);
            const double sp = static_cast<double>(sigma * b * std::sqrt(variance));
            const double fwd = curve.df(r.s) / curve.df(r.t);
            const double exact = curve.df(r.t) * (*mu::black_call(fwd, r.k, sp, 1.0) - (fwd - r.k));
            auto put = model.bond_put_price(curve, r.t, r.s, r.k, sigma);
            ASSERT_TRUE(put.ok());
            EXPECT_NEAR(*put / exact, 1.0, 1e-12) << r.t << " " << r.s;
            const double tau = r.s - r.t, fixed = (1.0 / r.k - 1.0) / tau;
            auto swaption = model.swaption_price(std::vector<SwaptionPeriod>{{r.s, tau}}, curve, fixed, r.t, sigma);
            ASSERT_TRUE(swaption.ok());
            EXPECT_NEAR(*swaption * r.k / exact, 1.0, 1e-12) << r.t << " " << r.s;
        }
    }
}
