#pragma once
// The scripted payment a contingent claim can carry: a prepared script shared between claims and threads, and
// which of its payments the claim is.
#include <cstddef>
#include <memory>
#include <vector>

#include "ad/dual.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"
#include "xva/visitors/marketmodel.hpp"

namespace marivel::scripting::product {

using ad::dual::Dual;
using time::date::Date;
using xva::visitors::marketmodel::SimulationRequest;
using xva::visitors::marketmodel::SimulationResponse;

// What a scripted claim needs of a prepared script: the requests its payments read (in the order their
// responses are handed back) and the value of one payment on the current path. Only read once prepared.
class ScriptEngine {
public:
    virtual ~ScriptEngine() = default;
    virtual const std::vector<SimulationRequest>& simulation_requests() const = 0;
    // `responses` holds one response per simulation request, in request order.
    virtual Result<Dual> payment(std::size_t payment_index, Date date, const SimulationResponse<Dual>* responses,
                                 std::size_t count) const = 0;
};

class ScriptedPayoff {
public:
    ScriptedPayoff(std::shared_ptr<const ScriptEngine> engine, std::size_t payment_index)
        : engine_(std::move(engine)), payment_index_(payment_index) {}

    const std::shared_ptr<const ScriptEngine>& engine() const { return engine_; }
    std::size_t payment_index() const { return payment_index_; }
    std::size_t n_requests() const { return engine_ ? engine_->simulation_requests().size() : 0; }

    // The payment's value on the current path; an error names the payment and the date.
    Result<Dual> evaluate(Date date, const SimulationResponse<Dual>* responses, std::size_t count) const;

private:
    std::shared_ptr<const ScriptEngine> engine_;
    std::size_t payment_index_ = 0;
};

}  // namespace marivel::scripting::product
