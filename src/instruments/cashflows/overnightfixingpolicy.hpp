#pragma once
// The rate of an overnight coupon under the pricing context's fixing policy: with fixings anchored, daily
// observations before the evaluation date read stored fixings; every other day is projected from the
// forward curve's discount factors. The daily algorithm itself is the coupon's.
#include <map>
#include <optional>

#include "ad/dual.hpp"
#include "instruments/cashflows/floatingratecoupon.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/input.hpp"

namespace marivel::instruments::cashflows::floatingratecoupon {

// The forward curve's discount factor at a date.
using DiscountFactorSource = utils::serialization::FunctionRef<Result<ad::dual::Dual>(Date)>;
// The stored fixing of the coupon's forward index on exactly a date, or none.
using StoredFixingSource = utils::serialization::FunctionRef<std::optional<double>(Date)>;

// One index's stored fixings as a started coupon reads them: the value on a date before the evaluation date, or
// none (later dates are projected).
struct StoredFixings {
    const std::map<Date, double>* series = nullptr;
    Date evaluation;
    std::optional<double> operator()(Date d) const {
        if (!series || !(d < evaluation)) return std::nullopt;
        auto it = series->find(d);
        if (it == series->end()) return std::nullopt;
        return it->second;
    }
};

// The stored fixings of `index` among a market-data answer's fixings by index.
template <class FixingsByIndex>
StoredFixings stored_fixings(const FixingsByIndex& fixings, const MarketIndex& index, Date evaluation) {
    auto it = fixings.find(index);
    return StoredFixings{it == fixings.end() ? nullptr : &it->second, evaluation};
}

// Stored fixings enter as inputs without derivatives of their own; derivatives flow from the discount
// factors and, when it compounds daily, the spread.
Result<ad::dual::Dual> overnight_rate_with_fixing_policy(const FloatingRateCoupon<ad::dual::Dual>& coupon,
                                                         Date evaluation_date, bool anchor_fixings,
                                                         DiscountFactorSource discount_factor,
                                                         StoredFixingSource fixing);

// A unit coupon on `index` over [start, end) under the index's standard overnight conventions, accruing on
// `day_counter`: how a coupon paying the index accumulated over its accrual (`pays_accumulated_index`) compounds
// its daily fixings once started, whatever observation it was given.
Result<FloatingRateCoupon<ad::dual::Dual>> accumulating_coupon(const MarketIndex& index, Date start, Date end,
                                                               time::daycounter::DayCounter day_counter);

}  // namespace marivel::instruments::cashflows::floatingratecoupon
