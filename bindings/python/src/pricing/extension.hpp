#pragma once
// The extension base classes (Instrument, Trade, Pricer, MarketDataProvider) and the registry of pricers
// written in Python, resolved by the trade object's class.
#include <nanobind/nanobind.h>

#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/evaluationresults.hpp"
#include "core/request.hpp"
#include "core/trade.hpp"
#include "instruments/fixedincome/bondpricinganchor.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"

namespace marivel::python::pricing::extension {

namespace nb = nanobind;

// The Instrument part every product class derives from: the identifier and the creating thread.
struct PyInstrument {
    std::string identifier;
    unsigned long thread = PyThread_get_thread_ident();
};

// What the dispatch keeps with a Trade for its later evaluations: the engine trade a row built (neither the
// Trade nor its instrument ever changes) and the last results with the market and requests they answer.
// A copy of the Trade (with_pricing_anchor) starts empty.
struct BuiltTrade {
    std::shared_ptr<const void> value;
    const void* builder = nullptr;  // which row's builder made it
    PyTypeObject* instrument_type = nullptr;
    // The last results: context identity, generation and market stamp (the scenario entry in force), the
    // requests, and the instrument class whose row answered.
    struct Answer {
        std::uint64_t context = 0, generation = 0, market = 0;
        PyTypeObject* instrument_type = nullptr;
        std::vector<core::request::Request> requests;
        core::evaluationresults::EvaluationResults results;
    };
    std::shared_ptr<const Answer> answer;
    BuiltTrade() = default;
    BuiltTrade(const BuiltTrade&) {}
    BuiltTrade& operator=(const BuiltTrade&) {
        value.reset();
        builder = nullptr;
        instrument_type = nullptr;
        answer.reset();
        return *this;
    }
};

struct PyTrade {
    nb::object instrument;
    time::date::Date trade_date;
    core::trade::Side side = core::trade::Side::LongReceive;
    std::optional<double> notional;
    std::optional<double> domestic_notional;
    std::optional<double> foreign_notional;
    double num_contracts = 1.0;
    std::optional<instruments::fixedincome::bondpricinganchor::BondPricingAnchor> pricing_anchor;
    std::optional<time::date::Date> settlement_date;
    std::optional<time::daycounter::DayCounter> spread_day_counter;
    unsigned long thread = 0;
    mutable BuiltTrade built;
};

nb::handle instrument_type();
nb::handle trade_type();
// The held trade of a Trade (or subclass) used on its own thread, else nullptr; another thread raises the
// binding error.
const PyTrade* held_trade(nb::handle obj);

// `__name__` of a type, or "<unknown>" when it cannot be read.
std::string python_type_name(nb::handle type);

// Python pricers by trade class. Holds strong references; types compare by identity.
class PricerRegistry {
public:
    // Adds or replaces (keeping the place); raises when the pricer has no callable `evaluate`.
    void register_pricer(nb::handle trade_type, nb::handle pricer);
    bool unregister(nb::handle trade_type);
    // The pricer for the trade's class along its MRO, then the newest isinstance match; None when none.
    nb::object resolve(nb::handle trade) const;
    // For a Trade used on its own thread, the pricer registered for its instrument's class (as `resolve`); None
    // for anything else. Such a pricer is called with the Trade, whose side and notional it applies.
    nb::object resolve_instrument(nb::handle trade) const;
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<std::pair<nb::object, nb::object>> entries_;
};

// Calls pricer.evaluate(trade, [Request, ...], context) and insists on an EvaluationResults result.
nb::object call_pricer(nb::handle pricer, nb::handle trade, const std::vector<core::request::Request>& requests,
                       nb::handle context);

}  // namespace marivel::python::pricing::extension
