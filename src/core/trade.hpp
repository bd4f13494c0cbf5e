#pragma once
// The position side of a trade.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace marivel::core::trade {

enum class Side : std::uint8_t { PayShort = 0, LongReceive = 1 };

inline constexpr std::array<Side, 2> kSides = {Side::PayShort, Side::LongReceive};

constexpr std::string_view name(Side s) { return s == Side::PayShort ? "PayShort" : "LongReceive"; }
// The cashflow sign of the side: received flows count positive.
constexpr double sign(Side s) { return s == Side::LongReceive ? 1.0 : -1.0; }

inline void append(std::string& out, Side s) { out += name(s); }

}  // namespace marivel::core::trade
