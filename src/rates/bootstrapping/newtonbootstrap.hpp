#pragma once
// The Newton solve of one curve: the discount factors at the pillar dates of its calibration instruments
// are solved together so that every instrument reprices its quote against the trial curve and the curves
// built before it. What an instrument is and how it is priced stays behind CalibrationSet.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <unordered_map>
#include <vector>

#include "indices/marketindex.hpp"
#include "math/interpolation/interpolator.hpp"
#include "math/solvers/solvertraits.hpp"
#include "rates/bootstrapping/bootstrappedcurve.hpp"
#include "rates/bootstrapping/residualplan.hpp"
#include "rates/yieldtermstructure/pillarinterpolation.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "utils/errors.hpp"

namespace marivel::rates::bootstrapping::newtonbootstrap {

using bootstrappedcurve::BootstrappedCurve;
using indices::marketindex::MarketIndex;
using math::interpolation::interpolator::Interpolator;
using math::solvers::solvertraits::Matrix;
using time::date::Date;
using time::daycounter::DayCounter;

// The curves built so far in a run, by index.
using SnapshotMap = std::unordered_map<MarketIndex, BootstrappedCurve>;
// What one trial prices against: borrowed curves by index (the snapshots, the trial curve under its own
// index, and at most one bumped parent in place of its snapshot).
using CurveMap = std::unordered_map<MarketIndex, const BootstrappedCurve*>;

// The calibration instruments of one curve, in pillar-date order.
class CalibrationSet {
public:
    virtual ~CalibrationSet() = default;
    virtual std::size_t size() const = 0;
    // The quote identifier of instrument i: its pillar label.
    virtual const std::string& label(std::size_t i) const = 0;
    virtual Date pillar_date(std::size_t i) const = 0;
    virtual double quote_value(std::size_t i) const = 0;
    // The residual of instrument i against `curves`, its failure placed under its label.
    virtual Result<double> residual(std::size_t i, const CurveMap& curves, Date reference_date) const = 0;
    // The residual of every instrument, in order; the first failure ends the list.
    virtual Result<std::vector<double>> residuals(const CurveMap& curves, Date reference_date) const;
    // d residual_i / d quote_i of every instrument against `curves`.
    virtual Result<std::vector<double>> quote_sensitivities(const CurveMap& curves, Date reference_date) const = 0;
    // The instruments compiled for the solve against `curves` (the snapshots, and the trial curve under
    // `own`), or none: every residual is then priced anew. Fails only when the plan cannot fit or `meter`
    // sees a stop.
    virtual Result<std::optional<residualplan::ResidualPlan>> plan(const CurveMap& curves, const MarketIndex& own,
                                                                   Date reference_date,
                                                                   residualplan::StopMeter& meter) const;
};

// The settings of the curve being solved.
struct CurveSettings {
    MarketIndex market_index;
    Date reference_date;
    DayCounter day_counter = DayCounter::Actual360;
    Interpolator interpolator = Interpolator::LogLinear;
};

// Residuals and their finite-difference Jacobian as functions of the pillar discount factors.
class BootstrapObjectiveFunc {
public:
    // Refuses two instruments whose pillar dates give one time: their columns would make the system singular.
    static Result<BootstrapObjectiveFunc> new_(CurveSettings settings, const CalibrationSet& instruments,
                                               const SnapshotMap& snapshots);

    // 0, then the time of each pillar.
    const std::vector<double>& times() const { return times_; }
    const CurveSettings& settings() const { return settings_; }
    const CalibrationSet& instruments() const { return *instruments_; }
    const SnapshotMap& snapshots() const { return *snapshots_; }
    // The snapshots by index, without the trial curve.
    const CurveMap& base_curves() const { return base_; }
    // The terms of the compiled plan (none without one): its storage grows with them.
    std::size_t planned_terms() const { return plan_ ? plan_->term_count() : 0; }

    // Discount factors (1, x...) over times(), always extrapolating.
    BootstrappedCurve create_trial_curve(const std::vector<double>& x) const;
    Result<std::vector<double>> call(const std::vector<double>& x) const;
    // Central differences; the lower point never below 1e-8, the divisor the actual distance.
    Result<Matrix> jacobian(const std::vector<double>& x) const;
    // The residuals at x with `replacement` standing in for the snapshot of `parent`.
    Result<std::vector<double>> call_with(const std::vector<double>& x, const MarketIndex& parent,
                                          const BootstrappedCurve& replacement) const;
    // d residual_i / d quote_i at x.
    Result<std::vector<double>> quote_sensitivities(const std::vector<double>& x) const;
    // n x m: d residual_i / d discount factor p + 1 of `parent` (a locally interpolated curve of discount
    // factors), by central differences of max(|df| 1e-6, 1e-10), factors floored at 1e-10.
    Result<Matrix> parent_jacobian(const std::vector<double>& x, const MarketIndex& parent_index,
                                   const BootstrappedCurve& parent) const;
    // Sets the floating coupons' fixings to their rates on the curves at x (planned coupons are never
    // fixed while solving).
    Status record_fixings(const std::vector<double>& x) const;

private:
    BootstrapObjectiveFunc() = default;
    Result<std::vector<double>> evaluate(CurveMap& curves, const std::vector<double>& x) const;
    // The lowest and highest time each instrument reads on its own curve (none read: an empty range).
    Result<std::vector<std::pair<double, double>>> footprints(const std::vector<double>& x) const;
    // The same on `parent` standing in for its snapshot.
    Result<std::vector<std::pair<double, double>>> parent_footprints(const std::vector<double>& x,
                                                                     const MarketIndex& parent_index,
                                                                     const BootstrappedCurve& parent,
                                                                     bool skip_planned) const;

    // Planned evaluation; nullopt sends the caller to pricing anew (which reports any failure itself). A
    // planned evaluation that sees a stop gives cancelled() instead.
    Status build_plan();
    template <class T>
    std::optional<Result<T>> unplanned() const;
    bool fill_trial(const std::vector<double>& x) const;
    bool fill_slot(std::size_t slot, const BootstrappedCurve& curve, std::vector<double>& dfs) const;
    std::optional<Result<std::vector<double>>> planned_call(const std::vector<double>& x, const MarketIndex* parent,
                                                            const BootstrappedCurve* replacement) const;
    std::optional<Result<Matrix>> planned_jacobian(const std::vector<double>& x) const;
    std::optional<Result<Matrix>> planned_parent_jacobian(const std::vector<double>& x, const MarketIndex& parent_index,
                                                          const BootstrappedCurve& parent) const;
    // Central differences of the planned terms reading lookups [first, last) of dfs_up / dfs_down into
    // column `column` of m, divided by `width`; false when a term fails.
    bool planned_column(std::uint32_t first, std::uint32_t last, Matrix& m, std::size_t column, double width) const;

    CurveSettings settings_;
    const CalibrationSet* instruments_ = nullptr;
    const SnapshotMap* snapshots_ = nullptr;
    std::vector<double> times_;
    CurveMap base_;  // the snapshots by index, without the trial curve
    // Which times each instrument reads is fixed by its dates, so it is learnt once.
    mutable std::optional<std::vector<std::pair<double, double>>> footprints_;

    std::optional<residualplan::ResidualPlan> plan_;
    // The work of every evaluation, planned or priced anew, counted for stop checks.
    mutable residualplan::StopMeter meter_;
    // Working storage of the planned evaluations, sized once per bootstrap.
    struct Scratch {
        yieldtermstructure::pillarinterpolation::PillarInterpolation trial, up, down;
        std::vector<double> factors, factors_up, factors_down;
        std::vector<double> dfs, work, dfs_up, dfs_down;  // by lookup id; snapshot slots filled once in dfs
        std::vector<std::uint32_t> seen;                   // by term: the last column that evaluated it
        std::uint32_t column = 0;
        std::vector<double> delta;      // by instrument
        std::vector<char> touched;      // by instrument
        std::vector<std::size_t> moved;  // instruments touched in the current column
        // The point the trial lookups of dfs (and factors, trial) were last filled at. The solver asks for the
        // residuals and then the Jacobian at one point, and again for the residuals at the point it accepted.
        std::vector<double> filled_at;
        bool filled = false;
        // The last planned residuals without a replaced parent, when every instrument is planned (so a
        // residual evaluation changes nothing anywhere), and their point.
        std::vector<double> called_at, called;
        bool has_called = false;
    };
    mutable Scratch scratch_;
};

// Solves the curve from 0.99 everywhere and assembles its snapshot: discount factors, the quotes as pillar
// values (then those of every parent block), labels, differentiable output discount factors and the
// sensitivity matrix. `parents` are the indices of the curves it may depend on, in build order; only those
// present in `snapshots` are examined.
Result<BootstrappedCurve> bootstrap_curve(const CurveSettings& settings, const CalibrationSet& instruments,
                                          const SnapshotMap& snapshots, const std::vector<MarketIndex>& parents);

}  // namespace marivel::rates::bootstrapping::newtonbootstrap
