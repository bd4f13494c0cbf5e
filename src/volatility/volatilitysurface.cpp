#include "volatility/volatilitysurface.hpp"

namespace marivel::volatility::volatilitysurface {

using ad::dual::Dual;
using volatilityindexing::KeyKind;
using volatilityindexing::OffsetRule;
using volatilityindexing::Strike;

Dual reading_key(KeyKind kind, const Strike& rule, double strike, const Dual& atm, OffsetRule offsets) {
    if (kind == KeyKind::Level) return Dual::constant(strike);
    if (rule.kind() == Strike::Kind::Absolute) return strike - atm;
    // An ATM or relative strike is a level fixed from today's forward, so its offset K - F moves as an absolute
    // strike's does. (atm - atm.value()) is +0 in value: x - (+0) keeps the plain key's bits, -0 included.
    const double key = volatilityindexing::reading_key(kind, rule, strike, atm.value(), offsets);
    return key - (atm - atm.value());
}

Result<Dual> volatility_from_date(const VolatilitySurface& surface, time::date::Date date, const Dual& key) {
    const double at = key.value();
    MV_TRY(Dual vol, surface.volatility_from_date(date, at));
    if (!key.has_node()) return vol;
    MV_TRY(const double slope, surface.smile_slope_from_date(date, at));
    // (key - at) is zero in value: the sum keeps the volatility's bits and adds the key's partial.
    return Dual(vol + (key - at) * slope);
}

}  // namespace marivel::volatility::volatilitysurface
