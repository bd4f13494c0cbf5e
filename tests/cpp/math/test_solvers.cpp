/*
 * Tests the bisection and vector Newton solvers, plus the LU solve on a matrix that needs
 * pivoting. The solvers reach their problem only through an objective's call and jacobian methods,
 * so Scalar and System wrap lambdas and keep a record of the evaluations. The tests then check the
 * returned root and also how often, and for bisection where, the objective was evaluated. Running
 * out of iterations is expected as a successful result with limit_reached set, while a bad
 * bracket, a failed step or an objective error is expected as an error with exact text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "math/linalg.hpp"
#include "math/solvers/bisection.hpp"
#include "math/solvers/vectornewton.hpp"
#include "math/support.hpp"

using marivel::MVError;
using marivel::Result;
using marivel::math::solvers::bisection::Bisection;
using marivel::math::solvers::vectornewton::VectorNewton;
using Matrix = std::vector<std::vector<double>>;

namespace {

using math_support::kNaN;

// Scalar objective that records where it was called.
struct Scalar {
    std::function<Result<double>(double)> f;
    // In call order: the lower end, the upper end, then the midpoints. The point is stored before
    // f runs, so a failing evaluation is recorded too.
    std::vector<double> calls;
    Result<double> call(const double& x) {
        calls.push_back(x);
        return f(x);
    }
};

// Vector objective with its Jacobian, counting evaluations.
struct System {
    std::function<Result<std::vector<double>>(const std::vector<double>&)> f;
    std::function<Result<Matrix>(const std::vector<double>&)> j;
    // Copying a System copies these counts as well, so a reused copy has to reset them.
    int residuals = 0, jacobians = 0;
    Result<std::vector<double>> call(const std::vector<double>& x) {
        ++residuals;
        return f(x);
    }
    Result<Matrix> jacobian(const std::vector<double>& x) {
        ++jacobians;
        return j(x);
    }
};

}  // namespace

TEST(Bisection, ConvergesAndCountsCalls) {
    struct Row {
        const char* name;
        std::function<Result<double>(double)> f;
        double lower, upper, tol;
        std::int64_t iters;
        double root;
        bool limit;
    };
    // The reversed bracket passes 3 as lower and 0 as upper; the loop below expects the ends to be
    // evaluated in the order given, not sorted.
    const Row rows[] = {
        {"identity", [](double x) -> Result<double> { return x; }, -1.0, 2.0, 1e-12, 100, 0.0, false},
        {"reversed bracket", [](double x) -> Result<double> { return x * x - 2.0; }, 3.0, 0.0, 1e-13, 200,
         std::sqrt(2.0), false},
        {"cubic", [](double x) -> Result<double> { return x * x * x - x - 1.0; }, 1.0, 2.0, 1e-14, 200,
         1.324717957244746, false},
        {"limit reached", [](double x) -> Result<double> { return x - 0.3; }, 0.0, 1.0, 1e-15, 5, 0.3, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Scalar obj{r.f, {}};
        auto res = Bisection{r.lower, r.upper, r.tol, r.iters}.solve(obj);
        ASSERT_TRUE(res.ok()) << res.error().to_string();
        EXPECT_EQ(res->limit_reached, r.limit);
        EXPECT_FALSE(res->jacobian.has_value());
        EXPECT_EQ(obj.calls[0], r.lower);
        EXPECT_EQ(obj.calls[1], r.upper);
        if (r.limit) {
            // Two ends, the first midpoint and one more point per iteration: 3 + 5 = 8 calls here.
            EXPECT_EQ(obj.calls.size(), 3u + static_cast<std::size_t>(r.iters));
            // Five halvings shrink the bracket by 2^5 = 32, which bounds the distance from the
            // root even without convergence.
            EXPECT_NEAR(res->solution, r.root, std::fabs(r.upper - r.lower) / 32);
        } else {
            // Convergence is judged on the size of the function value, not on the bracket width,
            // and the bound is strict.
            EXPECT_LT(std::fabs(res->value), r.tol);
            EXPECT_NEAR(res->solution, r.root, 1e-12);
            EXPECT_EQ(obj.calls.back(), res->solution);
        }
    }
    // The first midpoint of [-1, 2] is 0.5.
    Scalar id{[](double x) -> Result<double> { return x; }, {}};
    (void)Bisection{-1.0, 2.0, 1e-12, 100}.solve(id);
    // Indices 0 and 1 are the two ends, so the first midpoint is at index 2.
    EXPECT_EQ(id.calls[2], 0.5);
}

TEST(Bisection, SignRulesAndFailures) {
    const char* kNoChange = "Solver error: Bisection requires a sign change over the bracket.";
    struct Row {
        const char* name;
        double f_lower, f_upper;
        bool ok;
    };
    // The sign of zero counts: +0 with a positive upper value is no sign change, although lower is
    // then a root, while -0 counts as negative and is accepted. NaN at either end gives the same
    // error as equal signs.
    const Row rows[] = {
        {"+0 at lower, positive upper", 0.0, 1.0, false},
        {"-0 at lower, positive upper", -0.0, 1.0, true},
        {"same signs", -1.0, -2.0, false},
        {"NaN at lower", kNaN, 1.0, false},
        {"NaN at upper", -1.0, kNaN, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Linear from f_lower at 0 to f_upper at 1, with exact ends.
        Scalar obj{[&](double x) -> Result<double> {
                       // The ends return the row's exact values, including -0.0. Points between
                       // them return x, so the accepted row can halve towards 0 until 2^-30 falls
                       // below the 1e-9 tolerance.
                       if (x == 0.0) return r.f_lower;
                       if (x == 1.0) return r.f_upper;
                       return x;
                   },
                   {}};
        auto res = Bisection{0.0, 1.0, 1e-9, 60}.solve(obj);
        EXPECT_EQ(res.ok(), r.ok);
        if (!r.ok) {
            EXPECT_EQ(res.error().to_string(), kNoChange);
        }
    }
    // max_iterations 0: the ends and one midpoint.
    Scalar lin{[](double x) -> Result<double> { return x - 0.1; }, {}};
    auto zero = Bisection{0.0, 1.0, 1e-9, 0}.solve(lin);
    ASSERT_TRUE(zero.ok());
    EXPECT_TRUE(zero->limit_reached);
    EXPECT_EQ(zero->solution, 0.5);
    EXPECT_EQ(lin.calls.size(), 3u);
    // Huge ends: the midpoint does not overflow.
    Scalar big{[](double x) -> Result<double> { return x; }, {}};
    // The width, 3.3e308, is beyond the largest double, so a midpoint formed from upper - lower
    // would be infinite.
    auto wide = Bisection{-1.7e308, 1.6e308, 1e-300, 0}.solve(big);
    ASSERT_TRUE(wide.ok());
    EXPECT_TRUE(std::isfinite(wide->solution));
    // Objective errors pass through unchanged, whenever they happen.
    for (int fail_at : {0, 1, 4}) {
        int n = 0;
        Scalar bad{[&](double x) -> Result<double> {
                       if (n++ == fail_at) return MVError::evaluation("boom");
                       return x - 0.3;
                   },
                   {}};
        auto res = Bisection{0.0, 1.0, 1e-12, 50}.solve(bad);
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error().to_string(), "Evaluation error: boom");
    }
}

TEST(VectorNewton, Converges) {
    // Linear system with a positive solution: one accepted full step.
    System lin{[](const std::vector<double>& x) -> Result<std::vector<double>> {
                   return std::vector<double>{2 * x[0] + x[1] - 5, x[0] - x[1] + 0.5};
               },
               [](const std::vector<double>&) -> Result<Matrix> { return Matrix{{2, 1}, {1, -1}}; }};
    auto r = VectorNewton{}.solve(lin, {1.0, 1.0});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_FALSE(r->limit_reached);
    EXPECT_NEAR(r->solution[0], 1.5, 1e-14);
    EXPECT_NEAR(r->solution[1], 2.0, 1e-14);
    EXPECT_LT(r->value, 1e-12);
    ASSERT_TRUE(r->jacobian.has_value());
    // The Jacobian comes back as the objective gave it. Elimination in place would have turned
    // this entry into -1 - 0.5 * 1 = -1.5.
    EXPECT_EQ((*r->jacobian)[1][1], -1.0);
    EXPECT_EQ(lin.jacobians, 2);  // one step, then the Jacobian of the accepted converged point
    EXPECT_EQ(lin.residuals, 3);  // start, trial, start of the next step

    // Already converged: one residual, one Jacobian, unchanged.
    System done = lin;
    done.residuals = done.jacobians = 0;
    auto d = VectorNewton{}.solve(done, {1.5, 2.0});
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->solution, (std::vector<double>{1.5, 2.0}));
    EXPECT_EQ(done.residuals, 1);
    EXPECT_EQ(done.jacobians, 1);

    // Nonlinear discount-factor-like system: x0 * x1 = 0.6, x0 + x1 = 1.6 -> (0.6, 1.0) from (0.5, 0.9).
    System nl{[](const std::vector<double>& x) -> Result<std::vector<double>> {
                  return std::vector<double>{x[0] * x[1] - 0.6, x[0] + x[1] - 1.6};
              },
              [](const std::vector<double>& x) -> Result<Matrix> { return Matrix{{x[1], x[0]}, {1, 1}}; }};
    auto n = VectorNewton{}.solve(nl, {0.5, 0.9});
    ASSERT_TRUE(n.ok()) << n.error().to_string();
    EXPECT_NEAR(n->solution[0], 0.6, 1e-12);
    EXPECT_NEAR(n->solution[1], 1.0, 1e-12);

    // Step halving keeps the variables positive: x^2 = 4 from 0.5 would jump to 4.25 then converge;
    // from 10 the full step lands at 5.2; a residual x - 1 from 3 with a tiny slope would go negative.
    System damp{[](const std::vector<double>& x) -> Result<std::vector<double>> {
                    return std::vector<double>{x[0] - 1.0};
                },
                [](const std::vector<double>&) -> Result<Matrix> { return Matrix{{0.5}}; }};
    // At 3 the residual is 2 and the given slope 0.5, so the full step is -4 and lands at -1. Half
    // of it lands at 1, which is the root.
    auto h = VectorNewton{}.solve(damp, {3.0});
    ASSERT_TRUE(h.ok()) << h.error().to_string();
    EXPECT_NEAR(h->solution[0], 1.0, 1e-12);
}

TEST(VectorNewton, IterationLimitIsAFlag) {
    // A residual that improves by a constant factor each step never meets 1e-12 in 200 steps.
    System slow{[](const std::vector<double>& x) -> Result<std::vector<double>> {
                    return std::vector<double>{x[0] - 1.0};
                },
                [](const std::vector<double>&) -> Result<Matrix> { return Matrix{{100.0}}; }};
    // The slope is given as 100 instead of 1, so each step removes one hundredth of the residual.
    // After 200 steps about 0.99^200 = 0.13 remains.
    auto r = VectorNewton{}.solve(slow, {2.0});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->limit_reached);
    EXPECT_GT(r->value, 1e-12);
    EXPECT_TRUE(r->jacobian.has_value());
    // One Jacobian per step, and one more for the point that is returned with the flag set.
    EXPECT_EQ(slow.jacobians, 200 + 1);
}

TEST(VectorNewton, Failures) {
    // res and jac only turn a lambda into a std::function, which gives two and ident types that
    // several rows can copy.
    auto res = [](std::function<Result<std::vector<double>>(const std::vector<double>&)> f) { return f; };
    auto jac = [](std::function<Result<Matrix>(const std::vector<double>&)> j) { return j; };
    auto two = res([](const std::vector<double>& x) -> Result<std::vector<double>> {
        return std::vector<double>{x[0] - 1.0, x[1] - 2.0};
    });
    auto ident = jac([](const std::vector<double>&) -> Result<Matrix> { return Matrix{{1, 0}, {0, 1}}; });
    struct Row {
        const char* name;
        System sys;
        std::vector<double> x0;
        const char* error;
    };
    std::vector<Row> rows;
    rows.push_back({"residual size",
                    {res([](const std::vector<double>&) -> Result<std::vector<double>> {
                         return std::vector<double>{1.0};
                     }),
                     ident},
                    {1.0, 1.0},
                    "Solver error: Vector solver requires residual size == variable size"});
    // The start (3, 3) is not the root (1, 2), so this row and the next really have to solve for a
    // step.
    rows.push_back({"short Jacobian row",
                    {two, jac([](const std::vector<double>&) -> Result<Matrix> { return Matrix{{1, 0}, {0}}; })},
                    {3.0, 3.0},
                    "Solver error: Linear system dimensions are inconsistent"});
    // The second row is twice the first, so the determinant is 1 * 4 - 2 * 2 = 0.
    rows.push_back({"singular Jacobian",
                    {two, jac([](const std::vector<double>&) -> Result<Matrix> { return Matrix{{1, 2}, {2, 4}}; })},
                    {3.0, 3.0},
                    "Solver error: Singular Jacobian"});
    // The residual 2 over the slope 1e-9 asks for a step of -2e9. It would take 31 halvings to
    // bring that below 1 and keep x positive, and the solver is expected to give up sooner.
    rows.push_back({"step cannot stay positive",
                    {res([](const std::vector<double>& x) -> Result<std::vector<double>> {
                         return std::vector<double>{x[0] + 1.0};
                     }),
                     jac([](const std::vector<double>&) -> Result<Matrix> { return Matrix{{1e-9}}; })},
                    {1.0},
                    "Solver error: Vector Newton step failed to improve residual"});
    // A NaN residual never counts as converged, and a step into NaN is never an improvement.
    rows.push_back({"all-NaN residual",
                    {res([](const std::vector<double>&) -> Result<std::vector<double>> {
                         return std::vector<double>{kNaN, kNaN};
                     }),
                     ident},
                    {1.0, 1.0},
                    "Solver error: Vector Newton step failed to improve residual"});
    // From 3 the full step lands at 1, where the residual is NaN, and half of it lands at 2 with
    // residual 1, an improvement. From 2 the next step and its halvings fall below 2, into NaN, so
    // none can be accepted.
    rows.push_back({"NaN beyond a region",
                    {res([](const std::vector<double>& x) -> Result<std::vector<double>> {
                         if (x[0] < 2.0) return std::vector<double>{kNaN};
                         return std::vector<double>{x[0] - 1.0};
                     }),
                     jac([](const std::vector<double>&) -> Result<Matrix> { return Matrix{{1.0}}; })},
                    {3.0},
                    "Solver error: Vector Newton step failed to improve residual"});
    // An error from the objective keeps its own kind and text; the solver must not wrap it as a
    // solver error.
    rows.push_back({"objective error",
                    {res([](const std::vector<double>&) -> Result<std::vector<double>> {
                         return MVError::evaluation("no curve");
                     }),
                     ident},
                    {1.0, 1.0},
                    "Evaluation error: no curve"});
    rows.push_back({"Jacobian error",
                    {two, jac([](const std::vector<double>&) -> Result<Matrix> { return MVError::evaluation("no J"); })},
                    {3.0, 3.0},
                    "Evaluation error: no J"});
    // Rows are taken by non-const reference because the System methods update their counters.
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto out = VectorNewton{}.solve(r.sys, r.x0);
        // The streamed text is evaluated only when the assertion fails, that is, when out holds a
        // result, so reading it there is valid.
        ASSERT_FALSE(out.ok()) << "converged to " << out->solution[0] << " value " << out->value;
        EXPECT_EQ(out.error().to_string(), r.error);
    }
}

TEST(LinearAlgebra, LuSolveNeedsRowPivoting) {
    // A zero in the top-left corner needs a row exchange, not a failure.
    auto d = marivel::math::linalg::lu_solve(Matrix{{0, 1}, {2, 3}}, {1, 8});
    ASSERT_TRUE(d.ok());
    EXPECT_NEAR((*d)[0], 2.5, 1e-15);
    EXPECT_NEAR((*d)[1], 1.0, 1e-15);
}
