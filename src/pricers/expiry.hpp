#pragma once
// A trade whose expiry (or delivery) has passed, or that was booked after it, is refused in one wording: the
// trade, what of it ends, the dates and what to do. A message the pricer has always given stays innermost.
// A trade booked on its expiry date is neither: it is valued at its payoff.
#include <string_view>
#include <utility>

#include "time/date.hpp"
#include "utils/errors.hpp"
#include "utils/format.hpp"

namespace marivel::pricers::expiry {

// "trade E: the equity option on EQ:ACME expired on 2025-01-28, before the reference date 2025-01-29; value it on
// a reference date up to its expiry, or leave it out". `what`: "equity option on EQ:ACME"; `event`: "expired on
// 2025-01-28"; `until`: "its expiry".
inline std::string passed(std::string_view trade, std::string_view what, std::string_view event,
                          time::date::Date reference, std::string_view until) {
    return format("trade {}: the {} {}, before the reference date {}; value it on a reference date up to {}, or "
                  "leave it out",
                  trade, what, event, reference, until);
}

// "trade E: the equity option on EQ:ACME expires on 2025-01-20, before its trade date 2025-01-29; book it on or
// before its expiry", around the pricer's own "time to expiry must be positive".
inline MVError before_trade_date(std::string_view trade, std::string_view what, std::string_view event,
                                 time::date::Date trade_date, std::string_view until) {
    return MVError::invalid_value("time to expiry must be positive")
        .context(format("trade {}: the {} {}, before its trade date {}; book it on or before {}", trade, what, event,
                        trade_date, until));
}

// An option that cannot be valued on `reference`: expiring before its own trade date (a booking error) or before
// the reference date (expired). An expiry on either date is valued at the payoff.
inline Status check_option(std::string_view trade, std::string_view what, time::date::Date trade_date,
                           time::date::Date reference, time::date::Date expiry) {
    if (expiry < trade_date)
        return before_trade_date(trade, what, format("expires on {}", expiry), trade_date, "its expiry");
    if (expiry < reference)
        return MVError::invalid_value(passed(trade, what, format("expired on {}", expiry), reference, "its expiry"));
    return {};
}

}  // namespace marivel::pricers::expiry
