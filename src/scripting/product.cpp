/*
 * Values one scripted payment by handing the date and the path's answers to the shared engine, and
 * adds the payment index and date to a failure.
 */
#include "scripting/product.hpp"

#include "utils/format.hpp"

namespace marivel::scripting::product {

Result<Dual> ScriptedPayoff::evaluate(Date date, const SimulationResponse<Dual>* responses, std::size_t count) const {
    // A lambda, so the text is formatted on failing branches alone.
    const auto where = [&] { return format("scripted payment {} on {}", payment_index_, date.to_string()); };
    if (!engine_) return MVError::evaluation("scripted payoff has no script engine").context(where());
    auto r = engine_->payment(payment_index_, date, responses, count);
    if (!r) return std::move(r).error().context(where());
    return r;
}

}  // namespace marivel::scripting::product
