#pragma once
// Quote sensitivities of a solved curve by the implicit-function theorem, the blocks of sensitivities to
// the inputs of the curves it was priced against, and the assembly of its snapshot.
#include <optional>
#include <string>
#include <vector>

#include "ad/dual.hpp"
#include "math/linalg.hpp"
#include "rates/bootstrapping/bootstrappedcurve.hpp"
#include "rates/bootstrapping/newtonbootstrap.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "utils/errors.hpp"

namespace marivel::rates::bootstrapping::quotesensitivities {

using ad::dual::Dual;
using bootstrappedcurve::BootstrappedCurve;
using indices::marketindex::MarketIndex;
using math::linalg::LuFactor;
using math::linalg::Matrix;
using newtonbootstrap::BootstrapObjectiveFunc;
using time::date::Date;

// One dependency block of a new curve on a parent built before it.
struct CrossCurveDep {
    Matrix sensitivities;            // n x m: new pillar j against the parent's pillar quantity p
    Matrix parent_sensitivities;     // m x k: the parent's pillar quantity p against its pillar value l
    std::vector<double> parent_values;
    std::vector<std::string> parent_labels;
};

// S[j][k] = d x_j / d quote_k = -(J^-1 diag(g))[j][k].
Result<Matrix> own_quote_sensitivities(const LuFactor& jacobian, const std::vector<double>& g);

// The residuals at x with the parent's pillar quantity `pillar` moved by h, and the move actually applied:
// a discount factor of a bootstrapped parent never goes below 1e-10; other parents bump the pillar value.
Result<std::pair<std::vector<double>, double>> bumped_residual(const BootstrapObjectiveFunc& objective,
                                                               const MarketIndex& parent_index,
                                                               const BootstrappedCurve& parent, std::size_t pillar,
                                                               const std::vector<double>& x, double h);

// The block of one parent, or none when the new curve does not move with it (every entry at most 1e-16)
// or when the parent is a bootstrapped curve without sensitivities.
Result<std::optional<CrossCurveDep>> cross_curve_dependency(const BootstrapObjectiveFunc& objective,
                                                            const LuFactor& jacobian, const MarketIndex& parent_index,
                                                            const BootstrappedCurve& parent,
                                                            const std::vector<double>& x);

// The snapshot of a solved curve: own quotes then every block's parent values as pillar values, the
// chained sensitivity matrix, and output discount factors carrying it.
Result<BootstrappedCurve> calibrated_term_structure(const BootstrapObjectiveFunc& objective,
                                                    const std::vector<double>& x, const Matrix& own,
                                                    const std::vector<CrossCurveDep>& blocks);

// The differentiable discount curve of a bootstrapped snapshot over the given pillar dates (reference date
// first); `labels` serve when the snapshot has none.
Result<yieldtermstructure::discounttermstructure::DiscountTermStructure<Dual>> differentiable_curve(
    const BootstrappedCurve& snapshot, const std::vector<Date>& dates, time::daycounter::DayCounter day_counter,
    math::interpolation::interpolator::Interpolator interpolator, bool enable_extrapolation,
    const std::vector<std::string>& labels);

}  // namespace marivel::rates::bootstrapping::quotesensitivities
