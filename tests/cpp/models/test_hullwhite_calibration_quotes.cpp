// The Hull-White calibration from quotes: instruments built from the selected quotes, the configuration's
// whole road, and parameters resolved on a provider's answer.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "curve_fixture.hpp"
#include "date_literals.hpp"
#include "models/hullwhite/hullwhitecalibration.hpp"
#include "models/hullwhite/hullwhitemodel.hpp"
#include "models/hullwhite/parameters.hpp"
#include "models/modelutils.hpp"
#include "quotes/calibrationinstrumenttype.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "rates/yieldtermstructure/primalcurve.hpp"
#include "time/daycounter.hpp"
#include "vol_market.hpp"
#include "models/support.hpp"

namespace hullwhite_calibration_quotes_test {

namespace {

namespace hwc = marivel::models::hullwhite::hullwhitecalibration;
namespace vol = marivel::testing::vol;
namespace mu = marivel::models::modelutils;
using marivel::Status;
using marivel::ad::dual::Dual;
using marivel::core::marketdatahandling::constructedelementstore::ConstructedElementStore;
using marivel::core::marketdatahandling::constructedelementstore::DiscountCurveElement;
using marivel::core::marketdatahandling::marketdata::MarketData;
using marivel::models::hullwhite::hullwhitemodel::HullWhite;
using marivel::models::modelconfiguration::GaussianRateModelParameters;
using marivel::models::modelconfiguration::GaussianSource;
using marivel::models::modelconfiguration::ModelConfiguration;
using marivel::quotes::calibrationinstrument::CalibrationInstrument;
using marivel::quotes::quote::CalibrationInstrumentType;
using marivel::quotes::quote::Level;
using marivel::quotes::quotestore::QuoteStore;
using marivel::rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
using marivel::testing::D;
using marivel::testing::kSofr;
using marivel::testing::SmoothCurve;
using marivel::testing::VolMarket;
using marivel::testing::Y;
using marivel::time::date::Date;
using marivel::time::daycounter::DayCounter;
using marivel::volatility::modelcalibration::CalibrationBasket;
using marivel::volatility::modelcalibration::CalibrationSource;
using marivel::volatility::modelcalibration::ModelCalibrationConfiguration;
using marivel::volatility::volatilityindexing::Strike;
using marivel::volatility::volatilityindexing::VolatilityType;
using Kind = CalibrationInstrumentType::Kind;
using Params = marivel::models::hullwhite::parameters::HullWhiteParameters<double>;
using marivel::math::interpolation::interpolator::Interpolator;

using models_support::text;

// Leaving the strike empty keeps the strike each quote states for itself. A value puts the whole
// basket on one strike rule, which is how a test chooses among several strikes on one pillar.
ModelCalibrationConfiguration config(bool cube, std::optional<Strike> strike = std::nullopt) {
    CalibrationBasket basket;
    basket.strike = strike;
    return {cube ? CalibrationSource::cube(kSofr) : CalibrationSource::surface(kSofr), basket};
}

// A cube of SOFR swaption quotes built from the given identifiers of `quotes`.
ConstructedElementStore cube_store(const vol::Store& quotes, std::vector<std::string> ids) {
    // The index and the volatility convention come from this configuration, not from the quotes.
    // The convention is left at its default here, which goes with the Black quotes this helper is
    // given.
    marivel::volatility::volatilitycubeconfiguration::VolatilityCubeConfiguration cc;
    cc.market_index = kSofr;
    cc.quotes = std::move(ids);
    ConstructedElementStore store;
    auto cubes = marivel::volatility::volatilitycubebuilder::VolatilityCubeBuilder{{cc}}.build(quotes.store, Level::Mid);
    EXPECT_TRUE(cubes.ok()) << (cubes.ok() ? "" : cubes.error().to_string());
    // EXPECT_TRUE does not stop the function, so the result is unpacked only on success. After a
    // failed build the store goes back without a cube and the test is already marked as failed.
    if (cubes.ok()) store.volatility_cubes = std::move(*cubes);
    return store;
}

// What the calibration must come down to for the VolMarket quotes, written out by hand: a caplet fixes at the
// reference date plus its expiry and accrues over the index's 3 months.
std::vector<hwc::CalibrationTarget> expected_targets(const VolMarket& m, bool cube) {
    using hwc::CapletTerms;
    using hwc::SwaptionTerms;
    // Each target lists identifier, option expiry, tenor, terms, strike, volatility type and
    // market volatility. The terms of a swaption hold only the swap's start date.
    if (cube)  // one tenor per expiry, sorted by expiry
        // The 2Y expiry is a Saturday: its swap starts on Monday.
        return {{m.swaptions[0], Y(1), Y(5), SwaptionTerms{D("2026-01-02")}, Strike::absolute(0.02),
                 VolatilityType::Black, 0.21},
                {m.swaptions[1], Y(2), Y(10), SwaptionTerms{D("2027-01-04")}, Strike::absolute(0.04),
                 VolatilityType::Black, 0.19}};
    // Caplet dates are not moved off a weekend: the second caplet fixes on Saturday 2027-01-02
    // itself and pays on 2027-04-02, while the swaption of the same expiry starts on Monday. The
    // tenor is empty because a caplet's pillar is its expiry alone.
    return {{m.caplets[0], Y(1), std::nullopt, CapletTerms{D("2026-01-02"), D("2026-04-02")}, Strike::absolute(0.03),
             VolatilityType::Black, 0.25},
            {m.caplets[1], Y(2), std::nullopt, CapletTerms{D("2027-01-02"), D("2027-04-02")}, Strike::absolute(0.03),
             VolatilityType::Black, 0.23}};
}

}  // namespace

// Calibrates by configuration and checks the outcome three ways: the model price against the
// market price, the market price against a Black formula worked out here, and the whole state
// against a calibration to hand-written targets.
TEST(HullWhiteCalibrationFromQuotes, RepricesEachInstrumentOfASurfaceAndACube) {
    const SmoothCurve curve(0.02, 0.001);
    const VolMarket m;
    const Date ref = vol::kRef;
    // The full cube has two tenors at 1Y: no schedule reprices both.
    HullWhite refused(0.03, curve);
    // Two swaptions with the same expiry would put two sigma steps at one time, so the step times
    // are no longer strictly increasing and the calibration is refused.
    EXPECT_EQ(text(refused.calibrate_with_configuration(config(true), m.store, m.quotes.store, curve, Level::Mid)),
              "Invalid value error: Calibrated Hull-White sigma schedule must be nonempty and strictly ordered; select "
              "one tenor per expiry");
    // The cube names only these two quotes, one per expiry. The quote store passed later is still
    // the full one, because the volatility source decides which quotes are selected.
    const auto ordered = cube_store(m.quotes, {m.swaptions[0], m.swaptions[1]});
    for (bool cube : {true, false}) {
        SCOPED_TRACE(cube ? "cube" : "surface");
        HullWhite model(0.03, curve);
        // A fatal assertion is needed because the records are dereferenced just below, and a model
        // that failed to calibrate has none to read.
        ASSERT_EQ(text(model.calibrate_with_configuration(config(cube), cube ? ordered : m.store, m.quotes.store,
                                                          curve, Level::Mid)),
                  "ok");
        const auto want = expected_targets(m, cube);
        const auto& records = *model.calibration_records();
        // Guards the indexing in the loop, which walks the targets and reads the record at the
        // same position. The records must therefore keep the order of expiry.
        ASSERT_EQ(records.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(want[i].identifier);
            const auto& r = records[i];
            EXPECT_EQ(r.identifier, want[i].identifier);
            // The volatility is compared exactly because it is read from the market and not solved
            // for. The prices go through arithmetic and a solver, so they get a tolerance.
            EXPECT_EQ(r.market_vol, want[i].market_vol);
            EXPECT_NEAR(r.model_price, r.market_price, 1e-12);
            // The market price from the Black formula on the curve, computed here.
            const double call = *mu::black_call(r.forward_rate, r.strike, r.market_vol, r.t);
            auto yf = [](Date a, Date b) { return marivel::time::daycounter::year_fraction(DayCounter::Actual365, a, b); };
            double market = 0.0;
            if (cube) {
                // The start date is passed in rather than derived from the expiry, so the 2Y swap
                // runs from Monday 2027-01-04. The annuity is then the sum over the periods of the
                // accrual times the discount factor at the period's end.
                auto s = hwc::swaption_schedule(want[i].option_expiry, want[i].tenor, ref,
                                                std::get<hwc::SwaptionTerms>(want[i].terms).start);
                for (const auto& [start, end] : s->periods) market += yf(start, end) * curve.df(yf(ref, end));
                market *= call;
            } else {
                // One caplet period takes the place of the annuity. For the first caplet,
                // 2026-01-02 to 2026-04-02 is 90 days, an accrual of 90/365 or about 0.2466,
                // discounted from the payment time.
                market = (r.big_t - r.t) * curve.df(r.big_t) * call;
            }
            EXPECT_NEAR(r.market_price, market, 1e-14);
            // The targets hold absolute strikes, so the strike's value is already the rate that
            // the record must show, with no forward added.
            EXPECT_EQ(r.strike, want[i].strike->value());
        }
        // Exactly the calibration to the hand-written targets: same pieces, labels, Jacobian and records.
        HullWhite direct(0.03, curve);
        // Both roads must feed the solver identical inputs in the same order. That is why the
        // comparisons below are exact: a reordered target or a slightly different volatility would
        // show up in them.
        ASSERT_EQ(text(direct.calibrate_to_instruments(want, ref, curve)), "ok");
        EXPECT_EQ(model.vol_func(), direct.vol_func());
        EXPECT_EQ(model.calibration_records(), direct.calibration_records());
    }
}

TEST(HullWhiteCalibrationFromQuotes, BuildsSortedInstrumentsFromTheSelectedQuotes) {
    vol::Store quotes;
    const std::string s2y = vol::swaption("2Y", "5Y", "Absolute_0.02");
    const std::string s1y = vol::swaption("1Y", "5Y", "Absolute_0.02");
    const std::string s1y_b = vol::swaption("1Y", "5Y", "Absolute_0.03");
    const std::string s1y_10 = vol::swaption("1Y", "10Y", "Absolute_0.02");
    const std::string c1y = vol::caplet("1Y", "Absolute_0.03");
    const std::string c1y_b = vol::caplet("1Y", "Absolute_0.04");
    // The optional third argument is the bid. Only the 1Y x 5Y quote at 0.02 has one, which the
    // bid checks further down rely on.
    quotes.add(s2y, 0.3).add(s1y, 0.21, 0.2).add(s1y_b, 0.22).add(s1y_10, 0.23).add(c1y, 0.24).add(c1y_b, 0.25);
    const Date ref = vol::kRef;

    // Sorted by pillar date (the expiry), ties in selection order; the value is the quote's at the level.
    const std::vector<std::string> ids{s2y, c1y, s1y_10, s1y};
    // The 2Y quote is selected first but comes out last. The other three share the 1Y date and
    // keep the order c1y, s1y_10, s1y. No strike rule is given, and none is needed, since the two
    // 1Y swaptions differ in tenor and the caplet has no tenor.
    auto built = hwc::build_calibration_instruments(ids, quotes.store, Level::Mid, ref, std::nullopt);
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    ASSERT_EQ(built->size(), 4u);
    const std::vector<std::string> order{c1y, s1y_10, s1y, s2y};
    const std::vector<double> values{0.24, 0.23, 0.21, 0.3};
    // The pillar is the plain expiry date: 2Y stays on Saturday 2027-01-02, although the swap
    // under that option starts on the next Monday.
    const std::vector<Date> pillars{D("2026-01-02"), D("2026-01-02"), D("2026-01-02"), D("2027-01-02")};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& ci = (*built)[i];
        EXPECT_EQ(ci.quote.details.identifier, order[i]);
        EXPECT_EQ(ci.value, values[i]);
        EXPECT_EQ(ci.pillar_date, pillars[i]);
        EXPECT_EQ(ci.level, Level::Mid);
        // Fatal because the instrument is dereferenced after the loop to check its kind.
        ASSERT_TRUE(ci.instrument);
    }
    EXPECT_EQ((*built)[0].instrument->kind(), Kind::CapletFloorlet);
    EXPECT_EQ((*built)[3].instrument->kind(), Kind::EuropeanSwaption);
    // The same quote gives 0.21 at mid and 0.2 at bid, so the built value follows the level asked
    // for and not a fixed side.
    auto bid = hwc::build_calibration_instruments(std::vector{s1y}, quotes.store, Level::Bid, ref, std::nullopt);
    ASSERT_TRUE(bid.ok());
    EXPECT_EQ((*bid)[0].value, 0.2);

    // A basket strike rule replaces each quote's own and keeps the first quote of a pillar.
    auto atm = hwc::build_calibration_instruments(std::vector{s1y_b, s1y, c1y_b, c1y}, quotes.store, Level::Mid, ref,
                                                  Strike::atm());
    ASSERT_TRUE(atm.ok()) << atm.error().to_string();
    // Four quotes shrink to two. The 1Y x 5Y pillar keeps s1y_b and the 1Y caplet pillar keeps
    // c1y_b, each being the first selected. The caplet and the swaption are not merged, though
    // they expire on the same day.
    ASSERT_EQ(atm->size(), 2u);
    EXPECT_EQ((*atm)[0].quote.details.identifier, s1y_b);
    EXPECT_EQ((*atm)[1].quote.details.identifier, c1y_b);
    // The rule is written into the quote's details while the identifier stays as it was, so s1y_b
    // still names an absolute strike of 0.03 but now stands for an ATM instrument. Read the strike
    // from the details, not from the identifier.
    for (const auto& ci : *atm) EXPECT_EQ(ci.quote.details.strike, Strike::atm());

    // This identifier is well formed but is not added to the store, so only the lookup can fail.
    const std::string missing = vol::swaption("3Y", "5Y", "Absolute_0.02");
    const std::string kNodes = "Invalid value error: Calibration selected multiple smile nodes for expiry ";
    const std::string kHint = ". Set calibration_basket.strike to choose one strike rule per pillar";
    // Success is turned into the text "ok", so a row that wrongly passes shows up as a plain
    // mismatch instead of an attempt to read an error that is not there.
    auto failure = [&](std::vector<std::string> ids, Level level) {
        auto r = hwc::build_calibration_instruments(ids, quotes.store, level, ref, std::nullopt);
        return r.ok() ? std::string("ok") : r.error().to_string();
    };
    struct Row { const char* name; std::vector<std::string> ids; Level level; std::string error; };
    // In the swaption row the clashing quotes are separated by the 2Y one, so a clash must be
    // found between quotes that are not neighbours in the selection. In the last row the first
    // quote has a bid and the second has none, and the quote's own error must come through
    // unchanged.
    const Row rows[] = {
        {"quote not found", {s1y, missing}, Level::Mid, "Not found error: Calibration quote not found: " + missing},
        {"two swaptions on one pillar", {s1y, s2y, s1y_b}, Level::Mid,
         kNodes + "Some(Period { length: 1, units: Years }) and tenor Some(Period { length: 5, units: Years })" + kHint},
        {"two caplets on one pillar", {c1y_b, c1y}, Level::Mid,
         kNodes + "Some(Period { length: 1, units: Years }) and tenor None" + kHint},
        {"level not quoted", {s1y, s2y}, Level::Bid,
         quotes.store.select(s2y)->value(Level::Bid).error().to_string()},
    };
    for (const auto& r : rows) EXPECT_EQ(failure(r.ids, r.level), r.error) << r.name;
}

// A refused configuration must leave no trace. Each row starts from a calibrated model, makes it
// fail at a different check and compares the volatility function and the records with those held
// before.
TEST(HullWhiteCalibrationFromQuotes, ConfigurationRefusalsLeaveTheModelUnchanged) {
    const SmoothCurve curve(0.02, 0.001);
    const VolMarket m;
    // A smile: 1Y x 5Y quoted at two strikes.
    vol::Store smile_quotes = m.quotes;
    const std::string other_strike = vol::swaption("1Y", "5Y", "Absolute_0.03");
    smile_quotes.add(other_strike, 0.24);
    // This cube holds one pillar only, 1Y x 5Y, with volatility 0.21 at strike 0.02 and 0.24 at
    // 0.03. The end of the test reads it between these two nodes.
    const auto smile = cube_store(smile_quotes, {m.swaptions[0], other_strike});
    // The 2Y x 10Y quote stated as a normal volatility under the cube's identifier.
    vol::Store normal_quotes = m.quotes;
    auto details = *marivel::quotes::quote::QuoteDetails::parse(m.swaptions[1], '_');
    // Only the convention changes. The identifier stays the same, so the lookup by the cube's name
    // for this quote finds the Normal version behind a Black source.
    details.vol_type = VolatilityType::Normal;
    normal_quotes.add(vol::made(details, 0.19));
    // The store has a reference date but no quotes, so the surface still selects its caplets and
    // the failure comes from looking up the first of them.
    const QuoteStore empty_quotes(vol::kRef);
    const ConstructedElementStore empty_store;

    // The stores and quotes are held by pointer, so the objects declared above must outlive the
    // table.
    struct Row {
        const char* name;
        ModelCalibrationConfiguration cfg;
        const ConstructedElementStore* store;
        const QuoteStore* quotes;
        std::string error;
    };
    // The convention row uses the full cube, which would also be refused for its two tenors at 1Y.
    // The mismatch is the error expected, so conventions are checked before the sigma schedule is
    // judged.
    const Row rows[] = {
        {"no cube", config(true), &empty_store, &m.quotes.store,
         "Not found error: Volatility cube not found for index SOFR"},
        {"quote not found", config(false), &m.store, &empty_quotes,
         "Not found error: Calibration quote not found: " + m.caplets[0]},
        {"two strikes on a pillar", config(true), &smile, &smile_quotes.store,
         "Invalid value error: Calibration selected multiple smile nodes for expiry Some(Period { length: 1, units: "
         "Years }) and tenor Some(Period { length: 5, units: Years }). Set calibration_basket.strike to choose one "
         "strike rule per pillar"},
        {"convention", config(true), &m.store, &normal_quotes.store,
         "Invalid value error: Volatility convention mismatch for " + m.swaptions[1] +
             ": quote is Normal but the calibration source is Black"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        HullWhite model(0.03, curve);
        // The model is calibrated first so that there is something to lose. On a fresh model, a
        // failure that wiped the state would look the same as one that left it alone.
        ASSERT_EQ(text(model.calibrate_to_instruments(expected_targets(m, false), vol::kRef, curve)), "ok");
        const auto vol_before = model.vol_func();
        const auto records_before = model.calibration_records();
        EXPECT_EQ(text(model.calibrate_with_configuration(r.cfg, *r.store, *r.quotes, curve, Level::Mid)), r.error);
        EXPECT_EQ(model.vol_func(), vol_before);
        EXPECT_EQ(model.calibration_records(), records_before);
    }

    // With a basket strike the first quote of the pillar stays, read at the basket's strike.
    HullWhite model(0.03, curve);
    // The strike of 0.025 lies halfway between the two quoted strikes. It settles the clash that
    // made the same cube fail in the table above.
    ASSERT_EQ(text(model.calibrate_with_configuration(config(true, Strike::absolute(0.025)), smile,
                                                      smile_quotes.store, curve, Level::Mid)),
              "ok");
    const auto& records = *model.calibration_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].identifier, m.swaptions[0]);
    EXPECT_EQ(records[0].strike, 0.025);
    // The expected volatility is read from the cube at the same expiry, tenor and strike. Lying
    // strictly between 0.21 and 0.24, it cannot be the value of either quote.
    const double between = smile.volatility_cube(kSofr)->cube()->volatility_from_period(Y(1), Y(5), 0.025)->value();
    EXPECT_GT(between, 0.21);
    EXPECT_LT(between, 0.24);
    // The record names the first quote but carries the cube's volatility at 0.025. When a basket
    // strike is set, the volatility comes from the source and not from the quote that gave the
    // pillar its name.
    EXPECT_EQ(records[0].market_vol, between);
    EXPECT_NEAR(records[0].model_price, records[0].market_price, 1e-12);
}

// Instruments can be built from quotes of other kinds, here a cap and a swap. The refusal comes
// later, when the calibration parameters are extracted.
TEST(HullWhiteCalibrationFromQuotes, OnlyCapletsAndSwaptionsAreCalibrated) {
    const SmoothCurve curve(0.02, 0.001);
    vol::Store quotes;
    const std::string cap = "capfloor_USD_SOFR_2Y_ATM_Black";
    const std::string swaption = vol::swaption("1Y", "5Y", "Absolute_0.02");
    quotes.add(cap, 0.2).add(swaption, 0.2).add("swap_USD_SOFR_5Y", 0.03);
    auto built = hwc::build_calibration_instruments(std::vector<std::string>{swaption, cap, "swap_USD_SOFR_5Y"},
                                                    quotes.store, Level::Mid, vol::kRef, std::nullopt);
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    ASSERT_EQ(built->size(), 3u);
    // Sorted: the swaption (1Y), the cap (last caplet fixing at 21 months), the swap (5Y).
    const auto& swpt = (*built)[0];
    const auto& capfloor = (*built)[1];
    const auto& swap = (*built)[2];
    // The kinds are checked first so that the errors expected below are known to belong to the
    // right instrument after sorting.
    ASSERT_EQ(capfloor.instrument->kind(), Kind::CapFloor);
    ASSERT_EQ(swap.instrument->kind(), Kind::Swap);

    // Turns a built instrument into the same kind of target that the hand-written lists use. The
    // fields checked next come from the quote: its identifier, expiry, tenor, strike and value.
    auto target = hwc::calibration_target(swpt);
    ASSERT_TRUE(target.ok());
    EXPECT_EQ(target->identifier, swaption);
    EXPECT_EQ(target->option_expiry, Y(1));
    EXPECT_EQ(target->tenor, Y(5));
    EXPECT_EQ(target->strike, Strike::absolute(0.02));
    EXPECT_EQ(target->market_vol, 0.2);
    auto p = hwc::extract_calibration_params(swpt, vol::kRef, curve);
    // Extraction accepts an instrument or a target, and both must lead to the same numbers. The
    // annuity and the forward are compared exactly because the inputs are the same.
    auto q = hwc::extract_calibration_params(*target, vol::kRef, curve);
    ASSERT_TRUE(p.ok() && q.ok());
    EXPECT_EQ(p->annuity, q->annuity);
    EXPECT_EQ(p->forward_rate, q->forward_rate);

    const std::string kUnsupported = "Invalid value error: extract_calibration_params: unsupported instrument type ";
    // The rows point into the built list, which must stay alive and unchanged while they are used.
    struct Row { const CalibrationInstrument* ci; std::string error; };
    const Row rows[] = {{&capfloor, kUnsupported + "CalibrationInstrumentType::CapFloor"},
                        {&swap, kUnsupported + "CalibrationInstrumentType::Swap"}};
    for (const auto& r : rows) {
        auto params = hwc::extract_calibration_params(*r.ci, vol::kRef, curve);
        ASSERT_FALSE(params.ok());
        EXPECT_EQ(params.error().to_string(), r.error);
        // Refused before anything is solved: the model keeps its schedule.
        HullWhite model = HullWhite(0.03, curve).with_constant_volatility(0.01);
        // The supported swaption comes first on purpose. A calibration that solved one instrument
        // at a time would already have changed the model by the time it reached the refused one.
        const std::vector<CalibrationInstrument> list{swpt, *r.ci};
        EXPECT_EQ(text(model.calibrate_to_instruments(list, vol::kRef, curve)), r.error);
        // A constant volatility is a schedule with a single piece: sigma 0.01 from time 0. Finding
        // it intact shows that the failed call wrote nothing.
        EXPECT_EQ(model.vol_func()->pieces, (std::vector<std::pair<double, double>>{{0.0, 0.01}}));
        EXPECT_FALSE(model.calibration_records().has_value());
    }
    // The swaption alone calibrates at its quote value.
    HullWhite model(0.03, curve);
    ASSERT_EQ(text(model.calibrate_to_instruments(std::vector<CalibrationInstrument>{swpt}, vol::kRef, curve)), "ok");
    EXPECT_EQ(model.calibration_records()->at(0).market_vol, 0.2);
    EXPECT_NEAR(model.calibration_records()->at(0).model_price, model.calibration_records()->at(0).market_price, 1e-12);
}

namespace {

// A SOFR discount curve element at 3% continuously compounded on yearly nodes from the reference date.
void add_curve(ConstructedElementStore& store, Date reference) {
    std::vector<Date> dates;
    std::vector<Dual> dfs;
    // There are 31 nodes, from year 0 to year 30. The first is the reference date itself, where
    // the discount factor is 1.
    for (int y = 0; y <= 30; ++y) {
        dates.push_back(reference.add_months(12 * y));
        // The date difference is in days, so the first year from 2025-01-02 gives exp(-0.03 * 365
        // / 365), about 0.9704. A leap year adds a day and lowers the factor slightly more.
        dfs.push_back(Dual::constant(std::exp(-0.03 * (dates.back() - reference) / 365.0)));
    }
    // Log-linear interpolation on the same Actual365 count keeps the rate at 3% between the nodes
    // too, since the logarithm of the discount factor is already linear in days.
    auto curve = DiscountTermStructure<Dual>::new_(dates, dfs, DayCounter::Actual365, Interpolator::LogLinear, true);
    store.discount_curves.insert_or_assign(
        kSofr, DiscountCurveElement(kSofr, std::make_unique<DiscountTermStructure<Dual>>(std::move(curve).value())));
}

// Plays the market-data provider. Without a curve date the answer has no discount curve, and a
// date other than the quotes' own gives a curve that does not match them. The curve is added after
// the elements are assigned, because the assignment would otherwise overwrite it.
MarketData answer(const ConstructedElementStore& vols, const QuoteStore& quotes, std::optional<Date> curve_date) {
    MarketData data;
    data.elements = vols;
    if (curve_date) add_curve(data.elements, *curve_date);
    data.quotes = quotes;
    return data;
}

// The sigma source is a calibration configuration instead of a number, so parameters made from
// this have no pieces until they are resolved on an answer.
ModelConfiguration calibrated_hw(double alpha, bool cube) {
    return {ModelConfiguration::HullWhite{alpha, GaussianSource{config(cube)}}};
}

}  // namespace

// Resolving parameters on an answer must give what a manual calibration gives on the same curve,
// quotes and level, and must do nothing when the volatility is fixed.
TEST(HullWhiteParametersFromQuotes, ResolvesOnTheProvidersAnswer) {
    const VolMarket m;
    const MarketData data = answer(m.store, m.quotes.store, vol::kRef);
    auto params = Params::new_(calibrated_hw(0.03, false));
    ASSERT_TRUE(params.ok());
    ASSERT_EQ(text(params->resolve_calibration(data, kSofr)), "ok");

    // The same as a model calibrated by hand on the plain view of the answer's curve.
    auto element = data.elements.discount_curve(kSofr);
    // The manual calibration has to use this very curve. The pieces are compared exactly below,
    // and another curve would shift the forwards and annuities behind them.
    auto curve = element->curve();
    // The answer's curve is built on dual numbers, while this model calibrates on plain ones, so
    // it is wrapped before being handed over.
    const marivel::rates::yieldtermstructure::primalcurve::PrimalCurve plain(*curve);
    HullWhite model(0.03, plain);
    ASSERT_EQ(text(model.calibrate_with_configuration(config(false), m.store, m.quotes.store, plain, Level::Mid)), "ok");
    EXPECT_EQ(params->pieces, model.vol_func()->pieces);
    ASSERT_TRUE(params->calibration.has_value());
    // The stored calibration is a pair, with the records first and the Jacobian of the schedule
    // second. They belong to the same solve as the pieces.
    EXPECT_EQ(params->calibration->first, *model.calibration_records());
    EXPECT_EQ(params->calibration->second, *model.vol_func()->jacobian);
    // This is the day count that add_curve gives the curve. It is set only by resolving, as the
    // fixed source at the end of the test shows.
    EXPECT_EQ(params->day_counter, DayCounter::Actual365);
    for (const auto& r : params->calibration->first) EXPECT_NEAR(r.model_price, r.market_price, 1e-12);

    // The answer's quote level is the one read: a bid-only answer fails on mid quotes.
    MarketData bid = data;
    // Nothing but the level changes. The answer used above left it at its default, and the match
    // with the calibration at Level::Mid shows that this default reads mid.
    bid.quote_level = Level::Bid;
    auto again = *Params::new_(calibrated_hw(0.03, false));
    EXPECT_NE(text(again.resolve_calibration(bid, kSofr)), "ok");

    // A fixed source does nothing, whatever the answer holds.
    auto fixed = Params::new_(ModelConfiguration{
        ModelConfiguration::HullWhite{0.03, GaussianSource{GaussianRateModelParameters{0.01}}}});
    ASSERT_TRUE(fixed.ok());
    ASSERT_EQ(text(fixed->resolve_calibration(MarketData{}, kSofr)), "ok");
    // The single piece was there from construction. The empty answer holds no curve and no quotes,
    // so a calibrated source would have failed on it.
    EXPECT_EQ(fixed->pieces, (marivel::models::hullwhite::parameters::Pieces<double>{{0.0, 0.01}}));
    EXPECT_FALSE(fixed->calibration.has_value());
    EXPECT_FALSE(fixed->day_counter.has_value());
}

// Resolving is all or nothing: parameters that were resolved once keep their pieces, calibration
// and day counter when a later answer is refused.
TEST(HullWhiteParametersFromQuotes, FailuresKeepTheEarlierCalibration) {
    const VolMarket m;
    // A cube with one tenor per expiry calibrates; the full one has two tenors at 1Y.
    const auto ordered = cube_store(m.quotes, {m.swaptions[0], m.swaptions[1]});
    const MarketData good = answer(ordered, m.quotes.store, vol::kRef);
    MarketData no_quotes = good;
    no_quotes.quotes.reset();
    const MarketData no_curve = answer(ordered, m.quotes.store, std::nullopt);
    // The curve starts one day after the quotes' reference date of 2025-01-02. Its expiry times
    // would be measured from another day, so the mismatch is refused instead of being calibrated
    // through.
    const MarketData other_date = answer(ordered, m.quotes.store, D("2025-01-03"));
    // The curve and the quotes are there but no volatility source is, so the earlier checks pass
    // and the error comes from the calibration itself.
    const MarketData no_cube = answer(ConstructedElementStore{}, m.quotes.store, vol::kRef);
    const MarketData two_tenors = answer(m.store, m.quotes.store, vol::kRef);
    struct Row { const char* name; const MarketData* data; std::string error; };
    // Each row spoils one input of the good answer and leaves the others as they were, so the
    // error can be tied to that input.
    const Row rows[] = {
        {"no quotes", &no_quotes,
         "Not found error: Hull-White calibration quote details were not supplied by the market-data provider"},
        {"no curve", &no_curve, "Not found error: Calibration curve not found for SOFR"},
        {"reference dates differ", &other_date,
         "Invalid value error: Calibrated Hull-White model and quotes must share the curve reference date"},
        {"calibration fails", &no_cube, "Not found error: Volatility cube not found for index SOFR"},
        {"two tenors on one expiry", &two_tenors,
         "Invalid value error: Calibrated Hull-White sigma schedule must be nonempty and strictly ordered; select one "
         "tenor per expiry"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto params = *Params::new_(calibrated_hw(0.03, true));
        ASSERT_EQ(text(params.resolve_calibration(good, kSofr)), "ok");
        // One piece for each of the two expiries, 1Y and 2Y. This makes sure there is a real
        // earlier result for the failure to preserve.
        ASSERT_EQ(params.pieces.size(), 2u);
        const Params before = params;
        EXPECT_EQ(text(params.resolve_calibration(*r.data, kSofr)), r.error);
        // The three fields describe one calibration and have to move together. New pieces beside
        // old records or an old day counter would be an inconsistent mix.
        EXPECT_EQ(params.pieces, before.pieces);
        EXPECT_EQ(params.calibration, before.calibration);
        EXPECT_EQ(params.day_counter, before.day_counter);
    }
    // Nothing resolved yet: a failure leaves the parameters empty.
    auto fresh = *Params::new_(calibrated_hw(0.03, true));
    // This answer has a curve, quotes and a cube and fails only at the sigma schedule, so even a
    // late failure must not leave partly filled parameters.
    EXPECT_NE(text(fresh.resolve_calibration(two_tenors, kSofr)), "ok");
    EXPECT_TRUE(fresh.pieces.empty());
    EXPECT_FALSE(fresh.calibration.has_value());
    EXPECT_FALSE(fresh.day_counter.has_value());
}

// Sources quoted relative to the money (ATM at offset 0) calibrate under the default Reject policy: each
// instrument reads the node of its own strike rule, so every record's market volatility is its quote's, and the
// differentiable parameters read the same nodes (their sigmas keep their values).
TEST(HullWhiteCalibrationFromQuotes, OffsetKeyedSourcesReadEachInstrumentAtItsOwnNode) {
    using marivel::volatility::volatilitycubeconfiguration::VolatilityCubeConfiguration;
    using marivel::volatility::volatilitysurfaceconfiguration::VolatilitySurfaceConfiguration;
    const SmoothCurve curve(0.02, 0.001);
    vol::Store quotes;
    struct Node { std::string id; double vol; };
    // Normal volatilities are in absolute rate units, so 0.006 means 60 basis points a year. The
    // Black ones below are relative to the forward, and the two cannot share a cube.
    const std::vector<Node> normal_atm = {{vol::swaption("1Y", "5Y", "ATM", "Normal"), 0.006},
                                          {vol::swaption("2Y", "5Y", "ATM", "Normal"), 0.009},
                                          {vol::swaption("3Y", "5Y", "ATM", "Normal"), 0.012}};
    // Each expiry is quoted at three offsets: 50 basis points below the forward, at it, and 50
    // above. With three nodes on a pillar, this cube needs a basket strike to be calibrated.
    const std::vector<Node> black_smile = {{vol::swaption("1Y", "5Y", "Relative_-0.005"), 0.24},
                                           {vol::swaption("1Y", "5Y", "ATM"), 0.21},
                                           {vol::swaption("1Y", "5Y", "Relative_0.005"), 0.2},
                                           {vol::swaption("2Y", "5Y", "Relative_-0.005"), 0.22},
                                           {vol::swaption("2Y", "5Y", "ATM"), 0.19},
                                           {vol::swaption("2Y", "5Y", "Relative_0.005"), 0.18}};
    const std::vector<Node> caplet_atm = {{vol::caplet("1Y", "ATM"), 0.25}, {vol::caplet("2Y", "ATM"), 0.23}};
    // All quotes go into one store. Each cube or surface built below names its own identifiers, so
    // the sets do not disturb each other.
    for (const auto* nodes : {&normal_atm, &black_smile, &caplet_atm})
        for (const auto& n : *nodes) quotes.add(n.id, n.vol);
    auto ids = [](const std::vector<Node>& nodes) {
        std::vector<std::string> out;
        for (const auto& n : nodes) out.push_back(n.id);
        return out;
    };
    // The lambda reads the quote store by reference, so it may be called only after the loop above
    // has filled it. The type is set to match the quotes, because a quote of another convention is
    // refused.
    auto cube_of = [&](const std::vector<Node>& nodes, VolatilityType type) {
        VolatilityCubeConfiguration cc;
        cc.market_index = kSofr;
        cc.volatility_type = type;
        cc.quotes = ids(nodes);
        ConstructedElementStore store;
        auto built = marivel::volatility::volatilitycubebuilder::VolatilityCubeBuilder{{cc}}.build(quotes.store,
                                                                                                   Level::Mid);
        EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().to_string());
        if (built.ok()) store.volatility_cubes = std::move(*built);
        return store;
    };
    VolatilitySurfaceConfiguration sc;
    sc.market_index = kSofr;
    sc.quotes = ids(caplet_atm);
    ConstructedElementStore caplet_store;
    caplet_store.volatility_surfaces =
        *marivel::volatility::volatilitysurfacebuilder::VolatilitySurfaceBuilder{{sc}}.build(quotes.store, Level::Mid);

    struct Row {
        const char* name;
        ConstructedElementStore store;
        bool cube;
        std::optional<Strike> basket;
        std::vector<double> vols;  // the quotes each instrument stands on, in expiry order
    };
    // The three smile rows use the same quotes and differ only in the basket rule, which picks the
    // ATM, upper or lower node at both expiries. The first and last rows need no rule because they
    // have one quote per pillar.
    const std::vector<Row> rows = {
        {"Normal ATM cube", cube_of(normal_atm, VolatilityType::Normal), true, std::nullopt, {0.006, 0.009, 0.012}},
        {"Black smile, ATM basket", cube_of(black_smile, VolatilityType::Black), true, Strike::atm(), {0.21, 0.19}},
        {"Black smile, basket above the money", cube_of(black_smile, VolatilityType::Black), true,
         Strike::relative(0.005), {0.2, 0.18}},
        {"Black smile, basket below the money", cube_of(black_smile, VolatilityType::Black), true,
         Strike::relative(-0.005), {0.24, 0.22}},
        {"ATM caplet surface", caplet_store, false, std::nullopt, {0.25, 0.23}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        HullWhite model(0.03, curve);
        ASSERT_EQ(text(model.calibrate_with_configuration(config(r.cube, r.basket), r.store, quotes.store, curve,
                                                          Level::Mid)),
                  "ok");
        const auto& records = *model.calibration_records();
        ASSERT_EQ(records.size(), r.vols.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            // Exact equality means the node itself is read. Turning the offset into an absolute
            // strike and back could miss the node's key by a rounding error.
            EXPECT_EQ(records[i].market_vol, r.vols[i]) << records[i].identifier;
            // An ATM rule, or ATM quotes without a rule, must put the strike on the forward. A
            // relative rule moves it by its value: with an offset of 0.005, a forward of 0.021
            // gives a strike of 0.026.
            const double offset = r.basket && r.basket->kind() == Strike::Kind::Relative ? r.basket->value() : 0.0;
            EXPECT_NEAR(records[i].strike, records[i].forward_rate + offset, 1e-15);
        }
        // The parameters resolved on the same market read the same nodes: each sigma keeps its value.
        const MarketData data = answer(r.store, quotes.store, vol::kRef);
        // The answer carries the flat 3% curve from add_curve, not the one the model above used.
        // The sigmas are therefore compared with these parameters' own pieces and not with the
        // model's.
        auto params = *Params::new_({ModelConfiguration::HullWhite{0.03, GaussianSource{config(r.cube, r.basket)}}});
        ASSERT_EQ(text(params.resolve_calibration(data, kSofr)), "ok");
        // Only the elements are passed, without quotes, so this step builds on the calibration
        // resolved just before and reads the volatilities again from the source.
        auto ad = params.ad_parameters(data.elements);
        ASSERT_TRUE(ad.ok()) << ad.error().to_string();
        ASSERT_EQ(ad->pieces.size(), params.pieces.size());
        // The plain value of each dual sigma must equal the resolved one exactly. Adding
        // derivatives must not move the number that prices are computed from.
        for (std::size_t i = 0; i < params.pieces.size(); ++i)
            EXPECT_EQ(ad->pieces[i].second.value(), params.pieces[i].second);
    }
}

}  // namespace hullwhite_calibration_quotes_test
