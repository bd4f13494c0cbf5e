/*
 * Pins the lognormal (Black) and normal (Bachelier) option formulas and the normal distribution
 * under them to known numbers, identities and error texts. Plain double functions are checked
 * first, then the Dual versions are tied to them through equal values, put-call parity and finite
 * differences. Prices here are undiscounted. Argument order differs between the two families: the
 * plain functions take forward, strike, volatility, expiry, while the Dual ones take forward and
 * volatility first, then strike and expiry. Tests that need derivatives or node counts start
 * recording before they create their inputs and stop it afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "math/probability/norm_cdf.hpp"
#include "models/modelutils.hpp"
#include "models/support.hpp"

namespace modelutils_test {

using marivel::ad::dual::Dual;
namespace mu = marivel::models::modelutils;
namespace tape = marivel::ad::tape;

namespace {
using models_support::kNaN;
using models_support::kInf;

// Folds a result into one string, so a table row can state success or an exact error in the same
// column.
template <class R>
std::string error_text(const R& r) {
    return r.ok() ? std::string("ok") : r.error().to_string();
}
}  // namespace

TEST(Black, PricesAtKnownValues) {
    // With f = k the logarithm vanishes, so d1 = 0.5 * 0.2 * 0.2 / 0.2 = 0.1 and d2 = 0.1 - 0.2 =
    // -0.1.
    auto d = mu::d1_d2(100, 100, 0.2, 1);
    ASSERT_TRUE(d.ok());
    EXPECT_NEAR(d->first, 0.1, 1e-15);
    EXPECT_NEAR(d->second, -0.1, 1e-15);
    auto c = mu::black_call(100, 100, 0.2, 1);
    ASSERT_TRUE(c.ok());
    EXPECT_NEAR(*c, 7.965567455405804, 1e-9);
    EXPECT_NEAR(*c, 100 * (mu::norm_cdf(0.1) - mu::norm_cdf(-0.1)), 1e-12);
    // Deep in the money the call is worth the intrinsic forward value.
    EXPECT_NEAR(*mu::black_call(200, 100, 0.01, 1), 100.0, 1e-12);

    // At the money only the density term is left: 0.005 * sqrt(1) / sqrt(2 pi), about 0.0019947.
    auto b = mu::bachelier_call(0.01, 0.01, 0.005, 1);
    ASSERT_TRUE(b.ok());
    EXPECT_DOUBLE_EQ(*b, 0.005 * 0.3989422804014327);
    EXPECT_NEAR(*b, 0.0019947114, 1e-10);
    // Negative and zero strikes are ordinary for normal volatilities.
    auto neg = mu::bachelier_call(0.01, -0.01, 0.005, 1);
    ASSERT_TRUE(neg.ok());
    // The strike is -0.01, so f - k = 0.02 and dd = 4 standard deviations. The price is 0.02 *
    // N(4) plus 0.005 times the density at 4.
    const double dd = 0.02 / 0.005, n = 0.5 * std::erfc(-dd / std::sqrt(2.0));
    EXPECT_NEAR(*neg, 0.02 * n + 0.005 * std::exp(-dd * dd / 2) / std::sqrt(2 * M_PI), 1e-15);
    EXPECT_TRUE(mu::bachelier_call(0.01, 0.0, 0.005, 1).ok());
}

// Rows with two bad inputs fix the order of the checks: strike is reported before expiry, and
// expiry before volatility. The normal formula shares only the expiry and volatility checks, so
// bad strikes and forwards give "ok" there.
TEST(Black, ChecksInOrderAndRefusesNaN) {
    struct Row {
        const char* name;
        double f, k, v, t;
        const char* black;      // black_call and d1_d2
        const char* bachelier;  // bachelier_call
    };
    const char* kStrike = "Invalid value error: strike must be positive";
    const char* kExpiry = "Invalid value error: time to expiry must be positive";
    const char* kVol = "Invalid value error: volatility must be positive";
    const char* kFwd = "Invalid value error: forward must be positive";
    const Row rows[] = {
        {"strike 0 before expiry 0", 100, 0, 0.2, 0, kStrike, kExpiry},
        {"strike -1", 100, -1, 0.2, 1, kStrike, "ok"},
        {"strike NaN", 100, kNaN, 0.2, 1, kStrike, "ok"},
        {"expiry 0 before vol 0", 100, 100, 0, 0, kExpiry, kExpiry},
        {"expiry NaN", 100, 100, 0.2, kNaN, kExpiry, kExpiry},
        {"vol 0", 100, 100, 0, 1, kVol, kVol},
        {"vol -0.1", 100, 100, -0.1, 1, kVol, kVol},
        {"vol NaN", 100, 100, kNaN, 1, kVol, kVol},
        {"forward 0", 0, 100, 0.2, 1, kFwd, "ok"},
        {"forward negative", -5, 100, 0.2, 1, kFwd, "ok"},
        {"forward NaN", kNaN, 100, 0.2, 1, kFwd, "ok"},
        {"forward inf", kInf, 100, 0.2, 1, kFwd, "ok"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(error_text(mu::d1_d2(r.f, r.k, r.v, r.t)), r.black);
        EXPECT_EQ(error_text(mu::black_call(r.f, r.k, r.v, r.t)), r.black);
        EXPECT_EQ(error_text(mu::bachelier_call(r.f, r.k, r.v, r.t)), r.bachelier);
        // Only the error text matters, so constants are enough and no recording is started.
        EXPECT_EQ(error_text(mu::black_call_ad(Dual::constant(r.f), Dual::constant(r.v), r.k, r.t)), r.black);
        EXPECT_EQ(error_text(mu::black_put_ad(Dual::constant(r.f), Dual::constant(r.v), r.k, r.t)), r.black);
    }
}

TEST(NormalDistribution, BranchEdges) {
    // The exact comparisons hold because the upper tail is too small to change 1.0 in a double,
    // and the true value at -40 lies below the smallest positive double.
    EXPECT_EQ(mu::norm_cdf(40.0), 1.0);
    EXPECT_EQ(mu::norm_cdf(-40.0), 0.0);
    EXPECT_EQ(mu::norm_cdf(37.5), 1.0);
    EXPECT_EQ(mu::norm_cdf(0.0), 0.5);
    EXPECT_TRUE(std::isnan(mu::norm_cdf(kNaN)));
    // At 7.071067811865475 the continued fraction takes over; both sides agree with the tail to high accuracy.
    const double edge = 7.071067811865475;
    // edge / sqrt(2) is 5, so the reference is erfc(5) / 2, about 7.7e-13. The tolerances below
    // are relative, because an absolute one such as 1e-9 would accept zero.
    const double tail = 0.5 * std::erfc(edge / std::sqrt(2.0));
    // Written out in full because the next check asks for bitwise equality. Regrouping the
    // operations could change the last bit and fail it.
    const double cf = std::exp(edge * edge * -0.5) /
                      ((edge + 1.0 / (edge + 2.0 / (edge + 3.0 / (edge + 4.0 / (edge + 0.65))))) * 2.5066282746310007);
    EXPECT_EQ(mu::norm_cdf(-edge), cf);
    // One double closer to zero must already use the other branch, which shows up as a different
    // value. This places the switch exactly at the edge.
    EXPECT_NE(mu::norm_cdf(-std::nextafter(edge, 0.0)), cf);
    EXPECT_NEAR(mu::norm_cdf(-edge), tail, 1e-8 * tail);
    EXPECT_NEAR(mu::norm_cdf(-std::nextafter(edge, 0.0)), tail, 1e-8 * tail);
    for (double x : {-6.5, -3.0, -1.0, -0.25, 0.3, 1.7, 4.0})
        EXPECT_NEAR(mu::norm_cdf(x), 0.5 * std::erfc(-x / std::sqrt(2.0)), 2e-15) << x;
}

TEST(Black, PutCallParityAndClosedFormAgree) {
    // Recording is on while the prices are formed, so parity and agreement with the plain formula
    // are checked on taped values.
    tape::start_recording_fwd();
    struct Row { double f, v, k, t; };
    const Row rows[] = {{100, 0.2, 100, 1}, {0.03, 0.35, 0.025, 2.5}, {50, 0.6, 80, 0.25}, {1.1, 0.1, 1.0, 10}};
    for (const auto& r : rows) {
        Dual f = Dual::make(r.f), v = Dual::make(r.v);
        auto c = mu::black_call_ad(f, v, r.k, r.t);
        auto p = mu::black_put_ad(f, v, r.k, r.t);
        ASSERT_TRUE(c.ok() && p.ok());
        // Undiscounted parity is C - P = F - K: 0 for the first row and 50 - 80 = -30 for the
        // third. The tolerance grows with the forward, 1e-10 at 100.
        EXPECT_NEAR(c->value() - p->value(), r.f - r.k, 1e-12 * std::max(r.f, 1.0)) << r.f;
        // The plain formula gives the same value.
        EXPECT_NEAR(c->value(), *mu::black_call(r.f, r.k, r.v, r.t), 1e-12 * std::max(r.f, 1.0)) << r.f;
    }
    tape::stop_recording_fwd();
}

TEST(Black, GradientsMatchFiniteDifferences) {
    struct Row { double f, v, k, t; };
    const Row rows[] = {{100, 0.2, 100, 1}, {0.03, 0.35, 0.025, 2.5}, {50, 0.6, 80, 0.25}};
    for (const auto& r : rows) {
        for (bool call : {true, false}) {
            SCOPED_TRACE(call ? "call" : "put");
            // Reprices on constants for the bumped values, so the finite differences do not rely
            // on the derivatives being tested.
            auto price = [&](double f, double v) {
                return call ? mu::black_call_ad(Dual::constant(f), Dual::constant(v), r.k, r.t)->value()
                            : mu::black_put_ad(Dual::constant(f), Dual::constant(v), r.k, r.t)->value();
            };
            tape::start_recording_fwd();
            Dual f = Dual::make(r.f), v = Dual::make(r.v);
            auto p = call ? mu::black_call_ad(f, v, r.k, r.t) : mu::black_put_ad(f, v, r.k, r.t);
            ASSERT_TRUE(p.ok());
            ASSERT_TRUE(p->backward_to_mark().ok());
            const double df = f.adjoint()->value.value, dv = v.adjoint()->value.value;
            tape::stop_recording_fwd();
            // The forward step is relative, 1e-4 at 100 but 3e-8 at 0.03, so small rates are not
            // bumped by a large share of themselves.
            const double hf = 1e-6 * r.f, hv = 1e-6;
            const double fd_f = (price(r.f + hf, r.v) - price(r.f - hf, r.v)) / (2 * hf);
            const double fd_v = (price(r.f, r.v + hv) - price(r.f, r.v - hv)) / (2 * hv);
            EXPECT_NEAR(df, fd_f, 1e-7);
            // The volatility derivative scales with the forward, about 39.7 in the first row, so
            // its tolerance scales too. Delta stays below one in size and can use a fixed bound.
            EXPECT_NEAR(dv, fd_v, 1e-6 * std::max(1.0, std::fabs(fd_v)));
            // Delta of a call lies in (0, 1), of a put in (-1, 0).
            EXPECT_TRUE(call ? (df > 0 && df < 1) : (df < 0 && df > -1));
        }
    }
}

TEST(Black, DualNodesHaveTheStatedParents) {
    tape::start_recording_fwd();
    Dual f = Dual::make(100), v = Dual::make(0.2);
    // Taken after both inputs exist, so the difference counts only what d1_d2_ad adds. A node for
    // an intermediate logarithm or quotient would break the count of two.
    const auto before = tape::thread_tape().len();
    auto d = mu::d1_d2_ad(f, v, 100, 1);
    ASSERT_TRUE(d.ok());
    // d1 and d2 are one node each.
    EXPECT_EQ(tape::thread_tape().len(), before + 2);
    EXPECT_NEAR(d->first.value(), 0.1, 1e-15);
    EXPECT_NEAR(d->second.value(), -0.1, 1e-15);
    tape::stop_recording_fwd();
}

}  // namespace modelutils_test
