/*
 * Computes the closed-form quantities of the one-factor LGM rate model and steps the FX and equity
 * spots that depend on it. A model comes from a fixed sigma or from a Hull-White calibration whose
 * pieces become its schedule; sigma(t), H(t) and zeta(t) are then rebuilt from that schedule,
 * lambda and the horizon at every call. The public pricing methods read the borrowed curve, gather
 * these quantities and hand them to the matching *_from_parts method, which holds the formula. The
 * horizon shifts H, so quantities that are combined must be taken under one horizon setting. On
 * plain doubles the model also generates short-rate paths.
 */
#include "models/lgm/lgmcomponents.hpp"

#include <cmath>

#include "ad/scalar.hpp"
#include "models/reversionseries.hpp"
#include "utils/format.hpp"

namespace marivel::models::lgm::lgmcomponents {

namespace scalar = ad::scalar;

namespace {

using ad::scalar::constant;

}  // namespace

// Calibrates the model in place; the caller reads the fitted pieces from vol_func() afterwards, as
// calibrated() does.
Status calibrate_hull_white(hullwhite::hullwhitemodel::HullWhite& model,
                            const volatility::modelcalibration::ModelCalibrationConfiguration& configuration,
                            const CalibrationInputs& inputs, const Curve<double>& curve) {
    return model.calibrate_with_configuration(configuration, inputs.store, inputs.quotes, curve, inputs.level);
}

// Zero and negative reversions pass; only NaN and the infinities are refused. The field name goes
// into the message so that the user can tell which input was wrong.
Status check_lambda(double lambda, std::string_view field) {
    if (std::isfinite(lambda)) return {};
    return MVError::invalid_value(
        format("LGM {} (mean reversion) must be finite, got {}", field, utils::fmt::display(lambda)));
}

// A single start time passes whatever its value, since there is no pair to compare. Starts 0, 1, 1
// fail at the last pair. The loops below that stop at the first later start depend on this order.
Status check_sigma_schedule_times(std::span<const double> start_times) {
    if (start_times.empty()) return MVError::invalid_value("LgmRateModel: sigma schedule cannot be empty");
    for (std::size_t i = 1; i < start_times.size(); ++i)
        if (!(start_times[i] > start_times[i - 1]))  // a NaN fails too
            return MVError::invalid_value("LgmRateModel: sigma schedule times must be strictly increasing");
    return {};
}

template <class T>
Result<LgmRateModel<T>> LgmRateModel<T>::new_piecewise(T lambda, SigmaSchedule<T> sigma_schedule,
                                                       const Curve<T>& curve) {
    // The start times are copied out as plain doubles so that one non-template check serves both
    // number types. This must come before the schedule is moved into the model.
    std::vector<double> starts;
    starts.reserve(sigma_schedule.size());
    for (const auto& piece : sigma_schedule) starts.push_back(piece.first);
    MV_CHECK(check_sigma_schedule_times(starts));
    return LgmRateModel(std::move(sigma_schedule), curve, std::move(lambda));
}

template <class T>
bool LgmRateModel<T>::small_lambda() const {
    // Judged on the plain value and its magnitude, so a small negative lambda counts too. Every
    // formula that divides by lambda tests this or the series first, which keeps a zero lambda out
    // of the denominator.
    return std::fabs(scalar::value(lambda_)) < kSmallLambda;
}

template <class T>
const T& LgmRateModel<T>::sigma(double t) const {
    std::size_t k = 0;
    for (std::size_t i = 1; i < sigma_schedule_.size() && sigma_schedule_[i].first <= t; ++i) k = i;
    return sigma_schedule_[k].second;
}

template <class T>
T LgmRateModel<T>::H(double t) const {
    // A horizon of exactly 0 means that no shift was set. The limit form returns a constant, so on
    // Dual it carries no sensitivity to lambda.
    if (horizon_ == 0.0) {
        if (small_lambda()) return constant<T>(t);
        // growth_ratio(y) stands for (exp(y) - 1) / y, so t times the ratio at -lambda t equals (1
        // - exp(-lambda t)) / lambda. It avoids subtracting two nearly equal numbers when the
        // exponent is small.
        if (reversionseries::use_series(scalar::value(lambda_) * t, t)) {
            T h = t * reversionseries::growth_ratio(T((0.0 - lambda_) * t));
            return h;
        }
        T h = (1.0 - scalar::exp((0.0 - lambda_) * t)) / lambda_;
        return h;
    }
    // H(t) - H(T_h) = (exp(-lambda T_h) - exp(-lambda t)) / lambda: no cancellation near T_h.
    if (small_lambda()) return constant<T>(t - horizon_);
    const T minus_lambda = 0.0 - lambda_;
    if (reversionseries::use_series(scalar::value(lambda_) * (t - horizon_), t - horizon_)) {
        // exp(-lambda T_h) (1 - exp(-lambda (t - T_h))) / lambda, the ratio from its series.
        T h = scalar::exp(minus_lambda * horizon_) *
              ((t - horizon_) * reversionseries::growth_ratio(T(minus_lambda * (t - horizon_))));
        return h;
    }
    T h = (scalar::exp(minus_lambda * horizon_) - scalar::exp(minus_lambda * t)) / lambda_;
    return h;
}

// Repeats H and zeta on plain doubles, so a check on Dual models records nothing on the tape. With
// lambda 0, sigma 0.01 and no horizon, t = 30 gives 30² · 0.003 = 2.7; a horizon of 30 brings it
// to 0 there, and at t = 20 it is (-10)² · 0.002 = 0.2.
template <class T>
double LgmRateModel<T>::numeraire_log_variance(double t) const {
    if (t <= 0.0) return 0.0;
    const double lambda = scalar::value(lambda_);
    const bool small = small_lambda();
    // H without its shift; expm1 keeps the digits that 1 - exp would lose for a small lambda u.
    const auto raw = [&](double u) { return small ? u : -std::expm1(-lambda * u) / lambda; };
    const double h = raw(t) - (horizon_ == 0.0 ? 0.0 : raw(horizon_));
    double z = 0.0;
    const std::size_t n = sigma_schedule_.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double a = i == 0 ? 0.0 : sigma_schedule_[i].first;
        if (t <= a) break;
        const double b = i + 1 < n ? std::fmin(sigma_schedule_[i + 1].first, t) : t;
        if (a >= b) continue;
        const double s = scalar::value(sigma_schedule_[i].second);
        if (small) z += s * s * (b - a);
        else if (reversionseries::use_series(2.0 * lambda * (b - a), b - a))
            z += s * s * (std::exp(2.0 * lambda * a) * (b - a) * reversionseries::growth_ratio(2.0 * lambda * (b - a)));
        else z += s * s * (std::exp(2.0 * lambda * b) - std::exp(2.0 * lambda * a)) / (2.0 * lambda);
    }
    return h * h * z;
}

// Must take the same small-lambda decision as zeta, which likewise treats exp(lambda t) as 1 in
// that case.
template <class T>
T LgmRateModel<T>::alpha(double t) const {
    if (small_lambda()) return sigma(t);
    T a = sigma(t) * scalar::exp(lambda_ * t);
    return a;
}

// Sums sigma² times the integral of exp(2 lambda s) over each piece, the last one cut at t. With
// lambda 0 and sigma 0.01 from 0 and 0.02 from 1, zeta(1.5) = 0.0001 · 1 + 0.0004 · 0.5 = 0.0003.
template <class T>
T LgmRateModel<T>::zeta(double t) const {
    T z = scalar::zero<T>();
    if (t <= 0.0) return z;
    const bool small = small_lambda();
    const std::size_t n = sigma_schedule_.size();
    for (std::size_t i = 0; i < n; ++i) {
        // The first piece is counted from 0 whatever its own start, in line with sigma(t), which
        // also uses it for earlier times.
        const double a = i == 0 ? 0.0 : sigma_schedule_[i].first;
        if (t <= a) break;
        const double b = i + 1 < n ? std::fmin(sigma_schedule_[i + 1].first, t) : t;
        if (a >= b) continue;
        const T& s = sigma_schedule_[i].second;
        if (small) {
            z += s * s * (b - a);
        } else {
            const T two_lambda = lambda_ * 2.0;
            const T ss = s * s;
            if (reversionseries::use_series(2.0 * scalar::value(lambda_) * (b - a), b - a)) {
                // exp(2 lambda a) (exp(2 lambda (b - a)) - 1) / (2 lambda), the ratio from its series.
                T c = ss * (scalar::exp(two_lambda * a) *
                            ((b - a) * reversionseries::growth_ratio(T(two_lambda * (b - a)))));
                z += c;
                continue;
            }
            T c = ss * (scalar::exp(two_lambda * b) - scalar::exp(two_lambda * a)) / two_lambda;
            z += c;
        }
    }
    return z;
}

// Spreads the step's variance evenly over its length, so alpha² · dt equals the growth of zeta
// even when sigma changes inside the step. With lambda 0 and sigma 0.01 until 1, then 0.02, the
// step from 0.5 to 1.5 has variance 0.00025 and alpha 0.0158.
template <class T>
T LgmRateModel<T>::step_alpha(double t0, double t1) const {
    const double dt = t1 - t0;
    // Within one piece: sigma times the root of the piece's weight per unit of time, smooth in sigma even at 0.
    const std::size_t n = sigma_schedule_.size();
    // k ends as the piece in force at t0. A piece starting exactly at t1 does not split the step,
    // because it adds nothing to the variance before t1.
    std::size_t k = 0;
    bool one_piece = true;
    for (std::size_t i = 1; i < n; ++i) {
        const double start = sigma_schedule_[i].first;
        if (start <= t0) k = i;
        else if (start < t1) one_piece = false;
    }
    if (one_piece) {
        const T& s = sigma_schedule_[k].second;
        if (small_lambda()) return s;
        const T two_lambda = lambda_ * 2.0;
        const T w = reversionseries::use_series(2.0 * scalar::value(lambda_) * dt, dt)
                        ? T(scalar::exp(two_lambda * t0) * (dt * reversionseries::growth_ratio(T(two_lambda * dt))))
                        : T((scalar::exp(two_lambda * t1) - scalar::exp(two_lambda * t0)) / two_lambda);
        T a = s * scalar::sqrt(w / dt);
        return a;
    }
    const T dz = zeta(t1) - zeta(t0);
    // The square root has an infinite slope at 0, so a step without variance returns a plain zero
    // instead of dividing by that root in the derivatives.
    if (!(scalar::value(dz) > 0.0)) return scalar::zero<T>();
    T a = scalar::sqrt(dz / dt);
    return a;
}

// Reads the curve one day past big_t, so the curve must answer there as well; a failure of either
// lookup is returned. On a flat continuously compounded 3% curve the ratio is exp(-0.03 / 365) and
// the result 0.03.
template <class T>
Result<T> LgmRateModel<T>::curve_forward(double big_t) const {
    MV_TRY(T p0, curve_->discount_factor_from_time(big_t));
    MV_TRY(T p1, curve_->discount_factor_from_time(big_t + kForwardDay));
    T f = -scalar::ln(p1 / p0) / kForwardDay;
    return f;
}

// This is the slope of H at big_t, which is why it multiplies both the state and the zeta term in
// the forward rate. The horizon does not enter, as a shift leaves the slope unchanged.
template <class T>
T LgmRateModel<T>::g(double big_t) const {
    if (small_lambda()) return constant<T>(1.0);
    T g = scalar::exp((0.0 - lambda_) * big_t);
    return g;
}

template <class T>
T LgmRateModel<T>::numeraire_from_parts(const T& x, const T& p_t, const T& h_t, const T& zeta_t) const {
    // exp(H x + 0.5 H H zeta) / P(t); 0.5 H H = 0.5 (H H) exactly.
    const T hh = h_t * h_t;
    const T e = h_t * x + 0.5 * hh * zeta_t;
    T n = scalar::exp(e) / p_t;
    return n;
}

// Both H values must carry the same shift. At T = t the ratio is 1 and both differences vanish, so
// the price is exactly 1 for any finite state.
template <class T>
T LgmRateModel<T>::discount_from_parts(const T& x, const T& p_t, const T& h_t, const T& zeta_t, const T& p_big_t,
                                       const T& h_big_t) const {
    // P(T) / P(t) exp(-(H(T) - H(t)) x - 0.5 (H(T) H(T) - H(t) H(t)) zeta(t)).
    const T ratio = p_big_t / p_t;
    const T dh = h_big_t - h_t;
    const T dh2 = h_big_t * h_big_t - h_t * h_t;
    const T e = -dh * x - 0.5 * dh2 * zeta_t;
    T p = ratio * scalar::exp(e);
    return p;
}

// Minus the derivative in T of the log of the bond price above: the curve gives f0, H(T) x gives g
// x, and half of H(T)² zeta(t) gives g H(T) zeta(t).
template <class T>
T LgmRateModel<T>::forward_from_parts(const T& x, const T& g_big_t, const T& h_big_t, const T& zeta_t,
                                      const T& f0) const {
    // g H(T) zeta(t) + g x + f0.
    const T ghz = g_big_t * h_big_t * zeta_t;
    T r = ghz + g_big_t * x + f0;
    return r;
}

template <class T>
Result<T> LgmRateModel<T>::numeraire(const T& x, double t) const {
    MV_TRY(T p, curve_->discount_factor_from_time(t));
    return numeraire_from_parts(x, p, H(t), zeta(t));
}

template <class T>
Result<T> LgmRateModel<T>::P_discount(const T& x, double t, double big_t) const {
    MV_TRY(T p_t, curve_->discount_factor_from_time(t));
    MV_TRY(T p_big_t, curve_->discount_factor_from_time(big_t));
    return discount_from_parts(x, p_t, H(t), zeta(t), p_big_t, H(big_t));
}

template <class T>
Result<T> LgmRateModel<T>::instantaneous_forward_rate(const T& x, double t, double big_t) const {
    MV_TRY(T f0, curve_forward(big_t));
    return forward_from_parts(x, g(big_t), H(big_t), zeta(t), f0);
}

// The first factor is the foreign one. With both alphas 0.01, both H 2, rho_df 0.5, FX volatility
// 0.1 and rho_fX 0.2, the terms are 0.0001 - 0.0002 - 0.0002 = -0.0003.
template <class T>
T LgmRateModel<T>::gamma_from_parts(const T& af, const T& ad, const T& hd, const T& hf, double fx_vol,
                                    double rho_foreign_fx, double rho_domestic_foreign) {
    // rho_df af ad Hd - af af Hf - sigma_X rho_fX af, in that order.
    const T cross = rho_domestic_foreign * af * ad * hd;
    const T own = af * af * hf;
    T gamma = cross - own - fx_vol * rho_foreign_fx * af;
    return gamma;
}

template <class T>
T LgmRateModel<T>::gamma_under_domestic_measure(const LgmRateModel& domestic, double t, double fx_vol,
                                                double rho_foreign_fx, double rho_domestic_foreign) const {
    return gamma_from_parts(alpha(t), domestic.alpha(t), domestic.H(t), H(t), fx_vol, rho_foreign_fx,
                            rho_domestic_foreign);
}

template <class T>
T LgmRateModel<T>::euler_from_parts(const T& x, const T& drift, const T& alpha_t, double dt, double dw) {
    T next = x + drift * dt + alpha_t * dw;
    return next;
}

// Freezes alpha at the step's start, unlike generate, which uses step_alpha. dw is the driver's
// increment over dt, already scaled by the root of dt.
template <class T>
T LgmRateModel<T>::evolve_factor_euler(const T& x, const T& drift, double t, double dt, double dw) const {
    return euler_from_parts(x, drift, alpha(t), dt, dw);
}

template <class T>
Status LgmRateModel<T>::generate(std::span<const double> times, std::span<const double> draws,
                                 std::span<double> scenario) const
    requires std::is_same_v<T, double>
{
    // One draw and one output slot belong to each time; empty spans succeed and write nothing.
    if (times.size() != draws.size() || times.size() != scenario.size())
        return MVError::invalid_value("LgmRateModel::generate: times, draws and scenario must have equal length");
    const bool small = small_lambda();
    double x = 0.0;
    double s = 0.0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double t = times[i];
        const double dt = t - s;
        // The path starts at time 0 with x = 0, so a first time of 0 is refused; a NaN fails the
        // test too. Slots filled before an error keep their values.
        if (!(dt > 0.0))
            return MVError::invalid_value("LgmRateModel::generate: times must be positive and strictly increasing");
        // Gives the state exactly the variance zeta(t) - zeta(s) for a standard normal draw,
        // however long the step is.
        const double a = step_alpha(s, t);
        MV_TRY(double f0, curve_forward(t));
        x = x + a * std::sqrt(dt) * draws[i];
        // H is measured from 0 here, whatever horizon is set. With lambda 0, sigma 0.01, a single
        // time of 1 and a draw of 1, x is 0.01 and the rate is f0 + 0.01 + 0.0001.
        double g = 1.0;
        double h = t;
        if (!small) {
            g = std::exp(-lambda_ * t);
            h = reversionseries::use_series(lambda_ * t, t) ? t * reversionseries::growth_ratio(-lambda_ * t)
                                                         : (1.0 - g) / lambda_;
        }
        scenario[i] = f0 + (g * x + g * h * zeta(t));
        s = t;
    }
    return {};
}

template <class T>
Result<LgmRateModel<T>> LgmRateModel<T>::from_configuration(const modelconfiguration::ModelConfiguration& configuration,
                                                            const Curve<double>& curve, const CalibrationInputs& inputs)
    requires std::is_same_v<T, double>
{
    const auto* lgm = configuration.lgm();
    if (!lgm)
        return MVError::invalid_value("LgmRateModel::from_configuration expects an Lgm model, got " +
                                      configuration.debug_string());
    MV_CHECK(check_lambda(lgm->lambda, "lambda"));
    if (const auto* fixed = lgm->parameter_source.fixed()) {
        MV_CHECK(fixed->validate());
        // A fixed sigma becomes a single piece, which meets the schedule's invariants by
        // construction, so the constructor is called without the check.
        return LgmRateModel(SigmaSchedule<double>{{0.0, fixed->sigma}}, curve, lgm->lambda);
    }
    return calibrated(curve, *lgm->parameter_source.calibrated(), inputs, lgm->lambda);
}

template <class T>
Result<LgmRateModel<T>> LgmRateModel<T>::calibrated(
    const Curve<double>& curve, const volatility::modelcalibration::ModelCalibrationConfiguration& configuration,
    const CalibrationInputs& inputs, double lambda)
    requires std::is_same_v<T, double>
{
    // Checked again because this method can be called directly, without from_configuration.
    MV_CHECK(check_lambda(lambda, "lambda"));
    hullwhite::hullwhitemodel::HullWhite model(lambda, curve);
    MV_CHECK(calibrate_hull_white(model, configuration, inputs, curve));
    if (!model.vol_func()) return MVError::unexpected("LgmRateModel: calibration produced no vol function");
    // Only the pieces leave the local Hull-White model. They pass the schedule check here, and the
    // same lambda must be kept because the sigmas were fitted under it.
    return new_piecewise(lambda, model.vol_func()->pieces, curve);
}

// The template bodies live in this source file, so these are the two number types the model can be
// linked with. Members constrained to double are left out of the Dual instantiation.
template class LgmRateModel<double>;
template class LgmRateModel<Dual>;

// The exponential keeps a positive spot positive. With rho 0, rates 0.03 and 0.01, sigma 0.1, dt 1
// and dw 0, mu is 0.02 - 0.005 = 0.015 and a spot of 1.1 moves to 1.1166.
Dual LgmFxModel::evolve_from_parts(const Dual& spot, const Dual& r_d, const Dual& r_f, const Dual& a_d,
                                   const Dual& h_d, double dt, double dw) const {
    // mu = rho_X alpha_d H_d sigma_X + r_d - r_f - 0.5 sigma_X^2, formed left to right.
    const Dual drift = rho * a_d * h_d * sigma;
    const Dual carry = drift + r_d - r_f;
    const Dual half_var = 0.5 * sigma * sigma;
    const Dual mu = carry - half_var;
    Dual next = spot * scalar::exp(mu * dt + sigma * dw);
    return next;
}

// Both rate models must be set. Maturity equal to t turns each forward into the short rate, and
// all inputs are frozen at the step's start.
Result<Dual> LgmFxModel::evolve_fx_spot_log_euler(const Dual& spot, const Dual& x_domestic, const Dual& x_foreign,
                                                  double t, double dt, double dw) const {
    MV_TRY(Dual r_d, domestic->instantaneous_forward_rate(x_domestic, t, t));
    MV_TRY(Dual r_f, foreign->instantaneous_forward_rate(x_foreign, t, t));
    return evolve_from_parts(spot, r_d, r_f, domestic->alpha(t), domestic->H(t), dt, dw);
}

// The FX step with the dividend yield in the place of the foreign short rate. The correlation term
// vanishes where the domestic H is 0, as at the horizon.
Dual LgmEquityModel::evolve_from_parts(const Dual& spot, const Dual& r, const Dual& a_d, const Dual& h_d, double dt,
                                       double dw) const {
    const Dual drift = rho * a_d * h_d * sigma;
    const Dual carry = drift + r - dividend_yield;
    const Dual half_var = 0.5 * sigma * sigma;
    const Dual mu = carry - half_var;
    Dual next = spot * scalar::exp(mu * dt + sigma * dw);
    return next;
}

Result<Dual> LgmEquityModel::evolve_spot_log_euler(const Dual& spot, const Dual& x_domestic, double t, double dt,
                                                   double dw) const {
    MV_TRY(Dual r, domestic->instantaneous_forward_rate(x_domestic, t, t));
    return evolve_from_parts(spot, r, domestic->alpha(t), domestic->H(t), dt, dw);
}

}  // namespace marivel::models::lgm::lgmcomponents
