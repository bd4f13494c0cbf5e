#include "models/hullwhite/hullwhitemodel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "math/probability/norm_cdf.hpp"
#include "models/hullwhite/bondcombination.hpp"
#include "models/reversionseries.hpp"
#include "math/solvers/bisection.hpp"
#include "utils/format.hpp"
#include "utils/workmeter.hpp"

namespace marivel::models::hullwhite::hullwhitemodel {

namespace {

using math::probability::norm_cdf::norm_cdf;

constexpr double kDay = 1.0 / 365.0;

double big_b(double a, double t, double s) {
    if (reversionseries::use_series(a * (s - t), s - t)) return reversionseries::decayed_time_series(a, s - t);
    return (1.0 - std::exp(-a * (s - t))) / a;
}

// (1 - exp(-2a t)) / (2a): the state's variance at t per unit sigma².
double variance_ratio(double a, double t) {
    if (reversionseries::use_series(2.0 * a * t, t)) return t * reversionseries::growth_ratio(-2.0 * a * t);
    return (1.0 - std::exp(-2.0 * a * t)) / (2.0 * a);
}

// Standard deviation of the zero-bond price at T (maturity S) under a constant sigma.
double sigma_p(double a, double sigma, double t, double s) {
    return sigma * big_b(a, t, s) * std::sqrt(variance_ratio(a, t));
}

// Put on the zero bond from its discount factors; a vanishing sigma_p gives the intrinsic limit, not 0/0.
double put_from_prices(double p_t, double p_s, double strike, double sp) {
    if (sp == 0.0) return std::fmax(strike * p_t - p_s, 0.0);
    const double h = std::log(p_s / (strike * p_t)) / sp + sp / 2.0;
    return strike * p_t * norm_cdf(sp - h) - p_s * norm_cdf(-h);
}

double midpoint(double a, double b) {
    constexpr double kHalfMax = 8.988465674311579e307;
    if (std::fabs(a) <= kHalfMax && std::fabs(b) <= kHalfMax) return (a + b) / 2.0;
    return a / 2.0 + b / 2.0;
}

}  // namespace

Status HullWhite::check_mean_reversion(double alpha) {
    if (!std::isfinite(alpha) || !(std::fabs(alpha) >= 1e-12))
        return MVError::invalid_value(
            format("HullWhite: mean reversion must be finite and non-zero, got {}", utils::fmt::display(alpha)));
    return {};
}

Result<double> instantaneous_forward(const Curve& curve, double t) {
    MV_TRY(double p0, curve.discount_factor_from_time(t));
    MV_TRY(double p1, curve.discount_factor_from_time(t + kDay));
    return -std::log(p1 / p0) / kDay;
}

HullWhite HullWhite::with_constant_volatility(double sigma) const& {
    HullWhite copy = *this;
    return std::move(copy).with_constant_volatility(sigma);
}

HullWhite HullWhite::with_constant_volatility(double sigma) && {
    vol_func_ = HullWhiteTimeDependentVolatility{{{0.0, sigma}}, std::nullopt, std::nullopt};
    return std::move(*this);
}

double zero_bond_put(double alpha, double p_t, double p_s, double t, double s, double strike, double sigma) {
    return put_from_prices(p_t, p_s, strike, sigma_p(alpha, sigma, t, s));
}

Result<double> HullWhite::bond_put_price(const Curve& curve, double t, double s, double strike, double sigma) const {
    MV_CHECK(check_mean_reversion(alpha_));
    MV_TRY(double p_t, curve.discount_factor_from_time(t));
    MV_TRY(double p_s, curve.discount_factor_from_time(s));
    const double put = put_from_prices(p_t, p_s, strike, sigma_p(alpha_, sigma, t, s));
    if (!std::isfinite(put))
        return MVError::invalid_value(format("Hull-White zero-bond put price is not finite at sigma {} and mean "
                                             "reversion {} (expiry {}, maturity {}, strike {})",
                                             utils::fmt::display(sigma), utils::fmt::display(alpha_),
                                             utils::fmt::display(t), utils::fmt::display(s),
                                             utils::fmt::display(strike)));
    return put;
}

JamshidianSwaption::JamshidianSwaption(const Curve& curve, double alpha, std::span<const SwaptionPeriod> periods,
                                       double expiry, std::optional<double> start)
    : alpha_(alpha), expiry_(expiry), start_(start && *start > expiry ? *start : expiry) {
    std::optional<MVError> expiry_failure;
    auto p0 = curve.discount_factor_from_time(expiry);
    if (p0) {
        p_expiry_ = *p0;
        auto p1 = curve.discount_factor_from_time(expiry + kDay);
        if (p1) forward_ = -std::log(*p1 / p_expiry_) / kDay;
        else expiry_failure = std::move(p1).error();
    } else {
        expiry_failure = std::move(p0).error();
    }
    if (start_ > expiry_ && !expiry_failure) {
        b_start_ = big_b(alpha, expiry, start_);
        auto ps = curve.discount_factor_from_time(start_);
        if (ps) p_expiry_ = *ps;
        else expiry_failure = std::move(ps).error();
    }
    terms_.reserve(periods.size());
    for (const auto& [pay, accrual] : periods) {
        Term term;
        term.time = pay;
        term.accrual = accrual;
        term.b = big_b(alpha, expiry, pay) - b_start_;
        auto p = curve.discount_factor_from_time(pay);
        if (!p) {
            term.failure = std::move(p).error();
        } else if (expiry_failure) {
            term.failure = expiry_failure;
        } else {
            term.p = *p;
            term.ratio = *p / p_expiry_;
        }
        terms_.push_back(std::move(term));
    }
}

namespace {

// N(sp - h) and N(-h) of a zero-bond put struck at x (log strike log_x): the weights of the strike and of the
// bond in its value, and so its derivatives by P(T0), P(S) and x. A vanishing sp gives the intrinsic limit's.
struct PutWeights {
    double strike = 0.0;
    double bond = 0.0;
};
PutWeights put_weights(double p_t, double p_s, double x, double log_x, double sp) {
    if (sp == 0.0) {
        const double w = x * p_t > p_s ? 1.0 : 0.0;
        return {w, w};
    }
    const double h = (std::log(p_s) - log_x - std::log(p_t)) / sp + sp / 2.0;
    return {norm_cdf(sp - h), norm_cdf(-h)};
}

}  // namespace

Result<double> JamshidianSwaption::price(double strike, double sigma, Partials* partials) const {
    const std::size_t n = terms_.size();
    if (n == 0) {
        if (partials) *partials = Partials{};
        return 0.0;
    }
    const double a = alpha_;
    const bool series = reversionseries::use_series(2.0 * a * expiry_, expiry_);
    const double var_factor = series ? sigma * sigma / 2.0 * variance_ratio(a, expiry_)
                                     : sigma * sigma / (4.0 * a) * (1.0 - std::exp(-2.0 * a * expiry_));
    const double sp_factor = sigma * std::sqrt(variance_ratio(a, expiry_));
    // A(T0, t_i) and the coupons; the search reads them many times. Small fixed legs stay on the stack.
    constexpr std::size_t kInline = 64;
    double a_inline[kInline], c_inline[kInline];
    std::vector<double> a_heap, c_heap;
    double* big_a = a_inline;
    double* coupon = c_inline;
    if (n > kInline) {
        a_heap.resize(n);
        c_heap.resize(n);
        big_a = a_heap.data();
        coupon = c_heap.data();
    }
    // An A that under- or overflows (variance times B² beyond some 700) would turn the coupon bond's value
    // into 0 · inf: such prices are formed in logarithms below.
    bool in_range = true;
    for (std::size_t i = 0; i < n; ++i) {
        const Term& term = terms_[i];
        coupon[i] = strike * term.accrual + (i + 1 == n ? 1.0 : 0.0);
        big_a[i] = term.failure
                       ? 0.0
                       : term.ratio * std::exp(term.b * forward_ - var_factor * term.b * (term.b + 2.0 * b_start_));
        if (!term.failure) in_range = in_range && std::isnormal(big_a[i]);
    }
    // A coupon below zero (a fixed rate at or below zero) may give the coupon bond more than one critical rate,
    // a zero coupon beside an A out of range would weigh 0 · inf, and a leg of zero coupons alone never crosses
    // par (no critical rate: the payer is always exercised): such prices integrate over the state.
    bool negative = false, zero = false, nonzero = false;
    for (std::size_t i = 0; i < n; ++i) {
        negative = negative || coupon[i] < 0.0;
        zero = zero || coupon[i] == 0.0;
        nonzero = nonzero || coupon[i] != 0.0;
    }
    if (negative || (zero && (!in_range || !nonzero))) {
        for (std::size_t i = 0; i < n; ++i)
            if (terms_[i].failure) return *terms_[i].failure;
        return price_by_regions(coupon, sp_factor, partials);
    }
    utils::cancellation::WorkMeter meter;
    std::vector<double> log_strikes;
    if (in_range) {
        // Coupon bond value at T0 as a function of the short rate; a failed period counts 0 here.
        bool undefined = false;
        auto value = [&](double r) {
            double v = 0.0;
            for (std::size_t i = 0; i < n; ++i)
                if (!terms_[i].failure) v += coupon[i] * big_a[i] * std::exp(-terms_[i].b * r);
            undefined = undefined || std::isnan(v);
            return v;
        };
        // Each value reads every period: a leg of thousands of years of them looks for a stop between values.
        auto stop = [&] { return meter.stop_after(n); };
        double lower = -0.5;
        for (int k = 0; k < 60; ++k) {
            if (stop()) return utils::cancellation::cancelled();
            if (value(lower) >= 1.0) break;
            lower *= 2.0;
        }
        double upper = 0.5;
        for (int k = 0; k < 60; ++k) {
            if (stop()) return utils::cancellation::cancelled();
            if (value(upper) <= 1.0) break;
            upper *= 2.0;
        }
        for (int k = 0; k < 200; ++k) {
            if (stop()) return utils::cancellation::cancelled();
            const double mid = midpoint(lower, upper);
            if (value(mid) > 1.0) lower = mid;
            else upper = mid;
        }
        const double r_star = midpoint(lower, upper);
        for (std::size_t i = 0; i < n; ++i)
            if (terms_[i].failure) return *terms_[i].failure;
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const Term& term = terms_[i];
            const double x = big_a[i] * std::exp(-term.b * r_star);
            total += coupon[i] * put_from_prices(p_expiry_, term.p, x, sp_factor * term.b);
        }
        if (!undefined && std::isfinite(total)) {
            if (partials) {
                for (std::size_t i = 0; i < n; ++i) {
                    const double x = big_a[i] * std::exp(-terms_[i].b * r_star);
                    log_strikes.push_back(std::log(x));
                }
                fill_partials(coupon, sp_factor, log_strikes, *partials);
            }
            return total;
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        if (terms_[i].failure) return *terms_[i].failure;
    MV_TRY(double total, price_in_logs(coupon, var_factor, sp_factor, meter, log_strikes));
    if (std::isfinite(total) && partials) fill_partials(coupon, sp_factor, log_strikes, *partials);
    return total;
}

// The payer's value P(T0) W_0 - sum c_i P(t_i) W_i, W_j the weight of the bond j over the states where the
// coupon bond is worth less than par (whatever the number of its critical rates). The weights hold the
// derivatives at a constant sigma: the payoff vanishes where the region ends.
Result<double> JamshidianSwaption::price_by_regions(const double* coupon, double sp_factor, Partials* partials) const {
    const std::size_t n = terms_.size();
    std::vector<bondcombination::Term> bonds;
    bonds.reserve(n + 1);
    bonds.push_back({1.0, 0.0, 0.0});
    for (std::size_t i = 0; i < n; ++i) {
        const Term& term = terms_[i];
        const double k = -coupon[i] * term.ratio;
        bonds.push_back({k > 0.0 ? 1.0 : (k < 0.0 ? -1.0 : 0.0), std::log(std::fabs(k)), sp_factor * term.b});
    }
    for (const auto& b : bonds)
        if (!std::isfinite(b.v) || std::isnan(b.log_k)) return std::nan("");
    std::vector<bondcombination::Interval> region;
    bondcombination::positive_intervals(bonds, region);
    auto weight = [&](double v) {
        double w = 0.0;
        for (const auto& interval : region) w += bondcombination::interval_weight(interval, v);
        return w;
    };
    const double w0 = weight(0.0);
    double total = p_expiry_ * w0;
    if (partials) {
        partials->expiry_discount = w0;
        partials->strike = 0.0;
        partials->payment_discounts.assign(n, 0.0);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const Term& term = terms_[i];
        const double w = weight(bonds[i + 1].v);
        total -= coupon[i] * term.p * w;
        if (partials) {
            partials->payment_discounts[i] = -coupon[i] * w;
            partials->strike -= term.accrual * term.p * w;
        }
    }
    return total;
}

// By the payoff's expectation, E[(P(T0) - sum c_i P(t_i) Z_i)+]: N(sp - h) weighs P(T0) (summed over the puts,
// each at its strike), -c_i N(-h_i) each P(t_i), and -sum tau_i P(t_i) N(-h_i) the fixed rate.
void JamshidianSwaption::fill_partials(const double* coupon, double sp_factor, const std::vector<double>& log_strikes,
                                       Partials& out) const {
    const std::size_t n = terms_.size();
    out.expiry_discount = 0.0;
    out.strike = 0.0;
    out.payment_discounts.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const Term& term = terms_[i];
        const double x = std::exp(log_strikes[i]);
        const auto w = put_weights(p_expiry_, term.p, x, log_strikes[i], sp_factor * term.b);
        out.expiry_discount += coupon[i] * x * w.strike;
        out.payment_discounts[i] = -coupon[i] * w.bond;
        out.strike -= term.accrual * term.p * w.bond;
    }
}

// The same decomposition with every term c_i A_i exp(-B_i r) kept as its sign and logarithm: the coupon bond's
// value is compared with 1 through the largest term, so no exponential leaves the range of a double, and each
// put is formed from its log strike. Coupons may be negative (a negative fixed rate).
Result<double> JamshidianSwaption::price_in_logs(const double* coupon, double var_factor, double sp_factor,
                                                 utils::cancellation::WorkMeter& meter,
                                                 std::vector<double>& log_strikes) const {
    const std::size_t n = terms_.size();
    std::vector<double> log_a(n), log_term(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Term& term = terms_[i];
        log_a[i] = std::log(term.ratio) + (term.b * forward_ - var_factor * term.b * (term.b + 2.0 * b_start_));
        log_term[i] = log_a[i] + std::log(std::fabs(coupon[i]));
    }
    // Whether the coupon bond's value at r exceeds 1 (or reaches it).
    auto above = [&](double r, bool or_equal) {
        double top = -std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < n; ++i)
            if (coupon[i] != 0.0) top = std::fmax(top, log_term[i] - terms_[i].b * r);
        if (!(top > -std::numeric_limits<double>::infinity())) return false;  // no term: a value of 0
        double scaled = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            if (coupon[i] != 0.0) scaled += std::copysign(std::exp(log_term[i] - terms_[i].b * r - top), coupon[i]);
        if (!(scaled > 0.0)) return false;
        const double log_value = top + std::log(scaled);
        return or_equal ? log_value >= 0.0 : log_value > 0.0;
    };
    auto stop = [&] { return meter.stop_after(n); };
    double lower = -0.5;
    for (int k = 0; k < 60; ++k) {
        if (stop()) return utils::cancellation::cancelled();
        if (above(lower, true)) break;
        lower *= 2.0;
    }
    double upper = 0.5;
    for (int k = 0; k < 60; ++k) {
        if (stop()) return utils::cancellation::cancelled();
        if (!above(upper, false)) break;
        upper *= 2.0;
    }
    for (int k = 0; k < 200; ++k) {
        if (stop()) return utils::cancellation::cancelled();
        const double mid = midpoint(lower, upper);
        if (above(mid, false)) lower = mid;
        else upper = mid;
    }
    const double r_star = midpoint(lower, upper);
    log_strikes.resize(n);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const Term& term = terms_[i];
        log_strikes[i] = log_a[i] - term.b * r_star;
        const double x = std::exp(log_strikes[i]);
        const double sp = sp_factor * term.b;
        double put;
        if (sp == 0.0) {
            put = std::fmax(x * p_expiry_ - term.p, 0.0);
        } else {
            const auto w = put_weights(p_expiry_, term.p, x, log_strikes[i], sp);
            // A strike too small to hold adds nothing, whatever its weight.
            put = (x == 0.0 ? 0.0 : x * p_expiry_ * w.strike) - term.p * w.bond;
        }
        total += coupon[i] * put;
    }
    return total;
}

Result<double> HullWhite::swaption_price(std::span<const SwaptionPeriod> periods, const Curve& curve, double strike,
                                         double expiry, double sigma) const {
    MV_CHECK(check_mean_reversion(alpha_));
    if (periods.empty()) return 0.0;
    MV_TRY(double price, JamshidianSwaption(curve, alpha_, periods, expiry).price(strike, sigma));
    if (!std::isfinite(price))
        return MVError::invalid_value(format("Hull-White swaption price is not finite at sigma {} and mean reversion "
                                             "{} (expiry {}, {} periods, fixed rate {})",
                                             utils::fmt::display(sigma), utils::fmt::display(alpha_),
                                             utils::fmt::display(expiry), periods.size(),
                                             utils::fmt::display(strike)));
    return price;
}

Status HullWhite::generate(std::span<const double> times, std::span<const double> draws,
                           std::span<double> scenario) const {
    // A calibration to no instruments leaves an empty schedule: no volatility either.
    if (!vol_func_ || vol_func_->pieces.empty())
        return MVError::invalid_value("HullWhite: vol_func not set (calibrate first)");
    MV_CHECK(check_mean_reversion(alpha_));
    if (draws.size() < times.size() || scenario.size() < times.size())
        return MVError::invalid_value("HullWhite: draws and scenario must be at least as long as times");
    const double a = alpha_;
    const auto& pieces = vol_func_->pieces;
    double x = 0.0;
    double v = 0.0;  // variance of x
    double u = 0.0;  // its companion with one reversion: the shift (u - v) / a fits the curve
    // While 2a t is small u and v nearly cancel: the shift is then carried as itself, w = (u - v) / a, the
    // integral of sigma² exp(-a (t - s)) B(t - s) over [0, t], B(y) = (1 - exp(-a y)) / a.
    double w = 0.0;
    double previous = 0.0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double t = times[i];
        const double dt = t - previous;
        const bool series = reversionseries::use_series(2.0 * a * t, t);
        // The step's variance and shift increments, integrated over each stretch of constant sigma inside it,
        // so x follows its exact conditional law whatever the grid.
        double step_v = 0.0;
        double step_u = 0.0;
        double step_w = 0.0;
        double start = previous;
        do {
            double end = t;
            for (const auto& piece : pieces)
                if (piece.first > start && piece.first < end) end = piece.first;
            const double sigma = vol_func_->vol(start);
            const double from_end = t - end;
            const double from_start = t - start;
            if (series) {
                // exp(-k a p) - exp(-k a q) = exp(-k a p) (q - p) k a G(-k a (q - p)), G(x) = (exp(x) - 1) / x;
                // and B(q)² - B(p)² = (B(q) - B(p)) (B(q) + B(p)), B(q) - B(p) = exp(-a p) B(q - p).
                const double length = from_start - from_end;
                const double near = std::exp(-a * from_end);
                step_v += sigma * sigma * (std::exp(-2.0 * a * from_end) * length *
                                           reversionseries::growth_ratio(-2.0 * a * length));
                step_u += sigma * sigma * (near * length * reversionseries::growth_ratio(-a * length));
                step_w += sigma * sigma *
                          (near * reversionseries::decayed_time_series(a, length) *
                           (reversionseries::decayed_time_series(a, from_start) +
                            reversionseries::decayed_time_series(a, from_end)) /
                           2.0);
            } else {
                const double e2 = std::exp(-2.0 * a * from_end) - std::exp(-2.0 * a * from_start);
                const double e1 = std::exp(-a * from_end) - std::exp(-a * from_start);
                step_v += sigma * sigma * e2 / (2.0 * a);
                step_u += sigma * sigma * e1 / a;
            }
            start = end;
        } while (start < t);
        const double e1 = std::exp(-a * dt);
        // w(t) = exp(-a dt) (w + B(dt) v) + the step's part, v the variance before the step.
        if (series) w = e1 * (w + reversionseries::decayed_time_series(a, dt) * v) + step_w;
        x = x * e1 + std::sqrt(step_v) * draws[i];
        v = v * std::exp(-2.0 * a * dt) + step_v;
        u = u * e1 + step_u;
        MV_TRY(double f, instantaneous_forward(*curve_, t));
        scenario[i] = x + f + (series ? w : (u - v) / a);
        previous = t;
    }
    return {};
}

namespace {

using hullwhitecalibration::HullWhiteCalibration;

// A price reads each period of the instrument a few hundred times (the short-rate search of a swaption).
constexpr std::uint64_t kUnitsPerPeriod = 256;

// Model price minus market price at a trial sigma; the calibration's prices are counted for stop checks.
struct CalibrationObjective {
    const HullWhiteCalibration& pricer;
    double market_price;
    utils::cancellation::WorkMeter& meter;
    Result<double> call(double sigma) {
        if (meter.stop_after(kUnitsPerPeriod * pricer.periods())) return utils::cancellation::cancelled();
        MV_TRY(double model, pricer.price(sigma));
        return model - market_price;
    }
};

// The flat sigma that reprices the instrument at the market volatility; a solve that runs out of iterations
// is accepted at its last midpoint. The model price rises with sigma, so a market price outside the prices at
// the bracket's ends is out of the model's reach: the refusal names the instrument and both prices.
Result<double> solve_sigma(const HullWhiteCalibration& pricer, const std::string& identifier, double market_vol,
                           utils::cancellation::WorkMeter& meter) {
    constexpr double kLowest = 1e-8;
    constexpr double kHighest = 2.0;
    // The volatility surface keeps a zero quote; the option formulas refuse it without saying which.
    if (!(market_vol > 0.0))
        return MVError::invalid_value("volatility must be positive")
            .context(format("calibration quote {} has volatility {}: a model calibrates to positive volatilities",
                            identifier, utils::fmt::display(market_vol)));
    MV_TRY(double market, pricer.market_price(market_vol));
    CalibrationObjective objective{pricer, market, meter};
    const math::solvers::bisection::Bisection bisection{kLowest, kHighest, 1e-12, 200};
    auto solution = bisection.solve(objective);
    if (solution) return solution->solution;
    if (solution.error().innermost().variant() != utils::errors::ErrorKind::Solver) return std::move(solution).error();
    MV_TRY(double highest, pricer.price(kHighest));
    if (market > highest)
        return MVError::solver(format("Hull-White calibration cannot reach {}: its market price {} (volatility {}) is "
                                      "above the model's price {} at sigma {}, the largest the calibration tries",
                                      identifier, utils::fmt::debug(market), utils::fmt::debug(market_vol),
                                      utils::fmt::debug(highest), utils::fmt::display(kHighest)));
    MV_TRY(double lowest, pricer.price(kLowest));
    if (market < lowest)
        return MVError::solver(format("Hull-White calibration cannot reach {}: its market price {} (volatility {}) is "
                                      "below the model's price {} at sigma {}, the smallest the calibration tries",
                                      identifier, utils::fmt::debug(market), utils::fmt::debug(market_vol),
                                      utils::fmt::debug(lowest), utils::fmt::debug(kLowest)));
    return std::move(solution).error().context(format("calibrating Hull-White to {}", identifier));
}

// The variance of the state at t under a constant sigma, divided by sigma²: the integral of exp(-2a (t - u))
// over [0, t].
double unit_variance(double a, double t) { return -std::expm1(-2.0 * a * t) / (2.0 * a); }

// How far the flat sigma that reprices an instrument moves with its market volatility: the ratio of the market
// vega to the model's, each a central difference (the implicit function theorem on price(s) = market(vol)).
// The model vega also turns the curve's moves of the price difference into moves of the flat sigma.
struct FlatSigmaSensitivity {
    double to_vol = 0.0;
    double model_vega = 0.0;
};
Result<FlatSigmaSensitivity> flat_sigma_sensitivity(const HullWhiteCalibration& pricer, double sigma,
                                                    double market_vol) {
    const double hv = 1e-4 * market_vol;
    const double hs = 1e-4 * sigma;
    MV_TRY(double market_up, pricer.market_price(market_vol + hv));
    MV_TRY(double market_down, pricer.market_price(market_vol - hv));
    MV_TRY(double model_up, pricer.price(sigma + hs));
    MV_TRY(double model_down, pricer.price(sigma - hs));
    const double market_vega = (market_up - market_down) / (2.0 * hv);
    const double model_vega = (model_up - model_down) / (2.0 * hs);
    return FlatSigmaSensitivity{market_vega / model_vega, model_vega};
}

}  // namespace

Status HullWhite::calibrate_to_instruments(std::span<const hullwhitecalibration::CalibrationTarget> instruments,
                                           time::date::Date reference, const Curve& curve) {
    const std::size_t n = instruments.size();
    const double a = alpha_;
    std::vector<HullWhiteCalibration> pricers;
    pricers.reserve(n);
    for (const auto& instrument : instruments) {
        MV_TRY(auto pricer, HullWhiteCalibration::make(*this, instrument, reference, curve));
        pricers.push_back(std::move(pricer));
    }
    // The schedule is bootstrapped in expiry order: piece i covers (t_(i-1), t_i], the first from 0.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return pricers[x].params().t < pricers[y].params().t;
    });
    // Two instruments on one expiry would share a piece of zero length: neither sigma could reprice the second.
    for (std::size_t k = 1; k < n; ++k)
        if (!(pricers[order[k - 1]].params().t < pricers[order[k]].params().t))
            return MVError::invalid_value(
                "Calibrated Hull-White sigma schedule must be nonempty and strictly ordered; select one tenor per "
                "expiry");

    HullWhiteTimeDependentVolatility schedule;
    schedule.labels.emplace();
    std::vector<HullWhiteCalibrationRecord> records;
    schedule.pieces.reserve(n);
    schedule.labels->reserve(n);
    records.reserve(n);
    // An instrument's model price depends on the schedule only through the state's variance at its expiry, so the
    // flat sigma that reprices it fixes that variance y_i; the piece's sigma then carries the variance added
    // after the earlier pieces: y_i = y_(i-1) exp(-2a (t_i - t_(i-1))) + sigma_i² I_i.
    std::vector<double> variance(n), variance_sensitivity(n), decay(n), weight(n), sigmas(n), flat_sensitivities(n),
        flats(n), units(n);
    // Each flat sigma's derivatives by the curve's discount factors, as (time, partial).
    std::vector<std::vector<std::pair<double, double>>> flat_by_curve(n);
    utils::cancellation::WorkMeter meter;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = order[k];
        const auto& instrument = instruments[i];
        const auto& pricer = pricers[i];
        const auto& p = pricer.params();
        const double market_vol = instrument.market_vol;
        MV_TRY(double flat, solve_sigma(pricer, instrument.identifier, market_vol, meter));
        MV_TRY(auto sensitivity, flat_sigma_sensitivity(pricer, flat, market_vol));
        const double flat_sensitivity = sensitivity.to_vol;
        // The implicit function theorem again: the curve moves the price difference, the flat sigma undoes it.
        MV_TRY(flat_by_curve[k], pricer.residual_curve_partials(flat, market_vol));
        for (auto& entry : flat_by_curve[k]) entry.second /= -sensitivity.model_vega;
        flats[k] = flat;
        const double unit = unit_variance(a, p.t);
        units[k] = unit;
        variance[k] = flat * flat * unit;
        variance_sensitivity[k] = 2.0 * flat * unit * flat_sensitivity;
        flat_sensitivities[k] = flat_sensitivity;
        double sigma = flat;
        if (k > 0) {
            const double previous = pricers[order[k - 1]].params().t;
            decay[k] = std::exp(-2.0 * a * (p.t - previous));
            weight[k] = -std::expm1(-2.0 * a * (p.t - previous)) / (2.0 * a);
            const double added = variance[k] - variance[k - 1] * decay[k];
            if (!(added > 0.0) || !std::isfinite(added))
                return MVError::solver(format("Hull-White calibration cannot reprice {}: its price needs less "
                                              "variance to expiry than the earlier instruments already give",
                                              instrument.identifier));
            sigma = std::sqrt(added / weight[k]);
        }
        sigmas[k] = sigma;
        // The assembled model prices the instrument as the flat sigma does.
        MV_TRY(double model_price, pricer.price(flat));
        MV_TRY(double market_price, pricer.market_price(market_vol));
        records.push_back(HullWhiteCalibrationRecord{
            instrument.identifier,
            instrument.option_expiry.value_or(time::period::Period(0, time::period::TimeUnit::Days)),
            p.t, p.big_t, market_vol, market_price, model_price, sigma, p.forward_rate, p.strike});
        const double start = k == 0 ? 0.0 : pricers[order[k - 1]].params().t;
        schedule.pieces.emplace_back(start, sigma);
        schedule.labels->push_back(instrument.identifier);
    }
    // sigma_i moves with y_i and y_(i-1), so with its own quote and the one before: lower bidiagonal.
    std::vector<std::vector<double>> jacobian(n, std::vector<double>(n, 0.0));
    for (std::size_t k = 0; k < n; ++k) {
        if (k == 0) {
            jacobian[0][0] = flat_sensitivities[0];  // the first piece is the flat sigma itself
            continue;
        }
        const double scale = 2.0 * sigmas[k] * weight[k];
        jacobian[k][k] = variance_sensitivity[k] / scale;
        jacobian[k][k - 1] = -decay[k] * variance_sensitivity[k - 1] / scale;
    }
    schedule.jacobian = std::move(jacobian);
    // The same chain for the curve: sigma_k moves with flat_k and, through y_(k-1), with flat_(k-1).
    hullwhitecalibration::CurveJacobian by_curve;
    for (const auto& entries : flat_by_curve)
        for (const auto& entry : entries) by_curve.times.push_back(entry.first);
    std::sort(by_curve.times.begin(), by_curve.times.end());
    by_curve.times.erase(std::unique(by_curve.times.begin(), by_curve.times.end()), by_curve.times.end());
    by_curve.rows.assign(n, std::vector<double>(by_curve.times.size(), 0.0));
    auto add = [&](std::size_t row, std::size_t k, double scale) {
        for (const auto& [time, partial] : flat_by_curve[k]) {
            const auto at = std::lower_bound(by_curve.times.begin(), by_curve.times.end(), time);
            by_curve.rows[row][static_cast<std::size_t>(at - by_curve.times.begin())] += scale * partial;
        }
    };
    for (std::size_t k = 0; k < n; ++k) {
        if (k == 0) {
            add(0, 0, 1.0);
            continue;
        }
        const double scale = sigmas[k] * weight[k];
        add(k, k, flats[k] * units[k] / scale);
        add(k, k - 1, -decay[k] * flats[k - 1] * units[k - 1] / scale);
    }
    schedule.curve_jacobian = std::move(by_curve);
    vol_func_ = std::move(schedule);
    calibration_records_ = std::move(records);
    return {};
}

namespace {

// The instrument's market volatility from the configuration's surface or cube, at its option expiry (and swap
// tenor for a cube) and the smile key of its strike (`hullwhitecalibration::smile_key`), once its convention
// is checked against the source's.
Status read_market_vol(const volatility::modelcalibration::ModelCalibrationConfiguration& configuration,
                       const core::marketdatahandling::constructedelementstore::ConstructedElementStore& store,
                       hullwhitecalibration::CalibrationTarget& instrument, time::date::Date reference,
                       const Curve& curve) {
    const auto& source = configuration.source;
    const auto& index = source.market_index();
    MV_TRY(auto params, hullwhitecalibration::extract_calibration_params(instrument, reference, curve));
    if (!instrument.option_expiry)
        return MVError::invalid_value(format("Calibration instrument {} has no option expiry", instrument.identifier));
    if (source.is_cube() && !instrument.tenor)
        return MVError::invalid_value(
            format("Calibration instrument {} has no tenor (required for cube lookup)", instrument.identifier));
    auto mismatch = [&](volatility::volatilityindexing::VolatilityType source_type) {
        return MVError::invalid_value(format("Volatility convention mismatch for {}: quote is {} but the "
                                             "calibration source is {}",
                                             instrument.identifier, instrument.convention, source_type));
    };
    // The key moves with the curve where it is a level that follows the forward (ATM or Relative) or an offset
    // from the forward of a fixed strike; the slope of the smile there is a central difference of two reads
    // (one-sided where the source refuses a side).
    using volatility::volatilityindexing::KeyKind;
    const bool strike_follows =
        !instrument.strike || instrument.strike->kind() != hullwhitecalibration::Strike::Kind::Absolute;
    auto read_slope = [&](auto&& read, KeyKind kind, double key) {
        instrument.key_is_offset = kind == KeyKind::Offset;
        instrument.vol_key_slope = 0.0;
        if ((kind == KeyKind::Level) != strike_follows) return;
        constexpr double kStep = 1e-5;
        auto up = read(key + kStep);
        auto down = read(key - kStep);
        if (up && down) instrument.vol_key_slope = (up->value() - down->value()) / (2.0 * kStep);
        else if (up) instrument.vol_key_slope = (up->value() - instrument.market_vol) / kStep;
        else if (down) instrument.vol_key_slope = (instrument.market_vol - down->value()) / kStep;
    };
    if (source.is_cube()) {
        auto element = store.volatility_cube(index);
        if (!element) return MVError::not_found(format("Volatility cube not found for index {}", index));
        auto cube = element->cube();
        if (cube->volatility_type() != instrument.convention) return mismatch(cube->volatility_type());
        const double key =
            hullwhitecalibration::smile_key(cube->key_kind(), instrument.strike, params.strike, params.forward_rate);
        auto read = [&](double at) {
            return cube->volatility_from_period(*instrument.option_expiry, *instrument.tenor, at);
        };
        MV_TRY(auto vol, read(key));
        instrument.market_vol = vol.value();
        read_slope(read, cube->key_kind(), key);
    } else {
        auto element = store.volatility_surface(index);
        if (!element) return MVError::not_found(format("Volatility surface not found for index {}", index));
        auto surface = element->surface();
        if (surface->volatility_type() != instrument.convention) return mismatch(surface->volatility_type());
        const double key = hullwhitecalibration::smile_key(surface->key_kind(), instrument.strike, params.strike,
                                                           params.forward_rate);
        auto read = [&](double at) { return surface->volatility_from_period(*instrument.option_expiry, at); };
        MV_TRY(auto vol, read(key));
        instrument.market_vol = vol.value();
        read_slope(read, surface->key_kind(), key);
    }
    return {};
}

}  // namespace

Status HullWhite::calibrate_to_source(
    const volatility::modelcalibration::ModelCalibrationConfiguration& configuration,
    const core::marketdatahandling::constructedelementstore::ConstructedElementStore& store,
    std::vector<hullwhitecalibration::CalibrationTarget> instruments, time::date::Date reference,
    const Curve& curve) {
    for (auto& instrument : instruments) MV_CHECK(read_market_vol(configuration, store, instrument, reference, curve));
    return calibrate_to_instruments(instruments, reference, curve);
}

Status HullWhite::calibrate_to_instruments(
    std::span<const quotes::calibrationinstrument::CalibrationInstrument> instruments, time::date::Date reference,
    const Curve& curve) {
    std::vector<hullwhitecalibration::CalibrationTarget> targets;
    targets.reserve(instruments.size());
    for (const auto& instrument : instruments) {
        MV_TRY(auto target, hullwhitecalibration::calibration_target(instrument));
        targets.push_back(std::move(target));
    }
    return calibrate_to_instruments(std::span<const hullwhitecalibration::CalibrationTarget>(targets), reference,
                                    curve);
}

Status HullWhite::calibrate_with_configuration(
    const volatility::modelcalibration::ModelCalibrationConfiguration& configuration,
    const core::marketdatahandling::constructedelementstore::ConstructedElementStore& store,
    const quotes::quoteselector::QuoteSelector& quotes, const Curve& curve, quotes::quote::Level level) {
    const time::date::Date reference = quotes.reference_date();
    MV_TRY(auto ids, configuration.resolve_instrument_ids(store));
    MV_TRY(auto instruments, hullwhitecalibration::build_calibration_instruments(
                                 ids, quotes, level, reference, configuration.calibration_basket.strike));
    // Instrument by instrument, so the first failing one is the one reported.
    std::vector<hullwhitecalibration::CalibrationTarget> targets;
    targets.reserve(instruments.size());
    for (const auto& instrument : instruments) {
        MV_TRY(auto target, hullwhitecalibration::calibration_target(instrument));
        MV_CHECK(read_market_vol(configuration, store, target, reference, curve));
        targets.push_back(std::move(target));
    }
    return calibrate_to_instruments(std::span<const hullwhitecalibration::CalibrationTarget>(targets), reference,
                                    curve);
}

}  // namespace marivel::models::hullwhite::hullwhitemodel
