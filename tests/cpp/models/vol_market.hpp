/*
 * Builds a volatility surface and a volatility cube from five quotes, and hands out calibration
 * targets that repeat four of them. The constructor adds the quotes first, then builds the surface
 * from the caplets and the cube from the swaptions, and keeps both in the element store. Labels
 * are shared between the quotes and the targets, so a strike, tenor or volatility changed in one
 * place must be changed in the other.
 */
#pragma once
// A small SOFR volatility market on the tape-aware builders, and calibration targets on its quotes.
#include <string>
#include <vector>

#include "indices/marketindex.hpp"
#include "models/hullwhite/hullwhitecalibration.hpp"
#include "volatility/fixtures.hpp"
#include "volatility/volatilitycubebuilder.hpp"
#include "volatility/volatilitysurfacebuilder.hpp"

namespace marivel::testing {

using models::hullwhite::hullwhitecalibration::CalibrationTarget;
using models::hullwhite::hullwhitecalibration::CapletTerms;
using models::hullwhite::hullwhitecalibration::SwaptionTerms;
using volatility::volatilityindexing::Strike;
using volatility::volatilityindexing::VolatilityType;
using core::marketdatahandling::constructedelementstore::ConstructedElementStore;
using quotes::quote::Level;

inline const indices::marketindex::MarketIndex kSofr{indices::marketindex::MarketIndex::SOFR};
inline time::period::Period Y(int n) { return time::period::Period(n, time::enums::TimeUnit::Years); }

// Swaptions 1Y x 5Y at 2% and 2Y x 10Y at 4% in the cube; caplets at 1Y and 2Y at 3% on the surface.
struct VolMarket {
    ConstructedElementStore store;
    vol::Store quotes;  // the quotes the surface and cube are built from, on vol::kRef
    // Initialised before the constructor body runs, which reads them by position. The tenors and
    // strikes inside the labels must match the entries of cube_targets.
    std::vector<std::string> swaptions{vol::swaption("1Y", "5Y", "Absolute_0.02"),
                                       vol::swaption("2Y", "10Y", "Absolute_0.04")};
    std::vector<std::string> caplets{vol::caplet("1Y", "Absolute_0.03"), vol::caplet("2Y", "Absolute_0.03")};
    VolMarket() {
        vol::Store& s = quotes;
        // These four volatilities reappear as the last field of the targets, for example 0.21 for
        // the 1Y x 5Y swaption.
        s.add(swaptions[0], 0.21).add(swaptions[1], 0.19).add(caplets[0], 0.25).add(caplets[1], 0.23);
        // Gives the cube a second tenor at the 1Y expiry. No target refers to it.
        s.add(vol::swaption("1Y", "10Y", "Absolute_0.02"), 0.2);
        volatility::volatilitysurfaceconfiguration::VolatilitySurfaceConfiguration sc;
        sc.market_index = kSofr;
        sc.quotes = caplets;
        volatility::volatilitycubeconfiguration::VolatilityCubeConfiguration cc;
        cc.market_index = kSofr;
        cc.quotes = {swaptions[0], swaptions[1], vol::swaption("1Y", "10Y", "Absolute_0.02")};
        // Both builders read the quote store at this point, so each quote a configuration names
        // must have been added above.
        store.volatility_surfaces =
            *volatility::volatilitysurfacebuilder::VolatilitySurfaceBuilder{{sc}}.build(s.store, Level::Mid);
        store.volatility_cubes =
            *volatility::volatilitycubebuilder::VolatilityCubeBuilder{{cc}}.build(s.store, Level::Mid);
    }
    std::vector<CalibrationTarget> cube_targets() const {
        return {{swaptions[0], Y(1), Y(5), SwaptionTerms{}, Strike::absolute(0.02), VolatilityType::Black, 0.21},
                {swaptions[1], Y(2), Y(10), SwaptionTerms{}, Strike::absolute(0.04), VolatilityType::Black, 0.19}};
    }
    // Caplets have no underlying tenor, hence the nullopt. Their two dates lie about three months
    // apart; the second caplet starts on Monday 4 January 2027, as the 2nd is a Saturday.
    std::vector<CalibrationTarget> surface_targets() const {
        return {{caplets[0], Y(1), std::nullopt, CapletTerms{D("2026-01-02"), D("2026-04-02")}, Strike::absolute(0.03),
                 VolatilityType::Black, 0.25},
                {caplets[1], Y(2), std::nullopt, CapletTerms{D("2027-01-04"), D("2027-04-02")}, Strike::absolute(0.03),
                 VolatilityType::Black, 0.23}};
    }
};

}  // namespace marivel::testing
