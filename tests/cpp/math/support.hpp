#pragma once
// Values shared by the numerics tests.
#include <limits>

namespace math_support {

inline const double kInf = std::numeric_limits<double>::infinity();
inline const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace math_support
