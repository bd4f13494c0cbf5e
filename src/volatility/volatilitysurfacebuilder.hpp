#pragma once
// Builds interpolated volatility surfaces from their configurations and the quotes they name.
#include <unordered_map>
#include <vector>

#include "core/elements/volatilitysurfaceelement.hpp"
#include "indices/marketindex.hpp"
#include "quotes/quote.hpp"
#include "quotes/quoteselector.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"
#include "volatility/interpolatedvolatilitysurface.hpp"
#include "volatility/volatilitysurfaceconfiguration.hpp"

namespace marivel::volatility::volatilitysurfacebuilder {

using core::elements::volatilitysurfaceelement::VolatilitySurfaceElement;
using indices::marketindex::MarketIndex;
using volatilitysurfaceconfiguration::VolatilitySurfaceConfiguration;

using SurfaceElements = std::unordered_map<MarketIndex, VolatilitySurfaceElement>;

struct VolatilitySurfaceBuilder {
    std::vector<VolatilitySurfaceConfiguration> configurations;

    // One surface per configuration, every node volatility the quote's value at `level` (a new tape input
    // while the thread's tape records). The first failure ends the call; nothing partial is returned.
    Result<SurfaceElements> build(const quotes::quoteselector::QuoteSelector& selector,
                                  quotes::quote::Level level) const;

    // One configuration against the reference date of the whole build.
    static Result<interpolatedvolatilitysurface::InterpolatedVolatilitySurface> build_one(
        const VolatilitySurfaceConfiguration& configuration, const quotes::quoteselector::QuoteSelector& selector,
        quotes::quote::Level level, time::date::Date reference_date);
};

}  // namespace marivel::volatility::volatilitysurfacebuilder
