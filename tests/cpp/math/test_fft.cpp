/*
 * Checks the in-place transform fft_core and its inverse ifft on plain doubles and on Dual, the
 * scalar that records on the tape. Known transforms fix the sign convention and scaling, a round
 * trip fixes the inverse, and one backward pass per recording compares adjoints with the exact
 * derivatives of a linear map. Lengths that are not a power of two must be refused by both
 * functions with the input untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "math/fft.hpp"
#include "math/ifft.hpp"

using marivel::ad::dual::Dual;
using marivel::math::fft::Complex;
using marivel::math::fft::fft_core;
using marivel::math::ifft::ifft;
namespace tape = marivel::ad::tape;

namespace {

std::vector<Complex<double>> real_seq(std::vector<double> v) {
    std::vector<Complex<double>> out;
    for (double x : v) out.push_back({x, 0.0});
    return out;
}

}  // namespace

TEST(Fft, KnownTransforms) {
    struct Row {
        const char* name;
        std::vector<double> in;
        bool forward;
        std::vector<std::complex<double>> out;
    };
    // An impulse at position 1 of 4 shows the sign convention: forward, output m is exp(-2 pi i m
    // / 4), giving 1, -i, -1, i. The other direction conjugates this and keeps magnitude 1, so
    // fft_core itself does not divide by the length.
    const Row rows[] = {
        {"impulse", {1, 0, 0, 0}, true, {{1, 0}, {1, 0}, {1, 0}, {1, 0}}},
        {"shifted impulse", {0, 1, 0, 0}, true, {{1, 0}, {0, -1}, {-1, 0}, {0, 1}}},
        {"shifted impulse, inverse direction", {0, 1, 0, 0}, false, {{1, 0}, {0, 1}, {-1, 0}, {0, -1}}},
        // Reference from numpy.fft.fft([1, -2, 0.5, 3, 0, -1.5, 2.25, 4]).
        {"length 8",
         {1.0, -2.0, 0.5, 3.0, 0.0, -1.5, 2.25, 4.0},
         true,
         {{7.25, 0.0},
          {1.3535533905932737, 2.8106601717798214},
          {-1.75, 10.5},
          {0.6464466094067263, -0.6893398282201786},
          {0.25, 0.0},
          {0.6464466094067263, 0.6893398282201786},
          {-1.75, -10.5},
          {1.3535533905932737, -2.8106601717798214}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto a = real_seq(r.in);
        ASSERT_TRUE(fft_core<double>(a, r.forward).ok());
        std::vector<Complex<Dual>> d;
        for (double x : r.in) d.push_back({Dual::constant(x), Dual()});
        ASSERT_TRUE(fft_core<Dual>(d, r.forward).ok());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_NEAR(a[i].re, r.out[i].real(), 1e-14) << i;
            EXPECT_NEAR(a[i].im, r.out[i].imag(), 1e-14) << i;
            // Dual is held to the double result rather than to the table, with a tighter bound,
            // since both types should run the same arithmetic.
            EXPECT_NEAR(d[i].re.value(), a[i].re, 1e-15) << i;
            EXPECT_NEAR(d[i].im.value(), a[i].im, 1e-15) << i;
        }
    }
}

TEST(Fft, RoundTripOnBothScalarTypes) {
    std::vector<Complex<double>> a;
    for (int i = 0; i < 64; ++i) a.push_back({std::sin(0.3 * i) + 0.1 * i, std::cos(1.7 * i)});
    const auto orig = a;
    ASSERT_TRUE(fft_core<double>(a, true).ok());
    ASSERT_TRUE(ifft<double>(a).ok());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_NEAR(a[i].re, orig[i].re, 1e-14);
        EXPECT_NEAR(a[i].im, orig[i].im, 1e-14);
    }

    // Through the tape: the round trip is the identity, so each output's sensitivity to its own input is 1.
    tape::start_recording_fwd();
    std::vector<Complex<Dual>> d;
    for (int i = 0; i < 8; ++i) d.push_back({Dual::make(orig[i].re), Dual::make(orig[i].im)});
    // The transform overwrites d, so the inputs are copied first; their adjoints are read through
    // these copies.
    const auto in = d;
    ASSERT_TRUE(fft_core<Dual>(d, true).ok());
    ASSERT_TRUE(ifft<Dual>(d).ok());
    ASSERT_TRUE(d[3].re.backward_to_mark().ok());
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(in[i].re.adjoint()->value.value, i == 3 ? 1.0 : 0.0, 1e-15) << i;
        EXPECT_NEAR(in[i].im.adjoint()->value.value, 0.0, 1e-15) << i;
    }
    // Sensitivity of the forward transform's real part at m=1 to x[j]: cos(2 pi j / 8).
    tape::start_recording_fwd();
    // d still holds results of the previous recording, so it is refilled with inputs made under
    // the new one.
    d.clear();
    for (int i = 0; i < 8; ++i) d.push_back({Dual::make(orig[i].re), Dual::make(orig[i].im)});
    const auto in2 = d;
    ASSERT_TRUE(fft_core<Dual>(d, true).ok());
    ASSERT_TRUE(d[1].re.backward_to_mark().ok());
    for (int j = 0; j < 8; ++j) {
        EXPECT_NEAR(in2[j].re.adjoint()->value.value, std::cos(2 * M_PI * j / 8), 1e-15) << j;
        // With angle t = 2 pi j / 8, (a + ib)(cos t - i sin t) has real part a cos t + b sin t, so
        // the imaginary input enters with plus sin t. For j = 2 the pair of sensitivities is 0 and
        // 1.
        EXPECT_NEAR(in2[j].im.adjoint()->value.value, std::sin(2 * M_PI * j / 8), 1e-15) << j;
    }
    tape::stop_recording_fwd();
    tape::rewind_to_init_fwd();
}

TEST(Fft, LengthRules) {
    // For length 0 the loop over a checks nothing, so that case just shows that both calls
    // succeed.
    for (std::size_t n : {0u, 1u}) {
        auto a = real_seq(std::vector<double>(n, 2.5));
        EXPECT_TRUE(fft_core<double>(a, true).ok());
        EXPECT_TRUE(ifft<double>(a).ok());
        for (const auto& c : a) EXPECT_EQ(c.re, 2.5);  // unchanged, not scaled
    }
    // 6 and 12 are even, so a test for evenness alone would not be enough to refuse them.
    for (std::size_t n : {3u, 6u, 12u}) {
        auto a = real_seq(std::vector<double>(n, 1.0));
        // Unequal leading values expose a partial run: one sum-and-difference step on 7 and 1
        // would leave 8 and 6.
        a[0].re = 7.0;
        auto f = fft_core<double>(a, true);
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.error().to_string(), "Invalid value error: FFT length must be a power of two");
        auto g = ifft<double>(a);
        ASSERT_FALSE(g.ok());
        EXPECT_EQ(g.error().to_string(), "Invalid value error: IFFT length must be a power of two");
        EXPECT_EQ(a[0].re, 7.0);
        EXPECT_EQ(a[1].re, 1.0);
    }
}
