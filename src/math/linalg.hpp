#pragma once
// Dense linear algebra on lists of rows.
#include <cstddef>
#include <vector>

#include "utils/errors.hpp"
#include "utils/workmeter.hpp"

namespace marivel::math::linalg {

using Matrix = std::vector<std::vector<double>>;

// Lower-triangular factor L with L L^T = A, row by row; reads only the lower triangle of A. A pivot that
// is not positive gives a zero diagonal entry and zeros below it; never fails.
Matrix cholesky(const Matrix& a);

// Solves A d = r by LU decomposition with row pivoting. A must be n rows of n entries and r of length n
// ("Linear system dimensions are inconsistent"); an exactly zero pivot fails with "Singular Jacobian".
// A large system solved under a stop scope (utils/cancellation.hpp) is factorised on a thread of its own
// while this one looks for a stop, and gives cancelled() when one comes; the factorisation is the same.
Result<std::vector<double>> lu_solve(const Matrix& a, const std::vector<double>& r);

// One LU decomposition with row pivoting, solved against many right-hand sides. `factor` refuses what
// lu_solve refuses, with the same texts, so a factor that exists never meets a zero pivot; it is stopped
// as lu_solve is.
class LuFactor {
public:
    static Result<LuFactor> factor(const Matrix& a);
    std::size_t size() const { return n_; }
    // x with A x = b; b must have size() entries.
    std::vector<double> solve(const std::vector<double>& b) const;
    // X with A X = B, B given as n rows of any common width (columns are right-hand sides); cancelled()
    // when the run is stopped meanwhile.
    Result<Matrix> solve_columns(const Matrix& b) const;

private:
    // x with A x = b, looking for a stop between rows when given a meter (false on one).
    bool solve_into(const std::vector<double>& b, std::vector<double>& x,
                    utils::cancellation::WorkMeter* meter) const;

    std::size_t n_ = 0;
    std::vector<double> lu_;          // row-major n x n, unit lower and upper factors
    std::vector<std::size_t> perm_;   // row i of P A is row perm_[i] of A
};

}  // namespace marivel::math::linalg
