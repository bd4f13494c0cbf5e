/*
 * Turns an overnight index, a tenor and a fixed rate into a two-legged swap. build() checks the
 * inputs, schedule_dates() resolves the effective and maturity dates from an anchor, and
 * build_leg() then runs twice over those same dates, once per leg, with opposite sides. Calendars
 * left out of the conventions fall back to the index's own. The first failing step ends the build
 * with its error, and long schedules can be stopped part way.
 */
#include "instruments/rates/makeovernightindexswap.hpp"

#include <cmath>
#include <utility>

#include "indices/rateindex.hpp"
#include "instruments/cashflows/cashflowtype.hpp"
#include "instruments/cashflows/fixedratecoupon.hpp"
#include "instruments/cashflows/floatingratecoupon.hpp"
#include "time/schedule.hpp"
#include "utils/format.hpp"
#include "utils/backgroundrelease.hpp"
#include "utils/workmeter.hpp"

namespace marivel::instruments::rates::makeovernightindexswap {

using cashflows::cashflowtype::CashflowType;
using cashflows::fixedratecoupon::FixedRateCoupon;
using cashflows::floatingratecoupon::FloatingRateCoupon;
using core::instrument::AssetClass;
using marivel::rates::compounding::Compounding;
using marivel::rates::interestrate::InterestRate;
using marivel::rates::interestrate::RateDefinition;
using time::calendar::Calendar;
using time::enums::BusinessDayConvention;
using time::enums::TimeUnit;

namespace {

// Making a coupon (its dates, a day count, an allocation) costs some tens of the stop meter's units.
constexpr std::uint64_t kUnitsPerCoupon = 16;

// The floating leg's side is derived from the fixed leg's and not stored, so the two cannot fall
// out of step.
Side other_side(Side s) { return s == Side::PayShort ? Side::LongReceive : Side::PayShort; }

// The index's conventions, refusing any index that is not a daily in-arrears rate index.
Result<indices::marketindex::RateIndexHandle> overnight_details(const MarketIndex& index) {
    MV_TRY(auto details, index.rate_index_details());
    if (!details->is_in_arrears() || details->frequency() != Frequency::Daily)
        return MVError::invalid_value("OIS requires a daily overnight rate index");
    return details;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// conventions_ is declared before market_index_, so for_index reads the parameter before it is
// moved from; swapping the two fields in the header would break that.
MakeOvernightIndexSwap::MakeOvernightIndexSwap(MarketIndex market_index, std::optional<Date> reference_date,
                                               Period tenor, double fixed_rate)
    : identifier_("OIS"),
      conventions_(OisConventions::for_index(market_index)),
      tenor_(tenor),
      market_index_(std::move(market_index)),
      fixed_rate_(fixed_rate),
      notional_(1.0),
      spread_(0.0),
      reference_date_(reference_date),
      side_(Side::LongReceive) {}

// Works in one direction: anchor, spot, effective date, then maturity measured from the effective
// date. Dates set explicitly on the maker replace the derived ones and are not rolled here.
Result<OisScheduleDates> MakeOvernightIndexSwap::schedule_dates(Date anchor) const {
    MV_TRY(auto details, market_index_.rate_index_details());
    const Calendar index_calendar = details->calendar();
    const OisConventions& c = conventions_;
    // These references may bind to the local index_calendar, so they must not outlive this call.
    const Calendar& settlement = c.settlement_calendar ? *c.settlement_calendar : index_calendar;
    const Calendar& floating = c.floating_calendar ? *c.floating_calendar : index_calendar;

    Date spot = anchor;
    // With zero settlement days the anchor is not rolled here, even on a holiday; the adjustment
    // of the effective date below does that, on the floating calendar.
    if (c.settlement_days != 0) {
        MV_TRY(spot, settlement.advance(anchor, c.settlement_days, TimeUnit::Days, BusinessDayConvention::Following,
                                        false));
    }
    OisScheduleDates out;
    if (effective_date_) {
        out.effective_date = *effective_date_;
    } else {
        // A negative forward start rolls back instead of forward, so the roll does not undo part
        // of the shift. From a spot of Tuesday 17 June 2025, minus one month lands on Saturday 17
        // May and becomes Friday 16 May, not Monday 19 May.
        Date moved = spot;
        bool backwards = false;
        if (c.forward_start) {
            MV_TRY(moved, spot.checked_add_period(*c.forward_start));
            backwards = c.forward_start->length() < 0;
        }
        out.effective_date = floating.adjust(
            moved, backwards ? BusinessDayConvention::Preceding : BusinessDayConvention::Following);
    }
    // Must follow the effective date, since an unset flag is read from whether that date is a
    // month end on the floating calendar.
    out.end_of_month = c.end_of_month ? *c.end_of_month : floating.is_end_of_month(out.effective_date);
    if (maturity_date_) {
        out.maturity_date = *maturity_date_;
    } else {
        MV_TRY(Date maturity, out.effective_date.checked_add_period(tenor_));
        const TimeUnit unit = tenor_.units();
        // A month-end start keeps a month-end maturity. From Friday 28 February 2025, one month
        // gives 28 March, which moves to Monday 31 March. Tenors in days or weeks keep their exact
        // length, and the maturity is otherwise left for the schedule to roll.
        if ((unit == TimeUnit::Months || unit == TimeUnit::Years) && out.end_of_month)
            maturity = floating.adjust(maturity.end_of_month(), BusinessDayConvention::Preceding);
        out.maturity_date = maturity;
    }
    return out;
}

// Generates the schedule, then makes one coupon per pair of neighbouring dates by copying the
// terms of a template coupon. Both kinds of leg share this path and differ in calendar, template
// and the fields filled at the end.
Result<Leg<double>> MakeOvernightIndexSwap::build_leg(const OisScheduleDates& dates, OisLegKind kind,
                                                      Frequency frequency, Side side) const {
    MV_TRY(auto details, market_index_.rate_index_details());
    const Calendar index_calendar = details->calendar();
    const OisConventions& c = conventions_;
    const bool fixed = kind == OisLegKind::Fixed;
    const std::optional<Calendar>& own = fixed ? c.fixed_calendar : c.floating_calendar;
    const Calendar& schedule_calendar = own ? *own : index_calendar;
    // Periods are cut on the schedule calendar, but payment dates are moved on this one, which may
    // have other holidays.
    const Calendar& payment_calendar = c.payment_calendar ? *c.payment_calendar : index_calendar;

    // Refused in the leg builder's words before the schedule builder sees it.
    if (frequency == Frequency::OtherFrequency)
        return MVError::invalid_value(format("Payment frequency {} has no schedule tenor", time::enums::name(frequency)));
    auto maker = time::schedule::MakeSchedule(dates.effective_date, dates.maturity_date)
                     .with_frequency(frequency)
                     .with_calendar(schedule_calendar)
                     .with_convention(c.business_day_convention)
                     .with_termination_date_convention(c.termination_date_convention.value_or(c.business_day_convention))
                     .with_rule(c.date_generation_rule)
                     .with_end_of_month(dates.end_of_month);
    if (c.first_date) maker = std::move(maker).with_first_date(*c.first_date);
    if (c.next_to_last_date) maker = std::move(maker).with_next_to_last_date(*c.next_to_last_date);
    MV_TRY(auto schedule, std::move(maker).build());
    const std::vector<Date>& d = schedule.dates;
    // Two dates bound one coupon, so fewer make no leg. This also keeps d.size() - 1 below from
    // wrapping round.
    if (d.size() < 2) return MVError::invalid_value("Empty OIS schedule");

    // A fixed leg paid Once compounds its rate as the index does (CDI: annually over business days / 252); an index
    // quoted simple, and every periodic leg, keeps simple interest.
    const RateDefinition index_definition = details->rate_definition();
    // Reads the conventions' fixed frequency, not the frequency argument. build() passes the same
    // value for the fixed leg, and any other caller must keep the two in agreement.
    const bool compounds = fixed && c.fixed_frequency == Frequency::Once;
    const bool index_compounds = compounds && index_definition.compounding != Compounding::Simple;
    // Compounding and frequency switch together, so an index's compounding is never paired with
    // the leg's payment frequency. The day counter is chosen separately, with the index's as
    // fallback.
    const RateDefinition definition{c.fixed_day_counter.value_or(index_definition.day_counter),
                                    index_compounds ? index_definition.compounding : Compounding::Simple,
                                    index_compounds ? index_definition.frequency : c.fixed_frequency};
    const InterestRate<double> rate{fixed_rate_, definition};
    const Date placeholder = Date::ymd(1970, 1, 1);
    // The notional of 1 and the placeholder dates only fill the constructor; for_period is given
    // the real ones for each coupon.
    const CashflowType<double> coupon_template =
        fixed ? CashflowType<double>(FixedRateCoupon<double>(rate, 1.0, placeholder, placeholder, placeholder))
              : CashflowType<double>::floating(market_index_, spread_, std::nullopt, std::nullopt);

    Leg<double> leg;
    leg.cashflows.reserve(d.size() - 1);
    Date first_payment;
    Date last_payment;
    // A schedule of millions of days makes as many coupons: the loop looks for a stop as it goes.
    utils::cancellation::WorkMeter meter;
    for (std::size_t i = 1; i < d.size(); ++i) {
        if (meter.stop_after(kUnitsPerCoupon)) {
            utils::cancellation::release_after_stop(leg.cashflows);
            return utils::cancellation::cancelled();
        }
        Date pay = d[i];
        if (c.payment_lag != 0) {
            MV_TRY(pay, payment_calendar.advance(d[i], c.payment_lag, TimeUnit::Days, c.payment_convention, false));
        }
        // Runs even with no lag, because a schedule date can be a holiday on the payment calendar.
        pay = payment_calendar.adjust(pay, c.payment_convention);
        MV_TRY(auto coupon, coupon_template.for_period(d[i - 1], d[i], pay, notional_, definition));
        // A coupon holds one of the two types, so just one of these branches applies to a given
        // leg.
        if (auto* k = std::get_if<FixedRateCoupon<double>>(&coupon.variant())) k->compounds = compounds;
        if (auto* f = std::get_if<FloatingRateCoupon<double>>(&coupon.variant())) {
            if (c.floating_day_counter) f->set_day_counter(*c.floating_day_counter);
            MV_CHECK(f->set_overnight_conventions(c.coupon_conventions));
        }
        leg.cashflows.push_back(std::move(coupon));
        if (i == 1) first_payment = pay;
        last_payment = pay;
    }
    leg.leg_id = fixed ? 0 : 1;
    leg.side = side;
    if (fixed) {
        leg.rate = rate;
    } else {
        leg.spread = spread_;
        leg.forward_index = market_index_;
    }
    leg.discount_index_ = market_index_;
    leg.currency_ = details->currency();
    leg.asset_class_ = AssetClass::InterestRate;
    // The leg's dates are payment dates, not accrual dates: an annual leg effective in January
    // 2025 has a start_date about a year later. With a single coupon both dates are equal.
    leg.start_date = first_payment;
    leg.end_date = last_payment;
    leg.is_linear = true;
    return leg;
}

Result<OvernightIndexSwap> MakeOvernightIndexSwap::build() const {
    // The reference date wins when both are set. An effective date alone is enough, as
    // schedule_dates() then uses it unchanged.
    const std::optional<Date> anchor = reference_date_ ? reference_date_ : effective_date_;
    if (!anchor || anchor->is_null())
        return MVError::unresolved_product(
            "MakeOvernightIndexSwap has unresolved date inputs. Supply a reference or effective date and absolute "
            "coupon dates, or call maker.build_using(&context)");
    for (const auto* date : {&maturity_date_, &effective_date_, &reference_date_})
        if (*date && (*date)->is_null()) return MVError::invalid_value("MakeOvernightIndexSwap dates must not be empty");
    // The schedule reads a null stub date as none: a stub date given as the null date would be dropped unseen.
    for (const auto& [date, name] : {std::pair{&conventions_.first_date, "first date"},
                                     std::pair{&conventions_.next_to_last_date, "next-to-last date"}})
        if (*date && (*date)->is_null())
            return MVError::invalid_value("MakeOvernightIndexSwap dates must not be empty")
                .context(format("the {} of its conventions is {}, the null date, which stands for no date: give a "
                                "stub date inside the swap, or leave the field empty",
                                name, (*date)->to_string()));
    MV_TRY(auto details, overnight_details(market_index_));
    const OisConventions& c = conventions_;
    // The finite tests also refuse NaN. A negative fixed rate or spread is accepted, but the
    // notional must be above zero, since direction is carried by the side.
    if (!(std::isfinite(notional_) && notional_ > 0.0) || !std::isfinite(fixed_rate_) || !std::isfinite(spread_) ||
        c.settlement_days < 0 || c.payment_lag < 0 || c.coupon_conventions.lookback_days < 0)
        return MVError::invalid_value("Invalid OIS notional, rate, or lag");
    MV_TRY(auto dates, schedule_dates(*anchor));
    if (!(dates.maturity_date > dates.effective_date))
        return MVError::invalid_value("OIS maturity must follow its effective date");
    MV_TRY(auto fixed_leg, build_leg(dates, OisLegKind::Fixed, c.fixed_frequency, side_));
    // Kept as a Result so that a failure can still deal with the finished fixed leg before
    // returning.
    auto floating_leg_built = build_leg(dates, OisLegKind::Floating, c.floating_frequency, other_side(side_));
    if (!floating_leg_built) {
        // A stopped build leaves the first leg's coupons to be freed elsewhere.
        utils::cancellation::release_after_stop(fixed_leg.cashflows);
        return std::move(floating_leg_built).error();
    }
    auto floating_leg = std::move(*floating_leg_built);
    return OvernightIndexSwap::new_(identifier_, std::move(fixed_leg), std::move(floating_leg), market_index_,
                                    details->currency());
}

}  // namespace marivel::instruments::rates::makeovernightindexswap
