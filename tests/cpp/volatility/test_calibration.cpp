// Model calibration configurations: selection of instruments from a surface or cube, its messages, and the
// dict form on the JSON road.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "utils/serialization/serialization.hpp"
#include "volatility/fixtures.hpp"
#include "volatility/modelcalibration.hpp"
#include "volatility/volatilitycubebuilder.hpp"
#include "volatility/volatilitysurfacebuilder.hpp"

namespace marivel::volatility::modelcalibration {
namespace {

using namespace marivel::testing::vol;
using core::marketdatahandling::constructedelementstore::ConstructedElementStore;
using quotes::quote::Level;
namespace ser = utils::serialization;
using nlohmann::json;
using U = time::enums::TimeUnit;

const MarketIndex kSofr{MarketIndex::SOFR};

// Cube: 1Y x {5Y, 10Y} and 2Y x 10Y at two strikes each; surface: caplets at 1Y and 2Y (index tenor 3M).
ConstructedElementStore market() {
    Store s;
    std::vector<std::string> cube_ids, surface_ids;
    // There is no 2Y x 5Y on purpose of the filter rows: 2Y and 5Y each occur in the cube, but not
    // together. Asking for expiries 1Y and 2Y with tenor 5Y thus passes the check of each filter
    // alone and fails only on the combination. The loops give 3 x 2 = 6 cube quotes.
    for (auto [e, t] : {std::pair{"1Y", "5Y"}, {"1Y", "10Y"}, {"2Y", "10Y"}})
        for (const char* k : {"Absolute_0.02", "Absolute_0.04"}) {
            cube_ids.push_back(swaption(e, t, k));
            s.add(cube_ids.back(), 0.2);
        }
    for (const char* e : {"1Y", "2Y"}) {
        surface_ids.push_back(caplet(e, "Absolute_0.03"));
        s.add(surface_ids.back(), 0.25);
    }
    volatilitysurfaceconfiguration::VolatilitySurfaceConfiguration sc;
    sc.market_index = kSofr;
    sc.quotes = surface_ids;
    volatilitycubeconfiguration::VolatilityCubeConfiguration cc;
    cc.market_index = kSofr;
    cc.quotes = cube_ids;
    ConstructedElementStore store;
    // The results are dereferenced without a check, so the quotes above must stay buildable: one
    // volatility type, distinct coordinates and absolute strikes only. The quote store is local
    // and ends with this function, while the surfaces and cubes live on in the returned store.
    store.volatility_surfaces = *volatilitysurfacebuilder::VolatilitySurfaceBuilder{{sc}}.build(s.store, Level::Mid);
    store.volatility_cubes = *volatilitycubebuilder::VolatilityCubeBuilder{{cc}}.build(s.store, Level::Mid);
    return store;
}

// Each text must parse, as the result is dereferenced directly. Units stay as written, so 12M
// remains twelve months and is not turned into 1Y. An empty list gives an empty vector, which as a
// filter differs from std::nullopt.
std::vector<Period> periods(std::initializer_list<const char*> texts) {
    std::vector<Period> out;
    for (const char* t : texts) out.push_back(*Period::from_str(t));
    return out;
}

// For both filters std::nullopt means no restriction, while an empty vector is a filter that
// nothing matches. The strike rule is left unset.
ModelCalibrationConfiguration config(CalibrationSource source, std::optional<std::vector<Period>> expiries,
                                     std::optional<std::vector<Period>> tenors) {
    return {std::move(source), CalibrationBasket{std::move(expiries), std::move(tenors), std::nullopt}};
}

// Folds success and failure into one string so that a table can hold either: the error text, or
// the identifiers in order with single spaces between them. Two identifiers a and b give "a b",
// with no space at the ends.
std::string outcome(const Result<std::vector<std::string>>& r) {
    if (!r) return r.error().to_string();
    std::string out;
    for (const auto& id : *r) out += (out.empty() ? "" : " ") + id;
    return out;
}

TEST(ModelCalibration, SelectionFiltersExpiriesAndTenorsWithItsMessages) {
    const auto store = market();
    const auto cube = CalibrationSource::cube(kSofr);
    const auto surface = CalibrationSource::surface(kSofr);
    const std::string nf = "Not found error: ";
    struct Row { ModelCalibrationConfiguration c; std::string result; };
    // The rows show several stages. Each requested expiry and tenor must occur somewhere in the
    // source, then something must match both filters, then each requested value must have a match
    // under the other filter. So 2Y with {5Y, 10Y} fails on 5Y even though 2Y x 10Y matches.
    // Expiry 12M is refused although the cube has 1Y: filters compare periods as written, whereas
    // the builders count those two as duplicates.
    const std::vector<Row> rows = {
        {config(cube, std::nullopt, std::nullopt),
         swaption("1Y", "5Y", "Absolute_0.02") + " " + swaption("1Y", "5Y", "Absolute_0.04") + " " +
             swaption("1Y", "10Y", "Absolute_0.02") + " " + swaption("1Y", "10Y", "Absolute_0.04") + " " +
             swaption("2Y", "10Y", "Absolute_0.02") + " " + swaption("2Y", "10Y", "Absolute_0.04")},
        {config(cube, periods({"2Y"}), periods({"10Y"})),
         swaption("2Y", "10Y", "Absolute_0.02") + " " + swaption("2Y", "10Y", "Absolute_0.04")},
        {config(cube, periods({"12M"}), std::nullopt),
         nf + "Calibration basket requests expiry 12M, but the source volatility market contains no instrument at "
              "that expiry"},
        {config(cube, std::nullopt, periods({"10Y", "7Y"})),
         nf + "Calibration basket requests tenor 7Y, but the source volatility market contains no instrument with "
              "that tenor"},
        {config(cube, periods({}), std::nullopt),
         nf + "Calibration basket has no instruments matching the requested expiry and tenor filters"},
        {config(cube, periods({"1Y", "2Y"}), periods({"5Y"})),
         nf + "Calibration expiry 2Y has no instrument matching the requested tenor filter"},
        {config(cube, periods({"2Y"}), periods({"5Y", "10Y"})),
         nf + "Calibration tenor 5Y has no instrument matching the requested expiry filter"},
        // A surface's tenor is the quote's index tenor; caplets carry 3M there and no underlying tenor.
        {config(surface, std::nullopt, periods({"3M"})),
         caplet("1Y", "Absolute_0.03") + " " + caplet("2Y", "Absolute_0.03")},
        {config(surface, periods({"2Y"}), std::nullopt), caplet("2Y", "Absolute_0.03")},
        {config(CalibrationSource::surface(MarketIndex(MarketIndex::ESTR)), std::nullopt, std::nullopt),
         nf + "Volatility surface not found for index ESTR"},
        {config(CalibrationSource::cube(MarketIndex(MarketIndex::ESTR)), std::nullopt, std::nullopt),
         nf + "Volatility cube not found for index ESTR"},
    };
    for (const auto& r : rows) EXPECT_EQ(outcome(r.c.resolve_instrument_ids(store)), r.result) << r.c.debug();
    // The strike rule takes no part in selection.
    auto with_rule = config(cube, periods({"2Y"}), std::nullopt);
    // The market quotes only absolute strikes, so an ATM rule that filtered would leave nothing.
    // The same two instruments as without the rule are expected.
    with_rule.calibration_basket.strike = Strike::atm();
    EXPECT_EQ(outcome(with_rule.resolve_instrument_ids(store)), outcome(config(cube, periods({"2Y"}), std::nullopt)
                                                                            .resolve_instrument_ids(store)));
}

// A surface made directly, with the identifiers it is given.
ConstructedElementStore surface_with_ids(std::optional<std::vector<std::string>> ids) {
    // A single node is enough, because selection works from the attached identifiers and not from
    // the nodes. The tests can therefore attach identifiers that have no matching node.
    interpolatedvolatilitysurface::SurfaceNodes nodes;
    nodes[Period(1, U::Years)][volatilityindexing::F64Key(0.03)] = ad::dual::Dual::constant(0.2);
    interpolatedvolatilitysurface::InterpolatedVolatilitySurface s(
        kSofr, std::move(nodes), kRef, volatilityindexing::VolatilityType::Black, volatilityindexing::SmileType::Strike,
        math::interpolation::extrapolation::ExtrapolationPolicy::Flat);
    // Without a list nothing is attached, which is a different state from attaching an empty one;
    // the test below expects a different error for each.
    if (ids) s = std::move(s).with_calibration_instrument_ids(*ids);
    ConstructedElementStore store;
    // The surface is moved into a unique_ptr owned by the handle, so s must not be used after this
    // statement.
    store.volatility_surfaces.emplace(
        kSofr, core::elements::volatilitysurfaceelement::VolatilitySurfaceElement(
                   kSofr, core::elements::volatilitysurfaceelement::SurfaceHandle(
                              std::make_unique<interpolatedvolatilitysurface::InterpolatedVolatilitySurface>(std::move(s)))));
    return store;
}

TEST(ModelCalibration, CandidatesMustParseAndBelongToTheSource) {
    // With no filters set, failures in the cases that use this configuration come from the
    // identifiers themselves.
    const auto any = config(CalibrationSource::surface(kSofr), std::nullopt, std::nullopt);
    EXPECT_EQ(outcome(any.resolve_instrument_ids(surface_with_ids(std::nullopt))),
              "Invalid value error: Calibration source has no instrument identifiers. Construct it with a volatility "
              "builder or attach calibration instrument identifiers");
    EXPECT_EQ(outcome(any.resolve_instrument_ids(surface_with_ids(std::vector<std::string>{}))),
              "Not found error: Calibration basket has no instruments matching the requested expiry and tenor "
              "filters");  // an empty list is not the missing list: it leaves no candidates
    const std::string estr = "swaption_EUR_ESTR_1Y_5Y_ATM_Black";
    // The first identifier is valid, yet one that belongs to another index fails the whole
    // selection instead of being dropped from it.
    EXPECT_EQ(outcome(any.resolve_instrument_ids(surface_with_ids(std::vector<std::string>{caplet("1Y", "ATM"), estr}))),
              "Invalid value error: Calibration instrument " + estr + " belongs to Some(ESTR), expected SOFR");
    // The parser's error is passed on without added context. The expected text is taken from the
    // parser itself, so a change in its wording does not break this test.
    EXPECT_EQ(outcome(any.resolve_instrument_ids(surface_with_ids(std::vector<std::string>{"bogus_1Y"}))),
              QuoteDetails::parse("bogus_1Y", '_').error().to_string());
    // A surface reads the index tenor: swaption quotes carry an underlying tenor but none of those.
    EXPECT_EQ(outcome(config(CalibrationSource::surface(kSofr), std::nullopt, periods({"5Y"}))
                          .resolve_instrument_ids(surface_with_ids(std::vector<std::string>{swaption("1Y", "5Y", "ATM")}))),
              "Not found error: Calibration basket requests tenor 5Y, but the source volatility market contains no "
              "instrument with that tenor");
    // Duplicates stay duplicated; the first requested expiry fails at once on an empty market.
    const std::vector<std::string> twice = {caplet("1Y", "ATM"), caplet("1Y", "ATM")};
    // Nothing removes repeats, so an identifier attached twice is returned twice and in place.
    EXPECT_EQ(outcome(any.resolve_instrument_ids(surface_with_ids(twice))), twice[0] + " " + twice[1]);
    // With an empty list and explicit filters the message is about the missing expiry, not the
    // general one about no matching instruments seen above. The presence check on expiries
    // therefore comes before both the tenor check and the check for an empty selection.
    EXPECT_EQ(outcome(config(CalibrationSource::surface(kSofr), periods({"1Y"}), periods({"3M"}))
                          .resolve_instrument_ids(surface_with_ids(std::vector<std::string>{}))),
              "Not found error: Calibration basket requests expiry 1Y, but the source volatility market contains no "
              "instrument at that expiry");
}

TEST(ModelCalibrationDict, JsonRoadAcceptsBothFormsAndRefusesBadShapes) {
    struct Row { const char* json; const char* result; };
    // The object form goes by field name and the array form by position. The basket may be left
    // out of either, so an array of one element reads, while lengths 0 and 3 are refused. Inside
    // the basket null becomes None, but [] becomes Some([]), and the two select differently. Field
    // names are case-sensitive, so "Source" is unknown. A source needs exactly one variant key.
    const Row rows[] = {
        {R"({"source": {"Surface": {"market_index": "SOFR"}}})",
         "ModelCalibrationConfiguration { source: Surface { market_index: SOFR }, calibration_basket: "
         "CalibrationBasket { expiries: None, tenors: None, strike: None } }"},
        {R"([{"Cube": {"market_index": "SOFR"}}])",
         "ModelCalibrationConfiguration { source: Cube { market_index: SOFR }, calibration_basket: "
         "CalibrationBasket { expiries: None, tenors: None, strike: None } }"},
        {R"([{"Cube": {"market_index": "SOFR"}}, [["1Y"], null, {"Absolute": 0.03}]])",
         "ModelCalibrationConfiguration { source: Cube { market_index: SOFR }, calibration_basket: "
         "CalibrationBasket { expiries: Some([Period { length: 1, units: Years }]), tenors: None, "
         "strike: Some(Absolute(0.03)) } }"},
        {R"({"source": {"Cube": {"market_index": "SOFR"}}, "calibration_basket": {"expiries": null, "tenors": []}})",
         "ModelCalibrationConfiguration { source: Cube { market_index: SOFR }, calibration_basket: "
         "CalibrationBasket { expiries: None, tenors: Some([]), strike: None } }"},
        {R"({"source": {"Cube": {"market_index": "SOFR"}}, "Source": 1})",
         "unknown field `Source`, expected `source` or `calibration_basket` at ."},
        {R"({"source": "Surface"})", "invalid type: unit variant, expected struct variant at source"},
        {R"({"source": {"Surface": {"market_index": "SOFR"}, "Cube": {"market_index": "SOFR"}}})",
         "invalid value: map, expected map with a single key at source"},
        {R"({"source": {"Surface": ["SOFR"]}})", "invalid type: sequence, expected struct variant at source.Surface"},
        {R"({"source": {"Plane": {}}})", "unknown variant `Plane`, expected `Surface` or `Cube` at source"},
        {R"({"source": 4})", "invalid type: integer `4`, expected string or map at source"},
        {R"({"source": {"Surface": {}}})", "missing field `market_index` at source.Surface"},
        {R"({"source": {"Surface": {"market_index": "SOFR", "index": 1}}})",
         "unknown field `index`, expected `market_index` at source.Surface"},
        {R"({"source": {"Cube": {"market_index": "SOFR"}}, "calibration_basket": {"expiry": []}})",
         "unknown field `expiry`, expected one of `expiries`, `tenors`, `strike` at calibration_basket"},
        {R"({"calibration_basket": {}})", "missing field `source` at ."},
        {R"([])", "invalid length 0, expected struct ModelCalibrationConfiguration with 2 elements at ."},
        {R"([{"Cube": {"market_index": "SOFR"}}, {}, 3])", "invalid length 3, expected fewer elements in array at ."},
        {R"("x")", "invalid type: string \"x\", expected struct ModelCalibrationConfiguration at ."},
        {R"({"source": {"Cube": {"market_index": "SOFR"}}, "calibration_basket": 1})",
         "invalid type: integer `1`, expected struct CalibrationBasket at calibration_basket"},
    };
    for (const auto& r : rows) {
        auto c = ser::from_json<ModelCalibrationConfiguration>(json::parse(r.json));
        // Success and failure again share one string: the debug text, or the message followed by
        // the path where reading stopped. A path of "." is the top level, and nested ones are
        // dotted, as in source.Surface.
        EXPECT_EQ(c ? c->debug() : c.error().message() + " at " + c.error().path_text(), r.result) << r.json;
    }
}

TEST(ModelCalibrationDict, WritersEmitEveryKeyInFieldOrderAndReadBack) {
    // One optional is left empty so that the writer has to show how it treats an absent value.
    ModelCalibrationConfiguration c{CalibrationSource::surface(kSofr),
                                    CalibrationBasket{periods({"1Y", "18M"}), std::nullopt, Strike::atm()}};
    auto ordered = *ser::to_ordered_json(c);
    // The absent tenors are written as null and not omitted, and 18M keeps its unit. Comparing the
    // dumped text also fixes the order of the keys, which comparing parsed values might not.
    EXPECT_EQ(ordered.dump(), R"({"source":{"Surface":{"market_index":"SOFR"}},"calibration_basket":)"
                              R"({"expiries":["1Y","18M"],"tenors":null,"strike":"Atm"}})");
    EXPECT_EQ(*ser::from_json<ModelCalibrationConfiguration>(ordered), c);
    // The plain form must read back to an equal configuration too, so the reader has to accept
    // what either writer emits.
    EXPECT_EQ(*ser::from_json<ModelCalibrationConfiguration>(*ser::to_json(c)), c);
}

}  // namespace
}  // namespace marivel::volatility::modelcalibration
