// Fixed-float, basis and cross-currency swaps and swaptions: check order, defaults, leg inputs, and the two
// number types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "date_literals.hpp"
#include "indices/rateindex.hpp"
#include "instruments/cashflows/cashflowtype.hpp"
#include "instruments/cashflows/fixedratecoupon.hpp"
#include "instruments/cashflows/floatingratecoupon.hpp"
#include "instruments/rates/makebasisswap.hpp"
#include "instruments/rates/makecrosscurrencyswap.hpp"
#include "instruments/rates/makeeuropeanswaption.hpp"
#include "instruments/rates/makeswap.hpp"
#include "time/calendar.hpp"
#include "instruments/support.hpp"

namespace {

using namespace marivel;
using marivel::testing::D;
using ad::dual::Dual;
using core::trade::Side;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using instruments::cashflows::cashflowtype::CashflowKind;
using instruments::cashflows::cashflowtype::Disbursement;
using instruments::cashflows::cashflowtype::Redemption;
using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using instruments::cashflows::leg::Leg;
using marivel::rates::compounding::Compounding;
using marivel::rates::interestrate::RateDefinition;
using time::date::Date;
using time::daycounter::DayCounter;
using time::enums::BusinessDayConvention;
using time::enums::Frequency;
using time::enums::TimeUnit;
using time::period::Period;

using instruments_support::error_text;
using instruments_support::unresolved;
using instruments_support::missing;
using instruments_support::invalid;

// Picks the floating coupons out of a leg in cashflow order, leaving out principal flows and other
// kinds. The pointers refer into leg.cashflows and own nothing, so the leg must outlive the result
// and stay unmodified; do not pass a leg of a temporary swap and keep the vector.
template <class T>
std::vector<const FloatingRateCoupon<T>*> floating_coupons(const Leg<T>& leg) {
    std::vector<const FloatingRateCoupon<T>*> out;
    // get_if gives null for a cashflow of another kind, which is how those are skipped. The word
    // template is required because the type of cf depends on T.
    for (const auto& cf : leg.cashflows)
        if (const auto* c = cf.template get_if<FloatingRateCoupon<T>>()) out.push_back(c);
    return out;
}
// The same selection for fixed coupons, with the same lifetime rule. As principal flows are left
// out, size() is the number of coupon periods and can be compared with years times payments per
// year.
template <class T>
std::vector<const FixedRateCoupon<T>*> fixed_coupons(const Leg<T>& leg) {
    std::vector<const FixedRateCoupon<T>*> out;
    for (const auto& cf : leg.cashflows)
        if (const auto* c = cf.template get_if<FixedRateCoupon<T>>()) out.push_back(c);
    return out;
}

// ---- fixed-float swap ---------------------------------------------------------------------------------------

using instruments::rates::makeswap::MakeSwap;

// A five-year swap with the required terms only. Sides, spread, day counters, frequencies and
// calendar are left to the maker, and the tests override them one by one. T selects the number
// type, so the same terms can be built with double and with Dual.
template <class T = double>
MakeSwap<T> sofr_swap() {
    return MakeSwap<T>()
        .with_notional(1e6)
        .with_start_date(D("2025-01-15"))
        .with_maturity_date(D("2030-01-15"))
        .with_fixed_rate(0.035)
        .with_currency(Currency::USD)
        .with_market_index(MarketIndex::SOFR)
        .with_identifier("SWP1");
}

// Order of the checks: tenor, null date, notional, start, maturity, fixed rate, currency, index,
// identifier. Errors from the index lookup and from the leg builders follow and reach the caller
// with their text unchanged.
TEST(MakeSwap, ChecksInOrder) {
    // Empty and const; each row calls setters on it and receives a new maker, so the rows are
    // independent of one another.
    const MakeSwap<double> m;
    struct Row {
        const char* what;
        MakeSwap<double> maker;
        std::string error;
    };
    // The row with SPX followed by SOFR builds, which shows that setters only store and validation
    // waits for build(): the equity index was overwritten before anything looked at it.
    const Row rows[] = {
        {"a tenor before anything else", m.with_maturity_tenor(Period(5, TimeUnit::Years)), unresolved("MakeSwap")},
        {"a null date before a missing notional", m.with_start_date(Date()), invalid("MakeSwap dates must not be empty")},
        {"a null maturity", sofr_swap().with_maturity_date(Date()), invalid("MakeSwap dates must not be empty")},
        {"notional and start missing", m, missing("Notional")},
        {"start missing", m.with_notional(1.0), missing("Start date")},
        {"maturity missing", m.with_notional(1.0).with_start_date(D("2025-01-15")), missing("Maturity date")},
        {"fixed rate missing",
         m.with_notional(1.0).with_start_date(D("2025-01-15")).with_maturity_date(D("2026-01-15")),
         missing("Fixed rate")},
        {"currency missing",
         m.with_notional(1.0).with_start_date(D("2025-01-15")).with_maturity_date(D("2026-01-15")).with_fixed_rate(0.01),
         missing("Currency")},
        {"index missing",
         m.with_notional(1.0)
             .with_start_date(D("2025-01-15"))
             .with_maturity_date(D("2026-01-15"))
             .with_fixed_rate(0.01)
             .with_currency(Currency::USD),
         missing("Market index")},
        {"a term set twice keeps the last value",
         sofr_swap().with_market_index(MarketIndex::equity("SPX")).with_market_index(MarketIndex::SOFR), "<built>"},
        {"an equity index fails in the lookup", sofr_swap().with_market_index(MarketIndex::equity("SPX")),
         invalid("Index is not rate index")},
        {"a leg builder failure passes unchanged", sofr_swap().with_fixed_leg_frequency(Frequency::OtherFrequency),
         invalid("Payment frequency OtherFrequency has no schedule tenor")},
    };
    for (const auto& r : rows) EXPECT_EQ(error_text(r.maker.build()), r.error) << r.what;
    // All terms but the identifier. The "index missing" row lacks the identifier too and still
    // reports the index, so together the two place the identifier check last.
    const auto no_id = MakeSwap<double>()
                           .with_notional(1.0)
                           .with_start_date(D("2025-01-15"))
                           .with_maturity_date(D("2026-01-15"))
                           .with_fixed_rate(0.01)
                           .with_currency(Currency::USD)
                           .with_market_index(MarketIndex::SOFR);
    EXPECT_EQ(error_text(no_id.build()), missing("Identifier"));
}

// The maker asks the index for its conventions using the swap's length in days and fills in what
// was not set. Expected values are taken from the same conventions, so the test does not repeat
// the SOFR figures.
TEST(MakeSwap, DefaultsComeFromTheConventionsOfTheLengthInDays) {
    const auto details = MarketIndex(MarketIndex::SOFR).rate_index_details().value();
    // 15 January 2025 to 15 January 2030 is 5 x 365 days plus 29 February 2028, that is 1826.
    const auto sc = details->swap_conventions(Period(1826, TimeUnit::Days));
    const auto swap = sofr_swap().build();
    ASSERT_TRUE(swap);
    const auto& s = swap.value();
    ASSERT_EQ(s.legs.size(), 2u);
    const auto& fixed = s.fixed_leg();
    const auto& floating = s.floating_leg();
    // The ids equal the positions in legs, fixed first and floating second.
    EXPECT_EQ(fixed.leg_id, 0u);
    EXPECT_EQ(floating.leg_id, 1u);
    // With no side given, the holder receives the fixed leg, and the floating leg takes the
    // opposite side.
    EXPECT_EQ(fixed.side, Side::LongReceive);
    EXPECT_EQ(floating.side, Side::PayShort);
    // rate is an optional on the leg, so it is asserted before being dereferenced.
    ASSERT_TRUE(fixed.rate.has_value());
    EXPECT_EQ(fixed.rate->rate_definition, sc.fixed_rate_definition);
    // Five years times the payments per year. A semiannual convention, for instance, has the value
    // 2 and would give 10 coupons.
    EXPECT_EQ(fixed_coupons(fixed).size(), static_cast<std::size_t>(5 * time::enums::value(sc.fixed_leg_frequency)));
    EXPECT_EQ(floating_coupons(floating).size(),
              static_cast<std::size_t>(5 * time::enums::value(sc.floating_leg_frequency)));
    for (const auto* c : floating_coupons(floating)) {
        EXPECT_EQ(c->day_counter(), sc.floating_day_counter);
        EXPECT_EQ(c->spread(), 0.0);
        EXPECT_EQ(c->market_index(), MarketIndex(MarketIndex::SOFR));
    }
    EXPECT_EQ(floating.forward_index, MarketIndex(MarketIndex::SOFR));
    EXPECT_EQ(s.identifier(), "SWP1");
    EXPECT_EQ(s.currency, Currency::USD);
    // 2030-01-15 is a business day; the index calendar leaves both ends alone.
    EXPECT_EQ(fixed.end_date, D("2030-01-15"));

    // BBSW's fixed leg pays quarterly up to four years, read as written: a swap of one year is asked as 365
    // days and so pays semiannually, as does the 1826-day one.
    const auto bbsw_details = MarketIndex(MarketIndex::BBSW3m).rate_index_details().value();
    // The two maturities sit on either side of the four-year limit when counted in years, but both
    // are asked in days and get the same frequency.
    for (const auto& [maturity, days] : {std::pair{D("2026-01-15"), 365}, std::pair{D("2030-01-15"), 1826}}) {
        const auto bbsw = sofr_swap()
                              .with_market_index(MarketIndex::BBSW3m)
                              .with_currency(Currency::AUD)
                              .with_maturity_date(maturity)
                              .build();
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a successful result.
        ASSERT_TRUE(bbsw) << bbsw.error().to_string();
        ASSERT_TRUE(bbsw.value().fixed_leg().rate.has_value());
        const auto expected = bbsw_details->swap_conventions(Period(days, TimeUnit::Days));
        EXPECT_EQ(expected.fixed_leg_frequency, Frequency::Semiannual);
        // Integer division by roughly half a year counts the coupons: 365 / 182 is 2 and 1826 /
        // 182 is 10.
        EXPECT_EQ(fixed_coupons(bbsw.value().fixed_leg()).size(), static_cast<std::size_t>(days / 182));
    }
}

// Each optional leg input is given a value, and the test checks that it lands on the right leg and
// replaces the convention.
TEST(MakeSwap, LegInputsFollowTheTerms) {
    // Its day counter differs from the Actual365 given to the floating leg, so a mix-up between
    // the two legs would show.
    const RateDefinition own{DayCounter::Thirty360, Compounding::Simple, Frequency::Semiannual};
    const auto swap = sofr_swap()
                          .with_side(Side::PayShort)
                          .with_spread(0.0025)
                          .with_floating_day_counter(DayCounter::Actual365)
                          .with_rate_definition(own)
                          .with_fixed_leg_frequency(Frequency::Semiannual)
                          .with_floating_leg_frequency(Frequency::Quarterly)
                          .build();
    ASSERT_TRUE(swap);
    const auto& fixed = swap.value().fixed_leg();
    const auto& floating = swap.value().floating_leg();
    // with_side names the side of the fixed leg; the floating leg is always set against it. Paying
    // fixed therefore means receiving floating.
    EXPECT_EQ(fixed.side, Side::PayShort);
    EXPECT_EQ(floating.side, Side::LongReceive);
    EXPECT_EQ(fixed.rate->rate_definition, own);
    // Five years at two payments a year.
    EXPECT_EQ(fixed_coupons(fixed).size(), 10u);
    // Five years at four payments a year, so the two legs keep separate schedules.
    ASSERT_EQ(floating_coupons(floating).size(), 20u);
    for (const auto* c : floating_coupons(floating)) {
        EXPECT_EQ(c->day_counter(), DayCounter::Actual365);
        EXPECT_EQ(c->spread(), 0.0025);
    }
    // Bullet legs exchange principal, with opposite signs on the two legs.
    for (const auto* leg : {&fixed, &floating}) {
        // The opening principal has to be the first cashflow of the leg. Its amount is 1e6 on both
        // legs, so the direction of the exchange comes from the side of the leg and not from the
        // sign of the amount.
        ASSERT_NE(leg->cashflows.front().get_if<Disbursement<double>>(), nullptr);
        EXPECT_EQ(leg->cashflows.front().get_if<Disbursement<double>>()->amount, 1e6);
    }
}

// Compares the end dates of swaps that differ only in convention or calendar, which shows which
// setting moves the last date.
TEST(MakeSwap, CalendarAndTerminationConvention) {
    // 2025-03-15 is a Saturday; the SOFR calendar is the default, a given calendar replaces it.
    const auto start = D("2024-12-16");
    const auto maturity = D("2025-03-15");
    // The dates run from a Monday to the day before three months are up, so a quarterly fixed leg
    // suits the short life and the end date is the one under test.
    const auto base = sofr_swap().with_start_date(start).with_maturity_date(maturity).with_fixed_leg_frequency(
        Frequency::Quarterly);
    // Saturday the 15th moves to Monday the 17th on both legs. No termination convention was
    // given, so the end date follows the general one.
    const auto following = base.with_business_day_convention(BusinessDayConvention::Following).build();
    ASSERT_TRUE(following);
    EXPECT_EQ(following.value().fixed_leg().end_date, D("2025-03-17"));
    EXPECT_EQ(following.value().floating_leg().end_date, D("2025-03-17"));
    // A separate termination convention takes over for the last date alone; Following remains in
    // force for the swap, yet the end stays on Saturday.
    const auto unadjusted_end = base.with_business_day_convention(BusinessDayConvention::Following)
                                    .with_termination_date_convention(BusinessDayConvention::Unadjusted)
                                    .build();
    ASSERT_TRUE(unadjusted_end);
    EXPECT_EQ(unadjusted_end.value().fixed_leg().end_date, maturity);
    // The null calendar treats no day as closed, so Following finds nothing to move. Passing it
    // replaces the index calendar, unlike leaving the term out.
    const auto null_calendar =
        base.with_business_day_convention(BusinessDayConvention::Following).with_calendar(time::calendar::Calendar()).build();
    ASSERT_TRUE(null_calendar);
    EXPECT_EQ(null_calendar.value().fixed_leg().end_date, maturity);
}

// The same terms must give the same swap for both number types, and the fixed rate becomes a node
// on the tape only if recording is on when the swap is made.
TEST(MakeSwap, DualAgreesWithDoubleAndTapesTheFixedRateOnlyWhileRecording) {
    const auto plain = sofr_swap().build();
    // Recording is shared state outside the maker. Turning it off first makes the result
    // independent of what ran before this test.
    ad::tape::stop_recording_fwd();
    const auto quiet = sofr_swap<Dual>().build();
    ASSERT_TRUE(plain);
    ASSERT_TRUE(quiet);
    ASSERT_TRUE(quiet.value().fixed_leg().rate.has_value());
    // Without recording, the rate is a Dual that carries a value but has no place on the tape.
    EXPECT_FALSE(quiet.value().fixed_leg().rate->rate.has_node());
    const auto fixed_plain = fixed_coupons(plain.value().fixed_leg());
    const auto fixed_dual = fixed_coupons(quiet.value().fixed_leg());
    ASSERT_EQ(fixed_plain.size(), fixed_dual.size());
    for (std::size_t i = 0; i < fixed_plain.size(); ++i) {
        // Compared exactly, with no tolerance: using Dual must not change the number itself.
        EXPECT_EQ(fixed_plain[i]->rate.rate, fixed_dual[i]->rate.rate.value());
        EXPECT_EQ(fixed_plain[i]->payment_date, fixed_dual[i]->payment_date);
        EXPECT_EQ(fixed_plain[i]->accrual_start_date, fixed_dual[i]->accrual_start_date);
    }
    const auto float_plain = floating_coupons(plain.value().floating_leg());
    const auto float_dual = floating_coupons(quiet.value().floating_leg());
    ASSERT_EQ(float_plain.size(), float_dual.size());
    for (std::size_t i = 0; i < float_plain.size(); ++i) {
        EXPECT_EQ(float_plain[i]->payment_date(), float_dual[i]->payment_date());
        EXPECT_EQ(float_plain[i]->day_counter(), float_dual[i]->day_counter());
    }

    // Recording has to be on before the swap is built, since a rate made earlier has no node. It
    // is stopped before the assertion, because a failing ASSERT returns at once and would
    // otherwise leave recording on for later tests.
    ad::tape::start_recording_fwd();
    const auto recorded = sofr_swap<Dual>().build();
    ad::tape::stop_recording_fwd();
    ASSERT_TRUE(recorded);
    EXPECT_TRUE(recorded.value().fixed_leg().rate->rate.has_node());
    // Being taped adds a node and leaves the value untouched.
    EXPECT_EQ(recorded.value().fixed_leg().rate->rate.value(), 0.035);
}

// build() can be called repeatedly on a const maker, so a maker may serve as a template for
// several swaps.
TEST(MakeSwap, BuildsAgainTheSameSwap) {
    const auto m = sofr_swap();
    const auto a = m.build();
    const auto b = m.build();
    ASSERT_TRUE(a && b);
    // The sizes are asserted first because the loops index both swaps with the bounds of the first
    // one.
    ASSERT_EQ(a.value().legs[0].cashflows.size(), b.value().legs[0].cashflows.size());
    ASSERT_EQ(a.value().legs[1].cashflows.size(), b.value().legs[1].cashflows.size());
    for (std::size_t l = 0; l < 2; ++l)
        for (std::size_t i = 0; i < a.value().legs[l].cashflows.size(); ++i) {
            // Kind and payment date are compared position by position, so the order of the
            // cashflows has to be repeatable too.
            EXPECT_EQ(a.value().legs[l].cashflows[i].kind(), b.value().legs[l].cashflows[i].kind());
            EXPECT_EQ(a.value().legs[l].cashflows[i].payment_date(), b.value().legs[l].cashflows[i].payment_date());
        }
}

// ---- basis swap ---------------------------------------------------------------------------------------------

using instruments::rates::makebasisswap::MakeBasisSwap;

// A two-year swap of two indices with different tenors, so that a frequency taken from an index
// would show up as unequal coupon counts. Sides, spreads, day counters and frequencies are left to
// the maker.
MakeBasisSwap<double> basis() {
    return MakeBasisSwap<double>()
        .with_notional(1e6)
        .with_start_date(D("2025-01-15"))
        .with_maturity_date(D("2027-01-15"))
        .with_currency(Currency::EUR)
        .with_pay_market_index(MarketIndex::EURIBOR3m)
        .with_receive_market_index(MarketIndex::EURIBOR6m)
        .with_identifier("BS1");
}

// The order is tenor, null date, notional, start, maturity, currency, pay index, receive index,
// identifier.
TEST(MakeBasisSwap, ChecksInOrder) {
    const MakeBasisSwap<double> m;
    // Holds the first three required terms, so the later rows start at the currency check.
    const auto base = m.with_notional(1.0).with_start_date(D("2025-01-15")).with_maturity_date(D("2026-01-15"));
    struct Row {
        const char* what;
        MakeBasisSwap<double> maker;
        std::string error;
    };
    // The tenor row starts from a complete maker, so a start tenor is refused even beside an
    // absolute start date. The identifier row uses ESTR on both legs and still gets as far as the
    // identifier, so equal indices are not refused before that point.
    const Row rows[] = {
        {"tenor", basis().with_start_tenor(Period(2, TimeUnit::Days)), unresolved("MakeBasisSwap")},
        {"null maturity", m.with_maturity_date(Date()), invalid("MakeBasisSwap dates must not be empty")},
        {"notional", m, missing("Notional")},
        {"start", m.with_notional(1.0), missing("Start date")},
        {"maturity", m.with_notional(1.0).with_start_date(D("2025-01-15")), missing("Maturity date")},
        {"currency before both indices", base, missing("Currency")},
        {"pay index before identifier", base.with_currency(Currency::EUR), missing("Pay market index")},
        {"receive index", base.with_currency(Currency::EUR).with_pay_market_index(MarketIndex::ESTR),
         missing("Receive market index")},
        {"identifier",
         base.with_currency(Currency::EUR)
             .with_pay_market_index(MarketIndex::ESTR)
             .with_receive_market_index(MarketIndex::ESTR),
         missing("Identifier")},
    };
    for (const auto& r : rows) EXPECT_EQ(error_text(r.maker.build()), r.error) << r.what;
}

// Covers the sides and their defaults, the fallbacks of each leg, and overrides given for one leg
// at a time.
TEST(MakeBasisSwap, DefaultsSidesAndDayCounters) {
    const auto plain = basis().build();
    ASSERT_TRUE(plain);
    const auto& s = plain.value();
    // With no side given, the holder pays the pay leg and receives the receive leg, as their names
    // say.
    EXPECT_EQ(s.pay_leg().side, Side::PayShort);
    EXPECT_EQ(s.receive_leg().side, Side::LongReceive);
    EXPECT_EQ(s.pay_leg().leg_id, 0u);
    EXPECT_EQ(s.receive_leg().leg_id, 1u);
    // Quarterly on both legs whatever the indices' tenors; spreads 0; the index's own day counter.
    EXPECT_EQ(floating_coupons(s.pay_leg()).size(), 8u);
    EXPECT_EQ(floating_coupons(s.receive_leg()).size(), 8u);
    // Read from the index, since that is where the maker finds the day counter when none is given
    // for the leg.
    const auto euribor_dc = MarketIndex(MarketIndex::EURIBOR6m).rate_index_details().value()->rate_definition().day_counter;
    for (const auto* c : floating_coupons(s.receive_leg())) {
        EXPECT_EQ(c->spread(), 0.0);
        EXPECT_EQ(c->day_counter(), euribor_dc);
        EXPECT_EQ(c->market_index(), MarketIndex(MarketIndex::EURIBOR6m));
    }
    // No calendar, no convention: 2025-03-15 (a Saturday) stays a schedule date, unadjusted.
    const auto weekend = basis().with_start_date(D("2024-12-15")).with_maturity_date(D("2025-03-15")).build();
    ASSERT_TRUE(weekend);
    EXPECT_EQ(weekend.value().pay_leg().end_date, D("2025-03-15"));

    // The holder pays the pay leg; the writer (PayShort) receives it and pays the receive leg.
    for (Side side : {Side::PayShort, Side::LongReceive}) {
        // The side given to the maker is that of the receive leg, and the pay leg gets the
        // opposite. Passing PayShort thus makes the pay leg LongReceive.
        const auto sided = basis().with_side(side).build();
        ASSERT_TRUE(sided);
        const Side other = side == Side::PayShort ? Side::LongReceive : Side::PayShort;
        EXPECT_EQ(sided.value().pay_leg().side, other);
        EXPECT_EQ(sided.value().receive_leg().side, side);
    }

    // Pay-leg settings must not leak into the receive leg. The receive index becomes EURIBOR3m
    // here, and its day counter is still compared with the one read from EURIBOR6m above, so the
    // test relies on both indices sharing it.
    const auto custom = basis()
                            .with_pay_spread(0.001)
                            .with_receive_spread(-0.002)
                            .with_pay_day_counter(DayCounter::Actual365)
                            .with_pay_leg_frequency(Frequency::Semiannual)
                            .with_receive_market_index(MarketIndex::EURIBOR3m)
                            .build();
    ASSERT_TRUE(custom);
    // Two years at two payments a year.
    EXPECT_EQ(floating_coupons(custom.value().pay_leg()).size(), 4u);
    for (const auto* c : floating_coupons(custom.value().pay_leg())) {
        EXPECT_EQ(c->day_counter(), DayCounter::Actual365);
        EXPECT_EQ(c->spread(), 0.001);
    }
    for (const auto* c : floating_coupons(custom.value().receive_leg())) {
        EXPECT_EQ(c->day_counter(), euribor_dc);
        // Spreads are kept per leg and may be negative.
        EXPECT_EQ(c->spread(), -0.002);
    }
}

// ---- cross-currency swaps -----------------------------------------------------------------------------------

using instruments::rates::makecrosscurrencyswap::MakeFixFloatCrossCurrencySwap;
using instruments::rates::makecrosscurrencyswap::MakeFloatFloatCrossCurrencySwap;

// A two-year swap, fixed in the domestic currency and floating in the foreign one. Both notionals
// are given, since neither is derived from the other, and so is the rate definition, which this
// maker requires although MakeSwap treats it as optional.
template <class T = double>
MakeFixFloatCrossCurrencySwap<T> fixfloat() {
    return MakeFixFloatCrossCurrencySwap<T>()
        .with_start_date(D("2025-01-15"))
        .with_maturity_date(D("2027-01-15"))
        .with_domestic_notional(1e6)
        .with_foreign_notional(1.1e6)
        .with_fixed_rate(0.03)
        .with_rate_definition(RateDefinition{DayCounter::Thirty360, Compounding::Simple, Frequency::Semiannual})
        .with_domestic_currency(Currency::EUR)
        .with_foreign_currency(Currency::USD)
        .with_foreign_market_index(MarketIndex::SOFR)
        .with_identifier("XCCY1");
}

// The table covers tenors, dates, notionals and the fixed rate. The chain after it carries on
// through the rate definition, the currencies, the foreign index and the identifier.
TEST(MakeFixFloatCrossCurrencySwap, ChecksInOrder) {
    using M = MakeFixFloatCrossCurrencySwap<double>;
    const M m;
    const auto dates = m.with_start_date(D("2025-01-15")).with_maturity_date(D("2026-01-15"));
    struct Row {
        const char* what;
        M maker;
        std::string error;
    };
    // The foreign notional stays mandatory even when both currencies are EUR and the amount could
    // be copied from the domestic one. A default-constructed rate definition counts as given: the
    // check asks whether the term was set and not what it contains.
    const Row rows[] = {
        {"tenor with missing dates", m.with_start_tenor(Period(2, TimeUnit::Days)),
         unresolved("MakeFixFloatCrossCurrencySwap")},
        {"null start with missing notional", m.with_start_date(Date()),
         invalid("MakeFixFloatCrossCurrencySwap dates must not be empty")},
        {"null maturity with a valid start", m.with_start_date(D("2025-01-15")).with_maturity_date(Date()),
         invalid("MakeFixFloatCrossCurrencySwap dates must not be empty")},
        {"start", m.with_domestic_notional(1.0), missing("Start date")},
        {"maturity", m.with_start_date(D("2025-01-15")), missing("Maturity date")},
        {"domestic notional", dates, missing("Domestic notional")},
        {"foreign notional never derived", dates.with_domestic_notional(1.0).with_domestic_currency(Currency::EUR)
                                               .with_foreign_currency(Currency::EUR),
         missing("Foreign notional")},
        {"fixed rate", dates.with_domestic_notional(1.0).with_foreign_notional(1.0), missing("Fixed rate")},
        {"rate definition", fixfloat().with_rate_definition(RateDefinition{}).with_fixed_rate(0.01), "<built>"},
        {"foreign index", M(fixfloat()).with_foreign_market_index(MarketIndex::SOFR), "<built>"},
    };
    for (const auto& r : rows) EXPECT_EQ(error_text(r.maker.build()), r.error) << r.what;

    // From here each maker adds the term the previous one was refused for, so a failure points at
    // the exact step where the order changed.
    const auto upto_rate = dates.with_domestic_notional(1.0).with_foreign_notional(1.0).with_fixed_rate(0.01);
    EXPECT_EQ(error_text(upto_rate.build()), missing("Rate definition"));
    const auto upto_def = upto_rate.with_rate_definition(RateDefinition{});
    EXPECT_EQ(error_text(upto_def.build()), missing("Domestic currency"));
    EXPECT_EQ(error_text(upto_def.with_domestic_currency(Currency::EUR).build()), missing("Foreign currency"));
    // Both currencies are added together because the line above has already checked each of them
    // missing on its own.
    const auto upto_ccy = upto_def.with_domestic_currency(Currency::EUR).with_foreign_currency(Currency::USD);
    EXPECT_EQ(error_text(upto_ccy.build()), missing("Foreign market index"));
    EXPECT_EQ(error_text(upto_ccy.with_foreign_market_index(MarketIndex::SOFR).build()), missing("Identifier"));
}

// Covers the shape of the two legs, the principal exchange in two currencies, the overrides, and
// the taping of the fixed rate.
TEST(MakeFixFloatCrossCurrencySwap, LegsSidesPrincipalAndDayCounter) {
    const auto plain = fixfloat().build();
    ASSERT_TRUE(plain);
    const auto& s = plain.value();
    // Position gives the meaning: legs[0] is the domestic fixed leg and legs[1] the foreign
    // floating one.
    const auto& dom = s.legs[0];
    const auto& fgn = s.legs[1];
    // The default side is that of the domestic leg, and the foreign leg takes the opposite one.
    EXPECT_EQ(dom.side, Side::LongReceive);
    EXPECT_EQ(fgn.side, Side::PayShort);
    EXPECT_EQ(fixed_coupons(dom).size(), 4u);     // semiannual
    EXPECT_EQ(floating_coupons(fgn).size(), 8u);  // quarterly
    EXPECT_EQ(dom.currency(), Currency::EUR);
    EXPECT_EQ(fgn.currency(), Currency::USD);
    // The leg is classed as FX, although it pays interest coupons.
    EXPECT_EQ(dom.asset_class(), core::instrument::AssetClass::Fx);
    // Each leg is paired with its own notional, so an exchange made with the other leg's amount
    // would fail here.
    for (const auto& [leg, notional] : {std::pair{&dom, 1e6}, std::pair{&fgn, 1.1e6}}) {
        const auto* first = leg->cashflows.front().get_if<Disbursement<double>>();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->amount, notional);
        EXPECT_EQ(first->payment_date, D("2025-01-15"));
        // The checks on the redemption run only if one is found. Without this flag, a leg that
        // never repays its principal would pass unnoticed.
        bool redeemed = false;
        for (const auto& cf : leg->cashflows)
            if (const auto* r = cf.get_if<Redemption<double>>()) {
                redeemed = true;
                EXPECT_EQ(r->amount, notional);
                EXPECT_EQ(r->payment_date, D("2027-01-15"));
            }
        EXPECT_TRUE(redeemed);
    }
    // Without a floating day counter, the foreign leg uses the one in the rate definition of its
    // index.
    const auto sofr_dc = MarketIndex(MarketIndex::SOFR).rate_index_details().value()->rate_definition().day_counter;
    for (const auto* c : floating_coupons(fgn)) {
        EXPECT_EQ(c->day_counter(), sofr_dc);
        EXPECT_EQ(c->spread(), 0.0);
    }

    // Three overrides at once: the side applies to the domestic leg, while the day counter and the
    // spread go to the foreign floating leg.
    const auto paying = fixfloat().with_side(Side::PayShort).with_floating_day_counter(DayCounter::Thirty360).with_spread(0.001).build();
    ASSERT_TRUE(paying);
    EXPECT_EQ(paying.value().legs[0].side, Side::PayShort);
    EXPECT_EQ(paying.value().legs[1].side, Side::LongReceive);
    for (const auto* c : floating_coupons(paying.value().legs[1])) {
        EXPECT_EQ(c->day_counter(), DayCounter::Thirty360);
        EXPECT_EQ(c->spread(), 0.001);
    }
    // The fixed coupons take their day counter from the rate definition, which fixfloat sets to
    // Thirty360.
    for (const auto* c : fixed_coupons(paying.value().legs[0]))
        EXPECT_EQ(c->rate.rate_definition.day_counter, DayCounter::Thirty360);

    // The same recording rule as for MakeSwap: the domestic fixed rate gets a tape node only if
    // recording is on while the swap is made, and recording is stopped again before any assertion
    // can leave the test.
    ad::tape::stop_recording_fwd();
    const auto dual = fixfloat<Dual>().build();
    ASSERT_TRUE(dual);
    EXPECT_FALSE(dual.value().legs[0].rate->rate.has_node());
    EXPECT_EQ(dual.value().legs[0].rate->rate.value(), 0.03);
    ad::tape::start_recording_fwd();
    const auto recorded = fixfloat<Dual>().build();
    ad::tape::stop_recording_fwd();
    ASSERT_TRUE(recorded);
    EXPECT_TRUE(recorded.value().legs[0].rate->rate.has_node());
    // Recording affects the rate alone; the number of coupons matches the double version.
    EXPECT_EQ(fixed_coupons(recorded.value().legs[0]).size(), fixed_coupons(dom).size());
}

// Covers the variant in which both legs float, with an index, spread and day counter for each leg.
TEST(MakeFloatFloatCrossCurrencySwap, ChecksDefaultsAndDayCounters) {
    using M = MakeFloatFloatCrossCurrencySwap<double>;
    const M m;
    // Complete and named, so it serves both the table and the two builds further down without
    // being changed by them.
    const auto full = m.with_start_date(D("2025-01-15"))
                          .with_maturity_date(D("2026-01-15"))
                          .with_domestic_notional(1e6)
                          .with_foreign_notional(1.1e6)
                          .with_domestic_currency(Currency::EUR)
                          .with_foreign_currency(Currency::USD)
                          .with_domestic_market_index(MarketIndex::ESTR)
                          .with_foreign_market_index(MarketIndex::SOFR)
                          .with_identifier("FF1");
    struct Row {
        const char* what;
        M maker;
        std::string error;
    };
    const Row rows[] = {
        {"tenor", full.with_maturity_tenor(Period(1, TimeUnit::Years)), unresolved("MakeFloatFloatCrossCurrencySwap")},
        {"null maturity", full.with_maturity_date(Date()),
         invalid("MakeFloatFloatCrossCurrencySwap dates must not be empty")},
        {"start", m, missing("Start date")},
        {"domestic index before foreign", M(full).with_domestic_market_index(MarketIndex::ESTR), "<built>"},
    };
    for (const auto& r : rows) EXPECT_EQ(error_text(r.maker.build()), r.error) << r.what;
    // Stops before the two indices. The first build lacks both and must name the domestic one;
    // adding it moves the error on to the foreign one.
    const auto upto_ccy = m.with_start_date(D("2025-01-15"))
                              .with_maturity_date(D("2026-01-15"))
                              .with_domestic_notional(1.0)
                              .with_foreign_notional(1.0)
                              .with_domestic_currency(Currency::EUR)
                              .with_foreign_currency(Currency::USD);
    EXPECT_EQ(error_text(upto_ccy.build()), missing("Domestic market index"));
    EXPECT_EQ(error_text(upto_ccy.with_domestic_market_index(MarketIndex::ESTR).build()), missing("Foreign market index"));

    const auto plain = full.build();
    ASSERT_TRUE(plain);
    // One year at the default quarterly frequency, on both legs.
    EXPECT_EQ(floating_coupons(plain.value().legs[0]).size(), 4u);
    EXPECT_EQ(floating_coupons(plain.value().legs[1]).size(), 4u);
    EXPECT_EQ(plain.value().legs[0].side, Side::LongReceive);
    EXPECT_EQ(plain.value().legs[1].side, Side::PayShort);

    // Each override touches one leg only: the day counter the domestic leg, the spread the foreign
    // leg. The foreign leg must keep the day counter of SOFR.
    const auto custom = full.with_domestic_day_counter(DayCounter::Actual365)
                            .with_foreign_spread(0.002)
                            .with_side(Side::PayShort)
                            .build();
    ASSERT_TRUE(custom);
    const auto sofr_dc = MarketIndex(MarketIndex::SOFR).rate_index_details().value()->rate_definition().day_counter;
    for (const auto* c : floating_coupons(custom.value().legs[0])) EXPECT_EQ(c->day_counter(), DayCounter::Actual365);
    for (const auto* c : floating_coupons(custom.value().legs[1])) {
        EXPECT_EQ(c->day_counter(), sofr_dc);
        EXPECT_EQ(c->spread(), 0.002);
    }
    // with_side names the side of the domestic leg here as well.
    EXPECT_EQ(custom.value().legs[0].side, Side::PayShort);
    EXPECT_EQ(custom.value().legs[1].side, Side::LongReceive);
}

// ---- swaptions ----------------------------------------------------------------------------------------------

using instruments::rates::europeanswaption::SwaptionType;
using instruments::rates::makeeuropeanswaption::MakeSwaption;

// An option expiring on 15 January 2026 into a swap that ends five years later. The start date is
// left out, so the maker derives it from the expiry, and the swaption type is left to its default.
template <class T = double>
MakeSwaption<T> swaption() {
    return MakeSwaption<T>()
        .with_strike(0.03)
        .with_expiry_date(D("2026-01-15"))
        .with_identifier("SWPN1")
        .with_market_index(MarketIndex::SOFR)
        .with_currency(Currency::USD)
        .with_maturity_date(D("2031-01-15"))
        .with_notional(1.0);
}

// The order is tenor, null date, strike, expiry, identifier, index, currency, maturity, notional.
// A missing maturity is reported as "Swap tenor date".
TEST(MakeSwaption, ChecksInOrder) {
    using M = MakeSwaption<double>;
    const M m;
    struct Row {
        const char* what;
        M maker;
        std::string error;
    };
    // The "swap tenor date" row also lacks a notional, which places the notional after the
    // maturity. The last row shows that an error from building the underlying swap is passed on
    // with its text unchanged.
    const Row rows[] = {
        {"expiry tenor", swaption().with_expiry_tenor(Period(1, TimeUnit::Years)), unresolved("MakeSwaption")},
        {"null start", swaption().with_start_date(Date()), invalid("MakeSwaption dates must not be empty")},
        {"strike before notional", m, missing("Strike")},
        {"expiry", m.with_strike(0.01), missing("Expiry")},
        {"identifier", m.with_strike(0.01).with_expiry_date(D("2026-01-15")), missing("Identifier")},
        {"index", m.with_strike(0.01).with_expiry_date(D("2026-01-15")).with_identifier("S"), missing("Market index")},
        {"currency",
         m.with_strike(0.01).with_expiry_date(D("2026-01-15")).with_identifier("S").with_market_index(MarketIndex::SOFR),
         missing("Currency")},
        {"swap tenor date",
         m.with_strike(0.01)
             .with_expiry_date(D("2026-01-15"))
             .with_identifier("S")
             .with_market_index(MarketIndex::SOFR)
             .with_currency(Currency::USD),
         missing("Swap tenor date")},
        {"only the notional", M(swaption()).with_notional(1.0).with_strike(0.01), "<built>"},
        {"an equity index fails in the swap maker", swaption().with_market_index(MarketIndex::equity("SPX")),
         invalid("Index is not rate index")},
    };
    for (const auto& r : rows) EXPECT_EQ(error_text(r.maker.build()), r.error) << r.what;
    // The notional is the only term missing, and the build still fails, so it has no default.
    const auto no_notional = M()
                                 .with_strike(0.03)
                                 .with_expiry_date(D("2026-01-15"))
                                 .with_identifier("SWPN1")
                                 .with_market_index(MarketIndex::SOFR)
                                 .with_currency(Currency::USD)
                                 .with_maturity_date(D("2031-01-15"));
    EXPECT_EQ(error_text(no_notional.build()), missing("Notional"));
}

// Looks at the swap held inside the option: its identifier, its side, its fixed rate, where it
// starts, and which settings are handed down to it.
TEST(MakeSwaption, UnderlyingSwap) {
    const auto payer = swaption().build();
    const auto receiver = swaption().with_swaption_type(SwaptionType::Receiver).build();
    ASSERT_TRUE(payer && receiver);
    const auto& p = payer.value();
    // Payer is the type when none is given.
    EXPECT_EQ(p.swaption_type, SwaptionType::Payer);
    EXPECT_EQ(receiver.value().swaption_type, SwaptionType::Receiver);
    // The underlying gets an identifier of its own, formed from the option's plus a suffix.
    EXPECT_EQ(p.underlying.identifier(), "SWPN1_underlying");
    EXPECT_EQ(p.strike, 0.03);
    EXPECT_EQ(p.expiry_date, D("2026-01-15"));
    EXPECT_EQ(p.discount_index(), MarketIndex(MarketIndex::SOFR));
    EXPECT_EQ(p.asset_class(), core::instrument::AssetClass::InterestRate);
    EXPECT_EQ(p.currency(), Currency::USD);
    // The underlying starts on the expiry date and receives the strike whatever the type.
    for (const auto* s : {&p, &receiver.value()}) {
        const auto& fixed = s->underlying.fixed_leg();
        EXPECT_EQ(fixed.side, Side::LongReceive);
        EXPECT_EQ(fixed.rate->rate, 0.03);
        const auto coupons = fixed_coupons(fixed);
        // Asserted because front() on an empty vector is undefined.
        ASSERT_FALSE(coupons.empty());
        EXPECT_EQ(coupons.front()->accrual_start_date, D("2026-01-15"));
        for (const auto* c : floating_coupons(s->underlying.floating_leg())) EXPECT_EQ(c->spread(), 0.0);
    }
    EXPECT_EQ(fixed_coupons(p.underlying.fixed_leg()).size(), fixed_coupons(receiver.value().underlying.fixed_leg()).size());

    // An explicit start after the expiry moves the underlying alone. The frequency and the day
    // counter set on the option maker are passed on to the swap.
    const auto forward_start = swaption()
                                   .with_start_date(D("2026-01-20"))
                                   .with_fixed_leg_frequency(Frequency::Semiannual)
                                   .with_floating_day_counter(DayCounter::Actual365)
                                   .build();
    ASSERT_TRUE(forward_start);
    const auto coupons = fixed_coupons(forward_start.value().underlying.fixed_leg());
    // From 20 January 2026 to 15 January 2031 is five years less five days, which still takes ten
    // semiannual periods, one of them slightly short.
    ASSERT_EQ(coupons.size(), 10u);
    EXPECT_EQ(coupons.front()->accrual_start_date, D("2026-01-20"));
    for (const auto* c : floating_coupons(forward_start.value().underlying.floating_leg()))
        EXPECT_EQ(c->day_counter(), DayCounter::Actual365);

    // Recording is switched off so that this build adds nothing to the tape. The values must equal
    // those of the double version.
    ad::tape::stop_recording_fwd();
    const auto dual = swaption<Dual>().build();
    ASSERT_TRUE(dual);
    EXPECT_EQ(dual.value().underlying.fixed_leg().rate->rate.value(), 0.03);
    EXPECT_EQ(dual.value().strike, 0.03);
}

// An expiry that is no business day: the swap starts where the index's Modified Following rolls it. A start
// rolled back before the expiry (a month end) is the day the option is exercised; a later one leaves the expiry,
// and so does a start given explicitly.
TEST(MakeSwaption, ExercisesOnTheStartWhereTheSwapStartsBeforeTheExpiry) {
    struct Row {
        const char* what;
        Date expiry;
        // Empty means that with_start_date is not called at all. That differs from passing the
        // expiry as the start, as the first and last rows show.
        std::optional<Date> start;
        // The expected expiry date of the built option, then the expected first accrual date of
        // its underlying swap.
        Date exercised, starts;
    };
    // From Saturday 31 January 2026, the next business day is 2 February, in another month, so the
    // roll goes back to Friday the 30th and the expiry follows. From Saturday 14 March the roll
    // reaches Monday the 16th in the same month, so the expiry stays. In the last row the swap
    // again starts on the 30th, but the explicit start keeps the expiry on the 31st.
    const Row rows[] = {
        {"Saturday month end", D("2026-01-31"), std::nullopt, D("2026-01-30"), D("2026-01-30")},
        {"Sunday month end", D("2027-02-28"), std::nullopt, D("2027-02-26"), D("2027-02-26")},
        {"Saturday mid-month", D("2026-03-14"), std::nullopt, D("2026-03-14"), D("2026-03-16")},
        {"business day", D("2026-01-15"), std::nullopt, D("2026-01-15"), D("2026-01-15")},
        {"start given", D("2026-01-31"), D("2026-01-31"), D("2026-01-31"), D("2026-01-30")},
    };
    for (const auto& r : rows) {
        // EURIBOR6m and EUR replace the index and currency of the helper, so the rolls follow the
        // calendar of that index. The maturity of 15 January 2031 stays as it was.
        auto m = swaption().with_market_index(MarketIndex::EURIBOR6m).with_currency(Currency::EUR).with_expiry_date(r.expiry);
        // Called only when the row has a start, because setting one changes which expiry is kept.
        // The maker is moved into the setter and the result assigned back, since the setter hands
        // back a maker.
        if (r.start) m = std::move(m).with_start_date(*r.start);
        const auto built = m.build();
        ASSERT_TRUE(built) << r.what << ": " << built.error().to_string();
        EXPECT_EQ(built->expiry_date, r.exercised) << r.what;
        // The first fixed coupon's accrual start stands for the start of the swap, after any roll.
        EXPECT_EQ(fixed_coupons(built->underlying.fixed_leg()).front()->accrual_start_date, r.starts) << r.what;
    }
}

}  // namespace
