#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "models/brownianmotion/brownianmotionmodel.hpp"
#include "models/modelutils.hpp"
#include "volatility/volatilitysource.hpp"

using marivel::MVError;
using marivel::Result;
using marivel::ad::dual::Dual;
using marivel::models::brownianmotion::brownianmotionmodel::BrownianMotion;
using marivel::models::montecarloengine::TimeDependentVolatility;
namespace mu = marivel::models::modelutils;
namespace tape = marivel::ad::tape;

namespace {
// 0.2 up to a cut-off time, 0.3 after it, and a failure from a second cut-off on.
class StepVolatility final : public TimeDependentVolatility {
public:
    StepVolatility(double step_at, double fail_at) : step_at_(step_at), fail_at_(fail_at) {}
    Result<double> vol(double t) const override {
        if (t >= fail_at_) return MVError::interpolation("no volatility beyond the last expiry");
        return t < step_at_ ? 0.2 : 0.3;
    }
    Result<double> step_vol(double t0, double t1) const override {
        if (t1 >= fail_at_) return MVError::interpolation("no volatility beyond the last expiry");
        const double cut = std::fmin(std::fmax(step_at_, t0), t1);
        return std::sqrt((0.04 * (cut - t0) + 0.09 * (t1 - cut)) / (t1 - t0));
    }

private:
    double step_at_, fail_at_;
};

BrownianMotion model(std::optional<double> q, double step_at = 1e9, double fail_at = 1e9) {
    return BrownianMotion(q, std::make_unique<StepVolatility>(step_at, fail_at), 100.0, 0.03);
}
}  // namespace

TEST(BrownianMotion, GenerateSteps) {
    std::vector<double> out(1);
    ASSERT_TRUE(model(std::nullopt).generate(std::vector{1.0}, std::vector{0.0}, out).ok());
    EXPECT_DOUBLE_EQ(out[0], 100 * std::exp(0.01));
    ASSERT_TRUE(model(0.01).generate(std::vector{1.0}, std::vector{0.0}, out).ok());
    EXPECT_DOUBLE_EQ(out[0], 100.0);

    // Each step takes its integrated variance (half a year at 0.2, half at 0.3 for the second) and compounds on
    // the previous spot.
    const std::vector<double> times{0.5, 1.5}, draws{1.0, -0.5};
    std::vector<double> path(2);
    ASSERT_TRUE(model(0.01, /*step_at=*/1.0).generate(times, draws, path).ok());
    const double var2 = 0.5 * 0.04 + 0.5 * 0.09;
    const double s1 = 100 * std::exp(std::sqrt(0.5) * 0.2 + (0.02 - 0.02) * 0.5);
    const double s2 = s1 * std::exp(-0.5 * std::sqrt(var2) + 0.02 - 0.5 * var2);
    EXPECT_NEAR(path[0], s1, 1e-12);
    EXPECT_NEAR(path[1], s2, 1e-12);
}

TEST(BrownianMotion, GenerateRefusals) {
    std::vector<double> one(1), two(2);
    auto st = model(std::nullopt).generate(std::vector{0.5, 1.0}, std::vector{0.0, 0.0}, one);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "Invalid value error: times, draws, and scenario must have the same length");
    std::vector<double> none;
    EXPECT_TRUE(model(std::nullopt).generate(none, none, none).ok());
    // A model handed no volatility refuses to step instead of reading through a null owner.
    const BrownianMotion bare(std::nullopt, nullptr, 100.0, 0.03);
    st = bare.generate(std::vector{0.5}, std::vector{0.0}, one);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "Invalid value error: BrownianMotion: volatility not set");

    // A failing volatility passes through; the slots already written stay written.
    two = {-1.0, -1.0};
    st = model(std::nullopt, 1e9, /*fail_at=*/1.0).generate(std::vector{0.5, 1.0}, std::vector{0.0, 0.0}, two);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "Interpolation error: no volatility beyond the last expiry");
    EXPECT_NE(two[0], -1.0);
    EXPECT_EQ(two[1], -1.0);
}

TEST(BrownianMotion, ClosedFormIsTheBlackFormula) {
    tape::start_recording_fwd();
    const Dual f = Dual::make(105.0), v = Dual::make(0.25);
    auto put = BrownianMotion::closed_form_price(f, v, false, 100.0, 2.0);
    auto direct_put = mu::black_put_ad(f, v, 100.0, 2.0);
    ASSERT_TRUE(put.ok() && direct_put.ok());
    EXPECT_EQ(put->value(), direct_put->value());
    auto call = BrownianMotion::closed_form_price(f, v, true, 100.0, 2.0);
    ASSERT_TRUE(call.ok());
    EXPECT_EQ(call->value(), mu::black_call_ad(f, v, 100.0, 2.0)->value());
    EXPECT_NEAR(call->value() - put->value(), 5.0, 1e-12);
    auto bad = BrownianMotion::closed_form_price(f, v, true, 100.0, 0.0);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "Invalid value error: time to expiry must be positive");
    tape::stop_recording_fwd();
}

TEST(BrownianMotion, TermVolatilitiesGiveTheirTotalVarianceAtEachExpiry) {
    // Term vols 0.20 to 1Y and 0.25 to 2Y stripped into forward vols; the log-spot's variance at an expiry is
    // the term variance t sigma^2 whether the dates fall on, between or off the expiries. Each step's share of
    // the variance is read off a unit draw on that step alone (the drift cancels against the zero-draw path).
    const double fwd = std::sqrt((2.0 * 0.0625 - 0.04) / 1.0);
    struct Grid { std::vector<double> times; };
    const Grid grids[] = {{{1.0, 2.0}}, {{0.5, 1.0, 1.5, 2.0}}, {{0.3, 1.3, 2.0}}, {{0.7, 2.0}}, {{2.0}}};
    for (const auto& g : grids) {
        const std::size_t n = g.times.size();
        auto make = [&] {
            auto vol = marivel::volatility::volatilitysource::PiecewiseConstantVolatility::new_({{0.0, 0.2}, {1.0, fwd}});
            return BrownianMotion(0.01, std::make_unique<marivel::volatility::volatilitysource::PiecewiseConstantVolatility>(
                                            std::move(vol).value()),
                                  100.0, 0.03);
        };
        const BrownianMotion bm = make();
        std::vector<double> zero(n, 0.0), base(n), bumped(n);
        ASSERT_TRUE(bm.generate(g.times, zero, base).ok());
        double variance = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<double> unit(n, 0.0);
            unit[i] = 1.0;
            ASSERT_TRUE(bm.generate(g.times, unit, bumped).ok());
            const double dev = std::log(bumped[i] / base[i]);
            variance += dev * dev;
            const double t = g.times[i];
            if (std::fabs(t - 1.0) < 1e-12) EXPECT_NEAR(variance, 1.0 * 0.04, 1e-14) << n;
            if (std::fabs(t - 2.0) < 1e-12) EXPECT_NEAR(variance, 2.0 * 0.0625, 1e-14) << n;
        }
    }
}
