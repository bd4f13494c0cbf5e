// Interpolated surfaces and cubes: lookups, their messages, sensitivities to the nodes, clones, the FX view
// and the element store.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "death_tests.hpp"
#include "ad/tape.hpp"
#include "core/marketdatahandling/constructedelementstore.hpp"
#include "date_literals.hpp"
#include "math/interpolation/multilinear.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "volatility/interpolatedvolatilitycube.hpp"
#include "volatility/interpolatedvolatilitysurface.hpp"
#include "volatility/orientedfxvolsurface.hpp"

namespace marivel::volatility::lookups_test {
namespace {

using ad::dual::Dual;
namespace forward = ad::forward;
using core::elements::volatilitysurfaceelement::SurfaceHandle;
using core::elements::volatilitysurfaceelement::VolatilitySurfaceElement;
using indices::marketindex::MarketIndex;
using interpolatedvolatilitycube::CubeNodes;
using interpolatedvolatilitycube::InterpolatedVolatilityCube;
using interpolatedvolatilitysurface::InterpolatedVolatilitySurface;
using interpolatedvolatilitysurface::SurfaceNodes;
using time::period::Period;
using volatilityindexing::F64Key;
using Policy = math::interpolation::extrapolation::ExtrapolationPolicy;
using U = time::enums::TimeUnit;

const MarketIndex kSofr{MarketIndex::SOFR};
// Dates are written as this date plus a number of days, and the lookups count 365 days as one
// year, so `kRef + 365` falls exactly on a 1Y slice.
const time::date::Date kRef = marivel::testing::D("2025-01-02");

Period P(int n, U u) { return Period(n, u); }

// Builds a surface from flat (expiry, key, volatility) rows. The rows go into a nested sorted map,
// so a repeated expiry and key keeps the last volatility, and labels given later follow the map's
// order, not the order of the rows.
InterpolatedVolatilitySurface surface(
    const std::vector<std::tuple<Period, double, double>>& nodes, Policy policy,
    const MarketIndex& index = kSofr) {
    SurfaceNodes m;
    // `Dual::make` gives a number linked to the tape while a recording is on, so whether a surface
    // is built before or after `start_recording_fwd` decides if its nodes start out linked.
    for (const auto& [p, k, v] : nodes) m[p][F64Key(k)] = Dual::make(v);
    return InterpolatedVolatilitySurface(index, std::move(m), kRef, volatilityindexing::VolatilityType::Black,
                                         volatilityindexing::SmileType::Strike, policy);
}

// A failed lookup becomes NaN, which equals nothing, so the comparisons below fail on it instead
// of passing by accident.
double value(const Result<Dual>& r) { return r ? r->value() : std::nan(""); }
// Success gives "ok", so an expected error that does not occur shows up as a plain mismatch.
std::string error(const Result<Dual>& r) { return r ? "ok" : r.error().to_string(); }

// 1Y: keys 1 and 3; 2Y: keys 2 and 4.
std::vector<std::tuple<Period, double, double>> four_nodes() {
    // The two slices cover different key ranges, which lets a key lie inside one and outside the
    // other. Volatility is a tenth of the key at all four nodes.
    return {{P(1, U::Years), 1.0, 0.10}, {P(1, U::Years), 3.0, 0.30}, {P(2, U::Years), 2.0, 0.20},
            {P(2, U::Years), 4.0, 0.40}};
}

// A lookup first interpolates linearly in the key inside the slices on either side of the expiry,
// then linearly between those results in expiry years. Under Reject the key has to lie inside the
// range of each slice used, so being within the overall range of 1 to 4 is not enough.
TEST(SurfaceLookup, SlicesInterpolateInKeyThenInExpiryYears) {
    auto flat = surface(four_nodes(), Policy::Flat);
    auto reject = surface(four_nodes(), Policy::Reject);
    // 18M x 3.5: the 1Y slice stops at key 3, the 2Y slice covers it.
    // Under Reject the surface says where its quotes are and which policy reads past them.
    const std::string spans = " (they span expiries 1Y to 2Y and keys 1 to 4, each expiry over its own keys) and its "
                              "extrapolation_policy is Reject: quote the surface there, or give its configuration "
                              "\"extrapolation_policy\": \"Flat\", which reads the nearest quotes: ";
    EXPECT_EQ(error(reject.volatility_from_period(P(18, U::Months), 3.5)),
              "volatility surface SOFR has no quotes around expiry 18M and key 3.5" + spans +
                  "Interpolation error: Could not bilinearly interpolate volatility for expiry 18M and key 3.5 on SOFR");
    // The 2Y slice gives 0.20 + 0.75 * 0.20 = 0.35, the 1Y slice is held at its last value 0.30,
    // and 18M is halfway between them, so the answer is 0.325.
    const double v2y = 0.20 + (3.5 - 2.0) / 2.0 * (0.40 - 0.20);
    EXPECT_DOUBLE_EQ(value(flat.volatility_from_period(P(18, U::Months), 3.5)), 0.30 + 0.5 * (v2y - 0.30));
    // An expiry on a slice uses that slice alone, under either policy.
    EXPECT_DOUBLE_EQ(value(reject.volatility_from_period(P(12, U::Months), 2.0)), 0.20);
    EXPECT_DOUBLE_EQ(value(reject.volatility_from_period(P(1, U::Years), 3.0)), 0.30);
    // 365 days out is one year.
    EXPECT_DOUBLE_EQ(value(reject.volatility_from_date(kRef + 365, 2.0)), 0.20);
    // Key messages are plain decimals.
    EXPECT_EQ(error(reject.volatility_from_period(P(400, U::Days), 1e-7)),
              "volatility surface SOFR has no quotes around expiry 400D and key 0.0000001" + spans +
                  "Interpolation error: Could not bilinearly interpolate volatility for expiry 400D and key 0.0000001 "
                  "on SOFR");
    // Here the key is inside both slices and only the expiry is out of range, yet the wording of
    // the refusal is the same.
    EXPECT_EQ(error(reject.volatility_from_period(P(5, U::Years), 2.0)),
              "volatility surface SOFR has no quotes around expiry 5Y and key 2" + spans +
                  "Interpolation error: Could not bilinearly interpolate volatility for expiry 5Y and key 2 on SOFR");
    // Flat can move a key to the nearest quote but has no nearest quote for NaN, so this lookup
    // fails even under Flat. The hint about switching the policy is left out, as it would not
    // help.
    EXPECT_EQ(error(flat.volatility_from_period(P(1, U::Years), std::nan(""))),
              "Interpolation error: Could not bilinearly interpolate volatility for expiry 1Y and key NaN on SOFR");
}

TEST(SurfaceLookup, ReferenceDateIsBelowEverySliceAndFlatTakesTheShortestExpiry) {
    // 2Y comes before 6M in node order; the shortest expiry in years is still 6M.
    const std::vector<std::tuple<Period, double, double>> nodes = {{P(2, U::Years), 1.0, 0.25},
                                                                    {P(6, U::Months), 1.0, 0.15}};
    // The reference date is an expiry of zero years, below the first slice at 0.5, so Flat reads
    // the 6M quote. Taking the first entry of the map would give 0.25 instead.
    EXPECT_DOUBLE_EQ(value(surface(nodes, Policy::Flat).volatility_from_date(kRef, 1.0)), 0.15);
    EXPECT_EQ(error(surface(nodes, Policy::Reject).volatility_from_date(kRef, 1.0)),
              "volatility surface SOFR has no quotes around expiry 0D and key 1 (they span expiries 6M to 2Y and keys 1 "
              "to 1, each expiry over its own keys) and its extrapolation_policy is Reject: quote the surface there, or "
              "give its configuration \"extrapolation_policy\": \"Flat\", which reads the nearest quotes: "
              "Interpolation error: Could not bilinearly interpolate volatility for expiry 0D and key 1 on SOFR");
}

// With one node nothing can be interpolated: Flat returns its volatility for any of these queries,
// and Reject answers only at the node itself. 12M matches the 1Y node because coordinates are
// compared in years.
TEST(SurfaceLookup, SingleNodeAnswersEverywhereOnlyUnderFlat) {
    auto flat = surface({{P(1, U::Years), 0.5, 0.2}}, Policy::Flat);
    auto reject = surface({{P(1, U::Years), 0.5, 0.2}}, Policy::Reject);
    for (auto [expiry, key] : {std::pair{P(1, U::Days), -3.0}, {P(30, U::Years), 0.5}, {P(1, U::Years), 9.0}})
        EXPECT_DOUBLE_EQ(value(flat.volatility_from_period(expiry, key)), 0.2);
    EXPECT_DOUBLE_EQ(value(reject.volatility_from_period(P(12, U::Months), 0.5)), 0.2);
    EXPECT_FALSE(reject.volatility_from_period(P(1, U::Years), 0.6));
    EXPECT_FALSE(reject.volatility_from_period(P(13, U::Months), 0.5));
}

// The sorted list kept by a surface answers exactly as interpolating a fresh list per lookup.
TEST(SurfaceLookup, KeptSortedListAgreesWithAFreshInterpolationOnEveryQuery) {
    // The fixed seed keeps the draws the same from run to run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> key(-0.02, 0.08), expiry(0.0, 40.0);
    std::vector<std::tuple<Period, double, double>> nodes;
    const std::vector<Period> expiries = {P(2, U::Years), P(6, U::Months), P(3, U::Weeks), P(10, U::Years),
                                          P(18, U::Months)};
    // About one node in five is dropped, since a draw from -0.02 to 0.08 is below 0.06 in 80% of
    // cases, and the keys of some expiries are shifted by 0.001 or 0.002. The slices therefore
    // have different keys and lengths. The expiries are also listed out of order, so the sorting
    // inside the surface has work to do.
    for (const auto& e : expiries)
        for (double k : {0.0, 0.01, 0.03, 0.05})
            if (key(rng) < 0.06) nodes.emplace_back(e, k + (e.length() % 3) * 0.001, 0.1 + key(rng));
    for (Policy policy : {Policy::Flat, Policy::Reject}) {
        auto s = surface(nodes, policy);
        std::vector<math::interpolation::multilinear::Node<Dual, 2>> fresh;
        // The fresh list must use the same expiry coordinate as the surface, hence
        // `period_in_years`; it is left in the order the nodes were drawn.
        for (const auto& [e, k, v] : nodes) fresh.push_back({{volatilityindexing::period_in_years(e), k}, Dual::constant(v)});
        for (int i = 0; i < 400; ++i) {
            // Months run from -5 to 114, which covers expiries before the reference date and
            // before the 3W slice, while the longest slice, 10Y, is never passed. Keys reach
            // beyond both ends of the quotes.
            const int months = static_cast<int>(expiry(rng) * 3.0) - 5;
            const double k = key(rng);
            auto direct = math::interpolation::multilinear::interpolate<Dual, 2>({months / 12.0, k}, fresh, policy);
            auto kept = s.volatility_from_period(P(months, U::Months), k);
            // Both routes must first agree on whether there is an answer. The values are then
            // compared exactly, because sorting is not allowed to change even the last bit.
            ASSERT_EQ(static_cast<bool>(direct), static_cast<bool>(kept)) << months << "M " << k;
            if (direct) EXPECT_EQ(direct->value(), kept->value()) << months << "M " << k;
        }
    }
    // Two nodes at one coordinate (1Y and 12M) make every lookup fail, as the fresh list does.
    auto clash = surface({{P(1, U::Years), 0.0, 0.2}, {P(12, U::Months), 0.0, 0.3}}, Policy::Flat);
    // The query sits on the shared coordinate under Flat, so range cannot be the cause of the
    // failure. The map keeps both nodes because 1Y and 12M are different keys there, though equal
    // in years.
    EXPECT_FALSE(clash.volatility_from_period(P(1, U::Years), 0.0));
}

// Works on a clone: the recording starts, the clone's nodes are put on the tape, a lookup is made
// and swept backwards, and the adjoints are compared with bumped rebuilds. For 18M and key 2.5 the
// node weights are 0.125, 0.375, 0.375 and 0.125.
TEST(SurfacePillars, SweepReachesTheNodesAsFiniteDifferencesSay) {
    auto nodes = four_nodes();
    auto base = surface(nodes, Policy::Flat).with_labels({"a", "b", "c", "d"});
    auto clone = base.clone_surface();
    ASSERT_TRUE(clone);
    // The recording has to be on before the pillars are put on the tape; with it off, the same
    // call removes the links instead.
    ad::tape::start_recording_fwd();
    {
        // The block ends the mutable borrow before the shared one below is taken. A read and a
        // write borrow of one surface must not overlap.
        auto s = clone->borrow_mut();
        s->put_pillars_on_tape();
    }
    auto s = clone->borrow();
    auto v = s->volatility_from_period(P(18, U::Months), 2.5);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->backward_to_mark());
    auto pillars = *s->pillars();
    ASSERT_EQ(pillars.size(), 4u);
    const double h = 1e-6;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // One volatility is moved up and down by h and the whole surface rebuilt, so the
        // difference does not rely on the tape. The lookup is linear in the volatilities, so a
        // central difference has no truncation error.
        auto up = nodes, down = nodes;
        std::get<2>(up[i]) += h;
        std::get<2>(down[i]) -= h;
        const double fd = (value(surface(up, Policy::Flat).volatility_from_period(P(18, U::Months), 2.5)) -
                           value(surface(down, Policy::Flat).volatility_from_period(P(18, U::Months), 2.5))) /
                          (2 * h);
        // Pillar i belongs to row i only because `four_nodes` already lists its rows in map order,
        // by expiry and then by key.
        auto adj = pillars[i].second->adjoint();
        ASSERT_TRUE(adj) << pillars[i].first;
        EXPECT_NEAR(forward::primal(*adj), fd, 1e-8) << pillars[i].first;
    }
    ad::tape::stop_recording_fwd();
}

// A key that moves with the market (an offset K - F) reads the same volatility and carries the smile's slope:
// that of the segment the key falls in, the one above it at a node, the one below it at the last node, nothing
// beyond the keys under Flat; across expiries weighted as the volatilities are.
TEST(SurfaceLookup, AMovingKeyCarriesTheSmileSlopeWhereTheLookupReadsIt) {
    // 1Y: keys 1, 2, 3; 2Y: keys 1, 2.5, 4.
    const std::vector<std::tuple<Period, double, double>> nodes = {
        {P(1, U::Years), 1.0, 0.10}, {P(1, U::Years), 2.0, 0.15}, {P(1, U::Years), 3.0, 0.30},
        {P(2, U::Years), 1.0, 0.20}, {P(2, U::Years), 2.5, 0.22}, {P(2, U::Years), 4.0, 0.40}};
    // The slope jumps at a node, so a central difference there would average two segments. Above
    // and Below take the difference on the side whose slope the lookup is expected to carry.
    enum class Side { Both, Above, Below, None };
    struct Row {
        int days;
        double key;
        Policy policy;
        Side side;  // how the finite difference is taken; None: the lookup fails
    };
    // At 365 days and key 2 the slope is 0.05 below and 0.15 above, and 0.15 is expected. At 548
    // days and key 3.2 the 1Y slice is flat past key 3, so only the 2Y slope 0.12 counts, weighted
    // by 548 / 365 - 1, about 0.50, which gives about 0.060. 1095 and 180 days lie outside the
    // expiries and use the slope of the nearest slice.
    const Row rows[] = {
        {548, 1.7, Policy::Reject, Side::Both},  {548, 3.2, Policy::Flat, Side::Both},
        {365, 2.0, Policy::Reject, Side::Above}, {365, 3.0, Policy::Reject, Side::Below},
        {730, 1.0, Policy::Flat, Side::Above},   {548, 5.0, Policy::Flat, Side::Both},
        {548, 0.5, Policy::Flat, Side::Both},    {1095, 1.5, Policy::Flat, Side::Both},
        {180, 2.6, Policy::Flat, Side::Both},    {548, 5.0, Policy::Reject, Side::None},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.days) + " days, key " + std::to_string(row.key));
        const auto date = kRef + row.days;
        // Built while the recording is off, so this surface has no tape links; it serves the
        // finite differences and the check with an unmoving key.
        auto plain = surface(nodes, row.policy);
        auto at = [&](double k) { return value(plain.volatility_from_date(date, k)); };
        ad::tape::start_recording_fwd();
        auto recorded = surface(nodes, row.policy);
        // The key has to be made after the recording starts, or it would have no node to collect
        // an adjoint.
        const Dual key = Dual::make(row.key);
        auto v = volatilitysurface::volatility_from_date(recorded, date, key);
        if (row.side == Side::None) {
            // A failing lookup must give the same text for a moving key as for a plain one. The
            // recording is stopped before `continue` so that the next row again builds its plain
            // surface with the tape off.
            EXPECT_EQ(error(v), error(plain.volatility_from_date(date, row.key)));
            ad::tape::stop_recording_fwd();
            continue;
        }
        ASSERT_TRUE(v) << error(v);
        EXPECT_EQ(v->value(), at(row.key));  // the value keeps its bits
        ASSERT_TRUE(v->backward_to_mark());
        const double slope = forward::primal(*key.adjoint());
        ad::tape::stop_recording_fwd();
        const double h = 1e-6;
        const double fd = row.side == Side::Above   ? (at(row.key + h) - at(row.key)) / h
                          : row.side == Side::Below ? (at(row.key) - at(row.key - h)) / h
                                                    : (at(row.key + h) - at(row.key - h)) / (2 * h);
        EXPECT_NEAR(slope, fd, 1e-8);
        // A key that does not move reads the plain lookup.
        auto still = volatilitysurface::volatility_from_date(plain, date, Dual::constant(row.key));
        ASSERT_TRUE(still);
        EXPECT_EQ(still->value(), at(row.key));
        EXPECT_FALSE(still->has_node());
    }
}

// The surface is built during a recording, so its nodes are linked from the start. The clone must
// keep the volatilities but none of the links, and taking it must leave the source's links in
// place.
TEST(SurfacePillars, CloneIsDetachedAndTheTapeOffClearsLinks) {
    ad::tape::start_recording_fwd();
    auto base = surface(four_nodes(), Policy::Reject);
    auto clone = base.clone_surface();
    ASSERT_TRUE(clone);
    EXPECT_FALSE(base.pillars());  // no labels, no pillars
    // `with_labels` takes the surface by move, so `base` must not be read from here on. The clone
    // was taken earlier and stays without labels.
    auto copy = std::move(base).with_labels({"a", "b", "c", "d"});
    const auto source = *copy.pillars();
    {
        auto c = clone->borrow_mut();
        EXPECT_FALSE(c->pillars());  // the clone copied the (absent) labels
        EXPECT_DOUBLE_EQ(value(c->volatility_from_period(P(1, U::Years), 3.0)), 0.30);
        auto lookup = c->volatility_from_period(P(1, U::Years), 3.0);
        // The tape is still on here, so the missing node shows that the clone's volatilities are
        // constants and not that recording has ended.
        EXPECT_FALSE(lookup->has_node());
        // The number inside is nested, a value and a tangent that each have a value and a tangent.
        // All four parts are checked, so that no derivative survives in a tangent either.
        const auto& f = lookup->fwd();
        EXPECT_EQ(f.value.value, 0.30);
        EXPECT_EQ(f.value.tangent, 0.0);
        EXPECT_EQ(f.tangent.value, 0.0);
        EXPECT_EQ(f.tangent.tangent, 0.0);
    }
    for (const auto& [label, v] : source) EXPECT_TRUE(v->has_node()) << label;  // the source is unchanged
    ad::tape::stop_recording_fwd();
    // With the recording off this call clears the old links. Without it the pillars would still
    // refer to nodes of the recording that has ended.
    copy.put_pillars_on_tape();
    for (const auto& [label, v] : *copy.pillars()) EXPECT_FALSE(v->has_node()) << label;
    EXPECT_FALSE(copy.volatility_from_period(P(1, U::Years), 3.0)->has_node());
}

// Nests the rows as expiry, tenor and key. A repeated triple keeps the last volatility, and labels
// follow this nested order.
CubeNodes cube_nodes(const std::vector<std::tuple<Period, Period, double, double>>& nodes) {
    CubeNodes m;
    for (const auto& [e, t, k, v] : nodes) m[e][t][F64Key(k)] = Dual::make(v);
    return m;
}

// The 2Y expiry has a 5Y tenor but no 10Y one, so the grid is ragged and a tenor can be inside the
// range of one expiry and outside that of the next.
TEST(CubeLookup, TenorSlicesWithinExpirySlices) {
    const std::vector<std::tuple<Period, Period, double, double>> nodes = {
        {P(1, U::Years), P(5, U::Years), 0.0, 0.10},  {P(1, U::Years), P(5, U::Years), 1.0, 0.20},
        {P(1, U::Years), P(10, U::Years), 0.0, 0.30}, {P(1, U::Years), P(10, U::Years), 1.0, 0.40},
        {P(2, U::Years), P(5, U::Years), 0.0, 0.50},  {P(2, U::Years), P(5, U::Years), 1.0, 0.60}};
    auto make = [&](Policy p) {
        return InterpolatedVolatilityCube(kSofr, cube_nodes(nodes), kRef, volatilityindexing::VolatilityType::Black,
                                          volatilityindexing::SmileType::Strike, p);
    };
    auto flat = make(Policy::Flat), reject = make(Policy::Reject);
    // On a node's expiry and tenor: linear in the key only; 60M is the 5Y tenor.
    EXPECT_DOUBLE_EQ(value(reject.volatility_from_period(P(1, U::Years), P(60, U::Months), 0.25)), 0.125);
    // 7Y lies between the 1Y expiry's tenors but past the single tenor of 2Y, so Reject refuses.
    // The cube gives just the interpolation error, without the text about spans and policy that a
    // surface adds.
    EXPECT_EQ(error(reject.volatility_from_period(P(18, U::Months), P(7, U::Years), 0.0)),
              "Interpolation error: Could not trilinearly interpolate volatility for expiry 18M, maturity 7Y and key 0 "
              "on SOFR");
    // The 1Y expiry at tenor 7Y is 0.4 of the way from 5Y to 10Y, giving 0.18. The 2Y expiry is
    // held at its 5Y value 0.50, and 18M is halfway, so the result is 0.34.
    const double one_year = 0.10 + 0.4 * (0.30 - 0.10);
    EXPECT_DOUBLE_EQ(value(flat.volatility_from_period(P(18, U::Months), P(7, U::Years), 0.0)),
                     one_year + 0.5 * (0.50 - one_year));
    // 400 days fall just past 1Y, so the 2Y expiry is needed too, and it has no 10Y tenor. At
    // exactly 365 days, below, the 1Y expiry alone answers.
    EXPECT_EQ(error(reject.volatility_from_date(kRef + 400, P(10, U::Years), 0.0)),
              "Interpolation error: Could not trilinearly interpolate volatility for expiry 400D, maturity 10Y and key "
              "0 on SOFR");
    EXPECT_DOUBLE_EQ(value(reject.volatility_from_date(kRef + 365, P(10, U::Years), 1.0)), 0.40);

    // There must be one label per node, six here. The clone carries the labels along with the
    // values but, with no recording on, no tape links.
    auto labelled = make(Policy::Flat).with_labels({"a", "b", "c", "d", "e", "f"});
    auto clone = labelled.clone_cube();
    ASSERT_TRUE(clone);
    auto c = clone->borrow();
    EXPECT_EQ(c->pillar_labels()->size(), 6u);
    for (const auto& [label, v] : *c->pillars()) EXPECT_FALSE(v->has_node()) << label;
    EXPECT_DOUBLE_EQ(value(c->volatility_from_period(P(2, U::Years), P(5, U::Years), 1.0)), 0.60);
}

// Each tenor has a single key, and the lookup is made at that key, so the weights depend on expiry
// and tenor alone.
TEST(CubePillars, SweepReachesTheNodes) {
    const std::vector<std::tuple<Period, Period, double, double>> nodes = {
        {P(1, U::Years), P(5, U::Years), 0.0, 0.10},  {P(1, U::Years), P(10, U::Years), 0.0, 0.30},
        {P(2, U::Years), P(5, U::Years), 0.0, 0.50},  {P(2, U::Years), P(10, U::Years), 0.0, 0.70}};
    InterpolatedVolatilityCube cube(kSofr, cube_nodes(nodes), kRef, volatilityindexing::VolatilityType::Black,
                                    volatilityindexing::SmileType::Strike, Policy::Flat);
    cube = std::move(cube).with_labels({"a", "b", "c", "d"});
    ad::tape::start_recording_fwd();
    // The cube was built before the recording began, so this call is what links its nodes; without
    // it the sweep would have nothing to reach.
    cube.put_pillars_on_tape();
    auto v = cube.volatility_from_period(P(15, U::Months), P(6, U::Years), 0.0);
    ASSERT_TRUE(v && v->backward_to_mark());
    // Weights: expiry 0.25 towards 2Y, tenor 0.2 towards 10Y.
    const double expected[] = {0.75 * 0.8, 0.75 * 0.2, 0.25 * 0.8, 0.25 * 0.2};
    auto pillars = *cube.pillars();
    // The expected weights are 0.60, 0.15, 0.20 and 0.05 and add up to 1. They are listed in the
    // order expiry, then tenor, which is also the order of the pillars.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(forward::primal(*pillars[i].second->adjoint()), expected[i], 1e-12);
    ad::tape::stop_recording_fwd();
}

// The handle takes ownership of the new surface through the `unique_ptr`. There is one 1Y slice,
// with `vol` at key 0.5 and `vol + 0.1` at key 2, so a wrong key shows up as a wrong volatility.
VolatilitySurfaceElement element(const MarketIndex& index, double vol) {
    return VolatilitySurfaceElement(
        index, SurfaceHandle(std::make_unique<InterpolatedVolatilitySurface>(
                   surface({{P(1, U::Years), 0.5, vol}, {P(1, U::Years), 2.0, vol + 0.1}}, Policy::Flat, index))));
}

TEST(FxSurfaces, StoreFindsEitherOrientationAndTheViewInvertsTheStrike) {
    using currencies::currency::Currency;
    const indices::fxpair::FxPair eurusd{Currency::EUR, Currency::USD}, usdeur{Currency::USD, Currency::EUR};
    core::marketdatahandling::constructedelementstore::ConstructedElementStore store;
    EXPECT_FALSE(store.fx_volatility_surface(eurusd));
    // Only the USD/EUR side is stored, so a request for EUR/USD has to find it by reversing the
    // pair.
    store.volatility_surfaces.emplace(MarketIndex::fx_pair(usdeur), element(MarketIndex::fx_pair(usdeur), 0.2));
    auto found = store.fx_volatility_surface(eurusd);
    ASSERT_TRUE(found);
    // The flag beside the element says that the stored surface is quoted the other way round. It
    // has to be passed on to the view, which then reads the surface at 1 / strike.
    EXPECT_TRUE(found->second);
    // For strike 0.8 the surface is read at key 1.25, halfway between 0.5 and 2, so the expected
    // volatility is 0.25. Without the inversion it would be 0.22.
    volatility::orientedfxvolsurface::OrientedFxVolSurface view{found->first, found->second};
    // Strike 1 on the EUR/USD side is key 1 on the USD/EUR surface; 0.8 becomes 1.25.
    EXPECT_DOUBLE_EQ(value(view.volatility_from_date(kRef + 365, 0.8)), 0.2 + (1.25 - 0.5) / 1.5 * 0.1);
    auto reject_view = VolatilitySurfaceElement(
        MarketIndex::fx_pair(usdeur),
        SurfaceHandle(std::make_unique<InterpolatedVolatilitySurface>(
            surface({{P(1, U::Years), 0.5, 0.2}}, Policy::Reject, MarketIndex::fx_pair(usdeur)))));
    // A zero strike inverts to an infinite key, which fails as an interpolation error. The message
    // gives the key and pair of the stored surface, not those of the caller, and has no hint about
    // the policy.
    EXPECT_EQ(error(volatility::orientedfxvolsurface::OrientedFxVolSurface{reject_view, true}.volatility_from_date(
                  kRef + 365, 0.0)),
              "Interpolation error: Could not bilinearly interpolate volatility for expiry 365D and key inf on FxPair(USDEUR)");
    // With both orientations stored the direct one wins.
    store.volatility_surfaces.emplace(MarketIndex::fx_pair(eurusd), element(MarketIndex::fx_pair(eurusd), 0.4));
    // The lookup is repeated because the earlier result was for the reversed surface. Now the flag
    // is false and key 0.5 is read as it stands, giving 0.4.
    found = store.fx_volatility_surface(eurusd);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->second);
    EXPECT_DOUBLE_EQ(value(found->first.surface()->volatility_from_period(P(1, U::Years), 0.5)), 0.4);
}

// An ATM or relative strike is a level set from today's forward: on offsets its key moves with the forward as an
// absolute strike's at that level does, on either side of the pair (K - F, or 1/K - 1/F on the reversed side).
TEST(FxSurfaces, AStrikeSetFromTheForwardReadsItsOffsetAsAnAbsoluteStrikeAtItsLevel) {
    using volatilityindexing::Strike;
    const MarketIndex usdeur = MarketIndex::fx_pair({currencies::currency::Currency::USD,
                                                     currencies::currency::Currency::EUR});
    // Every key read below lies inside a segment, so a central difference sees the slope the lookup reads.
    const std::vector<std::tuple<Period, double, double>> nodes = {
        {P(1, U::Years), -0.05, 0.115}, {P(1, U::Years), -0.01, 0.102}, {P(1, U::Years), 0.01, 0.101},
        {P(1, U::Years), 0.05, 0.11}};
    const auto date = kRef + 365;
    // The forward is in the view's own orientation; on the reversed side the surface is read with
    // 1 / f.
    const double f = 1.12;
    // `level` is the absolute strike that the rule gives at today's forward, for example 1.14 for
    // a relative strike of 0.02. It is held fixed when the forward moves.
    struct Row {
        Strike rule;
        double level;
        bool inverted;
    };
    std::vector<Row> rows;
    for (bool inverted : {false, true})
        for (const auto& [rule, level] : {std::pair{Strike::atm(), f}, {Strike::relative(0.02), f + 0.02},
                                          {Strike::relative(-0.03), f - 0.03}})
            rows.push_back({rule, level, inverted});
    auto offsets = [&] {
        // Node keys are offsets from the forward, set by `KeyKind::Offset`. A new element is built
        // per call, so that one made during a recording does not share nodes with the plain one.
        return VolatilitySurfaceElement(
            usdeur, SurfaceHandle(std::make_unique<InterpolatedVolatilitySurface>(
                        surface(nodes, Policy::Flat, usdeur).with_key_kind(volatilityindexing::KeyKind::Offset))));
    };
    // The volatility and its derivative in the forward, read on the tape.
    auto read = [&](const Strike& rule, double level, bool inverted) {
        // The recording starts before the forward is made, so the forward has a node and its
        // adjoint can be read after the sweep.
        ad::tape::start_recording_fwd();
        const auto element = offsets();
        const Dual forward = Dual::make(f);
        auto v = volatility::orientedfxvolsurface::OrientedFxVolSurface{element, inverted}.volatility_from_date(
            date, rule, level, forward);
        // A fatal assertion cannot be used here, because it returns without a value and this
        // lambda returns a pair.
        EXPECT_TRUE(v && v->backward_to_mark());
        const std::pair<double, double> out{value(v), forward::primal(*forward.adjoint())};
        ad::tape::stop_recording_fwd();
        return out;
    };
    const auto plain = offsets();
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.level) + (row.inverted ? " reversed" : " direct"));
        const auto [vol, d_forward] = read(row.rule, row.level, row.inverted);
        // The twin is an absolute strike at the same level. Its key clearly moves with the
        // forward, so equal derivatives show that the ATM or relative rule is not treated as a
        // fixed offset.
        const auto [twin_vol, twin_d_forward] = read(Strike::absolute(row.level), row.level, row.inverted);
        // The value keeps the plain key's bits (r itself for a relative strike, 0 at the money).
        const double key = row.inverted ? 1.0 / row.level - 1.0 / f
                           : volatilityindexing::reading_key(volatilityindexing::KeyKind::Offset, row.rule, row.level,
                                                             f, volatilityindexing::OffsetRule::Additive);
        EXPECT_EQ(vol, value(plain.surface()->volatility_from_date(date, key)));
        EXPECT_DOUBLE_EQ(vol, twin_vol);
        EXPECT_DOUBLE_EQ(d_forward, twin_d_forward);
        // A central bump of the forward with the strike held at its level.
        auto held = [&](double x) {
            // Only the forward `x` varies and the level stays put. In the direct case at level
            // 1.14 the key lies in the segment with slope 0.225, so the derivative in the forward
            // is -0.225.
            const double k = row.inverted ? 1.0 / row.level - 1.0 / x : row.level - x;
            return value(plain.surface()->volatility_from_date(date, k));
        };
        const double h = 1e-6, bump = (held(f + h) - held(f - h)) / (2 * h);
        // The slope must be clearly different from zero; otherwise a derivative that was lost
        // altogether would still pass the comparison below.
        EXPECT_GT(std::abs(bump), 1e-3);
        EXPECT_NEAR(d_forward, bump, 1e-7);
    }
}

// Copying a store copies its maps, but the elements in both still refer to the same surfaces and
// curves. A change made through one store is therefore seen through the other.
TEST(ElementStore, CopiesShareTheirElements) {
    using rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
    core::marketdatahandling::constructedelementstore::ConstructedElementStore a;
    auto e = element(kSofr, 0.2);
    a.volatility_surfaces.emplace(kSofr, e);
    // The discount factors are constants without nodes, so a node found on a discount factor later
    // can only come from putting the pillars on the tape.
    auto curve = DiscountTermStructure<Dual>::new_({kRef, kRef + 365}, {Dual::constant(1.0), Dual::constant(0.97)},
                                                   time::daycounter::DayCounter::Actual365,
                                                   math::interpolation::interpolator::Interpolator::LogLinear, true);
    ASSERT_TRUE(curve);
    a.discount_curves.emplace(kSofr, core::elements::curveelement::DiscountCurveElement(
                                         kSofr, std::make_unique<DiscountTermStructure<Dual>>(std::move(curve).value())));
    auto b = a;
    ad::tape::start_recording_fwd();
    // The mutable access is a temporary that ends with this statement, so the read through `a` on
    // the next lines does not overlap with it.
    b.volatility_surface(kSofr)->surface_mut()->put_pillars_on_tape();
    b.discount_curve(kSofr)->curve_mut()->put_pillars_on_tape();
    // Only `b` was asked to put its pillars on the tape, so a node seen through `a` proves that
    // the surface is shared.
    auto through_a = a.volatility_surface(kSofr)->surface()->volatility_from_period(P(1, U::Years), 0.5);
    EXPECT_TRUE(through_a->has_node());
    auto df = a.discount_curve(kSofr)->curve()->discount_factor(kRef + 365);
    ASSERT_TRUE(df);
    EXPECT_TRUE(df->has_node());
    EXPECT_TRUE(a.discount_curve(kSofr)->shares_curve_with(*b.discount_curve(kSofr)));
    // Asking for an index or a kind of element that was not stored gives an empty result and not
    // an error.
    EXPECT_FALSE(a.discount_curve(MarketIndex(MarketIndex::ESTR)));
    ad::tape::stop_recording_fwd();
    EXPECT_FALSE(a.volatility_cube(kSofr));
    // The element put into the store was a copy of `e`, and it still holds the same surface
    // object.
    EXPECT_TRUE(a.volatility_surface(kSofr)->handle().same_object(e.handle()));
}

// Overlapping read and write access is a programming error that ends the process, not a result the
// caller can handle.
TEST(ElementStoreDeathTest, WritingWhileReadingStopsTheProcess) {
    use_threadsafe_death_tests();
    auto e = element(kSofr, 0.2);
    // The block runs in a child process, so the test itself goes on. Both accesses are named
    // variables so that the first is still held when the second is requested; as temporaries they
    // would not overlap.
    EXPECT_DEATH(
        {
            auto reading = e.surface();
            auto writing = e.surface_mut();
        },
        "already borrowed");
}

}  // namespace
}  // namespace marivel::volatility::lookups_test
