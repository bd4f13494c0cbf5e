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
// Beyond this many standard deviations from its mean a bond's weight is below 1e-23.
constexpr double kReach = 10.0;
// The grid that isolates the roots, in standard deviations; a pair of roots inside one cell is found through
// the extremum between them.
constexpr double kStep = 0.25;
constexpr int kMaxCells = 4096;

// The signs of g and g' at z (+1 above zero, -1 otherwise), each sum scaled by its largest term so that no
// exponential leaves the range of a double.
struct Signs {
    int g = -1;
    int dg = -1;
};

Signs signs_at(std::span<const Term> terms, double z) {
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
    return {g > 0.0 ? 1 : -1, dg > 0.0 ? 1 : -1};
}

// The point in [lo, hi] where the chosen sign changes, to the last bit a bisection reaches.
template <class Pick>
double bisect(std::span<const Term> terms, double lo, double hi, Pick pick) {
    const int at_lo = pick(signs_at(terms, lo));
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * lo + 0.5 * hi;
        if (!(mid > lo && mid < hi)) break;
        if (pick(signs_at(terms, mid)) == at_lo) lo = mid;
        else hi = mid;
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
    auto g_sign = [](const Signs& s) { return s.g; };
    auto dg_sign = [](const Signs& s) { return s.dg; };

    Signs left = signs_at(terms, z_lo);
    const int first = left.g;
    bool positive = first > 0;
    double open = -kInf;
    auto cross = [&](double root) {
        if (positive) out.push_back({open, root});
        else open = root;
        positive = !positive;
    };
    double a = z_lo;
    for (int i = 1; i <= cells; ++i) {
        const double b = i == cells ? z_hi : z_lo + step * i;
        const Signs right = signs_at(terms, b);
        if (left.g != right.g) {
            cross(bisect(terms, a, b, g_sign));
        } else if (left.dg != right.dg) {
            // An extremum inside the cell: g may cross zero twice there.
            const double e = bisect(terms, a, b, dg_sign);
            if (signs_at(terms, e).g != left.g) {
                cross(bisect(terms, a, e, g_sign));
                cross(bisect(terms, e, b, g_sign));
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
