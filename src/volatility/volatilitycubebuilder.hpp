#pragma once
// Builds interpolated volatility cubes from their configurations and the quotes they name.
#include <unordered_map>
#include <vector>

#include "core/elements/volatilitycubelement.hpp"
#include "indices/marketindex.hpp"
#include "quotes/quote.hpp"
#include "quotes/quoteselector.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"
#include "volatility/interpolatedvolatilitycube.hpp"
#include "volatility/volatilitycubeconfiguration.hpp"

namespace marivel::volatility::volatilitycubebuilder {

using core::elements::volatilitycubelement::VolatilityCubeElement;
using indices::marketindex::MarketIndex;
using volatilitycubeconfiguration::VolatilityCubeConfiguration;

using CubeElements = std::unordered_map<MarketIndex, VolatilityCubeElement>;

struct VolatilityCubeBuilder {
    std::vector<VolatilityCubeConfiguration> configurations;

    // One cube per configuration; as the surface builder, with the underlying tenor as a second coordinate.
    Result<CubeElements> build(const quotes::quoteselector::QuoteSelector& selector, quotes::quote::Level level) const;

    static Result<interpolatedvolatilitycube::InterpolatedVolatilityCube> build_one(
        const VolatilityCubeConfiguration& configuration, const quotes::quoteselector::QuoteSelector& selector,
        quotes::quote::Level level, time::date::Date reference_date);
};

}  // namespace marivel::volatility::volatilitycubebuilder
