// The two nodes about a call's exercise boundary (or a coupon's cap or floor) on the Fourier grid: what they give
// up makes a sum over the nodes carry the kink wherever it falls between them, and never lets a call raise a
// node's value.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "pricers/fixedincome/fourierrollback.hpp"

namespace {
namespace detail = marivel::pricers::fixedincome::backwardfourierevolutionbondpricer::detail;
namespace bondevents = marivel::pricers::fixedincome::bondevents;
using marivel::instruments::cashflows::payoffops::PayoffOps;

double normal_density(double z) { return std::exp(-0.5 * z * z) / std::sqrt(2.0 * std::numbers::pi); }

// E[(Z − b)⁺] for a standard normal Z, in closed form.
double call_on_the_state(double b) { return normal_density(b) - b * 0.5 * std::erfc(b / std::sqrt(2.0)); }

// The same on nodes k·h weighted by the density: the nodes alone, and with the shares of the two about b.
struct Sums {
    double nodes, shared;
};
Sums on_grid(double b, double h) {
    Sums out{0.0, 0.0};
    const int lower = static_cast<int>(std::floor(b / h));
    for (int k = -400; k <= 400; ++k) {
        const double z = k * h, q = normal_density(z) * h, payoff = std::fmax(z - b, 0.0);
        out.nodes += q * payoff;
        out.shared += q * payoff;
    }
    // the continuation less the price, linear: z − b on each node
    const auto [below, above] = detail::kink_shares(lower * h - b, (lower + 1) * h - b);
    // a call's value is min(continuation, price) = continuation − (z − b)⁺: the shares are given up by it, so
    // the payoff takes them
    out.shared += normal_density(lower * h) * h * below + normal_density((lower + 1) * h) * h * above;
    return out;
}

TEST(FourierKinks, ANodeSumCarriesTheKinkWhereverItFallsBetweenTwoNodes) {
    std::vector<double> shared;
    for (const double h : {0.3, 0.15}) {
        double worst_nodes = 0.0, worst_shared = 0.0;
        for (int i = 0; i < 20; ++i) {
            const double b = 0.2 + h * i / 20.0;  // the kink's place moved across one node
            const Sums s = on_grid(b, h);
            const double exact = call_on_the_state(b);
            worst_nodes = std::fmax(worst_nodes, std::fabs(s.nodes - exact));
            worst_shared = std::fmax(worst_shared, std::fabs(s.shared - exact));
        }
        // the nodes alone miss by a periodic term of order h²/12 times the density
        EXPECT_GT(worst_nodes, 0.02 * h * h) << h;
        EXPECT_LT(worst_shared, 0.1 * worst_nodes) << h;
        shared.push_back(worst_shared);
    }
    // and with the shares the miss falls faster than the square of the spacing
    EXPECT_LT(shared[1], shared[0] / 6.0);
}

TEST(FourierKinks, TheNodeTheCallDoesNotTakeNeverGains) {
    // (before, here): the continuation less the price on the lower and the upper node, the sign changing between
    for (const auto& [before, here] : std::vector<std::pair<double, double>>{
             {-0.1, 1.0}, {-0.5, 0.5}, {-0.9, 0.1}, {-1e-9, 1.0}, {1.0, -0.1}, {0.5, -0.5}, {0.1, -0.9}, {1.0, 0.0},
             {0.0, 1.0}, {2.0, -1e-12}}) {
        const auto [lower, upper] = detail::kink_shares(before, here);
        const double untaken = before > 0.0 ? upper : lower, taken = before > 0.0 ? lower : upper;
        const double taken_d = before > 0.0 ? before : here;
        EXPECT_GE(untaken, 0.0) << before << " " << here;
        // the taken node holds its price less its share, never above its continuation (the price plus taken_d)
        EXPECT_GE(taken, -taken_d) << before << " " << here;
    }
}

TEST(FourierKinks, SharePartialsAreTheSharesSlopes) {
    for (const auto& [before, here] : std::vector<std::pair<double, double>>{
             {-0.1, 1.0}, {-0.5, 0.5}, {-0.9, 0.1}, {1.0, -0.1}, {0.5, -0.5}, {0.1, -0.9}, {0.3, -2.0}}) {
        const auto d = detail::kink_share_partials(before, here);
        const double e = 1e-6;
        const auto up_b = detail::kink_shares(before + e, here), down_b = detail::kink_shares(before - e, here);
        const auto up_h = detail::kink_shares(before, here + e), down_h = detail::kink_shares(before, here - e);
        EXPECT_NEAR(d.lower_before, (up_b.first - down_b.first) / (2 * e), 1e-6);
        EXPECT_NEAR(d.upper_before, (up_b.second - down_b.second) / (2 * e), 1e-6);
        EXPECT_NEAR(d.lower_here, (up_h.first - down_h.first) / (2 * e), 1e-6);
        EXPECT_NEAR(d.upper_here, (up_h.second - down_h.second) / (2 * e), 1e-6);
    }
}

// A coupon paying its payoff of the fixing x on nodes x = k·h (each amount worth one there), summed over the nodes
// weighted by the density: against the payoff's expectation, with the cap's or the floor's shares taken and
// without, the strike moved across one node. A floor's kink bends the other way: its shares are given back, not up.
TEST(FourierKinks, ANodeSumCarriesACapsOrAFloorsKinkWhereverItFallsBetweenTwoNodes) {
    struct Case {
        const char* name;
        std::function<PayoffOps(double)> payoff;
        std::function<double(double)> expected;  // the payoff's expectation at a standard normal fixing
    };
    const std::vector<Case> cases{
        {"cap", [](double b) { return PayoffOps::min(PayoffOps::index(), PayoffOps::constant(b)); },
         [](double b) { return -call_on_the_state(b); }},
        {"floor", [](double b) { return PayoffOps::max(PayoffOps::index(), PayoffOps::constant(b)); },
         [](double b) { return b + call_on_the_state(b); }},
        {"collar's cap", [](double b) {
             return PayoffOps::max(PayoffOps::min(PayoffOps::index(), PayoffOps::constant(b)), PayoffOps::constant(-9.0));
         },
         [](double b) { return -call_on_the_state(b); }}};
    constexpr int kHalf = 60;
    constexpr std::size_t N = 2 * kHalf + 1;
    for (const auto& c : cases) {
        std::vector<double> shared;
        for (const double h : {0.3, 0.15}) {
            double worst_nodes = 0.0, worst_shared = 0.0;
            for (int i = 0; i < 20; ++i) {
                const double b = 0.2 + h * i / 20.0;
                const PayoffOps payoff = c.payoff(b);
                // Fixings z = k·h read from bonds 1 / (1 + 20 + z) on simple annual terms, less a basis of 20.
                bondevents::IndexCoupon<double> coupon;
                coupon.definition = {marivel::time::daycounter::DayCounter::Actual365,
                                     marivel::rates::compounding::Compounding::Simple,
                                     marivel::time::enums::Frequency::Annual};
                coupon.index_accrual = coupon.notional_accrual = 1.0;
                coupon.basis = -20.0;
                coupon.payoff = &payoff;
                detail::IndexScratch<double> s(N, 1);
                std::vector<double> rate(N), weight(N), values(N);
                double nodes = 0.0;
                for (std::size_t k = 0; k < N; ++k) {
                    const double z = (static_cast<double>(k) - kHalf) * h;
                    rate[k] = 1.0 / (21.0 + z);
                    weight[k] = normal_density(z) * h;
                    const double x = detail::plain_fixing(coupon, rate[k]).value();
                    int at = 0;
                    values[k] = detail::payoff_sides(payoff, x, s.sides[k], at).value();
                    nodes += values[k] * weight[k];
                }
                ASSERT_TRUE(
                    detail::settle_payoff_kinks(coupon, s, rate, [](std::size_t) { return 1.0; }, 1.0, values).ok());
                double with_shares = 0.0;
                for (std::size_t k = 0; k < N; ++k) with_shares += values[k] * weight[k];
                worst_nodes = std::fmax(worst_nodes, std::fabs(nodes - c.expected(b)));
                worst_shared = std::fmax(worst_shared, std::fabs(with_shares - c.expected(b)));
            }
            EXPECT_GT(worst_nodes, 0.02 * h * h) << c.name << " " << h;
            EXPECT_LT(worst_shared, 0.1 * worst_nodes) << c.name << " " << h;
            shared.push_back(worst_shared);
        }
        EXPECT_LT(shared[1], shared[0] / 6.0) << c.name;
    }
}

}  // namespace

// The walk finding a payoff's sides follows the payoff's nesting: on a thread whose stack cannot hold it, it is
// refused naming the depth and what to do, and the next walk answers; on the main thread the same payoff gives
// its value. max(Index + 0 + ... + 0, 0) at 1%: 1%, its Max taking the left side; a plain floor below zero takes 0.
TEST(FourierKinks, APayoffTooDeepForTheStackIsRefusedAndTheNextWalkAnswers) {
    PayoffOps deep = PayoffOps::index();
    for (int i = 0; i < 20'000; ++i) deep = PayoffOps::plus(std::move(deep), PayoffOps::constant(0.0));
    deep = PayoffOps::max(std::move(deep), PayoffOps::constant(0.0));
    const PayoffOps floor = PayoffOps::max(PayoffOps::index(), PayoffOps::constant(0.0));
    std::string refusal;
    double next = -1.0;
    std::uint64_t next_sides = 0;
    std::function<void()> walks = [&] {
        std::uint64_t sides = 0;
        int at = 0;
        auto r = detail::payoff_sides(deep, 0.01, sides, at);
        refusal = r ? "answered" : r.error().to_string();
        at = 0;
        next = detail::payoff_sides(floor, -0.01, next_sides, at).value();
    };
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, [](void* f) -> void* {
        (*static_cast<std::function<void()>*>(f))();
        return nullptr;
    }, &walks), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_NE(refusal.find("levels deep"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("threading.stack_size"), std::string::npos) << refusal;
    EXPECT_EQ(next, 0.0);
    EXPECT_EQ(next_sides, 1u);
    std::uint64_t sides = 0;
    int at = 0;
    EXPECT_EQ(detail::payoff_sides(deep, 0.01, sides, at).value(), 0.01);
    EXPECT_EQ(sides, 0u);
    EXPECT_EQ(at, 1);
}
