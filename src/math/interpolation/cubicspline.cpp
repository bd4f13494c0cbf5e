/*
 * Evaluates the natural cubic spline at one query point. interpolate checks the input, solves a
 * tridiagonal system for the second derivatives at all abscissae, finds the segment of the query
 * and adds a cubic correction to the straight line across it. Two points skip the system and give
 * that line alone. The work is written once for double and Dual, so on Dual the system itself is
 * solved in Dual arithmetic.
 */
#include "math/interpolation/cubicspline.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "ad/scalar.hpp"
#include "math/interpolation/segment.hpp"

namespace marivel::math::interpolation::cubicspline {

namespace {

using ad::dual::Dual;
namespace scalar = ad::scalar;

// a * b + c: one rounding on doubles; one recorded expression on Dual.
template <class T>
T fmadd(const T& a, const T& b, const T& c) {
    if constexpr (std::is_same_v<T, double>) {
        return std::fma(a, b, c);
    } else {
        T r = a * b + c;
        return r;
    }
}

// Row r belongs to the inner abscissa i = r + 1 and states h[i-1] M[i-1] + 2 (h[i-1] + h[i]) M[i]
// + h[i] M[i+1] = 6 (right slope - left slope). For xs 0, 1, 2 and ys 0, 1, 0 the single row is 4
// M = 6 (-1 - 1), so M = -3.
template <class T>
std::vector<T> moments(std::span<const T> xs, std::span<const T> ys) {
    const std::size_t n = xs.size();
    const T zero = scalar::make<T>(0.0);
    const T two = scalar::make<T>(2.0);
    const T six = scalar::make<T>(6.0);
    std::vector<T> h(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        h[i] = xs[i + 1];
        h[i] -= xs[i];
    }
    // Only the inner points are unknown. At least one must exist, as row 0 is read unconditionally
    // below.
    const std::size_t m = n - 2;
    std::vector<T> diag(m), rhs(m), upper(m), lower(m);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const std::size_t r = i - 1;
        diag[r] = h[i - 1];
        diag[r] += h[i];
        diag[r] *= two;
        T right = ys[i + 1];
        right -= ys[i];
        right /= h[i];
        T left = ys[i];
        left -= ys[i - 1];
        left /= h[i - 1];
        rhs[r] = right;
        rhs[r] -= left;
        rhs[r] *= six;
        upper[r] = h[i];
        lower[r] = h[i - 1];
    }
    // Thomas algorithm; the system is diagonally dominant for increasing abscissae, so no pivoting.
    std::vector<T> cp(m, zero), dp(m, zero);
    cp[0] = upper[0];
    cp[0] /= diag[0];
    dp[0] = rhs[0];
    dp[0] /= diag[0];
    // Forward sweep: each row eliminates its lower entry with the row before it, so the rows must
    // run in ascending order.
    for (std::size_t r = 1; r < m; ++r) {
        T neg_lower = zero;
        neg_lower -= lower[r];
        T piv = fmadd(neg_lower, cp[r - 1], diag[r]);
        cp[r] = upper[r];
        cp[r] /= piv;
        dp[r] = fmadd(neg_lower, dp[r - 1], rhs[r]);
        dp[r] /= piv;
    }
    // The first and last entries stay zero, which is the natural end condition; the unknowns fill
    // the places between them.
    std::vector<T> mom(n, zero);
    mom[n - 2] = dp[m - 1];
    // Back substitution from the right. Unknown i sits in row i - 1, and the loop does not run
    // when n = 3.
    for (std::size_t i = n - 3; i >= 1; --i) {
        T neg_c = zero;
        neg_c -= cp[i - 1];
        mom[i] = fmadd(neg_c, mom[i + 1], dp[i - 1]);
    }
    return mom;
}

}  // namespace

std::vector<double> compute_moments_f64(std::span<const double> xs, std::span<const double> ys) {
    return moments<double>(xs, ys);
}
std::vector<Dual> compute_moments_dual(std::span<const Dual> xs, std::span<const Dual> ys) {
    return moments<Dual>(xs, ys);
}

template <class T>
Result<T> CubicSplineInterpolator::interpolate(const T& x, std::span<const T> xs, std::span<const T> ys,
                                               bool extrapolate) {
    const std::size_t n = xs.size();
    if (n <= 1) return MVError::interpolation("Cubic spline requires at least 2 data points.");
    if (ys.size() != n) return MVError::interpolation(segment::kLengths);
    if (!extrapolate && (x > xs[n - 1] || x < xs[0])) return MVError::interpolation(segment::kOutside);
    // Two points leave no inner unknown, so moments must not be called for them.
    if (n == 2) {
        T slope = (ys[1] - ys[0]) / (xs[1] - xs[0]);
        T dx = x - xs[0];
        return fmadd(slope, dx, ys[0]);
    }
    std::vector<T> mom;
    if constexpr (std::is_same_v<T, double>) {
        mom = compute_moments_f64(xs, ys);
    } else {
        mom = compute_moments_dual(xs, ys);
    }
    // Last abscissa not greater than x (0 below the data), capped to the last segment.
    const double q = scalar::value(x);
    // The search compares plain values, so the choice of segment carries no derivative.
    auto it = std::upper_bound(xs.begin(), xs.end(), q,
                               [](double v, const T& e) { return v < scalar::value(e); });
    std::size_t k = it == xs.begin() ? 0 : static_cast<std::size_t>(it - xs.begin()) - 1;
    // hi is the left end of the segment. For xs 0, 1, 2 a query at 2 finds k = 2 and is capped to
    // 1, which keeps hi + 1 in range.
    const std::size_t hi = std::min(k, n - 2);

    T h = xs[hi + 1];
    h -= xs[hi];
    T a = xs[hi + 1];
    a -= x;
    a /= h;
    T b = x;
    b -= xs[hi];
    b /= h;
    T by = b * ys[hi + 1];
    T lin = fmadd(a, ys[hi], by);
    // a and b are the weights of the left and right ends and sum to one. Both a^3 - a and b^3 - b
    // vanish at either end, so the curve passes through the data. Continuing the example of
    // moments, x = 0.5 gives 0.5 from the line and 1 * 1.125 / 6 = 0.1875 from the curvature, in
    // total 0.6875.
    T a3 = fmadd(T(a * a), a, T(-a));
    T b3 = fmadd(T(b * b), b, T(-b));
    T bm = b3 * mom[hi + 1];
    T curv = fmadd(a3, mom[hi], bm);
    const T six = scalar::make<T>(6.0);
    T corr = h;
    corr *= h;
    corr *= curv;
    corr /= six;
    T y = lin;
    y += corr;
    return y;
}

template Result<double> CubicSplineInterpolator::interpolate<double>(const double&, std::span<const double>,
                                                                     std::span<const double>, bool);
template Result<Dual> CubicSplineInterpolator::interpolate<Dual>(const Dual&, std::span<const Dual>,
                                                                 std::span<const Dual>, bool);

}  // namespace marivel::math::interpolation::cubicspline
