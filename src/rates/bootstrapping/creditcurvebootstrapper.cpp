#include "rates/bootstrapping/creditcurvebootstrapper.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "core/elements/curvesamples.hpp"
#include "instruments/credit/recovery.hpp"
#include "math/linalg.hpp"
#include "math/solvers/bisection.hpp"
#include "math/solvers/vectornewton.hpp"
#include "rates/yieldtermstructure/pillarinterpolation.hpp"
#include "utils/cancellation.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"

namespace marivel::rates::bootstrapping::creditcurvebootstrapper {

double StripContext::pillar_time(std::size_t k) const {
    return time::daycounter::year_fraction(day_counter, reference_date, pillar_dates[k]);
}

double StripContext::integrated_hazard(const std::vector<double>& hazards, double t) const {
    double h = 0.0;
    double lo = 0.0;
    for (std::size_t i = 0; i < hazards.size(); ++i) {
        const bool last = i + 1 == hazards.size();
        const double hi = last ? std::numeric_limits<double>::infinity() : pillar_time(i);
        const double upto = std::min(t, hi);
        if (upto > lo) h += hazards[i] * (upto - lo);
        if (t <= hi) break;
        lo = hi;
    }
    return h;
}

double StripContext::survival_at_pillar(const std::vector<double>& hazards, std::size_t k) const {
    return std::exp(-integrated_hazard(hazards, pillar_time(k)));
}

std::vector<double> StripContext::survivals_at_pillars(const std::vector<double>& hazards) const {
    std::vector<double> out;
    out.reserve(pillar_dates.size());
    for (std::size_t k = 0; k < pillar_dates.size(); ++k) out.push_back(survival_at_pillar(hazards, k));
    return out;
}

Result<std::vector<double>> StripContext::survivals_at_pillars(const std::vector<double>& hazards,
                                                               utils::cancellation::WorkMeter& meter) const {
    std::vector<double> out;
    out.reserve(pillar_dates.size());
    for (std::size_t k = 0; k < pillar_dates.size(); ++k) {
        if (meter.stop_after(1 + k)) return utils::cancellation::cancelled();
        out.push_back(survival_at_pillar(hazards, k));
    }
    return out;
}

Result<std::vector<PremiumPeriod>> StripContext::premium_periods(std::size_t k) const {
    return instruments::credit::creditdefaultswap::premium_periods(reference_date, pillar_dates[k], premium_frequency,
                                                                   premium_calendar);
}

namespace {
// The hazards the strip may find, and how far a quote's CDS may be left from zero per unit notional.
constexpr double kMaxHazard = 20.0;
constexpr double kTolerance = 1e-12;

// A CDS whose first premium date rolled past the reference date counts survival from it, as a traded one does.
std::optional<Date> late_start(const StripContext& c, const std::vector<PremiumPeriod>& periods) {
    if (periods.empty() || !(periods.front().start > c.reference_date)) return std::nullopt;
    return periods.front().start;
}
}  // namespace

Result<double> HazardObjective::call(double x) {
    hazards.push_back(x);
    double premium = 0.0;
    double protection = 0.0;
    double s_prev = 1.0;
    if (const auto start = late_start(*context, periods))
        s_prev = std::exp(-context->integrated_hazard(
            hazards, time::daycounter::year_fraction(context->day_counter, context->reference_date, *start)));
    Status failure;
    for (const PremiumPeriod& period : periods) {
        // A period reads every hazard up to its end.
        if (meter && meter->stop_after(hazards.size())) {
            stopped = true;
            failure = utils::cancellation::cancelled();
            break;
        }
        if (period.payment <= context->reference_date) continue;
        const double accrual = time::daycounter::year_fraction(day_counter, period.start, period.end);
        auto df = context->discount_curve.discount_factor(period.payment);
        if (!df) {
            failure = std::move(df).error();
            break;
        }
        const double t = time::daycounter::year_fraction(context->day_counter, context->reference_date, period.end);
        const double s = std::exp(-context->integrated_hazard(hazards, t));
        premium += spread * accrual * *df * (s + 0.5 * (s_prev - s));
        protection += (1.0 - context->recovery) * *df * (s_prev - s);
        s_prev = s;
    }
    hazards.pop_back();
    if (!failure) return std::move(failure).error();
    return premium - protection;
}

Result<std::vector<double>> StripContext::strip(const std::vector<double>& spreads) const {
    std::vector<double> hazards;
    hazards.reserve(spreads.size());
    utils::cancellation::WorkMeter meter;
    for (std::size_t k = 0; k < spreads.size() && k < pillar_dates.size(); ++k) {
        const double spread = spreads[k];
        if (!(spread > 0.0)) {
            hazards.push_back(kMinHazard);
            continue;
        }
        MV_TRY(auto periods, premium_periods(k));
        HazardObjective objective{this, hazards, std::move(periods), spread, premium_day_counters[k], &meter};
        const math::solvers::bisection::Bisection bisection{kMinHazard, kMaxHazard, kTolerance, 200};
        auto root = bisection.solve(objective);
        if (objective.stopped) return utils::cancellation::cancelled();
        if (!root)
            return MVError::solver(format("Credit strip failed at pillar {} ({}): {}", k, pillar_dates[k],
                                          root.error().to_string()));
        hazards.push_back(root->solution);
    }
    return hazards;
}

namespace {

using math::linalg::Matrix;

// A pillar's CDS as the survival strip reads it: each counted period's accrual, payment discount factor and
// survival time, and the time survival is counted from where the first premium date rolled past the reference.
struct PremiumTerm {
    double accrual = 0.0;
    double df = 0.0;
    double t = 0.0;
};
struct PillarTerms {
    std::optional<double> start;
    std::vector<PremiumTerm> terms;
};

// The periods as the hazard objective walks them.
Result<PillarTerms> pillar_terms(const StripContext& c, const std::vector<PremiumPeriod>& periods,
                                 DayCounter accrual_day_counter) {
    PillarTerms out;
    if (const auto start = late_start(c, periods))
        out.start = time::daycounter::year_fraction(c.day_counter, c.reference_date, *start);
    out.terms.reserve(periods.size());
    for (const PremiumPeriod& period : periods) {
        if (period.payment <= c.reference_date) continue;
        MV_TRY(const double df, c.discount_curve.discount_factor(period.payment));
        out.terms.push_back({time::daycounter::year_fraction(accrual_day_counter, period.start, period.end), df,
                             time::daycounter::year_fraction(c.day_counter, c.reference_date, period.end)});
    }
    return out;
}

// The survival curve the strip builds, on plain numbers: 1 at the reference date and a survival at each pillar,
// over the times and with the interpolation of the stripped curve, so a reading here is the curve's own.
class PillarSurvivals {
public:
    explicit PillarSurvivals(const StripContext& c) : ys_(c.pillar_dates.size() + 1, 1.0) {
        std::vector<double> times;
        times.reserve(ys_.size());
        times.push_back(time::daycounter::year_fraction(c.day_counter, c.reference_date, c.reference_date));
        for (std::size_t k = 0; k < c.pillar_dates.size(); ++k) times.push_back(c.pillar_time(k));
        interpolation_ = yieldtermstructure::pillarinterpolation::PillarInterpolation(std::move(times), c.interpolator,
                                                                                      c.extrapolate, false);
        refresh();
    }
    // The curve through these survivals at the pillars.
    void through(const std::vector<double>& survivals) {
        ys_[0] = 1.0;
        std::copy(survivals.begin(), survivals.end(), ys_.begin() + 1);
        refresh();
    }
    // The curve through 1 at pillar m and 0 elsewhere: an interpolation linear in its ordinates reads there the
    // weight of pillar m's survival.
    void unit(std::size_t m) {
        std::fill(ys_.begin(), ys_.end(), 0.0);
        ys_[m + 1] = 1.0;
        refresh();
    }
    Result<double> at(double t) const { return interpolation_.at<double>(t, std::span<const double>(ys_)); }

private:
    void refresh() { interpolation_.refresh<double>(std::span<const double>(ys_)); }

    yieldtermstructure::pillarinterpolation::PillarInterpolation interpolation_;
    std::vector<double> ys_;
};

// Premium leg minus protection leg of a pillar's CDS per unit notional on the curve, in the hazard objective's
// arithmetic.
Result<double> survival_residual(const PillarTerms& p, double spread, double recovery, const PillarSurvivals& curve) {
    double premium = 0.0;
    double protection = 0.0;
    double s_prev = 1.0;
    if (p.start) {
        MV_TRY(s_prev, curve.at(*p.start));
    }
    for (const PremiumTerm& term : p.terms) {
        MV_TRY(const double s, curve.at(term.t));
        premium += spread * term.accrual * term.df * (s + 0.5 * (s_prev - s));
        protection += (1.0 - recovery) * term.df * (s_prev - s);
        s_prev = s;
    }
    return premium - protection;
}

// d residual / d spread of a pillar's CDS on the curve: its premium leg per unit of spread.
Result<double> risky_annuity(const PillarTerms& p, const PillarSurvivals& curve) {
    double annuity = 0.0;
    double s_prev = 1.0;
    if (p.start) {
        MV_TRY(s_prev, curve.at(*p.start));
    }
    for (const PremiumTerm& term : p.terms) {
        MV_TRY(const double s, curve.at(term.t));
        annuity += term.accrual * term.df * (s + 0.5 * (s_prev - s));
        s_prev = s;
    }
    return annuity;
}

// The strip on the survivals at the pillars, for an interpolation other than LogLinear. Such an interpolation
// is linear in its ordinates, so every residual is affine in the survivals: the Jacobian is fixed, formed once
// from the interpolation's weights, and Newton's first step from any point is the solution, later ones only
// polish its rounding. A pillar without a positive spread keeps hazard kMinHazard over its interval:
// S_k = S_{k-1} exp(-kMinHazard (T_k - T_{k-1})).
struct SurvivalStrip {
    const StripContext* context = nullptr;
    std::vector<double> spreads;
    std::vector<bool> solved;        // by pillar: a positive spread
    std::vector<PillarTerms> terms;  // by pillar, of the solved ones
    std::vector<double> flat;        // by pillar, of the others: the survival's ratio to the one before
    Matrix fixed_jacobian;
    PillarSurvivals curve;
    utils::cancellation::WorkMeter* meter = nullptr;

    // The residual of every pillar at survivals x (the curve is left through x).
    Result<std::vector<double>> call(const std::vector<double>& x) {
        curve.through(x);
        std::vector<double> out(x.size());
        for (std::size_t k = 0; k < x.size(); ++k) {
            if (meter->stop_after(1 + terms[k].terms.size())) return utils::cancellation::cancelled();
            if (!solved[k]) {
                out[k] = x[k] - flat[k] * (k == 0 ? 1.0 : x[k - 1]);
                continue;
            }
            MV_TRY(out[k], survival_residual(terms[k], spreads[k], context->recovery, curve));
        }
        return out;
    }
    Result<Matrix> jacobian(const std::vector<double>&) const { return fixed_jacobian; }
};

// d residual_k / d survival_m of every pillar: the legs' slopes in each period's survivals times the weights the
// curve gives pillar m's survival there.
Result<Matrix> survival_jacobian(SurvivalStrip& strip) {
    const std::size_t n = strip.spreads.size();
    const double loss = 1.0 - strip.context->recovery;
    Matrix out(n, std::vector<double>(n, 0.0));
    for (std::size_t k = 0; k < n; ++k)
        if (!strip.solved[k]) {
            out[k][k] = 1.0;
            if (k > 0) out[k][k - 1] = -strip.flat[k];
        }
    for (std::size_t m = 0; m < n; ++m) {
        strip.curve.unit(m);
        for (std::size_t k = 0; k < n; ++k) {
            if (!strip.solved[k]) continue;
            const PillarTerms& p = strip.terms[k];
            if (strip.meter->stop_after(1 + p.terms.size())) return utils::cancellation::cancelled();
            double w_prev = 0.0;
            if (p.start) {
                MV_TRY(w_prev, strip.curve.at(*p.start));
            }
            double d = 0.0;
            for (const PremiumTerm& term : p.terms) {
                MV_TRY(const double w, strip.curve.at(term.t));
                const double half_premium = 0.5 * strip.spreads[k] * term.accrual;
                d += term.df * ((half_premium + loss) * w + (half_premium - loss) * w_prev);
                w_prev = w;
            }
            out[k][m] = d;
        }
    }
    return out;
}

// Where the survivals leave the strip's bracket: the first pillar whose survival is not reached from the one
// before by an average hazard rate in [kMinHazard, kMaxHazard] (a pillar without a positive spread keeps
// kMinHazard by construction).
Status check_survivals(const StripContext& c, const SurvivalStrip& strip, const std::vector<double>& survivals) {
    double before = 1.0;
    double t_before = 0.0;
    for (std::size_t k = 0; k < survivals.size(); ++k) {
        const double t = c.pillar_time(k);
        const double hazard = std::log(before / survivals[k]) / (t - t_before);
        if (strip.solved[k] && !(survivals[k] > 0.0 && hazard >= kMinHazard && hazard <= kMaxHazard)) {
            const std::string where =
                survivals[k] > 0.0 ? format("an average hazard rate of {} after the pillar before", utils::fmt::display(hazard))
                                   : std::string("which is not a probability");
            return MVError::solver(format("Credit strip failed at pillar {} ({}): under {} interpolation its CDS is "
                                          "worth nothing at a survival probability of {} there, {}; the strip takes "
                                          "hazard rates from 1e-12 to 20",
                                          k, c.pillar_dates[k], math::interpolation::interpolator::name(c.interpolator),
                                          utils::fmt::display(survivals[k]), where));
        }
        before = survivals[k];
        t_before = t;
    }
    return {};
}

struct SurvivalSolution {
    std::vector<double> survivals;
    std::vector<std::vector<PremiumPeriod>> periods;  // by pillar, of the solved ones
    std::vector<PillarTerms> terms;
    std::vector<bool> solved;
    Matrix jacobian;  // d residual / d survival
};

Result<SurvivalSolution> solve_survivals(const StripContext& c, const std::vector<double>& spreads,
                                         utils::cancellation::WorkMeter& meter) {
    const std::size_t n = std::min(spreads.size(), c.pillar_dates.size());
    // Times the curve cannot interpolate between: a pillar on the reference date's time or on its neighbour's.
    double t_before = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double t = c.pillar_time(k);
        if (!(t > t_before))
            return MVError::solver(format("Credit strip failed at pillar {} ({}): its time {} by {} is not after the "
                                          "time {} of the pillar or reference date before it",
                                          k, c.pillar_dates[k], utils::fmt::display(t),
                                          time::daycounter::name(c.day_counter), utils::fmt::display(t_before)));
        t_before = t;
    }
    SurvivalStrip strip{&c, std::vector<double>(spreads.begin(), spreads.begin() + static_cast<std::ptrdiff_t>(n)),
                        std::vector<bool>(n, false), std::vector<PillarTerms>(n), std::vector<double>(n, 1.0),
                        {}, PillarSurvivals(c), &meter};
    std::vector<std::vector<PremiumPeriod>> periods(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (!(strip.spreads[k] > 0.0)) {
            strip.flat[k] = std::exp(-kMinHazard * (c.pillar_time(k) - (k == 0 ? 0.0 : c.pillar_time(k - 1))));
            continue;
        }
        strip.solved[k] = true;
        MV_TRY(periods[k], c.premium_periods(k));
        MV_TRY(strip.terms[k], pillar_terms(c, periods[k], c.premium_day_counters[k]));
    }
    MV_TRY(strip.fixed_jacobian, survival_jacobian(strip));
    const auto under = math::interpolation::interpolator::name(c.interpolator);
    auto lu = math::linalg::LuFactor::factor(strip.fixed_jacobian);
    if (!lu)
        return std::move(lu).error().context(
            format("Credit strip failed: under {} interpolation its CDS do not fix the survivals at its pillars",
                   under));
    // One step from survival 1 everywhere is the solution; outside the bracket it names the pillar.
    std::vector<double> x(n, 1.0);
    MV_TRY(const std::vector<double> r, strip.call(x));
    const std::vector<double> step = lu->solve(r);
    for (std::size_t k = 0; k < n; ++k) x[k] -= step[k];
    MV_CHECK(check_survivals(c, strip, x));
    const math::solvers::vectornewton::VectorNewton newton;
    auto polished = newton.solve(strip, std::move(x));
    if (!polished)
        return std::move(polished).error().context(format("Credit strip failed under {} interpolation", under));
    if (polished->limit_reached && !(polished->value < kTolerance))
        return MVError::solver(format("Credit strip failed: under {} interpolation its CDS are still worth {} per "
                                      "unit notional after {} Newton steps",
                                      under, utils::fmt::display(polished->value),
                                      math::solvers::vectornewton::VectorNewton::kMaxSteps));
    MV_CHECK(check_survivals(c, strip, polished->solution));
    return SurvivalSolution{std::move(polished->solution), std::move(periods), std::move(strip.terms),
                            std::move(strip.solved), std::move(strip.fixed_jacobian)};
}

}  // namespace

Result<std::vector<double>> StripContext::strip_survivals(const std::vector<double>& spreads) const {
    if (interpolator == Interpolator::LogLinear) {
        MV_TRY(const std::vector<double> hazards, strip(spreads));
        utils::cancellation::WorkMeter meter;
        return survivals_at_pillars(hazards, meter);
    }
    utils::cancellation::WorkMeter meter;
    MV_TRY(SurvivalSolution solution, solve_survivals(*this, spreads, meter));
    return std::move(solution.survivals);
}

namespace {
struct CdsPillar {
    Date maturity;
    double spread;
    std::string identifier;
    DayCounter day_counter;
};

// The length of [0, t] inside hazard segment m of a strip of `count` hazards, the last one open-ended.
double segment_length(const StripContext& c, std::size_t count, std::size_t m, double t) {
    const double lo = m == 0 ? 0.0 : c.pillar_time(m - 1);
    const double hi = m + 1 == count ? std::numeric_limits<double>::infinity() : c.pillar_time(m);
    return std::max(0.0, std::min(t, hi) - lo);
}

// The exact partials of pillar k's residual (the objective's formula) at the solved hazards: row k of the
// strip's Jacobian in the hazards, and the partial in the pillar's spread.
Status residual_partials(const StripContext& c, const std::vector<PremiumPeriod>& periods,
                         const std::vector<double>& hazards, std::size_t k, double spread,
                         DayCounter accrual_day_counter, std::vector<double>& d_hazard, double& d_spread,
                         utils::cancellation::WorkMeter& meter) {
    const std::size_t count = k + 1;
    const std::vector<double> own(hazards.begin(), hazards.begin() + static_cast<std::ptrdiff_t>(count));
    d_hazard.assign(count, 0.0);
    d_spread = 0.0;
    double s_prev = 1.0;
    std::optional<double> t_prev;  // none while the previous survival is the constant one
    if (const auto start = late_start(c, periods)) {
        t_prev = time::daycounter::year_fraction(c.day_counter, c.reference_date, *start);
        s_prev = std::exp(-c.integrated_hazard(own, *t_prev));
    }
    for (const PremiumPeriod& period : periods) {
        if (meter.stop_after(2 * count)) return utils::cancellation::cancelled();
        if (period.payment <= c.reference_date) continue;
        const double accrual = time::daycounter::year_fraction(accrual_day_counter, period.start, period.end);
        MV_TRY(const double df, c.discount_curve.discount_factor(period.payment));
        const double t = time::daycounter::year_fraction(c.day_counter, c.reference_date, period.end);
        const double s = std::exp(-c.integrated_hazard(own, t));
        d_spread += accrual * df * (s + 0.5 * (s_prev - s));
        // premium - protection = D (a spread (s + s_prev) / 2 - (1 - R) (s_prev - s))
        const double by_s = df * (0.5 * spread * accrual + (1.0 - c.recovery));
        const double by_s_prev = df * (0.5 * spread * accrual - (1.0 - c.recovery));
        for (std::size_t m = 0; m < count; ++m) {
            double d = -by_s * s * segment_length(c, count, m, t);
            if (t_prev) d -= by_s_prev * s_prev * segment_length(c, count, m, *t_prev);
            d_hazard[m] += d;
        }
        s_prev = s;
        t_prev = t;
    }
    return {};
}

// The residual of pillar k at the solved hazards on another discount curve.
Result<double> residual_on(const StripContext& c, const std::vector<PremiumPeriod>& periods,
                           const std::vector<double>& hazards, std::size_t k, double spread, DayCounter accrual,
                           utils::cancellation::WorkMeter& meter) {
    HazardObjective objective{&c, std::vector<double>(hazards.begin(), hazards.begin() + static_cast<std::ptrdiff_t>(k)),
                              periods, spread, accrual, &meter};
    return objective.call(hazards[k]);
}

// d survival_i / d hazard_m of the final curve.
Result<Matrix> survival_by_hazard(const StripContext& c, const std::vector<double>& hazards,
                                  utils::cancellation::WorkMeter& meter) {
    const std::size_t n = hazards.size();
    MV_TRY(const std::vector<double> survivals, c.survivals_at_pillars(hazards, meter));
    Matrix out(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
        if (meter.stop_after(n)) return utils::cancellation::cancelled();
        for (std::size_t m = 0; m < n; ++m)
            out[i][m] = -survivals[i] * segment_length(c, n, m, c.pillar_time(i));
    }
    return out;
}

Result<Matrix> multiply(const Matrix& a, const Matrix& b, utils::cancellation::WorkMeter& meter) {
    const std::size_t cols = b.empty() ? 0 : b[0].size();
    Matrix out(a.size(), std::vector<double>(cols, 0.0));
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t k = 0; k < a[i].size() && k < b.size(); ++k) {
            if (meter.stop_after(1 + cols)) return utils::cancellation::cancelled();
            if (a[i][k] == 0.0) continue;
            for (std::size_t j = 0; j < cols; ++j) out[i][j] += a[i][k] * b[k][j];
        }
    return out;
}

// How the discount curve's nodes after the first move with its pillar values: its sensitivity matrix, or
// the identity when the pillars are the factors themselves; none when neither holds (the strip then keeps
// no dependence on that curve).
std::optional<Matrix> node_by_pillar(const core::elements::curveelement::ADCurveElement& curve, std::size_t n_nodes,
                                     std::size_t n_pillars) {
    if (n_nodes == 0) return std::nullopt;
    if (const auto* ift = curve.ift_sensitivities()) {
        if (ift->size() < n_nodes - 1) return std::nullopt;
        return Matrix(ift->begin(), ift->begin() + static_cast<std::ptrdiff_t>(n_nodes - 1));
    }
    const auto nodes = curve.nodes();
    const auto pillars = curve.pillars();
    if (!nodes || !pillars || nodes->size() != n_nodes || pillars->size() + 1 != n_nodes) return std::nullopt;
    for (std::size_t p = 0; p < pillars->size(); ++p)
        if ((*pillars)[p].second->value() != (*nodes)[p + 1].second.value()) return std::nullopt;
    Matrix identity(n_nodes - 1, std::vector<double>(n_pillars, 0.0));
    for (std::size_t p = 0; p + 1 < n_nodes; ++p) identity[p][p] = 1.0;
    return identity;
}
// A strip that finds no hazard rate: the curve, and whether its spread quotes look like percentages (a spread
// of 1 is 10,000 basis points, which no hazard rate of the strip's bracket prices), as a rate curve's solve says.
[[gnu::cold, gnu::noinline]] MVError strip_failure(MVError error, const MarketIndex& curve,
                                                   const std::vector<CdsPillar>& pillars, Date reference) {
    std::string text = format("stripping credit curve {}", curve);
    if (reference.is_null())
        return std::move(error).context(format("{}: its CDS run from the quotes' reference date {}, the null date, "
                                               "which stands for no date: give the QuoteStore the date of its quotes",
                                               text, reference));
    bool percent = false;
    for (const CdsPillar& p : pillars)
        if (std::fabs(p.spread) > 1.0) {
            text += format(": its spread quotes look like percentages ({} = {}): give spreads as decimals, 0.01 for 1% "
                           "(100 basis points)",
                           p.identifier, utils::fmt::display(p.spread));
            percent = true;
            break;
        }
    // The strip's own text counts pillars from 0 in date order: name the quote at that pillar, and the one before
    // it, whose hazards it builds on.
    const std::string& detail = error.innermost().detail();
    for (std::size_t k = 0; k < pillars.size() && !percent; ++k) {
        if (!detail.starts_with(format("Credit strip failed at pillar {} ({})", k, pillars[k].maturity))) continue;
        text += format(": no hazard rate from 1e-12 to 20 reprices quote {} ({})", pillars[k].identifier,
                       utils::fmt::display(pillars[k].spread));
        if (k > 0)
            text += format(" after {} ({}): a spread far below an earlier one would need a negative hazard rate, one "
                           "far above it more than 20",
                           pillars[k - 1].identifier, utils::fmt::display(pillars[k - 1].spread));
        text += "; give spreads as decimals, 0.01 for 100 basis points";
        break;
    }
    return std::move(error).context(std::move(text));
}
}  // namespace

Result<CreditCurveElement> strip_credit_curve(const CreditCurveConfiguration& config,
                                              const quotes::quoteselector::QuoteSelector& quotes,
                                              quotes::quote::Level level,
                                              const std::unordered_map<MarketIndex, DiscountCurveElement>& discount_curves) {
    using ad::dual::Dual;
    using Curve = yieldtermstructure::discounttermstructure::DiscountTermStructure<Dual>;
    // Before anything is stripped: without protection to buy (recovery 1) no hazard prices a quote, and the
    // bisection's failure would name neither the recovery nor the curve.
    MV_CHECK(::marivel::instruments::credit::recovery::check(format("Credit curve {}", config.market_index),
                                                             config.recovery));
    auto found = discount_curves.find(config.discount_index);
    if (found == discount_curves.end())
        return MVError::not_found(
            format("Discount curve {} required by credit curve {}", config.discount_index, config.market_index))
            .context(format("credit curve {} discounts on {}, its discount_index, which no curve configuration "
                            "provides: add one for {}, or give the credit curve a configured curve as discount_index",
                            config.market_index, config.discount_index, config.discount_index));
    // Read by date only, so on the curve's own clock; a curve not log-linear in its factors is read at every
    // day, so the factors between its nodes are the curve's own.
    namespace samples = core::elements::curvesamples;
    DayCounter own_clock = config.day_counter;
    samples::CurveSamples sampled;
    {
        const auto own = found->second.curve();
        own_clock = own->day_counter();
        MV_TRY(sampled, samples::sample_curve(*own, own_clock, samples::Sampling::OwnFactors));
    }
    MV_TRY(auto discount, yieldtermstructure::discounttermstructure::DiscountTermStructure<double>::new_(
                              sampled.dates, sampled.factors, own_clock,
                              math::interpolation::interpolator::Interpolator::LogLinear, true));
    // Such a frequency gives no premium dates to generate.
    if (config.premium_frequency == Frequency::OtherFrequency)
        return MVError::invalid_value(format("Credit curve {} has premium frequency {}, which has no tenor",
                                             config.market_index, time::enums::name(config.premium_frequency)));

    const Date reference = quotes.reference_date();
    std::vector<CdsPillar> pillars;
    for (const std::string& id : config.quotes) {
        std::optional<quotes::quote::Quote> q = quotes.select(id);
        if (!q)
            return MVError::not_found(format("CDS quote {}", id))
                .context(format("credit curve {} lists quote {}, which the quote store does not hold: add it to the "
                                "QuoteStore, or leave it out of the configuration's quotes",
                                config.market_index, id));
        if (!q->details.tenor) return MVError::invalid_value(format("CDS quote {} has no tenor", id));
        MV_TRY(double spread, q->value(level));
        if (!std::isfinite(spread))
            return MVError::invalid_value(format("CDS quote {} has a spread that is not finite ({})", id, spread));
        MV_TRY(Date maturity, reference.checked_add_period(*q->details.tenor));
        pillars.push_back({maturity, spread, id, q->details.day_counter.value_or(config.day_counter)});
    }
    if (pillars.empty()) return MVError::invalid_value(format("Credit curve {} has no quotes", config.market_index));
    std::stable_sort(pillars.begin(), pillars.end(),
                     [](const CdsPillar& a, const CdsPillar& b) { return a.maturity < b.maturity; });
    for (std::size_t k = 1; k < pillars.size(); ++k)
        if (pillars[k].maturity == pillars[k - 1].maturity)
            return MVError::invalid_value(format("Credit curve {} has duplicate pillar maturities", config.market_index));

    // The sensitivities hold a few matrices of n x n at once (the strip's Jacobian and its factorisation,
    // the spreads' columns and their solves, the survivals' slopes and their product).
    constexpr double kSquareMatrices = 8.0;
    const double pillar_count = static_cast<double>(pillars.size());
    MV_CHECK(utils::memorybudget::check_lazily(kSquareMatrices * pillar_count * pillar_count * sizeof(double), [&] {
        return format("the sensitivity matrix of credit curve {} to its {} CDS quotes", config.market_index,
                      pillars.size());
    }));

    // Each quote's CDS is the swap traded on these terms, its premium dates rolling on the discount index's
    // calendar, so a swap at the quoted spread is worth nothing.
    namespace cds = instruments::credit::creditdefaultswap;
    StripContext context{std::move(discount),      {},
                         {},                       config.recovery,
                         reference,                config.premium_frequency,
                         config.day_counter,       cds::premium_calendar(config.discount_index),
                         config.interpolator,      config.enable_extrapolation};
    std::vector<double> spreads;
    std::vector<std::string> labels;
    for (const CdsPillar& p : pillars) {
        context.pillar_dates.push_back(p.maturity);
        context.premium_day_counters.push_back(p.day_counter);
        spreads.push_back(p.spread);
        labels.push_back(p.identifier);
    }
    // Under LogLinear the curve is the hazards' own, solved pillar by pillar; under any other interpolation the
    // survivals at the pillars are solved together on the curve as it reads them.
    const bool by_hazards = config.interpolator == Interpolator::LogLinear;
    utils::cancellation::WorkMeter meter;
    std::vector<double> hazards;
    std::vector<double> survivals;
    std::optional<SurvivalSolution> by_survivals;
    if (by_hazards) {
        auto stripped = context.strip(spreads);
        if (!stripped) return strip_failure(std::move(stripped).error(), config.market_index, pillars, reference);
        hazards = std::move(stripped).value();
        MV_TRY(survivals, context.survivals_at_pillars(hazards, meter));
    } else {
        auto stripped = solve_survivals(context, spreads, meter);
        if (!stripped) return strip_failure(std::move(stripped).error(), config.market_index, pillars, reference);
        by_survivals = std::move(stripped).value();
        survivals = by_survivals->survivals;
    }
    const std::size_t n = spreads.size();
    // The curve through the solved survivals, as the residuals of the survival strip read it.
    std::optional<PillarSurvivals> solved_curve;
    if (!by_hazards) {
        solved_curve.emplace(context);
        solved_curve->through(survivals);
    }

    // Implicit function theorem on the strip: F(u; spreads, discount nodes) = 0 with the exact Jacobian in its
    // unknowns u, the hazards (lower triangular: pillar k reads hazards 0..k) or the survivals; a pillar without
    // a positive spread keeps its hazard.
    std::vector<std::vector<PremiumPeriod>> periods(n);
    Matrix jacobian(n, std::vector<double>(n, 0.0));
    Matrix by_spread(n, std::vector<double>(n, 0.0));
    std::vector<bool> solved(n, false);
    if (by_hazards) {
        for (std::size_t k = 0; k < n; ++k) {
            if (!(spreads[k] > 0.0)) {
                jacobian[k][k] = 1.0;
                continue;
            }
            solved[k] = true;
            MV_TRY(periods[k], context.premium_periods(k));
            std::vector<double> row;
            double d_spread = 0.0;
            MV_CHECK(residual_partials(context, periods[k], hazards, k, spreads[k], context.premium_day_counters[k],
                                       row, d_spread, meter));
            for (std::size_t m = 0; m <= k; ++m) jacobian[k][m] = row[m];
            by_spread[k][k] = d_spread;
        }
    } else {
        jacobian = std::move(by_survivals->jacobian);
        periods = std::move(by_survivals->periods);
        solved = by_survivals->solved;
        for (std::size_t k = 0; k < n; ++k)
            if (solved[k]) {
                MV_TRY(by_spread[k][k], risky_annuity(by_survivals->terms[k], *solved_curve));
            }
    }
    MV_TRY(const auto lu, math::linalg::LuFactor::factor(jacobian));
    // d survival / d unknown: the identity when the unknowns are the survivals.
    std::optional<Matrix> survival_by_h;
    if (by_hazards) {
        MV_TRY(survival_by_h, survival_by_hazard(context, hazards, meter));
    }
    const auto to_survivals = [&](Matrix by_unknown) -> Result<Matrix> {
        if (!survival_by_h) return by_unknown;
        return multiply(*survival_by_h, by_unknown, meter);
    };
    MV_TRY(Matrix by_spread_solved, lu.solve_columns(by_spread));
    MV_TRY(Matrix sensitivities, to_survivals(std::move(by_spread_solved)));
    for (auto& row : sensitivities)
        for (double& v : row) v = -v;

    // The discount curve's pillar values reach the survivals through the discount factors the strip read.
    std::vector<Dual> discount_values;
    std::vector<std::string> discount_labels;
    {
        const auto element_curve = found->second.curve();
        const auto plain_nodes = context.discount_curve.nodes();
        const auto pillars = element_curve->pillars();
        const std::size_t n_nodes = plain_nodes ? plain_nodes->size() : 0;
        const std::size_t n_pillars = pillars ? pillars->size() : 0;
        // Each solved pillar's residual differenced between the discount curve rebuilt on two sets of factors.
        const auto slopes = [&](const std::vector<Date>& dates, const std::vector<double>* sides,
                                double h) -> Result<std::vector<double>> {
            std::vector<double> up(n), down(n);
            for (int side = 0; side < 2; ++side) {
                MV_TRY(auto curve, yieldtermstructure::discounttermstructure::DiscountTermStructure<double>::new_(
                                       dates, sides[side], context.discount_curve.day_counter(),
                                       context.discount_curve.interpolator(), true));
                StripContext bumped{std::move(curve),      context.pillar_dates,     context.premium_day_counters,
                                    context.recovery,      context.reference_date,   context.premium_frequency,
                                    context.day_counter,   context.premium_calendar, context.interpolator,
                                    context.extrapolate};
                for (std::size_t k = 0; k < n; ++k) {
                    if (!solved[k]) continue;
                    double r = 0.0;
                    if (by_hazards) {
                        MV_TRY(r, residual_on(bumped, periods[k], hazards, k, spreads[k],
                                              context.premium_day_counters[k], meter));
                    } else {
                        if (meter.stop_after(1 + periods[k].size())) return utils::cancellation::cancelled();
                        MV_TRY(const PillarTerms terms,
                               pillar_terms(bumped, periods[k], context.premium_day_counters[k]));
                        MV_TRY(r, survival_residual(terms, spreads[k], context.recovery, *solved_curve));
                    }
                    (side == 0 ? up : down)[k] = r;
                }
            }
            std::vector<double> out(n);
            for (std::size_t k = 0; k < n; ++k) out[k] = (up[k] - down[k]) / (2.0 * h);
            return out;
        };
        // The residuals' derivatives by the discount curve's pillar values.
        std::optional<Matrix> by_input;
        if (sampled.every_day) {
            // Every day's factor moves with the pillars through the curve's own interpolation: the residuals are
            // differenced along each pillar's column rather than node by node.
            MV_TRY(auto rows, samples::sample_sensitivities(*element_curve, sampled.dates));
            if (rows && !rows->empty()) {
                const std::size_t n_inputs = (*rows)[0].size();
                Matrix by_pillar(n, std::vector<double>(n_inputs, 0.0));
                for (std::size_t j = 0; j < n_inputs; ++j) {
                    if (meter.stop_after(rows->size())) return utils::cancellation::cancelled();
                    double scale = 0.0;
                    for (const auto& row : *rows) scale = std::max(scale, std::fabs(row[j]));
                    if (!(scale > 0.0)) continue;
                    const double h = 1e-6 / scale;
                    std::vector<double> sides[2] = {sampled.factors, sampled.factors};
                    for (std::size_t p = 1; p < sampled.factors.size(); ++p) {
                        sides[0][p] += h * (*rows)[p - 1][j];
                        sides[1][p] += -h * (*rows)[p - 1][j];
                    }
                    MV_TRY(const auto column, slopes(sampled.dates, sides, h));
                    for (std::size_t k = 0; k < n; ++k) by_pillar[k][j] = column[k];
                }
                by_input = std::move(by_pillar);
            }
        } else if (n_pillars > 0) {
            if (const std::optional<Matrix> chain = node_by_pillar(*element_curve, n_nodes, n_pillars)) {
                std::vector<Date> dates;
                std::vector<double> factors;
                for (const auto& [d, df] : *plain_nodes) {
                    dates.push_back(d);
                    factors.push_back(df);
                }
                Matrix by_node(n, std::vector<double>(n_nodes - 1, 0.0));
                for (std::size_t p = 1; p < n_nodes; ++p) {
                    if (meter.stop_after(n_nodes)) return utils::cancellation::cancelled();
                    const double h = std::max(std::fabs(factors[p]) * 1e-6, 1e-10);
                    std::vector<double> sides[2] = {factors, factors};
                    sides[0][p] += h;
                    sides[1][p] += -h;
                    MV_TRY(const auto column, slopes(dates, sides, h));
                    for (std::size_t k = 0; k < n; ++k) by_node[k][p - 1] = column[k];
                }
                MV_TRY(by_input, multiply(by_node, *chain, meter));
            }
        }
        if (by_input) {
            MV_TRY(Matrix solved_inputs, lu.solve_columns(*by_input));
            MV_TRY(const Matrix through, to_survivals(std::move(solved_inputs)));
            for (std::size_t i = 0; i < n; ++i)
                for (double v : through[i]) sensitivities[i].push_back(-v);
            for (const auto& [label, value] : *pillars) {
                discount_values.push_back(Dual::make(value->value()));
                discount_labels.push_back(label);
            }
        }
    }

    std::vector<Date> dates;
    std::vector<Dual> nodes;
    dates.reserve(n + 1);
    nodes.reserve(n + 1);
    dates.push_back(reference);
    nodes.push_back(Dual::make(1.0));
    for (std::size_t k = 0; k < n; ++k) {
        dates.push_back(context.pillar_dates[k]);
        nodes.push_back(Dual::make(survivals[k]));
    }
    MV_TRY(Curve curve, Curve::new_(std::move(dates), std::move(nodes), config.day_counter, config.interpolator,
                                    config.enable_extrapolation));
    std::vector<Dual> values;
    for (double s : spreads) values.push_back(Dual::make(s));
    values.insert(values.end(), discount_values.begin(), discount_values.end());
    labels.insert(labels.end(), discount_labels.begin(), discount_labels.end());
    MV_TRY(curve, Curve::with_pillar_values(std::move(curve), std::move(values)));
    MV_TRY(curve, Curve::with_pillar_labels(std::move(curve), std::move(labels)));
    curve = Curve::with_ift_sensitivities(std::move(curve), std::move(sensitivities));
    curve = Curve::with_name(std::move(curve), format("{}", config.market_index));
    return CreditCurveElement(config.market_index, std::make_unique<Curve>(std::move(curve)), config.recovery);
}

Result<std::unordered_map<MarketIndex, CreditCurveElement>> CreditCurveBootstrapper::bootstrap(
    const quotes::quoteselector::QuoteSelector& quotes, quotes::quote::Level level,
    const std::unordered_map<MarketIndex, DiscountCurveElement>& discount_curves) const {
    std::unordered_map<MarketIndex, CreditCurveElement> out;
    for (const CreditCurveConfiguration& config : configurations) {
        Result<CreditCurveElement> stripped = MVError::unexpected("not stripped");
        try {
            stripped = strip_credit_curve(config, quotes, level, discount_curves);
        } catch (const std::bad_alloc&) {
            stripped = utils::memorybudget::allocation_failed(format("stripping credit curve {}", config.market_index));
        }
        MV_TRY(CreditCurveElement element, std::move(stripped));
        out.erase(config.market_index);
        out.emplace(config.market_index, std::move(element));
    }
    return out;
}

}  // namespace marivel::rates::bootstrapping::creditcurvebootstrapper
