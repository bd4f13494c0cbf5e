#include "instruments/rates/makecapfloor.hpp"

#include "instruments/cashflows/floatingratecoupon.hpp"
#include "instruments/indexrolling.hpp"
#include "time/schedule.hpp"
#include "utils/format.hpp"

namespace marivel::instruments::rates::makecapfloor {

using capletfloorlet::CapletFloorlet;
using capletfloorlet::CapletFloorletType;
using makerchecks::required;
using volatility::volatilityindexing::Strike;

Result<CapFloor> MakeCapFloor::build() const {
    MV_CHECK(makerchecks::MakerChecks{"MakeCapFloor"}.run(
        makerchecks::any_set(start_tenor_, maturity_tenor_), {start_date_, maturity_date_},
        {required(notional_, "Notional"), required(start_date_, "Start date"),
         required(maturity_date_, "Maturity date"), required(strike_, "Strike"), required(currency_, "Currency"),
         required(market_index_, "Market index"), required(identifier_, "Identifier"),
         required(cap_floor_type_, "CapFloorType")}));

    const Frequency frequency = frequency_.value_or(Frequency::Quarterly);
    // Refused in the leg builder's words rather than the schedule builder's, like every maker that
    // generates its own schedule.
    if (frequency == Frequency::OtherFrequency)
        return MVError::invalid_value(format("Payment frequency {} has no schedule tenor", time::enums::name(frequency)));
    // Without a calendar of its own a cap rolls and generates its dates as the swap maker does: on the index's
    // calendar and convention, forward from the start like a swap's legs, so that each caplet covers the period
    // of the swap's coupon and cap minus floor is the swap of the same terms, stubs included.
    const auto rolling = indexrolling::rolling(calendar_, business_day_convention_, {&*market_index_}, *start_date_,
                                               *maturity_date_);
    const BusinessDayConvention convention = rolling.convention.value_or(BusinessDayConvention::ModifiedFollowing);
    const DateGenerationRule rule =
        date_generation_rule_.value_or(calendar_ ? DateGenerationRule::Backward : DateGenerationRule::Forward);
    auto built = time::schedule::MakeSchedule(*start_date_, *maturity_date_)
                     .with_frequency(frequency)
                     .with_calendar(rolling.calendar.value_or(Calendar()))
                     .with_convention(convention)
                     .with_termination_date_convention(convention)
                     .with_rule(rule)
                     .with_end_of_month(end_of_month_.value_or(false))
                     .build();
    // A maturity rolled back onto the start (a month-end Saturday that ModifiedFollowing takes back to the Friday
    // it starts on), or a start rolled onto the maturity, leaves no caplet: named with both dates and the fix.
    const indexrolling::Rolling rolled{rolling.calendar, convention};
    if (!built) {
        MV_CHECK(indexrolling::check_rolled_period(rolled, *start_date_, *maturity_date_, built.error()));
        return std::move(built).error();
    }
    const auto& dates = built->dates;
    if (dates.size() < 2) {
        MVError fewer = MVError::invalid_value("CapFloor schedule must have at least two dates");
        MV_CHECK(indexrolling::check_rolled_period(rolled, *start_date_, *maturity_date_, fewer));
        return fewer;
    }

    const Strike strike = Strike::absolute(*strike_);
    const CapletFloorletType payoff =
        *cap_floor_type_ == CapFloorType::Cap ? CapletFloorletType::Caplet : CapletFloorletType::Floorlet;
    std::optional<time::daycounter::DayCounter> day_counter;
    if (rate_definition_) day_counter = rate_definition_->day_counter;

    CapFloor cf;
    cf.strike = strike;
    cf.identifier_ = *identifier_;
    cf.caplets.reserve(dates.size() - 1);
    for (std::size_t i = 1; i < dates.size(); ++i) {
        CapletFloorlet c;
        c.strike = strike;
        c.identifier_ = format("{}:{}-{}", *identifier_, dates[i - 1], dates[i]);
        c.market_index = *market_index_;
        // Fixed on its index's business day: on or before the accrual start, as the swap's coupon is.
        c.fixing_date = cashflows::floatingratecoupon::index_fixing_date(*market_index_, dates[i - 1]);
        c.start_accrual_date = dates[i - 1];
        c.end_accrual_date = dates[i];
        c.payment_date = dates[i];
        c.payoff_type = payoff;
        c.day_counter = day_counter;
        c.currency_ = *currency_;
        cf.caplets.push_back(std::move(c));
    }
    cf.market_index = *market_index_;
    cf.start_date = dates.front();
    cf.end_date = dates.back();
    cf.cap_floor_type = *cap_floor_type_;
    cf.currency_ = *currency_;
    return cf;
}

}  // namespace marivel::instruments::rates::makecapfloor
