/*
 * Prepares script engines from event texts and runs one path of them against a market model whose
 * answers the test sets through public fields. run_script carries the data: the engine's event
 * dates, requests and request dates go into FakeModel, generate_path answers them in rows by date
 * and request, and the engine builds a scenario from those rows and evaluates it. set_requests
 * clears the request dates, so set_request_dates has to come after it. describe turns a resulting
 * value into text for comparison.
 */
#pragma once
// Helpers for the script preparation, evaluation and valuation tests: prepared engines from event texts and a
// market model with fixed answers.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ad/tape.hpp"
#include "date_literals.hpp"
#include "scripting/runtime.hpp"
#include "utils/format.hpp"

namespace marivel::testing {

namespace scr = scripting::runtime;
using ad::dual::Dual;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using scripting::nodes::event::CodedEvent;
using scripting::nodes::event::EventStream;
using time::date::Date;
using xva::visitors::marketmodel::PathResponses;
using xva::visitors::marketmodel::SimulationRequest;
using xva::visitors::marketmodel::SimulationResponse;

// The evaluator tests have this date in their expected error texts as 2024-01-02, so changing it
// breaks them.
inline const Date kScriptRef = time::date::Date::ymd(2024, 1, 2);

// The engine is built with US dollars and SOFR, so a payment in another currency needs an FX
// answer from the model.
inline Result<scr::ScriptEngine> prepare(std::vector<CodedEvent> coded, Date reference = kScriptRef) {
    MV_TRY(auto stream, EventStream::try_from(std::move(coded)));
    return scr::ScriptEngine::new_(std::move(stream), reference, Currency::USD, MarketIndex::SOFR);
}

// One event on the reference date.
inline Result<scr::ScriptEngine> prepare_one(const std::string& code) { return prepare({{code, kScriptRef}}); }

// A market model with fixed answers: every request kind has a value, which may depend on the path index.
class FakeModel final : public xva::visitors::marketmodel::MarketModel<Dual> {
public:
    std::size_t paths = 4;
    bool accept_request_dates = true;
    // Plain answers; the numeraire part is given only when `numeraire` is set.
    std::function<double(std::size_t path)> discount = [](std::size_t) { return 0.95; };
    std::function<double(std::size_t path)> forward = [](std::size_t) { return 0.02; };
    std::function<double(std::size_t path)> fx = [](std::size_t) { return 1.25; };
    // The path index selects the spot: path 0 has 100, path 2 has 102, so a test can move a
    // condition by changing the path.
    std::function<double(std::size_t path)> spot = [](std::size_t p) { return 100.0 + static_cast<double>(p); };
    std::optional<double> numeraire;
    double expected_discount = 0.96;  // time-zero answers
    std::optional<Dual> expected_discount_dual;  // replaces expected_discount when set
    std::function<double(Date)> discount_by_date;  // replaces `discount` when set
    bool fail_resolve = false;
    std::optional<std::size_t> fail_path;
    double expected_forward = 0.025;
    // Answers enter as tape inputs while the tape records (so that sweeps reach them).
    bool answers_on_tape = false;
    std::function<void(PathResponses<Dual>&, std::size_t)> tamper;  // changes a path's answers

    // Mutable because generate_path is const and logs its calls here.
    mutable std::vector<std::size_t> generated;
    mutable std::vector<std::size_t> tape_len_at_generate;
    std::vector<Date> dates;
    std::vector<SimulationRequest> requests;
    // One entry per request, by position; an empty one means the request is answered on every
    // date.
    std::vector<std::optional<Date>> request_dates;
    bool compact = false;

    std::size_t n_paths() const override { return paths; }
    Result<PathResponses<Dual>> generate_path(std::size_t path) const override {
        // Logged before the failure check: a failing path appears in generated but adds nothing to
        // tape_len_at_generate, so the two lists can differ in length.
        generated.push_back(path);
        if (fail_path && *fail_path == path) return MVError::evaluation("no such path");
        tape_len_at_generate.push_back(ad::tape::thread_tape().len());
        PathResponses<Dual> out(dates.size());
        for (std::size_t n = 0; n < dates.size(); ++n)
            for (std::size_t i = 0; i < requests.size(); ++i) {
                // In compact form a dated request is answered on its own date alone, which shifts
                // the later positions in the other rows. With request dates {none, D1, D2}, the
                // row of D1 holds requests 0 and 1, and the row of D2 holds 0 and 2.
                if (compact && request_dates[i] && *request_dates[i] != dates[n]) continue;
                const auto& r = requests[i];
                SimulationResponse<Dual> a;
                // discount_by_date gets the requested date, whereas discount knows just the path.
                if (r.discount) a.discount = value(discount_by_date ? discount_by_date(r.discount->date) : discount(path));
                if (r.forward_rate) a.forward_rate = value(forward(path));
                if (r.fx) a.fx = value(fx(path));
                if (r.spot) a.spot = value(spot(path));
                // A constant even when answers_on_tape is set, so no derivative flows into the
                // numeraire.
                if (numeraire) a.numeraire = Dual::constant(*numeraire);
                out[n].push_back(a);
            }
        // Runs last, so tamper sees the finished answers and can change the number of rows or
        // entries as well as their values.
        if (tamper) tamper(out, path);
        return out;
    }
    void set_evaluation_dates(std::vector<Date> d) override { dates = std::move(d); }
    // New requests drop the dates of the old ones and return to full rows, where each date answers
    // each request.
    void set_requests(std::vector<SimulationRequest> r) override {
        requests = std::move(r);
        request_dates.assign(requests.size(), std::nullopt);
        compact = false;
    }
    void set_request_dates(std::vector<std::optional<Date>> d) override {
        // A refusal is silent: the model stays in full rows, and the caller learns of it through
        // uses_compact_dated_requests.
        if (!accept_request_dates || d.size() != requests.size()) return;
        request_dates = std::move(d);
        compact = true;
    }
    bool uses_compact_dated_requests() const override { return compact; }
    Result<SimulationResponse<Dual>> resolve_request(Date, const SimulationRequest&) const override {
        return MVError::not_implemented("fake model");
    }
    // The date and the request are ignored. fail_resolve comes first, then the Dual, which lets a
    // test follow derivatives into the time-zero discount.
    Result<Dual> resolve_discount_request(Date, const xva::visitors::marketmodel::DiscountRequest&) const override {
        if (fail_resolve) return MVError::not_found("no curve");
        return expected_discount_dual ? *expected_discount_dual : Dual::constant(expected_discount);
    }
    Result<Dual> resolve_forward_rate_request(Date, const xva::visitors::marketmodel::ForwardRateRequest&) const override {
        return Dual::constant(expected_forward);
    }
    Result<Dual> resolve_fx_request(Date, const xva::visitors::marketmodel::FxRequest&) const override {
        return MVError::not_implemented("fake model");
    }
    Result<Dual> resolve_spot_request(Date, const xva::visitors::marketmodel::SpotRequest&) const override {
        return MVError::not_implemented("fake model");
    }
    Result<Dual> resolve_path_dependent_request(const std::pair<std::vector<Date>, MarketIndex>&) const override {
        return MVError::not_implemented("fake model");
    }

private:
    Dual value(double x) const { return answers_on_tape ? Dual::make(x) : Dual::constant(x); }
};

}  // namespace marivel::testing

namespace marivel::testing {

// One scenario of a prepared script on a model's path, as the valuation builds it.
inline Result<scripting::visitors::evaluator::ValueMap> run_script(const scr::ScriptEngine& engine, FakeModel& model,
                                                                   std::size_t path = 0) {
    std::vector<Date> dates;
    // One date per event in event order, so row n of the answers belongs to event n.
    for (const auto& e : engine.events().events) dates.push_back(e.date);
    model.set_evaluation_dates(dates);
    model.set_requests(engine.simulation_requests());
    model.set_request_dates({engine.request_dates().begin(), engine.request_dates().end()});
    MV_TRY(auto numeraires, engine.event_numeraires(model));
    MV_TRY(auto answers, model.generate_path(path));
    // The flag tells the engine how the rows are laid out. It is read from the model after the
    // dates were offered, since the model may have refused them.
    MV_TRY(auto scenario, engine.scenario_from_path(answers, numeraires, model.uses_compact_dated_requests()));
    return engine.evaluate_scenario(scenario);
}

// A value as text: numbers in their display form, texts quoted, arrays in brackets.
inline std::string describe(const scripting::visitors::evaluator::Value& v) {
    using K = scripting::visitors::evaluator::Value::Kind;
    switch (v.kind()) {
        case K::Bool: return *v.as_bool() ? "true" : "false";
        case K::Number: return utils::fmt::display(v.as_number()->value());
        case K::String: return "\"" + *v.as_string() + "\"";
        case K::Array: {
            std::string out = "[";
            // out starts as "[", so a size above 1 means an element is already there and a
            // separator is due.
            for (const auto& e : *v.as_array()) out += (out.size() > 1 ? ", " : "") + describe(e);
            return out + "]";
        }
        case K::Unset: return "unset";
    }
    // Reached only by a kind that has no case above.
    return "";
}

}  // namespace marivel::testing
