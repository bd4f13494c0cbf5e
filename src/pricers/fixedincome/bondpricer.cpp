/*
 * Ties each spread measure to the bonds it suits, OAS with a call schedule and Z-spread without,
 * before any market data is fetched.
 */
#include "pricers/fixedincome/bondpricer.hpp"

namespace marivel::pricers::fixedincome::bondpricer::detail {

Status check_call_schedule(bool callable, BondPricingAnchor::Kind anchor,
                           const std::vector<Request>& requests) {
    using Kind = BondPricingAnchor::Kind;
    if (!callable && anchor == Kind::OAS)
        return MVError::invalid_value("OAS requires a bond with an issuer call schedule");
    if (callable && anchor == Kind::ZSpread)
        return MVError::invalid_value("An issuer-call bond must be anchored by clean price, dirty price, or OAS");
    // The frame fills both results from the same spread number, so unchecked, a plain bond's
    // Z-spread would be returned as its OAS.
    if (!callable && pricerframe::asks(requests, RequestKind::OAS))
        return MVError::invalid_value("OAS is not defined for a bond without an issuer call schedule");
    if (callable && pricerframe::asks(requests, RequestKind::ZSpread))
        return MVError::invalid_value("Use OAS rather than ZSpread for an issuer-call bond");
    // Price anchors pass either way: a callable bond anchored by clean price and asked for OAS
    // gets here.
    return {};
}

}  // namespace marivel::pricers::fixedincome::bondpricer::detail
