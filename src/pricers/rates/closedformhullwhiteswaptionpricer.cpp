#include "pricers/rates/closedformhullwhiteswaptionpricer.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "ad/scalar.hpp"
#include "indices/rateindex.hpp"
#include "instruments/cashflows/floatingratecoupon.hpp"
#include "math/probability/norm_cdf.hpp"
#include "models/hullwhite/bondcombination.hpp"
#include "models/hullwhite/parameters.hpp"
#include "models/reversionseries.hpp"
#include "pricers/expiry.hpp"
#include "time/daycounter.hpp"
#include "utils/format.hpp"

namespace marivel::pricers::rates::closedformhullwhiteswaptionpricer {

namespace scalar = ad::scalar;
using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using core::marketdatahandling::marketdatarequests::FxRequest;
using indices::marketindex::MarketIndex;
using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using instruments::rates::europeanswaption::SwaptionType;
using math::probability::norm_cdf::norm_cdf;
using pricerframe::RequestKind;
using time::date::Date;

namespace {

// B over a length of time, (1 - exp(-a length)) / a, from its series near a vanishing reversion.
double big_b(double a, double length) {
    namespace series = models::reversionseries;
    if (series::use_series(a * length, length)) return series::decayed_time_series(a, length);
    return (1.0 - std::exp(-a * length)) / a;
}

Status check_alpha(double alpha) {
    if (!std::isfinite(alpha) || !(alpha > 0.0)) return MVError::invalid_value("Hull-White alpha must be finite and positive");
    return {};
}

Status check_sigma(const models::modelconfiguration::GaussianSource& source) {
    if (const auto* fixed = source.fixed()) {
        if (!std::isfinite(fixed->sigma) || fixed->sigma < 0.0)
            return MVError::invalid_value(
                format("Gaussian short-rate sigma must be finite and non-negative, got {}", fixed->sigma));
    }
    return {};
}

// A zero coupon (a zero fixed rate) adds nothing, also where its bond leaves the range of a double.
double bond_sum(const std::vector<CouponTerm>& terms, double r) {
    double s = 0.0;
    for (const auto& t : terms)
        if (t.c != 0.0) s += t.c * t.a.value() * std::exp(-t.b * r);
    return s;
}

double midpoint(double lo, double hi) {
    const double half_max = std::numeric_limits<double>::max() * 0.5;
    if (std::abs(lo) > half_max || std::abs(hi) > half_max) return lo * 0.5 + hi * 0.5;
    return (lo + hi) * 0.5;
}

// Whether the coupon bond's value sum c_i exp(log_a_i - b_i r) exceeds 1 (or reaches it), compared through its
// largest term so that no exponential leaves the range of a double; coupons may be negative.
bool bond_sum_above(const std::vector<CouponTerm>& terms, const std::vector<double>& log_a, double r, bool or_equal) {
    double top = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < terms.size(); ++i)
        if (terms[i].c != 0.0) top = std::fmax(top, log_a[i] + std::log(std::fabs(terms[i].c)) - terms[i].b * r);
    if (!(top > -std::numeric_limits<double>::infinity())) return false;
    double scaled = 0.0;
    for (std::size_t i = 0; i < terms.size(); ++i)
        if (terms[i].c != 0.0)
            scaled += std::copysign(std::exp(log_a[i] + std::log(std::fabs(terms[i].c)) - terms[i].b * r - top),
                                    terms[i].c);
    if (!(scaled > 0.0)) return false;
    const double log_value = top + std::log(scaled);
    return or_equal ? log_value >= 0.0 : log_value > 0.0;
}

// The critical rate where P(Te, Ti) = exp(log_a - b r) leaves the range of a double for some coupon (a long leg
// at a large variance): the same bracket and bisection on the logarithms.
Result<double> find_critical_rate_in_logs(const std::vector<CouponTerm>& terms, const std::vector<double>& log_a) {
    double lo = -0.5;
    for (int i = 0; i < 60 && !bond_sum_above(terms, log_a, lo, true); ++i) lo *= 2.0;
    double hi = 0.5;
    for (int i = 0; i < 60 && bond_sum_above(terms, log_a, hi, false); ++i) hi *= 2.0;
    if (!bond_sum_above(terms, log_a, lo, true) || bond_sum_above(terms, log_a, hi, false))
        return MVError::unexpected("Could not bracket the Hull-White critical short rate");
    for (int i = 0; i < 200; ++i) {
        const double mid = midpoint(lo, hi);
        if (bond_sum_above(terms, log_a, mid, false)) lo = mid;
        else hi = mid;
    }
    return midpoint(lo, hi);
}

// The option on a zero bond from its log strike: a strike too small for a double adds nothing, not 0 · inf.
Dual bond_option_from_log_strike(bool call, const Dual& sigma, const Dual& log_strike, const Dual& expiry_df,
                                 const Dual& payment_df) {
    const Dual xp = scalar::exp(log_strike) * expiry_df;
    if (sigma.value() <= 1e-12) return bond_option(call, sigma, scalar::exp(log_strike), expiry_df, payment_df);
    const Dual d1 = (scalar::ln(payment_df / expiry_df) - log_strike + sigma * sigma * 0.5) / sigma;
    const Dual d2 = d1 - sigma;
    if (call) {
        Dual v = payment_df * norm_cdf(d1) - xp * norm_cdf(d2);
        return v;
    }
    const Dual m1 = -d1;
    const Dual m2 = -d2;
    Dual v = xp * norm_cdf(m2) - payment_df * norm_cdf(m1);
    return v;
}

// A zero bond of the exercise value: its weight w on P(Te, t) (discount curve), B(Te, t) and P(0, t).
struct Bond {
    Date date;
    double b = 0.0;
    Dual w;
    Dual p;
};

void add_bond(std::vector<Bond>& bonds, Date date, double b, Dual w, const Dual& p) {
    for (auto& bond : bonds)
        if (bond.date == date) {
            bond.w += w;
            return;
        }
    bonds.push_back({date, b, std::move(w), p});
}

// P(0, Te) E[(sum_j w_j P(Te, t_j))+] over the Gaussian state, for weights of any signs: the bonds weighed over
// the states where the combination is above zero (see bondcombination.hpp). The region's ends are plain
// numbers: the payoff is zero there, so the derivatives come from the weights, bonds and volatilities alone.
Dual option_on_bonds(const std::vector<Bond>& bonds, const Dual& pe, const Dual& sx) {
    std::vector<models::hullwhite::bondcombination::Term> terms;
    terms.reserve(bonds.size());
    for (const auto& bond : bonds) {
        const double k = bond.w.value() * bond.p.value() / pe.value();
        terms.push_back({k > 0.0 ? 1.0 : (k < 0.0 ? -1.0 : 0.0), std::log(std::fabs(k)), bond.b * sx.value()});
    }
    std::vector<models::hullwhite::bondcombination::Interval> region;
    models::hullwhite::bondcombination::positive_intervals(terms, region);
    Dual sum = Dual::constant(0.0);
    for (const auto& bond : bonds) {
        if (bond.w.value() == 0.0 || region.empty()) continue;
        const Dual v = sx * bond.b;
        Dual weight = Dual::constant(0.0);
        for (const auto& interval : region) weight += models::hullwhite::bondcombination::interval_weight(interval, v);
        sum += bond.w * bond.p * weight;
    }
    return sum;
}

// The dates a floating coupon paying its index accumulated grows between on the index's curve, as the swap
// projects it: a CDI period starting or ending on a day its day count does not count grows from or to the index's
// next business day. Every other date is its own.
std::pair<Date, Date> growth_span(const FloatingRateCoupon<Dual>& c) {
    using instruments::cashflows::floatingratecoupon::growth_date;
    return {growth_date(c.market_index(), c.accrual_start_date(), c.day_counter()),
            growth_date(c.market_index(), c.accrual_end_date(), c.day_counter())};
}

// Whether a floating coupon of the underlying grows between dates other than its accrual dates: its leg is then
// not at par on its own dates.
bool grows_off_its_dates(const instruments::rates::swap::Swap<Dual>& underlying) {
    for (std::size_t l = 1; l < underlying.legs.size(); ++l)
        for (const auto& cf : underlying.legs[l].cashflows)
            if (const auto* c = cf.get_if<FloatingRateCoupon<Dual>>();
                c && growth_span(*c) != std::pair(c->accrual_start_date(), c->accrual_end_date()))
                return true;
    return false;
}

std::string sigma_text(const models::hullwhite::parameters::Pieces<Dual>& pieces) {
    if (pieces.size() == 1) return format("sigma {}", utils::fmt::display(pieces.front().second.value()));
    std::string out = "sigmas";
    for (std::size_t i = 0; i < pieces.size(); ++i)
        out += (i == 0 ? " " : ", ") + utils::fmt::display(pieces[i].second.value());
    return out;
}

}  // namespace

Result<double> find_critical_rate(const std::vector<CouponTerm>& terms) {
    double lo = -0.5;
    for (int i = 0; i < 60 && bond_sum(terms, lo) < 1.0; ++i) lo *= 2.0;
    double hi = 0.5;
    for (int i = 0; i < 60 && bond_sum(terms, hi) > 1.0; ++i) hi *= 2.0;
    if (bond_sum(terms, lo) < 1.0 || !(bond_sum(terms, hi) <= 1.0))
        return MVError::unexpected("Could not bracket the Hull-White critical short rate");
    for (int i = 0; i < 200; ++i) {
        const double mid = midpoint(lo, hi);
        if (bond_sum(terms, mid) > 1.0) lo = mid;
        else hi = mid;
    }
    return midpoint(lo, hi);
}

Result<Dual> implicit_critical_rate(const std::vector<CouponTerm>& terms, double r) {
    Dual f = Dual::constant(-1.0);
    Dual df = Dual::constant(0.0);
    for (const auto& t : terms) {
        Dual term = t.a * (t.c * std::exp(-t.b * r));
        f += term;
        df -= term * t.b;
    }
    if (terms.empty() || std::abs(df.value()) < 1e-14)
        return MVError::unexpected("Hull-White critical-rate derivative is zero");
    Dual out = r - f / df;
    return out;
}

Dual bond_option(bool call, const Dual& sigma, const Dual& strike, const Dual& expiry_df, const Dual& payment_df) {
    const Dual xp = strike * expiry_df;
    if (sigma.value() <= 1e-12) {
        const double intrinsic = call ? payment_df.value() - xp.value() : xp.value() - payment_df.value();
        if (!(intrinsic > 0.0)) return Dual::constant(0.0);
        Dual v = call ? Dual(payment_df - xp) : Dual(xp - payment_df);
        return v;
    }
    const Dual d1 = (scalar::ln(payment_df / xp) + sigma * sigma * 0.5) / sigma;
    const Dual d2 = d1 - sigma;
    if (call) {
        const Dual n1 = norm_cdf(d1);
        const Dual n2 = norm_cdf(d2);
        Dual v = payment_df * n1 - xp * n2;
        return v;
    }
    const Dual m1 = -d1;
    const Dual m2 = -d2;
    const Dual n1 = norm_cdf(m1);
    const Dual n2 = norm_cdf(m2);
    Dual v = xp * n2 - payment_df * n1;
    return v;
}

Result<ClosedFormHullWhiteSwaptionPricer> ClosedFormHullWhiteSwaptionPricer::from_configuration(
    const core::pricerconfiguration::PricerConfiguration& configuration, const MarketIndex& market_index) {
    using core::pricerconfiguration::InstrumentType;
    using core::pricerconfiguration::PricerImplementation;
    if (configuration.instrument_type != InstrumentType::EuropeanSwaption ||
        !std::holds_alternative<PricerImplementation::HullWhiteClosedForm>(configuration.pricer.value))
        return MVError::invalid_value("EuropeanSwaption requires HullWhiteClosedForm");
    const core::pricerconfiguration::PricingModelConfiguration* entry = nullptr;
    for (const auto& m : configuration.models)
        if (m.market_index == market_index) {
            entry = &m;
            break;
        }
    if (!entry || !entry->model.hull_white())
        return MVError::invalid_value(format("EuropeanSwaption requires a HullWhite model for {}", market_index));
    const auto& hw = *entry->model.hull_white();
    MV_CHECK(check_alpha(hw.alpha));
    MV_CHECK(check_sigma(hw.parameter_source));
    return ClosedFormHullWhiteSwaptionPricer(hw.parameter_source, hw.alpha);
}

std::optional<pricerframe::MarketDataRequest> ClosedFormHullWhiteSwaptionPricer::market_data_request(
    const EuropeanSwaptionTrade<Dual>& trade) const {
    std::vector<ConstructedElementRequest> elements{
        {ConstructedElementRequest::Kind::DiscountCurve, trade.instrument.market_index}};
    auto curve = [&](const MarketIndex& index) {
        for (const auto& e : elements)
            if (e.kind == ConstructedElementRequest::Kind::DiscountCurve && e.market_index == index) return;
        elements.push_back({ConstructedElementRequest::Kind::DiscountCurve, index});
    };
    if (const auto* policy = discount_policy()) {
        // The curve the payments are discounted on: under a CSA in another currency a collateral curve, which the
        // policy's own indices do not name. A policy that cannot answer fails where the valuation asks it.
        if (auto chosen = policy->accept(trade.instrument)) curve(*chosen);
        for (const auto& index : policy->discount_indices()) curve(index);
    }
    const auto* calibrated = sigma_.calibrated();
    if (calibrated) {
        // The calibration reads the source's surface or cube and prices its instruments on the source's curve.
        const auto& source = calibrated->source;
        elements.push_back({source.is_cube() ? ConstructedElementRequest::Kind::VolatilityCube
                                             : ConstructedElementRequest::Kind::VolatilitySurface,
                            source.market_index()});
        curve(source.market_index());
    }
    auto request = pricerframe::MarketDataRequest{}.with_constructed_elements_request(std::move(elements));
    if (calibrated) request = std::move(request).with_calibration_request(*calibrated);
    return std::move(request).with_fx_request({FxRequest{std::nullopt, std::nullopt, trade.instrument.currency()}});
}

Result<Dual> ClosedFormHullWhiteSwaptionPricer::swaption_value(const EuropeanSwaptionTrade<Dual>& trade,
                                                               HullWhiteSwaptionState& state) const {
    const auto& swaption = trade.instrument;
    MV_CHECK(check_alpha(alpha_));
    MV_CHECK(check_sigma(sigma_));
    if (!state.answer()) return MVError::value_not_set("Swaption market data");
    using models::hullwhite::parameters::HullWhiteParameters;
    using models::modelconfiguration::ModelConfiguration;
    // Calibrated on plain numbers before anything is recorded; a fixed sigma passes through as one piece.
    MV_TRY(auto parameters,
           HullWhiteParameters<double>::new_(ModelConfiguration{ModelConfiguration::HullWhite{alpha_, sigma_}}));
    MV_CHECK(parameters.resolve_calibration(*state.answer(), swaption.market_index));
    const double a = alpha_;

    pricerframe::RecordingScope recording;
    MV_CHECK(state.put_pillars_on_tape());
    for (auto& [index, cube] : state.answer()->elements.volatility_cubes) cube.cube_mut()->put_pillars_on_tape();
    // A calibrated schedule moves with the calibration quotes through the calibration Jacobian.
    MV_TRY(auto ad_parameters, parameters.ad_parameters(state.answer()->elements));
    const auto& pieces = ad_parameters.pieces;

    MarketIndex discount_index = swaption.market_index;
    if (const auto* policy = discount_policy()) {
        MV_TRY(discount_index, policy->accept(swaption));
    }
    MV_TRY(auto forward_element, state.get_discount_curve_element(swaption.market_index));
    MV_TRY(auto details, swaption.market_index.rate_index_details());
    (void)details;
    auto forward = forward_element->curve();
    const Date t0 = forward->reference_date();
    // A calibrated schedule lives on the calibration curve's clock.
    const auto day_counter = ad_parameters.day_counter.value_or(forward->day_counter());
    auto model_time = [&](Date d) { return time::daycounter::year_fraction(day_counter, t0, d); };

    if (swaption.expiry_date < trade.trade_date)
        return expiry::before_trade_date(trade.identifier(), format("swaption on {}", swaption.market_index),
                                         format("expires on {}", swaption.expiry_date), trade.trade_date,
                                         "its expiry");
    const double te = model_time(swaption.expiry_date);
    if (te < 0.0)
        return MVError::invalid_value(
                   format("Swaption expiry {} is before curve reference date {}", swaption.expiry_date, t0))
            .context(expiry::passed(trade.identifier(), format("swaption on {}", swaption.market_index),
                                    format("expired on {}", swaption.expiry_date), t0, "its expiry"));
    const Dual variance = models::hullwhite::parameters::hull_white_piecewise_variance(pieces, a, 0.0, te);
    auto not_finite = [&](const char* what) {
        return MVError::invalid_value(format("Hull-White swaption {}: its {} is not finite at strike {} under {} "
                                             "and mean reversion {}",
                                             trade.identifier(), what, utils::fmt::debug(swaption.strike),
                                             sigma_text(pieces), utils::fmt::display(a)));
    };
    auto naming_strike = [&](MVError error) {
        return std::move(error).context(
            format("Hull-White swaption {} at strike {}", trade.identifier(), utils::fmt::debug(swaption.strike)));
    };
    if (!std::isfinite(variance.value())) return not_finite("state variance to expiry");
    const Dual sx = variance.value() > 0.0 ? Dual(scalar::sqrt(variance)) : Dual::constant(0.0);

    std::vector<const FixedRateCoupon<Dual>*> coupons;
    if (!swaption.underlying.legs.empty())
        for (const auto& cf : swaption.underlying.legs.front().cashflows)
            if (const auto* c = cf.get_if<FixedRateCoupon<Dual>>()) coupons.push_back(c);
    if (coupons.empty()) return MVError::invalid_value("Swaption underlying fixed leg has no coupons");

    // On two curves the exercise is valued from the discount curve's bonds: the swaption curve's A and P are not
    // read. So is a leg with a CDI period starting or ending on a day CDI does not count (a calendar other than the
    // index's): grown between business days, it is not at par on its dates, and enters coupon by coupon.
    const bool two_curves = !(discount_index == swaption.market_index) || grows_off_its_dates(swaption.underlying);
    constexpr double h = 1.0 / 365.0;
    Dual p_te, f;
    if (!two_curves) {
        MV_TRY(p_te, forward->discount_factor_from_time(te));
        MV_TRY(Dual p_te_h, forward->discount_factor_from_time(te + h));
        f = -scalar::ln(p_te_h / p_te) / h;
    }
    // On one curve the floating leg is worth P(Te, S) at expiry, S the underlying's start: an expiry on a
    // holiday starts the swap on a later business day. Its bonds are then taken relative to P(Te, S), which
    // under the S-forward measure keeps the decomposition: A_i / A_S and B_i - B_S in place of A_i and B_i.
    const Date start = coupons.front()->accrual_start_date;
    const bool shifted = !two_curves && start > swaption.expiry_date;
    double b_s = 0.0;
    Dual p_s;  // P(S) by time, as the A read it
    if (shifted) {
        b_s = big_b(a, model_time(start) - te);
        MV_TRY(p_s, forward->discount_factor_from_time(model_time(start)));
    }
    auto log_a_at = [&](const Dual& p_ti, double b) -> Dual {
        if (!shifted) return scalar::ln(p_ti / p_te) + f * b - variance * (b * b * 0.5);
        return scalar::ln(p_ti / p_s) + f * (b - b_s) - variance * ((b * b - b_s * b_s) * 0.5);
    };
    std::vector<double> b_expiry;  // B(Te, Ti), before the shift to the start
    b_expiry.reserve(coupons.size());

    std::vector<CouponTerm> terms;
    terms.reserve(coupons.size());
    std::vector<double> fixed_cash;  // each coupon's cash per unit principal, without the principal
    fixed_cash.reserve(coupons.size());
    // P(Te, Ti) = A exp(-B r) with A beyond a double's range (a long leg at a large variance) is taken in logs.
    bool in_range = true;
    for (std::size_t i = 0; i < coupons.size(); ++i) {
        const auto& c = *coupons[i];
        if (!(c.payment_date > swaption.expiry_date))
            return MVError::invalid_value(
                format("Swaption fixed-leg payment {} must be after expiry {}", c.payment_date, swaption.expiry_date));
        const double tau =
            time::daycounter::year_fraction(c.rate.rate_definition.day_counter, c.accrual_start_date, c.accrual_end_date);
        CouponTerm term;
        // A fixed leg paid Once pays the strike compounded under its definition.
        double per_unit = swaption.strike * tau;
        if (c.pays_compound_factor()) {
            FixedRateCoupon<double> at_strike({swaption.strike, c.rate.rate_definition}, 1.0, c.accrual_start_date,
                                              c.accrual_end_date, c.payment_date);
            at_strike.compounds = true;
            at_strike.end_roll = c.end_roll;
            // Refused on what the trade pays, the notional's amount, so that the end date or rate it names values.
            FixedRateCoupon<double> paid = at_strike;
            paid.notional = trade.notional;
            if (auto amount = paid.amount(); !amount) return std::move(amount).error();
            MV_TRY(per_unit, at_strike.amount());  // a compound factor that is no number is refused
        }
        fixed_cash.push_back(per_unit);
        term.c = per_unit + (i + 1 == coupons.size() ? 1.0 : 0.0);
        const double ti = model_time(c.payment_date);
        term.b = big_b(a, ti - te);
        b_expiry.push_back(term.b);
        if (!two_curves) {
            MV_TRY(Dual p_ti, forward->discount_factor_from_time(ti));
            term.a = scalar::exp(log_a_at(p_ti, term.b));
            if (shifted) term.b -= b_s;
            in_range = in_range && std::isnormal(term.a.value());
            MV_TRY(term.p, forward->discount_factor(c.payment_date));
        }
        term.payment_date = c.payment_date;
        terms.push_back(std::move(term));
    }
    const bool call = swaption.swaption_type == SwaptionType::Receiver;
    auto finish = [&](const Dual& sum) -> Result<Dual> {
        Dual value = sum * (trade.notional * core::trade::sign(trade.side));
        if (!std::isfinite(sum.value()) || !std::isfinite(value.value())) return not_finite("value");
        const auto* answer = state.answer();
        if (answer->base_currency != swaption.currency()) {
            if (!answer->fx) return MVError::not_found("FxStore not available.");
            MV_TRY(Dual fx, answer->fx->get_fx_rate(swaption.currency(), answer->base_currency));
            value = Dual(value * fx);
        }
        return value;
    };
    auto model_b = [&](Date d) { return big_b(a, model_time(d) - te); };

    if (two_curves) {
        // Two curves moved by one state keep their bonds' ratio: the floating leg at expiry is a known
        // combination of discount-curve bonds, the basis entering its weights, and the option is one on that
        // combination. Each coupon projects G = P(s) / P(e) on the swaption's curve, which at expiry is
        // G Pd(e) / Pd(s) times Pd(Te, s) / Pd(Te, e); a payment after the index's end is carried by the
        // discount curve's forward ratio, as the swap itself values it.
        MV_TRY(auto discount_element, state.get_discount_curve_element(discount_index));
        auto discount = discount_element->curve();
        MV_TRY(Dual pe_d, discount->discount_factor(swaption.expiry_date));
        const double orient = call ? -1.0 : 1.0;  // a payer receives the floating leg
        std::vector<Bond> bonds;
        bonds.reserve(2 * coupons.size() + 8);
        // Coupon dates meet (one period's end is the next one's start): each date is read once.
        auto discount_at = [&](Date d) -> Result<Dual> {
            for (const auto& bond : bonds)
                if (bond.date == d) return bond.p;
            if (d == swaption.expiry_date) return pe_d;
            return discount->discount_factor(d);
        };
        std::vector<std::pair<Date, Dual>> projected;  // the swaption curve's discount factors read so far
        auto projected_at = [&](Date d) -> Result<Dual> {
            for (const auto& [date, p] : projected)
                if (date == d) return p;
            MV_TRY(Dual p, forward->discount_factor(d));
            projected.emplace_back(d, p);
            return p;
        };
        for (std::size_t i = 0; i < coupons.size(); ++i) {
            MV_TRY(Dual pd, discount_at(coupons[i]->payment_date));
            add_bond(bonds, coupons[i]->payment_date, terms[i].b, Dual::constant(-orient * fixed_cash[i]), pd);
        }
        bool floating = false;
        for (std::size_t l = 1; l < swaption.underlying.legs.size(); ++l)
            for (const auto& cf : swaption.underlying.legs[l].cashflows) {
                const auto* c = cf.get_if<FloatingRateCoupon<Dual>>();
                if (!c) continue;
                floating = true;
                const Date s0 = c->accrual_start_date(), e0 = c->accrual_end_date(), pay = c->payment_date();
                if (s0 < swaption.expiry_date)
                    return MVError::invalid_value(format(
                        "Hull-White swaption {}: its floating coupon accruing from {} starts before expiry {}",
                        trade.identifier(), s0, swaption.expiry_date));
                const double tau = time::daycounter::year_fraction(c->day_counter(), s0, e0);
                MV_TRY(auto index_details, c->market_index().rate_index_details());
                const auto definition = index_details->rate_definition();
                Dual growth;
                double scale = 1.0;
                const bool accumulated =
                    (c->overnight_conventions() ||
                     instruments::cashflows::floatingratecoupon::pays_accumulated_index(*index_details,
                                                                                        c->day_counter())) &&
                    tau > 0.0;
                // What the index accumulates grows between its growth dates, from which the bonds are read.
                const auto [s, e] = accumulated ? growth_span(*c) : std::pair(s0, e0);
                MV_TRY(Dual pd_s, discount_at(s));
                MV_TRY(Dual pd_e, discount_at(e));
                MV_TRY(Dual pd_p, pay == e ? Result<Dual>(pd_e) : discount_at(pay));
                const double index_tau = time::daycounter::year_fraction(definition.day_counter, s0, e0);
                if (accumulated ||
                    (definition.compounding == marivel::rates::compounding::Compounding::Simple && index_tau > 0.0)) {
                    // A simple rate's 1 + tau F is the curve's P(s) / P(e) itself.
                    MV_TRY(Dual pp_s, projected_at(s));
                    MV_TRY(Dual pp_e, projected_at(e));
                    growth = Dual(pp_s / pp_e);
                    if (!accumulated) scale = tau / index_tau;
                } else {
                    MV_TRY(Dual rate, forward->forward_rate(s0, e0, definition));
                    if (!(index_tau > 0.0)) {
                        // No time on the index's day count: the coupon pays its forward as known cash.
                        add_bond(bonds, pay, model_b(pay), Dual(rate * (orient * tau)), pd_p);
                        continue;
                    }
                    growth = Dual(rate * index_tau + 1.0);
                    scale = tau / index_tau;
                }
                Dual m = pay == e ? Dual::constant(scale) : Dual(pd_p / pd_e * scale);
                add_bond(bonds, s, model_b(s), Dual(m * growth * pd_e / pd_s * orient), pd_s);
                add_bond(bonds, e, model_b(e), Dual(m * -orient), pd_e);
                if (c->spread().value() != 0.0)
                    add_bond(bonds, pay, model_b(pay), Dual(c->spread() * (orient * tau)), pd_p);
            }
        if (!floating)
            return MVError::invalid_value(
                format("Hull-White swaption {}: its underlying has no floating coupon to value on the discount "
                       "curve of {}",
                       trade.identifier(), discount_index));
        return finish(option_on_bonds(bonds, pe_d, sx));
    }

    bool negative = false, zero = false;
    for (const auto& t : terms) {
        negative = negative || t.c < 0.0;
        zero = zero || t.c == 0.0;
    }
    // The option valued over the states where it is exercised, a payer receiving P(Te, Te) = 1 against the coupon
    // bond: exact whatever the coupons' signs, and where the exercise value keeps one sign over every state it is
    // that sign's value (the whole exercise value, or nothing).
    auto over_exercise_states = [&]() -> Result<Dual> {
        MV_TRY(Dual pe, forward->discount_factor(shifted ? start : swaption.expiry_date));
        const double orient = call ? -1.0 : 1.0;
        std::vector<Bond> bonds;
        bonds.reserve(terms.size() + 1);
        bonds.push_back({shifted ? start : swaption.expiry_date, 0.0, Dual::constant(orient), pe});
        for (const auto& t : terms) bonds.push_back({t.payment_date, t.b, Dual::constant(-orient * t.c), t.p});
        return finish(option_on_bonds(bonds, pe, sx));
    };
    // A fixed rate at or below zero: the coupon bond may cross par more than once.
    if (negative || (zero && !in_range)) return over_exercise_states();

    // The bracket runs to short rates of +-2^59, far past any root a coupon paid a day or more after expiry can
    // have (|ln(c A)| / B stays below 1e6). A coupon bond it does not bracket never crosses par: every coupon is
    // zero (a zero-coupon leg whose strike compounds to -1 per unit, such as -0.5 over 75 years), so the exercise
    // value keeps one sign.
    std::vector<Dual> log_a;
    Dual r_star;
    if (in_range) {
        auto r0 = find_critical_rate(terms);
        if (!r0) return over_exercise_states();
        auto corrected = implicit_critical_rate(terms, *r0);
        if (!corrected) return naming_strike(std::move(corrected).error());
        r_star = std::move(*corrected);
    } else {
        log_a.reserve(terms.size());
        std::vector<double> log_a_values;
        log_a_values.reserve(terms.size());
        for (std::size_t i = 0; i < terms.size(); ++i) {
            MV_TRY(Dual p_ti, forward->discount_factor_from_time(model_time(terms[i].payment_date)));
            Dual l = log_a_at(p_ti, b_expiry[i]);
            log_a_values.push_back(l.value());
            log_a.push_back(std::move(l));
        }
        auto found = find_critical_rate_in_logs(terms, log_a_values);
        if (!found) return over_exercise_states();
        const double r0 = *found;
        // One recorded Newton correction from r*, as implicit_critical_rate, with every term in logs.
        Dual g = Dual::constant(-1.0);
        Dual dg = Dual::constant(0.0);
        for (std::size_t i = 0; i < terms.size(); ++i) {
            Dual term = scalar::exp(log_a[i] - terms[i].b * r0) * terms[i].c;
            g += term;
            dg -= term * terms[i].b;
        }
        if (!(std::abs(dg.value()) >= 1e-14))
            return naming_strike(MVError::unexpected("Hull-White critical-rate derivative is zero"));
        r_star = Dual(r0 - g / dg);
    }
    MV_TRY(Dual pe, forward->discount_factor(shifted ? start : swaption.expiry_date));

    Dual sum = Dual::constant(0.0);
    for (std::size_t i = 0; i < terms.size(); ++i) {
        const auto& t = terms[i];
        if (t.c == 0.0) continue;
        const Dual sig = sx * t.b;
        Dual option;
        if (in_range) {
            const Dual strike = t.a * scalar::exp(r_star * -t.b);
            option = bond_option(call, sig, strike, pe, t.p);
        } else {
            const Dual log_strike = log_a[i] - r_star * t.b;
            option = bond_option_from_log_strike(call, sig, log_strike, pe, t.p);
        }
        sum += option * t.c;
    }
    return finish(sum);
}

Result<double> ClosedFormHullWhiteSwaptionPricer::handle_value(const EuropeanSwaptionTrade<Dual>& trade,
                                                               HullWhiteSwaptionState& state) const {
    MV_TRY(Dual value, swaption_value(trade, state));
    state.set_value(value);
    return value.value();
}

Result<pricerframe::SensitivityMap> ClosedFormHullWhiteSwaptionPricer::handle_sensitivities(
    const EuropeanSwaptionTrade<Dual>& trade, HullWhiteSwaptionState& state) const {
    if (!state.value()) MV_CHECK(handle_value(trade, state));
    if (state.swept()) return *state.swept();
    MV_CHECK(pricerframe::sweep(state, "State does not contain price after value computation", &MVError::unexpected));
    const auto* answer = state.answer();
    if (!answer) return MVError::value_not_set("Swaption market data");
    pricerframe::Exposures out;
    for (const auto& [index, e] : answer->elements.discount_curves) {
        auto c = e.curve();
        MV_CHECK(out.append(*c));
    }
    for (const auto& [index, e] : answer->elements.volatility_surfaces) {
        auto s = e.surface();
        MV_CHECK(out.append(*s));
    }
    for (const auto& [index, e] : answer->elements.volatility_cubes) {
        auto c = e.cube();
        MV_CHECK(out.append(*c));
    }
    MV_CHECK(out.append_fx(state));
    auto map = std::move(out).into_map();
    state.keep_swept(map);
    return map;
}

Result<pricerframe::EvaluationResults> ClosedFormHullWhiteSwaptionPricer::evaluate(
    const EuropeanSwaptionTrade<Dual>& trade, const std::vector<pricerframe::Request>& requests,
    const pricerframe::MarketDataProvider& provider) const {
    MV_TRY(auto started,
           pricerframe::start(market_data_request(trade), "Missing market data request", provider, trade.identifier()));
    auto& [state, results] = started;
    const bool value = pricerframe::asks(requests, RequestKind::Value);
    const bool sensitivities = pricerframe::asks(requests, RequestKind::Sensitivities);
    if (value || sensitivities) {
        MV_TRY(double v, handle_value(trade, state));
        if (value) results.price = v;
    }
    if (sensitivities) {
        MV_TRY(auto map, handle_sensitivities(trade, state));
        results = std::move(results).with_sensitivities(std::move(map));
    }
    return std::move(results);
}

}  // namespace marivel::pricers::rates::closedformhullwhiteswaptionpricer
