/*
 * Exercises the cache that market views read from: handles to one shared content, reached through
 * read and write borrows. Copying a handle shares the content, seeding replaces what is inside for
 * the handles that share it, and assigning a new cache to a handle moves that handle alone. The
 * content pairs curves and surfaces with flags saying whether a shock touched them, next to
 * bootstrapped curve snapshots. A borrow has to end before the cache is seeded.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "death_tests.hpp"
#include "ad/dual.hpp"
#include "core/elements/curveelement.hpp"
#include "core/elements/volatilitysurfaceelement.hpp"
#include "core/marketdatahandling/marketview.hpp"
#include "date_literals.hpp"
#include "math/interpolation/interpolator.hpp"
#include "rates/bootstrapping/bootstrappedcurve.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "math/interpolation/extrapolation.hpp"
#include "volatility/interpolatedvolatilitysurface.hpp"

namespace marketcache_test {

using namespace marivel;
using ad::dual::Dual;
using core::elements::curveelement::DiscountCurveElement;
using core::elements::volatilitysurfaceelement::SurfaceHandle;
using core::elements::volatilitysurfaceelement::VolatilitySurfaceElement;
using core::marketdatahandling::constructedelementstore::ConstructedElementStore;
using core::marketdatahandling::marketview::CachedMarket;
using core::marketdatahandling::marketview::MarketCache;
using indices::marketindex::MarketIndex;
using math::interpolation::interpolator::Interpolator;
using rates::bootstrapping::bootstrappedcurve::BootstrappedCurve;
using rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
using marivel::testing::D;
using time::daycounter::DayCounter;

namespace {

const auto kRef = D("2025-01-02");

DiscountCurveElement curve(const MarketIndex& index, double df) {
    auto c = DiscountTermStructure<Dual>::new_({kRef, D("2026-01-02")}, {Dual::constant(1.0), Dual::constant(df)},
                                               DayCounter::Actual365, Interpolator::LogLinear, true);
    return DiscountCurveElement(index, std::make_unique<DiscountTermStructure<Dual>>(std::move(c).value()));
}

VolatilitySurfaceElement surface(const MarketIndex& index) {
    using namespace volatility;
    interpolatedvolatilitysurface::SurfaceNodes nodes;
    nodes[time::period::Period(1, time::enums::TimeUnit::Years)][interpolatedvolatilitysurface::F64Key(0.0)] =
        Dual::constant(0.2);
    return VolatilitySurfaceElement(
        index, SurfaceHandle(std::make_unique<interpolatedvolatilitysurface::InterpolatedVolatilitySurface>(
                   index, std::move(nodes), kRef, volatilityindexing::VolatilityType::Normal,
                   volatilityindexing::SmileType::Strike, math::interpolation::extrapolation::ExtrapolationPolicy::Flat)));
}

// Has the same shape as curve() for the same df, but in plain doubles and year fractions: 1.0 at
// time 0 and df at time 1.
BootstrappedCurve snapshot(const MarketIndex& index, double df) {
    return BootstrappedCurve::from_discount_factors(index, {0.0, 1.0}, {1.0, df}, kRef, Interpolator::LogLinear,
                                                    DayCounter::Actual365);
}

template <class V>
std::map<std::string, bool> by_text(const std::unordered_map<MarketIndex, V>& flags) {
    // An ordered map keyed by text makes the comparison independent of hash order and readable on
    // failure. Two indices with the same text would fold into one entry, since emplace keeps the
    // first.
    std::map<std::string, bool> out;
    for (const auto& [index, flag] : flags) out.emplace(index.to_string(), flag);
    return out;
}

}  // namespace

TEST(MarketCache, SeedReplacesTheContentAndFlagsEverySeededCurveAndSurfaceUnshocked) {
    ConstructedElementStore store;
    const DiscountCurveElement estr = curve(MarketIndex::ESTR, 0.97);
    store.discount_curves.emplace(MarketIndex::ESTR, estr);
    store.discount_curves.emplace(MarketIndex::EURIBOR6m, curve(MarketIndex::EURIBOR6m, 0.96));
    store.volatility_surfaces.emplace(MarketIndex::EURIBOR6m, surface(MarketIndex::EURIBOR6m));
    std::unordered_map<MarketIndex, BootstrappedCurve> snapshots;
    snapshots.emplace(MarketIndex::ESTR, snapshot(MarketIndex::ESTR, 0.97));

    MarketCache cache;
    {
        // Earlier content, some of it shocked: all of it goes with the seed.
        auto c = cache.borrow_mut();
        // SOFR is absent from the store, so a SOFR entry found after the seed would be left over
        // from here. The enclosing block ends the write borrow before seed is called, which would
        // otherwise stop the process.
        c->elements.discount_curves.emplace(MarketIndex::SOFR, curve(MarketIndex::SOFR, 0.95));
        c->curve_shocked.emplace(MarketIndex::SOFR, true);
        c->cube_shocked.emplace(MarketIndex::SOFR, true);
        c->bootstrapped_curves.emplace(MarketIndex::SOFR,
                                       std::make_shared<const BootstrappedCurve>(snapshot(MarketIndex::SOFR, 0.95)));
    }
    MarketCache::seed(cache, store, std::move(snapshots));

    const auto c = cache.borrow();
    using Flags = std::map<std::string, bool>;
    EXPECT_EQ(by_text(c->curve_shocked), (Flags{{"ESTR", false}, {"EURIBOR6m", false}}));
    EXPECT_EQ(by_text(c->surface_shocked), (Flags{{"EURIBOR6m", false}}));
    // The store has no cubes, so the SOFR cube flag set above would show here if seeding merged
    // into the old content instead of replacing it.
    EXPECT_TRUE(c->cube_shocked.empty());
    ASSERT_EQ(c->elements.discount_curves.size(), 2u);
    // Handles are taken over, not curves copied.
    EXPECT_TRUE(c->elements.discount_curves.at(MarketIndex::ESTR).shares_curve_with(estr));
    EXPECT_TRUE(c->elements.volatility_surfaces.at(MarketIndex::EURIBOR6m)
                    .handle()
                    .same_object(store.volatility_surfaces.at(MarketIndex::EURIBOR6m).handle()));
    ASSERT_EQ(c->bootstrapped_curves.size(), 1u);
    ASSERT_TRUE(c->bootstrapped_curves.count(MarketIndex::ESTR));
    EXPECT_EQ(c->bootstrapped_curves.at(MarketIndex::ESTR)->market_index(), MarketIndex::ESTR);
}

TEST(MarketCache, HandlesShareOneContentAndAnOldHandleKeepsAReplacedCache) {
    MarketCache owner;
    const MarketCache view = owner;  // what a view made from the owner holds
    EXPECT_TRUE(view.same_cache(owner));
    EXPECT_FALSE(MarketCache().same_cache(owner));

    ConstructedElementStore store;
    store.discount_curves.emplace(MarketIndex::ESTR, curve(MarketIndex::ESTR, 0.97));
    MarketCache::seed(owner, store, {});
    // The view was copied before the seed, so finding ESTR here shows that seeding writes into the
    // shared content rather than giving the owner a new one.
    EXPECT_EQ(view.borrow()->curve_shocked.count(MarketIndex::ESTR), 1u);
    // Something added through one handle is seen through the other.
    view.borrow_mut()->surface_shocked.emplace(MarketIndex::SOFR, true);
    // The write borrow above is a temporary that ends with its statement, so this read does not
    // collide with it. It was taken through a const handle: constness covers the handle, not the
    // content.
    EXPECT_TRUE(owner.borrow()->surface_shocked.at(MarketIndex::SOFR));

    // The owner replaces its cache (as the context's setters do): the view keeps the old one, unchanged.
    owner = MarketCache();
    // Assignment points the owner at fresh content, while the old content lives on because the
    // view still refers to it.
    EXPECT_FALSE(view.same_cache(owner));
    EXPECT_TRUE(owner.borrow()->curve_shocked.empty());
    const auto kept = view.borrow();
    EXPECT_EQ(kept->elements.discount_curves.size(), 1u);
    EXPECT_EQ(kept->curve_shocked.size(), 1u);
    EXPECT_EQ(kept->surface_shocked.size(), 1u);
}

TEST(MarketCacheDeathTest, SeedingABorrowedCacheStopsTheProcess) {
    use_threadsafe_death_tests();
    MarketCache cache;
    // The statement runs in a child process, where the named read borrow lives to the end of the
    // block and is still held when seed is called. Store and snapshots are empty, so the borrow is
    // what stops it; the text is matched against the child's error output.
    EXPECT_DEATH(
        {
            const auto reading = cache.borrow();
            MarketCache::seed(cache, ConstructedElementStore{}, {});
        },
        "borrowed");
}

}  // namespace marketcache_test
