#pragma once
// An option on a combination of zero bonds under one Gaussian short-rate state, whatever the signs of its
// weights. At expiry T, with z the state standardised under the T-forward measure, the combination
// sum_j w_j P(T, t_j) divided by P(0, T) is g(z) = sum_j k_j exp(-v_j z - v_j^2 / 2), with k_j = w_j P(0, t_j) /
// P(0, T) and v_j = B(T, t_j) times the state's standard deviation. Its option pays where g > 0, a union of
// intervals of z; over one interval [lo, hi] the bond j weighs N(hi + v_j) - N(lo + v_j) (z is N(-v_j, 1) under
// the t_j-forward measure), so the value sum_j w_j P(0, t_j) times that weight is exact and needs no decomposition.
// The ends are roots of g: the value's derivatives do not move with them (the payoff is zero there).
#include <cmath>
#include <span>
#include <vector>

#include "ad/dual.hpp"

namespace marivel::models::hullwhite::bondcombination {

struct Interval {
    double lo = 0.0;  // -inf and +inf stand for an open end
    double hi = 0.0;
};

// One bond of the combination as the root search reads it: the sign of k_j, log |k_j| and v_j (v_j >= 0).
struct Term {
    double sign = 0.0;
    double log_k = 0.0;
    double v = 0.0;
};

// The intervals of z where g > 0, in increasing order. Roots farther than 9 standard deviations from every
// bond's mean leave weights below 1e-19 and are not looked for. A cell of the search is passed over only where
// bounds on g's positive and negative parts show it keeps its sign, or bounds on g' show at most one root;
// other cells are halved, so that close pairs of roots are found however large the volatilities. Terms of
// zero sign are skipped; `out` is replaced.
void positive_intervals(std::span<const Term> terms, std::vector<Interval>& out);

// N(hi + v) - N(lo + v), formed on the side of zero that keeps its digits; on Dual v carries the derivatives.
double interval_weight(const Interval& interval, double v);
ad::dual::Dual interval_weight(const Interval& interval, const ad::dual::Dual& v);

}  // namespace marivel::models::hullwhite::bondcombination
