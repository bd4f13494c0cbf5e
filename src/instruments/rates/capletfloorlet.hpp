#pragma once
// Single-period caplets and floorlets.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace marivel::instruments::rates::capletfloorlet {

enum class CapletFloorletType : std::uint8_t { Caplet = 0, Floorlet = 1 };

inline constexpr std::array<CapletFloorletType, 2> kCapletFloorletTypes = {CapletFloorletType::Caplet,
                                                                           CapletFloorletType::Floorlet};

constexpr std::string_view name(CapletFloorletType t) {
    return t == CapletFloorletType::Caplet ? "Caplet" : "Floorlet";
}

inline void append(std::string& out, CapletFloorletType t) { out += name(t); }

}  // namespace marivel::instruments::rates::capletfloorlet
