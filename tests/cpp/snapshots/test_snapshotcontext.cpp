// Snapshots taken from pricing contexts and contexts rebuilt from snapshots, directly and through the store
// and the archive text.
#include <gtest/gtest.h>

#include "core/marketsnapshotstore.hpp"
#include "marketview/view_fixture.hpp"

namespace snapshotcontext_test {

using namespace marivel;
using namespace marivel::testing::view;
using core::marketsnapshot::MarketSnapshot;
using core::marketsnapshotstore::MarketSnapshotStore;
using core::snapshotselector::SnapshotSelectionRule;
using core::snapshotselector::SnapshotSelector;
using quotes::fixingstore::FixingStore;
using quotes::fxstore::FxRateRecord;
using quotes::quote::Level;
using time::datetime::DateTime;
using json = nlohmann::json;
using marivel::testing::D;

namespace {

// Precondition: the text is valid RFC 3339, since the parse result is dereferenced without a
// check.
DateTime at(const char* text) { return *DateTime::from_rfc3339(text); }

// Serialises a whole snapshot so that two can be compared in one EXPECT_EQ. A failed serialisation
// is recorded as a test failure before the null JSON is returned, so two failures that compare
// equal still fail the test.
json form(const MarketSnapshot& s) {
    auto j = utils::serialization::to_json(s);
    EXPECT_TRUE(j.ok());
    return j.ok() ? *j : json();
}

// Takes the context by value and moves that copy through the builder, so a caller's named context
// stays as it was. Records the store refuses are flagged by the EXPECT before the result is
// dereferenced.
PricingContext with_fx(PricingContext ctx, const std::vector<FxRateRecord>& records) {
    auto fx = quotes::fxstore::FxStore::from_records(records);
    EXPECT_TRUE(fx.ok());
    return std::move(ctx).with_fx_store(*fx);
}

}  // namespace

// With no quotes to supply a date, the reference date falls back to 1970-01-01; it is not derived
// from the snapshot's timestamp of 2025-01-02.
TEST(MarketSnapshot, OfANewContextHoldsItsDefaults) {
    auto s = MarketSnapshot::from_context(at("2025-01-02T17:00:00Z"), PricingContext::new_());
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ(s->timestamp, at("2025-01-02T17:00:00Z"));
    EXPECT_TRUE(s->quotes.empty());
    EXPECT_EQ(s->reference_date(), time::date::Date::ymd(1970, 1, 1));
    EXPECT_TRUE(s->fx.empty() && s->curves.empty() && s->credit_curves.empty() && s->volatility_surfaces.empty() &&
                s->volatility_cubes.empty() && s->simulations.empty() && s->pricers.empty());
    EXPECT_EQ(s->base_currency, Currency::USD);
    EXPECT_EQ(s->base_index, MarketIndex::SOFR);
}

// The first half shows that building market objects leaves a snapshot unchanged; the second shows
// that an object handed in ready-made is refused, because a snapshot has no configuration to
// record for it.
TEST(MarketSnapshot, InitialisedContextsAreSnapshottedSuppliedElementsRefused) {
    PricingContext ctx = with_fx(context(), {{Currency::EUR, Currency::USD, 1.08}});
    // Has to be taken before initialize(), as it is the baseline for the comparison below.
    auto before = MarketSnapshot::from_context(at("2025-01-02T17:00:00Z"), ctx);
    ASSERT_TRUE(before.ok());
    ASSERT_TRUE(ctx.initialize().ok());
    // Guards the comparison: had initialisation built no curves, equal snapshots would prove
    // nothing.
    ASSERT_FALSE(ctx.constructed_elements().discount_curves.empty());
    auto after = MarketSnapshot::from_context(at("2025-01-02T17:00:00Z"), ctx);
    ASSERT_TRUE(after.ok()) << after.error().to_string();
    // Only the configurations: the same snapshot as before initialisation.
    EXPECT_EQ(form(*after), form(*before));
    EXPECT_EQ(after->curves.size(), 2u);
    // The instruments are unset in the configuration and must stay unset: initialisation may not
    // write what it used back into the snapshotted configuration.
    EXPECT_FALSE(after->curves[0].calibration_instruments.has_value());
    EXPECT_EQ(after->credit_curves.size(), 1u);
    EXPECT_EQ(after->volatility_surfaces.size(), 1u);
    EXPECT_EQ(after->simulations.size(), 1u);
    EXPECT_EQ(after->base_currency, Currency::EUR);
    EXPECT_EQ(after->base_index, kEstr);
    EXPECT_EQ(after->quotes.size(), ctx.quote_store().size());

    // A supplied discount curve (and nothing configured) cannot be snapshotted.
    const auto elements = ctx.constructed_elements();
    // Holds a single curve borrowed from the initialised context, so that curve alone can cause
    // the refusal.
    core::marketdatahandling::constructedelementstore::ConstructedElementStore one;
    one.discount_curves.emplace(kEstr, elements.discount_curves.at(kEstr));
    auto refused = MarketSnapshot::from_context(
        at("2025-01-02T17:00:00Z"), PricingContext::new_().with_quote_store(quote_store()).with_constructed_elements(one));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(),
              "Invalid value error: Snapshots require construction configurations instead of supplied runtime market "
              "objects");
}

// Covers the way back from snapshot to context: what is restored, what the caller must supply, and
// how FX records are replayed.
TEST(MarketSnapshot, RebuiltContext) {
    // The timestamp lies years away from the quotes' date and has a fraction of a second, so
    // mixing up the two dates or dropping the fraction would show in the checks below.
    MarketSnapshot s = *MarketSnapshot::from_context(
        at("2030-06-01T09:30:00.25Z"), with_fx(context(), {{Currency::EUR, Currency::USD, 1.08},
                                                           {Currency::GBP, Currency::USD, 1.27}}));
    // Fixings and the quote level are arguments of the rebuild, not part of the snapshot. The
    // context must share this very store, which shares_with checks, rather than hold an equal
    // copy.
    FixingStore fixings;
    EXPECT_TRUE(fixings.add_fixing(kEstr, D("2024-12-31"), 0.029).ok());
    auto rebuilt = s.pricing_context(fixings, Level::Bid);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().to_string();
    PricingContext ctx = std::move(*rebuilt);
    EXPECT_EQ(ctx.snapshot_timestamp(), s.timestamp);
    EXPECT_EQ(ctx.evaluation_date(), kRef);  // the quotes' date, whatever the timestamp
    EXPECT_EQ(ctx.quote_level(), Level::Bid);
    EXPECT_TRUE(ctx.fixing_store().shares_with(fixings));
    EXPECT_TRUE(ctx.supplied_elements().discount_curves.empty());

    // Taken again at the same instant: the same snapshot.
    auto again = MarketSnapshot::from_context(s.timestamp, ctx);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(form(*again), form(s));

    // A builder clears the snapshot timestamp; the rebuilt context initialises from its configurations.
    PricingContext changed = PricingContext(ctx).with_quote_level(Level::Mid);
    // The builder ran on a copy of ctx. Once the quote level differs, the context no longer
    // matches what the snapshot's instant would give, so the timestamp is dropped.
    EXPECT_FALSE(changed.snapshot_timestamp().has_value());
    ASSERT_TRUE(changed.initialize().ok());
    EXPECT_TRUE(changed.constructed_elements().discount_curves.contains(kEur6m));

    // Two records of one pair: the later one wins.
    s.fx = {{Currency::EUR, Currency::USD, 1.08}, {Currency::EUR, Currency::USD, 1.10}};
    auto twice = s.pricing_context(FixingStore{}, Level::Mid);
    ASSERT_TRUE(twice.ok());
    EXPECT_DOUBLE_EQ(twice->fx_store().get_fx_rate(Currency::EUR, Currency::USD)->value(), 1.10);
    // A rate the FX store refuses (possible only in a dict-read snapshot) fails the rebuild rather than vanishing.
    s.fx = {{Currency::EUR, Currency::USD, -1.0}};
    auto refused = s.pricing_context(FixingStore{}, Level::Mid);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind().code, "invalid_value");
}

// Follows two snapshots through insert, archive text, parsing and selection, then initialises the
// selected one to show that nothing needed for construction was lost.
TEST(SnapshotStore, ContextsThroughTheStoreAndTheArchiveText) {
    PricingContext ctx = with_fx(context(), {{Currency::EUR, Currency::USD, 1.08}});
    MarketSnapshotStore store;
    ASSERT_TRUE(store.insert(*MarketSnapshot::from_context(at("2025-01-02T10:00:00Z"), ctx)).ok());
    // Comes from an empty context, so picking this entry by mistake would show in the base index
    // and curve count below.
    ASSERT_TRUE(store.insert(*MarketSnapshot::from_context(at("2025-01-02T12:00:00Z"), PricingContext::new_())).ok());

    // Through the archive text and back: the context still initialises from the stored configurations.
    auto text = core::marketsnapshotstore::archive_text(store);
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    auto back = MarketSnapshotStore::from_dict_value(json::parse(*text));
    ASSERT_TRUE(back.ok()) << back.error().to_string();

    FixingStore fixings;
    // Closest is decided by two seconds: 10:59:59 is 3599 seconds after the 10:00 entry and 3601
    // seconds before the 12:00 one.
    auto got = back->pricing_context({at("2025-01-02T10:59:59Z"), SnapshotSelectionRule::Closest, Level::Ask}, fixings);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->snapshot_timestamp(), at("2025-01-02T10:00:00Z"));
    EXPECT_EQ(got->quote_level(), Level::Ask);
    EXPECT_TRUE(got->fixing_store().shares_with(fixings));
    EXPECT_EQ(got->base_index(), kEstr);
    // Switches from Ask back to Mid before initialising; the builder consumes the context held in
    // got, which must not be used afterwards.
    PricingContext rebuilt = std::move(*got).with_quote_level(Level::Mid);
    auto st = rebuilt.initialize();
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(rebuilt.constructed_elements().discount_curves.size(), 2u);
    EXPECT_DOUBLE_EQ(rebuilt.fx_store().get_fx_rate(Currency::EUR, Currency::USD)->value(), 1.08);

    // Previous looks only backwards, and 09:00 precedes both entries, so there is no match. The
    // error prints the requested instant with the offset +00:00, although it was written with Z.
    auto missing = back->pricing_context({at("2025-01-02T09:00:00Z"), SnapshotSelectionRule::Previous, Level::Mid},
                                         fixings);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(),
              "Not found error: No market snapshot for 2025-01-02T09:00:00+00:00 using Previous");
}

}  // namespace snapshotcontext_test
