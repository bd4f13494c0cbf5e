#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "models/brownianmotion/brownianmotionmodel.hpp"
#include "models/modelutils.hpp"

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

    // Each step uses the volatility at its end and compounds on the previous spot.
    const std::vector<double> times{0.5, 1.5}, draws{1.0, -0.5};
    std::vector<double> path(2);
    ASSERT_TRUE(model(0.01, /*step_at=*/1.0).generate(times, draws, path).ok());
    const double s1 = 100 * std::exp(std::sqrt(0.5) * 0.2 + (0.02 - 0.02) * 0.5);
    const double s2 = s1 * std::exp(std::sqrt(1.0) * (-0.5 * 0.3) + (0.02 - 0.045) * 1.0);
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
