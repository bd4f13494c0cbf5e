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
    using volatilityindexing::Strike;
    auto s = surface.surface();
    const auto kind = s->key_kind();
    if (kind == volatilityindexing::KeyKind::Level)
        return s->volatility_from_date(date, inverted ? 1.0 / strike : strike);
    if (!inverted || rule.kind() == Strike::Kind::Atm)
        return volatilitysurface::volatility_from_date(
            *s, date,
            volatilitysurface::reading_key(kind, rule, strike, forward, volatilityindexing::OffsetRule::Additive));
    // Seen from the reversed pair the option is struck at the level 1/K on the forward 1/F, an offset on one side
    // being no round offset on the other; a relative strike's level F + r moves with the forward as it is struck.
    const Dual level = rule.kind() == Strike::Kind::Relative ? Dual(1.0 / (forward + rule.value()))
                                                             : Dual::constant(1.0 / strike);
    return volatilitysurface::volatility_from_date(*s, date, Dual(level - 1.0 / forward));
}

}  // namespace marivel::volatility::orientedfxvolsurface
