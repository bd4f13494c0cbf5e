/*
 * Checks the reverse-mode Dual in three ways: against plain double evaluation, against closed-form
 * or central-difference slopes, and by looking at the nodes it leaves on the tape. A gradient test
 * makes its inputs while recording is on, builds a result, calls backward_to_mark on it and only
 * then reads the inputs' adjoints through adj. The tape is state shared by the tests, so the
 * fixture opens and clears it around each one, and the table-driven tests restart recording for
 * every row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "ad/scalar.hpp"
#include "ad/support.hpp"
#include "ad/tape.hpp"

using marivel::ad::dual::Dual;
using marivel::ad::forward::Fwd2;
namespace scalar = marivel::ad::scalar;
namespace tape = marivel::ad::tape;
using ad_support::adj;

namespace {

// Every test starts from an empty recording tape and leaves recording off.
class DualTest : public ::testing::Test {
protected:
    void SetUp() override { tape::start_recording_fwd(); }
    void TearDown() override {
        tape::stop_recording_fwd();
        tape::rewind_to_init_fwd();
    }
    static const tape::Tape& tp() { return tape::thread_tape(); }
};

// Makes one leaf per value in order, so that while recording is on x[i] sits i places after x[0]
// on the tape. With recording off the same call gives Duals without nodes.
std::vector<Dual> inputs(const std::vector<double>& x) {
    std::vector<Dual> out;
    for (double v : x) out.push_back(Dual::make(v));
    return out;
}

// Each expression written once, generically, and run on both scalar types.
#define GENERIC(name, ...)                          \
    template <class T>                              \
    T name(const std::vector<T>& x) {               \
        __VA_ARGS__                                 \
    }
// The double instantiation is the reference for the Dual one, so a body may use only operations
// both types offer. Wrapping a subexpression in T(...) or assigning it to a T makes it a value of
// its own; f_eight must not do this, because OneNodePerExpression expects its whole body to become
// a single node. f_chain reads acc three times in each of its 20 steps, which makes the sweep add
// up many paths to the same input.
GENERIC(f_add, return x[0] + x[1];)
GENERIC(f_sub, return x[0] - x[1];)
GENERIC(f_mul, return x[0] * x[1];)
GENERIC(f_div, return x[0] / x[1];)
GENERIC(f_const_mix, return T(3.0 + x[0]) * T(2.5 - x[1]) + T(x[0] / 4.0) - T(2.0 / x[1]) + T(x[0] * 0.5);)
GENERIC(f_neg, return -x[0];)
GENERIC(f_exp, return scalar::exp(x[0]);)
GENERIC(f_ln, return scalar::ln(x[0]);)
GENERIC(f_sqrt, return scalar::sqrt(x[0]);)
GENERIC(f_powf, return scalar::powf(x[0], 2.5);)
GENERIC(f_pow, return scalar::pow(x[0], x[1]);)
GENERIC(f_max, return scalar::max(x[0], x[1]);)
GENERIC(f_min, return scalar::min(x[0], x[1]);)
GENERIC(f_nested, return x[0] * scalar::exp(x[1] / x[2]) / scalar::sqrt(x[0] + x[1] * x[1]) -
                         scalar::ln(x[2] * x[0]);)
GENERIC(f_compound, T a = x[0]; a += x[1]; a *= x[2]; a -= x[0] * x[1]; a /= x[1] + 1.0; a += 2.0; a *= 3.0;
        return a;)
GENERIC(f_chain, T acc = x[0];
        for (int i = 0; i < 20; ++i) { acc = acc * x[1] + scalar::sqrt(acc * acc + x[2]) * 0.1; } return acc;)
GENERIC(f_eight, return x[0] + ((x[1] - x[2]) / x[3]) * scalar::max(scalar::min(x[4] + x[5] * 0.7, x[6]), x[7]);)
GENERIC(f_interp_like, return x[0] * scalar::pow(x[1] / x[0], (x[2] - x[3]) / (x[4] - x[3]));)
#undef GENERIC

struct GradCase {
    const char* name;
    double (*plain)(const std::vector<double>&);
    Dual (*dual)(const std::vector<Dual>&);
    std::vector<double> x;
    std::vector<double> (*closed)(const std::vector<double>&);  // null: finite differences only
};

#define BOTH(f) &f<double>, &f<Dual>

// The points stay clear of kinks, where a central difference would straddle two slopes: max and
// min compare 1.7 with 0.6, and the steps are near 1e-6. "max other" swaps the operands so that
// the second one wins. A row's closed form must return one slope per entry of x, since the test
// indexes it by input.
const GradCase kCases[] = {
    {"add", BOTH(f_add), {1.5, -2.0}, [](const std::vector<double>&) { return std::vector<double>{1, 1}; }},
    {"sub", BOTH(f_sub), {1.5, -2.0}, [](const std::vector<double>&) { return std::vector<double>{1, -1}; }},
    {"mul", BOTH(f_mul), {1.5, -2.0}, [](const std::vector<double>& x) { return std::vector<double>{x[1], x[0]}; }},
    {"div", BOTH(f_div), {1.5, -2.0},
     [](const std::vector<double>& x) { return std::vector<double>{1 / x[1], -x[0] / (x[1] * x[1])}; }},
    {"constants", BOTH(f_const_mix), {0.7, 1.3},
     [](const std::vector<double>& x) {
         // At (0.7, 1.3) the first slope is 1.2 + 0.25 + 0.5 = 1.95, the last two terms coming
         // from x/4 and 0.5x. The second is -3.7 + 2/1.69, about -2.517.
         return std::vector<double>{(2.5 - x[1]) + 0.25 + 0.5, -(3.0 + x[0]) + 2.0 / (x[1] * x[1])};
     }},
    {"neg", BOTH(f_neg), {0.3}, [](const std::vector<double>&) { return std::vector<double>{-1}; }},
    {"exp", BOTH(f_exp), {0.3}, [](const std::vector<double>& x) { return std::vector<double>{std::exp(x[0])}; }},
    {"ln", BOTH(f_ln), {0.3}, [](const std::vector<double>& x) { return std::vector<double>{1 / x[0]}; }},
    {"sqrt", BOTH(f_sqrt), {0.3},
     [](const std::vector<double>& x) { return std::vector<double>{0.5 / std::sqrt(x[0])}; }},
    {"powf", BOTH(f_powf), {1.7},
     [](const std::vector<double>& x) { return std::vector<double>{2.5 * std::pow(x[0], 1.5)}; }},
    {"pow", BOTH(f_pow), {1.7, 0.6},
     [](const std::vector<double>& x) {
         return std::vector<double>{x[1] * std::pow(x[0], x[1] - 1), std::log(x[0]) * std::pow(x[0], x[1])};
     }},
    {"max", BOTH(f_max), {1.7, 0.6}, [](const std::vector<double>&) { return std::vector<double>{1, 0}; }},
    {"max other", BOTH(f_max), {0.6, 1.7}, [](const std::vector<double>&) { return std::vector<double>{0, 1}; }},
    {"min", BOTH(f_min), {1.7, 0.6}, [](const std::vector<double>&) { return std::vector<double>{0, 1}; }},
    {"nested", BOTH(f_nested), {1.2, 0.8, 2.1}, nullptr},
    {"compound", BOTH(f_compound), {1.2, 0.8, 2.1}, nullptr},
    {"chain", BOTH(f_chain), {1.2, 0.9, 2.1}, nullptr},
    {"eight leaves", BOTH(f_eight), {0.5, 1.5, 0.25, 2.0, 0.3, 0.4, 0.9, 0.1}, nullptr},
    {"log-linear form", BOTH(f_interp_like), {2.0, 3.0, 1.4, 1.0, 2.0}, nullptr},
};

}  // namespace

TEST_F(DualTest, GradientsMatchClosedFormsAndFiniteDifferences) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        tape::start_recording_fwd();
        std::vector<Dual> xs = inputs(c.x);
        Dual y = c.dual(xs);
        const double plain = c.plain(c.x);
        EXPECT_NEAR(y.value(), plain, 1e-14 * (1 + std::fabs(plain)));
        ASSERT_TRUE(y.backward_to_mark().ok());
        std::vector<double> closed = c.closed ? c.closed(c.x) : std::vector<double>{};
        for (std::size_t i = 0; i < c.x.size(); ++i) {
            std::vector<double> up = c.x, dn = c.x;
            // The step grows with the input but never drops below 1e-6: for x = 0.3 it is 1e-6,
            // for x = -2.0 it is 2e-6.
            const double h = 1e-6 * std::max(1.0, std::fabs(c.x[i]));
            up[i] += h;
            dn[i] -= h;
            const double fd = (c.plain(up) - c.plain(dn)) / (2 * h);
            const double g = adj(xs[i]);
            // Loose, because a central difference carries truncation and rounding error; the
            // closed form below has only rounding, hence 1e-13 there.
            EXPECT_NEAR(g, fd, 1e-6 * (1 + std::fabs(fd))) << "input " << i;
            if (!closed.empty()) {
                EXPECT_NEAR(g, closed[i], 1e-13 * (1 + std::fabs(closed[i]))) << "input " << i;
            }
        }
    }
}

TEST_F(DualTest, OneNodePerExpression) {
    std::vector<Dual> x = inputs({0.5, 1.5, 0.25, 2.0, 0.3, 0.4, 0.9, 0.1});
    // The length is also the index the next node will get: 8 here, after the eight inputs 0 to 7.
    const std::size_t before = tp().len();
    Dual y = f_eight(x);
    ASSERT_EQ(tp().len(), before + 1);
    const auto n = tp().node(before);
    ASSERT_EQ(n.parent_count(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(n.parents[i], *tp().index_of(x[i].node())) << i;
    // min(e + f k, g) = min(0.58, 0.9) = 0.58 > h = 0.1: g and h were not chosen and carry partial 0.
    EXPECT_EQ(n.partials[6].value.value, 0.0);
    // Unchosen leaves stay in the parent list, so the node's shape does not depend on which branch
    // wins.
    EXPECT_EQ(n.partials[7].value.value, 0.0);
    EXPECT_NE(n.partials[4].value.value, 0.0);
    (void)y;
}

// The product keeps one entry per use of x, both pointing at node 0 with partial 3. The sweep adds
// them: 3 + 3 = 6, the slope of x^2 at 3.
TEST_F(DualTest, RepeatedLeafKeepsSeparateEntries) {
    Dual x = Dual::make(3.0);
    Dual y = x * x;
    const auto n = tp().node(1);
    ASSERT_EQ(n.parent_count(), 2u);
    EXPECT_EQ(n.parents[0], n.parents[1]);
    EXPECT_EQ(n.partials[0].value.value, 3.0);
    EXPECT_EQ(n.partials[1].value.value, 3.0);
    ASSERT_TRUE(y.backward_to_mark().ok());
    EXPECT_EQ(adj(x), 6.0);
}

// On a tie the value and the sweep part ways: the result takes the receiver's number with its
// tangents, while both partials are 0.
TEST_F(DualTest, MaxAndMinTiesPassNoSensitivity) {
    struct Row { const char* name; bool use_max; };
    for (const Row& r : {Row{"max", true}, Row{"min", false}}) {
        tape::start_recording_fwd();
        // Seeded with a tangent of 1 that b lacks, so the result shows which operand it was taken
        // from.
        Dual a(Fwd2{{2.0, 1.0}, {0.0, 0.0}}, tape::new_leaf());
        Dual b = Dual::make(2.0);
        Dual y = r.use_max ? a.max(b) : a.min(b);
        EXPECT_EQ(y.fwd().value.tangent, 1.0) << r.name;  // the receiver's value, all components
        ASSERT_EQ(tp().node(2).parent_count(), 2u) << r.name;
        ASSERT_TRUE(y.backward_to_mark().ok());
        EXPECT_EQ(adj(a), 0.0) << r.name;
        EXPECT_EQ(adj(b), 0.0) << r.name;
    }
}

TEST_F(DualTest, PlainNumbersEnteringArithmetic) {
    // Constants and node-less Duals: while recording, one parentless node.
    Dual c = Dual::constant(2.0);
    // The default Dual counts as zero: 2 * 3 + 0 + 1 = 7.
    Dual y = c * 3.0 + Dual() + 1.0;
    EXPECT_EQ(y.value(), 7.0);
    EXPECT_EQ(tp().len(), 1u);
    EXPECT_EQ(tp().node(0).parent_count(), 0u);
    EXPECT_TRUE(y.has_node());

    // a += b with a node-less a: b is the first entry.
    Dual a = Dual::constant(1.0);
    Dual b = Dual::make(4.0);
    a += b;
    const auto n = tp().node(tp().len() - 1);
    ASSERT_EQ(n.parent_count(), 1u);
    EXPECT_EQ(n.parents[0], *tp().index_of(b.node()));

    // put_on_tape makes a fresh input; the old node is forgotten.
    Dual z = b * 2.0;
    auto old = tp().index_of(z.node());
    z.put_on_tape();
    EXPECT_NE(tp().index_of(z.node()), old);
    // Without parents, z no longer passes any sensitivity back to b.
    EXPECT_EQ(tp().node(tp().len() - 1).parent_count(), 0u);
}

TEST_F(DualTest, RecordingOffComputesSameValuesWithoutNodes) {
    std::vector<double> xv = {1.2, 0.8, 2.1};
    tape::start_recording_fwd();
    Dual on = f_nested(inputs(xv));
    const std::size_t recorded = tp().len();
    tape::stop_recording_fwd();
    std::vector<Dual> x = inputs(xv);
    for (const Dual& d : x) EXPECT_FALSE(d.has_node());
    Dual off = f_nested(x);
    EXPECT_EQ(off.value(), on.value());
    EXPECT_FALSE(off.has_node());
    EXPECT_EQ(tp().len(), recorded);
    // Works on a copy: with recording off, put_on_tape strips the node from p, while on keeps its
    // own for the sweep at the end.
    Dual p = on;
    p.put_on_tape();
    EXPECT_FALSE(p.has_node());
    // The sweep reports the missing node as an error value, and its text is pinned.
    auto r = off.backward_to_mark();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Node not indexed in tape");
    EXPECT_FALSE(off.adjoint().ok());
    // Nodes survive stopping and can still be swept.
    EXPECT_TRUE(on.backward_to_mark().ok());
}

// Whole exponents keep the power rule for negative and zero bases. For (-2)^3 the value is -8 and
// the slope 3 * (-2)^2 = 12; for 0^2 both are 0.
TEST_F(DualTest, NegativeBaseWithWholeExponentMatchesPlainPower) {
    struct Row { double base; double exponent; };
    const Row rows[] = {{-2.0, 2.0}, {-2.0, 3.0}, {-1.5, -2.0}, {0.0, 2.0}, {2.0, 2.0}};
    for (const auto& r : rows) {
        tape::start_recording_fwd();
        Dual a = Dual::make(r.base);
        Dual p = a.powf(r.exponent);
        EXPECT_EQ(p.value(), std::pow(r.base, r.exponent)) << r.base << "^" << r.exponent;
        ASSERT_TRUE(p.backward_to_mark().ok());
        EXPECT_DOUBLE_EQ(adj(a), r.exponent * std::pow(r.base, r.exponent - 1)) << r.base;

        // Same through the generic power with a differentiable exponent.
        tape::start_recording_fwd();
        Dual b = Dual::make(r.base), e = Dual::make(r.exponent);
        Dual q = b.pow_expr(e);
        EXPECT_EQ(q.value(), std::pow(r.base, r.exponent));
        ASSERT_TRUE(q.backward_to_mark().ok());
        EXPECT_DOUBLE_EQ(adj(b), r.exponent * std::pow(r.base, r.exponent - 1));
        // The slope in the exponent needs ln(base), which has no real value for a base of 0 or
        // below; it comes out as 0 rather than NaN. For 2^2 it is 4 ln 2, about 2.773.
        if (r.base > 0) EXPECT_DOUBLE_EQ(adj(e), std::log(r.base) * std::pow(r.base, r.exponent));
        else EXPECT_EQ(adj(e), 0.0);
    }
    // A fractional power of a negative base has no value on either type.
    EXPECT_TRUE(std::isnan(Dual::make(-2.0).powf(0.5).value()));
    EXPECT_TRUE(std::isnan(std::pow(-2.0, 0.5)));
}

// A power with a differentiable exponent is the math library's pow, exact where that is (2^3 = 8, 8^2 = 64),
// with the partials y x^(y-1) and x^y ln x: central bumps of pow, and the nested tangents alike.
TEST_F(DualTest, PowerWithADifferentiableExponentIsTheLibraryPower) {
    struct Row { double base, exponent; };
    const Row rows[] = {{2, 3}, {8, 2}, {10, -2}, {10, 0.5}, {1.7, 0.6}, {0.5, 10}, {3, 1.0 / 3.0}, {1e-3, 2.5}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.base) + " ^ " + std::to_string(r.exponent));
        tape::start_recording_fwd();
        Dual x = Dual::make(r.base), y = Dual::make(r.exponent);
        Dual p = x.pow_expr(y);
        // Recorded after p and not swept, so it adds nothing to the adjoints read below; only its
        // value is compared.
        Dual q = scalar::pow(x, y);
        EXPECT_EQ(p.value(), std::pow(r.base, r.exponent));
        EXPECT_EQ(q.value(), p.value());
        ASSERT_TRUE(p.backward_to_mark().ok());
        const double h = 1e-6 * std::max(1.0, r.base);
        const double d_base = (std::pow(r.base + h, r.exponent) - std::pow(r.base - h, r.exponent)) / (2 * h);
        const double d_exponent = (std::pow(r.base, r.exponent + 1e-6) - std::pow(r.base, r.exponent - 1e-6)) / 2e-6;
        EXPECT_NEAR(adj(x), d_base, 1e-7 * (1 + std::fabs(d_base)));
        EXPECT_NEAR(adj(y), d_exponent, 1e-7 * (1 + std::fabs(d_exponent)));
        // The forward tangents carry the same slopes, and the mixed second derivative x^(y-1) (1 + y ln x).
        const Fwd2 f = marivel::ad::forward::pow(Fwd2{{r.base, 1.0}, {0.0, 0.0}}, Fwd2{{r.exponent, 0.0}, {1.0, 0.0}});
        EXPECT_EQ(f.value.value, std::pow(r.base, r.exponent));
        EXPECT_NEAR(f.value.tangent, d_base, 1e-7 * (1 + std::fabs(d_base)));
        EXPECT_NEAR(f.tangent.value, d_exponent, 1e-7 * (1 + std::fabs(d_exponent)));
        // A four-point stencil: the base difference at exponent + 1e-5 less the one at exponent -
        // 1e-5. The bases span 2h and the exponents 2e-5, which gives the divisor 4 * h * 1e-5.
        const double mixed = ((std::pow(r.base + h, r.exponent + 1e-5) - std::pow(r.base - h, r.exponent + 1e-5)) -
                              (std::pow(r.base + h, r.exponent - 1e-5) - std::pow(r.base - h, r.exponent - 1e-5))) /
                             (4 * h * 1e-5);
        // Wider than the others, as rounding in the four powers is divided by a number of order
        // 1e-10.
        EXPECT_NEAR(f.tangent.tangent, mixed, 1e-4 * (1 + std::fabs(mixed)));
    }
}

// The adjoint's tangents are the derivatives of the sensitivity along the inputs' tangents.
TEST_F(DualTest, SecondOrderThroughTheSweep) {
    const double xv = 1.3, yv = 0.7;
    // x moves along the inner tangent and y along the outer one, so an adjoint holds its own
    // derivative in x under value.tangent and in y under tangent.value.
    Dual x(Fwd2{{xv, 1.0}, {0.0, 0.0}}, tape::new_leaf());
    Dual y(Fwd2{{yv, 0.0}, {1.0, 0.0}}, tape::new_leaf());
    Dual f = x * x * y + x.exp() * y;  // df/dx = 2xy + e^x y
    ASSERT_TRUE(f.backward_to_mark().ok());
    Fwd2 gx = *x.adjoint();
    EXPECT_NEAR(gx.value.value, 2 * xv * yv + std::exp(xv) * yv, 1e-14);
    EXPECT_NEAR(gx.value.tangent, 2 * yv + std::exp(xv) * yv, 1e-14);  // d2f/dx2
    EXPECT_NEAR(gx.tangent.value, 2 * xv + std::exp(xv), 1e-14);       // d2f/dxdy
    Fwd2 gy = *y.adjoint();
    EXPECT_NEAR(gy.value.value, xv * xv + std::exp(xv), 1e-14);
    // The same cross derivative as in gx.tangent.value, reached this time from y.
    EXPECT_NEAR(gy.value.tangent, 2 * xv + std::exp(xv), 1e-14);
    // f is linear in y, so its second derivative in y is zero.
    EXPECT_NEAR(gy.tangent.value, 0.0, 1e-14);
}

TEST_F(DualTest, ComparisonsUsePlainValues) {
    Dual a = Dual::make(1.0), b = Dual::make(2.0);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(a <= 1.0);
    EXPECT_TRUE(b > a + 0.5);
    EXPECT_TRUE(2.0 >= b);
    EXPECT_TRUE(a == 1.0);
    EXPECT_EQ(scalar::value(a * b), 2.0);
    // A zero carries no node even while recording is on, whereas make adds a leaf.
    EXPECT_EQ(scalar::zero<Dual>().has_node(), false);
    EXPECT_TRUE(scalar::make<Dual>(1.0).has_node());
}
