/*
 * Tests linear, log-linear and natural cubic spline interpolation, then the text and JSON forms of
 * the enums that select a method and an extrapolation policy. A Method pairs the double and Dual
 * versions of one interpolator, so table rows can run both and require the same value or the same
 * error. The Dual runs follow a fixed order: start recording, create the inputs, interpolate, then
 * go backward and read the adjoints. Adjoints are compared with central differences of the double
 * version, and spline values with reference data. The fixture resets the tape after each of its
 * tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "math/interpolation/cubicspline.hpp"
#include "math/interpolation/extrapolation.hpp"
#include "math/interpolation/interpolator.hpp"
#include "math/interpolation/linear.hpp"
#include "math/interpolation/loglinear.hpp"
#include "utils/serialization/serialization.hpp"
#include "math/support.hpp"

using marivel::Result;
using marivel::ad::dual::Dual;
namespace tape = marivel::ad::tape;
namespace ip = marivel::math::interpolation;
using ip::cubicspline::CubicSplineInterpolator;
using ip::extrapolation::ExtrapolationPolicy;
using ip::interpolator::Interpolator;
using ip::linear::LinearInterpolator;
using ip::loglinear::LogLinearInterpolator;
namespace ser = marivel::utils::serialization;

namespace {

using math_support::kNaN;
// These are compared with the whole of to_string(), so the category prefix is part of the expected
// text.
const char* kOutside = "Interpolation error: Extrapolation is not enabled, and the provided value is outside the range.";
const char* kNoData = "Interpolation error: Interpolation data must contain at least one x value.";
const char* kLengths = "Interpolation error: x and y arrays must have the same length.";
const char* kTooFew = "Interpolation error: Cubic spline requires at least 2 data points.";

// Checked at compile time: a changed interpolate signature that no longer meets the concept stops
// the build before a test runs.
static_assert(ip::interpolator::StaticInterpolate<LinearInterpolator, double>);
static_assert(ip::interpolator::StaticInterpolate<LogLinearInterpolator, Dual>);
static_assert(ip::interpolator::StaticInterpolate<CubicSplineInterpolator, Dual>);

using PlainFn = Result<double> (*)(const double&, std::span<const double>, std::span<const double>, bool);
using DualFn = Result<Dual> (*)(const Dual&, std::span<const Dual>, std::span<const Dual>, bool);
// Both pointers are instances of the same template. Tests also compare the address of a Method to
// tell the spline from the others, so rows should point at the three constants below and not at
// copies.
struct Method {
    const char* name;
    PlainFn plain;
    DualFn dual;
};
const Method kLinear{"Linear", &LinearInterpolator::interpolate<double>, &LinearInterpolator::interpolate<Dual>};
// The expected values follow y0 * (y1 / y0)^t with t = (x - x0) / (x1 - x0). For abscissas 1, 2, 4
// and ordinates 1, 4, 16, the query 3 lies in the segment from 2 to 4, so t = 0.5 and the result
// is 4 * 4^0.5 = 8. Ordinates 1 and -4 at t = 0.5 need the root of a negative number, hence NaN;
// -1 and 4 at t = 1 give 4.
const Method kLogLinear{"LogLinear", &LogLinearInterpolator::interpolate<double>,
                        &LogLinearInterpolator::interpolate<Dual>};
const Method kSpline{"CubicSpline", &CubicSplineInterpolator::interpolate<double>,
                     &CubicSplineInterpolator::interpolate<Dual>};

// When error is set, expected is not read, which is why such rows carry a plain 0 there.
struct Case {
    const Method* m;
    std::vector<double> xs, ys;
    double x;
    bool extrapolate;
    double expected;       // NaN: expect NaN
    const char* error;     // expected error text, or null
};

class InterpolationTest : public ::testing::Test {
protected:
    // GoogleTest runs this even when a failed ASSERT has left the test body early, so a recording
    // left open does not carry over into the next test.
    void TearDown() override {
        tape::stop_recording_fwd();
        tape::rewind_to_init_fwd();
    }
};

// Call it after start_recording_fwd: the tests read adjoints from these values, which needs them
// to be inputs of the current recording.
std::vector<Dual> make_all(const std::vector<double>& v) {
    std::vector<Dual> out;
    for (double d : v) out.push_back(Dual::make(d));
    return out;
}

}  // namespace

// Values and errors, on both scalar types: the two must agree.
TEST_F(InterpolationTest, ValuesAndErrorsOnBothScalarTypes) {
    // A NaN query is treated differently by method: linear and spline return NaN even with
    // extrapolation off, while log-linear reports it as outside the range unless extrapolation is
    // on. The length rule is one-sided for linear: too few ordinates is an error, a surplus is
    // ignored. The spline reports too few points before it compares lengths, as the row with one
    // abscissa and no ordinate shows.
    const Case cases[] = {
        // Linear
        {&kLinear, {1, 2}, {10, 20}, 0.0, true, 0.0, nullptr},
        {&kLinear, {1, 2}, {10, 20}, 3.0, true, 30.0, nullptr},
        {&kLinear, {1, 2, 3}, {1, 4, 2}, 1.0, false, 1.0, nullptr},
        {&kLinear, {1, 2, 3}, {1, 4, 2}, 3.0, false, 2.0, nullptr},
        {&kLinear, {1, 2, 3}, {1, 4, 2}, 2.0, false, 4.0, nullptr},
        {&kLinear, {1, 2, 3}, {1, 4, 2}, 2.5, false, 3.0, nullptr},
        {&kLinear, {1, 2, 3}, {1, 4, 2}, 0.5, false, 0, kOutside},
        {&kLinear, {1, 2, 3}, {1, 4, 2}, 3.5, false, 0, kOutside},
        {&kLinear, {}, {}, 1.0, true, 0, kNoData},
        {&kLinear, {}, {}, 1.0, false, 0, kNoData},
        {&kLinear, {1, 2, 3}, {1, 4, 2}, kNaN, false, kNaN, nullptr},
        {&kLinear, {1, 2, 3}, {1, 4}, 1.5, false, 0, kLengths},
        {&kLinear, {1, 2}, {1, 4, 99}, 1.5, false, 2.5, nullptr},  // extra ordinates ignored
        {&kLinear, {2}, {7}, 2.0, false, 7.0, nullptr},            // a single point is its ordinate
        {&kLinear, {2}, {7}, 5.0, false, 0, kOutside},
        // LogLinear
        {&kLogLinear, {1, 2}, {10, 20}, 0.0, true, 5.0, nullptr},
        {&kLogLinear, {1, 2}, {10, 20}, 3.0, true, 40.0, nullptr},
        {&kLogLinear, {1, 2, 4}, {1, 4, 16}, 3.0, false, 8.0, nullptr},
        {&kLogLinear, {1, 2}, {-1, -4}, 1.5, false, -2.0, nullptr},  // same geometric law for negatives
        {&kLogLinear, {1, 2}, {1, -4}, 1.5, false, kNaN, nullptr},   // opposite signs: no value, no error
        {&kLogLinear, {1, 2}, {-1, 4}, 2.0, false, 4.0, nullptr},    // whole exponent: defined on both types
        {&kLogLinear, {1, 2, 3}, {1, 4, 2}, kNaN, false, 0, kOutside},
        {&kLogLinear, {1, 2, 3}, {1, 4, 2}, kNaN, true, kNaN, nullptr},
        {&kLogLinear, {}, {}, 1.0, true, 0, kNoData},
        {&kLogLinear, {1, 2, 3}, {1, 4, 2}, 0.99, false, 0, kOutside},
        // CubicSpline
        {&kSpline, {0, 1}, {0, 2}, 0.5, false, 1.0, nullptr},
        {&kSpline, {0, 1}, {0, 2}, 2.0, true, 4.0, nullptr},
        {&kSpline, {0, 1, 2}, {0, 1, 0}, 0.5, false, 0.6875, nullptr},
        {&kSpline, {0, 1, 2}, {0, 1, 0}, 1.5, false, 0.6875, nullptr},
        {&kSpline, {0, 1, 2}, {0, 1, 0}, 1.0, false, 1.0, nullptr},
        {&kSpline, {0, 1, 2}, {0, 1, 0}, -2.0, true, 1.0, nullptr},  // the end cubics continue
        {&kSpline, {0, 1, 2}, {0, 1, 0}, 4.0, true, 1.0, nullptr},
        {&kSpline, {0, 1, 2, 3}, {0, 1, 0, 1}, 0.5, false, 0.75, nullptr},
        {&kSpline, {0, 1, 2, 3}, {0, 1, 0, 1}, 1.5, false, 0.5, nullptr},
        {&kSpline, {0, 1, 2, 3}, {0, 1, 0, 1}, 0.0, false, 0.0, nullptr},
        {&kSpline, {0, 1, 2, 3}, {0, 1, 0, 1}, 3.0, false, 1.0, nullptr},
        {&kSpline, {0, 1, 2, 3}, {0, 1, 0, 1}, 3.5, false, 0, kOutside},
        {&kSpline, {0, 1, 2, 3}, {0, 1, 0, 1}, kNaN, false, kNaN, nullptr},
        {&kSpline, {1}, {}, 1.0, true, 0, kTooFew},
        {&kSpline, {}, {}, 1.0, true, 0, kTooFew},
        {&kSpline, {0, 1, 2}, {0, 1}, 1.0, true, 0, kLengths},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.m->name) + " at x=" + std::to_string(c.x));
        auto p = c.m->plain(c.x, c.xs, c.ys, c.extrapolate);
        tape::start_recording_fwd();
        auto xs = make_all(c.xs), ys = make_all(c.ys);
        Dual x = Dual::make(c.x);
        // Taken after the inputs are made, so the later comparisons count just the nodes that the
        // interpolation itself adds.
        const std::size_t before = tape::thread_tape().len();
        auto d = c.m->dual(x, xs, ys, c.extrapolate);
        if (c.error) {
            ASSERT_FALSE(p.ok());
            ASSERT_FALSE(d.ok());
            EXPECT_EQ(p.error().to_string(), c.error);
            EXPECT_EQ(d.error().to_string(), c.error);
            EXPECT_EQ(tape::thread_tape().len(), before);  // nothing recorded on failure
            continue;
        }
        ASSERT_TRUE(p.ok()) << p.error().to_string();
        ASSERT_TRUE(d.ok()) << d.error().to_string();
        // NaN is unequal to everything, itself included, so a tolerance check could not pass here.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(*p));
            EXPECT_TRUE(std::isnan(d->value()));
        } else {
            // The bound is absolute near zero and relative for large values: an expected 30 allows
            // a difference of 3.1e-13.
            EXPECT_NEAR(*p, c.expected, 1e-14 * (1 + std::fabs(c.expected)));
            EXPECT_NEAR(d->value(), *p, 1e-14 * (1 + std::fabs(*p)));
        }
        // Linear and log-linear record the segment's formula as one node.
        if (c.m != &kSpline && c.xs.size() > 1) {
            EXPECT_EQ(tape::thread_tape().len(), before + 1);
        }
    }
}

// Sensitivities to the query, every abscissa and every ordinate, against central differences.
TEST_F(InterpolationTest, SensitivitiesToNodesMatchFiniteDifferences) {
    struct Row {
        const Method* m;
        std::vector<double> xs, ys;
        double x;
        bool extrapolate;
    };
    // The spacing is uneven, so a mix-up of segment widths would show. The ordinates are all
    // positive, which gives log-linear a value in each of its rows. The queries stay well away
    // from the abscissas: at a node the linear slope jumps, and a central difference across it
    // would average two segments.
    const std::vector<double> X = {0.0, 0.5, 1.5, 2.0, 3.5, 5.0};
    const std::vector<double> Y = {1.0, 0.2, 0.4, 0.9, 2.5, 1.1};
    const Row rows[] = {
        {&kLinear, X, Y, 1.2, false}, {&kLinear, X, Y, -0.7, true}, {&kLinear, X, Y, 6.1, true},
        {&kLogLinear, X, Y, 1.2, false}, {&kLogLinear, X, Y, -0.7, true}, {&kLogLinear, X, Y, 6.1, true},
        {&kSpline, X, Y, 1.2, false}, {&kSpline, X, Y, 4.2, false}, {&kSpline, X, Y, -0.7, true},
        {&kSpline, X, Y, 6.1, true}, {&kSpline, {0, 1}, {0.5, 2}, 0.3, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.m->name) + " at x=" + std::to_string(r.x));
        tape::start_recording_fwd();
        auto xs = make_all(r.xs), ys = make_all(r.ys);
        Dual x = Dual::make(r.x);
        auto d = r.m->dual(x, xs, ys, r.extrapolate);
        ASSERT_TRUE(d.ok());
        // One backward pass fills the adjoints of the query and all nodes, 13 sensitivities for
        // six points. The differences below need two valuations for each of them.
        ASSERT_TRUE(d->backward_to_mark().ok());
        // The result is dereferenced without a check, so a bumped query or node must still leave
        // the query in range when extrapolation is off.
        auto f = [&](double q, std::vector<double> a, std::vector<double> b) {
            return *r.m->plain(q, a, b, r.extrapolate);
        };
        // With this step the truncation error is of order 1e-12 and rounding of order 1e-10, both
        // well below the 1e-7 tolerance used in check.
        const double h = 1e-6;
        auto check = [&](double ad, double fd, const std::string& what) {
            EXPECT_NEAR(ad, fd, 1e-7 * (1 + std::fabs(fd))) << what;
        };
        check(x.adjoint()->value.value, (f(r.x + h, r.xs, r.ys) - f(r.x - h, r.xs, r.ys)) / (2 * h), "query");
        for (std::size_t i = 0; i < r.xs.size(); ++i) {
            // Fresh copies for each i, so that one abscissa moves at a time while the ordinates
            // stay fixed.
            auto up = r.xs, dn = r.xs;
            up[i] += h;
            dn[i] -= h;
            check(xs[i].adjoint()->value.value, (f(r.x, up, r.ys) - f(r.x, dn, r.ys)) / (2 * h),
                  "abscissa " + std::to_string(i));
            auto yu = r.ys, yd = r.ys;
            yu[i] += h;
            yd[i] -= h;
            check(ys[i].adjoint()->value.value, (f(r.x, r.xs, yu) - f(r.x, r.xs, yd)) / (2 * h),
                  "ordinate " + std::to_string(i));
        }
    }
}

// The value at x = 2 is 4 from either side, so the sensitivity alone shows which segment was used:
// the left slope is (4 - 1) / (2 - 1) = 3, the right one (2 - 4) / (3 - 2) = -2. The last ordinate
// belongs to the right segment and must have adjoint 0.
TEST_F(InterpolationTest, InteriorAbscissaUsesTheLeftSegment) {
    tape::start_recording_fwd();
    auto xs = make_all({1, 2, 3}), ys = make_all({1, 4, 2});
    Dual x = Dual::make(2.0);
    auto d = LinearInterpolator::interpolate<Dual>(x, xs, ys, false);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(d->backward_to_mark().ok());
    EXPECT_EQ(x.adjoint()->value.value, 3.0);  // slope of (1, 2), not of (2, 3)
    EXPECT_EQ(ys[2].adjoint()->value.value, 0.0);
}

// Against an independently computed natural spline (scipy.interpolate.CubicSpline, bc_type="natural",
// on the same data; its extrapolation also continues the end cubics).
TEST_F(InterpolationTest, SplineMatchesReferenceNaturalSpline) {
    const std::vector<double> X = {0.0, 0.5, 1.5, 2.0, 3.5, 5.0};
    const std::vector<double> Y = {1.0, 0.2, -0.4, 0.9, 2.5, 1.1};
    // Each row is a query and its value. -1 and 6 lie outside the data and test the continued end
    // cubics; 0, 0.5, 2 and 5 are nodes, where the spline must return the ordinate.
    const double ref[][2] = {
        {-1.0, 2.679203539823012}, {0.0, 1.0},  {0.25, 0.6049502212389382}, {0.5, 0.2},
        {1.0, -0.5146017699115045}, {1.75, 0.18310287610619466}, {2.0, 0.9}, {3.0, 2.4483284169124877},
        {4.9, 1.2265038348082595}, {5.0, 1.1}, {6.0, -0.018436578171091345},
    };
    for (const auto& r : ref) {
        auto p = CubicSplineInterpolator::interpolate<double>(r[0], X, Y, true);
        ASSERT_TRUE(p.ok());
        EXPECT_NEAR(*p, r[1], 1e-14 * (1 + std::fabs(r[1]))) << r[0];
        std::vector<Dual> xs, ys;
        // Constants are enough here, since just the values are compared and no adjoint is read.
        for (double v : X) xs.push_back(Dual::constant(v));
        for (double v : Y) ys.push_back(Dual::constant(v));
        auto d = CubicSplineInterpolator::interpolate<Dual>(Dual::constant(r[0]), xs, ys, true);
        ASSERT_TRUE(d.ok());
        EXPECT_NEAR(d->value(), r[1], 1e-14 * (1 + std::fabs(r[1]))) << r[0];
    }
    // The moments are the second derivatives at the nodes. With unit spacing and zero ends, the
    // inner equations are 4 m1 + m2 = 6 * (0 - 2 + 0) = -12 and m1 + 4 m2 = 6 * (1 - 0 + 1) = 12,
    // solved by m1 = -4 and m2 = 4. The ends are set, not solved for, so they are compared
    // exactly.
    auto m = ip::cubicspline::compute_moments_f64(std::vector<double>{0, 1, 2, 3}, std::vector<double>{0, 1, 0, 1});
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], 0.0);
    EXPECT_NEAR(m[1], -4.0, 1e-15);
    EXPECT_NEAR(m[2], 4.0, 1e-15);
    EXPECT_EQ(m[3], 0.0);
}

TEST(InterpolationEnums, TextParse) {
    struct Row { Interpolator i; const char* text; };
    for (const Row& r : {Row{Interpolator::Linear, "Linear"}, Row{Interpolator::LogLinear, "LogLinear"},
                         Row{Interpolator::CubicSpline, "CubicSpline"}}) {
        EXPECT_EQ(ip::interpolator::to_string(r.i), r.text);
        // try_from must ignore case, so the lower-cased name has to lead back to the same value.
        // It does not trim: the trailing blank in the next check is an error.
        std::string lower = r.text;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
        EXPECT_EQ(*ip::interpolator::try_from(lower), r.i);
    }
    auto bad = ip::interpolator::try_from("Linear ");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().detail(), "invalid Interpolator 'Linear ' (expected one of: Linear, LogLinear, CubicSpline)");
    EXPECT_EQ(ip::extrapolation::to_string(ExtrapolationPolicy::Reject), "Reject");
    EXPECT_EQ(ip::extrapolation::to_string(ExtrapolationPolicy::Flat), "Flat");
    EXPECT_EQ(*ip::extrapolation::try_from("REJECT"), ExtrapolationPolicy::Reject);
    EXPECT_FALSE(ip::extrapolation::try_from("Flatt").ok());
}

// The JSON reader's result as "ok NAME" or its message.
template <class E>
std::string read_json(const char* text) {
    auto r = ser::from_json<E>(nlohmann::json::parse(text));
    // name is called unqualified so that argument-dependent lookup finds the overload in the
    // namespace of whichever enum E is.
    if (r) return "ok " + std::string(name(*r));
    return r.error().message();
}

TEST(InterpolationEnums, JsonForm) {
    for (Interpolator i : ip::interpolator::kInterpolators) {
        auto j = ser::to_json(i);
        ASSERT_TRUE(j.ok());
        EXPECT_EQ(*j, nlohmann::json(std::string(name(i))));
    }
    EXPECT_EQ(*ser::to_json(ExtrapolationPolicy::Flat), nlohmann::json("Flat"));
    // Each text is read as both enums, so one row can succeed for one and fail for the other.
    // Unlike try_from, the JSON reader is case-sensitive. It accepts a plain string or a map with
    // a single key and a null value. The key count is checked first, then the variant name, then
    // the payload: {"Flat": 1} is an unknown variant for Interpolator, but a wrong payload type
    // for ExtrapolationPolicy.
    struct Row { const char* json; std::string interp; std::string extrap; };
    const Row rows[] = {
        {R"("LogLinear")", "ok LogLinear", "unknown variant `LogLinear`, expected `Reject` or `Flat`"},
        {R"("Flat")", "unknown variant `Flat`, expected one of `Linear`, `LogLinear`, `CubicSpline`", "ok Flat"},
        {R"("loglinear")", "unknown variant `loglinear`, expected one of `Linear`, `LogLinear`, `CubicSpline`",
         "unknown variant `loglinear`, expected `Reject` or `Flat`"},
        {R"({"CubicSpline": null})", "ok CubicSpline", "unknown variant `CubicSpline`, expected `Reject` or `Flat`"},
        {R"({"Flat": null})", "unknown variant `Flat`, expected one of `Linear`, `LogLinear`, `CubicSpline`",
         "ok Flat"},
        {R"({"Flat": 1})", "unknown variant `Flat`, expected one of `Linear`, `LogLinear`, `CubicSpline`",
         "invalid type: integer `1`, expected unit"},
        {R"({"Flat": null, "Reject": null})", "invalid value: map, expected map with a single key",
         "invalid value: map, expected map with a single key"},
        {R"(3)", "invalid type: integer `3`, expected string or map", "invalid type: integer `3`, expected string or map"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(read_json<Interpolator>(r.json), r.interp) << r.json;
        EXPECT_EQ(read_json<ExtrapolationPolicy>(r.json), r.extrap) << r.json;
    }
}
