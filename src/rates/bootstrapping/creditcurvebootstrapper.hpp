#pragma once
// Stripping a survival curve from par CDS spreads so that a CDS paying each pillar's spread is worth zero on
// the curve as it is read: under LogLinear interpolation piecewise-constant hazards, one per pillar, each solved
// by bisection given the hazards before it; under any other the survivals at the pillars, solved together.
#include <unordered_map>
#include <vector>

#include "core/elements/curveelement.hpp"
#include "indices/marketindex.hpp"
#include "instruments/credit/creditdefaultswap.hpp"
#include "math/interpolation/interpolator.hpp"
#include "quotes/quote.hpp"
#include "quotes/quoteselector.hpp"
#include "rates/bootstrapping/creditcurveconfiguration.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "utils/errors.hpp"
#include "utils/workmeter.hpp"

namespace marivel::rates::bootstrapping::creditcurvebootstrapper {

using time::date::Date;
using time::daycounter::DayCounter;
using time::enums::Frequency;
using instruments::credit::creditdefaultswap::PremiumPeriod;
using math::interpolation::interpolator::Interpolator;

// Hazards below this are taken as zero; also the lower end of the bisection bracket.
inline constexpr double kMinHazard = 1e-12;

// The fixed inputs of one curve's strip.
struct StripContext {
    yieldtermstructure::discounttermstructure::DiscountTermStructure<double> discount_curve;
    std::vector<Date> pillar_dates;               // sorted increasing
    std::vector<DayCounter> premium_day_counters;  // accrual basis of each pillar's CDS
    double recovery = 0.0;
    Date reference_date;
    Frequency premium_frequency = Frequency::Quarterly;
    DayCounter day_counter = DayCounter::Actual360;
    // The calendar each pillar's CDS rolls its premium dates on (the null one keeps them as they fall).
    time::calendar::Calendar premium_calendar;
    // How the survival curve is read between its pillars (and past the last). LogLinear keeps the hazard constant
    // between pillars; any other interpolation moves the survival before a pillar with the pillar's own (a
    // spline's everywhere), so its pillars are solved together.
    Interpolator interpolator = Interpolator::LogLinear;
    bool extrapolate = true;

    // The premium periods of pillar k's CDS: those of a traded swap from the reference date to the pillar.
    Result<std::vector<PremiumPeriod>> premium_periods(std::size_t k) const;
    // One hazard per pillar, in pillar order; a spread that is not positive gives kMinHazard. The curve these
    // hazards give reprices its quotes under LogLinear interpolation only.
    Result<std::vector<double>> strip(const std::vector<double>& spreads) const;
    // The survival at each pillar such that each pillar's CDS, read on the curve `interpolator` draws through
    // them, is worth nothing to the strip's tolerance; a spread that is not positive keeps hazard kMinHazard over
    // its interval. Under LogLinear: the survivals of strip().
    Result<std::vector<double>> strip_survivals(const std::vector<double>& spreads) const;
    // The survival probability at each pillar date under the hazards.
    std::vector<double> survivals_at_pillars(const std::vector<double>& hazards) const;
    // The same looking for a stop between pillars (each reads every hazard before it): cancelled() on one.
    Result<std::vector<double>> survivals_at_pillars(const std::vector<double>& hazards,
                                                     utils::cancellation::WorkMeter& meter) const;
    double survival_at_pillar(const std::vector<double>& hazards, std::size_t k) const;
    // Integrated hazard up to time t: hazards[i] on (T_{i-1}, T_i], the last one also beyond.
    double integrated_hazard(const std::vector<double>& hazards, double t) const;
    double pillar_time(std::size_t k) const;
};

// The CDS residual of one pillar (premium leg minus protection leg, per unit notional) for a trial hazard.
struct HazardObjective {
    const StripContext* context = nullptr;
    std::vector<double> hazards;         // solved for the earlier pillars; the trial hazard is appended in call
    std::vector<PremiumPeriod> periods;  // premium periods of this pillar's CDS
    double spread = 0.0;
    DayCounter day_counter = DayCounter::Actual360;  // accrual basis
    // Counts the work of the strip's calls for stop checks (none: never stopped); a stopped call gives
    // cancelled() and sets `stopped`.
    utils::cancellation::WorkMeter* meter = nullptr;
    bool stopped = false;

    Result<double> call(double x);
};

using core::elements::curveelement::CreditCurveElement;
using core::elements::curveelement::DiscountCurveElement;
using creditcurveconfiguration::CreditCurveConfiguration;
using indices::marketindex::MarketIndex;

// Strips every configured credit curve, in order.
struct CreditCurveBootstrapper {
    std::vector<CreditCurveConfiguration> configurations;

    // Survival curves by index (the CDS quotes, then the discount curve's pillars, as pillar values, with the
    // survivals' sensitivities to them by the implicit function theorem), or the first failure; a failure
    // discards every curve of the run.
    Result<std::unordered_map<MarketIndex, CreditCurveElement>> bootstrap(
        const quotes::quoteselector::QuoteSelector& quotes, quotes::quote::Level level,
        const std::unordered_map<MarketIndex, DiscountCurveElement>& discount_curves) const;
};

// One configuration's survival curve.
Result<CreditCurveElement> strip_credit_curve(const CreditCurveConfiguration& configuration,
                                              const quotes::quoteselector::QuoteSelector& quotes,
                                              quotes::quote::Level level,
                                              const std::unordered_map<MarketIndex, DiscountCurveElement>& discount_curves);

}  // namespace marivel::rates::bootstrapping::creditcurvebootstrapper
