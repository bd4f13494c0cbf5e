#pragma once
// Single-name credit default swaps: a running premium against protection on a credit index.
#include <optional>
#include <string>
#include <vector>

#include "core/collateral.hpp"
#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "instruments/positiontrade.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "time/enums.hpp"
#include "utils/errors.hpp"

namespace marivel::instruments::credit::creditdefaultswap {

using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using time::date::Date;
using time::daycounter::DayCounter;
using time::enums::Frequency;

// One premium period: accrues from `start` to `end` and is paid, and discounted, on `payment`.
struct PremiumPeriod {
    Date start;
    Date end;
    Date payment;
};

// The calendar a CDS discounted on `discount_index` rolls its premium dates on: the index's, weekends alone for
// an index without rate conventions.
time::calendar::Calendar premium_calendar(const MarketIndex& discount_index);

// The premium periods of a CDS from `start` to `maturity`, as the standard contract has them: dates stepped back
// from the maturity and rolled Following on `calendar`; the last period accrues to the maturity itself and is
// paid on the business day it ends. A credit curve's quotes are built from the same periods as a traded swap.
Result<std::vector<PremiumPeriod>> premium_periods(Date start, Date maturity, Frequency frequency,
                                                   const time::calendar::Calendar& calendar);

class CreditDefaultSwap final : public core::collateral::Discountable {
public:
    // Refuses a credit index of another kind, a maturity not after the start and a recovery outside [0, 1).
    static Result<CreditDefaultSwap> new_(std::string identifier, MarketIndex credit_index, MarketIndex discount_index,
                                          Currency currency, Date start_date, Date maturity_date,
                                          Frequency premium_frequency, DayCounter day_counter, double spread,
                                          double recovery);

    std::string identifier() const { return identifier_; }
    const MarketIndex& credit_index() const { return credit_index_; }
    double spread() const { return spread_; }
    double recovery() const { return recovery_; }
    Date start_date() const { return start_date_; }
    Date maturity_date() const { return maturity_date_; }
    Frequency premium_frequency() const { return premium_frequency_; }
    DayCounter day_counter() const { return day_counter_; }
    time::calendar::Calendar premium_calendar() const;  // of its discount index
    // Its own premium periods, or the schedule builder's error.
    Result<std::vector<PremiumPeriod>> premium_periods() const;
    core::instrument::AssetClass asset_class() const override { return core::instrument::AssetClass::Credit; }
    std::optional<MarketIndex> discount_index() const override { return discount_index_; }
    Currency currency() const override { return currency_; }

private:
    CreditDefaultSwap() = default;

    std::string identifier_;
    MarketIndex credit_index_;
    MarketIndex discount_index_;
    double spread_ = 0.0;
    double recovery_ = 0.0;
    Date start_date_;
    Date maturity_date_;
    Frequency premium_frequency_ = Frequency::Quarterly;
    DayCounter day_counter_ = DayCounter::Actual360;
    Currency currency_;
};

static_assert(core::instrument::Instrument<CreditDefaultSwap>);

using CdsTrade = positiontrade::PositionTrade<CreditDefaultSwap>;

}  // namespace marivel::instruments::credit::creditdefaultswap
