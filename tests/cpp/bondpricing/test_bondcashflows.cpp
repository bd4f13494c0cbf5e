// What the bond engines know of the cashflows: the market data a leg needs, fixings past and projected,
// the cashflows still to be paid, the outstanding principal and the signed cashflow table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "bondpricing/bond_fixture.hpp"
#include "indices/rateindex.hpp"
#include "utils/cancellation.hpp"
#include "volatility/interpolatedvolatilitysurface.hpp"

namespace {
using namespace marivel;
using namespace marivel::testing::bonds;
using marivel::testing::D;
using core::evaluationresults::CashflowKind;
using core::marketdatahandling::marketdatarequests::FixingRequest;
using core::trade::Side;
using instruments::cashflows::cashflowtype::ConstantAmount;
using instruments::cashflows::cashflowtype::Disbursement;
using instruments::cashflows::cashflowtype::Redemption;
using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
namespace ba = pricers::fixedincome::bondanalytics;

FloatingRateCoupon<Dual> floating(MarketIndex index, const char* start, const char* end) {
    return FloatingRateCoupon<Dual>(index, D(start), D(end), D(end), 100.0, Dual::constant(0.001));
}

// Simple interest on Actual365 makes the amounts easy to check: 365 days at 5% on 100 pay 5.0, on
// the end date.
FixedRateCoupon<Dual> fixed(const char* start, const char* end) {
    return FixedRateCoupon<Dual>(
        rates::interestrate::InterestRate<Dual>{
            Dual::constant(0.05),
            {DayCounter::Actual365, rates::compounding::Compounding::Simple, time::enums::Frequency::Annual}},
        100.0, D(start), D(end), D(end));
}

// Checks which market data a leg leads to: one curve per distinct index, and one fixing per
// floating coupon that starts before the evaluation date. Of the six cashflows, the first three
// ask for a fixing; the fourth starts on kRef and is projected, and the fixed coupon and the
// redemption need neither a fixing nor a forward curve.
TEST(BondMarketRequest, CurvesOncePerIndexFixingsPerPastCoupon) {
    ba::Leg<Dual> leg;
    leg.cashflows = {floating(MarketIndex::ESTR, "2024-07-02", "2025-01-02"),
                     floating(MarketIndex::SOFR, "2024-10-02", "2025-04-02"),  // the discount index: no 2nd curve
                     floating(MarketIndex::ESTR, "2025-01-01", "2025-07-02"),
                     floating(MarketIndex::ESTR, "2025-01-02", "2025-07-02"),  // starts on the evaluation date
                     fixed("2025-01-02", "2026-01-02"), Redemption<Dual>{Dual::constant(100.0), D("2026-01-02")}};
    auto r = ba::contractual_market_request(leg, Currency::EUR, MarketIndex::SOFR, kRef);
    ASSERT_TRUE(r.constructed_elements && r.fixings && r.fx);
    ASSERT_EQ(r.constructed_elements->size(), 2u);
    EXPECT_EQ((*r.constructed_elements)[0].market_index, MarketIndex(MarketIndex::SOFR));
    EXPECT_EQ((*r.constructed_elements)[1].market_index, MarketIndex(MarketIndex::ESTR));
    // Optional: a missing one is reported where the coupon is resolved, naming it.
    // New Year's Day is no ESTR fixing day: the coupon starting on it fixed on the business day before.
    const std::vector<FixingRequest> expected = {{MarketIndex::ESTR, D("2024-07-02"), true},
                                                 {MarketIndex::SOFR, D("2024-10-02"), true},
                                                 {MarketIndex::ESTR, D("2024-12-31"), true}};
    EXPECT_EQ(*r.fixings, expected);
    ASSERT_EQ(r.fx->size(), 1u);
    EXPECT_EQ((*r.fx)[0].base, Currency(Currency::EUR));
    EXPECT_FALSE((*r.fx)[0].quote);
}

// Resolves one coupon's rate directly: a start before the reference date reads the store, a start
// on it takes the curve's forward. The provider holds a SOFR curve only, so ESTR serves as the
// missing-curve case.
TEST(BondFixings, PastFromStoreLaterFromCurve) {
    Provider p;
    p.curves.push_back(sofr_curve());
    p.fixings[MarketIndex::SOFR][D("2024-12-31")] = 0.045;
    p.fixings[MarketIndex::SOFR][D("2025-01-01")] = 0.5;  // a holiday: never read
    auto request = ba::contractual_market_request(ba::Leg<Dual>(), Currency::USD, MarketIndex::SOFR, kRef);
    auto data = p.handle_request(request);
    ASSERT_TRUE(data.ok());
    // The full store is copied in by hand, the holiday entry included, so that the 0.5 is there to
    // be read if the roll back to the previous business day went wrong.
    data->fixings = p.fixings;
    auto past = ba::resolve_coupon_fixing(*data, MarketIndex::SOFR, D("2025-01-01"), D("2025-07-01"), kRef);
    ASSERT_TRUE(past.ok());
    EXPECT_EQ(past->value(), 0.045);
    // Starting on the evaluation date: the curve's forward under the index's own definition.
    auto today = ba::resolve_coupon_fixing(*data, MarketIndex::SOFR, kRef, D("2026-01-02"), kRef);
    ASSERT_TRUE(today.ok()) << today.error().to_string();
    auto idx = MarketIndex(MarketIndex::SOFR).rate_index_details();
    const auto def = (*idx)->rate_definition();
    auto curve = data->elements.discount_curves.find(MarketIndex::SOFR)->second.curve();
    EXPECT_EQ(today->value(), curve->forward_rate(kRef, D("2026-01-02"), def)->value());
    // 2024-12-30 is a business day, so no roll applies, and the entry for the day after it is not
    // used instead.
    EXPECT_EQ(error_text(ba::resolve_coupon_fixing(*data, MarketIndex::SOFR, D("2024-12-30"), D("2025-07-01"), kRef)),
              "Not found error: Fixing for index SOFR on date 2024-12-30 not found");
    EXPECT_EQ(error_text(ba::resolve_coupon_fixing(*data, MarketIndex::ESTR, kRef, D("2025-07-01"), kRef)),
              "Not found error: Forward curve not found for ESTR");
}

// The leg is out of date order, so the checks cover sorting as well as filtering. A cashflow paid
// on the settlement date counts as gone.
TEST(BondCashflows, RemainingAfterSettlementAndPrincipal) {
    ba::Leg<Dual> leg;
    leg.cashflows = {fixed("2025-01-02", "2026-01-02"), Disbursement<Dual>{Dual::constant(100.0), D("2025-01-02")},
                     Redemption<Dual>{Dual::constant(40.0), D("2027-01-02")}, fixed("2026-01-02", "2027-01-02"),
                     Redemption<Dual>{Dual::constant(60.0), D("2026-01-02")}};
    struct Row {
        const char* settle;
        std::size_t flows;
        double principal;
    };
    // Settling on 2025-01-02, or on the day before the first payments, leaves both coupons and
    // both redemptions, 40 + 60 = 100 of principal. On 2026-01-02 the coupon and the redemption of
    // 60 paid that day drop out, which leaves two flows and 40. The disbursement does not count in
    // any of these rows.
    const Row rows[] = {{"2025-01-02", 4, 100.0}, {"2026-01-01", 4, 100.0}, {"2026-01-02", 2, 40.0}};
    for (const auto& r : rows) {
        auto flows = ba::remaining_cashflows(leg, D(r.settle));
        ASSERT_TRUE(flows.ok()) << r.settle;
        EXPECT_EQ(flows->size(), r.flows) << r.settle;
        for (std::size_t i = 1; i < flows->size(); ++i)
            EXPECT_LE((*flows)[i - 1].payment_date, (*flows)[i].payment_date);
        EXPECT_EQ(*ba::outstanding_principal(leg, D(r.settle)), r.principal) << r.settle;
    }
    // Equal dates keep leg order: the coupon of 2026-01-02 before the redemption listed after it.
    auto flows = ba::remaining_cashflows(leg, kRef);
    EXPECT_EQ((*flows)[0].amount.value(), 5.0);
    EXPECT_EQ((*flows)[1].amount.value(), 60.0);

    // Settling on the last payment date leaves nothing after it, which is an error and not an
    // empty list or a zero.
    EXPECT_EQ(error_text(ba::remaining_cashflows(leg, D("2027-01-02"))),
              "Invalid value error: Bond has no cashflows after settlement");
    EXPECT_EQ(error_text(ba::outstanding_principal(leg, D("2027-01-02"))),
              "Invalid value error: Bond has no outstanding principal after settlement");
    // One NaN redemption turns the sum into NaN, which compares false with everything, so a plain
    // `<= 0` test would let it pass. It has to end in the same error as no principal.
    auto nan_leg = leg;
    nan_leg.cashflows.push_back(Redemption<Dual>{Dual::constant(std::nan("")), D("2027-01-02")});
    EXPECT_EQ(error_text(ba::outstanding_principal(nan_leg, kRef)),
              "Invalid value error: Bond has no outstanding principal after settlement");
    // The added amount was due in 2020, long before settlement, and is still refused: the kind of
    // cashflow is checked even for flows that would be filtered out.
    auto with_constant = leg;
    with_constant.cashflows.push_back(ConstantAmount<Dual>{Dual::constant(1.0), D("2020-01-02")});
    EXPECT_EQ(error_text(ba::remaining_cashflows(with_constant, kRef)),
              "Invalid value error: Bond pricing engines support fixed, floating, capped/floored coupons and "
              "redemptions only");
    // An unresolved floating coupon fails with the coupon's own error.
    auto unfixed = leg;
    unfixed.cashflows.push_back(floating(MarketIndex::SOFR, "2025-01-02", "2025-07-02"));
    EXPECT_FALSE(ba::remaining_cashflows(unfixed, kRef).ok());
}

// Cashflows come out by payment date, those of one date in the order they came: a stable sort's order, for
// legs in order, a redemption listed first, runs reversed, ties within and across runs, and a shuffle. A long
// sort looks for a stop.
TEST(BondCashflows, SortedByPaymentDateInTheOrderTheyCame) {
    using Flows = std::vector<ba::ResolvedCashflow<Dual>>;
    // Day offsets from the reference date; the amount records each cashflow's place in the list.
    auto flows = [](const std::vector<int>& days) {
        Flows out;
        for (std::size_t i = 0; i < days.size(); ++i)
            out.push_back({Dual::constant(static_cast<double>(i)), kRef + days[i]});
        return out;
    };
    std::vector<int> shuffled;
    // 7919 leaves 62 modulo 97, so the days run 0, 62, 27, 89, 54, 19 and so on. The 500 entries
    // cover all 97 days, each 5 or 6 times.
    for (int i = 0; i < 500; ++i) shuffled.push_back((i * 7919) % 97);  // many ties, many short runs
    // The leading day 3650 ties with the final entry. Being first in the list, it has to land just
    // before that one, second to last.
    std::vector<int> redemption_first = {3650};
    for (int d = 1; d <= 3650; ++d) redemption_first.push_back(d);
    // The names appear in failure messages. For "ties across runs" the amounts, which are list
    // positions, must come out as 5, 0, 2, 4, 6, 1, 3: day 4 first, then the four entries for day
    // 5 and the two for day 6, each group in list order.
    const std::vector<std::pair<const char*, std::vector<int>>> rows = {
        {"one", {5}},
        {"in order with ties", {1, 1, 2, 3, 3, 3}},
        {"redemption first", redemption_first},
        {"reversed", {9, 8, 7, 6, 5, 4, 3, 2, 1}},
        {"ties across runs", {5, 6, 5, 6, 5, 4, 5}},
        {"three runs", {10, 20, 30, 1, 2, 3, 15, 25, 35}},
        {"shuffled", shuffled},
    };
    for (const auto& [name, days] : rows) {
        Flows expected = flows(days);
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& a, const auto& b) { return a.payment_date < b.payment_date; });
        Flows got = flows(days);
        ASSERT_TRUE(ba::sort_by_payment_date(got).ok()) << name;
        ASSERT_EQ(got.size(), expected.size()) << name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].payment_date, expected[i].payment_date) << name << " at " << i;
            EXPECT_EQ(got[i].amount.value(), expected[i].amount.value()) << name << " at " << i;
        }
    }

    // The flag is already set when the sort starts, and the scope begins only after the rows
    // above, so they run without a stop. `stop` is declared before `scope` and so outlives it, as
    // the scope is given its address.
    std::atomic<bool> stop{true};
    const utils::cancellation::Scope scope(&stop);
    std::vector<int> long_leg = {1'000'000};
    for (int d = 1; d <= 1'000'000; ++d) long_leg.push_back(d);
    Flows got = flows(long_leg);
    EXPECT_EQ(error_text(ba::sort_by_payment_date(got)), "Evaluation error: the run was stopped before it finished");
}

// Builds the cashflow table for both sides of one leg, from a state with no market data or price.
// The long side receives coupons and redemptions and pays the disbursement; the short side flips
// the amounts and the coupon notional, while rate, fixing and spread keep their sign.
TEST(BondCashflows, TableSignsBySide) {
    ba::Leg<Dual> leg;
    leg.currency_ = Currency::EUR;
    leg.forward_index = MarketIndex::ESTR;
    auto f = floating(MarketIndex::ESTR, "2024-07-02", "2025-01-02");
    f.set_fixing(Dual::constant(0.03));
    leg.cashflows = {Disbursement<Dual>{Dual::constant(100.0), D("2024-07-02")}, fixed("2024-07-02", "2025-07-02"), f,
                     Redemption<Dual>{Dual::constant(100.0), D("2025-07-02")}};
    for (Side side : {Side::LongReceive, Side::PayShort}) {
        const double sign = side == Side::LongReceive ? 1.0 : -1.0;
        ba::BondState state;
        state.legs.push_back(leg);
        state.legs.back().side = side;
        auto t = ba::handle_cashflows(state);
        ASSERT_TRUE(t.ok()) << t.error().to_string();
        ASSERT_EQ(t->size(), 4u);  // paid rows too
        EXPECT_EQ(t->kind()[0], CashflowKind(CashflowKind::Disbursement));
        EXPECT_EQ(t->amount()[0], -sign * 100.0);
        EXPECT_NEAR(t->amount()[1], sign * 100.0 * 0.05 * 365.0 / 365.0, 1e-12);
        // The fixing is the index rate alone; the spread of 0.001 is reported on its own below.
        EXPECT_EQ(t->fixing()[2], std::optional<double>(0.03));
        EXPECT_EQ(t->amount()[3], sign * 100.0);
        EXPECT_EQ(t->accrual_period()[3], 0.0);
        EXPECT_EQ(t->coupon_details(0), nullptr);
        ASSERT_NE(t->coupon_details(1), nullptr);
        EXPECT_EQ(t->coupon_details(1)->notional, sign * 100.0);
        EXPECT_EQ(t->coupon_details(1)->rate, std::optional<double>(0.05));
        ASSERT_NE(t->coupon_details(2), nullptr);
        EXPECT_EQ(t->coupon_details(2)->market_index, std::optional<MarketIndex>(MarketIndex::ESTR));
        EXPECT_EQ(t->coupon_details(2)->forward_index, std::optional<MarketIndex>(MarketIndex::ESTR));
        EXPECT_EQ(t->coupon_details(2)->spread, std::optional<double>(0.001));
        EXPECT_EQ(t->currency()[2], Currency(Currency::EUR));
    }
}

}  // namespace

namespace {

using core::elements::volatilitysurfaceelement::SurfaceHandle;
using core::elements::volatilitysurfaceelement::VolatilitySurfaceElement;

// Two tenors by two strikes, all at 20% and built with Dual::constant, so no node is on the tape.
// The labels follow the order of the loops: the shorter tenor first, and the lower strike first
// within it.
VolatilitySurfaceElement surface_off_tape() {
    using namespace volatility;
    interpolatedvolatilitysurface::SurfaceNodes m;
    for (int y : {1, 10})
        for (double k : {0.01, 0.08})
            m[time::period::Period(y, time::enums::TimeUnit::Years)][volatilityindexing::F64Key(k)] = Dual::constant(0.2);
    auto surface = interpolatedvolatilitysurface::InterpolatedVolatilitySurface(
                       MarketIndex::SOFR, std::move(m), kRef, volatilityindexing::VolatilityType::Black,
                       volatilityindexing::SmileType::Strike, math::interpolation::extrapolation::ExtrapolationPolicy::Flat)
                       .with_labels({"VOL 1Y 1%", "VOL 1Y 8%", "VOL 10Y 1%", "VOL 10Y 8%"});
    return VolatilitySurfaceElement(
        MarketIndex::SOFR,
        SurfaceHandle(std::make_unique<interpolatedvolatilitysurface::InterpolatedVolatilitySurface>(std::move(surface))));
}

// Stops recording however the test ends. A failed ASSERT returns early, and without this guard the
// tape would go on recording into the tests that run after it.
struct TapeOff {
    ~TapeOff() { ad::tape::stop_recording_fwd(); }
};

}  // namespace

// The sweep over a state built by hand: labels shared by two curves are summed, pillars of a curve that never
// reached the tape report 0, those of a surface fail, and the checks fail in their order.
TEST(BondSensitivities, LabelsOffTapeInputsAndMissingParts) {
    TapeOff off;
    // Both curves get the same label prefix and reference date, so their 31 labels coincide. Price
    // and spread are left unset for each case to fill in.
    auto build_state = [](bool with_surface) {
        ba::BondState state;
        MarketData data;
        data.elements.discount_curves.emplace(MarketIndex::SOFR, sofr_curve());
        data.elements.discount_curves.emplace(MarketIndex::ESTR,
                                              flat_curve(MarketIndex::ESTR, 0.03, "DiscountFactor_USD_SOFR_"));
        if (with_surface) data.elements.volatility_surfaces.emplace(MarketIndex::SOFR, surface_off_tape());
        state.set_market_data(std::move(data));
        state.spread_label = "B.ZSpread";
        return state;
    };
    auto text = [](const auto& r) { return r ? std::string("ok") : r.error().to_string(); };

    ad::tape::start_recording_fwd();
    ad::tape::set_mark_fwd();
    auto state = build_state(false);
    ba::BondState empty;
    // A state with nothing in it fails on the price first, before the market data or the spread is
    // missed.
    EXPECT_EQ(text(ba::sensitivities(empty)), "Value not set error: Bond PV");
    // Only the two curves' second pillars go on the tape: every other pillar reports 0.
    const auto& curves = state.answer()->elements.discount_curves;
    Dual a, b;
    {
        auto sofr = curves.find(MarketIndex::SOFR)->second.curve_mut();
        auto list = sofr->pillars();
        // `pillars()` gives pointers to const, while the node has to be put on the tape in place,
        // inside the curve. `a` is copied after that, so the price built from it refers to the
        // same tape node the sweep will look up.
        const_cast<Dual*>((*list)[1].second)->put_on_tape();
        a = *(*list)[1].second;
    }
    {
        auto estr = curves.find(MarketIndex::ESTR)->second.curve_mut();
        auto list = estr->pillars();
        const_cast<Dual*>((*list)[1].second)->put_on_tape();
        b = *(*list)[1].second;
    }
    Dual spread = Dual::make(0.01);
    // The derivatives are 2 and 3 for the two pillars and 7 for the spread. The pillars share a
    // label, so its exposure is 2 + 3 = 5 at index 1.
    Dual price = a * 2.0 + b * 3.0 + spread * 7.0;
    state.price = price;
    state.spread = spread;
    auto s = ba::sensitivities(state);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    ASSERT_EQ(s->instrument_keys.size(), 31u + 1u);  // one key per shared label, then the spread
    for (std::size_t i = 0; i < 31; ++i) EXPECT_EQ(s->exposure[i], i == 1 ? 5.0 : 0.0) << i;
    EXPECT_EQ(s->instrument_keys[31], "B.ZSpread");
    EXPECT_EQ(s->exposure[31], 7.0);
    auto no_spread = build_state(false);
    no_spread.price = price;
    EXPECT_EQ(text(ba::sensitivities(no_spread)), "Value not set error: Bond spread risk factor");

    // The curves of this state are off the tape as well and would report 0; it is the surface
    // nodes that make the sweep fail.
    auto with_surface = build_state(true);
    with_surface.price = price;
    with_surface.spread = spread;
    EXPECT_EQ(text(ba::sensitivities(with_surface)), "Node not indexed in tape");
}
