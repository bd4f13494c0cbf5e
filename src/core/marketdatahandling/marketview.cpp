#include "core/marketdatahandling/marketview.hpp"

#include <utility>

namespace marivel::core::marketdatahandling::marketview {

MarketCache::MarketCache() : cell_(std::make_unique<CachedMarket>()) {}

void MarketCache::seed(const MarketCache& cache, ConstructedElementStore store,
                       std::unordered_map<MarketIndex, BootstrappedCurve> bootstrapped_curves) {
    CachedMarket next;
    for (const auto& [index, element] : store.discount_curves) next.curve_shocked.emplace(index, false);
    for (const auto& [index, element] : store.volatility_surfaces) next.surface_shocked.emplace(index, false);
    for (const auto& [index, element] : store.volatility_cubes) next.cube_shocked.emplace(index, false);
    next.bootstrapped_curves.reserve(bootstrapped_curves.size());
    for (auto& [index, curve] : bootstrapped_curves)
        next.bootstrapped_curves.emplace(index, std::make_shared<const BootstrappedCurve>(std::move(curve)));
    next.elements = std::move(store);
    // Taking the writer's borrow enforces that nobody reads the cache while its content is replaced.
    auto content = cache.borrow_mut();
    *content = std::move(next);
}

}  // namespace marivel::core::marketdatahandling::marketview
