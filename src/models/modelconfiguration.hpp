#pragma once
// Which stochastic model serves a market index, with the model's own constant and where its volatility
// parameter comes from. Read and written through the shared dict and JSON forms; field order is the key order.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "indices/marketindex.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/codecfwd.hpp"
#include "volatility/modelcalibration.hpp"

namespace marivel::models::modelconfiguration {

using volatility::modelcalibration::ModelCalibrationConfiguration;

// The volatility of a Gaussian short-rate model (Hull-White, LGM), in absolute rate units per square root of
// a year. Read as a newtype payload, so a JSON array of its one field is accepted too.
struct GaussianRateModelParameters {
    static constexpr bool serial_newtype = true;
    double sigma = 0.0;

    // Finite and non-negative (-0 and subnormals pass); reading checks no range, users call this.
    Status validate() const;
    std::string debug_string() const;

    template <class V>
    static void describe(V& v) {
        v.record("GaussianRateModelParameters");
        v.deny_unknown_fields();
        v.field("sigma", &GaussianRateModelParameters::sigma);
    }
    friend bool operator==(const GaussianRateModelParameters&, const GaussianRateModelParameters&) = default;
};

// The lognormal volatility per square root of a year of a Brownian-motion model.
struct LognormalModelParameters {
    static constexpr bool serial_newtype = true;
    double volatility = 0.0;

    std::string debug_string() const;

    template <class V>
    static void describe(V& v) {
        v.record("LognormalModelParameters");
        v.deny_unknown_fields();
        v.field("volatility", &LognormalModelParameters::volatility);
    }
    friend bool operator==(const LognormalModelParameters&, const LognormalModelParameters&) = default;
};

// Fixed: the parameter is given. Calibrated: it is calibrated to the instruments the configuration selects.
template <class P>
struct ParameterSource {
    std::variant<P, ModelCalibrationConfiguration> value;

    bool is_fixed() const { return value.index() == 0; }
    const P* fixed() const { return std::get_if<0>(&value); }
    const ModelCalibrationConfiguration* calibrated() const { return std::get_if<1>(&value); }

    std::string debug_string() const;

    template <class V>
    static void describe(V& v) {
        v.tagged("ParameterSource", &ParameterSource::value, {"Fixed", "Calibrated"});
    }
    friend bool operator==(const ParameterSource&, const ParameterSource&) = default;
};

using GaussianSource = ParameterSource<GaussianRateModelParameters>;
using LognormalSource = ParameterSource<LognormalModelParameters>;

// The variants of a model configuration (their names in the dict form drop the suffix).
// Hull-White short-rate model; alpha is the mean-reversion speed per year.
struct HullWhiteModel {
    double alpha = 0.0;
    GaussianSource parameter_source;
    template <class V>
    static void describe(V& v) {
        v.record("HullWhite");
        v.deny_unknown_fields();
        v.field("alpha", &HullWhiteModel::alpha);
        v.field("parameter_source", &HullWhiteModel::parameter_source);
    }
    friend bool operator==(const HullWhiteModel&, const HullWhiteModel&) = default;
};
// Geometric Brownian motion of an equity or FX level; the dividend rate is a continuous yield.
struct BrownianMotionModel {
    LognormalSource parameter_source;
    std::optional<double> dividend_rate;  // absent is written as null
    template <class V>
    static void describe(V& v) {
        v.record("BrownianMotion");
        v.deny_unknown_fields();
        v.field("parameter_source", &BrownianMotionModel::parameter_source);
        v.field("dividend_rate", &BrownianMotionModel::dividend_rate);
    }
    friend bool operator==(const BrownianMotionModel&, const BrownianMotionModel&) = default;
};
// One-factor linear Gauss-Markov rate model; lambda is its mean reversion.
struct LgmModel {
    double lambda = 0.0;
    GaussianSource parameter_source;
    template <class V>
    static void describe(V& v) {
        v.record("Lgm");
        v.deny_unknown_fields();
        v.field("lambda", &LgmModel::lambda);
        v.field("parameter_source", &LgmModel::parameter_source);
    }
    friend bool operator==(const LgmModel&, const LgmModel&) = default;
};

struct ModelConfiguration {
    using HullWhite = HullWhiteModel;
    using BrownianMotion = BrownianMotionModel;
    using Lgm = LgmModel;

    std::variant<HullWhite, BrownianMotion, Lgm> value;

    const HullWhite* hull_white() const { return std::get_if<HullWhite>(&value); }
    const BrownianMotion* brownian_motion() const { return std::get_if<BrownianMotion>(&value); }
    const Lgm* lgm() const { return std::get_if<Lgm>(&value); }

    // HullWhite { alpha: 0.03, parameter_source: Fixed(GaussianRateModelParameters { sigma: 0.01 }) }
    std::string debug_string() const;

    template <class V>
    static void describe(V& v) {
        v.tagged("ModelConfiguration", &ModelConfiguration::value, {"HullWhite", "BrownianMotion", "Lgm"});
    }
    friend bool operator==(const ModelConfiguration&, const ModelConfiguration&) = default;
};

// One configured Monte Carlo simulation of a market index: the model, the number of paths and the seed, and the
// date grid (horizon, frequency, day counter). Reading checks no range; keys it does not define are ignored.
struct SimulationConfiguration {
    indices::marketindex::MarketIndex market_index;
    ModelConfiguration model;
    std::uint64_t n_paths = 1000;
    std::uint64_t seed = 42;
    time::period::Period horizon;
    time::enums::Frequency frequency = time::enums::Frequency::Monthly;
    time::daycounter::DayCounter day_counter = time::daycounter::DayCounter::Actual365;

    template <class V>
    static void describe(V& v) {
        v.record("SimulationConfiguration");
        v.field("market_index", &SimulationConfiguration::market_index);
        v.field("model", &SimulationConfiguration::model);
        v.field("n_paths", &SimulationConfiguration::n_paths, {.defaulted = true});
        v.field("seed", &SimulationConfiguration::seed, {.defaulted = true});
        v.field("horizon", &SimulationConfiguration::horizon);
        v.field("frequency", &SimulationConfiguration::frequency, {.defaulted = true});
        v.field("day_counter", &SimulationConfiguration::day_counter, {.defaulted = true});
    }
    friend bool operator==(const SimulationConfiguration&, const SimulationConfiguration&) = default;
};

}  // namespace marivel::models::modelconfiguration

// Dict-form codecs, compiled once in modelconfiguration.cpp.
MV_SERIAL_EXTERN(marivel::models::modelconfiguration::GaussianRateModelParameters);
MV_SERIAL_EXTERN(marivel::models::modelconfiguration::LognormalModelParameters);
MV_SERIAL_EXTERN(marivel::models::modelconfiguration::GaussianSource);
MV_SERIAL_EXTERN(marivel::models::modelconfiguration::LognormalSource);
MV_SERIAL_EXTERN(marivel::models::modelconfiguration::HullWhiteModel);
MV_SERIAL_EXTERN(marivel::models::modelconfiguration::BrownianMotionModel);
MV_SERIAL_EXTERN(marivel::models::modelconfiguration::LgmModel);
MV_SERIAL_EXTERN(marivel::models::modelconfiguration::ModelConfiguration);
MV_SERIAL_EXTERN(marivel::models::modelconfiguration::SimulationConfiguration);
