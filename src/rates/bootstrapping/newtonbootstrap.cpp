#include "rates/bootstrapping/newtonbootstrap.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "math/linalg.hpp"
#include "math/solvers/vectornewton.hpp"
#include "rates/bootstrapping/quotesensitivities.hpp"
#include "utils/format.hpp"

namespace marivel::rates::bootstrapping::newtonbootstrap {

namespace {
// A last iterate is kept after the step limit only when it reprices this well.
constexpr double kStepLimitTolerance = 1e-8;
}  // namespace

Result<std::vector<double>> CalibrationSet::residuals(const CurveMap& curves, Date reference_date) const {
    std::vector<double> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) {
        MV_TRY(double r, residual(i, curves, reference_date));
        out.push_back(r);
    }
    return out;
}

Result<BootstrapObjectiveFunc> BootstrapObjectiveFunc::new_(CurveSettings settings, const CalibrationSet& instruments,
                                                            const SnapshotMap& snapshots) {
    BootstrapObjectiveFunc f;
    const std::size_t n = instruments.size();
    f.times_.reserve(n + 1);
    f.times_.push_back(0.0);
    for (std::size_t i = 0; i < n; ++i)
        f.times_.push_back(
            time::daycounter::year_fraction(settings.day_counter, settings.reference_date, instruments.pillar_date(i)));
    // Times are measured from the curve's origin, whose factor is fixed at 1: a pillar there or earlier
    // cannot be solved for (nor interpolated between sorted nodes).
    for (std::size_t i = 0; i < n; ++i)
        if (!(f.times_[i + 1] > 0.0))
            return MVError::invalid_value(
                format("Calibration instrument '{}' of curve {} has its pillar on or before the reference date",
                       instruments.label(i), settings.market_index));
    // Equal times are neighbours once sorted; the pair is named in instrument order.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return f.times_[a + 1] < f.times_[b + 1]; });
    for (std::size_t k = 1; k < n; ++k) {
        std::size_t a = order[k - 1], b = order[k];
        if (f.times_[a + 1] != f.times_[b + 1]) continue;
        if (b < a) std::swap(a, b);
        return MVError::invalid_value(format("Calibration instruments '{}' and '{}' of curve {} share a pillar time",
                                             instruments.label(a), instruments.label(b), settings.market_index));
    }
    for (const auto& [index, curve] : snapshots) f.base_.emplace(index, &curve);
    f.settings_ = std::move(settings);
    f.instruments_ = &instruments;
    f.snapshots_ = &snapshots;
    return f;
}

BootstrappedCurve BootstrapObjectiveFunc::create_trial_curve(const std::vector<double>& x) const {
    std::vector<double> factors;
    factors.reserve(x.size() + 1);
    factors.push_back(1.0);
    factors.insert(factors.end(), x.begin(), x.end());
    return BootstrappedCurve::from_discount_factors(settings_.market_index, times_, std::move(factors),
                                                    settings_.reference_date, settings_.interpolator,
                                                    settings_.day_counter);
}

Result<std::vector<double>> BootstrapObjectiveFunc::evaluate(CurveMap& curves, const std::vector<double>& x) const {
    const BootstrappedCurve trial = create_trial_curve(x);
    curves.insert_or_assign(settings_.market_index, &trial);
    return instruments_->residuals(curves, settings_.reference_date);
}

Result<std::vector<double>> BootstrapObjectiveFunc::call(const std::vector<double>& x) const {
    CurveMap curves = base_;
    return evaluate(curves, x);
}

Result<std::vector<double>> BootstrapObjectiveFunc::call_with(const std::vector<double>& x, const MarketIndex& parent,
                                                              const BootstrappedCurve& replacement) const {
    CurveMap curves = base_;
    curves.insert_or_assign(parent, &replacement);
    return evaluate(curves, x);
}

Result<std::vector<double>> BootstrapObjectiveFunc::quote_sensitivities(const std::vector<double>& x) const {
    CurveMap curves = base_;
    const BootstrappedCurve trial = create_trial_curve(x);
    curves.insert_or_assign(settings_.market_index, &trial);
    return instruments_->quote_sensitivities(curves, settings_.reference_date);
}

Result<std::vector<std::pair<double, double>>> BootstrapObjectiveFunc::footprints(const std::vector<double>& x) const {
    if (footprints_) return *footprints_;
    CurveMap curves = base_;
    const BootstrappedCurve trial = create_trial_curve(x);
    curves.insert_or_assign(settings_.market_index, &trial);
    std::vector<std::pair<double, double>> out;
    out.reserve(instruments_->size());
    std::pair<double, double> range;
    trial.watch_lookups(&range);
    for (std::size_t i = 0; i < instruments_->size(); ++i) {
        range = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
        auto r = instruments_->residual(i, curves, settings_.reference_date);
        if (!r) {
            trial.watch_lookups(nullptr);
            return std::move(r).error();
        }
        out.push_back(range);
    }
    trial.watch_lookups(nullptr);
    footprints_ = out;
    return out;
}

Result<Matrix> BootstrapObjectiveFunc::jacobian(const std::vector<double>& x) const {
    const std::size_t n = x.size();
    Matrix jac(n, std::vector<double>(n, 0.0));
    // With a local interpolation, pillar j moves only lookups strictly between its neighbours (beyond them
    // at the ends, where the outer segments extend): an instrument reading nowhere there has a zero entry,
    // exactly what pricing it at both points would give.
    const bool local = settings_.interpolator != Interpolator::CubicSpline;
    std::vector<std::pair<double, double>> reads;
    if (local) {
        MV_TRY(reads, footprints(x));
    }
    constexpr double kInf = std::numeric_limits<double>::infinity();
    std::vector<double> point = x;
    CurveMap curves = base_;
    for (std::size_t j = 0; j < n; ++j) {
        const double v = x[j];
        const double h = std::min(std::max(1e-6 * std::max(std::fabs(v), 1.0), 1e-8), std::max(0.25 * v, 1e-8));
        const double up = v + h;
        const double down = std::max(v - h, 1e-8);
        const double width = up - down;
        const double lo = j == 0 ? -kInf : times_[j];
        const double hi = j + 2 >= n + 1 || j + 2 == n ? kInf : times_[j + 2];
        point[j] = up;
        const BootstrappedCurve trial_up = create_trial_curve(point);
        point[j] = down;
        const BootstrappedCurve trial_down = create_trial_curve(point);
        point[j] = v;
        for (std::size_t i = 0; i < n; ++i) {
            if (local && !(reads[i].second > lo && reads[i].first < hi)) continue;
            curves.insert_or_assign(settings_.market_index, &trial_up);
            MV_TRY(double r_up, instruments_->residual(i, curves, settings_.reference_date));
            curves.insert_or_assign(settings_.market_index, &trial_down);
            MV_TRY(double r_down, instruments_->residual(i, curves, settings_.reference_date));
            jac[i][j] = (r_up - r_down) / width;
        }
    }
    return jac;
}

Result<BootstrappedCurve> bootstrap_curve(const CurveSettings& settings, const CalibrationSet& instruments,
                                          const SnapshotMap& snapshots, const std::vector<MarketIndex>& parents) {
    MV_TRY(auto objective, BootstrapObjectiveFunc::new_(settings, instruments, snapshots));
    const math::solvers::vectornewton::VectorNewton newton;
    MV_TRY(auto solved, newton.solve(objective, std::vector<double>(instruments.size(), 0.99)));
    // The step limit keeps the last iterate only when it reprices: anything else is not a curve.
    if (solved.limit_reached && !(solved.value <= kStepLimitTolerance))
        return MVError::solver(format("Curve {} did not converge after {} Newton steps (largest residual {})",
                                      settings.market_index, math::solvers::vectornewton::VectorNewton::kMaxSteps,
                                      solved.value));
    if (!solved.jacobian) return MVError::solver("Newton solver did not return a Jacobian");
    const std::vector<double>& x = solved.solution;

    MV_TRY(auto lu, math::linalg::LuFactor::factor(*solved.jacobian));
    MV_TRY(std::vector<double> g, objective.quote_sensitivities(x));
    const Matrix own = quotesensitivities::own_quote_sensitivities(lu, g);

    std::vector<quotesensitivities::CrossCurveDep> blocks;
    for (const MarketIndex& parent : parents) {
        if (parent == settings.market_index) continue;
        auto it = snapshots.find(parent);
        if (it == snapshots.end()) continue;
        MV_TRY(auto block, quotesensitivities::cross_curve_dependency(objective, lu, parent, it->second, x));
        if (block) blocks.push_back(std::move(*block));
    }
    return quotesensitivities::calibrated_term_structure(objective, x, own, blocks);
}

}  // namespace marivel::rates::bootstrapping::newtonbootstrap
