/*
 * Values a payoff script by Monte Carlo, from configuration to path averages. The discount index
 * is settled first, the context's and the script's models are merged to one per index, a market is
 * built on their curves, and the script engine runs over that market's paths. The discount index
 * needs a model of its own, because its curve's day counter becomes the clock of the whole market.
 * Rate models borrow the curve views held in ScriptMarket, so a market has to outlive every use of
 * its model. Two scope guards frame the run: one empties the thread's tape around the call, the
 * other switches recording off while the paths run.
 */
#include "scripting/scriptvaluation.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "ad/scalar.hpp"
#include "ad/tape.hpp"
#include "core/elements/curvesamples.hpp"
#include "core/marketdatahandling/marketdatarequests.hpp"
#include "models/lgm/lgmcomponents.hpp"
#include "scripting/stoprelease.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"

namespace marivel::scripting::scriptvaluation {

using ad::dual::Dual;
using core::marketdatahandling::marketdata::MarketDataRequest;
using core::marketdatahandling::marketdatarequests::ConstructedElementRequest;
using models::lgm::lgmcomponents::LgmRateModel;
using models::lgm::lgmcomponents::SigmaSchedule;
using rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
using rates::yieldtermstructure::modelclockcurve::ModelClockCurve;
using time::daycounter::DayCounter;

namespace {

// Filters the context's configurations only; the script's own entries go into the map without this
// test.
bool rate_model(const ModelConfiguration& m) { return m.hull_white() || m.lgm(); }

// Replaces in place, so an index occurs once in the map and keeps the position of its first
// insertion until collect_models sorts.
void put(std::vector<std::pair<MarketIndex, ModelConfiguration>>& map, const MarketIndex& index,
         const ModelConfiguration& model) {
    for (auto& [i, m] : map)
        if (i == index) {
            m = model;
            return;
        }
    map.emplace_back(index, model);
}

ConstructedElementRequest element(ConstructedElementRequest::Kind kind, const MarketIndex& index) {
    ConstructedElementRequest r;
    r.kind = kind;
    r.market_index = index;
    return r;
}

// A Hull-White model stands for the LGM model whose mean reversion is its alpha.
models::modelconfiguration::LgmModel as_lgm(const ModelConfiguration& m) {
    // The parameter source is carried over unchanged, so fixed and calibrated Hull-White models
    // follow the same road as LGM ones; an alpha of 0.03 becomes a lambda of 0.03.
    if (const auto* hw = m.hull_white()) return models::modelconfiguration::LgmModel{hw->alpha, hw->parameter_source};
    // The pointer is not tested, so the caller must have ruled out other kinds: build_market
    // returns on a Brownian motion before it calls this.
    return *m.lgm();
}

// Null for a model of neither kind, which build_market takes as having no volatility to request.
// The pointer reaches into m and is good only as long as m is.
const models::modelconfiguration::GaussianSource* gaussian_source(const ModelConfiguration& m) {
    if (const auto* hw = m.hull_white()) return &hw->parameter_source;
    if (const auto* lgm = m.lgm()) return &lgm->parameter_source;
    return nullptr;
}

}  // namespace

Result<MarketIndex> script_discount_index(const ScriptedProduct& script, const core::pricingcontext::PricingContext& context) {
    // An explicit index wins even for a script in the base currency. With a EUR context, a EUR
    // script without one gets the base index, and a USD script without one is refused.
    if (script.discount_index) return *script.discount_index;
    if (script.currency == context.base_currency()) return context.base_index();
    return MVError::invalid_value("scripts outside the context base currency require an explicit discount_index");
}

std::vector<std::pair<MarketIndex, ModelConfiguration>> collect_models(
    const core::pricingcontext::PricingContext& context,
    const std::vector<core::pricerconfiguration::PricingModelConfiguration>& script_models) {
    std::vector<std::pair<MarketIndex, ModelConfiguration>> map;
    // Pricer models are reached through the configured curves, so a pricer's model for an index
    // that no curve configuration lists is not picked up here.
    for (const auto& pricer : context.pricer_configurations())
        for (const auto& curve : context.curve_configurations())
            if (auto m = pricer.model(curve.market_index); m && rate_model(*m)) put(map, curve.market_index, *m);
    for (const auto& sim : context.simulation_configurations())
        if (rate_model(sim.model)) put(map, sim.market_index, sim.model);
    // Put last so that the script has the final word: if a pricer gives lambda 0.01 for an index,
    // a simulation 0.02 and the script 0.03, one entry with 0.03 remains.
    for (const auto& entry : script_models) put(map, entry.market_index, entry.model);
    // Sorting by text makes the order of requests and of models in the market independent of the
    // order in which the configurations were listed.
    std::stable_sort(map.begin(), map.end(),
                     [](const auto& a, const auto& b) { return a.first.to_string() < b.first.to_string(); });
    return map;
}

namespace {
// Names the model behind a failed market-data request: the first whose discount curve the provider cannot
// give, as the simulation or pricer configuration that configures it, else the script's own model.
std::string first_asking_model(const core::pricingcontext::PricingContext& context,
                               const core::marketdatahandling::marketdata::MarketDataProvider& provider,
                               const std::vector<std::pair<MarketIndex, ModelConfiguration>>& models) {
    // The failed answer covered all requests together, so each curve is asked for again by itself.
    // This runs on the failure path alone and costs a normal valuation nothing.
    for (const auto& [index, model] : models) {
        auto one = provider.handle_request(MarketDataRequest{}.with_constructed_elements_request(
            {element(ConstructedElementRequest::Kind::DiscountCurve, index)}));
        if (one) continue;
        const auto& sims = context.simulation_configurations();
        const auto& pricers = context.pricer_configurations();
        // Simulations are tested before pricers because a simulation's model replaces a pricer's
        // in collect_models. An index that the context configures is reported as the context's
        // even where the script's entry has replaced that model.
        const char* origin =
            std::any_of(sims.begin(), sims.end(), [&](const auto& c) { return c.market_index == index; })
                ? "simulation"
            : std::any_of(pricers.begin(), pricers.end(), [&](const auto& p) { return p.model(index).has_value(); })
                ? "pricer configuration model"
                : "script model";
        return format("{} for {} asks for its discount curve", origin, index.to_string());
    }
    // Reached when each curve could be had alone, for example when a calibrated model's volatility
    // surface is what failed; no single model is named then.
    return "building the script models' market";
}
}  // namespace

// Makes several passes over models, and elements[k] belongs to models[k] in each of them. The
// curves are gathered before any model is built, because the discount index's curve, wherever it
// stands in the list, sets the day counter that all the rate models need.
Result<ScriptMarket> build_market(const core::pricingcontext::PricingContext& context,
                                  const core::marketdatahandling::marketdata::MarketDataProvider& provider,
                                  const quotes::quoteselector::QuoteSelector& quotes, Currency currency,
                                  const MarketIndex& discount_index,
                                  const std::vector<std::pair<MarketIndex, ModelConfiguration>>& models,
                                  std::size_t n_paths, std::uint64_t seed) {
    using Kind = ConstructedElementRequest::Kind;
    std::vector<ConstructedElementRequest> requests;
    for (const auto& [index, model] : models) requests.push_back(element(Kind::DiscountCurve, index));
    for (const auto& [index, model] : models) {
        const auto* source = gaussian_source(model);
        // Fixed parameters need no volatility data. A Brownian motion also falls out here, having
        // no Gaussian source, and is refused in the model loop below.
        if (!source || source->is_fixed()) continue;
        const auto& cal = source->calibrated()->source;
        // The index asked for is the one the calibration source names, not the model's own.
        requests.push_back(element(cal.is_cube() ? Kind::VolatilityCube : Kind::VolatilitySurface, cal.market_index()));
    }
    auto answer = provider.handle_request(MarketDataRequest{}.with_constructed_elements_request(std::move(requests)));
    if (!answer) return std::move(answer).error().context(first_asking_model(context, provider, models));
    const auto data = std::move(answer).value();

    std::vector<core::elements::curveelement::DiscountCurveElement> elements;
    for (const auto& [index, model] : models) {
        auto e = data.elements.discount_curve(index);
        if (!e) return MVError::invalid_value(format("no bootstrapped curve for script model '{}'", index.to_string()));
        elements.push_back(std::move(*e));
    }

    // The default survives when no model carries the discount index, a case evaluate_script
    // refuses before it calls.
    time::daycounter::DayCounter day_counter = time::daycounter::DayCounter::Actual365;
    for (std::size_t k = 0; k < models.size(); ++k)
        if (models[k].first == discount_index) {
            const auto curve = elements[k].curve();
            day_counter = curve->day_counter();
        }

    ScriptMarket market;
    market.model = std::make_unique<models::lgm::lgmmarketmodel::LgmMarketModel>(
        currency, discount_index, context.quote_store().reference_date(), day_counter);
    market.model->set_n_paths(n_paths);
    market.model->set_seed(seed);
    const models::lgm::lgmcomponents::CalibrationInputs inputs{data.elements, quotes, context.quote_level()};
    // Each model is built twice: first on double, which settles the sigmas without touching the
    // tape, then on Dual from the finished sigmas. Derivatives therefore start at the sigmas and
    // not at the quotes behind them.
    for (std::size_t k = 0; k < models.size(); ++k) {
        const auto& [index, model] = models[k];
        if (model.brownian_motion())
            return MVError::invalid_value(format("script rate model '{}' must be Lgm or HullWhite", index.to_string()));
        const auto lgm = as_lgm(model);
        // -0 passes; NaN fails the comparison.
        if (!(std::isfinite(lgm.lambda) && lgm.lambda >= 0.0))
            return MVError::invalid_value("rate model mean reversion must be finite and non-negative");
        MV_TRY(const auto plain_curve, core::elements::curvesamples::plain_curve(
                                           elements[k], day_counter, core::elements::curvesamples::Sampling::OwnFactors));
        MV_TRY(const auto plain, LgmRateModel<double>::from_configuration(ModelConfiguration{lgm}, plain_curve, inputs));

        // The same curve on the differentiable type and its own day counter, its nodes constants: only the
        // sigmas are inputs. The rate model reads it on the model's clock.
        DayCounter own_day_counter = day_counter;
        {
            const auto own = elements[k].curve();
            own_day_counter = own->day_counter();
        }
        // A curve that gives no nodes leaves both vectors empty, and DiscountTermStructure::new_
        // decides whether that is acceptable.
        const auto nodes = plain_curve.nodes();
        std::vector<time::date::Date> dates;
        std::vector<Dual> factors;
        if (nodes)
            for (const auto& [date, df] : *nodes) {
                dates.push_back(date);
                factors.push_back(Dual::constant(df));
            }
        MV_TRY(auto curve, DiscountTermStructure<Dual>::new_(std::move(dates), std::move(factors), own_day_counter,
                                                               math::interpolation::interpolator::Interpolator::LogLinear,
                                                               true));
        // Held through unique_ptr so that the addresses borrowed by the clock view and the rate
        // model stay put while the vectors grow and when the market is moved out to the caller.
        market.curves.push_back(std::make_unique<DiscountTermStructure<Dual>>(std::move(curve)));
        // For an Actual/360 curve under an Actual/365 discount curve, the curve keeps Actual/360
        // and the view gets Actual/365. Without the view, the rate model would measure time on two
        // different bases.
        market.clocks.push_back(std::make_unique<ModelClockCurve<Dual>>(
            *market.curves.back(), context.quote_store().reference_date(), day_counter));

        SigmaSchedule<Dual> schedule;
        schedule.reserve(plain.sigma_schedule().size());
        for (const auto& [t, sigma] : plain.sigma_schedule()) schedule.emplace_back(t, ad::scalar::make<Dual>(sigma));
        // Lambda enters as a constant, so no derivative with respect to the mean reversion is
        // recorded.
        MV_TRY(auto rate, LgmRateModel<Dual>::new_piecewise(Dual::constant(lgm.lambda), std::move(schedule),
                                                            *market.clocks.back()));
        market.model->add_curve_model(index, std::move(rate));
    }
    return market;
}

namespace {

// 65,536, compared with requests, events and variables added together; from that size on, the
// engine and the market are freed on another thread.
constexpr std::size_t kLargeScript = std::size_t{1} << 16;

// A call leaves nothing on the thread's tape: while it records (inside a with-block) it starts from an empty
// tape, as every pricer does, and empties it again, so repeated calls neither grow the tape nor sweep the
// nodes of earlier calls.
struct CallTape {
    // Noted once before the constructor's body runs, so the destructor acts on the state found at
    // entry even if recording was switched in between.
    const bool recording = ad::tape::is_recording();
    CallTape() {
        if (recording) ad::tape::start_recording_fwd();
    }
    ~CallTape() {
        if (recording) ad::tape::rewind_to_init_fwd();
    }
    // A copy would rewind the tape a second time, when its own scope ends.
    CallTape(const CallTape&) = delete;
    CallTape& operator=(const CallTape&) = delete;
};

// Nothing reads the derivatives of the means (the call hands back plain numbers and empties the tape), so the
// paths record nothing: the same numbers, without every operation of a long path kept in memory. Recording
// comes back on an empty tape, the state the call leaves anyway.
struct PathsUnrecorded {
    const bool recording = ad::tape::is_recording();
    PathsUnrecorded() {
        if (recording) ad::tape::stop_recording_fwd();
    }
    ~PathsUnrecorded() {
        // This guard ends inside evaluate_script, before the CallTape of evaluate, whose rewind
        // thus finds recording on again.
        if (recording) ad::tape::start_recording_fwd();
    }
    PathsUnrecorded(const PathsUnrecorded&) = delete;
    PathsUnrecorded& operator=(const PathsUnrecorded&) = delete;
};

Result<runtime::Means> evaluate_script(const core::pricingcontext::PricingContext& context,
                                       const core::marketdatahandling::marketdata::MarketDataProvider& provider,
                                       const quotes::quoteselector::QuoteSelector& quotes,
                                       const ScriptedProduct& script, std::size_t n_paths, std::uint64_t seed) {
    // The steps run from settings to paths, and the first failure is returned. A script outside
    // the base currency without a discount index is therefore refused before the provider is asked
    // for anything.
    MV_TRY(const MarketIndex discount_index, script_discount_index(script, context));
    const auto models = collect_models(context, script.models);
    if (std::none_of(models.begin(), models.end(), [&](const auto& m) { return m.first == discount_index; }))
        return MVError::invalid_value(format(
            "no rate model configured for script discount index '{}'; supply script.models or context model "
            "configurations",
            discount_index.to_string()));
    MV_TRY(auto market, build_market(context, provider, quotes, script.currency, discount_index, models, n_paths, seed));
    // Parsed after the market is built, so a script with both a syntax error and a missing curve
    // reports the curve.
    MV_TRY(auto events, script.event_stream());
    MV_TRY(auto engine, runtime::ScriptEngine::new_(std::move(events), context.quote_store().reference_date(),
                                                    script.currency, discount_index));
    // Locals are destroyed in reverse order: recording is restored first, then this guard hands
    // over the contents in a stopped run, and only then do the engine and the market end. Declared
    // earlier, it would refer to objects already gone.
    const stoprelease::ReleasedOnStop released(market, engine);
    const PathsUnrecorded unrecorded;
    auto means = engine.evaluate(*market.model, script.result_variable);
    // The model names only the index it lacks; the script's author needs the entry to add.
    if (!means) {
        constexpr std::string_view kNoModel = "Curve model for ";
        // The case is recognised by its kind and by the opening words of its message. If the
        // model's wording changes, this help disappears without a compile error and the plain
        // failure is returned.
        const auto& inner = means.error().innermost();
        if (inner.variant() == utils::errors::ErrorKind::NotFound && inner.detail().starts_with(kNoModel)) {
            // A copy of its own, so the text does not depend on the error object that is moved in
            // the next statement.
            const std::string index(inner.detail().substr(kNoModel.size()));
            return std::move(means).error().context(
                format("the script reads {} but has no model for it: add a `models` entry for it, such as "
                       "{{\"market_index\": \"{}\", \"model\": {{\"Lgm\": ...}}}}",
                       index, index));
        }
    }
    // Freeing a script of a million requests takes tenths of a second: not on the caller's time.
    if (engine.simulation_requests().size() + engine.events().size() + engine.variable_count() >= kLargeScript) {
        // Placed after the last use of the engine and the market; the means are complete by now.
        utils::cancellation::release_elsewhere(engine);
        utils::cancellation::release_elsewhere(market);
    }
    return means;
}

}  // namespace

Result<runtime::Means> evaluate(const core::pricingcontext::PricingContext& context,
                                const core::marketdatahandling::marketdata::MarketDataProvider& provider,
                                const quotes::quoteselector::QuoteSelector& quotes, const ScriptedProduct& script,
                                std::size_t n_paths, std::uint64_t seed) {
    // Stands outside the try block, so the tape is emptied on success, on a returned error and
    // after a failed allocation alike.
    CallTape tape;
    // Whatever fails says which script it failed in, as a trade's errors name the trade.
    Result<runtime::Means> means = MVError::unexpected("unset");
    // The placeholder error above is replaced on both roads, by the result or by the catch branch.
    // Exceptions other than bad_alloc pass on to the caller.
    try {
        means = evaluate_script(context, provider, quotes, script, n_paths, seed);
    } catch (const std::bad_alloc&) {
        // Unwinding has already ended the engine and the market here, so the message is not
        // formatted while they still hold their memory.
        means = utils::memorybudget::allocation_failed(format("valuing the script over {} paths", n_paths));
    }
    if (!means) return std::move(means).error().context(format("script '{}'", script.name));
    return means;
}

}  // namespace marivel::scripting::scriptvaluation
