#pragma once
// Caps and floors.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace marivel::instruments::rates::capfloor {

// The kind of every caplet of the product.
enum class CapFloorType : std::uint8_t { Cap = 0, Floor = 1 };

inline constexpr std::array<CapFloorType, 2> kCapFloorTypes = {CapFloorType::Cap, CapFloorType::Floor};

constexpr std::string_view name(CapFloorType t) { return t == CapFloorType::Cap ? "Cap" : "Floor"; }

inline void append(std::string& out, CapFloorType t) { out += name(t); }

}  // namespace marivel::instruments::rates::capfloor
