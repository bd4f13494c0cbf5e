#pragma once
// What every instrument tells about itself, and the asset classes that choose a discount rule.
#include <array>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace marivel::core::instrument {

enum class AssetClass : std::uint8_t { FixedIncome = 0, InterestRate = 1, Equity = 2, Fx = 3, Credit = 4, Other = 5 };

inline constexpr std::array<AssetClass, 6> kAssetClasses = {AssetClass::FixedIncome, AssetClass::InterestRate,
                                                            AssetClass::Equity,      AssetClass::Fx,
                                                            AssetClass::Credit,      AssetClass::Other};

constexpr std::string_view name(AssetClass a) {
    switch (a) {
        case AssetClass::FixedIncome: return "FixedIncome";
        case AssetClass::InterestRate: return "InterestRate";
        case AssetClass::Equity: return "Equity";
        case AssetClass::Fx: return "Fx";
        case AssetClass::Credit: return "Credit";
        case AssetClass::Other: return "Other";
    }
    return "?";
}

inline void append(std::string& out, AssetClass a) { out += name(a); }
inline constexpr const auto& serial_members(AssetClass) { return kAssetClasses; }

// What every instrument tells: its identifier, a copy, which labels results. Pricers are generic over their
// instrument, so the contract is checked when they are compiled.
template <class I>
concept Instrument = requires(const I& instrument) {
    { instrument.identifier() } -> std::same_as<std::string>;
};

}  // namespace marivel::core::instrument
