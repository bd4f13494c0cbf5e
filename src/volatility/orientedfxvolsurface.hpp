#pragma once
// An FX surface seen from either side of its currency pair: the reversed pair's surface answers at the
// inverted strike 1/x.
#include "ad/dual.hpp"
#include "core/elements/volatilitysurfaceelement.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"

namespace marivel::volatility::orientedfxvolsurface {

struct OrientedFxVolSurface {
    const core::elements::volatilitysurfaceelement::VolatilitySurfaceElement& surface;
    bool inverted = false;

    // Borrows the surface for this call only.
    Result<ad::dual::Dual> volatility_from_date(time::date::Date date, double strike) const;
};

}  // namespace marivel::volatility::orientedfxvolsurface
