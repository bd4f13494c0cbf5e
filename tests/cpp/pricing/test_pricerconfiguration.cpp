/*
 * Checks how a pricer configuration is validated, printed as debug text, read from JSON and
 * written back. Small builders assemble configurations without validating them, so the tests can
 * pass in broken ones as easily as sound ones. Validation cases go through one helper that turns
 * the result into a string, which lets tables of rows compare success and failure in the same way.
 * The reader cases parse a JSON text, convert it to a configuration and compare either the fields
 * or the error message and its path. The last test feeds written output back into the reader and
 * expects an equal configuration.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pricerconfiguration.hpp"
#include "utils/serialization/serialization.hpp"

namespace pricerconfiguration_test {

using namespace marivel::core::pricerconfiguration;
using marivel::indices::marketindex::MarketIndex;
using marivel::models::modelconfiguration::ModelConfiguration;
using marivel::time::daycounter::DayCounter;
using json = nlohmann::json;
namespace ser = marivel::utils::serialization;
namespace mc = marivel::models::modelconfiguration;

namespace {

// The two numbers land at different levels: alpha sits on the model itself, while sigma goes
// inside the parameter source. In JSON the same source is spelled {"Fixed": {"sigma": ...}}, and
// the array-form test compares a parsed model with the result of this helper.
ModelConfiguration hull_white(double alpha, double sigma) {
    mc::HullWhiteModel hw;
    hw.alpha = alpha;
    hw.parameter_source.value = mc::GaussianRateModelParameters{sigma};
    return ModelConfiguration{hw};
}

// Nothing is checked here, so incompatible pairs and duplicate models can be built and handed to
// validate(). Leaving out the last argument gives a configuration with no models.
PricerConfiguration config(InstrumentType type, PricerImplementation pricer,
                           std::vector<PricingModelConfiguration> models = {}) {
    // Pricer and models are taken by value and moved on, so callers may pass temporaries or keep
    // their own copy, as the rows reusing one list of models do.
    return PricerConfiguration{type, std::move(pricer), std::move(models)};
}

// The day counter keeps its default, which the expected texts show as Actual365. Zeros are
// accepted here on purpose, because the ordering test needs an invalid grid.
PricerImplementation tree(std::uint64_t steps, std::uint64_t max) {
    PricerImplementation::TreeBased t;
    t.time_grid.steps_per_year = steps;
    t.time_grid.max_steps = max;
    return {t};
}

// Unlike tree(), this leaves steps_per_year at its default of 48. A call such as fourier(0, 6,
// 10.0) therefore breaks the time grid through max_steps alone.
PricerImplementation fourier(std::uint64_t max_steps, std::uint64_t points, double sd) {
    PricerImplementation::BackwardFourierEvolution b;
    b.time_grid.max_steps = max_steps;
    b.fourier_grid.points = points;
    b.fourier_grid.standard_deviations = sd;
    return {b};
}

// Reduces validate() to one comparable string: "ok" on success, otherwise the error's detail
// without the prefix of its kind. The code check inside is an EXPECT, so a wrong code is recorded
// and the detail is still returned for the caller's own comparison.
std::string error_text(const PricerConfiguration& c) {
    auto st = c.validate();
    if (st.ok()) return "ok";
    EXPECT_EQ(st.error().kind().code, "invalid_value");
    return st.error().detail();
}

}  // namespace

// The pricers are default-constructed, so a row marked "ok" also shows that the default grids pass
// validation. In the failing rows the pricer's debug text is part of the message, so changing a
// default value or a debug format changes the texts expected here too.
TEST(PricerConfiguration, CompatibilityOfPricerAndInstrumentType) {
    using PI = PricerImplementation;
    // Expected holds either "ok" or the full detail text, matching what error_text() returns.
    struct Row {
        InstrumentType type;
        PricerImplementation pricer;
        const char* expected;
    };
    // Compatibility depends on the pair, not on either side alone. DiscountedCashflow is accepted
    // for Swap but refused for FixedRateBond, and TreeBased is accepted for SteppedCouponBond but
    // refused for FixedRateBond.
    const Row rows[] = {
        {InstrumentType::FixedRateBond, {PI::Bond{}}, "ok"},
        {InstrumentType::Loan, {PI::Loan{}}, "ok"},
        {InstrumentType::SteppedCouponBond, {PI::TreeBased{}}, "ok"},
        {InstrumentType::SteppedCouponBond, {PI::BackwardFourierEvolution{}}, "ok"},
        {InstrumentType::Swap, {PI::DiscountedCashflow{}}, "ok"},
        {InstrumentType::CapFloor, {PI::BlackMonteCarlo{}}, "ok"},
        {InstrumentType::FxEuropeanOption, {PI::HullWhiteClosedForm{}}, "ok"},
        {InstrumentType::EuropeanSwaption, {PI::BlackClosedForm{}}, "ok"},
        {InstrumentType::CreditDefaultSwap, {PI::CreditDefaultSwap{}}, "ok"},
        {InstrumentType::RateFutures, {PI::RateFutures{}}, "ok"},
        {InstrumentType::FxForward, {PI::FxForward{}}, "ok"},
        {InstrumentType::FixFloatCrossCurrencySwap, {PI::DiscountedCashflow{}}, "ok"},
        {InstrumentType::Swap, {PI::Bond{}}, "Pricer Bond is incompatible with instrument type Swap"},
        {InstrumentType::Loan, {PI::Bond{}}, "Pricer Bond is incompatible with instrument type Loan"},
        {InstrumentType::EuropeanSwaption, {PI::BlackMonteCarlo{}},
         "Pricer BlackMonteCarlo is incompatible with instrument type EuropeanSwaption"},
        {InstrumentType::OIS, {PI::Bond{}}, "Pricer Bond is incompatible with instrument type OIS"},
        {InstrumentType::OIS, {PI::FxForward{}}, "Pricer FxForward is incompatible with instrument type OIS"},
        {InstrumentType::FixedRateBond, {PI::DiscountedCashflow{}},
         "Pricer DiscountedCashflow is incompatible with instrument type FixedRateBond"},
        {InstrumentType::Swap, {PI::Loan{}},
         "Pricer Loan { refinancing_benchmark_index: None, rebuild_amortization_for_fair_rate: false } is "
         "incompatible with instrument type Swap"},
        {InstrumentType::FixedRateBond, {PI::TreeBased{}},
         "Pricer TreeBased { time_grid: TimeGridConfiguration { steps_per_year: 48, max_steps: 20000, day_counter: "
         "Actual365 } } is incompatible with instrument type FixedRateBond"},
    };
    // The expected text is streamed as well, so a failure where validation wrongly returns "ok"
    // still shows which row it came from.
    for (const auto& r : rows) EXPECT_EQ(error_text(config(r.type, r.pricer)), r.expected) << r.expected;
}

// Validation reports a single problem, so the order of its checks is visible to callers:
// compatibility first, then the time grid, then the Fourier grid, then duplicate models. Most rows
// break two or more rules at once and expect the message of the earliest.
TEST(PricerConfiguration, ChecksRunInOrderAndStopAtTheFirst) {
    // The two SOFR entries differ in alpha, 0.03 against 0.05, so they count as duplicates because
    // of the shared index and not because the models are equal.
    const std::vector<PricingModelConfiguration> dup = {{MarketIndex::SOFR, hull_white(0.03, 0.01)},
                                                        {MarketIndex::SOFR, hull_white(0.05, 0.01)}};
    struct Row {
        PricerConfiguration c;
        const char* expected;
    };
    // Rows are best read in neighbouring pairs. With fourier(0, 6, 10.0) both grids are wrong and
    // the time grid is reported; raising max_steps to 2048 leaves 6 points as the remaining fault,
    // and the message changes to the Fourier one. In the same way tree(48, 0) hides the duplicates
    // that tree(48, 2048) lets through.
    const Row rows[] = {
        // incompatible beats a zero grid and duplicate models
        {config(InstrumentType::Swap, tree(0, 0), dup),
         "Pricer TreeBased { time_grid: TimeGridConfiguration { steps_per_year: 0, max_steps: 0, day_counter: "
         "Actual365 } } is incompatible with instrument type Swap"},
        // the time grid beats the Fourier grid
        {config(InstrumentType::SteppedCouponBond, fourier(0, 6, 10.0)),
         "Time-grid steps_per_year and max_steps must be positive"},
        {config(InstrumentType::SteppedCouponBond, fourier(2048, 6, 10.0)),
         "Fourier grid points must be a power of two and at least 8"},
        {config(InstrumentType::SteppedCouponBond, tree(0, 2048)),
         "Time-grid steps_per_year and max_steps must be positive"},
        {config(InstrumentType::SteppedCouponBond, tree(48, 0)),
         "Time-grid steps_per_year and max_steps must be positive"},
        // grids beat duplicates
        {config(InstrumentType::SteppedCouponBond, tree(48, 0), dup),
         "Time-grid steps_per_year and max_steps must be positive"},
        {config(InstrumentType::SteppedCouponBond, tree(48, 2048), dup), "Duplicate model assignment for index SOFR"},
    };
    // Each row already holds a complete configuration, so the loop only has to validate it.
    for (const auto& r : rows) EXPECT_EQ(error_text(r.c), r.expected) << r.expected;
}

// Covers each side of both limits, first on the grid alone and then through a whole configuration.
TEST(FourierGridConfiguration, PointsAndExtentBounds) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        std::uint64_t points;
        double sd;
        const char* expected;
    };
    // Both halves of this rule are needed: 4 is a power of two but below 8, while 1000 is large
    // enough but not a power of two. Zero fails as well, although a bare bit test such as n & (n -
    // 1) would let it pass.
    const char* pts = "Fourier grid points must be a power of two and at least 8";
    const char* ext = "Fourier grid standard_deviations must be finite and positive";
    // The extent must be strictly positive, and -0.0 compares equal to zero, so it is refused like
    // 0.0. NaN is neither finite nor greater than zero. At the other end, 1e-9 is accepted, as is
    // a grid of 1u << 20, or 1048576, points.
    const Row rows[] = {
        {8, 10.0, "ok"},  {1024, 10.0, "ok"}, {0, 10.0, pts},   {4, 10.0, pts},   {6, 10.0, pts},
        {1000, 10.0, pts}, {8, 0.0, ext},     {8, -0.0, ext},   {8, -1.0, ext},   {8, inf, ext},
        {8, -inf, ext},   {8, std::nan(""), ext}, {8, 1e-9, "ok"}, {1u << 20, 3.0, "ok"},
        {6, std::nan(""), pts},  // points are checked first
    };
    for (const auto& r : rows) {
        // Aggregate initialisation fills the fields in declared order, points before
        // standard_deviations.
        FourierGridConfiguration g{r.points, r.sd};
        auto st = g.validate();
        EXPECT_EQ(st.ok() ? std::string("ok") : st.error().detail(), r.expected) << r.points << " " << r.sd;
        // The same failure reaches a configuration's validation unchanged.
        EXPECT_EQ(error_text(config(InstrumentType::SteppedCouponBond, fourier(2048, r.points, r.sd))), r.expected);
    }
}

// Validation and lookup are independent: model() still answers on a configuration that validate()
// refuses. Here SOFR appears first and third, with ESTR between them, so the duplicate is found
// even though the entries are not adjacent.
TEST(PricerConfiguration, DuplicateModelsAndTheModelLookup) {
    auto c = config(InstrumentType::SteppedCouponBond, tree(48, 2048),
                    {{MarketIndex::SOFR, hull_white(0.01, 0.01)},
                     {MarketIndex::ESTR, hull_white(0.02, 0.01)},
                     {MarketIndex::SOFR, hull_white(0.03, 0.01)}});
    EXPECT_EQ(error_text(c), "Duplicate model assignment for index SOFR");
    // Must be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(c.model(MarketIndex::ESTR).has_value());
    EXPECT_EQ(*c.model(MarketIndex::ESTR), hull_white(0.02, 0.01));
    // The two SOFR models differ in alpha, 0.01 against 0.03, which makes it visible which entry
    // was returned.
    EXPECT_EQ(*c.model(MarketIndex::SOFR), hull_white(0.01, 0.01));  // the first entry
    // An index without an entry gives an empty optional, not an error.
    EXPECT_FALSE(c.model(MarketIndex::EURIBOR6m).has_value());
    // Here two indices share an identical model and the configuration is valid, the reverse of the
    // duplicate case above: equal models do not matter, equal indices do.
    EXPECT_EQ(error_text(config(InstrumentType::SteppedCouponBond, tree(48, 2048),
                                {{MarketIndex::SOFR, hull_white(0.01, 0.01)},
                                 {MarketIndex::ESTR, hull_white(0.01, 0.01)}})),
              "ok");
}

// These texts end up in the incompatibility messages, so their exact form matters beyond logging.
TEST(PricerImplementation, DebugTexts) {
    using PI = PricerImplementation;
    // Both fields are moved off their defaults, so the row shows a set optional printed as
    // Some(SOFR) next to the None of the default loan.
    PI::Loan loan;
    loan.refinancing_benchmark_index = MarketIndex::SOFR;
    loan.rebuild_amortization_for_fair_rate = true;
    struct Row {
        PricerImplementation p;
        const char* expected;
    };
    // Pricers without settings print as a bare name, the others with their fields in braces,
    // nested grids included. A whole number keeps a decimal part, as in 10.0, and 1e-5 is printed
    // without padding the exponent to two digits.
    const Row rows[] = {
        {{PI::DiscountedCashflow{}}, "DiscountedCashflow"},
        {{PI::RateFutures{}}, "RateFutures"},
        {{PI::Loan{}}, "Loan { refinancing_benchmark_index: None, rebuild_amortization_for_fair_rate: false }"},
        {{loan}, "Loan { refinancing_benchmark_index: Some(SOFR), rebuild_amortization_for_fair_rate: true }"},
        {{PI::BackwardFourierEvolution{}},
         "BackwardFourierEvolution { time_grid: TimeGridConfiguration { steps_per_year: 48, max_steps: 20000, "
         "day_counter: Actual365 }, fourier_grid: FourierGridConfiguration { points: 1024, standard_deviations: "
         "10.0 } }"},
        {fourier(2048, 16, 1e-5),
         "BackwardFourierEvolution { time_grid: TimeGridConfiguration { steps_per_year: 48, max_steps: 2048, "
         "day_counter: Actual365 }, fourier_grid: FourierGridConfiguration { points: 16, standard_deviations: "
         "1e-5 } }"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.p.debug_string(), r.expected);
    // These two values pin the switch between notations. 2.5e16 is written with an exponent and no
    // plus sign, while 0.0001 stays decimal although 1e-5 in the table above does not, so the
    // lower switch lies between those two.
    EXPECT_EQ((FourierGridConfiguration{8, 2.5e16}).debug_string(),
              "FourierGridConfiguration { points: 8, standard_deviations: 2.5e16 }");
    EXPECT_EQ((FourierGridConfiguration{8, 0.0001}).debug_string(),
              "FourierGridConfiguration { points: 8, standard_deviations: 0.0001 }");
}

// Settings left out of the document take their defaults one field at a time, so giving one grid
// value does not reset or require the others.
TEST(PricerConfiguration, ReadsDefaultsAndPartialGrids) {
    auto loan = ser::from_json<PricerConfiguration>(json::parse(R"({"instrument_type": "Loan", "pricer": {"Loan": {}}})"));
    ASSERT_TRUE(loan.ok()) << loan.error().message();
    EXPECT_EQ(loan->instrument_type, InstrumentType::Loan);
    // get_if yields null when another pricer was read, so the check below must stop the test
    // before the pointer is used. The pointer refers into the parsed configuration and copies
    // nothing.
    const auto* settings = std::get_if<PricerImplementation::Loan>(&loan->pricer.value);
    ASSERT_NE(settings, nullptr);
    EXPECT_FALSE(settings->refinancing_benchmark_index.has_value());
    EXPECT_FALSE(settings->rebuild_amortization_for_fair_rate);
    EXPECT_TRUE(loan->models.empty());

    struct Row {
        const char* pricer;
        TimeGridConfiguration grid;
    };
    // A grid may be an object or an array. In an array the values go by position, so [100] sets
    // steps_per_year and leaves 20000 and Actual365 in place, while an object may name its fields
    // in a different order, as the Thirty360 row does.
    const Row rows[] = {
        {R"({"TreeBased": {"time_grid": {"steps_per_year": 100}}})", {100, 20000, DayCounter::Actual365}},
        {R"({"TreeBased": {}})", {48, 20000, DayCounter::Actual365}},
        {R"({"TreeBased": {"time_grid": {"day_counter": "Thirty360", "max_steps": 7}}})", {48, 7, DayCounter::Thirty360}},
        {R"({"TreeBased": {"time_grid": [100]}})", {100, 20000, DayCounter::Actual365}},
        {R"({"TreeBased": {"time_grid": [1, 2, "Actual360"]}})", {1, 2, DayCounter::Actual360}},
    };
    for (const auto& r : rows) {
        // The row supplies just the pricer value; the closing brace added at the end completes the
        // outer object.
        auto doc = json::parse(std::string(R"({"instrument_type": "SteppedCouponBond", "pricer": )") + r.pricer + "}");
        auto c = ser::from_json<PricerConfiguration>(doc);
        ASSERT_TRUE(c.ok()) << r.pricer << ": " << c.error().message();
        // std::get throws if a different pricer was read, so this line checks the variant as well
        // as the grid.
        EXPECT_EQ(std::get<PricerImplementation::TreeBased>(c->pricer.value).time_grid, r.grid) << r.pricer;
    }
    auto bfe = ser::from_json<PricerConfiguration>(json::parse(
        R"({"instrument_type": "SteppedCouponBond", "pricer": {"BackwardFourierEvolution": {"fourier_grid": [64]}}})"));
    ASSERT_TRUE(bfe.ok()) << bfe.error().message();
    // The single array value 64 is taken as points, and the extent stays at 10.0.
    EXPECT_EQ(std::get<PricerImplementation::BackwardFourierEvolution>(bfe->pricer.value).fourier_grid,
              (FourierGridConfiguration{64, 10.0}));
    // A unit variant in the one-key form.
    auto bond = ser::from_json<PricerConfiguration>(
        json::parse(R"({"instrument_type": "FixedRateBond", "pricer": {"Bond": null}})"));
    ASSERT_TRUE(bond.ok()) << bond.error().message();
    EXPECT_TRUE(std::holds_alternative<PricerImplementation::Bond>(bond->pricer.value));
}

// Each failure must name both what is wrong and where. The path is "." for the document itself,
// joins fields and variant names with dots, and writes array positions in brackets.
TEST(PricerConfiguration, ReaderErrorsWithPaths) {
    struct Row {
        const char* doc;
        const char* message;
        const char* path;
    };
    // The path ends at the value that could not be read. A bad number is located down to
    // max_steps, but a missing field is located at the object that lacks it, so the second model
    // without its "model" gives models[1]. With {} both required fields are absent and
    // instrument_type is the one reported. When the configuration itself is an array, positions
    // replace names, hence [2][0] for the first entry of the models list.
    const Row rows[] = {
        {R"({"instrument_type": "Loan", "pricer": "Bond", "comment": 1})",
         "unknown field `comment`, expected one of `instrument_type`, `pricer`, `models`", "."},
        {R"({"pricer": "Bond"})", "missing field `instrument_type`", "."},
        {R"({})", "missing field `instrument_type`", "."},
        {R"({"instrument_type": "Loan"})", "missing field `pricer`", "."},
        
        {R"({"instrument_type": "ois", "pricer": "DiscountedCashflow"})",
         "unknown variant `ois`, expected one of `FixedRateBond`, `SteppedCouponBond`, `FloatingRateNote`, "
         "`FixedRateDeposit`, `Loan`, `Swap`, `OIS`, `BasisSwap`, `FloatFloatCrossCurrencySwap`, "
         "`FixFloatCrossCurrencySwap`, `FxForward`, `FxEuropeanOption`, `EquityEuropeanOption`, "
         "`CreditDefaultSwap`, `CapFloor`, `CapletFloorlet`, `EuropeanSwaption`, `RateFutures`",
         "instrument_type"},
        {R"({"instrument_type": "OIS", "pricer": "Black"})",
         "unknown variant `Black`, expected one of `DiscountedCashflow`, `Bond`, `Loan`, `TreeBased`, "
         "`BackwardFourierEvolution`, `BlackClosedForm`, `BlackMonteCarlo`, `HullWhiteClosedForm`, `FxForward`, "
         "`CreditDefaultSwap`, `RateFutures`",
         "pricer"},
        {R"({"instrument_type": "SteppedCouponBond", "pricer": "TreeBased"})",
         "invalid type: unit variant, expected struct variant", "pricer"},
        {R"({"instrument_type": "SteppedCouponBond", "pricer": {"TreeBased": {"time_grid": {"max_steps": -1}}}})",
         "invalid value: integer `-1`, expected u64", "pricer.TreeBased.time_grid.max_steps"},
        {R"({"instrument_type": "SteppedCouponBond", "pricer": {"TreeBased": {"time_grid": {"max_steps": 1, "x": 0}}}})",
         "unknown field `x`, expected one of `steps_per_year`, `max_steps`, `day_counter`",
         "pricer.TreeBased.time_grid"},
        {R"({"instrument_type": "SteppedCouponBond", "pricer": {"TreeBased": [{}]}})", "", "pricer.TreeBased"},
        {R"({"instrument_type": "Loan", "pricer": {"Loan": {}, "Bond": {}}})", "", "pricer"},
        {R"({"instrument_type": "Swap", "pricer": "DiscountedCashflow", "models": [
             {"market_index": "SOFR", "model": {"HullWhite": {"alpha": 0.1, "parameter_source": {"Fixed": {"sigma": 0.01}}}}},
             {"market_index": "ESTR"}]})",
         "missing field `model`", "models[1]"},
        {R"({"instrument_type": "Swap", "pricer": "DiscountedCashflow", "models": [{}]})",
         "missing field `market_index`", "models[0]"},
        {R"(["Swap"])", "invalid length 1, expected struct PricerConfiguration with 3 elements", "."},
        {R"(["Swap", "DiscountedCashflow", [], 4])", "invalid length 4, expected fewer elements in array", "."},
        {R"(["Swap", "DiscountedCashflow", [["SOFR"]]])",
         "invalid length 1, expected struct PricingModelConfiguration with 2 elements", "[2][0]"},
        {R"(["SteppedCouponBond", {"TreeBased": {"time_grid": [1, 2, "Actual365", 4]}}])",
         "invalid length 4, expected fewer elements in array", "[1].TreeBased.time_grid"},
        {R"(5)", "invalid type: integer `5`, expected struct PricerConfiguration", "."},
    };
    for (const auto& r : rows) {
        auto c = ser::from_json<PricerConfiguration>(json::parse(r.doc));
        // Stops here if reading succeeded, since the lines below take the error out of the result.
        ASSERT_FALSE(c.ok()) << r.doc;
        // An empty message in a row means its wording is left unchecked; those rows still require
        // the failure and its path.
        if (*r.message) { EXPECT_EQ(c.error().message(), r.message) << r.doc; }
        if (*r.path) { EXPECT_EQ(c.error().path_text(), r.path) << r.doc; }
    }
}

// Covers the positional form at every level of a configuration, then checks that both writers
// produce something the reader turns back into an equal value.
TEST(PricerConfiguration, ArrayFormsAndRoundTrips) {
    auto arr = ser::from_json<PricerConfiguration>(json::parse(
        R"(["SteppedCouponBond", {"BackwardFourierEvolution": {"time_grid": [24], "fourier_grid": [256, 6.5]}},
            [["SOFR", {"HullWhite": {"alpha": 0.03, "parameter_source": {"Fixed": {"sigma": 0.01}}}}]]])"));
    ASSERT_TRUE(arr.ok()) << arr.error().message() << " at " << arr.error().path_text();
    const auto& b = std::get<PricerImplementation::BackwardFourierEvolution>(arr->pricer.value);
    // The array [24] gave only steps_per_year, so 20000 and Actual365 come from the defaults.
    EXPECT_EQ(b.time_grid, (TimeGridConfiguration{24, 20000, DayCounter::Actual365}));
    EXPECT_EQ(b.fourier_grid, (FourierGridConfiguration{256, 6.5}));
    ASSERT_EQ(arr->models.size(), 1u);
    // The model entry was itself an array of index and model, and equality here covers alpha and
    // sigma together.
    EXPECT_EQ(arr->models[0].model, hull_white(0.03, 0.01));
    // The models list is last and optional, so two elements are enough. One element is too few, as
    // the reader error for ["Swap"] shows.
    auto short_form = ser::from_json<PricerConfiguration>(json::parse(R"(["Swap", "DiscountedCashflow"])"));
    ASSERT_TRUE(short_form.ok());
    EXPECT_TRUE(short_form->models.empty());

    PricerImplementation::Loan loan;
    loan.refinancing_benchmark_index = MarketIndex::EURIBOR3m;
    // The samples cover a set and an unset optional, both grids, a list with a model, empty lists,
    // and a pricer without settings.
    const PricerConfiguration configs[] = {
        *arr,
        config(InstrumentType::Loan, {loan}),
        config(InstrumentType::Loan, {PricerImplementation::Loan{}}),
        config(InstrumentType::SteppedCouponBond, tree(12, 300), {{MarketIndex::ESTR, hull_white(0.02, 0.005)}}),
        config(InstrumentType::RateFutures, {PricerImplementation::RateFutures{}}),
    };
    // Both forms are read back, because the reader must not depend on the order of the keys.
    for (const auto& c : configs) {
        auto ordered = ser::to_ordered_json(c);
        ASSERT_TRUE(ordered.ok());
        auto back = ser::from_json<PricerConfiguration>(*ordered);
        ASSERT_TRUE(back.ok()) << ordered->dump();
        EXPECT_EQ(*back, c) << ordered->dump();
        auto sorted = ser::to_json(c);
        ASSERT_TRUE(sorted.ok());
        EXPECT_EQ(*ser::from_json<PricerConfiguration>(*sorted), c);
    }
    // Declared field order in the ordered form; the JSON value model sorts.
    auto ordered = ser::to_ordered_json(config(InstrumentType::Loan, {PricerImplementation::Loan{}}));
    // The unset index is written as null and the empty list as [], so defaults are spelled out in
    // the output instead of being dropped.
    EXPECT_EQ(ordered->dump(),
              R"({"instrument_type":"Loan","pricer":{"Loan":{"refinancing_benchmark_index":null,)"
              R"("rebuild_amortization_for_fair_rate":false}},"models":[]})");
    // Sorting applies at each level: models moves ahead of pricer, and inside the loan
    // rebuild_amortization_for_fair_rate moves ahead of refinancing_benchmark_index.
    EXPECT_EQ(ser::to_json(config(InstrumentType::Loan, {PricerImplementation::Loan{}}))->dump(),
              R"({"instrument_type":"Loan","models":[],"pricer":{"Loan":{"rebuild_amortization_for_fair_rate":false,)"
              R"("refinancing_benchmark_index":null}}})");
    // A non-finite extent is written as null.
    auto inf = ser::to_json(config(InstrumentType::SteppedCouponBond,
                                   fourier(2048, 8, std::numeric_limits<double>::infinity())));
    // Writing does not validate, so an extent that validate() refuses can still be serialised.
    // JSON has no notation for infinity, which means the value cannot be recovered from this
    // output.
    EXPECT_TRUE((*inf)["pricer"]["BackwardFourierEvolution"]["fourier_grid"]["standard_deviations"].is_null());
}

}  // namespace pricerconfiguration_test
