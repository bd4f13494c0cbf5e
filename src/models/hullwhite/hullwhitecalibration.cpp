#include "models/hullwhite/hullwhitecalibration.hpp"

#include <cmath>

#include "math/solvers/bisection.hpp"
#include "models/hullwhite/hullwhitemodel.hpp"
#include "models/modelutils.hpp"
#include "time/daycounter.hpp"

namespace marivel::models::hullwhite::hullwhitecalibration {

namespace {

using hullwhitemodel::HullWhite;
using hullwhitemodel::JamshidianSwaption;
using hullwhitemodel::SwaptionPeriod;

double yf(const Curve& curve, Date a, Date b) { return time::daycounter::year_fraction(curve.day_counter(), a, b); }

double resolve_strike(const std::optional<Strike>& rule, double forward) {
    if (!rule) return forward;
    switch (rule->kind()) {
        case Strike::Kind::Absolute: return rule->value();
        case Strike::Kind::Relative: return forward + rule->value();
        case Strike::Kind::Atm: break;
    }
    return forward;
}

Result<double> undiscounted_call(VolatilityType convention, double forward, double strike, double vol, double t) {
    if (convention == VolatilityType::Normal) return modelutils::bachelier_call(forward, strike, vol, t);
    return modelutils::black_call(forward, strike, vol, t);
}

}  // namespace

Result<SwaptionSchedule> swaption_schedule(const std::optional<Period>& option_expiry,
                                           const std::optional<Period>& tenor, Date reference) {
    if (!option_expiry) return MVError::invalid_value("EuropeanSwaption: missing option_expiry");
    if (!tenor) return MVError::invalid_value("EuropeanSwaption: missing swap tenor");
    SwaptionSchedule out;
    MV_TRY(out.expiry, reference.checked_add_period(*option_expiry));
    MV_TRY(out.end, out.expiry.checked_add_period(*tenor));
    Date start = out.expiry;
    while (start < out.end) {
        MV_TRY(Date next, start.checked_add_months(12));
        const Date end = next < out.end ? next : out.end;
        out.periods.emplace_back(start, end);
        start = end;
    }
    return out;
}

Result<CalibrationParams> extract_calibration_params(const CalibrationTarget& target, Date reference,
                                                     const Curve& curve) {
    CalibrationParams p;
    if (const auto* caplet = std::get_if<CapletTerms>(&target.terms)) {
        p.t = yf(curve, reference, caplet->accrual_start);
        p.big_t = yf(curve, reference, caplet->accrual_end);
        MV_TRY(double p_t, curve.discount_factor_from_time(p.t));
        MV_TRY(double p_big_t, curve.discount_factor_from_time(p.big_t));
        p.forward_rate = (p_t / p_big_t - 1.0) / (p.big_t - p.t);
    } else {
        MV_TRY(auto schedule, swaption_schedule(target.option_expiry, target.tenor, reference));
        for (const auto& [start, end] : schedule.periods) {
            MV_TRY(double df, curve.discount_factor_from_time(yf(curve, reference, end)));
            p.annuity += yf(curve, start, end) * df;
        }
        p.t = yf(curve, reference, schedule.expiry);
        p.big_t = yf(curve, reference, schedule.end);
        MV_TRY(double p_t, curve.discount_factor_from_time(p.t));
        MV_TRY(double p_big_t, curve.discount_factor_from_time(p.big_t));
        p.forward_rate = (p_t - p_big_t) / p.annuity;
    }
    p.strike = resolve_strike(target.strike, p.forward_rate);
    return p;
}

struct HullWhiteCalibration::State {
    VolatilityType convention = VolatilityType::Black;
    double alpha = 0.0;
    // Caplet: the discount factors at its accrual start and end.
    double p_t = 0.0;
    double p_big_t = 0.0;
    // Swaption: its fixed leg read against the curve once.
    std::optional<JamshidianSwaption> swaption;
};

Result<HullWhiteCalibration> HullWhiteCalibration::make(const HullWhite& model, const CalibrationTarget& target,
                                                        Date reference, const Curve& curve) {
    HullWhiteCalibration out;
    MV_TRY(out.params_, extract_calibration_params(target, reference, curve));
    MV_CHECK(HullWhite::check_mean_reversion(model.alpha()));
    auto state = std::make_shared<State>();
    state->convention = target.convention;
    state->alpha = model.alpha();
    if (std::holds_alternative<CapletTerms>(target.terms)) {
        MV_TRY(state->p_t, curve.discount_factor_from_time(out.params_.t));
        MV_TRY(state->p_big_t, curve.discount_factor_from_time(out.params_.big_t));
    } else {
        MV_TRY(auto schedule, swaption_schedule(target.option_expiry, target.tenor, reference));
        std::vector<SwaptionPeriod> periods;
        periods.reserve(schedule.periods.size());
        for (const auto& [start, end] : schedule.periods)
            periods.emplace_back(yf(curve, reference, end), yf(curve, start, end));
        state->swaption.emplace(curve, model.alpha(), periods, out.params_.t);
    }
    out.state_ = std::move(state);
    return out;
}

Result<double> HullWhiteCalibration::price(double sigma) const {
    const State& s = *state_;
    const double k = params_.strike;
    if (s.swaption) {
        if (s.swaption->empty()) return 0.0;
        return s.swaption->price(k, sigma);
    }
    const double tau = params_.big_t - params_.t;
    const double c = 1.0 + k * tau;
    return c * hullwhitemodel::zero_bond_put(s.alpha, s.p_t, s.p_big_t, params_.t, params_.big_t, 1.0 / c, sigma);
}

Result<double> HullWhiteCalibration::market_price(double vol) const {
    const State& s = *state_;
    MV_TRY(double call, undiscounted_call(s.convention, params_.forward_rate, params_.strike, vol, params_.t));
    if (s.swaption) return params_.annuity * call;
    return (params_.big_t - params_.t) * s.p_big_t * call;
}

}  // namespace marivel::models::hullwhite::hullwhitecalibration
