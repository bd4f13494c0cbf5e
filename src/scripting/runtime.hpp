#pragma once
// The prepared, immutable form of a payoff script, and its Monte Carlo valuation over a simulated market.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ad/dual.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "scripting/data/simulationdata.hpp"
#include "scripting/nodes/event.hpp"
#include "scripting/request.hpp"
#include "scripting/visitors/evaluator.hpp"
#include "scripting/visitors/varindexer.hpp"
#include "xva/visitors/marketmodel.hpp"

namespace marivel::scripting::runtime {

using ad::dual::Dual;
using currencies::currency::Currency;
using data::simulationdata::SimulationData;
using indices::marketindex::MarketIndex;
using nodes::event::EventStream;
using request::SimulationDataRequest;
using time::date::Date;
using visitors::varindexer::VariableIndexes;
using xva::visitors::marketmodel::MarketModel;
using xva::visitors::marketmodel::PathResponses;
using xva::visitors::marketmodel::SimulationRequest;
using xva::visitors::marketmodel::SimulationResponse;

// A (start, count) range of positions in the flat request list.
struct Range {
    std::size_t start = 0;
    std::size_t count = 0;
    friend bool operator==(const Range&, const Range&) = default;
};

// Where one event's answers lie in the flat request list: five contiguous ranges in this order.
struct EventResponseMap {
    Range discount;
    Range forward;
    Range forward_discount;  // one discount on the script's index per forward-rate request
    Range fx;
    Range spot;
    std::size_t offset = 0;
    friend bool operator==(const EventResponseMap&, const EventResponseMap&) = default;
};

// The flat requests of every event, their dates and the per-event maps.
struct FlatRequests {
    std::vector<SimulationRequest> simulation_requests;
    std::vector<Date> request_dates;
    std::vector<EventResponseMap> response_maps;
};
FlatRequests flatten_requests(const EventStream& events, const std::vector<SimulationDataRequest>& data_requests,
                              const MarketIndex& discount_index);

// The parts named by `label` ("discount", "forward", "FX" or "spot") of answers [start, start + count), or
// "missing {label} response {position} for event {event}" at the first position without one.
Result<std::vector<Dual>> collect_responses(const std::vector<SimulationResponse<Dual>>& answers, std::size_t start,
                                            std::size_t count, std::size_t event, std::string_view label);

// One pilot sample: the result variable and the two controls.
using PilotSample = std::array<double, 3>;
std::pair<double, double> estimate_control_betas(const std::vector<PilotSample>& samples);

using Means = std::unordered_map<std::string, double>;

class ScriptEngine {
public:
    static Result<ScriptEngine> new_(EventStream events, Date reference_date, Currency currency,
                                     MarketIndex discount_index);

    // The path average of every variable that held a number on some path. With a result variable, its mean is
    // corrected by the bond and forward controls when they apply, and swept back on the thread's tape.
    Result<Means> evaluate(MarketModel<Dual>& model, const std::optional<std::string>& result_variable) const;
    // Every variable's final value on one scenario (one SimulationData per event).
    Result<visitors::evaluator::ValueMap> evaluate_scenario(const std::vector<SimulationData>& scenario) const;
    // One path's answers as per-event market data.
    Result<std::vector<SimulationData>> scenario_from_path(const PathResponses<Dual>& answers,
                                                           const std::vector<Dual>& numeraires, bool compact) const;
    Status scenario_from_path_into(const PathResponses<Dual>& answers, const std::vector<Dual>& numeraires,
                                   bool compact, std::vector<SimulationData>& out) const;
    Result<std::vector<Dual>> event_numeraires(const MarketModel<Dual>& model) const;
    Result<std::pair<Dual, Dual>> control_expectations(const MarketModel<Dual>& model) const;
    Result<std::pair<Dual, Dual>> path_controls(const PathResponses<Dual>& answers, const std::vector<Dual>& numeraires,
                                                bool compact) const;

    const EventStream& events() const { return events_; }
    const std::vector<SimulationDataRequest>& data_requests() const { return data_requests_; }
    const std::vector<SimulationRequest>& simulation_requests() const { return simulation_requests_; }
    const std::vector<Date>& request_dates() const { return request_dates_; }
    const std::vector<EventResponseMap>& response_maps() const { return response_maps_; }
    const MarketIndex& discount_index() const { return discount_index_; }
    const VariableIndexes& variable_indexes() const { return variable_indexes_; }
    std::size_t variable_count() const { return variable_count_; }
    std::size_t max_if_depth() const { return max_if_depth_; }
    Date reference_date() const { return reference_date_; }
    Currency currency() const { return currency_; }

private:
    ScriptEngine() = default;
    // How far a valuation got, for the report of an allocation that failed halfway.
    struct Progress {
        bool marked = false;
        const char* phase = nullptr;  // "script path" or "script pilot path", once paths run
        std::size_t path = 0;
    };
    Result<Means> evaluate_paths(MarketModel<Dual>& model, const std::optional<std::string>& result_variable,
                                 Progress& progress) const;
    // In compact mode an event's positions count from the offset of the first event of its date, whose answer
    // list the model shares among all events of that date.
    std::size_t answer_base(std::size_t event, bool compact) const { return compact ? date_bases_[event] : 0; }
    // ... and that list is the answer row of the first event of its date.
    std::size_t answer_row(std::size_t event, bool compact) const { return compact ? date_rows_[event] : event; }

    EventStream events_;
    std::vector<SimulationDataRequest> data_requests_;
    std::vector<SimulationRequest> simulation_requests_;
    std::vector<Date> request_dates_;
    std::vector<EventResponseMap> response_maps_;
    MarketIndex discount_index_;
    VariableIndexes variable_indexes_;
    std::size_t variable_count_ = 0;
    std::size_t max_if_depth_ = 0;
    Date reference_date_;
    Currency currency_;
    std::vector<std::size_t> date_bases_;
    std::vector<std::size_t> date_rows_;
};

}  // namespace marivel::scripting::runtime
