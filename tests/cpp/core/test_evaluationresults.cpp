/*
 * Checks the sensitivity map, the cashflow kinds, the cashflow table, the evaluation results and
 * the coupon details, mostly by comparing whole values or exact error texts. Many tests loop over
 * a local table of rows, with SCOPED_TRACE or a streamed message naming the row that failed. The
 * table tests mark each set of coupon details with its own notional, so reading a notional back
 * shows which entry a row is linked to. The JSON tests at the end build coupon details from parsed
 * text and pin down both the fields read and the message and path of each failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/evaluationresults.hpp"
#include "date_literals.hpp"
#include "utils/serialization/serialization.hpp"

namespace evaluationresults_test {

using namespace marivel::core::evaluationresults;
using marivel::core::cashflowaggregation::CouponDetails;
using marivel::currencies::currency::Currency;
using marivel::indices::marketindex::MarketIndex;
using marivel::testing::D;
using marivel::time::daycounter::DayCounter;
namespace ser = marivel::utils::serialization;

// Keys and exposures are paired by position, and pairing stops at the shorter list. In the first
// row B collects 1 + 3 = 4 and A keeps 2, and B stays first because it was seen first. The result
// is never sorted by key.
TEST(SensitivityMap, AggregateMergesEqualKeysInFirstOccurrenceOrder) {
    struct Row {
        const char* name;
        std::vector<std::string> keys;
        std::vector<double> exposure;
        std::vector<std::string> out_keys;
        std::vector<double> out_exposure;
    };
    const Row rows[] = {
        {"B, A, B", {"B", "A", "B"}, {1, 2, 3}, {"B", "A"}, {4, 2}},
        {"more keys than exposures", {"A", "B", "C"}, {1, 2}, {"A", "B"}, {1, 2}},
        {"more exposures than keys", {"A", "A"}, {1, 2, 5}, {"A"}, {3}},
        {"a repeat beyond the shorter list is dropped", {"X", "Y", "X"}, {1, 2}, {"X", "Y"}, {1, 2}},
        {"letter case keeps keys apart", {"EUR-1Y", "eur-1y", "EUR-1Y"}, {1, 10, 100}, {"EUR-1Y", "eur-1y"}, {101, 10}},
        {"empty", {}, {}, {}, {}},
        {"keys without exposures", {"A"}, {}, {}, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The builders take the two lists independently, so rows with unequal lengths reach
        // aggregate() as they are, and it is aggregate() that drops the unpaired tail.
        SensitivityMap m = SensitivityMap().with_instrument_keys(r.keys).with_exposure(r.exposure).aggregate();
        EXPECT_EQ(m.instrument_keys, r.out_keys);
        EXPECT_EQ(m.exposure, r.out_exposure);
    }
}

// Hundreds of keys, each seen two or three times out of order: the merge keeps every first occurrence in order
// and adds exposures in row order, as a plain linear merge does.
TEST(SensitivityMap, AggregateOfManyKeysEqualsALinearMerge) {
    std::vector<std::string> keys;
    std::vector<double> exposure;
    for (int round = 0; round < 3; ++round)
        for (int k = 0; k < 500; ++k) {
            // 7 and 500 share no factor, so k * 7 + round runs through all 500 labels once per
            // round, in scattered order. Round 1 walks them downwards instead. Label 7, for
            // example, comes up at k = 1 in round 0, at k = 492 in round 1 and at k = 215 in round
            // 2 (1507 % 500).
            const int label = round == 1 ? 499 - k : (k * 7 + round) % 500;
            // Labels divisible by 3 sit out the last round, so 167 keys occur twice and 333 occur
            // three times, 1333 rows in all.
            if (round == 2 && label % 3 == 0) continue;
            // The suffix depends on the label alone, so a label gives the same key in every round
            // and there are exactly 500 distinct keys.
            keys.push_back("EUR-ESTR-" + std::to_string(label) + (label % 2 ? "Y" : "M"));
            // Multiples of 0.1 are mostly inexact in binary, so adding the same exposures in
            // another order could change the last bits of a sum.
            exposure.push_back(0.1 * (k + 1) + round);
        }
    std::vector<std::string> want_keys;
    std::vector<double> want;
    // The reference merge searches the keys found so far for each row. It is quadratic, but simple
    // enough to serve as the expected answer.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto at = std::find(want_keys.begin(), want_keys.end(), keys[i]);
        if (at == want_keys.end()) {
            want_keys.push_back(keys[i]);
            want.push_back(0.0);
            // push_back may reallocate and leave the old iterator dangling, so it is taken again
            // from the grown vector before it is used as an index into want.
            at = want_keys.end() - 1;
        }
        want[at - want_keys.begin()] += exposure[i];
    }
    const SensitivityMap m = SensitivityMap().with_instrument_keys(keys).with_exposure(exposure).aggregate();
    ASSERT_EQ(want_keys.size(), 500u);
    EXPECT_EQ(m.instrument_keys, want_keys);
    EXPECT_EQ(m.exposure, want);  // bit for bit: the same additions in the same order
}

// Each builder replaces its whole list and leaves the other alone. Two keys with one exposure, and
// later one key with two exposures, are both stored without complaint.
TEST(SensitivityMap, BuildersReplaceWithoutCheckingLengths) {
    SensitivityMap m = SensitivityMap().with_instrument_keys({"A", "B"}).with_exposure({1.0});
    m = std::move(m).with_instrument_keys({"C"}).with_exposure({2.0, 3.0});
    EXPECT_EQ(m.instrument_keys, std::vector<std::string>{"C"});
    EXPECT_EQ(m.exposure, (std::vector<double>{2.0, 3.0}));
}

// Nine exact spellings map to named cases. Any other text, including one that differs only in
// letter case or by a leading space, becomes Other and keeps its text unchanged, so turning a kind
// into text and back loses nothing.
TEST(CashflowKind, TextFormsReadBackExactly) {
    struct Row {
        const char* text;
        CashflowKind::Case kind_case;
    };
    const Row rows[] = {
        {"FixedRateCoupon", CashflowKind::FixedRateCoupon},
        {"FloatingRateCoupon", CashflowKind::FloatingRateCoupon},
        {"OptionEmbeddedCoupon", CashflowKind::OptionEmbeddedCoupon},
        {"Redemption", CashflowKind::Redemption},
        {"Disbursement", CashflowKind::Disbursement},
        {"ConstantAmount", CashflowKind::ConstantAmount},
        {"OptionEmbeddedCashflow", CashflowKind::OptionEmbeddedCashflow},
        {"Interest", CashflowKind::Interest},
        {"Capital", CashflowKind::Capital},
        {"interest", CashflowKind::Other},
        {"INTEREST", CashflowKind::Other},
        {" Interest", CashflowKind::Other},
        {"", CashflowKind::Other},
        {"Other", CashflowKind::Other},  // not one of the nine names: an Other carrying the word
        {"Fee", CashflowKind::Other},
        {"Prämie", CashflowKind::Other},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        CashflowKind k = CashflowKind::from_text(r.text);
        EXPECT_EQ(k.kind_case(), r.kind_case);
        EXPECT_EQ(k.to_string(), r.text);
        EXPECT_EQ(CashflowKind::from_text(k.to_string()), k);
        // Only an Other has its text compared here. A named kind must instead equal the one built
        // directly from its case.
        if (r.kind_case == CashflowKind::Other) {
            EXPECT_EQ(k.text(), r.text);
            EXPECT_EQ(k, CashflowKind::other(r.text));
        } else {
            EXPECT_EQ(k, CashflowKind(r.kind_case));
        }
    }
}

TEST(CashflowKind, EqualityAndHashGoByCaseAndText) {
    EXPECT_EQ(CashflowKind::other("Fee"), CashflowKind::from_text("Fee"));
    // Equal kinds must hash equally, however they were built, or lookups in hashed containers
    // would miss them.
    EXPECT_EQ(std::hash<CashflowKind>{}(CashflowKind::other("Fee")), std::hash<CashflowKind>{}(CashflowKind::from_text("Fee")));
    EXPECT_NE(CashflowKind::other("Fee"), CashflowKind::other("fee"));
    // other() does not recognise the nine names: it yields an Other carrying the word "Interest",
    // while from_text turns the same word into the named case.
    EXPECT_NE(CashflowKind::other("Interest"), CashflowKind(CashflowKind::Interest));
    // An Other built from the bare case has empty text, which is also what from_text gives for an
    // empty string.
    EXPECT_EQ(CashflowKind(CashflowKind::Other), CashflowKind::from_text(""));
}

// The case decides first, which is why "Capital0" comes after every named kind, and the text
// breaks ties among Others. "Z" precedes "a" because its byte is smaller (0x5A against 0x61).
TEST(CashflowKind, OrderIsCaseThenTextBytes) {
    // Strictly ascending, in the order given.
    const std::vector<CashflowKind> ascending = {
        CashflowKind::FixedRateCoupon,
        CashflowKind::FloatingRateCoupon,
        CashflowKind::OptionEmbeddedCoupon,
        CashflowKind::Redemption,
        CashflowKind::Disbursement,
        CashflowKind::ConstantAmount,
        CashflowKind::OptionEmbeddedCashflow,
        CashflowKind::Interest,
        CashflowKind::Capital,
        CashflowKind::other(""),
        CashflowKind::other("Capital0"),
        CashflowKind::other("Fee"),
        CashflowKind::other("FeeRebate"),  // a proper prefix sorts first
        CashflowKind::other("Z"),
        CashflowKind::other("a"),
        CashflowKind::other("\xc3\xa9"),  // bytes compare unsigned: 0xC3 after 'a'
    };
    // All 256 ordered pairs are compared, the diagonal included, so this also checks that no kind
    // is less than itself and that less-than never holds both ways.
    for (std::size_t i = 0; i < ascending.size(); ++i)
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            SCOPED_TRACE(ascending[i].to_string() + " vs " + ascending[j].to_string());
            EXPECT_EQ(ascending[i] < ascending[j], i < j);
            EXPECT_EQ(ascending[i] == ascending[j], i == j);
        }
}

namespace {
// Builds details that differ only in the notional, which the table tests use as a label to
// recognise an entry.
CouponDetails details(double notional) {
    CouponDetails d;
    d.accrual_start = D("2025-01-15");
    d.accrual_end = D("2025-07-15");
    d.notional = notional;
    d.day_counter = DayCounter::Actual360;
    return d;
}
}  // namespace

// Details live in a store that can be adopted whole, and a row refers to an entry by its position.
// The test covers links in any order, links out of range, replacement, copying, and adoption into
// a table that already has details.
TEST(CashflowsTable, AdoptedDetailsGoOnlyToTheRowsLinkedToThem) {
    using marivel::core::evaluationresults::CouponDetailsStore;
    // More entries than one chunk holds, so positions cross chunk boundaries.
    const std::size_t n = 2 * CouponDetailsStore::kChunk + 7;
    // Entry i carries notional i, so the notional read through a row equals the position it was
    // linked to. Each call builds a new store, since one goes to t and another to u.
    auto store = [n] {
        CouponDetailsStore s;
        for (std::size_t i = 0; i < n; ++i) s.push_back(details(static_cast<double>(i)));
        return s;
    };
    auto add_row = [](CashflowsTable& t) {
        t.add_cashflow(D("2025-07-15"), CashflowKind::FloatingRateCoupon, 1.0, 0.02, 0.5, Currency::EUR, std::nullopt,
                       std::nullopt, 0);
    };

    CashflowsTable t;
    t.link_last_coupon_details(0);  // no row yet: nothing happens
    // Adoption returns the position of the first adopted entry in the table, 0 here as there were
    // none before. It adds no rows, so the table still counts as empty.
    ASSERT_EQ(t.adopt_coupon_details(store()), 0u);
    EXPECT_TRUE(t.empty());
    // These positions are the last entry of all, the first of the second chunk, one inside the
    // first chunk and the last of the first chunk. They are out of order, so a row number cannot
    // pass for a position.
    const std::size_t linked[] = {n - 1, CouponDetailsStore::kChunk, 3, CouponDetailsStore::kChunk - 1};
    // A link applies to the row added last, so each row must be linked before the next one is
    // added.
    for (std::size_t p : linked) {
        add_row(t);
        t.link_last_coupon_details(p);
    }
    add_row(t);  // a row without details
    add_row(t);
    t.link_last_coupon_details(n);  // beyond the store: the row keeps no details
    ASSERT_EQ(t.size(), 6u);
    // The pointer is asserted before it is dereferenced, so a lost link ends the test with the row
    // number instead of crashing it.
    for (std::size_t r = 0; r < 4; ++r) {
        ASSERT_NE(t.coupon_details(r), nullptr) << r;
        EXPECT_EQ(t.coupon_details(r)->notional, static_cast<double>(linked[r])) << r;
    }
    EXPECT_EQ(t.coupon_details(4), nullptr);
    EXPECT_EQ(t.coupon_details(5), nullptr);

    // Replacing a linked row's details changes that row alone; details set afterwards come after the store.
    t.set_last_coupon_details(details(-1.0));
    // Row 6 is first linked to entry 7 and then given details of its own, which must win over the
    // link.
    add_row(t);
    t.link_last_coupon_details(7);
    t.set_last_coupon_details(details(-7.0));
    // Row 5 had no details after its link beyond the store, so setting them gives it its first
    // ones.
    EXPECT_EQ(t.coupon_details(5)->notional, -1.0);
    EXPECT_EQ(t.coupon_details(6)->notional, -7.0);
    // Row 2 is still linked to entry 3, so the two changes above touched neither the adopted
    // entries nor other rows.
    EXPECT_EQ(t.coupon_details(2)->notional, 3.0);

    // A copy owns its details.
    CashflowsTable copy = t;
    // Row 6 of the original moves on to 9.0 while the copy must still read -7.0, the value at the
    // time of copying.
    t.set_last_coupon_details(details(9.0));
    EXPECT_EQ(copy.coupon_details(6)->notional, -7.0);

    // A table with details of its own appends the adopted ones after them.
    CashflowsTable u;
    add_row(u);
    u.set_last_coupon_details(details(-5.0));
    const std::size_t base = u.adopt_coupon_details(store());
    // The table's own entry holds position 0, so the adopted store starts at 1.
    ASSERT_EQ(base, 1u);
    add_row(u);
    // Links use positions in the whole table, so base must be added to a position in the adopted
    // store. Without it the row would read the entry before the intended one.
    u.link_last_coupon_details(base + CouponDetailsStore::kChunk + 1);
    EXPECT_EQ(u.coupon_details(0)->notional, -5.0);
    EXPECT_EQ(u.coupon_details(1)->notional, static_cast<double>(CouponDetailsStore::kChunk + 1));
}

TEST(CashflowsTable, RowsAndCouponDetails) {
    CashflowsTable t;
    // With no row to attach to, setting details does nothing and does not create a row.
    t.set_last_coupon_details(details(1.0));
    EXPECT_TRUE(t.empty());

    // The arguments are payment date, kind, amount, fixing, accrual period, currency, caplet
    // strike, floorlet strike and leg index. The two rows leave different optional values unset,
    // so a mix-up between the strike columns would show.
    t.add_cashflow(D("2025-07-15"), CashflowKind::FixedRateCoupon, 5.0, std::nullopt, 0.5, Currency::EUR, 0.04, std::nullopt, 2);
    t.add_cashflow(D("2025-07-15"), CashflowKind::Redemption, 100.0, 0.01, 0.0, Currency::USD, std::nullopt, -0.01, 3);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t.coupon_details(0), nullptr);
    EXPECT_EQ(t.coupon_details(1), nullptr);

    t.set_last_coupon_details(details(100.0));
    // A second call replaces the details of the last row, and the row before it stays without any.
    t.set_last_coupon_details(details(200.0));
    EXPECT_EQ(t.coupon_details(0), nullptr);
    ASSERT_NE(t.coupon_details(1), nullptr);
    EXPECT_EQ(t.coupon_details(1)->notional, 200.0);

    // Every column holds the row as given.
    EXPECT_EQ(t.payment_date()[1], D("2025-07-15"));
    EXPECT_EQ(t.kind()[1], CashflowKind(CashflowKind::Redemption));
    EXPECT_EQ(t.amount()[1], 100.0);
    EXPECT_EQ(t.fixing()[1], 0.01);
    EXPECT_EQ(t.accrual_period()[0], 0.5);
    EXPECT_EQ(t.currency()[1], Currency::USD);
    // Comparing an optional with a number is false when it is empty, so this checks that the
    // strike is present as well as its value.
    EXPECT_EQ(t.caplet_strike()[0], 0.04);
    EXPECT_FALSE(t.caplet_strike()[1].has_value());
    EXPECT_EQ(t.floorlet_strike()[1], -0.01);
    EXPECT_EQ(t.leg_index()[0], 2u);
    EXPECT_EQ(t.leg_index()[1], 3u);
}

// A new result holds just its identifier and date, with every measure unset. Repeated builder
// calls replace the earlier value and do not merge with it.
TEST(EvaluationResults, StartsEmptyAndBuildersKeepTheLastValue) {
    EvaluationResults r("SWAP-1", D("2025-03-03"));
    EXPECT_EQ(r.identifier, "SWAP-1");
    EXPECT_EQ(r.evaluation_date, D("2025-03-03"));
    EXPECT_FALSE(r.price || r.yield_to_maturity || r.modified_duration || r.z_spread || r.oas || r.fair_rate);
    EXPECT_FALSE(r.sensitivities || r.cashflows);

    CashflowsTable one, two;
    one.add_cashflow(D("2025-07-15"), CashflowKind::Interest, 1.0, std::nullopt, 0.0, Currency::EUR, std::nullopt, std::nullopt, 0);
    // The second table has two rows and the first has one, so appending instead of replacing would
    // give three rows below.
    two.add_cashflow(D("2025-07-15"), CashflowKind::Interest, 2.0, std::nullopt, 0.0, Currency::EUR, std::nullopt, std::nullopt, 0);
    two.add_cashflow(D("2026-07-15"), CashflowKind::Interest, 3.0, std::nullopt, 0.0, Currency::EUR, std::nullopt, std::nullopt, 0);
    r = std::move(r)
            .with_sensitivities(SensitivityMap().with_instrument_keys({"A"}).with_exposure({1.0}))
            .with_sensitivities(SensitivityMap().with_instrument_keys({"B", "C"}).with_exposure({2.0, 3.0}))
            .with_cashflows(one)
            .with_cashflows(two);
    ASSERT_TRUE(r.sensitivities && r.cashflows);
    EXPECT_EQ(r.sensitivities->instrument_keys, (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(r.cashflows->size(), 2u);
    EXPECT_EQ(r.cashflows->amount()[1], 3.0);
}

// check_finite reports the first offending number in a fixed order: value, yield to maturity,
// modified duration, Z-spread, OAS, fair rate, then the sensitivities by key. The error names the
// trade by its identifier.
TEST(EvaluationResults, CheckFiniteNamesTheTradeAndTheFirstMeasureThatIsNot) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    // Sets every measure to a finite number, so a failure can come only from what a row spoils.
    auto full = [] {
        EvaluationResults r("S1", D("2025-03-03"));
        r.price = 1.0, r.yield_to_maturity = 0.03, r.modified_duration = 4.0, r.z_spread = 0.001, r.oas = 0.002,
        r.fair_rate = 0.027;
        return std::move(r).with_sensitivities(SensitivityMap().with_instrument_keys({"A", "B"}).with_exposure({1.0, 2.0}));
    };
    struct Row {
        // The lambdas capture nothing, so they convert to this plain function pointer. The bad
        // number is passed as an argument, which lets one signature serve inf, -inf and NaN.
        void (*spoil)(EvaluationResults&, double);
        double x;
        const char* error;
    };
    const Row rows[] = {
        {[](EvaluationResults& r, double x) { r.price = x; }, inf, "trade S1: value is not finite (inf)"},
        {[](EvaluationResults& r, double x) { r.price = x; }, -inf, "trade S1: value is not finite (-inf)"},
        {[](EvaluationResults& r, double x) { r.price = x; }, nan, "trade S1: value is not finite (NaN)"},
        {[](EvaluationResults& r, double x) { r.yield_to_maturity = x; }, nan, "trade S1: yield to maturity is not finite (NaN)"},
        {[](EvaluationResults& r, double x) { r.modified_duration = x; }, inf, "trade S1: modified duration is not finite (inf)"},
        {[](EvaluationResults& r, double x) { r.z_spread = x; }, nan, "trade S1: Z-spread is not finite (NaN)"},
        {[](EvaluationResults& r, double x) { r.oas = x; }, -inf, "trade S1: OAS is not finite (-inf)"},
        {[](EvaluationResults& r, double x) { r.fair_rate = x; }, nan, "trade S1: fair rate is not finite (NaN)"},
        {[](EvaluationResults& r, double x) { r.sensitivities->exposure[1] = x; }, -inf,
         "trade S1: the sensitivity to B is not finite (-inf)"},
        // A value comes before the measures after it, and those before the sensitivities.
        {[](EvaluationResults& r, double x) { r.fair_rate = x, r.sensitivities->exposure[0] = x, r.price = x; }, nan,
         "trade S1: value is not finite (NaN)"},
    };
    for (const Row& row : rows) {
        // Each row starts from a fresh result, so a measure spoiled by one row cannot hide the one
        // spoiled by the next.
        EvaluationResults r = full();
        row.spoil(r, row.x);
        auto s = check_finite(r);
        ASSERT_FALSE(s.ok()) << row.error;
        EXPECT_EQ(s.error().to_string(), std::string("Invalid value error: ") + row.error);
    }
    // Finite answers pass, and so do measures not asked for and a cashflow table whose NaN marks an unknown amount.
    EXPECT_TRUE(check_finite(full()).ok());
    EvaluationResults bare("S1", D("2025-03-03"));
    CashflowsTable unknown;
    unknown.add_cashflow(D("2025-07-15"), CashflowKind::FloatingRateCoupon, nan, nan, 0.5, Currency::EUR, std::nullopt,
                         std::nullopt, 0);
    EXPECT_TRUE(check_finite(std::move(bare).with_cashflows(std::move(unknown))).ok());
}

TEST(CouponDetails, Builders) {
    // with_floating_rate sets the market index and the spread together, and the second call
    // replaces both. The forward index is separate: it can be set on its own and cleared again
    // with nullopt.
    CouponDetails d = details(100.0).with_floating_rate(MarketIndex::ESTR, 0.001);
    d = std::move(d).with_floating_rate(MarketIndex::EURIBOR3m, 0.002).with_forward_index(MarketIndex::EURIBOR6m);
    EXPECT_EQ(d.market_index, MarketIndex(MarketIndex::EURIBOR3m));
    EXPECT_EQ(d.spread, 0.002);
    EXPECT_EQ(d.forward_index, MarketIndex(MarketIndex::EURIBOR6m));
    d = std::move(d).with_forward_index(std::nullopt);
    EXPECT_FALSE(d.forward_index.has_value());
    using marivel::core::cashflowaggregation::PayoffOps;
    // The later payoff replaces the constant one; the two are not combined.
    d = std::move(d).with_payoff(PayoffOps::constant(1.0)).with_payoff(PayoffOps::index());
    EXPECT_EQ(d.payoff, PayoffOps::index());
}

TEST(CouponDetails, DictFormReadsEveryField) {
    // A null rate reads as unset, and the unknown keys "comment" and "extra" are skipped. An index
    // is either a plain name or an object with "Other" for a free one.
    auto r = ser::from_json<CouponDetails>(nlohmann::ordered_json::parse(R"({
        "accrual_start": "2025-01-15", "accrual_end": "2025-07-15",
        "market_index": "EURIBOR3m", "forward_index": {"Other": "EUR-PROJ"},
        "notional": -250.5, "rate": null, "spread": 0.0015, "day_counter": "Actual365",
        "rate_definition": {"day_counter": "Thirty360", "compounding": "Compounded", "frequency": "Semiannual"},
        "overnight_conventions": {"averaging": "Simple", "lookback_days": 2, "compound_spread_daily": true},
        "payoff": {"Max": [{"Min": ["Index", {"Const": 0.05}]}, {"Const": 0.01}]},
        "comment": "ignored", "extra": [1, 2]})"));
    ASSERT_TRUE(r) << r.error().message();
    const CouponDetails& d = *r;
    EXPECT_EQ(d.accrual_start, D("2025-01-15"));
    EXPECT_EQ(d.accrual_end, D("2025-07-15"));
    EXPECT_EQ(d.market_index, MarketIndex(MarketIndex::EURIBOR3m));
    EXPECT_EQ(d.forward_index, MarketIndex::other("EUR-PROJ"));
    EXPECT_EQ(d.notional, -250.5);
    EXPECT_FALSE(d.rate.has_value());
    EXPECT_EQ(d.spread, 0.0015);
    EXPECT_EQ(d.day_counter, DayCounter::Actual365);
    ASSERT_TRUE(d.rate_definition.has_value());
    EXPECT_EQ(d.rate_definition->day_counter, DayCounter::Thirty360);
    EXPECT_EQ(d.rate_definition->frequency, marivel::time::enums::Frequency::Semiannual);
    ASSERT_TRUE(d.overnight_conventions.has_value());
    EXPECT_EQ(d.overnight_conventions->lookback_days, 2);
    EXPECT_TRUE(d.overnight_conventions->compound_spread_daily);
    // The input leaves this key out, and a missing flag reads as false.
    EXPECT_FALSE(d.overnight_conventions->observation_shift);
    using marivel::core::cashflowaggregation::PayoffOps;
    // The nested objects read as operations with their operands in order. This payoff keeps the
    // index between 0.01 and 0.05: 0.07 gives 0.05, 0.03 stays 0.03 and 0 gives 0.01.
    EXPECT_EQ(d.payoff, PayoffOps::max(PayoffOps::min(PayoffOps::index(), PayoffOps::constant(0.05)),
                                       PayoffOps::constant(0.01)));
}

// Missing fields are reported one at a time, and the start date comes first wherever the other
// keys stand. Such errors have the path ".", while a bad value is reported under the name of its
// field.
TEST(CouponDetails, DictFormFailures) {
    struct Row {
        const char* json;
        const char* message;
        const char* path;
    };
    const Row rows[] = {
        {R"({"accrual_start": "2025-01-15", "accrual_end": "2025-07-15", "day_counter": "Actual360"})",
         "missing field `notional`", "."},
        {R"({"accrual_end": "2025-07-15", "notional": 1})", "missing field `accrual_start`", "."},
        {R"({"notional": 1, "day_counter": "Actual360", "accrual_end": "2025-07-15"})", "missing field `accrual_start`", "."},
        {R"({"accrual_start": "2025-01-15", "notional": 1})", "missing field `accrual_end`", "."},
        {R"({"accrual_start": "2025-01-15", "accrual_end": "2025-07-15", "notional": 1})",
         "missing field `day_counter`", "."},
        {R"({})", "missing field `accrual_start`", "."},
        // Keys are read in the order given: a bad value fails before any missing key is reported.
        {R"({"notional": "ten"})", "invalid type: string \"ten\", expected f64", "notional"},
        {R"({"accrual_start": "2025-01-15", "accrual_end": "2025-07-15", "notional": 1, "day_counter": "Act360"})",
         "unknown variant `Act360`, expected one of `Actual360`, `Actual365`, `Thirty360`, `Thirty360US`, "
         "`ActualActual`, `Business252`",
         "day_counter"},
        {R"({"accrual_start": "2025-01-15", "accrual_end": "2025-07-15", "notional": 1, "day_counter": "Actual360",
             "payoff": {"Cap": ["Index", "Index"]}})",
         "unknown variant `Cap`, expected one of `Max`, `Min`, `Times`, `Plus`, `Minus`, `Const`, `Index`", "payoff"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.json);
        // ordered_json keeps the keys as written, whereas the default json type would sort them by
        // name and lose the order in which they are to be read.
        auto got = ser::from_json<CouponDetails>(nlohmann::ordered_json::parse(r.json));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), r.message);
        EXPECT_EQ(got.error().path_text(), r.path);
    }
}

}  // namespace evaluationresults_test
