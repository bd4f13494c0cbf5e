#include <gtest/gtest.h>

#include <cmath>

#include "date_literals.hpp"
#include "instruments/cashflows/leg.hpp"
#include "lgm/fixtures.hpp"
#include "models/lgm/lgmmarketmodel.hpp"
#include "xva/makecontigentclaim.hpp"

namespace marivel::xva {
namespace {

namespace cf = instruments::cashflows::cashflowtype;
using ad::dual::Dual;
using claimevaluationstrategy::FixedAmount;
using claimevaluationstrategy::FloatingCoupon;
using claimevaluationstrategy::PayoffCoupon;
using claimevaluationstrategy::SpotPayoff;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using instruments::cashflows::leg::Leg;
using instruments::cashflows::payoffops::PayoffOps;
using makecontigentclaim::into_contingent_claims;
using marivel::testing::D;
using time::daycounter::DayCounter;
using Side = core::trade::Side;

cf::CashflowType<double> fixed_coupon() {
    rates::interestrate::InterestRate<double> rate{0.05, {DayCounter::Actual360, rates::compounding::Compounding::Simple,
                                                          time::enums::Frequency::Annual}};
    return cf::FixedRateCoupon<double>(rate, 1'000'000, D("2025-01-01"), D("2025-06-30"), D("2025-07-02"));
}

Leg<double> mixed_leg() {
    Leg<double> leg;
    leg.leg_id = 3;
    leg.side = Side::PayShort;
    leg.currency_ = Currency::EUR;
    leg.end_date = D("2026-01-02");
    leg.cashflows.push_back(fixed_coupon());
    leg.cashflows.push_back(FloatingRateCoupon<double>(MarketIndex::EURIBOR6m, D("2025-01-01"), D("2025-07-01"),
                                                       D("2025-07-03"), 500, 0.002));
    leg.cashflows.push_back(cf::OptionEmbeddedCoupon<double>(
        PayoffOps::max(PayoffOps::index(), PayoffOps::constant(0.0)), MarketIndex::other("HOUSE"), 200, 0.0,
        D("2025-07-01"), D("2026-01-01"), D("2026-01-02"), DayCounter::Thirty360));
    leg.cashflows.push_back(cf::Redemption<double>{1000, D("2026-01-02")});
    leg.cashflows.push_back(cf::Disbursement<double>{1000, D("2026-01-02")});
    leg.cashflows.push_back(cf::ConstantAmount<double>{7, D("2025-09-01")});
    leg.cashflows.push_back(cf::OptionEmbeddedCashflow<double>{PayoffOps::index(), MarketIndex::equity("ACME"), 9});
    return leg;
}

TEST(ClaimConversion, OneClaimPerCashflowInOrder) {
    const auto claims = into_contingent_claims(mixed_leg(), "swap-1").value();
    ASSERT_EQ(claims.size(), 7u);
    for (const auto& cl : claims) {
        EXPECT_EQ(cl.trade_id, "swap-1");
        EXPECT_EQ(cl.leg_id, 3u);
        EXPECT_EQ(cl.side, Side::PayShort);
        EXPECT_EQ(cl.currency(), Currency::EUR);
        EXPECT_FALSE(cl.secondary_currency);
    }
    // Fixed coupon: amount per unit is rate x year fraction, 0.05 x 180/360.
    EXPECT_EQ(claims[0].notional, 1'000'000);
    EXPECT_DOUBLE_EQ(std::get<FixedAmount>(claims[0].evaluation_strategy).amount, 0.025);
    EXPECT_FALSE(claims[0].market_index);
    EXPECT_EQ(claims[0].payment_date, D("2025-07-02"));

    const auto& fl = std::get<FloatingCoupon>(claims[1].evaluation_strategy);
    EXPECT_EQ(fl.spread, 0.002);
    EXPECT_EQ(claims[1].market_index, MarketIndex(MarketIndex::EURIBOR6m));
    EXPECT_EQ(claims[1].accrual_start, D("2025-01-01"));
    EXPECT_EQ(claims[1].accrual_end, D("2025-07-01"));
    EXPECT_EQ(claims[1].notional, 500);

    // An index without rate conventions gives an Actual360 claim whatever the coupon's own basis.
    EXPECT_EQ(std::get<PayoffCoupon>(claims[2].evaluation_strategy).day_counter, DayCounter::Actual360);

    // Redemption and disbursement of one amount on one date: same strategy, opposite notionals.
    EXPECT_EQ(claims[3].notional, 1000);
    EXPECT_EQ(claims[4].notional, -1000);
    EXPECT_EQ(claims[3].payment_date, claims[4].payment_date);
    EXPECT_EQ(std::get<FixedAmount>(claims[4].evaluation_strategy).amount, 1.0);
    EXPECT_EQ(claims[5].notional, 7);

    // The payoff cashflow pays and observes on the leg's end date.
    EXPECT_EQ(claims[6].payment_date, D("2026-01-02"));
    EXPECT_EQ(std::get<SpotPayoff>(claims[6].evaluation_strategy).observation_date, D("2026-01-02"));
    EXPECT_EQ(claims[6].market_index, MarketIndex::equity("ACME"));
}

TEST(ClaimConversion, DisbursementAndRedemptionCancel) {
    // Principal paid out and paid back on one date nets to nothing, as the pricers value it.
    const auto claims = into_contingent_claims(mixed_leg(), "x").value();
    ad::dual::Dual sum = Dual::constant(0.0);
    visitors::marketmodel::SimulationResponse<Dual> r;
    r.discount = Dual::constant(0.97);
    sum += claims[3].evaluate(r).value();
    sum += claims[4].evaluate(r).value();
    EXPECT_EQ(sum.value(), 0.0);
}

TEST(ClaimConversion, ForwardIndexOfTheLegWins) {
    Leg<double> leg = mixed_leg();
    leg.forward_index = MarketIndex::EURIBOR3m;
    const auto claims = into_contingent_claims(leg, "x").value();
    EXPECT_EQ(claims[1].market_index, MarketIndex(MarketIndex::EURIBOR3m));
    // The payoff coupon's basis follows the chosen index.
    EXPECT_EQ(std::get<PayoffCoupon>(claims[2].evaluation_strategy).day_counter, DayCounter::Actual360);
    EXPECT_EQ(claims[6].market_index, MarketIndex(MarketIndex::EURIBOR3m));
}

// A CDI coupon with a floor or a cap pays a rate that, as evaluate projects it, grows over CDI's business days: a
// period starting or ending on a holiday or a weekend grows from or to the next business day, as the plain CDI
// coupon on the same period does. On a flat curve at 11% (Actual/365), unbound by its floor, each claim is worth
// N (exp(0.11 days / 365) - 1), days counted between those business days.
TEST(ClaimConversion, ACdiCouponWithAFloorGrowsBetweenBusinessDaysAsThePlainOne) {
    using models::lgm::lgmcomponents::LgmRateModel;
    using models::lgm::lgmmarketmodel::LgmMarketModel;
    const testing::FlatCurve<Dual> curve{Dual::constant(0.11)};
    LgmMarketModel model{Currency::BRL, MarketIndex::CDI, D("2024-11-27"), DayCounter::Actual365};
    model.add_curve_model(MarketIndex::CDI, LgmRateModel<Dual>::new_piecewise(Dual::constant(0.03),
                                                                               {{0.0, Dual::constant(0.01)}}, curve)
                                                .value());
    struct Row {
        const char* name;
        time::date::Date start, end, grows_from, grows_to;
    };
    const Row rows[] = {
        {"from Carnival Monday", D("2025-03-03"), D("2025-06-03"), D("2025-03-05"), D("2025-06-03")},
        {"to Carnival Tuesday", D("2024-12-04"), D("2025-03-04"), D("2024-12-04"), D("2025-03-05")},
        {"to a Saturday before Carnival", D("2024-12-03"), D("2025-03-01"), D("2024-12-03"), D("2025-03-05")},
        {"between business days", D("2025-01-06"), D("2025-04-07"), D("2025-01-06"), D("2025-04-07")},
    };
    for (const Row& r : rows) {
        Leg<double> leg;
        leg.currency_ = Currency::BRL;
        leg.side = Side::LongReceive;
        leg.cashflows.push_back(cf::OptionEmbeddedCoupon<double>(
            PayoffOps::max(PayoffOps::index(), PayoffOps::constant(-0.5)), MarketIndex::CDI, 1e6, 0.0, r.start, r.end,
            r.end, DayCounter::Business252));
        FloatingRateCoupon<double> plain(MarketIndex::CDI, r.start, r.end, r.end, 1e6, 0.0);
        plain.set_day_counter(DayCounter::Business252);
        leg.cashflows.push_back(plain);
        const auto claims = into_contingent_claims(leg, "cdi").value();
        const double expected = 1e6 * (std::exp(0.11 * (r.grows_to - r.grows_from) / 365.0) - 1.0);
        for (const auto& claim : claims) {
            const auto request = claim.simulation_request();
            ASSERT_TRUE(request.forward_rate) << r.name;
            const auto answer = model.resolve_request(D("2024-11-27"), request).value();
            EXPECT_NEAR(claim.evaluate(answer).value().value(), expected, 1e-12 * expected) << r.name;
        }
    }
}

TEST(ClaimConversion, LegListsAndTrades) {
    Leg<double> a = mixed_leg();
    Leg<double> b;
    b.leg_id = 9;
    b.currency_ = Currency::EUR;
    b.cashflows.push_back(fixed_coupon());
    const auto joined = into_contingent_claims(std::vector<Leg<double>>{a, b}, "t").value();
    ASSERT_EQ(joined.size(), 8u);
    EXPECT_EQ(joined[6].leg_id, 3u);
    EXPECT_EQ(joined[7].leg_id, 9u);
    EXPECT_TRUE(into_contingent_claims(Leg<double>{}, "t").value().empty());

    // A nonstandard overnight coupon anywhere fails the whole list.
    FloatingRateCoupon<double> on(MarketIndex::SOFR, D("2025-01-01"), D("2025-04-01"), D("2025-04-03"), 1, 0.0);
    instruments::rates::oisconventions::OvernightCouponConventions conv;
    conv.lookback_days = 2;
    ASSERT_TRUE(on.set_overnight_conventions(conv));
    b.cashflows.push_back(on);
    auto failed = into_contingent_claims(std::vector<Leg<double>>{a, b}, "t");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().variant(), utils::errors::ErrorKind::NotImplemented);
    EXPECT_EQ(failed.error().detail(),
              "Nonstandard overnight observation conventions are not supported by XVA claim conversion");
    // Standard conventions convert.
    FloatingRateCoupon<double> standard(MarketIndex::SOFR, D("2025-01-01"), D("2025-04-01"), D("2025-04-03"), 1, 0.0);
    ASSERT_TRUE(standard.set_overnight_conventions({}));
    Leg<double> c;
    c.cashflows.push_back(standard);
    EXPECT_EQ(into_contingent_claims(c, "t").value().size(), 1u);

    // Swap: both legs under the swap's identifier.
    instruments::rates::swap::SwapTrade<double> swap;
    swap.instrument = instruments::rates::swap::Swap<double>::new_("SW", a, b, MarketIndex::EURIBOR6m, Currency::EUR);
    swap.instrument.legs[1].cashflows.pop_back();
    swap.side = Side::PayShort;
    const auto sc = into_contingent_claims(swap).value();
    ASSERT_EQ(sc.size(), 8u);
    EXPECT_EQ(sc.front().trade_id, "SW");
    EXPECT_EQ(sc.back().side, Side::LongReceive);  // the trade's side does not enter: legs carry it

    instruments::rates::basisswap::BasisSwapTrade<double> basis;
    basis.instrument = instruments::rates::basisswap::BasisSwap<double>::new_(
        "BS", b, a, MarketIndex::EURIBOR3m, MarketIndex::EURIBOR6m, Currency::EUR);
    basis.instrument.legs[0].cashflows.pop_back();
    const auto bc = into_contingent_claims(basis).value();
    ASSERT_EQ(bc.size(), 8u);
    EXPECT_EQ(bc.front().leg_id, 9u);
    EXPECT_EQ(bc.front().trade_id, "BS");

    // Bond: the leg takes the trade's side; its principal paid out is the bond's price, not a claim of the holder.
    instruments::fixedincome::fixedratebond::FixedRateBondTrade<double> bond;
    bond.bond.leg = a;
    bond.bond.leg.side = Side::LongReceive;
    bond.side = Side::PayShort;
    const auto bd = into_contingent_claims(bond, "BOND").value();
    ASSERT_EQ(bd.size(), 6u);
    for (const auto& cl : bd) EXPECT_EQ(cl.side, Side::PayShort);
    EXPECT_EQ(bd[0].trade_id, "BOND");
    EXPECT_EQ(bond.bond.leg.side, Side::LongReceive);
}

TEST(ClaimConversion, ABondKeepsThePaymentsAfterItsSettlement) {
    // What is paid on or before the settlement goes to the seller; the rest keeps its order. The principal paid
    // out (2026-01-02, after the redemption) is the price of the bond: never the holder's claim, whatever the
    // settlement.
    instruments::fixedincome::fixedratebond::FixedRateBondTrade<double> bond;
    bond.bond.leg = mixed_leg();
    const std::vector<time::date::Date> all{D("2025-07-02"), D("2025-07-03"), D("2026-01-02"), D("2026-01-02"),
                                            D("2025-09-01"), D("2026-01-02")};
    const struct {
        std::optional<time::date::Date> settlement;
        std::size_t dropped;  // the first claims, in cashflow order, that the seller receives
        std::size_t also_dropped;  // the constant amount of 2025-09-01, further on
    } cases[] = {{std::nullopt, 0, 0},
                 {D("2025-07-01"), 0, 0},
                 {D("2025-07-02"), 1, 0},  // on the fixed coupon's payment date
                 {D("2025-07-03"), 2, 0},
                 {D("2025-12-31"), 2, 1}};
    for (const auto& c : cases) {
        bond.settlement_date = c.settlement;
        std::vector<time::date::Date> expected(all.begin() + static_cast<std::ptrdiff_t>(c.dropped), all.end());
        if (c.also_dropped) std::erase(expected, D("2025-09-01"));
        const auto claims = into_contingent_claims(bond, "BOND").value();
        std::vector<time::date::Date> paid;
        for (const auto& cl : claims) paid.push_back(cl.payment_date);
        EXPECT_EQ(paid, expected) << (c.settlement ? c.settlement->to_string() : "no settlement");
    }
    // Settling on the last payment date leaves the holder nothing: refused, as valuation refuses it, naming the
    // settlement date and the day before the last payment, which leaves one.
    bond.settlement_date = D("2026-01-02");
    const auto none = into_contingent_claims(bond, "BOND");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().innermost().detail(), "Bond has no cashflows after settlement");
    EXPECT_NE(none.error().to_string().find("settlement_date 2026-01-02 leaves nothing to be paid after it, its last "
                                            "payment being on 2026-01-02: give a settlement_date before 2026-01-02 "
                                            "(2026-01-01 values)"),
              std::string::npos)
        << none.error().to_string();
    bond.settlement_date = D("2026-01-01");
    EXPECT_TRUE(into_contingent_claims(bond, "BOND"));
}

}  // namespace
}  // namespace marivel::xva
