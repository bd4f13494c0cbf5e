#pragma once
// The seeded pseudo-random generator of configured simulations: the 64-bit Mersenne Twister, its words mapped to
// doubles through their top 53 bits.
#include <cstdint>
#include <cmath>
#include <random>

namespace marivel::math::random::pseudorandom {

class UniformGenerator {
public:
    explicit UniformGenerator(std::uint64_t seed) : engine_(seed) {}

    // A uniform number on [low, high): low + (high - low) u with u = (top 53 bits) 2^-53; a sum that rounds up
    // to high gives the largest double below it. Requires low < high.
    double uniform(double low, double high) {
        const double u = static_cast<double>(engine_() >> 11) * 0x1.0p-53;
        const double r = low + (high - low) * u;
        return r < high ? r : std::nextafter(high, low);
    }

private:
    std::mt19937_64 engine_;
};

}  // namespace marivel::math::random::pseudorandom
