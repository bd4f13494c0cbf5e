/*
 * Describes one option period as plain data: the index that fixes, the dates it accrues over, when
 * it pays and in which currency. A cap or floor holds a vector of these, one per schedule period.
 * The Discountable overrides expose asset class, discount index and currency through the base. The
 * fields are not checked here, so whoever fills them must keep the dates consistent.
 */
#pragma once
// Single-period caplets and floorlets.
#include <array>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>

#include "core/collateral.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/positiontrade.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "volatility/volatilityindexing.hpp"

namespace marivel::instruments::rates::capletfloorlet {

enum class CapletFloorletType : std::uint8_t { Caplet = 0, Floorlet = 1 };

inline constexpr std::array<CapletFloorletType, 2> kCapletFloorletTypes = {CapletFloorletType::Caplet,
                                                                           CapletFloorletType::Floorlet};

constexpr std::string_view name(CapletFloorletType t) {
    return t == CapletFloorletType::Caplet ? "Caplet" : "Floorlet";
}

inline void append(std::string& out, CapletFloorletType t) { out += name(t); }
inline constexpr const auto& serial_members(CapletFloorletType) { return kCapletFloorletTypes; }

// One option on one index fixing over one accrual period.
struct CapletFloorlet final : core::collateral::Discountable {
    volatility::volatilityindexing::Strike strike;
    // The cap maker joins the cap's identifier with both period dates, which tells the caplets of
    // one strip apart.
    std::string identifier_;
    indices::marketindex::MarketIndex market_index;
    time::date::Date fixing_date;
    time::date::Date start_accrual_date;
    time::date::Date end_accrual_date;
    // Separate from the accrual end, though the cap maker sets both to the schedule date that
    // closes the period.
    time::date::Date payment_date;
    CapletFloorletType payoff_type = CapletFloorletType::Caplet;
    std::optional<time::daycounter::DayCounter> day_counter;  // none: the pricer chooses
    currencies::currency::Currency currency_;  // payment currency

    std::string identifier() const { return identifier_; }
    core::instrument::AssetClass asset_class() const override { return core::instrument::AssetClass::InterestRate; }
    // None of its own: the policy decides.
    std::optional<indices::marketindex::MarketIndex> discount_index() const override { return std::nullopt; }
    currencies::currency::Currency currency() const override { return currency_; }
};
// Stops compilation if a change to the struct breaks what Instrument requires.
static_assert(core::instrument::Instrument<CapletFloorlet>);

using CapletFloorletTrade = positiontrade::PositionTrade<CapletFloorlet>;

}  // namespace marivel::instruments::rates::capletfloorlet
