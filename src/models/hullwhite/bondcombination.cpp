#include "models/hullwhite/bondcombination.hpp"

#include <algorithm>
#include <limits>

#include "ad/scalar.hpp"
#include "math/probability/norm_cdf.hpp"

namespace marivel::models::hullwhite::bondcombination {

namespace {

using ad::dual::Dual;
using math::probability::norm_cdf::norm_cdf;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Beyond this many standard deviations from its mean a bond's weight is below 1e-19.
constexpr double kReach = 9.0;
// The grid that isolates the roots, in standard deviations; a pair of roots inside one cell is found through
// the extremum between them.
constexpr double kStep = 0.5;
constexpr int kMaxCells = 4096;

// g and g' at z, both divided by g's largest term so that no exponential leaves the range of a double.
struct Scaled {
    double g = -1.0;
    double dg = -1.0;
    int sign() const { return g > 0.0 ? 1 : -1; }
    int slope() const { return dg > 0.0 ? 1 : -1; }
};

Scaled scaled_at(std::span<const Term> terms, double z) {
    double top = -kInf;
    for (const auto& t : terms)
        if (t.sign != 0.0) top = std::max(top, t.log_k - t.v * z - 0.5 * t.v * t.v);
    if (!(top > -kInf)) return {};
    double g = 0.0, dg = 0.0;
    for (const auto& t : terms) {
        if (t.sign == 0.0) continue;
        const double e = t.sign * std::exp(t.log_k - t.v * z - 0.5 * t.v * t.v - top);
        g += e;
        dg -= t.v * e;
    }
    return {g, dg};
}

// The root of g in [lo, hi] (g changes sign there): Newton steps kept inside the bracket, else bisection. The
// value does not move with a root to first order, so 1e-12 of a deviation is ample.
double root_of_g(std::span<const Term> terms, double lo, double hi) {
    const int at_lo = scaled_at(terms, lo).sign();
    double x = 0.5 * lo + 0.5 * hi;
    for (int i = 0; i < 200 && hi - lo > 1e-12; ++i) {
        const Scaled s = scaled_at(terms, x);
        if (s.g == 0.0) return x;
        (s.sign() == at_lo ? lo : hi) = x;
        const double newton = x - s.g / s.dg;
        if (std::fabs(newton - x) <= 1e-13 && newton > lo && newton < hi) return newton;
        x = newton > lo && newton < hi && std::isfinite(newton) ? newton : 0.5 * lo + 0.5 * hi;
        if (!(x > lo && x < hi)) break;
    }
    return x;
}

// A point in [lo, hi] where g' changes sign, near enough to read the sign of g at g's extremum.
double root_of_slope(std::span<const Term> terms, double lo, double hi) {
    const int at_lo = scaled_at(terms, lo).slope();
    for (int i = 0; i < 200 && hi - lo > 1e-10; ++i) {
        const double mid = 0.5 * lo + 0.5 * hi;
        (scaled_at(terms, mid).slope() == at_lo ? lo : hi) = mid;
    }
    return 0.5 * lo + 0.5 * hi;
}

template <class T>
T weight(const Interval& interval, const T& v, const T& one) {
    const bool open_lo = interval.lo == -kInf;
    const bool open_hi = interval.hi == kInf;
    const double lo = interval.lo + ad::scalar::value(v);
    if (!open_lo && lo >= 0.0) {
        // Both ends above the mean: the upper tails keep the digits.
        const T upper_lo = norm_cdf(T(-(v + interval.lo)));
        if (open_hi) return upper_lo;
        return T(upper_lo - norm_cdf(T(-(v + interval.hi))));
    }
    const T below_hi = open_hi ? one : norm_cdf(T(v + interval.hi));
    if (open_lo) return below_hi;
    return T(below_hi - norm_cdf(T(v + interval.lo)));
}

}  // namespace

void positive_intervals(std::span<const Term> terms, std::vector<Interval>& out) {
    out.clear();
    double v_min = kInf, v_max = -kInf;
    for (const auto& t : terms)
        if (t.sign != 0.0) {
            v_min = std::min(v_min, t.v);
            v_max = std::max(v_max, t.v);
        }
    if (!(v_min <= v_max)) return;  // no bond: g is 0 everywhere
    const double z_lo = -v_max - kReach;
    const double z_hi = -v_min + kReach;
    const int cells = std::clamp(static_cast<int>(std::ceil((z_hi - z_lo) / kStep)), 8, kMaxCells);
    const double step = (z_hi - z_lo) / cells;
    Scaled left = scaled_at(terms, z_lo);
    bool positive = left.sign() > 0;
    double open = -kInf;
    auto cross = [&](double root) {
        if (positive) out.push_back({open, root});
        else open = root;
        positive = !positive;
    };
    double a = z_lo;
    for (int i = 1; i <= cells; ++i) {
        const double b = i == cells ? z_hi : z_lo + step * i;
        const Scaled right = scaled_at(terms, b);
        if (left.sign() != right.sign()) {
            cross(root_of_g(terms, a, b));
        } else if (left.slope() != right.slope()) {
            // An extremum inside the cell: g may cross zero twice there.
            const double e = root_of_slope(terms, a, b);
            if (scaled_at(terms, e).sign() != left.sign()) {
                cross(root_of_g(terms, a, e));
                cross(root_of_g(terms, e, b));
            }
        }
        left = right;
        a = b;
    }
    if (positive) out.push_back({open, kInf});
}

double interval_weight(const Interval& interval, double v) { return weight<double>(interval, v, 1.0); }

Dual interval_weight(const Interval& interval, const Dual& v) {
    return weight<Dual>(interval, v, Dual::constant(1.0));
}

}  // namespace marivel::models::hullwhite::bondcombination
