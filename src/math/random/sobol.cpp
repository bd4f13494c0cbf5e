#include "math/random/sobol.hpp"

#include "math/random/sobol_tables.hpp"

namespace marivel::math::random::sobol {

namespace {

// The 32-bit finaliser of MurmurHash3: a bijection that spreads every input bit over the word.
constexpr std::uint32_t fmix32(std::uint32_t h) {
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

constexpr std::uint32_t reverse_bits(std::uint32_t x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    x = ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8);
    return (x >> 16) | (x << 16);
}

// Dimension seeds: one per (seed, dimension), decorrelated by two rounds of mixing.
constexpr std::uint32_t dimension_seed(std::uint32_t seed, std::uint32_t dimension) {
    return fmix32(seed ^ fmix32(dimension * 0x9E3779B9u + 0x7F4A7C15u));
}

}  // namespace

std::uint32_t sobol_bits(std::uint32_t index, std::uint32_t dimension) {
    const auto& v = sobol_tables::directions()[dimension % kDimensions];
    std::uint32_t gray = index % kPoints;
    gray ^= gray >> 1;
    std::uint32_t x = 0;
    while (gray != 0) {
        x ^= v[static_cast<std::uint32_t>(__builtin_ctz(gray))];
        gray &= gray - 1;
    }
    return x;
}

std::uint32_t nested_scramble(std::uint32_t bits, std::uint32_t seed) {
    // In bit-reversed order each step changes a bit only by a function of the bits below it (additions carry
    // upwards, products with even constants and with an odd factor move nothing downwards); reversed back, every
    // bit is flipped by a hash of the seed and of the bits above it.
    std::uint32_t x = reverse_bits(bits);
    x ^= x * 0x3D20ADEAu;
    x += seed;
    x *= (seed >> 16) | 1u;
    x ^= x * 0x05526C56u;
    x ^= x * 0x53A22864u;
    return reverse_bits(x);
}

float sample(std::uint32_t index, std::uint32_t dimension, std::uint32_t seed) {
    const std::uint32_t x = nested_scramble(sobol_bits(index, dimension), dimension_seed(seed, dimension % kDimensions));
    return static_cast<float>(x >> 8) * (1.0f / 16777216.0f);
}

std::uint32_t shuffle_index(std::uint32_t index, std::uint32_t seed) {
    index %= kPoints;
    if (index < 2) return index;
    const auto m = static_cast<std::uint32_t>(31 - __builtin_clz(index));
    const std::uint32_t top = 1u << m;
    // Four rounds of an unbalanced Feistel network on the m bits below the top one: a bijection of the range
    // for any round function; fmix32 of the other half and a round key makes the order look random.
    const std::uint32_t right_bits = m / 2;
    const std::uint32_t left_mask = (1u << (m - right_bits)) - 1u;
    const std::uint32_t right_mask = (1u << right_bits) - 1u;
    const std::uint32_t key = fmix32(seed ^ fmix32(m + 0x2545F491u));
    std::uint32_t left = (index - top) >> right_bits;
    std::uint32_t right = index & right_mask;
    for (std::uint32_t round = 0; round < 2; ++round) {
        left ^= fmix32(right ^ key ^ (0x9E3779B9u * (2 * round + 1))) & left_mask;
        right ^= fmix32(left ^ key ^ (0x9E3779B9u * (2 * round + 2))) & right_mask;
    }
    return top | (left << right_bits) | right;
}

}  // namespace marivel::math::random::sobol
