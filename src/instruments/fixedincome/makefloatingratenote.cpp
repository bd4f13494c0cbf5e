#include "instruments/fixedincome/makefloatingratenote.hpp"

namespace marivel::instruments::fixedincome::makefloatingratenote {

using cashflows::makeleg::MakeLeg;
using cashflows::makeleg::RateType;
using core::instrument::AssetClass;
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
    MakeLeg<T> m(AssetClass::FixedIncome);
    m.with_leg_id(0)
        .with_notional(*notional_)
        .with_rate_type(RateType::Floating)
        .with_forward_index(*forward_index_)
        .with_spread(spread_.value_or(0.0))
        .with_start_date(*start_date_)
        .with_end_date(*maturity_date_)
        .with_payment_frequency(payment_frequency_.value_or(Frequency::Quarterly))
        .with_side(side)
        .with_structure(payment_structure_.value_or(PaymentStructure::Bullet))
        .with_currency(*currency_);
    if (discount_index_) m.with_discount_index(*discount_index_);
    if (first_coupon_date_) m.with_first_coupon_date(*first_coupon_date_);
    if (calendar_) m.with_calendar(*calendar_);
    if (business_day_convention_) m.with_convention(*business_day_convention_);
    if (date_generation_rule_) m.with_rule(*date_generation_rule_);
    if (end_of_month_) m.with_end_of_month(*end_of_month_);
    MV_TRY(auto leg, m.build());
    return FloatingRateNote<T>{std::move(leg), *identifier_, discount_index_, *forward_index_, units_.value_or(100.0),
                               *currency_};
}

template class MakeFloatingRateNote<double>;
template class MakeFloatingRateNote<ad::dual::Dual>;

}  // namespace marivel::instruments::fixedincome::makefloatingratenote
