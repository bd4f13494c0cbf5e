#pragma once
// The calendar and business-day convention a product's dates roll on. A product with a calendar of its own
// keeps it; one without rolls as the swap maker settles a swap: on its index's calendar, by the business-day
// convention of the index's swap conventions for the product's length, so that its payments and fixings
// fall on the index's business days.
#include <initializer_list>
#include <optional>
#include <span>

#include "utils/errors.hpp"

#include "indices/marketindex.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"

namespace marivel::instruments::indexrolling {

using indices::marketindex::MarketIndex;
using time::calendar::Calendar;
using time::date::Date;
using time::enums::BusinessDayConvention;
using time::period::Period;

// A product's length in days, the tenor an index's swap conventions are asked for (not months or years);
// none when it does not fit 32 bits.
std::optional<Period> length_in_days(Date start, Date maturity);

struct Rolling {
    std::optional<Calendar> calendar;                 // none: the leg builder's, every day a business day
    std::optional<BusinessDayConvention> convention;  // none: the leg builder's, Unadjusted
};

// The product's own calendar and convention when it has a calendar. Without one, the calendar of its indices
// (a business day where every one of them is open) and, unless a convention is given, the convention of the
// first index's swap conventions for the product's length. Indices without rate conventions add nothing; with
// none left the product stays as given.
Rolling rolling(const std::optional<Calendar>& calendar, const std::optional<BusinessDayConvention>& convention,
                std::initializer_list<const MarketIndex*> indices, Date start, Date maturity);
Rolling rolling(const std::optional<Calendar>& calendar, const std::optional<BusinessDayConvention>& convention,
                std::span<const MarketIndex* const> indices, Date start, Date maturity);

// How a product with a calendar of its own rolls the dates it pays on: by its convention, and Following where that
// leaves them unadjusted (its accruals keep the schedule's dates, its payments still fall on business days).
Rolling payment_rolling(const std::optional<Calendar>& calendar,
                        const std::optional<BusinessDayConvention>& convention);

// Where a product from `start` to `maturity` (given in that order) has no period left once both roll by `rolling`
// (its start rolled onto its maturity, or its maturity rolled back onto its start, so that the principal would be
// repaid when it is lent), the refusal naming both dates and the fix around `inner`, the builder's own failure, or
// "Dates must have at least two elements" when it built; success otherwise.
Status check_rolled_period(const Rolling& rolling, Date start, Date maturity,
                           std::optional<MVError> inner = std::nullopt);

}  // namespace marivel::instruments::indexrolling
