#pragma once
// An FX surface seen from either side of its currency pair: the reversed pair's surface answers at the
// inverted strike 1/x (and, quoted relative to the money, at the offset of 1/x from the inverted forward).
#include "ad/dual.hpp"
#include "core/elements/volatilitysurfaceelement.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"
#include "volatility/volatilityindexing.hpp"

namespace marivel::volatility::orientedfxvolsurface {

struct OrientedFxVolSurface {
    const core::elements::volatilitysurfaceelement::VolatilitySurfaceElement& surface;
    bool inverted = false;

    // At the key K itself (1/K on the reversed pair's surface), whatever the surface's keys are.
    Result<ad::dual::Dual> volatility_from_date(time::date::Date date, double strike) const;
    // The volatility of an option struck by `rule` at level `strike` on a pair whose forward is `forward`:
    // at the strike on strike levels, at its offset from the forward (K - F) on a surface quoted relative to
    // the money; the reversed pair's surface at 1/K, or 1/K - 1/F. An offset moves with the forward, so the
    // volatility carries the forward's sensitivity through the smile's slope. Borrows the surface for this call
    // only.
    Result<ad::dual::Dual> volatility_from_date(time::date::Date date, const volatilityindexing::Strike& rule,
                                                double strike, const ad::dual::Dual& forward) const;
};

}  // namespace marivel::volatility::orientedfxvolsurface
