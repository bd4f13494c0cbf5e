#pragma once
// The terms of the coupon behind one cashflow row. Declared apart from the aggregation so that the result
// tables can hold it without depending on the compressor.
#include <optional>

#include "indices/marketindex.hpp"
#include "instruments/cashflows/payoffops.hpp"
#include "instruments/rates/oisconventions.hpp"
#include "rates/interestrate.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"

namespace marivel::core::cashflowaggregation {

using indices::marketindex::MarketIndex;
using instruments::cashflows::payoffops::PayoffOps;
using instruments::rates::oisconventions::OvernightCouponConventions;
using rates::interestrate::RateDefinition;
using time::date::Date;
using time::daycounter::DayCounter;

struct CouponDetails {
    Date accrual_start;
    Date accrual_end;
    std::optional<MarketIndex> market_index;
    std::optional<MarketIndex> forward_index;
    double notional = 0.0;  // signed like the row's amount
    std::optional<double> rate;
    std::optional<double> spread;
    DayCounter day_counter = DayCounter::Actual360;
    std::optional<RateDefinition> rate_definition;
    std::optional<OvernightCouponConventions> overnight_conventions;
    std::optional<PayoffOps> payoff;  // of an option-embedded coupon

    CouponDetails with_floating_rate(MarketIndex index, double spread_) && {
        market_index = std::move(index);
        spread = spread_;
        return std::move(*this);
    }
    CouponDetails with_forward_index(std::optional<MarketIndex> index) && {
        forward_index = std::move(index);
        return std::move(*this);
    }
    CouponDetails with_payoff(PayoffOps p) && {
        payoff = std::move(p);
        return std::move(*this);
    }

    // Read from Python values handed back to the engine; the key order is the field order. Unknown keys
    // are ignored, and the first missing one of the four required keys is reported.
    template <class V>
    static void describe(V& v) {
        using C = CouponDetails;
        v.record("CouponDetails");
        v.field("accrual_start", &C::accrual_start);
        v.field("accrual_end", &C::accrual_end);
        v.field("market_index", &C::market_index, {.skip_if_none = true});
        v.field("forward_index", &C::forward_index, {.skip_if_none = true});
        v.field("notional", &C::notional);
        v.field("rate", &C::rate, {.skip_if_none = true});
        v.field("spread", &C::spread, {.skip_if_none = true});
        v.field("day_counter", &C::day_counter);
        v.field("rate_definition", &C::rate_definition, {.skip_if_none = true});
        v.field("overnight_conventions", &C::overnight_conventions, {.skip_if_none = true});
        v.field("payoff", &C::payoff, {.skip_if_none = true});
    }

    friend bool operator==(const CouponDetails&, const CouponDetails&) = default;
};

}  // namespace marivel::core::cashflowaggregation
