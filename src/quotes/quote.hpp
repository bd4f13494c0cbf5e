#pragma once
// Quotes and the level they are read at.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace marivel::quotes::quote {

// The side of the market a quote value is read from.
enum class Level : std::uint8_t { Mid = 0, Bid = 1, Ask = 2 };

inline constexpr std::array<Level, 3> kLevels = {Level::Mid, Level::Bid, Level::Ask};

constexpr std::string_view name(Level l) {
    switch (l) {
        case Level::Mid: return "Mid";
        case Level::Bid: return "Bid";
        case Level::Ask: return "Ask";
    }
    return "?";
}

inline void append(std::string& out, Level l) { out += name(l); }

}  // namespace marivel::quotes::quote
