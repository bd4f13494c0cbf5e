/*
 * Looks up constructed elements by market index and answers an absent one with an empty optional
 * rather than an error, leaving the caller to decide whether that matters. The FX lookup builds on
 * the plain surface lookup.
 */
#include "core/marketdatahandling/constructedelementstore.hpp"

namespace marivel::core::marketdatahandling::constructedelementstore {

namespace {
template <class E>
std::optional<E> find(const ElementMap<E>& map, const MarketIndex& index) {
    auto it = map.find(index);
    if (it == map.end()) return std::nullopt;
    return it->second;
}
}  // namespace

std::optional<DiscountCurveElement> ConstructedElementStore::discount_curve(const MarketIndex& index) const {
    return find(discount_curves, index);
}

std::optional<VolatilitySurfaceElement> ConstructedElementStore::volatility_surface(const MarketIndex& index) const {
    return find(volatility_surfaces, index);
}

std::optional<VolatilityCubeElement> ConstructedElementStore::volatility_cube(const MarketIndex& index) const {
    return find(volatility_cubes, index);
}

std::optional<std::pair<VolatilitySurfaceElement, bool>> ConstructedElementStore::fx_volatility_surface(
    const indices::fxpair::FxPair& pair) const {
    // The quoted direction wins when both are stored. Asked for EUR/USD with only USD/EUR stored,
    // the second lookup answers with true; the surface itself is not converted, so the caller must
    // act on the flag.
    if (auto direct = volatility_surface(MarketIndex::fx_pair(pair))) return std::pair{std::move(*direct), false};
    if (auto reversed = volatility_surface(MarketIndex::fx_pair({pair.quote, pair.base})))
        return std::pair{std::move(*reversed), true};
    return std::nullopt;
}

}  // namespace marivel::core::marketdatahandling::constructedelementstore
