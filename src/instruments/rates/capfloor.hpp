#pragma once
// Caps and floors.
#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/collateral.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/positiontrade.hpp"
#include "instruments/rates/capletfloorlet.hpp"
#include "time/date.hpp"
#include "volatility/volatilityindexing.hpp"

namespace marivel::instruments::rates::capfloor {

// The kind of every caplet of the product.
enum class CapFloorType : std::uint8_t { Cap = 0, Floor = 1 };

inline constexpr std::array<CapFloorType, 2> kCapFloorTypes = {CapFloorType::Cap, CapFloorType::Floor};

constexpr std::string_view name(CapFloorType t) { return t == CapFloorType::Cap ? "Cap" : "Floor"; }

inline void append(std::string& out, CapFloorType t) { out += name(t); }
inline constexpr const auto& serial_members(CapFloorType) { return kCapFloorTypes; }

// A strip of caplets or floorlets on one index over a generated schedule; the notional stays with the trade.
struct CapFloor final : core::collateral::Discountable {
    volatility::volatilityindexing::Strike strike;  // always absolute
    std::string identifier_;
    std::vector<capletfloorlet::CapletFloorlet> caplets;  // one per schedule period, in schedule order
    indices::marketindex::MarketIndex market_index;
    time::date::Date start_date;  // first and last schedule dates, adjusted
    time::date::Date end_date;
    CapFloorType cap_floor_type = CapFloorType::Cap;
    currencies::currency::Currency currency_;

    std::string identifier() const { return identifier_; }
    core::instrument::AssetClass asset_class() const override { return core::instrument::AssetClass::InterestRate; }
    // Its market index.
    std::optional<indices::marketindex::MarketIndex> discount_index() const override { return market_index; }
    currencies::currency::Currency currency() const override { return currency_; }
};
static_assert(core::instrument::Instrument<CapFloor>);

using CapFloorTrade = positiontrade::PositionTrade<CapFloor>;

}  // namespace marivel::instruments::rates::capfloor
