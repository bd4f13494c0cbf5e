// Makers of the products built without legs: FX, equity, credit, rate futures and caps/floors.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "date_literals.hpp"
#include "instruments/credit/creditdefaultswap.hpp"
#include "instruments/equity/equityeuropeanoption.hpp"
#include "instruments/equity/equityforward.hpp"
#include "instruments/fx/fxeuropeanoption.hpp"
#include "instruments/fx/fxforward.hpp"
#include "instruments/rates/makecapfloor.hpp"
#include "indices/rateindex.hpp"
#include "instruments/rates/makeratefutures.hpp"
#include "time/calendar.hpp"
#include "instruments/support.hpp"

namespace {

using namespace marivel;
using marivel::testing::D;
using core::instrument::AssetClass;
using currencies::currency::Currency;
using indices::fxpair::FxPair;
using indices::marketindex::MarketIndex;
using instruments::optiontype::OptionType;
using time::date::Date;
using time::daycounter::DayCounter;
using time::enums::BusinessDayConvention;
using time::enums::Frequency;
using time::enums::TimeUnit;
using time::period::Period;
using volatility::volatilityindexing::Strike;

constexpr const char* kNull = "dates must not be empty";

using instruments_support::error_text;

// Runs a table of (description, maker, expected text) rows.
template <class M>
struct Row {
    // Printed only when the row's comparison fails, so it has to say which rule the row breaks.
    const char* what;
    // Held unbuilt: the row describes a set of terms, and build() runs later, inside
    // expect_errors.
    M maker;
    // Compared for exact equality with the whole message, so rewording a message in a maker breaks
    // its rows here. A row that should succeed expects "<built>", the text error_text gives for a
    // result without an error.
    std::string error;
};

// Builds each row's maker and compares the text of the outcome. Callers name M themselves, as in
// expect_errors<MakeFxForward>({...}), because C++ cannot deduce a template argument from a braced
// list.
template <class M>
void expect_errors(const std::vector<Row<M>>& rows) {
    // EXPECT rather than ASSERT lets the remaining rows run after one fails, so a change in check
    // order shows every row it touches in a single run.
    for (const auto& row : rows) EXPECT_EQ(error_text(row.maker.build()), row.error) << row.what;
}

using instruments_support::unresolved;
using instruments_support::missing;
using instruments_support::invalid;

// ---- FX forward -------------------------------------------------------------------------------------------

using instruments::fx::fxforward::Deliverable;
using instruments::fx::fxforward::MakeFxForward;
using instruments::fx::fxforward::NonDeliverable;

// A forward with its required terms set, returned unbuilt so that a test can override or add one
// term and know that nothing else is missing. Forward points, deliverability and day counter stay
// unset, which lets the tests below observe their defaults.
MakeFxForward full_forward() {
    return MakeFxForward()
        .with_identifier("FWD1")
        .with_delivery_date(D("2025-07-15"))
        .with_base_currency(Currency::EUR)
        .with_quote_currency(Currency::USD)
        .with_forward_price(1.1);
}

// Pins which error wins when several apply: tenor, then null date, then identifier, delivery date,
// base currency, quote currency, price or points, and last the fixing date against the delivery
// date. Most rows leave later terms missing too, so moving a check earlier in build() changes the
// text they get.
TEST(FxForward, ChecksInOrder) {
    // One message names both tenor fields, so the delivery tenor row and the fixing tenor row
    // share it.
    const std::string tenor_text =
        "Unresolved product: MakeFxForward requires an evaluation date to resolve delivery_tenor or fixing_tenor. "
        "Supply the corresponding absolute dates or call maker.build_using(&context)";
    // Three months is arbitrary. build() has no evaluation date to count from, so the mere
    // presence of a tenor decides the outcome.
    const Period m3(3, TimeUnit::Months);
    // The last two rows fix the boundary of the fixing check. With delivery on 2025-07-15, a
    // fixing on the 16th is refused and one on the 15th builds, so the rule is "not after" and
    // equality must stay allowed. The null fixing date is caught earlier, by the same check and
    // text as a null delivery date.
    expect_errors<MakeFxForward>({
        {"delivery tenor before a null date", MakeFxForward().with_delivery_tenor(m3).with_delivery_date(Date()),
         tenor_text},
        {"fixing tenor alone", MakeFxForward().with_fixing_tenor(m3), tenor_text},
        {"null delivery date before missing identifier", MakeFxForward().with_delivery_date(Date()),
         invalid("MakeFxForward dates must not be empty")},
        {"null fixing date of a non-deliverable forward",
         full_forward().with_non_deliverable(NonDeliverable{Currency::USD, Date()}),
         invalid("MakeFxForward dates must not be empty")},
        {"nothing set", MakeFxForward(), missing("Identifier")},
        {"identifier only", MakeFxForward().with_identifier("F"), missing("Delivery date")},
        {"no base currency", MakeFxForward().with_identifier("F").with_delivery_date(D("2025-07-15")),
         missing("Base currency")},
        {"no quote currency",
         MakeFxForward().with_identifier("F").with_delivery_date(D("2025-07-15")).with_base_currency(Currency::EUR),
         missing("Quote currency")},
        {"no price, no points", MakeFxForward()
                                     .with_identifier("F")
                                     .with_delivery_date(D("2025-07-15"))
                                     .with_base_currency(Currency::EUR)
                                     .with_quote_currency(Currency::USD)
                                     .with_non_deliverable(Deliverable{}),
         missing("Either forward price or forward points")},
        {"fixing one day after delivery",
         full_forward().with_non_deliverable(NonDeliverable{Currency::USD, D("2025-07-16")}),
         invalid("NDF fixing date cannot be after delivery date")},
        {"fixing on the delivery date", full_forward().with_non_deliverable(NonDeliverable{Currency::USD, D("2025-07-15")}),
         "<built>"},
    });
}

// Covers what a successful build stores: terms as given, defaults for those left out, and the
// three ways of stating deliverability, namely unset, Deliverable and NonDeliverable.
TEST(FxForward, KeepsTermsAndDefaults) {
    // A price or points would be enough to pass the check. Giving both is allowed, and each is
    // stored in its own field: 1.1 stays 1.1 and is not shifted by the 12.5 points.
    const auto plain = full_forward().with_forward_points(12.5).build();
    // ASSERT ends the test here on failure, so the lines below do not read the value of a result
    // that holds an error.
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain.value().forward_price, 1.1);
    EXPECT_EQ(plain.value().forward_points, 12.5);
    // with_non_deliverable was not called on this maker, so deliverable is the default.
    EXPECT_TRUE(plain.value().is_deliverable());
    EXPECT_EQ(plain.value().day_counter, DayCounter::Actual360);
    EXPECT_EQ(plain.value().identifier(), "FWD1");

    // Stating Deliverable explicitly gives the same answer as leaving the term out.
    const auto explicit_deliverable = full_forward().with_non_deliverable(Deliverable{}).build();
    ASSERT_TRUE(explicit_deliverable);
    EXPECT_TRUE(explicit_deliverable.value().is_deliverable());

    // The settlement currency BRL is neither leg of the EUR/USD pair and the build still succeeds,
    // so the maker does not tie it to the pair. The fixing on 11 July lies before the 15 July
    // delivery, as the order check demands.
    const auto ndf = full_forward()
                         .with_non_deliverable(NonDeliverable{Currency::BRL, D("2025-07-11")})
                         .with_day_counter(DayCounter::Actual365)
                         .build();
    ASSERT_TRUE(ndf);
    // non_deliverable is an optional, so its presence is asserted before the arrows below
    // dereference it.
    ASSERT_TRUE(ndf.value().non_deliverable.has_value());
    EXPECT_EQ(ndf.value().non_deliverable->settlement_currency, Currency::BRL);
    EXPECT_EQ(ndf.value().non_deliverable->fixing_date, D("2025-07-11"));
    EXPECT_EQ(ndf.value().day_counter, DayCounter::Actual365);
}

// Setters called on a named maker return a changed copy. The tables in this file depend on that,
// since many rows start from one shared maker and would otherwise inherit the terms of the rows
// before them.
TEST(FxForward, SettersOnANamedMakerLeaveItUnchanged) {
    // Being const, base can take only setters that leave it alone; a setter that changed the maker
    // in place would not compile here.
    const MakeFxForward base = full_forward();
    const MakeFxForward other = base.with_identifier("FWD2").with_forward_price(1.2);
    // base is built twice, which also shows that build() does not use up the maker.
    EXPECT_EQ(base.build().value().identifier(), "FWD1");
    EXPECT_EQ(base.build().value().forward_price, 1.1);
    EXPECT_EQ(other.build().value().identifier(), "FWD2");
    EXPECT_EQ(other.build().value().forward_price, 1.2);
}

// ---- FX option --------------------------------------------------------------------------------------------

using instruments::fx::fxeuropeanoption::MakeFxEuropeanOption;

// Adds one term at a time in the order build() checks them, so each intermediate maker fails on
// exactly the next term. Inserting a new required term means adding a step at the matching place
// in this chain.
TEST(FxEuropeanOption, ChecksInOrderAndBuilds) {
    const FxPair eurusd = FxPair::new_(Currency::EUR, Currency::USD).value();
    // The empty starting point. It is a named maker, so the rows that call setters on m below each
    // begin from nothing set.
    auto m = MakeFxEuropeanOption();
    const auto with_id = m.with_identifier("OPT");
    const auto with_expiry = with_id.with_expiry_date(D("2025-12-15"));
    const auto with_strike = with_expiry.with_strike(Strike::absolute(1.12));
    const auto with_type = with_strike.with_option_type(OptionType::Put);
    const auto with_base = with_type.with_base_currency(Currency::EUR);
    const auto with_quote = with_base.with_quote_currency(Currency::USD);
    // The first row carries a tenor and a null date together, and the tenor wins. In the last row
    // EUR and USD are both present, yet the build asks for the FX pair: it is a term of its own
    // and is not derived from the two currencies.
    expect_errors<MakeFxEuropeanOption>({
        {"tenor", m.with_expiry_tenor(Period(1, TimeUnit::Years)).with_expiry_date(Date()),
         unresolved("MakeFxEuropeanOption")},
        {"null expiry", m.with_expiry_date(Date()), invalid("MakeFxEuropeanOption dates must not be empty")},
        {"nothing", m, missing("Identifier")},
        {"expiry", with_id, missing("Expiry date")},
        {"strike", with_expiry, missing("Strike")},
        {"type", with_strike, missing("Option type")},
        {"base", with_type, missing("Base currency")},
        {"quote", with_base, missing("Quote currency")},
        {"pair missing though both currencies are set", with_quote, missing("FX pair")},
    });
    // The pair is the last required term. Adding it to the maker that just failed is enough to
    // build.
    const auto built = with_quote.with_fx_pair(eurusd).build();
    ASSERT_TRUE(built);
    const auto& o = built.value();
    // No market index was set on the maker; the build derives it from the FX pair, and pair()
    // below reads the pair back.
    EXPECT_EQ(o.market_index, MarketIndex::fx_pair(eurusd));
    EXPECT_EQ(o.pair().value(), eurusd);
    EXPECT_EQ(o.day_counter, DayCounter::Actual360);
    EXPECT_EQ(o.option_type, OptionType::Put);
    EXPECT_EQ(o.strike, Strike::absolute(1.12));

    // Works on a copy because market_index is a plain field that can be reassigned after the
    // build. pair() therefore has to check the kind of index on each call and return an error when
    // the index is not an FX pair, here SOFR.
    auto odd = o;
    odd.market_index = MarketIndex::SOFR;
    EXPECT_EQ(error_text(odd.pair()), invalid("Invalid Market Index for FXEuropeanOption"));
}

// ---- equity -----------------------------------------------------------------------------------------------

using instruments::equity::equityeuropeanoption::MakeEquityEuropeanOption;
using instruments::equity::equityforward::MakeEquityForward;

// Check order for the equity forward: tenor, null date, identifier, index, delivery date, strike,
// currency. The tenor and null date rows set nothing else, which proves that both checks come
// before the one for the identifier.
TEST(EquityForward, ChecksInOrderAndBuilds) {
    const auto spx = MarketIndex::equity("SPX");
    auto m = MakeEquityForward();
    // The identifier row does set an index, so its failure can only come from the missing
    // identifier or a later term. From there each row adds the term that the previous row was
    // refused for.
    expect_errors<MakeEquityForward>({
        {"tenor", m.with_delivery_tenor(Period(6, TimeUnit::Months)), unresolved("MakeEquityForward")},
        {"null date", m.with_delivery_date(Date()), invalid("MakeEquityForward dates must not be empty")},
        {"identifier", m.with_market_index(spx), missing("Identifier")},
        {"index", m.with_identifier("EF"), missing("Market index")},
        {"delivery", m.with_identifier("EF").with_market_index(spx), missing("Delivery date")},
        {"strike", m.with_identifier("EF").with_market_index(spx).with_delivery_date(D("2026-01-15")),
         missing("Strike")},
        {"currency",
         m.with_identifier("EF").with_market_index(spx).with_delivery_date(D("2026-01-15")).with_strike(5000.0),
         missing("Currency")},
    });
    // The day counter is left out on purpose, so the Actual360 checked below is the maker's
    // default.
    const auto f = m.with_identifier("EF")
                       .with_market_index(spx)
                       .with_delivery_date(D("2026-01-15"))
                       .with_strike(5000.0)
                       .with_currency(Currency::USD)
                       .build();
    ASSERT_TRUE(f);
    EXPECT_EQ(f.value().day_counter, DayCounter::Actual360);
    EXPECT_EQ(f.value().market_index, spx);
    EXPECT_EQ(f.value().strike, 5000.0);
    // Its index is also its discount index.
    EXPECT_EQ(f.value().discount_index(), spx);
    EXPECT_EQ(f.value().asset_class(), AssetClass::Equity);
    EXPECT_EQ(f.value().currency(), Currency::USD);
}

// Beyond the check order, this test shows that a strike is stored in the form it was given.
TEST(EquityEuropeanOption, ChecksInOrderAndKeepsStrikeKinds) {
    const auto spx = MarketIndex::equity("SPX");
    auto m = MakeEquityEuropeanOption();
    // Complete and named, so the strike loop below can replace the strike three times without one
    // round affecting the next.
    auto full = m.with_identifier("EO")
                    .with_market_index(spx)
                    .with_expiry_date(D("2026-01-15"))
                    .with_strike(Strike::atm())
                    .with_option_type(OptionType::Call)
                    .with_currency(Currency::USD);
    // The tenor row starts from the complete maker, so an expiry tenor is refused even when an
    // absolute expiry date is also present. The other rows grow from the empty one.
    expect_errors<MakeEquityEuropeanOption>({
        {"tenor", full.with_expiry_tenor(Period(1, TimeUnit::Years)), unresolved("MakeEquityEuropeanOption")},
        {"null date", m.with_expiry_date(Date()), invalid("MakeEquityEuropeanOption dates must not be empty")},
        {"identifier", m, missing("Identifier")},
        {"index", m.with_identifier("EO"), missing("Market index")},
        {"expiry", m.with_identifier("EO").with_market_index(spx), missing("Expiry date")},
        {"strike", m.with_identifier("EO").with_market_index(spx).with_expiry_date(D("2026-01-15")),
         missing("Strike")},
        {"type",
         m.with_identifier("EO").with_market_index(spx).with_expiry_date(D("2026-01-15")).with_strike(Strike::atm()),
         missing("Option type")},
    });
    // Covers the three kinds of strike. A relative strike of -0.05 comes back as relative -0.05:
    // the build has no spot level at hand and does not turn it into an absolute one.
    for (const Strike& k : {Strike::atm(), Strike::relative(-0.05), Strike::absolute(4800.0)}) {
        const auto o = full.with_strike(k).build();
        ASSERT_TRUE(o);
        EXPECT_EQ(o.value().strike, k);
        EXPECT_EQ(o.value().day_counter, DayCounter::Actual360);
        // Unlike the equity forward, which reports its own index here, the option reports no
        // discount index. Callers must handle the empty case.
        EXPECT_FALSE(o.value().discount_index().has_value());
        EXPECT_EQ(o.value().asset_class(), AssetClass::Equity);
    }
}

// ---- credit default swap ----------------------------------------------------------------------------------

using instruments::credit::creditdefaultswap::CreditDefaultSwap;

// The swap has no maker: new_ takes all the terms at once and validates them in the order index
// kind, dates, recovery.
TEST(CreditDefaultSwap, ValidatesInOrder) {
    const auto acme = MarketIndex::credit("ACME");
    // NaN compares false with everything, so a test written as "below 0 or at least 1" would let
    // it pass. Its row requires the range check to reject it all the same.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Holds just the arguments that vary between cases; the loop passes the same value for each of
    // the others.
    struct Case {
        const char* what;
        MarketIndex credit;
        Date start, maturity;
        double recovery;
        std::string error;
    };
    // The first case breaks two rules at once and must report the index. The others pin the edges:
    // maturity must be strictly later than start, recovery 0 is accepted and recovery 1 is not,
    // matching the half-open range [0, 1). The messages print the number in short form, 1 and not
    // 1.0.
    const Case cases[] = {
        {"equity index and maturity before start: the index is checked first", MarketIndex::equity("SPX"),
         D("2025-01-15"), D("2024-01-15"), 0.4, invalid("CDS credit index must be MarketIndex::Credit, got EQ:SPX")},
        {"maturity equal to start", acme, D("2025-01-15"), D("2025-01-15"), 0.4,
         invalid("CDS maturity date must be after start date")},
        {"recovery one", acme, D("2025-01-15"), D("2030-01-15"), 1.0,
         invalid("CDS recovery must be in [0, 1), got 1")},
        {"negative recovery", acme, D("2025-01-15"), D("2030-01-15"), -0.4,
         invalid("CDS recovery must be in [0, 1), got -0.4")},
        {"recovery not a number", acme, D("2025-01-15"), D("2030-01-15"), nan,
         invalid("CDS recovery must be in [0, 1), got NaN")},
        {"recovery zero", acme, D("2025-01-15"), D("2030-01-15"), 0.0, "<built>"},
    };
    // Results are compared as text, so the accepted case goes through the same line as the refused
    // ones.
    for (const auto& c : cases) {
        const auto r = CreditDefaultSwap::new_("CDS1", c.credit, MarketIndex::SOFR, Currency::USD, c.start, c.maturity,
                                               Frequency::Quarterly, DayCounter::Actual360, 0.01, c.recovery);
        EXPECT_EQ(error_text(r), c.error) << c.what;
    }
    // A valid swap, to check that the accessors return the arguments in their right places. The
    // two indices are adjacent parameters of one type, so swapping them would still compile.
    const auto cds = CreditDefaultSwap::new_("CDS1", acme, MarketIndex::SOFR, Currency::USD, D("2025-03-20"),
                                             D("2030-06-20"), Frequency::Quarterly, DayCounter::Actual360, 0.01, 0.4);
    ASSERT_TRUE(cds);
    EXPECT_EQ(cds.value().identifier(), "CDS1");
    EXPECT_EQ(cds.value().recovery(), 0.4);
    // The discount index is the separate SOFR argument and not the credit index.
    EXPECT_EQ(cds.value().discount_index(), MarketIndex(MarketIndex::SOFR));
    EXPECT_EQ(cds.value().asset_class(), AssetClass::Credit);
    EXPECT_EQ(cds.value().currency(), Currency::USD);
    EXPECT_EQ(cds.value().maturity_date(), D("2030-06-20"));
}

// ---- rate futures -----------------------------------------------------------------------------------------

using instruments::rates::makeratefutures::MakeRateFutures;
using marivel::rates::interestrate::RateDefinition;

// Covers the check order, the two defaults (contract size and rate definition) and the case in
// which the index lookup is skipped.
TEST(RateFutures, ChecksInOrderDefaultsAndLookups) {
    auto m = MakeRateFutures();
    // Contract size and rate definition are missing here and the maker still builds, which makes
    // them the optional terms.
    auto full = m.with_identifier("SR3H5")
                    .with_market_index(MarketIndex::SOFR)
                    .with_start_date(D("2025-03-19"))
                    .with_end_date(D("2025-06-18"))
                    .with_futures_price(95.5);
    // The last row has all required terms but no rate definition, so build() turns to the index
    // for one. An equity index has none to give, and the lookup's own error comes through.
    expect_errors<MakeRateFutures>({
        {"end tenor", full.with_end_tenor(Period(3, TimeUnit::Months)), unresolved("MakeRateFutures")},
        {"null end date", m.with_end_date(Date()), invalid("MakeRateFutures dates must not be empty")},
        {"identifier", m, missing("Identifier")},
        {"index", m.with_identifier("X"), missing("Market index")},
        {"start", m.with_identifier("X").with_market_index(MarketIndex::SOFR), missing("Start date")},
        {"end", m.with_identifier("X").with_market_index(MarketIndex::SOFR).with_start_date(D("2025-03-19")),
         missing("End date")},
        {"price",
         m.with_identifier("X")
             .with_market_index(MarketIndex::SOFR)
             .with_start_date(D("2025-03-19"))
             .with_end_date(D("2025-06-18")),
         missing("Futures price")},
        {"equity index needs the lookup", full.with_market_index(MarketIndex::equity("SPX")),
         invalid("Index is not rate index")},
    });
    const auto sofr = full.build();
    ASSERT_TRUE(sofr);
    EXPECT_EQ(sofr.value().contract_size, 2500.0);
    const auto details = MarketIndex(MarketIndex::SOFR).rate_index_details().value();
    // With no rate definition given, the contract takes the one of its index, so the expected
    // value is read from the index and not written out here.
    EXPECT_EQ(sofr.value().rate_definition, details->rate_definition());

    // Differs from a default on purpose, so that the check below can tell a stored definition from
    // one that was looked up.
    const RateDefinition own{DayCounter::Actual365, marivel::rates::compounding::Compounding::Simple,
                             Frequency::Quarterly};
    // The same equity index that failed in the table builds once a rate definition is supplied:
    // the lookup runs only when it is needed. Making it unconditional would break this case.
    const auto no_lookup =
        full.with_market_index(MarketIndex::equity("SPX")).with_rate_definition(own).with_contract_size(1e6).build();
    ASSERT_TRUE(no_lookup);
    EXPECT_EQ(no_lookup.value().rate_definition, own);
    EXPECT_EQ(no_lookup.value().contract_size, 1e6);
}

// ---- caps and floors --------------------------------------------------------------------------------------

using instruments::rates::capfloor::CapFloorType;
using instruments::rates::capletfloorlet::CapletFloorletType;
using instruments::rates::makecapfloor::MakeCapFloor;

// A complete cap over one year. Payment frequency, calendar, business day convention and rate
// definition stay unset, so tests that do not override them see the defaults.
MakeCapFloor full_cap() {
    return MakeCapFloor()
        .with_notional(1e6)
        .with_start_date(D("2025-01-15"))
        .with_maturity_date(D("2026-01-15"))
        .with_strike(0.04)
        .with_currency(Currency::EUR)
        .with_market_index(MarketIndex::EURIBOR3m)
        .with_identifier("CAP1")
        .with_cap_floor_type(CapFloorType::Cap);
}

// The order differs from the makers above: notional comes first, and the identifier is asked for
// only after the index, just before the type.
TEST(CapFloor, ChecksInOrder) {
    auto m = MakeCapFloor();
    // The last two rows pass all the presence checks and fail while the schedule is made. A
    // frequency without a tenor cannot be stepped, and a maturity equal to the start leaves a
    // single date, from which no accrual period can be formed.
    expect_errors<MakeCapFloor>({
        {"maturity tenor", full_cap().with_maturity_tenor(Period(2, TimeUnit::Years)), unresolved("MakeCapFloor")},
        {"null start", m.with_start_date(Date()), invalid("MakeCapFloor dates must not be empty")},
        {"notional and strike missing", m, missing("Notional")},
        {"start", m.with_notional(1.0), missing("Start date")},
        {"maturity", m.with_notional(1.0).with_start_date(D("2025-01-15")), missing("Maturity date")},
        {"strike", m.with_notional(1.0).with_start_date(D("2025-01-15")).with_maturity_date(D("2026-01-15")),
         missing("Strike")},
        {"currency",
         m.with_notional(1.0).with_start_date(D("2025-01-15")).with_maturity_date(D("2026-01-15")).with_strike(0.04),
         missing("Currency")},
        {"index",
         m.with_notional(1.0)
             .with_start_date(D("2025-01-15"))
             .with_maturity_date(D("2026-01-15"))
             .with_strike(0.04)
             .with_currency(Currency::EUR),
         missing("Market index")},
        {"identifier",
         m.with_notional(1.0)
             .with_start_date(D("2025-01-15"))
             .with_maturity_date(D("2026-01-15"))
             .with_strike(0.04)
             .with_currency(Currency::EUR)
             .with_market_index(MarketIndex::EURIBOR3m),
         missing("Identifier")},
        {"type",
         m.with_notional(1.0)
             .with_start_date(D("2025-01-15"))
             .with_maturity_date(D("2026-01-15"))
             .with_strike(0.04)
             .with_currency(Currency::EUR)
             .with_market_index(MarketIndex::EURIBOR3m)
             .with_identifier("C"),
         missing("CapFloorType")},
        {"frequency without schedule tenor", full_cap().with_frequency(Frequency::OtherFrequency),
         invalid("Payment frequency OtherFrequency has no schedule tenor")},
        {"one-date schedule", full_cap().with_maturity_date(D("2025-01-15")),
         invalid("CapFloor schedule must have at least two dates")},
    });
}

// Follows one cap through to its caplets. The quarterly dates from 2025-01-15 to 2026-01-15 all
// fall on business days, so nothing rolls and the expected dates are the plain ones.
TEST(CapFloor, QuarterlyCapletsWithIdentifiersAndDates) {
    const auto cap = full_cap().build();
    ASSERT_TRUE(cap);
    const auto& c = cap.value();
    // Asserted, because the loop below indexes four caplets. One year at the default quarterly
    // frequency gives 4.
    ASSERT_EQ(c.caplets.size(), 4u);
    // Each identifier is the cap's, a colon, then the accrual start and end. Consecutive entries
    // share a date because one caplet starts where the previous one ends.
    const char* ids[] = {"CAP1:2025-01-15-2025-04-15", "CAP1:2025-04-15-2025-07-15", "CAP1:2025-07-15-2025-10-15",
                         "CAP1:2025-10-15-2026-01-15"};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& k = c.caplets[i];
        EXPECT_EQ(k.identifier(), ids[i]);
        // The rate fixes at the start of the period and is paid at its end.
        EXPECT_EQ(k.fixing_date, k.start_accrual_date);
        EXPECT_EQ(k.payment_date, k.end_accrual_date);
        EXPECT_EQ(k.payoff_type, CapletFloorletType::Caplet);
        // The maker was given the plain number 0.04, which is stored as an absolute strike on each
        // caplet and on the cap.
        EXPECT_EQ(k.strike, Strike::absolute(0.04));
        // No rate definition was set, so the day counter stays empty and is not filled from the
        // index. The floor test below shows the other case.
        EXPECT_FALSE(k.day_counter.has_value());
        EXPECT_EQ(k.currency(), Currency::EUR);
        EXPECT_EQ(k.asset_class(), AssetClass::InterestRate);
        // A caplet on its own reports no discount index, while the cap further down reports its
        // market index as one.
        EXPECT_FALSE(k.discount_index().has_value());
        EXPECT_EQ(k.market_index, MarketIndex(MarketIndex::EURIBOR3m));
    }
    EXPECT_EQ(c.strike, Strike::absolute(0.04));
    EXPECT_EQ(c.start_date, D("2025-01-15"));
    EXPECT_EQ(c.end_date, D("2026-01-15"));
    EXPECT_EQ(c.discount_index(), MarketIndex(MarketIndex::EURIBOR3m));
    EXPECT_EQ(c.asset_class(), AssetClass::InterestRate);
    EXPECT_EQ(c.currency(), Currency::EUR);
}

// Covers the optional terms: type, frequency, rate definition, calendar and convention, and how
// the last two move accrual and fixing dates.
TEST(CapFloor, FloorsDayCountersAndAdjustment) {
    // Only its day counter is seen in the caplets. Its Monthly frequency does not drive the
    // schedule, as the count below shows.
    const RateDefinition def{DayCounter::Actual365, marivel::rates::compounding::Compounding::Continuous,
                             Frequency::Monthly};
    const auto floor = full_cap()
                           .with_cap_floor_type(CapFloorType::Floor)
                           .with_frequency(Frequency::Semiannual)
                           .with_rate_definition(def)
                           .build();
    ASSERT_TRUE(floor);
    // One year at the semiannual payment frequency gives 2; the rate definition's Monthly would
    // have given 12.
    ASSERT_EQ(floor.value().caplets.size(), 2u);
    for (const auto& k : floor.value().caplets) {
        EXPECT_EQ(k.payoff_type, CapletFloorletType::Floorlet);
        EXPECT_EQ(k.day_counter, DayCounter::Actual365);
    }

    // 2025-03-15 and 2025-06-15 fall on weekends: on a business calendar the dates move, the termination
    // date too (modified following unless told otherwise); the null calendar, given, moves none.
    const auto target = time::calendar::Calendar::try_from("TARGET").value();
    // Six months at the default quarterly frequency: 15 December 2024 (a Sunday), 15 March and 15
    // June 2025. It makes two caplets, and the second starts on the March date.
    const auto weekend = full_cap().with_start_date(D("2024-12-15")).with_maturity_date(D("2025-06-15"));
    const auto adjusted = weekend.with_calendar(target).build();
    ASSERT_TRUE(adjusted);
    // Sunday the 15th moves to Monday the 16th. None of the three rolls leaves its month, so
    // modified following goes forward each time.
    EXPECT_EQ(adjusted.value().start_date, D("2024-12-16"));
    EXPECT_EQ(adjusted.value().caplets[1].start_accrual_date, D("2025-03-17"));
    EXPECT_EQ(adjusted.value().end_date, D("2025-06-16"));
    // An explicitly given null calendar is not the same as no calendar: it switches rolling off,
    // whereas leaving the term out falls back to the index's calendar, as on_index shows.
    const auto unadjusted = weekend.with_calendar(time::calendar::Calendar()).build();
    ASSERT_TRUE(unadjusted);
    EXPECT_EQ(unadjusted.value().end_date, D("2025-06-15"));
    // A caplet accruing from a day its index does not fix on fixes on the index's business day before it; one
    // accruing from a business day fixes on its accrual start.
    EXPECT_EQ(unadjusted.value().caplets[1].start_accrual_date, D("2025-03-15"));
    // The accrual start stays on Saturday the 15th, but the fixing needs a day on which the index
    // is published, so it steps back to Friday the 14th.
    EXPECT_EQ(unadjusted.value().caplets[1].fixing_date, D("2025-03-14"));
    for (const auto& k : adjusted.value().caplets) EXPECT_EQ(k.fixing_date, k.start_accrual_date);
    const auto us = time::calendar::Calendar::try_from("UnitedStates(Settlement)").value();
    // 26 December 2024 is a business day on the US calendar but not for EURIBOR. This separates
    // the two calendars in play: the cap's own sets the accrual dates, the index's sets the
    // fixings.
    const auto boxing_day = full_cap().with_start_date(D("2024-12-26")).with_maturity_date(D("2025-12-26"));
    const auto on_us = boxing_day.with_calendar(us).build();
    ASSERT_TRUE(on_us);
    EXPECT_EQ(on_us.value().caplets[0].start_accrual_date, D("2024-12-26"));
    EXPECT_EQ(on_us.value().caplets[0].fixing_date, D("2024-12-24"));  // TARGET closes on the 25th and 26th
    // Without a calendar of its own the cap rolls on its index's, as a swap does.
    const auto on_index = weekend.build();
    ASSERT_TRUE(on_index);
    EXPECT_EQ(on_index.value().end_date, adjusted.value().end_date);
    EXPECT_EQ(on_index.value().caplets[1].start_accrual_date, D("2025-03-17"));
    // The TARGET calendar is given, yet 15 June stays a Sunday: the Unadjusted convention also
    // governs the termination date when no separate one is set.
    const auto following_only =
        weekend.with_calendar(target).with_business_day_convention(BusinessDayConvention::Unadjusted).build();
    ASSERT_TRUE(following_only);
    EXPECT_EQ(following_only.value().end_date, D("2025-06-15"));
}

}  // namespace
