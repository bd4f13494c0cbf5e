/*
 * Runs short scripts through the sharp and the smoothed evaluator and compares values, error texts
 * and derivatives with fixed expectations. The table tests go through value_of or number_of, which
 * prepare one event, let run_script fetch the answers of one FakeModel path and read one variable
 * back. The derivative tests leave the model out: they record on the tape, put Dual spots straight
 * into SimulationData and sweep back from a result. The engine takes the smoothed evaluator once a
 * script has an if, so tests of other combinations build an evaluator by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "script_fixture.hpp"
#include "scripting/visitors/fuzzyevaluator.hpp"

namespace evaluator_test {

using namespace marivel::testing;
namespace nd = marivel::scripting::nodes::node;
using marivel::scripting::data::simulationdata::SimulationData;
using marivel::scripting::visitors::evaluator::SingleScenarioEvaluator;
using marivel::scripting::visitors::evaluator::Value;
using marivel::scripting::visitors::fuzzyevaluator::FuzzyEvaluator;

namespace {

struct Case {
    const char* code;
    const char* variable;
    const char* expected;
};

// Folds every outcome into one text, so a table row can expect a failure in the same way as a
// value. "prepare: " marks a script that was refused before evaluation, "error: " one that failed
// while running.
std::string value_of(const std::string& code, const std::string& variable, FakeModel& model, std::size_t path = 0) {
    auto engine = prepare_one(code);
    if (!engine) return "prepare: " + engine.error().to_string();
    auto values = run_script(*engine, model, path);
    if (!values) return "error: " + values.error().to_string();
    auto it = values->find(variable);
    // "absent" means the script has no such variable; one that exists but was not assigned is
    // described as "unset".
    return it == values->end() ? "absent" : describe(it->second);
}

// For scripts that must succeed with a number. The checks are EXPECT because gtest's ASSERT needs
// a function returning void.
double number_of(const std::string& code, const std::string& variable, FakeModel& model, std::size_t path = 0) {
    auto engine = prepare_one(code).value();
    auto values = run_script(engine, model, path);
    EXPECT_TRUE(values) << values.error().to_string();
    const auto* d = values->at(variable).as_number();
    EXPECT_TRUE(d) << code;
    // NaN equals nothing, so the caller's comparison fails too.
    return d ? d->value() : std::nan("");
}

}  // namespace

TEST(SharpEvaluator, ScriptsAndResults) {
    // fif(x, a, b, e) moves linearly from b to a while x crosses a band of full width e around 0.
    // For fif(0.125, 1, 3, 0.5) the share of a is (0.125 + 0.25) / 0.5 = 0.75, and 0.75 * 1 + 0.25
    // * 3 = 1.5. With e = 0 it is a step that gives a at x = 0. The year fractions cover 182 days,
    // divided by 360 or 365.
    const Case rows[] = {
        // Arrays, rounded and clamped indexes.
        {"a = [1, 2, 3, 4]; x = a[2.5];", "x", "4"},
        {"a = [1, 2, 3]; x = a[-0.4];", "x", "1"},
        {"a = [1, 2, 3]; x = a[-3];", "x", "1"},
        {"a = [1, \"t\", [true]]; x = a[2];", "x", "[true]"},
        {"a.append(1); a.append(\"t\");", "a", "[1, \"t\"]"},
        // Ranges and loops.
        {"x = range(1.5, 3.4);", "x", "[2, 3]"},
        {"x = range(3, 1);", "x", "[]"},
        {"s = 0; for i in range(3, 1) { s = s + 1; }", "s", "0"},
        {"s = 0; for i in range(3, 1) { s = s + 1; }", "i", "unset"},
        {"s = 0; for i in [1, 2, 3] { s = s + i; }", "s", "6"},
        {"for i in [1, 2, 3] { } x = i;", "x", "3"},
        // min and max fold over every argument.
        {"x = min(3, 1, 2);", "x", "1"},
        {"x = max(3, 1, 2);", "x", "3"},
        // fif: midpoint, far side and the zero-width step.
        {"x = fif(0, 1, 3, 0.5);", "x", "2"},
        {"x = fif(10, 1, 3, 0.5);", "x", "1"},
        {"x = fif(-10, 1, 3, 0.5);", "x", "3"},
        {"x = fif(0.125, 1, 3, 0.5);", "x", "1.5"},
        {"x = fif(0, 1, 3, 0);", "x", "1"},
        {"x = fif(-0.001, 1, 3, 0);", "x", "3"},
        // Year fractions, statistics, powers.
        {"x = cvg(\"2024-01-01\", \"2024-07-01\", \"Actual360\");", "x", "0.5055555555555555"},
        {"a = cvg(\"2024-01-01\", \"2024-07-01\", \"Actual360\"); x = cvg(\"2024-01-01\", \"2024-07-01\", \"Actual365\");",
         "x", "0.4986301369863014"},
        {"x = [1, true, \"t\", 3].mean();", "x", "2"},
        {"x = [1, 3].std();", "x", "1"},
        {"x = [2, 4, 4, 4, 5, 5, 7, 9].std();", "x", "2"},
        {"x = -2 ** 2;", "x", "4"},
        {"x = 2 ** 10;", "x", "1024"},
        {"x = exp(0) + ln(1);", "x", "1"},
        {"x = 7 / 2 - 1 * 3;", "x", "0.5"},
        // Equality within 2^-52; NaN compares false.
        {"x = 0.1 == 0.1 + 0.0000000000000001;", "x", "true"},
        {"x = 0.1 == 0.1 + 0.000000000000001;", "x", "false"},
        {"n = ln(-1); x = n == n;", "x", "false"},
        {"n = ln(-1); x = n != n;", "x", "false"},
        {"x = 1 <= 1 and 2 != 1;", "x", "true"},
        // Statements leave nothing behind for later ones.
        {"a = 1; a > 0; x = 2;", "x", "2"},
        {"\"t\"; x = 3;", "x", "3"},
        {"pays 5; x = 2;", "x", "2"},
        {"x = 1; x = \"t\";", "x", "\"t\""},
        {"x = \"t\"; x = [1]; x = 2; x = x + 1;", "x", "3"},
        // Market data by request position; payments deflated by the numeraire.
        {"x = Spot(\"ACME\") + Df(\"2024-06-01\") + RateIndex(\"SOFR\", \"2024-01-02\", \"2024-04-02\");", "x", "100.97"},
        {"x = Spot(\"EUR\", \"GBP\");", "x", "1.25"},
        {"x = pays 100;", "x", "47.5"},
        {"x = pays 100 in \"EUR\";", "x", "59.375"},
        {"x = 0; for i in [1, 2] { x = x + pays 10; }", "x", "9.5"},
        {"x pays 10; x pays 10;", "x", "error: evaluating script event 0 dated 2024-01-02: Value not set error: Variable x not initialized"},
    };
    FakeModel model;
    // A payment is worth amount * fx * discount / numeraire: pays 100 gives 100 * 0.95 / 2 = 47.5,
    // and in euros 100 * 1.25 * 0.95 / 2 = 59.375. A payment inside a loop counts once per pass,
    // so two of 10 give 4.75 + 4.75 = 9.5.
    model.numeraire = 2.0;
    // The model can be shared between rows because run_script replaces its dates and requests on
    // each run.
    for (const auto& r : rows) EXPECT_EQ(value_of(r.code, r.variable, model), r.expected) << r.code;
}

TEST(SharpEvaluator, VariablesLiveAcrossEventsAndEveryVariableIsReported) {
    auto engine = prepare({{"x = 1; for i in range(2, 1) { }", kScriptRef}, {"y = x + 1;", D("2024-02-01")}}).value();
    FakeModel model;
    auto values = run_script(engine, model).value();
    // x, i and y: the loop over range(2, 1) has no pass, yet its variable still gets an entry,
    // which stays unset.
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(describe(values.at("y")), "2");
    EXPECT_TRUE(values.at("i").is_unset());
}

// Evaluation errors carry the event's position and date in front. The size limit itself is
// allowed: range(1, 1048576) fills x with exactly 1048576 elements, and it is the append after the
// loop that fails.
TEST(SharpEvaluator, Failures) {
    // The variable column stays empty here, as the run fails before a variable is looked up.
    const Case rows[] = {
        {"x = y;", "", "Value not set error: Variable y not initialized"},
        {"a = [1, 2, 3]; x = a[3];", "", "Evaluation error: Array index 3 is out of bounds for 3 elements"},
        {"a = [1, 2, 3]; x = a[10 ** 300];", "", "Evaluation error: Array index 10000000000000"},
        {"x = [true, \"t\"].mean();", "", "Evaluation error: mean of empty array"},
        {"x = [].std();", "", "Evaluation error: std of empty array"},
        {"x = 1; x.append(2);", "", "Evaluation error: Append on non-array"},
        {"pays \"a\";", "", "Evaluation error: payment expression produced no numeric value"},
        // Missing operands name the node and the type it expected.
        {"x = 1 + \"a\";", "", "Evaluation error: Add expected a numeric operand"},
        {"x = [1] * 2;", "", "Evaluation error: Multiply expected a numeric operand"},
        {"x = \"a\" - 1;", "", "Evaluation error: Subtract expected a numeric operand"},
        {"x = 1 < \"a\";", "", "Evaluation error: Inferior expected a numeric operand"},
        {"x = [2] >= 1;", "", "Evaluation error: SuperiorOrEqual expected a numeric operand"},
        {"x = -\"a\";", "", "Evaluation error: UnaryMinus expected a numeric operand"},
        {"x = 1 and true;", "", "Evaluation error: And expected a boolean operand"},
        {"a = [1]; x = a[\"b\"];", "", "Evaluation error: Index expected a numeric operand"},
        {"a = [1]; x = a.append(2);", "", "Evaluation error: Assign expected a value operand"},
        {"x = [1].append(2);", "", "Evaluation error: Invalid append target"},
        {"x = max(1, \"b\");", "", "Evaluation error: Max expected a numeric operand"},
        {"x = range(0, 1000000000);", "", "Evaluation error: Range from 0 to 1000000000 has more than 1048576 elements"},
        {"for i in range(1, 1048576) { x.append(i); } x.append(0);", "",
         "Evaluation error: Array x would grow beyond 1048576 elements"},
    };
    FakeModel model;
    for (const auto& r : rows) {
        const std::string got = value_of(r.code, "x", model);
        const std::string want = std::string("error: evaluating script event 0 dated 2024-01-02: ") + r.expected;
        // Compares just the beginning, so that a row may stop short of the full message, as the
        // one with index 10 ** 300 does after its first digits.
        EXPECT_EQ(got.substr(0, want.size()), want) << r.code;
    }
    // The event context names the failing event's position and date.
    auto engine = prepare({{"x = 1;", kScriptRef}, {"y = z;", D("2024-03-01")}}).value();
    // x = 1 in the first event succeeds, so position 1 and the March date must come from the
    // second event.
    EXPECT_EQ(run_script(engine, model).error().to_string(),
              "evaluating script event 1 dated 2024-03-01: Value not set error: Variable z not initialized");
}

// Uses the evaluators and SimulationData without the engine, to reach states that preparation
// rules out. Errors from const_visit come without the event prefix, which visit_events adds.
TEST(SharpEvaluator, UnpreparedTreesAndMissingMarketData) {
    struct Row {
        const char* code;
        const char* error;
    };
    const Row rows[] = {
        {"x = 1;", "Value not set error: Variable x not indexed"},
        {"x = Spot(\"ACME\");", "Value not set error: Spot not indexed"},
        {"for i in [1] { }", "Value not set error: Loop variable not indexed"},
    };
    for (const auto& r : rows) {
        // Parsed but not indexed: variables have no slot and Spot has no request position, and
        // each must be reported rather than read.
        auto tree = nd::Node::try_from(r.code).value();
        SingleScenarioEvaluator evaluator(4);
        auto s = evaluator.const_visit(tree);
        ASSERT_FALSE(s) << r.code;
        EXPECT_EQ(s.error().to_string(), r.error);
    }
    // Year fractions read their texts at evaluation; the parser checks literals, hand-made trees are not.
    auto cvg = [](const char* start, const char* end, const char* counter) {
        nd::NodeList args;
        args.push_back(nd::String{start});
        args.push_back(nd::String{end});
        args.push_back(nd::String{counter});
        SingleScenarioEvaluator evaluator;
        auto s = evaluator.const_visit(nd::make<nd::NodeKind::Cvg>(std::move(args)));
        return s ? std::string("ok") : s.error().to_string();
    };
    EXPECT_EQ(cvg("2024-01-01", "2024-07-01", "Actual999"), "Invalid value error: Invalid day counter: Actual999");
    // rfind from position 0 is a starts-with test; the rest of the date parser's message is left
    // open.
    EXPECT_EQ(cvg("2024-01-01", "2024-13-01", "Actual360").rfind("Date parsing error: ", 0), 0u);
    // Day counter names are matched without regard to case.
    EXPECT_EQ(cvg("2024-01-01", "2024-07-01", "actual360"), "ok");
    {
        // One evaluator for many year fractions: each reads its own day counter, a bad one after a good one too.
        SingleScenarioEvaluator evaluator;
        auto year_fraction = [&](const char* counter, std::size_t n_args = 3) {
            nd::NodeList args;
            const char* texts[] = {"2024-01-01", "2024-07-01", counter};
            // Texts are dropped from the front: with n_args = 2 the loop starts at 1 and leaves
            // the end date and the day counter.
            for (std::size_t i = 3 - n_args; i < 3; ++i) args.push_back(nd::String{texts[i]});
            auto s = evaluator.const_visit(nd::make<nd::NodeKind::Cvg>(std::move(args)));
            return s ? std::string("ok") : s.error().to_string();
        };
        EXPECT_EQ(year_fraction("Actual360"), "ok");
        EXPECT_EQ(year_fraction("Actual999"), "Invalid value error: Invalid day counter: Actual999");
        EXPECT_EQ(year_fraction("ACTUAL360"), "ok");
        // Run after the other calls on the same evaluator, so a string left behind by one of them
        // would fill the gap and hide the missing operand.
        EXPECT_EQ(year_fraction("Actual360", 2), "Evaluation error: Cvg expected a string operand");
    }
    // A sharp if needs a truth value.
    auto branch = nd::Node::try_from("x = 1; if x { }").value();
    // The stream is put together by hand because an engine would give a script with an if to the
    // smoothed evaluator, and this test wants the sharp one.
    auto stream = EventStream{{{std::move(branch), kScriptRef}}};
    marivel::scripting::visitors::varindexer::VarIndexer indexer;
    // Has to run before the evaluation: it assigns the slots in the tree and collects the
    // variables that visit_events is given.
    ASSERT_TRUE(indexer.visit_events(stream));
    SingleScenarioEvaluator sharp(1);
    EXPECT_EQ(sharp.visit_events(stream, indexer.variables).error().to_string(),
              "evaluating script event 0 dated 2024-01-02: Evaluation error: If expected a boolean operand");

    SingleScenarioEvaluator evaluator;
    // No scenario at all and a scenario without data for the current event are told apart by their
    // error kinds.
    EXPECT_EQ(evaluator.current_market_data().error().to_string(), "Value not set error: No scenario set");
    std::vector<SimulationData> empty;
    evaluator.set_scenario(&empty);
    EXPECT_EQ(evaluator.current_market_data().error().to_string(),
              "Not found error: market data for script event 0; scenario contains 0 events");
    // Holds no observations, so index 0 is already past the end of each list; the messages name
    // the list and its size.
    const SimulationData data;
    EXPECT_EQ(data.get_df(0).error().to_string(),
              "Not found error: discount factor at index 0; scenario contains 0 discount factor observations");
    EXPECT_EQ(data.get_fwd(0).error().to_string(),
              "Not found error: forward rate at index 0; scenario contains 0 forward rate observations");
    EXPECT_EQ(data.get_fx(0).error().to_string(), "Not found error: FX rate at index 0; scenario contains 0 FX rate observations");
    EXPECT_EQ(data.get_spot(0).error().to_string(), "Not found error: spot at index 0; scenario contains 0 spot observations");
}

TEST(SharpEvaluator, MinOnATieGivesNoPartial) {
    // Recording starts before s is made, so that s is an input on the tape and has an adjoint to
    // read.
    marivel::ad::tape::start_recording_fwd();
    auto engine = prepare_one("x = min(Spot(\"ACME\"), Spot(\"ACME\") * 1); y = max(Spot(\"ACME\"), 2 * Spot(\"ACME\"));").value();
    SimulationData data;
    const Dual s = Dual::make(100.0);
    // Every position holds the same input, so whichever one a Spot reads, its partial lands on s.
    data.spots = {s, s, s, s};
    auto values = engine.evaluate_scenario({data}).value();
    const Dual x = *values.at("x").as_number();
    ASSERT_TRUE(x.backward_to_mark());
    // Both operands are 100. Passing a partial to either side would give 1 here, and to both sides
    // 2.
    EXPECT_EQ(s.adjoint().value().value.value, 0.0);
    const Dual y = *values.at("y").as_number();
    ASSERT_TRUE(y.backward_to_mark());
    // 2 * 100 beats 100, so the slope is 2. Sweeps add to existing adjoints; this reads 2 because
    // the first one left 0.
    EXPECT_EQ(s.adjoint().value().value.value, 2.0);
    // Leaves the thread's tape switched off for the tests that follow.
    marivel::ad::tape::stop_recording_fwd();
}

// A power is the math library's pow on both evaluators, plain and recorded (2 ** 3 is 8, not exp(3 ln 2)),
// and its partials are the slopes of that pow.
TEST(Evaluators, PowersAreTheLibraryPowerWithItsSlopes) {
    struct Row { double base, exponent; };
    // The bases are all positive, since the slope in the exponent contains the logarithm of the
    // base.
    const Row rows[] = {{2, 3}, {8, 2}, {10, -2}, {1.7, 0.6}, {0.5, 10}, {2, 0.5}, {3, 1.0 / 3.0}};
    const std::string code = "x = Spot(\"A\") ** Spot(\"B\"); y = pow(Spot(\"A\"), Spot(\"B\")); "
                             "c = 2 ** 3; d = pow(2, 3); e = 8 ** 2; f = 2 ** 3 ** 2;";
    // Without an if the sharp evaluator runs it, with one the smoothed evaluator.
    for (const std::string prefix : {"", "if true { } "}) {
        for (const bool recording : {false, true}) {
            for (const auto& r : rows) {
                SCOPED_TRACE(prefix + (recording ? "recorded " : "plain ") + std::to_string(r.base) + " ** " +
                             std::to_string(r.exponent));
                if (recording) marivel::ad::tape::start_recording_fwd();
                auto engine = prepare_one(prefix + code).value();
                SimulationData data;
                const Dual a = Dual::make(r.base), b = Dual::make(r.exponent);
                // Follows the order in which the script names its spots: A and B for the ** and
                // again A and B for pow.
                data.spots = {a, b, a, b};
                auto values = engine.evaluate_scenario({data}).value();
                auto number = [&](const char* name) { return *values.at(name).as_number(); };
                EXPECT_EQ(number("c").value(), 8.0);
                EXPECT_EQ(number("d").value(), 8.0);
                EXPECT_EQ(number("e").value(), 64.0);
                // Powers group from the left: (2 ** 3) ** 2 is 64, while grouping from the right
                // would give 512.
                EXPECT_EQ(number("f").value(), 64.0);
                // Exact equality on purpose: a power computed through exp and ln may differ in the
                // last digits.
                EXPECT_EQ(number("x").value(), std::pow(r.base, r.exponent));
                EXPECT_EQ(number("y").value(), std::pow(r.base, r.exponent));
                if (recording) {
                    // One sweep: a second one would add to the adjoints the first left.
                    ASSERT_TRUE(number("x").backward_to_mark());
                    const double h = 1e-6;
                    // Central differences serve as the reference slopes. For 2 ** 3 they are close
                    // to 12 in the base and 8 ln 2, about 5.545, in the exponent. The tolerance
                    // grows with the slope: 1e-7 * (1 + 12) = 1.3e-6 for the first.
                    const double d_base = (std::pow(r.base + h, r.exponent) - std::pow(r.base - h, r.exponent)) / (2 * h);
                    const double d_exponent =
                        (std::pow(r.base, r.exponent + h) - std::pow(r.base, r.exponent - h)) / (2 * h);
                    EXPECT_NEAR(a.adjoint().value().value.value, d_base, 1e-7 * (1 + std::fabs(d_base)));
                    EXPECT_NEAR(b.adjoint().value().value.value, d_exponent, 1e-7 * (1 + std::fabs(d_exponent)));
                    marivel::ad::tape::stop_recording_fwd();
                }
            }
        }
    }
}

// ---- fuzzy evaluation ----

TEST(FuzzyEvaluator, DegreesOfASpotAgainst100) {
    FakeModel model;  // spot 100 + path
    const std::string with_else = "x = 5; if Spot(\"ACME\") > 100 { x = 1; } else { x = 0; }";
    // The condition holds to a degree that rises linearly over a width of 2% of the larger side.
    // At S = 100 the width is 2 and the degree (0 + 1) / 2 = 0.5, so x blends to 0.5 * 1 + 0.5 *
    // 0.
    EXPECT_EQ(number_of(with_else, "x", model, 0), 0.5);
    // At S = 101 the width is 2.02 and half of it 1.01, so a lead of 1 is still just inside the
    // band.
    EXPECT_DOUBLE_EQ(number_of(with_else, "x", model, 1), (1.0 + 1.01) / 2.02);
    EXPECT_NEAR(number_of(with_else, "x", model, 1), 0.9950495049504950, 1e-15);
    // Half the width is 1.02 here and the lead is 2, so the condition is fully true and the result
    // exact.
    EXPECT_EQ(number_of(with_else, "x", model, 2), 1.0);
    // Without else the value before the if takes the rest.
    EXPECT_EQ(number_of("x = 5; if Spot(\"ACME\") > 100 { x = 1; }", "x", model, 0), 3.0);
    // Nested conditions of degree one half.
    EXPECT_EQ(number_of("x = 0; if Spot(\"ACME\") > 100 { if Spot(\"ACME\") >= 100 { x = 1; } }", "x", model, 0), 0.25);
    // Inferior is rewritten into Superior with the operands swapped.
    EXPECT_EQ(number_of("x = 5; if 100 < Spot(\"ACME\") { x = 1; } else { x = 0; }", "x", model, 0), 0.5);
    // Not over a butterfly: 0 at S = 100 (the else branch alone), 1 - 0.01/1.01 at S = 101.
    const std::string differs = "x = 5; if Spot(\"ACME\") != 100 { x = 1; } else { x = 0; }";
    EXPECT_EQ(number_of(differs, "x", model, 0), 0.0);
    EXPECT_NEAR(number_of(differs, "x", model, 1), 1.0 - 0.01 / 1.01, 1e-14);
    // and multiplies the degrees, 0.5 * 0.5; or gives 0.5 + 0.5 - 0.25. Repeating the same
    // condition therefore does not return its own degree of 0.5.
    EXPECT_EQ(number_of("x = 0; if Spot(\"ACME\") > 100 and Spot(\"ACME\") > 100 { x = 1; }", "x", model, 0), 0.25);
    EXPECT_EQ(number_of("x = 0; if Spot(\"ACME\") > 100 or Spot(\"ACME\") > 100 { x = 1; }", "x", model, 0), 0.75);
}

TEST(FuzzyEvaluator, EqualityIsAButterfly) {
    FakeModel model;
    // Half the width, again 2% of the larger side: 0.1005. The degree falls linearly from 1 at
    // equality to 0 at this distance, so a gap of 0.05 leaves 0.0505 / 0.1005, about 0.502.
    const double h = 0.02 * 10.05 / 2.0;
    EXPECT_NEAR(number_of("x = 0; if 10 == 10.05 { x = 1; }", "x", model), (h - 0.05) / h, 1e-13);
    // The gap of 0.2 is beyond the half width of 0.102, so the degree is exactly 0.
    EXPECT_EQ(number_of("x = 0; if 10 == 10.2 { x = 1; }", "x", model), 0.0);
    EXPECT_EQ(number_of("x = 0; if 0 == 0 { x = 1; }", "x", model), 1.0);
    // Two zeros compare over a width of 1e-8.
    EXPECT_EQ(number_of("x = 0; if 0 > 0 { x = 1; }", "x", model), 0.5);
    // Both functions take the full width. The call spread gives (0.25e-8 + 0.5e-8) / 1e-8 = 0.75.
    EXPECT_DOUBLE_EQ(FuzzyEvaluator::c_spr(Dual::constant(0.25e-8), 1e-8).value(), 0.75);
    // The butterfly ignores the sign of the gap: (0.5 - 0.25) / 0.5 = 0.5. Just past the half
    // width of 0.5 it is 0.
    EXPECT_EQ(FuzzyEvaluator::bfly(Dual::constant(-0.25), 1.0).value(), 0.5);
    EXPECT_EQ(FuzzyEvaluator::bfly(Dual::constant(0.5000001), 1.0).value(), 0.0);
}

TEST(FuzzyEvaluator, SharpOutsideConditionsAndFailures) {
    FakeModel model;
    // The leading if true { } has no effect of its own; it makes the engine choose the smoothed
    // evaluator, so the statement after it is tested outside a condition. The spot rows run on
    // path 0, where S = 100 gives degree 0.5 and both the value before the if and the one assigned
    // in it must be numbers to be blended.
    const Case rows[] = {
        // "<" and "<=" reach this evaluator turned round inside conditions only: outside one they are refused.
        {"if true { } x = 1 < 2;", "x",
         "error: evaluating script event 0 dated 2024-01-02: Evaluation error: Node not implemented"},
        {"if true { } x = 2 <= 1;", "x",
         "error: evaluating script event 0 dated 2024-01-02: Evaluation error: Node not implemented"},
        {"if true { } x = 2 > 1;", "x", "true"},
        {"if true { } x = 2 == 2 and 1 > 2;", "x", "false"},
        {"b = 2 > 1; if b { x = 1; } else { x = 2; }", "x", "1"},
        {"x = 5; if true { x = 1; }", "x", "1"},
        {"x = 5; if false { x = 1; }", "x", "5"},
        // A variable first assigned in a blended if cannot be blended.
        {"if Spot(\"ACME\") > 100 { y = 1; }", "y",
         "error: evaluating script event 0 dated 2024-01-02: Evaluation error: expected numeric var"},
        {"y = \"t\"; if Spot(\"ACME\") > 100 { y = 1; }", "y",
         "error: evaluating script event 0 dated 2024-01-02: Evaluation error: expected numeric var"},
        {"y = 0; if Spot(\"ACME\") > 100 { y = \"t\"; }", "y",
         "error: evaluating script event 0 dated 2024-01-02: Evaluation error: expected numeric var"},
        {"if true { } x = [true].mean();", "x",
         "error: evaluating script event 0 dated 2024-01-02: Evaluation error: statistic of empty array"},
        {"if true { } x = [].std();", "x",
         "error: evaluating script event 0 dated 2024-01-02: Evaluation error: statistic of empty array"},
        {"if 1 { }", "x", "error: evaluating script event 0 dated 2024-01-02: Evaluation error: If expected a truth value operand"},
        {"if \"t\" > 1 { }", "x",
         "error: evaluating script event 0 dated 2024-01-02: Evaluation error: comparison left side produced no numeric value"},
        {"if 1 > \"t\" { }", "x",
         "error: evaluating script event 0 dated 2024-01-02: Evaluation error: comparison right side produced no numeric value"},
    };
    for (const auto& r : rows) EXPECT_EQ(value_of(r.code, r.variable, model), r.expected) << r.code;
    // With S = 102 the same if is sharp: no blending, no failure.
    EXPECT_EQ(value_of("if Spot(\"ACME\") > 100 { y = 1; }", "y", model, 2), "1");
    // An untransformed Inferior inside a condition is refused.
    auto tree = nd::Node::try_from("if 1 < 2 { }").value();
    // Called on the parsed tree itself, as preparation would turn the comparison into a Superior.
    FuzzyEvaluator evaluator(0, 1);
    EXPECT_EQ(evaluator.const_visit(tree).error().to_string(), "Evaluation error: Node not implemented");
}

TEST(FuzzyEvaluator, BlendedValueIsDifferentiableInTheSpot) {
    marivel::ad::tape::start_recording_fwd();
    auto engine = prepare_one("x = 0; if Spot(\"ACME\") > 100 { x = 1; }").value();
    SimulationData data;
    // Within the band of width 2.02 around 100, so x has a slope. It is 1 / 2.02, about 0.4950; if
    // the width were differentiated as well, it would be 5000 / 101^2, about 0.4901.
    const Dual s = Dual::make(101.0);
    data.spots = {s};
    auto values = engine.evaluate_scenario({data}).value();
    const Dual x = *values.at("x").as_number();
    ASSERT_TRUE(x.backward_to_mark());
    // The call spread's slope: one over the width, which is read on plain values.
    EXPECT_DOUBLE_EQ(s.adjoint().value().value.value, 1.0 / 2.02);
    marivel::ad::tape::stop_recording_fwd();
}

TEST(SharpEvaluator, ArraysAreSharedOnReadAndBoundedInDepth) {
    FakeModel model;
    // Writing to a copy leaves the original alone.
    EXPECT_EQ(value_of("a = [1]; b = a; b.append(2);", "a", model), "[1]");
    EXPECT_EQ(value_of("a = [1]; b = a; b.append(2);", "b", model), "[1, 2]");
    // The append takes a as it was before the call, so the array holds its old self and no cycle
    // arises.
    EXPECT_EQ(value_of("a = [1]; a.append(a);", "a", model), "[1, [1]]");
    // Self-appends double the contents without copying them: many are cheap, and the nesting is bounded.
    std::string doubling = "a = [1]; for i in range(1, 900) { a.append(a); } n = 1;";
    // [1] is one level deep and each self-append adds a level, so 900 of them reach 901, within
    // the limit. The script sets n to have something small to read: describing a would write out
    // 2^900 numbers.
    EXPECT_EQ(value_of(doubling, "n", model), "1");
    std::string too_deep = "a = [1]; for i in range(1, 1000) { a.append(a); }";
    // The loop makes 1000 self-appends, and the last would take the nesting to 1001 levels.
    EXPECT_EQ(value_of(too_deep, "a", model),
              "error: evaluating script event 0 dated 2024-01-02: Evaluation error: Array nesting deeper than 1000 levels");
    // The same limit holds for array literals: 1001 wraps of a number make 1001 levels. The
    // comparison stops at 80 characters, which is the length of the expected text.
    EXPECT_EQ(value_of("a = 1; for i in range(1, 1001) { a = [a]; }", "a", model).substr(0, 80),
              "error: evaluating script event 0 dated 2024-01-02: Evaluation error: Array nesti");
}

}  // namespace evaluator_test
