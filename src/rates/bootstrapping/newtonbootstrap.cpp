#include "rates/bootstrapping/newtonbootstrap.hpp"

#include <algorithm>
#include <cmath>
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

Result<BootstrapObjectiveFunc> BootstrapObjectiveFunc::new_(CurveSettings settings, const CalibrationSet& instruments,
                                                            const SnapshotMap& snapshots) {
    BootstrapObjectiveFunc f;
    const std::size_t n = instruments.size();
    f.times_.reserve(n + 1);
    f.times_.push_back(0.0);
    for (std::size_t i = 0; i < n; ++i)
        f.times_.push_back(
            time::daycounter::year_fraction(settings.day_counter, settings.reference_date, instruments.pillar_date(i)));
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

Result<Matrix> BootstrapObjectiveFunc::jacobian(const std::vector<double>& x) const {
    const std::size_t n = x.size();
    Matrix jac(n, std::vector<double>(n, 0.0));
    std::vector<double> point = x;
    for (std::size_t j = 0; j < n; ++j) {
        const double v = x[j];
        const double h = std::min(std::max(1e-6 * std::max(std::fabs(v), 1.0), 1e-8), std::max(0.25 * v, 1e-8));
        const double up = v + h;
        const double down = std::max(v - h, 1e-8);
        point[j] = up;
        MV_TRY(std::vector<double> r_up, call(point));
        point[j] = down;
        MV_TRY(std::vector<double> r_down, call(point));
        point[j] = v;
        const double width = up - down;
        for (std::size_t i = 0; i < n && i < r_up.size() && i < r_down.size(); ++i)
            jac[i][j] = (r_up[i] - r_down[i]) / width;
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
