#pragma once
// The standard normal cumulative distribution function, by Hart's double-precision approximation.
#include "ad/dual.hpp"

namespace marivel::math::probability::norm_cdf {

// N(x) for double and ad::dual::Dual: one algorithm, same constants and branch points. On Dual the
// derivatives are those of the approximation. Never fails; N(NaN) is NaN.
template <class T>
T norm_cdf(const T& x);

// The operation set: norm_cdf on the scalar itself.
template <class T>
concept NormCDF = requires(const T& x) {
    { norm_cdf::norm_cdf(x) } -> std::same_as<T>;
};

}  // namespace marivel::math::probability::norm_cdf
