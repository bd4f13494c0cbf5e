#pragma once
// Hull-White parameters as the lattice, Fourier and swaption engines take them, and the variance of the
// Hull-White state under a piecewise-constant volatility, on plain and differentiable numbers.
#include <cstddef>
#include <utility>
#include <vector>

#include "utils/errors.hpp"

namespace marivel::models::hullwhite::parameters {

// (start time in years, sigma) in schedule order; the first piece also covers the times before its start.
template <class T>
using Pieces = std::vector<std::pair<double, T>>;

// The variance of the state between times s and t: the sum over the pieces of sigma² times the integral of
// exp(-2a (t - u)) over the piece's part of [s, t]; with |a| < 1e-12 the integral is the interval's length.
template <class T>
T hull_white_piecewise_variance(const Pieces<T>& pieces, double a, double s, double t);

// One variance per step of the uniform grid: step i spans [i·dt, dt + i·dt]. Step indices must fit in 32 bits.
template <class T>
Result<std::vector<T>> transition_variances(const Pieces<T>& pieces, double a, double dt, std::size_t n);

}  // namespace marivel::models::hullwhite::parameters
