#pragma once
// Helpers shared by the fixed-income instrument tests.
#include <limits>
#include <string>

#include "ad/dual.hpp"

namespace fixedincome_support {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// "ok" or the error's text, so tables can list either.
inline std::string error_text(const auto& r) { return r ? std::string("ok") : r.error().to_string(); }

// The plain value of a Dual.
double v(const marivel::ad::dual::Dual& x);

}  // namespace fixedincome_support
