/*
 * Decides which calendar and convention a product's dates roll on, and refuses a period that
 * rolling would collapse. A product's own calendar takes precedence; otherwise the calendars of
 * its rate indices are gathered and joined. The resulting Rolling can then be passed to
 * check_rolled_period, which applies it to the start and maturity.
 */
#include "instruments/indexrolling.hpp"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "indices/rateindex.hpp"
#include "utils/format.hpp"

namespace marivel::instruments::indexrolling {

std::optional<Period> length_in_days(Date start, Date maturity) {
    // The difference is held in 64 bits so that the range test runs before the narrowing cast.
    const std::int64_t days = maturity - start;
    if (days < std::numeric_limits<std::int32_t>::min() || days > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return Period(static_cast<std::int32_t>(days), time::enums::TimeUnit::Days);
}

Rolling rolling(const std::optional<Calendar>& calendar, const std::optional<BusinessDayConvention>& convention,
                std::initializer_list<const MarketIndex*> indices, Date start, Date maturity) {
    return rolling(calendar, convention, std::span<const MarketIndex* const>(indices.begin(), indices.size()), start,
                   maturity);
}

Rolling rolling(const std::optional<Calendar>& calendar, const std::optional<BusinessDayConvention>& convention,
                std::span<const MarketIndex* const> indices, Date start, Date maturity) {
    // The indices are not consulted here, so an unset convention stays unset.
    if (calendar) return {calendar, convention};
    std::vector<Calendar> calendars;
    std::optional<BusinessDayConvention> index_convention;
    for (const MarketIndex* index : indices) {
        auto details = index->rate_index_details();
        if (!details) continue;
        Calendar own = (*details)->calendar();
        bool known = false;
        // Calendars are matched by name, so two indices on the same calendar count once and need
        // no joint calendar.
        for (const auto& c : calendars) known = known || c.impl_name() == own.impl_name();
        if (!known) calendars.push_back(std::move(own));
        // The first index with rate details settles the convention, and later ones add only their
        // calendars. If the length does not fit a Period, no convention is taken from the indices.
        if (!index_convention)
            if (auto length = length_in_days(start, maturity))
                index_convention = (*details)->swap_conventions(*length).business_day_convention;
    }
    if (calendars.empty()) return {std::nullopt, convention};
    // A convention given by the caller wins over the index's.
    Rolling out{std::nullopt, convention ? convention : index_convention};
    if (calendars.size() == 1) {
        out.calendar = std::move(calendars.front());
    } else {
        // Two calendars of plain markets always join.
        auto joint = time::calendar::JointCalendar::create(std::move(calendars),
                                                           time::calendar::JointCalendarRule::JoinHolidays);
        // If the join fails, the calendar stays unset while the convention is kept.
        if (joint) out.calendar = Calendar(std::move(*joint));
    }
    return out;
}

Rolling payment_rolling(const std::optional<Calendar>& calendar,
                        const std::optional<BusinessDayConvention>& convention) {
    // An unset convention is treated like Unadjusted; ModifiedFollowing, for example, passes
    // through unchanged.
    if (!convention || *convention == BusinessDayConvention::Unadjusted)
        return {calendar, BusinessDayConvention::Following};
    return {calendar, convention};
}

Status check_rolled_period(const Rolling& rolling, Date start, Date maturity, std::optional<MVError> inner) {
    // Without a calendar nothing rolls, and dates not in order are outside this check. Success
    // here does not report inner, so a caller holding a builder failure must still return it.
    if (!rolling.calendar || !(start < maturity)) return {};
    const auto convention = rolling.convention.value_or(BusinessDayConvention::Unadjusted);
    const Date rolled_start = rolling.calendar->adjust(start, convention);
    const Date rolled_end = rolling.calendar->adjust(maturity, convention);
    // With Following and a Monday to Friday calendar, a Saturday start and a Monday maturity both
    // land on Monday and are refused; a Tuesday maturity leaves one day and passes.
    if (rolled_start < rolled_end) return {};
    MVError error = inner ? std::move(*inner) : MVError::invalid_value("Dates must have at least two elements");
    // The direction the maturity moved picks the message: moved back, the maturity is to blame;
    // otherwise the start rolled forward onto it.
    if (rolled_end < maturity)
        // A month-end weekend maturity that ModifiedFollowing takes back to the Friday it starts on.
        return std::move(error).context(format(
            "its maturity_date {} rolls {} back to {}, onto its start_date {}{}, so no period is left to accrue: give "
            "a maturity_date at least one business day after the start",
            maturity, convention, rolled_end, start,
            rolled_start == start ? std::string() : format(" (rolled to {})", rolled_start)));
    // The bracketed part appears only when the maturity moved as well, as when a Saturday start
    // and a Sunday maturity both roll to Monday.
    return std::move(error).context(format(
        "its start_date {} rolls {} to {}, onto its maturity_date {}{}, so no period is left to accrue: give a "
        "start_date at least one business day before the maturity",
        start, convention, rolled_start, maturity,
        rolled_end == maturity ? std::string() : format(" (rolled to {})", rolled_end)));
}

}  // namespace marivel::instruments::indexrolling
