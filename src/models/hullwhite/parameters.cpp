/*
 * Integrates a piecewise-constant Hull-White sigma schedule into short-rate variances, for plain
 * doubles and for dual numbers that carry sensitivities, and manages where that schedule comes
 * from. Parameters start from a configuration: a fixed sigma gives one piece at once, while a
 * calibrated source leaves the pieces empty until resolve_calibration has solved for them against
 * market data and adopt_calibration has checked and stored the result. ad_parameters then rebuilds
 * the solved schedule in dual numbers from the stored Jacobians, without calibrating again, so it
 * has to come after calibration for market sensitivities to appear.
 */
#include "models/hullwhite/parameters.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "ad/scalar.hpp"
#include "core/marketdatahandling/marketdata.hpp"
#include "rates/yieldtermstructure/primalcurve.hpp"
#include "quotes/quote.hpp"
#include "utils/format.hpp"
#include "utils/workmeter.hpp"

namespace marivel::models::hullwhite::parameters {

namespace {

// The integral of exp(-2a (t - u)) over [start, end].
double integral(double a, double start, double end, double t) {
    // The closed form below divides by 2a, so a mean reversion this close to zero uses the limit,
    // where the integrand is 1 and the integral is the interval's length.
    if (std::fabs(a) < 1e-12) return end - start;
    // expm1 keeps precision when a * (end - start) is small, where subtracting two nearly equal
    // exponentials would lose digits. With a = 0.1, start = 0 and end = t = 1 this gives 0.18127 /
    // 0.2, about 0.906.
    return -std::exp(-2.0 * a * (t - end)) * std::expm1(-2.0 * a * (end - start)) / (2.0 * a);
}

}  // namespace

// Variance built up over [s, t] and decayed to t, as the sum over pieces of sigma squared times
// the weight of the piece's overlap with the interval. Each piece holds its start time and sigma,
// and runs to the next piece's start. With a near 0, pieces (0, 0.01) and (1, 0.02), s = 0.5 and t
// = 2, the sum is 0.0001 * 0.5 + 0.0004 * 1 = 0.00045. An empty schedule gives zero.
template <class T>
T hull_white_piecewise_variance(const Pieces<T>& pieces, double a, double s, double t) {
    T v = ad::scalar::zero<T>();
    const std::size_t n = pieces.size();
    for (std::size_t i = 0; i < n; ++i) {
        // fmin/fmax ignore a NaN operand.
        const double start = i == 0 ? s : std::fmax(s, pieces[i].first);
        // The last piece has no successor and extends to t, just as the first one reaches back to
        // s whatever its own start time is. The schedule therefore covers the whole interval
        // without gaps.
        const double end = i + 1 < n ? std::fmin(t, pieces[i + 1].first) : t;
        // A piece lying wholly before s or after t ends up with end <= start; without this skip it
        // would add a negative weight.
        if (end <= start) continue;
        const double weight = integral(a, start, end, t);
        const T& sigma = pieces[i].second;
        v += sigma * sigma * weight;
    }
    return v;
}

// Variance of each of n equal steps of length dt, where entry i covers [i * dt, (i + 1) * dt] and
// is decayed to that step's own end. With dt = 0.25, entry 2 covers [0.5, 0.75].
template <class T>
Result<std::vector<T>> transition_variances(const Pieces<T>& pieces, double a, double dt, std::size_t n) {
    // The step index must fit in 32 bits; a longer grid would reach index 2^32 and fail there.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
    // A count of exactly 2^32 still passes, since its last index is 2^32 - 1; this also makes the
    // narrowing cast in the loop lossless.
    if (static_cast<std::uint64_t>(n) > kLimit) return MVError::invalid_value("Hull-White time index exceeds u32");
    std::vector<T> out;
    out.reserve(n);
    utils::cancellation::WorkMeter meter;
    for (std::size_t i = 0; i < n; ++i) {
        // One step costs a pass over the pieces; the extra 1 makes a step count as work even when
        // the schedule is empty.
        if (meter.stop_after(pieces.size() + 1)) return utils::cancellation::cancelled();
        const double k = static_cast<double>(static_cast<std::uint32_t>(i));
        out.push_back(hull_white_piecewise_variance(pieces, a, k * dt, dt + k * dt));
    }
    return out;
}

// The template bodies live in this source file, so other sources can link just the scalar types
// instantiated here; a new scalar type needs its own lines.
template double hull_white_piecewise_variance<double>(const Pieces<double>&, double, double, double);
template ad::dual::Dual hull_white_piecewise_variance<ad::dual::Dual>(const Pieces<ad::dual::Dual>&, double, double,
                                                                      double);
template Result<std::vector<double>> transition_variances<double>(const Pieces<double>&, double, double, std::size_t);
template Result<std::vector<ad::dual::Dual>> transition_variances<ad::dual::Dual>(const Pieces<ad::dual::Dual>&,
                                                                                  double, double, std::size_t);

namespace {
using modelconfiguration::ModelConfiguration;
}  // namespace

// Accepts a Hull-White configuration and refuses other models. A fixed sigma is validated and
// becomes the single piece starting at 0; with a calibrated source the pieces stay empty until
// resolve_calibration runs.
template <class S>
Result<HullWhiteParameters<S>> HullWhiteParameters<S>::new_(ModelConfiguration configuration)
    requires std::is_same_v<S, double>
{
    const auto* hw = configuration.hull_white();
    if (!hw) {
        if (configuration.brownian_motion())
            return MVError::invalid_value("BrownianMotion is not a short-rate callable-bond model");
        return MVError::invalid_value(
            "Callable-bond lattices currently support HullWhite; Lgm support is not yet implemented");
    }
    HullWhiteParameters out;
    out.alpha = hw->alpha;
    if (const auto* fixed = hw->parameter_source.fixed()) {
        MV_CHECK(fixed->validate());
        out.pieces.emplace_back(0.0, fixed->sigma);
    }
    // hw points into configuration, so the move has to come after its last use.
    out.configuration = std::move(configuration);
    return out;
}

// Gives a copy of the calibration settings, or nothing when the model is not Hull-White or its
// sigma is fixed.
template <class S>
std::optional<modelconfiguration::ModelCalibrationConfiguration> HullWhiteParameters<S>::calibration_request() const {
    const auto* hw = configuration.hull_white();
    if (!hw || !hw->parameter_source.calibrated()) return std::nullopt;
    return *hw->parameter_source.calibrated();
}

// Solves the sigma schedule from market data. It succeeds without touching anything when there is
// no calibrated source, so callers need not check first.
template <class S>
Status HullWhiteParameters<S>::resolve_calibration(const core::marketdatahandling::marketdata::MarketData& data,
                                                   const indices::marketindex::MarketIndex& index)
    requires std::is_same_v<S, double>
{
    const auto* hw = configuration.hull_white();
    const auto* source = hw ? hw->parameter_source.calibrated() : nullptr;
    if (!source) return {};
    if (!data.quotes)
        return MVError::not_found("Hull-White calibration quote details were not supplied by the market-data provider");
    auto element = data.elements.discount_curve(index);
    if (!element) return MVError::not_found(format("Calibration curve not found for {}", index));
    auto curve = element->curve();
    if (curve->reference_date() != data.quotes->reference_date())
        return MVError::invalid_value("Calibrated Hull-White model and quotes must share the curve reference date");
    // The model borrows this curve instead of copying it, so plain is declared first and outlives
    // the model.
    const rates::yieldtermstructure::primalcurve::PrimalCurve plain(*curve);
    hullwhitemodel::HullWhite model(alpha, plain);
    MV_CHECK(model.calibrate_with_configuration(*source, data.elements, *data.quotes, plain, data.quote_level));
    // The schedule, records and Jacobian are taken over together with the day counter, or not at all.
    MV_CHECK(adopt_calibration(model, plain.day_counter()));
    // Must follow adopt_calibration, which clears this field; set earlier, the index would be lost
    // and ad_parameters would leave out the curve sensitivities.
    calibration_curve = index;
    return {};
}

// Copies a calibrated model's schedule, records and Jacobians into these parameters. The checks
// all precede the first assignment, so a refused model leaves the parameters as they were.
template <class S>
Status HullWhiteParameters<S>::adopt_calibration(const hullwhitemodel::HullWhite& model,
                                                 time::daycounter::DayCounter dc)
    requires std::is_same_v<S, double>
{
    if (!model.vol_func()) return MVError::unexpected("Hull-White calibration produced no sigma schedule");
    const auto& schedule = *model.vol_func();
    // One piece passes, an empty schedule does not, and equal start times such as 1.0 and 1.0 are
    // refused because the later piece must start strictly after the earlier one.
    bool ordered = !schedule.pieces.empty();
    // A pair that compares false (NaN) is not increasing either.
    for (std::size_t i = 1; ordered && i < schedule.pieces.size(); ++i)
        ordered = schedule.pieces[i - 1].first < schedule.pieces[i].first;
    if (!ordered)
        return MVError::invalid_value(
            "Calibrated Hull-White sigma schedule must be nonempty and strictly ordered; select one tenor per expiry");
    if (!model.calibration_records()) return MVError::unexpected("Missing Hull-White calibration quality");
    if (!schedule.jacobian) return MVError::unexpected("Missing Hull-White calibration volatility sensitivities");
    pieces = schedule.pieces;
    calibration.emplace(*model.calibration_records(), *schedule.jacobian);
    day_counter = dc;
    curve_jacobian = schedule.curve_jacobian;
    // The model does not tell which market index its curve belongs to, so an index left from an
    // earlier calibration is dropped and the caller sets the new one.
    calibration_curve.reset();
    return {};
}

// Rebuilds the schedule in dual numbers by the chain rule: each sigma gains its Jacobian row times
// the moves of the market volatilities and discount factors read from the store. Without a
// calibration the sigmas are returned as constants.
template <class S>
Result<HullWhiteParameters<ad::dual::Dual>> HullWhiteParameters<S>::ad_parameters(
    const core::marketdatahandling::constructedelementstore::ConstructedElementStore& store) const
    requires std::is_same_v<S, double>
{
    using ad::dual::Dual;
    HullWhiteParameters<Dual> out;
    out.configuration = configuration;
    out.alpha = alpha;
    out.day_counter = day_counter;
    out.pieces.reserve(pieces.size());
    for (const auto& [t, sigma] : pieces) out.pieces.emplace_back(t, Dual::make(sigma));
    if (!calibration) return out;
    const auto* hw = configuration.hull_white();
    const auto* source = hw ? hw->parameter_source.calibrated() : nullptr;
    if (!source) return MVError::unexpected("Missing calibrated Hull-White configuration");
    const auto& [records, jacobian] = *calibration;
    const auto& index = source->source.market_index();
    std::vector<Dual> moves;
    moves.reserve(records.size());
    for (const auto& record : records) {
        MV_TRY(auto details, quotes::quote::QuoteDetails::parse(record.identifier, '_'));
        // Read where the calibration read: the basket's strike rule, else the quote's own.
        const auto& rule = source->calibration_basket.strike ? source->calibration_basket.strike : details.strike;
        Dual vol;
        if (source->source.is_cube()) {
            if (!details.tenor)
                return MVError::not_found(format("Calibration tenor not found for {}", record.identifier));
            auto cube = store.volatility_cube(index);
            if (!cube) return MVError::not_found(format("Calibration cube not found for {}", index));
            auto c = cube->cube();
            const double key =
                hullwhitecalibration::smile_key(c->key_kind(), rule, record.strike, record.forward_rate);
            MV_TRY(vol, c->volatility_from_period(record.expiry, *details.tenor, key));
        } else {
            auto surface = store.volatility_surface(index);
            if (!surface) return MVError::not_found(format("Calibration surface not found for {}", index));
            auto s = surface->surface();
            const double key =
                hullwhitecalibration::smile_key(s->key_kind(), rule, record.strike, record.forward_rate);
            MV_TRY(vol, s->volatility_from_period(record.expiry, key));
        }
        // The value is the volatility read now less the one calibrated to, so it is zero when the
        // store still gives the same number, while the derivatives of vol are kept. A later
        // product with a Jacobian entry of 0.8 then leaves sigma's value alone and adds 0.8 times
        // those derivatives.
        Dual move = vol - record.market_vol;
        moves.push_back(std::move(move));
    }
    // The Jacobian needs one row per piece and one column per record; this is settled before the
    // loop below indexes by both.
    bool shaped = jacobian.size() == out.pieces.size();
    for (std::size_t i = 0; shaped && i < jacobian.size(); ++i) shaped = jacobian[i].size() == records.size();
    if (!shaped) return MVError::unexpected("Invalid calibrated Hull-White volatility Jacobian dimensions");
    for (std::size_t i = 0; i < out.pieces.size(); ++i)
        for (std::size_t j = 0; j < records.size(); ++j) out.pieces[i].second += jacobian[i][j] * moves[j];
    out.calibration = calibration;
    // Curve sensitivities need both the Jacobian and the index of the curve; when either is absent
    // the result carries the volatility sensitivities alone.
    if (curve_jacobian && calibration_curve) {
        // Each discount factor the calibration read, once, as a move of value 0 that carries its sensitivities.
        const auto& by_curve = *curve_jacobian;
        if (by_curve.rows.size() != out.pieces.size())
            return MVError::unexpected("Invalid calibrated Hull-White curve Jacobian dimensions");
        auto element = store.discount_curve(*calibration_curve);
        if (!element) return MVError::not_found(format("Calibration curve not found for {}", *calibration_curve));
        auto curve = element->curve();
        std::vector<Dual> curve_moves;
        curve_moves.reserve(by_curve.times.size());
        for (double t : by_curve.times) {
            MV_TRY(Dual df, curve->discount_factor_from_time(t));
            Dual move = df - df.value();
            curve_moves.push_back(std::move(move));
        }
        for (std::size_t i = 0; i < out.pieces.size(); ++i) {
            const auto& row = by_curve.rows[i];
            if (row.size() != curve_moves.size())
                return MVError::unexpected("Invalid calibrated Hull-White curve Jacobian dimensions");
            // Columns follow by_curve.times, the order in which curve_moves was filled. Zero
            // entries add nothing and are skipped to save dual arithmetic.
            for (std::size_t m = 0; m < row.size(); ++m)
                if (row[m] != 0.0) out.pieces[i].second += row[m] * curve_moves[m];
        }
        out.curve_jacobian = curve_jacobian;
        out.calibration_curve = calibration_curve;
    }
    return out;
}

// The members constrained to double are left out of the Dual instantiation, so dual parameters are
// obtained through ad_parameters and cannot be calibrated themselves.
template struct HullWhiteParameters<double>;
template struct HullWhiteParameters<ad::dual::Dual>;

}  // namespace marivel::models::hullwhite::parameters
