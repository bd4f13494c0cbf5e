#pragma once
// European swaptions.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace marivel::instruments::rates::europeanswaption {

// Payer: the right to pay the fixed rate of the underlying swap; Receiver: to receive it.
enum class SwaptionType : std::uint8_t { Payer = 0, Receiver = 1 };

inline constexpr std::array<SwaptionType, 2> kSwaptionTypes = {SwaptionType::Payer, SwaptionType::Receiver};

constexpr std::string_view name(SwaptionType t) { return t == SwaptionType::Payer ? "Payer" : "Receiver"; }

inline void append(std::string& out, SwaptionType t) { out += name(t); }

}  // namespace marivel::instruments::rates::europeanswaption
