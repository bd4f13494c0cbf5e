#include "math/linalg.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>

namespace marivel::math::linalg {

Matrix cholesky(const Matrix& a) {
    const std::size_t n = a.size();
    Matrix l(n, std::vector<double>(n, 0.0));
    // A row shorter than its index reads its missing entries as zero.
    auto at = [&](std::size_t i, std::size_t j) { return j < a[i].size() ? a[i][j] : 0.0; };
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j <= i; ++j) {
            double s = -0.0;
            for (std::size_t k = 0; k < j; ++k) s += l[i][k] * l[j][k];
            if (j == i) {
                // A negative or NaN pivot gives 0 (std::max would pass a NaN through).
                const double d = at(i, i) - s;
                l[i][i] = d > 0.0 ? std::sqrt(d) : 0.0;
            } else if (std::fabs(l[j][j]) > 1e-14) {
                l[i][j] = (at(i, j) - s) / l[j][j];
            }
        }
    }
    return l;
}

Result<std::vector<double>> lu_solve(const Matrix& a, const std::vector<double>& r) {
    const std::size_t n = r.size();
    if (a.size() != n) return MVError::solver("Linear system dimensions are inconsistent");
    for (const auto& row : a)
        if (row.size() != n) return MVError::solver("Linear system dimensions are inconsistent");
    if (n == 0) return std::vector<double>{};
    Eigen::MatrixXd m(n, n);
    Eigen::VectorXd b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b(i) = r[i];
        for (std::size_t j = 0; j < n; ++j) m(i, j) = a[i][j];
    }
    Eigen::PartialPivLU<Eigen::MatrixXd> lu(m);
    // The factorisation does not report a zero pivot; it would divide by it in the solve.
    for (std::size_t i = 0; i < n; ++i)
        if (lu.matrixLU()(i, i) == 0.0) return MVError::solver("Singular Jacobian");
    Eigen::VectorXd d = lu.solve(b);
    return std::vector<double>(d.data(), d.data() + n);
}

}  // namespace marivel::math::linalg
