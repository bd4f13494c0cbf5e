#include "volatility/volatilitysurface.hpp"

namespace marivel::volatility::volatilitysurface {

using ad::dual::Dual;
using volatilityindexing::KeyKind;
using volatilityindexing::OffsetRule;
using volatilityindexing::Strike;

Dual reading_key(KeyKind kind, const Strike& rule, double strike, const Dual& atm, OffsetRule offsets) {
    if (kind == KeyKind::Level) return Dual::constant(strike);
    switch (rule.kind()) {
        case Strike::Kind::Atm: return Dual::constant(0.0);
        case Strike::Kind::Relative:
            if (offsets == OffsetRule::Additive) return Dual::constant(rule.value());
            return atm * rule.value();
        case Strike::Kind::Absolute: break;
    }
    return strike - atm;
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
