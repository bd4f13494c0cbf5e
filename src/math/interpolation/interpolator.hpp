#pragma once
// The interpolation method a curve uses between its pillars, and what every interpolator provides.
#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "utils/errors.hpp"

namespace marivel::math::interpolation::interpolator {

enum class Interpolator : std::uint8_t { Linear = 0, LogLinear = 1, CubicSpline = 2 };

inline constexpr std::array<Interpolator, 3> kInterpolators = {Interpolator::Linear, Interpolator::LogLinear,
                                                               Interpolator::CubicSpline};

constexpr std::string_view name(Interpolator i) {
    switch (i) {
        case Interpolator::Linear: return "Linear";
        case Interpolator::LogLinear: return "LogLinear";
        case Interpolator::CubicSpline: return "CubicSpline";
    }
    return "?";
}
inline std::string to_string(Interpolator i) { return std::string(name(i)); }

// Text parse: the whole member name in any ASCII case.
Result<Interpolator> try_from(std::string_view text);
inline void append(std::string& out, Interpolator i) { out += name(i); }

// Dict and JSON form: the member name, exact case (the text parse above is the lenient one).
inline constexpr const std::array<Interpolator, 3>& serial_members(Interpolator) { return kInterpolators; }

// interpolate(x, xs, ys, extrapolate) for the scalar type T, resolved at compile time. xs must increase
// strictly (callers guarantee it); both sequences are only read.
template <class I, class T>
concept StaticInterpolate = requires(const T& x, std::span<const T> s, bool e) {
    { I::template interpolate<T>(x, s, s, e) } -> std::same_as<Result<T>>;
};

}  // namespace marivel::math::interpolation::interpolator
