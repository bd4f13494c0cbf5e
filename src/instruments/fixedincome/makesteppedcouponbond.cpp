/*
 * Turns the terms held by the maker into a stepped-coupon bond with a single leg of cashflows.
 * Terms are checked first, then the date schedule is generated, and the coupon and
 * outstanding-notional lists are matched to its periods. A loop over the periods then writes each
 * coupon on the balance outstanding in that period, plus a redemption wherever the balance falls.
 * A failing check or step returns an error instead of a bond, and the maker's own terms are left
 * unchanged.
 */
#include "instruments/fixedincome/makesteppedcouponbond.hpp"

#include <cmath>

#include "ad/scalar.hpp"
#include "instruments/cashflows/leg.hpp"
#include "instruments/cashflows/makeleg.hpp"
#include "instruments/indexrolling.hpp"
#include "rates/interestrate.hpp"
#include "time/schedule.hpp"
#include "utils/format.hpp"

namespace marivel::instruments::fixedincome::makesteppedcouponbond {

using cashflows::cashflowtype::Disbursement;
using cashflows::cashflowtype::Redemption;
using cashflows::floatingratecoupon::FloatingRateCoupon;
using cashflows::leg::Leg;
using cashflows::makeleg::paid_on;
using cashflows::optionembeddedcoupon::OptionEmbeddedCoupon;
using indices::marketindex::MarketIndex;
using marivel::rates::compounding::Compounding;
using marivel::rates::interestrate::RateDefinition;
using time::schedule::MakeSchedule;

namespace {
// The index a coupon template observes, or null for any kind other than the two tested here. The
// result points at the template's index rather than a copy, so it must not outlive the template.
const MarketIndex* index_of(const CashflowType<Dual>& c) {
    if (const auto* f = c.get_if<FloatingRateCoupon<Dual>>()) return &f->market_index();
    if (const auto* o = c.get_if<OptionEmbeddedCoupon<Dual>>()) return &o->market_index;
    return nullptr;
}
}  // namespace

Result<SteppedCouponBond> MakeSteppedCouponBond::build() const {
    // Must stay ahead of the rest: the dates and the notional are dereferenced below without
    // another test.
    MV_CHECK(makerchecks::MakerChecks{"MakeSteppedCouponBond"}.run(
        makerchecks::any_set(start_tenor_, maturity_tenor_, first_coupon_tenor_, next_to_last_coupon_tenor_) ||
            !call_schedule_tenors_.empty(),
        {start_date_, maturity_date_, first_coupon_date_, next_to_last_coupon_date_},
        {makerchecks::required(start_date_, "Start date"), makerchecks::required(maturity_date_, "Maturity date"),
         makerchecks::required(notional_, "Notional")}));
    MV_TRY(const std::string identifier, required(identifier_, "Identifier"));
    MV_TRY(const Currency currency, required(currency_, "Currency"));
    const double notional = *notional_;
    if (!std::isfinite(notional) || !(notional > 0.0))
        return MVError::invalid_value("Stepped-coupon bond notional must be finite and positive");

    const Frequency frequency = payment_frequency_.value_or(Frequency::Semiannual);
    // As the leg builder does: a frequency without a tenor cannot make a schedule.
    if (frequency == Frequency::OtherFrequency)
        return MVError::invalid_value(format("Payment frequency {} has no schedule tenor", time::enums::name(frequency)));
    // Used for the schedule dates, for the payment dates and, unless a separate one is set, for
    // the termination date.
    const BusinessDayConvention convention = business_day_convention_.value_or(BusinessDayConvention::Unadjusted);
    // A maturity rolled back onto the start, or a start and maturity paid on one business day, would redeem the
    // bond, with a coupon, on the day it is issued.
    MV_CHECK(indexrolling::check_rolled_period(indexrolling::payment_rolling(calendar_, business_day_convention_),
                                               *start_date_, *maturity_date_));
    MakeSchedule ms = MakeSchedule(*start_date_, *maturity_date_)
                          .with_frequency(frequency)
                          .with_calendar(calendar_ ? *calendar_ : Calendar());
    if (first_coupon_date_) ms = std::move(ms).with_first_date(*first_coupon_date_);
    if (next_to_last_coupon_date_) ms = std::move(ms).with_next_to_last_date(*next_to_last_coupon_date_);
    MV_TRY(const auto schedule, std::move(ms)
                                    .with_convention(convention)
                                    .with_termination_date_convention(termination_date_convention_.value_or(convention))
                                    .with_rule(date_generation_rule_.value_or(DateGenerationRule::Backward))
                                    .with_end_of_month(end_of_month_.value_or(false))
                                    .build());
    const std::vector<Date>& d = schedule.dates;
    // Also protects the subtraction below, which is unsigned and would wrap around on an empty
    // schedule.
    if (d.size() < 2) return MVError::invalid_value("Stepped-coupon bond requires at least one coupon period");
    const std::size_t periods = d.size() - 1;
    if (coupons_.empty()) return MVError::invalid_value("Stepped-coupon bond requires at least one coupon definition");
    if (notional_percentages_.empty())
        return MVError::invalid_value("Stepped-coupon bond requires at least one notional percentage");
    // Shorter lists are extended with their last entry, but a longer one has entries that no
    // period would use, so it is refused.
    if (coupons_.size() > periods)
        return MVError::invalid_value(format("Coupon list has {} entries but the bond has only {} payment periods",
                                             coupons_.size(), periods));
    if (notional_percentages_.size() > periods)
        return MVError::invalid_value(format("Notional-percentage list has {} entries but the bond has only {} payment periods",
                                             notional_percentages_.size(), periods));
    if (!(std::fabs(notional_percentages_.front() - 1.0) <= 1e-12))
        return MVError::invalid_value("The first outstanding-notional percentage must be 1.0");
    // One percentage per period: {1.0, 0.5} over four periods becomes 1.0, 0.5, 0.5, 0.5.
    const std::vector<double> percentages = repeat_last(notional_percentages_, periods);
    for (std::size_t i = 1; i < periods; ++i)
        if (percentages[i] > percentages[i - 1])
            return MVError::invalid_value("Outstanding-notional percentages must be non-increasing");

    // The leg carries a forward index only if all its floating templates agree on one. Comparing
    // each with the first is enough to detect a difference; fixed templates are passed over.
    std::optional<MarketIndex> forward_index;
    bool several = false;
    for (const auto& c : coupons_) {
        const MarketIndex* index = index_of(c);
        if (!index) continue;
        if (!forward_index) forward_index = *index;
        else if (!(*forward_index == *index)) several = true;
    }
    if (several) forward_index.reset();

    // Stays empty without a coupon day counter, in which case for_period receives no rate
    // definition from the bond.
    std::optional<RateDefinition> rate_definition;
    if (coupon_day_counter_) rate_definition = RateDefinition{*coupon_day_counter_, Compounding::Simple, Frequency::Annual};

    // Payments fall on the calendar's business days; the accruals keep the schedule's dates.
    const Calendar calendar = calendar_ ? *calendar_ : Calendar();
    Leg<Dual> leg;
    // Upper bound: one disbursement, then at most a coupon and a redemption per period.
    leg.cashflows.reserve(2 * periods + 1);
    leg.cashflows.push_back(
        Disbursement<Dual>{ad::scalar::make<Dual>(notional), paid_on(calendar, *start_date_, convention)});
    for (std::size_t i = 0; i < periods; ++i) {
        // The last template serves every later period: with two templates and four periods, the
        // indices are 0, 1, 1, 1.
        const CashflowType<Dual>& t = coupons_[std::min(i, coupons_.size() - 1)];
        const Date paid = paid_on(calendar, d[i + 1], convention);
        // The coupon accrues on the balance before this period's redemption, between the schedule
        // dates, not the payment date.
        MV_TRY(auto coupon, t.for_period(d[i], d[i + 1], paid, notional * percentages[i], rate_definition));
        leg.cashflows.push_back(std::move(coupon));
        // Nothing is outstanding after the last period, so whatever remains is redeemed there.
        // With a notional of 100 and percentages 1.0, 0.6, 0.6, the redemptions are 40, none and
        // 60.
        const double next = i + 1 < periods ? percentages[i + 1] : 0.0;
        const double redeemed = notional * (percentages[i] - next);
        if (redeemed > 0.0) leg.cashflows.push_back(Redemption<Dual>{ad::scalar::make<Dual>(redeemed), paid});
    }
    leg.leg_id = 0;
    leg.forward_index = std::move(forward_index);
    leg.start_date = d[1];
    leg.end_date = d.back();
    leg.side = core::trade::Side::LongReceive;
    leg.asset_class_ = core::instrument::AssetClass::FixedIncome;
    leg.currency_ = currency;

    // The coupon and percentage lists are handed over as they were given, not extended to one
    // entry per period.
    return SteppedCouponBond::new_(identifier, std::move(leg), currency, coupons_, notional_percentages_,
                                   call_schedule_, units_.value_or(100.0), calendar);
}

}  // namespace marivel::instruments::fixedincome::makesteppedcouponbond
