/*
 * Reduces the exposures along a simulated path to that path's share of CVA or FVA, keeping the
 * result differentiable. A factory creates the market inputs as Duals, derives survival
 * probabilities or funding spreads from them, fills an aggregator and calls prepare, which folds
 * everything that does not depend on the path into one weight per period. Each path then goes
 * through aggregate_path, or through aggregate_on_forward_measures when its values still have to
 * be deflated by numeraires. The bundle returns the aggregator with its named inputs, the same
 * Duals the weights were built from.
 */
#include "xva/aggregator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ad/tape.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"

#include "utils/errors.hpp"
#include "utils/threadcrew.hpp"

namespace marivel::xva::aggregator {

namespace {

double act365(Date a, Date b) { return time::daycounter::year_fraction(DayCounter::Actual365, a, b); }

// The chunk's differentiable factors where it gives one for every plain factor, else the plain ones as
// constants.
std::optional<std::vector<Dual>> factors_for_chunk(const std::optional<std::vector<double>>& plain,
                                                   const std::vector<Dual>& chunk) {
    if (!plain) return std::nullopt;
    // The chunk may hold more factors than the plain list, and only the leading ones are taken. A
    // shorter chunk is not mixed with plain values: the whole list becomes constants, which carry
    // no sensitivity.
    if (chunk.size() >= plain->size()) return std::vector<Dual>(chunk.begin(), chunk.begin() + plain->size());
    std::vector<Dual> out;
    out.reserve(plain->size());
    for (const double x : *plain) out.push_back(Dual::constant(x));
    return out;
}

// A path's weighted values, kept per thread; made by every thread the library starts as it starts (threadcrew),
// where the record of its destructor is allocated.
std::vector<Dual>& weighted_scratch() {
    thread_local std::vector<Dual> weighted;
    return weighted;
}
const utils::threadcrew::ThreadLocals weighted_made_on_start([] { utils::threadcrew::touch(weighted_scratch()); }, 1);

}  // namespace

// Weight that turns a sum over paths into their average, for example 0.25 for 4 paths. The count
// is capped at 4294967295, so beyond that the weight stops shrinking; a count of zero gives
// infinity.
double path_weight(std::size_t n_paths) {
    const std::size_t cap = std::numeric_limits<std::uint32_t>::max();
    return 1.0 / static_cast<double>(std::min(n_paths, cap));
}

// General route: each value V becomes V / (N P), with 1 / P taken from inverse_discount, and the
// result goes to the aggregator's own aggregate_path. A value with a null numeraire, or beyond the
// end of either list, is passed on undeflated.
Dual XvaAggregator::aggregate_on_forward_measures(const std::vector<Dual>& values, const std::vector<Date>& dates,
                                                  const std::vector<const Dual*>& numeraires,
                                                  const std::vector<Dual>& inverse_discount) const {
    // The vector is shared by all aggregators on this thread and is overwritten by the next call,
    // so an aggregate_path must not keep a reference to it or re-enter this method while reading
    // it.
    std::vector<Dual>& weighted = weighted_scratch();
    weighted.assign(values.begin(), values.end());
    for (std::size_t i = 0; i < weighted.size() && i < numeraires.size() && i < inverse_discount.size(); ++i)
        if (numeraires[i]) weighted[i] = Dual(values[i] * inverse_discount[i] / *numeraires[i]);
    return aggregate_path(weighted, dates);
}

namespace {

using ad::forward::Fwd2;

// True when the value is finite and all three forward tangent parts are zero. Only then can
// add_deflated work in plain doubles without losing a derivative; a NaN tangent fails the
// comparison too.
bool plain(const Dual& d) {
    const Fwd2& v = d.fwd();
    return v.value.tangent == 0.0 && v.tangent.value == 0.0 && v.tangent.tangent == 0.0 && std::isfinite(v.value.value);
}

// acc + v w / n: on operands without forward tangents, the node formed from its value and partials in plain
// numbers (the expression templates would carry every operand's tangents through the division).
Dual add_deflated(const Dual& acc, const Dual& v, const Dual& w, const Dual& n) {
    if (plain(acc) && plain(v) && plain(w) && plain(n)) {
        const double vw = v.value() * w.value();
        const double term = vw / n.value();
        const double value = acc.value() + term;
        // Partials of v w / n. With v = 6, w = 0.5 and n = 2 the term is 1.5, and the partials are
        // 0.25 for v, 3 for w and -0.75 for n; acc has partial 1.
        const double by_v = w.value() / n.value(), by_w = v.value() / n.value(), by_n = -term / n.value();
        // A zero numeraire or an overflow shows up here as a non-finite number and is left to the
        // general expression below.
        if (std::isfinite(value) && std::isfinite(by_v) && std::isfinite(by_w) && std::isfinite(by_n)) {
            ad::tape::Tape& tape = ad::tape::thread_tape();
            if (!tape.recording()) return Dual::constant(value);
            ad::tape::NodeBuilder b = tape.begin_node();
            const std::pair<const Dual*, double> entries[] = {{&acc, 1.0}, {&v, by_v}, {&w, by_w}, {&n, by_n}};
            // Operands without a node are constants on the tape, so they get no entry, though they
            // still count in the value.
            for (const auto& [operand, partial] : entries)
                if (operand->has_node()) b.add(operand->node(), ad::forward::lift<Fwd2>(partial));
            return Dual(ad::forward::lift<Fwd2>(value), tape.commit_node());
        }
    }
    Dual r = acc + v * w / n;
    return r;
}

// Every date from `first` to `m` - 1 has its numeraire.
bool numeraires_at(const std::vector<const Dual*>& numeraires, std::size_t first, std::size_t m) {
    if (numeraires.size() < m) return false;
    for (std::size_t i = first; i < m; ++i)
        if (!numeraires[i]) return false;
    return true;
}

}  // namespace

// Weight i - 1 belongs to the period ending at date i: the default probability S[i-1] - S[i],
// times the discount factor at i if there is one. Survivals 1 and 0.98 with a factor of 0.99 give
// 0.02 x 0.99 = 0.0198. Survival and discount_factors must be set before this call, and changing
// them later requires another one.
void CvaAggregator::prepare(const std::vector<Dual>& chunk_factors) {
    period_weights.clear();
    period_weights.reserve(survival.size());
    forward_weights.clear();
    const bool discounted = discount_factors && discount_factors->size() >= survival.size();
    // If neither list of factors covers every survival date, forward_weights stays empty, and
    // aggregate_on_forward_measures takes the general route whenever there is a period to add.
    const bool deflatable = discounted || (!discount_factors && chunk_factors.size() >= survival.size());
    for (std::size_t i = 1; i < survival.size(); ++i) {
        Dual pd = survival[i - 1] - survival[i];
        // forward_weights takes pd before the discount factor is multiplied in; in the other order
        // the forward route would discount twice.
        if (discounted) forward_weights.push_back(pd);
        else if (deflatable) forward_weights.push_back(Dual(pd / chunk_factors[i]));
        if (discount_factors && i < discount_factors->size()) pd *= (*discount_factors)[i];
        period_weights.push_back(std::move(pd));
    }
}

Dual CvaAggregator::aggregate_on_forward_measures(const std::vector<Dual>& values, const std::vector<Date>& dates,
                                                  const std::vector<const Dual*>& numeraires,
                                                  const std::vector<Dual>& inverse_discount) const {
    const std::size_t m = std::min(values.size(), dates.size());
    // Five dates need four weights. The 1 is added on the left because m - 1 would wrap around for
    // an empty path. Date 0 has no period behind it, so its numeraire may be null.
    if (forward_weights.size() + 1 < m || !numeraires_at(numeraires, 1, m))
        return XvaAggregator::aggregate_on_forward_measures(values, dates, numeraires, inverse_discount);
    // max(V / (N P), 0) x DF (S_{i-1} - S_i) = max(V, 0) (S_{i-1} - S_i) / N: DF and 1 / P are the same factor
    // (undiscounted, the weight carries the 1 / P).
    Dual acc = Dual::constant(0.0);
    for (std::size_t i = 1; i < m; ++i) {
        // The sign is tested on V alone, which agrees with flooring V / (N P) only while the
        // numeraire and P are positive. NaN is skipped as well.
        if (!(values[i].value() >= 0.0)) continue;
        acc = add_deflated(acc, values[i], forward_weights[i - 1], *numeraires[i]);
    }
    Dual out = acc * lgd * weight;
    return out;
}

// Sums max(V, 0) at date i times the weight of the period ending there, then applies loss given
// default and the path weight once. The value at date 0 is not used.
Dual CvaAggregator::aggregate_path(const std::vector<Dual>& values, const std::vector<Date>& dates) const {
    const std::size_t m = std::min(values.size(), dates.size());
    Dual acc = Dual::constant(0.0);
    for (std::size_t i = 1; i < m; ++i) {
        // max(V, 0): only values at or above 0 add; NaN fails the comparison and counts 0.
        if (!(values[i].value() >= 0.0)) continue;
        if (i - 1 < period_weights.size()) {
            acc = Dual(acc + values[i] * period_weights[i - 1]);
        } else {
            // Without a prepared weight the same product is formed on the spot. It indexes
            // survival and discount_factors directly, so both must reach date i.
            Dual e = values[i] * 1.0;
            if (discount_factors) e *= (*discount_factors)[i];
            Dual pd = survival[i - 1] - survival[i];
            acc += e * pd;
        }
    }
    Dual out = acc * lgd * weight;
    return out;
}

void FvaAggregator::prepare(const std::vector<Date>& dates, const std::vector<Dual>& chunk_factors) {
    period_weights.clear();
    forward_weights.clear();
    // The weights contain the year fractions of these dates, so the aggregate methods compare
    // their dates with this copy before using them.
    weighted_dates = dates;
    const bool discounted = discount_factors && discount_factors->size() >= dates.size();
    const bool deflatable = discounted || (!discount_factors && chunk_factors.size() >= dates.size());
    for (std::size_t i = 0; i + 1 < dates.size(); ++i) {
        const double tau = act365(dates[i], dates[i + 1]);
        const Dual* s = nullptr;
        if (const auto* c = std::get_if<Constant>(&funding_spread)) s = &c->spread;
        else if (i + 1 < std::get<PerDate>(funding_spread).spreads.size()) s = &std::get<PerDate>(funding_spread).spreads[i + 1];
        // A per-date list that is too short ends the weights here. The forward route then sees
        // fewer than it needs and falls back to the general one.
        if (!s) break;
        Dual c = *s * tau;
        if (discounted) forward_weights.push_back(c);
        else if (deflatable) forward_weights.push_back(Dual(c / chunk_factors[i + 1]));
        if (discount_factors && i + 1 < discount_factors->size()) c *= (*discount_factors)[i + 1];
        period_weights.push_back(std::move(c));
    }
}

Dual FvaAggregator::aggregate_on_forward_measures(const std::vector<Dual>& values, const std::vector<Date>& dates,
                                                  const std::vector<const Dual*>& numeraires,
                                                  const std::vector<Dual>& inverse_discount) const {
    const std::size_t m = std::min(values.size(), dates.size());
    if (forward_weights.size() + 1 < m || !(dates == weighted_dates) || !numeraires_at(numeraires, 1, m))
        return XvaAggregator::aggregate_on_forward_measures(values, dates, numeraires, inverse_discount);
    // V / (N P) s tau DF = V s tau / N: DF and 1 / P are the same factor.
    Dual acc = Dual::constant(0.0);
    // There is no floor at zero as in the CVA sum: negative values enter with their sign and
    // offset positive ones.
    for (std::size_t i = 0; i + 1 < m; ++i)
        acc = add_deflated(acc, values[i + 1], forward_weights[i], *numeraires[i + 1]);
    Dual out = acc * weight;
    return out;
}

Dual FvaAggregator::aggregate_path(const std::vector<Dual>& values, const std::vector<Date>& dates) const {
    const std::size_t m = std::min(values.size(), dates.size());
    const bool prepared = dates == weighted_dates;
    Dual acc = Dual::constant(0.0);
    for (std::size_t i = 0; i + 1 < m; ++i) {
        if (prepared && i < period_weights.size()) {
            acc = Dual(acc + values[i + 1] * period_weights[i]);
            continue;
        }
        // For other dates, or periods without a prepared weight, the term is computed afresh; a
        // per-date spread list and the discount factors must then have an entry at i + 1.
        const double tau = act365(dates[i], dates[i + 1]);
        const Dual& s = std::holds_alternative<Constant>(funding_spread)
                            ? std::get<Constant>(funding_spread).spread
                            : std::get<PerDate>(funding_spread).spreads[i + 1];
        Dual term = values[i + 1] * s * tau;
        if (discount_factors) term *= (*discount_factors)[i + 1];
        acc += term;
    }
    Dual out = acc * weight;
    return out;
}

// Uses a flat hazard rate h = spread / (1 - recovery) and survival exp(-h t), with t on
// Actual/365. A spread of 0.012 and recovery of 0.4 give h = 0.02, so survival after 365 days is
// about 0.9802. Recovery acts twice, through the loss and through the hazard, and a recovery of 1
// would divide by zero.
AggregatorBundle CvaFactory::create_aggregator(Date v, const std::vector<Date>& dates,
                                               const std::vector<Dual>& dfs) const {
    const Dual s = Dual::make(credit_spread);
    const Dual r = Dual::make(recovery);
    auto agg = std::make_unique<CvaAggregator>();
    agg->lgd = Dual(1.0 - r);
    const Dual h = Dual(s / agg->lgd);
    agg->survival.reserve(dates.size());
    for (const Date d : dates) {
        Dual x = h * (-act365(v, d));
        agg->survival.push_back(x.exp());
    }
    agg->discount_factors = factors_for_chunk(discount_factors, dfs);
    agg->weight = path_weight(n_paths);
    agg->prepare(dfs);
    AggregatorBundle b;
    b.inputs = {{"CVA.credit_spread", s}, {"CVA.recovery", r}};
    b.aggregator = std::move(agg);
    return b;
}

// Interpolates the logarithm of survival linearly in time, which means a constant hazard between
// pillars. Pillar times must be positive and increasing, and p needs a value for each pillar date.
std::vector<Dual> CreditCurveCvaFactory::survival_log_linear(Date v, const std::vector<Date>& dates,
                                                             const std::vector<Dual>& p) const {
    const std::size_t n = pillar_dates.size();
    std::vector<double> times(n);
    std::vector<Dual> logs(n);
    for (std::size_t k = 0; k < n; ++k) {
        times[k] = time::daycounter::year_fraction(day_counter, v, pillar_dates[k]);
        logs[k] = p[k].ln();
    }
    std::vector<Dual> out;
    out.reserve(dates.size());
    for (const Date d : dates) {
        const double t = time::daycounter::year_fraction(day_counter, v, d);
        // Dates on or before v, and every date when there are no pillars, count as certain
        // survival.
        if (n == 0 || !(t > 0.0)) {
            out.push_back(Dual::constant(1.0));
            continue;
        }
        Dual ln_s;
        // Before the first pillar the line starts from ln 1 = 0 at time 0: halfway to a pillar
        // with survival 0.98 the result is the square root of 0.98, about 0.98995.
        if (t <= times[0]) {
            ln_s = Dual(logs[0] * (t / times[0]));
        } else if (t > times[n - 1]) {
            // Past the last pillar the hazard of the last segment continues. With a single pillar
            // that segment starts at time 0.
            const double t_prev = n >= 2 ? times[n - 2] : 0.0;
            const Dual ln_prev = n >= 2 ? logs[n - 2] : Dual::constant(0.0);
            Dual lambda = (ln_prev - logs[n - 1]) / (times[n - 1] - t_prev);
            ln_s = Dual(logs[n - 1] - lambda * (t - times[n - 1]));
        } else {
            // The search ends inside the array because t is known not to exceed the last pillar
            // time.
            std::size_t k = 1;
            while (!(t <= times[k])) ++k;
            const double frac = (t - times[k - 1]) / (times[k] - times[k - 1]);
            ln_s = Dual(logs[k - 1] + (logs[k] - logs[k - 1]) * frac);
        }
        out.push_back(ln_s.exp());
    }
    return out;
}

std::vector<Dual> CreditCurveCvaFactory::survival_through_curve(Date v, const std::vector<Date>& dates,
                                                                const std::vector<Dual>& pillars) const {
    using rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
    // The curve is given a node of 1 at v ahead of the pillars, so survival is interpolated from
    // certainty as a discount factor would be.
    std::vector<Date> node_dates{v};
    node_dates.insert(node_dates.end(), pillar_dates.begin(), pillar_dates.end());
    std::vector<Dual> nodes{Dual::constant(1.0)};
    nodes.insert(nodes.end(), pillars.begin(), pillars.begin() + static_cast<std::ptrdiff_t>(pillar_dates.size()));
    auto curve = DiscountTermStructure<Dual>::new_(std::move(node_dates), std::move(nodes), day_counter, interpolator,
                                                   enable_extrapolation);
    std::vector<Dual> out;
    out.reserve(dates.size());
    for (const Date d : dates) {
        const double t = time::daycounter::year_fraction(day_counter, v, d);
        if (!curve || !(t > 0.0)) {
            out.push_back(Dual::constant(1.0));
            continue;
        }
        // The run reads every exposure date on the same curve first; should that be bypassed, a date the curve
        // does not answer adds no default probability.
        auto s = curve->discount_factor(d);
        // Repeating the previous survival makes S[i-1] - S[i] zero for that period. If the curve
        // could not be built at all, every survival is 1 and the CVA is zero.
        if (s) out.push_back(std::move(*s));
        else out.push_back(out.empty() ? Dual::constant(1.0) : out.back());
    }
    return out;
}

AggregatorBundle CreditCurveCvaFactory::create_aggregator(Date v, const std::vector<Date>& dates,
                                                          const std::vector<Dual>& dfs) const {
    std::vector<Dual> p;
    p.reserve(pillar_values.size());
    for (const double x : pillar_values) p.push_back(Dual::make(x));
    const Dual r = Dual::make(recovery);
    auto agg = std::make_unique<CvaAggregator>();
    // Log-linear survival is computed directly, other interpolators go through a curve. An empty
    // pillar list also takes the direct way, which answers 1 at every date.
    if (interpolator != math::interpolation::interpolator::Interpolator::LogLinear && !pillar_dates.empty())
        agg->survival = survival_through_curve(v, dates, p);
    else
        agg->survival = survival_log_linear(v, dates, p);
    agg->lgd = Dual(1.0 - r);
    agg->discount_factors = factors_for_chunk(discount_factors, dfs);
    agg->weight = path_weight(n_paths);
    agg->prepare(dfs);
    AggregatorBundle b;
    // Pillars without a label still shape the survival curve but are not listed among the inputs.
    const std::size_t labelled = std::min(pillar_labels.size(), p.size());
    for (std::size_t k = 0; k < labelled; ++k) b.inputs.emplace_back("CVA." + pillar_labels[k], p[k]);
    b.inputs.emplace_back("CVA.recovery", r);
    b.aggregator = std::move(agg);
    return b;
}

AggregatorBundle FvaFactory::create_aggregator(Date, const std::vector<Date>& dates, const std::vector<Dual>& dfs) const {
    const Dual s = Dual::make(funding_spread);
    auto agg = std::make_unique<FvaAggregator>();
    agg->funding_spread = FvaAggregator::Constant{s};
    agg->discount_factors = factors_for_chunk(discount_factors, dfs);
    agg->weight = path_weight(n_paths);
    // Runs last because it reads the spread and the discount factors assigned above.
    agg->prepare(dates, dfs);
    AggregatorBundle b;
    b.inputs = {{"FVA.funding_spread", s}};
    b.aggregator = std::move(agg);
    return b;
}

// The spread at each date is the pillar spread, interpolated linearly and held flat outside the
// pillars, plus the zero rate of the optional spread curve. Either part may be absent and then
// counts as zero.
AggregatorBundle FundingCurveFvaFactory::create_aggregator(Date v, const std::vector<Date>& dates,
                                                           const std::vector<Dual>& dfs) const {
    std::vector<Dual> p;
    p.reserve(pillar_values.size());
    for (const double x : pillar_values) p.push_back(Dual::make(x));
    std::optional<rates::yieldtermstructure::zeroratetermstructure::ZeroRateTermStructure<Dual>> curve;
    if (funding_spread_curve) curve = funding_spread_curve->to_dual();
    const std::size_t n = pillar_dates.size();
    std::vector<double> times(n);
    for (std::size_t k = 0; k < n; ++k) times[k] = time::daycounter::year_fraction(day_counter, v, pillar_dates[k]);
    std::vector<Dual> spreads;
    spreads.reserve(dates.size());
    for (const Date d : dates) {
        const double t = time::daycounter::year_fraction(day_counter, v, d);
        Dual base = Dual::constant(0.0);
        if (n > 0) {
            if (t <= times[0]) {
                base = p[0];
            } else if (t > times[n - 1]) {
                base = p[n - 1];
            } else {
                std::size_t k = 1;
                while (!(t <= times[k])) ++k;
                // With pillars of 0.01 at 1 year and 0.02 at 3 years, t = 1.5 gives frac = 0.25
                // and a spread of 0.0125.
                const double frac = (t - times[k - 1]) / (times[k] - times[k - 1]);
                base = Dual(p[k - 1] + (p[k] - p[k - 1]) * frac);
            }
        }
        if (curve) {
            // The curve is read on its own day counter and reference date, which may differ from
            // those used for the pillars.
            const double tc = time::daycounter::year_fraction(curve->day_counter(), curve->reference_date(), d);
            // The run checks the curve at every exposure date; should that be bypassed, the date adds nothing.
            auto z = curve->zero_rate_from_time(tc);
            if (z) base = Dual(base + *z);
        }
        spreads.push_back(base);
    }
    auto agg = std::make_unique<FvaAggregator>();
    agg->funding_spread = FvaAggregator::PerDate{std::move(spreads)};
    agg->discount_factors = factors_for_chunk(discount_factors, dfs);
    agg->weight = path_weight(n_paths);
    agg->prepare(dates, dfs);
    AggregatorBundle b;
    const std::size_t labelled = std::min(pillar_labels.size(), p.size());
    for (std::size_t k = 0; k < labelled; ++k) b.inputs.emplace_back("FVA." + pillar_labels[k], p[k]);
    // The rates listed are those of the same converted curve that was read for the spreads above,
    // so each input is one the result was computed from.
    if (curve)
        for (std::size_t k = 0; k < curve->dates().size(); ++k)
            b.inputs.emplace_back("FVA.funding_spread." + curve->dates()[k].to_string(), curve->rates()[k]);
    b.aggregator = std::move(agg);
    return b;
}

}  // namespace marivel::xva::aggregator
