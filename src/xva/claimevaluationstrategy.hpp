#pragma once
// How a contingent claim's amount is computed on a path.
#include <memory>
#include <variant>
#include <vector>

#include "instruments/cashflows/payoffops.hpp"
#include "scripting/product.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"

namespace marivel::xva::contigentclaim {
struct ContingentClaim;
}

namespace marivel::xva::claimevaluationstrategy {

using instruments::cashflows::payoffops::PayoffOps;
using time::date::Date;
using time::daycounter::DayCounter;

// A known amount per unit of notional.
struct FixedAmount {
    double amount = 0.0;
};
struct FloatingCoupon {
    double spread = 0.0;
    DayCounter day_counter{};
};
// The payoff sees the rate plus the spread.
struct PayoffCoupon {
    PayoffOps payoff;
    double spread = 0.0;
    DayCounter day_counter{};
};
struct SpotPayoff {
    PayoffOps payoff;
    Date observation_date;
};
struct PathPayoff {
    PayoffOps payoff;
    std::vector<Date> observation_dates;
};
// Claims are immutable once built, so copies of a nested claim share its inner claim.
struct Nested {
    std::shared_ptr<const contigentclaim::ContingentClaim> inner;
};
using Scripted = scripting::product::ScriptedPayoff;

using ClaimEvaluationStrategy =
    std::variant<FixedAmount, FloatingCoupon, PayoffCoupon, SpotPayoff, PathPayoff, Nested, Scripted>;

}  // namespace marivel::xva::claimevaluationstrategy
