#pragma once
// A stored fixing that a valuation needs and does not find. Every pricer says it in one wording: the trade, the
// coupon or caplet, the index, the date and under which date of the coupon the fixing is looked up, so that a
// fixing stored under another date (a fixing date where the accrual start is read, or the reverse) shows why it
// was not found, and the call that stores it. The store's own message stays innermost, and with it the
// not-found code.
#include <string_view>
#include <utility>

#include "indices/marketindex.hpp"
#include "quotes/fixingstore.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"
#include "utils/format.hpp"

namespace marivel::pricers::missingfixing {

// `what`: the part of the trade, "leg 1, floating coupon accruing from ... to ..." or "caplet accruing ...";
// `under`: the date of the coupon the fixing is stored under, "the coupon's accrual start".
inline MVError named(MVError error, std::string_view trade, std::string_view what,
                     const indices::marketindex::MarketIndex& index, time::date::Date date, std::string_view under) {
    return std::move(error).context(
        format("trade {}, {}: missing {} fixing for {}, looked up under {}; {} stores it", trade, what, index, date,
               under, quotes::fixingstore::add_call_text(index, date)));
}

// The `under` of a coupon fixed on its accrual start, or, where its index does not fix on that day, on the index's
// business day before it.
inline std::string_view accrual_start_text(time::date::Date accrual_start, time::date::Date fixing_date) {
    return fixing_date == accrual_start ? "the coupon's accrual start"
                                        : "the index's business day before the coupon's accrual start";
}

template <class T>
Result<T> named(Result<T> found, std::string_view trade, std::string_view what,
                const indices::marketindex::MarketIndex& index, time::date::Date date, std::string_view under) {
    if (found) return found;
    return named(std::move(found).error(), trade, what, index, date, under);
}

}  // namespace marivel::pricers::missingfixing
