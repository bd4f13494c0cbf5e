// Both callable-bond engines inside the bond frame: grids that could not fit in what the process may use are
// refused before they are sized, naming the grid; a run's raised stop flag ends every valuation (plain,
// spread search, recorded), and a flag that stays down changes no number.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "callablebonds/callable_fixture.hpp"
#include "pricers/fixedincome/backwardfourierevolutionbondpricer.hpp"
#include "pricers/fixedincome/treebasedbondpricer.hpp"
#include "utils/cancellation.hpp"

namespace {
using namespace marivel;
using namespace marivel::testing::bonds;
using namespace marivel::testing::callable;
using core::evaluationresults::EvaluationResults;
using core::pricerconfiguration::TimeGridConfiguration;
using core::request::Request;
using pricers::fixedincome::bondpricer::evaluate_bond;
namespace bf = pricers::fixedincome::backwardfourierevolutionbondpricer;
namespace tb = pricers::fixedincome::treebasedbondpricer;

Result<EvaluationResults> evaluate(const ConfiguredMarket& m, BondPricingAnchor anchor,
                                   const std::vector<Request>& requests) {
    if (std::holds_alternative<PricerImplementation::TreeBased>(m.configuration->pricer.value))
        return evaluate_bond(tb::TreeBasedBondPricer(policy()), bond(anchor), requests, m);
    return evaluate_bond(bf::BackwardFourierEvolutionBondPricer(policy()), bond(anchor), requests, m);
}

template <class Settings>
PricerConfiguration with_pricer(PricerConfiguration c, Settings settings) {
    c.pricer.value = std::move(settings);
    return c;
}

const std::string kStopped = "Evaluation error: the run was stopped before it finished";

TEST(CallableBounds, GridsBeyondMemoryAreRefusedBeforeTheyAreSized) {
    struct Row {
        const char* name;
        PricerConfiguration configuration;
        std::vector<std::string> refusal;  // how the error's detail begins, then what it holds
    };
    const TimeGridConfiguration steps_allowed{100'000'000, 1'000'000'000, DayCounter::Actual365};
    const TimeGridConfiguration lattice_allowed{40'000, 1'000'000, DayCounter::Actual365};
    const std::vector<Row> rows = {
        {"time grid", with_pricer(tree_configuration(0.01), PricerImplementation::TreeBased{steps_allowed}),
         {"the time grid of ", " steps (steps_per_year 100000000, max_steps 1000000000) needs about "}},
        {"time grid, Fourier", with_pricer(tree_configuration(0.01), PricerImplementation::BackwardFourierEvolution{
                                                                          steps_allowed, {1024, 10.0}}),
         {"the time grid of ", " steps (steps_per_year 100000000, max_steps 1000000000) needs about "}},
        {"Fourier grid", with_pricer(tree_configuration(0.01), PricerImplementation::BackwardFourierEvolution{
                                                                   {48, 2048, DayCounter::Actual365}, {1ull << 36, 10.0}}),
         {"the Fourier grid of 68719476736 points over 241 time steps needs about "}},
        {"lattice nodes", with_pricer(tree_configuration(0.01, 0.0), PricerImplementation::TreeBased{lattice_allowed}),
         {"the Hull-White lattice of ", " nodes over ", " time steps needs about "}},
    };
    for (const auto& r : rows) {
        ConfiguredMarket m = market();
        m.configuration = r.configuration;
        for (const auto& requests : {std::vector<Request>{Request::value()}, {Request::sensitivities()}}) {
            const auto out = evaluate(m, BondPricingAnchor::oas(0.0), requests);
            ASSERT_FALSE(out) << r.name;
            EXPECT_EQ(out.error().kind().code, "invalid_value") << r.name;
            const std::string& text = out.error().detail();
            EXPECT_EQ(text.rfind(r.refusal[0], 0), 0u) << r.name << ": " << text;
            for (const auto& part : r.refusal) EXPECT_NE(text.find(part), std::string::npos) << r.name << ": " << text;
            EXPECT_NE(text.find("more than the"), std::string::npos) << r.name << ": " << text;
        }
    }
}

// A grid that needs more steps than max_steps is refused naming the limit, the steps it needs and the remedy,
// on both engines and before anything is sized; one within it is honoured, never cut down.
TEST(CallableBounds, GridsBeyondMaxStepsAreRefusedNamingTheLimit) {
    // The 5-year bond at 100 steps a year needs about 500 steps.
    for (const bool tree : {true, false}) {
        const TimeGridConfiguration tight{100, 400, DayCounter::Actual365};
        ConfiguredMarket m = market();
        m.configuration = tree ? with_pricer(tree_configuration(0.01), PricerImplementation::TreeBased{tight})
                               : with_pricer(tree_configuration(0.01),
                                             PricerImplementation::BackwardFourierEvolution{tight, {256, 8.0}});
        const auto out = evaluate(m, BondPricingAnchor::oas(0.0), {Request::value()});
        ASSERT_FALSE(out) << tree;
        const std::string& text = out.error().detail();
        EXPECT_EQ(text.rfind("The bond's time grid needs ", 0), 0u) << text;
        for (const char* part : {"100 a year over 5", "more than max_steps 400", "raise time_grid.max_steps to ",
                                 "or lower time_grid.steps_per_year"})
            EXPECT_NE(text.find(part), std::string::npos) << text;
        // Honoured with room for it: more steps than the cap once allowed, and a different value.
        const TimeGridConfiguration room{100, 1000, DayCounter::Actual365};
        m.configuration = tree ? with_pricer(tree_configuration(0.01), PricerImplementation::TreeBased{room})
                               : with_pricer(tree_configuration(0.01),
                                             PricerImplementation::BackwardFourierEvolution{room, {256, 8.0}});
        const auto fine = evaluate(m, BondPricingAnchor::oas(0.0), {Request::value()});
        ASSERT_TRUE(fine) << fine.error().to_string();
    }
}

TEST(CallableBounds, ValuationsStopOnTheRunFlagAndAreUnchangedWhileItStaysDown) {
    const std::vector<std::pair<const char*, PricerConfiguration>> engines = {
        {"lattice", tree_configuration(0.01, 0.03, 48)},
        {"Fourier", fourier_configuration(0.01, 0.03, 48, {256, 8.0})},
    };
    for (const auto& [name, configuration] : engines) {
        ConfiguredMarket m = market();
        m.configuration = configuration;
        const std::vector<Request> priced{Request::value(), Request::sensitivities()};
        const auto plain = evaluate(m, BondPricingAnchor::oas(0.002), priced);
        ASSERT_TRUE(plain) << name << ": " << plain.error().to_string();
        const auto from_price = BondPricingAnchor::clean_price(*plain->price / 1e4);
        const auto solved = evaluate(m, from_price, {Request::value(), Request::oas()});
        ASSERT_TRUE(solved) << name << ": " << solved.error().to_string();

        std::atomic<bool> stop{false};
        const utils::cancellation::Scope run(&stop);
        const auto again = evaluate(m, BondPricingAnchor::oas(0.002), priced);
        ASSERT_TRUE(again) << name;
        EXPECT_EQ(*again->price, *plain->price) << name;
        EXPECT_EQ(again->sensitivities->aggregate().exposure, plain->sensitivities->aggregate().exposure) << name;
        const auto resolved = evaluate(m, from_price, {Request::value(), Request::oas()});
        ASSERT_TRUE(resolved) << name;
        EXPECT_EQ(*resolved->oas, *solved->oas) << name;

        stop = true;
        for (const auto& [anchor, requests] :
             std::vector<std::pair<BondPricingAnchor, std::vector<Request>>>{
                 {BondPricingAnchor::oas(0.002), {Request::value()}},
                 {from_price, {Request::oas()}},
                 {BondPricingAnchor::oas(0.002), {Request::sensitivities()}}}) {
            const auto stopped = evaluate(m, anchor, requests);
            ASSERT_FALSE(stopped) << name;
            // A search seen stopped says so after what it was searching for.
            const std::string text = stopped.error().to_string();
            EXPECT_EQ(text.substr(text.size() - std::min(text.size(), kStopped.size())), kStopped) << name;
        }
    }
}

}  // namespace
