/*
 * Checks the parts of a callable bond and assembles them only when they agree. Inputs that can be
 * judged alone come first (units, coupons, percentages), then the calls, which are measured
 * against dates read from the leg. The constructor is private, so a bond made by the factory
 * starts out with sorted call windows that do not overlap.
 */
#include "instruments/fixedincome/steppedcouponbond.hpp"

#include <algorithm>
#include <cmath>

#include "utils/format.hpp"

namespace marivel::instruments::fixedincome::steppedcouponbond {

using cashflows::cashflowtype::Disbursement;

Status validate_notional_percentages(const std::vector<double>& percentages) {
    if (percentages.empty())
        return MVError::invalid_value("Stepped-coupon bond requires at least one notional percentage");
    // The finite test catches NaN and infinities before the range is considered.
    for (double p : percentages)
        if (!std::isfinite(p) || !(p > 0.0) || p > 1.0)
            return MVError::invalid_value(format("Outstanding-notional percentages must be in (0, 1], got {}", p));
    // The tolerance only works downwards, because anything above 1.0 has already been refused: 1.0
    // - 1e-13 passes here.
    if (!(std::fabs(percentages.front() - 1.0) <= 1e-12))
        return MVError::invalid_value("The first outstanding-notional percentage must be 1.0");
    // Equal neighbours are allowed, so {1.0, 0.75, 0.75} passes while {1.0, 0.5, 0.6} fails at the
    // last entry.
    for (std::size_t i = 1; i < percentages.size(); ++i)
        if (percentages[i] > percentages[i - 1])
            return MVError::invalid_value("Outstanding-notional percentages must be non-increasing");
    return {};
}

Result<SteppedCouponBond> SteppedCouponBond::new_(std::string identifier, Leg<Dual> leg,
                                                  currencies::currency::Currency currency,
                                                  std::vector<CashflowType<Dual>> coupons,
                                                  std::vector<double> notional_percentages,
                                                  std::vector<CallScheduleEntry> call_schedule, double units,
                                                  time::calendar::Calendar calendar) {
    if (!std::isfinite(units) || !(units > 0.0))
        return MVError::invalid_value("Stepped-coupon bond units must be finite and positive");
    if (coupons.empty()) return MVError::invalid_value("Stepped-coupon bond requires at least one coupon definition");
    for (const auto& c : coupons) MV_CHECK(c.validate_coupon());
    MV_CHECK(validate_notional_percentages(notional_percentages));

    // The issue date is the payment date of the first disbursement in the leg's own order; later
    // ones are not looked at.
    std::optional<time::date::Date> issue;
    for (const auto& cf : leg.cashflows)
        if (const auto* d = cf.get_if<Disbursement<Dual>>()) {
            issue = d->payment_date;
            break;
        }
    if (!issue) return MVError::invalid_value("Stepped-coupon bond leg requires an initial disbursement");
    const time::date::Date final_payment = leg.end_date;
    // Both bounds are strict. With issue on day 0 and final payment on day 100, the widest window
    // accepted is day 1 through day 99.
    for (const auto& call : call_schedule) {
        MV_CHECK(call.validate());
        if (!(call.start_date > *issue) || !(call.effective_end() < final_payment))
            return MVError::invalid_value(format("Bond call window {} through {} must follow start {} and precede final payment {}",
                                                 call.start_date, call.effective_end(), *issue, final_payment));
    }
    // Sorting by start lets the overlap check below compare neighbours only.
    std::stable_sort(call_schedule.begin(), call_schedule.end(),
                     [](const CallScheduleEntry& a, const CallScheduleEntry& b) { return a.start_date < b.start_date; });
    // Windows include their end day: after one ending on day 20, the next may start on day 21 but
    // not on day 20.
    for (std::size_t i = 1; i < call_schedule.size(); ++i)
        if (call_schedule[i].start_date <= call_schedule[i - 1].effective_end())
            return MVError::invalid_value("Bond call schedule contains overlapping inclusive windows");

    // Overrides whatever side the leg arrived with; the direction of a position is held by the
    // trade's own side.
    leg.side = core::trade::Side::LongReceive;
    SteppedCouponBond bond(std::move(leg), std::move(identifier), std::move(coupons), std::move(notional_percentages),
                           std::move(call_schedule), units, currency);
    bond.calendar_ = std::move(calendar);
    return bond;
}

}  // namespace marivel::instruments::fixedincome::steppedcouponbond
