#pragma once
// Interpolation over a curve's pillar times. The times are fixed plain numbers, so on Dual they enter
// every lookup as constants: a recorded lookup is one tape node whatever the number of pillars, and a
// plain lookup allocates nothing. Results and errors are those of the interpolators of math::interpolation.
#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "ad/dual.hpp"
#include "math/interpolation/interpolator.hpp"
#include "utils/errors.hpp"

namespace marivel::rates::yieldtermstructure::pillarinterpolation {

using math::interpolation::interpolator::Interpolator;

class PillarInterpolation {
public:
    PillarInterpolation() = default;
    // differentiable: whether lookups will run on Dual ordinates (keeps the spline's weights).
    PillarInterpolation(std::vector<double> times, Interpolator interpolator, bool extrapolate, bool differentiable);

    const std::vector<double>& times() const { return times_; }
    Interpolator interpolator() const { return interpolator_; }
    bool extrapolate() const { return extrapolate_; }

    // Recomputes what depends on the ordinates' values (the spline's second derivatives); call it
    // whenever those values change.
    template <class T>
    void refresh(std::span<const T> ys);

    // The interpolated value at x; ys has one ordinate per time.
    template <class T>
    Result<T> at(double x, std::span<const T> ys) const;

    // The plain value of at<Dual> at x, with its bits and errors, computed on the ordinates' values alone.
    Result<double> value_at(double x, std::span<const ad::dual::Dual> ys) const;

private:
    template <class T, bool Plain>
    Result<std::conditional_t<Plain, double, T>> lookup(double x, std::span<const T> ys) const;

    std::vector<double> times_;
    Interpolator interpolator_ = Interpolator::Linear;
    bool extrapolate_ = false;
    std::vector<double> moments_;
    // Spline on Dual: moments = weights . ordinates, row-major n x n; fixed by the times, shared by copies.
    std::shared_ptr<const std::vector<double>> weights_;
};

}  // namespace marivel::rates::yieldtermstructure::pillarinterpolation
