#include "instruments/fixedincome/makefixedratebond.hpp"

#include "ad/scalar.hpp"

namespace marivel::instruments::fixedincome::makefixedratebond {

using cashflows::makeleg::MakeLeg;
using cashflows::makeleg::RateType;
using core::instrument::AssetClass;
using core::trade::Side;
using makerchecks::required;
using marivel::rates::interestrate::InterestRate;

template <class T>
Result<FixedRateBond<T>> MakeFixedRateBond<T>::build() const {
    MV_CHECK(makerchecks::MakerChecks{"MakeFixedRateBond"}.run(
        makerchecks::any_set(start_tenor_, maturity_tenor_, first_coupon_tenor_),
        {start_date_, maturity_date_, first_coupon_date_},
        {required(notional_, "Notional"), required(start_date_, "Start date"), required(maturity_date_, "Maturity date"),
         required(rate_, "Rate"), required(rate_definition_, "Rate definition"), required(currency_, "Currency"),
         required(identifier_, "Identifier")}));

    MakeLeg<T> m(AssetClass::FixedIncome);
    m.with_leg_id(0)
        .with_notional(*notional_)
        .with_rate_type(RateType::Fixed)
        .with_rate(InterestRate<T>{ad::scalar::make<T>(*rate_), *rate_definition_})
        .with_start_date(*start_date_)
        .with_end_date(*maturity_date_)
        .with_payment_frequency(payment_frequency_.value_or(Frequency::Semiannual))
        .with_side(Side::LongReceive)
        .with_structure(payment_structure_.value_or(PaymentStructure::Bullet))
        .with_currency(*currency_);
    if (discount_index_) m.with_discount_index(*discount_index_);
    if (first_coupon_date_) m.with_first_coupon_date(*first_coupon_date_);
    if (calendar_) m.with_calendar(*calendar_);
    if (business_day_convention_) m.with_convention(*business_day_convention_);
    if (date_generation_rule_) m.with_rule(*date_generation_rule_);
    if (end_of_month_) m.with_end_of_month(*end_of_month_);
    MV_TRY(auto leg, m.build());
    leg.side = Side::LongReceive;
    return FixedRateBond<T>{std::move(leg), *identifier_, discount_index_, units_.value_or(100.0), *currency_};
}

template class MakeFixedRateBond<double>;
template class MakeFixedRateBond<ad::dual::Dual>;

}  // namespace marivel::instruments::fixedincome::makefixedratebond
