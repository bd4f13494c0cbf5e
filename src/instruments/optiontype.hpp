/*
 * Gives the two option rights fixed byte values, a list to iterate and a text form; append writes
 * through name, so both share one spelling.
 */
#pragma once
// The right of a European FX or equity option.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace marivel::instruments::optiontype {

enum class OptionType : std::uint8_t { Call = 0, Put = 1 };

inline constexpr std::array<OptionType, 2> kOptionTypes = {OptionType::Call, OptionType::Put};

// Two-way test: a value other than Call reads as Put.
constexpr std::string_view name(OptionType t) { return t == OptionType::Call ? "Call" : "Put"; }

inline void append(std::string& out, OptionType t) { out += name(t); }
inline constexpr const auto& serial_members(OptionType) { return kOptionTypes; }

}  // namespace marivel::instruments::optiontype
