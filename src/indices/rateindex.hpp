#pragma once
// The market conventions of an interest-rate index and of the standard swap on it.
#include <cstdint>
#include <string_view>

#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "rates/interestrate.hpp"
#include "time/calendar.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "time/period.hpp"

namespace marivel::indices::rateindex {

using currencies::currency::Currency;
using marketindex::MarketIndex;
using marketindex::MarketIndexDetails;
using rates::interestrate::RateDefinition;
using time::calendar::Calendar;
using time::daycounter::DayCounter;
using time::enums::BusinessDayConvention;
using time::enums::Frequency;
using time::period::Period;

// The standard swap paying a fixed rate against the index.
struct SwapConventions {
    RateDefinition fixed_rate_definition;
    std::int32_t settlement_days;  // business days on the index calendar from trade date to start
    Frequency fixed_leg_frequency;
    Frequency floating_leg_frequency;
    DayCounter floating_day_counter;
    BusinessDayConvention business_day_convention;

    friend bool operator==(const SwapConventions&, const SwapConventions&) = default;
};

class RateIndexDetails : public MarketIndexDetails {
public:
    virtual Currency currency() const = 0;
    // A fresh calendar value on every call, with no added or removed holidays.
    virtual Calendar calendar() const = 0;
    virtual RateDefinition rate_definition() const = 0;
    virtual SwapConventions swap_conventions(const Period& tenor) const = 0;
    virtual std::int64_t fixing_lag() const = 0;
    virtual MarketIndex market_index() const = 0;
    virtual Frequency frequency() const = 0;
    virtual bool is_in_arrears() const = 0;
};

}  // namespace marivel::indices::rateindex
