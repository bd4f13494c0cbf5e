#include "xva/visitors/exposureevaluator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

namespace marivel::xva::visitors::exposureevaluator {

std::vector<std::vector<std::pair<std::size_t, const ContingentClaim*>>> live_claims_by_date(
    const std::vector<Date>& dates, const std::vector<std::string>& names,
    const std::map<std::string, std::vector<ContingentClaim>>& claims) {
    std::vector<std::vector<std::pair<std::size_t, const ContingentClaim*>>> out(dates.size());
    for (std::size_t d = 0; d < dates.size(); ++d) {
        for (std::size_t s = 0; s < names.size(); ++s) {
            const auto it = claims.find(names[s]);
            if (it == claims.end()) continue;
            for (const auto& c : it->second)
                if (c.payment_date > dates[d]) out[d].emplace_back(s, &c);
        }
    }
    return out;
}

Result<std::vector<ad::dual::Dual>> VariationMarginSimulation::adjust_path(
    const std::vector<ad::dual::Dual>& values, const marketmodel::PathResponses<ad::dual::Dual>& responses) const {
    using ad::dual::Dual;
    if (!variation_margin) return values;
    csa::CsaTerms amounts;
    amounts.counterparty_threshold = counterparty_threshold;
    amounts.own_threshold = own_threshold;
    amounts.minimum_transfer_amount = minimum_transfer_amount;
    MV_CHECK(amounts.validate());
    csa::VariationMarginAccount account{Dual(), counterparty_threshold, own_threshold, minimum_transfer_amount};
    std::vector<Dual> out;
    out.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        Dual growth = Dual::constant(1.0);
        if (i > 0) {
            const std::optional<Dual>* d = nullptr;
            if (i - 1 < remuneration_requests.size() && i - 1 < responses.size() &&
                remuneration_requests[i - 1] < responses[i - 1].size())
                d = &responses[i - 1][remuneration_requests[i - 1]].discount;
            if (!d || !d->has_value()) return MVError::evaluation("Missing CSA remuneration discount");
            const double dv = (*d)->value();
            if (!std::isfinite(dv) || !(dv > 0.0))
                return MVError::invalid_value("CSA remuneration discount must be finite and positive");
            growth = Dual(1.0 / **d);
        }
        Dual x = Dual::constant(1.0);
        if (needs_fx) {
            const std::optional<Dual>* f = nullptr;
            if (i < responses.size() && fx_request < responses[i].size()) f = &responses[i][fx_request].fx;
            if (!f || !f->has_value()) return MVError::evaluation("Missing CSA collateral FX rate");
            const double fv = (*f)->value();
            if (!std::isfinite(fv) || !(fv > 0.0))
                return MVError::invalid_value("CSA collateral FX rate must be finite and positive");
            x = **f;
        }
        const Dual local = Dual(values[i] / x);
        const Dual after = account.exposure_after_call(local, growth);
        out.push_back(Dual(x * after));
    }
    return out;
}

ExposureProfiles NpvCube::exposure_profiles() const {
    const std::size_t n = dates.size();
    ExposureProfiles out{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
    for (const auto& path : values) {
        for (std::size_t j = 0; j < path.size() && j < n; ++j) {
            out.epe[j] += std::fmax(path[j], 0.0);  // fmax and fmin drop a NaN operand
            out.ene[j] += std::fmin(path[j], 0.0);
            out.ee[j] += path[j];
        }
    }
    const std::size_t cap = std::numeric_limits<std::uint32_t>::max();
    const double w = 1.0 / static_cast<double>(std::min(values.size(), cap));
    for (std::size_t j = 0; j < n; ++j) {
        out.epe[j] *= w;
        out.ene[j] *= w;
        out.ee[j] *= w;
    }
    return out;
}

ExposureResult reduce_chunk_results(const std::vector<ChunkResult>& chunks, const std::vector<std::string>& names,
                                    const FactoryMap& factories, const std::vector<Date>& dates) {
    const auto factories_of = [&](const std::string& name) -> std::size_t {
        const auto it = factories.find(name);
        return it == factories.end() ? 0 : it->second.size();
    };
    std::vector<std::vector<double>> totals(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) totals[i].assign(factories_of(names[i]), 0.0);
    std::unordered_map<std::string, std::size_t> position;
    ExposureResult out;
    std::vector<std::vector<std::vector<double>>> paths(names.size());
    for (const auto& chunk : chunks) {
        for (std::size_t i = 0; i < chunk.aggregator_totals.size() && i < names.size(); ++i)
            for (std::size_t j = 0; j < chunk.aggregator_totals[i].size() && j < totals[i].size(); ++j)
                totals[i][j] += chunk.aggregator_totals[i][j];
        for (const auto& [label, x] : chunk.sensitivities) {
            const auto [it, fresh] = position.try_emplace(label, out.sensitivities.size());
            if (fresh) out.sensitivities.emplace_back(label, 0.0);
            out.sensitivities[it->second].second += x;
        }
        for (std::size_t i = 0; i < chunk.path_values.size() && i < names.size(); ++i)
            for (const auto& p : chunk.path_values[i]) paths[i].push_back(p);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto it = factories.find(names[i]);
        if (it != factories.end())
            for (std::size_t j = 0; j < it->second.size(); ++j)
                out.values.push_back(XvaValue{names[i], it->second[j]->name(), totals[i][j]});
    }
    for (std::size_t i = 0; i < names.size(); ++i) out.cubes.push_back(NpvCube{names[i], dates, std::move(paths[i])});
    return out;
}

}  // namespace marivel::xva::visitors::exposureevaluator
