#pragma once
// Caps and floors as the sum of their caplets, each valued as a single caplet on the cap's index, notional,
// trade date and currency.
#include <optional>
#include <vector>

#include "instruments/rates/capfloor.hpp"
#include "pricers/pricerframe.hpp"
#include "pricers/rates/closedformblackcapletpricer.hpp"

namespace marivel::pricers::rates::closedformblackcappricer {

using instruments::rates::capfloor::CapFloorTrade;
using pricerframe::FrameState;

using BlackCapState = FrameState;

class ClosedFormBlackCapPricer
    : public closedformblackcapletpricer::BlackRateOptionPricer<ClosedFormBlackCapPricer, CapFloorTrade> {
public:
    Result<double> handle_value(const CapFloorTrade& trade, BlackCapState& state) const;
    static std::span<const instruments::rates::capletfloorlet::CapletFloorlet> caplets_of(const CapFloorTrade& trade) {
        return trade.instrument.caplets;
    }
};

}  // namespace marivel::pricers::rates::closedformblackcappricer
