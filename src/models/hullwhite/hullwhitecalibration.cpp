/*
 * Turns volatility quotes into Hull-White calibration instruments and prices each one twice, from
 * a trial sigma and from a market volatility. Quotes are selected, built and sorted by pillar
 * date, then reduced to a target whose dates and curve reads give times, forward, strike and
 * annuity. HullWhiteCalibration::make does that reduction once and keeps the results in a constant
 * shared State, which price, market_price and residual_curve_partials all read. A caplet is valued
 * as a put on a zero bond and a swaption through JamshidianSwaption. The curve partials
 * differentiate the difference of the two prices, so they must follow any change to either
 * formula.
 */
#include "models/hullwhite/hullwhitecalibration.hpp"

#include <algorithm>
#include <cmath>

#include "math/probability/norm_cdf.hpp"
#include "math/solvers/bisection.hpp"
#include "models/hullwhite/hullwhitemodel.hpp"
#include "models/modelutils.hpp"
#include "models/reversionseries.hpp"
#include "quotes/calibrationinstrumenttype.hpp"
#include "time/daycounter.hpp"
#include "utils/format.hpp"

namespace marivel::models::hullwhite::hullwhitecalibration {

namespace {

using hullwhitemodel::HullWhite;
using hullwhitemodel::JamshidianSwaption;
using hullwhitemodel::SwaptionPeriod;

double yf(const Curve& curve, Date a, Date b) { return time::daycounter::year_fraction(curve.day_counter(), a, b); }

// No rule and an ATM rule both give the forward itself. A Relative value is added, not multiplied:
// forward 0.03 with value 0.005 gives 0.035.
double resolve_strike(const std::optional<Strike>& rule, double forward) {
    if (!rule) return forward;
    switch (rule->kind()) {
        case Strike::Kind::Absolute: return rule->value();
        case Strike::Kind::Relative: return forward + rule->value();
        case Strike::Kind::Atm: break;
    }
    return forward;
}

// Every convention other than Normal is priced with Black's formula. The result carries no
// discounting; callers multiply by the annuity or by the accrual times the end discount factor.
Result<double> undiscounted_call(VolatilityType convention, double forward, double strike, double vol, double t) {
    if (convention == VolatilityType::Normal) return modelutils::bachelier_call(forward, strike, vol, t);
    return modelutils::black_call(forward, strike, vol, t);
}

std::string optional_period_debug(const std::optional<Period>& p) {
    return p ? "Some(" + p->debug() + ")" : std::string("None");
}

}  // namespace

// Periods are rolled forward from the expiry, so a short period falls at the end: a tenor of 18
// months gives one of 12 months and then one of 6. A missing expiry or tenor, or a date addition
// that fails, is returned as an error.
Result<SwaptionSchedule> swaption_schedule(const std::optional<Period>& option_expiry,
                                           const std::optional<Period>& tenor, Date reference,
                                           std::optional<Date> start_date) {
    if (!option_expiry) return MVError::invalid_value("EuropeanSwaption: missing option_expiry");
    if (!tenor) return MVError::invalid_value("EuropeanSwaption: missing swap tenor");
    SwaptionSchedule out;
    MV_TRY(out.expiry, reference.checked_add_period(*option_expiry));
    MV_TRY(out.end, out.expiry.checked_add_period(*tenor));
    Date start = out.expiry;
    out.start = out.expiry;
    // Each pass starts where the previous period ended and is cut at the end date, so the periods
    // are contiguous and the last one finishes exactly on out.end.
    while (start < out.end) {
        MV_TRY(Date next, start.checked_add_months(12));
        const Date end = next < out.end ? next : out.end;
        out.periods.emplace_back(start, end);
        start = end;
    }
    // The start is taken over when it lies strictly after the expiry and strictly before the first
    // period's end, which keeps that period's length positive. Any other start is ignored. The
    // expiry and the payment dates do not move.
    if (start_date && *start_date > out.expiry && !out.periods.empty() && *start_date < out.periods.front().second) {
        out.start = *start_date;
        out.periods.front().first = *start_date;
    }
    return out;
}

// The curve is read here for the forward, and for a swaption the annuity too. A failed discount
// factor read ends the extraction with its error.
Result<CalibrationParams> extract_calibration_params(const CalibrationTarget& target, Date reference,
                                                     const Curve& curve) {
    CalibrationParams p;
    if (const auto* caplet = std::get_if<CapletTerms>(&target.terms)) {
        p.t = yf(curve, reference, caplet->accrual_start);
        p.big_t = yf(curve, reference, caplet->accrual_end);
        MV_TRY(double p_t, curve.discount_factor_from_time(p.t));
        MV_TRY(double p_big_t, curve.discount_factor_from_time(p.big_t));
        // Simple forward over the accrual, whose length is the difference of the two times from
        // the reference date; price and market_price use the same length. With discount factors
        // 0.98 and 0.97 over 0.5 years, (0.98 / 0.97 - 1) / 0.5 is about 0.0206.
        p.forward_rate = (p_t / p_big_t - 1.0) / (p.big_t - p.t);
    } else {
        const auto* terms = std::get_if<SwaptionTerms>(&target.terms);
        MV_TRY(auto schedule, swaption_schedule(target.option_expiry, target.tenor, reference,
                                                terms ? terms->start : std::nullopt));
        // The annuity sums accrual times discount factor at each period's end. A later swap start
        // shortens the first accrual here, because the schedule has already moved that period's
        // start.
        for (const auto& [start, end] : schedule.periods) {
            MV_TRY(double df, curve.discount_factor_from_time(yf(curve, reference, end)));
            p.annuity += yf(curve, start, end) * df;
        }
        // Option time runs to the expiry even when the swap starts later; the later start enters
        // through the first discount factor of the forward below.
        p.t = yf(curve, reference, schedule.expiry);
        p.big_t = yf(curve, reference, schedule.end);
        MV_TRY(double p_t, curve.discount_factor_from_time(yf(curve, reference, schedule.start)));
        MV_TRY(double p_big_t, curve.discount_factor_from_time(p.big_t));
        // With discount factors 0.97 at the start and 0.93 at the end and an annuity of 1.9, the
        // forward swap rate is 0.04 / 1.9, about 0.0211.
        p.forward_rate = (p_t - p_big_t) / p.annuity;
    }
    // Resolved last because ATM and Relative rules need the forward just computed.
    p.strike = resolve_strike(target.strike, p.forward_rate);
    return p;
}

// The slope and offset flag of the smile key keep their defaults, 0 and false, so a target made
// here treats the market volatility as fixed when the curve moves.
Result<CalibrationTarget> calibration_target(const CalibrationInstrument& instrument) {
    using Kind = quotes::quote::CalibrationInstrumentType::Kind;
    const auto& details = instrument.quote.details;
    if (!instrument.instrument)
        return MVError::unexpected(format("Calibration instrument {} was not built", details.identifier));
    // The values follow the member order of CalibrationTarget. The empty SwaptionTerms holds the
    // place of the terms until the instrument's kind is known below.
    CalibrationTarget target{details.identifier,
                             details.option_expiry,
                             details.tenor,
                             SwaptionTerms{},
                             details.strike,
                             details.vol_type.value_or(VolatilityType::Black),
                             instrument.value};
    if (const auto* caplet = instrument.instrument->get_if<Kind::CapletFloorlet>()) {
        target.terms = CapletTerms{caplet->start_accrual_date, caplet->end_accrual_date};
    } else if (const auto* swaption = instrument.instrument->get_if<Kind::EuropeanSwaption>()) {
        // The start comes from the first fixed rate coupon found in the first leg. With no leg or
        // no such coupon it stays empty, and the schedule then begins at the expiry.
        SwaptionTerms terms;
        if (!swaption->underlying.legs.empty())
            for (const auto& cf : swaption->underlying.legs.front().cashflows)
                if (const auto* c = cf.get_if<instruments::cashflows::fixedratecoupon::FixedRateCoupon<double>>()) {
                    terms.start = c->accrual_start_date;
                    break;
                }
        target.terms = terms;
    } else {
        return MVError::invalid_value(format("extract_calibration_params: unsupported instrument type {}",
                                             instrument.instrument->debug_string()));
    }
    return target;
}

Result<CalibrationParams> extract_calibration_params(const CalibrationInstrument& instrument, Date reference,
                                                     const Curve& curve) {
    MV_TRY(auto target, calibration_target(instrument));
    return extract_calibration_params(target, reference, curve);
}

// A missing rule is passed on as ATM, in line with resolve_strike, where it also means the
// forward.
double smile_key(volatility::volatilityindexing::KeyKind kind, const std::optional<Strike>& rule, double strike,
                 double forward) {
    return volatility::volatilityindexing::reading_key(kind, rule.value_or(Strike::atm()), strike, forward,
                                                       volatility::volatilityindexing::OffsetRule::Additive);
}

Result<std::vector<CalibrationInstrument>> build_calibration_instruments(
    std::span<const std::string> identifiers, const quotes::quoteselector::QuoteSelector& quotes,
    quotes::quote::Level level, Date reference, const std::optional<Strike>& strike_rule) {
    using Pillar = std::pair<std::optional<Period>, std::optional<Period>>;
    std::vector<CalibrationInstrument> out;
    std::vector<Pillar> pillars;
    out.reserve(identifiers.size());
    for (const auto& id : identifiers) {
        auto quote = quotes.select(id);
        if (!quote) return MVError::not_found(format("Calibration quote not found: {}", id));
        // Replaced before the instrument is built, so the quote that is built and the quote that
        // is stored both carry the basket's rule.
        if (strike_rule) quote->details.strike = *strike_rule;
        Pillar pillar{quote->details.option_expiry, quote->details.tenor};
        // Two empty optionals compare equal, so two quotes that both lack an expiry and a tenor
        // count as one pillar.
        if (std::find(pillars.begin(), pillars.end(), pillar) != pillars.end()) {
            // The basket's strike rule values one node per pillar: the first one selected.
            if (strike_rule) continue;
            return MVError::invalid_value(
                format("Calibration selected multiple smile nodes for expiry {} and tenor {}. Set "
                       "calibration_basket.strike to choose one strike rule per pillar",
                       optional_period_debug(pillar.first), optional_period_debug(pillar.second)));
        }
        pillars.push_back(std::move(pillar));
        MV_TRY(double value, quote->value(level));
        MV_TRY(auto built, quote->build_instrument(reference, level, std::nullopt));
        MV_TRY(Date pillar_date, built.pillar_date());
        // The value and pillar date are read beforehand because this step moves both the quote and
        // the built instrument away.
        out.push_back(CalibrationInstrument{
            std::move(*quote), std::make_shared<const quotes::quote::CalibrationInstrumentType>(std::move(built)),
            value, pillar_date, level});
    }
    // Quotes with the same pillar date keep the order of their identifiers, so the result is
    // repeatable for a given list.
    std::stable_sort(out.begin(), out.end(),
                     [](const CalibrationInstrument& a, const CalibrationInstrument& b) {
                         return a.pillar_date < b.pillar_date;
                     });
    return out;
}

// Filled by make and read-only afterwards; copies of a calibration share one State. Whether
// `swaption` holds a value decides which formula the methods use, so a caplet must leave it empty,
// and a swaption leaves the two discount factors at 0.
struct HullWhiteCalibration::State {
    std::string identifier;
    VolatilityType convention = VolatilityType::Black;
    // The strike follows the forward (no rule, ATM or Relative), or is fixed (Absolute).
    bool strike_follows_forward = true;
    double vol_key_slope = 0.0;
    bool key_is_offset = false;
    double alpha = 0.0;
    // Caplet: the discount factors at its accrual start and end.
    double p_t = 0.0;
    double p_big_t = 0.0;
    // Swaption: its fixed leg read against the curve once.
    std::optional<JamshidianSwaption> swaption;
};

// The parameters come first, since the discount factors and the swaption below need their times.
// The mean reversion is checked before anything is built from it.
Result<HullWhiteCalibration> HullWhiteCalibration::make(const HullWhite& model, const CalibrationTarget& target,
                                                        Date reference, const Curve& curve) {
    HullWhiteCalibration out;
    MV_TRY(out.params_, extract_calibration_params(target, reference, curve));
    MV_CHECK(HullWhite::check_mean_reversion(model.alpha()));
    auto state = std::make_shared<State>();
    state->identifier = target.identifier;
    state->convention = target.convention;
    state->strike_follows_forward = !target.strike || target.strike->kind() != Strike::Kind::Absolute;
    state->vol_key_slope = target.vol_key_slope;
    state->key_is_offset = target.key_is_offset;
    state->alpha = model.alpha();
    if (std::holds_alternative<CapletTerms>(target.terms)) {
        MV_TRY(state->p_t, curve.discount_factor_from_time(out.params_.t));
        MV_TRY(state->p_big_t, curve.discount_factor_from_time(out.params_.big_t));
    } else {
        const auto& terms = std::get<SwaptionTerms>(target.terms);
        // Built from the same inputs as in extract_calibration_params, so the periods priced by
        // the model match those behind the annuity and forward.
        MV_TRY(auto schedule, swaption_schedule(target.option_expiry, target.tenor, reference, terms.start));
        std::vector<SwaptionPeriod> periods;
        periods.reserve(schedule.periods.size());
        for (const auto& [start, end] : schedule.periods)
            periods.emplace_back(yf(curve, reference, end), yf(curve, start, end));
        state->swaption.emplace(curve, model.alpha(), periods, out.params_.t, yf(curve, reference, schedule.start));
    }
    out.state_ = std::move(state);
    return out;
}

// A swaption with no periods is worth 0. A result that is not finite, in either branch, falls
// through to the error at the end instead of reaching a solver as a number.
Result<double> HullWhiteCalibration::price(double sigma) const {
    const State& s = *state_;
    const double k = params_.strike;
    if (s.swaption) {
        if (s.swaption->empty()) return 0.0;
        MV_TRY(double price, s.swaption->price(k, sigma));
        if (std::isfinite(price)) return price;
    } else {
        const double tau = params_.big_t - params_.t;
        // Paying tau (L - K) at the accrual end is worth, at its start, c puts on the bond struck
        // at 1 / c. For K = 0.03 and tau = 0.5, c is 1.015 and the bond strike about 0.9852.
        const double c = 1.0 + k * tau;
        const double price =
            c * hullwhitemodel::zero_bond_put(s.alpha, s.p_t, s.p_big_t, params_.t, params_.big_t, 1.0 / c, sigma);
        if (std::isfinite(price)) return price;
    }
    return MVError::invalid_value(format("Hull-White price of calibration instrument {} is not finite at sigma {} "
                                         "and mean reversion {}",
                                         s.identifier, utils::fmt::display(sigma), utils::fmt::display(s.alpha)));
}

namespace {

// Chooses by convention just as undiscounted_call does, so the sensitivities belong to the formula
// that gave the price.
Result<modelutils::CallSensitivities> call_sensitivities(VolatilityType convention, double forward, double strike,
                                                        double vol, double t) {
    if (convention == VolatilityType::Normal) return modelutils::bachelier_call_sensitivities(forward, strike, vol, t);
    return modelutils::black_call_sensitivities(forward, strike, vol, t);
}

}  // namespace

// A swaption yields its start followed by one entry per payment; a caplet yields its accrual start
// and end. The market volatility's own move with the forward is included through the smile key's
// slope.
Result<std::vector<std::pair<double, double>>> HullWhiteCalibration::residual_curve_partials(double sigma,
                                                                                            double vol) const {
    const State& s = *state_;
    const double f = params_.forward_rate;
    const double k = params_.strike;
    MV_TRY(double call, undiscounted_call(s.convention, f, k, vol, params_.t));
    MV_TRY(auto greeks, call_sensitivities(s.convention, f, k, vol, params_.t));
    // The market price's derivative by whatever moves the forward: the strike when it follows, the volatility
    // when its smile key does (a level key moves with the strike, an offset key by the strike less the forward).
    const double strike_share = s.strike_follows_forward ? 1.0 : 0.0;
    // A level key moves by 1 with a following strike and by 0 with a fixed one. An offset key,
    // strike less forward, moves by 0 with a following strike and by -1 with a fixed one.
    const double key_share = s.key_is_offset ? strike_share - 1.0 : strike_share;
    const double by_forward =
        greeks.forward + greeks.strike * strike_share + greeks.volatility * s.vol_key_slope * key_share;
    std::vector<std::pair<double, double>> out;
    if (s.swaption) {
        const auto& leg = *s.swaption;
        const std::size_t n = leg.size();
        if (n == 0) return out;
        hullwhitemodel::JamshidianSwaption::Partials model;
        // Called for the partials it writes into `model`; the price itself is dropped, but a
        // failure is passed on.
        MV_CHECK(leg.price(k, sigma, &model));
        // market = A C(F, K, v) with A = sum tau_i P(t_i) and F = (P(T0) - P(T)) / A.
        const double annuity = params_.annuity;
        // The model price meets the forward through the strike alone, so this is zero for an
        // absolute strike.
        const double model_by_forward = model.strike * strike_share;
        out.reserve(n + 1);
        // dF/dP(T0) = 1 / A.
        out.emplace_back(leg.start(), model.expiry_discount + (model_by_forward - annuity * by_forward) / annuity);
        for (std::size_t i = 0; i < n; ++i) {
            const double tau = leg.accrual(i);
            // Each payment's discount factor lowers the forward through the annuity, and the last
            // one also through the floating leg. With f = 0.02, tau = 1 and an annuity of 1.9, an
            // earlier payment gives -0.0105 and the last -0.537.
            const double forward_by_p = (-f * tau - (i + 1 == n ? 1.0 : 0.0)) / annuity;
            // Product rule on annuity times call: the first term moves the annuity, the second
            // moves the forward inside the call.
            const double market_by_p = tau * call + annuity * by_forward * forward_by_p;
            out.emplace_back(leg.payment_time(i),
                             model.payment_discounts[i] + model_by_forward * forward_by_p - market_by_p);
        }
        return out;
    }
    // A caplet: market = tau P(T) C(F, K, v) with F = (P(t) / P(T) - 1) / tau; its model price
    // c ZBP(t, T, 1 / c) with c = 1 + K tau moves by N(sp - h) with P(t), by -c N(-h) with P(T) and by
    // -tau P(T) N(-h) with K.
    const double tau = params_.big_t - params_.t;
    const double c = 1.0 + k * tau;
    const double a = s.alpha, t = params_.t;
    double sp;
    // The two products are tested separately because one can be small while the other is not;
    // inside the branch each factor then picks its own form.
    if (reversionseries::use_series(a * tau, tau) || reversionseries::use_series(2.0 * a * t, t)) {
        // Near a vanishing reversion the ratios come from their series (see reversionseries.hpp).
        const double b = reversionseries::use_series(a * tau, tau) ? reversionseries::decayed_time_series(a, tau)
                                                             : (1.0 - std::exp(-a * tau)) / a;
        // As the reversion goes to zero this quotient tends to t, while computed directly it would
        // become 0 / 0.
        const double ratio = reversionseries::use_series(2.0 * a * t, t)
                                 ? t * reversionseries::growth_ratio(-2.0 * a * t)
                                 : (1.0 - std::exp(-2.0 * a * t)) / (2.0 * a);
        // The standard deviation of the bond's log price at expiry. In the limit of no reversion,
        // sigma 0.01, tau 0.5 and t = 2 give 0.01 * 0.5 * sqrt(2), about 0.0071.
        sp = sigma * b * std::sqrt(ratio);
    } else {
        sp = sigma * (1.0 - std::exp(-s.alpha * tau)) / s.alpha *
             std::sqrt((1.0 - std::exp(-2.0 * s.alpha * params_.t)) / (2.0 * s.alpha));
    }
    double strike_weight = 0.0, bond_weight = 0.0;
    // With no deviation the division in h is undefined, so the weights become a step: 1 when the
    // forward is above the strike, else 0, equality included. Discount factors 0.98 and 0.97 with
    // K = 0.01 and tau = 0.5 compare 0.9751 with 0.97 and give 1.
    if (sp == 0.0) {
        strike_weight = bond_weight = s.p_t / c > s.p_big_t ? 1.0 : 0.0;
    } else {
        // At the money the logarithm is 0 and h is sp / 2, so the weights are N(sp / 2) and N(-sp
        // / 2).
        const double h = std::log(s.p_big_t * c / s.p_t) / sp + sp / 2.0;
        strike_weight = math::probability::norm_cdf::norm_cdf(sp - h);
        bond_weight = math::probability::norm_cdf::norm_cdf(-h);
    }
    const double model_by_strike = -tau * s.p_big_t * bond_weight;
    const double forward_by_start = 1.0 / (tau * s.p_big_t);
    const double forward_by_end = -s.p_t / (tau * s.p_big_t * s.p_big_t);
    // The direct move of the model price, plus its move through a following strike, less the
    // market price's move through the forward.
    const double by_start = strike_weight + model_by_strike * strike_share * forward_by_start -
                            tau * s.p_big_t * by_forward * forward_by_start;
    // Unlike the start, the end discount factor also multiplies the market price, hence the extra
    // tau * call.
    const double by_end = -c * bond_weight + model_by_strike * strike_share * forward_by_end -
                          (tau * call + tau * s.p_big_t * by_forward * forward_by_end);
    out.emplace_back(params_.t, by_start);
    out.emplace_back(params_.big_t, by_end);
    return out;
}

std::size_t HullWhiteCalibration::periods() const { return state_->swaption ? state_->swaption->size() : 1; }

// Scaled to the same unit notional as price, so that the two can be subtracted. The volatility is
// read under the target's convention.
Result<double> HullWhiteCalibration::market_price(double vol) const {
    const State& s = *state_;
    MV_TRY(double call, undiscounted_call(s.convention, params_.forward_rate, params_.strike, vol, params_.t));
    if (s.swaption) return params_.annuity * call;
    return (params_.big_t - params_.t) * s.p_big_t * call;
}

}  // namespace marivel::models::hullwhite::hullwhitecalibration
