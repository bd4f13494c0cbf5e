#include "volatility/orientedfxvolsurface.hpp"

namespace marivel::volatility::orientedfxvolsurface {

Result<ad::dual::Dual> OrientedFxVolSurface::volatility_from_date(time::date::Date date, double strike) const {
    auto s = surface.surface();
    return s->volatility_from_date(date, inverted ? 1.0 / strike : strike);
}

Result<ad::dual::Dual> OrientedFxVolSurface::volatility_from_date(time::date::Date date,
                                                                  const volatilityindexing::Strike& rule,
                                                                  double strike, double forward) const {
    using volatilityindexing::Strike;
    auto s = surface.surface();
    // Seen from the reversed pair the option is struck at the level 1/K on the forward 1/F; only ATM keeps its
    // rule there, an offset on one side being no round offset on the other.
    const Strike seen = !inverted || rule.kind() == Strike::Kind::Atm ? rule : Strike::absolute(1.0 / strike);
    const double key = volatilityindexing::reading_key(s->key_kind(), seen, inverted ? 1.0 / strike : strike,
                                                       inverted ? 1.0 / forward : forward,
                                                       volatilityindexing::OffsetRule::Additive);
    return s->volatility_from_date(date, key);
}

}  // namespace marivel::volatility::orientedfxvolsurface
