#pragma once
// The curve's refusal of a date before its reference date, and how callers recognise it to say which cashflow
// met it; and the words around a refusal of a date outside the pillars of a curve that does not extrapolate.
#include <string_view>

#include "time/date.hpp"
#include "utils/errors.hpp"
#include "utils/format.hpp"

namespace marivel::rates::yieldtermstructure::curveerrors {

inline constexpr std::string_view kBeforeReferenceDate = "Date needs to be greater than reference date";

inline MVError before_reference_date() { return MVError::invalid_value(std::string(kBeforeReferenceDate)); }

inline bool is_before_reference_date(const MVError& error) { return error.innermost().detail() == kBeforeReferenceDate; }

// The interpolation's own refusal stays innermost; around it the curve, the date, the pillar it passes and the
// two ways to read it. `pillar` is the first pillar when `before`, else the last.
[[gnu::cold, gnu::noinline]] inline MVError outside_pillars(MVError error, std::string_view curve,
                                                           time::date::Date date, bool before,
                                                           std::string_view pillar) {
    return std::move(error).context(format(
        "{}: {} is {} its {} pillar {} and the curve does not extrapolate (enable_extrapolation=False): give it a "
        "pillar (a quote maturing) on or {} {}, or build it with enable_extrapolation=True",
        curve, date, before ? "before" : "past", before ? "first" : "last", pillar, before ? "before" : "after",
        date));
}

}  // namespace marivel::rates::yieldtermstructure::curveerrors
