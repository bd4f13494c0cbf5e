#pragma once
// A bond trade's settlement date, refused in one wording for every bond kind (fixed, stepped, floating-rate
// note) and road: one before the reference date, and one that leaves nothing to be paid after it.
#include <optional>
#include <string_view>

#include "time/date.hpp"
#include "utils/errors.hpp"
#include "utils/format.hpp"

namespace marivel::pricers::fixedincome::settlement {

using time::date::Date;

// A settlement before the reference date: both dates, and the settlement_date that values.
[[gnu::cold, gnu::noinline]] inline MVError before_reference(Date settlement, Date evaluation_date) {
    return MVError::invalid_value("Bond settlement date cannot precede the evaluation date")
        .context(format("settlement_date {} is before the reference date {}: give a settlement_date on or after {}, "
                        "or leave it out to settle on the reference date",
                        settlement, evaluation_date, evaluation_date));
}

// The refusals of a settlement date on or after what is left to pay: no cashflow, no principal, no time to it.
inline bool nothing_after(const MVError& error) {
    const std::string_view detail = error.innermost().detail();
    return detail == "Bond has no cashflows after settlement" ||
           detail == "Bond has no outstanding principal after settlement" ||
           detail == "Callable bond maturity must follow settlement";
}

// Such a refusal placed on the settlement date, the term at fault: the last payment it passes and `advised`, a
// settlement date that values (none found: the dates between which one does).
[[gnu::cold, gnu::noinline]] inline MVError name_settlement(MVError error, std::string_view trade, Date settlement,
                                                           Date last_payment, std::optional<Date> advised,
                                                           Date earliest) {
    if (advised)
        return std::move(error).context(
            format("trade {}: its settlement_date {} leaves nothing to be paid after it, its last payment being on "
                   "{}: give a settlement_date before {} ({} values), or leave it out to settle on the reference date",
                   trade, settlement, last_payment, last_payment, *advised));
    return std::move(error).context(
        format("trade {}: its settlement_date {} leaves nothing to be paid after it, its last payment being on {}: "
               "give a settlement_date from {} to the day before {}, or leave it out to settle on the reference date",
               trade, settlement, last_payment, earliest, last_payment));
}

}  // namespace marivel::pricers::fixedincome::settlement
