/*
 * Prices calibration instruments on a snapshot of curves, differentiates the residuals in their
 * quotes, and compiles rate instruments into a residual plan. BootstrapStepEvaluation::price picks
 * a residual by instrument kind; swaps and bonds go through leg_pv, which discounts a leg and sets
 * its floating coupons' fixings on the way. InstrumentSet builds a BootstrapStep from curves,
 * policy, FX rates and fixings for each call, then gives it to the evaluation or to Planner.
 * Planner restates the pricing formulas as terms, so a change to one must be made in the other.
 */
#include "rates/bootstrapping/bootstrapcalibrationinstrument.hpp"

#include "rates/bootstrapping/bootstraputils.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "indices/rateindex.hpp"
#include "instruments/cashflows/floatingratecoupon.hpp"
#include "utils/cancellation.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "utils/backgroundrelease.hpp"

namespace marivel::rates::bootstrapping::bootstrapcalibrationinstrument {

namespace {

using instruments::cashflows::cashflowtype::CashflowType;
using instruments::cashflows::cashflowtype::Disbursement;
using instruments::cashflows::cashflowtype::Redemption;
using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
using instruments::cashflows::floatingratecoupon::FloatingRateCoupon;
using instruments::cashflows::floatingratecoupon::growth_date;
using instruments::cashflows::floatingratecoupon::pays_accumulated_index;

// Overnight rates over a snapshot: stored fixings before the valuation date, the snapshot's discount
// factors for the rest.
class SnapshotRateSource final : public instruments::cashflows::floatingratecoupon::OvernightRateSource<double> {
public:
    // Both arguments are kept by reference, so the source must not outlive the curve or the step.
    // leg_pv makes it as a temporary for a single call.
    SnapshotRateSource(const BootstrappedCurve& curve, const BootstrapStep& step) : curve_(curve), step_(step) {}
    std::optional<double> past_fixing(const MarketIndex& index, Date date) const override {
        return step_.fixing(index, date);
    }
    Result<double> discount_factor(Date date) const override { return curve_.discount_factor(date); }
    // On a snapshot the factor for a date and the factor at the time of that date are the same
    // lookup.
    Result<double> discount_factor_at_time_of(Date date) const override { return curve_.discount_factor(date); }

private:
    const BootstrappedCurve& curve_;
    const BootstrapStep& step_;
};

// A fixed coupon's amount: notional x rate x year fraction, or a compounding coupon's own amount.
double fixed_amount(const FixedRateCoupon<double>& c) {
    // The compounding coupon gives its amount per unit of notional, hence the product. The plain
    // road below gives 1,000,000 x 0.04 x 0.5 = 20,000 for half a year at 4%.
    if (c.pays_compound_factor()) return c.amount_per_unit() * c.notional;
    return c.notional * c.rate.rate *
           time::daycounter::year_fraction(c.rate.rate_definition.day_counter, c.accrual_start_date,
                                           c.accrual_end_date);
}

// A leg's cashflows are walked with a look for a stop at its first and then at every this many: a leg of
// millions of daily coupons is stopped within one stretch, an ordinary one looks once.
constexpr std::size_t kCashflowsPerLook = 256;
// Callers pass k++, so the looks fall at cashflows 0, 256, 512 and so on. The remainder is tested
// first, which keeps the stop request from being read at the cashflows between.
bool stop_before(std::size_t k) { return k % kCashflowsPerLook == 0 && utils::cancellation::stop_requested(); }

// The holder's disbursements: their total and their value on the curve.
Result<std::pair<double, double>> disbursed(const Leg<double>& leg, const BootstrappedCurve& curve) {
    // The leg's sign is not applied here: both sums use the amounts as stored. A leg without
    // disbursements gives a pair of zeros, which fixed_leg_price then refuses.
    double total = 0.0, value = 0.0;
    std::size_t k = 0;
    for (const CashflowType<double>& cf : leg.cashflows) {
        if (stop_before(k++)) return utils::cancellation::cancelled();
        const auto* d = cf.get_if<Disbursement<double>>();
        if (!d) continue;
        MV_TRY(double p, curve.discount_factor(d->payment_date));
        total += d->amount;
        value += d->amount * p;
    }
    return std::pair{total, value};
}

}  // namespace

// The result carries the leg's sign and is in the leg's own currency. With sign 1, a fixed amount
// of 20,000 at a discount factor of 0.95 adds 19,000. The first failure or stop ends the walk, and
// fixings set on earlier coupons by then stay set.
Result<double> BootstrapStepEvaluation::leg_pv(const Leg<double>& leg, const BootstrappedCurve& discount,
                                               const BootstrappedCurve* forward) const {
    const double s = leg.sign();
    double pv = 0.0;
    std::size_t k = 0;
    for (const CashflowType<double>& cf : leg.cashflows) {
        if (stop_before(k++)) return utils::cancellation::cancelled();
        if (const auto* c = cf.get_if<FixedRateCoupon<double>>()) {
            const double amount = fixed_amount(*c);
            MV_TRY(double p, discount.discount_factor(c->payment_date));
            pv += s * amount * p;
        } else if (const auto* c = cf.get_if<FloatingRateCoupon<double>>()) {
            MV_TRY(double p, discount.discount_factor(c->payment_date()));
            if (!leg.forward_index)
                return MVError::invalid_value("Floating leg market index is required for forward rate calculation");
            MV_TRY(auto details, leg.forward_index->rate_index_details());
            const interestrate::RateDefinition def = details->rate_definition();
            // fixed_leg_price passes no forward curve at all. That is an error only once a
            // floating coupon is met, so purely fixed legs price without one.
            if (!forward) return MVError::value_not_set("Missing forward curve");
            double rate = 0.0;
            // The rate comes by the first road that fits: the coupon's own overnight conventions,
            // the growth of an accumulated index between two dates, or the curve's plain forward
            // rate. Planner::leg chooses in the same order, and the two must agree or the plan and
            // the direct price part ways.
            if (c->overnight_conventions()) {
                // The rate source is bound to the forward curve, not to the discount curve used
                // for the payment, and the reference date tells the coupon which days are already
                // past.
                MV_TRY(rate, c->overnight_rate_from(step_->reference_date(), SnapshotRateSource(*forward, *step_)));
            } else if (const double tau = time::daycounter::year_fraction(c->day_counter(), c->accrual_start_date(),
                                                                            c->accrual_end_date());
                       tau > 0.0 && pays_accumulated_index(*details, c->day_counter())) {
                // From and to the index's business days, as the priced coupon grows.
                MV_TRY(double start, forward->discount_factor(growth_date(c->market_index(), c->accrual_start_date(),
                                                                          c->day_counter())));
                MV_TRY(double end, forward->discount_factor(growth_date(c->market_index(), c->accrual_end_date(),
                                                                        c->day_counter())));
                // The branch's test of tau > 0 keeps zero out of this divisor. With factors 0.99
                // and 0.98 and tau 0.25 the rate is (1.010204 - 1) / 0.25, about 0.0408.
                rate = (start / end - 1.0) / tau;
            } else {
                MV_TRY(rate, forward->forward_rate(c->accrual_start_date(), c->accrual_end_date(), def));
            }
            // Pricing has a side effect: the coupon keeps the rate just found, although the leg is
            // const. Pricing the same leg on other curves sets it again, so the fixing belongs to
            // the latest evaluation.
            c->set_fixing(rate);
            // The coupon's own amount formula, without reading the fixing back through its lock.
            const double tau = time::daycounter::year_fraction(c->day_counter(), c->accrual_start_date(),
                                                               c->accrual_end_date());
            // The year fraction is taken again above because the earlier tau ends with the if
            // chain. A rate of 0.0408 with a spread of 0.001, over 0.25 years on 1,000,000, gives
            // 0.0418 x 250,000 = 10,450.
            const double amount = (rate + c->spread()) * (tau * c->notional());
            pv += s * amount * p;
        } else if (const auto* r = cf.get_if<Redemption<double>>()) {
            MV_TRY(double p, discount.discount_factor(r->payment_date));
            pv += s * r->amount * p;
        } else if (const auto* d = cf.get_if<Disbursement<double>>()) {
            MV_TRY(double p, discount.discount_factor(d->payment_date));
            // A disbursement goes against the leg's sign, where a redemption goes with it. An
            // amount of 100 at factor 0.99 takes 99 off a leg of sign 1 and adds 99 to a leg of
            // sign -1.
            pv -= s * d->amount * p;
        } else {
            // A cashflow type this chain does not know fails the whole leg instead of being left
            // out of the sum. Planner::leg has the matching chain and gives up there too.
            return MVError::invalid_value("Unsupported cashflow type for PV calculation");
        }
    }
    return pv;
}

// Each leg brings its own sign, so the plain sum is the net value, and zero means the two legs
// balance on these curves. Nothing here requires a fixed leg, and basis swaps use it as well. The
// quote is not passed in; it can act only through the legs.
Result<double> BootstrapStepEvaluation::fixed_float_pv(const Leg<double>& first, const Leg<double>& second) const {
    double total = 0.0;
    for (const Leg<double>* leg : {&first, &second}) {
        MV_TRY(const BootstrappedCurve* discount, step_->discount_curve_for_leg(*leg));
        // A null forward curve is handed on unchecked, since leg_pv refuses it when a floating
        // coupon needs one.
        MV_TRY(const BootstrappedCurve* forward, step_->forward_curve_for_leg(*leg));
        MV_TRY(double pv, leg_pv(*leg, *discount, forward));
        total += pv;
    }
    return total;
}

// Gives the value of coupons and redemptions per unit disbursed, scaled to base. Dividing by the
// sign undoes leg_pv's, and adding the disbursements' value cancels their subtraction. With 1,000
// disbursed at factor 1 and later payments worth 980, v is -20 and the price on base 100 is 100 x
// (-20 + 1,000) / 1,000 = 98.
Result<double> BootstrapStepEvaluation::fixed_leg_price(const Leg<double>& leg, const BootstrappedCurve& curve,
                                                        double base) const {
    MV_TRY(double v, leg_pv(leg, curve, nullptr));
    MV_TRY(auto disb, disbursed(leg, curve));
    // The disbursed total is the divisor below, so a leg that has no disbursement, or whose
    // disbursements sum to nearly zero, is refused here.
    if (std::fabs(disb.first) < std::numeric_limits<double>::epsilon())
        return MVError::invalid_value("Cannot normalize fixed-leg price without an initial disbursement");
    return base * (v / leg.sign() + disb.second) / disb.first;
}

// Turns a yield into a price by building a flat curve at that yield and pricing the leg on it with
// fixed_leg_price. A bond's model price and its yield-implied price thus share one normalization
// and can be subtracted.
Result<double> BootstrapStepEvaluation::yield_price(const Leg<double>& leg, std::optional<DayCounter> day_counter,
                                                    double base, double yield) const {
    std::optional<Date> settlement;
    std::size_t k = 0;
    for (const CashflowType<double>& cf : leg.cashflows) {
        if (stop_before(k++)) return utils::cancellation::cancelled();
        // The earliest disbursement is taken as settlement, whatever the order of the cashflows.
        // It becomes the reference date of the yield curve.
        if (const auto* d = cf.get_if<Disbursement<double>>())
            if (!settlement || d->payment_date < *settlement) settlement = d->payment_date;
    }
    if (!settlement) return MVError::value_not_set("Initial disbursement date for yield calibration");
    if (!leg.rate) return MVError::value_not_set("Fixed-leg rate definition");
    const interestrate::RateDefinition& leg_def = leg.rate->rate_definition;
    // The caller's day counter replaces the leg's for measuring time under the yield; compounding
    // and frequency still come from the leg. Coupon amounts keep their own day counter.
    const DayCounter dc = day_counter.value_or(leg_def.day_counter);

    std::vector<Date> dates;
    k = 0;
    for (const CashflowType<double>& cf : leg.cashflows) {
        if (stop_before(k++)) return utils::cancellation::cancelled();
        if (const auto* c = cf.get_if<FixedRateCoupon<double>>()) {
            dates.push_back(c->payment_date);
        } else if (const auto* r = cf.get_if<Redemption<double>>()) {
            dates.push_back(r->payment_date);
        } else if (const auto* d = cf.get_if<Disbursement<double>>()) {
            dates.push_back(d->payment_date);
        } else {
            // Floating coupons end here: the yield curve discounts and nothing supplies their
            // forward rates.
            return MVError::invalid_value("Yield calibration requires a fixed-rate leg");
        }
    }
    // A leg's dates come in order: a long one is not held up by a sort it does not need.
    if (!std::is_sorted(dates.begin(), dates.end())) std::sort(dates.begin(), dates.end());
    // unique drops neighbours only, so it relies on the order secured above. A last coupon and a
    // redemption paid on one day would otherwise give the curve the same node twice.
    dates.erase(std::unique(dates.begin(), dates.end()), dates.end());

    const interestrate::InterestRate<double> flat{yield, interestrate::RateDefinition{dc, leg_def.compounding,
                                                                                      leg_def.frequency}};
    // The first node is settlement itself, at time 0 with factor 1. Dates up to and including
    // settlement are skipped below, so this node is not repeated and the times start from it.
    std::vector<double> times{0.0}, factors{1.0};
    k = 0;
    for (const Date& u : dates) {
        if (stop_before(k++)) return utils::cancellation::cancelled();
        if (u <= *settlement) continue;
        const double t = time::daycounter::year_fraction(dc, *settlement, u);
        times.push_back(t);
        // The discount factor is the inverse of growth at the flat yield. With annual compounding,
        // 5% over 2 years grows to 1.1025, so the factor is about 0.9070.
        factors.push_back(1.0 / flat.compound_factor_from_yf(t));
    }
    // The curve gets the same settlement date and day counter that measured the node times, so a
    // payment date after settlement is looked up at its own node. The interpolation between nodes
    // therefore does not shape the price. The index serves as a label for this temporary curve.
    const BootstrappedCurve curve = BootstrappedCurve::from_discount_factors(
        MarketIndex::other("fixed-rate-bond-yield"), std::move(times), std::move(factors), *settlement,
        math::interpolation::interpolator::Interpolator::LogLinear, dc);
    return fixed_leg_price(leg, curve, base);
}

// This is the derivative of leg_pv in the leg's fixed rate, sign included. Redemptions and
// disbursements do not depend on the rate and are skipped. For a plain coupon of 0.5 years on
// 1,000,000 at factor 0.95 it adds 475,000 to a leg of sign 1.
Result<double> BootstrapStepEvaluation::fixed_leg_annuity(const Leg<double>& leg) const {
    MV_TRY(const BootstrappedCurve* discount, step_->discount_curve_for_leg(leg));
    double a = 0.0;
    std::size_t k = 0;
    for (const CashflowType<double>& cf : leg.cashflows) {
        if (stop_before(k++)) return utils::cancellation::cancelled();
        const auto* c = cf.get_if<FixedRateCoupon<double>>();
        if (!c) continue;
        MV_TRY(double p, discount->discount_factor(c->payment_date));
        // The amount's derivative in the rate: the year fraction, or that of a compounding coupon's factor.
        a += leg.sign() *
             (c->pays_compound_factor()
                  ? c->rate_derivative_per_unit()
                  : time::daycounter::year_fraction(c->rate.rate_definition.day_counter, c->accrual_start_date,
                                                    c->accrual_end_date)) *
             c->notional * p;
    }
    return a;
}

// This is the derivative of leg_pv in a spread common to the floating coupons. From (rate +
// spread) x tau x notional x p, tau x notional x p remains, so neither a forward curve nor the
// rate itself is needed.
Result<double> BootstrapStepEvaluation::floating_leg_annuity(const Leg<double>& leg) const {
    MV_TRY(const BootstrappedCurve* discount, step_->discount_curve_for_leg(leg));
    double a = 0.0;
    std::size_t k = 0;
    for (const CashflowType<double>& cf : leg.cashflows) {
        if (stop_before(k++)) return utils::cancellation::cancelled();
        const auto* c = cf.get_if<FloatingRateCoupon<double>>();
        if (!c) continue;
        MV_TRY(double p, discount->discount_factor(c->payment_date()));
        a += leg.sign() * time::daycounter::year_fraction(c->day_counter(), c->accrual_start_date(), c->accrual_end_date()) *
             c->notional() * p;
    }
    return a;
}

Result<double> BootstrapStepEvaluation::deposit_residual(const std::optional<MarketIndex>& market_index,
                                                         Date start_date, Date maturity_date, const Leg<double>& leg,
                                                         double quote) const {
    if (!market_index) return MVError::not_found("Deposit has no market index");
    const BootstrappedCurve* curve = step_->get(*market_index);
    if (!curve) return MVError::not_found(format("Missing curve {} for deposit", *market_index));
    if (!leg.rate) return MVError::value_not_set("Deposit rate not set");
    MV_TRY(double f, curve->forward_rate(start_date, maturity_date, leg.rate->rate_definition));
    return f - quote;
}

Result<double> BootstrapStepEvaluation::futures_residual(const MarketIndex& market_index, double futures_price,
                                                         const interestrate::RateDefinition& rate_definition,
                                                         Date start_date, Date end_date) const {
    const BootstrappedCurve* curve = step_->get(market_index);
    if (!curve) return MVError::not_found(format("Missing curve {} for rate futures", market_index));
    // From and to the index's business days, as the contract is valued.
    MV_TRY(double f, curve->forward_rate(growth_date(market_index, start_date, rate_definition.day_counter),
                                         growth_date(market_index, end_date, rate_definition.day_counter),
                                         rate_definition));
    // A futures price stands for a rate of 100 less the price, in percent: 95.25 gives 0.0475. A
    // forward of 0.0480 then leaves a residual of 0.0005.
    return f - (100.0 - futures_price) / 100.0;
}

Result<double> BootstrapStepEvaluation::fx_forward_residual(currencies::currency::Currency base,
                                                            currencies::currency::Currency quote_ccy,
                                                            Date delivery_date, bool outright, double quote) const {
    auto spot_dual = step_->fx_store().get_fx_rate(base, quote_ccy);
    if (!spot_dual) return bootstraputils::missing_fx_rate(std::move(spot_dual).error(), base, quote_ccy);
    // The rate's plain value is taken, so from here on the calculation is in ordinary doubles.
    const double spot = spot_dual->value();
    // Each currency is discounted on the curve the policy names for it, and both curves must be in
    // the snapshot.
    MV_TRY(MarketIndex base_index, step_->discount_policy().discount_index_for_currency(base));
    MV_TRY(MarketIndex quote_index, step_->discount_policy().discount_index_for_currency(quote_ccy));
    const BootstrappedCurve* base_curve = step_->get(base_index);
    if (!base_curve)
        return MVError::not_found(format("Missing discount curve {} for FX forward base currency", base_index));
    const BootstrappedCurve* quote_curve = step_->get(quote_index);
    if (!quote_curve)
        return MVError::not_found(format("Missing discount curve {} for FX forward quote currency", quote_index));
    MV_TRY(double pb, base_curve->discount_factor(delivery_date));
    MV_TRY(double pq, quote_curve->discount_factor(delivery_date));
    // The forward is in quote currency per unit of base. With spot 1.10, pb 0.98 and pq 0.97 it is
    // about 1.11134; swapping the two factors would turn the rate differential round.
    const double forward = spot * pb / pq;
    // An outright quote is compared with the forward itself, any other quote with the forward less
    // spot. For the forward of 1.11134 over spot 1.10, an outright 1.1100 leaves 0.00134 and
    // points of 0.0110 leave 0.00034.
    return outright ? forward - quote : forward - spot - quote;
}

// Each leg is valued on its own curves and the sum is in domestic currency. The order of the
// arguments matters, since only the second leg is converted.
Result<double> BootstrapStepEvaluation::cross_currency_residual(const Leg<double>& domestic_leg,
                                                                const Leg<double>& foreign_leg,
                                                                currencies::currency::Currency domestic,
                                                                currencies::currency::Currency foreign) const {
    MV_TRY(const BootstrappedCurve* d1, step_->discount_curve_for_leg(domestic_leg));
    MV_TRY(const BootstrappedCurve* f1, step_->forward_curve_for_leg(domestic_leg));
    MV_TRY(const BootstrappedCurve* d2, step_->discount_curve_for_leg(foreign_leg));
    MV_TRY(const BootstrappedCurve* f2, step_->forward_curve_for_leg(foreign_leg));
    auto fx = step_->fx_store().get_fx_rate(domestic, foreign);
    if (!fx) return bootstraputils::missing_fx_rate(std::move(fx).error(), domestic, foreign);
    MV_TRY(double v1, leg_pv(domestic_leg, *d1, f1));
    MV_TRY(double v2, leg_pv(foreign_leg, *d2, f2));
    // The rate is asked for as domestic to foreign, so it is foreign units per domestic unit and
    // the foreign value is divided by it: 1,250 at a rate of 1.25 counts as 1,000.
    return v1 + v2 / fx->value();
}

// A central difference over one millionth on either side of the yield, at the cost of two full
// yield_price calls. The day counter and base must be those used in price, or the slope belongs to
// another function.
Result<double> BootstrapStepEvaluation::yield_price_sensitivity(const Leg<double>& leg,
                                                                std::optional<DayCounter> day_counter, double base,
                                                                double yield) const {
    MV_TRY(double up, yield_price(leg, day_counter, base, yield + 1e-6));
    MV_TRY(double down, yield_price(leg, day_counter, base, yield - 1e-6));
    // The divisor is negative because the bond's residual subtracts the yield-implied price. If
    // the price goes from 100.00009 to 99.99991 across the two bumps, the result is -0.00018 /
    // -0.000002 = 90.
    return (up - down) / -2e-6;
}

using Kind = quotes::quote::CalibrationInstrumentType::Kind;

// What comes back is a residual, zero when the instrument fits the curves. Deposits, bonds,
// futures and FX forwards give model less quote; the swap kinds give the net value of their legs,
// in which q is not used. A change of sign or scale in a case here must be repeated in
// sensitivity, and in Planner::instrument for the kinds compiled there.
Result<double> BootstrapStepEvaluation::price(const CalibrationInstrument& ci) const {
    const auto& inst = *ci.instrument;
    const double q = ci.value;
    switch (inst.kind()) {
        case Kind::FixedRateDeposit: {
            const auto& d = *inst.get_if<Kind::FixedRateDeposit>();
            // The deposit's index is its quote's; its own discount index stands in when the quote has none.
            const auto& index = ci.quote.details.market_index ? ci.quote.details.market_index : d.discount_index;
            return deposit_residual(index, d.start_date, d.maturity_date, d.leg, q);
        }
        case Kind::FixedRateBond: {
            const auto& b = *inst.get_if<Kind::FixedRateBond>();
            const auto& index = ci.quote.details.market_index ? ci.quote.details.market_index : b.bond.discount_index;
            if (!index) return MVError::not_found("Fixed-rate bond has no market index");
            const BootstrappedCurve* curve = step_->get(*index);
            if (!curve) return MVError::not_found(format("Missing curve {} for fixed-rate bond", *index));
            // A bond is priced on the curve of its quote's index, or of its own discount index,
            // and not through the step's choice of curve for the leg.
            MV_TRY(double model, fixed_leg_price(b.bond.leg, *curve, b.bond.units));
            double quoted = q;
            // With this strategy q is a yield and is turned into a price on the same units as the
            // model's. Otherwise q is already the price.
            if (b.strategy == quotes::quote::BondCalibrationStrategy::AnchorYield) {
                MV_TRY(quoted, yield_price(b.bond.leg, ci.quote.details.yield_day_counter, b.bond.units, q));
            }
            return model - quoted;
        }
        case Kind::OIS: {
            const auto& legs = inst.get_if<Kind::OIS>()->legs();
            return fixed_float_pv(legs[0], legs[1]);
        }
        case Kind::Swap: {
            const auto& legs = inst.get_if<Kind::Swap>()->legs;
            return fixed_float_pv(legs[0], legs[1]);
        }
        case Kind::BasisSwap: {
            const auto& legs = inst.get_if<Kind::BasisSwap>()->legs;
            return fixed_float_pv(legs[0], legs[1]);
        }
        case Kind::RateFutures: {
            const auto& f = *inst.get_if<Kind::RateFutures>();
            // The price comes from the instrument and not from q, as it does in
            // Planner::instrument.
            return futures_residual(f.market_index, f.futures_price, f.rate_definition, f.start_date, f.end_date);
        }
        case Kind::FxForward: {
            const auto& f = *inst.get_if<Kind::FxForward>();
            return fx_forward_residual(f.forward.base_currency, f.forward.quote_currency, f.forward.delivery_date,
                                       f.strategy == quotes::quote::FxForwardCalibrationStrategy::AnchorOutrightPrice,
                                       q);
        }
        case Kind::FixFloatCrossCurrencySwap: {
            const auto& x = *inst.get_if<Kind::FixFloatCrossCurrencySwap>();
            // The first leg is taken as the domestic one, the second is converted at the FX rate.
            return cross_currency_residual(x.legs[0], x.legs[1], x.domestic_currency, x.foreign_currency);
        }
        case Kind::FloatFloatCrossCurrencySwap: {
            const auto& x = *inst.get_if<Kind::FloatFloatCrossCurrencySwap>();
            return cross_currency_residual(x.legs[0], x.legs[1], x.domestic_currency, x.foreign_currency);
        }
        default:
            // The text is the system's own, misspelling included.
            return MVError::invalid_value(format(
                "Calibration Instrumet of type {} is not supported for curve bootstrapping.", inst.debug_string()));
    }
}

// Gives the derivative of each residual in the instrument's quote, so its cases must follow those
// of price. For the swap kinds it is the annuity of the first leg, which therefore has to be the
// leg that carries the quoted rate or spread.
Result<double> BootstrapStepEvaluation::sensitivity(const CalibrationInstrument& ci) const {
    const auto& inst = *ci.instrument;
    switch (inst.kind()) {
        case Kind::FixedRateDeposit:
        // The quote is subtracted as it stands, so the derivative is -1 whatever the curves are.
        case Kind::FxForward: return -1.0;
        case Kind::FixedRateBond: {
            const auto& b = *inst.get_if<Kind::FixedRateBond>();
            // A price quote is subtracted directly, but a yield quote acts through yield_price,
            // whose slope has to be measured.
            if (b.strategy == quotes::quote::BondCalibrationStrategy::AnchorPrice) return -1.0;
            return yield_price_sensitivity(b.bond.leg, ci.quote.details.yield_day_counter, b.bond.units, ci.value);
        }
        case Kind::OIS: return fixed_leg_annuity(inst.get_if<Kind::OIS>()->legs()[0]);
        case Kind::Swap: return fixed_leg_annuity(inst.get_if<Kind::Swap>()->legs[0]);
        case Kind::FixFloatCrossCurrencySwap:
            return fixed_leg_annuity(inst.get_if<Kind::FixFloatCrossCurrencySwap>()->legs[0]);
        // On basis swaps the first leg is floating, so the quote counts as a spread on it and not
        // as a fixed rate.
        case Kind::BasisSwap: return floating_leg_annuity(inst.get_if<Kind::BasisSwap>()->legs[0]);
        case Kind::FloatFloatCrossCurrencySwap:
            return floating_leg_annuity(inst.get_if<Kind::FloatFloatCrossCurrencySwap>()->legs[0]);
        // The residual holds -(100 - price) / 100, which rises by 0.01 for each point of price.
        case Kind::RateFutures: return 0.01;
        default: return MVError::invalid_value("Unsupported instrument type for quote sensitivity");
    }
}

// Residuals come back in the order of the list. The first failure ends the run, and the
// instrument's pillar label is added to its error.
Result<std::vector<double>> BootstrapStepEvaluation::residual(const std::vector<CalibrationInstrument>& list) const {
    std::vector<double> out;
    out.reserve(list.size());
    for (const CalibrationInstrument& ci : list) {
        auto r = price(ci);
        if (!r) return std::move(r).error().context(format("pricing calibration instrument '{}'", ci.pillar_label()));
        out.push_back(*r);
    }
    return out;
}

namespace {

using residualplan::PlanBuilder;
using residualplan::Term;

// Compiling a cashflow (its day counts, its lookups) costs some tens of the stop meter's units.
constexpr std::uint64_t kUnitsPerCashflow = 16;
// Plans of this many cashflows and more have temporaries of hundreds of megabytes.
constexpr std::size_t kLargePlan = std::size_t{1} << 16;

// Compiles instruments against the curves of one step; nullopt wherever pricing would take another road or fail.
class Planner {
public:
    // The step hands out curves as pointers while the plan's lookups go by index, so this list
    // leads from one back to the other. The curves must stay at their addresses while the planner
    // is in use.
    Planner(const newtonbootstrap::CurveMap& curves, const BootstrapStep& step, PlanBuilder& builder,
            residualplan::StopMeter& meter)
        : step_(step), builder_(builder), meter_(meter) {
        for (const auto& [index, curve] : curves) names_.emplace_back(curve, index);
    }

    // Returns the builder's number for a curve and a time. The time is measured with that curve's
    // own day counter and reference date, since curves may differ in both. A curve that is not
    // among those given at construction yields nullopt.
    std::optional<std::uint32_t> at(const BootstrappedCurve* curve, Date date) {
        for (const auto& [c, index] : names_)
            if (c == curve)
                return builder_.lookup(index, time::daycounter::year_fraction(curve->day_counter(),
                                                                              curve->reference_date(), date));
        return std::nullopt;
    }

    std::optional<Term> forward_rate(const BootstrappedCurve* curve, Date start, Date end,
                                     const interestrate::RateDefinition& definition) {
        Term t;
        t.kind = Term::Kind::ForwardRate;
        t.definition = definition;
        // tau follows the rate definition's day counter, while at measures both ends on the
        // curve's own.
        t.tau = time::daycounter::year_fraction(definition.day_counter, start, end);
        auto a = at(curve, start);
        auto b = at(curve, end);
        if (!a || !b) return std::nullopt;
        t.start = *a;
        t.end = *b;
        return t;
    }

    // The compiled counterpart of leg_pv, with one term per cashflow. A nullopt is not an error in
    // itself: plan leaves such an instrument out. One refused cashflow refuses the leg, because a
    // partial sum would be a wrong value.
    std::optional<std::vector<Term>> leg(const Leg<double>& leg) {
        auto discount = step_.discount_curve_for_leg(leg);
        auto forward = step_.forward_curve_for_leg(leg);
        if (!discount || !forward) return std::nullopt;
        const double s = leg.sign();
        std::vector<Term> out;
        out.reserve(leg.cashflows.size());
        for (const CashflowType<double>& cf : leg.cashflows) {
            // A stop also returns nullopt, the same as a cashflow that cannot be compiled; plan
            // tells the two apart by the meter.
            if (meter_.stop_after(kUnitsPerCashflow)) return std::nullopt;
            Term t;
            Date pay;
            if (const auto* c = cf.get_if<FixedRateCoupon<double>>()) {
                // A fixed coupon's amount does not depend on the curves, so the whole of it, sign
                // included, goes into the factor and the payment lookup is all that is left. An
                // amount of 20,000 on a leg of sign -1 gives -20,000.
                t.factor = s * fixed_amount(*c);
                pay = c->payment_date;
            } else if (const auto* c = cf.get_if<FloatingRateCoupon<double>>()) {
                if (!leg.forward_index || !*forward) return std::nullopt;
                auto details = leg.forward_index->rate_index_details();
                if (!details) return std::nullopt;
                const double tau = time::daycounter::year_fraction(c->day_counter(), c->accrual_start_date(),
                                                                   c->accrual_end_date());
                Date start = c->accrual_start_date(), end = c->accrual_end_date();
                if (c->overnight_conventions()) {
                    // Stored fixings are read before the valuation date, as the snapshot's rate source does.
                    if (!c->overnight_rate_is_simple_forward(step_.reference_date(), true)) return std::nullopt;
                    t.kind = Term::Kind::OvernightCoupon;
                    t.tau = tau;
                } else if (tau > 0.0 && pays_accumulated_index(**details, c->day_counter())) {
                    t.kind = Term::Kind::OvernightCoupon;
                    t.tau = tau;
                    // From and to the index's business days, as the priced coupon grows.
                    start = growth_date(c->market_index(), start, c->day_counter());
                    end = growth_date(c->market_index(), end, c->day_counter());
                } else {
                    t.kind = Term::Kind::TermCoupon;
                    t.definition = (*details)->rate_definition();
                    // Two year fractions are in play: this one, by the index's day counter, turns
                    // discount factors into a rate, and the coupon's own tau turns the rate into
                    // an amount. For 90 days on Actual/360 and Actual/365 they are 0.25 and about
                    // 0.2466.
                    t.tau = time::daycounter::year_fraction(t.definition.day_counter, c->accrual_start_date(),
                                                            c->accrual_end_date());
                }
                // The rate moves with the curves, so the parts of leg_pv's (rate + spread) x (tau
                // x notional) are stored apart and the factor holds just the sign.
                t.factor = s;
                t.spread = c->spread();
                t.accrual = tau * c->notional();
                // The term points into the instrument's own leg, so the instruments must stay in
                // place for as long as the term is used.
                t.coupon = c;
                // The accrual ends are looked up on the forward curve, the payment date further
                // down on the discount curve.
                auto a = at(*forward, start);
                auto b = at(*forward, end);
                if (!a || !b) return std::nullopt;
                t.start = *a;
                t.end = *b;
                pay = c->payment_date();
            } else if (const auto* r = cf.get_if<Redemption<double>>()) {
                t.factor = s * r->amount;
                pay = r->payment_date;
            } else if (const auto* d = cf.get_if<Disbursement<double>>()) {
                // The minus sign mirrors the subtraction of disbursements in leg_pv.
                t.factor = -(s * d->amount);
                pay = d->payment_date;
            } else {
                return std::nullopt;
            }
            auto p = at(*discount, pay);
            if (!p) return std::nullopt;
            t.pay = *p;
            out.push_back(t);
        }
        return out;
    }

    // The legs and the subtracted quote side of one instrument.
    std::optional<std::pair<std::vector<std::vector<Term>>, double>> instrument(const CalibrationInstrument& ci) {
        const auto& inst = *ci.instrument;
        using Legs = std::vector<std::vector<Term>>;
        // A swap has nothing to subtract, since its quote acts through its legs; hence the 0.0
        // beside them. The legs stay separate and in order, as fixed_float_pv sums them.
        auto two_legs = [&](const Leg<double>& first, const Leg<double>& second) -> std::optional<std::pair<Legs, double>> {
            auto a = leg(first);
            if (!a) return std::nullopt;
            auto b = leg(second);
            if (!b) return std::nullopt;
            Legs legs;
            legs.push_back(std::move(*a));
            legs.push_back(std::move(*b));
            return std::pair{std::move(legs), 0.0};
        };
        // A deposit or futures contract becomes a single leg of one forward-rate term, with the
        // quoted rate as the subtracted side. A missing index or curve gives nullopt here, where
        // the direct residual reports an error.
        auto rate = [&](const std::optional<MarketIndex>& index, Date start, Date end,
                        const interestrate::RateDefinition& def, double subtracted)
            -> std::optional<std::pair<Legs, double>> {
            if (!index) return std::nullopt;
            const BootstrappedCurve* curve = step_.get(*index);
            if (!curve) return std::nullopt;
            auto t = forward_rate(curve, start, end, def);
            if (!t) return std::nullopt;
            return std::pair{Legs{{*t}}, subtracted};
        };
        switch (inst.kind()) {
            case Kind::FixedRateDeposit: {
                const auto& d = *inst.get_if<Kind::FixedRateDeposit>();
                if (!d.leg.rate) return std::nullopt;
                const auto& index = ci.quote.details.market_index ? ci.quote.details.market_index : d.discount_index;
                return rate(index, d.start_date, d.maturity_date, d.leg.rate->rate_definition, ci.value);
            }
            case Kind::RateFutures: {
                const auto& f = *inst.get_if<Kind::RateFutures>();
                const DayCounter day_counter = f.rate_definition.day_counter;
                // The dates are moved to the index's business days exactly as in futures_residual,
                // so that both roads read the same two points of the curve.
                return rate(f.market_index, growth_date(f.market_index, f.start_date, day_counter),
                            growth_date(f.market_index, f.end_date, day_counter), f.rate_definition,
                            (100.0 - f.futures_price) / 100.0);
            }
            case Kind::OIS: {
                const auto& legs = inst.get_if<Kind::OIS>()->legs();
                return two_legs(legs[0], legs[1]);
            }
            case Kind::Swap: {
                const auto& legs = inst.get_if<Kind::Swap>()->legs;
                return two_legs(legs[0], legs[1]);
            }
            case Kind::BasisSwap: {
                const auto& legs = inst.get_if<Kind::BasisSwap>()->legs;
                return two_legs(legs[0], legs[1]);
            }
            // Bonds, FX forwards and cross-currency swaps end here. Their residuals need a
            // normalization, a ratio of curves or an FX conversion, which a sum of leg terms less
            // a constant does not express.
            default: return std::nullopt;
        }
    }

private:
    // The three references are borrowed: the step, the builder and the meter must outlive the
    // planner.
    const BootstrapStep& step_;
    PlanBuilder& builder_;
    residualplan::StopMeter& meter_;
    std::vector<std::pair<const BootstrappedCurve*, MarketIndex>> names_;
};

// The cashflows of an instrument the planner compiles (a rate instrument counts one), none for the others.
std::size_t planned_cashflows(const CalibrationInstrument& ci) {
    // The kinds counted here must match those Planner::instrument compiles. A kind compiled but
    // counted as zero would make the memory estimate and the builder's reservation too small. An
    // instrument the planner later refuses is still counted, so the total can exceed what is
    // built.
    const auto& inst = *ci.instrument;
    auto two = [](const Leg<double>& a, const Leg<double>& b) { return a.cashflows.size() + b.cashflows.size(); };
    switch (inst.kind()) {
        case Kind::FixedRateDeposit:
        case Kind::RateFutures: return 1;
        case Kind::OIS: {
            const auto& legs = inst.get_if<Kind::OIS>()->legs();
            return two(legs[0], legs[1]);
        }
        case Kind::Swap: {
            const auto& legs = inst.get_if<Kind::Swap>()->legs;
            return two(legs[0], legs[1]);
        }
        case Kind::BasisSwap: {
            const auto& legs = inst.get_if<Kind::BasisSwap>()->legs;
            return two(legs[0], legs[1]);
        }
        default: return 0;
    }
}

}  // namespace

Result<std::optional<residualplan::ResidualPlan>> InstrumentSet::plan(const newtonbootstrap::CurveMap& curves,
                                                                      const MarketIndex& own, Date reference_date,
                                                                      residualplan::StopMeter& meter) const {
    // What the plan holds grows with the cashflows: its need is stated before any of it is built.
    std::size_t cashflows = 0, most = 0, largest = 0;
    // This pass reads just the sizes of the legs, so it is cheap beside the compiling it precedes.
    for (std::size_t i = 0; i < instruments_->size(); ++i) {
        const std::size_t c = planned_cashflows((*instruments_)[i]);
        cashflows += c;
        // The strict comparison keeps the first of equals. Counts of 40, 120 and 120 give 280
        // cashflows, most 120 and largest 1, which the message uses to name the instrument.
        if (c > most) {
            most = c;
            largest = i;
        }
    }
    MV_CHECK(utils::memorybudget::check_lazily(residualplan::ResidualPlan::bytes_for(static_cast<double>(cashflows)), [&] {
        return format("the residual plan of curve {} over {} cashflows, {} of them in '{}'", own, cashflows, most,
                      label(largest));
    }));
    // The estimate can pass and an allocation still fail, so bad_alloc is caught and returned as
    // an error of the same kind of check.
    try {
        BootstrapStep step(curves, *policy_, *fx_, reference_date);
        step.with_fixings(fixings_);
        PlanBuilder builder(own, instruments_->size());
        // Room is reserved from the count checked above, before the first term is added.
        builder.reserve(cashflows);
        Planner planner(curves, step, builder, meter);
        // A stop leaves the terms of millions of cashflows collected: they are freed elsewhere.
        auto stopped = [&] {
            utils::cancellation::release_after_stop(builder);
            return utils::cancellation::cancelled();
        };
        for (std::size_t i = 0; i < instruments_->size(); ++i) {
            auto compiled = planner.instrument((*instruments_)[i]);
            // The meter is looked at before the result, because a stopped compile returns nullopt
            // too. Without this order a stop would pass for an instrument that cannot be compiled.
            if (meter.stopped) return stopped();
            // The instrument's position goes with its terms, since skipped instruments leave gaps
            // and the order of adding alone would not identify it.
            if (compiled) builder.add(i, std::move(compiled->first), compiled->second);
        }
        std::optional<residualplan::ResidualPlan> plan = std::move(builder).finish(meter);
        // An empty result from finish is treated as a stop.
        if (!plan) return stopped();
        // What the builder collected is as large as the plan: freed elsewhere, the solve starts at once.
        if (cashflows >= kLargePlan) utils::cancellation::release_elsewhere(builder);
        return plan;
    } catch (const std::bad_alloc&) {
        return utils::memorybudget::allocation_failed(format("the residual plan of curve {}", own));
    }
}

// Prices a single instrument by the direct road, on a step made for this call. The index is not
// checked, so i must be below the number of instruments.
Result<double> InstrumentSet::residual(std::size_t i, const newtonbootstrap::CurveMap& curves,
                                       Date reference_date) const {
    BootstrapStep step(curves, *policy_, *fx_, reference_date);
    // Fixings are attached before pricing, because overnight coupons ask the step for the days
    // before the reference date.
    step.with_fixings(fixings_);
    const CalibrationInstrument& ci = (*instruments_)[i];
    auto r = BootstrapStepEvaluation(step).price(ci);
    if (!r) return std::move(r).error().context(format("pricing calibration instrument '{}'", ci.pillar_label()));
    return r;
}

// Gives one derivative per instrument, in the set's order, taken on the curves passed in. One step
// serves the whole set, and a single failure returns its error in place of the vector.
Result<std::vector<double>> InstrumentSet::quote_sensitivities(const newtonbootstrap::CurveMap& curves,
                                                               Date reference_date) const {
    BootstrapStep step(curves, *policy_, *fx_, reference_date);
    step.with_fixings(fixings_);
    const BootstrapStepEvaluation evaluation(step);
    std::vector<double> out;
    out.reserve(instruments_->size());
    for (const CalibrationInstrument& ci : *instruments_) {
        MV_TRY(double g, evaluation.sensitivity(ci));
        out.push_back(g);
    }
    return out;
}

}  // namespace marivel::rates::bootstrapping::bootstrapcalibrationinstrument
