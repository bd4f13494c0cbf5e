#pragma once
// The scrambled Sobol generator: 256 dimensions, 2^16 points per seed, a 32-bit seed. A point is a pure
// function of (index, dimension, seed), so any point can be drawn on its own, on any thread.
#include <cstdint>

namespace marivel::math::random::sobol {

inline constexpr std::uint32_t kDimensions = 256;
inline constexpr std::uint32_t kPoints = 1u << 16;

// The unscrambled point as a 32-bit fraction (Gray-code order: 0, 1/2, 3/4, 1/4, ... in the first dimension).
// Indices at or above 2^16 and dimensions at or above 256 are outside the domain: they are taken modulo.
std::uint32_t sobol_bits(std::uint32_t index, std::uint32_t dimension);

// Nested uniform scramble: every bit is flipped by a hash of the seed and of the bits above it, so the
// scramble maps each dyadic interval onto one of the same length and keeps the sequence's stratification.
std::uint32_t nested_scramble(std::uint32_t bits, std::uint32_t seed);

// The scrambled sample in [0, 1): the top 24 bits of the scrambled point times 2^-24 (exact as a float).
// The scramble's seed mixes the given seed with the dimension.
float sample(std::uint32_t index, std::uint32_t dimension, std::uint32_t seed);

// A keyed permutation of the point indices below 2^16 that maps each range [2^m, 2^(m+1)) onto itself (0 and 1
// stay), so the first 2^m points of the shuffled sequence are those of the sequence, in another order. Within a
// range the order is a pseudo-random function of the seed (a Feistel network over the m low bits): streams that
// read the same dimensions at shuffled indices under other seeds pair their points at random and are independent
// of the unshuffled ones. A scramble of the index bits alone would not do: its first dimension would be a nested
// scramble of the unshuffled first dimension.
std::uint32_t shuffle_index(std::uint32_t index, std::uint32_t seed);

}  // namespace marivel::math::random::sobol
