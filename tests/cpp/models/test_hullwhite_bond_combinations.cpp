// Options on combinations of zero bonds whose weights change sign: the region where the combination is above
// zero against its roots by hand, and payer swaptions at fixed rates at or below zero against an integral over
// the state written here, within their bounds and growing with sigma.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "curve_fixture.hpp"
#include "models/hullwhite/bondcombination.hpp"
#include "models/hullwhite/hullwhitemodel.hpp"

namespace {

namespace bc = marivel::models::hullwhite::bondcombination;
using marivel::models::hullwhite::hullwhitemodel::HullWhite;
using marivel::models::hullwhite::hullwhitemodel::JamshidianSwaption;
using marivel::models::hullwhite::hullwhitemodel::SwaptionPeriod;
using marivel::testing::SmoothCurve;

double phi(double z) { return std::exp(-0.5 * z * z) / std::sqrt(2.0 * M_PI); }

// 16-point Gauss-Legendre on [a, b].
double gauss_legendre(double a, double b, const auto& f) {
    static const double x[8] = {0.0950125098376374, 0.2816035507792589, 0.4580167776572274, 0.6178762444026438,
                                0.7554044083550030, 0.8656312023878318, 0.9445750230732326, 0.9894009349916499};
    static const double w[8] = {0.1894506104550685, 0.1826034150449236, 0.1691565193950025, 0.1495959888165767,
                                0.1246289712555339, 0.0951585116824928, 0.0622535239386479, 0.0271524594117541};
    const double m = 0.5 * (a + b), h = 0.5 * (b - a);
    double s = 0.0;
    for (int i = 0; i < 8; ++i) s += w[i] * (f(m - h * x[i]) + f(m + h * x[i]));
    return s * h;
}

// The integral of max(f, 0) over [lo, hi] on panels of width `step`, each panel cut where f changes sign.
double positive_part_integral(const auto& f, double lo, double hi, double step) {
    double total = 0.0;
    for (double a = lo; a < hi; a += step) {
        const double b = std::fmin(a + step, hi);
        double cut = 0.5 * (a + b);
        const bool split = (f(a) > 0.0) != (f(b) > 0.0);
        if (split) {
            double l = a, r = b;
            for (int i = 0; i < 100; ++i) {
                const double m = 0.5 * (l + r);
                ((f(m) > 0.0) == (f(a) > 0.0) ? l : r) = m;
            }
            cut = 0.5 * (l + r);
        }
        auto plus = [&](double z) { return std::fmax(f(z), 0.0); };
        total += split ? gauss_legendre(a, cut, plus) + gauss_legendre(cut, b, plus) : gauss_legendre(a, b, plus);
    }
    return total;
}

// The payer swaption per unit notional straight from the model: the short rate at T0 is Gaussian with standard
// deviation s, P(T0, t) = P(t) / P(T0) exp(-B x - B^2 s^2 / 2) with x = s z, so the payoff times the density is
// P(T0) phi(z) - sum c_i P(t_i) phi(z + B_i s), integrated where it is positive.
double payer_by_integral(const SmoothCurve& curve, double a, double sigma, double expiry,
                         const std::vector<SwaptionPeriod>& periods, double k) {
    const double s = sigma * std::sqrt((1.0 - std::exp(-2.0 * a * expiry)) / (2.0 * a));
    std::vector<double> c, p, v;
    double v_max = 0.0;
    for (std::size_t i = 0; i < periods.size(); ++i) {
        c.push_back(k * periods[i].second + (i + 1 == periods.size() ? 1.0 : 0.0));
        p.push_back(curve.df(periods[i].first));
        v.push_back(s * (1.0 - std::exp(-a * (periods[i].first - expiry))) / a);
        v_max = std::fmax(v_max, v.back());
    }
    const double pe = curve.df(expiry);
    auto f = [&](double z) {
        double g = pe * phi(z);
        for (std::size_t i = 0; i < c.size(); ++i) g -= c[i] * p[i] * phi(z + v[i]);
        return g;
    };
    return positive_part_integral(f, -v_max - 12.0, 12.0, 0.02);
}

std::vector<SwaptionPeriod> annual(double expiry, int years) {
    std::vector<SwaptionPeriod> out;
    for (int i = 1; i <= years; ++i) out.push_back({expiry + i, 1.0});
    return out;
}

}  // namespace

TEST(BondCombination, RegionEndsAtTheRootsOfTheCombination) {
    // g(z) = k0 + k1 exp(-z - 1/2) + k2 exp(-2 z - 2) = (u - u1)(u - u2) e^-2 ... with u = e^-z: above zero outside
    // the roots z1 < z2, whether they lie apart or within one cell of the search grid.
    for (const auto& [z1, z2] : {std::pair{-1.5, 0.8}, std::pair{0.3, 0.35}, std::pair{-3.0, -2.99}}) {
        const double u1 = std::exp(-z2), u2 = std::exp(-z1);
        const double k0 = u1 * u2, k1 = -(u1 + u2) * std::exp(0.5), k2 = std::exp(2.0);
        const std::vector<bc::Term> terms{{1.0, std::log(k0), 0.0}, {-1.0, std::log(-k1), 1.0},
                                          {1.0, std::log(k2), 2.0}};
        std::vector<bc::Interval> region;
        bc::positive_intervals(terms, region);
        ASSERT_EQ(region.size(), 2u) << z1;
        EXPECT_EQ(region[0].lo, -INFINITY);
        EXPECT_NEAR(region[0].hi, z1, 1e-12);
        EXPECT_NEAR(region[1].lo, z2, 1e-12);
        EXPECT_EQ(region[1].hi, INFINITY);
        // E[max(g, 0)] from the bonds' weights against the integral of max(g phi, 0).
        double value = 0.0;
        const double k[3] = {k0, k1, k2}, v[3] = {0.0, 1.0, 2.0};
        for (int j = 0; j < 3; ++j)
            for (const auto& interval : region) value += k[j] * bc::interval_weight(interval, v[j]);
        auto f = [&](double z) { return k0 * phi(z) + k1 * phi(z + 1.0) + k2 * phi(z + 2.0); };
        EXPECT_NEAR(value, positive_part_integral(f, -14.0, 12.0, 0.01), 1e-12) << z1;
    }
    // One sign throughout: the whole line or nothing.
    std::vector<bc::Interval> region;
    bc::positive_intervals(std::vector<bc::Term>{{1.0, 0.0, 0.0}, {1.0, -1.0, 3.0}}, region);
    ASSERT_EQ(region.size(), 1u);
    EXPECT_EQ(region[0].lo, -INFINITY);
    EXPECT_EQ(region[0].hi, INFINITY);
    bc::positive_intervals(std::vector<bc::Term>{{-1.0, 0.0, 0.0}, {-1.0, -1.0, 3.0}}, region);
    EXPECT_TRUE(region.empty());
}

// Roots packed closer than the search grid, with bonds far apart in volatility (a large sigma): g is a polynomial
// in u = e^-z with the roots chosen here, four of them inside one half-deviation and a pair 0.01 apart. Every
// interval is found (to the rounding of the expanded coefficients, which moves the closest pair by 1e-9), and
// the value matches the integral of max(g phi, 0).
TEST(BondCombination, NarrowIntervalsInOneCellAreAllFound) {
    const std::vector<std::vector<double>> cases{{-1.45, -1.3, -1.2, -1.05, 0.61, 0.62},
                                                 {-1.37, -1.35, -1.29, -1.27},
                                                 {-0.3, -0.25, 0.0, 0.01, 0.2, 0.24, 0.9, 0.91}};
    for (const auto& roots : cases) {
        // Coefficients of prod (u - u_r), lowest power first; the power j is the bond with v_j = j.
        std::vector<double> a{1.0};
        for (double z : roots) {
            const double u = std::exp(-z);
            std::vector<double> next(a.size() + 1, 0.0);
            for (std::size_t j = 0; j < a.size(); ++j) {
                next[j + 1] += a[j];
                next[j] -= u * a[j];
            }
            a = next;
        }
        std::vector<bc::Term> terms;
        for (std::size_t j = 0; j < a.size(); ++j) {
            const double v = static_cast<double>(j);
            terms.push_back({a[j] > 0.0 ? 1.0 : -1.0, std::log(std::fabs(a[j])) + 0.5 * v * v, v});
        }
        std::vector<bc::Interval> region;
        bc::positive_intervals(terms, region);
        // Positive below the first root and above the last (an even count), alternating between.
        ASSERT_EQ(region.size(), roots.size() / 2 + 1) << roots.front();
        EXPECT_EQ(region.front().lo, -INFINITY);
        EXPECT_EQ(region.back().hi, INFINITY);
        for (std::size_t i = 0; i < roots.size(); ++i) {
            const double found = i % 2 == 0 ? region[i / 2].hi : region[i / 2 + 1].lo;
            EXPECT_NEAR(found, roots[i], 1e-8) << roots.front() << " root " << i;
        }
        double value = 0.0;
        for (std::size_t j = 0; j < a.size(); ++j)
            for (const auto& interval : region)
                value += terms[j].sign * std::exp(terms[j].log_k) * bc::interval_weight(interval, terms[j].v);
        auto f = [&](double z) {
            double g = 0.0;
            for (std::size_t j = 0; j < a.size(); ++j) g += a[j] * std::exp(-static_cast<double>(j) * z);
            return g * phi(z);
        };
        const double exact = positive_part_integral(f, -static_cast<double>(a.size()) - 12.0, 12.0, 0.002);
        EXPECT_NEAR(value, exact, 1e-10 * exact) << roots.front();
    }
}

// Payer swaptions 5Y into 25Y at mean reversion 0.01 on flat curves at -0.2%, 0 and 1%, fixed rates at or below
// zero, sigmas to the calibration's top: the closed form against the integral, each value between its intrinsic
// value and P(T0) + |K| x annuity, growing with sigma; the strike derivative against a central difference.
TEST(HullWhiteModel, SwaptionsAtFixedRatesAtOrBelowZeroAreExact) {
    const double expiry = 5.0, a = 0.01;
    const auto periods = annual(expiry, 25);
    for (double rate : {-0.002, 0.0, 0.01}) {
        const SmoothCurve curve(rate, 0.0);
        const HullWhite model(a, curve);
        double annuity = 0.0;
        for (const auto& [t, tau] : periods) annuity += tau * curve.df(t);
        for (double k : {-0.004, -0.001, 0.0}) {
            const double forward = curve.df(expiry) - curve.df(periods.back().first) - k * annuity;
            double previous = std::fmax(forward, 0.0);
            for (double sigma : {0.05, 0.5, 2.0}) {
                auto price = model.swaption_price(periods, curve, k, expiry, sigma);
                ASSERT_TRUE(price.ok()) << rate << " " << k << " " << sigma << ": " << price.error().to_string();
                const double exact = payer_by_integral(curve, a, sigma, expiry, periods, k);
                EXPECT_NEAR(*price, exact, 1e-7 * exact) << rate << " " << k << " " << sigma;
                // Growing with sigma until it meets its bound (at K = 0 and sigma 0.5 it is there to 1e-13).
                const double bound = curve.df(expiry) + std::fabs(k) * annuity;
                EXPECT_GE(*price, previous - 1e-12) << rate << " " << k << " " << sigma;
                EXPECT_LE(*price, bound * (1 + 1e-12)) << rate << " " << k << " " << sigma;
                if (bound - previous > 1e-9) EXPECT_GT(*price, previous) << rate << " " << k << " " << sigma;
                previous = *price;
                // At K = 0 the price turns sharply at a large sigma (a coupon of either sign weighs bonds worth
                // e^1000 in the far states): a bump across it measures no derivative.
                if (k == 0.0) continue;
                const JamshidianSwaption leg(curve, a, periods, expiry);
                JamshidianSwaption::Partials partials;
                ASSERT_TRUE(leg.price(k, sigma, &partials).ok());
                const double h = 1e-6;
                const double bumped = (*leg.price(k + h, sigma) - *leg.price(k - h, sigma)) / (2 * h);
                EXPECT_NEAR(partials.strike, bumped, 1e-6 * std::fabs(bumped) + 1e-8)
                    << rate << " " << k << " " << sigma;
            }
        }
    }
}

