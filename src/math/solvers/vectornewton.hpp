#pragma once
// Newton's method for a square nonlinear system, with step halving; variables stay positive and finite.
#include <cmath>
#include <limits>
#include <vector>

#include "math/linalg.hpp"
#include "math/solvers/solvertraits.hpp"
#include "utils/cancellation.hpp"

namespace marivel::math::solvers::vectornewton {

using solvertraits::Matrix;
using solvertraits::OptimizerSolution;

// Largest absolute component. A NaN component makes the norm infinite: a residual that cannot be
// evaluated is never small.
inline double residual_norm(const std::vector<double>& r) {
    double m = 0.0;
    for (double v : r) {
        if (std::isnan(v)) return std::numeric_limits<double>::infinity();
        m = std::fmax(m, std::fabs(v));
    }
    return m;
}

struct VectorNewton {
    static constexpr double kTolerance = 1e-12;
    static constexpr int kMaxSteps = 200;
    static constexpr int kMaxTrials = 12;

    // Objective and Jacobian errors are returned unchanged, at once; a stopped run gives cancelled() between
    // steps (the objective looks for a stop inside its own work).
    template <class F>
        requires solvertraits::ContFunc<F, std::vector<double>, std::vector<double>> && solvertraits::JacobianFunc<F>
    Result<OptimizerSolution<std::vector<double>>> solve(F& f, std::vector<double> x0) const {
        const std::size_t n = x0.size();
        std::vector<double> x = std::move(x0);
        std::optional<Matrix> held;
        int k = 0;
        for (;;) {
            MV_CHECK(utils::cancellation::checkpoint());
            MV_TRY(std::vector<double> r, f.call(x));
            if (r.size() != n) return MVError::solver("Vector solver requires residual size == variable size");
            const double m = residual_norm(r);
            if (m < kTolerance) {
                if (!held) {
                    MV_TRY(Matrix j, f.jacobian(x));
                    held = std::move(j);
                }
                return OptimizerSolution<std::vector<double>>{std::move(held), std::move(x), m, false};
            }
            MV_TRY(Matrix jac, f.jacobian(x));
            if (jac.size() != n) return MVError::solver("Linear system dimensions are inconsistent");
            for (const auto& row : jac)
                if (row.size() != n) return MVError::solver("Linear system dimensions are inconsistent");
            ++k;
            MV_TRY(std::vector<double> d, linalg::lu_solve(jac, r));

            double lambda = 1.0;
            bool accepted = false;
            std::vector<double> trial(n);
            double m_trial = 0.0;
            for (int t = 0; t < kMaxTrials; ++t, lambda *= 0.5) {
                bool admissible = true;
                for (std::size_t i = 0; i < n; ++i) {
                    trial[i] = x[i] - lambda * d[i];
                    if (!std::isfinite(trial[i]) || trial[i] <= 0.0) admissible = false;
                }
                if (!admissible) continue;
                MV_TRY(std::vector<double> rt, f.call(trial));
                m_trial = residual_norm(rt);
                // An infinite residual never counts as an improvement, even on an infinite one.
                if (m_trial <= m && std::isfinite(m_trial)) {
                    accepted = true;
                    break;
                }
            }
            if (!accepted) return MVError::solver("Vector Newton step failed to improve residual");
            if (m_trial < kTolerance) {
                MV_TRY(Matrix j, f.jacobian(trial));
                held = std::move(j);
            } else {
                held.reset();
            }
            x = trial;
            if (k >= kMaxSteps) {
                MV_TRY(std::vector<double> rf, f.call(x));
                MV_TRY(Matrix jf, f.jacobian(x));
                return OptimizerSolution<std::vector<double>>{std::move(jf), std::move(x), residual_norm(rf), true};
            }
        }
    }
};

}  // namespace marivel::math::solvers::vectornewton
