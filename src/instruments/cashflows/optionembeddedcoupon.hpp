#pragma once
// A coupon whose annual rate is a payoff of the index fixing (capped, floored, collared or leveraged),
// plus a spread added after the payoff.
#include <optional>

#include "ad/dual.hpp"
#include "indices/marketindex.hpp"
#include "instruments/cashflows/cashflow.hpp"
#include "instruments/cashflows/coupons.hpp"
#include "instruments/cashflows/payoffops.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"

namespace marivel::instruments::cashflows::optionembeddedcoupon {

using indices::marketindex::MarketIndex;
using payoffops::PayoffOps;
using time::date::Date;
using time::daycounter::DayCounter;

template <class T>
struct OptionEmbeddedCoupon final : cashflow::Cashflow<T>, coupons::NonLinearCoupon<T> {
    std::optional<T> fixing;
    PayoffOps payoff;
    MarketIndex market_index;
    double notional = 0.0;
    T spread{};
    Date accrual_start_date;
    Date accrual_end_date;
    Date payment_date;
    // Absent: the day counter of the index's quoting convention.
    std::optional<DayCounter> day_counter;

    OptionEmbeddedCoupon(PayoffOps payoff, MarketIndex market_index, double notional, T spread,
                         Date accrual_start_date, Date accrual_end_date, Date payment_date,
                         std::optional<DayCounter> day_counter = std::nullopt)
        : payoff(std::move(payoff)), market_index(std::move(market_index)), notional(notional),
          spread(std::move(spread)), accrual_start_date(accrual_start_date), accrual_end_date(accrual_end_date),
          payment_date(payment_date), day_counter(day_counter) {}

    // The coupon's accrual basis: its own, else the index's ("Index is not rate index" for other indices).
    Result<DayCounter> resolved_day_counter() const;
    // (payoff(fixing) + spread) x (year fraction x notional); not-found "Fixing not set" without a fixing.
    Result<T> accrued_amount(Date start, Date end) const override;
    Result<T> amount() const override;
};

extern template struct OptionEmbeddedCoupon<double>;
extern template struct OptionEmbeddedCoupon<ad::dual::Dual>;

}  // namespace marivel::instruments::cashflows::optionembeddedcoupon
