/*
 * Checks how coupon templates without real dates become dated coupons, what those coupons pay,
 * which inputs are refused and how cashflows turn into their differentiable form. A template
 * carries rate, spread or payoff, and for_period supplies the dates and notional; a coupon on an
 * index then needs a fixing before it has an amount. Most refusals are compared through one helper
 * that turns a result into text. The tests using Dual share the global recording tape, so they
 * start recording before creating inputs, and stop and rewind it at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "date_literals.hpp"
#include "instruments/cashflows/cashflowtype.hpp"
#include "cashflows/support.hpp"

namespace coupons_test {

using marivel::ad::dual::Dual;
using marivel::indices::marketindex::MarketIndex;
using marivel::instruments::cashflows::cashflowtype::CashflowKind;
using marivel::instruments::cashflows::cashflowtype::CashflowType;
using marivel::instruments::cashflows::cashflowtype::ConstantAmount;
using marivel::instruments::cashflows::cashflowtype::Disbursement;
using marivel::instruments::cashflows::cashflowtype::fixed_cashflow;
using marivel::instruments::cashflows::cashflowtype::FixedRateCoupon;
using marivel::instruments::cashflows::cashflowtype::floating_cashflow;
using marivel::instruments::cashflows::cashflowtype::FloatingRateCoupon;
using marivel::instruments::cashflows::cashflowtype::OptionEmbeddedCashflow;
using marivel::instruments::cashflows::cashflowtype::OptionEmbeddedCoupon;
using marivel::instruments::cashflows::cashflowtype::Redemption;
using marivel::instruments::cashflows::cashflowtype::validate_coupon_payoff;
using marivel::instruments::cashflows::payoffops::PayoffOps;
using marivel::rates::compounding::Compounding;
using marivel::rates::interestrate::InterestRate;
using marivel::rates::interestrate::RateDefinition;
using marivel::testing::D;
using marivel::time::date::Date;
using marivel::time::daycounter::DayCounter;
using marivel::time::enums::Frequency;
using marivel::utils::errors::ErrorKind;
namespace tape = marivel::ad::tape;

namespace {

using Flow = CashflowType<double>;
using cashflows_support::kInf;
using cashflows_support::kNaN;
using cashflows_support::kAct360Simple;

// Turns a result into "ok" or its error detail, so that a table can state success and failure in
// one column. The error kind is lost here; tests that depend on it read variant() themselves.
template <class R>
std::string outcome(const R& r) {
    return r.ok() ? "ok" : r.error().detail();
}

// The notional of 1 and the three equal dates are placeholders, which for_period replaces. A NaN
// rate can be put in as well: it is refused when the template is dated, not when it is built.
Flow fixed_template(double rate, RateDefinition def = kAct360Simple) {
    const Date p = D("1970-01-01");
    return FixedRateCoupon<double>(InterestRate<double>{rate, def}, 1.0, p, p, p);
}

}  // namespace

TEST(CouponTemplates, FloatingTemplatesAndAllInStrikes) {
    // With neither floor nor cap the factory gives a plain floating coupon; a single strike is
    // enough to get the option-embedded kind instead.
    const Flow plain = Flow::floating(MarketIndex::EURIBOR3m, 0.01, std::nullopt, std::nullopt);
    const auto* f = plain.get_if<FloatingRateCoupon<double>>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->accrual_start_date(), D("1970-01-01"));
    EXPECT_EQ(f->accrual_end_date(), D("1970-01-01"));
    EXPECT_EQ(f->payment_date(), D("1970-01-01"));
    EXPECT_EQ(f->notional(), 1.0);
    EXPECT_EQ(f->spread(), 0.01);

    const Flow collar = Flow::floating(MarketIndex::EURIBOR3m, 0.01, 0.02, 0.05);
    const auto* o = collar.get_if<OptionEmbeddedCoupon<double>>();
    ASSERT_NE(o, nullptr);
    // Strikes are quoted on the whole coupon rate, while the payoff acts on the index alone, so
    // the spread is taken off first: cap 0.05 becomes 0.04 and floor 0.02 becomes 0.01. The same
    // subtraction is written out because the payoffs are compared with ==.
    const double c = 0.05 - 0.01, fl = 0.02 - 0.01;
    EXPECT_TRUE(o->payoff == PayoffOps::max(PayoffOps::min(PayoffOps::index(), PayoffOps::constant(c)),
                                            PayoffOps::constant(fl)));
    // The day counter stays open in the template and is settled when the coupon is dated.
    EXPECT_FALSE(o->day_counter.has_value());
    EXPECT_FALSE(o->fixing.has_value());

    // A dated coupon from the template pays at most the cap itself and at least the floor itself.
    auto dated = collar.for_period(D("2025-01-15"), D("2025-04-15"), D("2025-04-15"), 100.0, std::nullopt);
    ASSERT_TRUE(dated.ok());
    // A non-const reference into the dated cashflow, so the loop can set one fixing after another
    // on the same coupon.
    auto& coupon = std::get<OptionEmbeddedCoupon<double>>(dated->variant());
    const double tau = 90.0 / 360.0;
    struct Row { double fixing, paid_rate; };
    // With a fixing of 0.10 the payoff is min(0.10, 0.04) = 0.04, and the spread of 0.01 brings it
    // to the cap of 0.05, or 1.25 on 100 for 90 days. A fixing of -0.01 is lifted to 0.01 and pays
    // 0.02; 0.03 lies between the strikes and pays 0.04.
    for (const Row& r : {Row{0.10, 0.05}, Row{-0.01, 0.02}, Row{0.03, 0.04}}) {
        coupon.fixing = r.fixing;
        EXPECT_NEAR(*coupon.amount(), r.paid_rate * tau * 100.0, 1e-12) << r.fixing;
    }
    // Only a cap: Min(Index, Const(cap - spread)).
    const Flow capped = Flow::floating(MarketIndex::EURIBOR3m, 0.01, std::nullopt, 0.05);
    EXPECT_EQ(capped.get_if<OptionEmbeddedCoupon<double>>()->payoff.to_string(), "Min(Index, Const(0.04))");
}

TEST(CouponTemplates, FloatingCashflowChecksTheCollar) {
    const Date s = D("2025-01-15"), e = D("2025-04-15");
    // The strikes are passed floor first, then cap, so 0.05 and 0.02 are a floor above its cap.
    auto refused = floating_cashflow<double>(MarketIndex::EURIBOR3m, 100.0, 0.0, 0.05, 0.02, s, e, e);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().variant(), ErrorKind::InvalidValue);
    EXPECT_EQ(refused.error().detail(), "Coupon floor cannot exceed cap");
    // Equal strikes are allowed: max(min(index, 0.03), 0.03) is 0.03 for any fixing, yet the
    // coupon keeps its option-embedded kind and is not turned into a fixed one.
    auto equal = floating_cashflow<double>(MarketIndex::EURIBOR3m, 100.0, 0.0, 0.03, 0.03, s, e, e);
    ASSERT_TRUE(equal.ok());
    EXPECT_EQ(equal->kind(), CashflowKind::OptionEmbeddedCoupon);
    // Without strikes a floating coupon on the index's own day counter (EURIBOR: Actual360).
    auto plain = floating_cashflow<double>(MarketIndex::EURIBOR3m, 100.0, 0.001, std::nullopt, std::nullopt, s, e, e);
    ASSERT_TRUE(plain.ok());
    const auto& f = std::get<FloatingRateCoupon<double>>(plain->variant());
    EXPECT_EQ(f.day_counter(), DayCounter::Actual360);
    EXPECT_EQ(f.accrual_start_date(), s);
    EXPECT_EQ(outcome(floating_cashflow<double>(MarketIndex::EURIBOR3m, 1.0, kNaN, std::nullopt, std::nullopt, s, e, e)),
              "Coupon rates and spreads must be finite");
    // A bad spread gives a different message once there is a strike: the floor less the spread is
    // 0.01 minus infinity, so the payoff constant is already infinite and is reported before the
    // spread itself.
    EXPECT_EQ(outcome(floating_cashflow<double>(MarketIndex::EURIBOR3m, 1.0, kInf, 0.01, std::nullopt, s, e, e)),
              "Coupon payoff bounds must be finite");

    // On Dual the spread stays differentiable while the payoff constants use its value.
    tape::start_recording_fwd();
    Dual spread = Dual::make(0.01);
    auto dual = floating_cashflow<Dual>(MarketIndex::EURIBOR3m, 100.0, spread, 0.02, 0.05, s, e, e);
    ASSERT_TRUE(dual.ok());
    auto& oe = std::get<OptionEmbeddedCoupon<Dual>>(dual->variant());
    EXPECT_TRUE(oe.payoff == PayoffOps::max(PayoffOps::min(PayoffOps::index(), PayoffOps::constant(0.05 - 0.01)),
                                            PayoffOps::constant(0.02 - 0.01)));
    // The fixing of 0.03 lies between the net strikes 0.01 and 0.04, so neither bound is active.
    oe.fixing = Dual::make(0.03);
    auto amount = oe.amount();
    ASSERT_TRUE(amount.ok());
    ASSERT_TRUE(amount->backward_to_mark().ok());
    // The amount is (payoff + spread) * 0.25 * 100 and the strikes are plain constants, so the
    // derivative with respect to the spread is 25.
    EXPECT_NEAR(spread.adjoint()->value.value, 0.25 * 100.0, 1e-12);
    tape::stop_recording_fwd();
    tape::rewind_to_init_fwd();
}

TEST(CouponTemplates, ForPeriodEdgeCases) {
    const Flow fixed = fixed_template(0.05);
    const Date s = D("2025-01-15"), e = D("2025-07-15");
    // Each row is one call of for_period on the same 5 % template; what serves only to name the
    // row when it fails.
    struct Row {
        const char* what;
        double notional;
        Date start, end, payment;
        const char* outcome;
    };
    // The notional must be finite and above zero, and the start strictly before the end. These
    // faults share one message, so each bad row breaks just one rule, to leave no doubt about
    // which was hit. The payment date is not tied to the period in either direction.
    const Row rows[] = {
        {"regular", 100.0, s, e, e, "ok"},
        {"payment after the end", 100.0, s, e, e + 2, "ok"},
        {"zero notional", 0.0, s, e, e, "Invalid coupon notional or accrual period"},
        {"negative notional", -1.0, s, e, e, "Invalid coupon notional or accrual period"},
        {"infinite notional", kInf, s, e, e, "Invalid coupon notional or accrual period"},
        {"NaN notional", kNaN, s, e, e, "Invalid coupon notional or accrual period"},
        {"empty period", 100.0, s, s, e, "Invalid coupon notional or accrual period"},
        {"reversed period", 100.0, e, s, e, "Invalid coupon notional or accrual period"},
        // A business-day convention may pay a coupon before its accrual end, and a stub of a day or two
        // rolled Preceding before it starts: still a coupon of its period.
        {"paid a day early", 100.0, s, e, e - 1, "ok"},
        {"paid on its accrual start", 100.0, s, e, s, "ok"},
        {"paid before it starts", 100.0, s, e, s - 1, "ok"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(outcome(fixed.for_period(r.start, r.end, r.payment, r.notional, std::nullopt)), r.outcome) << r.what;

    // A redemption has no accrual period, so it cannot serve as a template even when the dates and
    // notional passed are valid.
    const Flow redemption = Redemption<double>{100.0, e};
    EXPECT_EQ(outcome(redemption.for_period(s, e, e, 100.0, std::nullopt)), "Coupon schedules require coupon cashflows");
    EXPECT_EQ(outcome(fixed_template(kNaN).for_period(s, e, e, 100.0, std::nullopt)),
              "Coupon rates and spreads must be finite");
}

// The definition passed in replaces the template's own, but the rate is carried over as a number:
// 0.04 semiannually compounded becomes 0.04 simple, with no conversion to an equivalent rate.
TEST(CouponTemplates, FixedTemplatesKeepTheRateAndTakeTheGivenDefinition) {
    const RateDefinition own{DayCounter::Actual365, Compounding::Compounded, Frequency::Semiannual};
    const RateDefinition given{DayCounter::Thirty360, Compounding::Simple, Frequency::Annual};
    const Flow t = fixed_template(0.04, own);
    auto with = t.for_period(D("2025-01-15"), D("2025-07-15"), D("2025-07-17"), 250.0, given);
    auto without = t.for_period(D("2025-01-15"), D("2025-07-15"), D("2025-07-15"), 250.0, std::nullopt);
    ASSERT_TRUE(with.ok() && without.ok());
    const auto& a = std::get<FixedRateCoupon<double>>(with->variant());
    EXPECT_EQ(a.rate.rate, 0.04);
    EXPECT_EQ(a.rate.rate_definition, given);
    EXPECT_EQ(a.notional, 250.0);
    EXPECT_EQ(a.payment_date, D("2025-07-17"));
    // Without a definition in the call, the template's own one is kept.
    EXPECT_EQ(std::get<FixedRateCoupon<double>>(without->variant()).rate.rate_definition, own);
}

TEST(CouponTemplates, FloatingTemplatesDropTheirFixingAndKeepTheirTerms) {
    Flow t = Flow::floating(MarketIndex::SOFR, 0.002, std::nullopt, std::nullopt);
    // A reference into the template's own variant: the setters below change t itself, which is
    // what for_period then reads.
    auto& ft = std::get<FloatingRateCoupon<double>>(t.variant());
    // Actual365 is not the usual basis for SOFR, so finding it on the dated coupon shows that the
    // template's setting was kept and not replaced by the index convention.
    ft.set_day_counter(DayCounter::Actual365);
    marivel::instruments::rates::oisconventions::OvernightCouponConventions c;
    c.lookback_days = 2;
    ASSERT_TRUE(ft.set_overnight_conventions(c).ok());
    // A fixing belongs to one period. If dating kept it, every coupon made from the template would
    // silently pay this 0.05.
    ft.set_fixing(0.05);
    auto dated = t.for_period(D("2025-01-15"), D("2025-04-15"), D("2025-04-17"), 1e6, std::nullopt);
    ASSERT_TRUE(dated.ok());
    const auto& f = std::get<FloatingRateCoupon<double>>(dated->variant());
    EXPECT_FALSE(f.fixing().has_value());
    EXPECT_EQ(f.day_counter(), DayCounter::Actual365);
    EXPECT_EQ(f.overnight_conventions(), std::optional(c));
    EXPECT_EQ(f.spread(), 0.002);
    EXPECT_EQ(f.notional(), 1e6);
    EXPECT_EQ(f.payment_date(), D("2025-04-17"));
    // With the fixing dropped, the amount is an error and not zero.
    EXPECT_EQ(outcome(f.amount()), "Fixing not set");
}

TEST(CouponTemplates, OptionEmbeddedTemplatesResolveTheirDayCounter) {
    // An equity index has no quoting convention: the template cannot be dated without its own basis.
    const Date p = D("1970-01-01");
    // No day counter is passed here, so dating has to ask the index for one, which an equity index
    // cannot give.
    const Flow on_equity = OptionEmbeddedCoupon<double>(PayoffOps::index(), MarketIndex::equity("ACME"), 1.0, 0.0, p, p, p);
    EXPECT_EQ(outcome(on_equity.for_period(D("2025-01-15"), D("2025-04-15"), D("2025-04-15"), 1.0, std::nullopt)),
              "Index is not rate index");
    // The same template with its own basis can be dated: the index is then not needed for the day
    // counter.
    const Flow with_basis = OptionEmbeddedCoupon<double>(PayoffOps::index(), MarketIndex::equity("ACME"), 1.0, 0.0, p,
                                                         p, p, DayCounter::Actual365);
    EXPECT_EQ(outcome(with_basis.for_period(D("2025-01-15"), D("2025-04-15"), D("2025-04-15"), 1.0, std::nullopt)), "ok");
    // On a rate index the dated coupon always carries the resolved basis.
    const Flow t = Flow::floating(MarketIndex::SONIA, 0.0, std::nullopt, 0.05);
    auto dated = t.for_period(D("2025-01-15"), D("2025-04-15"), D("2025-04-15"), 1.0, std::nullopt);
    ASSERT_TRUE(dated.ok());
    EXPECT_EQ(std::get<OptionEmbeddedCoupon<double>>(dated->variant()).day_counter, std::optional(DayCounter::Actual365));
}

TEST(CouponAmounts, FixedSimpleInterestAndOptionEmbeddedFixing) {
    // 360 days at 5 % on 100 under Actual360 is 5.0, whatever the compounding.
    for (Compounding comp : {Compounding::Simple, Compounding::Compounded, Compounding::Continuous}) {
        // Compounding must not enter the amount: quarterly compounding over this year of 360 days
        // would give about 5.09 in place of 5.0, and continuous compounding about 5.13.
        auto c = fixed_cashflow<double>(InterestRate<double>{0.05, {DayCounter::Actual360, comp, Frequency::Quarterly}},
                                        D("2025-01-01"), D("2025-12-27"), D("2025-12-27"), 100.0);
        ASSERT_TRUE(c.ok());
        const auto& f = std::get<FixedRateCoupon<double>>(c->variant());
        EXPECT_DOUBLE_EQ(*f.amount(), 5.0);
        // Accrual over part of the period uses the same simple rule: 30 of 360 days at 5 % on 100
        // is about 0.417.
        EXPECT_DOUBLE_EQ(*f.accrued_amount(D("2025-01-01"), D("2025-01-31")), 0.05 * 30.0 / 360.0 * 100.0);
    }
    EXPECT_EQ(outcome(fixed_cashflow<double>(InterestRate<double>{kInf, kAct360Simple}, D("2025-01-01"), D("2025-02-01"),
                                             D("2025-02-01"), 1.0)),
              "Coupon rates and spreads must be finite");

    const Date s = D("2025-01-15"), e = D("2025-04-15");
    // The payoff doubles the index, which makes visible that the spread is added after the payoff
    // and is not multiplied by it.
    OptionEmbeddedCoupon<double> oe(PayoffOps::times(PayoffOps::constant(2.0), PayoffOps::index()), MarketIndex::EURIBOR3m,
                                    100.0, 0.001, s, e, e);
    auto missing = oe.amount();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().variant(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error().detail(), "Fixing not set");
    oe.fixing = 0.03;
    // With a fixing of 0.03 the rate is 2 * 0.03 + 0.001 = 0.061, which over 90 days on 100 pays
    // 1.525. A spread inside the doubling would give 0.062.
    EXPECT_NEAR(*oe.amount(), (0.06 + 0.001) * 90.0 / 360.0 * 100.0, 1e-12);
    // The floating coupon's same text is an invalid-value error.
    FloatingRateCoupon<double> fl(MarketIndex::EURIBOR3m, s, e, e, 100.0, 0.0);
    // Callers that need to tell the two coupon types' missing fixings apart have to look at the
    // error kind, as the text is the same.
    EXPECT_EQ(fl.amount().error().variant(), ErrorKind::InvalidValue);
}

TEST(CouponValidation, PayoffBoundsAndCollars) {
    // Short names for the two payoff factories, to keep the table below readable.
    const auto I = PayoffOps::index;
    const auto C = PayoffOps::constant;
    struct Row {
        const char* what;
        PayoffOps payoff;
        const char* outcome;
    };
    // Only Max(Min(index, cap), floor) is treated as a collar. Its test is floor above cap, which
    // holds for an infinite floor but not for NaN, since comparisons with NaN are false; NaN
    // therefore falls through to the finiteness check. The tree is walked to its leaves, left side
    // first, so a collar fault on the left is reported ahead of a NaN on the right.
    const Row rows[] = {
        {"index", I(), "ok"},
        {"finite collar", PayoffOps::max(PayoffOps::min(I(), C(0.05)), C(0.01)), "ok"},
        {"floor equal to cap", PayoffOps::max(PayoffOps::min(I(), C(0.05)), C(0.05)), "ok"},
        {"floor above cap", PayoffOps::max(PayoffOps::min(I(), C(0.02)), C(0.05)), "Coupon floor cannot exceed cap"},
        {"infinite floor above cap reads as the collar fault", PayoffOps::max(PayoffOps::min(I(), C(0.02)), C(kInf)),
         "Coupon floor cannot exceed cap"},
        {"NaN floor is no collar fault", PayoffOps::max(PayoffOps::min(I(), C(0.02)), C(kNaN)),
         "Coupon payoff bounds must be finite"},
        {"infinite constant deep inside", PayoffOps::plus(I(), PayoffOps::times(C(2.0), C(-kInf))),
         "Coupon payoff bounds must be finite"},
        {"left subtree first", PayoffOps::minus(PayoffOps::max(PayoffOps::min(I(), C(0.0)), C(1.0)), C(kNaN)),
         "Coupon floor cannot exceed cap"},
        {"min outside max is not a collar", PayoffOps::min(PayoffOps::max(I(), C(0.05)), C(0.02)), "ok"},
    };
    for (const auto& r : rows) EXPECT_EQ(outcome(validate_coupon_payoff(r.payoff)), r.outcome) << r.what;

    const Date p = D("1970-01-01");
    // The payoff here is valid and the NaN sits in the spread, outside the tree, so
    // validate_coupon has to check more than the payoff.
    const Flow bad_spread = OptionEmbeddedCoupon<double>(I(), MarketIndex::SOFR, 1.0, kNaN, p, p, p);
    EXPECT_EQ(outcome(bad_spread.validate_coupon()), "Coupon rates and spreads must be finite");
    // The last of these has a payoff on an index like a coupon, but it is still refused: the kind
    // of cashflow decides, not the presence of a payoff.
    for (const Flow& not_coupon : {Flow(Redemption<double>{1.0, p}), Flow(Disbursement<double>{1.0, p}),
                                   Flow(ConstantAmount<double>{1.0, p}),
                                   Flow(OptionEmbeddedCashflow<double>{I(), MarketIndex::SOFR, 1.0})})
        EXPECT_EQ(outcome(not_coupon.validate_coupon()), "Coupon schedules require coupon cashflows");
}

TEST(CashflowConversion, EveryPlainNumberBecomesATapeInput) {
    // Recording comes first so that the numbers converted in the loop can get nodes on the tape.
    tape::start_recording_fwd();
    const Date d = D("2025-04-15");
    FloatingRateCoupon<double> fl(MarketIndex::SOFR, D("2025-01-15"), d, d, 10.0, 0.001);
    // The fixings are optional, so they are set here to give the conversion a number to carry
    // over.
    fl.set_fixing(0.04);
    OptionEmbeddedCoupon<double> oe(PayoffOps::index(), MarketIndex::EURIBOR3m, 10.0, 0.002, D("2025-01-15"), d, d);
    oe.fixing = 0.03;
    // One flow of each kind goes through the conversion. A new kind should be added here and, if
    // its number is not called amount, given its own branch below.
    const Flow flows[] = {FixedRateCoupon<double>(InterestRate<double>{0.05, kAct360Simple}, 10.0, D("2025-01-15"), d, d),
                          fl, oe, Redemption<double>{7.0, d}, Disbursement<double>{8.0, d}, ConstantAmount<double>{9.0, d},
                          OptionEmbeddedCashflow<double>{PayoffOps::index(), MarketIndex::SOFR, 3.0}};
    for (const auto& f : flows) {
        const CashflowType<Dual> dual = marivel::instruments::cashflows::cashflowtype::to_dual(f);
        EXPECT_EQ(dual.kind(), f.kind());
        EXPECT_EQ(dual.payment_date(), f.payment_date());
        std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                // The branches are chosen at compile time because the types differ in their
                // members; an ordinary if would not compile for types without a rate or a spread.
                if constexpr (std::is_same_v<C, FixedRateCoupon<Dual>>) {
                    EXPECT_TRUE(c.rate.rate.has_node());
                    EXPECT_EQ(c.rate.rate.value(), 0.05);
                } else if constexpr (std::is_same_v<C, FloatingRateCoupon<Dual>>) {
                    EXPECT_TRUE(c.spread().has_node());
                    EXPECT_TRUE(c.fixing()->has_node());
                    EXPECT_EQ(c.fixing()->value(), 0.04);
                } else if constexpr (std::is_same_v<C, OptionEmbeddedCoupon<Dual>>) {
                    EXPECT_TRUE(c.spread.has_node());
                    EXPECT_EQ(c.fixing->value(), 0.03);
                    // The payoff tree is carried over as it is: unlike the spread, it does not
                    // become a differentiable number.
                    EXPECT_TRUE(c.payoff == PayoffOps::index());
                } else {
                    // Reached by the redemption, the disbursement, the constant amount and the
                    // option-embedded cashflow, which all hold their number in amount.
                    EXPECT_TRUE(c.amount.has_node());
                }
            },
            dual.variant());
    }
    // Stopping and then rewinding leaves no recorded nodes behind for the next test that uses the
    // tape.
    tape::stop_recording_fwd();
    tape::rewind_to_init_fwd();
}

}  // namespace coupons_test
