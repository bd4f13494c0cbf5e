/*
 * Checks how a contingent claim is built, what it asks of a market model, and how it turns the
 * model's answer into a value. A builder collects the terms and refuses incomplete ones; the
 * claim's strategy then computes an amount, which is scaled by notional, side, discount factor and
 * exchange rate. A claim can be valued on a single response or, once it has been given a request
 * index, on the row of responses for a scenario. Scripted claims need the row, as they read a
 * block of several responses. The last test sorts claims by the exposure dates on which they are
 * still to be paid.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "date_literals.hpp"
#include "instruments/cashflows/leg.hpp"
#include "scripting/product.hpp"
#include "xva/makecontigentclaim.hpp"

namespace marivel::xva {
namespace {

using ad::dual::Dual;
using claimevaluationstrategy::FixedAmount;
using claimevaluationstrategy::FloatingCoupon;
using claimevaluationstrategy::Nested;
using claimevaluationstrategy::PayoffCoupon;
using claimevaluationstrategy::Scripted;
using contigentclaim::ContingentClaim;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using instruments::cashflows::payoffops::PayoffOps;
using makecontigentclaim::MakeContingentClaim;
using marivel::testing::D;
using time::daycounter::DayCounter;
using visitors::marketmodel::SimulationResponse;
using Side = core::trade::Side;

Dual c(double x) { return Dual::constant(x); }

// The shared starting point for the coupon tests, which change single fields afterwards. PayShort
// makes the values negative. The builder is returned unbuilt so that a test can replace the side
// or the strategy first.
MakeContingentClaim floating_maker() {
    MakeContingentClaim m;
    m.with_trade_id("T1").with_leg_id(0).with_payment_date(D("2025-06-30")).with_currency(Currency::EUR)
        .with_notional(1'000'000).with_side(Side::PayShort).with_market_index(MarketIndex::EURIBOR6m)
        .with_accrual_start(D("2025-01-01")).with_accrual_end(D("2025-06-30"))  // 180 days: 0.5 on Act/360
        .with_evaluation_strategy(FloatingCoupon{0.001, DayCounter::Actual360});
    return m;
}

TEST(ContingentClaim, BuilderReportsTheFirstMissingInput) {
    // Each row leaves out the inputs flagged; the first of them in the fixed order is reported.
    struct Row {
        // A flag set to true means that the input is supplied. Rows with two flags off show the
        // order of the checks: with both leg_id and payment_date left out, leg_id is reported.
        bool trade_id, leg_id, payment_date, currency, notional, side, strategy;
        const char* error;
    };
    const Row rows[] = {
        {true, true, true, true, true, false, true, "side is required"},
        {false, true, true, true, true, false, true, "trade_id is required"},
        {true, false, false, true, true, true, true, "leg_id is required"},
        {true, true, false, false, true, true, true, "payment_date is required"},
        {true, true, true, false, false, true, true, "currency is required"},
        {true, true, true, true, false, true, true, "notional is required"},
        {true, true, true, true, true, true, false, "evaluation_strategy is required"},
    };
    for (const auto& r : rows) {
        MakeContingentClaim m;
        if (r.trade_id) m.with_trade_id("T");
        if (r.leg_id) m.with_leg_id(1);
        if (r.payment_date) m.with_payment_date(D("2026-01-02"));
        if (r.currency) m.with_currency(Currency::USD);
        if (r.notional) m.with_notional(5);
        if (r.side) m.with_side(Side::LongReceive);
        if (r.strategy) m.with_evaluation_strategy(FixedAmount{1.0});
        // Building consumes the builder, hence the move; a named builder should not be used again
        // after it.
        auto built = std::move(m).build();
        ASSERT_FALSE(built) << r.error;
        EXPECT_EQ(built.error().variant(), utils::errors::ErrorKind::InvalidValue);
        EXPECT_EQ(built.error().detail(), r.error);
    }
    auto ok = floating_maker().build();
    ASSERT_TRUE(ok);
    // Terms left out do not all look alike: optional ones are empty, while missing dates hold a
    // default Date. Code that reads a date must therefore compare it with Date{} to know whether
    // it was given.
    EXPECT_FALSE(ok->request_index);
    EXPECT_FALSE(ok->fixing);
    EXPECT_EQ(ok->compounding_start, time::date::Date{});
    EXPECT_EQ(ok->fixing_date, time::date::Date{});
    EXPECT_EQ(ok->accrual_start, D("2025-01-01"));
    EXPECT_FALSE(ok->secondary_currency);
}

TEST(ContingentClaim, FloatingCouponValues) {
    auto fixed = floating_maker().build().value();
    // A known fixing replaces the forward rate, so a response with only a discount factor is
    // enough. The missing exchange rate counts as 1.
    fixed.fixing = 0.03;
    SimulationResponse<Dual> df_only;
    df_only.discount = c(0.98);
    // -(0.031 x 0.5) x 0.98 x 1e6
    EXPECT_NEAR(fixed.evaluate(df_only).value().value(), -15190.0, 1e-8);

    // On an empty response the discount factor and exchange rate also count as 1, leaving 0.001 x
    // 0.5 x 1,000,000 = 500 to pay.
    auto open = floating_maker().build().value();
    // No forward rate in the response: the rate counts 0 and only the spread accrues.
    EXPECT_NEAR(open.evaluate(SimulationResponse<Dual>{}).value().value(), -0.001 * 0.5 * 1e6, 1e-9);
    // With everything present the amount is (0.02 + 0.001) x 0.5 = 0.0105 per unit, then x 0.9 x
    // 1.1 x 1,000,000, or 10,395 to pay.
    SimulationResponse<Dual> fwd;
    fwd.forward_rate = c(0.02);
    fwd.discount = c(0.9);
    fwd.fx = c(1.1);
    EXPECT_NEAR(open.evaluate(fwd).value().value(), -(0.021 * 0.5) * 0.9 * 1.1 * 1e6, 1e-8);

    // No accrual dates: both default to the payment date, so nothing accrues.
    MakeContingentClaim undated;
    // The response used here has a forward rate, so the zero comes from the empty accrual period
    // and not from a missing rate.
    undated.with_trade_id("T").with_leg_id(0).with_payment_date(D("2025-06-30")).with_currency(Currency::EUR)
        .with_notional(1e6).with_side(Side::LongReceive).with_evaluation_strategy(FloatingCoupon{0.001, DayCounter::Actual360});
    EXPECT_EQ(std::move(undated).build().value().evaluate(fwd).value().value(), 0.0);

    // Partly fixed compounded coupon: rate over [C, E] from the known factor and the forward over [S, E].
    auto compounded = floating_maker().build().value();
    // Two periods are in play: the forward covers the 180 days still open, while the coupon
    // accrues over all 270 days since compounding began.
    compounded.compounding_start = D("2024-10-03");  // 270 days before the end
    compounded.compounded_factor = 1.01;
    const double tse = 0.5, tce = 0.75;
    // The total growth is 1.01 x 1.01 = 1.0201, which over 0.75 years is a simple rate of 0.0268.
    // The spread is added to that rate afterwards, so it is not compounded but does accrue over
    // the full 0.75 years.
    const double rate = (1.01 * (1 + 0.02 * tse) - 1) / tce;
    EXPECT_NEAR(compounded.evaluate(fwd).value().value(), -((rate + 0.001) * tce) * 0.9 * 1.1 * 1e6, 1e-8);

    // CDI quotes its rate compounded annually over business days / 252, and the model answers its forward so: the
    // projected part grows by (1 + F)^(days / 252), not 1 + F x days / 252. Five Brazilian business days from
    // Monday 10 to Monday 17 March 2025.
    MakeContingentClaim cdi;
    cdi.with_trade_id("B").with_leg_id(0).with_payment_date(D("2025-03-17")).with_currency(Currency::BRL)
        .with_notional(1e6).with_side(Side::LongReceive).with_market_index(MarketIndex::CDI)
        .with_accrual_start(D("2025-03-10")).with_accrual_end(D("2025-03-17"))
        .with_evaluation_strategy(FloatingCoupon{0.0, DayCounter::Business252});
    auto running = std::move(cdi).build().value();
    // The expected value needs no year fraction for the whole period: the growth is divided by it
    // to get a rate and multiplied by it again to get the amount, and the spread is zero. What
    // remains is the growth itself, about 4,256 on a million.
    running.compounding_start = D("2025-03-05");
    running.compounded_factor = 1.002;
    SimulationResponse<Dual> cdi_fwd;
    cdi_fwd.forward_rate = c(0.12);
    EXPECT_NEAR(running.evaluate(cdi_fwd).value().value(), (1.002 * std::pow(1.12, 5.0 / 252) - 1) * 1e6, 1e-8);
}

TEST(ContingentClaim, PayoffCouponSeesRatePlusSpread) {
    auto m = floating_maker();
    // Calling these setters again replaces the side and strategy already set by the helper. In the
    // payoff, index() stands for the rate with the spread included.
    m.with_side(Side::LongReceive).with_evaluation_strategy(
        PayoffCoupon{PayoffOps::max(PayoffOps::index(), PayoffOps::constant(0.02)), 0.001, DayCounter::Actual360});
    const auto claim = std::move(m).build().value();
    struct Row { double forward, expected_rate; };
    // 0.015 + 0.001 = 0.016 is floored at 0.02; above it the spread is inside the payoff, not added again.
    const Row rows[] = {{0.015, 0.02}, {0.03, 0.031}};
    // The response has no discount factor or exchange rate, so the results are the bare coupons:
    // 10,000 at the floor and 15,500 above it.
    for (const auto& r : rows) {
        SimulationResponse<Dual> resp;
        resp.forward_rate = c(r.forward);
        EXPECT_NEAR(claim.evaluate(resp).value().value(), r.expected_rate * 0.5 * 1e6, 1e-8) << r.forward;
    }
}

TEST(ContingentClaim, NestedClaimIsDiscountedOnce) {
    MakeContingentClaim inner;
    inner.with_trade_id("in").with_leg_id(0).with_payment_date(D("2026-01-02")).with_currency(Currency::USD)
        .with_notional(10).with_side(Side::PayShort).with_evaluation_strategy(FixedAmount{2.0});
    MakeContingentClaim outer;
    // The outer claim shares ownership of a finished, constant inner claim. Both notionals and
    // both sides multiply, so paying inside and receiving outside gives a negative value.
    outer.with_trade_id("out").with_leg_id(0).with_payment_date(D("2026-01-02")).with_currency(Currency::USD)
        .with_notional(3).with_side(Side::LongReceive)
        .with_evaluation_strategy(Nested{std::make_shared<const ContingentClaim>(std::move(inner).build().value())});
    SimulationResponse<Dual> r;
    r.discount = c(0.5);
    r.fx = c(2.0);
    // 2 x (-10) from the inner claim, then 0.5 x 2 x 3 once.
    EXPECT_NEAR(std::move(outer).build().value().evaluate(r).value().value(), -60.0, 1e-12);
}

TEST(ContingentClaim, SimulationRequestParts) {
    auto open = floating_maker().build().value();
    // The request says what the model has to simulate for this claim. An open coupon needs its
    // forward rate over the accrual period, and the exchange rate is asked for from the claim's
    // own currency.
    auto req = open.simulation_request();
    ASSERT_TRUE(req.forward_rate);
    EXPECT_EQ(req.forward_rate->fixing_date, D("2025-06-30"));  // no fixing date: the payment date
    EXPECT_EQ(req.forward_rate->start_date, D("2025-01-01"));
    EXPECT_EQ(req.forward_rate->end_date, D("2025-06-30"));
    ASSERT_TRUE(req.fx);
    EXPECT_EQ(req.fx->base, Currency::EUR);
    // No discount factor is requested here, although a claim applies one when the response holds
    // it.
    EXPECT_FALSE(req.discount);
    EXPECT_FALSE(req.payment_date);

    // Once the fixing is known there is no rate left to simulate, so that part of the request
    // disappears.
    auto fixed = open;
    fixed.fixing = 0.03;
    EXPECT_FALSE(fixed.simulation_request().forward_rate);
    EXPECT_EQ(open.discount_index(), MarketIndex(MarketIndex::EURIBOR6m));
    EXPECT_EQ(open.currency(), Currency::EUR);
}

// A hand-made script: pays the sum of the forward rates of its responses, and fails on an empty block.
class SumScript final : public scripting::product::ScriptEngine {
public:
    // The requests are left empty inside; only their number matters, because it tells the claim
    // how many responses belong to the script.
    explicit SumScript(std::size_t n) : requests_(n) {}
    const std::vector<visitors::marketmodel::SimulationRequest>& simulation_requests() const override { return requests_; }
    Result<Dual> payment(std::size_t, time::date::Date, const SimulationResponse<Dual>* rs, std::size_t n) const override {
        if (n == 0) return MVError::evaluation("empty block");
        Dual sum = Dual::constant(0.0);
        // Each response must hold a forward rate, since the optional is read without a check.
        for (std::size_t i = 0; i < n; ++i) sum += *rs[i].forward_rate;
        return sum;
    }

private:
    std::vector<visitors::marketmodel::SimulationRequest> requests_;
};

TEST(ContingentClaim, ValueOnExposureDateResponses) {
    auto claim = floating_maker().build().value();
    claim.fixing = 0.03;
    // The claim finds its response by request_index. Three states are covered: no index yet, an
    // index of 2 in a row of only two, and a valid index, which gives the same -15,190 as the
    // single-response test.
    std::vector<SimulationResponse<Dual>> rs(2);
    rs[1].discount = c(0.98);
    EXPECT_EQ(claim.evaluate_dualfwd(D("2025-03-01"), rs).error().detail(), "contingent claim 'T1' has not been indexed");
    claim.request_index = 2;
    EXPECT_EQ(claim.evaluate_dualfwd(D("2025-03-01"), rs).error().detail(), "missing response 2 for contingent claim 'T1'");
    claim.request_index = 1;
    EXPECT_NEAR(claim.evaluate_dualfwd(D("2025-03-01"), rs).value().value(), -15190.0, 1e-8);

    MakeContingentClaim m;
    m.with_trade_id("S").with_leg_id(0).with_payment_date(D("2026-01-02")).with_currency(Currency::USD)
        .with_notional(100).with_side(Side::PayShort)
        .with_evaluation_strategy(Scripted(std::make_shared<const SumScript>(2), 4));
    auto scripted = std::move(m).build().value();
    scripted.request_index = 0;
    // A scripted claim takes one response for itself and then as many as the script requests. Here
    // entry 0 supplies the discount factor and entries 1 and 2 the script's rates: (0.01 + 0.03) x
    // 0.5 x 100, paid.
    std::vector<SimulationResponse<Dual>> block(3);
    block[0].discount = c(0.5);
    block[1].forward_rate = c(0.01);
    block[2].forward_rate = c(0.03);
    EXPECT_NEAR(scripted.evaluate_dualfwd(D("2025-03-01"), block).value().value(), -(0.04 * 0.5 * 100), 1e-12);
    // With one entry gone the block holds a single rate where the script needs two. The claim
    // reports this itself, before the script could read past the end.
    block.pop_back();
    EXPECT_EQ(scripted.evaluate_dualfwd(D("2025-03-01"), block).error().detail(),
              "incomplete scripted response block for contingent claim 'S'");
    // A scripted claim is not valued on a single response.
    auto single = scripted.evaluate(block[0]);
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().variant(), utils::errors::ErrorKind::NotImplemented);
    EXPECT_EQ(single.error().detail(), "scripted claims require scenario-row DualFwd evaluation");

    // The script's failure names the payment and the date.
    MakeContingentClaim e;
    // A script with no requests gets an empty block, which passes the length check and makes the
    // script itself fail. The claim then adds the payment number, 7, and the exposure date to the
    // script's message.
    e.with_trade_id("E").with_leg_id(0).with_payment_date(D("2026-01-02")).with_currency(Currency::USD)
        .with_notional(1).with_side(Side::LongReceive)
        .with_evaluation_strategy(Scripted(std::make_shared<const SumScript>(0), 7));
    auto empty = std::move(e).build().value();
    empty.request_index = 0;
    auto failed = empty.evaluate_dualfwd(D("2025-03-01"), block);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string().find("empty block") != std::string::npos, true);
    EXPECT_NE(failed.error().to_string().find("scripted payment 7 on 2025-03-01"), std::string::npos)
        << failed.error().to_string();
}

}  // namespace
}  // namespace marivel::xva

#include "xva/visitors/exposureevaluator.hpp"

namespace marivel::xva {
namespace {

TEST(ContingentClaim, LiveClaimsByDate) {
    auto claim_on = [](const char* id, const char* pay) {
        MakeContingentClaim m;
        m.with_trade_id(id).with_leg_id(0).with_payment_date(D(pay)).with_currency(Currency::EUR).with_notional(1)
            .with_side(Side::LongReceive).with_evaluation_strategy(FixedAmount{1.0});
        return std::move(m).build().value();
    };
    std::map<std::string, std::vector<ContingentClaim>> sets;
    // A map iterates "a" before "b", so the names are listed the other way round: only a result
    // that follows the names can put b1 first.
    sets["b"] = {claim_on("b1", "2025-06-01"), claim_on("b2", "2025-03-01")};
    sets["a"] = {claim_on("a1", "2025-03-01")};
    const std::vector<std::string> names{"b", "a"};
    // The result has one list per exposure date. An entry pairs the position of the claim's set in
    // the names with access to the claim, so "a" has position 1 although it comes first in the
    // map.
    const auto live = visitors::exposureevaluator::live_claims_by_date({D("2025-01-01"), D("2025-03-01")}, names, sets);
    ASSERT_EQ(live.size(), 2u);
    // Sets in the order of the names, claims in set order.
    ASSERT_EQ(live[0].size(), 3u);
    EXPECT_EQ(live[0][0].second->trade_id, "b1");
    EXPECT_EQ(live[0][1].second->trade_id, "b2");
    EXPECT_EQ(live[0][2].first, 1u);
    EXPECT_EQ(live[0][2].second->trade_id, "a1");
    // Paying on the date itself is not live.
    ASSERT_EQ(live[1].size(), 1u);
    // Both claims paying on 2025-03-01 have dropped out, because a claim must pay strictly after
    // the exposure date to count. Only the June payment is left.
    EXPECT_EQ(live[1][0].second->trade_id, "b1");
}

}  // namespace
}  // namespace marivel::xva
