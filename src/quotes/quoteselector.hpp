#pragma once
// How consumers read quotes: from a plain store, or from a view that applies a scenario's shocks.
#include <optional>
#include <string_view>

#include "quotes/quote.hpp"
#include "time/date.hpp"

namespace marivel::quotes::quoteselector {

class QuoteSelector {
public:
    virtual ~QuoteSelector() = default;
    // A copy of the quote whose identifier equals the argument ignoring ASCII case; none when absent.
    virtual std::optional<quote::Quote> select(std::string_view identifier) const = 0;
    // The date on which the selected quotes hold.
    virtual time::date::Date reference_date() const = 0;
};

}  // namespace marivel::quotes::quoteselector
