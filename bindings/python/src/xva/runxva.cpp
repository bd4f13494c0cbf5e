// PricingContext.run_xva: netting sets of trades to contingent claims, the XVA engine on the context's market,
// the engine's output as an XvaResult.
//
// The interpreter lock is held for the whole run. The engine's workers never touch Python: a failure met on
// a worker comes back as a value, and is converted here, on the calling thread, once the pool has finished.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "pricing/context.hpp"
#include "pricing/extension.hpp"
#include "utils/format.hpp"
#include "utils/heaprelease.hpp"
#include "utils/memorybudget.hpp"
#include "xva/claims.hpp"
#include "xva/classes.hpp"
#include "xva/nettingset.hpp"
#include "xva/runxva.hpp"
#include "xva/visitors/preprocessorexecutor.hpp"

namespace marivel::python::pyxva {

namespace errors = common::errors;
namespace context = pricing::context;

namespace {

// 0: the engine's own pool. Set only by the test hooks.
std::atomic<int> held_workers{0};

Result<marivel::xva::visitors::exposureevaluator::ExposureResult> run_engine(
    marivel::xva::engine::XvaEngine& engine, std::map<std::string, marivel::xva::nettingset::NettingSet>& sets) {
    // A failed allocation is the run's clear error, never an unexpected one: the next run starts afresh.
    try {
        const int workers = held_workers.load();
        if (workers <= 0) return engine.run(sets);
        // The engine sizes its pool from the calling arena: one model per worker, paths shared out in blocks.
        tbb::task_arena arena(workers);
        return arena.execute([&] { return engine.run(sets); });
    } catch (const std::bad_alloc&) {
        return utils::memorybudget::allocation_failed(format("the XVA run over n_paths {}", engine.n_paths));
    }
}

// What a run allocates before its engine states the need of its plan and workers: each claim copied for the
// engine, its requests (the run's list, and the model's list of distinct ones, each grown by doubling) and its
// place in the plan's parts; at each exposure date the discount factor, one copy of it for each set's aggregators,
// and a margined set's collateral requests (in both lists); and the market frozen for the engine, a snapshot of
// each curve and the parameters of each model. The exposure dates are counted as the engine lays them out, from
// the reference date to the last payment at the run's frequency. Measured on swaps at 670 bytes to 1.2 KB a
// claim, some 40 bytes a date, 1.1 to 1.9 KB more a date of a margined set, and 8 KB for a market of two curves
// and two models: the need lies within 1.2 and 2.4 times the peak.
constexpr double kSetUpRequestBytes = sizeof(marivel::xva::visitors::preprocessorexecutor::SimulationRequest);
constexpr double kSetUpBytesPerClaim = sizeof(marivel::xva::contigentclaim::ContingentClaim) + 3.0 * kSetUpRequestBytes + 128.0;
constexpr double kSetUpBytesPerMarginedDate = 8.0 * kSetUpRequestBytes;
constexpr double kSetUpBytesPerCurve = 2048.0;
constexpr double kSetUpBytesPerPillar = 64.0;
constexpr double kSetUpBaseBytes = 4096.0;

void state_set_up_need(const PyXvaConfig& cfg, nb::handle netting_sets,
                       const core::pricingcontext::PricingContext& market) {
    const marivel::time::date::Date reference = market.quote_store().reference_date();
    double claims = 0.0, sets = 0.0, margined = 0.0;
    std::optional<marivel::time::date::Date> last;
    for (nb::handle item : netting_sets) {
        const PyNettingSet& set = *held_netting_set(item);
        sets += 1.0;
        if (set.csa.variation_margin) margined += 1.0;
        claims += static_cast<double>(set.claims.size());
        for (const auto& claim : set.claims)
            if (claim.payment_date >= reference && (!last || claim.payment_date > *last)) last = claim.payment_date;
    }
    const int frequency = static_cast<int>(cfg.config.frequency);
    const double per_year = frequency > 0 && frequency <= 365 ? frequency : 1.0;
    const double years = last ? std::max(static_cast<double>(last->serial() - reference.serial()), 0.0) / 365.0 : 1.0;
    const double dates = std::ceil(years * per_year) + 2.0;
    const double per_date = 16.0 * (2.0 + 2.0 * sets) + margined * kSetUpBytesPerMarginedDate;
    double curves = static_cast<double>(cfg.config.model_configs.size() + market.credit_curve_configurations().size());
    double pillars = 0.0;
    for (const auto& curve : market.curve_configurations()) {
        curves += 1.0;
        pillars += static_cast<double>(curve.quotes.size());
    }
    const double need = kSetUpBaseBytes + curves * kSetUpBytesPerCurve + pillars * kSetUpBytesPerPillar +
                        claims * kSetUpBytesPerClaim + dates * per_date;
    // Checked as every need is; the engine's check of the plan and workers then refuses a run that does not fit.
    errors::unwrap(utils::memorybudget::check_lazily(need, [&] {
        return format("setting up the XVA run of {} claims in {} netting sets over about {} exposure dates",
                      static_cast<std::uint64_t>(claims), static_cast<std::uint64_t>(sets),
                      static_cast<std::uint64_t>(dates));
    }));
}

// An XvaResult held outside the heap: its texts and counts, and its numbers, read back in the order written.
class Staged {
public:
    explicit Staged(const PyXvaResult& r) {
        count(r.exposures.size());
        for (const auto& p : r.exposures) {
            put(p.netting_set);
            count(p.dates.size());
            for (const auto& d : p.dates) put(d);
            for (const auto* xs : {&p.epe, &p.ene, &p.ee}) {
                count(xs->size());
                numbers_.insert(numbers_.end(), xs->begin(), xs->end());
            }
        }
        count(r.values.size());
        for (const auto& v : r.values) {
            put(v.netting_set);
            put(v.measure);
            numbers_.push_back(v.value);
        }
        count(r.sensitivities.size());
        for (const auto& [name, value] : r.sensitivities) {
            put(name);
            numbers_.push_back(value);
        }
    }

    PyXvaResult result() {
        PyXvaResult r;
        r.exposures.resize(next_count());
        for (auto& p : r.exposures) {
            p.netting_set = text();
            p.dates.resize(next_count());
            for (auto& d : p.dates) d = text();
            for (auto* xs : {&p.epe, &p.ene, &p.ee}) {
                xs->resize(next_count());
                for (double& x : *xs) x = numbers_[number_++];
            }
        }
        r.values.resize(next_count());
        for (auto& v : r.values) {
            v.netting_set = text();
            v.measure = text();
            v.value = numbers_[number_++];
        }
        r.sensitivities.resize(next_count());
        for (auto& [name, value] : r.sensitivities) {
            name = text();
            value = numbers_[number_++];
        }
        return r;
    }

private:
    void count(std::size_t n) { counts_.push_back(n); }
    void put(const std::string& s) {
        counts_.push_back(s.size());
        texts_.append(s);
    }
    std::size_t next_count() { return counts_[count_++]; }
    std::string text() {
        const std::size_t n = next_count();
        std::string s(texts_.data() + text_, n);
        text_ += n;
        return s;
    }

    utils::heaprelease::PagedText texts_;
    utils::heaprelease::PagedList<std::size_t> counts_;
    utils::heaprelease::PagedList<double> numbers_;
    std::size_t text_ = 0, count_ = 0, number_ = 0;
};

nb::object run_xva(nb::handle self, nb::handle config, nb::handle netting_sets) {
    // Declared first, so it acts last: once the engine, its plan and the claims are freed, however the call
    // ends, what the run allocated goes back to the system, and the next call finds the room this one did.
    struct GivenBack {
        ~GivenBack() { utils::memorybudget::return_freed_memory(); }
    } given_back;
    const utils::heaprelease::Mark heap;
    context::SharedUse use(self);
    const PyXvaConfig* cfg = held_xva_config(config);
    if (!cfg) argument_error("config", "XvaConfig", config);
    if (!PyList_Check(netting_sets.ptr()) && !PyTuple_Check(netting_sets.ptr()))
        argument_error("netting_sets", "a sequence of NettingSet", netting_sets);
    for (nb::handle item : netting_sets)
        if (!held_netting_set(item)) argument_error("netting_sets", "NettingSet", item);
    const auto& c = use.get();
    // Stated before anything is copied, so that an allocation failing before the engine states its plan's and
    // workers' need still names one.
    state_set_up_need(*cfg, netting_sets, context::engine(c));
    marivel::xva::engine::XvaEngineConfig engine_config = cfg->config;
    // References kept: the sets hold the trades for the duration of the run.
    std::vector<nb::object> sets;
    for (nb::handle item : netting_sets) sets.push_back(nb::borrow(item));

    if (!context::initialized(c)) (void)errors::unwrap(context::market_view(c));

    std::map<std::string, marivel::xva::nettingset::NettingSet> engine_sets;
    for (const nb::object& obj : sets) {
        const PyNettingSet& set = *held_netting_set(obj);
        if (engine_sets.contains(set.name))
            errors::raise(errors::invalid_value(format("duplicate netting set name '{}'", set.name)));
        const auto set_view = errors::unwrap(context::market_view(c));
        // The claims were made when the set was; its trades still refuse a thread other than their own.
        for (const nb::object& trade : set.trades) (void)pricing::extension::held_trade(trade);
        auto engine_set = marivel::xva::nettingset::NettingSet::with_csa_terms(set.claims, set.csa);
        // What the market decides of the claims (a bond's spread from its anchor), trade by trade.
        for (std::size_t k = 0, begin = 0; k < set.trades.size(); begin = set.claim_ends[k++]) {
            const std::size_t end = set.claim_ends[k];
            if (begin == end) continue;
            auto& claims = engine_set.claims;
            const auto index = engine_set.discount_policy->accept(claims[begin]);
            if (!index) continue;  // the run leaves such claims undiscounted, as the executor does
            const auto spread = trade_claims_spread(set.trades[k], c, set_view, *index);
            if (!spread) continue;
            for (std::size_t i = begin; i < end; ++i) claims[i].discount_spread = *spread;
        }
        engine_sets.emplace(set.name, std::move(engine_set));
    }

    const auto view = errors::unwrap(context::market_view(c));
    PyXvaResult made;
    {
#ifdef MARIVEL_TEST_HOOKS
        const auto started = std::chrono::steady_clock::now();
#endif
        // Freezing the market builds what the context has not built yet (a credit curve on first use): Ctrl-C
        // stops it.
        auto engine = errors::unwrap(common::interrupt::interruptible([&] {
            return marivel::xva::engine::XvaEngine::with_market_provider(context::engine(c), view,
                                                                         std::move(engine_config));
        }));
        auto result = errors::unwrap(common::interrupt::interruptible([&] { return run_engine(engine, engine_sets); }));
#ifdef MARIVEL_TEST_HOOKS
        record_engine_seconds(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
#endif
        made = result_of(result);
    }
    engine_sets.clear();
    if (heap.grown()) {
        // The result was made among the run's memory, near the heap's top, where it would keep all below it
        // mapped: held outside the heap while it goes back, then made again in the heap as trimmed.
        utils::heaprelease::give_back();
        // Only the staging may fail quietly, the result still in place; once it is freed, remaking it must succeed
        // or the call fails naming its memory, never returning an empty result.
        std::optional<Staged> staged;
        try {
            staged.emplace(made);
        } catch (const std::bad_alloc&) {
        }
        if (staged) {
            made = PyXvaResult();
            utils::heaprelease::give_back();
            made = staged->result();
        }
    }
    return make_result(std::move(made));
}

void install(nb::handle type) {
    nb::cpp_function_def(&run_xva, nb::scope(type), nb::name("run_xva"), nb::is_method(), nb::arg("config").none(),
                         nb::arg("netting_sets").none(),
                         "Runs the XVA engine.\n\n"
                         "Parameters\n----------\n"
                         "config : XvaConfig\n"
                         "    Rate and FX models, path count, seed and exposure-date frequency.\n"
                         "netting_sets : list[NettingSet]\n"
                         "    The netting sets to value; their names must be distinct.");
}

[[maybe_unused]] const bool installed = context::add_method_installer(&install);

}  // namespace

void hold_workers(int workers) { held_workers.store(workers < 0 ? 0 : workers); }
int held_worker_count() { return held_workers.load(); }

}  // namespace marivel::python::pyxva
