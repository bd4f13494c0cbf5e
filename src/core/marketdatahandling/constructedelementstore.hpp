#pragma once
// The constructed market elements of a pricing context, by market index. Copying a store copies handles:
// both copies reach the same curves, surfaces and cubes. The maps visit in insertion order, so whatever is
// listed from them (sensitivity labels, snapshots) comes out alike on every run.
#include <optional>
#include <utility>

#include "core/elements/curveelement.hpp"
#include "core/elements/montecarlosimulationelement.hpp"
#include "core/elements/volatilitycubelement.hpp"
#include "core/elements/volatilitysurfaceelement.hpp"
#include "indices/fxpair.hpp"
#include "indices/marketindex.hpp"
#include "utils/insertionmap.hpp"

namespace marivel::core::marketdatahandling::constructedelementstore {

using elements::curveelement::CreditCurveElement;
using elements::curveelement::DiscountCurveElement;
using elements::curveelement::DividendCurveElement;
using elements::montecarlosimulationelement::MonteCarloSimulationElement;
using elements::volatilitycubelement::VolatilityCubeElement;
using elements::volatilitysurfaceelement::VolatilitySurfaceElement;
using indices::marketindex::MarketIndex;

template <class E>
using ElementMap = utils::insertionmap::InsertionMap<MarketIndex, E>;

struct ConstructedElementStore {
    ElementMap<DiscountCurveElement> discount_curves;
    ElementMap<DividendCurveElement> dividend_curves;
    ElementMap<CreditCurveElement> credit_curves;
    ElementMap<VolatilitySurfaceElement> volatility_surfaces;
    ElementMap<VolatilityCubeElement> volatility_cubes;
    ElementMap<MonteCarloSimulationElement> simulations;

    std::optional<DiscountCurveElement> discount_curve(const MarketIndex& index) const;
    std::optional<VolatilitySurfaceElement> volatility_surface(const MarketIndex& index) const;
    std::optional<VolatilityCubeElement> volatility_cube(const MarketIndex& index) const;
    // The surface of (base, quote) as it is, else that of (quote, base) with `inverted` set.
    std::optional<std::pair<VolatilitySurfaceElement, bool>> fx_volatility_surface(
        const indices::fxpair::FxPair& pair) const;
};

}  // namespace marivel::core::marketdatahandling::constructedelementstore
