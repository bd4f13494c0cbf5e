#pragma once
// The direction numbers of the Sobol sequence, generated at build time from data/sobol.
#include <array>
#include <cstdint>

namespace marivel::math::random::sobol_tables {

inline constexpr std::uint32_t kDimensions = 256;
// Bits per direction: enough for point indices below 2^16.
inline constexpr std::uint32_t kBits = 16;
// The largest degree of a primitive polynomial among the embedded dimensions.
inline constexpr std::uint32_t kMaxDegree = 11;

// directions()[d][i] is v_(i+1) of dimension d + 1 (0-based dimension d) as a 32-bit fraction.
using DirectionTable = std::array<std::array<std::uint32_t, kBits>, kDimensions>;
const DirectionTable& directions();

}  // namespace marivel::math::random::sobol_tables
