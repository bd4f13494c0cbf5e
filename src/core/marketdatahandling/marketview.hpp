#pragma once
// The lazily filled cache of constructed market elements behind a pricing context and its market views.
// A context owns one cache for its base views; an active scenario owns another for the views made under it.
#include <memory>
#include <unordered_map>

#include "core/elements/sharedcell.hpp"
#include "core/marketdatahandling/constructedelementstore.hpp"
#include "indices/marketindex.hpp"
#include "rates/bootstrapping/bootstrappedcurve.hpp"

namespace marivel::core::marketdatahandling::marketview {

using constructedelementstore::ConstructedElementStore;
using indices::marketindex::MarketIndex;
using rates::bootstrapping::bootstrappedcurve::BootstrappedCurve;

// What one cache holds. An index is in a flag map exactly when the element of that kind is settled here;
// the flag tells whether it was built under shocks that affect it. Credit curves, dividend curves and
// simulations carry no flag: their presence in `elements` marks them settled. Entries are only ever added;
// a cache is emptied by replacing its whole content.
struct CachedMarket {
    ConstructedElementStore elements;
    // The snapshot behind each bootstrapped discount curve of `elements`; later curves that depend on it
    // are bootstrapped against a copy.
    std::unordered_map<MarketIndex, std::shared_ptr<const BootstrappedCurve>> bootstrapped_curves;
    std::unordered_map<MarketIndex, bool> curve_shocked;
    std::unordered_map<MarketIndex, bool> surface_shocked;
    std::unordered_map<MarketIndex, bool> cube_shocked;
};

// A handle on one `CachedMarket`; copies see the same content. Any number of readers or one writer at a
// time: breaking the rule is a programming error and stops the process. Not for sharing between threads.
class MarketCache {
public:
    // A new, empty cache.
    MarketCache();

    elements::sharedcell::Ref<CachedMarket> borrow() const { return cell_.borrow(); }
    elements::sharedcell::RefMut<CachedMarket> borrow_mut() const { return cell_.borrow_mut(); }

    // Replaces the whole content in place (every handle sees it): the store's elements, each snapshot in a
    // handle of its own, and a false flag for every discount curve, surface and cube of the store. The
    // cache must not be borrowed meanwhile.
    static void seed(const MarketCache& cache, ConstructedElementStore store,
                     std::unordered_map<MarketIndex, BootstrappedCurve> bootstrapped_curves);

    // Whether two handles reach the same cache.
    bool same_cache(const MarketCache& other) const { return cell_.same_object(other.cell_); }

private:
    elements::sharedcell::SharedCell<CachedMarket> cell_;
};

}  // namespace marivel::core::marketdatahandling::marketview
