/*
 * Follows a simulation configuration from its JSON form to finished paths. Configurations are
 * parsed from text, a store is given a flat 3% discount curve, and SimulationBuilder combines them
 * with quotes and fixings into one element per market index. The usual proof is to build the same
 * model by hand, call generate_paths with the same times, count and seed, and demand identical
 * numbers. Other tests pin down the order of the random draws, which error wins when several are
 * possible, calibration records, the memory refusal and the stop flag.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "date_literals.hpp"
#include "math/interpolation/interpolator.hpp"
#include "math/random/pseudorandom.hpp"
#include "models/brownianmotion/brownianmotionmodel.hpp"
#include "models/lgm/lgmcomponents.hpp"
#include "models/vol_market.hpp"
#include "quotes/fixingstore.hpp"
#include "quotes/quotestore.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "simulations/simulationbuilder.hpp"
#include "utils/cancellation.hpp"
#include "utils/serialization/serialization.hpp"
#include "volatility/volatilitysource.hpp"

namespace ser = marivel::utils::serialization;
namespace mc = marivel::models::modelconfiguration;
using marivel::ad::dual::Dual;
using marivel::core::elements::curveelement::DiscountCurveElement;
using marivel::core::marketdatahandling::constructedelementstore::ConstructedElementStore;
using marivel::indices::marketindex::MarketIndex;
using marivel::math::interpolation::interpolator::Interpolator;
using marivel::models::lgm::lgmcomponents::LgmRateModel;
using marivel::models::montecarloengine::PathGenerator;
using marivel::quotes::fixingstore::FixingStore;
using marivel::quotes::quote::Level;
using marivel::quotes::quotestore::QuoteStore;
using marivel::rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
using marivel::simulations::simulationbuilder::generate_paths;
using marivel::simulations::simulationbuilder::SimulationBuilder;
using marivel::testing::D;
using marivel::time::date::Date;
using marivel::time::daycounter::DayCounter;
using mc::SimulationConfiguration;
using nlohmann::json;

namespace {

// A month-end date in a leap year, chosen values that matter below: monthly steps from the 31st
// must be clamped in short months, and the year that follows has 366 days, so one year is slightly
// more than 1.0 in Actual365 time.
const Date kRef = D("2024-01-31");

// A continuously compounded 3% curve on yearly nodes out to 30 years.
void add_curve(ConstructedElementStore& store, MarketIndex index, Date reference) {
    std::vector<Date> dates;
    std::vector<Dual> dfs;
    // Gives 31 nodes, the first on the reference date itself with a discount factor of exactly 1.
    for (int y = 0; y <= 30; ++y) {
        dates.push_back(reference.add_months(12 * y));
        // Reads the date pushed just above, so the two pushes must stay in this order. From
        // 2024-01-31 the one-year node is 366 days away, giving exp(-0.03 * 366 / 365), about
        // 0.9704.
        dfs.push_back(Dual::constant(std::exp(-0.03 * (dates.back() - reference) / 365.0)));
    }
    auto curve = DiscountTermStructure<Dual>::new_(dates, dfs, DayCounter::Actual365, Interpolator::LogLinear, true);
    store.discount_curves.insert_or_assign(
        index, DiscountCurveElement(index, std::make_unique<DiscountTermStructure<Dual>>(std::move(curve).value())));
}

// Builds the same curve as add_curve, but in a fresh store and anchored on kRef. Tests that use
// another reference date or an existing store call add_curve instead.
ConstructedElementStore store_with_curve(MarketIndex index) {
    std::vector<Date> dates;
    std::vector<Dual> dfs;
    for (int y = 0; y <= 30; ++y) {
        dates.push_back(kRef.add_months(12 * y));
        dfs.push_back(Dual::constant(std::exp(-0.03 * (dates.back() - kRef) / 365.0)));
    }
    auto curve = DiscountTermStructure<Dual>::new_(dates, dfs, DayCounter::Actual365, Interpolator::LogLinear, true);
    ConstructedElementStore store;
    store.discount_curves.insert_or_assign(
        index, DiscountCurveElement(index, std::make_unique<DiscountTermStructure<Dual>>(std::move(curve).value())));
    return store;
}

SimulationConfiguration config(const char* text) {
    auto c = ser::from_json<SimulationConfiguration>(json::parse(text));
    // EXPECT is used because the ASSERT macros return without a value and so cannot appear in a
    // function that returns one. After a parse failure the test is marked failed and carries on
    // with a default configuration.
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
    return c.ok() ? *c : SimulationConfiguration{};
}

// The shared base case. It leaves out frequency and day counter, so it relies on the defaults
// Monthly and Actual365, which turn the one-year horizon into 12 dates. Tests copy the parsed
// result and change one member.
const char* kLgm = R"({"market_index": "SOFR", "model": {"Lgm": {"lambda": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}},
                       "horizon": "1Y", "n_paths": 8, "seed": 7})";

// Records the draws it is handed; fails on a chosen call.
class Recorder final : public PathGenerator {
public:
    // fail_at is a zero-based call index. The default of -1 matches no call, since the counter
    // starts at 0 and goes up.
    explicit Recorder(int fail_at = -1) : fail_at_(fail_at) {}
    marivel::Status generate(std::span<const double> times, std::span<const double> draws,
                             std::span<double> scenario) const override {
        // The increment happens before the comparison decides anything, so a failing call is
        // counted too: Recorder(1) succeeds once, fails on the second call and leaves calls at 2.
        if (calls++ == fail_at_) return marivel::MVError::invalid_value("recorder stops");
        EXPECT_EQ(times.size(), scenario.size());
        // Each scenario slot must arrive as zero, so nothing from an earlier path may be left in
        // the buffer. Copying the draws unchanged makes the returned paths equal to the raw
        // normals, which lets the tests check draw order directly. The loop runs over draws, so it
        // needs a scenario at least as long.
        for (std::size_t i = 0; i < draws.size(); ++i) {
            EXPECT_EQ(scenario[i], 0.0);
            scenario[i] = draws[i];
        }
        return {};
    }
    // Mutable because generate is const in the interface, yet the tests need to know how many
    // paths were attempted.
    mutable int calls = 0;

private:
    int fail_at_;
};

}  // namespace

TEST(SimulationConfiguration, DictFormDefaultsOrderAndRefusals) {
    // The unknown comment key must be skipped without an error, and the omitted fields must take
    // the defaults checked below.
    const auto c = config(R"({"market_index": "SOFR", "model": {"Lgm": {"lambda": 0.01, "parameter_source": {"Fixed": {"sigma": 0.01}}}},
                               "horizon": "1Y", "comment": "ignored"})");
    EXPECT_EQ(c.n_paths, 1000u);
    EXPECT_EQ(c.seed, 42u);
    EXPECT_EQ(c.frequency, marivel::time::enums::Frequency::Monthly);
    EXPECT_EQ(c.day_counter, DayCounter::Actual365);
    auto written = ser::to_ordered_json(c);
    ASSERT_TRUE(written.ok());
    // The exact string fixes both the field order and the fact that defaulted fields are written
    // out. Parsing it again must give an equal configuration, so a change to either side of the
    // conversion shows up here.
    EXPECT_EQ(written->dump(),
              R"({"market_index":"SOFR","model":{"Lgm":{"lambda":0.01,"parameter_source":{"Fixed":{"sigma":0.01}}}},)"
              R"("n_paths":1000,"seed":42,"horizon":"1Y","frequency":"Monthly","day_counter":"Actual365"})");
    EXPECT_EQ(*ser::from_json<SimulationConfiguration>(*written), c);
    // A JSON array holds at least the first five fields.
    auto arr = ser::from_json<SimulationConfiguration>(json::parse(
        R"(["SOFR", {"Lgm": {"lambda": 0.01, "parameter_source": {"Fixed": [0.01]}}}, 5, 9, "2Y"])"));
    ASSERT_TRUE(arr.ok()) << arr.error().message();
    // Array elements are read by position in the order of the written form above: index, model,
    // path count, seed, horizon. The nested sigma is also given as an array, [0.01].
    EXPECT_EQ(arr->n_paths, 5u);
    EXPECT_EQ(arr->frequency, marivel::time::enums::Frequency::Monthly);
    struct Row { const char* in; const char* error; };
    // The first row lacks both market_index and horizon, and the earlier field is the one
    // reported. Four array elements stop short of horizon and are too few, while eight exceed the
    // seven fields and produce a different message.
    const Row rows[] = {
        {R"({"model": {"Lgm": {"lambda": 0.01, "parameter_source": {"Fixed": [0.01]}}}})", "missing field `market_index`"},
        {R"({"market_index": "SOFR", "model": {"Lgm": {"lambda": 0.01, "parameter_source": {"Fixed": [0.01]}}}})",
         "missing field `horizon`"},
        {R"(["SOFR", {"Lgm": {"lambda": 0.01, "parameter_source": {"Fixed": [0.01]}}}, 5, 9])",
         "invalid length 4, expected struct SimulationConfiguration with 7 elements"},
        {R"(["SOFR", {"Lgm": {"lambda": 0.01, "parameter_source": {"Fixed": [0.01]}}}, 5, 9, "1Y", "Monthly", "Actual365", 1])",
         "invalid length 8, expected fewer elements in array"},
    };
    for (const auto& r : rows) {
        auto bad = ser::from_json<SimulationConfiguration>(json::parse(r.in));
        ASSERT_FALSE(bad.ok()) << r.in;
        EXPECT_EQ(bad.error().message(), r.error) << r.in;
    }
    auto wrong = ser::from_json<SimulationConfiguration>(json::parse(
        R"({"market_index": "SOFR", "model": {"Lgm": {"lambda": 0.01, "parameter_source": {"Fixed": [0.01]}}}, "horizon": "1Y", "n_paths": "many"})"));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().path_text(), "n_paths");
}

TEST(GeneratePaths, DrawOrderSeedsAndFailures) {
    const std::vector<double> times{0.5, 1.0, 1.5};
    Recorder rec;
    auto paths = generate_paths(rec, times, 3, 11).value();
    ASSERT_EQ(paths.size(), 3u);
    // One generator serves all paths, so the normals are consumed path by path and, within a path,
    // date by date. Restarting it per path or swapping the loops would give other numbers for the
    // same seed.
    marivel::math::random::pseudorandom::UniformGenerator g(11);
    for (const auto& path : paths)
        for (double z : path) {
            // Each normal takes two uniforms, the radius first and then the angle, and uses just
            // the cosine half of the Box-Muller pair. The lower bound of 2^-52 keeps the logarithm
            // finite and limits the size of a draw to sqrt(-2 ln 2^-52), about 8.49.
            const double u1 = g.uniform(0x1.0p-52, 1.0);
            const double theta = g.uniform(0.0, 6.283185307179586);
            EXPECT_EQ(z, std::sqrt(-2.0 * std::log(u1)) * std::cos(theta));
        }
    EXPECT_EQ(generate_paths(rec, times, 3, 11).value(), paths);
    EXPECT_NE(generate_paths(rec, times, 3, 12).value()[0], paths[0]);
    EXPECT_TRUE(generate_paths(rec, times, 0, 11).value().empty());
    Recorder empty_times;
    // An empty time grid does not shorten the run: the model is still called once per path, and
    // two empty paths come back. Zero paths, checked above, give an empty result instead.
    auto empties = generate_paths(empty_times, {}, 2, 11).value();
    EXPECT_EQ(empties, (std::vector<std::vector<double>>{{}, {}}));
    EXPECT_EQ(empty_times.calls, 2);
    // Index 1 is the second path. The error must come back unchanged and the third path must not
    // be attempted, hence two calls.
    Recorder failing(1);
    EXPECT_EQ(generate_paths(failing, times, 3, 11).error().to_string(), "Invalid value error: recorder stops");
    EXPECT_EQ(failing.calls, 2);
}

TEST(SimulationBuilder, MonthlyGridFromTheEndOfJanuary) {
    const auto store = store_with_curve(MarketIndex::SOFR);
    const QuoteStore quotes(kRef);
    SimulationBuilder b{{config(kLgm)}};
    auto built = b.build(store, quotes, FixingStore(), Level::Mid);
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    const auto& element = built->at(MarketIndex::SOFR);
    const auto& sim = *element.simulation;
    // One date per month with the reference date itself left out, so the first entry is already a
    // month ahead.
    ASSERT_EQ(sim.dates().size(), 12u);
    EXPECT_EQ(sim.dates()[0], D("2024-02-29"));
    // January 31 plus one month is clamped to February 29, but March is back on the 31st. The
    // clamped day must not carry over into later dates.
    EXPECT_EQ(sim.dates()[1], D("2024-03-31"));
    EXPECT_EQ(sim.dates().back(), D("2025-01-31"));
    // The step is the average over the grid, not the length of any one month: 366 days over 365,
    // divided by 12 dates, is about 0.0836.
    EXPECT_DOUBLE_EQ(sim.dt(), (366.0 / 365.0) / 12.0);
    EXPECT_EQ(sim.n_paths(), 8u);
    EXPECT_EQ(sim.market_index(), MarketIndex::SOFR);
    EXPECT_FALSE(sim.pillars().has_value());
    EXPECT_FALSE(element.calibration_records.has_value());
    // The paths are the LGM model's from the seeded normals, value by value, as constants.
    auto plain = store.discount_curve(MarketIndex::SOFR)->to_f64_term_structure(DayCounter::Actual365).value();
    const mc::ModelConfiguration lgm = config(kLgm).model;
    const marivel::models::lgm::lgmcomponents::CalibrationInputs inputs{store, quotes, Level::Mid};
    auto model = LgmRateModel<double>::from_configuration(lgm, plain, inputs).value();
    std::vector<double> times;
    for (Date d : sim.dates()) times.push_back((d - kRef) / 365.0);
    const auto expected = generate_paths(model, times, 8, 7).value();
    ASSERT_EQ(sim.path().size(), 8u);
    for (std::size_t p = 0; p < 8; ++p)
        for (std::size_t i = 0; i < 12; ++i) {
            // Equality is exact, with no tolerance, so the builder has to use the same curve,
            // times, path count, seed and order of arithmetic as the hand-built run. The has_node
            // check then confirms that the Dual wrappers carry no derivative link.
            EXPECT_EQ(sim.path()[p][i].value(), expected[p][i]);
            EXPECT_FALSE(sim.path()[p][i].has_node());
        }
    // Same configuration, same paths; another seed, other paths.
    auto again = b.build(store, quotes, FixingStore(), Level::Mid).value();
    auto c2 = config(kLgm);
    c2.seed = 8;
    auto other = SimulationBuilder{{c2}}.build(store, quotes, FixingStore(), Level::Mid).value();
    for (std::size_t p = 0; p < 8; ++p) {
        EXPECT_EQ(again.at(MarketIndex::SOFR).simulation->path()[p][5].value(), sim.path()[p][5].value());
        EXPECT_NE(other.at(MarketIndex::SOFR).simulation->path()[p][5].value(), sim.path()[p][5].value());
    }
    auto none = config(kLgm);
    // Zero paths is a valid request and yields a simulation with no paths, not an error.
    none.n_paths = 0;
    EXPECT_EQ(SimulationBuilder{{none}}.build(store, quotes, FixingStore(), Level::Mid)->at(MarketIndex::SOFR).simulation->n_paths(), 0u);
}

TEST(SimulationBuilder, ModelsAndErrorsInStepOrder) {
    const auto store = store_with_curve(MarketIndex::SOFR);
    const QuoteStore quotes(kRef);
    FixingStore fixings;
    EXPECT_TRUE(fixings.add_fixing(MarketIndex::equity("ACME"), kRef, 100.0).ok());
    // ACME2 has a fixing for the day before the reference date and none for the date itself. That
    // makes the missing-fixing row below reachable even though its curve exists.
    EXPECT_TRUE(fixings.add_fixing(MarketIndex::equity("ACME2"), kRef.add_days(-1), 100.0).ok());
    // Takes the configuration by value, so the base cases stay unchanged for the rows that follow.
    auto with_index = [](SimulationConfiguration c, MarketIndex idx) {
        c.market_index = idx;
        return c;
    };
    const auto lgm = config(kLgm);
    const auto hw = config(R"({"market_index": "SOFR", "model": {"HullWhite": {"alpha": 0.05, "parameter_source": {"Fixed": {"sigma": 0.01}}}}, "horizon": "6M", "n_paths": 4})");
    const auto bm = config(R"({"market_index": {"Equity": "ACME"}, "model": {"BrownianMotion": {"parameter_source": {"Fixed": {"volatility": 0.2}}}}, "horizon": "6M", "n_paths": 4, "frequency": "Quarterly"})");
    auto bm_store = store_with_curve(MarketIndex::equity("ACME"));
    // The element is copied out of a temporary store, which lives until the end of this statement.
    bm_store.discount_curves.insert_or_assign(MarketIndex::equity("ACME2"),
                                             store_with_curve(MarketIndex::equity("ACME2")).discount_curves.begin()->second);
    // The failing rows place a valid SOFR configuration in front of the one under test, so this
    // store needs a SOFR curve as well or the first entry would fail instead.
    bm_store.discount_curves.insert_or_assign(MarketIndex::SOFR, store.discount_curves.begin()->second);
    // Hull-White and Brownian motion build; Brownian-motion paths start from the reference date's fixing.
    ASSERT_TRUE(SimulationBuilder{{hw}}.build(store, quotes, fixings, Level::Mid).ok());
    auto sims = SimulationBuilder{{bm}}.build(bm_store, quotes, fixings, Level::Mid);
    ASSERT_TRUE(sims.ok()) << sims.error().to_string();
    const auto& s = *sims->begin()->second.simulation;
    EXPECT_EQ(s.dates().size(), 2u);
    // Wide bounds around the fixing of 100. With a volatility of 0.2 one quarter has a standard
    // deviation of about 0.2 * sqrt(0.25) = 0.1, so halving or doubling is roughly seven
    // deviations away. A start from another level, such as 1, would be caught.
    EXPECT_GT(s.path()[0][0].value(), 50.0);
    EXPECT_LT(s.path()[0][0].value(), 200.0);

    struct Row { SimulationConfiguration c; const ConstructedElementStore* st; const char* error; };
    auto no_grid = lgm;
    // A horizon of zero days ends on the reference date, which leaves no date to simulate.
    no_grid.horizon = marivel::time::period::Period(0, marivel::time::enums::TimeUnit::Days);
    auto other_freq = lgm;
    other_freq.frequency = marivel::time::enums::Frequency::OtherFrequency;
    auto too_long = lgm;
    too_long.horizon = marivel::time::period::Period(300000, marivel::time::enums::TimeUnit::Years);
    auto bad_sigma = lgm;
    std::get<mc::ModelConfiguration::Lgm>(bad_sigma.model.value).parameter_source =
        mc::GaussianSource{mc::GaussianRateModelParameters{-0.01}};
    auto nan_lambda = lgm;
    std::get<mc::ModelConfiguration::Lgm>(nan_lambda.model.value).lambda = std::nan("");
    auto inf_lambda = lgm;
    std::get<mc::ModelConfiguration::Lgm>(inf_lambda.model.value).lambda = -HUGE_VAL;
    auto bad_hw = hw;
    std::get<mc::ModelConfiguration::HullWhite>(bad_hw.model.value).parameter_source =
        mc::GaussianSource{mc::GaussianRateModelParameters{std::nan("")}};
    auto bad_vol = bm;
    std::get<mc::ModelConfiguration::BrownianMotion>(bad_vol.model.value).parameter_source =
        mc::LognormalSource{mc::LognormalModelParameters{-0.2}};
    // The rows document which check comes first. An empty grid is reported for ESTR even though
    // its curve is missing too, so the grid is checked before the curve. The ACME2 row has a curve
    // but no fixing on the reference date, so it gets past the curve step and fails at the fixing.
    // The bad volatility row uses ACME, which has both, so the parameter is what remains to fail.
    const Row rows[] = {
        {no_grid, &store, "Invalid value error: Simulation for SOFR has an empty date grid"},
        {with_index(no_grid, MarketIndex::ESTR), &store, "Invalid value error: Simulation for ESTR has an empty date grid"},
        {with_index(lgm, MarketIndex::ESTR), &store, "simulation configuration 2 for ESTR asks for its discount curve, which no curve configuration "
         "provides: add one for ESTR, or leave the simulation out: Not found error: Discount curve not found for index "
         "ESTR"},
        {bad_sigma, &store, "Invalid value error: Gaussian short-rate sigma must be finite and non-negative, got -0.01"},
        {bad_hw, &store, "Invalid value error: Gaussian short-rate sigma must be finite and non-negative, got NaN"},
        {nan_lambda, &store, "Invalid value error: LGM lambda (mean reversion) must be finite, got NaN"},
        {inf_lambda, &store, "Invalid value error: LGM lambda (mean reversion) must be finite, got -inf"},
        {with_index(bm, MarketIndex::equity("NONE")), &store, "simulation configuration 2 for EQ:NONE asks for its discount curve, which no curve "
         "configuration provides: add one for EQ:NONE, or leave the simulation out: Not found error: Discount curve not "
         "found for index EQ:NONE"},
        {with_index(bm, MarketIndex::equity("ACME2")), &bm_store,
         "Not found error: Fixings of index EQ:ACME2 for date 2024-01-31 not found in fixings data."},
        {bad_vol, &bm_store, "Invalid value error: Lognormal volatility must be finite and non-negative, got -0.2"},
    };
    for (const auto& r : rows) {
        // The valid configuration goes first, so the row's own one is the second entry. This is
        // why the messages say configuration 2: they count from one.
        auto out = SimulationBuilder{{lgm, r.c}}.build(*r.st, quotes, fixings, Level::Mid);
        ASSERT_FALSE(out.ok()) << r.error;
        EXPECT_EQ(out.error().to_string(), r.error);
    }
    // Schedule and date-range refusals are errors, not stops.
    EXPECT_EQ(SimulationBuilder{{other_freq}}.build(store, quotes, fixings, Level::Mid).error().to_string(),
              "MakeSchedule error: frequency OtherFrequency has no tenor");
    EXPECT_EQ(SimulationBuilder{{too_long}}.build(store, quotes, fixings, Level::Mid).error().to_string(),
              "Invalid value error: Date advancement is outside the supported date range");
    // A wrong model kind handed to the LGM constructor is named in its debug form.
    auto plain = store.discount_curve(MarketIndex::SOFR)->to_f64_term_structure(DayCounter::Actual365).value();
    const marivel::models::lgm::lgmcomponents::CalibrationInputs inputs{store, quotes, Level::Mid};
    EXPECT_EQ(LgmRateModel<double>::from_configuration(hw.model, plain, inputs).error().to_string(),
              "Invalid value error: LgmRateModel::from_configuration expects an Lgm model, got HullWhite { alpha: 0.05, "
              "parameter_source: Fixed(GaussianRateModelParameters { sigma: 0.01 }) }");
    // Negative zero compares equal to zero, so it must pass the non-negative rule although its
    // sign bit is set. A check on the sign bit would wrongly refuse it.
    auto neg_zero = lgm;
    std::get<mc::ModelConfiguration::Lgm>(neg_zero.model.value).parameter_source =
        mc::GaussianSource{mc::GaussianRateModelParameters{-0.0}};
    EXPECT_TRUE(LgmRateModel<double>::from_configuration(neg_zero.model, plain, inputs).ok());
}

TEST(SimulationBuilder, BrownianMotionOnABootstrappedBlackTermVolatility) {
    marivel::testing::VolMarket market;
    const Date ref = D("2025-01-02");
    add_curve(market.store, MarketIndex::SOFR, ref);
    const QuoteStore quotes(ref);
    FixingStore fixings;
    // The SOFR fixing is the spot level for the Brownian motion, and the same 0.043 is passed to
    // the hand-built model below.
    EXPECT_TRUE(fixings.add_fixing(MarketIndex::SOFR, ref, 0.043).ok());
    const auto c = config(R"({"market_index": "SOFR", "horizon": "2Y", "frequency": "Quarterly", "n_paths": 5, "seed": 3,
        "model": {"BrownianMotion": {"dividend_rate": 0.01, "parameter_source": {"Calibrated": {"source": {"Surface": {"market_index": "SOFR"}}}}}}})");
    auto built = SimulationBuilder{{c}}.build(market.store, quotes, fixings, Level::Mid);
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    const auto& sim = *built->at(MarketIndex::SOFR).simulation;
    ASSERT_EQ(sim.dates().size(), 8u);
    // The same model made by hand: spot from the reference date's fixing, r = -ln P(T) / T, the stripped vols.
    std::vector<double> times;
    for (Date d : sim.dates()) times.push_back((d - ref) / 365.0);
    auto vol = marivel::volatility::volatilitysource::bootstrap_black_term_volatility(
        *std::get<mc::ModelConfiguration::BrownianMotion>(c.model.value).parameter_source.calibrated(), market.store, ref,
        DayCounter::Actual365);
    ASSERT_TRUE(vol.ok()) << vol.error().to_string();
    // Must be read before the volatility is moved into the model further down, since the
    // moved-from object can no longer be relied on.
    ASSERT_EQ(vol->schedule().size(), 2u);
    const auto plain = market.store.discount_curve(MarketIndex::SOFR)->to_f64_term_structure(DayCounter::Actual365).value();
    // A single flat rate is taken from the last simulation date. Here that is 2027-01-02, 730 days
    // or 2.0 years out, where the curve gives P = exp(-0.06) and so a rate of 0.03.
    const double rate = -std::log(plain.discount_factor_from_time(times.back()).value()) / times.back();
    marivel::models::brownianmotion::brownianmotionmodel::BrownianMotion bm(
        0.01, std::make_unique<marivel::volatility::volatilitysource::PiecewiseConstantVolatility>(std::move(*vol)), 0.043,
        rate);
    const auto expected = generate_paths(bm, times, 5, 3).value();
    for (std::size_t p = 0; p < 5; ++p)
        for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(sim.path()[p][i].value(), expected[p][i]) << p << " " << i;
    // Without the surface the bootstrap's own failure is returned.
    ConstructedElementStore bare;
    // The curve is supplied so that the build gets past the curve step and the absent surface is
    // the first thing to fail.
    add_curve(bare, MarketIndex::SOFR, ref);
    auto missing = SimulationBuilder{{c}}.build(bare, quotes, fixings, Level::Mid);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "Not found error: Volatility surface not found for index SOFR");
}

TEST(SimulationBuilder, HullWhiteCalibratedToTheSurfaceQuotes) {
    marivel::testing::VolMarket market;
    const Date ref = D("2025-01-02");
    add_curve(market.store, MarketIndex::SOFR, ref);
    // Calibration to market prices needs quotes, so this test takes the market's own quote store
    // instead of an empty one.
    const QuoteStore& quotes = market.quotes.store;
    const auto c = config(R"({"market_index": "SOFR", "horizon": "1Y", "frequency": "Quarterly", "n_paths": 4, "seed": 5,
        "model": {"HullWhite": {"alpha": 0.03, "parameter_source": {"Calibrated": {"source": {"Surface": {"market_index": "SOFR"}}}}}}})");
    auto built = SimulationBuilder{{c}}.build(market.store, quotes, FixingStore(), Level::Mid);
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    const auto& element = built->at(MarketIndex::SOFR);
    ASSERT_TRUE(element.calibration_records.has_value());
    ASSERT_EQ(element.calibration_records->size(), market.caplets.size());
    // The records of the same model calibrated by hand on the simulation's plain curve.
    const auto plain = market.store.discount_curve(MarketIndex::SOFR)->to_f64_term_structure(DayCounter::Actual365).value();
    // Reproduces by hand what the build has to do: start from the mean reversion and the plain
    // curve, then calibrate in place. The model keeps its records, and these must equal the ones
    // on the built element exactly.
    marivel::models::hullwhite::hullwhitemodel::HullWhite model(0.03, plain);
    const auto& hw = std::get<mc::ModelConfiguration::HullWhite>(c.model.value);
    ASSERT_TRUE(model.calibrate_with_configuration(*hw.parameter_source.calibrated(), market.store, quotes, plain,
                                                   Level::Mid)
                    .ok());
    EXPECT_EQ(*element.calibration_records, *model.calibration_records());
    for (std::size_t i = 0; i < market.caplets.size(); ++i) {
        EXPECT_EQ((*element.calibration_records)[i].identifier, market.caplets[i]);
        // Records follow the caplet order of the market fixture, one per caplet, and the fitted
        // price must hit the quoted one almost to rounding.
        EXPECT_NEAR((*element.calibration_records)[i].model_price, (*element.calibration_records)[i].market_price,
                    1e-12);
    }
    // A quote missing from the selector fails the build with the calibration's own error.
    auto missing = SimulationBuilder{{c}}.build(market.store, QuoteStore(ref), FixingStore(), Level::Mid);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().to_string().find("Calibration quote not found: " + market.caplets[0]), std::string::npos)
        << missing.error().to_string();
}

TEST(SimulationBuilder, LgmOnAHullWhiteCalibratedSchedule) {
    marivel::testing::VolMarket market;
    const Date ref = D("2025-01-02");
    add_curve(market.store, MarketIndex::SOFR, ref);
    const QuoteStore& quotes = market.quotes.store;
    const auto surface = config(R"({"market_index": "SOFR", "horizon": "1Y", "frequency": "Quarterly", "n_paths": 4, "seed": 5,
        "model": {"Lgm": {"lambda": 0.03, "parameter_source": {"Calibrated": {"source": {"Surface": {"market_index": "SOFR"}}}}}}})");
    auto built = SimulationBuilder{{surface}}.build(market.store, quotes, FixingStore(), Level::Mid);
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    const auto& element = built->at(MarketIndex::SOFR);
    EXPECT_FALSE(element.calibration_records.has_value());  // the Hull-White model and its records are dropped
    // The schedule is the Hull-White calibration's pieces with the same mean reversion.
    const auto plain = market.store.discount_curve(MarketIndex::SOFR)->to_f64_term_structure(DayCounter::Actual365).value();
    // The LGM build calibrates a Hull-White model first and then takes over its volatility pieces.
    // Repeating that calibration with the same 0.03 gives the schedule to compare against, and the
    // paths below confirm that the builder really simulated with it.
    marivel::models::hullwhite::hullwhitemodel::HullWhite hw(0.03, plain);
    const auto& lgm = std::get<mc::ModelConfiguration::Lgm>(surface.model.value);
    ASSERT_TRUE(hw.calibrate_with_configuration(*lgm.parameter_source.calibrated(), market.store, quotes, plain, Level::Mid).ok());
    const marivel::models::lgm::lgmcomponents::CalibrationInputs inputs{market.store, quotes, Level::Mid};
    auto model = LgmRateModel<double>::from_configuration(surface.model, plain, inputs);
    ASSERT_TRUE(model.ok()) << model.error().to_string();
    EXPECT_EQ(model->sigma_schedule(), hw.vol_func()->pieces);
    EXPECT_EQ(model->sigma_schedule().size(), 2u);
    std::vector<double> times;
    for (Date d : element.simulation->dates()) times.push_back((d - ref) / 365.0);
    const auto expected = generate_paths(*model, times, 4, 5).value();
    for (std::size_t p = 0; p < 4; ++p)
        for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(element.simulation->path()[p][i].value(), expected[p][i]);
    // The cube holds two swaptions expiring in one year: no schedule reprices both, which the calibration refuses.
    auto cube = surface;
    // Only the parameter source is replaced, so index, mean reversion and grid match the case that
    // succeeded and the refusal can be traced to the cube.
    std::get<mc::ModelConfiguration::Lgm>(cube.model.value).parameter_source = *ser::from_json<mc::GaussianSource>(
        json::parse(R"({"Calibrated": {"source": {"Cube": {"market_index": "SOFR"}}}})"));
    auto refused = SimulationBuilder{{cube}}.build(market.store, quotes, FixingStore(), Level::Mid);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(),
              "Invalid value error: Calibrated Hull-White sigma schedule must be nonempty and strictly ordered; select "
              "one tenor per expiry");
}

// Paths that could not fit in what the process may use are refused before the curve is read or a path is
// drawn, naming the index, the count and the grid; a raised stop flag ends the drawing within a few
// thousand paths, and a flag that stays down changes no path.
TEST(SimulationBuilder, PathsBeyondMemoryAreRefusedAndADrawingStopsOnRequest) {
    const QuoteStore quotes(kRef);
    auto huge = config(kLgm);
    // 2^63 paths is a value where careless 64-bit arithmetic hides the problem: multiplied by the
    // 12 dates it wraps around to 0. The refusal must still happen and print the true count.
    huge.n_paths = std::uint64_t{1} << 63;
    // No curve in the store: the refusal comes first.
    auto refused = SimulationBuilder{{huge}}.build(ConstructedElementStore{}, quotes, FixingStore(), Level::Mid);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind().code, "invalid_value");
    const std::string text = refused.error().detail();
    // The memory limit differs between machines, so just the opening of the message and the words
    // before the limit are compared, not the amounts.
    EXPECT_EQ(text.rfind("Simulation for SOFR: n_paths 9223372036854775808 over 12 dates needs about ", 0), 0u) << text;
    EXPECT_NE(text.find("more than the"), std::string::npos) << text;

    const std::vector<double> times{0.5, 1.0, 1.5};
    // Drawn before any stop flag is registered, to serve as the reference for the run under a
    // lowered flag.
    const auto plain = generate_paths(Recorder(), times, 40000, 3).value();
    // Declared ahead of the Scope that receives its address. Locals are destroyed in reverse
    // order, so the flag outlives the Scope.
    std::atomic<bool> stop{false};
    const marivel::utils::cancellation::Scope run(&stop);
    EXPECT_EQ(generate_paths(Recorder(), times, 40000, 3).value(), plain);
    // The flag stays raised for the rest of the test, so every later drawing here is expected to
    // end early.
    stop = true;
    Recorder stopped;
    EXPECT_EQ(generate_paths(stopped, times, 40000, 3).error().to_string(),
              "Evaluation error: the run was stopped before it finished");
    // Half of the 40000 requested paths is a loose ceiling: it proves the loop looks at the flag
    // while drawing, without fixing how often it does so.
    EXPECT_LT(stopped.calls, 20000);
    // On a five-year monthly grid the drawing ends within a few dozen paths, a fraction of a millisecond of a
    // model's work (it drew over a thousand: 14 ms of a Hull-White model, and 0.14 s under an emulator).
    std::vector<double> monthly;
    // Sixty dates per path instead of three. The bound falls to 64 calls, so the flag has to be
    // looked at more often, counted in paths, when each path is longer.
    for (int m = 1; m <= 60; ++m) monthly.push_back(m / 12.0);
    Recorder monthly_stopped;
    EXPECT_FALSE(generate_paths(monthly_stopped, monthly, 40000, 3).ok());
    EXPECT_LT(monthly_stopped.calls, 64);
    const auto store = store_with_curve(MarketIndex::SOFR);
    auto many = config(kLgm);
    // A million paths over 12 dates is 12 million values. The stop error is expected here, not the
    // memory refusal, so this size has to pass the memory check and reach the drawing, and the
    // builder has to hand the stop error on unchanged.
    many.n_paths = 1'000'000;
    EXPECT_EQ(SimulationBuilder{{many}}.build(store, quotes, FixingStore(), Level::Mid).error().to_string(),
              "Evaluation error: the run was stopped before it finished");
}
