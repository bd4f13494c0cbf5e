// Cashflows and issuer calls placed on the model's time grid: step counts, rounding of dates to steps,
// single-date calls and windows, the principal a call repays and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "date_literals.hpp"
#include "pricers/fixedincome/bondevents.hpp"
#include "callablebonds/support.hpp"

namespace {
using namespace marivel;
using marivel::testing::D;
using ad::dual::Dual;
using core::pricerconfiguration::TimeGridConfiguration;
using instruments::cashflows::cashflowtype::Redemption;
using instruments::cashflows::leg::Leg;
using instruments::fixedincome::callschedule::CallScheduleEntry;
using pricers::fixedincome::bondanalytics::ResolvedCashflow;
using time::date::Date;
using time::daycounter::DayCounter;
namespace be = pricers::fixedincome::bondevents;

const Date kSettle = D("2025-01-01");

Leg<Dual> redemptions(const std::vector<std::pair<Date, double>>& rs) {
    Leg<Dual> leg;
    for (const auto& [d, a] : rs) leg.cashflows.emplace_back(Redemption<Dual>{Dual::constant(a), d});
    return leg;
}

TimeGridConfiguration grid(std::uint64_t per_year, std::uint64_t max_steps = 2048) {
    return {per_year, max_steps, DayCounter::Actual365};
}

using callablebonds_support::error_of;

TEST(BondEventGrid, StepCountsAndCashflowPlacement) {
    struct Case {
        double years;
        std::uint64_t per_year, max_steps, steps;
    };
    for (const Case& c : std::vector<Case>{{1.0, 48, 2048, 48}, {10.5, 48, 2048, 504}, {10.51, 48, 2048, 505},
                                           {0.01, 1, 2048, 1}, {2.0, 4, 8, 8}}) {
        // Actual360 makes 10.5 years a whole number of days.
        const Date end = kSettle + static_cast<int>(std::lround(c.years * 360.0));
        std::vector<ResolvedCashflow<double>> cfs{{5.0, end}};
        TimeGridConfiguration g360{c.per_year, c.max_steps, DayCounter::Actual360};
        auto g = be::bond_event_grid(redemptions({}), {}, cfs, kSettle, g360, 100.0, be::GridLayout::Uniform);
        ASSERT_TRUE(g) << error_of(g);
        EXPECT_EQ(g->steps, c.steps) << c.years;
        EXPECT_DOUBLE_EQ(g->maturity, (end - kSettle) / 360.0);
        ASSERT_EQ(g->cashflows.size(), c.steps + 1);
        EXPECT_EQ(g->cashflows[c.steps], 5.0);
        EXPECT_EQ(g->cashflows[0], 0.0);
        for (const auto& e : g->exercise) EXPECT_FALSE(e);
    }
    // 365 days at 48 a year: a coupon 182 days out on step 24; one 3 days out rounds to 0 and lands on 1;
    // two flows on one step add up.
    std::vector<ResolvedCashflow<double>> cfs{{1.0, kSettle + 3}, {2.0, kSettle + 182}, {4.0, kSettle + 183},
                                              {100.0, kSettle + 365}};
    auto g = be::bond_event_grid(redemptions({}), {}, cfs, kSettle, grid(48), 100.0, be::GridLayout::Uniform);
    ASSERT_TRUE(g) << error_of(g);
    EXPECT_EQ(g->steps, 48u);
    EXPECT_EQ(g->cashflows[1], 1.0);
    EXPECT_EQ(g->cashflows[24], 6.0);
    EXPECT_EQ(g->cashflows[48], 100.0);
    double total = 0.0;
    for (double v : g->cashflows) total += v;
    EXPECT_EQ(total, 107.0);

    // The differentiable instance sums the same amounts.
    std::vector<ResolvedCashflow<Dual>> dual{{Dual::constant(2.0), kSettle + 182}, {Dual::constant(4.0), kSettle + 183},
                                             {Dual::constant(100.0), kSettle + 365}};
    auto gd = be::bond_event_grid(redemptions({}), {}, dual, kSettle, grid(48), 100.0, be::GridLayout::Uniform);
    ASSERT_TRUE(gd) << error_of(gd);
    EXPECT_EQ(gd->cashflows[24].value(), 6.0);
}

TEST(BondEventGrid, RefusesBondsWithoutFutureCashflows) {
    auto none = be::bond_event_grid<double>(redemptions({}), {}, {}, kSettle, grid(48), 100.0, be::GridLayout::Uniform);
    EXPECT_EQ(error_of(none), "Bond has no remaining cashflows");
    std::vector<ResolvedCashflow<double>> at_settlement{{1.0, kSettle}};
    auto zero = be::bond_event_grid(redemptions({}), {}, at_settlement, kSettle, grid(48), 100.0, be::GridLayout::Uniform);
    EXPECT_EQ(error_of(zero), "Callable bond maturity must follow settlement");
}

// A bond of 1,000,000 maturing after one year (12 steps), amortising 400,000 after six months.
struct Amortising {
    Leg<Dual> leg = redemptions({{kSettle + 182, 400000.0}, {kSettle + 365, 600000.0}});
    std::vector<ResolvedCashflow<double>> cfs{{400000.0, kSettle + 182}, {600000.0, kSettle + 365}};
    Result<be::BondEventGrid<double>> run(std::vector<CallScheduleEntry> calls, std::uint64_t per_year = 12) const {
        return be::bond_event_grid(leg, calls, cfs, kSettle, grid(per_year), 100.0, be::GridLayout::Uniform);
    }
};

TEST(BondEventGrid, SingleDateCalls) {
    const Amortising bond;
    struct Case {
        std::vector<CallScheduleEntry> calls;
        std::vector<std::pair<std::size_t, double>> expected;  // every other step empty
    };
    const std::vector<Case> cases = {
        // On the settlement date: step 0, on the whole principal; strike 101 per 100.
        {{{kSettle, std::nullopt, 101.0}}, {{0, 1010000.0}}},
        // On the maturity date: step n − 1 (the principal paid after the call date is none, so use earlier).
        {{{kSettle + 91, std::nullopt, 100.0}}, {{3, 1000000.0}}},
        // After the amortisation only what remains is called.
        {{{kSettle + 274, std::nullopt, 102.0}}, {{9, 612000.0}}},
        // Two calls on one step keep the lower price; an end date equal to the start is a single date.
        {{{kSettle + 274, std::nullopt, 102.0}, {kSettle + 273, kSettle + 273, 99.0}}, {{9, 594000.0}}},
        // A call dated before settlement is skipped.
        {{{kSettle - 10, std::nullopt, 50.0}}, {}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        auto g = bond.run(cases[c].calls);
        ASSERT_TRUE(g) << c << ": " << error_of(g);
        std::vector<std::optional<double>> want(13);
        for (const auto& [i, p] : cases[c].expected) want[i] = p;
        for (std::size_t i = 0; i <= 12; ++i) EXPECT_EQ(g->exercise[i], want[i]) << "case " << c << " step " << i;
    }
    // A call on the last redemption date: no principal remains after it.
    auto at_maturity = bond.run({{kSettle + 365, std::nullopt, 100.0}});
    EXPECT_EQ(error_of(at_maturity), "No principal remains at bond exercise step 11");
    // A call on the maturity date of a bond whose principal is paid later lands on step n − 1.
    Amortising later = bond;
    later.leg = redemptions({{kSettle + 400, 1000000.0}});
    auto g = later.run({{kSettle + 365, std::nullopt, 100.0}});
    ASSERT_TRUE(g) << error_of(g);
    EXPECT_EQ(g->exercise[11], 1000000.0);
    EXPECT_FALSE(g->exercise[12]);
    // With one step a later single date goes nowhere; a window holding the settlement date applies at 0.
    auto one = bond.run({{kSettle + 100, std::nullopt, 100.0}, {kSettle - 5, kSettle + 5, 100.0}}, 1);
    ASSERT_TRUE(one) << error_of(one);
    ASSERT_EQ(one->steps, 1u);
    EXPECT_EQ(one->exercise[0], 1000000.0);
    EXPECT_FALSE(one->exercise[1]);
}

TEST(BondEventGrid, CallWindows) {
    const Amortising bond;
    // Months 3 to 9 inclusive: steps 3..9; the amortisation on step 6 leaves the window from step 6 on.
    auto g = bond.run({{kSettle + 91, kSettle + 274, 100.0}});
    ASSERT_TRUE(g) << error_of(g);
    for (std::size_t i = 0; i <= 12; ++i) {
        std::optional<double> want;
        if (i >= 3 && i <= 5) want = 1000000.0;
        if (i >= 6 && i <= 9) want = 600000.0;
        EXPECT_EQ(g->exercise[i], want) << i;
    }
    // Each day of a window is a call date: one from day 93 to day 270 (step times 91.25 and 273.75 fall just
    // outside it) holds steps 3 and 9, where dated calls on its first and last days land, as the window above.
    auto rounded = bond.run({{kSettle + 93, kSettle + 270, 100.0}});
    ASSERT_TRUE(rounded) << error_of(rounded);
    for (std::size_t i = 0; i <= 12; ++i) EXPECT_EQ(rounded->exercise[i], g->exercise[i]) << i;
    // A window of three days between step times is called on the step its days round to.
    auto short_window = bond.run({{kSettle + 32, kSettle + 34, 100.0}});
    ASSERT_TRUE(short_window) << error_of(short_window);
    for (std::size_t i = 0; i <= 12; ++i)
        EXPECT_EQ(short_window->exercise[i], i == 1 ? std::optional<double>(1000000.0) : std::nullopt) << i;
    // A window lying before settlement is ignored; one ending on the settlement date applies at step 0.
    auto before = bond.run({{kSettle - 30, kSettle - 1, 90.0}});
    ASSERT_TRUE(before);
    for (const auto& e : before->exercise) EXPECT_FALSE(e);
    auto ending = bond.run({{kSettle - 30, kSettle, 90.0}});
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->exercise[0], 900000.0);
    EXPECT_FALSE(ending->exercise[1]);
    // A window after the last redemption (a bond whose last flow is a coupon) fails on its first step.
    Amortising bullet = bond;
    bullet.leg = redemptions({{kSettle + 182, 1000000.0}});
    auto past = bullet.run({{kSettle + 240, kSettle + 300, 100.0}});
    EXPECT_EQ(error_of(past), "No principal remains at bond exercise step 8");
}

// Principal repaid before settlement is gone: it must not raise the call price of a window holding the
// settlement date, neither at step 0 nor later.
TEST(BondEventGrid, WindowIgnoresPrincipalRepaidBeforeSettlement) {
    Amortising bond;
    bond.leg = redemptions({{kSettle - 30, 250000.0}, {kSettle + 182, 400000.0}, {kSettle + 365, 600000.0}});
    auto g = bond.run({{kSettle - 60, kSettle + 92, 100.0}});
    ASSERT_TRUE(g) << error_of(g);
    for (std::size_t i = 0; i <= 3; ++i) EXPECT_EQ(g->exercise[i], 1000000.0) << i;
    EXPECT_FALSE(g->exercise[4]);
    EXPECT_EQ(be::call_principal(bond.leg, kSettle - 31), 1250000.0);
    EXPECT_EQ(be::call_principal(bond.leg, kSettle + 182), 600000.0);
    EXPECT_EQ(be::call_principal(bond.leg, kSettle + 365), 0.0);
}

}  // namespace
