#include "pricers/cashflows/discountedcashflowpricer.hpp"

#include <cmath>
#include <limits>

#include "indices/rateindex.hpp"
#include "instruments/cashflows/overnightfixingpolicy.hpp"
#include "pricers/fixedincome/cashflowrows.hpp"
#include "pricers/fixedincome/settlement.hpp"
#include "pricers/missingfixing.hpp"
#include "rates/yieldtermstructure/curveerrors.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "time/daycounter.hpp"
#include "utils/cancellation.hpp"
#include "utils/format.hpp"

namespace marivel::pricers::cashflows::discountedcashflowpricer {

using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using core::marketdatahandling::marketdatarequests::FixingRequest;
using core::marketdatahandling::marketdatarequests::FxRequest;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using instruments::cashflows::cashflowtype::CashflowType;
using instruments::cashflows::cashflowtype::Disbursement;
using instruments::cashflows::cashflowtype::Redemption;
using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using pricerframe::RequestKind;
using time::date::Date;
namespace kinds = instruments::cashflows::cashflowtype;

namespace {

using FactorCurve = rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<Dual>;

// A discount-factor curve read on plain numbers where nothing records: its lookups carry the values of the
// differentiable ones, without their derivative arithmetic.
const FactorCurve* plain_reader(const core::elements::curveelement::ADCurveElement& curve, bool record) {
    return record ? nullptr : dynamic_cast<const FactorCurve*>(&curve);
}

Result<Dual> constant(Result<double> value) {
    if (!value) return std::move(value).error();
    return Dual::constant(*value);
}

bool has_floating_coupon(const Leg<Dual>& leg) {
    for (const auto& cf : leg.cashflows)
        if (cf.kind() == kinds::CashflowKind::FloatingRateCoupon) return true;
    return false;
}

// The context's base currency: every leg is valued in it.
std::optional<Currency> valuation_currency(const Leg<Dual>&, const DCFState& state) {
    if (const auto* answer = state.answer()) return answer->base_currency;
    return std::nullopt;
}

// A coupon on an overnight index built without overnight conventions (a swap leg on ESTR) still compounds its
// daily fixings once it has started: one stored fixing for the whole period would misprice it.
bool compounds_daily(const FloatingRateCoupon<Dual>& c) {
    if (c.overnight_conventions()) return false;
    auto details = c.market_index().rate_index_details();
    return details && (*details)->is_in_arrears();
}

// (P(s) / P(e) - 1) / tau of a coupon not yet started, tau on the coupon's own day count: the rate of an overnight
// index's compounded fixings as the curve projects them.
Result<Dual> accumulated_rate(const FloatingRateCoupon<Dual>& c, const FactorCurve* plain,
                              const core::elements::curveelement::ADCurveElement& curve) {
    const double tau = time::daycounter::year_fraction(c.day_counter(), c.accrual_start_date(), c.accrual_end_date());
    // From and to the index's business days, as its daily fixings will compound.
    using instruments::cashflows::floatingratecoupon::growth_date;
    const Date s = growth_date(c.market_index(), c.accrual_start_date(), c.day_counter());
    const Date e = growth_date(c.market_index(), c.accrual_end_date(), c.day_counter());
    if (plain) {
        MV_TRY(double start, plain->discount_factor_value(s));
        MV_TRY(double end, plain->discount_factor_value(e));
        return Dual::constant((start / end - 1.0) / tau);
    }
    MV_TRY(Dual start, curve.discount_factor(s));
    MV_TRY(Dual end, curve.discount_factor(e));
    Dual rate = (start / end - 1.0) / tau;
    return rate;
}

// The coupon under the index's standard overnight conventions.
Result<FloatingRateCoupon<Dual>> with_standard_conventions(const FloatingRateCoupon<Dual>& c) {
    FloatingRateCoupon<Dual> copy(c);
    MV_CHECK(copy.set_overnight_conventions({}));
    return copy;
}

// A payment before the curve's reference date is settled, by its date: a day count may read no time back to it
// (Business/252 from a weekend to the Friday before, 30/360 from a 31st to the 30th), so the curve's own answer
// cannot tell.
bool is_settled(const core::elements::curveelement::ADCurveElement& curve, Date payment) {
    return payment < curve.reference_date();
}

// Paid on or before a note's settlement date: the seller's.
bool before_settlement(const LegList& legs, Date payment) { return legs.settlement && !(*legs.settlement < payment); }

// A curve's refusal of a date before its reference date says where it happened: the trade, the leg, the cashflow
// and its date. Other errors name what they miss themselves.
MVError placed(MVError error, const DCFState& state, const Leg<Dual>& leg, kinds::CashflowKind kind, Date date) {
    if (!marivel::rates::yieldtermstructure::curveerrors::is_before_reference_date(error)) return error;
    return std::move(error).context(format("trade {}, leg {}, {} paid on {}", state.legs.identifier, leg.leg_id,
                                           kinds::name(kind), date));
}

// "leg 1, floating coupon accruing from 2024-07-31 to 2025-01-31"
std::string coupon_text(const Leg<Dual>& leg, const FloatingRateCoupon<Dual>& c) {
    return format("leg {}, floating coupon accruing from {} to {}", leg.leg_id, c.accrual_start_date(),
                  c.accrual_end_date());
}

Result<Dual> fx_factor(const Leg<Dual>& leg, const DCFState& state) {
    auto target = valuation_currency(leg, state);
    if (!target || *target == leg.currency()) return Dual::constant(1.0);
    return state.get_exchange_rate(leg.currency(), *target);
}

}  // namespace

Result<MarketIndex> DiscountedCashflowPricer::select_discount_index(const Leg<Dual>& leg, const DCFState& state) const {
    const bool floating = has_floating_coupon(leg);
    if (discount_policy()) return discount_policy()->accept(leg);
    if (!floating) {
        if (leg.discount_index_) return *leg.discount_index_;
        if (leg.forward_index) return *leg.forward_index;
    }
    const auto* answer = state.answer();
    if (!answer) return MVError::not_found("MarketDataResponse not available.");
    std::optional<MarketIndex> found;
    std::size_t count = 0;
    for (const auto& [index, element] : answer->elements.discount_curves) {
        auto details = index.rate_index_details();
        if (!details || (*details)->currency() != leg.currency()) continue;
        if (count++ == 0) found = index;
    }
    const std::string code(leg.currency().as_str());
    if (count == 0)
        return MVError::not_found(
            floating ? format("No discount curve found for currency {}. For derivative legs without CSA this curve is "
                              "required as risk-free discounting curve.",
                              code)
                     : format("No discount curve found for currency {}. Provide a leg market index or load a risk-free "
                              "curve for this currency.",
                              code));
    if (count > 1)
        return MVError::invalid_value(
            floating ? format("Multiple discount curves found for currency {}. Set a leg market index or a discount "
                              "policy to disambiguate discounting.",
                              code)
                     : format("Multiple discount curves found for currency {}. Set leg market index to select discount "
                              "curve explicitly.",
                              code));
    return *found;
}

Result<pricerframe::MarketDataRequest> DiscountedCashflowPricer::request_for(const LegList& list, bool anchor_fixings,
                                                                           Date evaluation_date) const {
    std::vector<ConstructedElementRequest> elements;
    // A curve that also discounts is not only a projection curve.
    auto curve = [&](const MarketIndex& index, bool projection = false) {
        for (auto& e : elements)
            if (e.market_index == index) {
                e.projection = e.projection && projection;
                return;
            }
        elements.push_back({ConstructedElementRequest::Kind::DiscountCurve, index, projection});
    };
    for (const auto& leg : list.legs) {
        if (leg.forward_index) curve(*leg.forward_index, true);
        if (leg.discount_index_) curve(*leg.discount_index_);
    }
    std::vector<FxRequest> fx;
    for (const auto& leg : list.legs) fx.push_back(FxRequest{std::nullopt, std::nullopt, leg.currency()});
    if (const auto* policy = discount_policy()) {
        for (const auto& leg : list.legs) {
            auto index = policy->accept(leg);
            if (!index) continue;
            if (index->kind() == MarketIndex::Collateral) {
                fx.push_back(FxRequest{std::nullopt, index->collateral_currency(), leg.currency()});
            }
            curve(*index);
        }
    }
    std::vector<FixingRequest> fixings;
    if (anchor_fixings) {
        for (const auto& leg : list.legs) {
            for (const auto& cf : leg.cashflows) {
                const auto* c = cf.get_if<FloatingRateCoupon<Dual>>();
                if (!c) continue;
                const MarketIndex& index = leg.forward_index ? *leg.forward_index : c->market_index();
                // Every fixing is asked for without insisting: a paid coupon lists its fixing in the cashflow
                // table when one is stored and its value needs none, and a coupon still to be paid that misses
                // one is reported by the valuation, which knows the trade, the leg and the coupon.
                constexpr bool optional = true;
                if (c->overnight_conventions()) {
                    MV_TRY(auto dates, c->overnight_fixing_dates(evaluation_date));
                    for (Date d : dates)
                        if (d < evaluation_date) fixings.push_back(FixingRequest{index, d, optional});
                } else if (compounds_daily(*c) && instruments::cashflows::floatingratecoupon::start_fixing_published(
                                                      index, c->accrual_start_date(), evaluation_date)) {
                    MV_TRY(auto daily, with_standard_conventions(*c));
                    MV_TRY(auto dates, daily.overnight_fixing_dates(evaluation_date));
                    for (Date d : dates)
                        if (d < evaluation_date) fixings.push_back(FixingRequest{index, d, optional});
                } else if (instruments::cashflows::floatingratecoupon::start_fixing_published(
                               index, c->accrual_start_date(), evaluation_date)) {
                    fixings.push_back(FixingRequest{
                        index,
                        instruments::cashflows::floatingratecoupon::index_fixing_date(index, c->accrual_start_date()),
                        optional});
                }
            }
        }
    }
    auto request = pricerframe::MarketDataRequest{}.with_constructed_elements_request(std::move(elements));
    if (!fx.empty()) request = std::move(request).with_fx_request(std::move(fx));
    if (!fixings.empty()) request = std::move(request).with_fixings_request(std::move(fixings));
    return request;
}

Result<double> DiscountedCashflowPricer::handle_value(DCFState& state) const {
    for (const auto& leg : state.legs.legs)
        if (!leg.is_linear)
            return MVError::invalid_value(
                format("Leg {} is not linear. DiscountedCashflowPricer only supports linear payoffs", leg.leg_id));
    // Plain values come out of the same arithmetic with or without nodes; without a sweep to come, recording
    // and putting every pillar on the tape would be pure cost.
    std::optional<pricerframe::RecordingScope> recording;
    if (state.record) {
        recording.emplace();
        MV_CHECK(state.put_pillars_on_tape());
    } else {
        ad::tape::stop_recording_fwd();
    }
    Dual total = Dual::constant(0.0);
    for (const auto& leg : state.legs.legs) {
        MV_TRY(MarketIndex discount_index, select_discount_index(leg, state));
        const double sign = leg.sign();
        MV_TRY(Dual fx, fx_factor(leg, state));
        MV_TRY(auto discount_element, state.get_discount_curve_element(discount_index));
        // One shared borrow of each curve for the whole leg; the forward curve only where coupons float.
        auto discount_curve = discount_element->curve();
        const FactorCurve* plain_discount = plain_reader(*discount_curve, state.record);
        // A note settling on a later date is worth what is paid after it, discounted to it, as a bond.
        std::optional<Dual> at_settlement;
        if (state.legs.settlement) {
            const Date s = *state.legs.settlement;
            MV_TRY(Dual p, plain_discount ? constant(plain_discount->discount_factor_value(s))
                                          : discount_curve->discount_factor(s));
            at_settlement = std::move(p);
        }
        std::optional<core::elements::curveelement::CurveRef> forward_curve;
        const FactorCurve* plain_forward = nullptr;
        for (const auto& cf : leg.cashflows) {
            Dual amount;
            Date payment;
            switch (cf.kind()) {
                case kinds::CashflowKind::FixedRateCoupon: {
                    const auto& c = *cf.get_if<FixedRateCoupon<Dual>>();
                    MV_TRY(amount, c.amount());
                    payment = c.payment_date;
                    break;
                }
                case kinds::CashflowKind::FloatingRateCoupon: {
                    const auto& c = *cf.get_if<FloatingRateCoupon<Dual>>();
                    if (!leg.forward_index)
                        return MVError::not_found("A market index must be set to price floating rate coupons.");
                    const MarketIndex& forward_index = *leg.forward_index;
                    if (!forward_curve) {
                        MV_TRY(auto forward_element, state.get_discount_curve_element(forward_index));
                        forward_curve.emplace(forward_element->curve());
                        plain_forward = plain_reader(**forward_curve, state.record);
                    }
                    // Paid, and its rate cannot be had: it is settled and listed without a fixing.
                    // A settled coupon keeps no fixing from an earlier valuation of the same trade.
                    auto settled = [&] {
                        if (!is_settled(*discount_curve, c.payment_date())) return false;
                        c.clear_fixing();
                        return true;
                    };
                    // Observed before the forward curve starts and not read from stored fixings: the remedy.
                    auto unprojectable = [&](MVError error) -> MVError {
                        const Date reference = (*forward_curve)->reference_date();
                        if (!(c.accrual_start_date() < reference) ||
                            !marivel::rates::yieldtermstructure::curveerrors::is_before_reference_date(error))
                            return placed(std::move(error), state, leg, cf.kind(), c.payment_date());
                        return MVError::invalid_value(format(
                            "trade {}, leg {}: the floating coupon accruing from {} to {} started before the curve's "
                            "reference date {}, so its rate cannot be projected; store its fixings and value with "
                            "anchor_fixings=True",
                            state.legs.identifier, leg.leg_id, c.accrual_start_date(), c.accrual_end_date(),
                            reference));
                    };
                    Dual rate;
                    // An overnight coupon compounds its fixings once it has started to fix: its first observation
                    // is published (on a weekend or holiday start, the index's business day before it has passed).
                    if (c.overnight_conventions() ||
                        (state.anchor_fixings() && compounds_daily(c) &&
                         instruments::cashflows::floatingratecoupon::start_fixing_published(
                             forward_index, c.accrual_start_date(), state.evaluation_date))) {
                        const auto* answer = state.answer();
                        const std::map<Date, double>* series = nullptr;
                        if (answer) {
                            auto it = answer->fixings.find(forward_index);
                            if (it != answer->fixings.end()) series = &it->second;
                        }
                        const Date evaluation_date = state.evaluation_date;
                        auto df = [&](Date d) {
                            return plain_forward ? constant(plain_forward->discount_factor_value(d))
                                                 : (*forward_curve)->discount_factor(d);
                        };
                        auto stored = [&](Date d) -> std::optional<double> {
                            if (!series || d >= evaluation_date) return std::nullopt;
                            auto it = series->find(d);
                            if (it == series->end()) return std::nullopt;
                            return it->second;
                        };
                        Result<Dual> daily = MVError::unexpected("unset");
                        if (c.overnight_conventions()) {
                            daily = instruments::cashflows::floatingratecoupon::overnight_rate_with_fixing_policy(
                                c, evaluation_date, state.anchor_fixings(), df, stored);
                        } else {
                            MV_TRY(auto standard, with_standard_conventions(c));
                            daily = instruments::cashflows::floatingratecoupon::overnight_rate_with_fixing_policy(
                                standard, evaluation_date, true, df, stored);
                        }
                        // A stored fixing no rate can be is refused, whether or not the coupon is paid.
                        if (!daily && instruments::cashflows::floatingratecoupon::is_impossible_stored_fixing(
                                          daily.error()))
                            return std::move(daily).error();
                        if (!daily && settled()) continue;  // a paid coupon without its fixings is listed without one
                        if (!daily && state.anchor_fixings()) {
                            // A past observation date without its stored fixing: the first one, named.
                            const FloatingRateCoupon<Dual>* observed = &c;
                            std::optional<FloatingRateCoupon<Dual>> standard;
                            if (!c.overnight_conventions()) {
                                if (auto s = with_standard_conventions(c)) observed = &standard.emplace(std::move(*s));
                            }
                            if (auto dates = observed->overnight_fixing_dates(evaluation_date))
                                for (Date d : *dates)
                                    if (d < evaluation_date && !stored(d))
                                        return missingfixing::named(
                                            std::move(daily).error(), state.legs.identifier,
                                            coupon_text(leg, c), forward_index, d,
                                            "each daily observation date of the coupon");
                        }
                        if (!daily) return unprojectable(std::move(daily).error());
                        rate = std::move(daily).value();
                    } else if (state.anchor_fixings() &&
                               instruments::cashflows::floatingratecoupon::start_fixing_published(
                                   forward_index, c.accrual_start_date(), state.evaluation_date)) {
                        const Date fixing_date = instruments::cashflows::floatingratecoupon::index_fixing_date(
                            forward_index, c.accrual_start_date());
                        auto f = state.get_fixing(forward_index, fixing_date);
                        if (!f && settled()) continue;
                        MV_TRY(double fixed,
                               missingfixing::named(std::move(f), state.legs.identifier, coupon_text(leg, c),
                                                    forward_index, fixing_date,
                                                    missingfixing::accrual_start_text(c.accrual_start_date(),
                                                                                      fixing_date)));
                        MV_CHECK(instruments::cashflows::floatingratecoupon::check_stored_fixing(forward_index,
                                                                                                 fixing_date, fixed));
                        rate = Dual::make(fixed);
                    } else {
                        MV_TRY(auto details, c.market_index().rate_index_details());
                        const auto def = details->rate_definition();
                        // An overnight index pays what its daily fixings compound to, P(s) / P(e) - 1; a period
                        // of no time on the coupon's day count keeps the forward's road and its refusal.
                        const bool accumulated =
                            instruments::cashflows::floatingratecoupon::pays_accumulated_index(*details,
                                                                                               c.day_counter()) &&
                            time::daycounter::year_fraction(c.day_counter(), c.accrual_start_date(),
                                                            c.accrual_end_date()) > 0.0;
                        // Otherwise the index's own day count measures the period, as the bootstrap reads it.
                        auto projected =
                            accumulated ? accumulated_rate(c, plain_forward, **forward_curve)
                            : plain_forward ? constant(plain_forward->forward_rate_value(c.accrual_start_date(),
                                                                                         c.accrual_end_date(), def))
                                            : (*forward_curve)->forward_rate(c.accrual_start_date(),
                                                                             c.accrual_end_date(), def);
                        if (!projected) {
                            if (settled()) continue;
                            return unprojectable(std::move(projected).error());
                        }
                        rate = std::move(projected).value();
                    }
                    c.set_fixing(rate);
                    amount = c.amount_at(rate);
                    payment = c.payment_date();
                    break;
                }
                case kinds::CashflowKind::OptionEmbeddedCoupon:
                    return MVError::invalid_value(format(
                        "Option-embedded coupon found in leg {}. DiscountedCashflowPricer does not support non-linear "
                        "payoffs",
                        leg.leg_id));
                case kinds::CashflowKind::Redemption: {
                    const auto& r = *cf.get_if<Redemption<Dual>>();
                    amount = Dual::make(r.amount.value());
                    payment = r.payment_date;
                    break;
                }
                case kinds::CashflowKind::Disbursement: {
                    const auto& r = *cf.get_if<Disbursement<Dual>>();
                    amount = Dual::make(-r.amount.value());
                    payment = r.payment_date;
                    break;
                }
                default:
                    return MVError::invalid_value(
                        format("Unsupported cashflow type in leg {}. DiscountedCashflowPricer only supports "
                               "FixedRateCoupon, FloatingRateCoupon, Redemption and Disbursement cashflows.",
                               leg.leg_id));
            }
            // Paid before the discount curve starts: settled, so it adds nothing.
            if (is_settled(*discount_curve, payment) || before_settlement(state.legs, payment)) continue;
            auto discounted = plain_discount ? constant(plain_discount->discount_factor_value(payment))
                                             : discount_curve->discount_factor(payment);
            if (!discounted) return placed(std::move(discounted).error(), state, leg, cf.kind(), payment);
            Dual df = std::move(discounted).value();
            if (at_settlement) df = Dual(df / *at_settlement);
            Dual term = fx * amount * df;
            total += term * sign;
        }
    }
    // Every cashflow settled: the zero still needs a node for the sweep to find every exposure zero.
    if (!total.has_node()) total = Dual::make(total.value());
    state.set_value(total);
    return total.value();
}

Result<pricerframe::SensitivityMap> DiscountedCashflowPricer::handle_sensitivities(DCFState& state) const {
    if (!state.value()) MV_CHECK(handle_value(state));
    if (state.swept()) return *state.swept();
    MV_CHECK(pricerframe::sweep(state, "Missing state.", &MVError::not_found));
    std::vector<MarketIndex> indices;
    auto add = [&](const MarketIndex& index) {
        for (const auto& i : indices)
            if (i == index) return;
        indices.push_back(index);
    };
    for (const auto& leg : state.legs.legs) {
        if (leg.forward_index) add(*leg.forward_index);
        if (leg.discount_index_) add(*leg.discount_index_);
    }
    if (const auto* policy = discount_policy())
        for (const auto& leg : state.legs.legs) {
            MV_TRY(MarketIndex index, policy->accept(leg));
            add(index);
        }
    pricerframe::Exposures out;
    for (const auto& index : indices) {
        MV_TRY(auto element, state.get_discount_curve_element(index));
        auto curve = element->curve();
        MV_CHECK(out.append(*curve));
    }
    MV_CHECK(out.append_fx(state));
    auto map = std::move(out).into_map();
    state.keep_swept(map);
    return map;
}

Result<pricerframe::CashflowsTable> DiscountedCashflowPricer::handle_cashflows(const DCFState& state) const {
    pricerframe::CashflowsTable table;
    std::uint64_t position = 0;
    for (const auto& leg : state.legs.legs) {
        const double sign = leg.sign();
        for (const auto& cf : leg.cashflows) {
            // The kinds this pricer values; the rows are the ones bonds and loans write.
            if (!cf.get_if<FixedRateCoupon<Dual>>() && !cf.get_if<FloatingRateCoupon<Dual>>() &&
                !cf.get_if<Redemption<Dual>>() && !cf.get_if<Disbursement<Dual>>())
                continue;
            // A paid coupon whose fixing is not stored is listed with an unknown (NaN) rate and amount.
            const auto* floating = cf.get_if<FloatingRateCoupon<Dual>>();
            if (floating && !floating->fixing()) {
                FloatingRateCoupon<Dual> unknown(*floating);
                unknown.set_fixing(Dual::constant(std::numeric_limits<double>::quiet_NaN()));
                MV_TRY(const bool written, fixedincome::cashflowrows::add_cashflow_row(
                                               table, leg, CashflowType<Dual>(std::move(unknown)), sign, position));
                (void)written;
                continue;
            }
            MV_TRY(const bool written, fixedincome::cashflowrows::add_cashflow_row(table, leg, cf, sign, position));
            (void)written;
        }
        ++position;
    }
    return table;
}

namespace {

// The fair rate of a fixed leg some of whose coupons compound it (a zero-coupon leg): the one rate K at which
// the leg's coupons, paid at K, make the value zero. Amounts are not linear in K there, so K is solved for by
// Newton's method from the simple-interest estimate; one compounding coupon alone is solved exactly.
Result<double> compounded_fair_rate(const Leg<Dual>& leg, double estimate, double value, double sign,
                                    double fx_value, const core::elements::curveelement::ADCurveElement& curve) {
    // The coupons' weights and their current worth, each coupon read at its own rate.
    std::vector<std::pair<FixedRateCoupon<double>, double>> coupons;
    double worth = 0.0;
    for (const auto& cf : leg.cashflows) {
        const auto* c = cf.get_if<FixedRateCoupon<Dual>>();
        if (!c) continue;
        if (is_settled(curve, c->payment_date)) continue;
        MV_TRY(Dual df, curve.discount_factor(c->payment_date));
        FixedRateCoupon<double> plain({c->rate.rate.value(), c->rate.rate_definition}, 1.0, c->accrual_start_date,
                                      c->accrual_end_date, c->payment_date);
        plain.compounds = c->compounds;
        const double weight = sign * (fx_value * c->notional * df.value());
        worth += weight * plain.amount_per_unit();
        coupons.emplace_back(std::move(plain), weight);
    }
    // The coupons must be worth this at K.
    const double target = worth - value;
    if (coupons.size() == 1) {
        const auto& [c, weight] = coupons.front();
        const auto& d = c.rate.rate_definition;
        const double tau = time::daycounter::year_fraction(d.day_counter, c.accrual_start_date, c.accrual_end_date);
        using marivel::rates::interestrate::InterestRate;
        MV_TRY(auto k, InterestRate<double>::implied_rate(1.0 + target / weight, d.day_counter, d.compounding,
                                                          d.frequency, tau));
        return k.rate;
    }
    double k = estimate;
    for (int i = 0; i < 50; ++i) {
        double f = -target, g = 0.0;
        for (auto& [c, weight] : coupons) {
            c.rate.rate = k;
            f += weight * c.amount_per_unit();
            g += weight * c.rate_derivative_per_unit();
        }
        if (!(std::abs(g) > 0.0)) break;
        const double step = f / g;
        k -= step;
        if (std::abs(step) < 1e-15 * std::max(1.0, std::abs(k))) return k;
    }
    return MVError::invalid_value("The fair rate of the selected compounding fixed leg did not converge");
}

}  // namespace

Result<double> DiscountedCashflowPricer::handle_fair_rate(DCFState& state, std::uint64_t target) const {
    const std::size_t n = state.legs.single_leg ? 1 : state.legs.legs.size();
    if (target >= n || target >= state.legs.legs.size())
        return MVError::invalid_value(format("Fair-rate leg {} is out of range for {} legs (zero-based)", target, n));
    if (!state.value()) MV_CHECK(handle_value(state));
    const double v = state.value()->value();
    const Leg<Dual>& leg = state.legs.legs[target];
    MV_TRY(MarketIndex discount_index, select_discount_index(leg, state));
    MV_TRY(auto element, state.get_discount_curve_element(discount_index));
    MV_TRY(Dual fx, fx_factor(leg, state));
    const double fx_value = fx.value();
    const double sign = leg.sign();
    auto curve = element->curve();
    // A deposit or note whose principal was paid before the curve's date (settled, as its valuation counts it) has
    // no rate that makes it worth nothing: the rate that would (-1/tau for a deposit; for a note a spread that
    // cancels its forwards and its redemption) zeroes only what is left to receive.
    if (state.legs.fair_rate_of)
        for (const auto& cf : leg.cashflows) {
            const auto* d = cf.get_if<Disbursement<Dual>>();
            if (d && is_settled(*curve, d->payment_date))
                return MVError::invalid_value(format(
                    "trade {}: {} whose start has passed is not defined: it started on {}, before the curve's "
                    "reference date {}",
                    state.legs.identifier, state.legs.fair_rate_of, d->payment_date, curve->reference_date()));
            if (d && before_settlement(state.legs, d->payment_date))
                return MVError::invalid_value(format(
                    "trade {}: {} whose start has passed is not defined: it started on {}, by its settlement "
                    "date {}",
                    state.legs.identifier, state.legs.fair_rate_of, d->payment_date, *state.legs.settlement));
        }
    // Discounted to a note's settlement date, as its value is.
    double at_settlement = 1.0;
    if (state.legs.settlement) {
        MV_TRY(Dual p, curve->discount_factor(*state.legs.settlement));
        at_settlement = p.value();
    }
    double a_sum = 0.0;
    double w_sum = 0.0;
    std::optional<bool> fixed_leg;
    // Whether a coupon of a zero-coupon leg compounds the rate.
    bool compounding = false;
    for (const auto& cf : leg.cashflows) {
        double r = 0.0, notional = 0.0, tau = 0.0;
        Date payment;
        bool fixed = false;
        if (const auto* c = cf.get_if<FixedRateCoupon<Dual>>()) {
            fixed = true;
            compounding = compounding || c->pays_compound_factor();
            r = c->rate.rate.value();
            notional = c->notional;
            tau = time::daycounter::year_fraction(c->rate.rate_definition.day_counter, c->accrual_start_date,
                                                  c->accrual_end_date);
            payment = c->payment_date;
        } else if (const auto* c = cf.get_if<FloatingRateCoupon<Dual>>()) {
            if (c->overnight_conventions() && c->overnight_conventions()->compound_spread_daily)
                return MVError::invalid_value("Fair spread does not support daily spread compounding on the selected leg");
            r = c->spread().value();
            notional = c->notional();
            tau = time::daycounter::year_fraction(c->day_counter(), c->accrual_start_date(), c->accrual_end_date());
            payment = c->payment_date();
        } else {
            continue;
        }
        if (fixed_leg && *fixed_leg != fixed)
            return MVError::invalid_value("Selected fair-rate leg mixes fixed and floating coupons");
        fixed_leg = fixed;
        if (is_settled(*curve, payment) || before_settlement(state.legs, payment)) continue;  // no part of the value
        MV_TRY(Dual df, curve->discount_factor(payment));
        const double relative = state.legs.settlement ? df.value() / at_settlement : df.value();
        const double s = sign * (fx_value * notional * tau * relative);
        a_sum += s;
        w_sum += r * s;
    }
    if (std::abs(a_sum) < 1e-16)
        return MVError::invalid_value("Selected fair-rate leg has no identifiable coupon exposure");
    if (!compounding) return (w_sum - v) / a_sum;
    return compounded_fair_rate(leg, (w_sum - v) / a_sum, v, sign, fx_value, *curve);
}

namespace {
// How many days before its last payment a refused settlement date's advice looks for one that values.
constexpr int kSettlementTries = 10;
}  // namespace

Result<pricerframe::EvaluationResults> DiscountedCashflowPricer::evaluate_legs(
    const LegList& legs, const std::vector<pricerframe::Request>& requests,
    const pricerframe::MarketDataProvider& provider) const {
    auto results = evaluate_settled(legs, requests, provider);
    if (results || !legs.settlement || !pricers::fixedincome::settlement::nothing_after(results.error()))
        return results;
    // Refused for its settlement date alone where something is paid after the reference date: the advice names
    // the latest day before the last payment on which these very requests value, each tried.
    const Date evaluation_date = provider.evaluation_date();
    std::optional<Date> last;
    for (const auto& leg : legs.legs)
        for (const auto& cf : leg.cashflows)
            if (auto paid = cf.payment_date(); paid && (!last || *last < *paid)) last = *paid;
    if (!last || !(evaluation_date < *last)) return results;
    std::optional<Date> advised;
    LegList moved = legs;
    for (Date d = *last; !advised && evaluation_date < d && (*last - d) < kSettlementTries;) {
        d = d.add_days(-1);
        if (utils::cancellation::stop_requested()) return utils::cancellation::cancelled();
        moved.settlement = d;
        auto tried = evaluate_settled(moved, requests, provider);
        if (tried) advised = d;
        // Refused there for something else: that is what no settlement date mends.
        else if (!pricers::fixedincome::settlement::nothing_after(tried.error())) return std::move(tried).error();
    }
    return pricers::fixedincome::settlement::name_settlement(std::move(results).error(), legs.identifier,
                                                             *legs.settlement, *last, advised, evaluation_date);
}

Result<pricerframe::EvaluationResults> DiscountedCashflowPricer::evaluate_settled(
    const LegList& legs, const std::vector<pricerframe::Request>& requests,
    const pricerframe::MarketDataProvider& provider) const {
    MV_CHECK(core::request::Request::validate(requests));
    const Date evaluation_date = provider.evaluation_date();
    if (legs.settlement) {
        if (*legs.settlement < evaluation_date)
            return pricers::fixedincome::settlement::before_reference(*legs.settlement, evaluation_date);
        bool paid_after = false;
        for (const auto& leg : legs.legs)
            for (const auto& cf : leg.cashflows)
                if (auto paid = cf.payment_date(); paid && *legs.settlement < *paid) paid_after = true;
        if (!paid_after) return MVError::invalid_value("Bond has no cashflows after settlement");
    }
    MV_TRY(auto request, request_for(legs, provider.anchor_fixings(), evaluation_date));
    MV_TRY(auto started, pricerframe::start(std::move(request), "Missing market data request", provider, legs.identifier));
    DCFState state(std::move(started.state), legs, evaluation_date);
    state.record = pricerframe::asks(requests, RequestKind::Sensitivities);
    auto& results = started.results;
    bool values = false;
    for (const auto& r : requests) {
        const auto k = r.kind();
        if (k != RequestKind::YieldToMaturity && k != RequestKind::ModifiedDuration && k != RequestKind::ZSpread &&
            k != RequestKind::OAS)
            values = true;
    }
    if (values) {
        MV_TRY(double v, handle_value(state));
        if (pricerframe::asks(requests, RequestKind::Value)) results.price = v;
    }
    for (const auto& r : requests) {
        switch (r.kind()) {
            case RequestKind::Sensitivities: {
                MV_TRY(auto map, handle_sensitivities(state));
                results = std::move(results).with_sensitivities(std::move(map));
                break;
            }
            case RequestKind::Cashflows: {
                MV_TRY(auto table, handle_cashflows(state));
                results = std::move(results).with_cashflows(std::move(table));
                break;
            }
            case RequestKind::FairRate: {
                MV_TRY(results.fair_rate, handle_fair_rate(state, r.target()));
                break;
            }
            default: break;
        }
    }
    return std::move(results);
}

}  // namespace marivel::pricers::cashflows::discountedcashflowpricer
