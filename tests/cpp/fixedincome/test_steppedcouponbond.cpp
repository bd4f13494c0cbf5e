// The stepped-coupon bond's constructor: units, templates, percentages and the issuer calls.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "date_literals.hpp"
#include "instruments/fixedincome/steppedcouponbond.hpp"
#include "fixedincome/support.hpp"

namespace steppedcouponbond_test {

namespace {
using namespace marivel;
using marivel::testing::D;
using ad::dual::Dual;
using instruments::cashflows::cashflowtype::CashflowType;
using instruments::cashflows::cashflowtype::Disbursement;
using instruments::cashflows::cashflowtype::Redemption;
using instruments::cashflows::fixedratecoupon::FixedRateCoupon;
using instruments::cashflows::leg::Leg;
using instruments::fixedincome::callschedule::CallScheduleEntry;
using instruments::fixedincome::steppedcouponbond::SteppedCouponBond;
using instruments::fixedincome::steppedcouponbond::validate_notional_percentages;
using rates::interestrate::InterestRate;
using rates::interestrate::RateDefinition;
using time::daycounter::DayCounter;
using time::enums::Frequency;

using fixedincome_support::error_text;

// A coupon definition reduced to its rate: the three dates are default-constructed and the
// notional is 1.0, so the rate is the one thing a test varies. Passing NaN yields the template
// that the finiteness check in ConstructorChecks must refuse.
CashflowType<Dual> fixed_template(double rate) {
    const time::date::Date p;
    return FixedRateCoupon<Dual>(
        InterestRate<Dual>{Dual::constant(rate), RateDefinition{DayCounter::Actual360, {}, Frequency::Annual}}, 1.0, p, p, p);
}

// Issued 2025-01-15, one coupon to 2030-01-15.
Leg<Dual> simple_leg() {
    // Both leg dates are the final payment date, 2030-01-15. The issue date 2025-01-15 appears
    // just in the disbursement and in the coupon's accrual start, so the "start 2025-01-15" in the
    // call-window errors cannot come from leg.start_date.
    Leg<Dual> leg;
    leg.start_date = D("2030-01-15");
    leg.end_date = D("2030-01-15");
    // The disbursement goes in first because ConstructorChecks removes the first cash flow to get
    // a leg without one. Its amount is positive, like the redemption's.
    leg.cashflows.push_back(Disbursement<Dual>{Dual::constant(100.0), D("2025-01-15")});
    leg.cashflows.push_back(FixedRateCoupon<Dual>(
        InterestRate<Dual>{Dual::constant(0.05), RateDefinition{DayCounter::Actual360, {}, Frequency::Annual}}, 100.0,
        D("2025-01-15"), D("2030-01-15"), D("2030-01-15")));
    leg.cashflows.push_back(Redemption<Dual>{Dual::constant(100.0), D("2030-01-15")});
    return leg;
}

// The defaults form a bond that is accepted, so a test can change one argument and attribute the
// error to it. The arguments are positional: replacing the leg means repeating percentages, units
// and coupons. Default arguments are evaluated anew on each call, so moving them into new_ takes
// nothing from the next call.
Result<SteppedCouponBond> bond(std::vector<CallScheduleEntry> calls, std::vector<double> percentages = {1.0},
                               double units = 100.0, std::vector<CashflowType<Dual>> coupons = {fixed_template(0.05)},
                               Leg<Dual> leg = simple_leg()) {
    return SteppedCouponBond::new_("B", std::move(leg), currencies::currency::Currency::EUR, std::move(coupons),
                                   std::move(percentages), std::move(calls), units);
}

// Calls the validator directly, without a bond around it. ConstructorChecks repeats one of these
// failures through new_ to show that the constructor applies the same check and passes its text on
// unchanged.
TEST(SteppedCouponBond, NotionalPercentages) {
    struct Row {
        std::vector<double> percentages;
        const char* expected;
    };
    // The range is open at 0 and closed at 1. Equal neighbours pass, as 0.5 after 0.5, while a
    // rise from 0.5 to 0.7 fails. The first value is compared with 1.0 within a tolerance: 1.0 -
    // 5e-13 passes and 0.9 does not. NaN is reported as a range error.
    const Row rows[] = {
        {{1.0, 0.5, 0.5}, "ok"},
        {{1.0 - 5e-13, 0.25}, "ok"},
        {{}, "Invalid value error: Stepped-coupon bond requires at least one notional percentage"},
        {{1.0, 0.0}, "Invalid value error: Outstanding-notional percentages must be in (0, 1], got 0"},
        {{1.0, 1.5}, "Invalid value error: Outstanding-notional percentages must be in (0, 1], got 1.5"},
        {{1.0, std::nan("")}, "Invalid value error: Outstanding-notional percentages must be in (0, 1], got NaN"},
        // The range of every value is checked before the first value.
        {{0.9, -0.1}, "Invalid value error: Outstanding-notional percentages must be in (0, 1], got -0.1"},
        {{0.9}, "Invalid value error: The first outstanding-notional percentage must be 1.0"},
        {{1.0, 0.5, 0.7}, "Invalid value error: Outstanding-notional percentages must be non-increasing"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(error_text(validate_notional_percentages(r.percentages)), r.expected) << r.percentages.size();
}

TEST(SteppedCouponBond, ConstructorChecks) {
    const char* window = "Invalid value error: Bond call window {} through {} must follow start 2025-01-15 and precede final payment 2030-01-15";
    // Fills the two placeholders from left to right. The second find reaches the second "{}"
    // because the first has already been replaced by a date. A call without an end date is
    // reported with its start in both places, hence the repeated 2025-01-15 in one row.
    auto window_text = [&](const char* a, const char* b) {
        std::string s = window;
        s.replace(s.find("{}"), 2, a);
        s.replace(s.find("{}"), 2, b);
        return s;
    };
    // A row holds a function instead of a finished result, so the bond is built in the loop below.
    // The row that captures no_advance by reference needs that leg to outlive the table.
    struct Row {
        std::function<Result<SteppedCouponBond>()> make;
        std::string expected;
    };
    // Erasing the first cash flow drops the disbursement and keeps the coupon and the redemption.
    Leg<Dual> no_advance = simple_leg();
    no_advance.cashflows.erase(no_advance.cashflows.begin());
    // Call windows must lie strictly inside the bond's life: 2025-01-16 through 2030-01-14 passes,
    // but starting on 2025-01-15 or ending on 2030-01-15 fails. Windows include both ends, so two
    // that share 2027-06-15 overlap, while one ending that day and one starting on 2027-06-16 do
    // not. The last row lists those two in reverse, so the overlap check cannot depend on input
    // order.
    const Row rows[] = {
        {[] { return bond({}); }, "ok"},
        {[] { return bond({}, {1.0}, 0.0); }, "Invalid value error: Stepped-coupon bond units must be finite and positive"},
        {[] { return bond({}, {1.0}, std::numeric_limits<double>::infinity()); },
         "Invalid value error: Stepped-coupon bond units must be finite and positive"},
        {[] { return bond({}, {1.0}, 100.0, {}); }, "Invalid value error: Stepped-coupon bond requires at least one coupon definition"},
        {[] { return bond({}, {1.0}, 100.0, {fixed_template(std::nan(""))}); },
         "Invalid value error: Coupon rates and spreads must be finite"},
        {[] { return bond({}, {1.0, 0.0}); }, "Invalid value error: Outstanding-notional percentages must be in (0, 1], got 0"},
        {[&] { return bond({}, {1.0}, 100.0, {fixed_template(0.05)}, no_advance); },
         "Invalid value error: Stepped-coupon bond leg requires an initial disbursement"},
        {[] { return bond({{D("2025-01-16"), D("2030-01-14"), 100.0}}); }, "ok"},
        {[] { return bond({{D("2025-01-15"), std::nullopt, 100.0}}); }, window_text("2025-01-15", "2025-01-15")},
        {[] { return bond({{D("2027-01-15"), D("2030-01-15"), 100.0}}); }, window_text("2027-01-15", "2030-01-15")},
        // The entry's own check comes before the comparison with the bond's dates.
        {[] { return bond({{D("2031-01-15"), D("2031-01-14"), 100.0}}); },
         "Invalid value error: Bond call window end date must not precede its start date"},
        {[] { return bond({{D("2027-01-15"), std::nullopt, 0.0}}); },
         "Invalid value error: Bond call strike must be finite and positive, got 0"},
        {[] { return bond({{D("2027-01-15"), std::nullopt, 100.0}, {D("2027-01-15"), std::nullopt, 101.0}}); },
         "Invalid value error: Bond call schedule contains overlapping inclusive windows"},
        {[] { return bond({{D("2027-01-15"), D("2027-06-15"), 100.0}, {D("2027-06-15"), std::nullopt, 101.0}}); },
         "Invalid value error: Bond call schedule contains overlapping inclusive windows"},
        {[] { return bond({{D("2027-06-16"), std::nullopt, 101.0}, {D("2027-01-15"), D("2027-06-15"), 100.0}}); }, "ok"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(error_text(rows[i].make()), rows[i].expected) << "row " << i;
}

// Covers what the constructor changes in its input: it sorts the calls by start date and sets the
// leg's side to LongReceive, whatever side the caller gave.
TEST(SteppedCouponBond, CallsAreStoredSortedAndTheLegReceives) {
    Leg<Dual> paying = simple_leg();
    paying.side = core::trade::Side::PayShort;
    // The starts are given as 2029, 2026, 2027 and must come back as 2026, 2027, 2029. A mere
    // reversal of the input would not produce that order.
    auto b = bond({{D("2029-01-15"), std::nullopt, 100.0}, {D("2026-01-15"), D("2026-03-15"), 102.0},
                   {D("2027-01-15"), std::nullopt, 101.0}},
                  {1.0}, 100.0, {fixed_template(0.05)}, paying);
    // Stops the test on failure, since the lines below dereference b.
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    const auto& calls = b->call_schedule();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].start_date, D("2026-01-15"));
    EXPECT_EQ(calls[1].start_date, D("2027-01-15"));
    EXPECT_EQ(calls[2].start_date, D("2029-01-15"));
    EXPECT_EQ(b->leg().side, core::trade::Side::LongReceive);
    EXPECT_EQ(b->units(), 100.0);
    // The trade has no identifier of its own here; the "B" expected below is the one that bond()
    // passes to new_.
    const instruments::fixedincome::steppedcouponbond::SteppedCouponBondTrade trade{
        *b, {}, 1.0, D("2025-01-15"), std::nullopt, core::trade::Side::LongReceive, std::nullopt};
    EXPECT_EQ(trade.identifier(), "B");
    // The request for a yield convention comes back as an error value that names the measures to
    // use instead, so callers must check the result before reading a rate definition.
    EXPECT_EQ(error_text(trade.yield_rate_definition()),
              "Invalid value error: Yield-to-maturity and modified duration are not defined for SteppedCouponBond; use "
              "price, OAS, and sensitivities");
}

}  // namespace

}  // namespace steppedcouponbond_test
