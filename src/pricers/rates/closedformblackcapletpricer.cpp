#include "pricers/rates/closedformblackcapletpricer.hpp"

#include "indices/rateindex.hpp"
#include "instruments/cashflows/overnightfixingpolicy.hpp"
#include "pricers/expiry.hpp"
#include "pricers/missingfixing.hpp"
#include "time/daycounter.hpp"
#include "utils/format.hpp"

#include <algorithm>

namespace marivel::pricers::rates::closedformblackcapletpricer {

using ad::dual::Dual;
using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using core::marketdatahandling::marketdatarequests::FixingRequest;
using core::marketdatahandling::marketdatarequests::FxRequest;
using indices::marketindex::MarketIndex;
using instruments::rates::capletfloorlet::CapletFloorletType;
using pricerframe::RequestKind;
using volatility::volatilityindexing::OffsetRule;
using volatility::volatilityindexing::Strike;

namespace {

// "caplet accruing from 2024-07-31 to 2025-01-31"
std::string caplet_text(const CapletFloorlet& caplet) {
    return format("{} accruing from {} to {}", caplet.payoff_type == CapletFloorletType::Caplet ? "caplet" : "floorlet",
                  caplet.start_accrual_date, caplet.end_accrual_date);
}

// A cap's caplets fix on their accrual start; a caplet traded alone on the fixing date it was given.
const char* fixing_date_text(const CapletFloorlet& caplet) {
    return caplet.fixing_date == caplet.start_accrual_date ? "the caplet's accrual start" : "the caplet's fixing date";
}

// An overnight index fixes every day of the period: once it has started to fix (its first daily observation, the
// index's business day on or before the accrual start, is past), the caplet's rate is what its stored daily fixings
// and the curve from the reference date on compound to, as the swap's coupon pays. Without anchored fixings nothing
// stored is read: a period starting on or after the reference date is projected, as every coupon's is.
bool started_overnight(const CapletFloorlet& caplet, time::date::Date reference, bool anchor_fixings) {
    auto details = caplet.market_index.rate_index_details();
    if (!details || !(*details)->is_in_arrears()) return false;
    if (!anchor_fixings) return caplet.start_accrual_date < reference;
    return instruments::cashflows::floatingratecoupon::start_fixing_published(caplet.market_index,
                                                                               caplet.start_accrual_date, reference);
}

Result<instruments::cashflows::floatingratecoupon::FloatingRateCoupon<Dual>> daily_coupon(
    const CapletFloorlet& caplet, const marivel::rates::interestrate::RateDefinition& def) {
    const auto day_counter = caplet.day_counter.value_or(def.day_counter);
    return instruments::cashflows::floatingratecoupon::accumulating_coupon(
        caplet.market_index, caplet.start_accrual_date, caplet.end_accrual_date, day_counter);
}

// The rate of a period that grows by `growth - 1 = simple x tau` (tau on `day_counter`) under the index's own rate
// definition, as the caplet's forward before its start is quoted: CDI, compounded annually on Business/252, reads
// growth^(1 / tau) - 1, not the coupon's simple rate. An index quoted simple on that day count gives the coupon's
// figure, which keeps its road.
Result<Dual> in_index_definition(Dual simple, const CapletFloorlet& caplet,
                                 const marivel::rates::interestrate::RateDefinition& def,
                                 time::daycounter::DayCounter day_counter) {
    using marivel::rates::compounding::Compounding;
    if (def.compounding == Compounding::Simple && day_counter == def.day_counter) return simple;
    const double tau =
        time::daycounter::year_fraction(day_counter, caplet.start_accrual_date, caplet.end_accrual_date);
    const double t =
        time::daycounter::year_fraction(def.day_counter, caplet.start_accrual_date, caplet.end_accrual_date);
    Dual growth = 1.0 + simple * tau;
    MV_TRY(auto rate, marivel::rates::interestrate::InterestRate<Dual>::implied_rate(
                          growth, def.day_counter, def.compounding, def.frequency, t));
    return rate.rate;
}

// The period's compounded rate of a started overnight caplet, in the index's own rate definition: stored fixings
// before the reference date, the index's curve after it.
Result<Dual> compounded_rate(const CapletFloorlet& caplet, const marivel::rates::interestrate::RateDefinition& def,
                             const core::elements::curveelement::ADCurveElement& forward_curve, const FrameState& state,
                             const std::string& identifier) {
    namespace frc = instruments::cashflows::floatingratecoupon;
    const time::date::Date reference = forward_curve.reference_date();
    MV_TRY(auto daily, daily_coupon(caplet, def));
    const auto* answer = state.answer();
    const frc::StoredFixings stored = answer ? frc::stored_fixings(answer->fixings, caplet.market_index, reference)
                                             : frc::StoredFixings{nullptr, reference};
    auto df = [&](time::date::Date d) { return forward_curve.discount_factor(d); };
    auto rate = frc::overnight_rate_with_fixing_policy(daily, reference, true, df, stored);
    if (rate) {
        auto quoted = in_index_definition(std::move(rate).value(), caplet, def,
                                          caplet.day_counter.value_or(def.day_counter));
        if (quoted) return quoted;
        return std::move(quoted).error().context(format("trade {}, {}", identifier, caplet_text(caplet)));
    }
    if (auto dates = daily.overnight_fixing_dates(reference))
        for (time::date::Date d : *dates)
            if (!stored(d))
                return missingfixing::named(std::move(rate).error(), identifier, caplet_text(caplet),
                                            caplet.market_index, d, "each daily observation date of the caplet");
    return std::move(rate).error().context(format("trade {}, {}", identifier, caplet_text(caplet)));
}

// The caplet's strike on a period whose rate is `rate`: Atm and Relative strikes stand on that rate.
double resolved_strike(const CapletFloorlet& caplet, double rate) {
    switch (caplet.strike.kind()) {
        case Strike::Kind::Absolute: break;
        case Strike::Kind::Atm: return rate;
        case Strike::Kind::Relative: return rate * (1.0 + caplet.strike.value());
    }
    return caplet.strike.value();
}

// The discount curve's refusal of the caplet's payment date, named on the trade.
MVError unpaid_error(MVError error, const std::string& identifier, const CapletFloorlet& caplet) {
    return std::move(error).context(format("trade {}, caplet paid on {}", identifier, caplet.payment_date));
}

// The inputs Black's formula refused, named on the caplet; a strike or forward at or below zero has no lognormal
// value, which the user can only reach through a script on a rate model.
std::string black_inputs_text(const std::string& identifier, const CapletFloorlet& caplet, double strike,
                              double forward, double sigma) {
    std::string text = format("trade {}, {} on {}: {}", identifier, caplet_text(caplet), caplet.market_index,
                              black::inputs_text(strike, forward, sigma));
    if (!(strike > 0.0) || !(forward > 0.0))
        text += "; caps, caplets and floors are valued on lognormal volatilities only, which need a positive strike "
                "and forward (a payoff script values them on a rate model)";
    return text;
}

}  // namespace

Result<Dual> caplet_value(const CapletFloorlet& caplet, const marivel::rates::interestrate::RateDefinition& def,
                          double notional, time::date::Date trade_date,
                          const core::elements::curveelement::ADCurveElement& forward_curve,
                          const core::elements::curveelement::ADCurveElement& discount_curve,
                          const volatility::volatilitysurface::VolatilitySurface& surface, const FrameState& state,
                          const std::string& identifier) {
    const double tau = time::daycounter::year_fraction(caplet.day_counter.value_or(def.day_counter),
                                                       caplet.start_accrual_date, caplet.end_accrual_date);
    const time::date::Date reference = forward_curve.reference_date();
    // The option's time ends at the accrual start and runs from the reference date, whenever it was booked; one
    // booked on its accrual start is worth its payoff that day.
    const bool booked_late = caplet.start_accrual_date < trade_date;
    // Once its fixing date has passed the rate is known, whether or not the accrual has started: the caplet pays
    // its intrinsic value. A rate fixing on the reference date itself is projected, as every coupon's is.
    const bool overnight = started_overnight(caplet, reference, state.anchor_fixings());
    if (instruments::cashflows::floatingratecoupon::rate_published(caplet.fixing_date, reference) || overnight) {
        // Paid before the reference date: settled, by its date (a day count may read no time back to it).
        if (caplet.payment_date < discount_curve.reference_date()) return Dual::constant(0.0);
        auto paid = discount_curve.discount_factor(caplet.payment_date);
        if (overnight) {
            if (!state.anchor_fixings())
                return MVError::invalid_value(format(
                    "trade {}: the {} started before the reference date {}, so its daily fixings cannot be projected "
                    "from the curve; store them and value with anchor_fixings=True",
                    identifier, caplet_text(caplet), reference));
            // The model's option time ends at the accrual start: from then on the caplet pays its intrinsic value on
            // the period's rate, the part still to come at its forward, in the index's own rate definition as the
            // forward it was an option on before; caplet - floorlet is the swap's coupon where that is simple.
            MV_TRY(Dual rate, compounded_rate(caplet, def, forward_curve, state, identifier));
            if (!paid) return unpaid_error(std::move(paid).error(), identifier, caplet);
            // Atm and Relative strikes are set from the period rate's value and held, as before the start: the
            // sensitivities are those of the caplet struck Absolute at that level.
            const double strike = resolved_strike(caplet, rate.value());
            const bool call = caplet.payoff_type == CapletFloorletType::Caplet;
            const bool in_the_money = call ? rate.value() > strike : strike > rate.value();
            Dual payoff = Dual::constant(0.0);
            if (in_the_money) payoff = call ? Dual(rate - strike) : Dual(strike - rate);
            Dual df = std::move(paid).value();
            Dual discounted = df * payoff;
            Dual value = discounted * tau * notional;
            return value;
        }
        if (!state.anchor_fixings())
            return MVError::invalid_value(format(
                "trade {}: the {} accruing from {} to {} fixed on {}, before the reference date {}, and cannot be "
                "projected from the curve; store its fixing and value with anchor_fixings=True",
                identifier, caplet.payoff_type == CapletFloorletType::Caplet ? "caplet" : "floorlet",
                caplet.start_accrual_date, caplet.end_accrual_date, caplet.fixing_date, reference));
        MV_TRY(const double fixing, missingfixing::named(state.get_fixing(caplet.market_index, caplet.fixing_date),
                                                         identifier, caplet_text(caplet), caplet.market_index,
                                                         caplet.fixing_date, fixing_date_text(caplet)));
        if (auto possible = instruments::cashflows::floatingratecoupon::check_stored_fixing(
                caplet.market_index, caplet.fixing_date, fixing);
            !possible)
            return std::move(possible).error().context(format("trade {}, {}", identifier, caplet_text(caplet)));
        if (!paid) return unpaid_error(std::move(paid).error(), identifier, caplet);
        const double strike = resolved_strike(caplet, fixing);
        const double payoff = caplet.payoff_type == CapletFloorletType::Caplet ? std::max(fixing - strike, 0.0)
                                                                               : std::max(strike - fixing, 0.0);
        Dual df = std::move(paid).value();
        Dual discounted = df * payoff;
        Dual value = discounted * tau * notional;
        return value;
    }
    if (caplet.start_accrual_date < reference) {
        // Its rate is still to be fixed, but the option's time ended at its accrual start.
        std::string text = format("trade {}: the {} on {}, fixing on {}, expired on {}, its accrual start, before the "
                                  "reference date {}",
                                  identifier, caplet_text(caplet), caplet.market_index, caplet.fixing_date,
                                  caplet.start_accrual_date, reference);
        if (!booked_late) return MVError::invalid_value(std::move(text));
        return MVError::invalid_value("time to expiry must be positive").context(std::move(text));
    }
    if (booked_late)
        return expiry::before_trade_date(identifier, format("{} on {}", caplet_text(caplet), caplet.market_index),
                                         format("starts accruing on {}", caplet.start_accrual_date), trade_date,
                                         "its accrual start");
    const double time_left =
        time::daycounter::year_fraction(def.day_counter, reference, caplet.start_accrual_date);
    const bool at_expiry = !(time_left > 0.0);
    // An overnight period grows from and to the index's business days, as its daily fixings will compound.
    const auto day_counter = caplet.day_counter.value_or(def.day_counter);
    namespace frc = instruments::cashflows::floatingratecoupon;
    MV_TRY(Dual forward,
           forward_curve.forward_rate(frc::growth_date(caplet.market_index, caplet.start_accrual_date, day_counter),
                                      frc::growth_date(caplet.market_index, caplet.end_accrual_date, day_counter), def));
    const double strike = resolved_strike(caplet, forward.value());
    MV_TRY(Dual df, discount_curve.discount_factor(caplet.payment_date));
    Dual sigma;
    if (!at_expiry) {  // no variance is left to read
        // A surface quoted relative to the money is read at the caplet's offset K - F, as its quotes stand at
        // F + r; a caplet struck Relative(r) at F (1 + r) reads F r. The offset moves with the forward.
        const Dual key = volatility::volatilitysurface::reading_key(surface.key_kind(), caplet.strike, strike,
                                                                    forward, OffsetRule::Proportional);
        MV_TRY(sigma, volatility::volatilitysurface::volatility_from_date(surface, caplet.fixing_date, key));
    }
    auto priced =
        black::black_price_today(caplet.payoff_type == CapletFloorletType::Caplet, forward, sigma, strike, time_left);
    if (!priced)
        return std::move(priced).error().context(
            black_inputs_text(identifier, caplet, strike, forward.value(), sigma.value()));
    Dual option = std::move(priced).value();
    Dual discounted = df * option;
    Dual value = discounted * tau * notional;
    return value;
}

std::vector<FixingRequest> past_fixing_requests(std::span<const CapletFloorlet> caplets,
                                                time::date::Date evaluation_date, bool anchor_fixings) {
    std::vector<FixingRequest> out;
    if (!anchor_fixings) return out;
    for (const auto& c : caplets) {
        if (started_overnight(c, evaluation_date, anchor_fixings)) {
            // Each daily observation before the evaluation date, on the index's own conventions.
            auto details = c.market_index.rate_index_details();
            auto daily = daily_coupon(c, (*details)->rate_definition());
            if (!daily) continue;  // the valuation reports it
            auto dates = daily->overnight_fixing_dates(evaluation_date);
            if (!dates) continue;
            for (time::date::Date d : *dates) out.push_back(FixingRequest{c.market_index, d, true});
            continue;
        }
        if (instruments::cashflows::floatingratecoupon::rate_published(c.fixing_date, evaluation_date))
            out.push_back(FixingRequest{c.market_index, c.fixing_date, true});
    }
    return out;
}

pricerframe::MarketDataRequest black_request(const MarketIndex& index, const MarketIndex* discount,
                                             currencies::currency::Currency currency,
                                             const core::collateral::DiscountPolicy* policy) {
    std::vector<ConstructedElementRequest> elements{
        {ConstructedElementRequest::Kind::DiscountCurve, index},
        {ConstructedElementRequest::Kind::VolatilitySurface, index}};
    // Under a CSA in another currency the caplets are discounted on a collateral curve, which the policy's own
    // indices do not name.
    if (discount && !(*discount == index))
        elements.push_back({ConstructedElementRequest::Kind::DiscountCurve, *discount});
    pricerframe::add_policy_discount_curves(elements, policy);
    return pricerframe::MarketDataRequest{}
        .with_constructed_elements_request(std::move(elements))
        .with_fx_request({FxRequest{std::nullopt, std::nullopt, currency}});
}

Result<pricerframe::SensitivityMap> black_sensitivities(FrameState& state, const MarketIndex& index,
                                                        const MarketIndex& discount_index) {
    pricerframe::Exposures out;
    {
        MV_TRY(auto e, state.get_discount_curve_element(discount_index));
        auto c = e->curve();
        MV_CHECK(out.append(*c));
    }
    if (!(index == discount_index)) {
        MV_TRY(auto e, state.get_discount_curve_element(index));
        auto c = e->curve();
        MV_CHECK(out.append(*c));
    }
    {
        MV_TRY(auto e, state.get_volatility_surface_element(index));
        auto s = e->surface();
        MV_CHECK(out.append(*s));
    }
    MV_CHECK(out.append_fx(state));
    return std::move(out).into_map();
}

Result<double> ClosedFormBlackCapletPricer::handle_value(const CapletFloorletTrade& trade,
                                                         BlackCapletState& state) const {
    const CapletFloorlet& caplet = trade.instrument;
    MV_TRY(MarketIndex discount, discount_index(trade));
    MV_TRY(auto details, caplet.market_index.rate_index_details());
    const auto def = details->rate_definition();
    return black_value(state, caplet.market_index, discount, caplet.currency(), trade.side,
                       [&](const auto& forward_curve, const auto& discount_curve, const auto& surface) {
                           return caplet_value(caplet, def, trade.notional, trade.trade_date, forward_curve,
                                               discount_curve, surface, state, trade.identifier());
                       });
}

}  // namespace marivel::pricers::rates::closedformblackcapletpricer
