#include "models/lgm/lgmmarketmodel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "ad/scalar.hpp"
#include "ad/tape.hpp"
#include "indices/rateindex.hpp"
#include "math/linalg.hpp"
#include "math/random/sobol.hpp"
#include "rates/yieldtermstructure/modelclockcurve.hpp"
#include "utils/cancellation.hpp"
#include "utils/threadcrew.hpp"
#include "utils/workmeter.hpp"
#include "utils/format.hpp"

namespace marivel::models::lgm::lgmmarketmodel {

// Paths of at least this many dates look for a stop as they go.
constexpr std::size_t kLongPathDates = 1024;

namespace modelclock = rates::yieldtermstructure::modelclockcurve;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32Max = 0xFFFFFFFFull;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kUniformFloor = 1e-12;
constexpr double kUniformCeiling = 1.0 - 1e-12;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > kU64Max / a) return kU64Max;
    return a * b;
}

MVError no_curve_model(const MarketIndex& index) { return MVError::not_found(format("Curve model for {}", index)); }

MVError no_fx_state(const FxRequest& fx, Date date) {
    if (fx.quote && *fx.quote != fx.base)
        return MVError::not_found(format("FX rate {}/{} at {}: no FX model simulates it", fx.base, *fx.quote, date));
    return MVError::not_found(format("FX state for {} at {}", fx.base, date));
}

// Rates are simulated into the domestic currency: a pair quoted in another currency has no answer (reading
// the base currency's rate alone would give a wrong number, 1 for the domestic currency).
bool quoted_elsewhere(const FxRequest& fx, Currency domestic) {
    return fx.quote && *fx.quote != domestic && *fx.quote != fx.base;
}

// Scratch of one path, kept per thread so that repeated paths allocate nothing once warm.
struct PathScratch {
    std::vector<Dual> factors;
    std::vector<Dual> fx;
    std::vector<Dual> equity;
    std::vector<Dual> fx_snapshots;      // one row of X per evaluation date
    std::vector<Dual> equity_snapshots;  // one row of E per evaluation date
    std::vector<double> z;
    std::vector<double> dw;
    // ln(X N_f / N_d) per FX currency that steps on the market model's own rate models, and a step's terms.
    std::vector<Dual> fx_log;
    std::vector<Dual> equity_log;  // ln(S e^(q t) / N_d)
    std::vector<Dual> step_terms;
    // The forwards fixed on the path so far, the factors before a step with fixing points, the bridge's
    // normals and states, and the fixing points' terms on the recomputing road.
    std::vector<Dual> fixed;
    std::vector<Dual> before;
    std::vector<double> bridge;
    std::vector<Dual> bridge_states;
    std::vector<Dual> fixing_terms;
    // P(t), H(t), zeta(t) of the answering date per rate-model slot, made on first use at each date.
    struct DateTerms {
        bool have_hz = false;
        bool have_p = false;
        Dual h, zeta, p;
    };
    std::vector<DateTerms> date_terms;
    // P(T) and H(T) of a request's maturity, made on first use in a path (they do not depend on the date).
    struct Maturity {
        bool ready = false;
        Dual p, h;
    };
    std::vector<Maturity> discount_maturity, forward_start, forward_end;
    // f(0, T), g(T), H(T) of an instantaneous forward.
    struct Instant {
        bool ready = false;
        Dual f0, g, h;
    };
    std::vector<Instant> instant;
};

PathScratch& path_scratch() {
    thread_local PathScratch scratch;
    return scratch;
}

using ad::forward::Fwd2;

// Whether a number can enter a node formed by hand: finite and without forward tangents.
bool plain(const Dual& d) {
    const Fwd2& v = d.fwd();
    return v.value.tangent == 0.0 && v.tangent.value == 0.0 && v.tangent.tangent == 0.0 && std::isfinite(v.value.value);
}

struct Entry {
    const Dual& operand;
    double partial;
};

// The node the expression templates record for a formula on plain operands, formed from the formula's value
// and partials worked out on plain numbers in the templates' order: the same value and entries, without forming
// the expression's tangents. False (nothing recorded) where a value or partial is not finite.
bool record(double value, std::initializer_list<Entry> entries, Dual& out) {
    if (!std::isfinite(value)) return false;
    for (const Entry& e : entries)
        if (!std::isfinite(e.partial)) return false;
    ad::tape::Tape& tape = ad::tape::thread_tape();
    if (!tape.recording()) {
        out = Dual::constant(value);
        return true;
    }
    ad::tape::NodeBuilder b = tape.begin_node();
    for (const Entry& e : entries)
        if (e.operand.has_node()) b.add(e.operand.node(), ad::forward::lift<Fwd2>(e.partial));
    out = Dual(ad::forward::lift<Fwd2>(value), tape.commit_node());
    return true;
}

// x + a dw.
Dual step_state(const Dual& x, const Dual& a, double dw) {
    Dual r;
    if (plain(x) && plain(a) && record(x.value() + a.value() * dw, {{x, 1.0}, {a, dw}}, r)) return r;
    r = x + a * dw;
    return r;
}

// g H zeta + g x + f0 from the terms [g, g H zeta, f0].
Dual short_rate(const Dual* terms, const Dual& x) {
    const Dual& g = terms[0];
    const Dual& ghz = terms[1];
    const Dual& f0 = terms[2];
    Dual r;
    if (plain(g) && plain(ghz) && plain(f0) && plain(x) &&
        record((ghz.value() + g.value() * x.value()) + f0.value(), {{ghz, 1.0}, {g, x.value()}, {x, g.value()}, {f0, 1.0}},
               r))
        return r;
    r = ghz + g * x + f0;
    return r;
}

// The discount factor ratio exp(minus_dh x - q) from the terms [P(T) / P(t), -(H(T) - H(t)), 0.5 (H(T) H(T) -
// H(t) H(t)) zeta(t)], as its expression.
auto discount_expression(const Dual* terms, const Dual& x) {
    return terms[0] * ad::scalar::exp(terms[1] * x - terms[2]);
}
bool plain_discount(const Dual* terms) { return plain(terms[0]) && plain(terms[1]) && plain(terms[2]); }

Dual discount(const Dual* terms, const Dual& x) {
    Dual r;
    if (plain_discount(terms) && plain(x)) {
        const double ratio = terms[0].value(), minus_dh = terms[1].value(), q = terms[2].value(), xv = x.value();
        const double e = std::exp(minus_dh * xv - q);
        const double s = ratio * e;
        if (record(ratio * e, {{terms[0], e}, {terms[1], s * xv}, {x, s * minus_dh}, {terms[2], 0.0 - s}}, r)) return r;
    }
    r = discount_expression(terms, x);
    return r;
}

// (P1 / P2 - 1) / (T2 - T1) from the discount terms of T1 and T2.
Dual forward_rate(const Dual* terms, const Dual& x, double period) {
    Dual r;
    if (plain_discount(terms) && plain_discount(terms + 3) && plain(x)) {
        const double xv = x.value();
        const double r1 = terms[0].value(), m1 = terms[1].value(), q1 = terms[2].value();
        const double r2 = terms[3].value(), m2 = terms[4].value(), q2 = terms[5].value();
        const double e1 = std::exp(m1 * xv - q1);
        const double e2 = std::exp(m2 * xv - q2);
        const double p1 = r1 * e1;
        const double p2 = r2 * e2;
        const double s1 = 1.0 * (1.0 / period);
        const double s2 = s1 * (1.0 / p2);
        const double s3 = s1 * (0.0 - p1 / (p2 * p2));
        const double s4 = (s2 * r1) * e1;
        const double s5 = (s3 * r2) * e2;
        if (record((p1 / p2 - 1.0) / period,
                   {{terms[0], s2 * e1}, {terms[1], s4 * xv}, {x, s4 * m1}, {terms[2], 0.0 - s4},
                    {terms[3], s3 * e2}, {terms[4], s5 * xv}, {x, s5 * m2}, {terms[5], 0.0 - s5}},
                   r))
            return r;
    }
    r = (discount_expression(terms, x) / discount_expression(terms + 3, x) - 1.0) / period;
    return r;
}

// exp(H x + 0.5 H H zeta) / P(t) from [H, 0.5 H H zeta, P(t)].
Dual numeraire(const Dual* terms, const Dual& x) {
    const Dual& h = terms[0];
    const Dual& q = terms[1];
    const Dual& p = terms[2];
    Dual r;
    if (plain(h) && plain(q) && plain(p) && plain(x)) {
        const double e = std::exp(h.value() * x.value() + q.value());
        const double s1 = 1.0 * (1.0 / p.value());
        const double s2 = s1 * e;
        if (record(e / p.value(),
                   {{h, s2 * x.value()}, {x, s2 * h.value()}, {q, s2}, {p, 1.0 * (0.0 - e / (p.value() * p.value()))}},
                   r))
            return r;
    }
    r = ad::scalar::exp(h * x + q) / p;
    return r;
}

// How an index quotes its rate; none for an index without rate conventions (its forward stays simple on the
// curve's own accrual).
std::optional<rates::interestrate::RateDefinition> index_quoting(const MarketIndex& index) {
    auto details = index.rate_index_details();
    if (!details) return std::nullopt;
    return (*details)->rate_definition();
}

// The period the index's forward accrues over: the index's own day count, as pricing reads its rate.
double accrual_of(const rates::yieldtermstructure::interestratestermstructure::InterestRatesTermStructure<Dual>& curve,
                  const std::optional<rates::interestrate::RateDefinition>& quoting, Date start, Date end, double t1,
                  double t2) {
    if (!quoting) return modelclock::forward_accrual(curve, start, end, t1, t2);
    return modelclock::index_accrual(curve, quoting->day_counter, start, end, t1, t2);
}

// The rate of a compounding index from the discount bonds' ratio over its accrual.
Result<Dual> compounded_rate(const Dual& ratio, const rates::interestrate::RateDefinition& quoting, double accrual) {
    MV_TRY(auto rate, rates::interestrate::InterestRate<Dual>::implied_rate(ratio, quoting.day_counter,
                                                                            quoting.compounding, quoting.frequency,
                                                                            accrual));
    return rate.rate;
}

// A response with every part absent, without clearing the rest of its storage.
void clear_parts(SimulationResponse<Dual>& r) {
    r.discount.reset();
    r.forward_rate.reset();
    r.fx.reset();
    r.spot.reset();
    r.path_dependent.reset();
    r.numeraire.reset();
}

// One run of 256 uniform dimensions of a path: its generator seed and the point it reads. Every run past the
// first reads the generator's dimensions at its own shuffle of the point index: another scramble of the same point
// alone would be a function of the first run's number.
struct SobolRun {
    std::uint64_t run = ~0ull;  // dimension div 256 never reaches it
    std::uint64_t block = 0;
    std::uint64_t seed = 0;
    std::uint32_t point_index = 0;
    std::uint32_t seed32 = 0;
    std::uint32_t point = 0;
};

SobolRun sobol_run(std::uint32_t point_index, std::uint64_t run, std::uint64_t block, std::uint64_t seed) {
    const auto b = static_cast<std::uint32_t>(std::min(block, kU32Max));
    const auto r = static_cast<std::uint32_t>(std::min(run, kU32Max));
    const auto folded = static_cast<std::uint32_t>(seed) ^ static_cast<std::uint32_t>(seed >> 32);
    SobolRun out;
    out.run = run;
    out.block = block;
    out.seed = seed;
    out.point_index = point_index;
    out.seed32 = b * 0x85EBCA6Bu + folded + r * 0x9E3779B9u;
    out.point = r == 0 ? point_index : math::random::sobol::shuffle_index(point_index, out.seed32);
    return out;
}

// The same, remembered per thread: a path reads its runs in increasing order, step after step, so each run's
// shuffle is made once per path rather than once per step.
SobolRun path_run(std::uint32_t point_index, std::uint64_t run, std::uint64_t block, std::uint64_t seed) {
    thread_local SobolRun last;
    if (last.run != run || last.point_index != point_index || last.block != block || last.seed != seed)
        last = sobol_run(point_index, run, block, seed);
    return last;
}

double run_uniform(const SobolRun& r, std::uint64_t dimension) {
    const double v = static_cast<double>(
        math::random::sobol::sample(r.point, static_cast<std::uint32_t>(dimension % 256), r.seed32));
    if (v < kUniformFloor) return kUniformFloor;
    if (v > kUniformCeiling) return kUniformCeiling;
    return v;
}

double box_muller(double u1, double u2, double sign) {
    return sign * std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}

}  // namespace

double sobol_uniform(std::uint32_t point_index, std::uint64_t dimension, std::uint64_t block, std::uint64_t seed) {
    return run_uniform(sobol_run(point_index, dimension / 256, block, seed), dimension);
}

double sobol_normal(std::uint32_t point_index, std::uint64_t dimension, std::uint64_t block, std::uint64_t seed,
                    double sign) {
    const std::uint64_t d = saturating_mul(dimension, 2);
    const double u1 = sobol_uniform(point_index, d, block, seed);
    const double u2 = sobol_uniform(point_index, saturating_add(d, 1), block, seed);
    return box_muller(u1, u2, sign);
}

// ---------------------------------------------------------------------------------------------------------------
// Construction and layout

LgmMarketModel::LgmMarketModel(Currency domestic_currency, MarketIndex base_index, Date reference_date,
                               DayCounter day_counter)
    : base_index(std::move(base_index)),
      reference_date_(reference_date),
      day_counter_(day_counter),
      domestic_currency_(domestic_currency) {}

void LgmMarketModel::add_curve_model(const MarketIndex& index, LgmRateModel<Dual> model) {
    if (auto details = index.rate_index_details()) currency_indices.insert_or_assign((*details)->currency(), index);
    curve_models.insert_or_assign(index, std::move(model));
    rebuild_path_layout();
}

double LgmMarketModel::time_of(Date d) const { return time::daycounter::year_fraction(day_counter_, reference_date_, d); }

std::optional<Currency> curve_currency(const MarketIndex& index) {
    if (index.kind() == MarketIndex::Collateral) return index.currency();
    if (auto details = index.rate_index_details()) return (*details)->currency();
    return std::nullopt;
}

std::optional<std::size_t> LgmMarketModel::factor_of(const MarketIndex& index) const {
    const MarketIndex* key = &index;
    if (auto alias = index_aliases.find(index); alias != index_aliases.end()) key = &alias->second;
    auto it = std::find(rate_indices_.begin(), rate_indices_.end(), *key);
    if (it != rate_indices_.end()) return static_cast<std::size_t>(it - rate_indices_.begin());
    // One driver moves every curve while there is no foreign factor (a script's models share it); beside foreign
    // factors, a foreign curve on the domestic one would move with the wrong currency's rates.
    if (fx_currencies_.empty() || curve_currency(*key) == domestic_currency_) return 0;
    return std::nullopt;
}

const LgmRateModel<Dual>* LgmMarketModel::rate_model(const MarketIndex& index) const {
    auto it = curve_models.find(index);
    return it == curve_models.end() ? nullptr : &it->second;
}

namespace {

// Without a correlation matrix, each spot's driver still carries its component's correlation with the domestic
// rate driver: the spot's drift compensates exactly that covariance, so independent drivers would bias every
// forward. The spots' drivers stay uncorrelated with each other and with the foreign rate drivers. All zero
// keeps the identity factor.
std::optional<MVError> correlate_with_domestic_driver(const std::vector<double>& rho, std::size_t first_spot,
                                                      Matrix& factor) {
    double squares = 0.0;
    for (double r : rho) squares += r * r;
    if (squares == 0.0) return std::nullopt;
    if (!(squares <= 1.0))
        return MVError::invalid_value(
            format("Correlations of the FX and equity drivers with the domestic rate driver must have squares "
                   "summing to at most 1, got {}",
                   utils::fmt::display(squares)));
    const std::size_t n = factor.size();
    Matrix implied(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) implied[i][i] = 1.0;
    for (std::size_t k = 0; k < rho.size(); ++k) implied[0][first_spot + k] = implied[first_spot + k][0] = rho[k];
    factor = math::linalg::cholesky(implied);
    return std::nullopt;
}

}  // namespace

void LgmMarketModel::rebuild_path_layout() {
    times_.clear();
    times_.reserve(evaluation_dates_.size() + 1);
    times_.push_back(0.0);
    for (Date d : evaluation_dates_) times_.push_back(time_of(d));

    fx_currencies_.clear();
    for (const auto& [currency, model] : fx_models) fx_currencies_.push_back(currency);
    std::sort(fx_currencies_.begin(), fx_currencies_.end(),
              [](Currency a, Currency b) { return a.to_string() < b.to_string(); });

    rate_indices_.clear();
    rate_indices_.push_back(base_index);
    for (Currency c : fx_currencies_) {
        auto it = currency_indices.find(c);
        if (it == currency_indices.end()) continue;
        if (std::find(rate_indices_.begin(), rate_indices_.end(), it->second) == rate_indices_.end())
            rate_indices_.push_back(it->second);
    }

    equity_names_.clear();
    for (const auto& [name, model] : equity_models) equity_names_.push_back(name);
    std::sort(equity_names_.begin(), equity_names_.end());

    n_factors_ = rate_indices_.size() + fx_currencies_.size() + equity_names_.size();

    layout_failure_.reset();
    const bool square = correlation && correlation->size() == n_factors_ &&
                        std::all_of(correlation->begin(), correlation->end(),
                                    [&](const std::vector<double>& row) { return row.size() == n_factors_; });
    if (correlation && !square)
        layout_failure_ = MVError::invalid_value(
            format("Correlation matrix must have {} rows of {} entries, one per factor", n_factors_, n_factors_));
    if (correlation && square) {
        cholesky_factor_ = math::linalg::cholesky(*correlation);
    } else {
        cholesky_factor_.assign(n_factors_, std::vector<double>(n_factors_, 0.0));
        for (std::size_t i = 0; i < n_factors_; ++i) cholesky_factor_[i][i] = 1.0;
        if (!correlation) {
            std::vector<double> rho;
            for (Currency c : fx_currencies_) rho.push_back(fx_models.at(c).rho.value());
            for (const auto& name : equity_names_) rho.push_back(equity_models.at(name).rho.value());
            if (auto failure = correlate_with_domestic_driver(rho, rate_indices_.size(), cholesky_factor_))
                layout_failure_ = std::move(*failure);
        }
    }

    domestic_ = rate_model(base_index);
    prepared_fx_.clear();
    for (Currency c : fx_currencies_) {
        PreparedFx fx;
        fx.model = &fx_models.at(c);
        if (!fx.model->domestic || !fx.model->foreign)
            layout_failure_ = MVError::invalid_value(format("FX component for {} has no rate models", c));
        auto index = currency_indices.find(c);
        if (index == currency_indices.end()) {
            fx.failure = MVError::not_found(format("Rate index for currency {}", c));
        } else if (auto pos = std::find(rate_indices_.begin(), rate_indices_.end(), index->second);
                   pos == rate_indices_.end()) {
            fx.failure = MVError::not_found(format("Rate position for {}", index->second));
        } else {
            fx.factor = static_cast<std::size_t>(pos - rate_indices_.begin());
            fx.foreign = rate_model(index->second);
            if (!fx.foreign) fx.failure = no_curve_model(index->second);
        }
        prepared_fx_.push_back(std::move(fx));
    }
    exact_index_.assign(1, 0);
    for (const auto& fx : prepared_fx_) exact_index_.push_back(fx.factor);
    for (std::size_t k = 0; k < prepared_fx_.size(); ++k) {
        exact_index_.push_back(rate_indices_.size() + k);
    }
    prepared_equity_.clear();
    for (const auto& name : equity_names_) {
        prepared_equity_.push_back(&equity_models.at(name));
        if (!prepared_equity_.back()->domestic)
            layout_failure_ = MVError::invalid_value(format("Equity component for {} has no rate model", name));
    }
    for (std::size_t j = 0; j < equity_names_.size(); ++j)
        exact_index_.push_back(rate_indices_.size() + prepared_fx_.size() + j);

    apply_horizon();
    rebuild_request_layout();
}

double LgmMarketModel::horizon() const {
    double h = 0.0;
    for (double t : times_) h = std::fmax(h, t);
    return h;
}

// H vanishes at the run's last time on every rate model the paths read, so that the numeraire's variance stays
// small over the run instead of growing as H(t)^2 zeta(t); what is left is bounded by refusing the run.
void LgmMarketModel::apply_horizon() {
    const double horizon = this->horizon();
    for (auto& [index, model] : curve_models) model.set_horizon(horizon);
    for (auto& [currency, fx] : fx_models) {
        if (fx.domestic) fx.domestic->set_horizon(horizon);
        if (fx.foreign) fx.foreign->set_horizon(horizon);
    }
    for (auto& [name, equity] : equity_models)
        if (equity.domestic) equity.domestic->set_horizon(horizon);
    if (layout_failure_ || evaluation_dates_.empty()) return;

    // The domestic model first, then the others in the order of their names, so one run always names the same.
    std::vector<const MarketIndex*> order;
    for (const auto& [index, model] : curve_models)
        if (index != base_index) order.push_back(&index);
    std::sort(order.begin(), order.end(),
              [](const MarketIndex* a, const MarketIndex* b) { return a->to_string() < b->to_string(); });
    if (curve_models.count(base_index)) order.insert(order.begin(), &base_index);
    for (const MarketIndex* index : order) {
        const LgmRateModel<Dual>& model = curve_models.at(*index);
        double worst = 0.0;
        std::size_t at = 0;
        for (std::size_t n = 0; n < evaluation_dates_.size(); ++n) {
            const double v = model.numeraire_log_variance(times_[n + 1]);
            if (!(v <= worst)) {  // a NaN is reported too, at the first date it appears
                worst = v;
                at = n;
                if (std::isnan(v)) break;
            }
        }
        if (worst <= lgmcomponents::kMaxNumeraireLogVariance) continue;
        const auto& schedule = model.sigma_schedule();
        std::string sigma = format("sigma {}", utils::fmt::display(schedule.front().second.value()));
        if (schedule.size() > 1) {
            double largest = 0.0;
            for (const auto& piece : schedule) largest = std::fmax(largest, std::fabs(piece.second.value()));
            sigma = format("{} sigmas, largest {}", schedule.size(), utils::fmt::display(largest));
        }
        Date last = evaluation_dates_.front();
        for (Date d : evaluation_dates_) last = std::max(last, d);
        layout_failure_ = MVError::invalid_value(
            format("LGM model of {} (lambda {}, {}) cannot be simulated to {}: its numeraire's log-variance reaches "
                   "{} at {}, above the limit {}; a shorter horizon, a lower sigma or a higher mean reversion keeps "
                   "the Monte Carlo weights sound",
                   *index, utils::fmt::display(model.lambda().value()), sigma, last, utils::fmt::display(worst),
                   evaluation_dates_[at], utils::fmt::display(lgmcomponents::kMaxNumeraireLogVariance)));
        return;
    }
}

void LgmMarketModel::rebuild_request_layout() {
    // Lists of a million events and requests are made a block at a time, looking for a stop; a stop leaves the
    // layout short, and the caller looks for it before any path.
    request_layout_.clear();
    if (!utils::cancellation::resize_stoppably(request_layout_, evaluation_dates_.size())) return;
    if (!compact_dated_requests_) {
        for (auto& list : request_layout_) {
            list.resize(requests_.size());
            for (std::size_t i = 0; i < requests_.size(); ++i) list[i] = i;
        }
    } else {
        // A dated request is answered once, at the first evaluation date equal to its date (events sharing a
        // date share that answer list), so the layout grows with the requests, not with requests times dates.
        std::unordered_map<Date, std::size_t> first_of;
        first_of.reserve(evaluation_dates_.size());
        for (std::size_t n = 0; n < evaluation_dates_.size(); ++n) first_of.emplace(evaluation_dates_[n], n);
        for (std::size_t i = 0; i < requests_.size(); ++i) {
            // A stop leaves the layout short; the caller looks for it before any path.
            if (utils::cancellation::stop_requested()) break;
            if (!request_dates_[i]) {
                for (auto& list : request_layout_) list.push_back(i);
            } else if (auto at = first_of.find(*request_dates_[i]); at != first_of.end()) {
                request_layout_[at->second].push_back(i);
            }
        }
    }
    prepare_requests();
}

std::size_t LgmMarketModel::slot_of(const LgmRateModel<Dual>* model) {
    auto it = std::find(rate_model_slots_.begin(), rate_model_slots_.end(), model);
    if (it != rate_model_slots_.end()) return static_cast<std::size_t>(it - rate_model_slots_.begin());
    rate_model_slots_.push_back(model);
    return rate_model_slots_.size() - 1;
}

void LgmMarketModel::prepare_requests() {
    rate_model_slots_.clear();
    rate_model_slots_.push_back(domestic_);
    prepared_.clear();
    request_failure_.reset();
    // A modelled curve with no factor is refused where it is requested, naming the curve its currency moves with.
    const auto factor = [&](const MarketIndex& index) -> std::size_t {
        if (auto f = factor_of(index)) return *f;
        if (request_failure_) return 0;
        const auto currency = curve_currency(index);
        const auto moving = currency ? currency_indices.find(*currency) : currency_indices.end();
        if (moving != currency_indices.end() && std::find(fx_currencies_.begin(), fx_currencies_.end(), *currency) !=
                                                    fx_currencies_.end())
            request_failure_ = MVError::not_found(
                format("Rate factor for {}: {} moves with the factor of {}, and {} neither is that curve nor has it "
                       "as \"driver\"",
                       index, *currency, moving->second, index));
        else
            request_failure_ = MVError::not_found(format("Rate factor for {}: no factor of the model moves it", index));
        return 0;
    };
    if (!utils::cancellation::resize_stoppably(prepared_, requests_.size())) return;
    // The last evaluation date on or before a spot's date, found by bisection when the dates are in order.
    const bool dates_sorted = std::is_sorted(evaluation_dates_.begin(), evaluation_dates_.end());
    for (std::size_t i = 0; i < requests_.size(); ++i) {
        if (utils::cancellation::stop_requested()) break;  // as the layout
        const SimulationRequest& r = requests_[i];
        PreparedRequest& p = prepared_[i];
        if (r.forward_rate) {
            const auto& f = *r.forward_rate;
            p.forward_model = rate_model(f.market_index);
            if (p.forward_model) p.forward_slot = slot_of(p.forward_model);
            p.forward_factor = p.forward_model ? factor(f.market_index) : 0;
            const Date start = f.start_date.value_or(f.fixing_date);
            const Date end = f.end_date.value_or(f.fixing_date);
            p.forward_t1 = time_of(start);
            p.forward_t2 = time_of(end);
            const auto quoting = index_quoting(f.market_index);
            p.forward_accrual = p.forward_model ? accrual_of(p.forward_model->curve(), quoting, start, end,
                                                             p.forward_t1, p.forward_t2)
                                                : p.forward_t2 - p.forward_t1;
            p.forward_quoting.reset();
            if (quoting && quoting->compounding != rates::compounding::Compounding::Simple) p.forward_quoting = quoting;
        }
        if (r.discount) {
            p.discount_model = rate_model(r.discount->market_index);
            if (p.discount_model) p.discount_slot = slot_of(p.discount_model);
            p.discount_factor = p.discount_model ? factor(r.discount->market_index) : 0;
            p.discount_t = time_of(r.discount->date);
        }
        if (r.fx) {
            const Currency valued = r.fx->base;
            auto pos = std::find(fx_currencies_.begin(), fx_currencies_.end(), valued);
            if (quoted_elsewhere(*r.fx, domestic_currency_)) {
                p.fx = PreparedRequest::Fx::Unknown;
            } else if (valued == domestic_currency_ || r.fx->quote == valued) {
                p.fx = PreparedRequest::Fx::Domestic;
            } else if (pos != fx_currencies_.end()) {
                p.fx = PreparedRequest::Fx::Simulated;
                p.fx_position = static_cast<std::size_t>(pos - fx_currencies_.begin());
            } else {
                p.fx = PreparedRequest::Fx::Unknown;
            }
        }
        if (r.spot) {
            p.has_spot = true;
            if (dates_sorted) {
                const auto after = std::upper_bound(evaluation_dates_.begin(), evaluation_dates_.end(), r.spot->date);
                if (after != evaluation_dates_.begin())
                    p.spot_snapshot = static_cast<std::size_t>(after - evaluation_dates_.begin()) - 1;
            } else {
                for (std::size_t j = 0; j < evaluation_dates_.size(); ++j)
                    if (evaluation_dates_[j] <= r.spot->date) p.spot_snapshot = j;
            }
            if (r.spot->market_index.kind() == MarketIndex::Equity) {
                auto pos = std::find(equity_names_.begin(), equity_names_.end(), r.spot->market_index.text());
                if (pos != equity_names_.end()) p.spot_equity = static_cast<std::size_t>(pos - equity_names_.begin());
            }
        }
    }
    prepare_fixings();
    prepare_plan();
}

// ---------------------------------------------------------------------------------------------------------------
// The exact step of the cross-currency states
//
// Under the domestic measure each factor's increment over a step is a Gaussian integral of deterministic loadings
// on the drivers: the domestic factor alpha_d dW_0, a foreign factor alpha_f dW_p plus its drift gamma, and
// Y = ln(X N_f / N_d) the loadings sigma_X dW_X + H_f alpha_f dW_p - H_d alpha_d dW_0. exp(Y) is a martingale, so
// Y's drift is minus half its variance, and gamma integrates to minus the covariance of the foreign factor with
// Y. Sampling these jointly (and X = exp(Y) N_d / N_f) keeps every forward on any date grid. An equity spot
// likewise carries Y = ln(S e^(q t) / N_d), loadings sigma_S dW_S - H_d alpha_d dW_0.

namespace {

// Gauss-Legendre nodes and weights on [-1, 1]; with at most half a unit of exponent per piece the integrands
// (products of exponentials and H) are integrated to rounding.
constexpr std::array<double, 8> kGaussNode = {-0.9602898564975363, -0.7966664774136267, -0.5255324099163290,
                                              -0.1834346424956498, 0.1834346424956498,  0.5255324099163290,
                                              0.7966664774136267,  0.9602898564975363};
constexpr std::array<double, 8> kGaussWeight = {0.1012285362903763, 0.2223810344533745, 0.3137066458778873,
                                                0.3626837833783620, 0.3626837833783620, 0.3137066458778873,
                                                0.2223810344533745, 0.1012285362903763};

// A factor's loading on one driver at one time.
struct Load {
    std::size_t driver;
    Dual value;
};
struct MomentScratch {
    std::vector<double> cuts;
    std::vector<Dual> a_f, b_f, drift;
    std::vector<std::vector<Load>> loads;  // per stepped factor
};
struct ExactStepScratch {
    std::vector<Dual> cov, chol, mean;
};

// Scratch kept per thread: a path's steps allocate nothing once warm.
MomentScratch& moment_scratch() {
    thread_local MomentScratch scratch;
    return scratch;
}
ExactStepScratch& exact_step_scratch() {
    thread_local ExactStepScratch scratch;
    return scratch;
}

}  // namespace

Status LgmMarketModel::step_moments(double t0, double t1, std::vector<Dual>& cov, std::vector<Dual>& mean) const {
    const LgmRateModel<Dual>& domestic = *domestic_;
    const std::size_t r_count = rate_indices_.size();
    const std::size_t x_count = prepared_fx_.size();
    const std::size_t e_count = prepared_equity_.size();
    const std::size_t n = exact_index_.size();
    for (const auto& fx : prepared_fx_)
        if (fx.failure) return *fx.failure;
    // The drivers' correlation, from the factor that correlates them.
    auto driver_correlation = [&](std::size_t a, std::size_t b) {
        const auto& ra = cholesky_factor_[a];
        const auto& rb = cholesky_factor_[b];
        const std::size_t m = std::min({ra.size(), rb.size(), a + 1, b + 1});
        double c = 0.0;
        for (std::size_t j = 0; j < m; ++j) c += ra[j] * rb[j];
        return c;
    };

    // Pieces on which every sigma is constant, cut so that no exponent moves by more than half a unit.
    auto& [cuts, a_f, b_f, drift, loads] = moment_scratch();
    cuts.assign({t0, t1});
    double rate = std::fabs(domestic.lambda().value());
    auto add_cuts = [&](const LgmRateModel<Dual>& model) {
        for (const auto& piece : model.sigma_schedule())
            if (piece.first > t0 && piece.first < t1) cuts.push_back(piece.first);
        rate = std::fmax(rate, std::fabs(model.lambda().value()));
    };
    add_cuts(domestic);
    for (const auto& fx : prepared_fx_) {
        add_cuts(*fx.foreign);
        add_cuts(*fx.model->domestic);
        add_cuts(*fx.model->foreign);
    }
    for (const auto* equity : prepared_equity_) add_cuts(*equity->domestic);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    cov.assign(n * n, Dual::constant(0.0));
    a_f.resize(x_count);
    b_f.resize(x_count);
    drift.assign(x_count, Dual::constant(0.0));
    loads.resize(n);
    for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
        const double lo = cuts[c];
        const double hi = cuts[c + 1];
        const auto pieces = static_cast<std::size_t>(std::ceil(2.0 * rate * (hi - lo) / 0.5));
        const std::size_t m = std::max<std::size_t>(1, pieces);
        const double width = (hi - lo) / static_cast<double>(m);
        for (std::size_t q = 0; q < m; ++q) {
            const double a = lo + static_cast<double>(q) * width;
            for (std::size_t g = 0; g < kGaussNode.size(); ++g) {
                const double s = a + 0.5 * width * (kGaussNode[g] + 1.0);
                const double w = 0.5 * width * kGaussWeight[g];
                const Dual a_d = domestic.alpha(s);
                const Dual b_d = domestic.H(s) * a_d;
                for (auto& l : loads) l.clear();
                loads[0].push_back({0, a_d});
                for (std::size_t k = 0; k < x_count; ++k) {
                    a_f[k] = prepared_fx_[k].foreign->alpha(s);
                    b_f[k] = prepared_fx_[k].foreign->H(s) * a_f[k];
                    loads[1 + k].push_back({prepared_fx_[k].factor, a_f[k]});
                }
                for (std::size_t k = 0; k < x_count; ++k) {
                    // The foreign factor's drift: minus its covariance with the log state on these rate models.
                    const PreparedFx& fx = prepared_fx_[k];
                    const Dual& sigma_x = fx.model->sigma;
                    const std::size_t p = fx.factor;
                    const Dual own = driver_correlation(p, r_count + k) * sigma_x + driver_correlation(p, p) * b_f[k] -
                                     driver_correlation(p, 0) * b_d;
                    drift[k] = drift[k] - w * (a_f[k] * own);
                    // The log state reads the component's own rate models (the same ones unless set otherwise).
                    const LgmRateModel<Dual>& cd = *fx.model->domestic;
                    const LgmRateModel<Dual>& cf = *fx.model->foreign;
                    const Dual ca_d = cd.alpha(s);
                    const Dual ca_f = cf.alpha(s);
                    auto& l = loads[1 + x_count + k];
                    l.push_back({r_count + k, sigma_x});
                    l.push_back({p, cf.H(s) * ca_f});
                    l.push_back({0, -(cd.H(s) * ca_d)});
                }
                for (std::size_t j = 0; j < e_count; ++j) {
                    const LgmEquityModel& equity = *prepared_equity_[j];
                    const Dual ea_d = equity.domestic->alpha(s);
                    auto& l = loads[1 + 2 * x_count + j];
                    l.push_back({r_count + x_count + j, equity.sigma});
                    l.push_back({0, -(equity.domestic->H(s) * ea_d)});
                }
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t j = 0; j <= i; ++j) {
                        Dual sum = Dual::constant(0.0);
                        for (const Load& u : loads[i])
                            for (const Load& v : loads[j]) {
                                const double rho = driver_correlation(u.driver, v.driver);
                                if (rho != 0.0) sum = sum + rho * u.value * v.value;
                            }
                        cov[i * n + j] = cov[i * n + j] + w * sum;
                    }
            }
        }
    }

    // Means: the foreign factors' integrated drifts, and minus half each log state's variance (exp of it is a
    // martingale).
    mean.assign(n, Dual::constant(0.0));
    for (std::size_t k = 0; k < x_count; ++k) {
        const std::size_t i = 1 + x_count + k;
        mean[1 + k] = drift[k];
        mean[i] = -0.5 * cov[i * n + i];
    }
    for (std::size_t i = 1 + 2 * x_count; i < n; ++i) mean[i] = -0.5 * cov[i * n + i];
    return {};
}

void LgmMarketModel::step_cholesky(double t0, double t1, const std::vector<Dual>& cov, std::vector<Dual>& chol) const {
    const LgmRateModel<Dual>& domestic = *domestic_;
    const std::size_t n = exact_index_.size();
    // Cholesky factor, the domestic row kept as the domestic step's own alpha; a factor without variance left
    // gets a zero column.
    chol.assign(n * n, Dual::constant(0.0));
    chol[0] = domestic.step_alpha(t0, t1) * std::sqrt(t1 - t0);
    for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j <= i; ++j) {
            Dual sum = cov[i * n + j];
            for (std::size_t k = 0; k < j; ++k) sum = sum - chol[i * n + k] * chol[j * n + k];
            if (i == j) {
                const double floor = 1e-14 * std::fabs(cov[i * n + i].value());
                chol[i * n + i] = sum.value() > floor ? ad::scalar::sqrt(sum) : Dual::constant(0.0);
            } else {
                chol[i * n + j] = chol[j * n + j].value() > 0.0 ? sum / chol[j * n + j] : Dual::constant(0.0);
            }
        }
    }
}

Status LgmMarketModel::exact_step_terms(double t0, double t1, std::vector<Dual>& out) const {
    const std::size_t n = exact_index_.size();
    auto& [cov, chol, mean] = exact_step_scratch();
    MV_CHECK(step_moments(t0, t1, cov, mean));
    for (std::size_t i = 1; i < n; ++i) out.push_back(mean[i]);
    step_cholesky(t0, t1, cov, chol);
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j <= i; ++j) out.push_back(chol[i * n + j]);

    // Numeraire terms at t1 ([H, 0.5 H H zeta, P]) of each spot's domestic and foreign model; an equity's
    // domestic one and exp(-q t1).
    {
        auto numeraire_terms = [&](const LgmRateModel<Dual>& model) -> Status {
            MV_TRY(Dual p, model.curve().discount_factor_from_time(t1));
            const Dual h = model.H(t1);
            const Dual hh = h * h;
            const Dual q = 0.5 * hh * model.zeta(t1);
            out.push_back(h);
            out.push_back(q);
            out.push_back(p);
            return {};
        };
        for (const auto& fx : prepared_fx_) {
            MV_CHECK(numeraire_terms(*fx.model->domestic));
            MV_CHECK(numeraire_terms(*fx.model->foreign));
        }
        for (const auto* equity : prepared_equity_) {
            MV_CHECK(numeraire_terms(*equity->domestic));
            const Dual carry = ad::scalar::exp(-(equity->dividend_yield * t1));
            out.push_back(carry);
        }
    }
    return {};
}

const Dual* LgmMarketModel::apply_exact_step(const Dual* term, const std::vector<double>& z,
                                             std::vector<Dual>& factors, std::vector<Dual>& fx_log,
                                             std::vector<Dual>& fx, std::vector<Dual>& equity_log,
                                             std::vector<Dual>& equity) const {
    const std::size_t n = exact_index_.size();
    const std::size_t x_count = prepared_fx_.size();
    const Dual* mean = term;
    const Dual* row = term + (n - 1);
    for (std::size_t i = 1; i < n; ++i) {
        Dual inc = mean[i - 1];
        for (std::size_t j = 0; j <= i; ++j)
            if (row[j].value() != 0.0 || row[j].has_node()) inc = inc + row[j] * z[exact_index_[j]];
        row += i + 1;
        Dual& y = i <= x_count       ? factors[exact_index_[i]]
                  : i <= 2 * x_count ? fx_log[i - 1 - x_count]
                                     : equity_log[i - 1 - 2 * x_count];
        y = y + inc;
    }
    term = row;
    for (std::size_t k = 0; k < x_count; ++k) {
        const Dual n_d = numeraire(term, factors[0]);
        const Dual n_f = numeraire(term + 3, factors[prepared_fx_[k].factor]);
        term += 6;
        fx[k] = ad::scalar::exp(fx_log[k]) * n_d / n_f;
    }
    for (std::size_t j = 0; j < prepared_equity_.size(); ++j) {
        const Dual n_d = numeraire(term, factors[0]);
        equity[j] = ad::scalar::exp(equity_log[j]) * n_d * term[3];
        term += 4;
    }
    return term;
}

// ---------------------------------------------------------------------------------------------------------------
// Forwards fixed on the path
//
// A request with a path fixing answers, at every evaluation date after that date, the rate its path had on it:
// a term coupon that has fixed pays that rate, not a forward read afresh over a period that has started. On an
// evaluation date the answer of that date is kept. Between two dates the rate factors are drawn at the fixing
// date from the step's Brownian bridge: given the states before the step and the step's own normals, the
// states at the points inside it are Gaussian with the conditional mean and covariance of the exact step's
// joint law, drawn with normals of their own after every step's. The states at the evaluation dates, and so
// every other answer, keep their bits.

namespace {

struct FixingScratch {
    std::vector<Dual> cov, mean, chol, u, sigma, sigma_chol;
    std::vector<std::vector<Dual>> at, at_mean;  // moments from the step's start to each point
    std::vector<std::size_t> pair_point, pair_component;
};

FixingScratch& fixing_scratch() {
    thread_local FixingScratch scratch;
    return scratch;
}

// Entry (a, b) of a symmetric matrix kept as its lower triangle, row by row.
const Dual& symmetric(const std::vector<Dual>& lower, std::size_t n, std::size_t a, std::size_t b) {
    return a >= b ? lower[a * n + b] : lower[b * n + a];
}

}  // namespace

void LgmMarketModel::prepare_fixings() {
    n_fixing_slots_ = 0;
    fixing_points_.clear();
    step_points_.assign(evaluation_dates_.size() + 1, 0);
    step_bridge_offset_.assign(evaluation_dates_.size() + 1, 0);
    // Only where every request is answered at every date it is live, on dates in order: a compact layout (the
    // scripts') answers a request at its own date alone.
    if (compact_dated_requests_ || !domestic_ || layout_failure_ || request_failure_ || evaluation_dates_.empty() ||
        !std::is_sorted(evaluation_dates_.begin(), evaluation_dates_.end()))
        return;
    for (const auto& fx : prepared_fx_)
        if (fx.failure) return;
    const auto component = [&](std::size_t factor) -> std::optional<std::size_t> {
        if (factor == 0) return std::size_t{0};
        for (std::size_t k = 0; k < prepared_fx_.size(); ++k)
            if (prepared_fx_[k].factor == factor) return 1 + k;
        return std::nullopt;
    };
    struct Inside {
        std::size_t step;
        double time;
        std::size_t request;
        std::size_t component;
    };
    std::vector<Inside> inside;
    for (std::size_t i = 0; i < requests_.size(); ++i) {
        if (utils::cancellation::stop_requested()) break;  // as the layout
        const SimulationRequest& r = requests_[i];
        PreparedRequest& p = prepared_[i];
        if (!r.forward_rate || !r.path_fixing || !p.forward_model) continue;
        const Date d = *r.path_fixing;
        const auto after = std::upper_bound(evaluation_dates_.begin(), evaluation_dates_.end(), d);
        const auto n = static_cast<std::size_t>(after - evaluation_dates_.begin());
        // No later date reads it while it is live.
        if (n == evaluation_dates_.size() || (r.payment_date && evaluation_dates_[n] >= *r.payment_date)) continue;
        if (n_fixing_slots_ >= PreparedRequest::kNoFixing) break;
        if (n > 0 && evaluation_dates_[n - 1] == d) {
            p.fixing_recorded_at = static_cast<std::uint32_t>(n - 1);
        } else {
            const double t = time_of(d);
            const auto c = component(p.forward_factor);
            // At or before the start of the run, nothing is simulated to fix it on.
            if (!(t > times_[n]) || !c) continue;
            inside.push_back({n, t, i, *c});
        }
        p.fixing_slot = static_cast<std::uint32_t>(n_fixing_slots_++);
        p.fixed_from = static_cast<std::uint32_t>(n);
    }
    std::stable_sort(inside.begin(), inside.end(), [](const Inside& a, const Inside& b) {
        return a.step != b.step ? a.step < b.step : a.time < b.time;
    });
    std::vector<std::size_t> point_step;
    for (const Inside& f : inside) {
        if (fixing_points_.empty() || point_step.back() != f.step || fixing_points_.back().time != f.time) {
            fixing_points_.push_back({f.time, {}, {}});
            point_step.push_back(f.step);
        }
        auto& components = fixing_points_.back().components;
        const auto at = std::lower_bound(components.begin(), components.end(), f.component);
        if (at == components.end() || *at != f.component) components.insert(at, f.component);
        fixing_points_.back().requests.push_back(f.request);
    }
    // Each request's pair among its step's bridged states: the pairs of the step's earlier points, then its
    // component's place at its own point.
    std::vector<std::size_t> pairs_in_step(evaluation_dates_.size(), 0);
    for (std::size_t k = 0; k < fixing_points_.size(); ++k) {
        const FixingPoint& point = fixing_points_[k];
        const std::size_t step = point_step[k];
        for (std::size_t i : point.requests) {
            PreparedRequest& p = prepared_[i];
            const auto at = std::lower_bound(point.components.begin(), point.components.end(),
                                             *component(p.forward_factor));
            p.fixing_pair = static_cast<std::uint32_t>(pairs_in_step[step] +
                                                       static_cast<std::size_t>(at - point.components.begin()));
        }
        pairs_in_step[step] += point.components.size();
        ++step_points_[step + 1];
    }
    for (std::size_t n = 0; n < evaluation_dates_.size(); ++n) {
        step_points_[n + 1] += step_points_[n];
        step_bridge_offset_[n + 1] = step_bridge_offset_[n] + pairs_in_step[n];
    }
}

Status LgmMarketModel::fixing_terms(std::size_t step, std::vector<Dual>& out) const {
    const LgmRateModel<Dual>& domestic = *domestic_;
    const double t0 = times_[step];
    const double t1 = times_[step + 1];
    const std::size_t n = exact_index_.size();
    const std::size_t first = step_points_[step];
    const std::size_t points = step_points_[step + 1] - first;
    auto& [cov, mean, chol, u, sigma, sigma_chol, at, at_mean, pair_point, pair_component] = fixing_scratch();

    // The step's factor: its increments are chol times the step's normals. One rate factor alone steps
    // with its exact variance.
    if (n == 1) {
        chol.assign(1, domestic.step_alpha(t0, t1) * std::sqrt(t1 - t0));
    } else {
        MV_CHECK(step_moments(t0, t1, cov, mean));
        step_cholesky(t0, t1, cov, chol);
    }
    at.resize(points);
    at_mean.resize(points);
    pair_point.clear();
    pair_component.clear();
    for (std::size_t k = 0; k < points; ++k) {
        const FixingPoint& point = fixing_points_[first + k];
        if (n == 1) {
            const Dual z0 = domestic.zeta(t0);
            const Dual z1 = domestic.zeta(point.time);
            at[k].assign(1, z1 - z0);
            at_mean[k].assign(1, Dual::constant(0.0));
        } else {
            MV_CHECK(step_moments(t0, point.time, at[k], at_mean[k]));
        }
        for (std::size_t c : point.components) {
            pair_point.push_back(k);
            pair_component.push_back(c);
        }
    }
    const std::size_t m = pair_point.size();

    // Loadings on the step's normals: the covariance of a point's increment with the step's, through the
    // inverse of the step's factor, u = chol^-1 A[:, c] (a component without variance left loads nothing).
    u.assign(m * n, Dual::constant(0.0));
    for (std::size_t r = 0; r < m; ++r) {
        const std::vector<Dual>& a = at[pair_point[r]];
        for (std::size_t i = 0; i < n; ++i) {
            Dual sum = symmetric(a, n, i, pair_component[r]);
            for (std::size_t j = 0; j < i; ++j) sum = sum - chol[i * n + j] * u[r * n + j];
            u[r * n + i] = chol[i * n + i].value() > 0.0 ? Dual(sum / chol[i * n + i]) : Dual::constant(0.0);
        }
    }
    // What is left of the points' covariance given the step's end, and its factor (the exact step's rule).
    sigma.assign(m * m, Dual::constant(0.0));
    sigma_chol.assign(m * m, Dual::constant(0.0));
    for (std::size_t r = 0; r < m; ++r)
        for (std::size_t q = 0; q <= r; ++q) {
            // Pairs come in time order: the earlier point's moments are the common part of both.
            Dual v = symmetric(at[pair_point[q]], n, pair_component[r], pair_component[q]);
            for (std::size_t i = 0; i < n; ++i) v = v - u[r * n + i] * u[q * n + i];
            sigma[r * m + q] = v;
        }
    for (std::size_t r = 0; r < m; ++r)
        for (std::size_t q = 0; q <= r; ++q) {
            Dual sum = sigma[r * m + q];
            for (std::size_t k = 0; k < q; ++k) sum = sum - sigma_chol[r * m + k] * sigma_chol[q * m + k];
            if (r == q) {
                const double floor = 1e-14 * std::fabs(sigma[r * m + r].value());
                sigma_chol[r * m + r] = sum.value() > floor ? ad::scalar::sqrt(sum) : Dual::constant(0.0);
            } else {
                sigma_chol[r * m + q] =
                    sigma_chol[q * m + q].value() > 0.0 ? Dual(sum / sigma_chol[q * m + q]) : Dual::constant(0.0);
            }
        }

    std::size_t r = 0;
    for (std::size_t k = 0; k < points; ++k) {
        const FixingPoint& point = fixing_points_[first + k];
        for (std::size_t c : point.components) {
            out.push_back(at_mean[k][c]);
            for (std::size_t i = 0; i < n; ++i) out.push_back(u[r * n + i]);
            for (std::size_t q = 0; q <= r; ++q) out.push_back(sigma_chol[r * m + q]);
            ++r;
        }
        // The forward of each request as generate_planned forms it, at the point's time.
        const double s = point.time;
        for (std::size_t i : point.requests) {
            const PreparedRequest& p = prepared_[i];
            const LgmRateModel<Dual>& model = *p.forward_model;
            if (std::fabs(p.forward_t2 - p.forward_t1) < kTimeEpsilon) {
                MV_TRY(Dual f0, model.curve_forward(p.forward_t1));
                const Dual g = model.g(p.forward_t1);
                const Dual h = model.H(p.forward_t1);
                const Dual zeta = model.zeta(s);
                const Dual ghz = g * h * zeta;
                out.push_back(g);
                out.push_back(ghz);
                out.push_back(f0);
                continue;
            }
            MV_TRY(Dual p_s, model.curve().discount_factor_from_time(s));
            const Dual h_s = model.H(s);
            const Dual zeta_s = model.zeta(s);
            for (const double big_t : {p.forward_t1, p.forward_t2}) {
                MV_TRY(Dual p_big, model.curve().discount_factor_from_time(big_t));
                const Dual h_big = model.H(big_t);
                const Dual ratio = p_big / p_s;
                const Dual dh = h_big - h_s;
                const Dual dh2 = h_big * h_big - h_s * h_s;
                const Dual minus_dh = -dh;
                const Dual half_dh2_zeta = 0.5 * dh2 * zeta_s;
                out.push_back(ratio);
                out.push_back(minus_dh);
                out.push_back(half_dh2_zeta);
            }
        }
    }
    return {};
}

Result<const Dual*> LgmMarketModel::apply_fixings(const Dual* term, std::size_t step, const std::vector<Dual>& before,
                                                  const std::vector<double>& z, const std::vector<double>& bridge,
                                                  std::vector<Dual>& states, std::vector<Dual>& fixed) const {
    const std::size_t n = exact_index_.size();
    states.clear();
    std::size_t r = 0;
    for (std::size_t k = step_points_[step]; k < step_points_[step + 1]; ++k) {
        const FixingPoint& point = fixing_points_[k];
        for (std::size_t c : point.components) {
            Dual x = before[exact_index_[c]] + term[0];
            ++term;
            for (std::size_t j = 0; j < n; ++j)
                if (term[j].value() != 0.0 || term[j].has_node()) x = x + term[j] * z[exact_index_[j]];
            term += n;
            for (std::size_t q = 0; q <= r; ++q)
                if (term[q].value() != 0.0 || term[q].has_node()) x = x + term[q] * bridge[q];
            term += r + 1;
            states.push_back(std::move(x));
            ++r;
        }
        for (std::size_t i : point.requests) {
            const PreparedRequest& p = prepared_[i];
            const Dual& x = states[p.fixing_pair];
            Dual& rate = fixed[p.fixing_slot];
            if (std::fabs(p.forward_t2 - p.forward_t1) < kTimeEpsilon) {
                rate = short_rate(term, x);
                term += 3;
            } else if (p.forward_quoting) {
                Dual ratio = discount_expression(term, x) / discount_expression(term + 3, x);
                MV_TRY(rate, compounded_rate(ratio, *p.forward_quoting, p.forward_accrual));
                term += 6;
            } else {
                rate = forward_rate(term, x, p.forward_accrual);
                term += 6;
            }
        }
    }
    return term;
}

// ---------------------------------------------------------------------------------------------------------------
// Terms that paths share

void LgmMarketModel::prepare_plan() {
    plan_.clear();
    plan_ready_ = false;
    plan_last_ = {};
    plan_recorded_ = ad::tape::thread_tape().recording();
    // Equity components and anything a path reports as an error take the recomputing road, which reports it
    // where it arises.
    if (evaluation_dates_.empty() || !domestic_ || layout_failure_ || request_failure_ || !equity_names_.empty())
        return;
    for (const auto& fx : prepared_fx_)
        if (fx.failure) return;
    if (!build_plan()) {
        plan_.clear();
        return;
    }
    for (const Dual& d : plan_)
        if (d.node().stamp > plan_last_.stamp) plan_last_ = d.node();
    plan_ready_ = true;
}

bool LgmMarketModel::plan_usable() const {
    if (!plan_ready_) return false;
    const ad::tape::Tape& tape = ad::tape::thread_tape();
    if (!tape.recording()) return true;
    // Stamps are never given twice: while the newest term is live, so is every term made before it.
    return plan_recorded_ && (!plan_last_ || tape.is_live(plan_last_));
}

// Pushes the terms in the order generate_planned reads them; every formula is the recomputing road's, cut
// where the state enters, so the values a path forms from them are the same to the bit.
Status LgmMarketModel::build_plan() {
    const LgmRateModel<Dual>& domestic = *domestic_;
    const std::size_t n_dates = evaluation_dates_.size();
    const std::size_t n_requests = requests_.size();

    struct DateTerms {
        bool have_hz = false;
        bool have_p = false;
        Dual h, zeta, p;
    };
    struct Maturity {
        bool ready = false;
        Dual p, h;
    };
    struct Instant {
        bool ready = false;
        Dual f0, g, h;
    };
    std::vector<DateTerms> date_terms(rate_model_slots_.size());
    std::vector<Maturity> discount_maturity, forward_start, forward_end;
    std::vector<Instant> instant;
    for (auto* per_request : {&discount_maturity, &forward_start, &forward_end})
        if (!utils::cancellation::resize_stoppably(*per_request, n_requests)) return utils::cancellation::cancelled();
    if (!utils::cancellation::resize_stoppably(instant, n_requests)) return utils::cancellation::cancelled();

    for (std::size_t n = 0; n < n_dates; ++n) {
        // A stop leaves no plan: paths would recompute the terms, but the caller stops first.
        MV_CHECK(utils::cancellation::checkpoint());
        const double t0 = times_[n];
        const double t1 = times_[n + 1];
        const double dt = t1 - t0;
        if (dt > kTimeEpsilon) {
            // Every state steps with its exact law.
            plan_.push_back(domestic.step_alpha(t0, t1));
            if (!prepared_fx_.empty()) MV_CHECK(exact_step_terms(t0, t1, plan_));
            if (step_points_[n] != step_points_[n + 1]) MV_CHECK(fixing_terms(n, plan_));
        }

        const double t = t1;
        const Date date = evaluation_dates_[n];
        for (auto& terms : date_terms) terms.have_hz = terms.have_p = false;
        auto hz = [&](std::size_t slot) -> DateTerms& {
            auto& terms = date_terms[slot];
            if (!terms.have_hz) {
                terms.h = rate_model_slots_[slot]->H(t);
                terms.zeta = rate_model_slots_[slot]->zeta(t);
                terms.have_hz = true;
            }
            return terms;
        };
        auto p_t = [&](std::size_t slot) -> Status {
            auto& terms = date_terms[slot];
            if (!terms.have_p) {
                MV_TRY(terms.p, rate_model_slots_[slot]->curve().discount_factor_from_time(t));
                terms.have_p = true;
            }
            return {};
        };
        // P(T) / P(t), -(H(T) - H(t)) and 0.5 (H(T) H(T) - H(t) H(t)) zeta(t) of discount_from_parts.
        auto discount_terms = [&](std::size_t slot, Maturity& mat, double big_t) -> Status {
            MV_CHECK(p_t(slot));
            const LgmRateModel<Dual>& model = *rate_model_slots_[slot];
            if (!mat.ready) {
                MV_TRY(mat.p, model.curve().discount_factor_from_time(big_t));
                mat.h = model.H(big_t);
                mat.ready = true;
            }
            const auto& terms = hz(slot);
            const Dual ratio = mat.p / terms.p;
            const Dual dh = mat.h - terms.h;
            const Dual dh2 = mat.h * mat.h - terms.h * terms.h;
            const Dual minus_dh = -dh;
            const Dual half_dh2_zeta = 0.5 * dh2 * terms.zeta;
            plan_.push_back(ratio);
            plan_.push_back(minus_dh);
            plan_.push_back(half_dh2_zeta);
            return {};
        };

        bool numeraire = false;
        for (std::size_t i : request_layout_[n]) {
            const SimulationRequest& r = requests_[i];
            const PreparedRequest& p = prepared_[i];
            if (r.payment_date && date >= *r.payment_date) continue;
            if (r.forward_rate && p.forward_model && !p.fixed_at(n)) {
                if (std::fabs(p.forward_t2 - p.forward_t1) < kTimeEpsilon) {
                    auto& inst = instant[i];
                    if (!inst.ready) {
                        MV_TRY(inst.f0, p.forward_model->curve_forward(p.forward_t1));
                        inst.g = p.forward_model->g(p.forward_t1);
                        inst.h = p.forward_model->H(p.forward_t1);
                        inst.ready = true;
                    }
                    const Dual ghz = inst.g * inst.h * hz(p.forward_slot).zeta;
                    plan_.push_back(inst.g);
                    plan_.push_back(ghz);
                    plan_.push_back(inst.f0);
                } else {
                    MV_CHECK(discount_terms(p.forward_slot, forward_start[i], p.forward_t1));
                    MV_CHECK(discount_terms(p.forward_slot, forward_end[i], p.forward_t2));
                }
            }
            if (r.discount && p.discount_model && t < p.discount_t)
                MV_CHECK(discount_terms(p.discount_slot, discount_maturity[i], p.discount_t));
            if (!numeraire) {
                // H(t), 0.5 H(t) H(t) zeta(t) and P(t) of numeraire_from_parts.
                MV_CHECK(p_t(0));
                const auto& terms = hz(0);
                const Dual hh = terms.h * terms.h;
                const Dual half_hh_zeta = 0.5 * hh * terms.zeta;
                plan_.push_back(terms.h);
                plan_.push_back(half_hh_zeta);
                plan_.push_back(terms.p);
                numeraire = true;
            }
        }
    }
    return {};
}

void LgmMarketModel::set_evaluation_dates(std::vector<Date> dates) {
    evaluation_dates_ = std::move(dates);
    rebuild_path_layout();
}

void LgmMarketModel::set_requests(std::vector<SimulationRequest> requests) {
    requests_ = std::move(requests);
    request_dates_.assign(requests_.size(), std::nullopt);
    compact_dated_requests_ = false;
    rebuild_request_layout();
}

void LgmMarketModel::set_request_dates(std::vector<std::optional<Date>> dates) {
    if (dates.size() != requests_.size()) return;
    request_dates_ = std::move(dates);
    compact_dated_requests_ = true;
    rebuild_request_layout();
}

void LgmMarketModel::set_dated_requests(std::vector<SimulationRequest> requests,
                                        std::vector<std::optional<Date>> dates) {
    if (dates.size() != requests.size()) {
        set_requests(std::move(requests));
        return;
    }
    requests_ = std::move(requests);
    request_dates_ = std::move(dates);
    compact_dated_requests_ = true;
    rebuild_request_layout();
}

// ---------------------------------------------------------------------------------------------------------------
// Answers without a path

Result<Dual> LgmMarketModel::resolve_discount_request(Date date, const DiscountRequest& request) const {
    const auto* model = rate_model(request.market_index);
    if (!model) return no_curve_model(request.market_index);
    return model->P_discount(Dual::constant(0.0), time_of(date), time_of(request.date));
}

Result<Dual> LgmMarketModel::resolve_forward_rate_request(Date date, const ForwardRateRequest& request) const {
    const auto* model = rate_model(request.market_index);
    if (!model) return no_curve_model(request.market_index);
    const double t = time_of(date);
    const Date start = request.start_date.value_or(request.fixing_date);
    const Date end = request.end_date.value_or(request.fixing_date);
    const double t1 = time_of(start);
    const double t2 = time_of(end);
    const Dual x = Dual::constant(0.0);
    if (std::fabs(t2 - t1) >= kTimeEpsilon) {
        MV_TRY(Dual p1, model->P_discount(x, t, t1));
        MV_TRY(Dual p2, model->P_discount(x, t, t2));
        const auto quoting = index_quoting(request.market_index);
        const double accrual = accrual_of(model->curve(), quoting, start, end, t1, t2);
        if (quoting && quoting->compounding != rates::compounding::Compounding::Simple) {
            Dual ratio = p1 / p2;
            return compounded_rate(ratio, *quoting, accrual);
        }
        Dual rate = (p1 / p2 - 1.0) / accrual;
        return rate;
    }
    return model->instantaneous_forward_rate(x, t, t1);
}

Result<Dual> LgmMarketModel::resolve_fx_request(Date date, const FxRequest& request) const {
    if (quoted_elsewhere(request, domestic_currency_)) return no_fx_state(request, date);
    if (request.base == domestic_currency_ || request.quote == request.base) return Dual::constant(1.0);
    return no_fx_state(request, date);
}

Result<Dual> LgmMarketModel::resolve_spot_request(Date, const SpotRequest&) const {
    return MVError::not_implemented("Spot request not supported in LGM rate model");
}

Result<Dual> LgmMarketModel::resolve_path_dependent_request(const std::pair<std::vector<Date>, MarketIndex>&) const {
    return MVError::not_implemented("Path-dependent request not supported in LGM rate model");
}

Result<SimulationResponse<Dual>> LgmMarketModel::resolve_request(Date date, const SimulationRequest& request) const {
    SimulationResponse<Dual> out;
    if (request.forward_rate) {
        MV_TRY(Dual rate, resolve_forward_rate_request(date, *request.forward_rate));
        out.forward_rate = rate;
    }
    if (request.fx) {
        MV_TRY(Dual fx, resolve_fx_request(date, *request.fx));
        out.fx = fx;
    }
    if (request.spot) MV_CHECK(resolve_spot_request(date, *request.spot));
    if (request.path_dependent) MV_CHECK(resolve_path_dependent_request(*request.path_dependent));
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Paths

Result<PathResponses<Dual>> LgmMarketModel::generate_path(std::size_t path_index) const {
    PathResponses<Dual> out;
    MV_CHECK(generate_path_into(path_index, out));
    return out;
}

Status LgmMarketModel::generate_path_into(std::size_t path_index, PathResponses<Dual>& out) const {
    const double sign = path_index % 2 == 0 ? 1.0 : -1.0;
    const auto point = static_cast<std::uint32_t>((path_index / 2) % math::random::sobol::kPoints);
    const std::uint64_t block = static_cast<std::uint64_t>(path_index / 2 / math::random::sobol::kPoints);
    return LgmPathContext(*this).generate_path_into(point, block, sign, out);
}

Result<PathResponses<Dual>> LgmPathContext::generate_path(std::uint32_t point_index, std::uint64_t block,
                                                          double sign) const {
    PathResponses<Dual> out;
    MV_CHECK(generate_path_into(point_index, block, sign, out));
    return out;
}

void LgmPathContext::correlated_increments(std::size_t step, double dt, std::uint32_t point_index,
                                           std::uint64_t block, double sign, std::vector<double>& z,
                                           std::vector<double>& out) const {
    const std::size_t f = model_.n_factors_;
    z.resize(f);
    out.resize(f);
    // sobol_normal of dimensions first + k, with the run's seed and shuffled point made once a path rather than
    // once per uniform.
    const std::uint64_t first = saturating_mul(step, f);
    SobolRun run;
    auto uniform = [&](std::uint64_t d) {
        if (d / 256 != run.run)
            run = d < 256 ? sobol_run(point_index, 0, block, model_.seed_)
                          : path_run(point_index, d / 256, block, model_.seed_);
        return run_uniform(run, d);
    };
    for (std::size_t k = 0; k < f; ++k) {
        const std::uint64_t d = saturating_mul(saturating_add(first, k), 2);
        const double u1 = uniform(d);
        const double u2 = uniform(saturating_add(d, 1));
        z[k] = box_muller(u1, u2, sign);
    }
    const double root = std::sqrt(dt);
    for (std::size_t i = 0; i < f; ++i) {
        const auto& row = model_.cholesky_factor_[i];
        const std::size_t m = std::min({row.size(), f, i + 1});
        double sum = 0.0;
        for (std::size_t j = 0; j < m; ++j) sum += row[j] * z[j];
        out[i] = root * sum;
    }
}

void LgmPathContext::bridge_normals(std::size_t step, std::uint32_t point_index, std::uint64_t block, double sign,
                                    std::vector<double>& out) const {
    const LgmMarketModel& m = model_;
    const std::size_t count = m.step_bridge_offset_[step + 1] - m.step_bridge_offset_[step];
    out.resize(count);
    // After the dimensions of every step's own normals, so that the steps draw what they drew without points.
    const std::uint64_t first =
        saturating_add(saturating_mul(m.evaluation_dates_.size(), m.n_factors_), m.step_bridge_offset_[step]);
    SobolRun run;
    auto uniform = [&](std::uint64_t d) {
        if (d / 256 != run.run)
            run = d < 256 ? sobol_run(point_index, 0, block, m.seed_) : path_run(point_index, d / 256, block, m.seed_);
        return run_uniform(run, d);
    };
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t d = saturating_mul(saturating_add(first, k), 2);
        const double u1 = uniform(d);
        const double u2 = uniform(saturating_add(d, 1));
        out[k] = box_muller(u1, u2, sign);
    }
}

Status LgmPathContext::generate_path_into(std::uint32_t point_index, std::uint64_t block, double sign,
                                          PathResponses<Dual>& out) const {
    if (model_.plan_usable()) return generate_planned(point_index, block, sign, out);
    return generate_recomputing(point_index, block, sign, out);
}

Status LgmPathContext::generate_planned(std::uint32_t point_index, std::uint64_t block, double sign,
                                        PathResponses<Dual>& out) const {
    const LgmMarketModel& m = model_;
    const std::size_t n_dates = m.evaluation_dates_.size();
    out.resize(n_dates);
    const bool long_path = n_dates >= kLongPathDates;
    const std::size_t r_count = m.rate_indices_.size();
    const std::size_t x_count = m.fx_currencies_.size();
    PathScratch& s = path_scratch();
    s.factors.assign(r_count, Dual::constant(0.0));
    s.fx.resize(x_count);
    for (std::size_t k = 0; k < x_count; ++k) s.fx[k] = m.prepared_fx_[k].model->initial_spot;
    s.fx_log.resize(x_count);
    for (std::size_t k = 0; k < x_count; ++k) s.fx_log[k] = ad::scalar::ln(s.fx[k]);

    s.fixed.resize(m.n_fixing_slots_);
    const Dual* term = m.plan_.data();
    for (std::size_t n = 0; n < n_dates; ++n) {
        // A path of a million dates takes tenths of a second: looked at every 16 dates once it is long.
        if (long_path && n % 16 == 15 && utils::cancellation::stop_requested()) return utils::cancellation::cancelled();
        const double t0 = m.times_[n];
        const double t1 = m.times_[n + 1];
        const double dt = t1 - t0;
        if (dt > kTimeEpsilon) {
            const bool fixes = m.step_points_[n] != m.step_points_[n + 1];
            if (fixes) s.before = s.factors;
            correlated_increments(n, dt, point_index, block, sign, s.z, s.dw);
            const Dual& a_d = *term++;
            s.factors[0] = step_state(s.factors[0], a_d, s.dw[0]);
            if (x_count > 0) term = m.apply_exact_step(term, s.z, s.factors, s.fx_log, s.fx, s.equity_log, s.equity);
            if (fixes) {
                bridge_normals(n, point_index, block, sign, s.bridge);
                MV_TRY(term, m.apply_fixings(term, n, s.before, s.z, s.bridge, s.bridge_states, s.fixed));
            }
        }

        const Date date = m.evaluation_dates_[n];
        const double t = t1;
        auto& row = out[n];
        const auto& layout = m.request_layout_[n];
        if (row.size() != layout.size()) {
            row.clear();
            row.resize(layout.size());
        }
        std::optional<Dual> date_numeraire;
        for (std::size_t k = 0; k < layout.size(); ++k) {
            const std::size_t i = layout[k];
            const SimulationRequest& r = m.requests_[i];
            const LgmMarketModel::PreparedRequest& p = m.prepared_[i];
            SimulationResponse<Dual>& response = row[k];
            clear_parts(response);
            if (r.payment_date && date >= *r.payment_date) continue;
            if (r.forward_rate && p.forward_model) {
                const Dual& x = s.factors[p.forward_factor];
                if (p.fixed_at(n)) {
                    response.forward_rate = s.fixed[p.fixing_slot];
                } else if (std::fabs(p.forward_t2 - p.forward_t1) < kTimeEpsilon) {
                    response.forward_rate = short_rate(term, x);
                    term += 3;
                } else if (p.forward_quoting) {
                    Dual ratio = discount_expression(term, x) / discount_expression(term + 3, x);
                    MV_TRY(response.forward_rate, compounded_rate(ratio, *p.forward_quoting, p.forward_accrual));
                    term += 6;
                } else {
                    response.forward_rate = forward_rate(term, x, p.forward_accrual);
                    term += 6;
                }
                if (p.fixing_recorded_at == n) s.fixed[p.fixing_slot] = *response.forward_rate;
            }
            if (r.fx) {
                switch (p.fx) {
                    case LgmMarketModel::PreparedRequest::Fx::Simulated: response.fx = s.fx[p.fx_position]; break;
                    case LgmMarketModel::PreparedRequest::Fx::Unknown: return no_fx_state(*r.fx, date);
                    default: response.fx = Dual::constant(1.0); break;
                }
            }
            if (r.discount && p.discount_model) {
                if (t < p.discount_t) {
                    response.discount = discount(term, s.factors[p.discount_factor]);
                    term += 3;
                } else {
                    response.discount = Dual::constant(1.0);
                }
            }
            if (!date_numeraire) {
                date_numeraire = numeraire(term, s.factors[0]);
                term += 3;
            }
            response.numeraire = *date_numeraire;
        }
    }
    return {};
}

Status LgmPathContext::generate_recomputing(std::uint32_t point_index, std::uint64_t block, double sign,
                                            PathResponses<Dual>& out) const {
    const LgmMarketModel& m = model_;
    const std::size_t n_dates = m.evaluation_dates_.size();
    out.resize(n_dates);
    const bool long_path = n_dates >= kLongPathDates;
    if (n_dates == 0) return {};
    if (!m.domestic_) return no_curve_model(m.base_index);
    if (m.layout_failure_) return *m.layout_failure_;
    if (m.request_failure_) return *m.request_failure_;
    const LgmRateModel<Dual>& domestic = *m.domestic_;

    const std::size_t r_count = m.rate_indices_.size();
    const std::size_t x_count = m.fx_currencies_.size();
    const std::size_t e_count = m.equity_names_.size();
    PathScratch& s = path_scratch();
    s.factors.assign(r_count, Dual::constant(0.0));
    s.fx.resize(x_count);
    for (std::size_t k = 0; k < x_count; ++k) s.fx[k] = m.prepared_fx_[k].model->initial_spot;
    s.fx_log.resize(x_count);
    for (std::size_t k = 0; k < x_count; ++k) s.fx_log[k] = ad::scalar::ln(s.fx[k]);
    s.equity.resize(e_count);
    for (std::size_t j = 0; j < e_count; ++j) s.equity[j] = m.prepared_equity_[j]->initial_spot;
    s.equity_log.resize(e_count);
    for (std::size_t j = 0; j < e_count; ++j) s.equity_log[j] = ad::scalar::ln(s.equity[j]);
    s.fx_snapshots.resize(n_dates * x_count);
    s.date_terms.assign(m.rate_model_slots_.size(), {});
    const std::size_t n_requests = m.requests_.size();
    s.discount_maturity.assign(n_requests, {});
    s.forward_start.assign(n_requests, {});
    s.forward_end.assign(n_requests, {});
    s.instant.assign(n_requests, {});
    s.equity_snapshots.resize(n_dates * e_count);
    s.fixed.resize(m.n_fixing_slots_);

    for (std::size_t n = 0; n < n_dates; ++n) {
        if (long_path && n % 16 == 15 && utils::cancellation::stop_requested()) return utils::cancellation::cancelled();
        const double t0 = m.times_[n];
        const double t1 = m.times_[n + 1];
        const double dt = t1 - t0;
        if (dt > kTimeEpsilon) {
            const bool fixes = m.step_points_[n] != m.step_points_[n + 1];
            if (fixes) s.before = s.factors;
            correlated_increments(n, dt, point_index, block, sign, s.z, s.dw);
            const Dual a_step = domestic.step_alpha(t0, t1);
            s.factors[0] = s.factors[0] + a_step * s.dw[0];
            if (x_count + e_count > 0) {
                s.step_terms.clear();
                MV_CHECK(m.exact_step_terms(t0, t1, s.step_terms));
                m.apply_exact_step(s.step_terms.data(), s.z, s.factors, s.fx_log, s.fx, s.equity_log, s.equity);
            }
            if (fixes) {
                s.fixing_terms.clear();
                MV_CHECK(m.fixing_terms(n, s.fixing_terms));
                bridge_normals(n, point_index, block, sign, s.bridge);
                MV_CHECK(m.apply_fixings(s.fixing_terms.data(), n, s.before, s.z, s.bridge, s.bridge_states, s.fixed));
            }
        }
        std::copy(s.fx.begin(), s.fx.end(), s.fx_snapshots.begin() + static_cast<std::ptrdiff_t>(n * x_count));
        std::copy(s.equity.begin(), s.equity.end(),
                  s.equity_snapshots.begin() + static_cast<std::ptrdiff_t>(n * e_count));

        const Date date = m.evaluation_dates_[n];
        const double t = t1;
        for (auto& terms : s.date_terms) terms.have_hz = terms.have_p = false;
        auto hz = [&](std::size_t slot) -> PathScratch::DateTerms& {
            auto& terms = s.date_terms[slot];
            if (!terms.have_hz) {
                terms.h = m.rate_model_slots_[slot]->H(t);
                terms.zeta = m.rate_model_slots_[slot]->zeta(t);
                terms.have_hz = true;
            }
            return terms;
        };
        auto p_t = [&](std::size_t slot) -> Status {
            auto& terms = s.date_terms[slot];
            if (!terms.have_p) {
                MV_TRY(terms.p, m.rate_model_slots_[slot]->curve().discount_factor_from_time(t));
                terms.have_p = true;
            }
            return {};
        };
        auto maturity = [](PathScratch::Maturity& mat, const LgmRateModel<Dual>& model, double big_t) -> Status {
            if (!mat.ready) {
                MV_TRY(mat.p, model.curve().discount_factor_from_time(big_t));
                mat.h = model.H(big_t);
                mat.ready = true;
            }
            return {};
        };
        // P_discount(x, t, T) of the model in `slot`: P(t) is read before P(T), as the formula reads them.
        auto discount = [&](std::size_t slot, const Dual& x, PathScratch::Maturity& mat, double big_t) -> Result<Dual> {
            MV_CHECK(p_t(slot));
            const LgmRateModel<Dual>& model = *m.rate_model_slots_[slot];
            MV_CHECK(maturity(mat, model, big_t));
            const auto& terms = hz(slot);
            return model.discount_from_parts(x, terms.p, terms.h, terms.zeta, mat.p, mat.h);
        };

        auto& row = out[n];
        row.clear();
        std::optional<Dual> numeraire;
        for (std::size_t i : m.request_layout_[n]) {
            const SimulationRequest& r = m.requests_[i];
            const LgmMarketModel::PreparedRequest& p = m.prepared_[i];
            SimulationResponse<Dual>& response = row.emplace_back();
            if (r.payment_date && date >= *r.payment_date) continue;
            if (r.forward_rate && p.forward_model && p.fixed_at(n)) {
                response.forward_rate = s.fixed[p.fixing_slot];
            } else if (r.forward_rate && p.forward_model) {
                const Dual& x = s.factors[p.forward_factor];
                if (std::fabs(p.forward_t2 - p.forward_t1) < kTimeEpsilon) {
                    auto& inst = s.instant[i];
                    if (!inst.ready) {
                        MV_TRY(inst.f0, p.forward_model->curve_forward(p.forward_t1));
                        inst.g = p.forward_model->g(p.forward_t1);
                        inst.h = p.forward_model->H(p.forward_t1);
                        inst.ready = true;
                    }
                    response.forward_rate =
                        p.forward_model->forward_from_parts(x, inst.g, inst.h, hz(p.forward_slot).zeta, inst.f0);
                } else {
                    MV_TRY(Dual p1, discount(p.forward_slot, x, s.forward_start[i], p.forward_t1));
                    MV_TRY(Dual p2, discount(p.forward_slot, x, s.forward_end[i], p.forward_t2));
                    if (p.forward_quoting) {
                        Dual ratio = p1 / p2;
                        MV_TRY(response.forward_rate, compounded_rate(ratio, *p.forward_quoting, p.forward_accrual));
                    } else {
                        Dual rate = (p1 / p2 - 1.0) / p.forward_accrual;
                        response.forward_rate = rate;
                    }
                }
                if (p.fixing_recorded_at == n) s.fixed[p.fixing_slot] = *response.forward_rate;
            }
            if (r.fx) {
                switch (p.fx) {
                    case LgmMarketModel::PreparedRequest::Fx::Simulated: response.fx = s.fx[p.fx_position]; break;
                    case LgmMarketModel::PreparedRequest::Fx::Unknown: return no_fx_state(*r.fx, date);
                    default: response.fx = Dual::constant(1.0); break;
                }
            }
            if (r.discount && p.discount_model) {
                if (t < p.discount_t) {
                    MV_TRY(Dual df, discount(p.discount_slot, s.factors[p.discount_factor], s.discount_maturity[i],
                                             p.discount_t));
                    response.discount = df;
                } else {
                    response.discount = Dual::constant(1.0);
                }
            }
            if (!numeraire) {
                MV_CHECK(p_t(0));
                const auto& terms = hz(0);
                numeraire = domestic.numeraire_from_parts(s.factors[0], terms.p, terms.h, terms.zeta);
            }
            response.numeraire = *numeraire;
        }
    }

    // Spot parts read the equity snapshot of the last evaluation date on or before their own date.
    for (std::size_t n = 0; n < n_dates; ++n) {
        const Date date = m.evaluation_dates_[n];
        const auto& list = m.request_layout_[n];
        for (std::size_t k = 0; k < list.size(); ++k) {
            const SimulationRequest& r = m.requests_[list[k]];
            const LgmMarketModel::PreparedRequest& p = m.prepared_[list[k]];
            if (!p.has_spot || (r.payment_date && date >= *r.payment_date) || !p.spot_equity) continue;
            const std::size_t j = p.spot_snapshot.value_or(n);
            out[n][k].spot = s.equity_snapshots[j * e_count + *p.spot_equity];
        }
    }
    return {};
}

namespace {

// The scratches are made by every thread the library starts as it starts (threadcrew): the C library allocates
// the record of each one's destructor then, not in the middle of a path.
const utils::threadcrew::ThreadLocals lgm_scratch_made_on_start(
    [] {
        utils::threadcrew::touch(path_scratch());
        utils::threadcrew::touch(moment_scratch());
        utils::threadcrew::touch(exact_step_scratch());
        utils::threadcrew::touch(fixing_scratch());
    },
    4);

}  // namespace

}  // namespace marivel::models::lgm::lgmmarketmodel
