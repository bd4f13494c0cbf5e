// Both callable-bond engines inside the bond frame: grids that could not fit in what the process may use are
// refused before they are sized, naming the grid; a run's raised stop flag ends every valuation (plain,
// spread search, recorded), and a flag that stays down changes no number.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "address_space_limit.hpp"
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

// Whether an evaluation's error detail begins with refusal[0], holds every part of it and names the room left.
bool refused_as(const Result<EvaluationResults>& out, const std::vector<std::string>& refusal, std::string& text) {
    if (out) return false;
    text = out.error().detail();
    if (out.error().kind().code != "invalid_value" || text.rfind(refusal[0], 0) != 0) return false;
    for (const auto& part : refusal)
        if (text.find(part) == std::string::npos) return false;
    return text.find("more than the") != std::string::npos;
}

TEST(CallableBounds, GridsBeyondMemoryAreRefusedBeforeTheyAreSized) {
    struct Row {
        const char* name;
        PricerConfiguration configuration;
        std::vector<std::string> refusal;  // how the error's detail begins, then what it holds
        // Valued under an address-space limit 1 GiB above what the process maps (in a child): the need is one a
        // large machine may have free.
        bool limited = false;
    };
    // A step every half minute over the 5-year bond: 5 million steps, some 4.8 GiB of time grid.
    const TimeGridConfiguration steps_allowed{1'000'000, 1'000'000'000, DayCounter::Actual365};
    const TimeGridConfiguration lattice_allowed{40'000, 1'000'000, DayCounter::Actual365};
    const std::vector<Row> rows = {
        {"time grid", with_pricer(tree_configuration(0.01), PricerImplementation::TreeBased{steps_allowed}),
         {"the time grid of ", " steps (steps_per_year 1000000, max_steps 1000000000) needs about "}, true},
        {"time grid, Fourier", with_pricer(tree_configuration(0.01), PricerImplementation::BackwardFourierEvolution{
                                                                          steps_allowed, {1024, 10.0}}),
         {"the time grid of ", " steps (steps_per_year 1000000, max_steps 1000000000) needs about "}, true},
        {"Fourier grid", with_pricer(tree_configuration(0.01), PricerImplementation::BackwardFourierEvolution{
                                                                   {48, 2048, DayCounter::Actual365}, {1ull << 36, 10.0}}),
         {"the Fourier grid of 68719476736 points over 241 time steps needs about "}},
        {"lattice nodes", with_pricer(tree_configuration(0.01, 0.0), PricerImplementation::TreeBased{lattice_allowed}),
         {"the Hull-White lattice of ", " nodes over ", " time steps needs about "}},
    };
    for (const auto& r : rows) {
        ConfiguredMarket m = market();
        m.configuration = r.configuration;
        const auto both = [&](std::string& text) {
            for (const auto& requests : {std::vector<Request>{Request::value()}, {Request::sensitivities()}})
                if (!refused_as(evaluate(m, BondPricingAnchor::oas(0.0), requests), r.refusal, text)) return false;
            return true;
        };
        std::string text;
        if (!r.limited) {
            EXPECT_TRUE(both(text)) << r.name << ": " << text;
            continue;
        }
        const pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            const double room = marivel_test::mapped_bytes() + 1024.0 * 1024 * 1024;
            const rlimit lim{static_cast<rlim_t>(room), RLIM_INFINITY};
            if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
            if (!marivel_test::limit_took()) _exit(marivel_test::kLimitNotEnforced);
            const bool ok = both(text);
            if (!ok) std::fprintf(stderr, "%s: %s\n", r.name, text.c_str());
            _exit(ok ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << r.name;
        if (WEXITSTATUS(status) == marivel_test::kLimitNotEnforced) continue;
        EXPECT_EQ(WEXITSTATUS(status), 0) << r.name;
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
