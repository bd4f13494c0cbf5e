/*
 * Checks bilinear and trilinear interpolation over scattered nodes, for plain double and for the
 * tape-recording Dual. The 2-D tests go through plain2 and dual2, which build the node list from
 * the same P2 data, so both scalar types can be held to one expected value. The 3-D tests call the
 * interpolator directly. Sensitivities come from a backward pass and are compared with known
 * weights or with finite differences of the double version. The tests share the thread's tape, so
 * the fixture starts recording before each one and rewinds it afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "math/interpolation/bilinear.hpp"
#include "math/interpolation/multilinear.hpp"
#include "math/interpolation/trilinear.hpp"
#include "math/support.hpp"

using marivel::ad::dual::Dual;
namespace tape = marivel::ad::tape;
namespace ip = marivel::math::interpolation;
using ip::bilinear::BilinearInterpolator;
using ip::bilinear::BilinearPoint;
using ip::extrapolation::ExtrapolationPolicy;
using ip::trilinear::TrilinearInterpolator;
using ip::trilinear::TrilinearPoint;

namespace {

constexpr auto kReject = ExtrapolationPolicy::Reject;
constexpr auto kFlat = ExtrapolationPolicy::Flat;
using math_support::kInf;
using math_support::kNaN;

struct P2 { double x, y, v; };

// The node list is built afresh on each call because it is moved into the interpolator; pts stays
// intact for the next call.
std::optional<double> plain2(const std::vector<P2>& pts, double x, double y, ExtrapolationPolicy pol) {
    std::vector<BilinearPoint<double>> in;
    for (const auto& p : pts) in.push_back({p.x, p.y, p.v});
    return BilinearInterpolator::interpolate_with_extrapolation<double>(std::move(in), x, y, pol);
}
// Clears and refills vals so that vals[i] is the tape input behind pts[i]. The caller keeps vals
// to read adjoints after the backward pass.
std::optional<Dual> dual2(const std::vector<P2>& pts, std::vector<Dual>& vals, double x, double y,
                          ExtrapolationPolicy pol) {
    std::vector<BilinearPoint<Dual>> in;
    vals.clear();
    for (const auto& p : pts) vals.push_back(Dual::make(p.v));
    for (std::size_t i = 0; i < pts.size(); ++i) in.push_back({pts[i].x, pts[i].y, vals[i]});
    return BilinearInterpolator::interpolate_with_extrapolation<Dual>(std::move(in), x, y, pol);
}

class MultilinearTest : public ::testing::Test {
protected:
    void SetUp() override { tape::start_recording_fwd(); }
    void TearDown() override {
        tape::stop_recording_fwd();
        tape::rewind_to_init_fwd();
    }
};

// The order (0,0), (0,1), (1,0), (1,1) matters: the sensitivity test indexes its weights and
// vals[2] by it.
const std::vector<P2> kSquare = {{0, 0, 1}, {0, 1, 2}, {1, 0, 3}, {1, 1, 4}};
// The line at x = 0 covers y from 0 to 2 and the line at x = 1 covers 1 to 3, so only y in [1, 2]
// lies inside both.
const std::vector<P2> kRagged = {{0, 0, 0}, {0, 2, 2}, {1, 1, 10}, {1, 3, 30}};

}  // namespace

TEST_F(MultilinearTest, TwoDimensionalTable) {
    struct Row {
        const char* name;
        std::vector<P2> pts;
        double x, y;
        ExtrapolationPolicy pol;
        std::optional<double> expected;
    };
    // In the ragged flat case at (0.5, 0.5), the line at 0 gives 0.5, the line at 1 is held at its
    // first node and gives 10, and their mean is 5.25. On the line at 0 itself the other line does
    // not matter, so Reject still answers. The signed-zero row has no result because -0.0 == 0.0
    // makes its first two nodes coincide.
    const Row rows[] = {
        {"centre", kSquare, 0.5, 0.5, kReject, 2.5},
        {"on the line at 0", kSquare, 0.0, 0.25, kReject, 1.25},
        {"node", kSquare, 1.0, 1.0, kReject, 4.0},
        {"outside, reject", kSquare, 1.5, 0.5, kReject, std::nullopt},
        {"outside, flat", kSquare, 1.5, 0.5, kFlat, 3.5},
        {"corner, flat", kSquare, -1.0, 2.0, kFlat, 2.0},
        {"ragged inside both lines", kRagged, 0.5, 1.0, kReject, 5.5},
        {"ragged below one line, reject", kRagged, 0.5, 0.5, kReject, std::nullopt},
        {"ragged below one line, flat", kRagged, 0.5, 0.5, kFlat, 5.25},
        {"ragged on the line at 0, reject", kRagged, 0.0, 0.5, kReject, 0.5},
        {"ragged on the line at 0, flat", kRagged, 0.0, 0.5, kFlat, 0.5},
        {"single node", {{1, 1, 7}}, 1.0, 1.0, kReject, 7.0},
        {"single node, outside reject", {{1, 1, 7}}, 2.0, 1.0, kReject, std::nullopt},
        {"single node, outside flat", {{1, 1, 7}}, 2.0, 1.0, kFlat, 7.0},
        {"no nodes", {}, 0.0, 0.0, kFlat, std::nullopt},
        {"duplicate signed zeros", {{0, 0, 1}, {-0.0, 0, 1}, {1, 1, 2}}, 0.5, 0.5, kFlat, std::nullopt},
        {"infinite query", kSquare, kInf, 0.5, kFlat, std::nullopt},
        {"NaN query", kSquare, 0.5, kNaN, kFlat, std::nullopt},
        {"NaN node value", {{0, 0, 1}, {0, 1, kNaN}, {1, 0, 3}, {1, 1, 4}}, 0.5, 0.5, kFlat, std::nullopt},
        {"infinite node coordinate", {{0, 0, 1}, {0, kInf, 2}}, 0.0, 0.0, kFlat, std::nullopt},
        {"negative zero query", {{0, 0, 1}, {0, 1, 2}, {1, 0, 3}, {1, 1, 4}}, -0.0, 0.5, kReject, 1.5},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto p = plain2(r.pts, r.x, r.y, r.pol);
        std::vector<Dual> vals;
        auto d = dual2(r.pts, vals, r.x, r.y, r.pol);
        ASSERT_EQ(p.has_value(), r.expected.has_value());
        ASSERT_EQ(d.has_value(), r.expected.has_value());
        if (r.expected) {
            EXPECT_NEAR(*p, *r.expected, 1e-15);
            EXPECT_NEAR(d->value(), *r.expected, 1e-15);
        }
        // Any order of the nodes gives the same answer.
        auto rev = r.pts;
        std::reverse(rev.begin(), rev.end());
        auto q = plain2(rev, r.x, r.y, r.pol);
        ASSERT_EQ(q.has_value(), r.expected.has_value());
        if (r.expected) {
            // Exact equality, not a tolerance: reversing the nodes must not change even the
            // rounding.
            EXPECT_EQ(*q, *p);
        }
    }
}

TEST_F(MultilinearTest, NodesRecordedAndSensitivitiesAreTheWeights) {
    std::vector<Dual> vals;
    // Taken before dual2 runs, because dual2 puts the four inputs on the tape itself.
    const std::size_t before = tape::thread_tape().len();
    auto d = dual2(kSquare, vals, 0.25, 0.75, kReject);
    ASSERT_TRUE(d);
    EXPECT_EQ(tape::thread_tape().len(), before + 4 + 3);  // four inputs, three blends
    ASSERT_TRUE(d->backward_to_mark().ok());
    // Weights (1-x)(1-y), (1-x)y, x(1-y), xy at (0.25, 0.75).
    const double w[] = {0.75 * 0.25, 0.75 * 0.75, 0.25 * 0.25, 0.25 * 0.75};
    // The weights are listed in the node order of kSquare, so index i matches in both arrays.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(vals[i].adjoint()->value.value, w[i], 1e-15) << i;

    // On a node nothing is blended and nothing recorded.
    tape::start_recording_fwd();
    // (1, 0) is node 2 of kSquare. The result must carry that input's own stamp, and the tape must
    // hold just the four inputs.
    auto on = dual2(kSquare, vals, 1.0, 0.0, kReject);
    EXPECT_EQ(tape::thread_tape().len(), 4u);
    ASSERT_TRUE(on);
    EXPECT_EQ(on->node().stamp, vals[2].node().stamp);

    // Ragged grid under Flat: finite differences on the node values.
    tape::start_recording_fwd();
    // At (0.3, 0.5) the line at 1 is held at y = 1, so the weights are 0.525, 0.175, 0.3 and 0.
    // The last node still needs an adjoint to read, with value zero.
    auto rg = dual2(kRagged, vals, 0.3, 0.5, kFlat);
    ASSERT_TRUE(rg);
    ASSERT_TRUE(rg->backward_to_mark().ok());
    for (std::size_t i = 0; i < kRagged.size(); ++i) {
        auto up = kRagged, dn = kRagged;
        up[i].v += 1e-6;
        dn[i].v -= 1e-6;
        // The result is linear in the node values, so the central difference has no truncation
        // error and 1e-8 only has to absorb rounding.
        const double fd = (*plain2(up, 0.3, 0.5, kFlat) - *plain2(dn, 0.3, 0.5, kFlat)) / 2e-6;
        EXPECT_NEAR(vals[i].adjoint()->value.value, fd, 1e-8) << i;
    }
}

// A full 3-D grid in scrambled order reproduces a trilinear function exactly; the sensitivities are
// the trilinear weights.
TEST_F(MultilinearTest, ThreeDimensionalGrid) {
    // No variable appears squared, so f is linear along each axis and the uneven grid spacing adds
    // no error.
    auto f = [](double x, double y, double z) {
        return 1.0 + 2 * x - y + 0.5 * z + 0.25 * x * y - 0.75 * y * z + 0.1 * x * z + 0.3 * x * y * z;
    };
    const double gx[] = {0.0, 1.0, 3.0}, gy[] = {-1.0, 0.5}, gz[] = {2.0, 4.0, 5.0};
    std::vector<TrilinearPoint<double>> plain;
    for (double x : gx)
        for (double y : gy)
            for (double z : gz) plain.push_back({x, y, z, f(x, y, z)});
    std::mt19937 rng(7);
    std::shuffle(plain.begin(), plain.end(), rng);
    struct Q { double x, y, z; ExtrapolationPolicy pol; std::optional<double> expected; };
    // Flat moves each coordinate to the nearest end of its axis: (-1, 2, 1) becomes (0, 0.5, 2).
    const Q queries[] = {
        {0.5, 0.0, 3.0, kReject, f(0.5, 0.0, 3.0)},
        {2.0, -0.5, 4.5, kReject, f(2.0, -0.5, 4.5)},
        {3.0, 0.5, 5.0, kReject, f(3.0, 0.5, 5.0)},
        {4.0, 0.0, 3.0, kReject, std::nullopt},
        {4.0, 0.0, 3.0, kFlat, f(3.0, 0.0, 3.0)},
        {-1.0, 2.0, 1.0, kFlat, f(0.0, 0.5, 2.0)},
    };
    for (const auto& q : queries) {
        auto p = TrilinearInterpolator::interpolate_with_extrapolation<double>(plain, q.x, q.y, q.z, q.pol);
        ASSERT_EQ(p.has_value(), q.expected.has_value()) << q.x;
        if (q.expected) {
            EXPECT_NEAR(*p, *q.expected, 1e-13) << q.x;
        }
    }
    // Dual: seven blends on an interior query; weights by finite differences.
    std::vector<Dual> vals;
    std::vector<TrilinearPoint<Dual>> dual;
    for (const auto& p : plain) vals.push_back(Dual::make(p.value));
    for (std::size_t i = 0; i < plain.size(); ++i) dual.push_back({plain[i].x, plain[i].y, plain[i].z, vals[i]});
    // Taken after the inputs are recorded, so the difference counts blends alone: eight corners
    // reduce to four, two and one, which is 4 + 2 + 1 = 7.
    const std::size_t before = tape::thread_tape().len();
    auto d = TrilinearInterpolator::interpolate_with_extrapolation<Dual>(dual, 2.0, -0.5, 4.5, kReject);
    ASSERT_TRUE(d);
    EXPECT_EQ(tape::thread_tape().len(), before + 7);
    EXPECT_NEAR(d->value(), f(2.0, -0.5, 4.5), 1e-13);
    ASSERT_TRUE(d->backward_to_mark().ok());
    double total = 0;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        auto up = plain, dn = plain;
        up[i].value += 1e-6;
        dn[i].value -= 1e-6;
        const double fd = (*TrilinearInterpolator::interpolate_with_extrapolation<double>(up, 2.0, -0.5, 4.5, kReject) -
                           *TrilinearInterpolator::interpolate_with_extrapolation<double>(dn, 2.0, -0.5, 4.5, kReject)) /
                          2e-6;
        const double g = vals[i].adjoint()->value.value;
        EXPECT_NEAR(g, fd, 1e-8) << i;
        total += g;
    }
    // The weights sum to one: raising all nodes by a constant raises the result by the same
    // constant. The ten nodes outside the cell contribute zero.
    EXPECT_NEAR(total, 1.0, 1e-14);
}

// Scattered 3-D nodes: each plane and each line carries its own coordinates.
TEST_F(MultilinearTest, ThreeDimensionalRagged) {
    // Plane 1 has a single line at y = 0.5, so under Reject a query that needs this plane must
    // have y exactly 0.5.
    const std::vector<TrilinearPoint<double>> pts = {
        {0, 0, 0, 0}, {0, 0, 1, 1}, {0, 1, 0, 2}, {0, 1, 2, 4}, {1, 0.5, 0, 10}, {1, 0.5, 2, 20},
    };
    struct Q { double x, y, z; ExtrapolationPolicy pol; std::optional<double> expected; };
    // In the last flat row, line (0, 0) is held at z = 1 and gives 1, while line (0, 1) gives 2 +
    // 0.75 * 2 = 3.5.
    const Q queries[] = {
        // Plane 0: line y=0 gives 1 (on a node), line y=1 gives 3; blended 2. Plane 1: 15. Blend: 8.5.
        {0.5, 0.5, 1.0, kReject, 8.5},
        // y = 0.25 lies below plane 1's only line.
        {0.5, 0.25, 1.0, kReject, std::nullopt},
        {0.5, 0.25, 1.0, kFlat, 0.5 * (0.75 * 1.0 + 0.25 * 3.0) + 0.5 * 15.0},
        // z = 1.5 is beyond line (0, 0)'s range [0, 1].
        {0.0, 0.5, 1.5, kReject, std::nullopt},
        {0.0, 0.5, 1.5, kFlat, 0.5 * 1.0 + 0.5 * 3.5},
        {1.0, 0.5, 2.0, kReject, 20.0},
    };
    for (const auto& q : queries) {
        auto p = TrilinearInterpolator::interpolate_with_extrapolation<double>(pts, q.x, q.y, q.z, q.pol);
        std::vector<TrilinearPoint<Dual>> dp;
        for (const auto& n : pts) dp.push_back({n.x, n.y, n.z, Dual::make(n.value)});
        auto d = TrilinearInterpolator::interpolate_with_extrapolation<Dual>(dp, q.x, q.y, q.z, q.pol);
        ASSERT_EQ(p.has_value(), q.expected.has_value()) << q.x << "," << q.y << "," << q.z;
        ASSERT_EQ(d.has_value(), q.expected.has_value());
        if (q.expected) {
            EXPECT_NEAR(*p, *q.expected, 1e-14);
            EXPECT_NEAR(d->value(), *q.expected, 1e-14);
        }
    }
}
