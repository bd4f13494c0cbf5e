#include "xva/contigentclaim.hpp"

#include <cmath>
#include <optional>
#include <tuple>
#include <utility>
#include <type_traits>

#include "ad/scalar.hpp"
#include "indices/rateindex.hpp"
#include "instruments/cashflows/floatingratecoupon.hpp"
#include "rates/interestrate.hpp"
#include "time/daycounter.hpp"
#include "utils/format.hpp"

namespace marivel::xva::contigentclaim {

namespace cs = claimevaluationstrategy;
using core::marketdatahandling::forwardraterequest::ForwardRateRequest;
using core::marketdatahandling::marketdatarequests::FxRequest;
using core::marketdatahandling::marketdatarequests::SpotRequest;

namespace {

double tau(time::daycounter::DayCounter dc, Date a, Date b) { return time::daycounter::year_fraction(dc, a, b); }

Dual constant(double x) { return Dual::constant(x); }

// The rate a coupon accrues at: the fixing, the compounded rate over [C, E] with the known daily factor, or the
// forward. Also gives the year fraction the rate accrues over.
struct CouponRate {
    Dual rate;
    double accrual;
};

// The dates a coupon's period over [s, e] grows between on its index's curve, as evaluate projects it (a floating
// coupon, and the rate a capped or floored one pays): a CDI period starting or ending on a day its day count does
// not count grows from or to the next business day.
std::pair<Date, Date> growth_span(const ContingentClaim& c, time::daycounter::DayCounter dc, Date s, Date e) {
    if (!c.market_index) return {s, e};
    using instruments::cashflows::floatingratecoupon::growth_date;
    return {growth_date(*c.market_index, s, dc), growth_date(*c.market_index, e, dc)};
}

// The growth over [s, e] of the projected part of a partly fixed coupon. The market model answers an index's
// forward as the index quotes it, so a compounded quoting (CDI) compounds it back, as the pricers' daily growth
// does; a simply quoted forward accrues on the claim's day count.
Dual projected_growth(const ContingentClaim& c, const Dual& f, double tau_se, Date s, Date e) {
    if (c.market_index) {
        if (auto details = c.market_index->rate_index_details()) {
            const auto definition = (*details)->rate_definition();
            if (definition.compounding != rates::compounding::Compounding::Simple) {
                const rates::interestrate::InterestRate<Dual> quoted{f, definition};
                return quoted.compound_factor_from_yf(tau(definition.day_counter, s, e));
            }
        }
    }
    Dual growth = f * tau_se + 1.0;
    return growth;
}

// The index's quoting when a projected coupon on it pays the index accumulated over its period (an overnight index
// not quoted simple on the coupon's day count), else none.
std::optional<rates::interestrate::RateDefinition> accumulated_quoting(const ContingentClaim& c,
                                                                      time::daycounter::DayCounter dc) {
    if (!c.market_index) return std::nullopt;
    auto details = c.market_index->rate_index_details();
    if (!details || !instruments::cashflows::floatingratecoupon::pays_accumulated_index(**details, dc))
        return std::nullopt;
    return (*details)->rate_definition();
}

CouponRate coupon_rate(const ContingentClaim& c, time::daycounter::DayCounter dc, const SimulationResponse<Dual>& r) {
    const Date s = c.effective_accrual_start();
    const Date e = c.effective_accrual_end();
    const double tau_se = tau(dc, s, e);
    if (c.fixing) return {constant(*c.fixing), tau_se};
    const Dual f = r.forward_rate ? *r.forward_rate : constant(0.0);
    // The forward was asked over the dates the period grows between: grown back over those.
    const auto [gs, ge] = growth_span(c, dc, s, e);
    if (c.compounding_start != Date{}) {
        const double tau_ce = tau(dc, c.compounding_start, e);
        Dual growth = projected_growth(c, f, tau_se, gs, ge);
        Dual compounded = growth * c.compounded_factor - 1.0;
        Dual rate = compounded / tau_ce;
        return {rate, tau_ce};
    }
    if (const auto quoting = tau_se > 0.0 ? accumulated_quoting(c, dc) : std::nullopt) {
        // An overnight index pays its fixings compounded, P(s) / P(e) - 1: the forward grown back as it is quoted.
        const rates::interestrate::InterestRate<Dual> quoted{f, *quoting};
        Dual rate = (quoted.compound_factor_from_yf(tau(quoting->day_counter, gs, ge)) - 1.0) / tau_se;
        return {rate, tau_se};
    }
    return {f, tau_se};
}

}  // namespace

double DiscountSpread::factor(Date payment, Date at) const {
    // Before `from` (a bond settling after the reference date) the spread does not run: the anchor prices the bond
    // for settlement then, so what it pays is worth its settlement value discounted on the curve alone.
    const Date start = at < from ? from : at;
    return std::exp(-spread * (tau(day_counter, from, payment) - tau(day_counter, from, start)));
}

SimulationRequest ContingentClaim::simulation_request() const {
    SimulationRequest req;
    req.fx = FxRequest{std::nullopt, secondary_currency, currency_};
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, cs::FloatingCoupon> || std::is_same_v<S, cs::PayoffCoupon>) {
                if (!fixing && market_index) {
                    const Date fix = fixing_date != Date{} ? fixing_date : payment_date;
                    Date start = accrual_start != Date{} ? accrual_start : fix;
                    Date end = accrual_end != Date{} ? accrual_end : payment_date;
                    // A coupon's period grows over the dates evaluate projects it between.
                    std::tie(start, end) = growth_span(*this, s.day_counter, start, end);
                    req.forward_rate = ForwardRateRequest{*market_index, fix, start, end};
                    // A term index's coupon fixes once, on its fixing date (its accrual start without one, as the
                    // pricers observe it): a path keeps that rate until payment. An overnight index accrues day
                    // by day, with nothing fixed before its period ends.
                    const Date observed = fixing_date != Date{} ? fixing_date : accrual_start;
                    if (observed != Date{} && compounding_start == Date{}) {
                        const auto details = market_index->rate_index_details();
                        if (details && !(*details)->is_in_arrears()) req.path_fixing = observed;
                    }
                }
            } else if constexpr (std::is_same_v<S, cs::SpotPayoff>) {
                if (market_index) req.spot = SpotRequest{*market_index, s.observation_date};
            } else if constexpr (std::is_same_v<S, cs::PathPayoff>) {
                if (market_index) req.path_dependent = std::make_pair(s.observation_dates, *market_index);
            } else if constexpr (std::is_same_v<S, cs::Nested>) {
                if (s.inner) req = s.inner->simulation_request();
                req.discount.reset();
                req.payment_date.reset();
                req.fx = FxRequest{std::nullopt, secondary_currency, currency_};
            }
        },
        evaluation_strategy);
    return req;
}

Result<Dual> ContingentClaim::strategy_value(const SimulationResponse<Dual>& r) const {
    return std::visit(
        [&](const auto& s) -> Result<Dual> {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, cs::FixedAmount>) {
                return constant(s.amount);
            } else if constexpr (std::is_same_v<S, cs::FloatingCoupon>) {
                const CouponRate cr = coupon_rate(*this, s.day_counter, r);
                Dual v = (cr.rate + s.spread) * cr.accrual;
                return v;
            } else if constexpr (std::is_same_v<S, cs::PayoffCoupon>) {
                const CouponRate cr = coupon_rate(*this, s.day_counter, r);
                Dual x = cr.rate + s.spread;
                auto p = s.payoff.eval(x);
                if (!p) return constant(0.0);  // a payoff that cannot be evaluated pays nothing
                Dual v = *p * cr.accrual;
                return v;
            } else if constexpr (std::is_same_v<S, cs::SpotPayoff>) {
                auto p = s.payoff.eval(r.spot ? *r.spot : constant(0.0));
                return p ? *p : constant(0.0);
            } else if constexpr (std::is_same_v<S, cs::PathPayoff>) {
                auto p = s.payoff.eval(r.path_dependent ? *r.path_dependent : constant(0.0));
                return p ? *p : constant(0.0);
            } else if constexpr (std::is_same_v<S, cs::Nested>) {
                if (!s.inner) return MVError::evaluation(format("nested contingent claim '{}' has no inner claim", trade_id));
                // The inner claim contributes its signed amount; discounting and FX apply once, outside.
                MV_TRY(Dual inner, s.inner->strategy_value(r));
                Dual v = inner * s.inner->signed_notional();
                return v;
            } else {
                return MVError::not_implemented("scripted claims require scenario-row DualFwd evaluation");
            }
        },
        evaluation_strategy);
}

Result<Dual> ContingentClaim::evaluate(const SimulationResponse<Dual>& r) const {
    MV_TRY(Dual v, strategy_value(r));
    const Dual df = r.discount ? *r.discount : constant(1.0);
    const Dual fx = r.fx ? *r.fx : constant(1.0);
    Dual out = v * df * fx * signed_notional();
    return out;
}

Result<Dual> ContingentClaim::evaluate_dualfwd(Date date, const std::vector<SimulationResponse<Dual>>& responses) const {
    if (!request_index) return MVError::evaluation(format("contingent claim '{}' has not been indexed", trade_id));
    return evaluate_at(date, responses, *request_index);
}

std::optional<ContingentClaim::Linear> ContingentClaim::linear_form() const {
    const double sn = signed_notional();
    if (const auto* f = std::get_if<cs::FixedAmount>(&evaluation_strategy)) return Linear{0.0, f->amount * sn};
    const auto* c = std::get_if<cs::FloatingCoupon>(&evaluation_strategy);
    // A partly compounded coupon divides by its own accrual: left to the general road.
    if (!c || compounding_start != Date{}) return std::nullopt;
    const double tau_se = tau(c->day_counter, effective_accrual_start(), effective_accrual_end());
    // An overnight index's coupon grows its quoted forward back: not linear in it either.
    if (!fixing && tau_se > 0.0 && accumulated_quoting(*this, c->day_counter)) return std::nullopt;
    if (fixing) return Linear{0.0, (*fixing + c->spread) * tau_se * sn};
    return Linear{tau_se * sn, c->spread * tau_se * sn};
}

Result<Dual> ContingentClaim::evaluate_at(Date date, const std::vector<SimulationResponse<Dual>>& responses,
                                          std::size_t i) const {
    if (i >= responses.size())
        return MVError::evaluation(
            format("missing response {} for contingent claim '{}'", request_index.value_or(i), trade_id));
    const auto* scripted = std::get_if<cs::Scripted>(&evaluation_strategy);
    Dual out;
    if (!scripted) {
        MV_TRY(out, evaluate(responses[i]));
    } else {
        const std::size_t n = scripted->n_requests();
        if (responses.size() - i - 1 < n)
            return MVError::evaluation(
                format("incomplete scripted response block for contingent claim '{}'", trade_id));
        MV_TRY(Dual v, scripted->evaluate(date, responses.data() + i + 1, n));
        const SimulationResponse<Dual>& r = responses[i];
        const Dual df = r.discount ? *r.discount : constant(1.0);
        const Dual fx = r.fx ? *r.fx : constant(1.0);
        out = v * df * fx * signed_notional();
    }
    if (discount_spread) out = Dual(out * discount_spread->factor(payment_date, date));
    return out;
}

}  // namespace marivel::xva::contigentclaim
