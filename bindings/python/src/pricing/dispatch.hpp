#pragma once
// The evaluation dispatch of PricingContext.evaluate: registered Python pricers first, then portfolios, then
// the built-in rows, one per product class, tried in a fixed order. A product adds its row from its own
// source file with MARIVEL_DISPATCH_ROW; see docs/architecture.md, "Python product classes".
#include <nanobind/nanobind.h>

#include <memory>
#include <utility>
#include <vector>

#include "core/collateral.hpp"
#include "core/evaluationresults.hpp"
#include "core/marketdatahandling/marketview.hpp"
#include "core/request.hpp"
#include "pricing/context.hpp"
#include "pricing/extension.hpp"
#include "utils/errors.hpp"

namespace marivel::python::pricing::dispatch {

namespace nb = nanobind;

// What a row is handed: the trade's instrument (an instance of the row's class), the trade, the context and
// its market view (recording is off), and the checked requests.
struct Call {
    nb::handle instrument;
    const extension::PyTrade& trade;
    const context::PyContext& context;
    const std::vector<core::request::Request>& requests;
    const core::marketdatahandling::marketview::MarketView& view;
};

struct Row {
    int order;                          // the row's place in the order of tries
    nb::handle (*type)();               // the product class; its instances and subclasses match
    nb::object (*evaluate)(const Call&);  // a new EvaluationResults, or raises
    // Rows whose value is a quote rather than an amount (rate futures): a portfolio refuses to add them up
    // for Value or Sensitivities unless a Python pricer is registered for the member.
    bool quote_valued = false;
};

struct RowRegistrar {
    explicit RowRegistrar(Row row);
};

// The call's engine trade: made by `build` on the first evaluation of the Trade object and kept with it for
// the next ones (the market is not part of it, so scenarios and changed inputs need nothing dropped).
// A failed build keeps nothing, so the next evaluation fails the same way.
template <class Built, class Build>
std::shared_ptr<const Built> built_trade(const Call& call, Build&& build) {
    static const char builder = 0;
    auto& kept = call.trade.built;
    PyTypeObject* type = Py_TYPE(call.instrument.ptr());
    if (kept.builder == &builder && kept.instrument_type == type)
        return std::static_pointer_cast<const Built>(kept.value);
    auto made = std::make_shared<const Built>(build());
    kept.value = made;
    kept.builder = &builder;
    kept.instrument_type = type;
    return made;
}

// The rows in the order of tries.
const std::vector<Row>& rows();

// PricingContext.evaluate: the context object checked and borrowed, then evaluate_trade.
nb::object evaluate(nb::handle context, nb::handle trade, nb::handle requests);

// The engine pricer's answer as a new EvaluationResults; an engine error raised through mv_err, and so is an
// answer that is not a finite number (core::evaluationresults::check_finite).
nb::object finish(Result<core::evaluationresults::EvaluationResults> results);

// The discount policies a row hands its pricer.
std::unique_ptr<core::collateral::DiscountPolicy> csa_policy(const context::PyContext& c);
// The context's own fixed-income policy when it has one (its preference deciding), else one mapping the base
// currency to the base index with the given preference.
core::collateral::FixedIncomeDiscountPolicy bond_discount_policy(const context::PyContext& c, bool prefer_instrument_index);
core::collateral::FixedIncomeDiscountPolicy build_loan_discount_policy(const context::PyContext& c);

nb::handle portfolio_type();

// The refusal of a product valued on a model that no pricer configuration of the context gives, with the entry to
// add: "EuropeanSwaption requires a pricer configuration: trade SW is valued on a Hull-White model that the
// context's pricer_configurations provide, such as PricerConfiguration.from_dict({...})". `pricer`: the pricer's
// dict form; `model_index`: the dict form of the index the model goes on; `tail`: what follows the entry.
std::string missing_pricer_configuration(std::string_view instrument_type, std::string_view trade,
                                         std::string_view model, std::string_view pricer,
                                         std::string_view model_index, std::string_view tail = {});

}  // namespace marivel::python::pricing::dispatch

#define MARIVEL_DISPATCH_ROW_CAT2(a, b) a##b
#define MARIVEL_DISPATCH_ROW_CAT(a, b) MARIVEL_DISPATCH_ROW_CAT2(a, b)
// One row of the built-in dispatch, from the product's own source file:
//     MARIVEL_DISPATCH_ROW(2, &swap_type, &evaluate_swap);
#define MARIVEL_DISPATCH_ROW(order, type, evaluate, ...)                                             \
    static const ::marivel::python::pricing::dispatch::RowRegistrar MARIVEL_DISPATCH_ROW_CAT(        \
        marivel_dispatch_row_, __LINE__)(::marivel::python::pricing::dispatch::Row{order, type, evaluate, ##__VA_ARGS__})
