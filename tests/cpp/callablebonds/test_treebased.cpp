// The Hull-White trinomial lattice: branching, the degenerate lattice, drift fitting that reprices the
// curve, the issuer's calls, the spread, and the reverse sweep behind the recorded value.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "ad/tape.hpp"
#include "bondpricing/bond_fixture.hpp"
#include "pricers/fixedincome/treebasedbondpricer.hpp"
#include "rates/yieldtermstructure/primalcurve.hpp"
#include "callablebonds/support.hpp"

namespace {
using namespace marivel;
using namespace marivel::testing::bonds;
using ad::dual::Dual;
using instruments::cashflows::cashflowtype::Redemption;
using instruments::cashflows::leg::Leg;
using instruments::fixedincome::callschedule::CallScheduleEntry;
using pricers::fixedincome::bondanalytics::BondValuationContext;
using pricers::fixedincome::bondanalytics::ResolvedCashflow;
using pricers::fixedincome::bondevents::BondEventGrid;
using pricers::fixedincome::callablebond::CallableBondModel;
namespace tb = pricers::fixedincome::treebasedbondpricer;

using callablebonds_support::error_of;

// A 3-year bond of 100 paying 5 a year on a flat 4% curve, annual-ish dates from kRef; calls as given.
struct Bond {
    DiscountCurveElement curve = sofr_curve();
    rates::yieldtermstructure::primalcurve::PrimalCurve primal{*curve.curve()};
    Leg<Dual> leg;
    std::vector<ResolvedCashflow<double>> cashflows;
    std::vector<CallScheduleEntry> calls;
    Bond() {
        for (int y = 1; y <= 3; ++y) cashflows.push_back({5.0, kRef + 365 * y});
        cashflows.push_back({100.0, kRef + 365 * 3});
        leg.cashflows.emplace_back(Redemption<Dual>{Dual::constant(100.0), kRef + 365 * 3});
    }
    BondValuationContext<double> context() const {
        return {primal, cashflows, leg, calls, 100.0, kRef, DayCounter::Actual365};
    }
    double discounted() const {
        double v = 0.0;
        for (const auto& c : cashflows) v += c.amount * *primal.discount_factor(c.payment_date);
        return v;
    }
};

CallableBondModel<double> model(double sigma, double a, std::uint64_t per_year = 12) {
    CallableBondModel<double> m;
    m.parameters.pieces = {{0.0, sigma}};
    m.parameters.alpha = a;
    m.time_grid = {per_year, 2048, DayCounter::Actual365};
    return m;
}

TEST(HullWhiteLattice, Branching) {
    const double dt = 0.25, v = 1e-4 * dt;
    // Without mean reversion every node branches evenly to its neighbours and step i has 2i + 1 nodes.
    auto flat = tb::lattice_transitions<double>({v, v, v, v}, std::vector<double>(4, dt), 0.0);
    ASSERT_TRUE(flat) << error_of(flat);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& step = flat->steps[i];
        ASSERT_EQ(step.present.size(), 2 * i + 1);
        EXPECT_EQ(step.lo, -static_cast<std::int32_t>(i));
        for (std::size_t o = 0; o < step.present.size(); ++o) {
            const std::int32_t j = step.lo + static_cast<std::int32_t>(o);
            const auto& t = step.transitions[o];
            EXPECT_EQ(t.targets, (std::array<std::int32_t, 3>{j - 1, j, j + 1}));
            EXPECT_NEAR(t.probabilities[0], 1.0 / 6.0, 1e-15);
            EXPECT_NEAR(t.probabilities[1], 2.0 / 3.0, 1e-15);
            EXPECT_NEAR(t.probabilities[2], 1.0 / 6.0, 1e-15);
        }
    }
    EXPECT_DOUBLE_EQ(flat->spacing[0], std::sqrt(3.0 * v));
    // Strong mean reversion: node 0 still branches (1/6, 2/3, 1/6); outer nodes lean inwards and the lattice
    // stops widening.
    auto pulled = tb::lattice_transitions<double>(std::vector<double>(40, v), std::vector<double>(40, dt), 2.0);
    ASSERT_TRUE(pulled) << error_of(pulled);
    const auto& t0 = pulled->steps[0].transitions[0];
    EXPECT_NEAR(t0.probabilities[0], 1.0 / 6.0, 1e-15);
    EXPECT_NEAR(t0.probabilities[1], 2.0 / 3.0, 1e-15);
    EXPECT_EQ(t0.targets, (std::array<std::int32_t, 3>{-1, 0, 1}));
    EXPECT_LT(pulled->steps[39].present.size(), 20u);
    for (const auto& step : pulled->steps) {
        const std::int32_t top = step.lo + static_cast<std::int32_t>(step.present.size()) - 1;
        if (top >= 2) EXPECT_LT(step.transitions.back().targets[1], top);  // branches centre inwards
    }
}

TEST(HullWhiteLattice, ZeroVarianceOnlyEverywhereOrNowhere) {
    const std::vector<double> lengths(3, 0.1);
    auto partly = tb::lattice_transitions<double>({1e-6, 1e-6, 0.0}, lengths, 0.03);
    EXPECT_EQ(error_of(partly), "Hull-White tree requires positive variance on each stochastic interval");
    auto none = tb::lattice_transitions<double>({0.0, 0.0, 0.0}, lengths, 0.03);
    ASSERT_TRUE(none) << error_of(none);
    EXPECT_TRUE(none->degenerate);
    for (const auto& s : none->steps) {
        ASSERT_EQ(s.present.size(), 1u);
        EXPECT_EQ(s.transitions[0].probabilities, (std::array<double, 3>{0.0, 1.0, 0.0}));
    }
    // A sigma schedule that drops to zero after a year fails once a whole step lies in the zero part.
    Bond bond;
    auto m = model(0.01, 0.03);
    m.parameters.pieces = {{0.0, 0.01}, {1.0, 0.0}};
    auto r = tb::callable_value(m, bond.context(), 0.0);
    EXPECT_EQ(error_of(r), "Hull-White tree requires positive variance on each stochastic interval");
    m.parameters.pieces.clear();
    EXPECT_EQ(error_of(tb::callable_value(m, bond.context(), 0.0)), "Resolved Hull-White sigma schedule");
}

// At zero sigma the drifts are the curve's forward rates and the value is the grid's cashflows discounted,
// each step capped by its call price.
TEST(HullWhiteLattice, DegenerateLatticeDiscountsAndCaps) {
    Bond bond;
    bond.calls = {{kRef + 365, kRef + 365 * 2, 101.0}};
    const auto m = model(0.0, 0.03);
    auto v = tb::callable_value(m, bond.context(), 0.0);
    ASSERT_TRUE(v) << error_of(v);

    auto grid = pricers::fixedincome::bondevents::bond_event_grid(bond.leg, bond.calls, bond.cashflows, kRef,
                                                                   m.time_grid, 100.0);
    ASSERT_TRUE(grid);
    const std::size_t n = grid->steps;
    auto p = [&](std::size_t i) { return i == 0 ? 1.0 : *bond.primal.discount_factor_from_time(grid->times[i]); };
    double expected = grid->cashflows[n];
    for (std::size_t i = n; i-- > 0;) {
        expected *= p(i + 1) / p(i);
        if (grid->exercise[i]) expected = std::min(expected, *grid->exercise[i]);
        expected += grid->cashflows[i];
    }
    EXPECT_NEAR(*v, expected, 1e-11 * expected);
    EXPECT_LT(*v, bond.discounted() - 0.5);  // the calls bind

    auto lattice = tb::lattice_transitions<double>(std::vector<double>(n, 0.0), grid->lengths, 0.03);
    auto factors = tb::lattice_discount_factors<double>(bond.primal, grid->times);
    auto drifts = tb::lattice_drifts(*lattice, *factors, grid->lengths);
    ASSERT_TRUE(drifts);
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_NEAR((*drifts)[i], std::log(p(i) / p(i + 1)) / grid->lengths[i], 1e-12);
}

TEST(HullWhiteLattice, CallsThatNeverBindRepriceTheCurve) {
    Bond bond;
    bond.calls = {{kRef + 200, kRef + 900, 1e6}};
    for (double sigma : {0.0, 0.01, 0.03}) {
        auto v = tb::callable_value(model(sigma, 0.05), bond.context(), 0.0);
        ASSERT_TRUE(v) << error_of(v);
        // Dates land on steps; the grid's own discounted sum is what the lattice reprices.
        EXPECT_NEAR(*v, bond.discounted(), 2e-3) << sigma;
    }
    auto m = model(0.01, 0.05, 365);  // daily steps put every date on its own step
    auto v = tb::callable_value(m, bond.context(), 0.0);
    ASSERT_TRUE(v);
    EXPECT_NEAR(*v, bond.discounted(), 1e-9 * bond.discounted());
}

TEST(HullWhiteLattice, BindingCallsAndTheSpread) {
    Bond bond;
    const auto m = model(0.01, 0.05);
    // A call on the settlement date below the bond's worth: the issuer calls at once.
    bond.calls = {{kRef, std::nullopt, 90.0}};
    auto now = tb::callable_value(m, bond.context(), 0.0);
    ASSERT_TRUE(now) << error_of(now);
    EXPECT_DOUBLE_EQ(*now, 90.0);

    // A call price below the continuation everywhere on a step: value = flows before it, plus call price and
    // that step's flows, all at the curve (the drifts reprice every step end).
    bond.calls = {{kRef + 365, std::nullopt, 1.0}};
    auto early = tb::callable_value(m, bond.context(), 0.0);
    ASSERT_TRUE(early) << error_of(early);
    const double p1 = *bond.primal.discount_factor(kRef + 365);
    EXPECT_NEAR(*early, (5.0 + 1.0) * p1, 1e-12);

    // A call near par binds in some states only: below the plain bond, above the called-now value; the
    // value falls as the spread rises.
    bond.calls = {{kRef + 365, kRef + 365 * 2, 100.0}};
    double last = 1e9;
    for (double s : {-0.01, 0.0, 0.01, 0.02}) {
        auto v = tb::callable_value(m, bond.context(), s);
        ASSERT_TRUE(v) << error_of(v);
        EXPECT_LT(*v, last);
        last = *v;
    }
    auto at_zero = tb::callable_value(m, bond.context(), 0.0);
    EXPECT_LT(*at_zero, bond.discounted());
    EXPECT_GT(*at_zero, 100.0 * p1);
}

// Where every date sits on the even grid (flows and calls a whole number of years out on Actual/365), the dated
// grid is the even one and values keep their bits; a date off it becomes a grid time of its own, the even
// times within half a step of it giving way, so no step exceeds one and a half of the even length.
TEST(HullWhiteLattice, DatesOnTheEvenGridKeepItAndItsValues) {
    namespace be = pricers::fixedincome::bondevents;
    Bond bond;
    bond.calls = {{kRef + 365, std::nullopt, 100.0}, {kRef + 730, std::nullopt, 100.5}};
    const auto m = model(0.01, 0.05, 12);
    auto dated = be::bond_event_grid(bond.leg, bond.calls, bond.cashflows, kRef, m.time_grid, 100.0);
    auto even = be::bond_event_grid(bond.leg, bond.calls, bond.cashflows, kRef, m.time_grid, 100.0,
                                    be::GridLayout::Uniform);
    ASSERT_TRUE(dated && even) << error_of(dated);
    EXPECT_TRUE(dated->uniform);
    EXPECT_EQ(dated->times, even->times);
    EXPECT_EQ(dated->lengths, even->lengths);
    EXPECT_EQ(dated->cashflows, even->cashflows);
    EXPECT_EQ(dated->exercise, even->exercise);
    auto on_even = [&](const BondEventGrid<double>& g) {
        auto v = pricers::fixedincome::callablebond::step_variances(m.parameters.pieces, m.parameters.alpha, g.times,
                                                                    g.lengths);
        auto l = tb::lattice_transitions(*v, g.lengths, m.parameters.alpha);
        return *tb::lattice_value(*l, g, pricers::fixedincome::callablebond::grid_curve(bond.primal, m.time_grid), 0.0);
    };
    auto value = tb::callable_value(m, bond.context(), 0.0);
    auto planned = tb::TreeBasedBondPricer().value(std::optional(m), bond.context(), 0.0);
    ASSERT_TRUE(value && planned) << error_of(value);
    EXPECT_EQ(*value, on_even(*even));
    EXPECT_NEAR(*planned, *value, 1e-13 * *value);  // its own arithmetic, unchanged on the even grid

    // A call thirty days after the first coupon: its own time, the nearest even time dropped, every flow and
    // call where it falls.
    bond.calls.push_back({kRef + 395, std::nullopt, 100.0});
    auto off = be::bond_event_grid(bond.leg, bond.calls, bond.cashflows, kRef, m.time_grid, 100.0);
    ASSERT_TRUE(off) << error_of(off);
    EXPECT_FALSE(off->uniform);
    EXPECT_EQ(off->steps, even->steps);  // one time in, one given way
    auto at = [&](double t) { return std::find(off->times.begin(), off->times.end(), t) - off->times.begin(); };
    const auto called = at(395.0 / 365.0);
    ASSERT_LT(called, static_cast<long>(off->times.size()));
    EXPECT_TRUE(off->exercise[static_cast<std::size_t>(called)]);
    for (std::size_t i = 0; i < off->steps; ++i) {
        EXPECT_NEAR(off->lengths[i], off->times[i + 1] - off->times[i], 1e-15) << i;
        EXPECT_LE(off->lengths[i], 1.5 / 12.0 + 1e-12) << i;
    }
}

// The reverse sweep gives the partials of the root value: checked against central differences and against
// the node-by-node differentiable lattice; on an even grid, and on an uneven one (bounded nodes) whose coupon
// is owed by the calls between its accrual end and its payment.
TEST(HullWhiteLattice, ReverseSweepMatchesDifferencesAndTheDualLattice) {
    const std::size_t n = 10;
    const double a = 0.08;
    BondEventGrid<double> even;
    pricers::fixedincome::bondevents::set_uniform_grid(even, 3.0, n);
    BondEventGrid<double> uneven = even;
    uneven.uniform = false;
    uneven.times = {0.0};
    uneven.lengths.clear();
    for (std::size_t i = 0; i < n; ++i) {
        uneven.lengths.push_back(i % 3 == 1 ? 0.01 : 0.4);  // days beside months
        uneven.times.push_back(uneven.times.back() + uneven.lengths.back());
    }
    uneven.maturity = uneven.times.back();
    for (auto* grid : {&even, &uneven}) {
        grid->cashflows.assign(n + 1, 0.0);
        grid->exercise.assign(n + 1, std::nullopt);
        for (std::size_t i = 2; i <= n; i += 2) grid->cashflows[i] = 2.5;
        grid->cashflows[n] += 100.0;
        for (std::size_t i = 3; i < n; ++i) grid->exercise[i] = 101.0;
    }
    // The coupon paid on step 6 accrued to step 4: calls on steps 4 and 5 owe it (and bind).
    uneven.owed = {{4, 6, 2.5}};
    uneven.exercise[3].reset();
    uneven.exercise[4] = uneven.exercise[5] = 99.0;
    for (const auto* g : {&even, &uneven}) {
        const BondEventGrid<double>& grid = *g;
        const char* name = grid.uniform ? "even" : "uneven";
        const auto& lengths = grid.lengths;
        std::vector<double> var, factors;
        for (std::size_t i = 0; i < n; ++i) {
            var.push_back(1e-4 * lengths[i] * (1.0 + 0.1 * static_cast<double>(i)));
            factors.push_back(std::exp(-(0.03 + 0.002 * static_cast<double>(i)) * grid.times[i + 1]));
        }
        const double spread = 0.004;
        const bool bounded = !grid.uniform;
        auto plain = [&](std::vector<double> v, std::vector<double> p, std::vector<double> cf, double s, double owed) {
            auto l = tb::lattice_transitions(v, lengths, a, bounded);
            auto d = tb::lattice_drifts(*l, p, lengths);
            BondEventGrid<double> gr = grid;
            gr.cashflows = std::move(cf);
            for (auto& o : gr.owed) o.amount = owed;
            return *tb::lattice_rollback(*l, *d, gr, s);
        };
        auto adj = tb::lattice_adjoint(var, a, factors, grid, spread);
        ASSERT_TRUE(adj) << error_of(adj);
        EXPECT_DOUBLE_EQ(adj->value, plain(var, factors, grid.cashflows, spread, 2.5)) << name;
        {
            BondEventGrid<double> free = grid;
            free.exercise.assign(n + 1, std::nullopt);
            auto l = tb::lattice_transitions(var, lengths, a, bounded);
            auto d = tb::lattice_drifts(*l, factors, lengths);
            EXPECT_GT(*tb::lattice_rollback(*l, *d, free, spread), adj->value + 0.05) << name << ": some call should bind";
        }

        auto central = [&](auto bump) {
            const double up = bump(+1.0), down = bump(-1.0);
            return (up - down) / 2.0;
        };
        for (std::size_t i = 0; i < n; ++i) {
            const double hv = var[i] * 1e-5, hp = 1e-7;
            const double dv = central([&](double sgn) { auto v = var; v[i] += sgn * hv; return plain(v, factors, grid.cashflows, spread, 2.5); }) / hv;
            const double dp = central([&](double sgn) { auto p = factors; p[i] += sgn * hp; return plain(var, p, grid.cashflows, spread, 2.5); }) / hp;
            EXPECT_NEAR(adj->d_variances[i], dv, 1e-4 * std::max(1.0, std::abs(dv))) << name << " variance " << i;
            EXPECT_NEAR(adj->d_discount_factors[i], dp, 1e-5 * std::max(1.0, std::abs(dp))) << name << " factor " << i;
        }
        const double ds = central([&](double sgn) { return plain(var, factors, grid.cashflows, spread + sgn * 1e-7, 2.5); }) / 1e-7;
        EXPECT_NEAR(adj->d_spread, ds, 1e-5 * std::abs(ds)) << name;
        if (!grid.owed.empty()) {
            const double dowed = central([&](double sgn) { return plain(var, factors, grid.cashflows, spread, 2.5 + sgn * 1e-4); }) / 1e-4;
            EXPECT_NEAR(adj->d_owed[0], dowed, 1e-6) << name;
            // The owed coupon is worth something where a call binds on its steps.
            EXPECT_GT(adj->d_owed[0], 1e-3) << name;
        }

        // The differentiable lattice, node by node on the tape.
        ad::tape::start_recording_fwd();
        std::vector<Dual> dv, dp;
        for (std::size_t i = 0; i < n; ++i) {
            dv.push_back(Dual::make(var[i]));
            dp.push_back(Dual::make(factors[i]));
        }
        Dual ds_in = Dual::make(spread);
        BondEventGrid<Dual> dgrid{{}, grid.exercise, grid.maturity, grid.steps, {}, grid.times, grid.lengths, grid.uniform};
        for (double c : grid.cashflows) dgrid.cashflows.push_back(Dual::make(c));
        for (const auto& o : grid.owed) dgrid.owed.push_back({o.from_step, o.payment_step, Dual::make(o.amount)});
        auto l = tb::lattice_transitions(dv, lengths, a, bounded);
        ASSERT_TRUE(l);
        auto d = tb::lattice_drifts(*l, dp, lengths);
        ASSERT_TRUE(d);
        auto root = tb::lattice_rollback(*l, *d, dgrid, ds_in);
        ASSERT_TRUE(root);
        EXPECT_NEAR(root->value(), adj->value, 1e-12 * adj->value) << name;
        ASSERT_TRUE(root->backward_to_mark().ok());
        auto adjoint_of = [](const Dual& x) { return ad::forward::primal(*x.adjoint()); };
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(adj->d_variances[i], adjoint_of(dv[i]), 1e-9 * std::max(1.0, std::abs(adj->d_variances[i]))) << name;
            EXPECT_NEAR(adj->d_discount_factors[i], adjoint_of(dp[i]), 1e-9 * std::max(1.0, std::abs(adj->d_discount_factors[i]))) << name;
        }
        for (std::size_t i = 0; i <= n; ++i) EXPECT_NEAR(adj->d_cashflows[i], adjoint_of(dgrid.cashflows[i]), 1e-12) << name;
        for (std::size_t c = 0; c < dgrid.owed.size(); ++c)
            EXPECT_NEAR(adj->d_owed[c], adjoint_of(dgrid.owed[c].amount), 1e-12) << name;
        EXPECT_NEAR(adj->d_spread, adjoint_of(ds_in), 1e-9 * std::abs(adj->d_spread)) << name;
        ad::tape::stop_recording_fwd();
    }
}

}  // namespace
