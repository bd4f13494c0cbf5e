#pragma once
// The one-factor linear Gauss-Markov rate model of one currency and curve, and the log-Euler FX and equity
// components that ride on it. The rate model exists on double (a path generator) and on Dual (the analytic
// quantities of the market model).
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "core/marketdatahandling/constructedelementstore.hpp"
#include "models/hullwhite/hullwhitemodel.hpp"
#include "models/modelconfiguration.hpp"
#include "models/montecarloengine.hpp"
#include "quotes/quote.hpp"
#include "quotes/quoteselector.hpp"
#include "rates/yieldtermstructure/interestratestermstructure.hpp"
#include "utils/errors.hpp"

namespace marivel::models::lgm::lgmcomponents {

using ad::dual::Dual;
template <class T>
using Curve = rates::yieldtermstructure::interestratestermstructure::InterestRatesTermStructure<T>;
// (start time, sigma) pieces; start times strictly increase.
template <class T>
using SigmaSchedule = std::vector<std::pair<double, T>>;

// |lambda| below this takes the zero-reversion limit forms.
inline constexpr double kSmallLambda = 1e-14;
// The largest log-variance H(t)^2 zeta(t) of a simulated numeraire (H shifted to vanish at the run's last time).
// A deflated cashflow's weight exp(-H x - H^2 zeta / 2) is lognormal with this log-variance v: its mean is carried
// by draws about sqrt(v) standard deviations out, so a path average is sound only while those draws are common.
// At 4 they lie 2 deviations out (1 path in 44) and one path's relative spread is sqrt(e^4 - 1) = 7.3; past it the
// weights' mean is carried by rarer and rarer paths and a run of thousands of paths comes out biased low.
inline constexpr double kMaxNumeraireLogVariance = 4.0;
// The day of the one-day forward difference that stands for the instantaneous forward rate.
inline constexpr double kForwardDay = 1.0 / 365.0;

// What a calibration reads besides the curve: the constructed surfaces and cubes, the quotes with their
// reference date, and the quote side.
struct CalibrationInputs {
    const core::marketdatahandling::constructedelementstore::ConstructedElementStore& store;
    const quotes::quoteselector::QuoteSelector& quotes;
    quotes::quote::Level level = quotes::quote::Level::Mid;
};

// Calibrates a Hull-White model to the instruments a calibration configuration selects.
Status calibrate_hull_white(hullwhite::hullwhitemodel::HullWhite& model,
                            const volatility::modelcalibration::ModelCalibrationConfiguration& configuration,
                            const CalibrationInputs& inputs, const Curve<double>& curve);

struct NoPathGenerator {};
template <class T>
using RateModelBase = std::conditional_t<std::is_same_v<T, double>, montecarloengine::PathGenerator, NoPathGenerator>;

template <class T>
class LgmRateModel final : public RateModelBase<T> {
public:
    // The schedule must be non-empty with strictly increasing start times; nothing else is checked. The curve
    // is borrowed: the model must not outlive it.
    static Result<LgmRateModel> new_piecewise(T lambda, SigmaSchedule<T> sigma_schedule, const Curve<T>& curve);

    // sigma(t): the last piece starting at or before t; the first piece before the second one starts.
    const T& sigma(double t) const;
    // H(t) = (1 - exp(-lambda t)) / lambda; t for a vanishing lambda (a constant). With a horizon T_h set,
    // H(t) - H(T_h): the same prices, x still driftless, and the numeraire's variance vanishes at T_h.
    T H(double t) const;
    // alpha(t) = sigma(t) exp(lambda t).
    T alpha(double t) const;
    // zeta(t) = integral over [0, t] of sigma(s)^2 exp(2 lambda s), piece by piece; 0 for t <= 0.
    T zeta(double t) const;
    // The constant alpha whose variance over [t0, t1] is zeta(t1) - zeta(t0): the state's exact step is this
    // times the driver's increment over the step. t1 > t0.
    T step_alpha(double t0, double t1) const;

    // N(t, x) = exp(H x + H^2 zeta / 2) / P(t).
    Result<T> numeraire(const T& x, double t) const;
    // The price at t of the zero bond maturing at big_t, given the state x.
    Result<T> P_discount(const T& x, double t, double big_t) const;
    // g H(T) zeta(t) + g x + f(0, T) with g = exp(-lambda T) and f the curve's one-day forward at T; the short
    // rate when t = T.
    Result<T> instantaneous_forward_rate(const T& x, double t, double big_t) const;
    // The drift of this (foreign) model's state under the domestic measure.
    T gamma_under_domestic_measure(const LgmRateModel& domestic, double t, double fx_vol, double rho_foreign_fx,
                                   double rho_domestic_foreign) const;
    // The same formulas from their parts, for callers that keep P(t), H(t), zeta(t) of a date and P(T), H(T) of a
    // maturity across calls (a path reads them once). Each recorded expression has at most four operands, so a
    // tape node keeps its parents inline.
    T discount_from_parts(const T& x, const T& p_t, const T& h_t, const T& zeta_t, const T& p_big_t,
                          const T& h_big_t) const;
    T numeraire_from_parts(const T& x, const T& p_t, const T& h_t, const T& zeta_t) const;
    T forward_from_parts(const T& x, const T& g_big_t, const T& h_big_t, const T& zeta_t, const T& f0) const;
    // gamma from alpha_f(t), alpha_d(t), H_d(t), H_f(t).
    static T gamma_from_parts(const T& alpha_f, const T& alpha_d, const T& h_d, const T& h_f, double fx_vol,
                              double rho_foreign_fx, double rho_domestic_foreign);
    // x + drift dt + alpha dw with alpha = alpha(t).
    static T euler_from_parts(const T& x, const T& drift, const T& alpha_t, double dt, double dw);
    // g(T) = exp(-lambda T), 1 for a vanishing lambda.
    T g(double big_t) const;
    // f(0, T): the one-day forward difference of the curve at T.
    Result<T> curve_forward(double big_t) const;

    // x + drift dt + alpha(t) dw.
    T evolve_factor_euler(const T& x, const T& drift, double t, double dt, double dw) const;

    // Slot i: the simulated short rate at times[i]; the driftless state takes one Euler step per time with alpha
    // at the start of the step. Times must be positive and strictly increasing.
    Status generate(std::span<const double> times, std::span<const double> draws, std::span<double> scenario) const
        requires std::is_same_v<T, double>;

    // From an Lgm model configuration: a fixed sigma (finite, not negative) or a calibrated schedule.
    static Result<LgmRateModel> from_configuration(const modelconfiguration::ModelConfiguration& configuration,
                                                   const Curve<double>& curve, const CalibrationInputs& inputs)
        requires std::is_same_v<T, double>;
    // The sigma schedule of a Hull-White calibration with mean reversion lambda.
    static Result<LgmRateModel> calibrated(const Curve<double>& curve,
                                           const volatility::modelcalibration::ModelCalibrationConfiguration& configuration,
                                           const CalibrationInputs& inputs, double lambda)
        requires std::is_same_v<T, double>;

    const SigmaSchedule<T>& sigma_schedule() const { return sigma_schedule_; }
    const Curve<T>& curve() const { return *curve_; }
    const T& lambda() const { return lambda_; }
    bool small_lambda() const;

    // The simulation's last time, where H is made to vanish (0: H unshifted). Every price is the same under
    // any shift of H; the market model that simulates this rate model chooses it for all the rate models it
    // reads, so that they share one measure.
    void set_horizon(double horizon) const { horizon_ = horizon; }
    double horizon() const { return horizon_; }
    // H(t)^2 zeta(t) in plain numbers: the log-variance of the numeraire at t.
    double numeraire_log_variance(double t) const;

private:
    LgmRateModel(SigmaSchedule<T> schedule, const Curve<T>& curve, T lambda)
        : sigma_schedule_(std::move(schedule)), curve_(&curve), lambda_(std::move(lambda)) {}

    SigmaSchedule<T> sigma_schedule_;
    const Curve<T>* curve_;
    T lambda_;
    // A choice of measure, not a parameter: set by the market model on every rate model it reads.
    mutable double horizon_ = 0.0;
};

// Refuses a mean reversion that no path could be simulated with, naming the field it came from.
Status check_lambda(double lambda, std::string_view field);

// Checks the two schedule invariants with the constructor's messages.
Status check_sigma_schedule_times(std::span<const double> start_times);

// The log-Euler step of an FX spot (units of domestic currency per unit of foreign) between two LGM currencies.
// The rate models are borrowed.
struct LgmFxModel {
    const LgmRateModel<Dual>* domestic = nullptr;
    const LgmRateModel<Dual>* foreign = nullptr;
    Dual sigma;
    Dual rho;  // with the domestic rate driver
    Dual initial_spot;

    Result<Dual> evolve_fx_spot_log_euler(const Dual& spot, const Dual& x_domestic, const Dual& x_foreign, double t,
                                          double dt, double dw) const;
    // The step from the short rates r_d, r_f and the domestic alpha(t), H(t) at the step's start.
    Dual evolve_from_parts(const Dual& spot, const Dual& r_domestic, const Dual& r_foreign, const Dual& alpha_d,
                           const Dual& h_d, double dt, double dw) const;
};

// The log-Euler step of an equity spot in one LGM currency; the rate model is borrowed.
struct LgmEquityModel {
    const LgmRateModel<Dual>* domestic = nullptr;
    Dual sigma;
    Dual dividend_yield;
    Dual rho;  // with the domestic rate driver
    Dual initial_spot;

    Result<Dual> evolve_spot_log_euler(const Dual& spot, const Dual& x_domestic, double t, double dt, double dw) const;
    Dual evolve_from_parts(const Dual& spot, const Dual& r_domestic, const Dual& alpha_d, const Dual& h_d, double dt,
                           double dw) const;
};

}  // namespace marivel::models::lgm::lgmcomponents
