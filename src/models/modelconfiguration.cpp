/*
 * Renders the configuration types as debug text, range-checks the Gaussian sigma and instantiates
 * the codecs the header declares extern. Text is built from the outside in: ModelConfiguration
 * finds the held model, the model's ParameterSource finds the held source, and that source prints
 * its own parameters.
 */
#include "models/modelconfiguration.hpp"

#include <cmath>

#include "utils/format.hpp"
#include "utils/serialization/codec.hpp"

namespace marivel::models::modelconfiguration {

namespace fmt = marivel::utils::fmt;

Status GaussianRateModelParameters::validate() const {
    // The isfinite test is needed for NaN, since NaN < 0.0 is false and would otherwise pass.
    if (!std::isfinite(sigma) || sigma < 0.0)
        return MVError::invalid_value(
            format("Gaussian short-rate sigma must be finite and non-negative, got {}", fmt::display(sigma)));
    return {};
}

std::string GaussianRateModelParameters::debug_string() const {
    return "GaussianRateModelParameters { sigma: " + fmt::debug(sigma) + " }";
}

std::string LognormalModelParameters::debug_string() const {
    return "LognormalModelParameters { volatility: " + fmt::debug(volatility) + " }";
}

// Defined here rather than in the header, so each P must have an explicit instantiation below or
// its callers fail to link.
template <class P>
std::string ParameterSource<P>::debug_string() const {
    if (const P* p = fixed()) return "Fixed(" + p->debug_string() + ")";
    // With two alternatives, a null fixed() means calibrated() is non-null and can be
    // dereferenced.
    return "Calibrated(" + calibrated()->debug() + ")";
}

template struct ParameterSource<GaussianRateModelParameters>;
template struct ParameterSource<LognormalModelParameters>;

std::string ModelConfiguration::debug_string() const {
    if (const auto* hw = hull_white())
        return "HullWhite { alpha: " + fmt::debug(hw->alpha) +
               ", parameter_source: " + hw->parameter_source.debug_string() + " }";
    if (const auto* bm = brownian_motion())
        return "BrownianMotion { parameter_source: " + bm->parameter_source.debug_string() + ", dividend_rate: " +
               (bm->dividend_rate ? "Some(" + fmt::debug(*bm->dividend_rate) + ")" : std::string("None")) + " }";
    // Lgm is the remaining alternative; a fourth model needs its own branch above, or std::get
    // throws std::bad_variant_access.
    const auto& l = std::get<Lgm>(value);
    return "Lgm { lambda: " + fmt::debug(l.lambda) + ", parameter_source: " + l.parameter_source.debug_string() +
           " }";
}

}  // namespace marivel::models::modelconfiguration

// Keep this list in step with the MV_SERIAL_EXTERN list at the end of the header.
MV_SERIAL_INSTANTIATE(marivel::models::modelconfiguration::GaussianRateModelParameters);
MV_SERIAL_INSTANTIATE(marivel::models::modelconfiguration::LognormalModelParameters);
MV_SERIAL_INSTANTIATE(marivel::models::modelconfiguration::GaussianSource);
MV_SERIAL_INSTANTIATE(marivel::models::modelconfiguration::LognormalSource);
MV_SERIAL_INSTANTIATE(marivel::models::modelconfiguration::HullWhiteModel);
MV_SERIAL_INSTANTIATE(marivel::models::modelconfiguration::BrownianMotionModel);
MV_SERIAL_INSTANTIATE(marivel::models::modelconfiguration::LgmModel);
MV_SERIAL_INSTANTIATE(marivel::models::modelconfiguration::ModelConfiguration);
MV_SERIAL_INSTANTIATE(marivel::models::modelconfiguration::SimulationConfiguration);
