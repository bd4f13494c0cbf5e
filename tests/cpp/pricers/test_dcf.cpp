// Discounted cashflows: the six products through one body, sensitivities against bumped curves, fair rates that
// reprice to zero, cashflow rows, past cashflows, currency conversion and the error table.
#include <gtest/gtest.h>

#include <cmath>

#include "instruments/rates/makebasisswap.hpp"
#include "instruments/rates/makecrosscurrencyswap.hpp"
#include "instruments/rates/makeovernightindexswap.hpp"
#include "instruments/rates/makeswap.hpp"
#include "market.hpp"
#include "pricers/cashflows/discountedcashflowpricer.hpp"

namespace dcf_test {

namespace {

using namespace marivel;
using namespace marivel::testing::pricers;
using core::request::Request;
using instruments::cashflows::cashflowtype::ConstantAmount;
using instruments::cashflows::cashflowtype::Disbursement;
using instruments::cashflows::cashflowtype::Redemption;
using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using instruments::cashflows::leg::Leg;
using pricers::cashflows::discountedcashflowpricer::DiscountedCashflowPricer;
using rates::interestrate::InterestRate;
using rates::interestrate::RateDefinition;
using SwapTrade = instruments::rates::swap::SwapTrade<Dual>;

Provider usd_market(Date reference = kRef, int bumped = -1, double bump = 0.0) {
    Provider p;
    p.data.base_currency = Currency::USD;
    p.data.elements.discount_curves.insert_or_assign(
        MarketIndex::SOFR, flat_curve(MarketIndex::SOFR, 0.04, "SOFR", reference, bumped, bump));
    return p;
}

SwapTrade sofr_swap(double fixed_rate, MarketIndex index = MarketIndex::SOFR, Currency ccy = Currency::USD) {
    auto built = instruments::rates::makeswap::MakeSwap<Dual>()
                     .with_identifier("SWP")
                     .with_notional(1e6)
                     .with_start_date(D("2025-01-15"))
                     .with_maturity_date(D("2030-01-15"))
                     .with_fixed_rate(fixed_rate)
                     .with_currency(ccy)
                     .with_market_index(index)
                     .build();
    EXPECT_TRUE(built.ok()) << error_text(built);
    return SwapTrade{std::move(*built), 1.0, kRef, core::trade::Side::LongReceive};
}

double value(const DiscountedCashflowPricer& pricer, const auto& trade, const Provider& p) {
    auto r = pricer.evaluate(trade, {Request::value()}, p);
    EXPECT_TRUE(r.ok()) << error_text(r);
    return r.ok() ? *r->price : std::nan("");
}

TEST(DiscountedCashflows, SwapFairRateSensitivitiesAndRows) {
    const DiscountedCashflowPricer pricer;
    const auto p = usd_market();
    const auto swap = sofr_swap(0.035);
    auto r = pricer.evaluate(swap, {Request::value(), Request::sensitivities(), Request::cashflows(),
                                    Request::fair_rate(0)},
                             p);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_NE(*r->price, 0.0);
    // The fair fixed rate reprices the swap to zero.
    EXPECT_NEAR(value(pricer, sofr_swap(*r->fair_rate), p), 0.0, 1e-6);
    // And a fair spread on the floating leg.
    auto spread = pricer.evaluate(swap, {Request::fair_rate(1)}, p);
    ASSERT_TRUE(spread.ok()) << error_text(spread);
    auto with_spread = instruments::rates::makeswap::MakeSwap<Dual>()
                           .with_identifier("SWP")
                           .with_notional(1e6)
                           .with_start_date(D("2025-01-15"))
                           .with_maturity_date(D("2030-01-15"))
                           .with_fixed_rate(0.035)
                           .with_spread(*spread->fair_rate)
                           .with_currency(Currency::USD)
                           .with_market_index(MarketIndex::SOFR)
                           .build();
    ASSERT_TRUE(with_spread.ok());
    EXPECT_NEAR(value(pricer, SwapTrade{*with_spread, 1.0, kRef, core::trade::Side::LongReceive}, p), 0.0, 1e-6);
    // Sensitivities against central differences of bumped discount-factor pillars.
    const double h = 1e-7;
    for (int y : {1, 3, 5, 6}) {
        const double fd = (value(pricer, swap, usd_market(kRef, y, h)) - value(pricer, swap, usd_market(kRef, y, -h))) /
                          (2 * h);
        EXPECT_NEAR(exposure(*r->sensitivities, "SOFR " + std::to_string(y) + "Y"), fd, 1e-6 * std::abs(fd) + 1e-2)
            << y;
    }
    // Rows: one per cashflow, signed by side, in leg order; floating rows carry the fixing the valuation set.
    const auto& t = *r->cashflows;
    std::size_t n = 0;
    for (const auto& leg : swap.instrument.legs) n += leg.cashflows.size();
    ASSERT_EQ(t.payment_date().size(), n);
    // The maker puts the principal exchange first on each leg: find the first coupon of each.
    auto first_of = [&](std::size_t leg, instruments::cashflows::cashflowtype::CashflowKind kind) {
        std::size_t row = 0;
        for (std::size_t l = 0; l < leg; ++l) row += swap.instrument.legs[l].cashflows.size();
        const auto& cfs = swap.instrument.legs[leg].cashflows;
        for (std::size_t i = 0; i < cfs.size(); ++i)
            if (cfs[i].kind() == kind) return std::pair{row + i, &cfs[i]};
        ADD_FAILURE() << "no such cashflow";
        return std::pair{row, &cfs[0]};
    };
    const auto [fixed_row, fixed_cf] = first_of(0, instruments::cashflows::cashflowtype::CashflowKind::FixedRateCoupon);
    const auto& fixed = *fixed_cf->get_if<FixedRateCoupon<Dual>>();
    const double sign0 = swap.instrument.legs[0].sign();
    EXPECT_NEAR(t.amount()[fixed_row], sign0 * fixed.amount()->value(), 1e-9);
    EXPECT_EQ(t.kind()[fixed_row], core::evaluationresults::CashflowKind::FixedRateCoupon);
    EXPECT_EQ(t.leg_index()[fixed_row], 0u);
    EXPECT_FALSE(t.fixing()[fixed_row]);
    const auto details = t.coupon_details(fixed_row);
    ASSERT_TRUE(details);
    EXPECT_EQ(details->rate, 0.035);
    EXPECT_EQ(details->notional, sign0 * 1e6);
    const auto [float_row, float_cf] =
        first_of(1, instruments::cashflows::cashflowtype::CashflowKind::FloatingRateCoupon);
    const auto& flt = *float_cf->get_if<FloatingRateCoupon<Dual>>();
    EXPECT_EQ(t.leg_index()[float_row], 1u);
    ASSERT_TRUE(t.fixing()[float_row]);
    EXPECT_EQ(*t.fixing()[float_row], flt.fixing()->value());
    EXPECT_NEAR(t.amount()[float_row], swap.instrument.legs[1].sign() * flt.amount()->value(), 1e-9);
    EXPECT_EQ(t.coupon_details(float_row)->forward_index, MarketIndex(MarketIndex::SOFR));
    // Principal rows: a disbursement row shows the negated signed amount.
    const auto [disb_row, disb_cf] = first_of(0, instruments::cashflows::cashflowtype::CashflowKind::Disbursement);
    EXPECT_EQ(t.amount()[disb_row], -(sign0 * disb_cf->get_if<Disbursement<Dual>>()->amount.value()));
    EXPECT_FALSE(t.coupon_details(disb_row));
    for (std::size_t i = 0; i < n; ++i) EXPECT_FALSE(t.caplet_strike()[i] || t.floorlet_strike()[i]);
}

Leg<Dual> deposit_leg(Date start, Date end, double rate) {
    Leg<Dual> leg;
    leg.currency_ = Currency::USD;
    leg.is_linear = true;
    leg.asset_class_ = core::instrument::AssetClass::FixedIncome;
    leg.discount_index_ = MarketIndex::SOFR;
    leg.cashflows.push_back(Disbursement<Dual>{Dual::constant(1e6), start});
    leg.cashflows.push_back(FixedRateCoupon<Dual>(
        InterestRate<Dual>{Dual::constant(rate), RateDefinition{time::daycounter::DayCounter::Actual360,
                                                                rates::compounding::Compounding::Simple,
                                                                time::enums::Frequency::Annual}},
        1e6, start, end, end));
    leg.cashflows.push_back(Redemption<Dual>{Dual::constant(1e6), end});
    return leg;
}

instruments::fixedincome::fixedratedeposit::FixedRateDepositTrade<Dual> deposit(Date start, Date end, double rate) {
    instruments::fixedincome::fixedratedeposit::FixedRateDepositTrade<Dual> t;
    t.deposit.identifier = "DEP";
    t.deposit.leg = deposit_leg(start, end, rate);
    t.deposit.currency = Currency::USD;
    return t;
}

double df(const Provider& p, Date d) {
    return p.data.elements.discount_curves.find(MarketIndex::SOFR)->second.curve()->discount_factor(d)->value();
}

// A floating-rate note on 1e6 with `periods` coupons of `months` months on `index` from `start`, its notional
// paid back with the last.
instruments::fixedincome::floatingratenote::FloatingRateNoteTrade<Dual> floating_note(const std::string& identifier,
                                                                                     Currency currency,
                                                                                     MarketIndex index, Date start,
                                                                                     int months, int periods) {
    instruments::fixedincome::floatingratenote::FloatingRateNoteTrade<Dual> frn;
    frn.note.identifier = identifier;
    auto& leg = frn.note.leg;
    leg.currency_ = currency;
    leg.is_linear = true;
    leg.asset_class_ = core::instrument::AssetClass::FixedIncome;
    leg.forward_index = index;
    Date a = start;
    for (int k = 1; k <= periods; ++k) {
        const Date b = start.add_months(months * k);
        leg.cashflows.push_back(FloatingRateCoupon<Dual>(index, a, b, b, 1e6, Dual::constant(0.0)));
        a = b;
    }
    leg.cashflows.push_back(Redemption<Dual>{Dual::constant(1e6), a});
    return frn;
}

TEST(DiscountedCashflows, DepositAndFloatingRateNote) {
    const auto p = usd_market();
    DiscountedCashflowPricer pricer;
    pricer.set_discount_policy(std::make_unique<core::collateral::FixedIncomeDiscountPolicy>(
        core::collateral::FixedIncomeDiscountPolicy(true).with_discount_curve_index(Currency::USD, MarketIndex::SOFR)));
    const Date s = D("2025-03-03"), e = D("2025-09-02");
    const double tau = (e - s) / 360.0;
    EXPECT_NEAR(value(pricer, deposit(s, e, 0.045), p), -1e6 * df(p, s) + 1e6 * (1 + 0.045 * tau) * df(p, e), 1e-8);
    auto fair = pricer.evaluate(deposit(s, e, 0.045), {Request::fair_rate(0)}, p);
    ASSERT_TRUE(fair.ok()) << error_text(fair);
    EXPECT_NEAR(value(pricer, deposit(s, e, *fair->fair_rate), p), 0.0, 1e-8);
    // A note projecting and discounting on one curve (quoted like its coupons) is worth par at its start.
    auto act360 = usd_market();
    act360.data.elements.discount_curves.insert_or_assign(
        MarketIndex::SOFR, flat_curve(MarketIndex::SOFR, 0.04, "SOFR", kRef, -1, 0.0, time::daycounter::DayCounter::Actual360));
    const auto frn = floating_note("FRN", Currency::USD, MarketIndex::SOFR, s, 3, 4);
    EXPECT_NEAR(value(pricer, frn, act360), 1e6 * df(act360, s), 1e-6);
    // Single-leg products count one leg.
    EXPECT_EQ(error_text(pricer.evaluate(deposit(s, e, 0.045), {Request::fair_rate(1)}, p)),
              invalid("Fair-rate leg 1 is out of range for 1 legs (zero-based)"));
}

TEST(DiscountedCashflows, TheFairRateOfADepositWhosePrincipalIsPaidIsRefused) {
    const auto p = usd_market();
    DiscountedCashflowPricer pricer;
    pricer.set_discount_policy(std::make_unique<core::collateral::FixedIncomeDiscountPolicy>(
        core::collateral::FixedIncomeDiscountPolicy(true).with_discount_curve_index(Currency::USD, MarketIndex::SOFR)));
    const std::string refused = "trade DEP: the fair rate of a deposit whose start has passed is not defined: it "
                                "started on 2024-10-01, before the curve's reference date " + kRef.to_string();
    // Started before the reference date, maturing later or on it: only its repayment is left, which no rate zeroes
    // (the rate that would, -1/tau, was the answer). Its value is still served.
    for (Date end : {D("2025-10-01"), kRef}) {
        auto both = pricer.evaluate(deposit(D("2024-10-01"), end, 0.045), {Request::value(), Request::fair_rate(0)}, p);
        EXPECT_EQ(error_text(both), invalid(refused)) << end;
        auto valued = pricer.evaluate(deposit(D("2024-10-01"), end, 0.045), {Request::value()}, p);
        ASSERT_TRUE(valued.ok()) << error_text(valued);
        EXPECT_GT(*valued->price, 0.0);
    }
    // Starting on the reference date it still has a fair rate, which makes it worth nothing.
    auto today = pricer.evaluate(deposit(kRef, D("2025-10-01"), 0.045), {Request::fair_rate(0)}, p);
    ASSERT_TRUE(today.ok()) << error_text(today);
    EXPECT_NEAR(value(pricer, deposit(kRef, D("2025-10-01"), *today->fair_rate), p), 0.0, 1e-8);
}

TEST(DiscountedCashflows, BasisSwapThroughTheSameBody) {
    auto p = usd_market();
    p.data.elements.discount_curves.insert_or_assign(MarketIndex::FedFunds,
                                                     flat_curve(MarketIndex::FedFunds, 0.042, "FF"));
    auto built = instruments::rates::makebasisswap::MakeBasisSwap<Dual>()
                     .with_identifier("BAS")
                     .with_notional(1e6)
                     .with_start_date(D("2025-01-15"))
                     .with_maturity_date(D("2027-01-15"))
                     .with_pay_market_index(MarketIndex::SOFR)
                     .with_receive_market_index(MarketIndex::FedFunds)
                     .with_currency(Currency::USD)
                     .build();
    ASSERT_TRUE(built.ok()) << error_text(built);
    DiscountedCashflowPricer pricer;
    pricer.set_discount_policy(
        std::make_unique<core::collateral::SingleCurveCSADiscountPolicy>(MarketIndex::SOFR, Currency::USD));
    instruments::rates::basisswap::BasisSwapTrade<Dual> trade{*built, 1.0, kRef, core::trade::Side::LongReceive};
    auto r = pricer.evaluate(trade, {Request::value(), Request::fair_rate(1), Request::sensitivities()}, p);
    ASSERT_TRUE(r.ok()) << error_text(r);
    // Receiving fed funds at 4.2% against SOFR at 4%: positive, and both curves are reported.
    EXPECT_GT(*r->price, 0.0);
    EXPECT_FALSE(std::isnan(exposure(*r->sensitivities, "FF 1Y")));
    EXPECT_FALSE(std::isnan(exposure(*r->sensitivities, "SOFR 1Y")));
    // Equal labels on two curves merge into one entry, at the first one's place, holding the sum.
    auto shared = p;
    shared.data.elements.discount_curves.insert_or_assign(MarketIndex::FedFunds,
                                                          flat_curve(MarketIndex::FedFunds, 0.042, "SOFR"));
    auto merged = pricer.evaluate(trade, {Request::sensitivities()}, shared);
    ASSERT_TRUE(merged.ok()) << error_text(merged);
    EXPECT_EQ(merged->sensitivities->instrument_keys.size(), 32u);
    EXPECT_NEAR(exposure(*merged->sensitivities, "SOFR 3Y"),
                exposure(*r->sensitivities, "SOFR 3Y") + exposure(*r->sensitivities, "FF 3Y"), 1e-6);
}

TEST(DiscountedCashflows, EurSwapValuedInUsd) {
    Provider eur;
    eur.data.base_currency = Currency::EUR;
    eur.data.elements.discount_curves.insert_or_assign(MarketIndex::ESTR, flat_curve(MarketIndex::ESTR, 0.03, "ESTR"));
    Provider usd = eur;
    usd.data.base_currency = Currency::USD;
    quotes::fxstore::FxStore store;
    ASSERT_TRUE(store.add_fx_rate(Currency::EUR, Currency::USD, Dual::constant(1.1)).ok());
    ASSERT_TRUE(store.add_fx_rate(Currency::GBP, Currency::USD, Dual::constant(1.25)).ok());
    usd.data.fx = store;
    const DiscountedCashflowPricer pricer;
    const auto swap = sofr_swap(0.035, MarketIndex::ESTR, Currency::EUR);
    const double in_eur = value(pricer, swap, eur);
    auto r = pricer.evaluate(swap, {Request::value(), Request::sensitivities()}, usd);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_NEAR(*r->price, 1.1 * in_eur, 1e-7);
    EXPECT_NEAR(exposure(*r->sensitivities, "EUR/USD"), in_eur, 1e-7);
    EXPECT_EQ(exposure(*r->sensitivities, "GBP/USD"), 0.0);
    // Without an FX store the conversion fails.
    auto bare = usd;
    bare.data.fx.reset();
    EXPECT_EQ(error_text(pricer.evaluate(swap, {Request::value()}, bare)), not_found("FxStore not available."));
}

TEST(DiscountedCashflows, FloatFloatCrossCurrencySwap) {
    // Each leg projects and discounts on its own currency's curve, quoted like its coupons, so each floating leg
    // with its principal exchanges is worth its spread alone; the EUR leg is converted at 1.1.
    using time::daycounter::DayCounter;
    Provider p;
    p.data.base_currency = Currency::USD;
    p.data.elements.discount_curves.insert_or_assign(
        MarketIndex::SOFR, flat_curve(MarketIndex::SOFR, 0.04, "SOFR", kRef, -1, 0.0, DayCounter::Actual360));
    p.data.elements.discount_curves.insert_or_assign(
        MarketIndex::ESTR, flat_curve(MarketIndex::ESTR, 0.03, "ESTR", kRef, -1, 0.0, DayCounter::Actual360));
    quotes::fxstore::FxStore store;
    ASSERT_TRUE(store.add_fx_rate(Currency::EUR, Currency::USD, Dual::constant(1.1)).ok());
    p.data.fx = store;
    auto built = instruments::rates::makecrosscurrencyswap::MakeFloatFloatCrossCurrencySwap<Dual>()
                     .with_identifier("XCCY")
                     .with_start_date(D("2025-02-03"))
                     .with_maturity_date(D("2027-02-03"))
                     .with_domestic_notional(1.1e6)
                     .with_foreign_notional(1e6)
                     .with_domestic_currency(Currency::USD)
                     .with_foreign_currency(Currency::EUR)
                     .with_domestic_market_index(MarketIndex::SOFR)
                     .with_foreign_market_index(MarketIndex::ESTR)
                     .with_foreign_spread(0.001)
                     .build();
    ASSERT_TRUE(built.ok()) << error_text(built);
    instruments::rates::crosscurrencyswap::FloatFloatCrossCurrencySwapTrade<Dual> trade{*built, 1.1e6, 1e6, kRef,
                                                                                      core::trade::Side::LongReceive};
    double expected = 0;
    for (const auto& leg : trade.instrument.legs) {
        if (leg.currency() != Currency::EUR) continue;
        auto curve = p.data.elements.discount_curves.find(MarketIndex::ESTR)->second.curve();
        for (const auto& cf : leg.cashflows)
            if (const auto* c = cf.get_if<FloatingRateCoupon<Dual>>())
                expected += 1.1 * leg.sign() * c->notional() * 0.001 *
                            time::daycounter::year_fraction(c->day_counter(), c->accrual_start_date(),
                                                            c->accrual_end_date()) *
                            curve->discount_factor(c->payment_date())->value();
    }
    ASSERT_NE(expected, 0.0);
    auto r = DiscountedCashflowPricer().evaluate(trade, {Request::value(), Request::sensitivities()}, p);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_NEAR(*r->price, expected, 1e-6);
    EXPECT_NEAR(exposure(*r->sensitivities, "EUR/USD"), expected / 1.1, 1e-6);
}

TEST(DiscountedCashflows, PastCashflowsAreValued) {
    // A deposit that started before the evaluation date: its disbursement still counts on an earlier curve...
    const Date s = D("2024-12-02"), e = D("2025-06-02");
    const auto earlier = usd_market(D("2024-11-01"));
    const double tau = (e - s) / 360.0;
    EXPECT_NEAR(value(DiscountedCashflowPricer(), deposit(s, e, 0.045), earlier),
                -1e6 * df(earlier, s) + 1e6 * (1 + 0.045 * tau) * df(earlier, e), 1e-8);
    // ...while on a curve starting at the evaluation date, which cannot discount it, it is settled: only the
    // repayment is left, and the paid disbursement is still listed.
    const auto today = usd_market();
    ASSERT_FALSE(today.data.elements.discount_curves.find(MarketIndex::SOFR)->second.curve()->discount_factor(s).ok());
    auto settled = DiscountedCashflowPricer().evaluate(deposit(s, e, 0.045),
                                                       {Request::value(), Request::sensitivities(), Request::cashflows()},
                                                       today);
    ASSERT_TRUE(settled.ok()) << error_text(settled);
    EXPECT_NEAR(*settled->price, 1e6 * (1 + 0.045 * tau) * df(today, e), 1e-8);
    EXPECT_EQ(settled->cashflows->size(), 3u);
    EXPECT_EQ(settled->cashflows->payment_date()[0], s);
    // A coupon still to be paid whose period starts before the forward curve does cannot be projected: the
    // error names the trade, the leg, the accrual dates and the remedy.
    const std::string text = error_text(
        DiscountedCashflowPricer().evaluate(sofr_swap(0.04), {Request::value()}, usd_market(D("2025-03-03"))));
    for (const char* part : {"trade SWP, leg ", "accruing from 2025-01-15 to 2026-01-15", "reference date 2025-03-03",
                             "anchor_fixings=True"})
        EXPECT_NE(text.find(part), std::string::npos) << text;
}

TEST(DiscountedCashflows, FixingsOfStartedCoupons) {
    // A SOFR swap without overnight conventions that started before the evaluation date.
    auto p = usd_market(D("2024-11-01"));
    auto swap = instruments::rates::makeswap::MakeSwap<Dual>()
                    .with_identifier("OLD")
                    .with_notional(1e6)
                    .with_start_date(D("2024-12-16"))
                    .with_maturity_date(D("2026-12-16"))
                    .with_fixed_rate(0.04)
                    .with_currency(Currency::USD)
                    .with_market_index(MarketIndex::SOFR)
                    .build();
    ASSERT_TRUE(swap.ok());
    const SwapTrade trade{*swap, 1.0, kRef, core::trade::Side::LongReceive};
    // Anchored: SOFR fixes daily, so every business day's fixing from the accrual start to the day before the
    // evaluation date is requested, and the coupon compounds them, then the curve up to its end.
    EXPECT_EQ(error_text(DiscountedCashflowPricer().evaluate(trade, {Request::value()}, p)),
              "trade OLD, leg 1, floating coupon accruing from 2024-12-16 to 2025-12-16: missing SOFR fixing for "
              "2024-12-16, looked up under each daily observation date of the coupon; FixingStore.add(\"SOFR\", "
              "\"2024-12-16\", <fixing>) stores it: " +
                  not_found("Missing SOFR overnight fixing for 2024-12-16"));
    ASSERT_TRUE(p.seen.back().fixings);
    const auto asked = *p.seen.back().fixings;
    ASSERT_EQ(asked.size(), 11u);
    EXPECT_EQ(asked.front().date, D("2024-12-16"));
    EXPECT_EQ(asked.back().date, D("2024-12-31"));
    for (const auto& f : asked) p.data.fixings[MarketIndex::SOFR][f.date] = 0.05;
    auto r = DiscountedCashflowPricer().evaluate(trade, {Request::value(), Request::cashflows()}, p);
    ASSERT_TRUE(r.ok()) << error_text(r);
    std::size_t first_float = trade.instrument.legs[0].cashflows.size();
    while (trade.instrument.legs[1].cashflows[first_float - trade.instrument.legs[0].cashflows.size()].kind() !=
           instruments::cashflows::cashflowtype::CashflowKind::FloatingRateCoupon)
        ++first_float;
    const auto* details = r->cashflows->coupon_details(first_float);
    ASSERT_TRUE(details);
    // Days to the next business day (Christmas and New Year's Day closed), 4% continuous on the curve after.
    double growth = 1.0;
    for (int days : {1, 1, 1, 1, 3, 1, 2, 1, 3, 1, 2}) growth *= 1.0 + 0.05 * days / 360.0;
    growth *= std::exp(0.04 * (details->accrual_end - kRef) / 365.0);
    const double tau = (details->accrual_end - details->accrual_start) / 360.0;
    EXPECT_NEAR(*r->cashflows->fixing()[first_float], (growth - 1.0) / tau, 1e-13);
    // A coupon starting on the evaluation date is projected, not read from the fixings.
    auto today = instruments::rates::makeswap::MakeSwap<Dual>()
                     .with_identifier("NEW")
                     .with_notional(1e6)
                     .with_start_date(kRef)
                     .with_maturity_date(D("2027-01-04"))
                     .with_fixed_rate(0.04)
                     .with_currency(Currency::USD)
                     .with_market_index(MarketIndex::SOFR)
                     .build();
    ASSERT_TRUE(today.ok());
    p.data.fixings[MarketIndex::SOFR][kRef] = 0.5;
    auto fresh = DiscountedCashflowPricer().evaluate(SwapTrade{*today, 1.0, kRef, core::trade::Side::LongReceive},
                                                     {Request::cashflows()}, p);
    ASSERT_TRUE(fresh.ok()) << error_text(fresh);
    EXPECT_FALSE(p.seen.back().fixings);
    for (const auto& f : fresh->cashflows->fixing())
        if (f) EXPECT_LT(*f, 0.1);
    // Not anchored: projected, and no fixings requested.
    p.anchor = false;
    auto projected = DiscountedCashflowPricer().evaluate(trade, {Request::cashflows()}, p);
    ASSERT_TRUE(projected.ok());
    EXPECT_NE(*projected->cashflows->fixing()[first_float], 0.05);
    EXPECT_FALSE(p.seen.back().fixings);
}

TEST(DiscountedCashflows, ATermCouponFixedBeforeItsHolidayStartReadsThePublishedFixing) {
    // A EURIBOR swap rolling on the US calendar starts on 1 May 2025, a TARGET holiday: EURIBOR fixed its first
    // coupon on 30 April. Valued on 1 May that rate is published and read from the fixings, as a loan's is;
    // valued on 30 April, the fixing day itself, it is projected.
    const Date start = D("2025-05-01"), fixed = D("2025-04-30");
    auto market = [](Date reference) {
        Provider p;
        p.evaluation = reference;
        p.data.base_currency = Currency::EUR;
        p.data.elements.discount_curves.insert_or_assign(MarketIndex::ESTR,
                                                         flat_curve(MarketIndex::ESTR, 0.03, "ESTR", reference));
        p.data.elements.discount_curves.insert_or_assign(
            MarketIndex::EURIBOR6m, flat_curve(MarketIndex::EURIBOR6m, 0.035, "EURIBOR", reference));
        return p;
    };
    auto built = instruments::rates::makeswap::MakeSwap<Dual>()
                     .with_identifier("USC")
                     .with_notional(1e6)
                     .with_start_date(start)
                     .with_maturity_date(D("2027-05-03"))
                     .with_fixed_rate(0.03)
                     .with_currency(Currency::EUR)
                     .with_market_index(MarketIndex::EURIBOR6m)
                     .with_calendar(time::calendar::Calendar::try_from("UnitedStates(Settlement)").value())
                     .build();
    ASSERT_TRUE(built.ok()) << error_text(built);
    const SwapTrade trade{std::move(*built), 1.0, start, core::trade::Side::LongReceive};
    std::size_t row = 0;  // the first floating coupon's row: rows run through the legs in order
    const FloatingRateCoupon<Dual>* first = nullptr;
    for (const auto& leg : trade.instrument.legs)
        for (const auto& cf : leg.cashflows) {
            if (!first) first = cf.get_if<FloatingRateCoupon<Dual>>();
            if (!first) ++row;
        }
    ASSERT_TRUE(first);
    ASSERT_EQ(first->accrual_start_date(), start);
    DiscountedCashflowPricer pricer;
    pricer.set_discount_policy(
        std::make_unique<core::collateral::SingleCurveCSADiscountPolicy>(MarketIndex::ESTR, Currency::EUR));

    auto holiday = market(start);
    const std::string missing = error_text(pricer.evaluate(trade, {Request::value()}, holiday));
    EXPECT_NE(missing.find("trade USC, leg 1, floating coupon accruing from 2025-05-01 to 2025-11-03: missing "
                           "EURIBOR6m fixing for 2025-04-30, looked up under the index's business day before the "
                           "coupon's accrual start"),
              std::string::npos)
        << missing;
    ASSERT_TRUE(holiday.seen.back().fixings);
    ASSERT_EQ(holiday.seen.back().fixings->size(), 1u);
    EXPECT_EQ(holiday.seen.back().fixings->front().date, fixed);
    std::vector<double> values;
    for (double rate : {0.03, 0.04}) {
        holiday.data.fixings[MarketIndex::EURIBOR6m][fixed] = rate;
        auto r = pricer.evaluate(trade, {Request::value(), Request::cashflows()}, holiday);
        ASSERT_TRUE(r.ok()) << error_text(r);
        ASSERT_TRUE(r->cashflows->fixing()[row]);
        EXPECT_EQ(*r->cashflows->fixing()[row], rate);
        values.push_back(*r->price);
    }
    // Paying floating, one point more on the fixing costs the coupon's change, discounted on ESTR.
    const double tau = (first->accrual_end_date() - start) / 360.0;
    const double paid = holiday.data.elements.discount_curves.find(MarketIndex::ESTR)
                            ->second.curve()->discount_factor(first->payment_date())->value();
    EXPECT_NEAR(values[1] - values[0], -1e6 * 0.01 * tau * paid, 1e-8);

    auto fixing_day = market(fixed);
    fixing_day.data.fixings[MarketIndex::EURIBOR6m][fixed] = 0.5;
    auto projected = pricer.evaluate(trade, {Request::cashflows()}, fixing_day);
    ASSERT_TRUE(projected.ok()) << error_text(projected);
    EXPECT_FALSE(fixing_day.seen.back().fixings);
    ASSERT_TRUE(projected->cashflows->fixing()[row]);
    EXPECT_LT(*projected->cashflows->fixing()[row], 0.1);
}

TEST(DiscountedCashflows, AnOvernightCouponStartsToFixOnItsFirstObservationDate) {
    // An overnight coupon compounds one fixing per business day of its index, from the business day on or before its
    // accrual start: one starting on a weekend or holiday first observes the index's business day before it, for the
    // days up to the next. Once that day has passed (valued on the start, or on the Saturday between) the fixing is
    // published: it is read, a missing one refused by name, and a point more on it moves the coupon by
    // notional x 1% x its days x the growth of the rest of the period, discounted. On the fixing day it is projected.
    struct Row {
        MarketIndex index;
        Currency currency;
        const char* calendar;
        const char* start;
        const char* maturity;
        const char* valued;
        const char* fixed;  // the first observation date
        const char* next;   // the index's business day after it
    };
    const Row rows[] = {
        {MarketIndex::ESTR, Currency::EUR, "NullCalendar", "2025-05-04", "2025-11-04", "2025-05-03", "2025-05-02",
         "2025-05-05"},  // from Sunday, valued on Saturday
        {MarketIndex::ESTR, Currency::EUR, "NullCalendar", "2025-05-04", "2025-11-04", "2025-05-05", "2025-05-02",
         "2025-05-05"},  // the Monday after: the same fixing, the same weight
        {MarketIndex::ESTR, Currency::EUR, "UnitedStates(Settlement)", "2025-05-01", "2025-11-03", "2025-05-01",
         "2025-04-30", "2025-05-02"},  // from the 1 May TARGET holiday, valued that day
        {MarketIndex::SOFR, Currency::USD, "NullCalendar", "2025-07-05", "2026-01-05", "2025-07-04", "2025-07-03",
         "2025-07-07"},  // SOFR from Saturday, valued on the 4 July holiday
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.start) + " valued " + r.valued);
        auto market = [&](Date reference) {
            Provider p;
            p.evaluation = reference;
            p.data.base_currency = r.currency;
            p.data.elements.discount_curves.insert_or_assign(r.index,
                                                             flat_curve(r.index, 0.03, "ON", reference));
            return p;
        };
        auto built = instruments::rates::makeswap::MakeSwap<Dual>()
                         .with_identifier("ON")
                         .with_notional(1e6)
                         .with_start_date(D(r.start))
                         .with_maturity_date(D(r.maturity))
                         .with_fixed_rate(0.03)
                         .with_currency(r.currency)
                         .with_market_index(r.index)
                         .with_calendar(time::calendar::Calendar::try_from(r.calendar).value())
                         .build();
        ASSERT_TRUE(built.ok()) << error_text(built);
        const SwapTrade trade{std::move(*built), 1.0, D("2025-04-01"), core::trade::Side::LongReceive};
        std::size_t row = 0;
        const FloatingRateCoupon<Dual>* first = nullptr;
        for (const auto& leg : trade.instrument.legs)
            for (const auto& cf : leg.cashflows) {
                if (!first) first = cf.get_if<FloatingRateCoupon<Dual>>();
                if (!first) ++row;
            }
        ASSERT_TRUE(first);
        ASSERT_EQ(first->accrual_start_date(), D(r.start));
        DiscountedCashflowPricer pricer;
        pricer.set_discount_policy(
            std::make_unique<core::collateral::SingleCurveCSADiscountPolicy>(r.index, r.currency));

        auto valued = market(D(r.valued));
        const std::string missing = error_text(pricer.evaluate(trade, {Request::value()}, valued));
        EXPECT_NE(missing.find(std::string("missing ") + r.index.to_string() + " fixing for " + r.fixed +
                               ", looked up under each daily observation date of the coupon"),
                  std::string::npos)
            << missing;
        ASSERT_TRUE(valued.seen.back().fixings);
        bool asked = false;
        for (const auto& f : *valued.seen.back().fixings) asked = asked || f.date == D(r.fixed);
        EXPECT_TRUE(asked);
        // Every business day before the valuation stored at 2.5%, the first observation at `rate`.
        auto store = [&](Provider& p, double rate) {
            for (Date d = D("2025-04-01"); d < D(r.valued); d = d.add_days(1))
                p.data.fixings[r.index][d] = d == D(r.fixed) ? rate : 0.025;
        };
        const double tau = (D(r.maturity) - D(r.start)) / 360.0;
        const double days = (D(r.next) - D(r.start)) / 360.0;
        double rest = 0.0, paid = 0.0;
        {
            auto curve = valued.data.elements.discount_curves.find(r.index)->second.curve();
            rest = curve->discount_factor(D(r.next))->value() /
                   curve->discount_factor(first->accrual_end_date())->value();
            paid = curve->discount_factor(first->payment_date())->value();
        }
        std::vector<double> values;
        for (double rate : {0.03, 0.04}) {
            store(valued, rate);
            auto v = pricer.evaluate(trade, {Request::value(), Request::cashflows()}, valued);
            ASSERT_TRUE(v.ok()) << error_text(v);
            ASSERT_TRUE(v->cashflows->fixing()[row]);
            // The rate the coupon pays: the first days at the fixing, the rest grown on the curve.
            EXPECT_NEAR(*v->cashflows->fixing()[row], ((1.0 + rate * days) * rest - 1.0) / tau, 1e-13);
            values.push_back(*v->price);
        }
        EXPECT_NEAR(values[1] - values[0], -1e6 * 0.01 * days * rest * paid, 1e-8);

        // On the fixing day itself the rate is not yet published: projected, whatever is stored for that day.
        auto fixing_day = market(D(r.fixed));
        store(fixing_day, 0.5);
        fixing_day.data.fixings[r.index][D(r.fixed)] = 0.5;
        auto projected = pricer.evaluate(trade, {Request::cashflows()}, fixing_day);
        ASSERT_TRUE(projected.ok()) << error_text(projected);
        ASSERT_TRUE(projected->cashflows->fixing()[row]);
        EXPECT_LT(*projected->cashflows->fixing()[row], 0.1);
    }
}

TEST(DiscountedCashflows, StartedOvernightSwapReadsItsPastDays) {
    auto ois = instruments::rates::makeovernightindexswap::MakeOvernightIndexSwap(
                   MarketIndex::SOFR, D("2024-12-02"), time::period::Period(2, time::enums::TimeUnit::Years), 0.04)
                   .build();
    ASSERT_TRUE(ois.ok()) << error_text(ois);
    const SwapTrade trade{instruments::rates::swap::Swap<Dual>::new_(
                              "OIS", instruments::cashflows::leg::to_dual(ois->fixed_leg()),
                              instruments::cashflows::leg::to_dual(ois->floating_leg()), MarketIndex::SOFR,
                              Currency::USD),
                          1.0, kRef, core::trade::Side::LongReceive};
    auto p = usd_market(D("2024-11-01"));
    DiscountedCashflowPricer pricer;
    pricer.set_discount_policy(
        std::make_unique<core::collateral::SingleCurveCSADiscountPolicy>(MarketIndex::SOFR, Currency::USD));
    // Every business day from the start to the day before the evaluation date is asked for, once.
    EXPECT_EQ(error_text(pricer.evaluate(trade, {Request::value()}, p)),
              "trade OIS, leg 1, floating coupon accruing from 2024-12-04 to 2025-12-04: missing SOFR fixing for "
              "2024-12-04, looked up under each daily observation date of the coupon; FixingStore.add(\"SOFR\", "
              "\"2024-12-04\", <fixing>) stores it: " +
                  not_found("Missing SOFR overnight fixing for 2024-12-04"));
    const auto asked = *p.seen.back().fixings;
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().date, D("2024-12-04"));  // the swap starts two business days after its reference
    EXPECT_EQ(asked.back().date, D("2024-12-31"));
    for (const auto& f : asked) EXPECT_EQ(f.market_index, MarketIndex(MarketIndex::SOFR));
    for (const auto& f : asked) p.data.fixings[MarketIndex::SOFR][f.date] = 0.0433;
    auto anchored = pricer.evaluate(trade, {Request::value(), Request::sensitivities()}, p);
    ASSERT_TRUE(anchored.ok()) << error_text(anchored);
    // Not anchored, the same days are projected from the curve instead (4% continuously): a lower value for
    // the floating receiver or higher for the payer, but never the same.
    auto projected_market = p;
    projected_market.anchor = false;
    auto projected = pricer.evaluate(trade, {Request::value()}, projected_market);
    ASSERT_TRUE(projected.ok()) << error_text(projected);
    EXPECT_NE(*anchored->price, *projected->price);
    // On a curve starting at the evaluation date the past days cannot be projected: the remedy is named.
    auto today = usd_market();
    today.anchor = false;
    const std::string text = error_text(pricer.evaluate(trade, {Request::value()}, today));
    for (const char* part : {"trade OIS, leg ", "accruing from 2024-12-04 to ", "anchor_fixings=True"})
        EXPECT_NE(text.find(part), std::string::npos) << text;
    // Raising the stored fixings moves the value by the floating leg's exposure to its first coupon.
    auto higher = p;
    for (const auto& f : asked) higher.data.fixings[MarketIndex::SOFR][f.date] = 0.0533;
    auto moved = pricer.evaluate(trade, {Request::value()}, higher);
    ASSERT_TRUE(moved.ok());
    const double floating_sign = trade.instrument.legs[1].sign();
    EXPECT_GT((*moved->price - *anchored->price) * floating_sign, 0.0);
}

TEST(DiscountedCashflows, StartedCdiCouponEndingOnAHolidayOrWeekendTelescopes) {
    // A CDI swap leg and a note on unadjusted dates, fixings stored for every business day since 2024-10-01
    // (12.15% rising a basis point a day), valued on 2025-01-29 on their own curve. Each coupon grows to the business
    // day on or after its end, where the next one starts: the current one by G, what the stored fixings compounded
    // to, then P(reference) / P(e'), the later ones P(s') / P(e'), each paid on its accrual end, weekend or not.
    const Date reference = D("2025-01-29");
    const auto brazil = time::calendar::Calendar::try_from("Brazil(Settlement)").value();
    std::map<Date, double> fixings;
    const auto following = time::enums::BusinessDayConvention::Following;
    for (Date d = D("2024-10-01"); d < reference;
         d = brazil.advance(d, 1, time::enums::TimeUnit::Days, following, false).value())
        fixings[d] = 0.1215 + 0.0001 * static_cast<double>(fixings.size());
    Provider p;
    p.evaluation = reference;
    p.data.base_currency = Currency::BRL;
    p.data.elements.discount_curves.insert_or_assign(MarketIndex::CDI,
                                                     flat_curve(MarketIndex::CDI, 0.12, "CDI", reference));
    p.data.fixings[MarketIndex::CDI] = fixings;
    DiscountedCashflowPricer pricer;
    pricer.set_discount_policy(
        std::make_unique<core::collateral::SingleCurveCSADiscountPolicy>(MarketIndex::CDI, Currency::BRL));
    DiscountedCashflowPricer note_pricer;
    note_pricer.set_discount_policy(std::make_unique<core::collateral::FixedIncomeDiscountPolicy>(
        core::collateral::FixedIncomeDiscountPolicy(true).with_discount_curve_index(Currency::BRL, MarketIndex::CDI)));
    const struct {
        const char* start;
        const char* end;
    } cases[] = {{"2024-11-01", "2026-11-01"},    // current coupon ends Thursday 2025-05-01, Labour Day
                 {"2024-11-03", "2026-11-03"},    // Saturday 2025-05-03
                 {"2024-10-12", "2026-10-12"},    // Saturday 2025-04-12
                 {"2024-11-05", "2026-11-05"}};   // Monday 2025-05-05
    for (const auto& c : cases) {
        auto swap = instruments::rates::makeswap::MakeSwap<Dual>()
                        .with_identifier("CDI")
                        .with_notional(1e6)
                        .with_start_date(D(c.start))
                        .with_maturity_date(D(c.end))
                        .with_fixed_rate(0.0)
                        .with_currency(Currency::BRL)
                        .with_market_index(MarketIndex::CDI)
                        // No holidays: the coupons are paid on their accrual ends, weekend or not.
                        .with_calendar(time::calendar::Calendar())
                        .with_business_day_convention(time::enums::BusinessDayConvention::Unadjusted)
                        .with_termination_date_convention(time::enums::BusinessDayConvention::Unadjusted)
                        .with_fixed_leg_frequency(time::enums::Frequency::Semiannual)
                        .with_floating_leg_frequency(time::enums::Frequency::Semiannual)
                        .with_floating_day_counter(time::daycounter::DayCounter::Business252)
                        .build();
        ASSERT_TRUE(swap.ok()) << error_text(swap);
        const SwapTrade trade{*swap, 1.0, D("2024-10-01"), core::trade::Side::LongReceive};
        const auto& floating = trade.instrument.legs[1];
        Date last_payment;
        for (const auto& cf : floating.cashflows)
            if (const auto* f = cf.get_if<FloatingRateCoupon<Dual>>()) last_payment = f->payment_date();
        ASSERT_EQ(last_payment, D(c.end));
        const double at_end = p.data.elements.discount_curves.find(MarketIndex::CDI)->second.curve()
                                  ->discount_factor(last_payment)->value();
        double growth = 1.0;
        for (const auto& [d, f] : fixings)
            if (!(d < D(c.start))) growth *= std::pow(1.0 + f, 1.0 / 252.0);
        auto curve = p.data.elements.discount_curves.find(MarketIndex::CDI)->second.curve();
        auto df = [&](Date d) { return curve->discount_factor(d)->value(); };
        auto grown = [&](Date d) { return df(brazil.adjust(d, following)); };
        auto coupons = [&](const auto& leg) {
            double sum = 0.0;
            for (const auto& cf : leg.cashflows)
                if (const auto* f = cf.template get_if<FloatingRateCoupon<Dual>>(); f && !(f->payment_date() < reference)) {
                    const double from = f->accrual_start_date() < reference ? growth * df(reference)
                                                                            : grown(f->accrual_start_date());
                    sum += 1e6 * (from / grown(f->accrual_end_date()) - 1.0) * df(f->payment_date());
                }
            return sum;
        };
        auto r = pricer.evaluate(trade, {Request::value()}, p);
        ASSERT_TRUE(r.ok()) << error_text(r);
        EXPECT_NEAR(*r->price, floating.sign() * coupons(floating), 1e-6) << c.start;
        // A note on the same dates with its notional back at the end.
        const auto frn = floating_note("CDI-FRN", Currency::BRL, MarketIndex::CDI, D(c.start), 6, 4);
        EXPECT_NEAR(value(note_pricer, frn, p), coupons(frn.note.leg) + 1e6 * at_end, 1e-6) << c.start;
    }
}

TEST(DiscountedCashflows, Errors) {
    const auto p = usd_market();
    const DiscountedCashflowPricer pricer;
    auto constant = sofr_swap(0.035);
    constant.instrument.legs[0].cashflows.push_back(ConstantAmount<Dual>{Dual::constant(5.0), D("2026-01-15")});
    auto nonlinear = sofr_swap(0.035);
    nonlinear.instrument.legs[1].is_linear = false;
    nonlinear.instrument.legs[1].leg_id = 7;
    auto no_index = sofr_swap(0.035);
    no_index.instrument.legs[1].forward_index.reset();
    auto two_curves = usd_market();
    two_curves.data.elements.discount_curves.insert_or_assign(MarketIndex::FedFunds,
                                                              flat_curve(MarketIndex::FedFunds, 0.04, "FF"));
    auto no_curve = usd_market();
    no_curve.data.elements.discount_curves = {};
    no_curve.data.elements.discount_curves.insert_or_assign(MarketIndex::ESTR, flat_curve(MarketIndex::ESTR, 0.03, "E"));
    auto floating_only = sofr_swap(0.035);
    floating_only.instrument.legs.erase(floating_only.instrument.legs.begin());
    auto redemptions_only = sofr_swap(0.035);
    redemptions_only.instrument.legs[0].cashflows = {Redemption<Dual>{Dual::constant(1.0), D("2026-01-15")}};
    struct Row {
        const char* what;
        SwapTrade trade;
        Provider provider;
        std::vector<Request> requests;
        std::string error;
    };
    const Row rows[] = {
        {"a constant amount", constant, p, {Request::cashflows()},
         invalid("Unsupported cashflow type in leg 0. DiscountedCashflowPricer only supports FixedRateCoupon, "
                 "FloatingRateCoupon, Redemption and Disbursement cashflows.")},
        {"only yield measures value nothing", constant, p, {Request::yield_to_maturity(), Request::oas()}, "<ok>"},
        {"a non-linear leg", nonlinear, p, {Request::value()},
         invalid("Leg 7 is not linear. DiscountedCashflowPricer only supports linear payoffs")},
        {"floating coupons without index", no_index, p, {Request::value()},
         not_found("A market index must be set to price floating rate coupons.")},
        {"two curves in the currency: the fixed leg first", sofr_swap(0.035), two_curves, {Request::value()},
         invalid("Multiple discount curves found for currency USD. Set leg market index to select discount curve "
                 "explicitly.")},
        {"two curves for a floating leg", floating_only, two_curves, {Request::value()},
         invalid("Multiple discount curves found for currency USD. Set a leg market index or a discount policy to "
                 "disambiguate discounting.")},
        {"no curve for a floating leg", floating_only, no_curve, {Request::value()},
         not_found("No discount curve found for currency USD. For derivative legs without CSA this curve is required "
                   "as risk-free discounting curve.")},
        {"fair rate past the legs", sofr_swap(0.035), p, {Request::fair_rate(2)},
         invalid("Fair-rate leg 2 is out of range for 2 legs (zero-based)")},
        {"fair rate on redemptions", redemptions_only, p, {Request::fair_rate(0)},
         invalid("Selected fair-rate leg has no identifiable coupon exposure")},
        {"two fair rates", sofr_swap(0.035), p, {Request::fair_rate(0), Request::fair_rate(1)},
         invalid("Request one fair-rate target per evaluation")},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(error_text(pricer.evaluate(r.trade, r.requests, r.provider)), r.error) << r.what;
        EXPECT_FALSE(ad::tape::thread_tape().recording()) << r.what;
    }
    // Two fair rates fail before any market data is asked for.
    Provider watched = usd_market();
    (void)pricer.evaluate(sofr_swap(0.035), {Request::fair_rate(0), Request::fair_rate(0)}, watched);
    EXPECT_TRUE(watched.seen.empty());
    // A fixed leg alone looks for its currency's curve with the other message.
    auto fixed_only = sofr_swap(0.035);
    fixed_only.instrument.legs.pop_back();
    Provider none = usd_market();
    none.data.elements.discount_curves = {};
    EXPECT_EQ(error_text(pricer.evaluate(fixed_only, {Request::value()}, none)),
              not_found("No discount curve found for currency USD. Provide a leg market index or load a risk-free "
                        "curve for this currency."));
}

}  // namespace

}  // namespace dcf_test
