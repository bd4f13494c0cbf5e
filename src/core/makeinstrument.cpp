/*
 * Settles a maker's date-or-tenor input into one date, or an error built from the field's name.
 */
#include "core/makeinstrument.hpp"

#include <string>

#include "utils/format.hpp"

namespace marivel::core::makeinstrument {

Result<time::date::Date> resolve_date(std::optional<time::date::Date> date, std::optional<time::period::Period> tenor,
                                      time::date::Date reference, std::string_view field,
                                      const time::calendar::Calendar& calendar,
                                      time::enums::BusinessDayConvention convention, bool end_of_month) {
    if (date && tenor) return MVError::invalid_value(format("Supply a date or a tenor for {}, not both", field));
    if (date) {
        // A default-constructed date given explicitly is an error of its own, distinct from a date
        // not given at all.
        if (*date == time::date::Date()) return MVError::invalid_value(format("{} must not be empty", field));
        return *date;
    }
    // Only a tenor goes through the calendar and convention; an explicit date was returned above
    // unadjusted.
    if (tenor) return calendar.advance(reference, tenor->length(), tenor->units(), convention, end_of_month);
    return MVError::value_not_set(std::string(field));
}

}  // namespace marivel::core::makeinstrument
