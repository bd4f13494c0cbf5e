#pragma once
// The curve's refusal of a date before its reference date, and how callers recognise it to say which cashflow
// met it.
#include <string_view>

#include "utils/errors.hpp"

namespace marivel::rates::yieldtermstructure::curveerrors {

inline constexpr std::string_view kBeforeReferenceDate = "Date needs to be greater than reference date";

inline MVError before_reference_date() { return MVError::invalid_value(std::string(kBeforeReferenceDate)); }

inline bool is_before_reference_date(const MVError& error) { return error.innermost().detail() == kBeforeReferenceDate; }

}  // namespace marivel::rates::yieldtermstructure::curveerrors
