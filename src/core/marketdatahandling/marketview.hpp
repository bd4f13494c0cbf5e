#pragma once
// The lazily filled cache of constructed elements behind a pricing context and its market views. A context's
// base views share one cache; handles see the same content, and a context that lets go of its handle leaves the
// content unchanged for views that still hold it.
#include <memory>
#include <unordered_map>

#include "core/elements/sharedcell.hpp"
#include "core/marketdatahandling/constructedelementstore.hpp"
#include "indices/marketindex.hpp"
#include "rates/bootstrapping/bootstrappedcurve.hpp"

namespace marivel::core::marketdatahandling::marketview {

using indices::marketindex::MarketIndex;
using rates::bootstrapping::bootstrappedcurve::BootstrappedCurve;

struct CachedMarket {
    constructedelementstore::ConstructedElementStore elements;
    // The bootstrap result behind each bootstrapped discount curve of `elements`.
    std::unordered_map<MarketIndex, std::shared_ptr<const BootstrappedCurve>> bootstrapped_curves;
    // Present exactly for the settled discount curves, surfaces and cubes; true when built under a shock.
    std::unordered_map<MarketIndex, bool> curve_shocked;
    std::unordered_map<MarketIndex, bool> surface_shocked;
    std::unordered_map<MarketIndex, bool> cube_shocked;
};

// Single-threaded shared ownership with a run-time borrow flag (readers or one writer).
class MarketCache {
public:
    MarketCache() : cell_(std::make_unique<CachedMarket>()) {}

    elements::sharedcell::Ref<CachedMarket> borrow() const { return cell_.borrow(); }
    elements::sharedcell::RefMut<CachedMarket> borrow_mut() const { return cell_.borrow_mut(); }
    bool same_cache(const MarketCache& other) const { return cell_.same_object(other.cell_); }

    // Replaces the whole content: the store, each curve in its own shared handle, and unshocked flags for the
    // store's discount curves, surfaces and cubes. The cache must not be borrowed.
    static void seed(const MarketCache& cache, constructedelementstore::ConstructedElementStore store,
                     std::unordered_map<MarketIndex, BootstrappedCurve> curves);

private:
    elements::sharedcell::SharedCell<CachedMarket> cell_;
};

}  // namespace marivel::core::marketdatahandling::marketview
