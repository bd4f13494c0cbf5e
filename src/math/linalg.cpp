#include "math/linalg.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>

#include "utils/format.hpp"
#include "utils/watchedwork.hpp"
#include "utils/workmeter.hpp"

namespace marivel::math::linalg {

namespace {

// Factorisations of this many rows and more take milliseconds (a thousand rows about a twentieth of a second,
// cubically more beyond): under a stop scope they run watched.
constexpr std::size_t kWatchedRows = 256;

// factorise(m) on A as a matrix of Eigen: here for a small system; for a large one under a stop scope, watched
// on a row-major copy of A that the work owns (made a row at a time, looking for a stop between rows).
template <class T, class F>
Result<T> factorised(const Matrix& a, F factorise) {
    const std::size_t n = a.size();
    if (n < kWatchedRows || !utils::cancellation::current_flag()) {
        Eigen::MatrixXd m(n, n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) m(i, j) = a[i][j];
        return factorise(m);
    }
    std::vector<double> rows;
    rows.reserve(n * n);
    utils::cancellation::WorkMeter meter;
    for (const auto& row : a) {
        rows.insert(rows.end(), row.begin(), row.end());
        if (meter.stop_after(n)) return utils::cancellation::cancelled();
    }
    return utils::cancellation::run_watched<T>(
        [n, rows = std::move(rows), factorise = std::move(factorise)]() -> Result<T> {
            Eigen::MatrixXd m(n, n);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j) m(i, j) = rows[i * n + j];
            return factorise(m);
        },
        format("an LU factorisation of {} rows", n));
}

}  // namespace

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
    return factorised<std::vector<double>>(a, [n, r](const Eigen::MatrixXd& m) -> Result<std::vector<double>> {
        Eigen::VectorXd b(n);
        for (std::size_t i = 0; i < n; ++i) b(i) = r[i];
        Eigen::PartialPivLU<Eigen::MatrixXd> lu(m);
        // The factorisation does not report a zero pivot; it would divide by it in the solve.
        for (std::size_t i = 0; i < n; ++i)
            if (lu.matrixLU()(i, i) == 0.0) return MVError::solver("Singular Jacobian");
        Eigen::VectorXd d = lu.solve(b);
        return std::vector<double>(d.data(), d.data() + n);
    });
}

}  // namespace marivel::math::linalg

namespace marivel::math::linalg {

Result<LuFactor> LuFactor::factor(const Matrix& a) {
    const std::size_t n = a.size();
    for (const auto& row : a)
        if (row.size() != n) return MVError::solver("Linear system dimensions are inconsistent");
    if (n == 0) {
        LuFactor f;
        f.n_ = n;
        return f;
    }
    return factorised<LuFactor>(a, [n](const Eigen::MatrixXd& m) -> Result<LuFactor> {
        LuFactor f;
        f.n_ = n;
        Eigen::PartialPivLU<Eigen::MatrixXd> lu(m);
        for (std::size_t i = 0; i < n; ++i)
            if (lu.matrixLU()(i, i) == 0.0) return MVError::solver("Singular Jacobian");
        f.lu_.resize(n * n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) f.lu_[i * n + j] = lu.matrixLU()(i, j);
        f.perm_.resize(n);
        const auto& idx = lu.permutationP().indices();
        for (std::size_t i = 0; i < n; ++i) f.perm_[static_cast<std::size_t>(idx(i))] = i;
        return f;
    });
}

bool LuFactor::solve_into(const std::vector<double>& b, std::vector<double>& x,
                          utils::cancellation::WorkMeter* meter) const {
    const std::size_t n = n_;
    x.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (meter && meter->stop_after(1 + i)) return false;
        double s = b[perm_[i]];
        for (std::size_t j = 0; j < i; ++j) s -= lu_[i * n + j] * x[j];
        x[i] = s;
    }
    for (std::size_t i = n; i-- > 0;) {
        if (meter && meter->stop_after(n - i)) return false;
        double s = x[i];
        for (std::size_t j = i + 1; j < n; ++j) s -= lu_[i * n + j] * x[j];
        x[i] = s / lu_[i * n + i];
    }
    return true;
}

std::vector<double> LuFactor::solve(const std::vector<double>& b) const {
    std::vector<double> x;
    solve_into(b, x, nullptr);
    return x;
}

Result<Matrix> LuFactor::solve_columns(const Matrix& b) const {
    const std::size_t w = b.empty() ? 0 : b[0].size();
    Matrix out(n_, std::vector<double>(w, 0.0));
    std::vector<double> col(n_), x;
    // A column of a large system takes milliseconds: the substitutions look for a stop between rows.
    utils::cancellation::WorkMeter meter;
    for (std::size_t c = 0; c < w; ++c) {
        for (std::size_t i = 0; i < n_; ++i) col[i] = b[i][c];
        if (!solve_into(col, x, &meter)) return utils::cancellation::cancelled();
        for (std::size_t i = 0; i < n_; ++i) out[i][c] = x[i];
    }
    return out;
}

}  // namespace marivel::math::linalg
