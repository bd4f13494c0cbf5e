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
// The grid the search starts from, in standard deviations; cells where a root may hide are halved.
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

// The combination's positive and negative parts at z, with their first and second slopes, all divided by
// exp(top); g itself is summed in term order as scaled_at does.
struct Parts {
    double top = -kInf;
    double g = -1.0;
    double p = 0.0, n = 0.0;    // sums of the positive and of the negative terms' magnitudes
    double dp = 0.0, dn = 0.0;  // minus their slopes: sums of v times each magnitude
    double cp = 0.0, cn = 0.0;  // their curvatures, sums of v^2 times each magnitude, once `curved`
    bool curved = false;
    int sign() const { return g > 0.0 ? 1 : -1; }
    int slope() const { return dn - dp > 0.0 ? 1 : -1; }
};

Parts parts_at(std::span<const Term> terms, double z) {
    Parts out;
    for (const auto& t : terms)
        if (t.sign != 0.0) out.top = std::max(out.top, t.log_k - t.v * z - 0.5 * t.v * t.v);
    if (!(out.top > -kInf)) return out;
    // Sums in locals: the output may alias the terms as far as the compiler knows.
    const double top = out.top;
    double g = 0.0, p = 0.0, n = 0.0, dp = 0.0, dn = 0.0;
    for (const auto& t : terms) {
        if (t.sign == 0.0) continue;
        const double m = std::exp(t.log_k - t.v * z - 0.5 * t.v * t.v - top);
        g += t.sign * m;
        if (t.sign > 0.0) {
            p += m;
            dp += t.v * m;
        } else {
            n += m;
            dn += t.v * m;
        }
    }
    out.g = g;
    out.p = p;
    out.n = n;
    out.dp = dp;
    out.dn = dn;
    return out;
}

// The parts' curvatures at z in the units of `at`, read only for cells whose sign the bounds cannot settle.
void add_curvatures(std::span<const Term> terms, double z, Parts& at) {
    const double top = at.top;
    double cp = 0.0, cn = 0.0;
    for (const auto& t : terms) {
        if (t.sign == 0.0) continue;
        const double m = t.v * t.v * std::exp(t.log_k - t.v * z - 0.5 * t.v * t.v - top);
        (t.sign > 0.0 ? cp : cn) += m;
    }
    at.cp = cp;
    at.cn = cn;
    at.curved = true;
}

// Each part is a sum of decreasing convex exponentials: over a cell it lies above its tangents at the two ends
// and below the chord between them. From the end values F and minus the end slopes D, on s in [0, w]:
struct Convex {
    double fa, fb, da, db, w;
    double chord(double s) const { return fa + (fb - fa) * (s / w); }
    double below(double s) const { return std::max(fa - da * s, fb + db * (w - s)); }
    // Where the two tangents meet (inside the cell by convexity), else the cell's start.
    double kink() const {
        const double s = da > db ? (fa - fb - db * w) / (da - db) : 0.0;
        return std::clamp(s, 0.0, w);
    }
};

// Whether x - y keeps one sign over the cell, x and y such parts: the lower bound x's tangents less y's chord is
// convex and piecewise linear, so its least value is at an end or at x's kink; the upper bound likewise.
// `margin` absorbs the rounding of the sums.
int one_sign(const Convex& x, const Convex& y, double margin) {
    double low = kInf;
    for (double s : {0.0, x.w, x.kink()}) low = std::min(low, x.below(s) - y.chord(s));
    if (low > margin) return 1;
    double high = -kInf;
    for (double s : {0.0, y.w, y.kink()}) high = std::max(high, x.chord(s) - y.below(s));
    if (high < -margin) return -1;
    return 0;
}

// A cell is settled when g keeps its sign over it (no root) or g' does (at most one, where the ends' signs
// differ); otherwise it is halved. Cells narrower than this many deviations are read from their ends' signs:
// a pair of roots closer than that moves the value by far less than its last digits.
constexpr double kNarrowest = 1e-10;
constexpr int kDeepest = 48;

// The roots found are kept, in order, in the `lo` of the output's entries until the intervals are formed.
struct Search {
    std::span<const Term> terms;
    std::vector<Interval>& roots;
    int budget = 0;  // halvings left: a safeguard against a combination that cancels to rounding everywhere
    bool halved = false;

    void cross(double root) { roots.push_back({root, 0.0}); }

    void cell(double a, Parts& left, double b, Parts& right, int depth) {
        const double w = b - a;
        const double scale = std::exp(right.top - left.top);  // the right end in the left end's units
        const Convex p{left.p, right.p * scale, left.dp, right.dp * scale, w};
        const Convex n{left.n, right.n * scale, left.dn, right.dn * scale, w};
        const double margin = 1e-13 * (left.p + left.n);
        if (left.sign() == right.sign()) {
            if (one_sign(p, n, margin) != 0) return;
            // g e^(c z) has g's signs; with c the terms' mean v at the cell's start the leading terms barely
            // move over the cell, so the same bounds on its parts are far tighter where large v dominate.
            const double c = (left.dp + left.dn) / (left.p + left.n);
            const double f = std::exp(c * w + right.top - left.top);
            const Convex ph{left.p, right.p * f, left.dp - c * left.p, (right.dp - c * right.p) * f, w};
            const Convex nh{left.n, right.n * f, left.dn - c * left.n, (right.dn - c * right.n) * f, w};
            if (std::isfinite(f) && one_sign(ph, nh, margin) != 0) return;
        }
        // g' = dn - dp, both parts decreasing: first from their ends alone, then with their curvatures (minus
        // their slopes).
        const double slope_margin = 1e-13 * (left.dp + left.dn);
        bool monotone = right.dn * scale - left.dp > slope_margin || left.dn - right.dp * scale < -slope_margin;
        if (!monotone) {
            if (!left.curved) add_curvatures(terms, a, left);
            if (!right.curved) add_curvatures(terms, b, right);
            const Convex dn{left.dn, right.dn * scale, left.cn, right.cn * scale, w};
            const Convex dp{left.dp, right.dp * scale, left.cp, right.cp * scale, w};
            monotone = one_sign(dn, dp, slope_margin) != 0;
        }
        if (monotone || depth >= kDeepest || w <= kNarrowest * std::max(1.0, std::fabs(a)) || budget <= 0) {
            if (left.sign() != right.sign()) cross(root_of_g(terms, a, b));
            return;
        }
        --budget;
        halved = true;
        const double m = 0.5 * a + 0.5 * b;
        Parts mid = parts_at(terms, m);
        cell(a, left, m, mid, depth + 1);
        cell(m, mid, b, right, depth + 1);
    }
};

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
    Parts left = parts_at(terms, z_lo);
    const bool positive_first = left.sign() > 0;
    Search search{terms, out, 64 * cells + 4096};
    double a = z_lo;
    for (int i = 1; i <= cells; ++i) {
        const double b = i == cells ? z_hi : z_lo + step * i;
        Parts right = parts_at(terms, b);
        const std::size_t before = out.size();
        search.halved = false;
        search.cell(a, left, b, right, 0);
        if (search.halved) {
            // A halved cell holding one root, or two about one extremum, takes them from the whole cell's
            // bracket, so that the roots do not depend on where the halving cut.
            const std::size_t found = out.size() - before;
            if (found == 1 && left.sign() != right.sign()) {
                out[before].lo = root_of_g(terms, a, b);
            } else if (found == 2 && left.sign() == right.sign() && left.slope() != right.slope()) {
                const double e = root_of_slope(terms, a, b);
                if (out[before].lo < e && e < out[before + 1].lo && scaled_at(terms, e).sign() != left.sign()) {
                    out[before].lo = root_of_g(terms, a, e);
                    out[before + 1].lo = root_of_g(terms, e, b);
                }
            }
        }
        left = right;
        a = b;
    }
    // Alternating signs between the roots: each interval reads roots at or after its own entry.
    const std::size_t count = out.size();
    std::size_t written = 0;
    std::size_t next = 0;
    if (positive_first) {
        if (count == 0) {
            out.push_back({-kInf, kInf});
            return;
        }
        out[written++] = {-kInf, out[0].lo};
        next = 1;
    }
    for (; next < count; next += 2) {
        const double lo = out[next].lo;
        out[written++] = {lo, next + 1 < count ? out[next + 1].lo : kInf};
    }
    out.resize(written);
}

double interval_weight(const Interval& interval, double v) { return weight<double>(interval, v, 1.0); }

Dual interval_weight(const Interval& interval, const Dual& v) {
    return weight<Dual>(interval, v, Dual::constant(1.0));
}

}  // namespace marivel::models::hullwhite::bondcombination
