/*
 * Turns a pricing context into an engine that holds plain-number curve snapshots and model
 * parameters, then runs netting sets through a path simulation for credit and funding adjustments.
 * Building reads the constructed curves once, fixes or calibrates the rate models, and lets
 * derived curves inherit their driver's dynamics. For the simulation, a setup object rebuilds the
 * snapshots as dual-number curves, links calibrated volatilities to their quotes, adds FX models
 * and lends the finished market model to a callback. The run checks the sets, lays out requests
 * and exposure dates, prepares one CVA and one FVA factory per set and starts the evaluation.
 * Building must come first, and a run rewrites the engine's request list.
 */
#include "xva/engine.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/elements/curvesamples.hpp"
#include "indices/rateindex.hpp"
#include "models/hullwhite/hullwhitemodel.hpp"
#include "rates/bootstrapping/bootstraputils.hpp"
#include "time/schedule.hpp"
#include "xva/aggregator.hpp"
#include "xva/visitors/fixingpreprocessor.hpp"
#include "xva/visitors/preprocessorexecutor.hpp"
#include "utils/format.hpp"

namespace marivel::xva::engine {

// XvaEngine::build calls this before anything else, so a zero path count is refused before market
// data is requested or a model is calibrated.
Status check_path_count(const XvaEngineConfig& config) {
    if (config.n_paths == 0) return MVError::invalid_value("n_paths must be positive");
    return {};
}

}  // namespace marivel::xva::engine

namespace marivel::xva::engine {

using ad::dual::Dual;
using core::elements::curveelement::ADCurveElement;
using core::marketdatahandling::marketdata::MarketData;
using rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;

namespace {

// Steps shared by the modelled curves and the discount-curve map: nothing when the curve has an empty node
// list. A curve without nodes (a composite) or not log-linear in its factors (a zero curve) is read at every
// day, each sample tied to the curve's pillars through the curve's own interpolation.
Result<std::optional<CurveSnapshot>> snapshot_of(const ADCurveElement& curve) {
    using core::elements::curvesamples::Sampling;
    auto nodes = curve.nodes();
    if (nodes && nodes->empty()) return std::optional<CurveSnapshot>{};
    MV_TRY(auto samples, core::elements::curvesamples::sample_curve(curve, curve.day_counter(), Sampling::OwnFactors));
    // The interpolator is not copied from the curve. The snapshot keeps its default, which
    // plain_curve and build_dualfwd_curve then read.
    CurveSnapshot s;
    s.dates = std::move(samples.dates);
    s.discount_factors = std::move(samples.factors);
    s.day_counter = curve.day_counter();
    if (samples.every_day) {
        MV_TRY(auto rows, core::elements::curvesamples::sample_sensitivities(curve, s.dates));
        // Without sensitivity rows the daily samples cannot be tied to pillars, so labels and
        // pillar values are left out as well. build_dualfwd_curve then rebuilds the curve with its
        // discount factors alone.
        if (!rows) return std::optional<CurveSnapshot>{std::move(s)};
        s.ift_sensitivities = std::move(*rows);
    } else if (const auto* m = curve.ift_sensitivities()) {
        s.ift_sensitivities = *m;
    }
    // Labels and pillar values are stored separately but read by position later. The values are
    // taken out of their dual numbers, so a snapshot holds no link to the tape the curve was built
    // on.
    if (auto labels = curve.pillar_labels()) s.pillar_labels = std::move(*labels);
    if (auto pillars = curve.pillars())
        for (const auto& [label, value] : *pillars) s.pillar_values.push_back(value->value());
    // One node per label, or the reference date at factor 1 before them.
    if (samples.every_day && nodes && !s.pillar_labels.empty()) {
        // With 4 nodes, 3 labels and the first node on the reference date, `lead` is 1 and the
        // pillar dates are nodes 1 to 3. With 3 nodes and 3 labels it is 0 and every node counts.
        // With 5 nodes and 3 labels nothing matches, so pillar_dates stays empty and
        // build_fva_factory falls back to another labelling.
        const std::size_t lead = nodes->size() == s.pillar_labels.size() + 1 &&
                                         nodes->front().first == curve.reference_date() ? 1 : 0;
        if (nodes->size() - lead == s.pillar_labels.size())
            for (std::size_t k = lead; k < nodes->size(); ++k) s.pillar_dates.push_back((*nodes)[k].first);
    }
    return std::optional<CurveSnapshot>{std::move(s)};
}

}  // namespace

// A missing index and an empty node list both come back as not-found errors, told apart by their
// words, while a failure in sampling passes through unchanged. Nothing is remembered between
// calls, so asking twice samples the curve twice.
Result<CurveSnapshot> snapshot_curve_data(const MarketData& data, const MarketIndex& index) {
    const auto it = data.elements.discount_curves.find(index);
    if (it == data.elements.discount_curves.end())
        return MVError::not_found(format("Discount curve not found for index {}", index.to_string()));
    MV_TRY(auto snapshot, snapshot_of(*it->second.curve()));
    if (!snapshot) return MVError::not_found("Curve has no nodes");
    return std::move(*snapshot);
}

namespace {

// Each constructed discount curve of one construction read once, whether it is modelled, in the discount-curve
// map, or both: a curve read at every day costs a reverse sweep a sample.
class CurveReader {
public:
    explicit CurveReader(const MarketData& data) : data_(data) {}

    // As snapshot_curve_data.
    Result<CurveSnapshot> modelled(const MarketIndex& index) {
        const auto it = data_.elements.discount_curves.find(index);
        if (it == data_.elements.discount_curves.end())
            return MVError::not_found(format("Discount curve not found for index {}", index.to_string()));
        // An error is stored like a snapshot, so a curve that failed once gives the same error to
        // a later entry without being sampled again.
        const auto& read = read_once(index, it->second);
        if (!read) return read.error();
        if (!*read) return MVError::not_found("Curve has no nodes");
        // A copy, not a move: a later entry may ask for the same index, and `all` still has to
        // hand over the cached snapshot.
        return **read;
    }

    // As snapshot_discount_curves; the reader's snapshots are handed over.
    std::unordered_map<MarketIndex, CurveSnapshot> all() && {
        // Curves no model asked for are read here for the first time, the others come from the
        // cache. The snapshots are moved out, which leaves hollow entries behind, so this has to
        // be the last use of the reader. The && qualifier makes the caller spell that out with
        // std::move.
        std::unordered_map<MarketIndex, CurveSnapshot> out;
        for (const auto& [index, element] : data_.elements.discount_curves) {
            auto& read = read_once(index, element);
            // A curve that cannot be read is left out, as one without nodes was: a model on it fails by name.
            if (read && *read) out.insert_or_assign(index, std::move(**read));
        }
        return out;
    }

private:
    // Gives a reference into the cache. It stays valid while further curves are read, because an
    // unordered_map does not move its elements when it grows.
    Result<std::optional<CurveSnapshot>>& read_once(const MarketIndex& index,
                                                    const core::elements::curveelement::DiscountCurveElement& e) {
        auto it = read_.find(index);
        // snapshot_of runs inside the miss branch, so the sampling and its reverse sweeps are paid
        // for once per index.
        if (it == read_.end()) it = read_.emplace(index, snapshot_of(*e.curve())).first;
        return it->second;
    }

    // Borrowed, not owned: the market data must outlive the reader.
    const MarketData& data_;
    // The three outcomes are kept apart: an error, a readable curve without nodes (an empty
    // optional) and a snapshot.
    std::unordered_map<MarketIndex, Result<std::optional<CurveSnapshot>>> read_;
};

using SnapshotSource = std::function<Result<CurveSnapshot>(const MarketIndex&)>;

// Pairs the curve's own snapshot with the dynamics of its driver. The snapshot source is a
// parameter so that build can go through its cache while snapshot_derived_curve reads the market
// data directly; the checks are the same for both. `resolved` must already contain the driver.
Result<std::pair<CurveSnapshot, LgmResolvedParams>> derived_curve(
    const SnapshotSource& snapshot_of_index, const LgmModelConfig& config,
    const std::unordered_map<MarketIndex, LgmResolvedParams>& resolved) {
    const std::string index = config.market_index.to_string();
    if (config.lambda || config.parameter_source)
        return MVError::invalid_value(format(
            "the model_configs entry for {}: `driver` is mutually exclusive with `lambda` and `parameter_source` "
            "because the curve inherits its driver's dynamics",
            index));
    // Callers are expected to have sorted out entries without a driver, so this is reported as an
    // internal error rather than as bad configuration.
    if (!config.driver) return MVError::unexpected("snapshot_derived_curve called without driver");
    const auto driver = resolved.find(*config.driver);
    if (driver == resolved.end())
        return MVError::not_found(format("Driver model {} for {} must be configured as a model_configs entry of its own, "
                                         "with `lambda` and `parameter_source` (not `driver`)",
                                         config.driver->to_string(), index));
    MV_TRY(auto snapshot, snapshot_of_index(config.market_index));
    LgmResolvedParams params;
    // If the driver has lambda 0.03 and one sigma of 0.01 from time 0, the derived curve gets
    // exactly those numbers. The vol pillars and curve sensitivities are not copied:
    // add_rate_models takes the driver's own dual schedule, so the derived curve's sensitivities
    // to the quotes arrive through that.
    params.sigma_schedule = driver->second.sigma_schedule;
    params.lambda = driver->second.lambda;
    params.driver = config.driver;
    return std::pair{std::move(snapshot), std::move(params)};
}

}  // namespace

// Follows the rules of derived_curve, but samples the curve afresh from `data` on each call.
Result<std::pair<CurveSnapshot, LgmResolvedParams>> snapshot_derived_curve(
    const MarketData& data, const LgmModelConfig& config,
    const std::unordered_map<MarketIndex, LgmResolvedParams>& resolved) {
    return derived_curve([&](const MarketIndex& index) { return snapshot_curve_data(data, index); }, config, resolved);
}

// The map may hold fewer indices than the market data, so look an index up with find and treat
// absence as a possible outcome.
std::unordered_map<MarketIndex, CurveSnapshot> snapshot_discount_curves(const MarketData& data) {
    std::unordered_map<MarketIndex, CurveSnapshot> out;
    for (const auto& [index, element] : data.elements.discount_curves)
        // A curve that cannot be read is left out, as one without nodes was: a model on it fails by name.
        if (auto s = snapshot_of(*element.curve()); s.ok() && s.value())
            out.insert_or_assign(index, std::move(*std::move(s).value()));
    return out;
}

// Stricter than the discount curves: one credit curve without nodes fails the whole call instead
// of being left out.
Result<std::unordered_map<MarketIndex, CreditCurveSnapshot>> snapshot_credit_curves(const MarketData& data) {
    std::unordered_map<MarketIndex, CreditCurveSnapshot> out;
    for (const auto& [index, element] : data.elements.credit_curves) {
        const auto curve = element.curve();
        auto nodes = curve->nodes();
        if (!nodes || nodes->empty())
            return MVError::not_found(format("Credit curve {} has no nodes", index.to_string()));
        CreditCurveSnapshot s;
        // Starts at 1 because the first node is taken as the reference date with survival 1. Nodes
        // at 1, 0.98 and 0.95 give the values 0.98 and 0.95. check_survival_reads puts the leading
        // 1 back before it builds a curve. A curve with a single node gives an empty snapshot.
        for (std::size_t i = 1; i < nodes->size(); ++i) {
            s.dates.push_back((*nodes)[i].first);
            s.values.push_back((*nodes)[i].second.value());
        }
        auto labels = curve->pillar_labels().value_or(std::vector<std::string>{});
        // A stripped curve (one with sensitivities) lists its quotes first, one per survival node, then the
        // discount curve's pillars it also moves with.
        if (curve->ift_sensitivities() && labels.size() > s.values.size()) labels.resize(s.values.size());
        // Labels and values must stay parallel, so a list of the wrong length is replaced as a
        // whole rather than padded. Three values under index X get the labels X.pillar_0,
        // X.pillar_1 and X.pillar_2.
        if (labels.size() != s.values.size()) {
            labels.clear();
            for (std::size_t i = 0; i < s.values.size(); ++i)
                labels.push_back(format("{}.pillar_{}", index.to_string(), i));
        }
        s.pillar_labels = std::move(labels);
        s.day_counter = curve->day_counter();
        // A curve of another kind is read log-linearly between its nodes.
        if (const auto* survival = dynamic_cast<const DiscountTermStructure<Dual>*>(&*curve)) {
            // Kept with the values so that check_survival_reads and the CVA factory interpolate
            // and extrapolate under the same settings.
            s.interpolator = survival->interpolator();
            s.enable_extrapolation = survival->enable_extrapolation();
        }
        out.insert_or_assign(index, std::move(s));
    }
    return out;
}

// Makes a fresh set of dual numbers on every call, so curves from two calls share no inputs. The
// factors keep their snapshot values; the pillar values, labels and sensitivity matrix are
// attached step by step, each step consuming the previous curve and giving back a new one.
Result<DiscountTermStructure<Dual>> CurveSnapshot::build_dualfwd_curve() const {
    std::vector<Dual> dfs;
    dfs.reserve(discount_factors.size());
    for (double x : discount_factors) dfs.push_back(Dual::make(x));
    std::vector<Dual> pillars;
    pillars.reserve(pillar_values.size());
    for (double x : pillar_values) pillars.push_back(Dual::make(x));
    // The final `true` switches extrapolation on, so the curve also answers dates after its last
    // node.
    MV_TRY(auto curve, DiscountTermStructure<Dual>::new_(dates, std::move(dfs), day_counter, interpolator, true));
    // A curve that exposed no pillars or labels is rebuilt without them rather than refused.
    if (!pillars.empty()) {
        MV_TRY(curve, DiscountTermStructure<Dual>::with_pillar_values(std::move(curve), std::move(pillars)));
    }
    if (!pillar_labels.empty()) {
        MV_TRY(curve, DiscountTermStructure<Dual>::with_pillar_labels(std::move(curve), pillar_labels));
    }
    if (ift_sensitivities)
        curve = DiscountTermStructure<Dual>::with_ift_sensitivities(std::move(curve), *ift_sensitivities);
    // Has to stay last: it works on the curve as it now stands, so pillars or sensitivities
    // attached afterwards would not be part of what it sees.
    curve.put_pillars_on_tape();
    return curve;
}

// With no curve inputs the curve_sensitivities rows add no terms. The sigmas keep the same values
// and still move with their market quotes.
std::vector<std::pair<double, Dual>> LgmResolvedParams::dualfwd_schedule(LabelledInputs& inputs) const {
    return dualfwd_schedule(inputs, {});
}

// Gives the sigma schedule as dual numbers whose values equal the stored sigmas and whose
// derivatives come from the calibration's matrices. The trick is to add terms worth zero: each
// sensitivity is multiplied by an input minus its own value. The quotes are also appended to
// `inputs`, so calling this twice for one model would list them twice.
std::vector<std::pair<double, Dual>> LgmResolvedParams::dualfwd_schedule(LabelledInputs& inputs,
                                                                          const std::vector<Dual>& curve_inputs) const {
    std::vector<std::pair<double, Dual>> out;
    out.reserve(sigma_schedule.size());
    // A fixed sigma has no vol pillars, so the count is 0 and the loops over quotes do nothing.
    const std::size_t n_pillars = vol_pillars ? vol_pillars->size() : 0;
    // Every pillar's quote first: a sigma also moves with the quotes before its own.
    std::vector<Dual> moves;
    moves.reserve(n_pillars);
    for (std::size_t j = 0; j < n_pillars; ++j) {
        const VolPillar& p = (*vol_pillars)[j];
        const Dual v = Dual::make(p.market_vol);
        inputs.emplace_back(p.label, v);
        // Worth 0 with derivative 1 by the quote. For a sigma of 0.01 and a sensitivity of 0.5,
        // the sum below is 0.01 + 0.5 * 0 = 0.01, while its derivative by the quote is 0.5.
        moves.push_back(v - p.market_vol);
    }
    for (std::size_t i = 0; i < sigma_schedule.size(); ++i) {
        const auto [t, sigma] = sigma_schedule[i];
        Dual s;
        if (i < n_pillars) {
            const VolPillar& p = (*vol_pillars)[i];
            // build fills sigma_sensitivity with the diagonal entry of the same row that
            // `sensitivities` holds in full. The loop below therefore skips j == i, or the sigma's
            // own quote would count twice. For the row 0.2, 0.7 and i = 1, this line adds 0.7
            // times the second move and the loop adds 0.2 times the first.
            s = Dual(sigma + p.sigma_sensitivity * moves[i]);
            for (std::size_t j = 0; j < p.sensitivities.size() && j < n_pillars; ++j)
                if (j != i && p.sensitivities[j] != 0.0) s += p.sensitivities[j] * moves[j];
        } else {
            // A sigma without a pillar becomes an input of its own, but it is not added to
            // `inputs` and so carries no label there.
            s = Dual::make(sigma);
        }
        // Column j belongs to the curve's pillar j, so curve_inputs must come in the order of the
        // snapshot's pillar_values. Terms beyond the shorter of the two are dropped. As above, the
        // added terms are worth zero and carry derivatives only.
        if (i < curve_sensitivities.size()) {
            const auto& row = curve_sensitivities[i];
            for (std::size_t j = 0; j < row.size() && j < curve_inputs.size(); ++j)
                if (row[j] != 0.0) s += row[j] * (curve_inputs[j] - curve_inputs[j].value());
        }
        out.emplace_back(t, std::move(s));
    }
    return out;
}

namespace {

// The derivatives of calibrated sigmas by the inputs of the curve they were calibrated on: central differences
// of recalibrations on the curve moved along each input's column of its pillar-to-quote matrix. A curve without
// that matrix does not tie its factors to its inputs, so there is nothing to differentiate.
template <class Calibrate>
Result<std::vector<std::vector<double>>> calibration_curve_sensitivities(const CurveSnapshot& s,
                                                                         std::size_t n_sigmas,
                                                                         const Calibrate& calibrate) {
    std::vector<std::vector<double>> out;
    // An empty result is a valid answer: dualfwd_schedule then finds no row for a sigma and adds
    // no curve terms.
    if (!s.ift_sensitivities) return out;
    const auto& matrix = *s.ift_sensitivities;
    const std::size_t n_inputs = s.pillar_values.size();
    // One row per sigma and one column per curve input, filled with zeros so that inputs skipped
    // below already have their answer.
    out.assign(n_sigmas, std::vector<double>(n_inputs, 0.0));
    // The step is in units of the curve input. A factor of 0.97 with slope -0.98 moves to
    // 0.9699902 on the up side and 0.9700098 on the down side. If a sigma then comes out as
    // 0.0100002 and 0.0099998, its derivative is 0.0000004 / 0.00002 = 0.02.
    constexpr double h = 1e-5;
    std::vector<double> moved(s.discount_factors.size());
    for (std::size_t j = 0; j < n_inputs; ++j) {
        // An input that moves no factor would give two identical calibrations, so its column is
        // left at zero without running them.
        bool moves = false;
        for (std::size_t k = 1; k < s.discount_factors.size() && k - 1 < matrix.size(); ++k)
            moves |= j < matrix[k - 1].size() && matrix[k - 1][j] != 0.0;
        if (!moves) continue;
        std::vector<double> sides[2];
        for (int side = 0; side < 2; ++side) {
            const double step = side == 0 ? h : -h;
            for (std::size_t k = 0; k < moved.size(); ++k) {
                // Row k - 1 of the matrix belongs to factor k: the first factor has no row and is
                // held still. Short rows or a short matrix count as slope 0.
                const double slope = k >= 1 && k - 1 < matrix.size() && j < matrix[k - 1].size() ? matrix[k - 1][j] : 0.0;
                moved[k] = s.discount_factors[k] + step * slope;
            }
            MV_TRY(const auto curve, DiscountTermStructure<double>::new_(s.dates, moved, s.day_counter,
                                                                         s.interpolator, true));
            MV_TRY(sides[side], calibrate(curve));
            // The two sides are subtracted position by position, which means something only if
            // both have as many sigmas as the original calibration. A calibration that gave no
            // volatility function comes back as an empty list and is caught here as well.
            if (sides[side].size() != n_sigmas)
                return MVError::unexpected("Calibration on a moved curve gave another number of volatilities");
        }
        for (std::size_t i = 0; i < n_sigmas; ++i) out[i][j] = (sides[0][i] - sides[1][i]) / (2.0 * h);
    }
    return out;
}

}  // namespace

// Resolves everything a run needs from the context, so the engine afterwards works from its own
// snapshots. The order is fixed by dependencies: models with their own parameters, then derived
// curves, then FX spots and credit curves, and last the hand-over of the reader's snapshots. The
// first failure ends the build and no partly filled engine is returned.
Result<XvaEngine> XvaEngine::build(const core::pricingcontext::PricingContext& context,
                                   const core::marketdatahandling::marketdata::MarketDataProvider& provider,
                                   const quotes::quoteselector::QuoteSelector& quotes, XvaEngineConfig config) {
    using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
    using Kind = ConstructedElementRequest::Kind;
    MV_CHECK(check_path_count(config));

    // Asks for the context's whole set of curves, not just the modelled ones: a netting set may
    // later name a funding or credit curve that has no model. Volatility surfaces or cubes are
    // added for entries that are calibrated.
    std::vector<ConstructedElementRequest> elements;
    for (const auto& c : context.curve_configurations()) elements.push_back({Kind::DiscountCurve, c.market_index});
    for (const auto& c : context.credit_curve_configurations()) elements.push_back({Kind::CreditCurve, c.market_index});
    for (const auto& m : config.model_configs)
        if (m.parameter_source)
            if (const auto* cal = m.parameter_source->calibrated())
                elements.push_back({cal->source.is_cube() ? Kind::VolatilityCube : Kind::VolatilitySurface,
                                    cal->source.market_index()});
    MV_TRY(const MarketData data, provider.handle_request(
                                      core::marketdatahandling::marketdata::MarketDataRequest{}
                                          .with_constructed_elements_request(std::move(elements))));

    XvaEngine engine;
    CurveReader curves(data);
    for (const auto& m : config.model_configs) {
        // Derived curves wait for the second loop, since derived_curve looks their driver up in
        // model_params, which this loop is still filling.
        if (m.driver) continue;
        const std::string index = m.market_index.to_string();
        MV_TRY(auto snapshot, curves.modelled(m.market_index));
        if (!m.parameter_source)
            return MVError::invalid_value(format("the model_configs entry for {} must set `parameter_source`", index));
        // Checked before lambda reaches the calibration. A missing lambda passes here and is
        // refused further down, with wording that depends on whether the entry is calibrated.
        if (m.lambda) MV_CHECK(models::lgm::lgmcomponents::check_lambda(*m.lambda, "lambda"));
        // Plain doubles are enough: calibration does not run on the tape, and its derivatives are
        // brought back as matrices in LgmResolvedParams. It is built for fixed sigmas too, so a
        // snapshot that cannot form a curve fails during the build.
        MV_TRY(const auto curve, DiscountTermStructure<double>::new_(snapshot.dates, snapshot.discount_factors,
                                                                     snapshot.day_counter,
                                                                     math::interpolation::interpolator::Interpolator::LogLinear,
                                                                     true));
        LgmResolvedParams params;
        if (const auto* fixed = m.parameter_source->fixed()) {
            MV_CHECK(fixed->validate());
            // One piece starting at time 0, so a fixed sigma goes through the same schedule code
            // as a calibrated one.
            params.sigma_schedule = {{0.0, fixed->sigma}};
        } else {
            if (!m.lambda)
                return MVError::invalid_value(format("the model_configs entry for {} must set `lambda` to calibrate", index));
            models::hullwhite::hullwhitemodel::HullWhite model(*m.lambda, curve);
            MV_CHECK(model.calibrate_with_configuration(*m.parameter_source->calibrated(), data.elements, quotes,
                                                        curve, context.quote_level()));
            const auto& vol = model.vol_func();
            if (!vol) return MVError::unexpected("Calibration produced no vol function");
            params.sigma_schedule = vol->pieces;
            // Repeats the calibration above with the same lambda, quotes and configuration, on
            // another curve, and gives back just the sigmas in piece order. Any setting changed in
            // the first calibration must be changed here too, or the differences would mix two
            // set-ups.
            const auto recalibrate = [&](const DiscountTermStructure<double>& moved) -> Result<std::vector<double>> {
                models::hullwhite::hullwhitemodel::HullWhite again(*m.lambda, moved);
                MV_CHECK(again.calibrate_with_configuration(*m.parameter_source->calibrated(), data.elements, quotes,
                                                            moved, context.quote_level()));
                std::vector<double> sigmas;
                if (again.vol_func())
                    for (const auto& piece : again.vol_func()->pieces) sigmas.push_back(piece.second);
                return sigmas;
            };
            // Costs up to two further calibrations per curve input. It has to run before the
            // snapshot is moved into the engine below.
            auto by_curve = calibration_curve_sensitivities(snapshot, vol->pieces.size(), recalibrate);
            if (!by_curve)
                return std::move(by_curve).error().context(format("differentiating the calibration of {}", index));
            params.curve_sensitivities = std::move(*by_curve);
            const auto& records = model.calibration_records();
            if (records && vol->jacobian) {
                std::vector<VolPillar> pillars;
                // Record i, sigma i and row i of the jacobian are matched by position. The row
                // holds the derivatives of sigma i by the quotes, and its diagonal entry is also
                // stored by itself for dualfwd_schedule.
                for (std::size_t i = 0; i < records->size(); ++i)
                    pillars.push_back({(*records)[i].identifier, (*records)[i].market_vol, (*vol->jacobian)[i][i],
                                       (*vol->jacobian)[i]});
                params.vol_pillars = std::move(pillars);
            }
        }
        // Reached without a lambda by entries with a fixed sigma; calibrated ones were refused
        // earlier.
        if (!m.lambda)
            return MVError::invalid_value(format("the model_configs entry for {} must set `lambda` (or use `driver`)", index));
        params.lambda = *m.lambda;
        // The snapshot is moved, so nothing below may read it. A second entry for the same index
        // replaces the first in both maps.
        engine.curve_snapshots.insert_or_assign(m.market_index, std::move(snapshot));
        engine.model_params.insert_or_assign(m.market_index, std::move(params));
    }
    // Configuration order over both loops, so a derived curve keeps its place among the others.
    for (const auto& m : config.model_configs)
        if (std::find(engine.model_order.begin(), engine.model_order.end(), m.market_index) == engine.model_order.end())
            engine.model_order.push_back(m.market_index);
    // By now model_params holds every entry without a driver, so a derived curve may stand before
    // its driver in the configuration.
    for (const auto& m : config.model_configs) {
        if (!m.driver) continue;
        MV_TRY(auto derived,
               derived_curve([&](const MarketIndex& index) { return curves.modelled(index); }, m, engine.model_params));
        engine.curve_snapshots.insert_or_assign(m.market_index, std::move(derived.first));
        engine.model_params.insert_or_assign(m.market_index, std::move(derived.second));
    }

    const Currency domestic = context.csa_policy().collateral_currency();
    for (const auto& fx : config.fx_configs) {
        // As a rate model's sigma: a negative one would pass for its absolute value with its sensitivity's sign
        // flipped, a NaN would end the run blaming the rate models.
        if (!(std::isfinite(fx.fx_vol) && fx.fx_vol >= 0.0))
            return MVError::invalid_value(format("FX volatility fx_vol of the FX model of {}{} must be finite and "
                                                 "non-negative, got {}",
                                                 fx.foreign_currency.to_string(), domestic.to_string(),
                                                 utils::fmt::display(fx.fx_vol)));
        // Kept as a plain number. with_model turns it into a labelled input each time it builds a
        // model, which is how the spot gets its sensitivity.
        auto rate = context.fx_store().get_fx_rate(fx.foreign_currency, domestic);
        // A pair the store cannot reach is missing; one it reaches only at a degenerate rate keeps its own error.
        if (!rate && rate.error().innermost().variant() != utils::errors::ErrorKind::NotFound)
            return std::move(rate).error().context(
                format("FX spot of the FX model for {}", fx.foreign_currency.to_string()));
        if (!rate)
            return ::marivel::rates::bootstrapping::bootstraputils::missing_fx_rate(
                MVError::not_found(format("FX spot not found for {}/{}", fx.foreign_currency.to_string(),
                                          domestic.to_string())),
                fx.foreign_currency, domestic);
        engine.fx_spots.insert_or_assign(fx.foreign_currency, rate->value());
    }
    MV_TRY(engine.credit_curves, snapshot_credit_curves(data));
    // Left until the model loops are done, because this call empties the reader they draw on.
    engine.discount_curves = std::move(curves).all();

    engine.fx_configs = std::move(config.fx_configs);
    engine.base_index = context.csa_policy().collateral_index();
    engine.fixings = context.fixing_store();
    engine.anchor_fixings = provider.anchor_fixings();
    engine.n_paths = config.n_paths;
    engine.seed = config.seed;
    engine.frequency = config.frequency;
    engine.reference_date = context.quote_store().reference_date();
    // The clock of the model's times. The curves keep their own day counters, and with_model
    // bridges the two through dates.
    engine.day_counter = time::daycounter::DayCounter::Actual365;
    engine.domestic_currency = domestic;
    return engine;
}

using models::lgm::lgmcomponents::LgmFxModel;
using models::lgm::lgmcomponents::LgmRateModel;
using models::lgm::lgmmarketmodel::LgmMarketModel;

namespace {

// The curve an FX model's foreign end drifts on: the one the run's collateral discounts that currency's flows
// on, Collateral(foreign/domestic), so that the simulated FX forward is the one valuations use (spot times that
// curve's factor over the domestic one); else, for a currency with no such curve modelled, its first modelled
// rate index in configuration order.
const MarketIndex* foreign_curve(const XvaEngine& e, Currency foreign) {
    // For foreign currency USD and domestic EUR this looks for the curve Collateral(USD/EUR)
    // first. The result points into the engine's model_order, so it lasts as long as that list is
    // left alone.
    const MarketIndex collateral = MarketIndex::collateral(foreign, e.domestic_currency);
    for (const MarketIndex& index : e.model_order)
        if (index == collateral && e.curve_snapshots.contains(index)) return &index;
    for (const MarketIndex& index : e.model_order) {
        const auto details = index.rate_index_details();
        if (details && (*details)->currency() == foreign) return &index;
    }
    // Null means that neither pass found a curve. with_model turns it into an error that tells the
    // user which entry to add.
    return nullptr;
}

}  // namespace

// Works in two passes: first a dual sigma schedule for each curve with parameters of its own, then
// a rate model for each curve, using its driver's schedule where it has one. The returned models
// are a second set for the FX models to point to, and the list is empty when there are no FX
// configurations.
Result<InternalModelSetup::RateModels> InternalModelSetup::add_rate_models(const XvaEngine& engine,
                                                                           const ChunkCurves& curves,
                                                                           const ClockCurves& clocks,
                                                                           LabelledInputs& inputs,
                                                                           LgmMarketModel& model) {
    // Finished before any model is built, so a derived curve may come before its driver. Sharing
    // one schedule also makes both curves depend on the same volatility inputs.
    std::unordered_map<MarketIndex, std::vector<std::pair<double, Dual>>> schedules;
    for (const auto& [index, curve] : curves) {
        const auto p = engine.model_params.find(index);
        if (p == engine.model_params.end())
            return MVError::not_found(format("Model config missing for curve {}", index.debug_string()));
        // A driven curve gets no schedule here. One made from its copied sigmas would consist of
        // separate inputs, cut off from the driver's quotes.
        if (!p->second.driver) {
            static const std::vector<Dual> kNoInputs;
            // The curve's own dual pillars, not copies of their values, so a calibrated sigma
            // moves with the same inputs as the curve it was calibrated on.
            const auto& own = curve.pillar_values();
            schedules.insert_or_assign(index, p->second.dualfwd_schedule(inputs, own ? *own : kNoInputs));
        }
    }
    RateModels for_fx;
    // Curves and clock views are paired by position below, so a shorter view list would be read
    // past its end.
    if (clocks.size() != curves.size()) return MVError::unexpected("Every chunk curve needs its model-clock view");
    for (std::size_t k = 0; k < curves.size(); ++k) {
        const MarketIndex& index = curves[k].first;
        const auto& curve = clocks[k];
        const LgmResolvedParams& params = engine.model_params.at(index);
        const MarketIndex& source = params.driver ? *params.driver : index;
        const auto schedule = schedules.find(source);
        if (schedule == schedules.end())
            return MVError::not_found(format("Sigma schedule missing for model {} (curve {})", source.to_string(),
                                             index.to_string()));
        MV_TRY(auto rate_model, LgmRateModel<Dual>::new_piecewise(Dual::make(params.lambda), schedule->second, curve));
        // Also associates the index's currency with it when the index is a rate index.
        model.add_curve_model(index, std::move(rate_model));
        if (params.driver) model.index_aliases.insert_or_assign(index, *params.driver);
        if (!engine.fx_configs.empty()) {
            // The first model has been moved into `model`. This equal one, built from the same
            // schedule and curve view, stays with the caller so that FX models can hold pointers
            // to it.
            MV_TRY(auto second, LgmRateModel<Dual>::new_piecewise(Dual::make(params.lambda), schedule->second, curve));
            for_fx.emplace_back(index, std::move(second));
        }
    }
    return for_fx;
}

// Builds the curves, the clock views, the rate and FX models and the base discount factors as
// local objects, then calls `body` with them. They exist until `body` returns, so it must not keep
// references to them. The engine is only read, and each call makes its own inputs.
Result<visitors::exposureevaluator::ChunkResult> InternalModelSetup::with_model(
    const std::vector<time::date::Date>& dates,
    const std::vector<visitors::preprocessorexecutor::SimulationRequest>& requests,
    const visitors::exposureevaluator::ChunkBody& body) const {
    const XvaEngine& e = *engine_;
    // Filled in a fixed order: curve pillars in model order, then volatility quotes, then spot and
    // volatility of each FX model. The order depends on the engine alone, so repeated calls list
    // the same labels at the same positions.
    LabelledInputs inputs;
    ChunkCurves curves;
    curves.reserve(e.model_order.size());  // the rate models borrow the curves: no reallocation
    for (const MarketIndex& index : e.model_order) {
        const auto snapshot = e.curve_snapshots.find(index);
        if (snapshot == e.curve_snapshots.end()) continue;
        MV_TRY(auto curve, snapshot->second.build_dualfwd_curve());
        if (auto pillars = curve.pillars())
            for (const auto& [label, value] : *pillars) inputs.emplace_back(label, *value);
        curves.emplace_back(index, std::move(curve));
    }

    // The model's clock is not the curves' own: the rate models read each curve through dates.
    ClockCurves clocks;
    clocks.reserve(curves.size());
    for (const auto& [index, curve] : curves) clocks.emplace_back(curve, e.reference_date, e.day_counter);

    // Declared after the curves and their clock views, so that it is destroyed before the objects
    // its rate models borrow.
    LgmMarketModel model(e.domestic_currency, e.base_index, e.reference_date, e.day_counter);
    model.set_n_paths(e.n_paths);
    model.set_seed(e.seed);
    // Const and kept to the end of the call: the FX models below store pointers to elements of
    // this list, which adding or removing an element could break.
    MV_TRY(const RateModels rate_models, add_rate_models(e, curves, clocks, inputs, model));

    const auto model_of = [&](const MarketIndex& index) -> const LgmRateModel<Dual>* {
        for (const auto& [i, m] : rate_models)
            if (i == index) return &m;
        return nullptr;
    };
    // The factor each FX model's foreign curve moves with, by currency: no two pairs may share one.
    std::vector<std::pair<Currency, MarketIndex>> foreign_factors;
    for (const FxModelConfig& fx : e.fx_configs) {
        // Looked up inside the loop, so a set-up without FX configurations does not need a
        // domestic model here. In that case rate_models is empty anyway.
        const LgmRateModel<Dual>* domestic = model_of(e.base_index);
        if (!domestic) return MVError::not_found("Domestic rate model not found for FX");
        const MarketIndex* foreign_index = foreign_curve(e, fx.foreign_currency);
        const LgmRateModel<Dual>* foreign = foreign_index ? model_of(*foreign_index) : nullptr;
        if (!foreign) {
            const std::string ccy = fx.foreign_currency.to_string(), dom = e.domestic_currency.to_string();
            return MVError::not_found(format(
                "Foreign rate model not found for FX: fx_configs has an entry for {}, but no {} rate curve has a "
                "model; add a model_configs entry for the curve {} flows are discounted on "
                "({{\"market_index\": {{\"Collateral\": [\"{}\", \"{}\"]}}, \"lambda\": ..., "
                "\"parameter_source\": ...}}) or for a {} rate index, with that curve configured in the context",
                ccy, ccy, ccy, ccy, dom, ccy));
        }
        // The base curve as its own foreign curve would make one model both ends of the pair.
        if (*foreign_index == e.base_index)
            return MVError::invalid_value(format("FX model for {} needs a foreign curve other than the domestic curve",
                                                 fx.foreign_currency.to_string()));
        const LgmResolvedParams& params = e.model_params.at(*foreign_index);
        // A curve with a driver has no factor of its own. If the foreign curve is driven by curve
        // A, the currency moves with A, and A is what the clash checks below compare.
        const MarketIndex& factor = params.driver ? *params.driver : *foreign_index;
        if (factor == e.base_index)
            return MVError::invalid_value(format(
                "FX model for {}: its foreign curve {} is driven by the domestic curve {}; the FX model needs a "
                "foreign factor of its own (give {} or another curve of {} a model of its own)",
                fx.foreign_currency.to_string(), foreign_index->to_string(), e.base_index.to_string(),
                foreign_index->to_string(), fx.foreign_currency.to_string()));
        // Two different currencies on one factor are refused; a repeated entry for the same
        // currency passes, and the later one replaces the earlier in the model's maps.
        for (const auto& [other, taken] : foreign_factors)
            if (taken == factor && other != fx.foreign_currency)
                return MVError::invalid_value(format(
                    "FX models for {} and {} both move with the factor of {}; each foreign currency needs a "
                    "factor of its own",
                    other.to_string(), fx.foreign_currency.to_string(), factor.to_string()));
        foreign_factors.emplace_back(fx.foreign_currency, factor);
        // The currency's state is the factor the foreign curve moves with, whichever curve drives the other.
        model.currency_indices.insert_or_assign(fx.foreign_currency, factor);
        const auto spot = e.fx_spots.find(fx.foreign_currency);
        if (spot == e.fx_spots.end())
            return MVError::not_found(format("FX spot missing for currency {}", fx.foreign_currency.to_string()));
        const std::string pair = fx.foreign_currency.to_string() + e.domestic_currency.to_string();
        LgmFxModel fx_model;
        // Plain pointers into rate_models, not owned by the FX model.
        fx_model.domestic = domestic;
        fx_model.foreign = foreign;
        fx_model.initial_spot = Dual::make(spot->second);
        fx_model.sigma = Dual::make(fx.fx_vol);
        inputs.emplace_back(format("FX.{}.spot", pair), fx_model.initial_spot);
        inputs.emplace_back(format("FX.{}.vol", pair), fx_model.sigma);
        // Made like the spot and the volatility but not added to `inputs`, so the correlation has
        // no label there.
        fx_model.rho = Dual::make(fx.rho);
        model.fx_models.insert_or_assign(fx.foreign_currency, std::move(fx_model));
        model.rebuild_path_layout();
    }

    // The base curve's factors at the exposure dates, for the aggregators: on this tape, so that curve
    // sensitivities also reach the measures' discounting.
    std::vector<Dual> discount_factors;
    for (const auto& [index, curve] : curves) {
        // If the base curve is not modelled the factors stay empty and no error is raised here.
        // XvaEngine::run refuses that case before it starts the evaluation.
        if (index != e.base_index) continue;
        discount_factors.reserve(dates.size());
        for (const auto& d : dates) {
            MV_TRY(Dual df, curve.discount_factor(d));
            discount_factors.push_back(std::move(df));
        }
    }

    // The layout is rebuilt after the dates are set, because the rebuilds in the FX loop ran
    // before the model knew them, and without FX models there was none at all.
    model.set_evaluation_dates(dates);
    model.rebuild_path_layout();
    model.set_requests(requests);
    return body(model, inputs, discount_factors);
}

// Describes the model behind one part of a response for use in messages, for instance "the LGM
// model of X (driven by Y, lambda 0.03, sigma 0.01)". It picks the index from the part of the
// request concerned. A part whose request is absent falls back to the base index.
std::string InternalModelSetup::model_of(const visitors::preprocessorexecutor::SimulationRequest& request,
                                         visitors::marketmodel::ResponsePart part) const {
    using visitors::marketmodel::ResponsePart;
    using utils::fmt::display;
    const XvaEngine& e = *engine_;
    if (part == ResponsePart::Fx && request.fx) {
        const Currency foreign = request.fx->base;
        for (const FxModelConfig& fx : e.fx_configs)
            if (fx.foreign_currency == foreign)
                return format("the FX model of {}{} (fx_vol {})", foreign.to_string(),
                              e.domestic_currency.to_string(), display(fx.fx_vol));
        return format("the FX model of {}{}", foreign.to_string(), e.domestic_currency.to_string());
    }
    const MarketIndex* index = &e.base_index;  // the numeraire is the domestic model's
    if (part == ResponsePart::Discount && request.discount) index = &request.discount->market_index;
    if (part == ResponsePart::ForwardRate && request.forward_rate) index = &request.forward_rate->market_index;
    const auto p = e.model_params.find(*index);
    // Answers with the bare index instead of failing, since a message should still come out when
    // the parameters are unknown.
    if (p == e.model_params.end()) return format("the model of {}", index->to_string());
    const LgmResolvedParams& params = p->second;
    std::string out = format("the LGM model of {} (", index->to_string());
    if (params.driver) out += format("driven by {}, ", params.driver->to_string());
    out += format("lambda {}", display(params.lambda));
    // A single sigma is shown by value; a schedule of five pieces is shortened to "5 sigmas".
    if (params.sigma_schedule.size() == 1) {
        out += format(", sigma {}", display(params.sigma_schedule.front().second));
    } else {
        out += format(", {} sigmas", params.sigma_schedule.size());
    }
    return out + ")";
}

namespace {

// Reads a snapshot in plain doubles, without tape inputs. Extrapolation is on, as in
// build_dualfwd_curve, so dates after the last node are answered too.
Result<DiscountTermStructure<double>> plain_curve(const CurveSnapshot& s) {
    return DiscountTermStructure<double>::new_(s.dates, s.discount_factors, s.day_counter, s.interpolator, true);
}

// Spreads of the funding curve over the base curve between consecutive pillars after the reference date.
Result<std::unique_ptr<aggregator::XvaAggregatorFactory>> build_fva_factory(
    const XvaEngine& e, const std::string& name, const csa::CsaTerms& terms, const DiscountTermStructure<double>& base,
    const std::vector<double>& dfs) {
    // Three cases: with neither a funding index nor a spread curve the flat funding_spread is
    // used; with a spread curve alone that curve is handed over and no pillars are set; with an
    // index the spreads are derived from that curve, and a spread curve, if given, goes along. The
    // flat spread is read in the first case only.
    if (!terms.funding_index) {
        if (!terms.funding_spread_curve) {
            auto f = std::make_unique<aggregator::FvaFactory>();
            f->discount_factors = dfs;
            f->funding_spread = terms.funding_spread;
            f->n_paths = e.n_paths;
            return std::unique_ptr<aggregator::XvaAggregatorFactory>(std::move(f));
        }
        auto f = std::make_unique<aggregator::FundingCurveFvaFactory>();
        f->funding_spread_curve = terms.funding_spread_curve;
        f->discount_factors = dfs;
        f->n_paths = e.n_paths;
        f->day_counter = time::daycounter::DayCounter::Actual365;
        return std::unique_ptr<aggregator::XvaAggregatorFactory>(std::move(f));
    }
    const MarketIndex& index = *terms.funding_index;
    // Searched among all constructed curves, not the modelled ones, so a funding curve needs no
    // model_configs entry.
    const auto snapshot = e.discount_curves.find(index);
    if (snapshot == e.discount_curves.end())
        return MVError::not_found(format(
            "Netting set '{}' references funding curve {}, but it was not bootstrapped in the pricing context", name,
            index.to_string()));
    MV_TRY(const auto funding, plain_curve(snapshot->second));
    auto f = std::make_unique<aggregator::FundingCurveFvaFactory>();
    time::date::Date p = e.reference_date;
    for (const auto& q : snapshot->second.dates) {
        if (!(q > e.reference_date)) continue;
        const double t = time::daycounter::year_fraction(snapshot->second.day_counter, p, q);
        // Two dates can lie zero apart under a day counter, as the 30th and 31st do under 30/360,
        // and the division below would fail. `p` is not advanced then, so the next interval starts
        // at the last date used and no stretch of time is lost.
        if (!(t > 0.0)) continue;
        MV_TRY(const double bq, base.discount_factor(q));
        MV_TRY(const double bp, base.discount_factor(p));
        MV_TRY(const double fq, funding.discount_factor(q));
        MV_TRY(const double fp, funding.discount_factor(p));
        f->pillar_dates.push_back(q);
        // The forward spread over the interval. If the base factor falls from 1 to 0.98 and the
        // funding factor from 1 to 0.97 over one year, it is ln(0.98 / 0.97) = about 0.01026. It
        // is positive when the funding curve discounts more heavily than the base curve.
        f->pillar_values.push_back(std::log((bq / bp) / (fq / fp)) / t);
        p = q;
    }
    const CurveSnapshot& funding_snapshot = snapshot->second;
    // Equal counts are read as one label per spread. A pillar skipped above makes the counts
    // differ and leads to the other branches.
    if (funding_snapshot.pillar_labels.size() == f->pillar_values.size()) {
        f->pillar_labels = funding_snapshot.pillar_labels;
    } else if (!funding_snapshot.pillar_dates.empty() &&
               funding_snapshot.pillar_dates.size() == funding_snapshot.pillar_labels.size()) {
        // Spreads between daily samples carry the label of the pillar whose interval holds them (the last one
        // past it), so their rows add up to one row per pillar, as a curve log-linear between its pillars gives.
        const auto& pillars = funding_snapshot.pillar_dates;
        // Moves forward only, so both date lists must ascend. With pillars at 1 and 2 years, a
        // sample at 6 months or exactly 1 year takes the first label, one at 18 months the second,
        // and one at 3 years stays on the second because the index stops at the last pillar.
        std::size_t k = 0;
        for (const auto& d : f->pillar_dates) {
            while (k + 1 < pillars.size() && pillars[k] < d) ++k;
            f->pillar_labels.push_back(funding_snapshot.pillar_labels[k]);
        }
    } else {
        // Neither labels nor pillar dates fit, so each spread is named by index and date, which
        // keeps the names distinct for distinct dates.
        for (const auto& d : f->pillar_dates) f->pillar_labels.push_back(index.to_string() + "." + d.to_string());
    }
    f->funding_spread_curve = terms.funding_spread_curve;
    f->discount_factors = dfs;
    f->n_paths = e.n_paths;
    // The counter that measured `t` above, so that spread times year fraction gives back the log
    // ratio it came from.
    f->day_counter = snapshot->second.day_counter;
    return std::unique_ptr<aggregator::XvaAggregatorFactory>(std::move(f));
}

// The survival of a credit curve at every exposure date before `until` (after it a netting set paid out has no
// exposure to weigh), read as the curve reads itself (the CVA's workers read the same): a date the curve does not
// answer (past its last pillar without extrapolation, a survival extrapolated to zero) is refused with the curve's
// own words, and so is a survival that rises from one date to the next, which would be a negative default
// probability.
Status check_survival_reads(const CreditCurveSnapshot& s, const MarketIndex& index, time::date::Date reference,
                            const std::vector<time::date::Date>& dates, time::date::Date until) {
    // A snapshot without pillars has nothing to read and passes.
    if (s.dates.empty()) return {};
    // Restores the starting point that snapshot_credit_curves left out: survival 1 on the
    // reference date.
    std::vector<time::date::Date> nodes{reference};
    nodes.insert(nodes.end(), s.dates.begin(), s.dates.end());
    std::vector<double> values{1.0};
    values.insert(values.end(), s.values.begin(), s.values.end());
    MV_TRY(auto curve, DiscountTermStructure<double>::new_(std::move(nodes), std::move(values), s.day_counter,
                                                           s.interpolator, s.enable_extrapolation));
    curve = DiscountTermStructure<double>::with_name(std::move(curve), index.to_string());
    double before = 1.0;
    time::date::Date before_date = reference;
    for (const auto& d : dates) {
        // Dates up to the reference date are skipped, and the loop stops at the first date on or
        // after `until`, which relies on ascending dates. With `until` at 1 year and dates at 6
        // months, 1 year and 18 months, only the first is read.
        if (!(d > reference)) continue;
        if (!(d < until)) break;
        MV_TRY(const double survival, curve.discount_factor(d));
        // Equal survivals pass, as they mean a default probability of zero. A step from 0.98 to
        // 0.985 would mean -0.005 and is refused.
        if (survival > before) {
            // Chooses the advice: a rise after the last pillar comes from extrapolation, an
            // earlier one from the quotes or their interpolation.
            const bool past = d > s.dates.back();
            return MVError::invalid_value(format(
                "the survival of credit curve {} rises from {} on {} to {} on {} ({} interpolation of its survivals{}), "
                "which would be a negative default probability; {}",
                index, utils::fmt::display(before), before_date, utils::fmt::display(survival), d,
                math::interpolation::interpolator::to_string(s.interpolator),
                past ? format(" extrapolated past its last pillar {}", s.dates.back()) : std::string(),
                past ? format("give the curve a quote maturing at or after {}, or choose the LogLinear interpolator, "
                              "whose survival never rises", d)
                     : std::string("check its quotes around those dates")));
        }
        before = survival;
        before_date = d;
    }
    return {};
}

// An index as a model configuration writes it, for messages that show one.
std::string config_form(const MarketIndex& index) {
    // A collateral index is written as an object with its two currencies, any other as a quoted
    // string, so the advice in run's messages has the shape of a configuration entry.
    if (index.kind() == MarketIndex::Collateral)
        return format("{{\"Collateral\": [\"{}\", \"{}\"]}}", index.currency(), index.collateral_currency());
    return format("\"{}\"", index.to_string());
}

}  // namespace

// `sets` is changed by a run: claims paid before the reference date are removed for good, even if
// a later check fails. simulation_requests is overwritten too, so one engine must not serve two
// runs at once. The checks come before the simulation so that a configuration problem is reported
// with the set, trade or curve it concerns.
Result<visitors::exposureevaluator::ExposureResult> XvaEngine::run(std::map<std::string, nettingset::NettingSet>& sets) {
    using visitors::preprocessorexecutor::SimulationRequest;
    // 1. Every set's terms, including recovery and the flat spreads the aggregators will use.
    MV_CHECK(nettingset::check_terms_for_run(sets));

    // Claims paid before the reference date are settled: no exposure is left in them. A set left without
    // claims has none at all.
    for (auto& [name, set] : sets)
        std::erase_if(set.claims, [&](const contigentclaim::ContingentClaim& c) { return c.payment_date < reference_date; });

    // A coupon observed before the reference date needs its stored fixings, as in evaluate: unchecked, the
    // preprocessor would fill the gaps between daily fixings or leave the coupon to a forward no curve gives.
    for (const auto& [name, set] : sets)
        for (const auto& claim : set.claims) {
            auto checked = visitors::fixingpreprocessor::check_fixings(claim, fixings, reference_date, anchor_fixings);
            if (!checked) return std::move(checked).error().context(format("netting set '{}'", name));
        }

    // 2. Claims prepared and their requests laid out, sets in name order.
    std::vector<std::unique_ptr<visitors::claimpreprocessor::ClaimPreprocessor>> preprocessors;
    preprocessors.push_back(
        std::make_unique<visitors::fixingpreprocessor::FixingPreprocessor>(fixings, reference_date, day_counter,
                                                                           anchor_fixings));
    visitors::preprocessorexecutor::PreprocessorExecutor executor(std::move(preprocessors), false);
    executor.visit(sets);
    // From here the list only grows. The margin requests of step 6 go behind the claims' requests,
    // so positions already given out stay valid.
    simulation_requests = std::move(executor).take_requests();

    // 3. Every projected floating rate needs its index's model: without one the rate would count as zero.
    for (const auto& [name, set] : sets)
        for (const auto& claim : set.claims)
            if (const auto request = claim.simulation_request();
                request.forward_rate && !curve_snapshots.contains(request.forward_rate->market_index))
                return MVError::not_found(format(
                    "no rate model for index {} projecting the floating rate of trade '{}' in netting set '{}'; add an "
                    "XvaConfig model_configs entry for it ({{\"market_index\": ..., \"lambda\": ..., "
                    "\"parameter_source\": ...}})",
                    request.forward_rate->market_index, claim.trade_id, name));
    //    Every discounting curve must be simulated. The advice is an entry that runs: one following a curve of
    //    the same currency that has a model of its own (a currency moves with one factor), else one of its own.
    for (const auto& r : simulation_requests)
        if (r.discount && !curve_snapshots.contains(r.discount->market_index)) {
            const MarketIndex& index = r.discount->market_index;
            const auto currency = models::lgm::lgmmarketmodel::curve_currency(index);
            // Serves the wording of the message alone: the first curve in model order with the
            // same currency and no driver is suggested as the driver.
            const MarketIndex* own = nullptr;
            for (const MarketIndex& m : model_order) {
                const auto params = model_params.find(m);
                if (m != index && params != model_params.end() && !params->second.driver &&
                    curve_snapshots.contains(m) && models::lgm::lgmmarketmodel::curve_currency(m) == currency) {
                    own = &m;
                    break;
                }
            }
            const std::string entry =
                own ? format("{{\"market_index\": {}, \"driver\": {}}}, moving it with the factor of {}",
                             config_form(index), config_form(*own), own->to_string())
                    : format("{{\"market_index\": {}, \"lambda\": ..., \"parameter_source\": ...}}", config_form(index));
            return MVError::not_found(format(
                "Discount curve {} resolved by a CSA discount policy is not configured in the XVA engine; add an "
                "XvaConfig model_configs entry for it, {}{}",
                index.to_string(), entry,
                discount_curves.contains(index)
                    ? std::string()
                    : format(", and a CurveConfiguration for {} to the context, which builds the curve", config_form(index))));
        }
    //    A foreign currency moves with one factor: a second curve of it with a model of its own would move with
    //    none, so it must follow the first (or the first it).
    for (const FxModelConfig& fx : fx_configs) {
        // Starts afresh for each FX configuration. Curves with a driver are passed over, so one
        // self-driven curve and several that follow it are fine, while a second self-driven curve
        // of the same currency is refused.
        const MarketIndex* own = nullptr;
        for (const MarketIndex& index : model_order) {
            const auto params = model_params.find(index);
            if (params == model_params.end() || params->second.driver ||
                models::lgm::lgmmarketmodel::curve_currency(index) != fx.foreign_currency)
                continue;
            if (own)
                return MVError::invalid_value(format(
                    "{} curves {} and {} both have models of their own, but a run moves a foreign currency's curves "
                    "with one factor: give one of them \"driver\": the other (for instance {{\"market_index\": {}, "
                    "\"driver\": {}}}, without lambda and parameter_source)",
                    fx.foreign_currency, own->to_string(), index.to_string(), config_form(index), config_form(*own)));
            own = &index;
        }
    }
    //    A cashflow in a currency without an FX model would fail on the paths' first date, its set unnamed.
    for (const auto& [name, set] : sets)
        for (const auto& claim : set.claims)
            if (const auto fx = claim.simulation_request().fx;
                fx && fx->base != domestic_currency && (!fx->quote || *fx->quote == domestic_currency) &&
                !fx_spots.contains(fx->base))
                return MVError::not_found(format("FX state for {} at {}", fx->base, reference_date))
                    .context(format("trade '{}' in netting set '{}' pays {}, which no FX model simulates: fx_configs "
                                    "needs an entry for {} ({{\"foreign_currency\": \"{}\", \"fx_vol\": ...}})",
                                    claim.trade_id, name, fx->base, fx->base, fx->base));

    // 4-5. Exposure dates up to the last payment.
    std::optional<time::date::Date> end;
    for (const auto& [name, set] : sets)
        for (const auto& c : set.claims)
            if (!end || c.payment_date > *end) end = c.payment_date;
    // No claims are left in any set, so the latest payment is undefined. One year gives the
    // schedule a valid end and the run still produces a result.
    if (!end) {
        MV_TRY(end, reference_date.advance(1, time::enums::TimeUnit::Years));
    }
    if (frequency == time::enums::Frequency::OtherFrequency)
        return MVError::invalid_value("Exposure frequency OtherFrequency has no schedule tenor");
    MV_TRY(const auto schedule, time::schedule::MakeSchedule(reference_date, *end).with_frequency(frequency).build());
    const std::vector<time::date::Date>& dates = schedule.dates;

    // 6. Variation margin: collateral FX and remuneration requests after the claims'.
    std::map<std::string, visitors::exposureevaluator::VariationMarginSimulation> margin;
    for (const auto& [name, set] : sets) {
        // Sets without variation margin get no entry in `margin`. A set without terms is let
        // through here and refused in step 8.
        if (!set.csa_terms || !set.csa_terms->variation_margin) continue;
        const csa::CsaTerms& t = *set.csa_terms;
        // Needed in its own right: the requests added below come after step 3 has checked the
        // discount curves, so a missing remuneration curve would go unnoticed.
        if (!curve_snapshots.contains(t.collateral_index))
            return MVError::not_found(format("Netting set '{}' requires simulated CSA remuneration curve {}", name,
                                             t.collateral_index.to_string()));
        visitors::exposureevaluator::VariationMarginSimulation sim;
        if (t.collateral_currency != domestic_currency) {
            if (!fx_spots.contains(t.collateral_currency))
                return MVError::not_found(format("Netting set '{}' requires an FX model for collateral currency {}",
                                                 name, t.collateral_currency.to_string()));
            SimulationRequest fx;
            fx.fx = core::marketdatahandling::marketdatarequests::FxRequest{std::nullopt, std::nullopt,
                                                                              t.collateral_currency};
            sim.needs_fx = true;
            // Taken before the push, so it is the position the request is about to get. The
            // remuneration requests below do the same.
            sim.fx_request = simulation_requests.size();
            simulation_requests.push_back(std::move(fx));
        }
        // Starts at the second date, so 5 exposure dates give 4 requests. Entry i - 1 of
        // remuneration_requests belongs to dates[i].
        for (std::size_t i = 1; i < dates.size(); ++i) {
            SimulationRequest r;
            r.discount = core::marketdatahandling::marketdatarequests::DiscountRequest{t.collateral_index, dates[i]};
            sim.remuneration_requests.push_back(simulation_requests.size());
            simulation_requests.push_back(std::move(r));
        }
        sim.counterparty_threshold = t.counterparty_threshold;
        sim.own_threshold = t.own_threshold;
        sim.minimum_transfer_amount = t.minimum_transfer_amount;
        sim.variation_margin = true;
        margin.emplace(name, std::move(sim));
    }

    // 7. The base curve's discount factors at the exposure dates.
    const auto base_snapshot = curve_snapshots.find(base_index);
    if (base_snapshot == curve_snapshots.end())
        return MVError::not_found(
            format("System (base) discount curve {} not configured in the XVA engine", base_index.to_string()));
    MV_TRY(const auto base, plain_curve(base_snapshot->second));
    // One factor per exposure date, in the same order, and shared by every set's factories.
    // with_model reads the same curve again on its tape.
    std::vector<double> dfs;
    dfs.reserve(dates.size());
    for (const auto& d : dates) {
        MV_TRY(const double df, base.discount_factor(d));
        dfs.push_back(df);
    }

    // 8. One CVA and one FVA factory per set.
    visitors::exposureevaluator::FactoryMap factories;
    for (const auto& [name, set] : sets) {
        if (!set.csa_terms)
            return MVError::invalid_value(
                format("Netting set '{}' has no CSA terms; build it with NettingSet::with_csa_terms", name));
        const csa::CsaTerms& t = *set.csa_terms;
        std::unique_ptr<aggregator::XvaAggregatorFactory> cva;
        // A credit index takes the place of the flat spread, which is then not read. The recovery
        // is used in both cases.
        if (!t.credit_index) {
            auto f = std::make_unique<aggregator::CvaFactory>();
            f->discount_factors = dfs;
            f->credit_spread = t.credit_spread;
            f->recovery = t.recovery;
            f->n_paths = n_paths;
            cva = std::move(f);
        } else {
            const auto credit = credit_curves.find(*t.credit_index);
            if (credit == credit_curves.end())
                return MVError::not_found(format(
                    "Netting set '{}' references credit curve {}, but it was not bootstrapped in the pricing context",
                    name, t.credit_index->to_string()));
            // For a set without claims this stays at the reference date, so check_survival_reads
            // finds no date to check and the curve is not held against the set.
            time::date::Date last_payment = reference_date;
            for (const auto& c : set.claims) last_payment = std::max(last_payment, c.payment_date);
            if (auto read = check_survival_reads(credit->second, *t.credit_index, reference_date, dates, last_payment);
                !read)
                return std::move(read).error().context(format("netting set '{}'", name));
            auto f = std::make_unique<aggregator::CreditCurveCvaFactory>();
            // The same dates, values, counter, interpolator and extrapolation setting that were
            // just checked, so the CVA reads the curve that passed.
            f->pillar_dates = credit->second.dates;
            f->pillar_values = credit->second.values;
            f->pillar_labels = credit->second.pillar_labels;
            f->discount_factors = dfs;
            f->recovery = t.recovery;
            f->n_paths = n_paths;
            f->day_counter = credit->second.day_counter;
            f->interpolator = credit->second.interpolator;
            f->enable_extrapolation = credit->second.enable_extrapolation;
            cva = std::move(f);
        }
        if (const auto& curve = t.funding_spread_curve) {
            for (const auto& d : dates) {
                // Measured with the spread curve's own day counter and reference date, which need
                // not be the engine's. Reading the curve at each exposure date now turns a failing
                // or non-finite spread into an error before any path is simulated.
                const double yf = time::daycounter::year_fraction(curve->day_counter(), curve->reference_date(), d);
                MV_TRY(const double z, curve->zero_rate_from_time(yf));
                if (!std::isfinite(z)) return MVError::invalid_value(format("Non-finite funding spread at {}", d.to_string()));
            }
        }
        MV_TRY(auto fva, build_fva_factory(*this, name, t, base, dfs));
        auto& list = factories[name];
        // The CVA goes in first and the FVA second for every set, so the position in the list
        // tells them apart.
        list.push_back(std::move(cva));
        list.push_back(std::move(fva));
    }

    // 9-10. The evaluation over the worker pool.
    // The claims are lent to the evaluation and handed back, not copied: nothing else reads the sets meanwhile.
    std::map<std::string, std::vector<contigentclaim::ContingentClaim>> claims;
    // The sets hold no claims until they are handed back two statements further down, so nothing
    // that can return early may be put in between.
    for (auto& [name, set] : sets) claims.emplace(name, std::move(set.claims));
    const InternalModelSetup setup(*this);
    // Kept as a result instead of being unwrapped with MV_TRY, so the claims return to their sets
    // even when the evaluation reports an error.
    auto res = visitors::exposureevaluator::evaluate_with_margin(dates, claims, factories, margin, setup);
    for (auto& [name, set] : sets) set.claims = std::move(claims.at(name));
    return res;
}

}  // namespace marivel::xva::engine
