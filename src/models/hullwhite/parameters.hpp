#pragma once
// Hull-White parameters as the lattice, Fourier and swaption engines take them, and the variance of the
// Hull-White state under a piecewise-constant volatility, on plain and differentiable numbers.
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "core/marketdatahandling/constructedelementstore.hpp"
#include "models/hullwhite/hullwhitecalibrationquality.hpp"
#include "models/hullwhite/hullwhitemodel.hpp"
#include "models/modelconfiguration.hpp"
#include "time/daycounter.hpp"
#include "utils/errors.hpp"

namespace marivel::core::marketdatahandling::marketdata {
struct MarketData;
}

namespace marivel::models::hullwhite::parameters {

// (start time in years, sigma) in schedule order; the first piece also covers the times before its start.
template <class T>
using Pieces = std::vector<std::pair<double, T>>;

// The variance of the state between times s and t: the sum over the pieces of sigma² times the integral of
// exp(-2a (t - u)) over the piece's part of [s, t]; with |a| < 1e-12 the integral is the interval's length.
template <class T>
T hull_white_piecewise_variance(const Pieces<T>& pieces, double a, double s, double t);

// One variance per step of the uniform grid: step i spans [i·dt, dt + i·dt]. Step indices must fit in 32 bits.
template <class T>
Result<std::vector<T>> transition_variances(const Pieces<T>& pieces, double a, double dt, std::size_t n);

// What the lattice, Fourier and swaption engines take of a Hull-White model: the configuration it was made
// from, the sigma schedule (plain, or differentiable with the sensitivities to the volatility quotes), the
// calibration records with the Jacobian of the sigmas to the quoted volatilities, the mean reversion and the
// calibration curve's day counter.
template <class S>
struct HullWhiteParameters {
    using Calibration =
        std::pair<hullwhitecalibrationquality::HullWhiteCalibrationQuality, std::vector<std::vector<double>>>;

    modelconfiguration::ModelConfiguration configuration;
    Pieces<S> pieces;
    std::optional<Calibration> calibration;
    double alpha = 0.0;
    std::optional<time::daycounter::DayCounter> day_counter;
    // How a calibrated schedule moves with the discount factors of the curve it was calibrated on, and the index
    // of that curve among the constructed elements.
    std::optional<hullwhitecalibration::CurveJacobian> curve_jacobian{};
    std::optional<indices::marketindex::MarketIndex> calibration_curve{};

    // From a HullWhite configuration: a fixed sigma (finite, non-negative) gives one piece at 0; a calibrated
    // source starts with no pieces.
    static Result<HullWhiteParameters> new_(modelconfiguration::ModelConfiguration configuration)
        requires std::is_same_v<S, double>;

    // The calibration a calibrated Hull-White source asks the market-data provider for.
    std::optional<modelconfiguration::ModelCalibrationConfiguration> calibration_request() const;

    // For a calibrated Hull-White source: calibrates a model with this mean reversion on the answer's discount
    // curve of the index (on the quotes' reference date), to the answer's quotes at its level and its surfaces
    // and cubes, then adopts it as below. A fixed source does nothing. Nothing changes unless every step passes.
    Status resolve_calibration(const core::marketdatahandling::marketdata::MarketData& data,
                               const indices::marketindex::MarketIndex& index)
        requires std::is_same_v<S, double>;

    // Takes over a calibrated model's schedule, records and Jacobian with the curve's day counter: the last
    // steps of resolving a calibration. Nothing changes unless every check passes.
    Status adopt_calibration(const hullwhitemodel::HullWhite& model, time::daycounter::DayCounter day_counter)
        requires std::is_same_v<S, double>;

    // The differentiable copy: each sigma a tape input moved by J · (surface or cube volatility − market
    // volatility), so that it carries the sensitivities to the volatility quotes, and by the curve Jacobian
    // times (discount factor − its value) on the calibration curve, so that it follows the curve's quotes too.
    Result<HullWhiteParameters<ad::dual::Dual>> ad_parameters(
        const core::marketdatahandling::constructedelementstore::ConstructedElementStore& store) const
        requires std::is_same_v<S, double>;
};

}  // namespace marivel::models::hullwhite::parameters
