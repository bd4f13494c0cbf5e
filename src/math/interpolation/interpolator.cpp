/*
 * Turns text into an interpolation method by comparing it with each method name in turn, ignoring
 * ASCII case; an unmatched text becomes an error that lists the accepted names.
 */
#include "math/interpolation/interpolator.hpp"

#include "utils/format.hpp"

namespace marivel::math::interpolation::interpolator {

namespace {
// Folds only A to Z, independent of the locale. The whole text must match, so "loglinear" is
// accepted and "log-linear" is not.
bool equal_fold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}
}  // namespace

Result<Interpolator> try_from(std::string_view text) {
    for (Interpolator i : kInterpolators)
        if (equal_fold(text, name(i))) return i;
    return MVError::invalid_value(
        format("invalid Interpolator '{}' (expected one of: Linear, LogLinear, CubicSpline)", text));
}

}  // namespace marivel::math::interpolation::interpolator
