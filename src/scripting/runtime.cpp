/*
 * Turns a list of dated script events into an engine that can be valued path by path on a market
 * model. Preparation indexes variables and market requests, flattens the requests of all events
 * into one list with a map per event, then transforms the event trees. A valuation gives the model
 * that list, rebuilds each event's scenario from the path's answers through the same maps, runs
 * the events and averages the variables. Sensitivities go through the thread's tape, whose mark
 * separates work shared by the paths from the nodes of one path. Control variates, fitted on pilot
 * paths, correct the result variable.
 */
#include "scripting/runtime.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "ad/tape.hpp"
#include "indices/rateindex.hpp"
#include "instruments/cashflows/floatingratecoupon.hpp"
#include "scripting/stoprelease.hpp"
#include "utils/backgroundrelease.hpp"
#include "scripting/visitors/fuzzyevaluator.hpp"
#include "scripting/visitors/ifconditiontransform.hpp"
#include "scripting/visitors/ifprocessor.hpp"
#include "utils/cancellation.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"

namespace marivel::scripting::runtime {

using visitors::evaluator::SingleScenarioEvaluator;
using visitors::evaluator::ValueMap;
using visitors::fuzzyevaluator::FuzzyEvaluator;
using xva::visitors::marketmodel::DiscountRequest;

namespace {

// Upper limit on the pilot paths that fit the control betas; a model with fewer paths runs as many
// pilots as it has paths, so 40 paths give 40 pilots and 1000 give 64.
constexpr std::size_t kMaxPilotPaths = 64;
// With fewer paths than this the controls are left out and the result is the plain mean: 15 paths
// run no pilot, 16 paths run 16.
constexpr std::size_t kMinControlPaths = 16;

// Sets the discount part alone, so the flat list has one slot for each thing asked and a position
// identifies a single answer.
SimulationRequest only_discount(DiscountRequest r) {
    SimulationRequest s;
    s.discount = std::move(r);
    return s;
}

// Takes the end date as the script gave it, not the one moved by grown(): the discount runs to the
// period's own end even when the growth is read to a later business day. Without an end date the
// fixing date stands in.
Date forward_discount_date(const request::ForwardRateRequest& f) { return f.end_date.value_or(f.fixing_date); }

// The read the model answers: the period's growth on the index's curve, as a coupon on the same period grows. A CDI
// period starting or ending on a day its day count does not count grows from or to the index's next business day;
// every other date is its own.
request::ForwardRateRequest grown(request::ForwardRateRequest f) {
    const auto details = f.market_index.rate_index_details();
    // An index without rate details keeps its dates. Below, a date that is not set stays unset, so
    // callers still need their fallback to the fixing date.
    if (!details) return f;
    const auto day_counter = (*details)->rate_definition().day_counter;
    using instruments::cashflows::floatingratecoupon::growth_date;
    if (f.start_date) f.start_date = growth_date(f.market_index, *f.start_date, day_counter);
    if (f.end_date) f.end_date = growth_date(f.market_index, *f.end_date, day_counter);
    return f;
}

// The numeraire part of the first answer that carries one, else the fallback.
const Dual& numeraire_of(const std::vector<SimulationResponse<Dual>>& answers, const Dual& fallback) {
    // The result is a reference into the answers or to the fallback, so both must outlive its use;
    // the fallback must not be a temporary.
    for (const auto& a : answers)
        if (a.numeraire) return *a.numeraire;
    return fallback;
}

// Copies one part of `count` consecutive answers into `out`. The part is a member pointer, so one
// body serves discounts, forwards, FX rates and spots. `out` is cleared but keeps its storage
// between paths, and after an error it holds only the values before the gap.
template <class Part>
Status collect_responses(const std::vector<SimulationResponse<Dual>>& answers, std::size_t start, std::size_t count,
                         std::size_t event, const char* label, Part part, std::vector<Dual>& out) {
    out.clear();
    for (std::size_t k = start; k < start + count; ++k) {
        // Two cases count as missing: a position past the end of the list, and an answer whose
        // requested part is unset.
        const std::optional<Dual>* value = k < answers.size() ? &(answers[k].*part) : nullptr;
        if (!value || !*value) return MVError::not_found(format("missing {} response {} for event {}", label, k, event));
        out.push_back(**value);
    }
    return {};
}

// Market requests of every event once flattened (a discount per forward rate added).
std::size_t flat_request_count(const std::vector<SimulationDataRequest>& data_requests) {
    std::size_t n = 0;
    for (const auto& r : data_requests)
        n += r.discount_requests.size() + 2 * r.forward_rate_requests.size() + r.fx_requests.size() +
             r.spot_requests.size();
    return n;
}

std::string requests_of(std::size_t requests, std::size_t events) {
    return format("the script's {} market requests over {} events", requests, events);
}

// What a valuation lays out beside the prepared engine, per request: the model's copy and its date, its place in
// the layout and the terms the model prepares for it (a few numbers with their derivatives), the path's answer
// and the scenario's value; per event: its answer row, its scenario and its date's terms.
double valuation_bytes(std::size_t requests, std::size_t events) {
    // Worked out in doubles, so very large counts cannot wrap around as they would in size_t and
    // slip under the memory limit.
    const double per_request = sizeof(SimulationRequest) + 2.0 * sizeof(std::optional<Date>) +
                               4.0 * sizeof(std::size_t) + sizeof(SimulationResponse<Dual>) + 24.0 * sizeof(Dual);
    const double per_event = sizeof(SimulationData) + 2.0 * sizeof(std::vector<std::size_t>) + sizeof(Date) +
                             8.0 * sizeof(Dual);
    return double(requests) * per_request + double(events) * per_event;
}

// Runs one scenario on a reusable evaluator.
class PathRunner {
public:
    // The nesting depth found during preparation picks the evaluator once for all paths: zero
    // takes the plain one, anything deeper the fuzzy one, which is built with that depth.
    // evaluate_scenario makes the same choice.
    PathRunner(std::size_t variable_count, std::size_t max_if_depth) : count_(variable_count) {
        if (max_if_depth == 0)
            evaluator_ = std::make_unique<SingleScenarioEvaluator>(variable_count);
        else
            evaluator_ = std::make_unique<FuzzyEvaluator>(variable_count, max_if_depth);
    }
    Status run(const std::vector<nodes::event::Event>& events, const std::vector<SimulationData>& scenario) {
        // The evaluator is reused, so it is reset to the variable count before every run. It is
        // given a pointer to the scenario, which must stay alive and unmoved while the events run.
        evaluator_->reset(count_);
        evaluator_->set_scenario(&scenario);
        return evaluator_->run_events(events);
    }
    SingleScenarioEvaluator& evaluator() { return *evaluator_; }

private:
    std::size_t count_;
    std::unique_ptr<SingleScenarioEvaluator> evaluator_;
};

// A result variable holding a truth value, a text or an array would be left out of the means without a word.
// A pilot path needs a number, so there a variable never set is refused too.
Status numeric_result(const visitors::evaluator::Value& v, const std::string& name, std::size_t path,
                      bool pilot = false) {
    // An unset value is none of these three, so on a main path it passes and that path simply adds
    // nothing to the result; only the pilot test on the next line refuses it.
    const char* held = v.as_bool() ? "a truth value" : v.as_string() ? "a text" : v.as_array() ? "an array" : nullptr;
    if (!held && pilot && !v.as_number()) held = "no value";
    if (!held) return {};
    return MVError::evaluation(format("result variable '{}' holds {}, not a number, on script {}path {}", name, held,
                                      pilot ? "pilot " : "", path));
}

}  // namespace

Result<std::vector<Dual>> collect_responses(const std::vector<SimulationResponse<Dual>>& answers, std::size_t start,
                                            std::size_t count, std::size_t event, std::string_view label) {
    using R = SimulationResponse<Dual>;
    // The label chooses both the member to read and the word in the error message. Spot is the
    // starting choice, so the last branch only has to reject labels that are none of the four.
    std::optional<Dual> R::*part = &R::spot;
    if (label == "discount") part = &R::discount;
    else if (label == "forward") part = &R::forward_rate;
    else if (label == "FX") part = &R::fx;
    else if (label != "spot") return MVError::invalid_value(format("unknown response label {}", label));
    std::vector<Dual> out;
    const std::string text(label);
    MV_CHECK(collect_responses(answers, start, count, event, text.c_str(), part, out));
    return out;
}

// Lays each event out as five consecutive blocks: discounts, forwards, one discount per forward,
// FX rates, spots. With offset 10, two discounts, one forward and one spot, the blocks start at
// 10, 12, 13, 14 and 14, the FX block being empty, and the next event's offset is 15. Scenario
// building and the controls find their answers through these starts and counts.
FlatRequests flatten_requests(const EventStream& events, const std::vector<SimulationDataRequest>& data_requests,
                              const MarketIndex& discount_index) {
    FlatRequests out;
    auto& list = out.simulation_requests;
    const std::size_t n = std::min(events.size(), data_requests.size());
    // Room for every request first: a list of millions that grew by doubling would move them all at once, for
    // tens of milliseconds in which no stop is looked for.
    const std::size_t total = flat_request_count(data_requests);
    list.reserve(total);
    out.request_dates.reserve(total);
    out.response_maps.reserve(n);
    for (std::size_t e = 0; e < n; ++e) {
        if (utils::cancellation::stop_requested()) break;  // the caller looks for the stop next
        const auto& r = data_requests[e];
        EventResponseMap map;
        map.offset = list.size();
        map.discount = {list.size(), r.discount_requests.size()};
        for (const auto& d : r.discount_requests) list.push_back(only_discount(d));
        map.forward = {list.size(), r.forward_rate_requests.size()};
        for (const auto& f : r.forward_rate_requests) {
            SimulationRequest s;
            // The nodes keep their position within the list of forwards, so the adjusted request
            // must take the same place as the one it is made from.
            s.forward_rate = grown(f);
            list.push_back(std::move(s));
        }
        // Follows the order of the forwards, so entry j here discounts forward j; path_controls
        // pairs the two blocks by that index.
        map.forward_discount = {list.size(), r.forward_rate_requests.size()};
        for (const auto& f : r.forward_rate_requests)
            list.push_back(only_discount({discount_index, forward_discount_date(f)}));
        map.fx = {list.size(), r.fx_requests.size()};
        for (const auto& x : r.fx_requests) {
            SimulationRequest s;
            s.fx = x;
            list.push_back(std::move(s));
        }
        map.spot = {list.size(), r.spot_requests.size()};
        for (const auto& x : r.spot_requests) {
            SimulationRequest s;
            s.spot = x;
            list.push_back(std::move(s));
        }
        // Resizing fills only the slots added for this event with its date; the dates of earlier
        // events stay as they are, and both lists keep the same length.
        out.request_dates.resize(list.size(), events.events[e].date);
        out.response_maps.push_back(map);
    }
    return out;
}

// Least-squares slopes of the payoff, s[0], on the two controls, s[1] and s[2]. With fewer than
// two samples there is no variation to fit and both betas are zero, which leaves the payoff
// uncorrected.
std::pair<double, double> estimate_control_betas(const std::vector<PilotSample>& samples) {
    const std::size_t m = samples.size();
    if (m <= 1) return {0.0, 0.0};
    const double count = static_cast<double>(m);
    double ym = 0.0, am = 0.0, bm = 0.0;
    for (const auto& s : samples) {
        ym += s[0] / count;
        am += s[1] / count;
        bm += s[2] / count;
    }
    double syb = 0.0, sya = 0.0, saa = 0.0, sbb = 0.0, sab = 0.0;
    for (const auto& s : samples) {
        const double y = s[0] - ym, a = s[1] - am, b = s[2] - bm;
        syb += y * b;
        sya += y * a;
        saa += a * a;
        sbb += b * b;
        sab += a * b;
    }
    // Square roots of the summed squares, not standard deviations: the missing division by the
    // sample count cancels in the ratios below.
    const double sa = std::sqrt(saa);
    const double sb = std::sqrt(sbb);
    const bool has_a = sa > 1e-14;  // false for NaN
    const bool has_b = sb > 1e-14;
    if (has_a && has_b) {
        // Solves the two normal equations in scaled units, where the matrix is 1 on the diagonal
        // and rho off it. For controls that move together, rho is held at 0.999999 and t is about
        // 0.000003, so the division stays finite instead of meeting a zero determinant.
        double rho = sab / (sa * sb);
        if (rho < -0.999999) rho = -0.999999;
        if (rho > 0.999999) rho = 0.999999;
        const double t = 1.0 - rho * rho + 1e-6;
        const double beta1 = ((sya / sa) - (syb / sb) * rho) / t / sa;
        const double beta2 = ((syb / sb) - (sya / sa) * rho) / t / sb;
        return {beta1, beta2};
    }
    // A control that does not vary gets beta zero and the other is fitted alone. Payoffs 1 and 3
    // against control values 0 and 1 give sya = 1 and saa = 0.5, hence a beta of 2.
    if (has_a) return {sya / saa, 0.0};
    if (has_b) return {0.0, syb / sbb};
    return {0.0, 0.0};
}

// Takes the events by value because the later passes rewrite their trees. The order matters: dates
// are checked first, requests and variables are indexed, the flat list is built, the if passes
// run, and only then are the tables and events moved into the engine.
Result<ScriptEngine> ScriptEngine::new_(EventStream events, Date reference_date, Currency currency,
                                        MarketIndex discount_index) {
    if (events.empty()) return MVError::invalid_value("a script must contain at least one event");
    std::vector<Date> dates;
    dates.reserve(events.size());
    for (const auto& e : events.events) dates.push_back(e.date);
    // An event on the reference date itself is accepted; only earlier ones are refused.
    for (Date d : dates)
        if (d < reference_date) return MVError::invalid_value("scripted event dates cannot precede the reference date");
    // Equal dates are allowed, but they must be adjacent: the sharing of answer rows further down
    // compares an event only with the one before it.
    for (std::size_t i = 1; i < dates.size(); ++i)
        if (dates[i] < dates[i - 1]) return MVError::invalid_value("scripted events must be ordered by date");

    visitors::varindexer::VarIndexer indexer;
    FlatRequests flat;
    ScriptEngine engine;
    // Only a stop, seen at a checkpoint below, ends the preparation stopped: never a finished engine.
    const stoprelease::ReleasedOnStop released(events, indexer, flat, engine);
    indexer.set_local_currency(currency);
    indexer.reference_date = reference_date;
    indexer = std::move(indexer).with_local_market_index(discount_index);
    MV_CHECK(indexer.visit_events(events));
    // A path's state belongs to its event's date: a period that started before it is no longer a forward on
    // that path, and reading it there would give a number the path never saw.
    for (std::size_t e = 0; e < indexer.requests.size() && e < dates.size(); ++e)
        for (const auto& f : indexer.requests[e].forward_rate_requests) {
            // A period starting on the event's own date is accepted, so an event dated 10 June may
            // read from 10 June but not from 9 June. The dates tested are those of the script,
            // before grown() moves any.
            const Date start = f.start_date.value_or(f.fixing_date);
            if (start < dates[e])
                return MVError::invalid_value(
                    format("script event dated {} reads {} over the period {} to {}, which starts before the event: "
                           "a rate is read on or before the start of its period",
                           dates[e], f.market_index, start, f.end_date.value_or(f.fixing_date)));
            // A period over which the index accrues nothing (a CDI period of weekend and holidays) grows from and to
            // the same business day and has no rate, as a caplet on it has none.
            const Date end = f.end_date.value_or(f.fixing_date);
            const auto g = grown(f);
            // The first condition limits this to periods that have a length as written and lose it
            // once moved, such as a CDI Saturday to Sunday where both ends become the following
            // Monday.
            if (start < end && !(g.start_date.value_or(g.fixing_date) < g.end_date.value_or(g.fixing_date)))
                return MVError::invalid_value("Forward end date must follow its start")
                    .context(format("script event dated {} reads {} over the period {} to {}, which holds no business "
                                    "day of the index: it grows from and to {}, as a coupon on it does, and has no rate",
                                    dates[e], f.market_index, start, end, g.end_date.value_or(g.fixing_date)));
        }

    // The flat requests and the per-event tables, before they are built.
    const std::size_t n_requests = flat_request_count(indexer.requests);
    // Checked from counts alone, before the large allocations, so an oversized script ends with an
    // error that names its requests and events instead of failing halfway through the build.
    MV_CHECK(utils::memorybudget::check(
        double(n_requests) * (sizeof(SimulationRequest) + sizeof(Date)) +
            double(events.size()) * (sizeof(SimulationDataRequest) + sizeof(EventResponseMap) + 2.0 * sizeof(std::size_t)),
        requests_of(n_requests, events.size())));
    engine.data_requests_ = std::move(indexer.requests);
    // Taken while the indexer still owns its variables; they are moved into the engine at the end.
    engine.variable_count_ = indexer.variables.size();
    flat = flatten_requests(events, engine.data_requests_, discount_index);
    // After a stop the flat list may cover only the first events, while the tables below read one
    // response map for each event, so this must return before they are filled.
    MV_CHECK(utils::cancellation::checkpoint());

    for (auto& e : events.events) {
        MV_CHECK(utils::cancellation::checkpoint());
        if (auto s = visitors::ifconditiontransform::IfConditionTransform().visit(e.node); !s)
            return std::move(s).error().context(format("preparing script event dated {}", e.date));
    }
    // A single processor visits all the events, after each has been through the condition
    // transform, because its max_depth is read once after the loop and must serve the whole
    // script.
    visitors::ifprocessor::IfProcessor processor;
    for (auto& e : events.events) {
        MV_CHECK(utils::cancellation::checkpoint());
        if (auto s = processor.visit(e.node); !s)
            return std::move(s).error().context(format("preparing script event dated {}", e.date));
    }

    engine.simulation_requests_ = std::move(flat.simulation_requests);
    engine.request_dates_ = std::move(flat.request_dates);
    engine.response_maps_ = std::move(flat.response_maps);
    engine.date_bases_.resize(events.size());
    engine.date_rows_.resize(events.size());
    // Events on one date share the row and base of the first of them, for models that answer once
    // per date. Offsets 0, 3 and 5 on dates A, A and B give bases 0, 0 and 5 and rows 0, 0 and 2;
    // the row is an event position, not a count of dates.
    for (std::size_t e = 0; e < events.size(); ++e) {
        const bool same_date = e > 0 && dates[e] == dates[e - 1];
        engine.date_bases_[e] = same_date ? engine.date_bases_[e - 1] : engine.response_maps_[e].offset;
        engine.date_rows_[e] = same_date ? engine.date_rows_[e - 1] : e;
    }
    engine.max_if_depth_ = processor.max_depth;
    engine.variable_indexes_ = std::move(indexer.variables);
    engine.events_ = std::move(events);
    engine.discount_index_ = std::move(discount_index);
    engine.reference_date_ = reference_date;
    engine.currency_ = currency;
    return engine;
}

// Runs the events once on a scenario supplied by the caller and returns the values by variable
// name. It builds a fresh evaluator per call, unlike the path loop, and neither sets a tape mark
// nor applies controls.
Result<ValueMap> ScriptEngine::evaluate_scenario(const std::vector<SimulationData>& scenario) const {
    if (max_if_depth_ == 0) {
        SingleScenarioEvaluator evaluator(variable_count_);
        evaluator.set_scenario(&scenario);
        return evaluator.visit_events(events_, variable_indexes_);
    }
    FuzzyEvaluator evaluator(variable_count_, max_if_depth_);
    evaluator.set_scenario(&scenario);
    return evaluator.visit_events(events_, variable_indexes_);
}

Status ScriptEngine::scenario_from_path_into(const PathResponses<Dual>& answers, const std::vector<Dual>& numeraires,
                                             bool compact, std::vector<SimulationData>& out) const {
    // Stops at the shortest of the three inputs, so a short answer list gives a short scenario and
    // no error here; evaluate_paths checks the number of rows beforehand.
    const std::size_t n = std::min({answers.size(), response_maps_.size(), numeraires.size()});
    out.resize(n);
    for (std::size_t e = 0; e < n; ++e) {
        // Looks for a stop on events 15, 31, 47 and so on, which keeps the check cheap on short
        // scripts and still bounds the wait on long ones.
        if (e % 16 == 15 && utils::cancellation::stop_requested()) return utils::cancellation::cancelled();
        const auto& list = answers[answer_row(e, compact)];
        const auto& map = response_maps_[e];
        // Map starts count from the beginning of the flat list, while an answer list starts at its
        // own base. A spot block at 14 with base 10 is read from position 4. The compact flag must
        // match the layout the model used, or the positions point at other answers.
        const std::size_t base = answer_base(e, compact);
        SimulationData& data = out[e];
        using R = SimulationResponse<Dual>;
        MV_CHECK(collect_responses(list, map.discount.start - base, map.discount.count, e, "discount", &R::discount,
                                   data.discount_factors));
        MV_CHECK(collect_responses(list, map.forward.start - base, map.forward.count, e, "forward", &R::forward_rate,
                                   data.forward_rates));
        MV_CHECK(collect_responses(list, map.fx.start - base, map.fx.count, e, "FX", &R::fx, data.fx_rates));
        if (auto spots = collect_responses(list, map.spot.start - base, map.spot.count, e, "spot", &R::spot, data.spots);
            !spots) {
            // The market model simulates no such spot: name it and its date, as an FX rate is named.
            for (std::size_t j = 0; j < map.spot.count; ++j) {
                // Position in the path's list, while the request is looked up at its place in the
                // flat list without the base. The first spot that is missing is the one named.
                const std::size_t at = map.spot.start - base + j;
                const auto& request = simulation_requests_[map.spot.start + j].spot;
                if ((at >= list.size() || !list[at].spot) && request) {
                    const auto& index = request->market_index;
                    const std::string what = index.kind() == indices::marketindex::MarketIndex::Equity
                                                 ? format("equity {}", index.text())
                                                 : index.to_string();
                    return std::move(spots).error().context(
                        format("spot of {} at {}: no model simulates it", what, request->date));
                }
            }
            return spots;
        }
        // A numeraire simulated on the path takes precedence; the one computed up front for the
        // event is used only when no answer in the list carries any.
        data.numeraire = numeraire_of(list, numeraires[e]);
    }
    return {};
}

Result<std::vector<SimulationData>> ScriptEngine::scenario_from_path(const PathResponses<Dual>& answers,
                                                                     const std::vector<Dual>& numeraires,
                                                                     bool compact) const {
    std::vector<SimulationData> out;
    MV_CHECK(scenario_from_path_into(answers, numeraires, compact, out));
    return out;
}

// One entry per event, so the result can be indexed like the events. An event that pays after the
// reference date gets the inverse of its discount factor, 0.8 giving 1.25; an event that pays
// nothing, or falls on the reference date, gets 1 without asking the model.
Result<std::vector<Dual>> ScriptEngine::event_numeraires(const MarketModel<Dual>& model) const {
    std::vector<Dual> out;
    const std::size_t n = std::min(events_.size(), data_requests_.size());
    out.reserve(n);
    for (std::size_t e = 0; e < n; ++e) {
        MV_CHECK(utils::cancellation::checkpoint());
        const Date date = events_.events[e].date;
        if (data_requests_[e].has_payments && reference_date_ < date) {
            auto df = model.resolve_discount_request(reference_date_, DiscountRequest{discount_index_, date});
            if (!df) return std::move(df).error().context(format("resolving numeraire for script event dated {}", date));
            out.push_back(Dual(1.0 / *df));
        } else {
            out.push_back(Dual::constant(1.0));
        }
    }
    return out;
}

// Values as of the reference date of the two sums that path_controls forms on a path: the
// requested discount factors, and each forward rate times the discount to its period's end.
// evaluate_paths subtracts them, so both methods must cover the same requests.
Result<std::pair<Dual, Dual>> ScriptEngine::control_expectations(const MarketModel<Dual>& model) const {
    Dual e1 = Dual::constant(0.0);
    Dual e2 = Dual::constant(0.0);
    for (const auto& r : data_requests_) {
        MV_CHECK(utils::cancellation::checkpoint());
        for (const auto& d : r.discount_requests) {
            MV_TRY(Dual df, model.resolve_discount_request(reference_date_, d));
            e1 = Dual(e1 + df);
        }
        for (const auto& f : r.forward_rate_requests) {
            // Uses the moved dates here and the script's end date for the discount, as
            // flatten_requests does; a different choice would shift the control's centre and bias
            // the corrected mean.
            MV_TRY(Dual rate, model.resolve_forward_rate_request(reference_date_, grown(f)));
            MV_TRY(Dual df, model.resolve_discount_request(reference_date_,
                                                           DiscountRequest{discount_index_, forward_discount_date(f)}));
            e2 = Dual(e2 + rate * df);
        }
    }
    return std::pair<Dual, Dual>{e1, e2};
}

// Path counterpart of control_expectations, with each amount divided by the event's numeraire. A
// forward of 0.04, a discount of 0.98 and a numeraire of 1.25 add 0.03136 to the second sum. A
// missing answer is an error, since leaving a term out would break the match with the
// expectations.
Result<std::pair<Dual, Dual>> ScriptEngine::path_controls(const PathResponses<Dual>& answers,
                                                          const std::vector<Dual>& numeraires, bool compact) const {
    Dual c1 = Dual::constant(0.0);
    Dual c2 = Dual::constant(0.0);
    const std::size_t n = std::min({answers.size(), response_maps_.size(), numeraires.size()});
    for (std::size_t e = 0; e < n; ++e) {
        const auto& list = answers[answer_row(e, compact)];
        const auto& map = response_maps_[e];
        // The same choice of numeraire as in the scenario, so payoff and controls are measured in
        // the same unit.
        const Dual& numeraire = numeraire_of(list, numeraires[e]);
        const std::size_t base = answer_base(e, compact);
        for (std::size_t k = map.discount.start - base; k < map.discount.start - base + map.discount.count; ++k) {
            if (k >= list.size() || !list[k].discount)
                return MVError::not_found(format("missing bond control response {} for event {}", k, e));
            c1 = Dual(c1 + *list[k].discount / numeraire);
        }
        for (std::size_t j = 0; j < map.forward.count; ++j) {
            const std::size_t l = map.forward.start - base + j;
            const std::size_t k = map.forward_discount.start - base + j;
            if (l >= list.size() || !list[l].forward_rate)
                return MVError::not_found(format("missing forward control response {} for event {}", l, e));
            if (k >= list.size() || !list[k].discount)
                return MVError::not_found(format("missing forward discount response {} for event {}", k, e));
            c2 = Dual(c2 + *list[l].forward_rate * *list[k].discount / numeraire);
        }
    }
    return std::pair<Dual, Dual>{c1, c2};
}

Result<Means> ScriptEngine::evaluate(MarketModel<Dual>& model, const std::optional<std::string>& result_variable) const {
    // Declared outside the try block, so the handler can still tell how far the valuation got and
    // whether a mark is set. Only a failed allocation is caught here; other errors return as a
    // Result.
    Progress progress;
    try {
        return evaluate_paths(model, result_variable, progress);
    } catch (const std::bad_alloc&) {
        // Whatever the path recorded goes, and the mark with it, as on any other failure.
        if (progress.marked) {
            ad::tape::rewind_to_mark_fwd();
            ad::tape::reset_mark_fwd();
        }
        if (!progress.phase) return utils::memorybudget::allocation_failed("preparing the script's valuation");
        return utils::memorybudget::allocation_failed(format("valuing {} {}", progress.phase, progress.path));
    }
}

// Checks the inputs, hands dates and requests to the model, computes what the paths share, sets
// the tape mark, runs the pilots and then the main paths. It keeps `progress` up to date
// throughout, because the caller's handler relies on it to clean up the tape.
Result<Means> ScriptEngine::evaluate_paths(MarketModel<Dual>& model, const std::optional<std::string>& result_variable,
                                           Progress& progress) const {
    // Without a result variable the means are still computed, but there is no control correction
    // and no backward sweep, so no sensitivities are produced.
    std::optional<std::size_t> result_slot;
    if (result_variable) {
        auto it = variable_indexes_.find(*result_variable);
        if (it == variable_indexes_.end())
            return MVError::not_found(format("result variable '{}' is not defined by the script", *result_variable));
        result_slot = it->second;
    }
    const std::size_t n = model.n_paths();
    if (n == 0) return MVError::invalid_value("market model exposes no paths");

    MV_CHECK(utils::memorybudget::check(valuation_bytes(simulation_requests_.size(), events_.size()),
                                        requests_of(simulation_requests_.size(), events_.size())));
    std::vector<Date> dates;
    dates.reserve(events_.size());
    for (const auto& e : events_.events) dates.push_back(e.date);
    model.set_evaluation_dates(std::move(dates));
    {
        // The model's copy, made with an eye on the clock (a million requests take a tenth of a second).
        std::vector<SimulationRequest> requests;
        requests.reserve(simulation_requests_.size());
        for (const auto& r : simulation_requests_) {
            if (utils::cancellation::stop_requested()) break;
            requests.push_back(r);
        }
        // A stop may have cut the copy short, so the partial list is released and never reaches
        // the model.
        if (auto stop = utils::cancellation::checkpoint(); !stop) {
            utils::cancellation::release_elsewhere(requests);
            return std::move(stop).error();
        }
        model.set_dated_requests(std::move(requests),
                                 std::vector<std::optional<Date>>(request_dates_.begin(), request_dates_.end()));
    }
    // The model's layout of many events may have ended early at a stop.
    MV_CHECK(utils::cancellation::checkpoint());
    // Asked only after the dates and requests are set. The answer fixes how rows and bases are
    // chosen for all the paths that follow.
    const bool compact = model.uses_compact_dated_requests();

    // Numeraires and expectations are computed before the mark is set, so their tape nodes survive
    // the rewind at the start of each path and can be shared by all of them.
    MV_TRY(std::vector<Dual> numeraires, event_numeraires(model));
    for (std::size_t e = 0; e < numeraires.size(); ++e)
        if (!std::isfinite(numeraires[e].value()))
            return MVError::evaluation(
                format("non-finite numeraire for script event dated {}", events_.events[e].date));
    MV_TRY(auto expectations, control_expectations(model));
    // Needs enough paths, a result variable to correct, and at least one discount or forward
    // request; with FX or spot requests alone both control sums would be zero.
    const bool controls =
        n >= kMinControlPaths && result_slot &&
        std::any_of(response_maps_.begin(), response_maps_.end(),
                    [](const EventResponseMap& m) { return m.discount.count + m.forward.count != 0; });

    ad::tape::Tape& tape = ad::tape::thread_tape();
    tape.set_mark_fwd();
    progress.marked = true;
    const std::size_t n_events = events_.size();
    PathRunner runner(variable_count_, max_if_depth_);
    std::vector<SimulationData> scenario;

    // One answer list for every path: the model refills its storage, so a path allocates nothing.
    PathResponses<Dual> answers;
    const stoprelease::ReleasedOnStop released(runner, scenario, answers);
    // Prepares one path. The rewind drops the previous path's nodes, so that path must already
    // have been swept and summed, and no Dual recorded on it may be used afterwards.
    auto answers_for = [&](std::size_t index, const char* context) -> Status {
        MV_CHECK(utils::cancellation::checkpoint());
        tape.rewind_to_mark_fwd();
        if (auto s = model.generate_path_into(index, answers); !s)
            return std::move(s).error().context(format("{} {}", context, index));
        // One row per event is expected in the compact layout too. Without this test a short
        // answer would be cut off silently in scenario_from_path_into and the last events would
        // read no data.
        if (answers.size() != n_events)
            return MVError::evaluation(
                format("model returned {} dates for {} scripted events", answers.size(), n_events));
        // A value computed from an overflowed market (a discount factor of 0 or an infinite numeraire) would
        // look like any other: the path fails instead.
        for (std::size_t e = 0; e < n_events; ++e)
            for (const auto& a : answers[e])
                if (const auto bad = xva::visitors::marketmodel::unsound_part(a)) {
                    const char* part = xva::visitors::marketmodel::part_name(bad->part);
                    if (!std::isfinite(bad->value))
                        return MVError::evaluation(format("non-finite simulated {} for script event dated {} ({} {})",
                                                          part, events_.events[e].date, context, index));
                    return MVError::evaluation(format("non-positive simulated {} {} for script event dated {} ({} {})",
                                                      part, utils::fmt::display(bad->value), events_.events[e].date,
                                                      context, index));
                }
        return {};
    };

    double beta1 = 0.0, beta2 = 0.0;
    if (controls) {
        // Pilots use path indexes n to n + p - 1, beyond the main ones, so the betas are not
        // fitted on the paths they correct. With 1000 paths these are 1000 to 1063, and the model
        // must be able to generate them.
        const std::size_t p = std::min(n, kMaxPilotPaths);
        std::vector<PilotSample> samples;
        samples.reserve(p);
        auto pilot = [&](std::size_t index) -> Status {
            progress.phase = "script pilot path";
            progress.path = index;
            MV_CHECK(answers_for(index, "generating script pilot path"));
            MV_CHECK(scenario_from_path_into(answers, numeraires, compact, scenario));
            MV_CHECK(runner.run(events_.events, scenario));
            const auto& vars = runner.evaluator().variables();
            const Dual* y = *result_slot < vars.size() ? vars[*result_slot].as_number() : nullptr;
            if (!y) {
                if (*result_slot < vars.size())
                    MV_CHECK(numeric_result(vars[*result_slot], *result_variable, index, true));
                return MVError::evaluation(format("result variable '{}' holds no value, not a number, on script pilot "
                                                  "path {}", *result_variable, index));
            }
            const double y_value = y->value();
            MV_TRY(auto c, path_controls(answers, numeraires, compact));
            // Only plain values are kept. The betas are therefore constants to the tape, and the
            // pilot's nodes can go at the next rewind without a sweep.
            samples.push_back({y_value, c.first.value(), c.second.value()});
            return {};
        };
        for (std::size_t i = 0; i < p; ++i) {
            if (auto s = pilot(n + i); !s) {
                tape.reset_mark_fwd();
                progress.marked = false;
                return std::move(s).error();
            }
        }
        std::tie(beta1, beta2) = estimate_control_betas(samples);
    }

    // Sums per reported variable in path order; a variable is reported once it held a number on some path.
    std::vector<std::pair<const std::string*, std::size_t>> reported;
    // Holds pointers to the names inside variable_indexes_, which this const method does not
    // change, so they stay valid until the means are built.
    reported.reserve(variable_indexes_.size());
    for (const auto& [name, slot] : variable_indexes_) reported.emplace_back(&name, slot);
    std::vector<double> sums(reported.size(), 0.0);
    std::vector<char> seen(reported.size(), 0);
    // The divisor is the full number of paths for each variable, so a path without a number counts
    // as zero: a value of 10 on one path out of four is reported as 2.5.
    const double count = static_cast<double>(n);
    const Dual& e1 = expectations.first;
    const Dual& e2 = expectations.second;

    auto main_path = [&](std::size_t index) -> Status {
        progress.phase = "script path";
        progress.path = index;
        MV_CHECK(answers_for(index, "generating script path"));
        MV_CHECK(scenario_from_path_into(answers, numeraires, compact, scenario));
        MV_CHECK(runner.run(events_.events, scenario));
        const auto& vars = runner.evaluator().variables();
        const Dual* y = result_slot && *result_slot < vars.size() ? vars[*result_slot].as_number() : nullptr;
        if (result_slot && *result_slot < vars.size()) MV_CHECK(numeric_result(vars[*result_slot], *result_variable, index));
        std::optional<Dual> corrected;
        if (controls) {
            MV_TRY(auto c, path_controls(answers, numeraires, compact));
            // Takes off the part of the payoff explained by the controls' distance from their
            // expected values. With y = 100, beta1 = 2, c.first = 0.97 and e1 = 0.95, and the
            // second term zero, the corrected value is 99.96.
            if (y) corrected = Dual(*y - beta1 * (c.first - e1) - beta2 * (c.second - e2));
        }
        for (std::size_t k = 0; k < reported.size(); ++k) {
            if (k % 16 == 15 && utils::cancellation::stop_requested()) return utils::cancellation::cancelled();
            const std::size_t slot = reported[k].second;
            if (slot >= vars.size()) continue;
            const Dual* x = vars[slot].as_number();
            if (!x) continue;
            // Only the result variable is replaced by its corrected value; the other variables are
            // averaged as the script left them.
            const double value = (corrected && result_slot && slot == *result_slot) ? corrected->value() : x->value();
            if (!std::isfinite(value))
                return MVError::evaluation(format("variable '{}' is not finite ({}) after the last event dated {} on "
                                                  "script path {}",
                                                  *reported[k].first, utils::fmt::display(value),
                                                  events_.events.back().date, index));
            sums[k] += value / count;
            seen[k] = 1;
        }
        // Sweeps the same quantity that was added to the mean, so the sensitivities belong to the
        // reported number. Each path contributes 1/n of its derivatives, and a value without a
        // tape node depends on nothing recorded and is skipped.
        const Dual* swept = corrected ? &*corrected : y;
        if (swept) {
            const Dual share = Dual(*swept / count);
            if (share.has_node()) MV_CHECK(share.backward_to_mark());
        }
        return {};
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (auto s = main_path(i); !s) {
            // The failed path's nodes are dropped first: a stop after a long path then costs nothing more.
            tape.rewind_to_mark_fwd();
            (void)tape.propagate_mark_to_start_fwd();
            tape.reset_mark_fwd();
            progress.marked = false;
            return std::move(s).error();
        }
    }
    // Each sweep stopped at the mark, so the accumulated derivatives are carried once through the
    // shared part to the inputs. The status is checked only after the mark is reset, so that an
    // error leaves no mark behind on the thread's tape.
    Status propagated = tape.propagate_mark_to_start_fwd();
    tape.reset_mark_fwd();
    progress.marked = false;
    MV_CHECK(std::move(propagated));

    Means means;
    means.reserve(reported.size());
    for (std::size_t k = 0; k < reported.size(); ++k) {
        if (auto stop = utils::cancellation::checkpoint(); !stop) {
            utils::cancellation::release_elsewhere(means);
            return std::move(stop).error();
        }
        // A variable that never held a number is left out of the result instead of appearing as
        // zero.
        if (seen[k]) means.emplace(*reported[k].first, sums[k]);
    }
    return means;
}

}  // namespace marivel::scripting::runtime
