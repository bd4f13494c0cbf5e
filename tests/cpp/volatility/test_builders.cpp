// Surface and cube builders: the per-quote check order with its contexts, duplicate coordinates, node and
// label order, tape leaves, duplicate configurations and the kind of key the quotes make.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ad/tape.hpp"
#include "utils/format.hpp"
#include "volatility/fixtures.hpp"
#include "volatility/volatilitycubebuilder.hpp"
#include "volatility/volatilitysurfacebuilder.hpp"

namespace marivel::volatility {
namespace {

using namespace marivel::testing::vol;
using indices::marketindex::MarketIndex;
using quotes::quote::Level;
using volatilitycubebuilder::VolatilityCubeBuilder;
using volatilitycubeconfiguration::VolatilityCubeConfiguration;
using volatilityindexing::Strike;
using volatilityindexing::VolatilityType;
using volatilitysurfacebuilder::VolatilitySurfaceBuilder;
using volatilitysurfaceconfiguration::VolatilitySurfaceConfiguration;

// The surface and cube configurations in these tests are all for this index, and built results are
// looked up under it with at(kSofr). Its printed form, SOFR, is part of the expected error texts.
const MarketIndex kSofr{MarketIndex::SOFR};

// The order of ids matters. Labels take their text from it, and of two quotes at the same
// coordinates the later one is named in the error. No test below passes a type, so the default
// Black is what a Normal quote is refused against.
VolatilitySurfaceConfiguration surface_config(std::vector<std::string> ids,
                                              VolatilityType type = VolatilityType::Black) {
    VolatilitySurfaceConfiguration c;
    c.market_index = kSofr;
    c.volatility_type = type;
    c.quotes = std::move(ids);
    return c;
}
// The volatility type is left at the configuration's own default here, unlike in surface_config.
// The Normal row of the cube checks expects the words "expected Black", so that row also depends
// on this default.
VolatilityCubeConfiguration cube_config(std::vector<std::string> ids) {
    VolatilityCubeConfiguration c;
    c.market_index = kSofr;
    c.quotes = std::move(ids);
    return c;
}

// Details of a SOFR option quote built by hand; fields are cleared per case.
QuoteDetails details(const std::string& id) {
    // The identifier can be any text, such as q, because the builders take index, expiry, tenor,
    // strike and type from these fields. They all start out valid for a Black SOFR surface or
    // cube, so a row fails only through what it edits.
    QuoteDetails d;
    d.identifier = id;
    d.instrument = quotes::quote::QuoteInstrument::EuropeanSwaption;
    d.market_index = kSofr;
    d.option_expiry = time::period::Period(1, time::enums::TimeUnit::Years);
    d.tenor = time::period::Period(5, time::enums::TimeUnit::Years);
    d.strike = Strike::absolute(0.03);
    d.vol_type = VolatilityType::Black;
    return d;
}

// Stored and configured quotes are kept apart so that a row can store a quote without configuring
// it, as in "no quotes", or configure one that is not stored, as in "absent quote".
struct CheckRow {
    const char* name;
    std::vector<Quote> quotes;     // stored
    std::vector<std::string> ids;  // configured
    std::string error;             // whole text for the surface builder ("" when it builds)
};

std::vector<CheckRow> check_rows() {
    const double inf = std::numeric_limits<double>::infinity();
    // The callback receives valid details and may clear or replace fields. The volatility of 0.2
    // is valid too, so a row that also wants a bad one sets levels.mid on the quote it gets back.
    auto without = [](const std::string& id, auto clear) {
        QuoteDetails d = details(id);
        clear(d);
        return made(d, 0.2);
    };
    // A context stands in front of the error's own text, joined by a colon and a space. Whole
    // strings are compared, so a change of wording or punctuation in the builder shows up here.
    const std::string ctx = "building volatility surface SOFR: ";
    const std::string iv = "Invalid value error: ";
    // One message serves a zero or negative period, an infinite key and a bad volatility, so only
    // the row's name tells which input was at fault. Volatilities of 0.0 and -0.0 both pass, as
    // negative zero does not compare less than zero.
    const std::string invalid_node =
        ": require positive periods, a finite key, and finite non-negative volatility";
    using time::period::Period;
    using U = time::enums::TimeUnit;
    // Duplicates are judged by coordinates and not by text. 1Y collides with 12M, and 365D with
    // 52W, although 52 weeks are 364 days, so this is not an exact count of days. ATM sits at key
    // 0 and collides with Relative_-0 and also with Absolute_0. That last pair mixes relative and
    // absolute quotes as well, yet the duplicate error is expected, so the duplicate check must
    // come before the refusal of a mix.
    return {
        {"no quotes", {parsed(caplet("1Y", "Absolute_0.03"), 0.2)}, {},
         ctx + iv + "Volatility surface for SOFR requires at least one quote"},
        {"absent quote", {}, {"q"}, ctx + "the quote store does not hold q: add it to the QuoteStore, or leave it out of "
                                        "the configuration's quotes: Not found error: Quote not found: q"},
        {"a plain quote builds", {parsed(caplet("1Y", "Absolute_0.03"), 0.2)}, {caplet("1Y", "Absolute_0.03")}, ""},
        {"no index, and no expiry", {without("q", [](auto& d) { d.market_index.reset(); d.option_expiry.reset(); })},
         {"q"}, ctx + iv + "Quote q belongs to None, expected surface index SOFR"},
        {"other index", {without("q", [](auto& d) { d.market_index = MarketIndex(MarketIndex::ESTR); })}, {"q"},
         ctx + iv + "Quote q belongs to Some(ESTR), expected surface index SOFR"},
        {"normal quote for a black surface, and no expiry",
         {without("q", [](auto& d) { d.vol_type = VolatilityType::Normal; d.option_expiry.reset(); })}, {"q"},
         ctx + iv + "Quote q is a Normal volatility, expected Black for SOFR"},
        {"no stated type passes", {without("q", [](auto& d) { d.vol_type.reset(); })}, {"q"}, ""},
        {"no expiry, and no strike", {without("q", [](auto& d) { d.option_expiry.reset(); d.strike.reset(); })},
         {"q"}, ctx + iv + "Quote q missing option_expiry"},
        {"no strike, negative volatility",
         {[&] { auto q = without("q", [](auto& d) { d.strike.reset(); }); q.levels.mid = -1.0; return q; }()},
         {"q"}, ctx + iv + "Quote q missing strike"},
        {"negative volatility", {parsed(caplet("1Y", "Absolute_0.03"), -0.01)}, {caplet("1Y", "Absolute_0.03")},
         ctx + iv + "Invalid volatility surface node " + caplet("1Y", "Absolute_0.03") + invalid_node},
        {"infinite volatility", {parsed(caplet("1Y", "Absolute_0.03"), inf)}, {caplet("1Y", "Absolute_0.03")},
         ctx + iv + "Invalid volatility surface node " + caplet("1Y", "Absolute_0.03") + invalid_node},
        {"NaN volatility", {parsed(caplet("1Y", "Absolute_0.03"), std::nan(""))}, {caplet("1Y", "Absolute_0.03")},
         ctx + iv + "Invalid volatility surface node " + caplet("1Y", "Absolute_0.03") + invalid_node},
        {"zero expiry", {without("q", [](auto& d) { d.option_expiry = Period(0, U::Days); })}, {"q"},
         ctx + iv + "Invalid volatility surface node q" + invalid_node},
        {"negative expiry", {without("q", [](auto& d) { d.option_expiry = Period(-1, U::Months); })}, {"q"},
         ctx + iv + "Invalid volatility surface node q" + invalid_node},
        {"infinite key", {without("q", [&](auto& d) { d.strike = Strike::absolute(inf); })}, {"q"},
         ctx + iv + "Invalid volatility surface node q" + invalid_node},
        {"zero and negative zero volatilities",
         {parsed(caplet("1Y", "Absolute_0.03"), 0.0), parsed(caplet("2Y", "Absolute_0.03"), -0.0)},
         {caplet("1Y", "Absolute_0.03"), caplet("2Y", "Absolute_0.03")}, ""},
        {"1Y against 12M", {parsed(caplet("1Y", "Absolute_0.03"), 0.2), parsed(caplet("12M", "Absolute_0.03"), 0.2)},
         {caplet("1Y", "Absolute_0.03"), caplet("12M", "Absolute_0.03")},
         ctx + iv + "Duplicate volatility surface coordinates for quote " + caplet("12M", "Absolute_0.03")},
        {"365D against 52W", {without("a", [](auto& d) { d.option_expiry = Period(365, U::Days); }),
                              without("b", [](auto& d) { d.option_expiry = Period(52, U::Weeks); })},
         {"a", "b"}, ctx + iv + "Duplicate volatility surface coordinates for quote b"},
        {"Atm against Relative 0", {parsed(caplet("1Y", "ATM"), 0.2), parsed(caplet("1Y", "Relative_-0"), 0.2)},
         {caplet("1Y", "ATM"), caplet("1Y", "Relative_-0")},
         ctx + iv + "Duplicate volatility surface coordinates for quote " + caplet("1Y", "Relative_-0")},
        {"Atm against Absolute 0", {parsed(caplet("1Y", "ATM"), 0.2), parsed(caplet("1Y", "Absolute_0"), 0.2)},
         {caplet("1Y", "ATM"), caplet("1Y", "Absolute_0")},
         ctx + iv + "Duplicate volatility surface coordinates for quote " + caplet("1Y", "Absolute_0")},
    };
}

TEST(SurfaceBuilder, ChecksEachQuoteInOrderAndReportsTheFirstFailureInItsContext) {
    for (const auto& row : check_rows()) {
        // A fresh store for each row keeps the quotes of one row from satisfying the identifiers
        // of another; many rows reuse the name q.
        Store s;
        for (const auto& q : row.quotes) s.add(q);
        auto built = VolatilitySurfaceBuilder{{surface_config(row.ids)}}.build(s.store, Level::Mid);
        if (row.error.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a build that succeeded.
            EXPECT_TRUE(built) << row.name << ": " << built.error().to_string();
        } else {
            // This has to be an ASSERT, because the next line reads error(), which needs a failed
            // result. A failure here ends the test, and later rows do not run.
            ASSERT_FALSE(built) << row.name;
            EXPECT_EQ(text(built.error()), row.error) << row.name;
        }
    }
}

TEST(SurfaceBuilder, MissingLevelIsAContextAroundTheLevelError) {
    Store s;
    // Only the mid is given, so the bid stays empty. Building at Level::Bid then finds the quote
    // but not the level, which is a different failure from an absent quote.
    s.add(caplet("1Y", "Absolute_0.03"), 0.2);
    auto built = VolatilitySurfaceBuilder{{surface_config({caplet("1Y", "Absolute_0.03")})}}.build(s.store, Level::Bid);
    ASSERT_FALSE(built);
    // Two contexts precede the root error, outermost first: the surface being built, then the
    // level and quote being read.
    EXPECT_EQ(text(built.error()), "building volatility surface SOFR: reading Bid volatility quote '" +
                                       caplet("1Y", "Absolute_0.03") + "': Not found error: No bid quote available");
    // Contexts add text but leave the kind alone, so a caller can still branch on the code of the
    // innermost error.
    EXPECT_EQ(built.error().kind().code, "not_found");
}

TEST(SurfaceBuilder, NodesAndLabelsRunByPeriodThenKeyWithTheConfiguredText) {
    Store s;
    for (const char* e : {"6M", "1Y", "2Y", "18M"}) s.add(caplet(e, "Absolute_0.03"), 0.2);
    // The value 0.3 marks this node. The others hold 0.2, so it can be recognised among the
    // pillars below.
    s.add(caplet("1Y", "Absolute_0.01"), 0.3);
    std::vector<std::string> ids;
    for (const char* e : {"6M", "1Y", "2Y", "18M"}) ids.push_back(caplet(e, "Absolute_0.03"));
    // Configured in lower case: found, and labelled, as configured.
    std::string lower = caplet("1Y", "Absolute_0.01");
    // The cast is needed because std::tolower is undefined for negative values other than EOF, and
    // plain char may be signed.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Configured last but expected first, because 1Y with key 0.01 has the lowest coordinates.
    ids.push_back(lower);
    auto built = VolatilitySurfaceBuilder{{surface_config(ids)}}.build(s.store, Level::Mid);
    ASSERT_TRUE(built) << built.error().to_string();
    auto surface = built->at(kSofr).surface();
    // The expected order follows the number in the period whatever its unit: 1Y, 2Y, 6M, 18M, as 1
    // < 2 < 6 < 18. By length of time 6M would come first. The input order was 6M, 1Y, 2Y, 18M, so
    // neither input order nor duration would pass. Within 1Y the key decides, 0.01 before 0.03.
    const std::vector<std::string> expected = {lower, caplet("1Y", "Absolute_0.03"), caplet("2Y", "Absolute_0.03"),
                                               caplet("6M", "Absolute_0.03"), caplet("18M", "Absolute_0.03")};
    EXPECT_EQ(*surface->pillar_labels(), expected);
    EXPECT_EQ(*surface->calibration_instrument_ids(), expected);
    auto pillars = *surface->pillars();
    ASSERT_EQ(pillars.size(), 5u);
    // Checks that values travel with their labels: the first label is the 0.01 strike, so the
    // first pillar must hold its 0.3.
    EXPECT_EQ(pillars[0].second->value(), 0.3);
    EXPECT_EQ(surface->reference_date(), kRef);
    EXPECT_EQ(built->at(kSofr).market_index, kSofr);
}

TEST(SurfaceBuilder, NodesAreTapeLeavesOnlyWhileRecording) {
    Store s;
    s.add(caplet("1Y", "Absolute_0.03"), 0.2).add(caplet("2Y", "Absolute_0.03"), 0.25);
    VolatilitySurfaceBuilder b{{surface_config({caplet("1Y", "Absolute_0.03"), caplet("2Y", "Absolute_0.03")})}};
    // Recording stays as it was last set, so the first half switches it off itself and does not
    // rely on what ran before.
    ad::tape::stop_recording_fwd();
    auto off = b.build(s.store, Level::Mid);
    ASSERT_TRUE(off);
    for (const auto& [label, v] : *off->at(kSofr).surface()->pillars()) EXPECT_FALSE(v->has_node()) << label;

    ad::tape::start_recording_fwd();
    // Only the growth of the tape is compared, since it may already hold nodes. Two quotes must
    // add exactly two, so any extra arithmetic recorded during the build would fail the test.
    const auto before = ad::tape::thread_tape().len();
    auto on = b.build(s.store, Level::Mid);
    ASSERT_TRUE(on);
    auto pillars = *on->at(kSofr).surface()->pillars();
    EXPECT_EQ(ad::tape::thread_tape().len(), before + 2);
    ASSERT_TRUE(pillars[0].second->has_node() && pillars[1].second->has_node());
    EXPECT_NE(pillars[0].second->node().stamp, pillars[1].second->node().stamp);
    // Lookups on the built surface reach those leaves.
    auto v = on->at(kSofr).surface()->volatility_from_period(time::period::Period(18, time::enums::TimeUnit::Months), 0.03);
    // 18M lies halfway between 1Y and 2Y, so each node has weight (2 - 1.5) / (2 - 1) = 0.5 and
    // the lookup is 0.5 * 0.2 + 0.5 * 0.25 = 0.225. The backward pass leaves those weights as
    // adjoints on the leaves. The pillars must come from the same built surface as the lookup,
    // because another build would have leaves of its own.
    ASSERT_TRUE(v && v->backward_to_mark());
    EXPECT_EQ(ad::forward::primal(*pillars[0].second->adjoint()), 0.5);
    EXPECT_EQ(ad::forward::primal(*pillars[1].second->adjoint()), 0.5);
    // Switches recording off again so that tests run afterwards do not put their nodes on the
    // tape.
    ad::tape::stop_recording_fwd();
}

TEST(SurfaceBuilder, SecondConfigurationOfAnIndexIsBuiltThenRefusedWithoutContext) {
    Store s;
    s.add(caplet("1Y", "Absolute_0.03"), 0.2);
    const auto good = surface_config({caplet("1Y", "Absolute_0.03")});
    // The same valid configuration twice, so only the repeated index can fail. The expected text
    // has no "building volatility surface" prefix, unlike a failure inside a build.
    auto twice = VolatilitySurfaceBuilder{{good, good}}.build(s.store, Level::Mid);
    ASSERT_FALSE(twice);
    EXPECT_EQ(text(twice.error()), "Invalid value error: Duplicate volatility surface configuration for index SOFR");
    // This second entry repeats the index and also names a quote that is not stored. The missing
    // quote is what must be reported, so the second configuration is built before its index is
    // compared with the first.
    auto broken_second = VolatilitySurfaceBuilder{{good, surface_config({"missing"})}}.build(s.store, Level::Mid);
    ASSERT_FALSE(broken_second);
    EXPECT_EQ(text(broken_second.error()),
              "building volatility surface SOFR: the quote store does not hold missing: add it to the QuoteStore, or "
              "leave it out of the configuration's quotes: Not found error: Quote not found: missing");
}

TEST(CubeBuilder, ChecksTenorBetweenExpiryAndStrikeAndFindsDuplicateCoordinates) {
    using time::period::Period;
    using U = time::enums::TimeUnit;
    // The error kind is included here, unlike in check_rows, because every failing row of this
    // test is an invalid value.
    const std::string ctx = "building volatility cube SOFR: Invalid value error: ";
    const std::string invalid_node =
        ": require positive periods, a finite key, and finite non-negative volatility";
    struct Row { std::vector<Quote> quotes; std::vector<std::string> ids; std::string error; };
    auto q = [](const std::string& id, auto edit) {
        QuoteDetails d = details(id);
        edit(d);
        return made(d, 0.2);
    };
    // The row without tenor and strike must report the tenor, which fixes that order. 1Y x 10Y and
    // 12M x 120M are the same node, while 1Y x 5Y and 1Y x 10Y differ only in tenor and build, so
    // the tenor is a real part of the coordinates.
    const std::vector<Row> rows = {
        {{}, {}, ctx + "Volatility cube for SOFR requires at least one quote"},
        {{q("q", [](auto& d) { d.tenor.reset(); d.strike.reset(); })}, {"q"}, ctx + "Quote q missing tenor"},
        {{q("q", [](auto& d) { d.market_index.reset(); })}, {"q"},
         ctx + "Quote q belongs to None, expected cube index SOFR"},
        {{q("q", [](auto& d) { d.tenor = Period(0, U::Years); })}, {"q"},
         ctx + "Invalid volatility cube node q" + invalid_node},
        {{q("q", [](auto& d) { d.tenor = Period(-5, U::Years); })}, {"q"},
         ctx + "Invalid volatility cube node q" + invalid_node},
        {{parsed(swaption("1Y", "10Y", "Absolute_0.03"), 0.2), parsed(swaption("12M", "120M", "Absolute_0.03"), 0.2)},
         {swaption("1Y", "10Y", "Absolute_0.03"), swaption("12M", "120M", "Absolute_0.03")},
         ctx + "Duplicate volatility cube coordinates for quote " + swaption("12M", "120M", "Absolute_0.03")},
        {{parsed(swaption("1Y", "5Y", "Absolute_0.03"), 0.2), parsed(swaption("1Y", "10Y", "Absolute_0.03"), 0.2)},
         {swaption("1Y", "5Y", "Absolute_0.03"), swaption("1Y", "10Y", "Absolute_0.03")}, ""},
        {{parsed(swaption("1Y", "5Y", "Absolute_0.03", "Normal"), 0.2)}, {swaption("1Y", "5Y", "Absolute_0.03", "Normal")},
         ctx + "Quote " + swaption("1Y", "5Y", "Absolute_0.03", "Normal") +
             " is a Normal volatility, expected Black for SOFR"},
    };
    for (const auto& row : rows) {
        Store s;
        for (const auto& x : row.quotes) s.add(x);
        auto built = VolatilityCubeBuilder{{cube_config(row.ids)}}.build(s.store, Level::Mid);
        if (row.error.empty()) {
            EXPECT_TRUE(built) << built.error().to_string();
        } else {
            // Rows have no names here, so the expected text identifies the one that failed.
            ASSERT_FALSE(built) << row.error;
            EXPECT_EQ(text(built.error()), row.error);
        }
    }
}

TEST(CubeBuilder, NodeOrderRunsExpiryThenTenorThenKey) {
    Store s;
    std::vector<std::string> ids;
    for (const char* t : {"10Y", "6M", "2Y", "5Y"}) {
        ids.push_back(swaption("1Y", t, "Absolute_0.03"));
        s.add(ids.back(), 0.2);
    }
    ids.push_back(swaption("1Y", "2Y", "Absolute_0.01"));
    s.add(ids.back(), 0.2);
    auto built = VolatilityCubeBuilder{{cube_config(ids)}}.build(s.store, Level::Mid);
    ASSERT_TRUE(built) << built.error().to_string();
    // Tenors sort by their number as expiries do: the input 10Y, 6M, 2Y, 5Y becomes 2Y, 5Y, 6M,
    // 10Y. The key decides only between nodes of equal expiry and tenor, which puts 0.01 before
    // 0.03 within 2Y although it was configured last.
    EXPECT_EQ(*built->at(kSofr).cube()->pillar_labels(),
              (std::vector<std::string>{swaption("1Y", "2Y", "Absolute_0.01"), swaption("1Y", "2Y", "Absolute_0.03"),
                                        swaption("1Y", "5Y", "Absolute_0.03"), swaption("1Y", "6M", "Absolute_0.03"),
                                        swaption("1Y", "10Y", "Absolute_0.03")}));
    auto twice = VolatilityCubeBuilder{{cube_config(ids), cube_config(ids)}}.build(s.store, Level::Mid);
    ASSERT_FALSE(twice);
    EXPECT_EQ(text(twice.error()), "Invalid value error: Duplicate volatility cube configuration for index SOFR");
}

// A surface or cube keeps whether its quotes made strike levels or offsets from the money (ATM at offset 0),
// and one that mixes the two is refused, naming a quote of each kind.
TEST(Builders, KeysAreOfTheKindTheirQuotesMadeAndAMixIsRefused) {
    using volatilityindexing::KeyKind;
    const std::string mix = "Invalid value error: Volatility {} for SOFR mixes quotes at absolute strikes ({}) "
                            "with quotes relative to the money ({}); quote one kind";
    // The absolute quote is named first whichever kind was configured first. Of several quotes of
    // one kind, the first configured is named: with Relative_0.1 followed by Relative_-0.1 the
    // text holds Relative_0.1, although -0.1 is the lower key.
    auto mixed = [&](const char* element, const std::string& absolute, const std::string& relative) {
        return format("building volatility {} SOFR: ", element) + format(mix.c_str(), element, absolute, relative);
    };
    // The kind is compared only for rows that build. Refused rows carry a value there just to fill
    // the field.
    struct Row {
        bool cube;
        std::vector<std::string> ids;
        KeyKind kind;
        std::string error;  // empty: builds
    };
    const std::vector<Row> rows = {
        {false, {caplet("1Y", "Absolute_0.03"), caplet("1Y", "Absolute_0.04")}, KeyKind::Level, ""},
        {false, {caplet("1Y", "ATM"), caplet("2Y", "ATM")}, KeyKind::Offset, ""},
        {false, {caplet("1Y", "Relative_-0.1"), caplet("1Y", "ATM"), caplet("1Y", "Relative_0.1")}, KeyKind::Offset,
         ""},
        {false, {caplet("1Y", "Absolute_0.03"), caplet("2Y", "ATM")}, KeyKind::Level,
         mixed("surface", caplet("1Y", "Absolute_0.03"), caplet("2Y", "ATM"))},
        {false, {caplet("1Y", "Relative_0.1"), caplet("1Y", "Relative_-0.1"), caplet("2Y", "Absolute_0.03")},
         KeyKind::Level, mixed("surface", caplet("2Y", "Absolute_0.03"), caplet("1Y", "Relative_0.1"))},
        {true, {swaption("1Y", "5Y", "Absolute_0.02"), swaption("2Y", "5Y", "Absolute_0.02")}, KeyKind::Level, ""},
        {true, {swaption("1Y", "5Y", "ATM"), swaption("2Y", "5Y", "ATM")}, KeyKind::Offset, ""},
        {true, {swaption("1Y", "5Y", "ATM"), swaption("2Y", "5Y", "Absolute_0.02")}, KeyKind::Level,
         mixed("cube", swaption("2Y", "5Y", "Absolute_0.02"), swaption("1Y", "5Y", "ATM"))},
    };
    for (const auto& row : rows) {
        // Tags failures with the row's last identifier. A row therefore needs at least one, as
        // back() on an empty vector is undefined.
        SCOPED_TRACE(row.ids.back());
        Store s;
        for (const auto& id : row.ids) s.add(id, 0.2);
        if (row.cube) {
            auto built = VolatilityCubeBuilder{{cube_config(row.ids)}}.build(s.store, Level::Mid);
            if (!row.error.empty()) {
                ASSERT_FALSE(built);
                EXPECT_EQ(text(built.error()), row.error);
                // A refused build holds no cube, so the kind checks below must be skipped.
                continue;
            }
            ASSERT_TRUE(built) << built.error().to_string();
            auto cube = built->at(kSofr).cube();
            EXPECT_EQ(cube->key_kind(), row.kind);
            // A copy keeps the kind.
            EXPECT_EQ((*cube->clone_cube()).borrow()->key_kind(), row.kind);
        } else {
            auto built = VolatilitySurfaceBuilder{{surface_config(row.ids)}}.build(s.store, Level::Mid);
            if (!row.error.empty()) {
                ASSERT_FALSE(built);
                EXPECT_EQ(text(built.error()), row.error);
                continue;
            }
            ASSERT_TRUE(built) << built.error().to_string();
            auto surface = built->at(kSofr).surface();
            EXPECT_EQ(surface->key_kind(), row.kind);
            EXPECT_EQ((*surface->clone_surface()).borrow()->key_kind(), row.kind);
        }
    }
}

}  // namespace
}  // namespace marivel::volatility
