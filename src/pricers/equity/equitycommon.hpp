#pragma once
// What the equity forward and option share: the dividend factor (1 without a dividend curve) and the spot as
// a tape input of its own.
#include "pricers/pricerframe.hpp"

namespace marivel::pricers::equity::equitycommon {

// Q at the date from the index's dividend curve, or 1 when the market data holds none for it.
Result<ad::dual::Dual> dividend_factor(const pricerframe::FrameState& state, const indices::marketindex::MarketIndex& index,
                                       time::date::Date date);

// The dividend curve's pillars, when the market data holds one for the index.
Status append_dividend(pricerframe::Exposures& out, const pricerframe::FrameState& state,
                       const indices::marketindex::MarketIndex& index);

}  // namespace marivel::pricers::equity::equitycommon
