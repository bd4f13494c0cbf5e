#pragma once
// The interpolation method a curve uses between its pillars.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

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

inline void append(std::string& out, Interpolator i) { out += name(i); }

}  // namespace marivel::math::interpolation::interpolator
