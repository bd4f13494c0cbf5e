/*
 * Checks that a failure on a worker comes back as the error of that run and leaves later runs
 * unchanged. A fake setup supplies a fake model and can throw std::bad_alloc during setup or on
 * one chosen path, and a helper values a single claim with it inside a task arena of a given
 * width. Each test takes a clean run first, causes its failures, and then requires the same cube
 * from a clean run.
 */
#include <gtest/gtest.h>

#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "date_literals.hpp"
#include "scripting/script_fixture.hpp"
#include "utils/threadcrew.hpp"
#include "xva/makecontigentclaim.hpp"
#include "xva/visitors/exposureevaluator.hpp"

namespace workerfailures_test {

namespace ee = marivel::xva::visitors::exposureevaluator;
using marivel::testing::FakeModel;
using marivel::xva::contigentclaim::ContingentClaim;
using marivel::xva::visitors::preprocessorexecutor::SimulationRequest;

const marivel::time::date::Date kRef = marivel::testing::D("2025-01-02");

// One set paying 100 at two years on a discount factor that moves from path to path; the allocation fails
// on path `fail_on_path`, or when the worker's model is being set up.
class FakeSetup final : public ee::XvaModelSetup {
public:
    // Counted over the whole run, from 0 to 599, and not within a block. Empty means that no path
    // fails.
    std::optional<std::size_t> fail_on_path;
    bool fail_on_setup = false;

    // The only request is the discount to the payment date at 24 months. The claim built in
    // one_set() points to it by request_index 0 and pays on the same date, so the two have to
    // change together.
    FakeSetup() {
        SimulationRequest r;
        r.discount = marivel::core::marketdatahandling::marketdatarequests::DiscountRequest{
            marivel::indices::marketindex::MarketIndex::ESTR, kRef.add_months(24)};
        requests_.push_back(r);
    }
    // The tests repeat this number in path_blocks(600), in the cube size and in the refusal text.
    std::size_t n_paths() const override { return 600; }
    const std::vector<SimulationRequest>& requests() const override { return requests_; }
    using XvaModelSetup::with_model;
    // The using line above keeps any other overloads of the base visible, which this override
    // would hide. The model is a local, so body must be done with it when it returns.
    marivel::Result<ee::ChunkResult> with_model(const std::vector<marivel::time::date::Date>& dates,
                                                const std::vector<SimulationRequest>& requests,
                                                const ee::ChunkBody& body) const override {
        if (fail_on_setup) throw std::bad_alloc();
        FakeModel model;
        model.paths = n_paths();
        // Runs from 0.9 to 0.906 and repeats every seven paths, so neighbouring paths differ and a
        // misplaced one shows in the cube.
        model.discount = [](std::size_t p) { return 0.9 + 0.001 * static_cast<double>(p % 7); };
        model.tamper = [this](auto&, std::size_t p) {
            if (fail_on_path && *fail_on_path == p) throw std::bad_alloc();
        };
        model.set_evaluation_dates(dates);
        model.set_requests(requests);
        return body(model, {}, {});
    }

private:
    std::vector<SimulationRequest> requests_;
};

std::map<std::string, std::vector<ContingentClaim>> one_set() {
    marivel::xva::makecontigentclaim::MakeContingentClaim m;
    m.with_trade_id("A").with_leg_id(0).with_payment_date(kRef.add_months(24))
        .with_currency(marivel::currencies::currency::Currency::EUR).with_notional(100.0)
        .with_side(marivel::core::trade::Side::LongReceive)
        .with_evaluation_strategy(marivel::xva::claimevaluationstrategy::FixedAmount{1.0});
    auto c = std::move(m).build();
    EXPECT_TRUE(c.ok()) << c.error().to_string();
    c->request_index = 0;
    std::map<std::string, std::vector<ContingentClaim>> sets;
    sets["a"].push_back(std::move(*c));
    return sets;
}

marivel::Result<ee::ExposureResult> run(const FakeSetup& setup, int workers) {
    const auto sets = one_set();
    // Code run inside the arena sees its width as the available concurrency, so the number of
    // workers follows the argument and not the machine.
    tbb::task_arena arena(workers);
    // The call blocks until the lambda is done, so the references it captures stay valid.
    return arena.execute([&] {
        return ee::evaluate_with_margin({kRef, kRef.add_months(6), kRef.add_months(12)}, sets, {}, {}, setup);
    });
}

// A failed allocation on a worker used to escape the pool and end the process; it is the run's error now, and
// the runs after it give what a run before it gave.
TEST(XvaWorkerFailures, AFailedAllocationOnAWorkerIsTheRunsErrorAndTheNextRunIsUnchanged) {
    const FakeSetup clean;
    const auto before = run(clean, 4);
    ASSERT_TRUE(before.ok()) << before.error().to_string();
    ASSERT_EQ(before->cubes.size(), 1u);
    ASSERT_EQ(before->cubes[0].values.size(), 600u);
    // Indexed by path, then date: path 1 has the factor 0.9 + 0.001 * 1 on a notional of 100.
    EXPECT_EQ(before->cubes[0].values[1][0], 100.0 * 0.901);

    // Blocks are half-open, so the last path named in the error is second - 1. Looking up the
    // block that holds path 300 keeps the expected text right for another split.
    std::pair<std::size_t, std::size_t> block{};
    for (const auto& b : ee::path_blocks(600))
        if (b.first <= 300 && 300 < b.second) block = b;
    struct Row {
        std::optional<std::size_t> path;
        bool setup;
        std::string error;
    };
    const std::string oom = ": out of memory (the process could not allocate what it needs)";
    const Row rows[] = {
        {300, false,
         "Invalid value error: valuing paths " + std::to_string(block.first) + " to " +
             std::to_string(block.second - 1) + oom},
        {std::nullopt, true, "Invalid value error: setting up an XVA worker" + oom},
    };
    // The text must be the same with one worker as with four.
    for (const auto& row : rows)
        for (const int workers : {1, 4}) {
            FakeSetup failing;
            failing.fail_on_path = row.path;
            failing.fail_on_setup = row.setup;
            const auto out = run(failing, workers);
            ASSERT_FALSE(out.ok()) << row.error;
            // The text goes on with the run's need and the room, which depend on the machine.
            const std::string text = out.error().to_string();
            // Finding the text at position 0 makes this a test of the prefix.
            EXPECT_EQ(text.rfind(row.error + ": it needs about ", 0), 0u) << text << " " << workers;
            const auto after = run(clean, workers);
            ASSERT_TRUE(after.ok()) << after.error().to_string();
            // The reference run had four workers, so the pass with one also shows that the values
            // do not depend on their number.
            EXPECT_EQ(after->cubes[0].values, before->cubes[0].values) << row.error << " " << workers;
        }
}

// A worker whose thread cannot be started leaves its blocks to those that started, to the same bits; none
// started is a refusal naming why, and the next run is unchanged.
TEST(XvaWorkerFailures, AThreadThatCannotStartIsARunOnFewerWorkersOrARefusalNeverTheEndOfTheProcess) {
    namespace crew = marivel::utils::threadcrew::testing;
    const FakeSetup clean;
    const auto before = run(clean, 4);
    ASSERT_TRUE(before.ok()) << before.error().to_string();
    // The limit is the number of threads that may still start; 1 and 3 both fall short of the four
    // workers.
    for (const long allowed : {1L, 3L}) {
        crew::refuse_threads_after(allowed);
        const auto fewer = run(clean, 4);
        // -1 lifts the limit. This comes before the assertion, which leaves the test when it fails
        // and would carry the limit into later tests.
        crew::refuse_threads_after(-1);
        ASSERT_TRUE(fewer.ok()) << fewer.error().to_string();
        EXPECT_EQ(fewer->cubes[0].values, before->cubes[0].values) << allowed;
    }
    // With no thread allowed the run is refused: the calling thread does not value the blocks in
    // their place.
    crew::refuse_threads_after(0);
    const auto none = run(clean, 4);
    crew::refuse_threads_after(-1);
    ASSERT_FALSE(none.ok());
    // The three dates come from run() and the one netting set from one_set(). The end of the text
    // is the system's wording for EAGAIN.
    EXPECT_EQ(none.error().to_string(),
              "Invalid value error: n_paths 600 over 3 exposure dates for 1 netting set: no worker could be started (a "
              "thread could not be started: Resource temporarily unavailable)");
    const auto after = run(clean, 4);
    ASSERT_TRUE(after.ok()) << after.error().to_string();
    EXPECT_EQ(after->cubes[0].values, before->cubes[0].values);
}

}  // namespace workerfailures_test
