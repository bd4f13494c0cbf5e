#pragma once
// European swaptions.
#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/collateral.hpp"
#include "core/instrument.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/positiontrade.hpp"
#include "instruments/rates/swap.hpp"
#include "time/date.hpp"

namespace marivel::instruments::rates::europeanswaption {

// Payer: the right to pay the fixed rate of the underlying swap; Receiver: to receive it.
enum class SwaptionType : std::uint8_t { Payer = 0, Receiver = 1 };

inline constexpr std::array<SwaptionType, 2> kSwaptionTypes = {SwaptionType::Payer, SwaptionType::Receiver};

constexpr std::string_view name(SwaptionType t) { return t == SwaptionType::Payer ? "Payer" : "Receiver"; }

inline void append(std::string& out, SwaptionType t) { out += name(t); }
inline constexpr const auto& serial_members(SwaptionType) { return kSwaptionTypes; }

// The right to enter the underlying swap on the expiry date.
template <class T>
struct EuropeanSwaption final : core::collateral::Discountable {
    std::string identifier_;
    swap::Swap<T> underlying;  // receives the fixed rate, whatever the swaption type
    indices::marketindex::MarketIndex market_index;
    double strike = 0.0;  // a plain number on both number types
    time::date::Date expiry_date;
    SwaptionType swaption_type = SwaptionType::Payer;
    currencies::currency::Currency currency_;

    std::string identifier() const { return identifier_; }
    core::instrument::AssetClass asset_class() const override { return core::instrument::AssetClass::InterestRate; }
    // Its market index.
    std::optional<indices::marketindex::MarketIndex> discount_index() const override { return market_index; }
    currencies::currency::Currency currency() const override { return currency_; }
};

static_assert(core::instrument::Instrument<EuropeanSwaption<double>>);

// The Python class builds per unit of notional; the trade carries the amount.
template <class T>
using EuropeanSwaptionTrade = positiontrade::PositionTrade<EuropeanSwaption<T>>;

}  // namespace marivel::instruments::rates::europeanswaption
