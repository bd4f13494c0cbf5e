/*
 * Checks how the script engine turns a model's simulated paths into means, including the control
 * correction, the error texts and the derivatives on the thread's tape. A test prepares an engine
 * from script code, sets up a model and calls evaluate, which hands the model dates and requests,
 * may run pilot paths to estimate betas, then runs the main paths. The first tests use FakeModel,
 * whose answers are simple functions of the path index or date, so expected means can be worked
 * out by hand. Later ones repeat the essentials on the LGM model. Tests that call generate_path or
 * the scenario functions directly must first give the model its dates and requests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "lgm/fixtures.hpp"
#include "models/lgm/lgmmarketmodel.hpp"
#include "script_fixture.hpp"

namespace montecarlo_test {

using namespace marivel::testing;
using marivel::models::lgm::lgmcomponents::LgmRateModel;
using marivel::models::lgm::lgmmarketmodel::LgmMarketModel;
using marivel::scripting::runtime::estimate_control_betas;
using marivel::scripting::runtime::PilotSample;
using marivel::time::daycounter::DayCounter;

namespace {

// Lists count consecutive indexes beginning at from: iota(16, 16) is 16 to 31.
std::vector<std::size_t> iota(std::size_t from, std::size_t count) {
    std::vector<std::size_t> v(count);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// The first list is taken by value and extended, so the caller's list is left as it was.
std::vector<std::size_t> concat(std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Reads a single discount, which is enough to give a run a control and so to bring in pilot paths.
const char* kBond = "x = 100 * Df(\"2024-06-01\");";

}  // namespace

// Pilot paths run before the main ones but take indexes from the path count upward, so they never
// share a path with the mean they correct.
TEST(MonteCarlo, PilotPathsFollowTheMainIndexes) {
    struct Row {
        std::size_t paths;
        const char* code;
        std::optional<std::string> result;
        std::vector<std::size_t> generated;
    };
    // At 15 paths there is no pilot run, at 16 there are 16 pilots (16 to 31), and at 1000 there
    // are 64 (1000 to 1063). Pilots also need a named result and a discount or forward read to
    // serve as control; without either, the main paths run alone.
    const Row rows[] = {
        {15, kBond, "x", iota(0, 15)},
        {16, kBond, "x", concat(iota(16, 16), iota(0, 16))},
        {1000, kBond, "x", concat(iota(1000, 64), iota(0, 1000))},
        {16, kBond, std::nullopt, iota(0, 16)},                   // no result variable
        {16, "x = Spot(\"ACME\");", "x", iota(0, 16)},            // spots and FX alone: no controls
        {16, "x = Spot(\"EUR\", \"GBP\");", "x", iota(0, 16)},
        {16, "x = RateIndex(\"SOFR\", \"2024-03-01\", \"2024-06-01\");", "x", concat(iota(16, 16), iota(0, 16))},
    };
    for (const auto& row : rows) {
        auto engine = prepare_one(row.code).value();
        FakeModel model;
        model.paths = row.paths;
        auto means = engine.evaluate(model, row.result);
        ASSERT_TRUE(means) << means.error().to_string();
        // Compares the order of the generated indexes as well as the set, so main paths run before
        // pilots would fail.
        EXPECT_EQ(model.generated, row.generated) << row.code << " " << row.paths;
        // A variable's mean is returned even when no result variable was named.
        EXPECT_EQ(means->count("x"), 1u);
    }
}

// With no result named, a variable that is a number on just some paths still gets a mean.
TEST(MonteCarlo, MeansOfNumericVariables) {
    auto engine = prepare({{"a = [1, \"t\"]; y = a[Spot(\"ACME\") - 100]; s = \"text\"; z = Spot(\"ACME\");", kScriptRef}})
                      .value();
    FakeModel model;
    model.paths = 2;  // spot 100 then 101: y is a number on the first path only
    auto means = engine.evaluate(model, std::nullopt).value();
    // The text s and the array a have no entry, which leaves y and z.
    EXPECT_EQ(means.size(), 2u);
    // Path 0 reads a[0] = 1 and path 1 reads the text "t". The text path adds nothing but still
    // counts in the divisor: 1 / 2 = 0.5.
    EXPECT_EQ(means.at("y"), 0.5);
    EXPECT_EQ(means.at("z"), 100.0 / 2 + 101.0 / 2);
    EXPECT_EQ(means.count("s"), 0u);
    EXPECT_EQ(means.count("a"), 0u);
}

// A named result is held to a stricter rule than other variables: one path without a number fails
// the run. The otherwise unused d reads a discount so that the run has a control and therefore
// pilot paths.
TEST(MonteCarlo, ResultNotNumericOnSomeMainPaths) {
    auto engine = prepare_one("a = [1, \"t\"]; y = a[Spot(\"ACME\") - 100] ; d = Df(\"2024-06-01\");").value();
    FakeModel model;
    model.paths = 16;
    // The pilots, 16 and up, see spot 100 and read the number a[0]. Odd main paths see 101 and
    // read the text a[1], so path 1 is the first to fail.
    model.spot = [](std::size_t p) { return p >= 16 ? 100.0 : 100.0 + static_cast<double>(p % 2); };
    // A text where the result should be would leave those paths out of its mean: the run fails instead.
    EXPECT_EQ(engine.evaluate(model, std::string("y")).error().to_string(),
              "Evaluation error: result variable 'y' holds a text, not a number, on script path 1");
    // 16 pilots plus main paths 0 and 1: the run stops at the first failing path.
    EXPECT_EQ(model.generated.size(), 18u);
    // On a pilot path the result must be a number; the refusal names it and what it holds.
    model.spot = [](std::size_t p) { return p == 20 ? 101.0 : 100.0; };
    // Index 20 is past the 16 main paths, so the message says pilot path and gives the global
    // index, not the position among the pilots.
    EXPECT_EQ(engine.evaluate(model, std::string("y")).error().to_string(),
              "Evaluation error: result variable 'y' holds a text, not a number, on script pilot path 20");
    // A loop that does not run on a pilot path leaves the result without any value.
    auto prepared = prepare_one("d = Df(\"2024-06-01\"); for i in range(1, Spot(\"ACME\") - 100) { y = 1; }");
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    auto& unset = *prepared;
    // The end of range is included: spot 101 gives range(1, 1), which runs once and sets y, while
    // spot 100 on path 20 gives range(1, 0), which does not run.
    model.spot = [](std::size_t p) { return p == 20 ? 100.0 : 101.0; };
    EXPECT_EQ(unset.evaluate(model, std::string("y")).error().to_string(),
              "Evaluation error: result variable 'y' holds no value, not a number, on script pilot path 20");
}

// The default discount is 0.95 on every path while its expectation is 0.96, so a nonzero beta
// would pull the mean away from 95. Samples without variance must give a beta of zero.
TEST(MonteCarlo, ConstantPilotSamplesLeaveTheResultUncorrected) {
    auto engine = prepare_one(kBond).value();
    FakeModel model;
    model.paths = 20;
    auto means = engine.evaluate(model, std::string("x")).value();
    // 20 pilots and 20 main paths: the pilots are run even though they turn out to teach nothing.
    EXPECT_EQ(model.generated.size(), 40u);
    EXPECT_DOUBLE_EQ(means.at("x"), 95.0);
}

TEST(MonteCarlo, ControlsCorrectTheResult) {
    // The result is the control plus noise the controls cannot see: the correction removes the control's
    // sampling error, leaving the expectation plus the noise's mean.
    auto engine = prepare_one("x = 100 * Df(\"2024-06-01\") + Spot(\"ACME\");").value();
    FakeModel model;
    model.paths = 16;
    // Discounts cycle through 0.90 to 0.94. Over paths 0 to 15 they average 0.91875, well off the
    // expected 0.93, so the raw mean is near 91.875 and the correction has about 1.125 to make up.
    model.discount = [](std::size_t p) { return 0.9 + 0.01 * static_cast<double>(p % 5); };
    // The spot cycles through -0.001, 0 and 0.001. Spot reads are not controls, so this part stays
    // in the result.
    model.spot = [](std::size_t p) { return 0.001 * static_cast<double>(p % 3) - 0.001; };
    model.expected_discount = 0.93;
    auto means = engine.evaluate(model, std::string("x")).value();
    double raw = 0.0, noise = 0.0;
    for (std::size_t p = 0; p < 16; ++p) {
        // Recomputes the uncorrected mean from the same functions the model uses, over the main
        // paths only; pilots do not enter the mean.
        raw += (100 * model.discount(p) + model.spot(p)) / 16;
        noise += model.spot(p) / 16;
    }
    EXPECT_NE(means.at("x"), raw);
    // The beta is estimated from pilots that also carry the noise, so it comes near 100 without
    // being exactly 100; the tolerance leaves room for that.
    EXPECT_NEAR(means.at("x"), 93.0 + noise, 1e-3);
}

// A sample lists the result first, then the two controls, and the returned pair holds one beta for
// each control in that order.
TEST(MonteCarlo, ControlBetas) {
    using V = std::vector<PilotSample>;
    // No sample, a single one or identical ones show no variation, and the betas are exactly zero
    // instead of a division by zero.
    EXPECT_EQ(estimate_control_betas(V{}), std::make_pair(0.0, 0.0));
    EXPECT_EQ(estimate_control_betas(V{{1, 2, 3}}), std::make_pair(0.0, 0.0));
    EXPECT_EQ(estimate_control_betas(V{{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}), std::make_pair(0.0, 0.0));
    // One control varies: plain regression on it.
    auto only_a = estimate_control_betas(V{{2, 1, 5}, {4, 2, 5}, {8, 4, 5}});
    // The result is twice the first control in each sample, while the second stays at 5 and must
    // get exactly zero.
    EXPECT_DOUBLE_EQ(only_a.first, 2.0);
    EXPECT_EQ(only_a.second, 0.0);
    auto only_b = estimate_control_betas(V{{3, 1, 1}, {6, 1, 2}});
    EXPECT_EQ(only_b.first, 0.0);
    // The mirror case: the first control is constant and the result is three times the second.
    EXPECT_DOUBLE_EQ(only_b.second, 3.0);
    // Identical controls: the correlation is clamped and the ridge keeps the denominator away from zero.
    const V same{{2, 1, 1}, {4, 2, 2}, {6, 3, 3}};
    auto betas = estimate_control_betas(same);
    // Deviations of the controls are -1, 0, 1 and of the result -2, 0, 2, which gives the sums 2
    // and 4.
    const double sa = std::sqrt(2.0), sy = 4.0 / sa;  // Saa = 2, Sya = 4
    // The clamped correlation leaves 1 - rho * rho at about 2e-6, and the ridge raises the
    // denominator to about 3e-6.
    const double rho = 0.999999, t = 1 - rho * rho + 1e-6;
    // Comes to about 2 * 1e-6 / 3e-6 = 0.667 for each control: the slope of 2 is shared equally
    // and shrunk by the ridge.
    EXPECT_DOUBLE_EQ(betas.first, (sy - sy * rho) / t / sa);
    EXPECT_DOUBLE_EQ(betas.second, betas.first);
    EXPECT_TRUE(std::isfinite(betas.first));
}

// Two events share 2024-02-01, so answers must be split between events and not just between dates.
// Each variable reads a discount of its own date, so an answer given to the wrong event changes a
// mean.
TEST(MonteCarlo, CompactAndFullLayoutsAgreeWithSeveralEventsOnOneDate) {
    // Builds a new engine for each layout, so nothing from the first run can help the second.
    auto make = [] {
        return prepare({{"a = Df(\"2024-06-01\") + Spot(\"ACME\");", D("2024-02-01")},
                        {"b = Df(\"2024-09-01\");", D("2024-02-01")},
                        {"c = Df(\"2024-12-01\") + Spot(\"ACME\");", D("2024-03-01")},
                        {"d = RateIndex(\"SOFR\", \"2024-04-01\", \"2024-07-01\") + Df(\"2025-01-01\");",
                         D("2024-04-01")}})
            .value();
    };
    for (bool compact : {true, false}) {
        auto engine = make();
        FakeModel model;
        model.accept_request_dates = compact;
        // Three paths are too few for a pilot run, so the means below are plain averages.
        model.paths = 3;
        // Each day after 2024-01-01 takes 0.0001 off the discount, which lets a mean be traced
        // back to the date it was read for.
        model.discount_by_date = [](Date d) { return 1.0 - static_cast<double>(d - D("2024-01-01")) / 10000.0; };
        auto means = engine.evaluate(model, std::string("d")).value();
        // Asked after evaluate, which is what gives the model its requests and their dates;
        // confirms that the layout meant to be tested was the one used.
        EXPECT_EQ(model.uses_compact_dated_requests(), compact);
        // 2024-06-01 is 152 days after 2024-01-01, and the spot averages (100 + 101 + 102) / 3 =
        // 101 over the three paths.
        EXPECT_DOUBLE_EQ(means.at("a"), 1.0 - 152 / 1e4 + 101.0);
        EXPECT_DOUBLE_EQ(means.at("b"), 1.0 - 244 / 1e4);
        EXPECT_DOUBLE_EQ(means.at("c"), 1.0 - 335 / 1e4 + 101.0);
        // The forward rate is 0.02 on each path, and 2025-01-01 is 366 days on because 2024 is a
        // leap year.
        EXPECT_DOUBLE_EQ(means.at("d"), 0.02 + 1.0 - 366 / 1e4);
    }
}

// Calls the step that turns one path's answers into scenarios, first with complete answers, then
// with altered copies, to see which gap each error names.
TEST(MonteCarlo, ScenarioFromPathNamesMissingAnswers) {
    auto engine =
        prepare({{"a = Spot(\"ACME\");", kScriptRef}, {"b = Df(\"2024-06-01\") + Spot(\"ACME\");", D("2024-03-01")}}).value();
    FakeModel model;
    std::vector<Date> dates{kScriptRef, D("2024-03-01")};
    // The model needs dates, requests and request dates before it can generate a path; here the
    // test supplies them itself because evaluate is not called.
    model.set_evaluation_dates(dates);
    model.set_requests(engine.simulation_requests());
    model.set_request_dates({engine.request_dates().begin(), engine.request_dates().end()});
    ASSERT_TRUE(model.uses_compact_dated_requests());
    auto answers = model.generate_path(0).value();
    // One fallback numeraire for each event, used where the answers carry none.
    const std::vector<Dual> numeraires(2, Dual::constant(1.0));
    auto scenario = engine.scenario_from_path(answers, numeraires, true).value();
    ASSERT_EQ(scenario.size(), 2u);
    // In the compact layout an event's list holds just its own answers: the first event has a spot
    // and no discount.
    EXPECT_TRUE(scenario[0].discount_factors.empty() && scenario[0].spots.size() == 1);
    EXPECT_EQ(scenario[1].discount_factors.size(), 1u);
    EXPECT_EQ(scenario[1].numeraire.value(), 1.0);  // no numeraire part: the fallback
    auto short_list = answers;
    // The second event's list is its discount, then its spot, so dropping the last entry removes
    // the spot at position 1.
    short_list[1].pop_back();
    // A spot the model does not answer is named with its date.
    EXPECT_EQ(engine.scenario_from_path(short_list, numeraires, true).error().to_string(),
              "spot of equity ACME at 2024-03-01: no model simulates it: Not found error: missing spot response 1 "
              "for event 1");
    auto wrong_part = answers;
    // The entry stays in place but holds a forward rate instead of a discount. Presence is judged
    // by the part asked for, not by the length of the list.
    wrong_part[1][0].discount.reset();
    wrong_part[1][0].forward_rate = Dual::constant(0.1);
    EXPECT_EQ(engine.scenario_from_path(wrong_part, numeraires, true).error().to_string(),
              "Not found error: missing discount response 0 for event 1");
    // Full layout: positions are absolute, so these compact lists miss the second event's discount.
    EXPECT_EQ(engine.scenario_from_path(answers, numeraires, false).error().to_string(),
              "Not found error: missing discount response 1 for event 1");
    // The collection by label reads one kind of part.
    using marivel::scripting::runtime::collect_responses;
    // Asks for two discounts from position 0 on; position 1 holds the spot, so the second one is
    // missing.
    EXPECT_EQ(collect_responses(answers[1], 0, 2, 1, "discount").error().to_string(),
              "Not found error: missing discount response 1 for event 1");
    EXPECT_EQ(collect_responses(answers[1], 1, 1, 1, "spot").value().at(0).value(), 100.0);
    // A count of zero succeeds with an empty list even though the start, 5, is past the end of the
    // answers.
    EXPECT_TRUE(collect_responses(answers[1], 5, 0, 1, "FX").value().empty());
    // A numeraire part wins over the fallback.
    answers[1][1].numeraire = Dual::constant(3.0);
    // The numeraire part sits on the spot's answer, the second in the list, and still replaces the
    // fallback of 1.
    EXPECT_EQ(engine.scenario_from_path(answers, numeraires, true).value()[1].numeraire.value(), 3.0);
}

// Each failure must say where it happened and leave the thread's tape at its start.
TEST(MonteCarlo, Failures) {
    struct Row {
        const char* code;
        std::optional<std::string> result;
        std::function<void(FakeModel&)> setup;
        const char* error;
    };
    // With 16 main paths, index 20 falls on a pilot path and index 3 on a main one, and the two
    // get different messages. The numeraire row needs a payment, since an event without one has no
    // numeraire to resolve. The RateIndex row removes a discount while the rate stays: a forward
    // read needs both.
    const Row rows[] = {
        {kBond, "y", {}, "Not found error: result variable 'y' is not defined by the script"},
        {kBond, "x", [](FakeModel& m) { m.paths = 0; }, "Invalid value error: market model exposes no paths"},
        {"pays 1;", std::nullopt, [](FakeModel& m) { m.fail_resolve = true; },
         "resolving numeraire for script event dated 2024-02-01: Not found error: no curve"},
        {kBond, "x", [](FakeModel& m) { m.fail_path = 20; },
         "generating script pilot path 20: Evaluation error: no such path"},
        {kBond, "x", [](FakeModel& m) { m.fail_path = 3; }, "generating script path 3: Evaluation error: no such path"},
        {kBond, "x", [](FakeModel& m) { m.tamper = [](PathResponses<Dual>& a, std::size_t) { a.clear(); }; },
         "Evaluation error: model returned 0 dates for 1 scripted events"},
        {"x = RateIndex(\"SOFR\", \"2024-03-01\", \"2024-06-01\");", "x",
         [](FakeModel& m) { m.tamper = [](PathResponses<Dual>& a, std::size_t) { a[0][1].discount.reset(); }; },
         "Not found error: missing forward discount response 1 for event 0"},
        {"x = y;", std::nullopt, {},
         "evaluating script event 0 dated 2024-02-01: Value not set error: Variable y not initialized"},
    };
    for (const auto& row : rows) {
        // value() is called on the preparation, so each script must prepare without error; the
        // failure under test arises in evaluate.
        auto engine = prepare({{row.code, D("2024-02-01")}}).value();
        FakeModel model;
        model.paths = 16;
        // Rows with {} hold an empty std::function, and calling one would throw.
        if (row.setup) row.setup(model);
        auto r = engine.evaluate(model, row.result);
        ASSERT_FALSE(r) << row.code;
        EXPECT_EQ(r.error().to_string(), row.error);
        // An early return in the middle of a path must still reset the mark, or the next run on
        // this thread would start from a stale position.
        EXPECT_EQ(marivel::ad::tape::thread_tape().mark(), 0u);
    }
}

// Derivatives must reach an input recorded before evaluate began, although the tape is cut back
// between paths.
TEST(MonteCarlo, SweepReachesInputsBeforeTheMarkAndTheTapeStaysOnePathLong) {
    auto& tape = marivel::ad::tape::thread_tape();
    // Recording starts before p0 is made, so that p0 is on the tape and ahead of the mark evaluate
    // sets.
    tape.start_recording_fwd();
    const Dual p0 = Dual::make(0.96);
    auto engine = prepare({{"x = pays 100;", D("2024-02-01")}}).value();
    FakeModel model;
    model.paths = 16;
    model.expected_discount_dual = p0;
    // Has the answers recorded too, so that each path adds tape entries which must be dropped
    // before the next.
    model.answers_on_tape = true;
    auto means = engine.evaluate(model, std::string("x")).value();
    // Each path pays 100 0.95 / N with N = 1 / p0.
    EXPECT_DOUBLE_EQ(means.at("x"), 95.0 * 0.96);
    // The mean is 95 * p0, so its derivative is 95. It must be read before the tape is rewound
    // below.
    EXPECT_NEAR(p0.adjoint().value().value.value, 95.0, 1e-12);
    // Every path starts from the mark: nothing of an earlier path is left on the tape.
    ASSERT_EQ(model.tape_len_at_generate.size(), 32u);
    for (std::size_t len : model.tape_len_at_generate) EXPECT_EQ(len, model.tape_len_at_generate.front());
    EXPECT_EQ(tape.mark(), 0u);
    tape.stop_recording_fwd();
    tape.rewind_to_init_fwd();
    // Without recording the values are the same.
    FakeModel plain;
    plain.paths = 16;
    plain.expected_discount_dual = Dual::constant(0.96);
    // The same engine is evaluated again with another model, which also shows that the first run
    // left nothing behind that changes the values.
    EXPECT_DOUBLE_EQ(engine.evaluate(plain, std::string("x")).value().at("x"), 95.0 * 0.96);
}

// ---- on the LGM market model ----

namespace {

// A one-curve LGM model ready for evaluate. The rate comes in as a Dual, so a recorded rate keeps
// its link to the result while a constant one gives plain values.
struct Lgm {
    FlatCurve<Dual> curve;
    LgmMarketModel model{Currency::USD, MarketIndex::SOFR, kScriptRef, DayCounter::Actual365};
    Lgm(Dual rate, double sigma, std::size_t paths) : curve(rate) {
        model.add_curve_model(MarketIndex::SOFR,
                              LgmRateModel<Dual>::new_piecewise(Dual::constant(0.03), {{0.0, Dual::constant(sigma)}}, curve)
                                  .value());
        model.set_n_paths(paths);
        // Comes last, once the curve model and the path count it depends on are in place.
        model.rebuild_path_layout();
    }
};

// The first event gives x a value before the second event's payment goes into it. The rate is
// fixed on 2025-01-02 but paid on 2025-07-02, so the payment is discounted from a later date than
// its event.
const std::vector<CodedEvent> kSwaplet = {
    {"x = 0;", kScriptRef},
    {"x pays 1000 * (RateIndex(\"SOFR\", \"2025-01-02\", \"2025-07-02\") - 0.03) * cvg(\"2025-01-02\", "
     "\"2025-07-02\", \"Actual360\") on \"2025-07-02\";",
     D("2025-01-02")},
};

}  // namespace

// Without volatility the paths do not differ, so eight of them give the closed form exor no
// sampling error: 100 * exp(-0.03 * t), with t in days over 365.
TEST(MonteCarloLgm, ZeroVolatilityPaymentIsItsDiscountedAmount) {
    Lgm lgm(Dual::constant(0.03), 0.0, 8);
    auto engine = prepare({{"x = 0;", kScriptRef}, {"x pays 100;", D("2026-01-02")}}).value();
    auto means = engine.evaluate(lgm.model, std::string("x")).value();
    const double t = static_cast<double>(D("2026-01-02") - kScriptRef) / 365.0;
    EXPECT_NEAR(means.at("x"), 100.0 * std::exp(-0.03 * t), 1e-10);
}

// Pilot indexes lie past the model's path count, so the model must neither refuse them nor wrap
// them back onto main paths.
TEST(MonteCarloLgm, PilotPathsAreServedByGlobalIndex) {
    Lgm lgm(Dual::constant(0.03), 0.01, 16);
    auto engine = prepare(kSwaplet).value();
    // Run first for its side effect: it leaves the model with the dates and requests that the
    // generate_path calls below rely on.
    ASSERT_TRUE(engine.evaluate(lgm.model, std::string("x")));
    // The model answers indexes past its path count, each its own path, the same on every call.
    auto pilot = lgm.model.generate_path(16 + 3).value();
    auto again = lgm.model.generate_path(16 + 3).value();
    auto main = lgm.model.generate_path(3).value();
    ASSERT_EQ(pilot.size(), 2u);
    // Guards the dereferences below: an answer without a forward rate ends the test here.
    ASSERT_TRUE(pilot[1][1].forward_rate && main[1][1].forward_rate);
    EXPECT_EQ(pilot[1][1].forward_rate->value(), again[1][1].forward_rate->value());
    // Index 19 must not come back as 19 - 16 = 3, or pilots and main paths would be the same
    // draws.
    EXPECT_NE(pilot[1][1].forward_rate->value(), main[1][1].forward_rate->value());
}

TEST(MonteCarloLgm, ResultSensitivityMatchesCentralDifferences) {
    // Builds a new model and engine for each rate. Paths depend on the index alone, so two rates
    // close together see the same draws and their difference is not swamped by sampling noise.
    auto value_at = [](double r) {
        Lgm lgm(Dual::constant(r), 0.01, 64);
        return prepare(kSwaplet).value().evaluate(lgm.model, std::string("x")).value().at("x");
    };
    auto& tape = marivel::ad::tape::thread_tape();
    tape.start_recording_fwd();
    const Dual rate = Dual::make(0.035);
    Lgm lgm(rate, 0.01, 64);
    auto engine = prepare(kSwaplet).value();
    const double value = engine.evaluate(lgm.model, std::string("x")).value().at("x");
    // The adjoint is copied out before the tape is rewound. The bumped runs come after recording
    // has stopped, so they add nothing to the tape.
    const double sensitivity = rate.adjoint().value().value.value;
    tape.stop_recording_fwd();
    tape.rewind_to_init_fwd();
    const double h = 1e-6;
    // Recording must not change the value itself.
    EXPECT_NEAR(value, value_at(0.035), 1e-12);
    const double central = (value_at(0.035 + h) - value_at(0.035 - h)) / (2 * h);
    // Rules out a trivial match: if both derivatives were zero, the relative tolerance below would
    // be zero too and still be met.
    EXPECT_GT(std::fabs(sensitivity), 1.0);
    EXPECT_NEAR(sensitivity, central, 1e-3 * std::fabs(central));
}

// Checks both sides of the correction for the same script: the expectations the model gives in
// advance and the deflated values found on one path.
TEST(MonteCarlo, ControlsAndTheirExpectations) {
    auto engine = prepare({{"a = Df(\"2024-06-01\") + Df(\"2024-09-01\");", D("2024-02-01")},
                           {"b = RateIndex(\"SOFR\", \"2024-03-01\", \"2024-06-01\"); pays 1;", D("2024-03-01")}})
                      .value();
    FakeModel model;
    // Differs from the numeraires computed for the events, so the path controls show which of the
    // two was used.
    model.numeraire = 2.0;
    auto expectations = engine.control_expectations(model).value();
    // Three discounts (two reads and the payment's), one forward times its discount.
    EXPECT_DOUBLE_EQ(expectations.first.value(), 3 * 0.96);
    EXPECT_DOUBLE_EQ(expectations.second.value(), 0.025 * 0.96);
    // An event without a payment gets 1; the paying event gets the inverse of its expected
    // discount.
    auto numeraires = engine.event_numeraires(model).value();
    EXPECT_EQ(numeraires[0].value(), 1.0);  // no payment
    EXPECT_DOUBLE_EQ(numeraires[1].value(), 1.0 / 0.96);
    std::vector<Date> dates{D("2024-02-01"), D("2024-03-01")};
    // As evaluate would, gives the model its dates and requests before a path is asked for.
    model.set_evaluation_dates(dates);
    model.set_requests(engine.simulation_requests());
    model.set_request_dates({engine.request_dates().begin(), engine.request_dates().end()});
    auto answers = model.generate_path(0).value();
    auto controls = engine.path_controls(answers, numeraires, true).value();
    // Deflated by the answers' numeraire part (2), not the fallback.
    EXPECT_DOUBLE_EQ(controls.first.value(), 3 * 0.95 / 2);
    // The path's own rate and discount are used, 0.02 and 0.95, and their product is halved by the
    // numeraire: 0.0095.
    EXPECT_DOUBLE_EQ(controls.second.value(), 0.02 * 0.95 / 2);
    auto missing = answers;
    // Removes the second of the first event's two discounts, which the error names as position 1.
    missing[0][1].discount.reset();
    EXPECT_EQ(engine.path_controls(missing, numeraires, true).error().to_string(),
              "Not found error: missing bond control response 1 for event 0");
    // Starts again from the complete answers; otherwise the discount removed above would be
    // reported first.
    missing = answers;
    // The second event's list starts with the payment's discount, so its forward rate is at
    // position 1.
    missing[1][1].forward_rate.reset();
    EXPECT_EQ(engine.path_controls(missing, numeraires, true).error().to_string(),
              "Not found error: missing forward control response 1 for event 1");
}

}  // namespace montecarlo_test
