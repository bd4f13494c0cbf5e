#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "math/probability/norm_cdf.hpp"

using marivel::ad::dual::Dual;
using marivel::ad::forward::Fwd2;
using marivel::math::probability::norm_cdf::norm_cdf;
namespace tape = marivel::ad::tape;

// Reference values computed independently with mpmath (50 digits): ncdf(x) and npdf(x), rounded to double.
// The last column is the relative accuracy the approximation reaches there: 1e-14 from x = -2 upwards; in
// the lower tail its relative error grows (to about 1e-8 near x = -7.5..-10) while the absolute error
// stays below 1e-15.
TEST(NormCdf, ReferenceValues) {
    struct Row { double x, cdf, pdf, rel; };
    const Row rows[] = {
        {-37.0, 5.725571222524577e-300, 2.1200065515246056e-298, 1e-13},
        {-30.0, 4.906713927148187e-198, 1.4736461348785476e-196, 1e-12},
        {-20.0, 2.7536241186062337e-89, 5.520948362159764e-88, 1e-10},
        {-10.0, 7.619853024160525e-24, 7.694598626706419e-23, 1e-8},
        {-7.5, 3.1908916729108963e-14, 2.4343205330290096e-13, 1e-8},
        {-5.0, 2.866515718791939e-07, 1.4867195147342977e-06, 1e-10},
        {-3.0, 0.0013498980316300946, 0.0044318484119380075, 1e-13},
        {-2.0, 0.02275013194817921, 0.05399096651318805, 1e-14},
        {-1.5, 0.06680720126885807, 0.12951759566589172, 1e-14},
        {-1.0, 0.15865525393145705, 0.24197072451914334, 1e-14},
        {-0.5, 0.3085375387259869, 0.35206532676429947, 1e-14},
        {-0.001, 0.49960105778608893, 0.39894208093034234, 1e-14},
        {0.0, 0.5, 0.3989422804014327, 1e-14},
        {0.3, 0.6179114221889527, 0.3813878154605241, 1e-14},
        {1.0, 0.8413447460685429, 0.24197072451914334, 1e-14},
        {1.959963984540054, 0.975, 0.05844506980503538, 1e-14},
        {2.5, 0.9937903346742238, 0.017528300493568537, 1e-14},
        {4.0, 0.9999683287581669, 0.00013383022576488534, 1e-14},
        {6.0, 0.9999999990134123, 6.075882849823285e-09, 1e-14},
        {8.0, 0.9999999999999993, 5.052271083536892e-15, 1e-14},
    };
    for (const auto& r : rows) {
        const double v = norm_cdf(r.x);
        EXPECT_NEAR(v, r.cdf, r.rel * r.cdf) << r.x;
        EXPECT_NEAR(v, r.cdf, 1e-15) << r.x;
        Dual x = Dual::constant(r.x);
        Dual y = norm_cdf(x);
        EXPECT_EQ(y.value(), v) << r.x;
        // The derivative is that of the approximation: close to the density, not identical.
        tape::start_recording_fwd();
        Dual xi(Fwd2{{r.x, 1.0}, {0.0, 0.0}}, tape::new_leaf());
        Dual yi = norm_cdf(xi);
        EXPECT_NEAR(yi.fwd().value.tangent, r.pdf, 1e-8 * r.pdf) << r.x;
        ASSERT_TRUE(yi.backward_to_mark().ok());
        EXPECT_NEAR(xi.adjoint()->value.value, yi.fwd().value.tangent, 1e-15 * r.pdf) << r.x;
    }
    tape::stop_recording_fwd();
    tape::rewind_to_init_fwd();
}

TEST(NormCdf, BranchesAndSpecialValues) {
    EXPECT_EQ(norm_cdf(0.0), 0.5);
    EXPECT_EQ(norm_cdf(-0.0), 0.5);
    // -10/sqrt(2) takes the continued fraction; the next double towards zero the rational branch.
    EXPECT_NEAR(norm_cdf(-7.071067811865475), 7.6872989444e-13, 1e-22);
    EXPECT_NEAR(norm_cdf(std::nextafter(-7.071067811865475, 0.0)), 7.6872989944e-13, 1e-22);
    EXPECT_EQ(norm_cdf(-37.5), 0.0);
    EXPECT_EQ(norm_cdf(37.5), 1.0);
    EXPECT_GT(norm_cdf(-37.0), 0.0);
    EXPECT_TRUE(std::isnan(norm_cdf(std::numeric_limits<double>::quiet_NaN())));
    for (double x : {0.3, 1.7, 5.0, 9.0}) EXPECT_NEAR(norm_cdf(x) + norm_cdf(-x), 1.0, 1e-15) << x;

    tape::start_recording_fwd();
    struct Row { double x; double slope; };
    for (const Row& r : {Row{37.5, 0.0}, Row{-37.5, 0.0}, Row{0.0, 0.3989422804014378}, Row{-0.0, 0.3989422804014378}}) {
        Dual x = Dual::make(r.x);
        Dual y = norm_cdf(x);
        ASSERT_TRUE(y.backward_to_mark().ok());
        EXPECT_NEAR(x.adjoint()->value.value, r.slope, 1e-15) << r.x;
    }
    tape::stop_recording_fwd();
    tape::rewind_to_init_fwd();
}
