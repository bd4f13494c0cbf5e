/*
 * Interpolates ordinates over a fixed set of pillar times, linearly, log-linearly or by cubic
 * spline, on plain numbers or with derivatives. The times are kept from construction, while the
 * ordinates are passed in on each call. A spline of three or more pillars also keeps moments
 * computed from the ordinates, so refresh must run after each change of them and before the next
 * lookup. Differentiable spline lookups need, besides, the weights that the constructor builds
 * when asked. Both at and value_at go through lookup, whose plain and differentiable branches must
 * keep the same order of arithmetic to agree bit for bit.
 */
#include "rates/yieldtermstructure/pillarinterpolation.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "ad/scalar.hpp"
#include "ad/tape.hpp"
#include "math/interpolation/cubicspline.hpp"
#include "math/interpolation/segment.hpp"

namespace marivel::rates::yieldtermstructure::pillarinterpolation {

namespace {

using ad::dual::Dual;
using ad::forward::Fwd2;
namespace seg = math::interpolation::segment;

constexpr const char* kSplineTooShort = "Cubic spline requires at least 2 data points.";

// Needs xs ascending. A pillar equal to x is not counted: for xs 0, 1, 2, x = 1 gives 1 and x =
// 1.5 gives 2.
std::size_t count_below(double x, const std::vector<double>& xs) {
    return static_cast<std::size_t>(std::lower_bound(xs.begin(), xs.end(), x) - xs.begin());
}

double value_of(double y) { return y; }
double value_of(const Dual& y) { return y.value(); }

template <bool Plain, class T>
std::conditional_t<Plain, double, T> ordinate(const T& y) {
    if constexpr (Plain)
        return value_of(y);
    else
        return y;
}

// sum_j c_j y_j as one node whose value is the given (plainly computed) value; c_j = coef(j).
template <class Coef>
Dual linear_node(double value, std::span<const Dual> ys, Coef coef) {
    // The sum is taken over the forward parts to collect their derivatives; its value part is
    // overwritten next, so rounding in the sum cannot move the result off the plain one.
    Fwd2 f{};
    for (std::size_t j = 0; j < ys.size(); ++j) f += coef(j) * ys[j].fwd();
    f.value.value = value;
    ad::tape::Tape& t = ad::tape::thread_tape();
    // With no recording the result still carries its forward derivatives, but no tape node.
    if (!t.recording()) return Dual(f, {});
    ad::tape::NodeBuilder b = t.begin_node();
    for (std::size_t j = 0; j < ys.size(); ++j) {
        // An ordinate without a node has nothing to propagate back to, and a zero coefficient
        // would only add an idle edge.
        if (!ys[j].has_node()) continue;
        const double c = coef(j);
        if (c != 0.0) b.add(ys[j].node(), ad::forward::lift<Fwd2>(c));
    }
    return Dual(f, t.commit_node());
}

}  // namespace

PillarInterpolation::PillarInterpolation(std::vector<double> times, Interpolator interpolator, bool extrapolate,
                                         bool differentiable)
    : times_(std::move(times)), interpolator_(interpolator), extrapolate_(extrapolate) {
    // Read from times_, because the parameter has already been moved from.
    const std::size_t n = times_.size();
    // The weights depend on the times alone, so they outlast any change of ordinates. Two pillars
    // need none, as their spline is a straight line.
    if (differentiable && interpolator_ == Interpolator::CubicSpline && n >= 3) {
        // The moments are linear in the ordinates: column j is the moments of the j-th unit vector.
        std::vector<double> w(n * n, 0.0), unit(n, 0.0);
        for (std::size_t j = 0; j < n; ++j) {
            unit[j] = 1.0;
            const std::vector<double> m = math::interpolation::cubicspline::compute_moments_f64(times_, unit);
            // Row i, column j is the change of moment i per unit of ordinate j; with n = 4,
            // ordinate 2 acts on moment 1 through w[6].
            for (std::size_t i = 0; i < n; ++i) w[i * n + j] = m[i];
            unit[j] = 0.0;
        }
        weights_ = std::make_shared<const std::vector<double>>(std::move(w));
    }
}

template <class T>
void PillarInterpolation::refresh(std::span<const T> ys) {
    // Cleared before the checks, so a refused refresh leaves no moments of earlier ordinates
    // behind.
    moments_.clear();
    const std::size_t n = times_.size();
    if (interpolator_ != Interpolator::CubicSpline || n < 3 || ys.size() != n) return;
    std::vector<double> values(n);
    // Moments are solved on values only; derivatives reach the result through the weights, and the
    // solve puts nothing on the tape.
    for (std::size_t i = 0; i < n; ++i) values[i] = value_of(ys[i]);
    moments_ = math::interpolation::cubicspline::compute_moments_f64(times_, values);
}

// Plain: the value alone, on plain numbers (the ordinates read through their values); otherwise the
// differentiable lookup. The value parts of a Dual lookup take the plain steps, so both carry the same bits.
template <class T, bool Plain>
Result<std::conditional_t<Plain, double, T>> PillarInterpolation::lookup(double x, std::span<const T> ys) const {
    const std::vector<double>& xs = times_;
    const std::size_t n = xs.size();
    switch (interpolator_) {
        case Interpolator::Linear: {
            if (n == 0) return MVError::interpolation(seg::kNoData);
            const std::size_t j = count_below(x, xs);
            if (!extrapolate_ && (x < xs[0] || x > xs[n - 1])) return MVError::interpolation(seg::kOutside);
            if (ys.size() < n) return MVError::interpolation(seg::kLengths);
            // With extrapolation on, a single pillar holds its ordinate flat at every x.
            if (n == 1) return ordinate<Plain>(ys[0]);
            // Pillars a and b give the slope and p anchors the line. Ordinates 0.98 and 0.96 at
            // times 1 and 2 give 0.97 at x = 1.5 from either anchor, apart from rounding.
            const auto [a, b, p] = seg::choose(j, n);
            if constexpr (Plain) {
                const double y =
                    value_of(ys[p]) + ((x - xs[p]) * (value_of(ys[b]) - value_of(ys[a]))) / (xs[b] - xs[a]);
                return y;
            } else {
                T y = ys[p] + ((x - xs[p]) * (ys[b] - ys[a])) / (xs[b] - xs[a]);
                return y;
            }
        }
        case Interpolator::LogLinear: {
            if (n == 0) return MVError::interpolation(seg::kNoData);
            const std::size_t j = count_below(x, xs);
            // Written as a negation so that a NaN x is refused as well.
            if (!extrapolate_ && !(x >= xs[0] && x <= xs[n - 1])) return MVError::interpolation(seg::kOutside);
            if (ys.size() < n) return MVError::interpolation(seg::kLengths);
            if (n == 1) return ordinate<Plain>(ys[0]);
            const auto [a, b, p] = seg::choose(j, n);
            if constexpr (Plain) {
                // At a segment's ends the power is exact (a correctly rounded power returns its base at
                // exponent one, and one at exponent zero), so the library call is spared there.
                const double r = value_of(ys[b]) / value_of(ys[a]);
                // The share of the segment covered from p. With 0.98 and 0.96 at times 1 and 2 and
                // p the first, x = 1.5 gives e = 0.5 and a result of about 0.96995, the geometric
                // mean.
                const double e = (x - xs[p]) / (xs[b] - xs[a]);
                const double pw = e == 1.0 ? r : e == 0.0 ? 1.0 : std::pow(r, e);
                return value_of(ys[p]) * pw;
            } else {
                // At exponent one the power's value and partial are its base's times an exact one.
                const double e = (x - xs[p]) / (xs[b] - xs[a]);
                if (e == 1.0) {
                    T y = ys[p] * (ys[b] / ys[a]);
                    return y;
                }
                T y = ys[p] * ad::scalar::pow(ys[b] / ys[a], e);
                return y;
            }
        }
        case Interpolator::CubicSpline: break;
    }
    if (n <= 1) return MVError::interpolation(kSplineTooShort);
    // The lengths must match exactly here, as the moments and weights are sized to the pillars;
    // the other two methods accept extra ordinates.
    if (ys.size() != n) return MVError::interpolation(seg::kLengths);
    if (!extrapolate_ && (x > xs[n - 1] || x < xs[0])) return MVError::interpolation(seg::kOutside);
    // Handled before the moments are indexed, since refresh keeps none for two pillars.
    if (n == 2) {
        const double y0 = value_of(ys[0]), y1 = value_of(ys[1]);
        const double h = xs[1] - xs[0];
        const double dx = x - xs[0];
        const double v = std::fma((y1 - y0) / h, dx, y0);
        if constexpr (Plain) {
            return v;
        } else {
            // Share of the second ordinate: a quarter of the way along, the coefficients are 0.75
            // and 0.25.
            const double w = dx / h;
            return linear_node(v, ys, [w](std::size_t j) { return j == 0 ? 1.0 - w : w; });
        }
    }
    // Last abscissa not above x (the first below the data), capped to the last segment.
    auto it = std::upper_bound(xs.begin(), xs.end(), x);
    const std::size_t k = it == xs.begin() ? 0 : static_cast<std::size_t>(it - xs.begin()) - 1;
    // At the last of four pillars k is 3 and hi becomes 2, so hi + 1 stays in range; beyond either
    // end the outermost cubic is continued.
    const std::size_t hi = std::min(k, n - 2);
    const double h = xs[hi + 1] - xs[hi];
    const double a = (xs[hi + 1] - x) / h;
    const double b = (x - xs[hi]) / h;
    // a cubed less a is zero at a = 0 and a = 1, so the curvature term vanishes at the pillars and
    // the curve passes through the ordinates; at a = 0.5 it is -0.375.
    const double a3 = std::fma(a * a, a, -a);
    const double b3 = std::fma(b * b, b, -b);
    // The same steps as the spline interpolator, on the values.
    const double yl = value_of(ys[hi]), yr = value_of(ys[hi + 1]);
    const double lin = std::fma(a, yl, b * yr);
    const double curv = std::fma(a3, moments_[hi], b3 * moments_[hi + 1]);
    // Multiplied up one step at a time: regrouping the product could change the last bits.
    double corr = h;
    corr *= h;
    corr *= curv;
    corr /= 6.0;
    const double v = lin + corr;
    if constexpr (Plain) {
        return v;
    } else {
        // Present only if the object was built as differentiable.
        const double* w = weights_->data();
        const double hh = h * h / 6.0;
        return linear_node(v, ys, [&](std::size_t j) {
            // Both moments of the segment can depend on every ordinate, so distant pillars get a
            // coefficient too; the two at the segment's ends add their direct shares a and b. For
            // h = 1 and a = b = 0.5, each weight is scaled by -0.0625.
            double c = hh * (a3 * w[hi * n + j] + b3 * w[(hi + 1) * n + j]);
            if (j == hi) c += a;
            if (j == hi + 1) c += b;
            return c;
        });
    }
}

template <class T>
Result<T> PillarInterpolation::at(double x, std::span<const T> ys) const {
    // On double the plain branch is chosen, so no tape code is compiled into it.
    return lookup<T, std::is_same_v<T, double>>(x, ys);
}

Result<double> PillarInterpolation::value_at(double x, std::span<const Dual> ys) const {
    return lookup<Dual, true>(x, ys);
}

template void PillarInterpolation::refresh<double>(std::span<const double>);
template void PillarInterpolation::refresh<Dual>(std::span<const Dual>);
template Result<double> PillarInterpolation::at<double>(double, std::span<const double>) const;
template Result<Dual> PillarInterpolation::at<Dual>(double, std::span<const Dual>) const;

}  // namespace marivel::rates::yieldtermstructure::pillarinterpolation
