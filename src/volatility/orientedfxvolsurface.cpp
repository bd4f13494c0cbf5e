#include "volatility/orientedfxvolsurface.hpp"

#include "volatility/volatilitysurface.hpp"

namespace marivel::volatility::orientedfxvolsurface {

Result<ad::dual::Dual> OrientedFxVolSurface::volatility_from_date(time::date::Date date, double strike) const {
    auto s = surface.surface();
    return s->volatility_from_date(date, inverted ? 1.0 / strike : strike);
}

Result<ad::dual::Dual> OrientedFxVolSurface::volatility_from_date(time::date::Date date,
                                                                  const volatilityindexing::Strike& rule,
                                                                  double strike, const ad::dual::Dual& forward) const {
    using volatilityindexing::Strike;
    auto s = surface.surface();
    // Seen from the reversed pair the option is struck at the level 1/K on the forward 1/F; only ATM keeps its
    // rule there, an offset on one side being no round offset on the other.
    const Strike seen = !inverted || rule.kind() == Strike::Kind::Atm ? rule : Strike::absolute(1.0 / strike);
    const double level = inverted ? 1.0 / strike : strike;
    const auto kind = s->key_kind();
    if (kind == volatilityindexing::KeyKind::Level) return s->volatility_from_date(date, level);
    const ad::dual::Dual atm = inverted ? ad::dual::Dual(1.0 / forward) : forward;
    const ad::dual::Dual key =
        volatilitysurface::reading_key(kind, seen, level, atm, volatilityindexing::OffsetRule::Additive);
    return volatilitysurface::volatility_from_date(*s, date, key);
}

}  // namespace marivel::volatility::orientedfxvolsurface
