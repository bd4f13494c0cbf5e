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
    using ad::dual::Dual;
    auto s = surface.surface();
    const auto kind = s->key_kind();
    if (kind == volatilityindexing::KeyKind::Level)
        return s->volatility_from_date(date, inverted ? 1.0 / strike : strike);
    if (!inverted)
        return volatilitysurface::volatility_from_date(
            *s, date,
            volatilitysurface::reading_key(kind, rule, strike, forward, volatilityindexing::OffsetRule::Additive));
    // Seen from the reversed pair the option is struck at the level 1/K on the forward 1/F, an offset on one side
    // being no round offset on the other. An ATM or relative strike is a level fixed from today's forward, held
    // as an absolute one is; at the money 1/K - 1/F is 0 in value, as the plain key.
    return volatilitysurface::volatility_from_date(*s, date, Dual(Dual::constant(1.0 / strike) - 1.0 / forward));
}

}  // namespace marivel::volatility::orientedfxvolsurface
