/*
 * Checks PayoffOps, an expression tree over one fixing, both as a function and as a value. Plain
 * doubles run through eval to test the arithmetic, and Duals run through the same eval on a
 * recording tape, whose backward sweep gives the slope. Further tests cover bitwise equality and
 * hashing, copying, debug text and the JSON form. The tape is state shared outside the trees, so
 * tests that record go through the PayoffOnTape fixture, which starts, stops and rewinds it.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "instruments/cashflows/payoffops.hpp"
#include "utils/serialization/serialization.hpp"
#include "cashflows/support.hpp"

using marivel::ad::dual::Dual;
using marivel::instruments::cashflows::payoffops::PayoffOps;
namespace ser = marivel::utils::serialization;
namespace tape = marivel::ad::tape;
using json = nlohmann::json;

namespace {

using cashflows_support::kNaN;
using cashflows_support::kInf;

PayoffOps I() { return PayoffOps::index(); }
PayoffOps C(double x) { return PayoffOps::constant(x); }

// The floor is applied last, so it wins when cap < floor: collar(0.01, 0.05) gives 0.05 for a
// finite fixing. The nesting order also shows in the text and JSON that later tests compare.
PayoffOps collar(double cap, double floor) { return PayoffOps::max(PayoffOps::min(I(), C(cap)), C(floor)); }

// NaN never equals itself, so a pair of NaNs needs its own case. Otherwise the match is exact,
// with 0.0 equal to -0.0.
bool same_number(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

TEST(PayoffOps, EvaluatesOnPlainNumbersWithMaxNumAndMinNum) {
    struct Row {
        const char* what;
        PayoffOps payoff;
        double fixing;
        double expected;
    };
    const Row rows[] = {
        {"max ignores a NaN fixing", PayoffOps::max(I(), C(0.0)), kNaN, 0.0},
        {"min ignores a NaN constant", PayoffOps::min(C(kNaN), I()), 0.03, 0.03},
        {"both NaN stay NaN", PayoffOps::max(C(kNaN), I()), kNaN, kNaN},
        {"minus is left minus right", PayoffOps::minus(C(1.0), I()), 0.25, 0.75},
        {"times", PayoffOps::times(C(2.0), I()), 0.03, 0.06},
        {"plus", PayoffOps::plus(I(), C(0.01)), 0.02, 0.03},
        {"collar above the cap", collar(0.05, 0.01), 0.10, 0.05},
        {"collar below the floor", collar(0.05, 0.01), -0.02, 0.01},
        {"collar inside", collar(0.05, 0.01), 0.03, 0.03},
        {"infinity propagates", PayoffOps::times(I(), C(kInf)), 1.0, kInf},
        {"NaN propagates through arithmetic", PayoffOps::plus(I(), C(1.0)), kNaN, kNaN},
    };
    for (const auto& r : rows) {
        auto v = r.payoff.eval(r.fixing);
        ASSERT_TRUE(v.ok()) << r.what;
        EXPECT_TRUE(same_number(*v, r.expected)) << r.what << ": " << *v;
    }
}

class PayoffOnTape : public ::testing::Test {
protected:
    void SetUp() override { tape::start_recording_fwd(); }
    void TearDown() override {
        tape::stop_recording_fwd();
        tape::rewind_to_init_fwd();
    }
    // d payoff / d fixing by a backward sweep.
    static double partial(const PayoffOps& p, double x) {
        // ASSERT macros need a void function, so this helper records failures with EXPECT. The
        // fixing is made after recording starts and before eval, so the sweep can lead back to it.
        tape::start_recording_fwd();
        Dual fixing = Dual::make(x);
        auto v = p.eval(fixing);
        EXPECT_TRUE(v.ok());
        EXPECT_TRUE(v->backward_to_mark().ok());
        auto a = fixing.adjoint();
        EXPECT_TRUE(a.ok());
        // A NaN result fails the caller's EXPECT_EQ or EXPECT_NEAR as well.
        return a.ok() ? a->value.value : kNaN;
    }
};

TEST_F(PayoffOnTape, PartialsMatchFiniteDifferencesAwayFromKinks) {
    const PayoffOps leveraged_collar =
        PayoffOps::plus(PayoffOps::times(C(2.0), collar(0.05, 0.01)), PayoffOps::times(I(), I()));
    const PayoffOps payoffs[] = {leveraged_collar, PayoffOps::minus(C(1.0), PayoffOps::times(I(), C(3.0))),
                                 PayoffOps::min(PayoffOps::times(I(), I()), C(0.5))};
    // The collar bends at 0.01 and 0.05 and the capped square near 0.707, all much farther from
    // these points than h. For 2 x collar + x squared the slope at 0.03 is 2 + 0.06 = 2.06; at 0.2
    // the collar is flat and 0.4 remains.
    const double points[] = {-0.03, 0.002, 0.03, 0.2};
    const double h = 1e-6;
    for (const auto& p : payoffs) {
        for (double x : points) {
            // On either side of a kink these payoffs are at most quadratic, so a central
            // difference carries rounding error only, well under the 1e-7 tolerance.
            const double fd = (*p.eval(x + h) - *p.eval(x - h)) / (2 * h);
            EXPECT_NEAR(partial(p, x), fd, 1e-7) << p.to_string() << " at " << x;
            // The value part agrees with the plain evaluation.
            tape::start_recording_fwd();
            EXPECT_EQ(p.eval(Dual::make(x))->value(), *p.eval(x)) << p.to_string();
        }
    }
}

// At a tie the one-sided slopes are 0 and 1, and the rule tested here reports 0. The index stands
// on the left of max and on the right of min, so both operand positions are covered.
TEST_F(PayoffOnTape, TiesGiveNoPartialToEitherOperand) {
    EXPECT_EQ(partial(PayoffOps::max(I(), C(0.03)), 0.03), 0.0);
    EXPECT_EQ(partial(PayoffOps::min(C(0.03), I()), 0.03), 0.0);
    // Strictly larger fixing: the whole partial goes to it.
    EXPECT_EQ(partial(PayoffOps::max(I(), C(0.03)), 0.04), 1.0);
    EXPECT_EQ(partial(PayoffOps::min(I(), C(0.03)), 0.04), 0.0);
}

TEST(PayoffOps, EqualityIsBitwiseAndHashFollowsIt) {
    const double nan_a = std::bit_cast<double>(std::uint64_t{0x7ff8000000000001ull});
    const double nan_b = std::bit_cast<double>(std::uint64_t{0x7ff8000000000002ull});
    EXPECT_FALSE(C(0.0) == C(-0.0));
    // Unequal hashes are more than a hash container needs, but for this fixed pair they show that
    // the sign bit reaches the hash.
    EXPECT_NE(C(0.0).hash(), C(-0.0).hash());
    EXPECT_TRUE(C(nan_a) == C(nan_a));
    EXPECT_EQ(C(nan_a).hash(), C(nan_a).hash());
    EXPECT_FALSE(C(nan_a) == C(nan_b));
    EXPECT_TRUE(I() == I());
    EXPECT_TRUE(collar(0.05, 0.01) == collar(0.05, 0.01));
    EXPECT_EQ(collar(0.05, 0.01).hash(), collar(0.05, 0.01).hash());
    // Same constants, operands swapped or kinds changed: different payoffs.
    EXPECT_FALSE(PayoffOps::minus(C(1.0), I()) == PayoffOps::minus(I(), C(1.0)));
    EXPECT_FALSE(PayoffOps::plus(I(), C(1.0)) == PayoffOps::times(I(), C(1.0)));
    EXPECT_FALSE(C(1.0) == I());

    // The two equal collars collapse into one key while 0.0 and -0.0 stay two, so five entries
    // leave four.
    std::unordered_set<PayoffOps> keys{collar(0.05, 0.01), collar(0.05, 0.01), I(), C(0.0), C(-0.0)};
    EXPECT_EQ(keys.size(), 4u);
}

TEST(PayoffOps, CopiesAreDeepAndIndependent) {
    PayoffOps original = collar(0.05, 0.01);
    PayoffOps copy = original;
    EXPECT_TRUE(copy == original);
    original = C(1.0);  // the copy's subtrees are its own
    EXPECT_EQ(copy.to_string(), "Max(Min(Index, Const(0.05)), Const(0.01))");
    // A copy that still followed the original would give 1.0 here instead of the capped 0.05.
    EXPECT_EQ(*copy.eval(0.10), 0.05);
}

TEST(PayoffOps, DebugText) {
    EXPECT_EQ(PayoffOps::max(I(), C(0.05)).to_string(), "Max(Index, Const(0.05))");
    EXPECT_EQ(C(1.0).to_string(), "Const(1.0)");
    EXPECT_EQ(PayoffOps::times(C(2.0), PayoffOps::minus(I(), C(-0.5))).to_string(),
              "Times(Const(2.0), Minus(Index, Const(-0.5)))");
    EXPECT_EQ(I().to_string(), "Index");
}

TEST(PayoffOps, JsonFormRoundTrips) {
    // The -0.0 constant matters because the comparison below is bitwise: a writer that lost the
    // sign would fail it.
    const PayoffOps payoffs[] = {I(), C(0.05), collar(0.05, 0.01), PayoffOps::minus(C(1.0), I()),
                                 PayoffOps::plus(PayoffOps::times(C(2.0), I()), C(-0.0))};
    for (const auto& p : payoffs) {
        auto j = ser::to_json(p);
        ASSERT_TRUE(j.ok()) << p.to_string();
        auto back = ser::from_json<PayoffOps>(*j);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_TRUE(*back == p) << p.to_string();
    }
    // A node with operands becomes an object with one key and an array of left then right, while
    // the index is a bare string.
    EXPECT_EQ(*ser::to_json(collar(0.05, 0.01)),
              json::parse(R"({"Max": [{"Min": ["Index", {"Const": 0.05}]}, {"Const": 0.01}]})"));
    EXPECT_EQ(*ser::to_json(I()), json("Index"));
}

TEST(PayoffOps, NonFiniteConstantsWriteNullAndDoNotReadBack) {
    auto j = ser::to_json(PayoffOps::max(I(), C(kInf)));
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(*j, json::parse(R"({"Max": ["Index", {"Const": null}]})"));
    auto back = ser::from_json<PayoffOps>(*j);
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error().message(), "invalid type: unit value, expected f64");
    // The path counts operands from zero, so [1] is the right operand of Max.
    EXPECT_EQ(back.error().path_text(), "Max[1].Const");
}
