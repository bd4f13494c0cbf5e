#include "instruments/fixedincome/makefloatingratenote.hpp"

#include "instruments/indexrolling.hpp"

namespace marivel::instruments::fixedincome::makefloatingratenote {

using cashflows::makeleg::MakeLeg;
using cashflows::makeleg::RateType;
using makerchecks::required;

template <class T>
Result<FloatingRateNote<T>> MakeFloatingRateNote<T>::build() const {
    MV_CHECK(makerchecks::MakerChecks{"MakeFloatingRateNote"}.run(
        makerchecks::any_set(start_tenor_, maturity_tenor_, first_coupon_tenor_),
        {start_date_, maturity_date_, first_coupon_date_},
        {required(notional_, "Notional"), required(start_date_, "Start date"), required(maturity_date_, "Maturity date"),
         required(currency_, "Currency"), required(forward_index_, "Forward index"),
         required(identifier_, "Identifier")}));

    const Side side = side_ == Side::PayShort ? Side::PayShort : Side::LongReceive;
    // Without a calendar of its own the note pays and fixes on its index's business days; its maturity stays
    // the last accrual's end, as a bond's does.
    const auto rolling = indexrolling::rolling(calendar_, business_day_convention_, {&*forward_index_},
                                               *start_date_, *maturity_date_);
    MakeLeg<T> m = bondmakerterms::scheduled_bond_leg<T>(
        *notional_, *start_date_, *maturity_date_, payment_frequency_.value_or(Frequency::Quarterly), side,
        payment_structure_.value_or(PaymentStructure::Bullet), *currency_, discount_index_, first_coupon_date_,
        rolling.calendar, rolling.convention, date_generation_rule_, end_of_month_);
    m.with_rate_type(RateType::Floating).with_forward_index(*forward_index_).with_spread(spread_.value_or(0.0));
    MV_TRY(auto leg, m.build());
    // A maturity rolled back onto the start would repay the note, with a coupon, on the day it is issued.
    MV_CHECK(indexrolling::check_rolled_period(rolling, *start_date_, *maturity_date_));
    return FloatingRateNote<T>{std::move(leg), *identifier_, discount_index_, *forward_index_, units_.value_or(100.0),
                               *currency_};
}

template class MakeFloatingRateNote<double>;
template class MakeFloatingRateNote<ad::dual::Dual>;

}  // namespace marivel::instruments::fixedincome::makefloatingratenote
