#include "core/marketdatahandling/marketview.hpp"

namespace marivel::core::marketdatahandling::marketview {

void MarketCache::seed(const MarketCache& cache, constructedelementstore::ConstructedElementStore store,
                       std::unordered_map<MarketIndex, BootstrappedCurve> curves) {
    CachedMarket fresh;
    for (const auto& [index, e] : store.discount_curves) fresh.curve_shocked.emplace(index, false);
    for (const auto& [index, e] : store.volatility_surfaces) fresh.surface_shocked.emplace(index, false);
    for (const auto& [index, e] : store.volatility_cubes) fresh.cube_shocked.emplace(index, false);
    for (auto& [index, curve] : curves)
        fresh.bootstrapped_curves.emplace(index, std::make_shared<const BootstrappedCurve>(std::move(curve)));
    fresh.elements = std::move(store);
    *cache.borrow_mut() = std::move(fresh);
}

}  // namespace marivel::core::marketdatahandling::marketview
