#pragma once
// Dense linear algebra on lists of rows.
#include <vector>

#include "utils/errors.hpp"

namespace marivel::math::linalg {

using Matrix = std::vector<std::vector<double>>;

// Lower-triangular factor L with L L^T = A, row by row; reads only the lower triangle of A. A pivot that
// is not positive gives a zero diagonal entry and zeros below it; never fails.
Matrix cholesky(const Matrix& a);

// Solves A d = r by LU decomposition with row pivoting. A must be n rows of n entries and r of length n
// ("Linear system dimensions are inconsistent"); an exactly zero pivot fails with "Singular Jacobian".
Result<std::vector<double>> lu_solve(const Matrix& a, const std::vector<double>& r);

}  // namespace marivel::math::linalg
