#pragma once
// Quote scenarios.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace marivel::quotes::scenario {

// Absolute adds the shock to the quote value; Relative scales the value by it.
enum class ScenarioType : std::uint8_t { Absolute = 0, Relative = 1 };

inline constexpr std::array<ScenarioType, 2> kScenarioTypes = {ScenarioType::Absolute, ScenarioType::Relative};

constexpr std::string_view name(ScenarioType t) { return t == ScenarioType::Absolute ? "Absolute" : "Relative"; }

inline void append(std::string& out, ScenarioType t) { out += name(t); }

}  // namespace marivel::quotes::scenario
