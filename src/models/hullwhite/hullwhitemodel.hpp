#pragma once
// The one-factor Hull-White short-rate model on plain numbers: closed-form zero-bond puts and payer
// swaptions, short-rate paths, and the calibrated volatility schedule.
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "models/hullwhite/hullwhitecalibration.hpp"
#include "models/hullwhite/hullwhitecalibrationquality.hpp"
#include "models/montecarloengine.hpp"
#include "rates/yieldtermstructure/interestratestermstructure.hpp"
#include "utils/errors.hpp"
#include "utils/workmeter.hpp"
#include "volatility/modelcalibration.hpp"

namespace marivel::models::hullwhite::hullwhitemodel {

using Curve = rates::yieldtermstructure::interestratestermstructure::InterestRatesTermStructure<double>;
using hullwhitecalibration::HullWhiteTimeDependentVolatility;
using hullwhitecalibrationquality::HullWhiteCalibrationRecord;

// A fixed leg's period: (payment time, accrual year fraction).
using SwaptionPeriod = std::pair<double, double>;

// What a payer swaption's price needs of the curve, read once: the prices for many sigmas (a calibration's
// bisection) then cost arithmetic only.
class JamshidianSwaption {
public:
    // Never fails: a failed curve read is kept and reported by price(). A swap starting at `start`, after the
    // expiry, pays P(T0, S) for the floating leg: the bonds are then read relative to P(S) (the S-forward
    // measure), each B(T0, t_i) less B(T0, S).
    JamshidianSwaption(const Curve& curve, double alpha, std::span<const SwaptionPeriod> periods, double expiry,
                       std::optional<double> start = std::nullopt);

    // The price's derivatives by the discount factors it reads, P(T0) and each P(t_i) in period order, and by
    // the fixed rate, under the same constant sigma. The critical rate's own move drops out: the payoff
    // vanishes on the exercise boundary.
    struct Partials {
        double expiry_discount = 0.0;
        std::vector<double> payment_discounts;
        double strike = 0.0;
    };

    // The payer swaption's value per unit notional for fixed rate K under a constant sigma; with `partials`,
    // also its derivatives. Finite for every finite sigma: where A(T0, t_i) leaves the range of a double (long
    // legs at large variance) the critical rate and the strikes are found in logarithms, and the value tends
    // to its bound P(T0). A value that still cannot be formed comes back not finite, for the caller to name
    // what it priced. A long fixed leg makes every price read it some hundreds of times: cancelled() when the
    // run is stopped meanwhile.
    Result<double> price(double strike, double sigma, Partials* partials = nullptr) const;
    bool empty() const { return terms_.empty(); }
    std::size_t size() const { return terms_.size(); }
    double expiry() const { return expiry_; }
    // The time of the discount factor `Partials::expiry_discount` is taken by: the swap's start.
    double start() const { return start_; }
    double payment_time(std::size_t i) const { return terms_[i].time; }
    double accrual(std::size_t i) const { return terms_[i].accrual; }

private:
    struct Term {
        double time = 0.0;
        double accrual = 0.0;
        double b = 0.0;     // B(T0, t_i) - B(T0, S)
        double ratio = 0.0;  // P(t_i) / P(S)
        double p = 0.0;      // P(t_i)
        std::optional<MVError> failure;  // the first failed read among P(t_i), P(T0), f(T0)
    };
    Result<double> price_in_logs(const double* coupon, double var_factor, double sp_factor,
                                 utils::cancellation::WorkMeter& meter, std::vector<double>& log_strikes) const;
    Result<double> price_by_regions(const double* coupon, double sp_factor, Partials* partials) const;
    void fill_partials(const double* coupon, double sp_factor, const std::vector<double>& log_strikes,
                       Partials& out) const;
    double alpha_;
    double expiry_;
    double start_;
    double b_start_ = 0.0;  // B(T0, S)
    double p_expiry_ = 0.0;  // P(S)
    double forward_ = 0.0;  // f(T0)
    std::vector<Term> terms_;
};

class HullWhite final : public montecarloengine::PathGenerator {
public:
    // The curve is borrowed: the model must not outlive it.
    HullWhite(double alpha, const Curve& curve) : curve_(&curve), alpha_(alpha) {}

    // One piece (0, sigma) without labels or Jacobian; calibration records are kept.
    HullWhite with_constant_volatility(double sigma) const&;
    HullWhite with_constant_volatility(double sigma) &&;

    // A European put with expiry T on the zero bond paying 1 at S, strike K, under a constant sigma. The
    // curve given is used, not the model's.
    Result<double> bond_put_price(const Curve& curve, double t, double s, double strike, double sigma) const;
    // A European payer swaption with expiry T0 per unit notional (Jamshidian's decomposition).
    Result<double> swaption_price(std::span<const SwaptionPeriod> periods, const Curve& curve, double strike,
                                  double expiry, double sigma) const;

    // Slot i: the simulated short rate at times[i] from the standard normal draw i.
    Status generate(std::span<const double> times, std::span<const double> draws,
                    std::span<double> scenario) const override;

    double alpha() const { return alpha_; }
    const Curve& curve() const { return *curve_; }
    const std::optional<HullWhiteTimeDependentVolatility>& vol_func() const { return vol_func_; }
    const std::optional<std::vector<HullWhiteCalibrationRecord>>& calibration_records() const {
        return calibration_records_;
    }

    // Bootstraps the sigma schedule in expiry order: piece i covers (t_(i-1), t_i] (the first from 0) and its
    // sigma is the one that, after the earlier pieces, reprices instrument i (whose flat sigma is found by
    // bisection on [1e-8, 2]). Two instruments on one expiry, or one that needs less variance than the earlier
    // pieces already give, are refused. The Jacobian of the sigmas to the market volatilities is lower
    // bidiagonal. Records, pieces and labels come in expiry order. On success the schedule and records replace
    // the model's; on failure the model is unchanged.
    Status calibrate_to_instruments(std::span<const hullwhitecalibration::CalibrationTarget> instruments,
                                    time::date::Date reference, const Curve& curve);

    // The same on instruments built from quotes, their quote values being the market volatilities; a kind other
    // than caplet/floorlet or European swaption is refused before anything is solved.
    Status calibrate_to_instruments(std::span<const quotes::calibrationinstrument::CalibrationInstrument> instruments,
                                    time::date::Date reference, const Curve& curve);

    // The whole calibration from quotes: selects the configuration's instruments in the store's surface or cube,
    // builds them from the quotes at the level (on the quotes' reference date, sorted by pillar date), reads
    // each one's market volatility from the source and calibrates to them. On failure the model is unchanged.
    Status calibrate_with_configuration(
        const volatility::modelcalibration::ModelCalibrationConfiguration& configuration,
        const core::marketdatahandling::constructedelementstore::ConstructedElementStore& store,
        const quotes::quoteselector::QuoteSelector& quotes, const Curve& curve, quotes::quote::Level level);

    // Reads each instrument's market volatility from the configuration's surface or cube (at its option expiry,
    // its tenor for a cube, and its resolved strike as the smile key), checking that the quote's convention is
    // the source's, then calibrates to the instruments as above.
    Status calibrate_to_source(const volatility::modelcalibration::ModelCalibrationConfiguration& configuration,
                               const core::marketdatahandling::constructedelementstore::ConstructedElementStore& store,
                               std::vector<hullwhitecalibration::CalibrationTarget> instruments,
                               time::date::Date reference, const Curve& curve);

    // The closed forms and paths divide by the mean reversion: it must be finite and at least 1e-12 in size.
    static Status check_mean_reversion(double alpha);

private:
    std::optional<std::vector<HullWhiteCalibrationRecord>> calibration_records_;
    std::optional<HullWhiteTimeDependentVolatility> vol_func_;
    const Curve* curve_;
    double alpha_;
};

// The instantaneous forward rate at t as the one-day forward difference of the curve.
Result<double> instantaneous_forward(const Curve& curve, double t);

// The zero-bond put from the discount factors P(T) and P(S): the closed form, or its intrinsic limit
// max(K P(T) - P(S), 0) when the bond's volatility vanishes.
double zero_bond_put(double alpha, double p_t, double p_s, double t, double s, double strike, double sigma);

}  // namespace marivel::models::hullwhite::hullwhitemodel
