// The makers of fixed-rate bonds, floating-rate notes, deposits and stepped-coupon bonds: check order,
// defaults and the leg each one builds.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "ad/scalar.hpp"
#include "ad/tape.hpp"
#include "date_literals.hpp"
#include "instruments/fixedincome/makefixedratebond.hpp"
#include "instruments/fixedincome/makefixedratedeposit.hpp"
#include "instruments/fixedincome/makefloatingratenote.hpp"
#include "instruments/fixedincome/makesteppedcouponbond.hpp"
#include "fixedincome/support.hpp"

namespace bondmakers_test {

namespace {
using namespace marivel;
using marivel::testing::D;
using ad::dual::Dual;
using core::trade::Side;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using instruments::cashflows::cashflowtype::CashflowKind;
using instruments::cashflows::cashflowtype::CashflowType;
using instruments::cashflows::cashflowtype::Disbursement;
using instruments::cashflows::cashflowtype::Redemption;
using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using instruments::cashflows::makeleg::PaymentStructure;
using instruments::fixedincome::callschedule::CallScheduleEntry;
using instruments::fixedincome::callschedule::CallScheduleTenor;
using instruments::fixedincome::fixedratebond::FixedRateBond;
using instruments::fixedincome::makefixedratebond::MakeFixedRateBond;
using instruments::fixedincome::makefixedratedeposit::MakeFixedRateDeposit;
using instruments::fixedincome::makefloatingratenote::MakeFloatingRateNote;
using instruments::fixedincome::makesteppedcouponbond::MakeSteppedCouponBond;
using instruments::fixedincome::makesteppedcouponbond::repeat_last;
using rates::compounding::Compounding;
using rates::interestrate::InterestRate;
using rates::interestrate::RateDefinition;
using time::daycounter::DayCounter;
using time::date::Date;
using time::enums::Frequency;
using time::enums::TimeUnit;
using time::period::Period;

using fixedincome_support::error_text;
using fixedincome_support::v;

// The rate definition shared by the fixed-rate bond and deposit tests. It differs in day counter
// from the stepped-bond templates, which use Thirty360 by default.
const RateDefinition kAct360{DayCounter::Actual360, Compounding::Simple, Frequency::Annual};

template <class T>
MakeFixedRateBond<T> bond() {
    // A maker with the required fields set and the optional ones left alone. Tests add or replace
    // one setting, so an error can be traced to that change, and the defaults stay visible in the
    // result. The two-year term gives four semiannual periods or two annual ones.
    return MakeFixedRateBond<T>()
        .with_notional(1000.0)
        .with_start_date(D("2025-01-15"))
        .with_maturity_date(D("2027-01-15"))
        .with_rate(0.04)
        .with_rate_definition(kAct360)
        .with_currency(Currency::EUR)
        .with_identifier("BOND");
}

template <class T>
std::size_t count(const std::vector<CashflowType<T>>& flows, CashflowKind kind) {
    std::size_t n = 0;
    // The comparison yields 0 or 1, so the sum is the number of flows of that kind.
    for (const auto& c : flows) n += c.kind() == kind;
    return n;
}

// The order of checks is read from makers with several things missing: the message names the first
// failure, and a row supplies what the rows before it lacked. The order is tenors, empty dates,
// notional, start, maturity, rate, rate definition, currency and identifier, and then the checks
// on the schedule and payments.
TEST(MakeFixedRateBond, CheckOrder) {
    const char* tenors =
        "Unresolved product: MakeFixedRateBond has unresolved date tenors. Supply the corresponding absolute dates "
        "or call maker.build_using(&context)";
    struct Row {
        MakeFixedRateBond<double> maker;
        const char* expected;
    };
    // The first row has no notional either, yet the unresolved tenor is reported. In the second, a
    // tenor set after the maturity date makes the maker unresolved again. The first coupon date
    // must be strictly after the start, so an equal date is refused.
    const Row rows[] = {
        {MakeFixedRateBond<double>().with_first_coupon_tenor(Period(6, TimeUnit::Months)), tenors},
        {bond<double>().with_maturity_tenor(Period(2, TimeUnit::Years)), tenors},
        {MakeFixedRateBond<double>().with_first_coupon_date(Date()), "Invalid value error: MakeFixedRateBond dates must not be empty"},
        {MakeFixedRateBond<double>().with_start_date(D("2025-01-01")), "Value not set error: Notional"},
        {MakeFixedRateBond<double>().with_notional(1.0), "Value not set error: Start date"},
        {MakeFixedRateBond<double>().with_notional(1.0).with_start_date(D("2025-01-01")), "Value not set error: Maturity date"},
        {MakeFixedRateBond<double>().with_notional(1.0).with_start_date(D("2025-01-01")).with_maturity_date(D("2026-01-01")),
         "Value not set error: Rate"},
        {MakeFixedRateBond<double>().with_notional(1.0).with_start_date(D("2025-01-01")).with_maturity_date(D("2026-01-01")).with_rate(0.01),
         "Value not set error: Rate definition"},
        {bond<double>().with_currency(Currency::EUR).with_identifier("x").with_payment_structure(PaymentStructure::Other),
         "Value not set error: Disbursements"},
        {bond<double>().with_first_coupon_date(D("2025-01-15")), "Invalid value error: First coupon date must be after start date"},
        {bond<double>(), "ok"},
    };
    // The row number is printed because different rows can expect the same message.
    for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(error_text(rows[i].maker.build()), rows[i].expected) << "row " << i;
    auto no_currency = MakeFixedRateBond<double>().with_notional(1.0).with_start_date(D("2025-01-01"))
        .with_maturity_date(D("2026-01-01")).with_rate(0.01).with_rate_definition(kAct360);
    // Currency is asked for before the identifier. This maker lacks both, and supplying the first
    // brings up the second error.
    EXPECT_EQ(error_text(no_currency.build()), "Value not set error: Currency");
    EXPECT_EQ(error_text(no_currency.with_currency(Currency::EUR).build()), "Value not set error: Identifier");
    // A date set after its tenor drops the tenor.
    EXPECT_TRUE(bond<double>().with_start_tenor(Period(1, TimeUnit::Months)).with_start_date(D("2025-01-15")).build().ok());
}

TEST(MakeFixedRateBond, DefaultsAndLeg) {
    auto b = bond<Dual>().build();
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    // Units, side and payment frequency were not given to the maker, so these checks fix its
    // defaults.
    EXPECT_EQ(b->units, 100.0);
    EXPECT_EQ(b->identifier, "BOND");
    EXPECT_EQ(b->leg.side, Side::LongReceive);
    EXPECT_EQ(b->leg.asset_class(), core::instrument::AssetClass::FixedIncome);
    // Semiannual over two years, bullet: four coupons, the advance and one redemption.
    EXPECT_EQ(count(b->leg.cashflows, CashflowKind::FixedRateCoupon), 4u);
    EXPECT_EQ(count(b->leg.cashflows, CashflowKind::Redemption), 1u);
    EXPECT_EQ(count(b->leg.cashflows, CashflowKind::Disbursement), 1u);
    for (const auto& c : b->leg.cashflows)
        if (const auto* f = c.get_if<FixedRateCoupon<Dual>>()) {
            // Exact comparisons are fine here, as the rate and the notional are passed through
            // with no arithmetic.
            EXPECT_EQ(v(f->rate.rate), 0.04);
            EXPECT_EQ(f->rate.rate_definition, kAct360);
            EXPECT_EQ(f->notional, 1000.0);
        }
    EXPECT_FALSE(b->discount_index.has_value());
    // Nothing but the bond is set on the trade, so its identifier and yield definition must be
    // derived from the bond.
    instruments::fixedincome::fixedratebond::FixedRateBondTrade<Dual> trade;
    trade.bond = *b;
    EXPECT_EQ(trade.identifier(), "BOND");
    ASSERT_TRUE(trade.yield_rate_definition().ok());
    EXPECT_EQ(*trade.yield_rate_definition(), kAct360);

    // Two annual periods with equal redemptions repay the principal in two parts, one for each
    // period, instead of once at maturity.
    auto amortising = bond<double>()
                          .with_payment_structure(PaymentStructure::EqualRedemptions)
                          .with_payment_frequency(Frequency::Annual)
                          .with_discount_index(MarketIndex::ESTR)
                          .with_units(1.0)
                          .build();
    ASSERT_TRUE(amortising.ok()) << amortising.error().to_string();
    EXPECT_EQ(count(amortising->leg.cashflows, CashflowKind::Redemption), 2u);
    // The discount index has to reach both the bond and its leg, because each exposes it
    // separately.
    EXPECT_EQ(amortising->discount_index, MarketIndex(MarketIndex::ESTR));
    EXPECT_EQ(amortising->leg.discount_index(), MarketIndex(MarketIndex::ESTR));
    EXPECT_EQ(amortising->units, 1.0);
}

TEST(MakeFixedRateBond, EachDualBuildAddsItsOwnRateInput) {
    // Recording must be on before the builds, or the rates would get no tape nodes and the check
    // on has_node would fail.
    ad::tape::start_recording_fwd();
    // The maker is const and is built twice, so build must leave it unchanged.
    const auto maker = bond<Dual>();
    auto first = maker.build();
    auto second = maker.build();
    ASSERT_TRUE(first.ok() && second.ok());
    // Returns a reference into the bond's own coupon, so the bond has to outlive it. If no fixed
    // coupon is found, it refers to a static default value and not to a local that would be gone
    // after the return.
    auto rate_of = [](const FixedRateBond<Dual>& b) -> const Dual& {
        for (const auto& c : b.leg.cashflows)
            if (const auto* f = c.get_if<FixedRateCoupon<Dual>>()) return f->rate.rate;
        static const Dual none;
        return none;
    };
    const Dual& a = rate_of(*first);
    const Dual& b = rate_of(*second);
    EXPECT_EQ(v(a), 0.04);
    EXPECT_EQ(v(b), 0.04);
    ASSERT_TRUE(a.has_node() && b.has_node());
    // Equal values are not enough: each build registers its own input, so the sensitivities of two
    // bonds made by one maker stay separate.
    EXPECT_NE(a.node().stamp, b.node().stamp);
    // Same terms, same schedule.
    ASSERT_EQ(first->leg.cashflows.size(), second->leg.cashflows.size());
    for (std::size_t i = 0; i < first->leg.cashflows.size(); ++i)
        EXPECT_EQ(first->leg.cashflows[i].payment_date(), second->leg.cashflows[i].payment_date());
    // Recording is stopped before the tape is rewound, so later tests start without this one's
    // nodes. The references above are not used after this point.
    ad::tape::stop_recording_fwd();
    ad::tape::rewind_to_init_fwd();
}

template <class T>
MakeFloatingRateNote<T> note() {
    // One year on a three-month index, with frequency, spread and side left unset so that the
    // defaults can be checked. Four coupons result from the quarterly default.
    return MakeFloatingRateNote<T>()
        .with_notional(500.0)
        .with_start_date(D("2025-01-15"))
        .with_maturity_date(D("2026-01-15"))
        .with_forward_index(MarketIndex::EURIBOR3m)
        .with_currency(Currency::EUR)
        .with_identifier("FRN");
}

TEST(MakeFloatingRateNote, CheckOrderDefaultsAndSide) {
    // Lacks currency, index and identifier. The lines below supply them one by one and repeat the
    // settings already made, so no line relies on what an earlier chain did to this maker.
    auto base = MakeFloatingRateNote<double>().with_notional(1.0).with_start_date(D("2025-01-01")).with_maturity_date(D("2026-01-01"));
    EXPECT_EQ(error_text(base.build()), "Value not set error: Currency");
    EXPECT_EQ(error_text(base.with_currency(Currency::EUR).build()), "Value not set error: Forward index");
    EXPECT_EQ(error_text(base.with_currency(Currency::EUR).with_forward_index(MarketIndex::EURIBOR3m).build()),
              "Value not set error: Identifier");
    // The start date is already set, but a tenor given after it wins and has to be resolved before
    // the note can be built.
    EXPECT_EQ(error_text(note<double>().with_start_tenor(Period(1, TimeUnit::Days)).with_notional(1.0).build()),
              "Unresolved product: MakeFloatingRateNote has unresolved date tenors. Supply the corresponding absolute "
              "dates or call maker.build_using(&context)");
    EXPECT_EQ(error_text(note<double>().with_maturity_date(Date()).build()),
              "Invalid value error: MakeFloatingRateNote dates must not be empty");
    // Equal payments need coupon amounts known in advance to size the principal in each
    // instalment, and a floating rate does not give them.
    EXPECT_EQ(error_text(note<double>().with_payment_structure(PaymentStructure::EqualPayments).build()),
              "Invalid value error: Equal payments structure is not compatible with floating rate leg");

    struct Row {
        std::optional<Side> side;
        Side leg_side;
    };
    // The first row leaves the side unset and must give the same leg as asking for LongReceive.
    for (const Row& r : {Row{std::nullopt, Side::LongReceive}, Row{Side::LongReceive, Side::LongReceive},
                         Row{Side::PayShort, Side::PayShort}}) {
        auto m = note<Dual>();
        // The setter is called just for rows with a side; calling it with a default value would
        // hide what the maker does when none is given.
        if (r.side) m = std::move(m).with_side(*r.side);
        auto n = m.build();
        ASSERT_TRUE(n.ok()) << n.error().to_string();
        EXPECT_EQ(n->leg.side, r.leg_side);
        // Quarterly by default, spread 0.
        EXPECT_EQ(count(n->leg.cashflows, CashflowKind::FloatingRateCoupon), 4u);
        for (const auto& c : n->leg.cashflows)
            if (const auto* f = c.get_if<FloatingRateCoupon<Dual>>()) {
                EXPECT_EQ(v(f->spread()), 0.0);
            }
        EXPECT_EQ(n->forward_index, MarketIndex(MarketIndex::EURIBOR3m));
        EXPECT_EQ(n->units, 100.0);
    }
    // The plain double version returns its spread directly, so no helper is needed to read the
    // value.
    auto spread = note<double>().with_spread(0.002).build();
    ASSERT_TRUE(spread.ok());
    for (const auto& c : spread->leg.cashflows)
        if (const auto* f = c.get_if<FloatingRateCoupon<double>>()) {
            EXPECT_EQ(f->spread(), 0.002);
        }
}

TEST(MakeFixedRateDeposit, PaysOnceWithItsPrincipal) {
    // Starts without rate, rate definition, currency and identifier. As with the note, the chains
    // below repeat the earlier settings, so each error shows the next missing field.
    auto base = MakeFixedRateDeposit<Dual>().with_notional(1e6).with_start_date(D("2025-01-15")).with_maturity_date(D("2025-07-15"));
    EXPECT_EQ(error_text(base.build()), "Value not set error: Rate");
    EXPECT_EQ(error_text(base.with_rate(0.03).build()), "Value not set error: Rate definition");
    EXPECT_EQ(error_text(base.with_rate(0.03).with_rate_definition(kAct360).with_currency(Currency::EUR).build()),
              "Value not set error: Identifier");
    // No notional is set here, yet the empty date is reported first, as in the other makers.
    EXPECT_EQ(error_text(MakeFixedRateDeposit<double>().with_start_date(Date()).build()),
              "Invalid value error: MakeFixedRateDeposit dates must not be empty");
    EXPECT_EQ(error_text(MakeFixedRateDeposit<double>().with_maturity_tenor(Period(6, TimeUnit::Months)).build()),
              "Unresolved product: MakeFixedRateDeposit has unresolved date tenors. Supply the corresponding absolute "
              "dates or call maker.build_using(&context)");

    auto d = base.with_rate(0.03).with_rate_definition(kAct360).with_currency(Currency::EUR).with_identifier("DEP").build();
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    // A single coupon covers the whole term from start to maturity: six months here, with no
    // frequency given.
    ASSERT_EQ(count(d->leg.cashflows, CashflowKind::FixedRateCoupon), 1u);
    for (const auto& c : d->leg.cashflows) {
        if (const auto* f = c.get_if<FixedRateCoupon<Dual>>()) {
            EXPECT_EQ(f->accrual_start_date, D("2025-01-15"));
            EXPECT_EQ(f->accrual_end_date, D("2025-07-15"));
        }
        if (const auto* r = c.get_if<Redemption<Dual>>()) {
            // The full principal comes back on the maturity date, the day on which the coupon
            // period ends.
            EXPECT_EQ(v(r->amount), 1e6);
            EXPECT_EQ(r->payment_date, D("2025-07-15"));
        }
    }
    EXPECT_EQ(d->leg.side, Side::LongReceive);
    EXPECT_EQ(d->start_date, D("2025-01-15"));
    EXPECT_EQ(d->maturity_date, D("2025-07-15"));
    EXPECT_EQ(d->units, 100.0);
    auto paying = base.with_rate(0.03).with_rate_definition(kAct360).with_currency(Currency::EUR).with_identifier("DEP")
                      .with_side(Side::PayShort).build();
    ASSERT_TRUE(paying.ok());
    EXPECT_EQ(paying->leg.side, Side::PayShort);
}

// ---- stepped-coupon bonds ---------------------------------------------------------------------------------

CashflowType<Dual> fixed_template(double rate, DayCounter dc = DayCounter::Thirty360) {
    // An empty date stands in for the payment and accrual dates. A template supplies the rate and
    // its conventions; the maker fills in the dates and replaces the notional of 1 with the amount
    // outstanding in each period.
    const Date p;
    return FixedRateCoupon<Dual>(InterestRate<Dual>{Dual::constant(rate), RateDefinition{dc, Compounding::Simple, Frequency::Annual}},
                                 1.0, p, p, p);
}
CashflowType<Dual> floating_template(MarketIndex index) {
    // Works like the fixed template, with the index and a zero spread as the terms that matter.
    const Date p;
    return FloatingRateCoupon<Dual>(index, p, p, p, 1.0, Dual::constant(0.0));
}

// Three annual periods from 2025-06-15 to 2028-06-15.
MakeSteppedCouponBond stepped() {
    // One coupon and one percentage are enough for three periods, because the last entry of a
    // shorter list is repeated. Calling a list setter again replaces the list and does not append
    // to it.
    return MakeSteppedCouponBond()
        .with_start_date(D("2025-06-15"))
        .with_maturity_date(D("2028-06-15"))
        .with_payment_frequency(Frequency::Annual)
        .with_notional(1000.0)
        .with_identifier("SCB")
        .with_currency(Currency::EUR)
        .with_coupons({fixed_template(0.03)})
        .with_notional_percentages({1.0});
}

TEST(MakeSteppedCouponBond, TemplatesAndPercentagesOverThreePeriods) {
    // The lists grow to rates of 3%, 5%, 5% and outstanding shares of 1, 0.5, 0.5. The drop after
    // the first period redeems 1000 x (1 - 0.5) = 500; there is no drop after the second, so no
    // flow is made there; the last 500 falls due at maturity.
    auto b = stepped().with_coupons({fixed_template(0.03), fixed_template(0.05)}).with_notional_percentages({1.0, 0.5}).build();
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    const auto& flows = b->leg().cashflows;
    // Advance, coupon 1 on 1000, half redeemed, coupons 2 and 3 on 500, the rest redeemed at maturity.
    struct Expected {
        CashflowKind kind;
        double amount_or_notional;
        double rate;
        const char* date;
    };
    // On a shared date the coupon comes before the redemption, and the loop compares by position,
    // so this order is part of the expectation.
    const Expected expected[] = {
        {CashflowKind::Disbursement, 1000.0, 0.0, "2025-06-15"},   {CashflowKind::FixedRateCoupon, 1000.0, 0.03, "2026-06-15"},
        {CashflowKind::Redemption, 500.0, 0.0, "2026-06-15"},      {CashflowKind::FixedRateCoupon, 500.0, 0.05, "2027-06-15"},
        {CashflowKind::FixedRateCoupon, 500.0, 0.05, "2028-06-15"}, {CashflowKind::Redemption, 500.0, 0.0, "2028-06-15"},
    };
    // Ends the test on a wrong count, which keeps the loop from indexing past the end of the
    // expected table.
    ASSERT_EQ(flows.size(), std::size(expected));
    for (std::size_t i = 0; i < flows.size(); ++i) {
        ASSERT_EQ(flows[i].kind(), expected[i].kind) << i;
        EXPECT_EQ(flows[i].payment_date(), D(expected[i].date)) << i;
        if (const auto* c = flows[i].get_if<FixedRateCoupon<Dual>>()) {
            EXPECT_EQ(c->notional, expected[i].amount_or_notional) << i;
            EXPECT_EQ(v(c->rate.rate), expected[i].rate) << i;
            // No coupon day counter: the template's own rate definition.
            EXPECT_EQ(c->rate.rate_definition.day_counter, DayCounter::Thirty360);
        } else if (const auto* r = flows[i].get_if<Redemption<Dual>>()) {
            EXPECT_EQ(v(r->amount), expected[i].amount_or_notional) << i;
        } else {
            // The kind was asserted at the top of the loop, so what remains here is a disbursement
            // and the pointer is not null.
            EXPECT_EQ(v(flows[i].get_if<Disbursement<Dual>>()->amount), 1000.0);
        }
    }
    // The instrument keeps the lists as supplied.
    EXPECT_EQ(b->coupons().size(), 2u);
    EXPECT_EQ(b->notional_percentages(), (std::vector<double>{1.0, 0.5}));
    // The leg's start date is the first coupon's payment date, a year after the advance of 15 June
    // 2025.
    EXPECT_EQ(b->leg().start_date, D("2026-06-15"));
    EXPECT_EQ(b->leg().end_date, D("2028-06-15"));
    EXPECT_FALSE(b->leg().forward_index.has_value());
    EXPECT_EQ(b->units(), 100.0);

    // The override replaces the day counter alone: the template's Thirty360 becomes Actual360,
    // while its compounding and frequency stay.
    auto dc = stepped().with_coupon_day_counter(DayCounter::Actual360).build();
    ASSERT_TRUE(dc.ok());
    for (const auto& c : dc->leg().cashflows)
        if (const auto* f = c.get_if<FixedRateCoupon<Dual>>()) {
            EXPECT_EQ(f->rate.rate_definition, (RateDefinition{DayCounter::Actual360, Compounding::Simple, Frequency::Annual}));
        }

    // The helper pads a short list with its last entry and cuts a long one to the requested
    // length. The maker refuses lists longer than the number of periods, so cutting is tested just
    // here.
    EXPECT_EQ(repeat_last(std::vector<int>{1, 2}, 4), (std::vector<int>{1, 2, 2, 2}));
    EXPECT_EQ(repeat_last(std::vector<int>{1, 2, 3}, 2), (std::vector<int>{1, 2}));
}

TEST(MakeSteppedCouponBond, CheckOrder) {
    const char* tenors =
        "Unresolved product: MakeSteppedCouponBond has unresolved date tenors. Supply the corresponding absolute "
        "dates or call maker.build_using(&context)";
    struct Row {
        // Each row stores a function, so its maker is created when the loop reaches it.
        std::function<MakeSteppedCouponBond()> maker;
        const char* expected;
    };
    // As with the other makers, the message names the first failed check, but here start and
    // maturity come before notional, and identifier before currency. List lengths are checked
    // against the periods: three coupons do not fit two periods. Shares must start at 1.0 and
    // never rise, so 1.0, 0.5, 0.7 fails. A call window must lie strictly between start and final
    // payment: 16 June 2025 to 14 June 2028 passes, while a call on the start date is refused and
    // printed as a one-day window.
    const Row rows[] = {
        {[] { return MakeSteppedCouponBond().with_next_to_last_coupon_tenor(Period(1, TimeUnit::Years)); }, tenors},
        {[] { return stepped().with_call_schedule_tenors({CallScheduleTenor{Period(1, TimeUnit::Years), std::nullopt, 100.0}}); }, tenors},
        {[] {
             // Supplying absolute call dates drops the call tenors set before, even when the new
             // list is empty, so the maker has nothing left to resolve.
             return stepped()
                 .with_call_schedule_tenors({CallScheduleTenor{Period(1, TimeUnit::Years), std::nullopt, 100.0}})
                 .with_call_schedule({});
         },
         "ok"},
        {[] { return MakeSteppedCouponBond().with_next_to_last_coupon_date(Date()); },
         "Invalid value error: MakeSteppedCouponBond dates must not be empty"},
        {[] { return MakeSteppedCouponBond().with_notional(1.0); }, "Value not set error: Start date"},
        {[] { return MakeSteppedCouponBond().with_start_date(D("2025-01-01")); }, "Value not set error: Maturity date"},
        {[] { return MakeSteppedCouponBond().with_start_date(D("2025-01-01")).with_maturity_date(D("2026-01-01")); },
         "Value not set error: Notional"},
        {[] { return MakeSteppedCouponBond().with_start_date(D("2025-01-01")).with_maturity_date(D("2026-01-01")).with_notional(1.0); },
         "Value not set error: Identifier"},
        {[] { return MakeSteppedCouponBond().with_start_date(D("2025-01-01")).with_maturity_date(D("2026-01-01")).with_notional(1.0).with_identifier("x"); },
         "Value not set error: Currency"},
        {[] { return stepped().with_notional(0.0); }, "Invalid value error: Stepped-coupon bond notional must be finite and positive"},
        {[] { return stepped().with_notional(std::nan("")); }, "Invalid value error: Stepped-coupon bond notional must be finite and positive"},
        {[] { return stepped().with_payment_frequency(Frequency::OtherFrequency); },
         "Invalid value error: Payment frequency OtherFrequency has no schedule tenor"},
        {[] { return stepped().with_maturity_date(D("2025-06-15")); }, "Invalid value error: Stepped-coupon bond requires at least one coupon period"},
        {[] { return stepped().with_coupons({}).with_notional_percentages({}); },
         "Invalid value error: Stepped-coupon bond requires at least one coupon definition"},
        {[] { return stepped().with_notional_percentages({}); },
         "Invalid value error: Stepped-coupon bond requires at least one notional percentage"},
        {[] { return stepped().with_maturity_date(D("2027-06-15")).with_coupons({fixed_template(0.01), fixed_template(0.02), fixed_template(0.03)}); },
         "Invalid value error: Coupon list has 3 entries but the bond has only 2 payment periods"},
        {[] { return stepped().with_notional_percentages({1.0, 0.9, 0.8, 0.7}); },
         "Invalid value error: Notional-percentage list has 4 entries but the bond has only 3 payment periods"},
        {[] { return stepped().with_notional_percentages({0.9}); }, "Invalid value error: The first outstanding-notional percentage must be 1.0"},
        {[] { return stepped().with_notional_percentages({1.0, 0.5, 0.7}); },
         "Invalid value error: Outstanding-notional percentages must be non-increasing"},
        // 1.0 then 0.0 passes the maker's own checks and fails at the second period's coupon.
        {[] { return stepped().with_notional_percentages({1.0, 0.0}); }, "Invalid value error: Invalid coupon notional or accrual period"},
        {[] { return stepped().with_units(0.0); }, "Invalid value error: Stepped-coupon bond units must be finite and positive"},
        {[] { return stepped().with_call_schedule({{D("2025-06-15"), std::nullopt, 100.0}}); },
         "Invalid value error: Bond call window 2025-06-15 through 2025-06-15 must follow start 2025-06-15 and precede final payment 2028-06-15"},
        {[] { return stepped().with_call_schedule({{D("2025-06-16"), D("2028-06-14"), 100.0}}); }, "ok"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(error_text(rows[i].maker().build()), rows[i].expected) << "row " << i;
}

TEST(MakeSteppedCouponBond, ForwardIndexOfTheTemplates) {
    // A fixed template has no index and does not compete, so the single floating one decides the
    // index of the leg.
    auto one = stepped().with_coupons({floating_template(MarketIndex::EURIBOR6m), fixed_template(0.02)}).build();
    ASSERT_TRUE(one.ok()) << one.error().to_string();
    EXPECT_EQ(one->leg().forward_index, MarketIndex(MarketIndex::EURIBOR6m));
    auto two = stepped().with_coupons({floating_template(MarketIndex::EURIBOR6m), floating_template(MarketIndex::EURIBOR3m)}).build();
    ASSERT_TRUE(two.ok());
    // With two different indices no single one describes the leg, so the field is left empty and
    // the build still succeeds.
    EXPECT_FALSE(two->leg().forward_index.has_value());
}

}  // namespace

}  // namespace bondmakers_test
