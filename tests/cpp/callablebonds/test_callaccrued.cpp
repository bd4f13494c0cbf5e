// A call between coupon dates pays the strike plus the coupon accrued to the call; a call on a coupon date
// pays the strike alone, the coupon being paid that day anyway. Checked on a bond certain to be called at
// its first chance, whose value is then known by hand, on both engines.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "callablebonds/callable_fixture.hpp"
#include "callablebonds/support.hpp"
#include "pricers/fixedincome/backwardfourierevolutionbondpricer.hpp"
#include "pricers/fixedincome/treebasedbondpricer.hpp"
#include "rates/yieldtermstructure/primalcurve.hpp"

namespace callaccrued_test {

namespace {
using namespace marivel;
using namespace marivel::testing::bonds;
using namespace marivel::testing::callable;
using pricers::fixedincome::bondanalytics::BondValuationContext;
using pricers::fixedincome::bondanalytics::ResolvedCashflow;
using pricers::fixedincome::callablebond::CallableBondModel;
namespace bf = pricers::fixedincome::backwardfourierevolutionbondpricer;
namespace tb = pricers::fixedincome::treebasedbondpricer;
using callablebonds_support::error_of;

// A 3-year bond of 1,000,000 paying 15% a year (Actual365) from kRef: far above par on the 4% curve, so
// the issuer calls at its first chance in every state.
instruments::fixedincome::steppedcouponbond::SteppedCouponBond high_coupon_bond(std::vector<CallScheduleEntry> calls,
                                                                               time::calendar::Calendar calendar = {}) {
    using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
    const Date p;
    auto b = instruments::fixedincome::makesteppedcouponbond::MakeSteppedCouponBond()
                 .with_start_date(kRef)
                 .with_maturity_date(kRef.add_months(36))
                 .with_payment_frequency(time::enums::Frequency::Annual)
                 .with_notional(1e6)
                 .with_identifier("HIGH")
                 .with_currency(Currency::USD)
                 .with_coupons({FixedRateCoupon<Dual>(
                     rates::interestrate::InterestRate<Dual>{
                         Dual::constant(0.15),
                         {DayCounter::Actual365, rates::compounding::Compounding::Simple, time::enums::Frequency::Annual}},
                     1.0, p, p, p)})
                 .with_notional_percentages({1.0})
                 .with_call_schedule(std::move(calls))
                 .with_calendar(std::move(calendar))
                 .build();
    EXPECT_TRUE(b.ok()) << b.error().to_string();
    return std::move(b).value();
}

TEST(CallAccrued, CertainCallPaysStrikePlusAccruedOnBothEngines) {
    const auto element = sofr_curve();
    rates::yieldtermstructure::primalcurve::PrimalCurve primal(*element.curve());
    auto df = [&](Date d) { return primal.discount_factor(d).value(); };
    const Date first = kRef.add_months(12), second = kRef.add_months(24);
    const double first_coupon = 1e6 * 0.15 * (first - kRef) / 365.0;
    // Called on `at`, after the first coupon: that coupon, then 1,000,000 plus what the second period has
    // accrued by then, 15% x days / 365.
    auto called_on = [&](Date at) { return first_coupon * df(first) + (1e6 + 1e6 * 0.15 * (at - first) / 365.0) * df(at); };
    struct Row {
        const char* what;
        std::vector<CallScheduleEntry> calls;
        double hand;
    };
    const Date mid = first + 181;
    const std::vector<Row> rows = {
        {"single date mid-period", {{mid, std::nullopt, 100.0}}, called_on(mid)},
        {"window opening mid-period", {{mid, second + 90, 100.0}}, called_on(mid)},
        {"window opening 100 days in", {{first + 100, second - 10, 100.0}}, called_on(first + 100)},
        // On a coupon date the strike alone: the day's coupon is paid whether or not the bond is called.
        {"single date on a coupon date", {{first, std::nullopt, 100.0}}, (1e6 + first_coupon) * df(first)},
    };
    // Daily steps: every date is a step, so the call and its discounting fall on the call date itself.
    for (double sigma : {0.0, 0.01}) {
        CallableBondModel<double> model;
        model.parameters.pieces = {{0.0, sigma}};
        model.parameters.alpha = 0.03;
        model.time_grid = {365, 2048, DayCounter::Actual365};
        const FourierGridConfiguration grid{256, 8.0};
        for (const auto& r : rows) {
            const auto bond = high_coupon_bond(r.calls);
            auto remaining = pricers::fixedincome::bondanalytics::remaining_cashflows(bond.leg(), kRef);
            ASSERT_TRUE(remaining) << error_of(remaining);
            std::vector<ResolvedCashflow<double>> cashflows;
            for (const auto& c : *remaining) cashflows.push_back({c.amount.value(), c.payment_date});
            const BondValuationContext<double> context{primal, cashflows, bond.leg(), bond.call_schedule(), 100.0, kRef,
                                                       DayCounter::Actual365};
            const std::string what = std::string(r.what) + ", sigma " + std::to_string(sigma);
            auto lattice = tb::callable_value(model, context, 0.0);
            auto planned = tb::TreeBasedBondPricer().value(std::optional(model), context, 0.0);
            auto fourier = bf::BackwardFourierEvolutionBondPricer().value({std::optional(model), grid}, context, 0.0);
            ASSERT_TRUE(lattice) << what << ": " << error_of(lattice);
            ASSERT_TRUE(planned) << what << ": " << error_of(planned);
            ASSERT_TRUE(fourier) << what << ": " << error_of(fourier);
            EXPECT_NEAR(*lattice, r.hand, 1e-8 * r.hand) << what;
            EXPECT_NEAR(*planned, r.hand, 1e-8 * r.hand) << what;
            EXPECT_NEAR(*fourier, r.hand, 1e-6 * r.hand) << what;
        }
    }
}

// A call on a coupon date whose payment rolls (2027-01-02 is a Saturday; TARGET pays on Monday the 4th) keeps
// that coupon: the holder gets the strike on the call date and the coupon on its payment date, as a call a day
// earlier pays the strike and the coupon accrued to it; both at their own dates whatever the steps a year.
TEST(CallAccrued, ACallBetweenAccrualEndAndPaymentKeepsTheCoupon) {
    const auto element = sofr_curve();
    rates::yieldtermstructure::primalcurve::PrimalCurve primal(*element.curve());
    auto df = [&](Date d) { return primal.discount_factor(d).value(); };
    const Date first = kRef.add_months(12), second = kRef.add_months(24), paid = Date::ymd(2027, 1, 4);
    const double first_coupon = 1e6 * 0.15 * (first - kRef) / 365.0, second_coupon = 1e6 * 0.15 * (second - first) / 365.0;
    struct Row {
        const char* what;
        Date call;
        double hand;
    };
    const Row rows[] = {
        {"on the Saturday coupon date", second,
         first_coupon * df(first) + second_coupon * df(paid) + 1e6 * df(second)},
        {"a day earlier", second - 1,
         first_coupon * df(first) + (1e6 + 1e6 * 0.15 * (second - 1 - first) / 365.0) * df(second - 1)},
    };
    // Both engines read the same dated grid.
    for (const std::uint64_t per_year : {48, 96, 192})
        for (double sigma : {0.0, 0.01})
            for (const auto& r : rows) {
                CallableBondModel<double> model;
                model.parameters.pieces = {{0.0, sigma}};
                model.parameters.alpha = 0.03;
                model.time_grid = {per_year, 20000, DayCounter::Actual365};
                const time::calendar::Calendar target(time::calendar::TARGET{});
                const auto bond = high_coupon_bond({{r.call, std::nullopt, 100.0}}, target);
                auto remaining = pricers::fixedincome::bondanalytics::remaining_cashflows(bond.leg(), kRef);
                ASSERT_TRUE(remaining) << error_of(remaining);
                std::vector<ResolvedCashflow<double>> cashflows;
                for (const auto& c : *remaining) cashflows.push_back({c.amount.value(), c.payment_date});
                ASSERT_EQ(cashflows[1].payment_date, paid);
                const BondValuationContext<double> context{primal, cashflows, bond.leg(), bond.call_schedule(), 100.0,
                                                           kRef, DayCounter::Actual365, &bond.calendar()};
                const std::string what = std::string(r.what) + ", " + std::to_string(per_year) + " a year, sigma " +
                                         std::to_string(sigma);
                auto planned = tb::TreeBasedBondPricer().value(std::optional(model), context, 0.0);
                auto lattice = tb::callable_value(model, context, 0.0);
                auto fourier = bf::BackwardFourierEvolutionBondPricer().value(
                    {std::optional(model), FourierGridConfiguration{1024, 10.0}}, context, 0.0);
                ASSERT_TRUE(planned) << what << ": " << error_of(planned);
                ASSERT_TRUE(lattice) << what << ": " << error_of(lattice);
                ASSERT_TRUE(fourier) << what << ": " << error_of(fourier);
                EXPECT_NEAR(*planned, r.hand, 1e-9 * r.hand) << what;
                EXPECT_NEAR(*lattice, r.hand, 1e-9 * r.hand) << what;
                EXPECT_NEAR(*fourier, r.hand, 1e-9 * r.hand) << what;
            }
}

}  // namespace

}  // namespace callaccrued_test
