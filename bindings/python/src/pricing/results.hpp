#pragma once
// The Python `EvaluationResults`: the figures, sensitivities and cash-flow rows of one valuation, kept as
// plain Python-side values, with the DataFrame views made on demand.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/coupondetails.hpp"
#include "core/evaluationresults.hpp"
#include "time/date.hpp"

namespace marivel::python::pricing::results {

namespace nb = nanobind;

// One cash-flow row as given: dates and currencies stay texts until the results go back to the engine.
struct CashflowRow {
    std::string payment_date;
    std::string type;
    double amount = 0.0;
    std::string currency;
    std::optional<double> fixing;
    double accrual_period = 0.0;
    std::optional<double> caplet_strike;
    std::optional<double> floorlet_strike;
    std::uint64_t leg_index = 0;
    std::optional<core::cashflowaggregation::CouponDetails> coupon_details;

    // The required keys come first, so the first missing one is reported in this order.
    template <class V>
    static void describe(V& v) {
        using R = CashflowRow;
        v.record("CashflowInput");
        v.field("payment_date", &R::payment_date);
        v.field("type", &R::type, {.aliases = {"cashflow_type"}});
        v.field("amount", &R::amount);
        v.field("currency", &R::currency);
        v.field("fixing", &R::fixing, {.skip_if_none = true});
        v.field("accrual_period", &R::accrual_period, {.defaulted = true});
        v.field("caplet_strike", &R::caplet_strike, {.skip_if_none = true});
        v.field("floorlet_strike", &R::floorlet_strike, {.skip_if_none = true});
        v.field("leg_index", &R::leg_index, {.defaulted = true});
        v.field("coupon_details", &R::coupon_details, {.skip_if_none = true});
    }
};

struct PyEvaluationResults {
    std::string identifier;
    time::date::Date evaluation_date;
    std::optional<double> price;
    std::optional<double> yield_to_maturity;
    std::optional<double> modified_duration;
    std::optional<double> z_spread;
    std::optional<double> oas;
    std::optional<double> fair_rate;
    std::optional<std::vector<std::pair<std::string, double>>> sensitivities;  // raw, duplicates kept
    std::optional<std::vector<CashflowRow>> cashflows;  // present but empty differs from absent
};

nb::handle type_object();

// A new Python object with the engine results' figures, sensitivities and rows. Raises invalid_value
// "Mismatched sensitivity keys and values" when the engine's labels and exposures differ in length.
nb::object from_mv(const core::evaluationresults::EvaluationResults& results);
PyEvaluationResults from_engine(const core::evaluationresults::EvaluationResults& results);

// Engine results of the Python values; a row's payment date or currency that does not parse is raised.
core::evaluationresults::EvaluationResults to_mv(const PyEvaluationResults& results);

// The held results of an `EvaluationResults` instance (or subclass), else nullptr.
const PyEvaluationResults* held(nb::handle obj);

}  // namespace marivel::python::pricing::results
