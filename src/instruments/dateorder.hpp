#pragma once
// The first check of a maker once its dates are known: a product runs from its start to a later maturity.
// Checked before any schedule is built, so the failure names the product and both dates.
#include <string_view>

#include "time/date.hpp"
#include "utils/errors.hpp"
#include "utils/format.hpp"

namespace marivel::instruments::dateorder {

inline Status start_before_maturity(std::string_view product, time::date::Date start, time::date::Date maturity) {
    if (start < maturity) return {};
    return MVError::invalid_value(format("{} maturity date {} must be after its start date {}", product,
                                         maturity.to_string(), start.to_string()));
}

}  // namespace marivel::instruments::dateorder
