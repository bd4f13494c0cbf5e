#pragma once
// The spread a bond's claims are discounted with, from the trade's pricing anchor, so that the claims are worth
// at the reference date what valuing the trade gives.
#include "ad/dual.hpp"
#include "core/collateral.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "indices/marketindex.hpp"
#include "instruments/fixedincome/fixedratebond.hpp"
#include "utils/errors.hpp"
#include "xva/contigentclaim.hpp"

namespace marivel::xva::anchoredspread {

// The Z-spread at which the anchor values the bond, solved as valuation solves it on the curve `pricing` picks
// for the bond (a spread anchor is its own), accruing from the settlement on the trade's spread day counter,
// else that curve's. Claims discounted on another curve, `claims_index`, take instead the spread over that curve
// at which the bond keeps the same value. The anchor is refused where valuation refuses it.
Result<contigentclaim::DiscountSpread> anchored_spread(
    const instruments::fixedincome::fixedratebond::FixedRateBondTrade<ad::dual::Dual>& trade,
    const core::collateral::DiscountPolicy& pricing,
    const core::marketdatahandling::marketdata::MarketDataProvider& provider,
    const indices::marketindex::MarketIndex& claims_index);

}  // namespace marivel::xva::anchoredspread
