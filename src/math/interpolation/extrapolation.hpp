#pragma once
// What a multilinear interpolation does with a query outside its nodes.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/errors.hpp"

namespace marivel::math::interpolation::extrapolation {

enum class ExtrapolationPolicy : std::uint8_t {
    Reject = 0,  // no value outside the data
    Flat = 1,    // an outside coordinate moves to the nearest end of the data
};

inline constexpr std::array<ExtrapolationPolicy, 2> kExtrapolationPolicies = {ExtrapolationPolicy::Reject,
                                                                              ExtrapolationPolicy::Flat};

constexpr std::string_view name(ExtrapolationPolicy p) {
    switch (p) {
        case ExtrapolationPolicy::Reject: return "Reject";
        case ExtrapolationPolicy::Flat: return "Flat";
    }
    return "?";
}
inline std::string to_string(ExtrapolationPolicy p) { return std::string(name(p)); }

// Text parse: the whole member name in any ASCII case.
Result<ExtrapolationPolicy> try_from(std::string_view text);
inline void append(std::string& out, ExtrapolationPolicy p) { out += name(p); }

// Dict and JSON form: the member name, exact case (the text parse above is the lenient one).
inline constexpr const std::array<ExtrapolationPolicy, 2>& serial_members(ExtrapolationPolicy) {
    return kExtrapolationPolicies;
}

}  // namespace marivel::math::interpolation::extrapolation
