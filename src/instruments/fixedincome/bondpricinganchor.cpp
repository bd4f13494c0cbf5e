/*
 * Checks that an anchor's figure can be used for its kind.
 */
#include "instruments/fixedincome/bondpricinganchor.hpp"

#include <cmath>

namespace marivel::instruments::fixedincome::bondpricinganchor {

Status BondPricingAnchor::validate() const {
    const double v = value();
    if (!std::isfinite(v)) return MVError::invalid_value("Bond pricing anchor must be finite");
    const Kind k = kind();
    // Zero is refused for a price, but a spread may be zero or negative: a ZSpread of -0.002
    // passes.
    if ((k == Kind::CleanPrice || k == Kind::DirtyPrice) && v <= 0.0)
        return MVError::invalid_value("Clean and dirty bond prices must be positive");
    return {};
}

}  // namespace marivel::instruments::fixedincome::bondpricinganchor
