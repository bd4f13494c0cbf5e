#include "xva/engine.hpp"

#include "utils/format.hpp"

namespace marivel::xva::engine {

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

// Steps shared by the modelled curves and the discount-curve map: nothing when the curve has no nodes.
std::optional<CurveSnapshot> snapshot_of(const ADCurveElement& curve) {
    auto nodes = curve.nodes();
    if (!nodes || nodes->empty()) return std::nullopt;
    CurveSnapshot s;
    s.dates.reserve(nodes->size());
    s.discount_factors.reserve(nodes->size());
    for (const auto& [date, df] : *nodes) {
        s.dates.push_back(date);
        s.discount_factors.push_back(df.value());
    }
    if (auto labels = curve.pillar_labels()) s.pillar_labels = std::move(*labels);
    if (auto pillars = curve.pillars())
        for (const auto& [label, value] : *pillars) s.pillar_values.push_back(value->value());
    s.day_counter = curve.day_counter();
    if (const auto* m = curve.ift_sensitivities()) s.ift_sensitivities = *m;
    return s;
}

}  // namespace

Result<CurveSnapshot> snapshot_curve_data(const MarketData& data, const MarketIndex& index) {
    const auto it = data.elements.discount_curves.find(index);
    if (it == data.elements.discount_curves.end())
        return MVError::not_found(format("Discount curve not found for index {}", index.to_string()));
    auto snapshot = snapshot_of(*it->second.curve());
    if (!snapshot) return MVError::not_found("Curve has no nodes");
    return std::move(*snapshot);
}

Result<std::pair<CurveSnapshot, LgmResolvedParams>> snapshot_derived_curve(
    const MarketData& data, const LgmModelConfig& config,
    const std::unordered_map<MarketIndex, LgmResolvedParams>& resolved) {
    const std::string index = config.market_index.to_string();
    if (config.lambda || config.parameter_source)
        return MVError::invalid_value(format(
            "LgmModelConfig for {}: `driver` is mutually exclusive with `lambda` and `parameter_source` because "
            "the curve inherits its driver's dynamics",
            index));
    if (!config.driver) return MVError::unexpected("snapshot_derived_curve called without driver");
    const auto driver = resolved.find(*config.driver);
    if (driver == resolved.end())
        return MVError::not_found(format("Driver model {} for {} must be configured as a non-derived LgmModelConfig",
                                         config.driver->to_string(), index));
    MV_TRY(auto snapshot, snapshot_curve_data(data, config.market_index));
    LgmResolvedParams params;
    params.sigma_schedule = driver->second.sigma_schedule;
    params.lambda = driver->second.lambda;
    params.driver = config.driver;
    return std::pair{std::move(snapshot), std::move(params)};
}

std::unordered_map<MarketIndex, CurveSnapshot> snapshot_discount_curves(const MarketData& data) {
    std::unordered_map<MarketIndex, CurveSnapshot> out;
    for (const auto& [index, element] : data.elements.discount_curves)
        if (auto s = snapshot_of(*element.curve())) out.insert_or_assign(index, std::move(*s));
    return out;
}

Result<std::unordered_map<MarketIndex, CreditCurveSnapshot>> snapshot_credit_curves(const MarketData& data) {
    std::unordered_map<MarketIndex, CreditCurveSnapshot> out;
    for (const auto& [index, element] : data.elements.credit_curves) {
        const auto curve = element.curve();
        auto nodes = curve->nodes();
        if (!nodes || nodes->empty())
            return MVError::not_found(format("Credit curve {} has no nodes", index.to_string()));
        CreditCurveSnapshot s;
        for (std::size_t i = 1; i < nodes->size(); ++i) {
            s.dates.push_back((*nodes)[i].first);
            s.values.push_back((*nodes)[i].second.value());
        }
        auto labels = curve->pillar_labels().value_or(std::vector<std::string>{});
        if (labels.size() != s.values.size()) {
            labels.clear();
            for (std::size_t i = 0; i < s.values.size(); ++i)
                labels.push_back(format("{}.pillar_{}", index.to_string(), i));
        }
        s.pillar_labels = std::move(labels);
        s.day_counter = curve->day_counter();
        out.insert_or_assign(index, std::move(s));
    }
    return out;
}

Result<DiscountTermStructure<Dual>> CurveSnapshot::build_dualfwd_curve() const {
    std::vector<Dual> dfs;
    dfs.reserve(discount_factors.size());
    for (double x : discount_factors) dfs.push_back(Dual::make(x));
    std::vector<Dual> pillars;
    pillars.reserve(pillar_values.size());
    for (double x : pillar_values) pillars.push_back(Dual::make(x));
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
    curve.put_pillars_on_tape();
    return curve;
}

std::vector<std::pair<double, Dual>> LgmResolvedParams::dualfwd_schedule(LabelledInputs& inputs) const {
    std::vector<std::pair<double, Dual>> out;
    out.reserve(sigma_schedule.size());
    const std::size_t n_pillars = vol_pillars ? vol_pillars->size() : 0;
    for (std::size_t i = 0; i < sigma_schedule.size(); ++i) {
        const auto [t, sigma] = sigma_schedule[i];
        if (i < n_pillars) {
            const VolPillar& p = (*vol_pillars)[i];
            const Dual v = Dual::make(p.market_vol);
            inputs.emplace_back(p.label, v);
            out.emplace_back(t, Dual(sigma + p.sigma_sensitivity * (v - p.market_vol)));
        } else {
            out.emplace_back(t, Dual::make(sigma));
        }
    }
    return out;
}

}  // namespace marivel::xva::engine
