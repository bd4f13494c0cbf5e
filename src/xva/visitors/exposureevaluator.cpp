#include "xva/visitors/exposureevaluator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <tuple>
#include <unordered_map>

#include <oneapi/tbb/task_arena.h>

#include "ad/tape.hpp"
#include "utils/backgroundrelease.hpp"
#include "utils/cancellation.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "utils/threadcrew.hpp"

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
    std::vector<ad::dual::Dual> out;
    MV_CHECK(adjust_path_into(values, responses, out));
    return out;
}

Status VariationMarginSimulation::adjust_path_into(const std::vector<ad::dual::Dual>& values,
                                                   const marketmodel::PathResponses<ad::dual::Dual>& responses,
                                                   std::vector<ad::dual::Dual>& out) const {
    using ad::dual::Dual;
    out.clear();
    if (!variation_margin) {
        out = values;
        return {};
    }
    csa::CsaTerms amounts;
    amounts.counterparty_threshold = counterparty_threshold;
    amounts.own_threshold = own_threshold;
    amounts.minimum_transfer_amount = minimum_transfer_amount;
    MV_CHECK(amounts.validate());
    csa::VariationMarginAccount account{Dual(), counterparty_threshold, own_threshold, minimum_transfer_amount};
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
        if (!needs_fx) {
            out.push_back(account.exposure_after_call(values[i], growth));
            continue;
        }
        const Dual local = Dual(values[i] / x);
        const Dual after = account.exposure_after_call(local, growth);
        out.push_back(Dual(x * after));
    }
    return {};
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

ExposureResult reduce_chunk_results(std::vector<ChunkResult> chunks, const std::vector<std::string>& names,
                                    const FactoryMap& factories, const std::vector<Date>& dates) {
    const auto factories_of = [&](const std::string& name) -> std::size_t {
        const auto it = factories.find(name);
        return it == factories.end() ? 0 : it->second.size();
    };
    std::vector<std::vector<double>> totals(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) totals[i].assign(factories_of(names[i]), 0.0);
    std::unordered_map<std::string, std::size_t> position;
    ExposureResult out;
    std::vector<PathCube> paths(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::size_t n = 0;
        for (const auto& chunk : chunks)
            if (i < chunk.path_values.size()) n += chunk.path_values[i].size();
        paths[i].reserve(n);
    }
    for (auto& chunk : chunks) {
        for (std::size_t i = 0; i < chunk.aggregator_totals.size() && i < names.size(); ++i)
            for (std::size_t j = 0; j < chunk.aggregator_totals[i].size() && j < totals[i].size(); ++j)
                totals[i][j] += chunk.aggregator_totals[i][j];
        for (const auto& [label, x] : chunk.sensitivities) {
            const auto [it, fresh] = position.try_emplace(label, out.sensitivities.size());
            if (fresh) out.sensitivities.emplace_back(label, 0.0);
            out.sensitivities[it->second].second += x;
        }
        for (std::size_t i = 0; i < chunk.path_values.size() && i < names.size(); ++i)
            for (auto& p : chunk.path_values[i]) paths[i].push_back(std::move(p));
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

std::vector<std::pair<std::size_t, std::size_t>> path_blocks(std::size_t n_paths) {
    // Double blocks while twice the tail stays behind them, then single ones while the tail does.
    const std::size_t doubles = n_paths > 2 * kTailPaths ? (n_paths - 2 * kTailPaths) / (2 * kPathsPerBlock) : 0;
    const std::size_t rest = n_paths - doubles * 2 * kPathsPerBlock;
    const std::size_t singles = rest > kTailPaths ? (rest - kTailPaths) / kPathsPerBlock : 0;
    std::vector<std::pair<std::size_t, std::size_t>> out;
    out.reserve(doubles + singles + kTailPaths / kPathsPerTailBlock);
    std::size_t first = 0;
    for (std::size_t k = 0; k < doubles; ++k, first += 2 * kPathsPerBlock)
        out.emplace_back(first, first + 2 * kPathsPerBlock);
    for (std::size_t k = 0; k < singles; ++k, first += kPathsPerBlock) out.emplace_back(first, first + kPathsPerBlock);
    while (first < n_paths) {
        const std::size_t left = n_paths - first;
        const std::size_t size = left > 128 ? 16 : left > 64 ? 8 : kPathsPerTailBlock;
        out.emplace_back(first, std::min(n_paths, first + size));
        first += size;
    }
    return out;
}

namespace {

using ad::dual::Dual;
using FactoryLists = std::vector<const std::vector<std::unique_ptr<aggregator::XvaAggregatorFactory>>*>;
using preprocessorexecutor::SimulationRequest;

std::size_t request_hash(const SimulationRequest& r) {
    std::size_t h = 0;
    const auto mix = [&h](std::size_t x) { h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    const auto date = [&](const Date& d) { mix(std::hash<std::int64_t>{}(static_cast<std::int64_t>(d.serial()))); };
    if (r.discount) {
        mix(std::hash<indices::marketindex::MarketIndex>{}(r.discount->market_index));
        date(r.discount->date);
    }
    if (r.forward_rate) {
        mix(std::hash<indices::marketindex::MarketIndex>{}(r.forward_rate->market_index));
        date(r.forward_rate->fixing_date);
        if (r.forward_rate->start_date) date(*r.forward_rate->start_date);
        if (r.forward_rate->end_date) date(*r.forward_rate->end_date);
    }
    if (r.payment_date) date(*r.payment_date);
    return h;
}

// The requests the model answers, each once: claims of many trades ask the same discount factors and forward
// rates. A scripted claim's block stays whole and in order, as its script reads it. A linear claim asks its
// forward rate apart from its discount factor and FX rate, which it then shares with the fixed amounts paying on
// its date.
class RequestPlan {
public:
    RequestPlan(const std::vector<SimulationRequest>& all, const std::map<std::string, std::vector<ContingentClaim>>& sets)
        : all_(all), position_(all.size()) {
        for (const auto& [name, claims] : sets)
            for (const auto& c : claims) {
                const auto* s = std::get_if<claimevaluationstrategy::Scripted>(&c.evaluation_strategy);
                if (!s || !c.request_index || *c.request_index >= all.size() || position_[*c.request_index]) continue;
                for (std::size_t k = *c.request_index; k < all.size() && k <= *c.request_index + s->n_requests(); ++k) {
                    position_[k] = distinct_.size();
                    distinct_.push_back(all[k]);
                }
            }
    }

    const std::vector<SimulationRequest>& distinct() const { return distinct_; }
    bool has(std::size_t k) const { return k < all_.size(); }

    // Where the model answers request k of the run's list; a position no model row has when the list lacks k.
    std::size_t position(std::size_t k) {
        if (k >= all_.size()) return std::numeric_limits<std::size_t>::max();
        if (!position_[k]) position_[k] = add(all_[k]);
        return *position_[k];
    }

    // A request with no part and no payment date: live at every date, so that every date's answers carry the
    // numeraire.
    std::size_t always_live() { return add(SimulationRequest{}); }

    // The forward rate and the discount-and-FX parts of request k, as separate requests.
    std::pair<std::size_t, std::size_t> split(std::size_t k) {
        const SimulationRequest& r = all_[k];
        if (!r.forward_rate || !r.discount) {
            const std::size_t p = position(k);
            return {p, p};
        }
        SimulationRequest forward = r, discount = r;
        forward.discount.reset();
        forward.fx.reset();
        discount.forward_rate.reset();
        discount.path_fixing.reset();
        return {add(forward), add(discount)};
    }

private:
    std::size_t add(const SimulationRequest& r) {
        const std::size_t h = request_hash(r);
        const auto [lo, hi] = seen_.equal_range(h);
        for (auto it = lo; it != hi; ++it)
            if (distinct_[it->second] == r) return it->second;
        seen_.emplace(h, distinct_.size());
        distinct_.push_back(r);
        return distinct_.size() - 1;
    }

    const std::vector<SimulationRequest>& all_;
    std::vector<std::optional<std::size_t>> position_;
    std::vector<SimulationRequest> distinct_;
    std::unordered_multimap<std::size_t, std::size_t> seen_;  // hash -> position
};

// What a netting set's value at one date is made of: claims linear in their responses, summed by responses, and
// the others valued one by one.
struct LinearTerm {
    std::size_t forward = 0;   // model position of the forward rate
    std::size_t response = 0;  // model position of the discount factor and FX rate
    double a = 0.0;            // on forward x discount x FX
    double b = 0.0;            // on discount x FX
};
struct GeneralClaim {
    const ContingentClaim* claim = nullptr;
    std::size_t response = 0;
};
// What each claim contributes to the plan, worked out once before any date is assembled: the same at every date it
// is live. Made on the calling thread in the order the dates first see the claims (which lays out the model's
// request list); its size is the claims', whatever the dates.
struct PlanParts {
    struct Prepared {
        bool live = false;     // paying after some exposure date
        bool general = false;
        std::size_t response = 0;  // general claims
        std::size_t term = 0;      // linear claims: (set, forward, response) numbered in order of first use
        double a = 0.0, b = 0.0;
    };
    struct Entry {
        std::size_t set;
        const ContingentClaim* claim;
    };
    std::vector<Entry> entries;  // sets in `names` order, claims in their order
    std::vector<Prepared> prepared;
    std::vector<std::pair<std::size_t, std::size_t>> term_positions;  // forward, response by term id
};

PlanParts prepare_plan(const std::vector<Date>& dates, const std::vector<std::string>& names,
                       const std::map<std::string, std::vector<ContingentClaim>>& sets, RequestPlan& requests) {
    using Prepared = PlanParts::Prepared;
    PlanParts parts;
    auto& entries = parts.entries;
    for (std::size_t s = 0; s < names.size(); ++s) {
        const auto it = sets.find(names[s]);
        if (it == sets.end()) continue;
        for (const auto& c : it->second) entries.push_back({s, &c});
    }
    parts.prepared.resize(entries.size());
    std::map<std::tuple<std::size_t, std::size_t, std::size_t>, std::size_t> term_ids;
    auto& term_positions = parts.term_positions;
    const auto prepare = [&](const PlanParts::Entry& e) {
        Prepared p;
        p.live = true;
        const ContingentClaim& claim = *e.claim;
        const auto linear = claim.request_index ? claim.linear_form() : std::nullopt;
        if (!linear || !requests.has(*claim.request_index)) {
            // Unindexed claims, and positions the run's list lacks, fail when valued, as they would alone.
            p.general = true;
            p.response = claim.request_index ? requests.position(*claim.request_index) : 0;
            return p;
        }
        const auto [forward, response] = requests.split(*claim.request_index);
        const auto [it, fresh] = term_ids.try_emplace({e.set, forward, response}, term_positions.size());
        if (fresh) term_positions.emplace_back(forward, response);
        p.term = it->second;
        p.a = linear->a;
        p.b = linear->b;
        return p;
    };
    // Claims not yet seen, in order; exposure dates in increasing order see every live claim at the first.
    std::vector<std::size_t> pending(entries.size());
    for (std::size_t k = 0; k < pending.size(); ++k) pending[k] = k;
    for (std::size_t i = 0; i < dates.size() && !pending.empty(); ++i) {
        std::size_t kept = 0;
        for (const std::size_t k : pending) {
            if (entries[k].claim->payment_date > dates[i])
                parts.prepared[k] = prepare(entries[k]);
            else
                pending[kept++] = k;
        }
        pending.resize(kept);
    }
    return parts;
}

// A general claim's answers: its response and, for a script, the block of requests after it.
double general_answers(const ContingentClaim& claim) {
    const auto* scripted = std::get_if<claimevaluationstrategy::Scripted>(&claim.evaluation_strategy);
    return 1.0 + (scripted ? static_cast<double>(scripted->n_requests()) : 0.0);
}

// How many of each set's linear terms and general claims are live at a date, read from when each stops being
// live (a term with the last payment of its claims), without the plan of dates x claims being made.
class LiveCounts {
public:
    LiveCounts(const PlanParts& parts, std::size_t n_sets)
        : term_ends_(n_sets), general_ends_(n_sets), answers_from_(n_sets) {
        std::vector<std::optional<Date>> term_end(parts.term_positions.size());
        std::vector<std::size_t> term_set(parts.term_positions.size(), 0);
        std::vector<std::vector<std::pair<Date, double>>> generals(n_sets);
        for (std::size_t k = 0; k < parts.entries.size(); ++k) {
            const auto& p = parts.prepared[k];
            if (!p.live) continue;
            const auto& e = parts.entries[k];
            if (p.general) {
                generals[e.set].emplace_back(e.claim->payment_date, general_answers(*e.claim));
                continue;
            }
            auto& end = term_end[p.term];
            if (!end || e.claim->payment_date > *end) end = e.claim->payment_date;
            term_set[p.term] = e.set;
        }
        for (std::size_t t = 0; t < term_end.size(); ++t)
            if (term_end[t]) term_ends_[term_set[t]].push_back(*term_end[t]);
        for (auto& ends : term_ends_) std::sort(ends.begin(), ends.end());
        for (std::size_t s = 0; s < n_sets; ++s) {
            auto& g = generals[s];
            std::sort(g.begin(), g.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
            answers_from_[s].assign(g.size() + 1, 0.0);
            for (std::size_t j = g.size(); j-- > 0;) answers_from_[s][j] = answers_from_[s][j + 1] + g[j].second;
            for (const auto& [date, answers] : g) general_ends_[s].push_back(date);
        }
    }

    // Terms of set s live at `date` (paying strictly after it).
    std::size_t linear(std::size_t s, Date date) const { return after(term_ends_[s], date); }
    std::size_t general(std::size_t s, Date date) const { return after(general_ends_[s], date); }
    // The answers the general claims of set s live at `date` read.
    double general_answers_at(std::size_t s, Date date) const {
        return answers_from_[s][general_ends_[s].size() - after(general_ends_[s], date)];
    }

private:
    static std::size_t after(const std::vector<Date>& ends, Date date) {
        return static_cast<std::size_t>(ends.end() - std::upper_bound(ends.begin(), ends.end(), date));
    }

    std::vector<std::vector<Date>> term_ends_, general_ends_;
    std::vector<std::vector<double>> answers_from_;  // by first general claim counted
};

// By date, then set (in `names` order): every claim paying strictly after the date. Linear claims are summed
// into their responses' term, terms kept in order of first appearance.
struct SetAtDate {
    std::vector<LinearTerm> linear;
    std::vector<GeneralClaim> general;
};
using Plan = std::vector<std::vector<SetAtDate>>;

// What the plan holds and what it leaves a worker to answer, from the live counts: its lists made to measure, and
// every answer its dates read (each linear term a discount factor and, on a floating claim, a forward rate).
struct PlanSize {
    double bytes = 0.0;
    double answers = 0.0;
};

Result<PlanSize> plan_size(const std::vector<Date>& dates, std::size_t n_sets, std::size_t n_terms,
                           const LiveCounts& live) {
    using utils::memorybudget::heap_block;
    PlanSize out;
    const double per_date = sizeof(std::vector<SetAtDate>) + heap_block(double(n_sets) * sizeof(SetAtDate));
    // The build's marks per term (the date last placed, its slot there).
    out.bytes = static_cast<double>(dates.size()) * per_date + 2.0 * heap_block(double(n_terms) * sizeof(std::size_t));
    for (const Date& d : dates) {
        for (std::size_t s = 0; s < n_sets; ++s) {
            const double linear = static_cast<double>(live.linear(s, d));
            const double general = static_cast<double>(live.general(s, d));
            if (linear > 0.0) out.bytes += heap_block(linear * sizeof(LinearTerm));
            if (general > 0.0) out.bytes += heap_block(general * sizeof(GeneralClaim));
            out.answers += 2.0 * linear + live.general_answers_at(s, d);
        }
        MV_CHECK(utils::cancellation::checkpoint_after(n_sets));
    }
    out.bytes *= utils::memorybudget::kAllocatorSlack;
    return out;
}

// The plan itself, once its need has passed: looks for a stop at every date, and a stopped build's lists are freed
// elsewhere.
Result<Plan> plan_values(const std::vector<Date>& dates, std::size_t n_sets, const PlanParts& parts,
                         const LiveCounts& live) {
    const auto& entries = parts.entries;
    const auto& term_positions = parts.term_positions;
    Plan out;
    out.reserve(dates.size());
    std::vector<std::size_t> slot(term_positions.size(), 0), seen(term_positions.size(), 0);  // (date + 1) placed
    for (std::size_t i = 0; i < dates.size(); ++i) {
        if (auto stop = utils::cancellation::checkpoint_after(entries.size()); !stop.ok()) {
            utils::cancellation::release_elsewhere(out);
            return std::move(stop).error();
        }
        auto& sets_at = out.emplace_back(n_sets);
        for (std::size_t s = 0; s < n_sets; ++s) {
            sets_at[s].linear.reserve(live.linear(s, dates[i]));
            sets_at[s].general.reserve(live.general(s, dates[i]));
        }
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const auto& e = entries[k];
            if (!(e.claim->payment_date > dates[i])) continue;
            const auto& p = parts.prepared[k];
            SetAtDate& at = sets_at[e.set];
            if (p.general) {
                at.general.push_back({e.claim, p.response});
                continue;
            }
            if (seen[p.term] != i + 1) {
                seen[p.term] = i + 1;
                slot[p.term] = at.linear.size();
                at.linear.push_back({term_positions[p.term].first, term_positions[p.term].second, 0.0, 0.0});
            }
            if (const auto& spread = e.claim->discount_spread) {
                // Its discounting beyond the curve's, from this date to the payment.
                const double f = spread->factor(e.claim->payment_date, dates[i]);
                at.linear[slot[p.term]].a += p.a * f;
                at.linear[slot[p.term]].b += p.b * f;
                continue;
            }
            at.linear[slot[p.term]].a += p.a;
            at.linear[slot[p.term]].b += p.b;
        }
    }
    return out;
}

// Everything the workers share, read-only once built.
struct Shared {
    const std::vector<Date>& dates;
    const std::vector<std::string>& names;
    const FactoryLists& factories;
    const std::vector<std::vector<SetAtDate>>& values;
    const std::vector<std::optional<VariationMarginSimulation>>& margin;
    const RequestPlan& requests;
    const XvaModelSetup& setup;
    // The model position of the request whose answers carry the numeraire at every date.
    std::size_t numeraire_request;
};

Result<Dual> set_value(const SetAtDate& at, Date date, const std::vector<marketmodel::SimulationResponse<Dual>>& row) {
    Dual v;
    for (const LinearTerm& t : at.linear) {
        if (t.response >= row.size()) return MVError::evaluation(format("missing response {} for netting set value", t.response));
        if (t.forward >= row.size()) return MVError::evaluation(format("missing response {} for netting set value", t.forward));
        const auto& r = row[t.response];
        const auto& f = row[t.forward].forward_rate;
        const Dual one = Dual::constant(1.0);
        const Dual& df = r.discount ? *r.discount : one;
        const Dual& fx = r.fx ? *r.fx : one;
        if (t.a != 0.0 && f)
            v = Dual(v + (*f * t.a + t.b) * df * fx);
        else
            v = Dual(v + df * fx * t.b);
    }
    for (const GeneralClaim& g : at.general) {
        if (!g.claim->request_index)
            return MVError::evaluation(format("contingent claim '{}' has not been indexed", g.claim->trade_id));
        MV_TRY(const Dual x, g.claim->evaluate_at(date, row, g.response));
        v += x;
    }
    return v;
}

// The first netting set, in name order, whose value at date i reads the model's response k (a claim's own or a
// collateral request), if any.
std::optional<std::size_t> reader_of(const Shared& sh, std::size_t i, std::size_t k) {
    for (std::size_t s = 0; s < sh.names.size(); ++s) {
        const SetAtDate& at = sh.values[i][s];
        for (const LinearTerm& t : at.linear)
            if (t.response == k || t.forward == k) return s;
        for (const GeneralClaim& g : at.general) {
            const auto* scripted = std::get_if<claimevaluationstrategy::Scripted>(&g.claim->evaluation_strategy);
            const std::size_t last = g.response + (scripted ? scripted->n_requests() : 0);
            if (g.response <= k && k <= last) return s;
        }
    }
    for (std::size_t s = 0; s < sh.names.size(); ++s) {
        if (!sh.margin[s]) continue;
        const auto& m = *sh.margin[s];
        if (m.needs_fx && m.fx_request == k) return s;
        if (std::find(m.remuneration_requests.begin(), m.remuneration_requests.end(), k) != m.remuneration_requests.end())
            return s;
    }
    return std::nullopt;
}

// Why an answer is not sound, naming the first netting set that reads it, the date, the path and the model.
[[gnu::cold, gnu::noinline]] MVError unsound_answer(const Shared& sh, std::size_t path, std::size_t i, std::size_t k,
                                                   const marketmodel::SimulationResponse<Dual>& answer) {
    const auto bad = marketmodel::unsound_part(answer);
    if (!bad) return MVError::unexpected("a sound simulated answer was refused");
    // Every answer has a reader; should one not, the first set stands for the run.
    const std::size_t s = reader_of(sh, i, k).value_or(0);
    const auto& requests = sh.requests.distinct();
    const std::string model =
        k < requests.size() ? sh.setup.model_of(requests[k], bad->part) : std::string("the simulated market");
    return MVError::evaluation(format("{} simulated {} {} of netting set '{}' at {} on path {} from {}",
                                      std::isfinite(bad->value) ? "non-positive" : "non-finite",
                                      marketmodel::part_name(bad->part), utils::fmt::display(bad->value),
                                      s < sh.names.size() ? sh.names[s] : std::string(), sh.dates[i], path, model));
}

// Every answer of a path comes from a sound market: an overflowed state (a numeraire of inf, a discount factor
// of 0) would otherwise value the claims at 0, inf or NaN, and a CVA of 0 would look like any other. Each answer
// is read once a path, whatever the number of sets reading it.
Status check_responses(const Shared& sh, std::size_t path, const marketmodel::PathResponses<Dual>& responses) {
    for (std::size_t i = 0; i < sh.dates.size() && i < responses.size(); ++i)
        for (std::size_t k = 0; k < responses[i].size(); ++k)
            if (!marketmodel::sound_answer(responses[i][k])) [[unlikely]]
                return unsound_answer(sh, path, i, k, responses[i][k]);
    return {};
}

// What a run keeps per path (every set's values at every date, held by its block and again by the cube) and
// per block: the run's share, whatever its workers.
double paths_bytes(std::size_t n_paths, std::size_t n_sets, std::size_t n_dates) {
    // A path's values per set: the doubles with the allocator's header, and the list's record in its block and
    // again in the cube.
    const double per_path = static_cast<double>(n_sets) * (static_cast<double>(n_dates) * sizeof(double) + 16.0 +
                                                           2.0 * sizeof(std::vector<double>));
    const double per_block = sizeof(std::pair<std::size_t, std::size_t>) + sizeof(std::optional<ChunkResult>);
    return static_cast<double>(n_paths) * (per_path + per_block / 4.0);
}

// What one worker holds whatever its share of the paths: its model (the terms every path shares, on its tape
// below the mark, and the answers' layout), a path's answers and the tape of a path's values swept back, each
// in proportion to the answers live over the dates; besides, its sets' values and aggregators at every date.
// Measured on swaps over daily and monthly dates: some 750 bytes an answer, some 310 of them on the tape.
constexpr double kWorkerBytesPerAnswer = 768.0;
constexpr double kWorkerBytesPerDate = 256.0;
// The tape's arrays double as they grow: what they map can be up to twice what they use, so a limit on the
// address space sees each answer's tape bytes once more.
constexpr double kWorkerTapeBytesPerAnswer = 320.0;
// The curves and model a worker builds before its first path, whatever the dates.
constexpr double kWorkerSetUpBytes = 2.0 * 1024 * 1024;

struct WorkerBytes {
    double memory = 0.0;  // what it uses
    double mapped = 0.0;  // what it maps, its tape's room to grow included
};

WorkerBytes worker_bytes(const std::vector<Date>& dates,
                         const std::vector<std::optional<VariationMarginSimulation>>& margin, std::size_t n_sets,
                         double plan_answers) {
    // The numeraire and each set's collateral answers at every date, beside those the plan's claims read.
    double per_date = 1.0;
    for (const auto& m : margin)
        if (m) per_date += (m->needs_fx ? 1.0 : 0.0) + (m->variation_margin ? 1.0 : 0.0);
    const double n_dates = static_cast<double>(dates.size());
    const double answers = plan_answers + per_date * n_dates;
    const double memory = kWorkerSetUpBytes + answers * kWorkerBytesPerAnswer +
                          n_dates * (kWorkerBytesPerDate + static_cast<double>(n_sets) * 4.0 * sizeof(ad::dual::Dual));
    return {memory, memory + answers * kWorkerTapeBytesPerAnswer};
}

// A run's whole need, its plan, its paths' values and what each worker holds, must fit in what the process may use
// (an address-space or container limit as much as the machine), each worker's thread counted with what it maps as
// it starts (its stack, thread-local data and allocator arena): the run goes with as many workers as fit, and one
// that does not fit with one is refused before its plan is made and any thread starts, never ended by a failed
// allocation halfway (nor the process by a thread that cannot start).
Result<std::size_t> workers_that_fit(double plan_bytes, const WorkerBytes& worker, std::size_t n_sets,
                                     std::size_t n_dates, std::size_t n_paths, std::size_t workers,
                                     std::string_view what) {
    return utils::memorybudget::workers_that_fit(
        plan_bytes + paths_bytes(n_paths, n_sets, n_dates), worker.memory, worker.mapped,
        utils::memorybudget::threads_to_start(static_cast<double>(utils::threadcrew::kStackBytes)), workers, what);
}

// Counts the workers down. The calling thread waits; while it does it polls for a stop from outside (the
// binding layer's signal check) and, on one, has the workers stop after their current path.
class Countdown {
public:
    explicit Countdown(std::size_t n) : left_(n) {}
    // Under the lock: the waiter may end the countdown's life as soon as it sees zero.
    void count_down() {
        const std::lock_guard lock(mutex_);
        if (--left_ == 0) done_.notify_all();
    }
    template <class OnStop>
    void wait(OnStop on_stop) {
        std::unique_lock lock(mutex_);
        const auto finished = [&] { return left_ == 0; };
        if (!utils::cancellation::current_flag()) return done_.wait(lock, finished);
        bool stopped = false;
        while (!done_.wait_for(lock, std::chrono::milliseconds(20), finished)) {
            if (stopped) continue;
            lock.unlock();
            if (utils::cancellation::poll_now()) {
                stopped = true;
                on_stop();
            }
            lock.lock();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t left_;
};

// The blocks of a run and what became of them. Workers take blocks from `next` and write only their own
// blocks' slots; the mutex is taken only on failure.
struct Blocks {
    explicit Blocks(std::size_t n_paths) : ranges(path_blocks(n_paths)), results(ranges.size()) {}

    // Keeps the failure of the earliest block (0 stands for a model that could not be built) and stops the run.
    void fail(std::size_t order, MVError error) {
        const std::lock_guard lock(failure_mutex);
        if (!failure || order < failure->first) failure.emplace(order, std::move(error));
        stop.store(true, std::memory_order_relaxed);
    }

    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::vector<std::optional<ChunkResult>> results;
    alignas(64) std::atomic<std::size_t> next{0};
    alignas(64) std::atomic<bool> stop{false};
    // Raised by the calling thread when the run is stopped from outside; workers check it between paths.
    alignas(64) std::atomic<bool> cancel{false};
    // A worker whose failure could not even be made (memory ran out making it) says so here.
    std::atomic<bool> lost{false};
    std::mutex failure_mutex;
    std::optional<std::pair<std::size_t, MVError>> failure;
};

// What a worker reuses from path to path and from block to block.
struct WorkerState {
    std::vector<std::vector<aggregator::AggregatorBundle>> bundles;
    // 1 / P(0, t) at each exposure date, below the mark (empty without the set-up's discount factors), and a
    // path's numeraire at each date (null where it has none): a value is weighted by 1 / (N(t) P(0, t)).
    std::vector<Dual> inverse_discount;
    std::vector<const Dual*> numeraires;
    std::vector<std::vector<Dual>> v_ad;
    std::vector<Dual> adjusted;
    marketmodel::PathResponses<Dual> responses;
};

// One block on the worker's model: its paths swept to the mark, then propagated to the model's inputs, whose
// adjoints were cleared first, so the block's derivatives do not depend on the blocks the worker ran before.
Result<ChunkResult> run_block(const Shared& sh, std::size_t first, std::size_t end,
                              marketmodel::MarketModel<Dual>& model, const ModelInputs& model_inputs, WorkerState& w) {
    namespace tape = ad::tape;
    const std::size_t n_sets = sh.names.size(), n_dates = sh.dates.size();
    tape::clear_adjoints_below_mark();

    ChunkResult out;
    out.path_values.assign(n_sets, {});
    for (auto& p : out.path_values) p.reserve(end - first);
    out.aggregator_totals.resize(n_sets);
    for (std::size_t s = 0; s < n_sets; ++s) out.aggregator_totals[s].assign(w.bundles[s].size(), 0.0);

    for (std::size_t t = first; t < end; ++t) {
        MV_CHECK(utils::cancellation::checkpoint());
        tape::rewind_to_mark_fwd();
        MV_CHECK(model.generate_path_into(t, w.responses));
        if (w.responses.size() < n_dates)
            return MVError::evaluation("Simulated path has fewer response blocks than exposure dates");
        MV_CHECK(check_responses(sh, t, w.responses));
        // Each date's values under that date's forward measure: V(t) / (N(t) P(0, t)), whose path average is
        // E[V(t) / N(t)] / P(0, t) (N(0) = 1), so that an exposure times P(0, t) is what it is worth today.
        for (std::size_t i = 0; i < n_dates; ++i) {
            const auto& row = w.responses[i];
            w.numeraires[i] = nullptr;
            if (i < w.inverse_discount.size() && sh.numeraire_request < row.size() &&
                row[sh.numeraire_request].numeraire)
                w.numeraires[i] = &*row[sh.numeraire_request].numeraire;
        }
        bool deflated = !w.inverse_discount.empty();
        for (std::size_t i = 0; i < n_dates; ++i) deflated = deflated && w.numeraires[i];
        for (std::size_t i = 0; i < n_dates; ++i)
            for (std::size_t s = 0; s < n_sets; ++s) {
                MV_TRY(w.v_ad[s][i], set_value(sh.values[i][s], sh.dates[i], w.responses[i]));
            }
        Dual total;
        for (std::size_t s = 0; s < n_sets; ++s) {
            PathValues& plain = out.path_values[s].emplace_back(n_dates);
            for (std::size_t i = 0; i < n_dates; ++i) {
                plain[i] = w.v_ad[s][i].value();
                // A NaN would count as no exposure and an overflow end as a zero CVA: neither is reported.
                if (!std::isfinite(plain[i]))
                    return MVError::evaluation(format("non-finite value {} of netting set '{}' at {} on path {}",
                                                      utils::fmt::display(plain[i]), sh.names[s], sh.dates[i], t));
            }
            // Margin is called on the values themselves; the aggregators weigh what it leaves.
            const std::vector<Dual>* values = &w.v_ad[s];
            if (sh.margin[s]) {
                MV_CHECK(sh.margin[s]->adjust_path_into(w.v_ad[s], w.responses, w.adjusted));
                values = &w.adjusted;
            }
            if (deflated)
                for (std::size_t i = 0; i < n_dates; ++i)
                    plain[i] = plain[i] * w.inverse_discount[i].value() / w.numeraires[i]->value();
            for (std::size_t b = 0; b < w.bundles[s].size(); ++b) {
                const auto& aggregator = *w.bundles[s][b].aggregator;
                const Dual x = deflated ? aggregator.aggregate_on_forward_measures(*values, sh.dates, w.numeraires,
                                                                                   w.inverse_discount)
                                        : aggregator.aggregate_path(*values, sh.dates);
                out.aggregator_totals[s][b] += x.value();
                total += x;
            }
        }
        if (total.has_node()) MV_CHECK(total.backward_to_mark());
    }
    MV_CHECK(tape::propagate_mark_to_start_fwd());

    const auto adjoint_of = [](const Dual& x) { return ad::forward::primal(x.adjoint().value()); };
    for (const auto& [label, x] : model_inputs)
        if (x.has_node()) out.sensitivities.emplace_back(label, adjoint_of(x));
    for (std::size_t s = 0; s < n_sets; ++s)
        for (const auto& bundle : w.bundles[s])
            for (const auto& [label, x] : bundle.inputs)
                if (x.has_node()) out.sensitivities.emplace_back(sh.names[s] + "." + label, adjoint_of(x));
    return out;
}

// A worker's life: its aggregators made on its tape below the mark, then blocks until none is left. Block
// failures are kept in `blocks`; the result carries nothing.
Result<ChunkResult> run_blocks(const Shared& sh, Blocks& blocks, marketmodel::MarketModel<Dual>& model,
                               const ModelInputs& model_inputs, const std::vector<Dual>& discount_factors) {
    const std::size_t n_sets = sh.names.size();
    WorkerState w;
    w.bundles.resize(n_sets);
    for (std::size_t s = 0; s < n_sets; ++s)
        for (const auto& f : *sh.factories[s])
            w.bundles[s].push_back(f->create_aggregator(sh.dates.front(), sh.dates, discount_factors));
    w.v_ad.assign(n_sets, std::vector<Dual>(sh.dates.size()));
    w.numeraires.assign(sh.dates.size(), nullptr);
    // A set-up without discount factors (or a model without numeraire) leaves the values as simulated.
    if (discount_factors.size() >= sh.dates.size())
        for (std::size_t i = 0; i < sh.dates.size(); ++i)
            w.inverse_discount.push_back(Dual(1.0 / discount_factors[i]));
    ad::tape::set_mark_fwd();
    std::vector<std::size_t> ran;
    while (!blocks.stop.load(std::memory_order_relaxed)) {
        const std::size_t k = blocks.next.fetch_add(1, std::memory_order_relaxed);
        if (k >= blocks.ranges.size()) break;
        Result<ChunkResult> r = ChunkResult{};
        try {
            r = run_block(sh, blocks.ranges[k].first, blocks.ranges[k].second, model, model_inputs, w);
        } catch (const std::bad_alloc&) {
            r = utils::memorybudget::allocation_failed(
                format("valuing paths {} to {}", blocks.ranges[k].first, blocks.ranges[k].second - 1));
        }
        if (!r) {
            blocks.fail(k + 1, std::move(r).error());
            break;
        }
        blocks.results[k] = std::move(*r);
        ran.push_back(k);
    }
    // A run that stops keeps nothing: each worker frees its own blocks' paths, in parallel and where they were
    // allocated, rather than leave the calling thread to free them one by one after a stop from outside.
    if (blocks.stop.load(std::memory_order_relaxed))
        for (const std::size_t k : ran) blocks.results[k].reset();
    return ChunkResult{};
}

// A worker's share of the run, on a thread of its own that ends with it (its tape and scratch freed as it
// does). Nothing it meets escapes: a failed allocation is the run's error like any other, and so, should engine
// code ever throw, is anything else.
void run_worker(const Shared& shared, Blocks& blocks, const std::vector<Date>& dates, const RequestPlan& requests,
                const XvaModelSetup& setup) {
    try {
        if (blocks.stop.load(std::memory_order_relaxed)) return;
        const utils::cancellation::Scope scope(&blocks.cancel);
        ad::tape::rewind_to_init_fwd();
        ad::tape::start_recording_fwd();
        auto r = setup.with_model(dates, requests.distinct(),
                                  [&](marketmodel::MarketModel<Dual>& model, const ModelInputs& inputs,
                                      const std::vector<Dual>& discount_factors) {
                                      return run_blocks(shared, blocks, model, inputs, discount_factors);
                                  });
        if (!r) blocks.fail(0, std::move(r).error());
    } catch (const std::bad_alloc&) {
        blocks.fail(0, utils::memorybudget::allocation_failed("setting up an XVA worker"));
    } catch (const std::exception& e) {
        blocks.fail(0, MVError::unexpected(format("an XVA worker stopped: {}", e.what())));
    } catch (...) {
        blocks.fail(0, MVError::unexpected("an XVA worker stopped"));
    }
}

Result<ExposureResult> evaluate_with_margin_unguarded(
    const std::vector<Date>& dates, const std::map<std::string, std::vector<ContingentClaim>>& netting_sets,
    const FactoryMap& factories, const std::map<std::string, VariationMarginSimulation>& margin,
    const XvaModelSetup& setup) {
    // std::map keys are already in byte order.
    std::vector<std::string> names;
    for (const auto& [name, claims] : netting_sets) names.push_back(name);
    static const std::vector<std::unique_ptr<aggregator::XvaAggregatorFactory>> kNone;
    RequestPlan requests(setup.requests(), netting_sets);
    const PlanParts parts = prepare_plan(dates, names, netting_sets, requests);
    const LiveCounts live(parts, names.size());
    FactoryLists lists;
    std::vector<std::optional<VariationMarginSimulation>> margins;
    for (const auto& name : names) {
        const auto f = factories.find(name);
        lists.push_back(f == factories.end() ? &kNone : &f->second);
        const auto m = margin.find(name);
        if (m == margin.end()) {
            margins.emplace_back();
            continue;
        }
        // Positions in the model's list; one the run's list does not have stays out of range.
        VariationMarginSimulation sim = m->second;
        if (sim.needs_fx) sim.fx_request = requests.position(sim.fx_request);
        for (auto& k : sim.remuneration_requests) k = requests.position(k);
        margins.push_back(std::move(sim));
    }
    const std::size_t numeraire_request = requests.always_live();

    // As many workers as the calling arena allows (the machine's cores unless the caller limits them).
    const std::size_t workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    // Checked before anything of the run's size is made, the plan of dates x live claims first: a block holds a
    // path at least.
    const std::string what = format("n_paths {} over {} exposure dates for {} netting {}", setup.n_paths(),
                                    dates.size(), names.size(), names.size() == 1 ? "set" : "sets");
    MV_TRY(const PlanSize plan, plan_size(dates, names.size(), parts.term_positions.size(), live));
    const WorkerBytes worker = worker_bytes(dates, margins, names.size(), plan.answers);
    MV_TRY(const std::size_t fit, workers_that_fit(plan.bytes, worker, names.size(), dates.size(), setup.n_paths(),
                                                   std::min(workers, setup.n_paths()), what));
    MV_TRY(const Plan values, plan_values(dates, names.size(), parts, live));
    const Shared shared{dates, names, lists, values, margins, requests, setup, numeraire_request};
    Blocks blocks(setup.n_paths());
    const std::size_t slots = std::min(fit, blocks.ranges.size());
    if (slots) {
        // One thread a worker, none of them the caller: it waits on the latch, looking for a stop, and values no
        // path. The threads end with the run, so what they mapped goes back before it returns.
        Countdown done(slots);
        // The workers begin together once all are started: a thread started beside running workers waits for
        // the cores and address-space changes they hold up, which on a short run cost a sixth of its time.
        std::atomic<bool> begun{false};
        utils::threadcrew::Crew crew([&] {
            // Counted down however the worker ends: the caller waits for every worker started.
            struct Counted {
                Countdown& done;
                ~Counted() { done.count_down(); }
            } counted{done};
            begun.wait(false, std::memory_order_acquire);
            try {
                run_worker(shared, blocks, dates, requests, setup);
            } catch (...) {
                blocks.lost.store(true, std::memory_order_relaxed);
                blocks.stop.store(true, std::memory_order_relaxed);
            }
        });
        const std::size_t started = crew.start(slots);
        // A thread that could not make its thread-local data leaves its part undone for want of memory: the run
        // fails naming its need, the workers started stopping before their first path.
        const bool set_up_failed = crew.set_up_failed();
        if (set_up_failed) blocks.stop.store(true, std::memory_order_relaxed);
        begun.store(true, std::memory_order_release);
        begun.notify_all();
        // Workers that could not be started leave their blocks to those that were, to the same bits.
        for (std::size_t k = started; k < slots; ++k) done.count_down();
        done.wait([&] {
            blocks.cancel.store(true, std::memory_order_relaxed);
            blocks.stop.store(true, std::memory_order_relaxed);
        });
        crew.join();
        if (set_up_failed) return utils::memorybudget::allocation_failed(format("starting the workers of {}", what));
        if (started == 0) {
            // A thread the system had no memory for is memory run out, named as any other.
            if (crew.out_of_memory()) return utils::memorybudget::allocation_failed(format("starting the workers of {}", what));
            return MVError::invalid_value(format("{}: no worker could be started ({})", what, crew.why_not()));
        }
    }
    if (blocks.cancel.load(std::memory_order_relaxed)) return utils::cancellation::cancelled();
    if (blocks.failure) return std::move(blocks.failure->second);
    if (blocks.lost.load(std::memory_order_relaxed))
        return utils::memorybudget::allocation_failed(format("valuing {}", what));
    std::vector<ChunkResult> collected;
    collected.reserve(blocks.results.size());
    for (std::size_t k = 0; k < blocks.results.size(); ++k) {
        // A set-up that returned without running its body values nothing: never report a partial run.
        if (!blocks.results[k])
            return MVError::unexpected(format("paths {} to {} were not valued", blocks.ranges[k].first,
                                              blocks.ranges[k].second - 1));
        collected.push_back(std::move(*blocks.results[k]));
    }
    auto result = reduce_chunk_results(std::move(collected), names, factories, dates);
    for (const auto& v : result.values)
        if (!std::isfinite(v.value))
            return MVError::evaluation(format("non-finite {} {} of netting set '{}'", v.measure,
                                              utils::fmt::display(v.value), v.netting_set));
    return result;
}

}  // namespace

Result<ExposureResult> evaluate_with_margin(const std::vector<Date>& dates,
                                            const std::map<std::string, std::vector<ContingentClaim>>& netting_sets,
                                            const FactoryMap& factories,
                                            const std::map<std::string, VariationMarginSimulation>& margin,
                                            const XvaModelSetup& setup) {
    // The workers report their own failed allocations; this catches those of the calling thread (the plan, the
    // cubes), once no task is left.
    Result<ExposureResult> out = MVError::unexpected("the XVA run gave nothing");
    try {
        out = evaluate_with_margin_unguarded(dates, netting_sets, factories, margin, setup);
    } catch (const std::bad_alloc&) {
        out = utils::memorybudget::allocation_failed(format("the XVA run over n_paths {}", setup.n_paths()));
    }
    // What the run's threads and, on a failure, the run itself freed goes back to the system, so that the next
    // call is not refused for what this one left in the allocator's free lists.
    utils::memorybudget::return_freed_memory();
    return out;
}

}  // namespace marivel::xva::visitors::exposureevaluator
