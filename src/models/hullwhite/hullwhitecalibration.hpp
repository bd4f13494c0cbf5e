#pragma once
// The Hull-White volatility schedule, and the calibration that bootstraps it, one piece per instrument, to
// caplet and European swaption prices.
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quotes/calibrationinstrument.hpp"
#include "quotes/quoteselector.hpp"
#include "rates/yieldtermstructure/interestratestermstructure.hpp"
#include "time/date.hpp"
#include "time/period.hpp"
#include "utils/errors.hpp"
#include "volatility/volatilityindexing.hpp"

namespace marivel::models::hullwhite::hullwhitemodel {
class HullWhite;
}

namespace marivel::models::hullwhite::hullwhitecalibration {

using Curve = rates::yieldtermstructure::interestratestermstructure::InterestRatesTermStructure<double>;
using quotes::calibrationinstrument::CalibrationInstrument;
using time::date::Date;
using time::period::Period;
using volatility::volatilityindexing::Strike;
using volatility::volatilityindexing::VolatilityType;

// How calibrated sigmas move with the curve they were calibrated on: row i holds the derivatives of piece i's
// sigma by the curve's discount factor at each of `times` (years from its reference date, ascending). Both the
// instruments' market prices and their model prices read the curve.
struct CurveJacobian {
    std::vector<double> times;
    std::vector<std::vector<double>> rows;

    friend bool operator==(const CurveJacobian&, const CurveJacobian&) = default;
};

// Piecewise-constant sigma: (start time in years, sigma) in schedule order, with the calibration
// instruments' identifiers, the sensitivity of each sigma (row) to each quoted volatility (column), and to
// the calibration curve's discount factors.
struct HullWhiteTimeDependentVolatility {
    std::vector<std::pair<double, double>> pieces;
    std::optional<std::vector<std::string>> labels;
    std::optional<std::vector<std::vector<double>>> jacobian;
    std::optional<CurveJacobian> curve_jacobian{};

    // The sigma of the last piece starting at or before t (the later one among equal starts); the first
    // piece's before every start; NaN for an empty schedule, which the path generator refuses.
    double vol(double t) const {
        if (pieces.empty()) return std::numeric_limits<double>::quiet_NaN();
        std::size_t k = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i)
            if (pieces[i].first <= t) k = i;
        return pieces[k].second;
    }

    friend bool operator==(const HullWhiteTimeDependentVolatility&, const HullWhiteTimeDependentVolatility&) = default;
};

// What the calibration reads of a built caplet or floorlet: its accrual period.
struct CapletTerms {
    Date accrual_start;
    Date accrual_end;
};
// A European swaption: its schedule follows from the quote's option expiry and swap tenor; the built swap's start,
// when it falls after the expiry (an expiry on a holiday), begins its first period.
struct SwaptionTerms {
    std::optional<Date> start;
};
using InstrumentTerms = std::variant<CapletTerms, SwaptionTerms>;

// One calibration instrument, ready to solve: its quote identifier, the quote's option expiry and swap tenor,
// its terms, the strike rule it is valued at, its volatility convention and the market volatility read for it.
struct CalibrationTarget {
    std::string identifier;
    std::optional<Period> option_expiry;
    std::optional<Period> tenor;
    InstrumentTerms terms;
    std::optional<Strike> strike;
    VolatilityType convention = VolatilityType::Black;
    double market_vol = 0.0;
    // The market volatility's slope in the smile key it was read at, where that key moves with the curve (a
    // strike level that follows the forward, or an offset from the forward of a fixed strike); 0 elsewhere.
    double vol_key_slope = 0.0;
    bool key_is_offset = false;
};

// Option expiry time, end time, forward, resolved strike and annuity (0 for a caplet); times are year
// fractions from the reference date under the curve's day counter.
struct CalibrationParams {
    double t = 0.0;
    double big_t = 0.0;
    double forward_rate = 0.0;
    double strike = 0.0;
    double annuity = 0.0;
};

// A swaption's annual fixed periods from its expiry date E to its end date M = E + tenor, the last one short
// when the tenor is not a whole number of years. A swap starting after E (the next business day of an expiry on
// a holiday) accrues its first period from its start S, and the floating leg is worth P(S) - P(M).
struct SwaptionSchedule {
    Date expiry;
    Date start;
    Date end;
    std::vector<std::pair<Date, Date>> periods;
};
Result<SwaptionSchedule> swaption_schedule(const std::optional<Period>& option_expiry,
                                           const std::optional<Period>& tenor, Date reference,
                                           std::optional<Date> start = std::nullopt);

Result<CalibrationParams> extract_calibration_params(const CalibrationTarget& target, Date reference,
                                                     const Curve& curve);

// What the calibration solves on of an instrument built from a quote: caplets and floorlets (their accrual
// period) and European swaptions, at the quote's strike rule and convention (Black when the quote names none),
// its quote value taken as the market volatility. Any other kind is refused.
Result<CalibrationTarget> calibration_target(const CalibrationInstrument& instrument);
Result<CalibrationParams> extract_calibration_params(const CalibrationInstrument& instrument, Date reference,
                                                     const Curve& curve);

// The smile key at which an instrument valued at `rule` (none meaning ATM) and resolved strike `strike` on the
// forward `forward` reads a surface or cube keyed by `kind`: the strike on strike levels; on offsets from the
// money the offset the calibration's own strike rule gives, K = F + offset (swaptions and caplets alike), so
// every quote reads its own node.
double smile_key(volatility::volatilityindexing::KeyKind kind, const std::optional<Strike>& rule, double strike,
                 double forward);

// The calibration instruments of the selected quotes, each with its value at the level, sorted stably by pillar
// date. A basket strike rule replaces each quote's own and keeps the first quote of each (option expiry, swap
// tenor) pillar; without one, two quotes on a pillar are refused.
Result<std::vector<CalibrationInstrument>> build_calibration_instruments(
    std::span<const std::string> identifiers, const quotes::quoteselector::QuoteSelector& quotes,
    quotes::quote::Level level, Date reference, const std::optional<Strike>& strike_rule);

// Prices one instrument: the model price under a trial sigma, and the market price from a volatility. What does
// not depend on sigma (curve reads, schedules, the forward and strike) is read once when the pricer is made.
class HullWhiteCalibration {
public:
    static Result<HullWhiteCalibration> make(const hullwhitemodel::HullWhite& model, const CalibrationTarget& target,
                                             Date reference, const Curve& curve);

    Result<double> price(double sigma) const;
    Result<double> market_price(double vol) const;
    // The derivatives of price(sigma) - market_price(vol) by the curve's discount factors, as (time, partial)
    // pairs: the forward, the strike a rule derives from it, the annuity, the volatility read at a key that
    // moves, and the model price's own discount factors.
    Result<std::vector<std::pair<double, double>>> residual_curve_partials(double sigma, double vol) const;
    const CalibrationParams& params() const { return params_; }
    // The periods a price reads (one for a caplet).
    std::size_t periods() const;

private:
    HullWhiteCalibration() = default;
    struct State;
    std::shared_ptr<const State> state_;
    CalibrationParams params_;
};

}  // namespace marivel::models::hullwhite::hullwhitecalibration
