/*
 * Computes how a solved curve's pillar discount factors react to their inputs, and packs the
 * answer into a snapshot. The slopes of the residuals, first to the curve's own quotes and then to
 * each parent's pillars, go through the same factorised Jacobian and change sign. The parent
 * blocks are then multiplied by the parent's own sensitivities, so the final matrix is stated in
 * quotes rather than in parent pillars. From the snapshot a Dual curve for pricing can be built.
 * The Jacobian, the slopes and x must all belong to the same solution, or the results do not
 * describe one curve.
 */
#include "rates/bootstrapping/quotesensitivities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "utils/workmeter.hpp"

namespace marivel::rates::bootstrapping::quotesensitivities {

namespace {
// Entries at or below this magnitude are treated as no dependence.
constexpr double kNegligible = 1e-16;

// Decides what a pillar quantity means in this code: a discount factor after the first when true,
// otherwise a pillar value.
bool is_discount_factors(const BootstrappedCurve& c) {
    return std::holds_alternative<bootstrappedcurve::DiscountFactors>(c.source());
}
}  // namespace

// Solves J S = diag(g) and negates the result. With J = {{2, 0}, {1, 4}} and g = {-1, -1} the
// result is {{0.5, 0}, {-0.125, 0.25}}: raising the first quote lifts the first pillar and lowers
// the second.
Result<Matrix> own_quote_sensitivities(const LuFactor& jacobian, const std::vector<double>& g) {
    const std::size_t n = jacobian.size();
    Matrix rhs(n, std::vector<double>(n, 0.0));
    // g[k] is the slope of residual k to its own quote, hence a diagonal. If g is shorter than the
    // Jacobian, the remaining columns stay zero.
    for (std::size_t k = 0; k < n && k < g.size(); ++k) rhs[k][k] = g[k];
    MV_TRY(Matrix s, jacobian.solve_columns(rhs));
    for (auto& row : s)
        for (double& v : row) v = -v;
    return s;
}

Result<std::pair<std::vector<double>, double>> bumped_residual(const BootstrapObjectiveFunc& objective,
                                                               const MarketIndex& parent_index,
                                                               const BootstrappedCurve& parent, std::size_t pillar,
                                                               const std::vector<double>& x, double h) {
    if (is_discount_factors(parent)) {
        // Only the discount factors are read by pricing, so a plain curve over the moved factors serves.
        std::vector<double> factors = parent.discount_factors();
        // Factor 0 belongs to the reference date, so pillar p sits at p + 1. The checked at()
        // throws on a bad pillar before the unchecked accesses below.
        const double old = factors.at(pillar + 1);
        // The floor can shorten a downward move: 1.5e-10 with h = -1e-10 stops at 1e-10, so the
        // applied move is -5e-11. Callers must divide by that, not by h.
        factors[pillar + 1] = std::max(old + h, 1e-10);
        const double applied = factors[pillar + 1] - old;
        const BootstrappedCurve bumped = BootstrappedCurve::from_discount_factors(
            parent.market_index(), parent.times(), std::move(factors), parent.reference_date(), parent.interpolator(),
            parent.day_counter());
        MV_TRY(std::vector<double> r, objective.call_with(x, parent_index, bumped));
        return std::pair{std::move(r), applied};
    }
    // The bump is made on a copy, so the parent stays as it was for the next pillar.
    BootstrappedCurve bumped = parent;
    MV_CHECK(bumped.bump_pillar(pillar, h));
    MV_TRY(std::vector<double> r, objective.call_with(x, parent_index, bumped));
    return std::pair{std::move(r), h};
}

// Differentiates the residuals with respect to the parent's pillar quantities at fixed x, then
// solves with the Jacobian to get the movement of x that restores them.
Result<std::optional<CrossCurveDep>> cross_curve_dependency(const BootstrapObjectiveFunc& objective,
                                                            const LuFactor& jacobian, const MarketIndex& parent_index,
                                                            const BootstrappedCurve& parent,
                                                            const std::vector<double>& x) {
    const std::size_t n = x.size();
    std::vector<double> quantities;
    Matrix parent_sensitivities;
    std::vector<double> parent_values;
    // Stays empty if the parent stores no pillar values; the block then adds no columns to the
    // final matrix.
    if (parent.pillar_values_field())
        for (const Dual& q : *parent.pillar_values_field()) parent_values.push_back(q.value());
    if (is_discount_factors(parent)) {
        if (!parent.ift_sensitivities()) return std::optional<CrossCurveDep>{};
        // Skips the fixed factor at the reference date, so index p here is the `pillar` that
        // `bumped_residual` expects.
        quantities.assign(parent.discount_factors().begin() + 1, parent.discount_factors().end());
        parent_sensitivities = *parent.ift_sensitivities();
    } else {
        MV_TRY(auto values, parent.pillar_values());
        for (const Dual& q : values) quantities.push_back(q.value());
        const std::size_t m = quantities.size();
        // Here the pillar quantities are the parent's inputs themselves, so each depends on itself
        // with slope 1 and the chaining later changes nothing.
        parent_sensitivities.assign(m, std::vector<double>(m, 0.0));
        for (std::size_t p = 0; p < m; ++p) parent_sensitivities[p][p] = 1.0;
    }
    // The memory check needs this count and has to come before `cross` is allocated. For 40
    // instruments and 50 pillars it asks for 3 * 40 * 50 * 8 = 48000 bytes, computed in double so
    // that the product cannot wrap around.
    const std::size_t m = quantities.size();
    // The block's matrices of n x m: the residuals' slopes, their solves and the sensitivities kept.
    MV_CHECK(utils::memorybudget::check_lazily(3.0 * static_cast<double>(n) * static_cast<double>(m) * sizeof(double), [&] {
        return format("the sensitivity matrix of curve {} over its {} calibration instruments to the {} pillars of {}",
                      objective.settings().market_index, n, m, parent_index);
    }));

    Matrix cross(n, std::vector<double>(m, 0.0));
    // A cubic spline is left out because moving one of its nodes changes the curve beyond the
    // neighbouring intervals. Such parents, and those not held as discount factors, are repriced
    // at two bumps per pillar instead.
    if (is_discount_factors(parent) && parent.interpolator() != math::interpolation::interpolator::Interpolator::CubicSpline) {
        // A discount factor of a locally interpolated parent moves only lookups strictly between its
        // neighbours (beyond them at the ends): instruments reading nowhere there keep a zero entry, as
        // pricing them at both bumps would give.
        MV_TRY(cross, objective.parent_jacobian(x, parent_index, parent));
    } else {
        for (std::size_t p = 0; p < m; ++p) {
            // The step is relative, with a floor for quantities near zero: 0.95 moves by 9.5e-7, a
            // rate of 0 by 1e-10.
            const double h = std::max(std::fabs(quantities[p]) * 1e-6, 1e-10);
            MV_TRY(auto up, bumped_residual(objective, parent_index, parent, p, x, h));
            MV_TRY(auto down, bumped_residual(objective, parent_index, parent, p, x, -h));
            // Built from the moves actually applied: 1.9e-6 for a factor of 0.95, and less than 2h
            // when the downward move met the floor.
            const double width = up.second - down.second;
            for (std::size_t i = 0; i < n && i < up.first.size() && i < down.first.size(); ++i)
                cross[i][p] = (up.first[i] - down.first[i]) / width;
        }
    }

    MV_TRY(Matrix y, jacobian.solve_columns(cross));
    CrossCurveDep dep;
    dep.sensitivities.assign(n, std::vector<double>(m, 0.0));
    // Negligible entries stay exactly zero, which lets the chaining skip them. If none is larger,
    // no block is returned and the parent's quotes do not appear in the new curve.
    bool moves = false;
    utils::cancellation::WorkMeter meter;
    for (std::size_t j = 0; j < n; ++j) {
        if (meter.stop_after(m)) return utils::cancellation::cancelled();
        for (std::size_t p = 0; p < m; ++p)
            if (std::fabs(y[j][p]) > kNegligible) {
                dep.sensitivities[j][p] = -y[j][p];
                moves = true;
            }
    }
    if (!moves) return std::optional<CrossCurveDep>{};
    if (parent.pillar_labels()) {
        dep.parent_labels = *parent.pillar_labels();
    } else {
        // Blank labels, one per parent value, keep labels and columns the same in number.
        dep.parent_labels.assign(parent_values.size(), std::string());
    }
    dep.parent_sensitivities = std::move(parent_sensitivities);
    dep.parent_values = std::move(parent_values);
    return std::optional<CrossCurveDep>(std::move(dep));
}

// Columns run in one fixed order in `quotes`, `labels` and each matrix row: own quotes, then the
// blocks in the order given. Three own quotes with blocks of 2 and 4 parent values give 9 columns.
// A quote that arrives through two parents keeps a column in each block, as nothing here merges
// them.
Result<BootstrappedCurve> calibrated_term_structure(const BootstrapObjectiveFunc& objective,
                                                    const std::vector<double>& x, const Matrix& own,
                                                    const std::vector<CrossCurveDep>& blocks) {
    const auto& instruments = objective.instruments();
    const std::size_t n = x.size();

    std::vector<Dual> quotes;
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < n; ++i) {
        quotes.push_back(Dual::make(instruments.quote_value(i)));
        labels.push_back(instruments.label(i));
    }
    for (const CrossCurveDep& b : blocks) {
        for (double v : b.parent_values) quotes.push_back(Dual::make(v));
        labels.insert(labels.end(), b.parent_labels.begin(), b.parent_labels.end());
    }

    // Row j: own columns, then each block chained through its parent's sensitivities.
    Matrix matrix(n);
    utils::cancellation::WorkMeter meter;
    for (std::size_t j = 0; j < n; ++j) {
        std::vector<double>& row = matrix[j];
        row = own[j];
        for (const CrossCurveDep& b : blocks) {
            // The width comes from the parent values, the same count that was appended to
            // `quotes`, and not from the width of the sensitivity matrix.
            const std::size_t k = b.parent_values.size();
            std::vector<double> chained(k, 0.0);
            const std::vector<double>& sj = b.sensitivities[j];
            // Row vector times matrix: sj = {0.5, 0.2} with parent rows {1, 0} and {0.3, 0.7}
            // gives {0.5 + 0.06, 0.14} = {0.56, 0.14}.
            for (std::size_t p = 0; p < sj.size() && p < b.parent_sensitivities.size(); ++p) {
                if (meter.stop_after(1 + k)) return utils::cancellation::cancelled();
                if (sj[p] == 0.0) continue;
                const std::vector<double>& prow = b.parent_sensitivities[p];
                for (std::size_t l = 0; l < k && l < prow.size(); ++l) chained[l] += sj[p] * prow[l];
            }
            // Appended even when it is all zeros, since leaving it out would shift the columns of
            // the blocks after it.
            row.insert(row.end(), chained.begin(), chained.end());
        }
    }

    std::vector<Dual> outputs;
    outputs.reserve(n + 1);
    // The factor at the reference date is a constant 1 and has no matrix row, so row j belongs to
    // output j + 1.
    outputs.push_back(Dual::make(1.0));
    for (std::size_t j = 0; j < n; ++j) {
        if (meter.stop_after(matrix[j].size())) return utils::cancellation::cancelled();
        // Each added term is zero in value: the factor keeps x_j and gains the partial s_jl.
        Dual df = Dual::make(x[j]);
        const std::vector<double>& row = matrix[j];
        for (std::size_t l = 0; l < row.size() && l < quotes.size(); ++l)
            if (std::fabs(row[l]) > kNegligible) df = df + row[l] * (quotes[l] - quotes[l].value());
        outputs.push_back(std::move(df));
    }

    // The quotes and the matrix are moved only now because the loop above reads both.
    return objective.create_trial_curve(x)
        .with_pillar_values(std::move(quotes))
        .with_pillar_labels(std::move(labels))
        .with_output_discount_factors(std::move(outputs))
        .with_ift_sensitivities(std::move(matrix));
}

// `dates` needs one entry per factor, including the one at the reference date. Failures while
// building the curve or reading its pillar values are passed on to the caller.
Result<yieldtermstructure::discounttermstructure::DiscountTermStructure<Dual>> differentiable_curve(
    const BootstrappedCurve& snapshot, const std::vector<Date>& dates, time::daycounter::DayCounter day_counter,
    math::interpolation::interpolator::Interpolator interpolator, bool enable_extrapolation,
    const std::vector<std::string>& labels) {
    using Curve = yieldtermstructure::discounttermstructure::DiscountTermStructure<Dual>;
    std::vector<Dual> factors;
    // These factors are preferred because they already carry their partials to the quotes.
    if (snapshot.output_discount_factors()) {
        factors = *snapshot.output_discount_factors();
    } else {
        // Plain factors have only their values here; any link to the quotes then comes from the
        // matrix attached below.
        for (double df : snapshot.discount_factors()) factors.push_back(Dual::make(df));
    }
    MV_TRY(Curve curve, Curve::new_(dates, std::move(factors), day_counter, interpolator, enable_extrapolation));
    MV_TRY(auto values, snapshot.pillar_values());
    MV_TRY(curve, Curve::with_pillar_values(std::move(curve), std::move(values)));
    MV_TRY(curve, Curve::with_pillar_labels(std::move(curve), snapshot.pillar_labels() ? *snapshot.pillar_labels()
                                                                                       : labels));
    if (snapshot.ift_sensitivities()) curve = Curve::with_ift_sensitivities(std::move(curve), *snapshot.ift_sensitivities());
    return Curve::with_name(std::move(curve), format("{}", snapshot.market_index()));
}

}  // namespace marivel::rates::bootstrapping::quotesensitivities
