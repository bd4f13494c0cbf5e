#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "xva/csa.hpp"
#include "xva/visitors/exposureevaluator.hpp"

namespace marivel::xva {
namespace {

using ad::dual::Dual;
using visitors::exposureevaluator::VariationMarginSimulation;
using visitors::marketmodel::PathResponses;
using visitors::marketmodel::SimulationResponse;

double after_call(double value, double h_c, double h_o, double mta, double balance = 0.0, double growth = 1.0) {
    csa::VariationMarginAccount a{Dual::constant(balance), h_c, h_o, mta};
    return a.exposure_after_call(Dual::constant(value), Dual::constant(growth)).value();
}

TEST(VariationMargin, CallsBeyondThresholds) {
    struct Row { double value, h_c, h_o, mta, balance, growth, exposure; };
    const Row rows[] = {
        {150, 100, 0, 10, 0, 1, 100},   // target 50, called
        {150, 100, 0, 60, 0, 1, 150},   // transfer 50 below the minimum: no call
        {100, 100, 0, 0, 0, 1, 100},    // exactly at the counterparty threshold: target 0
        {-80, 0, 80, 0, 0, 1, -80},     // exactly at minus the own threshold: target 0
        {-130, 0, 80, 0, 0, 1, -80},    // posted 50
        {120, 0, 0, 0, 30, 2, 0},       // no minimum: the balance always equals the target
        {120, 0, 0, 100, 30, 2, 60},    // accrued balance 60, transfer 60 below 100: kept
    };
    for (const auto& r : rows)
        EXPECT_EQ(after_call(r.value, r.h_c, r.h_o, r.mta, r.balance, r.growth), r.exposure)
            << r.value << " " << r.h_c << " " << r.h_o << " " << r.mta;
    // A NaN value calls nothing.
    csa::VariationMarginAccount a{Dual::constant(5.0), 0, 0, 0};
    a.exposure_after_call(Dual::constant(std::numeric_limits<double>::quiet_NaN()), Dual::constant(1.0));
    EXPECT_EQ(a.balance.value(), 0.0);
}

PathResponses<Dual> blocks(std::initializer_list<double> discounts, double fx) {
    // Block i: position 0 the collateral FX, position 1 the remuneration discount for date i+1.
    PathResponses<Dual> out;
    for (double d : discounts) {
        std::vector<SimulationResponse<Dual>> b(2);
        b[0].fx = Dual::constant(fx);
        b[1].discount = Dual::constant(d);
        out.push_back(std::move(b));
    }
    return out;
}

TEST(VariationMargin, AdjustsAPath) {
    VariationMarginSimulation sim;
    sim.variation_margin = true;
    sim.remuneration_requests = {1, 1};
    const std::vector<Dual> v{Dual::constant(150), Dual::constant(150), Dual::constant(40)};
    // No thresholds, no minimum: fully collateralised, accrued balance included.
    auto full = sim.adjust_path(v, blocks({0.5, 0.5, 0.5}, 1.0));
    ASSERT_TRUE(full) << full.error().to_string();
    for (const auto& x : *full) EXPECT_EQ(x.value(), 0.0);

    // Threshold 100 and minimum 60: the transfer of 50 is below the minimum, so nothing is ever called.
    sim.counterparty_threshold = 100;
    sim.minimum_transfer_amount = 60;
    auto r = sim.adjust_path(v, blocks({0.5, 0.5, 0.5}, 1.0));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].value(), 150);  // target 50 below the minimum of 60
    EXPECT_EQ((*r)[1].value(), 150);
    sim.minimum_transfer_amount = 10;
    r = sim.adjust_path(v, blocks({0.5, 0.5, 0.5}, 1.0));
    EXPECT_EQ((*r)[0].value(), 100);
    EXPECT_EQ((*r)[1].value(), 100);  // balance 50 grew to 100, target 50: called back to 50
    EXPECT_EQ((*r)[2].value(), 40);   // balance 100, target 0: returned

    // Collateral in another currency: values are converted, called and converted back.
    sim.needs_fx = true;
    sim.fx_request = 0;
    sim.minimum_transfer_amount = 0;
    r = sim.adjust_path({Dual::constant(300)}, blocks({1.0}, 2.0));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].value(), 200);  // 150 in collateral currency, threshold 100 there

    VariationMarginSimulation off;
    auto same = off.adjust_path(v, {});
    ASSERT_TRUE(same);
    EXPECT_EQ((*same)[2].value(), 40);
}

TEST(VariationMargin, AdjustPathErrors) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Dual> v{Dual::constant(1), Dual::constant(2)};
    struct Row {
        double own, mta, discount, fx;
        bool needs_fx;
        std::vector<std::size_t> remuneration;
        const char* error;
    };
    const Row rows[] = {
        {-1, 0, 0.9, 1, false, {1}, "CSA own_threshold must be finite and non-negative"},
        {0, nan, 0.9, 1, false, {1}, "CSA minimum_transfer_amount must be finite and non-negative"},
        {0, 0, 0.9, 1, false, {}, "Missing CSA remuneration discount"},
        {0, 0, 0.9, 1, false, {5}, "Missing CSA remuneration discount"},
        {0, 0, 0.0, 1, false, {1}, "CSA remuneration discount must be finite and positive"},
        {0, 0, 0.9, -1, true, {1}, "CSA collateral FX rate must be finite and positive"},
    };
    for (const auto& r : rows) {
        VariationMarginSimulation sim;
        sim.variation_margin = true;
        sim.own_threshold = r.own;
        sim.minimum_transfer_amount = r.mta;
        sim.needs_fx = r.needs_fx;
        sim.remuneration_requests = r.remuneration;
        auto out = sim.adjust_path(v, blocks({r.discount, r.discount}, r.fx));
        ASSERT_FALSE(out) << r.error;
        EXPECT_EQ(out.error().detail(), r.error);
    }
    VariationMarginSimulation sim;
    sim.variation_margin = true;
    sim.needs_fx = true;
    sim.fx_request = 7;
    sim.remuneration_requests = {1};
    EXPECT_EQ(sim.adjust_path(v, blocks({0.9, 0.9}, 1)).error().detail(), "Missing CSA collateral FX rate");
}

}  // namespace
}  // namespace marivel::xva
