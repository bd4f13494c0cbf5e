// The root finder shared by spread and yield solves, yield prices and their domains, accrued interest of a
// clean price, and the discounting engine on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bondpricing/bond_fixture.hpp"
#include "rates/yieldtermstructure/primalcurve.hpp"

namespace {
using namespace marivel;
using namespace marivel::testing::bonds;
using marivel::testing::D;
using instruments::fixedincome::bondpricinganchor::BondPricingAnchor;
using rates::compounding::Compounding;
using rates::interestrate::RateDefinition;
using time::enums::Frequency;
namespace ba = pricers::fixedincome::bondanalytics;

TEST(BondRoot, BracketWideningFloorAndNaN) {
    struct Row {
        const char* what;
        double (*g)(double);
        const char* error;  // null: a root is expected at `root`
        double root;
        int evaluations;  // 0: not checked
    };
    const Row rows[] = {
        {"root at the lower start end", [](double s) { return -0.05 - s; }, nullptr, -0.05, 2},
        {"root at the upper start end", [](double s) { return 0.05 - s; }, nullptr, 0.05, 2},
        {"root inside the start bracket", [](double s) { return 0.01 - s; }, nullptr, 0.01, 0},
        {"upper end has no ceiling", [](double s) { return 1000.0 - s; }, nullptr, 1000.0, 0},
        {"root below the first floor", [](double s) { return -20.0 - s; }, nullptr, -20.0, 0},
        {"root far below the first floor", [](double s) { return -1e6 - s; }, nullptr, -1e6, 0},
        {"NaN at an end", [](double s) { return s < 0.0 ? 1.0 : std::nan(""); },
         "Solver error: Could not bracket bond root: f(-0.05)=1, f(0.05)=NaN", 0, 0},
        {"NaN at the first midpoint", [](double s) { return s > 0.02 ? -1.0 : s < -0.02 ? 1.0 : std::nan(""); },
         "Solver error: Bond root objective is NaN at 0", 0, 3},
    };
    for (const auto& r : rows) {
        int n = 0;
        auto g = [&](double s) -> Result<double> { return r.g(s); };
        auto root = ba::bracketed_root(g, &n);
        if (r.error) {
            EXPECT_EQ(error_text(root), r.error) << r.what;
        } else {
            ASSERT_TRUE(root.ok()) << r.what << ": " << root.error().to_string();
            EXPECT_NEAR(*root, r.root, 1e-9) << r.what;
        }
        if (r.evaluations) {
            EXPECT_EQ(n, r.evaluations) << r.what;
        }
    }
    // An error of the objective passes at once.
    auto failing = [](double) -> Result<double> { return MVError::invalid_value("curve broke"); };
    EXPECT_EQ(error_text(ba::bracketed_root(failing)), "Invalid value error: curve broke");
    // A function without zero inside a flat region of width below 1e-14 gives the midpoint.
    auto step = [](double s) -> Result<double> { return s < 0.003 ? 1.0 : -1.0; };
    auto mid = ba::bracketed_root(step);
    ASSERT_TRUE(mid.ok());
    EXPECT_NEAR(*mid, 0.003, 1e-14);
}

// Plain bisection after the same widening: what the solvers gave before they interpolated. Their results
// must stay within 1e-12 of it.
double bisection_root(const std::function<double(double)>& g, double floor, double lo, double hi, int* count) {
    *count = 2;
    double g_lo = g(lo), g_hi = g(hi);
    for (int pass = 0; pass < 64 && !(g_hi <= 0.0 && g_lo >= 0.0); ++pass) {
        if (g_lo < 0.0) {
            const double candidate = std::max(2.0 * lo - 0.01, floor);
            if (std::abs(candidate - lo) < 2.220446049250313e-16) break;
            lo = candidate;
            g_lo = g(lo);
            ++*count;
        }
        if (g_hi > 0.0) {
            hi = 2.0 * hi + 0.01;
            g_hi = g(hi);
            ++*count;
        }
    }
    if (std::abs(g_lo) < 1e-12) return lo;
    if (std::abs(g_hi) < 1e-12) return hi;
    for (int i = 0; i < 256; ++i) {
        const double mid = (lo + hi) * 0.5;
        const double g_mid = g(mid);
        ++*count;
        if (std::abs(g_mid) < 1e-12 || std::abs(hi - lo) < 1e-14) return mid;
        (g_mid > 0.0 ? lo : hi) = mid;
    }
    return std::nan("");
}

TEST(BondRoot, InterpolatedSolvesMatchBisectionInFewEvaluations) {
    // A 10-year semiannual 4% bond on 100 face on a flat 3.5% continuous curve, settling on the reference date.
    std::vector<ba::ResolvedCashflow<double>> flows;
    for (int i = 1; i <= 20; ++i) flows.push_back({2.0 + (i == 20 ? 100.0 : 0.0), kRef.add_months(6 * i)});
    auto bond_value = [&](double s) {
        double total = 0.0;
        for (const auto& c : flows) {
            const double t = (c.payment_date - kRef) / 365.0;
            total += std::exp(-s * t) * (c.amount * std::exp(-0.035 * t));
        }
        return total;
    };
    // Targets: par and around it, deep discounts that widen the upper end, premiums that widen the lower one,
    // and the values at both start ends (roots found without interpolating).
    const double targets[] = {100.0, 103.0, 97.5, 80.0, 60.0, 20.0, 2.0, 130.0, 180.0, 400.0, 5000.0,
                              bond_value(-0.05), bond_value(0.05), bond_value(0.0), bond_value(1e-9)};
    for (double target : targets) {
        auto g = [&](double s) { return bond_value(s) - target; };
        int reference_count = 0, count = 0;
        const double reference = bisection_root(g, -10.0, -0.05, 0.05, &reference_count);
        auto root = ba::bracketed_root([&](double s) -> Result<double> { return g(s); }, &count);
        ASSERT_TRUE(root.ok()) << target << ": " << root.error().to_string();
        EXPECT_NEAR(*root, reference, 1e-12) << "spread for value " << target;
        EXPECT_LE(count, 2 + (reference_count - 2) / 4 + 6) << "spread for value " << target;
    }

    // Yields under every compounding rule, from far below to far above par.
    const Compounding rules[] = {Compounding::Simple, Compounding::Compounded, Compounding::Continuous,
                                 Compounding::SimpleThenCompounded, Compounding::CompoundedThenSimple};
    const Frequency frequencies[] = {Frequency::Annual, Frequency::Semiannual, Frequency::Monthly};
    for (Compounding rule : rules)
        for (Frequency f : frequencies)
            for (double target : {100.0, 92.0, 40.0, 15.0, 115.0, 160.0, 139.0}) {
                const RateDefinition definition{DayCounter::Actual365, rule, f};
                const double n = static_cast<double>(static_cast<int>(f));
                const double floor = (rule == Compounding::Simple || rule == Compounding::Continuous) ? -10.0 : -0.999999 * n;
                auto price = [&](double y) {
                    auto pd = ba::yield_price_and_derivative(flows, kRef, definition, y);
                    return pd.ok() ? pd->first - target : std::nan("");
                };
                int reference_count = 0, count = 0;
                const double reference = bisection_root(price, floor, std::max(floor, -0.05), 0.1, &reference_count);
                auto y = ba::solve_yield(flows, kRef, definition, target, &count);
                const std::string what = std::to_string(static_cast<int>(rule)) + "/" + std::to_string(n) + " at " +
                                         std::to_string(target);
                if (std::isnan(reference)) {  // the bisection met the domain: so must the solver
                    EXPECT_FALSE(y.ok()) << what;
                    continue;
                }
                ASSERT_TRUE(y.ok()) << what << ": " << y.error().to_string();
                EXPECT_NEAR(*y, reference, 1e-12) << what;
                EXPECT_LE(count, reference_count) << what;
                EXPECT_LE(count - 2, (reference_count - 2) / 3 + 6) << what;
            }
}

// Whether a search's answer x gives the target back as closely as a double can: within 1e-12 or 1e-10 of it
// relatively, or between the values two units in the last place either side (a root where one such unit moves
// the value more). The value falls as x rises; a value outside its domain is NaN, read as above every target.
bool gives_back(const std::function<double(double)>& value, double x, double target) {
    const double v = value(x);
    if (std::abs(v - target) < 1e-12 || std::abs(v / target - 1.0) <= 1e-10) return true;
    double below = x, above = x;
    for (int k = 0; k < 2; ++k) {
        below = std::nextafter(below, -std::numeric_limits<double>::infinity());
        above = std::nextafter(above, std::numeric_limits<double>::infinity());
    }
    const double at_below = value(below), at_above = value(above);
    return (std::isnan(at_below) || at_below >= target) && at_above <= target;
}

TEST(BondRoot, SpreadsPastTheFirstFloorAndAtTheLimitOfResolution) {
    struct Flow {
        double amount, tau;
    };
    // A bond 17 days from maturity pays its last coupon and principal, 1,002,500; a 2-year bond on 100 pays 2
    // a half-year.
    const std::vector<Flow> short_bond = {{1.0025e6, 17.0 / 365.0}};
    const std::vector<Flow> two_years = {{2.0, 0.5}, {2.0, 1.0}, {2.0, 1.5}, {102.0, 2.0}};
    const std::vector<Flow> one_day = {{1.0, 1.0 / 365.0}};
    struct Row {
        const char* what;
        const std::vector<Flow>& flows;
        double target;
    };
    const Row rows[] = {
        {"17 days at a fifth of the flow (a spread of 34.6)", short_bond, 2e5},
        {"17 days at a tenth (49.5)", short_bond, 1e5},
        {"17 days at 0.3 (25.9)", short_bond, 3e5},
        {"17 days at 0.2195 (32.6)", short_bond, 2.195e5},
        {"17 days at a millionth (296.6)", short_bond, 1.0025},
        {"17 days at 2.5 times the flow (-19.7)", short_bond, 2.50625e6},
        {"17 days at a million times (-296.6)", short_bond, 1.0025e12},
        {"2 years at a tenth", two_years, 10.8},
        {"2 years at 1e12 (-11.5)", two_years, 1e12},
        {"a day at 1e100 times the flow (-84,000; below 1e-16 of the target for ten doublings)", one_day, 1e100},
    };
    for (const auto& r : rows) {
        auto value = [&](double s) {
            double total = 0.0;
            for (const auto& f : r.flows) total += f.amount * std::exp(-s * f.tau);
            return total;
        };
        int n = 0;
        auto root = ba::bracketed_root([&](double s) -> Result<double> { return value(s) - r.target; }, &n);
        ASSERT_TRUE(root.ok()) << r.what << ": " << root.error().to_string();
        EXPECT_TRUE(gives_back(value, *root, r.target)) << r.what << ": " << *root << " gives " << value(*root);
        if (r.flows.size() == 1) {
            const double closed = std::log(r.flows[0].amount / r.target) / r.flows[0].tau;
            EXPECT_NEAR(*root, closed, 1e-12 * std::max(1.0, std::abs(closed))) << r.what;
        }
        EXPECT_LE(n, 80) << r.what;
    }

    // Without a root the widening stops soon after an end no longer moves the value toward the target, not
    // after hundreds of valuations: a value that is negative at every spread, and one flow discounted over no
    // time at all.
    struct Rootless {
        const char* what;
        double (*g)(double);
    };
    const Rootless rootless[] = {
        {"every flow negative", [](double s) { return -100.0 * std::exp(-s) - 5.0; }},
        {"a flow over no time", [](double) { return 1.0025e6 - 5e6; }},
    };
    for (const auto& r : rootless) {
        int n = 0;
        const std::string text = error_text(ba::bracketed_root([&](double s) -> Result<double> { return r.g(s); }, &n));
        EXPECT_EQ(text.rfind("Solver error: Could not bracket bond root: ", 0), 0u) << r.what << ": " << text;
        EXPECT_LE(n, 80) << r.what;
    }
}

// Short bonds at extreme prices under every compounding rule: each yield found gives the price back; a refusal
// only where no double yield reaches the price (the root closer to the domain's edge, or further up, than a
// double can be), checked by hand at the lowest yield the factors admit and at the largest double.
TEST(BondYield, ShortBondsAndExtremePricesSolveWithinTheirDomain) {
    const Compounding rules[] = {Compounding::Simple, Compounding::Compounded, Compounding::Continuous,
                                 Compounding::SimpleThenCompounded, Compounding::CompoundedThenSimple};
    const Frequency frequencies[] = {Frequency::Annual, Frequency::Semiannual, Frequency::Quarterly,
                                     Frequency::Monthly};
    for (int days : {1, 3, 7, 17, 30, 45, 91, 182, 365, 1000}) {
        // 3% paid every 182 days back from maturity, on 100.
        std::vector<ba::ResolvedCashflow<double>> flows;
        for (int d = days; d > 0; d -= 182)
            flows.insert(flows.begin(), {3.0 * 182.0 / 365.0 + (d == days ? 100.0 : 0.0), kRef.add_days(d)});
        for (Compounding rule : rules)
            for (Frequency frequency : frequencies) {
                const double f = static_cast<double>(static_cast<int>(frequency));
                // NaN where a factor has no value.
                auto hand = [&](double y) {
                    double price = 0.0;
                    for (const auto& c : flows) {
                        const double t = (c.payment_date - kRef) / 365.0;
                        const bool simple = rule == Compounding::Simple ||
                                            (rule == Compounding::SimpleThenCompounded && t <= 1.0 / f) ||
                                            (rule == Compounding::CompoundedThenSimple && t > 1.0 / f);
                        double v;
                        if (rule == Compounding::Continuous) {
                            v = std::exp(-y * t);
                        } else if (simple) {
                            if (!(1.0 + y * t > 0.0)) return std::nan("");
                            v = 1.0 / (1.0 + y * t);
                        } else {
                            if (!(1.0 + y / f > 0.0)) return std::nan("");
                            v = std::pow(1.0 + y / f, -f * t);
                        }
                        price += c.amount * v;
                    }
                    return price;
                };
                // The lowest yield with a price, by bisection between a yield without one and zero.
                double lowest = -std::numeric_limits<double>::max();
                if (std::isnan(hand(lowest))) {
                    double without = lowest, with = 0.0;
                    while (std::nextafter(without, 0.0) != with) {
                        const double mid = without * 0.5 + with * 0.5;
                        (std::isnan(hand(mid)) ? without : with) = mid;
                    }
                    lowest = with;
                }
                for (double target : {1e-3, 0.5, 10.0, 20.0, 50.0, 99.0, 140.0, 250.0, 1000.0, 1e5}) {
                    const RateDefinition definition{DayCounter::Actual365, rule, frequency};
                    const std::string what = std::to_string(days) + " days, rule " +
                                             std::to_string(static_cast<int>(rule)) + ", f " + std::to_string(f) +
                                             ", price " + std::to_string(target);
                    auto y = ba::solve_yield(flows, kRef, definition, target);
                    if (y.ok()) {
                        EXPECT_TRUE(gives_back(hand, *y, target)) << what << ": " << *y << " gives " << hand(*y);
                        continue;
                    }
                    const bool unreachable =
                        hand(lowest) < target || hand(std::numeric_limits<double>::max()) > target;
                    EXPECT_TRUE(unreachable) << what << ": " << y.error().to_string() << " (lowest " << lowest
                                             << " gives " << hand(lowest) << ")";
                    EXPECT_EQ(y.error().to_string().rfind("Solver error: Could not bracket bond root", 0), 0u) << what;
                }
            }
    }
}

TEST(BondYield, PricesDomainsAndFloors) {
    const std::vector<ba::ResolvedCashflow<double>> flows = {{5.0, D("2026-01-02")}, {105.0, D("2027-01-02")}};
    struct Row {
        Compounding c;
        Frequency f;
        double y;
        const char* error;
    };
    const Row rows[] = {
        {Compounding::Simple, Frequency::Annual, -0.5, "Invalid value error: Yield produces a non-positive compound factor"},
        {Compounding::Compounded, Frequency::Annual, -1.0, "Invalid value error: Yield is outside the compounded-rate domain"},
        {Compounding::Compounded, Frequency::Semiannual, -1.5, "ok"},
        {Compounding::SimpleThenCompounded, Frequency::Annual, -1.2, "Invalid value error: Yield produces a non-positive compound factor"},
        {Compounding::CompoundedThenSimple, Frequency::Annual, -1.2, "Invalid value error: Yield is outside the compounded-rate domain"},
        {Compounding::Continuous, Frequency::Annual, -5.0, "ok"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(error_text(ba::yield_price_and_derivative(flows, kRef, {DayCounter::Actual365, r.c, r.f}, r.y)),
                  r.error)
            << static_cast<int>(r.c) << " " << r.y;

    // Price and derivative by rule against closed forms at 4%.
    const double t1 = 365.0 / 365.0, t2 = 730.0 / 365.0, y = 0.04;
    struct Closed {
        Compounding c;
        Frequency f;
        double price;
        double derivative;
    };
    const Closed closed[] = {
        {Compounding::Continuous, Frequency::Annual, 5 * std::exp(-y * t1) + 105 * std::exp(-y * t2),
         -t1 * 5 * std::exp(-y * t1) - t2 * 105 * std::exp(-y * t2)},
        {Compounding::Compounded, Frequency::Semiannual, 5 * std::pow(1.02, -2 * t1) + 105 * std::pow(1.02, -2 * t2),
         (-t1 * 5 * std::pow(1.02, -2 * t1) - t2 * 105 * std::pow(1.02, -2 * t2)) / 1.02},
        {Compounding::SimpleThenCompounded, Frequency::Annual, 5 / 1.04 + 105 * std::pow(1.04, -t2),
         -5 / (1.04 * 1.04) - t2 * 105 * std::pow(1.04, -t2) / 1.04},
    };
    for (const auto& c : closed) {
        auto pd = ba::yield_price_and_derivative(flows, kRef, {DayCounter::Actual365, c.c, c.f}, y);
        ASSERT_TRUE(pd.ok());
        EXPECT_NEAR(pd->first, c.price, 1e-12) << static_cast<int>(c.c);
        EXPECT_NEAR(pd->second, c.derivative, 1e-11) << static_cast<int>(c.c);
    }
    auto empty = ba::yield_price_and_derivative({}, kRef, {DayCounter::Actual365, Compounding::Simple, Frequency::Annual}, 0.1);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, std::make_pair(0.0, 0.0));

    // Annual compounding never solves at or below −1, but reaches every yield above it: a price of 1e30 is met
    // 1e-14 above −1, where one unit in the last place of the yield moves the price by a percent.
    const RateDefinition annual{DayCounter::Actual365, Compounding::Compounded, Frequency::Annual};
    auto low = ba::solve_yield(flows, kRef, annual, 1e30);
    ASSERT_TRUE(low.ok()) << low.error().to_string();
    EXPECT_GT(*low, -1.0);
    auto annual_price = [&](double y) { return 5.0 / (1.0 + y) + 105.0 / ((1.0 + y) * (1.0 + y)); };
    EXPECT_GE(annual_price(std::nextafter(*low, -1.0)), 1e30);
    EXPECT_LE(annual_price(std::nextafter(*low, 0.0)), 1e30);
    // Simple compounding widens only while 1 + y t stays positive for the last flow (t = 2): the lowest such
    // yield prices at about 1e18, so a target of 1e30 fails to bracket there.
    const std::string beyond =
        error_text(ba::solve_yield(flows, kRef, {DayCounter::Actual365, Compounding::Simple, Frequency::Annual}, 1e30));
    EXPECT_EQ(beyond.rfind("Solver error: Could not bracket bond root: f(-0.49999999999999994)=", 0), 0u) << beyond;
    // A price below that bound, near the edge, still finds a yield inside the domain that prices back.
    const RateDefinition simple{DayCounter::Actual365, Compounding::Simple, Frequency::Annual};
    const double edge_price = 5.0 / (1.0 - 0.4999995) + 105.0 / (1.0 - 2.0 * 0.4999995);
    auto near_edge = ba::solve_yield(flows, kRef, simple, 1e-3 * edge_price);
    ASSERT_TRUE(near_edge.ok()) << near_edge.error().to_string();
    EXPECT_GT(1.0 + 2.0 * *near_edge, 0.0);
    EXPECT_NEAR(ba::yield_price_and_derivative(flows, kRef, simple, *near_edge)->first / (1e-3 * edge_price), 1.0, 1e-9);

    // One cashflow under continuous compounding: the yield reprices it and the duration is its time.
    const std::vector<ba::ResolvedCashflow<double>> one = {{100.0, D("2028-01-02")}};
    const RateDefinition cont{DayCounter::Actual365, Compounding::Continuous, Frequency::Annual};
    const double t = (D("2028-01-02") - kRef) / 365.0;
    auto yc = ba::solve_yield(one, kRef, cont, 100.0 * std::exp(-0.037 * t));
    ASSERT_TRUE(yc.ok());
    EXPECT_NEAR(*yc, 0.037, 1e-12);
    auto pd = ba::yield_price_and_derivative(one, kRef, cont, *yc);
    EXPECT_NEAR(-pd->second / pd->first, t, 1e-12);
}

// Bonds of 20 years and more: under simple rules the yield's domain 1 + y t > 0 ends above the usual first
// trial of -5%. Every compounding must still find the yield, and the yield must price back to the target by
// the library's formula and by the one written out here.
TEST(BondYield, LongBondsSolveInsideTheirDomainAndPriceBack) {
    auto hand_factor = [](Compounding c, double f, double y, double t) {
        const double simple = 1.0 / (1.0 + y * t);
        const double compounded = std::pow(1.0 + y / f, -f * t);
        switch (c) {
            case Compounding::Simple: return simple;
            case Compounding::Compounded: return compounded;
            case Compounding::Continuous: return std::exp(-y * t);
            case Compounding::SimpleThenCompounded: return t <= 1.0 / f ? simple : compounded;
            case Compounding::CompoundedThenSimple: return t <= 1.0 / f ? compounded : simple;
        }
        return std::nan("");
    };
    struct Bond {
        Date start;
        int years;
        int months;     // between coupons
        Date settle;    // on the start, or inside a coupon period
        DayCounter dc;  // of the yield, and of the coupons' accrual
    };
    const Bond bonds[] = {
        {D("2025-01-31"), 20, 6, D("2025-01-31"), DayCounter::Actual360},
        {D("2025-01-31"), 30, 6, D("2025-01-31"), DayCounter::Actual360},
        {D("2025-01-31"), 50, 6, D("2025-01-31"), DayCounter::Actual360},
        {D("2025-01-31"), 20, 12, D("2025-04-17"), DayCounter::Actual365},
        {D("2025-01-31"), 30, 3, D("2025-03-03"), DayCounter::Thirty360},
        {D("2024-06-15"), 24, 6, D("2025-01-29"), DayCounter::Actual360},
        {D("2024-06-15"), 24, 12, D("2025-01-29"), DayCounter::ActualActual},
        {D("2025-01-31"), 50, 1, D("2025-02-20"), DayCounter::Thirty360US},
    };
    const Compounding rules[] = {Compounding::Simple, Compounding::Compounded, Compounding::Continuous,
                                 Compounding::SimpleThenCompounded, Compounding::CompoundedThenSimple};
    const Frequency frequencies[] = {Frequency::Annual, Frequency::Semiannual, Frequency::Quarterly};
    const double notional = 1e6, rate = 0.03;
    for (const Bond& b : bonds) {
        std::vector<ba::ResolvedCashflow<double>> flows;
        double accrued = 0.0;
        for (int k = 1; k <= b.years * 12 / b.months; ++k) {
            const Date from = b.start.add_months(b.months * (k - 1)), to = b.start.add_months(b.months * k);
            const double coupon = notional * rate * time::daycounter::year_fraction(b.dc, from, to);
            if (from < b.settle && b.settle < to)
                accrued = notional * rate * time::daycounter::year_fraction(b.dc, from, b.settle);
            if (to > b.settle) flows.push_back({coupon, to});
        }
        flows.push_back({notional, b.start.add_months(12 * b.years)});
        for (Compounding rule : rules)
            for (Frequency frequency : frequencies)
                for (double clean : {5.0, 80.0, 97.0, 99.0, 120.0, 400.0}) {
                    const RateDefinition definition{b.dc, rule, frequency};
                    const double f = static_cast<double>(static_cast<int>(frequency));
                    const double target = notional * clean / 100.0 + accrued;
                    const std::string what = b.start.to_string() + " +" + std::to_string(b.years) + "y/" +
                                             std::to_string(b.months) + "m settling " + b.settle.to_string() +
                                             " rule " + std::to_string(static_cast<int>(rule)) + " f " +
                                             std::to_string(f) + " at " + std::to_string(clean);
                    auto y = ba::solve_yield(flows, b.settle, definition, target);
                    if (!y.ok()) {
                        ADD_FAILURE() << what << ": " << y.error().to_string();
                        continue;
                    }
                    auto pd = ba::yield_price_and_derivative(flows, b.settle, definition, *y);
                    ASSERT_TRUE(pd.ok()) << what << ": " << pd.error().to_string();
                    EXPECT_NEAR(100.0 * pd->first / notional, 100.0 * target / notional, 1e-8) << what;
                    auto hand = [&](double yield) {
                        double price = 0.0;
                        for (const auto& c : flows) {
                            // Actual/360 counted here by hand; the other day counts from the library.
                            const double t = b.dc == DayCounter::Actual360
                                                 ? static_cast<double>(c.payment_date - b.settle) / 360.0
                                                 : time::daycounter::year_fraction(b.dc, b.settle, c.payment_date);
                            price += c.amount * hand_factor(rule, f, yield, t);
                        }
                        return price;
                    };
                    EXPECT_NEAR(100.0 * hand(*y) / notional, 100.0 * target / notional, 1e-8) << what;
                    // The modified duration against a central difference of the written-out price.
                    const double h = 1e-6;
                    const double bumped = (hand(*y - h) - hand(*y + h)) / (2.0 * h * hand(*y));
                    EXPECT_NEAR(-pd->second / pd->first, bumped, 1e-6 * std::abs(bumped)) << what;
                }
    }
}

TEST(BondClean, AccruedInterestUsesStrictBounds) {
    auto trade = five_year_bond(BondPricingAnchor::clean_price(98.0));
    const auto& leg = trade.bond.leg;
    struct Row {
        const char* settle;
        double accrued;  // per 1e6 of face
    };
    const Row rows[] = {
        {"2025-01-02", 0.0},                                  // on the first accrual start
        {"2026-01-02", 0.0},                                  // on an accrual end and the next start
        {"2025-07-02", 1e6 * 0.05 * (181.0 / 365.0)},         // inside the first period
        {"2026-03-02", 1e6 * 0.05 * (59.0 / 365.0)},          // inside the second
    };
    for (const auto& r : rows) {
        auto dirty = ba::quoted_dirty_price(trade.pricing_anchor, leg, D(r.settle), 100.0, 1e6);
        ASSERT_TRUE(dirty.ok() && dirty->has_value()) << r.settle;
        EXPECT_NEAR(**dirty, 98.0 + 100.0 * r.accrued / 1e6, 1e-12) << r.settle;
    }
    auto spread_anchor = ba::quoted_dirty_price(BondPricingAnchor::z_spread(0.01), leg, kRef, 100.0, 1e6);
    ASSERT_TRUE(spread_anchor.ok());
    EXPECT_FALSE(spread_anchor->has_value());
}

TEST(DiscountedValue, EmptyZeroSpreadAndBadSettlementFactor) {
    auto element = sofr_curve();
    auto curve = element.curve();
    rates::yieldtermstructure::primalcurve::PrimalCurve primal(*curve);
    const ba::Leg<Dual> leg;
    const std::vector<ba::CallScheduleEntry> calls;
    std::vector<ba::ResolvedCashflow<double>> flows;
    const Date settle = D("2025-07-02");
    ba::BondValuationContext<double> context{primal, flows, leg, calls, 100.0, settle, DayCounter::Actual365};
    EXPECT_EQ(*ba::discounted_value(context, 0.03), 0.0);
    flows.push_back({100.0, D("2027-07-02")});
    // Zero spread: the curve alone, discounted to settlement.
    const double expected = 100.0 * std::exp(-0.04 * (D("2027-07-02") - settle) / 365.0);
    EXPECT_NEAR(*ba::discounted_value(context, 0.0), expected, 1e-10);

    auto negative = flat_curve(indices::marketindex::MarketIndex::SOFR, 0.04, "x", {0.0, -2.0});
    auto ncurve = negative.curve();
    rates::yieldtermstructure::primalcurve::PrimalCurve nprimal(*ncurve);
    ba::BondValuationContext<double> bad{nprimal, flows, leg, calls, 100.0, D("2026-01-02"), DayCounter::Actual365};
    // The curve itself refuses a factor at or below zero, naming the date.
    for (const std::string& text :
         {error_text(ba::discounted_value(bad, 0.0)), error_text(ba::discounted_value_of_spread(bad))})
        EXPECT_NE(text.find("the discount factor at 2026-01-02 would be -"), std::string::npos) << text;

    // The search's function of the spread gives discounted_value's bits at every spread.
    for (int i = 1; i <= 20; ++i) flows.push_back({i == 20 ? 102.0 : 2.0, settle.add_months(6 * i + 1)});
    auto of_spread = ba::discounted_value_of_spread(context);
    ASSERT_TRUE(of_spread.ok());
    for (double s : {-10.0, -0.05, -0.0123456789, 0.0, 1e-9, 0.011776906925, 0.05, 3.7})
        EXPECT_EQ(*(*of_spread)(s), *ba::discounted_value(context, s)) << s;
}

}  // namespace
