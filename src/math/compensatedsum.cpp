/*
 * Adds values one at a time, keeping the rounding error of each addition in a second term and
 * storing both only once they are known to be finite.
 */
#include "math/compensatedsum.hpp"

#include <cmath>

namespace marivel::math::compensatedsum {

Status CompensatedSum::add(double x) {
    const double t = sum + x;
    if (!std::isfinite(t) || !std::isfinite(x)) return MVError::invalid_value("Nonfinite aggregation result");
    // Subtracting from the larger operand recovers the lost part: sum 1e16 plus 1 gives t 1e16 and
    // c 1.
    const double c = std::fabs(sum) >= std::fabs(x) ? (sum - t) + x : (x - t) + sum;
    const double comp = compensation + c;
    if (!std::isfinite(t + comp)) return MVError::invalid_value("Aggregation overflow");
    sum = t;
    compensation = comp;
    return {};
}

}  // namespace marivel::math::compensatedsum
