// The bond pricing anchor and issuer call entries: checks and dict forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "date_literals.hpp"
#include "instruments/fixedincome/bondpricinganchor.hpp"
#include "instruments/fixedincome/callschedule.hpp"
#include "utils/serialization/serialization.hpp"
#include "fixedincome/support.hpp"

namespace anchor_calls_test {

namespace {
using namespace marivel;
using marivel::testing::D;
using instruments::fixedincome::bondpricinganchor::BondPricingAnchor;
using instruments::fixedincome::callschedule::CallScheduleEntry;
namespace ser = utils::serialization;
using nlohmann::json;

using fixedincome_support::kInf;
using fixedincome_support::kNaN;

// Gives a Status the same one-string form that error_text gives a result, so a table row can
// expect either success or an exact message.
std::string status_text(const Status& s) { return s ? std::string("ok") : s.error().to_string(); }

TEST(BondPricingAnchor, Validate) {
    struct Row {
        BondPricingAnchor anchor;
        const char* expected;
    };
    // Finiteness is checked before sign, which is why minus infinity as a price reports "must be
    // finite" and not "must be positive". Spreads need only be finite: zero and negative values
    // pass for them, while a price of zero fails.
    const Row rows[] = {
        {BondPricingAnchor::clean_price(99.25), "ok"},
        {BondPricingAnchor::dirty_price(101.5), "ok"},
        {BondPricingAnchor::clean_price(0.0), "Invalid value error: Clean and dirty bond prices must be positive"},
        {BondPricingAnchor::dirty_price(-1.0), "Invalid value error: Clean and dirty bond prices must be positive"},
        {BondPricingAnchor::clean_price(kInf), "Invalid value error: Bond pricing anchor must be finite"},
        {BondPricingAnchor::clean_price(kNaN), "Invalid value error: Bond pricing anchor must be finite"},
        {BondPricingAnchor::dirty_price(-kInf), "Invalid value error: Bond pricing anchor must be finite"},
        {BondPricingAnchor::z_spread(0.0), "ok"},
        {BondPricingAnchor::z_spread(-0.02), "ok"},
        {BondPricingAnchor::oas(-0.01), "ok"},
        {BondPricingAnchor::oas(kNaN), "Invalid value error: Bond pricing anchor must be finite"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(status_text(r.anchor.validate()), r.expected) << static_cast<int>(r.anchor.kind()) << " " << r.anchor.value();
}

TEST(BondPricingAnchor, DictFormRoundTripsAndRefusesOtherShapes) {
    // This array, the names below and the Kind enumerators run in the same order; the loop uses
    // one index for all three, down to the cast of i to Kind. A new or moved kind has to be
    // changed in each place.
    const BondPricingAnchor all[] = {BondPricingAnchor::clean_price(99.25), BondPricingAnchor::dirty_price(101.5),
                                     BondPricingAnchor::z_spread(0.0125), BondPricingAnchor::oas(-0.01)};
    const char* names[] = {"CleanPrice", "DirtyPrice", "ZSpread", "OAS"};
    for (std::size_t i = 0; i < 4; ++i) {
        const json written = ser::to_json(all[i]).value();
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(written, (json{{names[i], all[i].value()}}));
        auto back = ser::from_json<BondPricingAnchor>(written);
        ASSERT_TRUE(back.ok()) << names[i];
        EXPECT_TRUE(*back == all[i]) << names[i];
        EXPECT_EQ(back->kind(), static_cast<BondPricingAnchor::Kind>(i));
    }
    // Reading does not validate.
    auto zero = ser::from_json<BondPricingAnchor>(json{{"CleanPrice", 0.0}});
    ASSERT_TRUE(zero.ok());
    // A price of 0 can be read but is not valid, so code that reads an anchor has to call validate
    // itself.
    EXPECT_FALSE(zero->validate().ok());

    struct Row {
        json input;
        const char* message;
    };
    // Covers a bare name with no value, an unknown name and a number given as text, which is not
    // converted.
    const Row rows[] = {
        {json("CleanPrice"), "invalid type: unit variant, expected newtype variant"},
        {json{{"Clean", 99.0}}, "unknown variant `Clean`, expected one of `CleanPrice`, `DirtyPrice`, `ZSpread`, `OAS`"},
        {json{{"CleanPrice", "99"}}, "invalid type: string \"99\", expected f64"},
    };
    for (const auto& r : rows) {
        auto read = ser::from_json<BondPricingAnchor>(r.input);
        ASSERT_FALSE(read.ok()) << r.input.dump();
        EXPECT_EQ(read.error().message(), r.message) << r.input.dump();
    }
    // The form is a map with exactly one entry: two anchors at once, a list and a bare number are
    // each refused.
    EXPECT_FALSE(ser::from_json<BondPricingAnchor>(json{{"CleanPrice", 99.0}, {"OAS", 0.01}}).ok());
    EXPECT_FALSE(ser::from_json<BondPricingAnchor>(json::array({99.0})).ok());
    EXPECT_FALSE(ser::from_json<BondPricingAnchor>(json(99.0)).ok());
}

TEST(CallScheduleEntry, Validate) {
    struct Row {
        CallScheduleEntry entry;
        const char* expected;
    };
    // A window may end on its start date but not before it, and the end may be missing. The row
    // with a reversed window and a strike of 0 has two errors and must report the window.
    const Row rows[] = {
        {{D("2027-06-15"), std::nullopt, 101.5}, "ok"},
        {{D("2027-06-15"), D("2027-06-15"), 100.0}, "ok"},
        {{D("2027-06-15"), D("2027-12-15"), 100.0}, "ok"},
        // The window order is checked before the strike.
        {{D("2027-06-15"), D("2027-06-14"), 0.0}, "Invalid value error: Bond call window end date must not precede its start date"},
        {{D("2027-06-15"), std::nullopt, 0.0}, "Invalid value error: Bond call strike must be finite and positive, got 0"},
        {{D("2027-06-15"), std::nullopt, -2.5}, "Invalid value error: Bond call strike must be finite and positive, got -2.5"},
        {{D("2027-06-15"), std::nullopt, kInf}, "Invalid value error: Bond call strike must be finite and positive, got inf"},
    };
    for (const auto& r : rows) EXPECT_EQ(status_text(r.entry.validate()), r.expected) << r.entry.strike;
    // Kept apart from the table because just the refusal is checked for NaN, not the wording of
    // the message.
    EXPECT_FALSE(CallScheduleEntry({D("2027-06-15"), std::nullopt, kNaN}).validate().ok());
}

// Reading accepts "date" as another name for "start_date", and a missing "end_date" leaves the
// window without an end. Writing uses "start_date" and puts an explicit null for the missing end.
TEST(CallScheduleEntry, DictForm) {
    auto read = ser::from_json<CallScheduleEntry>(json{{"date", "2027-06-15"}, {"strike", 101.5}});
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->start_date, D("2027-06-15"));
    EXPECT_FALSE(read->end_date.has_value());
    EXPECT_EQ(read->strike, 101.5);
    // The ordered form keeps the fields in the order they were written. The default json type
    // sorts its keys, which would put "end_date" first and make the comparison of the dumped text
    // fail.
    const auto written = ser::to_ordered_json(*read).value();
    EXPECT_EQ(written.dump(), R"({"start_date":"2027-06-15","end_date":null,"strike":101.5})");

    const CallScheduleEntry window{D("2027-06-15"), D("2027-09-15"), 100.0};
    auto back = ser::from_json<CallScheduleEntry>(ser::to_json(window).value());
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(*back == window);

    struct Row {
        json input;
        const char* message;
        const char* path;
    };
    // Giving both "date" and "start_date" counts as a duplicate, since the two names fill one
    // field. The path is "." for errors of the entry as a whole and the field's name when its
    // value is at fault.
    const Row rows[] = {
        {json{{"strike", 100.0}}, "missing field `start_date`", "."},
        {json{{"start_date", "2027-06-15"}}, "missing field `strike`", "."},
        {json{{"start_date", "2027-06-15"}, {"date", "2027-06-16"}, {"strike", 1.0}}, "duplicate field `start_date`", "."},
        {json{{"start_date", "2027-06-15"}, {"strike", 1.0}, {"note", 1}},
         "unknown field `note`, expected one of `date`, `start_date`, `end_date`, `strike`", "."},
        {json{{"start_date", "2027-06-15"}, {"end_date", 3}, {"strike", 1.0}}, "", "end_date"},
    };
    for (const auto& r : rows) {
        auto bad = ser::from_json<CallScheduleEntry>(r.input);
        ASSERT_FALSE(bad.ok()) << r.input.dump();
        // An empty message in a row means that just the failure and its path are checked.
        if (*r.message) {
            EXPECT_EQ(bad.error().message(), r.message) << r.input.dump();
        }
        EXPECT_EQ(bad.error().path_text(), r.path) << r.input.dump();
    }
    // Reading does not validate: a reversed window reads and is refused by validate.
    auto reversed = ser::from_json<CallScheduleEntry>(
        json{{"start_date", "2027-06-15"}, {"end_date", "2027-06-01"}, {"strike", 100.0}});
    // The read must succeed first, so that the refusal below is known to come from validate and
    // not from the reader.
    ASSERT_TRUE(reversed.ok());
    EXPECT_FALSE(reversed->validate().ok());
}

}  // namespace

}  // namespace anchor_calls_test
