// Black caplets and caps: parity, the cap as the sum of its caplets, strike rules, sides, currencies and errors.
#include <gtest/gtest.h>

#include <cmath>

#include "indices/rateindex.hpp"
#include "instruments/rates/makecapfloor.hpp"
#include "market.hpp"
#include "pricers/rates/closedformblackcappricer.hpp"
#include "pricers/rates/closedformblackcapletpricer.hpp"

namespace caps_test {

namespace {

using namespace marivel;
using namespace marivel::testing::pricers;
using core::request::Request;
using instruments::rates::capfloor::CapFloorTrade;
using instruments::rates::capfloor::CapFloorType;
using instruments::rates::capletfloorlet::CapletFloorlet;
using instruments::rates::capletfloorlet::CapletFloorletTrade;
using instruments::rates::capletfloorlet::CapletFloorletType;
using pricers::rates::closedformblackcapletpricer::ClosedFormBlackCapletPricer;
using pricers::rates::closedformblackcappricer::ClosedFormBlackCapPricer;
using volatility::volatilityindexing::Strike;

Provider market(double vol = 0.3) {
    Provider p;
    p.data.base_currency = Currency::USD;
    p.data.elements.discount_curves.insert_or_assign(MarketIndex::SOFR, flat_curve(MarketIndex::SOFR, 0.04, "SOFR"));
    p.data.elements.volatility_surfaces.insert_or_assign(MarketIndex::SOFR, flat_surface(MarketIndex::SOFR, vol));
    return p;
}

CapletFloorletTrade caplet(Strike strike, CapletFloorletType type = CapletFloorletType::Caplet,
                           core::trade::Side side = core::trade::Side::LongReceive) {
    CapletFloorlet c;
    c.identifier_ = "CPL";
    c.strike = strike;
    c.market_index = MarketIndex::SOFR;
    c.fixing_date = D("2026-01-02");
    c.start_accrual_date = D("2026-01-05");
    c.end_accrual_date = D("2026-04-06");
    c.payment_date = D("2026-04-06");
    c.payoff_type = type;
    c.currency_ = Currency::USD;
    return {c, 1e6, kRef, side};
}

// A SOFR caplet or floorlet struck at 3.5% accruing over [start, end], paid at its end, booked on 2025-06-02.
CapletFloorletTrade overnight_caplet(CapletFloorletType type, Date fixing, Date start, Date end) {
    auto t = caplet(Strike::absolute(0.035), type);
    t.instrument.fixing_date = fixing;
    t.instrument.start_accrual_date = start;
    t.instrument.end_accrual_date = end;
    t.instrument.payment_date = end;
    t.trade_date = D("2025-06-02");
    return t;
}

double price(const ClosedFormBlackCapletPricer& pricer, const CapletFloorletTrade& t, const Provider& p) {
    auto r = pricer.evaluate(t, {Request::value()}, p);
    EXPECT_TRUE(r.ok()) << error_text(r);
    return r.ok() ? *r->price : std::nan("");
}

// The caplet's forward, payment discount factor and accrual, read off the market.
struct CapletTerms {
    double forward = 0, discount = 0, accrual = 0;
};

CapletTerms terms_of(const CapletFloorletTrade& t, const Provider& p) {
    const auto def = (*MarketIndex(MarketIndex::SOFR).rate_index_details())->rate_definition();
    const auto& c = t.instrument;
    auto curve = p.data.elements.discount_curves.find(MarketIndex::SOFR)->second.curve();
    return {curve->forward_rate(c.start_accrual_date, c.end_accrual_date, def)->value(),
            curve->discount_factor(c.payment_date)->value(),
            time::daycounter::year_fraction(def.day_counter, c.start_accrual_date, c.end_accrual_date)};
}

TEST(BlackCaplet, ParityStrikeRulesAndSides) {
    const auto p = market();
    const ClosedFormBlackCapletPricer pricer;
    const auto t = caplet(Strike::absolute(0.035));
    const auto [f, d, tau] = terms_of(t, p);
    const double cap = price(pricer, t, p);
    const double floor = price(pricer, caplet(Strike::absolute(0.035), CapletFloorletType::Floorlet), p);
    EXPECT_GT(cap, 0.0);
    EXPECT_NEAR(cap - floor, 1e6 * tau * d * (f - 0.035), 1e-8);
    // At the money caplet and floorlet agree; Relative(0) is at the money; Relative(0.1) is 110% of F.
    const double atm = price(pricer, caplet(Strike::atm()), p);
    EXPECT_NEAR(atm, price(pricer, caplet(Strike::atm(), CapletFloorletType::Floorlet), p), 1e-8);
    EXPECT_EQ(atm, price(pricer, caplet(Strike::relative(0.0)), p));
    EXPECT_EQ(price(pricer, caplet(Strike::relative(0.1)), p), price(pricer, caplet(Strike::absolute(f * 1.1)), p));
    // The writer's value is minus the holder's.
    EXPECT_EQ(-cap, price(pricer, caplet(Strike::absolute(0.035), CapletFloorletType::Caplet, core::trade::Side::PayShort), p));
    // A fixing date already past, the accrual still to come: the rate is known, so the caplet pays its intrinsic
    // value on the stored fixing, which it asks for.
    auto fixed_before = t;
    fixed_before.instrument.fixing_date = kRef - 10;
    auto with_fixing = p;
    with_fixing.data.fixings[MarketIndex::SOFR].insert_or_assign(kRef - 10, 0.041);
    EXPECT_NEAR(price(pricer, fixed_before, with_fixing), 1e6 * tau * d * (0.041 - 0.035), 1e-9);
    ASSERT_TRUE(with_fixing.seen.back().fixings);
    EXPECT_EQ(with_fixing.seen.back().fixings->size(), 1u);
    EXPECT_EQ(with_fixing.seen.back().fixings->front().date, kRef - 10);
    // Zero volatility: the discounted intrinsic value.
    EXPECT_NEAR(price(pricer, t, market(0.0)), 1e6 * tau * d * std::max(f - 0.035, 0.0), 1e-9);
}

// Booked on its accrual start, the reference date: no time is left, so the caplet pays the discounted intrinsic
// value on the forward, whatever the volatility, as it does when booked earlier.
TEST(BlackCaplet, BookedOnItsAccrualStartIsWorthItsPayoff) {
    const ClosedFormBlackCapletPricer pricer;
    for (CapletFloorletType type : {CapletFloorletType::Caplet, CapletFloorletType::Floorlet}) {
        for (double strike : {0.03, 0.05}) {
            auto today = caplet(Strike::absolute(strike), type);
            today.instrument.start_accrual_date = kRef;
            auto earlier = today;
            earlier.trade_date = kRef - 30;
            const auto p = market();
            const auto [f, d, tau] = terms_of(today, p);
            const double payoff = type == CapletFloorletType::Caplet ? std::max(f - strike, 0.0) : std::max(strike - f, 0.0);
            const double value = price(pricer, today, p);
            EXPECT_NEAR(value, 1e6 * tau * d * payoff, 1e-9) << strike;
            EXPECT_EQ(value, price(pricer, earlier, p)) << strike;
            EXPECT_EQ(value, price(pricer, today, market(0.9))) << strike;
        }
    }
}

// An overnight caplet starting on a weekend first observes the index's business day before its start: from
// Saturday 2025-07-05 SOFR's Thursday 07-03 (4 July is a holiday), for the days to Monday. Valued on the 4th that
// fixing is published and the period has started to fix: the caplet pays its intrinsic value on the compounded rate,
// Thursday's fixing for two days and the curve from Monday, as the swap's coupon on the same period pays.
TEST(BlackCaplet, AnOvernightCapletStartsToFixOnItsFirstObservationDate) {
    const ClosedFormBlackCapletPricer pricer;
    const Date valued = D("2025-07-04"), start = D("2025-07-05"), end = D("2025-10-06"), fixed = D("2025-07-03");
    auto at = [&](CapletFloorletType type) { return overnight_caplet(type, fixed, start, end); };
    Provider p = market();
    p.evaluation = valued;
    p.data.elements.discount_curves.insert_or_assign(MarketIndex::SOFR,
                                                     flat_curve(MarketIndex::SOFR, 0.04, "SOFR", valued));
    const double tau = (end - start) / 360.0, days = (D("2025-07-07") - start) / 360.0;
    double rest = 0.0, paid = 0.0;
    {
        auto curve = p.data.elements.discount_curves.find(MarketIndex::SOFR)->second.curve();
        rest = curve->discount_factor(D("2025-07-07"))->value() / curve->discount_factor(end)->value();
        paid = curve->discount_factor(end)->value();
    }
    const std::string missing = error_text(pricer.evaluate(at(CapletFloorletType::Caplet), {Request::value()}, p));
    EXPECT_NE(missing.find("missing SOFR fixing for 2025-07-03, looked up under each daily observation date of the "
                           "caplet"),
              std::string::npos)
        << missing;
    for (double fixing : {0.041, 0.051}) {
        p.data.fixings[MarketIndex::SOFR].insert_or_assign(fixed, fixing);
        const double rate = ((1.0 + fixing * days) * rest - 1.0) / tau;
        const double cap = price(pricer, at(CapletFloorletType::Caplet), p);
        EXPECT_NEAR(cap - price(pricer, at(CapletFloorletType::Floorlet), p), 1e6 * tau * paid * (rate - 0.035), 1e-8);
        EXPECT_NEAR(cap, 1e6 * tau * paid * std::max(rate - 0.035, 0.0), 1e-8) << fixing;
    }
}

// A started overnight caplet accruing on a day count of its own reads its rate as the index quotes it, as its forward
// is read before the start: SOFR's growth over the period as a simple rate on Actual/360, paid over Actual/365.
TEST(BlackCaplet, AStartedOvernightCapletQuotesItsRateAsTheIndexDoes) {
    const ClosedFormBlackCapletPricer pricer;
    const Date valued = D("2025-07-08"), start = D("2025-07-07"), end = D("2025-10-06");
    Provider p = market();
    p.evaluation = valued;
    p.data.elements.discount_curves.insert_or_assign(MarketIndex::SOFR,
                                                     flat_curve(MarketIndex::SOFR, 0.04, "SOFR", valued));
    p.data.fixings[MarketIndex::SOFR].insert_or_assign(start, 0.047);
    auto at = [&](CapletFloorletType type) {
        auto t = overnight_caplet(type, start, start, end);
        t.instrument.day_counter = time::daycounter::DayCounter::Actual365;
        return t;
    };
    double growth = 0.0, paid = 0.0;
    {
        auto curve = p.data.elements.discount_curves.find(MarketIndex::SOFR)->second.curve();
        growth = (1.0 + 0.047 / 360.0) * curve->discount_factor(valued)->value() / curve->discount_factor(end)->value();
        paid = curve->discount_factor(end)->value();
    }
    const double rate = (growth - 1.0) / ((end - start) / 360.0);
    const double tau = (end - start) / 365.0;
    const double cap = price(pricer, at(CapletFloorletType::Caplet), p);
    EXPECT_NEAR(cap, 1e6 * tau * paid * (rate - 0.035), 1e-8);
    EXPECT_NEAR(cap - price(pricer, at(CapletFloorletType::Floorlet), p), 1e6 * tau * paid * (rate - 0.035), 1e-8);
}

TEST(BlackCaplet, Errors) {
    constexpr const char* kLognormalOnly =
        "; caps, caplets and floors are valued on lognormal volatilities only, which need a positive strike and "
        "forward (a payoff script values them on a rate model): ";
    const ClosedFormBlackCapletPricer pricer;
    auto booked_late = caplet(Strike::absolute(0.03));
    booked_late.trade_date = D("2026-01-06");
    auto negative_forward = market();
    negative_forward.data.elements.discount_curves.insert_or_assign(MarketIndex::SOFR,
                                                                    flat_curve(MarketIndex::SOFR, -0.01, "SOFR"));
    auto normal = market();
    normal.data.elements.volatility_surfaces.insert_or_assign(
        MarketIndex::SOFR,
        flat_surface(MarketIndex::SOFR, 0.01, volatility::volatilityindexing::VolatilityType::Normal));
    auto no_surface = market();
    no_surface.data.elements.volatility_surfaces = {};
    auto equity = caplet(Strike::absolute(0.03));
    equity.instrument.market_index = MarketIndex::equity("ACME");
    auto euro = caplet(Strike::absolute(0.03));
    euro.instrument.currency_ = Currency::EUR;
    struct Row {
        const char* what;
        CapletFloorletTrade trade;
        Provider provider;
        std::string error;
    };
    const Row rows[] = {
        // Booked after its accrual start, where the option's time ends: the caplet, both dates and the fix.
        {"accrual starting before the trade date", booked_late, market(),
         "trade CPL: the caplet accruing from 2026-01-05 to 2026-04-06 on SOFR starts accruing on 2026-01-05, "
         "before its trade date 2026-01-06; book it on or before its accrual start: " +
             invalid("time to expiry must be positive")},
        // The caplet and the inputs Black's formula refused are named.
        {"zero strike", caplet(Strike::absolute(0.0)), market(),
         "trade CPL, caplet accruing from 2026-01-05 to 2026-04-06 on SOFR: strike 0.0, forward 0.03964943019925975, "
         "volatility 0.3" + std::string(kLognormalOnly) + invalid("strike must be positive")},
        {"at the money on a negative forward", caplet(Strike::atm()), negative_forward,
         "trade CPL, caplet accruing from 2026-01-05 to 2026-04-06 on SOFR: strike -0.009850728920339658, forward "
         "-0.009850728920339658, volatility 0.3" + std::string(kLognormalOnly) + invalid("strike must be positive")},
        {"a Normal surface", caplet(Strike::absolute(0.03)), normal,
         invalid("Black pricing requires a Black (lognormal) surface, but the surface for SOFR is Normal")},
        {"no surface", caplet(Strike::absolute(0.03)), no_surface, not_found("Volatility surface for index SOFR")},
        {"not a rate index", equity, market(), invalid("Index is not rate index")},
        {"another currency without FX store", euro, market(), not_found("FxStore not available.")},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(error_text(pricer.evaluate(r.trade, {Request::value()}, r.provider)), r.error) << r.what;
        EXPECT_FALSE(ad::tape::thread_tape().recording()) << r.what;
    }
    // Requests the pricer does not serve leave bare results.
    auto bare = pricer.evaluate(caplet(Strike::absolute(0.03)), {Request::cashflows(), Request::fair_rate(0)}, market());
    ASSERT_TRUE(bare.ok());
    EXPECT_FALSE(bare->price || bare->sensitivities || bare->cashflows || bare->fair_rate);
}

TEST(BlackCaplet, SensitivitiesAndCurrencyConversion) {
    const ClosedFormBlackCapletPricer pricer;
    auto p = market();
    auto r = pricer.evaluate(caplet(Strike::absolute(0.035)), {Request::sensitivities(), Request::sensitivities()}, p);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_FALSE(r->price);
    auto once = pricer.evaluate(caplet(Strike::absolute(0.035)), {Request::value(), Request::sensitivities()}, p);
    EXPECT_EQ(r->sensitivities->exposure, once->sensitivities->exposure);
    // A policy returning the caplet's own index lists the curve once; the surface's four nodes follow.
    ClosedFormBlackCapletPricer with_policy;
    with_policy.set_discount_policy(
        std::make_unique<core::collateral::SingleCurveCSADiscountPolicy>(MarketIndex::SOFR, Currency::USD));
    auto w = with_policy.evaluate(caplet(Strike::absolute(0.035)), {Request::sensitivities()}, p);
    ASSERT_TRUE(w.ok()) << error_text(w);
    EXPECT_EQ(w->sensitivities->instrument_keys, once->sensitivities->instrument_keys);
    EXPECT_EQ(w->sensitivities->instrument_keys.size(), 32u + 4u);
    // Vega through the surface: central differences of a parallel volatility bump.
    double vega = 0;
    for (std::size_t i = 32; i < 36; ++i) vega += once->sensitivities->exposure[i];
    const double h = 1e-6;
    const double fd = (price(pricer, caplet(Strike::absolute(0.035)), market(0.3 + h)) -
                       price(pricer, caplet(Strike::absolute(0.035)), market(0.3 - h))) /
                      (2 * h);
    EXPECT_NEAR(vega, fd, 1e-4 * std::abs(fd));
    // In EUR with base USD: converted at the EUR/USD rate, with the FX pillar reported.
    auto fx = market();
    quotes::fxstore::FxStore store;
    ASSERT_TRUE(store.add_fx_rate(Currency::EUR, Currency::USD, Dual::constant(1.1)).ok());
    fx.data.fx = store;
    auto euro = caplet(Strike::absolute(0.035));
    euro.instrument.currency_ = Currency::EUR;
    auto e = pricer.evaluate(euro, {Request::value(), Request::sensitivities()}, fx);
    ASSERT_TRUE(e.ok()) << error_text(e);
    EXPECT_NEAR(*e->price, 1.1 * *once->price, 1e-9);
    EXPECT_NEAR(exposure(*e->sensitivities, "EUR/USD"), *once->price, 1e-9);
    EXPECT_TRUE(std::isnan(exposure(*once->sensitivities, "EUR/USD")));
}

CapFloorTrade cap(CapFloorType type, double strike) {
    auto built = instruments::rates::makecapfloor::MakeCapFloor()
                     .with_identifier("CAP")
                     .with_notional(1e6)
                     .with_strike(strike)
                     .with_start_date(D("2025-04-02"))
                     .with_maturity_date(D("2027-04-02"))
                     .with_frequency(time::enums::Frequency::Quarterly)
                     .with_market_index(MarketIndex::SOFR)
                     .with_currency(Currency::USD)
                     .with_cap_floor_type(type)
                     .build();
    EXPECT_TRUE(built.ok()) << error_text(built);
    return {*built, 1e6, kRef, core::trade::Side::LongReceive};
}

TEST(BlackCap, SumOfCapletsAndCapFloorParity) {
    const auto p = market();
    const ClosedFormBlackCapPricer pricer;
    const auto c = cap(CapFloorType::Cap, 0.04);
    ASSERT_EQ(c.instrument.caplets.size(), 8u);
    auto r = pricer.evaluate(c, {Request::value(), Request::sensitivities()}, p);
    ASSERT_TRUE(r.ok()) << error_text(r);
    double sum = 0;
    for (const auto& cl : c.instrument.caplets) {
        auto one = cl;
        // Another index and currency on the caplet are not read by the cap pricer.
        one.market_index = MarketIndex::SOFR;
        one.currency_ = Currency::USD;
        sum += price(ClosedFormBlackCapletPricer(), {one, c.notional, c.trade_date, c.side}, p);
    }
    EXPECT_NEAR(*r->price, sum, 1e-8);
    auto odd = c;
    for (auto& cl : odd.instrument.caplets) {
        cl.market_index = MarketIndex::ESTR;
        cl.currency_ = Currency::EUR;
    }
    EXPECT_EQ(*pricer.evaluate(odd, {Request::value()}, p)->price, *r->price);
    // cap - floor = sum of notional tau D (F - K).
    auto floor = pricer.evaluate(cap(CapFloorType::Floor, 0.04), {Request::value()}, p);
    double forward_value = 0;
    {
        auto curve = p.data.elements.discount_curves.find(MarketIndex::SOFR)->second.curve();
        const auto def = (*MarketIndex(MarketIndex::SOFR).rate_index_details())->rate_definition();
        for (const auto& cl : c.instrument.caplets) {
            const double f = curve->forward_rate(cl.start_accrual_date, cl.end_accrual_date, def)->value();
            const double tau = time::daycounter::year_fraction(cl.day_counter.value_or(def.day_counter),
                                                               cl.start_accrual_date, cl.end_accrual_date);
            forward_value += 1e6 * tau * curve->discount_factor(cl.payment_date)->value() * (f - 0.04);
        }
    }
    EXPECT_NEAR(*r->price - *floor->price, forward_value, 1e-7);
    // Each label once: 32 curve pillars and 4 surface nodes.
    EXPECT_EQ(r->sensitivities->instrument_keys.size(), 36u);
    // An at-the-money caplet in a cap strikes at its own period's forward.
    auto atm = c;
    for (auto& cl : atm.instrument.caplets) cl.strike = Strike::atm();
    auto atm_cap = pricer.evaluate(atm, {Request::value()}, p);
    auto atm_floor = atm;
    for (auto& cl : atm_floor.instrument.caplets) cl.payoff_type = CapletFloorletType::Floorlet;
    EXPECT_NEAR(*atm_cap->price, *pricer.evaluate(atm_floor, {Request::value()}, p)->price, 1e-8);
}

TEST(BlackCap, BookedAfterItsStartFailsWholeValuation) {
    auto c = cap(CapFloorType::Cap, 0.04);
    c.trade_date = c.instrument.caplets.front().start_accrual_date + 1;
    EXPECT_EQ(error_text(ClosedFormBlackCapPricer().evaluate(c, {Request::value()}, market())),
              "trade CAP: the caplet accruing from 2025-04-02 to 2025-07-02 on SOFR starts accruing on 2025-04-02, "
              "before its trade date 2025-04-03; book it on or before its accrual start: " +
                  invalid("time to expiry must be positive"));
    EXPECT_FALSE(ad::tape::thread_tape().recording());
    auto euro = cap(CapFloorType::Cap, 0.04);
    euro.instrument.currency_ = Currency::EUR;
    EXPECT_EQ(error_text(ClosedFormBlackCapPricer().evaluate(euro, {Request::value()}, market())),
              not_found("FxStore not available."));
}

}  // namespace

}  // namespace caps_test
