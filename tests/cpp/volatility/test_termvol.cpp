// Piecewise-constant volatilities and the Black term-volatility bootstrap from surfaces and cubes.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "volatility/fixtures.hpp"
#include "volatility/volatilitycubebuilder.hpp"
#include "volatility/volatilitysource.hpp"
#include "volatility/volatilitysurfacebuilder.hpp"

namespace marivel::volatility::volatilitysource {
namespace {

using namespace marivel::testing::vol;
using core::marketdatahandling::constructedelementstore::ConstructedElementStore;
using indices::marketindex::MarketIndex;
using modelcalibration::CalibrationBasket;
using modelcalibration::CalibrationSource;
using modelcalibration::ModelCalibrationConfiguration;
using quotes::quote::Level;
using time::daycounter::DayCounter;
using volatilityindexing::Strike;
using volatilityindexing::VolatilityType;
using time::period::Period;
using Policy = math::interpolation::extrapolation::ExtrapolationPolicy;

const MarketIndex kSofr{MarketIndex::SOFR};

// The constructor new_ returns a Result, so a bad schedule comes back as an error rather than an
// exception. The NaN row matters because NaN compares false with everything: a check that looked
// for a next time at or below the previous one would let it through, while one that demands a
// strictly greater next time refuses it.
TEST(PiecewiseConstantVolatility, ScheduleChecksAndRightContinuousSteps) {
    EXPECT_EQ(PiecewiseConstantVolatility::new_({}).error().to_string(),
              "Invalid value error: PiecewiseConstantVolatility: schedule cannot be empty");
    for (auto bad : {PiecewiseConstantVolatility::Schedule{{0.0, 0.1}, {0.0, 0.2}},
                     PiecewiseConstantVolatility::Schedule{{0.0, 0.1}, {2.0, 0.2}, {1.0, 0.3}},
                     PiecewiseConstantVolatility::Schedule{{0.0, 0.1}, {std::nan(""), 0.2}}})
        EXPECT_EQ(PiecewiseConstantVolatility::new_(bad).error().to_string(),
                  "Invalid value error: PiecewiseConstantVolatility: schedule times must be strictly increasing");
    // A time marks where its volatility starts to hold, and the value holds up to but not
    // including the next time. So 0.999 still reads 0.1 and 1.0 already reads 0.2. Times before
    // the first step, such as -1, take the first value, and times after the last step take the
    // last one.
    auto v = PiecewiseConstantVolatility::new_({{0.0, 0.1}, {1.0, 0.2}, {2.5, 0.3}});
    ASSERT_TRUE(v);
    struct Row { double t, vol; };
    for (auto r : {Row{-1.0, 0.1}, {0.0, 0.1}, {0.999, 0.1}, {1.0, 0.2}, {2.4, 0.2}, {2.5, 0.3}, {100.0, 0.3}})
        EXPECT_EQ(*v->vol(r.t), r.vol) << r.t;
    // With a single step there is nothing to choose between: even -3, well before the step's own
    // time of 0.5, reads 0.25.
    auto one = PiecewiseConstantVolatility::new_({{0.5, 0.25}});
    for (double t : {-3.0, 0.5, 7.0}) EXPECT_EQ(*one->vol(t), 0.25);
    EXPECT_EQ(*ConstantVolatility(0.3).vol(42.0), 0.3);
}

// Surfaces (caplets at 3M index tenor) and cubes (swaptions) of the SOFR index, built from quotes.
struct Market {
    // Quote values live here and their identifiers in the two lists below. A quote must be in both
    // places to count: the lists tell the builders which instruments to use, and the store
    // supplies their values.
    Store quotes;
    std::vector<std::string> surface_ids, cube_ids;
    VolatilityType type = VolatilityType::Black;
    // Reject makes a lookup outside the quoted keys fail instead of extending the nearest quote.
    // The strike-rule test depends on this when it asks for 0.05 on a cube quoted from 0.02 to
    // 0.04.
    Policy policy = Policy::Reject;

    // Returns the market itself so that calls can be chained. The fixed default strike puts
    // caplets of different expiries on one strike, which is what a term structure of volatilities
    // needs.
    Market& caplet_at(const std::string& expiry, double vol, const std::string& strike = "Absolute_0.03") {
        surface_ids.push_back(caplet(expiry, strike));
        quotes.add(surface_ids.back(), vol);
        return *this;
    }
    // Identifiers are kept in the order of the calls. That order shows in the results: the error
    // for an unusable strike rule names the swaption added first.
    Market& swaption_at(const std::string& expiry, const std::string& tenor, const std::string& strike, double vol) {
        cube_ids.push_back(swaption(expiry, tenor, strike));
        quotes.add(cube_ids.back(), vol);
        return *this;
    }
    // Builds the elements afresh from the quotes on every call, and only for the kinds that have
    // identifiers, so a market with caplets alone yields a store without cubes.
    ConstructedElementStore store() const {
        ConstructedElementStore s;
        if (!surface_ids.empty()) {
            volatilitysurfaceconfiguration::VolatilitySurfaceConfiguration c{kSofr, type, {}, surface_ids, policy};
            auto built = volatilitysurfacebuilder::VolatilitySurfaceBuilder{{c}}.build(quotes.store, Level::Mid);
            // EXPECT is used because ASSERT needs a function returning void. After a failed build
            // the map stays empty, and the bootstrap that follows then reports on a store without
            // that element.
            EXPECT_TRUE(built) << built.error().to_string();
            if (built) s.volatility_surfaces = *built;
        }
        if (!cube_ids.empty()) {
            volatilitycubeconfiguration::VolatilityCubeConfiguration c{kSofr, type, {}, cube_ids, policy};
            auto built = volatilitycubebuilder::VolatilityCubeBuilder{{c}}.build(quotes.store, Level::Mid);
            EXPECT_TRUE(built) << built.error().to_string();
            if (built) s.volatility_cubes = *built;
        }
        return s;
    }
};

// Wraps a source and an optional strike rule. Without a rule each instrument is valued at the
// strike in its own identifier; with one, the rule's strike replaces it.
ModelCalibrationConfiguration from(CalibrationSource source, std::optional<Strike> rule = std::nullopt) {
    return {std::move(source), CalibrationBasket{std::nullopt, std::nullopt, rule}};
}

Result<PiecewiseConstantVolatility> bootstrap(const Market& m, const ModelCalibrationConfiguration& c) {
    return bootstrap_black_term_volatility(c, m.store(), kRef, DayCounter::Actual365);
}

// Turns either result into one string, so a test can compare a whole schedule or an exact error in
// a single line. Pairs are written one after the other with no separator, as in "(0, 0.2)(1,
// 0.3)".
std::string outcome(const Result<PiecewiseConstantVolatility>& r) {
    if (!r) return r.error().to_string();
    std::string out;
    for (const auto& [t, v] : r->schedule()) out += format("({}, {})", t, v);
    return out;
}

// Term variance to expiry t is vol x vol x t. The bootstrap takes the difference between
// successive expiries, divides it by the length of the interval and takes the root. Each step is
// stored under the start of its interval, which is why one 1Y quote gives a step at 0 and the last
// expiry does not appear in the schedule.
TEST(BlackTermVolatility, StripsForwardVolatilitiesThatReproduceEachTermVariance) {
    const auto surface = from(CalibrationSource::surface(kSofr));
    // One year from 2025-01-02 is 365 days: t = 1.
    EXPECT_EQ(outcome(bootstrap(Market().caplet_at("1Y", 0.2), surface)), "(0, 0.2)");

    // The 2Y quote is added first on purpose: the schedule must still come out in time order, with
    // the 1Y volatility on the first step.
    auto two = bootstrap(Market().caplet_at("2Y", 0.25).caplet_at("1Y", 0.2), surface);
    ASSERT_TRUE(two) << two.error().to_string();
    ASSERT_EQ(two->schedule().size(), 2u);
    // Term variances are 0.04 at 1Y and 0.125 at 2Y. The second year therefore carries 0.085, and
    // its volatility is the root of that, about 0.2915, well above the 2Y quote of 0.25.
    const double second = std::sqrt(2 * 0.25 * 0.25 - 0.2 * 0.2);
    EXPECT_EQ(two->schedule()[0], (std::pair{0.0, 0.2}));
    EXPECT_EQ(two->schedule()[1].first, 1.0);
    EXPECT_NEAR(two->schedule()[1].second, second, 1e-15);
    // The time 1.0 belongs to the second interval, since steps are right-continuous, and 5.0 lies
    // past the last expiry, where the last forward volatility carries on.
    EXPECT_EQ(*two->vol(1.0), two->schedule()[1].second);
    EXPECT_EQ(*two->vol(5.0), two->schedule()[1].second);
    EXPECT_EQ(*two->vol(0.5), 0.2);
    // Integrated variance to 2Y is the 2Y term variance.
    EXPECT_NEAR(1.0 * 0.2 * 0.2 + 1.0 * second * second, 2 * 0.25 * 0.25, 1e-15);

    // Equal term volatilities mean variance growing in proportion to time, so every forward
    // volatility is again 0.2. The comparison allows for rounding because the later steps come
    // from subtracting two variances and taking a root.
    auto flat = bootstrap(Market().caplet_at("1Y", 0.2).caplet_at("2Y", 0.2).caplet_at("3Y", 0.2), surface);
    ASSERT_TRUE(flat);
    for (const auto& [t, v] : flat->schedule()) EXPECT_NEAR(v, 0.2, 1e-15) << t;
}

TEST(BlackTermVolatility, FallingTermVarianceIsRefusedWithItsInterval) {
    const auto surface = from(CalibrationSource::surface(kSofr));
    // The variance is 0.25 at 1Y (0.5 x 0.5 x 1) but only 0.125 at 2Y (0.25 x 0.25 x 2). The
    // second year would need -0.125, which has no real root, so the bootstrap stops and names the
    // interval. These values are exact in binary, so the number can be matched too.
    EXPECT_EQ(outcome(bootstrap(Market().caplet_at("1Y", 0.5).caplet_at("2Y", 0.25), surface)),
              "Invalid value error: Negative forward variance -0.125 on (1, 2]");
    // Here 0.09 falls to 0.08. Neither is exact in binary, so the printed difference may carry
    // rounding digits and only the interval is matched.
    EXPECT_NE(outcome(bootstrap(Market().caplet_at("1Y", 0.3).caplet_at("2Y", 0.2), surface)).find("on (1, 2]"),
              std::string::npos);
    // A zero forward variance is a zero forward volatility.
    auto zero = bootstrap(Market().caplet_at("1Y", 0.5).caplet_at("1460D", 0.25), surface);
    // 1460 days is exactly t = 4, so both variances are 0.25 and their difference is exactly zero.
    // "4Y" would not do: it crosses 29 February 2028 and spans 1461 days, leaving a small positive
    // variance.
    ASSERT_TRUE(zero) << zero.error().to_string();
    EXPECT_EQ(zero->schedule()[1].second, 0.0);
}

TEST(BlackTermVolatility, StrikeRulesPillarsAndDuplicateExpiries) {
    const auto cube = CalibrationSource::cube(kSofr);
    Market tenors;
    // Two tenors with the same expiry give two volatilities for one time, and the bootstrap has no
    // basis for choosing. It refuses them even though both are 0.2. A strike rule does not help,
    // because expiry and tenor together make a pillar and these are two pillars.
    tenors.swaption_at("1Y", "5Y", "Absolute_0.02", 0.2).swaption_at("1Y", "10Y", "Absolute_0.02", 0.2);
    EXPECT_EQ(outcome(bootstrap(tenors, from(cube))), "Invalid value error: Duplicate calibration expiry at t = 1");
    EXPECT_EQ(outcome(bootstrap(tenors, from(cube, Strike::absolute(0.02)))),
              "Invalid value error: Duplicate calibration expiry at t = 1");

    Market strikes;
    // Both swaptions share the pillar 1Y x 5Y and differ only in strike. Without a rule that is
    // two points at t = 1; with a rule the pillar is used once, and 0.03 lies halfway between the
    // strikes, so the volatility is halfway between 0.2 and 0.3.
    strikes.swaption_at("1Y", "5Y", "Absolute_0.02", 0.2).swaption_at("1Y", "5Y", "Absolute_0.04", 0.3);
    EXPECT_EQ(outcome(bootstrap(strikes, from(cube))), "Invalid value error: Duplicate calibration expiry at t = 1");
    // With a rule the second node of the pillar is skipped, and the first is valued at the rule's strike.
    EXPECT_EQ(outcome(bootstrap(strikes, from(cube, Strike::absolute(0.03)))), "(0, 0.25)");
    const std::string first = swaption("1Y", "5Y", "Absolute_0.02");
    EXPECT_EQ(outcome(bootstrap(strikes, from(cube, Strike::atm()))),
              "Invalid value error: Black term-vol bootstrap requires absolute strikes (no forward curve available to "
              "resolve moneyness), got Some(Atm) for " + first);
    Market relative;
    // A strike relative to the money can become a rate only with a forward, and the bootstrap is
    // given none. It is refused whether it comes from the quote itself or from the cube's own
    // keys.
    relative.swaption_at("1Y", "5Y", "Relative_0.01", 0.2);
    EXPECT_EQ(outcome(bootstrap(relative, from(cube))),
              "Invalid value error: Black term-vol bootstrap requires absolute strikes (no forward curve available to "
              "resolve moneyness), got Some(Relative(0.01)) for " + swaption("1Y", "5Y", "Relative_0.01"));
    // A rule's absolute strike is no key of a cube quoted relative to the money.
    EXPECT_EQ(outcome(bootstrap(relative, from(cube, Strike::absolute(0.01)))),
              "Invalid value error: Black term-vol bootstrap requires absolute strikes (no forward curve available to "
              "resolve moneyness), but the cube for SOFR is quoted relative to the money");
    // A rule outside a Reject cube's keys fails in the lookup, unchanged.
    EXPECT_EQ(outcome(bootstrap(strikes, from(cube, Strike::absolute(0.05)))),
              "Interpolation error: Could not trilinearly interpolate volatility for expiry 1Y, maturity 5Y and key "
              "0.05 on SOFR");
}

TEST(BlackTermVolatility, VolatilityTypesMustBeBlack) {
    Market normal_quotes;
    normal_quotes.type = VolatilityType::Normal;
    // The surface is Normal as well, yet the error names the quote: the type stated by the
    // instrument is looked at before that of the surface.
    normal_quotes.surface_ids = {"capletfloorlet_USD_SOFR_3M_1Y_Absolute_0.03_Straddle_Normal"};
    normal_quotes.quotes.add(normal_quotes.surface_ids[0], 0.01);
    EXPECT_EQ(outcome(bootstrap(normal_quotes, from(CalibrationSource::surface(kSofr)))),
              "Invalid value error: Black term-vol bootstrap requires Black (lognormal) vols, got a Normal quote: "
              "capletfloorlet_USD_SOFR_3M_1Y_Absolute_0.03_Straddle_Normal");

    // FX option quotes state no type: Black by default, refused only through a Normal surface.
    using currencies::currency::Currency;
    const auto eurusd = MarketIndex::fx_pair({Currency::EUR, Currency::USD});
    // The same quote goes through twice, with only the configured surface type changed. As the
    // identifier states no type, the surface's type alone decides between a schedule and an error.
    for (VolatilityType type : {VolatilityType::Black, VolatilityType::Normal}) {
        Store s;
        s.add("fxcall_EURUSD_1Y_Absolute_1.10", 0.1);
        volatilitysurfaceconfiguration::VolatilitySurfaceConfiguration c{
            eurusd, type, {}, {"fxcall_EURUSD_1Y_Absolute_1.10"}, Policy::Reject};
        ConstructedElementStore store;
        store.volatility_surfaces = *volatilitysurfacebuilder::VolatilitySurfaceBuilder{{c}}.build(s.store, Level::Mid);
        auto r = bootstrap_black_term_volatility(from(CalibrationSource::surface(eurusd)), store, kRef,
                                                 DayCounter::Actual365);
        EXPECT_EQ(outcome(r), type == VolatilityType::Black
                                  ? "(0, 0.1)"
                                  : "Invalid value error: Black term-vol bootstrap requires a Black (lognormal) "
                                    "surface, but the surface for FxPair(EURUSD) is Normal");
    }
}

// A cube made directly with the identifiers it is given: to reach the checks a built cube never trips.
ConstructedElementStore cube_with_ids(std::vector<std::string> ids, VolatilityType type) {
    interpolatedvolatilitycube::CubeNodes nodes;
    // One node is enough: 1Y x 5Y at strike 0.03 with volatility 0.2. The identifiers attached
    // below need not match it, which is what lets a test pair a valid cube with an unsuitable
    // instrument.
    nodes[*Period::from_str("1Y")][*Period::from_str("5Y")][volatilityindexing::F64Key(0.03)] =
        ad::dual::Dual::constant(0.2);
    interpolatedvolatilitycube::InterpolatedVolatilityCube cube(kSofr, std::move(nodes), kRef, type,
                                                               volatilityindexing::SmileType::Strike, Policy::Flat);
    cube = std::move(cube).with_calibration_instrument_ids(std::move(ids));
    ConstructedElementStore store;
    // The cube is moved into a unique_ptr held by the element's handle, so the returned store owns
    // it and the local variable must not be used afterwards.
    store.volatility_cubes.emplace(
        kSofr, core::elements::volatilitycubelement::VolatilityCubeElement(
                   kSofr, core::elements::volatilitycubelement::CubeHandle(
                              std::make_unique<interpolatedvolatilitycube::InterpolatedVolatilityCube>(std::move(cube)))));
    return store;
}

TEST(BlackTermVolatility, CubeChecksBeforeAndAfterTheLookup) {
    const auto cube = from(CalibrationSource::cube(kSofr));
    auto run = [&](std::vector<std::string> ids, VolatilityType type = VolatilityType::Black) {
        return outcome(bootstrap_black_term_volatility(cube, cube_with_ids(std::move(ids), type), kRef,
                                                       DayCounter::Actual365));
    };
    // A caplet names an expiry but no underlying tenor, so there is no second coordinate to look
    // up in a cube.
    EXPECT_EQ(run({caplet("1Y", "Absolute_0.03")}),
              "Invalid value error: Calibration instrument " + caplet("1Y", "Absolute_0.03") +
                  " has no tenor (required for cube lookup)");
    // A cap is described by its maturity, here 5Y, and has no option expiry to bootstrap to.
    EXPECT_EQ(run({"capfloor_USD_SOFR_5Y_Absolute_0.03_Black"}),
              "Invalid value error: Calibration instrument capfloor_USD_SOFR_5Y_Absolute_0.03_Black has no option "
              "expiry");
    EXPECT_EQ(run({swaption("1Y", "5Y", "Absolute_0.03")}, VolatilityType::Normal),
              "Invalid value error: Black term-vol bootstrap requires a Black (lognormal) cube, but the cube for SOFR "
              "is Normal");
    // At t = 0 the first interval would have no length and its variance could not be spread over
    // time. The next case, one month back, is 31 days before the reference date: -31 / 365 =
    // -0.0849.
    EXPECT_EQ(run({swaption("0D", "5Y", "Absolute_0.03")}),
              "Invalid value error: Calibration quote " + swaption("0D", "5Y", "Absolute_0.03") +
                  " has non-positive expiry 0");
    EXPECT_EQ(run({swaption("-1M", "5Y", "Absolute_0.03")}),
              "Invalid value error: Calibration quote " + swaption("-1M", "5Y", "Absolute_0.03") +
                  " has non-positive expiry -0.08493150684931507");
    // The source decides which map is searched. A cube for the same index does not stand in for
    // the missing surface.
    EXPECT_EQ(outcome(bootstrap_black_term_volatility(from(CalibrationSource::surface(kSofr)),
                                                      cube_with_ids({}, VolatilityType::Black), kRef,
                                                      DayCounter::Actual365)),
              "Not found error: Volatility surface not found for index SOFR");
}

}  // namespace
}  // namespace marivel::volatility::volatilitysource
