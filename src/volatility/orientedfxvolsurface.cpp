#include "volatility/orientedfxvolsurface.hpp"

namespace marivel::volatility::orientedfxvolsurface {

Result<ad::dual::Dual> OrientedFxVolSurface::volatility_from_date(time::date::Date date, double strike) const {
    auto s = surface.surface();
    return s->volatility_from_date(date, inverted ? 1.0 / strike : strike);
}

}  // namespace marivel::volatility::orientedfxvolsurface
