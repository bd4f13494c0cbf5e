#pragma once
// The vocabulary volatilities are indexed by: quoting convention and smile axis.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/errors.hpp"

namespace marivel::volatility::volatilityindexing {

// Black: lognormal Black volatilities; Normal: Bachelier volatilities.
enum class VolatilityType : std::uint8_t { Black = 0, Normal = 1 };

// What the smile coordinate of a surface or cube measures.
enum class SmileType : std::uint8_t { Strike = 0, Delta = 1, LogMoneyness = 2 };

inline constexpr std::array<VolatilityType, 2> kVolatilityTypes = {VolatilityType::Black, VolatilityType::Normal};
inline constexpr std::array<SmileType, 3> kSmileTypes = {SmileType::Strike, SmileType::Delta,
                                                         SmileType::LogMoneyness};

constexpr std::string_view name(VolatilityType v) { return v == VolatilityType::Black ? "Black" : "Normal"; }
constexpr std::string_view name(SmileType s) {
    switch (s) {
        case SmileType::Strike: return "Strike";
        case SmileType::Delta: return "Delta";
        case SmileType::LogMoneyness: return "LogMoneyness";
    }
    return "?";
}

// Reads "black" or "normal" in any ASCII case, nothing trimmed.
Result<VolatilityType> volatility_type_from_str(std::string_view text);

inline void append(std::string& out, VolatilityType v) { out += name(v); }
inline void append(std::string& out, SmileType s) { out += name(s); }

}  // namespace marivel::volatility::volatilityindexing
