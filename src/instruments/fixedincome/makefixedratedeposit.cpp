#include "instruments/fixedincome/makefixedratedeposit.hpp"

#include "ad/scalar.hpp"
#include "instruments/cashflows/makeleg.hpp"
#include "instruments/indexrolling.hpp"

namespace marivel::instruments::fixedincome::makefixedratedeposit {

using cashflows::makeleg::MakeLeg;
using cashflows::makeleg::PaymentStructure;
using cashflows::makeleg::RateType;
using core::instrument::AssetClass;
using makerchecks::required;
using marivel::rates::interestrate::InterestRate;
using time::enums::BusinessDayConvention;
using time::enums::Frequency;

template <class T>
Result<FixedRateDeposit<T>> MakeFixedRateDeposit<T>::build() const {
    MV_CHECK(makerchecks::MakerChecks{"MakeFixedRateDeposit"}.run(
        makerchecks::any_set(start_tenor_, maturity_tenor_), {start_date_, maturity_date_},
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
        .with_payment_frequency(Frequency::Once)
        .with_side(side_ == Side::PayShort ? Side::PayShort : Side::LongReceive)
        .with_structure(PaymentStructure::Bullet)
        .with_currency(*currency_);
    if (discount_index_) m.with_discount_index(*discount_index_);
    // Without a calendar of its own a deposit rolls on its index's; it accrues to its maturity as given.
    // With no calendar to go by it still pays on a weekday, rolling Following past weekends.
    auto rolling =
        discount_index_
            ? indexrolling::rolling(calendar_, std::nullopt, {&*discount_index_}, *start_date_, *maturity_date_)
            : indexrolling::Rolling{calendar_, std::nullopt};
    if (!rolling.calendar)
        rolling = indexrolling::Rolling{time::calendar::WeekendsOnly(), BusinessDayConvention::Following};
    if (rolling.calendar) m.with_calendar(*rolling.calendar);
    if (rolling.convention) m.with_convention(*rolling.convention);
    auto built = m.build();
    // A start that rolls onto the rolled maturity, or a maturity rolled back onto the start, leaves no period to
    // accrue: the loan would be repaid, with interest, on the day it is made.
    std::optional<MVError> failed;
    if (!built) failed = built.error();
    MV_CHECK(indexrolling::check_rolled_period(rolling, *start_date_, *maturity_date_, std::move(failed)));
    MV_TRY(auto leg, std::move(built));
    return FixedRateDeposit<T>{std::move(leg),         *identifier_, discount_index_, units_.value_or(100.0),
                               *start_date_,           *maturity_date_, *currency_};
}

template class MakeFixedRateDeposit<double>;
template class MakeFixedRateDeposit<ad::dual::Dual>;

}  // namespace marivel::instruments::fixedincome::makefixedratedeposit
