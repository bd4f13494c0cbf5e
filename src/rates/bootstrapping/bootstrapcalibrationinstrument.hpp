#pragma once
// Residuals of calibration instruments against one bootstrap trial (model value minus quoted value, zero
// when the instrument reprices its quote), and their derivatives with respect to the quote. Plain numbers
// throughout: the curves are snapshots.
#include <optional>
#include <vector>

#include "quotes/calibrationinstrument.hpp"
#include "quotes/calibrationinstrumenttype.hpp"
#include "rates/bootstrapping/bootstrapstep.hpp"
#include "time/daycounter.hpp"
#include "utils/errors.hpp"

namespace marivel::rates::bootstrapping::bootstrapcalibrationinstrument {

using bootstrappedcurve::BootstrappedCurve;
using bootstrapstep::BootstrapStep;
using indices::marketindex::MarketIndex;
using instruments::cashflows::leg::Leg;
using time::date::Date;
using quotes::calibrationinstrument::CalibrationInstrument;
using time::daycounter::DayCounter;

class BootstrapStepEvaluation {
public:
    explicit BootstrapStepEvaluation(const BootstrapStep& step) : step_(&step) {}

    const BootstrapStep& step() const { return *step_; }

    // Model value minus quoted value of the instrument against the step's curves.
    Result<double> price(const CalibrationInstrument& instrument) const;
    // d price / d quote.
    Result<double> sensitivity(const CalibrationInstrument& instrument) const;
    // price of each instrument in order; the first failure is placed under its quote identifier.
    Result<std::vector<double>> residual(const std::vector<CalibrationInstrument>& instruments) const;

    // Signed value of the leg's cashflows discounted on D; floating coupons are projected on F and fixed
    // at the rate found (their one mutable field).
    Result<double> leg_pv(const Leg<double>& leg, const BootstrappedCurve& discount,
                          const BootstrappedCurve* forward) const;
    // Each leg on its own discount and forward curves from the step, summed.
    Result<double> fixed_float_pv(const Leg<double>& first, const Leg<double>& second) const;
    // The holder's value of coupons and redemptions per unit of disbursed principal, scaled to `base`.
    Result<double> fixed_leg_price(const Leg<double>& leg, const BootstrappedCurve& curve, double base) const;
    // fixed_leg_price on the flat curve of the yield from the earliest disbursement.
    Result<double> yield_price(const Leg<double>& leg, std::optional<DayCounter> day_counter, double base,
                               double yield) const;
    // Signed accrual times notional times discount factor over the leg's fixed (floating) coupons.
    Result<double> fixed_leg_annuity(const Leg<double>& leg) const;
    Result<double> floating_leg_annuity(const Leg<double>& leg) const;

    // Residuals by kind of instrument.
    Result<double> deposit_residual(const std::optional<MarketIndex>& market_index, Date start_date,
                                    Date maturity_date, const Leg<double>& leg, double quote) const;
    Result<double> futures_residual(const MarketIndex& market_index, double futures_price,
                                    const interestrate::RateDefinition& rate_definition, Date start_date,
                                    Date end_date) const;
    // Forward points when `outright` is false.
    Result<double> fx_forward_residual(currencies::currency::Currency base, currencies::currency::Currency quote_ccy,
                                       Date delivery_date, bool outright, double quote) const;
    // V1 + V2 / S with S the domestic-per-foreign... rate from the FX store (domestic, foreign).
    Result<double> cross_currency_residual(const Leg<double>& domestic_leg, const Leg<double>& foreign_leg,
                                           currencies::currency::Currency domestic,
                                           currencies::currency::Currency foreign) const;
    // d/dy of the yield price by a central difference of 1e-6.
    Result<double> yield_price_sensitivity(const Leg<double>& leg, std::optional<DayCounter> day_counter,
                                           double base, double yield) const;

private:
    const BootstrapStep* step_;
};

// A curve's calibration instruments as the Newton solve sees them: each trial prices them on a step
// made of the trial curve and the snapshots.
class InstrumentSet final : public newtonbootstrap::CalibrationSet {
public:
    InstrumentSet(const std::vector<CalibrationInstrument>& instruments,
                  const bootstrapdiscountpolicy::BootstrapDiscountPolicy& discount_policy,
                  const quotes::fxstore::FxStore& fx_store, const quotes::fixingstore::FixingStore* fixings)
        : instruments_(&instruments), policy_(&discount_policy), fx_(&fx_store), fixings_(fixings) {}

    std::size_t size() const override { return instruments_->size(); }
    const std::string& label(std::size_t i) const override { return (*instruments_)[i].pillar_label(); }
    Date pillar_date(std::size_t i) const override { return (*instruments_)[i].pillar_date; }
    double quote_value(std::size_t i) const override { return (*instruments_)[i].value; }
    Result<double> residual(std::size_t i, const newtonbootstrap::CurveMap& curves, Date reference_date) const override;
    Result<std::vector<double>> quote_sensitivities(const newtonbootstrap::CurveMap& curves,
                                                    Date reference_date) const override;
    // Deposits, futures and swaps of fixed-rate, term and simple-forward overnight coupons, redemptions and
    // disbursements; anything else, or anything whose pricing would fail, stays unplanned.
    Result<std::optional<residualplan::ResidualPlan>> plan(const newtonbootstrap::CurveMap& curves,
                                                           const MarketIndex& own, Date reference_date,
                                                           residualplan::StopMeter& meter) const override;

private:
    const std::vector<CalibrationInstrument>* instruments_;
    const bootstrapdiscountpolicy::BootstrapDiscountPolicy* policy_;
    const quotes::fxstore::FxStore* fx_;
    const quotes::fixingstore::FixingStore* fixings_;
};

}  // namespace marivel::rates::bootstrapping::bootstrapcalibrationinstrument
