/*
 * Checks the nested forward number, which carries a value, one slope along each of two directions
 * and their mixed second derivative through ordinary arithmetic. The tests seed the tangents of
 * their operands, apply an operation and compare components with formulas or hand-written
 * derivatives. The later ones pin the edge cases: non-positive bases of powers, division by zero,
 * ties and NaN. No tape is involved, and the tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ad/forward.hpp"

using marivel::ad::forward::Fwd;
using marivel::ad::forward::Fwd2;
namespace fw = marivel::ad::forward;

namespace {

// (v, d1, d2, d12) with x moving along s and y along u.
Fwd2 along_s(double x) { return {{x, 1.0}, {0.0, 0.0}}; }
// The outer slot marks the second direction. With d12 starting at 0 in both operands, a mixed term
// in a result comes from the operation itself: x * y gives 1.
Fwd2 along_u(double y) { return {{y, 0.0}, {1.0, 0.0}}; }

}  // namespace

// All eight components are nonzero and different, so dropping or swapping a term shows up.
TEST(Fwd, ComponentFormulasOfTheNestedNumber) {
    const Fwd2 a{{1.5, -0.25}, {0.75, 0.125}};
    const Fwd2 b{{-2.0, 0.5}, {1.25, -0.375}};
    const double a0 = 1.5, a1 = -0.25, a2 = 0.75, a3 = 0.125;
    const double b0 = -2.0, b1 = 0.5, b2 = 1.25, b3 = -0.375;

    // The product rule applied twice. The mixed term is 0.125 * -2 + 0.75 * 0.5 - 0.25 * 1.25 -
    // 1.5 * 0.375 = -0.75.
    Fwd2 p = a * b;
    EXPECT_DOUBLE_EQ(p.value.value, a0 * b0);
    EXPECT_DOUBLE_EQ(p.value.tangent, a1 * b0 + a0 * b1);
    EXPECT_DOUBLE_EQ(p.tangent.value, a2 * b0 + a0 * b2);
    EXPECT_DOUBLE_EQ(p.tangent.tangent, a3 * b0 + a2 * b1 + a1 * b2 + a0 * b3);

    Fwd2 q = a / b;
    // Each component is solved from a = q * b and uses the ones before it, so the order matters.
    // Here q0 = -0.75, q1 = -0.0625, q2 = -0.84375 and q3 = -0.171875.
    double q0 = a0 / b0, q1 = (a1 - q0 * b1) / b0, q2 = (a2 - q0 * b2) / b0;
    double q3 = (a3 - (q0 * b3 + q1 * b2) - q2 * b1) / b0;
    EXPECT_DOUBLE_EQ(q.value.value, q0);
    EXPECT_DOUBLE_EQ(q.value.tangent, q1);
    EXPECT_DOUBLE_EQ(q.tangent.value, q2);
    EXPECT_DOUBLE_EQ(q.tangent.tangent, q3);

    Fwd2 e = fw::exp(a);
    double e0 = std::exp(a0);
    EXPECT_DOUBLE_EQ(e.value.value, e0);
    EXPECT_DOUBLE_EQ(e.value.tangent, e0 * a1);
    EXPECT_DOUBLE_EQ(e.tangent.value, e0 * a2);
    // The mixed term is f'(a0) a3 + f''(a0) a1 a2; for exp both derivatives are e0, which
    // multiplies 0.125 - 0.1875 = -0.0625.
    EXPECT_DOUBLE_EQ(e.tangent.tangent, e0 * (a3 + a1 * a2));

    Fwd2 l = fw::ln(a);
    EXPECT_DOUBLE_EQ(l.value.value, std::log(a0));
    EXPECT_DOUBLE_EQ(l.value.tangent, a1 / a0);
    EXPECT_DOUBLE_EQ(l.tangent.value, a2 / a0);
    EXPECT_DOUBLE_EQ(l.tangent.tangent, (a3 - a1 * (a2 / a0)) / a0);

    Fwd2 s = fw::sqrt(a);
    double s0 = std::sqrt(a0), h = 2 * s0;
    EXPECT_DOUBLE_EQ(s.value.value, s0);
    EXPECT_DOUBLE_EQ(s.value.tangent, a1 / h);
    EXPECT_DOUBLE_EQ(s.tangent.value, a2 / h);
    // Follows from s * s = a: differentiating along both directions gives 2 s s12 + 2 s1 s2 = a3,
    // solved for s12.
    EXPECT_DOUBLE_EQ(s.tangent.tangent, (a3 - 2 * (a1 / h) * (a2 / h)) / h);

    Fwd2 n = -a;
    EXPECT_EQ(n.value.value, -a0);
    EXPECT_EQ(n.tangent.tangent, -a3);
}

// The mixed term d12 is the second derivative across the two directions.
TEST(Fwd, MixedSecondOrderTerm) {
    struct Row {
        const char* name;
        Fwd2 (*f)(const Fwd2&, const Fwd2&);
        double (*value)(double, double);
        double (*dx)(double, double);
        double (*dy)(double, double);
        double (*dxy)(double, double);
    };
    // Plain derivatives written by hand, in the order value, dx, dy, dxy. The lambdas capture
    // nothing, as the function-pointer fields require. For ln(x*y*y) the mixed derivative is 0, so
    // its cross terms must cancel.
    const Row rows[] = {
        {"x*y", [](const Fwd2& a, const Fwd2& b) { return a * b; },
         [](double x, double y) { return x * y; }, [](double, double y) { return y; },
         [](double x, double) { return x; }, [](double, double) { return 1.0; }},
        {"x/y", [](const Fwd2& a, const Fwd2& b) { return a / b; },
         [](double x, double y) { return x / y; }, [](double, double y) { return 1 / y; },
         [](double x, double y) { return -x / (y * y); }, [](double, double y) { return -1 / (y * y); }},
        {"exp(x*y)", [](const Fwd2& a, const Fwd2& b) { return fw::exp(a * b); },
         [](double x, double y) { return std::exp(x * y); },
         [](double x, double y) { return y * std::exp(x * y); },
         [](double x, double y) { return x * std::exp(x * y); },
         [](double x, double y) { return std::exp(x * y) * (1 + x * y); }},
        {"ln(x*y*y)", [](const Fwd2& a, const Fwd2& b) { return fw::ln(a * b * b); },
         [](double x, double y) { return std::log(x * y * y); }, [](double x, double) { return 1 / x; },
         [](double, double y) { return 2 / y; }, [](double, double) { return 0.0; }},
        {"sqrt(x*y)", [](const Fwd2& a, const Fwd2& b) { return fw::sqrt(a * b); },
         [](double x, double y) { return std::sqrt(x * y); },
         [](double x, double y) { return 0.5 * std::sqrt(y / x); },
         [](double x, double y) { return 0.5 * std::sqrt(x / y); },
         [](double x, double y) { return 0.25 / std::sqrt(x * y); }},
        {"x^y", [](const Fwd2& a, const Fwd2& b) { return fw::pow(a, b); },
         [](double x, double y) { return std::pow(x, y); },
         [](double x, double y) { return y * std::pow(x, y - 1); },
         [](double x, double y) { return std::log(x) * std::pow(x, y); },
         [](double x, double y) { return std::pow(x, y - 1) * (1 + y * std::log(x)); }},
        {"(x*y)^3", [](const Fwd2& a, const Fwd2& b) { return fw::powf(a * b, 3.0); },
         [](double x, double y) { return std::pow(x * y, 3); },
         [](double x, double y) { return 3 * x * x * y * y * y; },
         [](double x, double y) { return 3 * x * x * x * y * y; },
         [](double x, double y) { return 9 * x * x * y * y; }},
        {"x-y+x*2", [](const Fwd2& a, const Fwd2& b) { return a - b + a * 2.0; },
         [](double x, double y) { return 3 * x - y; }, [](double, double) { return 3.0; },
         [](double, double) { return -1.0; }, [](double, double) { return 0.0; }},
    };
    // Positive coordinates, so that ln, sqrt and x^y are all defined.
    const double points[][2] = {{1.3, 0.7}, {2.5, 1.9}, {0.4, 3.1}};
    for (const auto& r : rows) {
        for (const auto& p : points) {
            // x is seeded along the first direction and y along the second, so value.tangent is
            // d/dx, tangent.value is d/dy and tangent.tangent is d2/dxdy.
            Fwd2 out = r.f(along_s(p[0]), along_u(p[1]));
            double tol = 1e-12 * (1 + std::fabs(r.dxy(p[0], p[1])));
            EXPECT_NEAR(out.value.value, r.value(p[0], p[1]), 1e-12 * (1 + std::fabs(r.value(p[0], p[1]))))
                << r.name;
            EXPECT_NEAR(out.value.tangent, r.dx(p[0], p[1]), 1e-12 * (1 + std::fabs(r.dx(p[0], p[1]))))
                << r.name;
            EXPECT_NEAR(out.tangent.value, r.dy(p[0], p[1]), 1e-12 * (1 + std::fabs(r.dy(p[0], p[1]))))
                << r.name;
            EXPECT_NEAR(out.tangent.tangent, r.dxy(p[0], p[1]), tol) << r.name << " at " << p[0];
        }
    }
}

// Both directions on the same variable: d12 is the plain second derivative.
TEST(Fwd, SecondDerivativeAlongOneDirection) {
    struct Row { const char* name; Fwd2 (*f)(const Fwd2&); double (*d2)(double); };
    const Row rows[] = {
        {"exp", [](const Fwd2& a) { return fw::exp(a); }, [](double x) { return std::exp(x); }},
        {"ln", [](const Fwd2& a) { return fw::ln(a); }, [](double x) { return -1 / (x * x); }},
        {"sqrt", [](const Fwd2& a) { return fw::sqrt(a); }, [](double x) { return -0.25 * std::pow(x, -1.5); }},
        {"x^2.5", [](const Fwd2& a) { return fw::powf(a, 2.5); }, [](double x) { return 3.75 * std::sqrt(x); }},
        {"1/x", [](const Fwd2& a) { return 1.0 / a; }, [](double x) { return 2 / (x * x * x); }},
    };
    for (const auto& r : rows) {
        const double x = 1.7;
        // With both slopes 1 and d12 = 0, the mixed term f'' d1 d2 + f' d12 reduces to f''. For
        // 1/x at 1.7 that is 2 / 4.913, about 0.407.
        Fwd2 out = r.f(Fwd2{{x, 1.0}, {1.0, 0.0}});
        EXPECT_NEAR(out.tangent.tangent, r.d2(x), 1e-12) << r.name;
    }
}

TEST(Fwd, PowerWithNonPositiveBase) {
    // A whole exponent on a negative base keeps its value and slope, as the plain power does.
    Fwd2 a = along_s(-2.0);
    Fwd2 sq = fw::powf(a, 2.0);
    EXPECT_EQ(sq.value.value, 4.0);
    EXPECT_EQ(sq.value.tangent, -4.0);
    // Seeded along both directions, so the mixed slot holds the second derivative: the slope is 3
    // * 4 = 12 and the mixed term 6 * -2 = -12.
    Fwd2 cube = fw::powf(Fwd2{{-2.0, 1.0}, {1.0, 0.0}}, 3.0);
    EXPECT_EQ(cube.value.value, -8.0);
    EXPECT_EQ(cube.value.tangent, 12.0);
    EXPECT_EQ(cube.tangent.tangent, -12.0);  // 6x
    // A fractional exponent of a negative base has no real value.
    EXPECT_TRUE(std::isnan(fw::powf(a, 0.5).value.value));
    // Differentiable exponent, negative base: the base's derivative is kept, the exponent's is dropped.
    Fwd2 p = fw::pow(a, along_u(2.0));
    EXPECT_EQ(p.value.value, 4.0);
    EXPECT_EQ(p.value.tangent, -4.0);
    // The slope in the exponent would need ln(-2), which is not real, so it comes out as 0.
    EXPECT_EQ(p.tangent.value, 0.0);
    // Zero base, positive exponent: value 0.
    EXPECT_EQ(fw::powf(along_s(0.0), 2.0).value.tangent, 0.0);
    EXPECT_EQ(fw::pow(along_s(0.0), along_u(1.5)).value.value, 0.0);
}

TEST(Fwd, IeeeResultsWithoutErrors) {
    const double inf = std::numeric_limits<double>::infinity();
    Fwd2 zero = along_s(0.0);
    Fwd2 q = along_s(1.0) / zero;
    EXPECT_EQ(q.value.value, inf);
    // Dividing by zero leaves no finite slope; either non-finite result is accepted.
    EXPECT_TRUE(std::isnan(q.value.tangent) || std::isinf(q.value.tangent));
    EXPECT_EQ(fw::ln(zero).value.value, -inf);
    EXPECT_TRUE(std::isnan(fw::ln(along_s(-1.0)).value.value));
}

TEST(Fwd, MaxMinLookAtPlainValuesOnly) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Equal values with different tangents, so a tangent tells which operand was returned.
    Fwd2 a{{1.0, 10.0}, {20.0, 30.0}};
    Fwd2 b{{1.0, -1.0}, {-2.0, -3.0}};
    // Equal plain values: the first operand, all four components.
    EXPECT_EQ(fw::max(a, b).tangent.tangent, 30.0);
    EXPECT_EQ(fw::min(a, b).tangent.tangent, 30.0);
    Fwd2 c{{nan, 0.0}, {0.0, 0.0}};
    // NaN on either side gives the second operand.
    EXPECT_EQ(fw::max(c, b).value.tangent, -1.0);
    // With a NaN the result depends on operand order: max(c, b) is b, but max(b, c) is NaN.
    EXPECT_TRUE(std::isnan(fw::max(b, c).value.value));
    EXPECT_TRUE(std::isnan(fw::min(b, c).value.value));
    // Tangents take no part: both plain values are 1.0, so <= holds and < does not.
    EXPECT_TRUE(a <= b);
    EXPECT_FALSE(a < b);
}
