/*
 * Finds the discount factors at a curve's pillars that bring its instruments' residuals to zero,
 * then turns the solution into a snapshot with quote sensitivities. bootstrap_curve builds the
 * objective, and solve_curve runs Newton on it, factors the final Jacobian, checks the quotes and
 * chains the parents. The objective prices either by a plan, which reads tabulated lookups and
 * terms from scratch storage, or plainly, by repricing instruments on trial curves. A planned
 * method returns an empty optional to ask for the plain way. Const methods write the scratch
 * storage and the stop meter, so one objective must not be used by two threads at once.
 */
#include "rates/bootstrapping/newtonbootstrap.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "math/linalg.hpp"
#include "math/solvers/vectornewton.hpp"
#include "rates/bootstrapping/quotesensitivities.hpp"
#include "utils/cancellation.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "utils/backgroundrelease.hpp"

namespace marivel::rates::bootstrapping::newtonbootstrap {

namespace {
// A last iterate is kept after the step limit only when it reprices this well.
constexpr double kStepLimitTolerance = 1e-8;
// How far a solved curve may leave each quote, in the quote's own terms (a rate, a price, an FX rate): the
// residual over its sensitivity to the quote (the error message states it as 1e-7). A present-value residual alone passes on discount factors
// driven towards 0, which shrink every leg.
constexpr double kQuoteTolerance = 1e-7;
// Stands for an open end of a time range, and in reverse (+inf, -inf) for a range nothing has been
// read in yet.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Values filled between two counts of the stop meter when working storage is set up.
constexpr std::size_t kFillBlock = 1024;
// Plans of this many terms and more leave storage of hundreds of megabytes when their curve is done.
constexpr std::size_t kLargePlan = std::size_t{1} << 16;

// Sets `out` to `count` values, copies of `from` (zeros when null), a block at a time: working storage of
// millions of lookups is fresh memory, whose filling looks for a stop as it goes. False when the meter sees one.
template <class T>
bool fill_metered(std::vector<T>& out, std::size_t count, const T* from, residualplan::StopMeter& meter) {
    out.clear();
    // Reserving first keeps the blocks from moving what is already filled. A count of 2500 is
    // filled as 1024, 1024 and 452 values, with a look at the meter after each; after a stop `out`
    // is only partly filled.
    out.reserve(count);
    for (std::size_t first = 0; first < count; first += kFillBlock) {
        const std::size_t last = std::min(count, first + kFillBlock);
        if (from) out.insert(out.end(), from + first, from + last);
        else out.resize(last, T{});
        if (meter.stop_after(last - first)) return false;
    }
    return true;
}

// The same point to the bit (a NaN or a zero's sign included), so that anything kept for one serves the other.
bool same_point(const std::vector<double>& a, const std::vector<double>& b) {
    // The empty test keeps memcmp from being handed the null pointers that empty vectors may
    // return.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// False when a factor cannot be had or the meter sees a stop.
bool fill_slot_of(const residualplan::ResidualPlan& plan, std::size_t slot, const BootstrappedCurve& curve,
                  std::vector<double>& dfs, residualplan::StopMeter& meter) {
    // The open bounds take in the slot's whole run of lookups. The same k indexes the plan's
    // lookups and `dfs`, so `dfs` must already have one entry per lookup.
    const auto [first, last] = plan.lookups_between(slot, -kInf, kInf);
    for (std::uint32_t k = first; k < last; ++k) {
        if (meter.stop_after(1)) return false;
        auto df = curve.discount_factor_from_time(plan.lookups()[k].time);
        if (!df) return false;
        dfs[k] = *df;
    }
    return true;
}
}  // namespace

using residualplan::Lookup;

// One residual per instrument, in instrument order; the first instrument that fails ends the call
// with its error.
Result<std::vector<double>> CalibrationSet::residuals(const CurveMap& curves, Date reference_date) const {
    std::vector<double> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) {
        MV_TRY(double r, residual(i, curves, reference_date));
        out.push_back(r);
    }
    return out;
}

// By default a set has no plan, and the objective then prices its instruments plainly. A set
// overrides this only to be faster.
Result<std::optional<residualplan::ResidualPlan>> CalibrationSet::plan(const CurveMap&, const MarketIndex&, Date,
                                                                       residualplan::StopMeter&) const {
    return std::optional<residualplan::ResidualPlan>();
}

// The objective keeps pointers to the instruments and to the snapshots' curves without owning
// them, so both must outlive it and the snapshots must not change meanwhile. An error here means
// the pillars themselves cannot carry a curve, or that a stop was seen.
Result<BootstrapObjectiveFunc> BootstrapObjectiveFunc::new_(CurveSettings settings, const CalibrationSet& instruments,
                                                            const SnapshotMap& snapshots) {
    BootstrapObjectiveFunc f;
    const std::size_t n = instruments.size();
    f.times_.reserve(n + 1);
    // The origin takes position 0, so pillar i sits at times_[i + 1] throughout, while the
    // solver's vector x holds it at x[i].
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
    // Sorting positions rather than times leaves times_ in instrument order, which the unknowns
    // and the matrix rows follow.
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
    // The settings are moved only now because the error messages above still read the curve's
    // index from them.
    f.settings_ = std::move(settings);
    f.instruments_ = &instruments;
    f.snapshots_ = &snapshots;
    // Must come last: the plan is built from the settings, the instruments and the base curves set
    // just above.
    MV_CHECK(f.build_plan());
    return f;
}

// Leaves plan_ empty, without an error, whenever planning does not work out; the objective then
// prices plainly. Only a failure of the instruments' own planning, or a stop, is returned as an
// error.
Status BootstrapObjectiveFunc::build_plan() {
    const std::size_t n = instruments_->size();
    // The plan needs a curve under this index to be built against. The factor 0.99 is the solver's
    // start value; the trial itself goes when this function returns.
    const BootstrappedCurve trial = create_trial_curve(std::vector<double>(n, 0.99));
    CurveMap curves = base_;
    curves.insert_or_assign(settings_.market_index, &trial);
    MV_TRY(auto plan, instruments_->plan(curves, settings_.market_index, settings_.reference_date, meter_));
    // A plan that covers no instrument would bring only overhead, and one of another size could
    // not be matched to the instruments by position.
    if (!plan || !plan->any_planned() || plan->size() != n) return {};
    Scratch& s = scratch_;
    // A plan of millions of terms takes working storage of as many: its set-up looks for a stop between the
    // vectors it fills, and a stop frees what it made elsewhere.
    auto stopped = [&] {
        utils::cancellation::release_after_stop(plan);
        utils::cancellation::release_after_stop(s);
        return utils::cancellation::cancelled();
    };
    s.trial = yieldtermstructure::pillarinterpolation::PillarInterpolation(times_, settings_.interpolator, true, false);
    s.up = s.trial;
    s.down = s.trial;
    // Position 0 of the three factor vectors is the origin's 1.0, which later fills leave alone.
    s.factors.assign(n + 1, 1.0);
    s.factors_up = s.factors;
    s.factors_down = s.factors;
    const std::size_t lookups = plan->lookups().size();
    if (!fill_metered(s.dfs, lookups, static_cast<const double*>(nullptr), meter_)) return stopped();
    // The snapshots do not move during the solve: their lookups are read once.
    for (std::size_t slot = 1; slot < plan->slot_count(); ++slot) {
        auto it = base_.find(plan->slot_index(slot));
        // A missing curve or factor gives the plan up quietly, while a stop must end the run. Both
        // come back as false, so the meter tells them apart.
        if (it == base_.end() || !fill_slot_of(*plan, slot, *it->second, s.dfs, meter_)) {
            if (!meter_.stopped) return {};
            return stopped();
        }
    }
    // These copies carry the snapshots' factors already. The entries of slot 0 are still zero here
    // and are only meaningful after fill_trial and a copy from `dfs`.
    for (std::vector<double>* copy : {&s.work, &s.dfs_up, &s.dfs_down})
        if (!fill_metered(*copy, lookups, s.dfs.data(), meter_)) return stopped();
    if (!fill_metered(s.seen, plan->term_count(), static_cast<const std::uint32_t*>(nullptr), meter_)) return stopped();
    // Stamps start at 1 because planned_column increments first, so the zeros in `seen` match no
    // column.
    s.column = 0;
    s.delta.assign(n, 0.0);
    s.touched.assign(n, 0);
    s.moved.reserve(n);
    // Installed only when all the working storage is ready, so a plan that is present can be used
    // without further checks.
    plan_ = std::move(plan);
    return {};
}

// What a planned method returns when it cannot finish: the cancellation error after a stop, which
// is final, or an empty optional that sends the caller to plain pricing.
template <class T>
std::optional<Result<T>> BootstrapObjectiveFunc::unplanned() const {
    if (meter_.stopped) return Result<T>(utils::cancellation::cancelled());
    return std::nullopt;
}

// Writes to the vector it is given, so a replaced parent can be read into a copy while
// scratch_.dfs keeps the snapshots' factors.
bool BootstrapObjectiveFunc::fill_slot(std::size_t slot, const BootstrappedCurve& curve, std::vector<double>& dfs) const {
    return fill_slot_of(*plan_, slot, curve, dfs, meter_);
}

// Brings the slot 0 entries of scratch_.dfs to the point x. Successive calls at one point, such as
// a residual followed by its Jacobian, read the curve only once.
bool BootstrapObjectiveFunc::fill_trial(const std::vector<double>& x) const {
    Scratch& s = scratch_;
    if (s.filled && same_point(s.filled_at, x)) return true;
    // Cleared before anything is overwritten, so a fill that breaks off halfway is not taken for a
    // complete one at the old point.
    s.filled = false;
    std::copy(x.begin(), x.end(), s.factors.begin() + 1);
    const std::span<const double> ys(s.factors);
    // The interpolation has to be refreshed for the new factors before any lookup reads it.
    s.trial.refresh<double>(ys);
    const auto [first, last] = plan_->lookups_between(0, -kInf, kInf);
    for (std::uint32_t k = first; k < last; ++k) {
        if (meter_.stop_after(1)) return false;
        auto df = s.trial.at<double>(plan_->lookups()[k].time, ys);
        if (!df) return false;
        s.dfs[k] = *df;
    }
    s.filled_at = x;
    s.filled = true;
    return true;
}

// Residuals by the plan, with instruments outside it priced on trial curves. A parent and its
// replacement are given together or both left null. An empty result means the plan could not serve
// this point; an instrument's own error is returned as the final answer.
std::optional<Result<std::vector<double>>> BootstrapObjectiveFunc::planned_call(const std::vector<double>& x,
                                                                                const MarketIndex* parent,
                                                                                const BootstrappedCurve* replacement) const {
    Scratch& s = scratch_;
    // Results are kept only for the plain question, with no parent replaced and each instrument
    // planned. Keeping a result with a replacement would hand it out later as if the snapshot had
    // been used.
    const bool memo = !parent && plan_->all_planned();
    if (memo && s.has_called && same_point(s.called_at, x)) return Result<std::vector<double>>(s.called);
    if (!fill_trial(x)) return unplanned<std::vector<double>>();
    const std::vector<double>* dfs = &s.dfs;
    if (parent) {
        // Slot 0 is the curve being solved, which x describes and no replacement may override. A
        // parent without a slot is read by no planned term, so the factors stand as they are.
        if (auto slot = plan_->slot_of(*parent); slot && *slot != 0) {
            // The replacement is read into a copy, since later calls expect the snapshots' factors
            // in `dfs`.
            s.work = s.dfs;
            if (!fill_slot(*slot, *replacement, s.work)) return unplanned<std::vector<double>>();
            dfs = &s.work;
        }
    }
    const std::size_t n = instruments_->size();
    std::vector<double> out(n, 0.0);
    std::optional<BootstrappedCurve> trial;
    CurveMap curves;
    for (std::size_t i = 0; i < n; ++i) {
        if (plan_->planned(i)) {
            if (!plan_->residual(i, *dfs, out[i], meter_)) return unplanned<std::vector<double>>();
            continue;
        }
        if (meter_.stop_after(1)) return unplanned<std::vector<double>>();
        // The trial curve and the map are made at the first instrument that needs them, so a full
        // plan never pays for them.
        if (!trial) {
            trial = create_trial_curve(x);
            curves = base_;
            if (parent) curves.insert_or_assign(*parent, replacement);
            // Placed after the replacement, so the trial wins if both carry the same index.
            curves.insert_or_assign(settings_.market_index, &*trial);
        }
        auto r = instruments_->residual(i, curves, settings_.reference_date);
        if (!r) return Result<std::vector<double>>(std::move(r).error());
        out[i] = *r;
    }
    // The result is stored together with the point it belongs to; the next call compares that
    // point bit for bit.
    if (memo) {
        s.called_at = x;
        s.called = out;
        s.has_called = true;
    }
    return Result<std::vector<double>>(std::move(out));
}

// Fills one Jacobian column from the lookups in [first, last), whose factors differ between dfs_up
// and dfs_down. Outside that range the two vectors must agree, because a term may read other
// lookups too. Entries of instruments that did not move are left as they are, so the matrix must
// come in zero-filled.
bool BootstrapObjectiveFunc::planned_column(std::uint32_t first, std::uint32_t last, Matrix& m, std::size_t column,
                                            double width) const {
    Scratch& s = scratch_;
    // A new stamp per column marks every term as unseen at once, with no need to clear a vector of
    // possibly millions of entries.
    const std::uint32_t stamp = ++s.column;
    s.moved.clear();
    for (std::uint32_t k = first; k < last; ++k) {
        // The charge follows the work: one for the lookup and two for each term reading it, since
        // a term is valued at both points.
        if (meter_.stop_after(1 + 2 * plan_->readers(k).size())) return false;
        for (std::uint32_t term : plan_->readers(k)) {
            // A term that reads several moved lookups turns up once for each. Its value already
            // reflects them all, so it is counted the first time only: a term reading lookups 4
            // and 7 adds up - down once, not twice.
            if (s.seen[term] == stamp) continue;
            s.seen[term] = stamp;
            double up = 0.0, down = 0.0;
            if (!plan_->term_value(term, s.dfs_up, up) || !plan_->term_value(term, s.dfs_down, down)) return false;
            const std::size_t i = plan_->instrument_of(term);
            // The first moved term of an instrument resets its sum and lists it, so the closing
            // loop visits only the rows this column changes.
            if (!s.touched[i]) {
                s.touched[i] = 1;
                s.delta[i] = 0.0;
                s.moved.push_back(i);
            }
            // Terms reading nothing that moved are equal at both points and drop out of the difference.
            s.delta[i] += up - down;
        }
    }
    // Clearing the marks here is what readies them for the next column.
    for (std::size_t i : s.moved) {
        m[i][column] = s.delta[i] / width;
        s.touched[i] = 0;
    }
    return true;
}

// x holds the pillars only, in instrument order; the origin's factor of 1 goes in front so that
// the factors line up with times_.
BootstrappedCurve BootstrapObjectiveFunc::create_trial_curve(const std::vector<double>& x) const {
    std::vector<double> factors;
    factors.reserve(x.size() + 1);
    factors.push_back(1.0);
    factors.insert(factors.end(), x.begin(), x.end());
    return BootstrappedCurve::from_discount_factors(settings_.market_index, times_, std::move(factors),
                                                    settings_.reference_date, settings_.interpolator,
                                                    settings_.day_counter);
}

// The map receives a pointer to a curve that dies with this call. Callers pass a map of their own
// and must not read that entry afterwards.
Result<std::vector<double>> BootstrapObjectiveFunc::evaluate(CurveMap& curves, const std::vector<double>& x) const {
    const BootstrappedCurve trial = create_trial_curve(x);
    curves.insert_or_assign(settings_.market_index, &trial);
    // Legs look for a stop themselves; instruments without legs are counted here.
    if (meter_.stop_after(instruments_->size())) return utils::cancellation::cancelled();
    return instruments_->residuals(curves, settings_.reference_date);
}

// The residuals at x. When the plan gives no answer, the same point is priced again from the start
// on a trial curve.
Result<std::vector<double>> BootstrapObjectiveFunc::call(const std::vector<double>& x) const {
    if (plan_) {
        if (auto r = planned_call(x, nullptr, nullptr)) return std::move(*r);
    }
    CurveMap curves = base_;
    return evaluate(curves, x);
}

// The residuals at x with one parent swapped for another curve. The swap is made in a copy of the
// base map, so later calls see the snapshot again.
Result<std::vector<double>> BootstrapObjectiveFunc::call_with(const std::vector<double>& x, const MarketIndex& parent,
                                                              const BootstrappedCurve& replacement) const {
    if (plan_) {
        if (auto r = planned_call(x, &parent, &replacement)) return std::move(*r);
    }
    CurveMap curves = base_;
    curves.insert_or_assign(parent, &replacement);
    return evaluate(curves, x);
}

// Does nothing without a plan. A point the plan cannot read is passed over without an error; only
// a stop is reported.
Status BootstrapObjectiveFunc::record_fixings(const std::vector<double>& x) const {
    if (plan_ && fill_trial(x)) plan_->record_fixings(scratch_.dfs, meter_);
    if (meter_.stopped) return utils::cancellation::cancelled();
    return {};
}

// How each residual moves with its own quote at the point x, by the instruments' own reckoning on
// the trial curve. check_quotes_repriced divides by these to express a residual in quote terms.
Result<std::vector<double>> BootstrapObjectiveFunc::quote_sensitivities(const std::vector<double>& x) const {
    CurveMap curves = base_;
    const BootstrappedCurve trial = create_trial_curve(x);
    curves.insert_or_assign(settings_.market_index, &trial);
    return instruments_->quote_sensitivities(curves, settings_.reference_date);
}

// The earliest and latest time at which each instrument reads the curve being solved. The ranges
// are kept from the first call and returned for any later x, which relies on the lookup times not
// depending on the factors.
Result<std::vector<std::pair<double, double>>> BootstrapObjectiveFunc::footprints(const std::vector<double>& x) const {
    if (footprints_) return *footprints_;
    CurveMap curves = base_;
    const BootstrappedCurve trial = create_trial_curve(x);
    curves.insert_or_assign(settings_.market_index, &trial);
    std::vector<std::pair<double, double>> out;
    out.reserve(instruments_->size());
    std::pair<double, double> range;
    // The trial reports its lookups through this pointer to a local, so each way out of the
    // function detaches it first.
    trial.watch_lookups(&range);
    for (std::size_t i = 0; i < instruments_->size(); ++i) {
        if (meter_.stop_after(1)) {
            trial.watch_lookups(nullptr);
            return utils::cancellation::cancelled();
        }
        // Starting inverted, the range becomes (0.5, 2) after lookups at 0.5 and 2. An instrument
        // that never reads the curve keeps (+inf, -inf) and overlaps no window.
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

// Central differences by the plan, one column per pillar: bump one factor, look up again only the
// times it can move, and revalue only the terms reading them. Instruments outside the plan are
// priced on bumped trial curves. An empty result sends jacobian to its plain version.
std::optional<Result<Matrix>> BootstrapObjectiveFunc::planned_jacobian(const std::vector<double>& x) const {
    const std::size_t n = x.size();
    Matrix jac(n, std::vector<double>(n, 0.0));
    // A cubic spline is shaped by all its nodes together, so each pillar must then be taken to
    // move every lookup.
    const bool local = settings_.interpolator != Interpolator::CubicSpline;
    if (!fill_trial(x)) return unplanned<Matrix>();
    Scratch& s = scratch_;
    std::vector<std::pair<double, double>> reads;
    // The ranges serve only to skip unplanned instruments, so a full plan or a spline does without
    // them and saves pricing every instrument once.
    if (local && !plan_->all_planned()) {
        auto r = footprints(x);
        if (!r) return Result<Matrix>(std::move(r).error());
        reads = std::move(*r);
    }
    // Both sides start equal to the unbumped factors, parents included, so that a difference can
    // only come from the lookups a column rewrites.
    if (!fill_metered(s.dfs_up, s.dfs.size(), s.dfs.data(), meter_) ||
        !fill_metered(s.dfs_down, s.dfs.size(), s.dfs.data(), meter_))
        return unplanned<Matrix>();
    s.factors_up = s.factors;
    s.factors_down = s.factors;
    const std::span<const double> ys_up(s.factors_up), ys_down(s.factors_down);
    const std::vector<Lookup>& lookups = plan_->lookups();
    std::vector<double> point;
    for (std::size_t j = 0; j < n; ++j) {
        // Each column refreshes the interpolation over every pillar.
        if (meter_.stop_after(n)) return unplanned<Matrix>();
        const double v = x[j];
        // For a factor of 0.99 the step is 1e-6. Small factors are limited to a quarter of their
        // value: at 1e-7 the step is 2.5e-8, so the lower point 7.5e-8 stays positive.
        const double h = std::min(std::max(1e-6 * std::max(std::fabs(v), 1.0), 1e-8), std::max(0.25 * v, 1e-8));
        const double up = v + h;
        const double down = std::max(v - h, 1e-8);
        // The real distance is used rather than 2h, because the floor can cut the lower side: at v
        // = 1e-8 the step is 1e-8, up is 2e-8, down stays 1e-8 and the width is 1e-8.
        const double width = up - down;
        const double lo = j == 0 ? -kInf : times_[j];
        // The last two pillars both reach to infinity, since times past the end extend the segment
        // between them. With times 0, 1, 2, 3, 5, the pillar at 2 moves lookups between 1 and 3,
        // while the one at 3 moves everything after 2.
        const double hi = j + 2 >= n + 1 || j + 2 == n ? kInf : times_[j + 2];
        s.factors_up[j + 1] = up;
        s.factors_down[j + 1] = down;
        s.up.refresh<double>(ys_up);
        s.down.refresh<double>(ys_down);
        const auto [first, last] = local ? plan_->lookups_between(0, lo, hi) : plan_->lookups_between(0, -kInf, kInf);
        // Each time is read on both bumped curves, and only the entries in this window are
        // changed.
        for (std::uint32_t k = first; k < last; ++k) {
            if (meter_.stop_after(2)) return unplanned<Matrix>();
            auto a = s.up.at<double>(lookups[k].time, ys_up);
            auto b = s.down.at<double>(lookups[k].time, ys_down);
            if (!a || !b) return std::nullopt;
            s.dfs_up[k] = *a;
            s.dfs_down[k] = *b;
        }
        if (!planned_column(first, last, jac, j, width)) return unplanned<Matrix>();
        // Puts the window back to the unbumped factors; otherwise the next column would count this
        // pillar's move as its own.
        for (std::uint32_t k = first; k < last; ++k) {
            s.dfs_up[k] = s.dfs[k];
            s.dfs_down[k] = s.dfs[k];
        }
        // Only one factor may be off its solved value at a time, so this one is restored before
        // the next is bumped.
        s.factors_up[j + 1] = v;
        s.factors_down[j + 1] = v;
        if (plan_->all_planned()) continue;
        // The bumped curves belong to this column and are built only if some unplanned instrument
        // reads inside its window.
        std::optional<BootstrappedCurve> trial_up, trial_down;
        CurveMap curves = base_;
        for (std::size_t i = 0; i < n; ++i) {
            if (meter_.stop_after(1)) return unplanned<Matrix>();
            // An instrument whose range misses the window keeps the zero the matrix was made with.
            // An empty range fails the first comparison even when lo is -inf.
            if (plan_->planned(i) || (local && !(reads[i].second > lo && reads[i].first < hi))) continue;
            if (!trial_up) {
                point = x;
                point[j] = up;
                trial_up = create_trial_curve(point);
                point[j] = down;
                trial_down = create_trial_curve(point);
            }
            curves.insert_or_assign(settings_.market_index, &*trial_up);
            auto r_up = instruments_->residual(i, curves, settings_.reference_date);
            if (!r_up) return Result<Matrix>(std::move(r_up).error());
            curves.insert_or_assign(settings_.market_index, &*trial_down);
            auto r_down = instruments_->residual(i, curves, settings_.reference_date);
            if (!r_down) return Result<Matrix>(std::move(r_down).error());
            jac[i][j] = (*r_up - *r_down) / width;
        }
    }
    return Result<Matrix>(std::move(jac));
}

// How each residual (row) moves with each pillar's factor (column), by central differences. This
// plain version prices each affected instrument twice per pillar, so its cost grows with the
// square of their number.
Result<Matrix> BootstrapObjectiveFunc::jacobian(const std::vector<double>& x) const {
    if (plan_) {
        if (auto r = planned_jacobian(x)) return std::move(*r);
    }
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
    std::vector<double> point = x;
    CurveMap curves = base_;
    for (std::size_t j = 0; j < n; ++j) {
        if (meter_.stop_after(n)) return utils::cancellation::cancelled();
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
        // The bumped curves hold their own copies of the factors, so the point can be restored at
        // once for the next pillar.
        point[j] = v;
        for (std::size_t i = 0; i < n; ++i) {
            if (meter_.stop_after(1)) return utils::cancellation::cancelled();
            if (local && !(reads[i].second > lo && reads[i].first < hi)) continue;
            // One map serves both sides: only the pointer under this curve's index is switched
            // between the two pricings.
            curves.insert_or_assign(settings_.market_index, &trial_up);
            MV_TRY(double r_up, instruments_->residual(i, curves, settings_.reference_date));
            curves.insert_or_assign(settings_.market_index, &trial_down);
            MV_TRY(double r_down, instruments_->residual(i, curves, settings_.reference_date));
            jac[i][j] = (r_up - r_down) / width;
        }
    }
    return jac;
}

// The time range each instrument reads on one parent curve, with the trial at x and the other
// parents as they are. With skip_planned set the plan must exist, since it is asked which
// instruments to leave out.
Result<std::vector<std::pair<double, double>>> BootstrapObjectiveFunc::parent_footprints(
    const std::vector<double>& x, const MarketIndex& parent_index, const BootstrappedCurve& parent,
    bool skip_planned) const {
    const std::size_t n = instruments_->size();
    const BootstrappedCurve trial = create_trial_curve(x);
    CurveMap curves = base_;
    curves.insert_or_assign(settings_.market_index, &trial);
    curves.insert_or_assign(parent_index, &parent);
    // Instruments that are skipped keep this empty range, which overlaps no window.
    std::vector<std::pair<double, double>> reads(n, {kInf, -kInf});
    std::pair<double, double> range;
    // The parent belongs to the caller and outlives `range`, so a pointer left behind would be
    // written through by later lookups. Every return below detaches it first.
    parent.watch_lookups(&range);
    for (std::size_t i = 0; i < n; ++i) {
        if (meter_.stop_after(1)) {
            parent.watch_lookups(nullptr);
            return utils::cancellation::cancelled();
        }
        if (skip_planned && plan_->planned(i)) continue;
        range = {kInf, -kInf};
        auto r = instruments_->residual(i, curves, settings_.reference_date);
        if (!r) {
            parent.watch_lookups(nullptr);
            return std::move(r).error();
        }
        reads[i] = range;
    }
    parent.watch_lookups(nullptr);
    return reads;
}

// How the residuals move with the factors of one parent, by the plan: rows are instruments,
// columns the parent's pillars. Instruments outside the plan are repriced on bumped copies of the
// parent. An empty result sends parent_jacobian to its plain version.
std::optional<Result<Matrix>> BootstrapObjectiveFunc::planned_parent_jacobian(const std::vector<double>& x,
                                                                              const MarketIndex& parent_index,
                                                                              const BootstrappedCurve& parent) const {
    const std::size_t n = instruments_->size();
    const std::vector<double>& pt = parent.times();
    // The parent's origin is fixed at 1 and gets no column, so its factors outnumber the columns
    // by one and must not be empty.
    const std::size_t m = parent.discount_factors().size() - 1;
    Matrix cross(n, std::vector<double>(m, 0.0));
    if (!fill_trial(x)) return unplanned<Matrix>();
    Scratch& s = scratch_;
    const std::optional<std::size_t> slot = plan_->slot_of(parent_index);
    // Slot 0 is the curve being solved, whose derivatives planned_jacobian gives; the plain
    // version takes this case.
    if (slot && *slot == 0) return std::nullopt;
    // The parent passed in is read afresh into `work`, which then serves as the unbumped state for
    // both sides. `dfs` keeps the snapshots' own factors.
    s.work = s.dfs;
    if (slot && !fill_slot(*slot, parent, s.work)) return unplanned<Matrix>();
    s.dfs_up = s.work;
    s.dfs_down = s.work;
    std::vector<std::pair<double, double>> reads;
    if (!plan_->all_planned()) {
        auto r = parent_footprints(x, parent_index, parent, true);
        if (!r) return Result<Matrix>(std::move(r).error());
        reads = std::move(*r);
    }
    yieldtermstructure::pillarinterpolation::PillarInterpolation interp(pt, parent.interpolator(), true, false);
    std::vector<double> factors = parent.discount_factors();
    const std::span<const double> ys(factors);
    const std::vector<Lookup>& lookups = plan_->lookups();
    std::optional<BootstrappedCurve> trial;
    CurveMap curves;
    for (std::size_t p = 0; p < m; ++p) {
        if (meter_.stop_after(m)) return unplanned<Matrix>();
        const double h = std::max(std::fabs(factors[p + 1]) * 1e-6, 1e-10);
        const double old = factors[p + 1];
        const double f_up = std::max(old + h, 1e-10);
        const double f_down = std::max(old - h, 1e-10);
        // The moves are taken after the floor, so their difference is the true distance between
        // the two points. For an old factor of 5e-11 the step is 1e-10: up is 1.5e-10, down is
        // raised to 1e-10, and the divisor is 5e-11 rather than 2e-10.
        const double a_up = f_up - old, a_down = f_down - old;
        const double lo = p == 0 ? -kInf : pt[p];
        const double hi = p + 2 >= m ? kInf : pt[p + 2];
        // A parent without a slot is read by no planned term, so the planned rows keep their zeros
        // and only unplanned instruments can move.
        if (slot) {
            const auto [first, last] = plan_->lookups_between(*slot, lo, hi);
            // One interpolation serves both sides in turn, so it is refreshed after each change of
            // the factor and before the lookups.
            for (int side = 0; side < 2; ++side) {
                factors[p + 1] = side == 0 ? f_up : f_down;
                interp.refresh<double>(ys);
                std::vector<double>& out = side == 0 ? s.dfs_up : s.dfs_down;
                for (std::uint32_t k = first; k < last; ++k) {
                    if (meter_.stop_after(1)) return unplanned<Matrix>();
                    auto df = interp.at<double>(lookups[k].time, ys);
                    if (!df) return std::nullopt;
                    out[k] = *df;
                }
            }
            // Restored here because the unplanned branch below copies `factors` for its bumped
            // curves, and the next pillar starts from them.
            factors[p + 1] = old;
            interp.refresh<double>(ys);
            if (!planned_column(first, last, cross, p, a_up - a_down)) return unplanned<Matrix>();
            // Both sides go back to `work`, not to `dfs`, as `work` holds the parent this call was
            // given.
            for (std::uint32_t k = first; k < last; ++k) {
                s.dfs_up[k] = s.work[k];
                s.dfs_down[k] = s.work[k];
            }
        }
        if (plan_->all_planned()) continue;
        std::optional<BootstrappedCurve> up, down;
        for (std::size_t i = 0; i < n; ++i) {
            if (meter_.stop_after(1)) return unplanned<Matrix>();
            if (plan_->planned(i) || !(reads[i].second > lo && reads[i].first < hi)) continue;
            // The trial curve does not depend on the parent's pillar, so it is made once and
            // shared by all columns.
            if (!trial) {
                trial = create_trial_curve(x);
                curves = base_;
                curves.insert_or_assign(settings_.market_index, &*trial);
            }
            if (!up) {
                std::vector<double> bumped = factors;
                bumped[p + 1] = f_up;
                up = BootstrappedCurve::from_discount_factors(parent.market_index(), pt, bumped, parent.reference_date(),
                                                              parent.interpolator(), parent.day_counter());
                bumped[p + 1] = f_down;
                down = BootstrappedCurve::from_discount_factors(parent.market_index(), pt, std::move(bumped),
                                                                parent.reference_date(), parent.interpolator(),
                                                                parent.day_counter());
            }
            curves.insert_or_assign(parent_index, &*up);
            auto r_up = instruments_->residual(i, curves, settings_.reference_date);
            if (!r_up) return Result<Matrix>(std::move(r_up).error());
            curves.insert_or_assign(parent_index, &*down);
            auto r_down = instruments_->residual(i, curves, settings_.reference_date);
            if (!r_down) return Result<Matrix>(std::move(r_down).error());
            cross[i][p] = (*r_up - *r_down) / (a_up - a_down);
        }
    }
    return Result<Matrix>(std::move(cross));
}

// Rows are this curve's instruments and columns the parent's pillars, with x held fixed. It feeds
// the chaining of parent sensitivities and, after a failed solve, shows which curves a quote is
// really priced on.
Result<Matrix> BootstrapObjectiveFunc::parent_jacobian(const std::vector<double>& x, const MarketIndex& parent_index,
                                                       const BootstrappedCurve& parent) const {
    if (plan_) {
        if (auto r = planned_parent_jacobian(x, parent_index, parent)) return std::move(*r);
    }
    const std::size_t n = instruments_->size();
    const std::vector<double>& pt = parent.times();
    const std::size_t m = parent.discount_factors().size() - 1;
    Matrix cross(n, std::vector<double>(m, 0.0));
    // The ranges are taken for every instrument here, because this path leaves none of them to the
    // plan.
    MV_TRY(auto reads, parent_footprints(x, parent_index, parent, false));
    const BootstrappedCurve trial = create_trial_curve(x);
    CurveMap curves = base_;
    curves.insert_or_assign(settings_.market_index, &trial);
    for (std::size_t p = 0; p < m; ++p) {
        if (meter_.stop_after(m)) return utils::cancellation::cancelled();
        // A fresh copy for each pillar, since the lower curve takes the vector over by move at the
        // end of the step.
        std::vector<double> factors = parent.discount_factors();
        const double old = factors[p + 1];
        const double h = std::max(std::fabs(old) * 1e-6, 1e-10);
        factors[p + 1] = std::max(old + h, 1e-10);
        // Must be read before the entry is overwritten with the lower value.
        const double a_up = factors[p + 1] - old;
        const BootstrappedCurve up = BootstrappedCurve::from_discount_factors(
            parent.market_index(), pt, factors, parent.reference_date(), parent.interpolator(), parent.day_counter());
        factors[p + 1] = std::max(old - h, 1e-10);
        const double a_down = factors[p + 1] - old;
        const BootstrappedCurve down = BootstrappedCurve::from_discount_factors(
            parent.market_index(), pt, std::move(factors), parent.reference_date(), parent.interpolator(),
            parent.day_counter());
        const double lo = p == 0 ? -kInf : pt[p];
        const double hi = p + 2 >= m ? kInf : pt[p + 2];
        for (std::size_t i = 0; i < n; ++i) {
            if (meter_.stop_after(1)) return utils::cancellation::cancelled();
            if (!(reads[i].second > lo && reads[i].first < hi)) continue;
            curves.insert_or_assign(parent_index, &up);
            MV_TRY(double r_up, instruments_->residual(i, curves, settings_.reference_date));
            curves.insert_or_assign(parent_index, &down);
            MV_TRY(double r_down, instruments_->residual(i, curves, settings_.reference_date));
            cross[i][p] = (r_up - r_down) / (a_up - a_down);
        }
    }
    return cross;
}

namespace {

// Quotes read as rates (not prices, volatilities or discount factors), by their identifier's kind token; a bond
// quote when its identifier says it anchors a yield (one that says nothing may be meant as a price).
bool is_rate_quote(std::string_view label) {
    // Labels are compared in lower case, with only the ASCII letters changed, so the result does
    // not depend on the locale.
    std::string lower(label);
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // The kind is what comes before the first underscore: a label starting with "Swap_" gives
    // "swap". Without an underscore find returns npos and the whole label is the token.
    const std::string_view token = std::string_view(lower).substr(0, lower.find('_'));
    if (token == "fixedratebond") return lower.find("_anchoryield") != std::string::npos;
    for (std::string_view kind : {"swap", "ois", "basisswap", "fixedratedeposit", "zerorate", "cds",
                                  "fixfloatcrosscurrencyswap", "floatfloatcrosscurrencyswap"})
        if (token == kind) return true;
    return false;
}

// The first rate quote above 1 in absolute value, as a hint that the quotes are percentages; empty when none is.
std::string percent_hint(const CalibrationSet& instruments) {
    // A swap quoted at 3.25 is named, one at 0.0325 is not, and neither is one at exactly 1. A
    // quote that is NaN fails the comparison and is left to the other messages.
    for (std::size_t i = 0; i < instruments.size(); ++i) {
        if (is_rate_quote(instruments.label(i)) && std::fabs(instruments.quote_value(i)) > 1.0)
            return format("its rate quotes look like percentages ({} = {}): give rates as decimals, 0.03 for 3%",
                          instruments.label(i), instruments.quote_value(i));
    }
    return {};
}

// What a failed solve tells its reader: the curve, the instrument it reprices worst (when the residuals can be
// had at the last iterate), and whether rate quotes look like percentages.
std::string solve_failure_context(const CurveSettings& settings, const CalibrationSet& instruments,
                                  const BootstrapObjectiveFunc* objective, const std::vector<double>* x) {
    std::string out = format("bootstrapping curve {}", settings.market_index);
    // The sizes differ when the solver stopped before taking any Jacobian, as the recorded iterate
    // is then empty; the message does without a residual.
    if (objective && x && x->size() == instruments.size()) {
        if (auto r = objective->call(*x); r.ok() && !r->empty()) {
            // A residual that is not a number is the worst.
            std::size_t worst = 0;
            for (std::size_t i = 1; i < r->size(); ++i)
                if (!(std::fabs((*r)[i]) <= std::fabs((*r)[worst]))) worst = i;
            if (worst < instruments.size())
                out += format(": largest residual at {} ({})", instruments.label(worst), (*r)[worst]);
        }
    }
    // Only the first such quote is named, which is enough to explain why no curve can reprice the
    // set.
    for (std::size_t i = 0; i < instruments.size(); ++i)
        if (!std::isfinite(instruments.quote_value(i))) {
            out += format("; quote {} is {}, not a number to reprice", instruments.label(i), instruments.quote_value(i));
            break;
        }
    if (std::string hint = percent_hint(instruments); !hint.empty()) out += "; " + hint;
    return out;
}

// The objective as the solver sees it, keeping the last point the solver took a Jacobian at: its last iterate,
// where a failed solve is reported.
struct IterateRecorder {
    // Held by reference: the recorder lives only for one solve, within the life of the objective.
    const BootstrapObjectiveFunc& objective;
    std::vector<double> last;
    Result<std::vector<double>> call(const std::vector<double>& x) const { return objective.call(x); }
    Result<Matrix> jacobian(const std::vector<double>& x) {
        // Recorded before the Jacobian is computed, so the point is known even when that
        // computation fails.
        last.assign(x.begin(), x.end());
        return objective.jacobian(x);
    }
};

// Why the Jacobian at x has a zero pivot, in the quotes' terms: a quote that no pillar of the curve moves (it is
// priced on other curves alone), a pillar that no quote reads, or two quotes that move with the pillars alike.
// Empty when none of these shows.
std::string singular_jacobian_reason(const BootstrapObjectiveFunc& objective, const CurveSettings& settings,
                                     const CalibrationSet& instruments, const SnapshotMap& snapshots,
                                     const std::vector<MarketIndex>& parents, const Matrix& j,
                                     const std::vector<double>& x) {
    // The tests go from the most telling to the least, and the first that matches gives the
    // answer. This runs only after a failure, so its extra pricing costs a successful solve
    // nothing.
    const std::size_t n = instruments.size();
    if (j.size() != n) return {};
    const auto zero = [](double v) { return v == 0.0; };
    for (std::size_t i = 0; i < n; ++i) {
        // A row of zeros means that bumping any pillar leaves this quote's residual unchanged.
        if (!std::all_of(j[i].begin(), j[i].end(), zero)) continue;
        // The curves it is priced on, each with its own quote on the same pillar date when it has one.
        std::string priced_on;
        const Date date = instruments.pillar_date(i);
        for (const MarketIndex& parent : parents) {
            if (parent == settings.market_index) continue;
            const auto it = snapshots.find(parent);
            if (it == snapshots.end()) continue;
            const BootstrappedCurve& curve = it->second;
            // A parent counts when the quote's row against it has a nonzero entry. A failure here
            // only drops that parent from the message, since the original error is already being
            // reported.
            auto cross = objective.parent_jacobian(x, parent, curve);
            if (!cross || i >= cross->size() || std::all_of((*cross)[i].begin(), (*cross)[i].end(), zero)) continue;
            priced_on += format("{}{}", priced_on.empty() ? "" : " and ", parent);
            // The date is measured with the parent's own day counter and reference date, as its
            // pillar times were, so the exact comparison below can hold.
            const double t = time::daycounter::year_fraction(curve.day_counter(), curve.reference_date(), date);
            const auto& labels = curve.pillar_labels();
            // Labels leave out the origin, so label p belongs to times()[p + 1]; the bounds cover
            // a curve with no labels or fewer times.
            for (std::size_t p = 0; labels && p < labels->size() && p + 1 < curve.times().size(); ++p)
                if (curve.times()[p + 1] == t) priced_on += format(" (whose quote '{}' has that pillar)", (*labels)[p]);
        }
        if (priced_on.empty())
            return format("quote '{}' (pillar {}) moves with no pillar of curve {}, so it cannot fix one",
                          instruments.label(i), date, settings.market_index);
        return format("quote '{}' (pillar {}) moves with no pillar of curve {}: it is priced on {} alone, so it cannot "
                      "fix a pillar of {}; list it in the configuration of the curve it is priced on",
                      instruments.label(i), date, settings.market_index, priced_on, settings.market_index);
    }
    // Next come the columns: a pillar for which every row has a zero could take any value without
    // changing a residual.
    for (std::size_t k = 0; k < n; ++k) {
        bool read = false;
        for (std::size_t i = 0; i < n && !read; ++i) read = k < j[i].size() && j[i][k] != 0.0;
        if (!read)
            return format("no quote of curve {} moves with its pillar at {} (of quote '{}')", settings.market_index,
                          instruments.pillar_date(k), instruments.label(k));
    }
    // Rows equal up to a factor, to rounding.
    const auto alike = [&](std::size_t a, std::size_t b) {
        // The ratio is taken at the largest entry of row a, where rounding matters least; rows of
        // zeros have already returned above. Rows (0.1, 0.4) and (0.2, 0.8) give the ratio 2 from
        // the second entry and match in both.
        std::size_t m = 0;
        for (std::size_t k = 1; k < n; ++k)
            if (std::fabs(j[a][k]) > std::fabs(j[a][m])) m = k;
        const double ratio = j[b][m] / j[a][m];
        for (std::size_t k = 0; k < n; ++k)
            if (!(std::fabs(j[b][k] - ratio * j[a][k]) <= 1e-12 * (std::fabs(j[b][k]) + std::fabs(ratio * j[a][k]))))
                return false;
        return true;
    };
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = a + 1; b < n; ++b)
            if (j[a].size() == n && j[b].size() == n && alike(a, b))
                return format("quotes '{}' and '{}' of curve {} move with its pillars alike (pillars {} and {}), so "
                              "together they fix only one",
                              instruments.label(a), instruments.label(b), settings.market_index,
                              instruments.pillar_date(a), instruments.pillar_date(b));
    return {};
}

// A zero pivot of the curve's Jacobian at x, with its reason in front when one shows; without one, the
// instrument repriced worst at the iterate where the pivot vanished. Percentage quotes are named either way.
MVError singular_jacobian_error(MVError error, const BootstrapObjectiveFunc& objective, const CurveSettings& settings,
                                const CalibrationSet& instruments, const SnapshotMap& snapshots,
                                const std::vector<MarketIndex>& parents, const Matrix& j,
                                const std::vector<double>& x, const std::vector<double>& iterate) {
    // The reason is sought at x, the point j was taken at, while the fallback names the worst
    // residual at `iterate`. After a failed solve these are the start point and the last iterate.
    std::string reason = singular_jacobian_reason(objective, settings, instruments, snapshots, parents, j, x);
    if (reason.empty())
        return std::move(error).context(solve_failure_context(settings, instruments, &objective, &iterate));
    error = std::move(error).context(std::move(reason));
    std::string head = format("bootstrapping curve {}", settings.market_index);
    if (std::string hint = percent_hint(instruments); !hint.empty()) head += ": " + hint;
    return std::move(error).context(std::move(head));
}

bool is_singular_jacobian(const MVError& error) {
    // The case is recognised by the error's text as well as its kind, so this string has to stay
    // equal to the one the solver and the factorisation report.
    return error.innermost().variant() == utils::errors::ErrorKind::Solver &&
           error.innermost().detail() == "Singular Jacobian";
}

}  // namespace

namespace {

// Each quote repriced in its own terms: |residual| within kQuoteTolerance of its sensitivity to the quote. A
// quote that does not move its residual (sensitivity 0) is judged by the solve alone.
Status check_quotes_repriced(const BootstrapObjectiveFunc& objective, const CurveSettings& settings,
                             const CalibrationSet& instruments, const std::vector<double>& x,
                             const std::vector<double>& g) {
    // Priced once more at the solution; with a full plan and an unchanged point this comes from
    // the kept result.
    MV_TRY(std::vector<double> r, objective.call(x));
    std::string missed;
    for (std::size_t i = 0; i < r.size() && i < g.size(); ++i) {
        const double scale = std::fabs(g[i]);
        // A residual of 2e-6 with a sensitivity of 10 is 2e-7 off in quote terms and is named;
        // with a sensitivity of 50 it is 4e-8 off and passes. A residual that is NaN fails the
        // comparison and is named too.
        if (!(scale > 0.0) || !std::isfinite(scale) || std::fabs(r[i]) <= kQuoteTolerance * scale) continue;
        missed += format("{}{} (off by {})", missed.empty() ? "" : ", ", instruments.label(i), r[i] / g[i]);
    }
    if (missed.empty()) return {};
    MVError error = MVError::solver(format("Curve {} does not reprice its quotes {}: the solve ends further than "
                                           "1e-7 from them in their own terms",
                                           settings.market_index, missed));
    if (std::string hint = percent_hint(instruments); !hint.empty())
        error = std::move(error).context(format("bootstrapping curve {}: {}", settings.market_index, hint));
    return error;
}

// The solve, the quote sensitivities and the snapshot of a curve whose objective is built.
Result<BootstrappedCurve> solve_curve(const BootstrapObjectiveFunc& objective, const CurveSettings& settings,
                                      const CalibrationSet& instruments, const SnapshotMap& snapshots,
                                      const std::vector<MarketIndex>& parents) {
    // The order below matters: the solution must have converged, have a Jacobian that can be
    // factored and reprice its quotes before sensitivities are drawn from it. Each of those steps
    // can still refuse the curve.
    const math::solvers::vectornewton::VectorNewton newton;
    const std::vector<double> start(instruments.size(), 0.99);
    IterateRecorder recorder{objective, {}};
    // Makes the room before the solve, so recording an iterate of this size allocates nothing.
    recorder.last.reserve(start.size());
    auto attempt = newton.solve(recorder, start);
    if (!attempt) {
        // An instrument's own failure already says where; the solver's own failures get the curve named, with
        // the instrument repriced worst at the last iterate.
        if (attempt.error().innermost().variant() != utils::errors::ErrorKind::Solver) return std::move(attempt).error();
        // A zero pivot that comes of how the quotes read the curve already shows at the start point.
        if (is_singular_jacobian(attempt.error()))
            if (auto j = objective.jacobian(start))
                return singular_jacobian_error(std::move(attempt).error(), objective, settings, instruments, snapshots,
                                               parents, *j, start, recorder.last);
        return std::move(attempt).error().context(
            solve_failure_context(settings, instruments, &objective, &recorder.last));
    }
    // A returned solution may still be one cut off at the step limit, so it is not accepted before
    // the next check.
    auto solved = std::move(attempt).value();
    // The step limit keeps the last iterate only when it reprices: anything else is not a curve.
    if (solved.limit_reached && !(solved.value <= kStepLimitTolerance))
        return MVError::solver(format("Curve {} did not converge after {} Newton steps (largest residual {})",
                                      settings.market_index, math::solvers::vectornewton::VectorNewton::kMaxSteps,
                                      solved.value))
            .context(solve_failure_context(settings, instruments, &objective, &solved.solution));
    if (!solved.jacobian) return MVError::solver("Newton solver did not return a Jacobian");
    const std::vector<double>& x = solved.solution;

    // One factorisation of the final Jacobian serves both the curve's own sensitivities and each
    // parent's block, so the matrix is not factored again per parent.
    auto lu = math::linalg::LuFactor::factor(*solved.jacobian);
    if (!lu) {
        if (!is_singular_jacobian(lu.error())) return std::move(lu).error();
        // Here the Jacobian and the point belong together, so the same x serves for the reason and
        // for the worst residual.
        return singular_jacobian_error(std::move(lu).error(), objective, settings, instruments, snapshots, parents,
                                       *solved.jacobian, x, x);
    }
    MV_TRY(std::vector<double> g, objective.quote_sensitivities(x));
    // Comes before the sensitivities, so a curve that misses its quotes is refused without paying
    // for them.
    MV_CHECK(check_quotes_repriced(objective, settings, instruments, x, g));
    MV_TRY(const Matrix own, quotesensitivities::own_quote_sensitivities(*lu, g));

    std::vector<quotesensitivities::CrossCurveDep> blocks;
    // The curve itself and parents without a snapshot are passed over. The blocks keep the order
    // of the parents given.
    for (const MarketIndex& parent : parents) {
        if (parent == settings.market_index) continue;
        auto it = snapshots.find(parent);
        if (it == snapshots.end()) continue;
        // A parent may yield no block, in which case it adds nothing to the chain.
        MV_TRY(auto block, quotesensitivities::cross_curve_dependency(objective, *lu, parent, it->second, x));
        if (block) blocks.push_back(std::move(*block));
    }
    // Done with the accepted x only, so nothing is recorded from iterates along the way or from a
    // curve that was refused.
    MV_CHECK(objective.record_fixings(x));
    return quotesensitivities::calibrated_term_structure(objective, x, own, blocks);
}

}  // namespace

// The entry point: checks the memory first, then builds the objective and solves. The objective
// borrows the instruments and snapshots, which as arguments outlive it.
Result<BootstrappedCurve> bootstrap_curve(const CurveSettings& settings, const CalibrationSet& instruments,
                                          const SnapshotMap& snapshots, const std::vector<MarketIndex>& parents) {
    // The solve and the sensitivities hold a few matrices of n x n at once (the Jacobians of two points,
    // their factorisations, the sensitivities and the snapshot's matrix).
    constexpr double kSquareMatrices = 6.0;
    // Held as a double, the product cannot wrap around for large sets. A thousand instruments ask
    // for 6 x 1000 x 1000 x 8 bytes, which is 48 million.
    const double n = static_cast<double>(instruments.size());
    MV_CHECK(utils::memorybudget::check_lazily(kSquareMatrices * n * n * sizeof(double), [&] {
        return format("the Jacobian of curve {} over its {} calibration instruments", settings.market_index,
                      instruments.size());
    }));
    // The estimate above covers the square matrices only, so an allocation can still fail; it then
    // becomes an ordinary error naming the curve.
    try {
        MV_TRY(auto objective, BootstrapObjectiveFunc::new_(settings, instruments, snapshots));
        // Kept in a variable rather than returned at once, because the objective's storage is
        // handed off between the solve and the return.
        auto curve = solve_curve(objective, settings, instruments, snapshots, parents);
        // A plan of millions of terms is freed elsewhere, after the solve as after a stop.
        if (objective.planned_terms() >= kLargePlan) utils::cancellation::release_elsewhere(objective);
        else if (!curve) utils::cancellation::release_after_stop(objective);
        return curve;
    } catch (const std::bad_alloc&) {
        return utils::memorybudget::allocation_failed(format("bootstrapping curve {}", settings.market_index));
    }
}

}  // namespace marivel::rates::bootstrapping::newtonbootstrap
