/*
 * Turns the terms of a fixed-rate bond into a leg and wraps it in a FixedRateBond. The shared bond
 * maker lays out the schedule, this code adds the fixed rate, and a last check refuses dates that
 * rolling would collapse into one. Unset terms fall back to semiannual payments, a bullet
 * structure and 100 units.
 */
#include "instruments/fixedincome/makefixedratebond.hpp"

#include "ad/scalar.hpp"
#include "instruments/indexrolling.hpp"

namespace marivel::instruments::fixedincome::makefixedratebond {

using cashflows::makeleg::MakeLeg;
using cashflows::makeleg::RateType;
using core::trade::Side;
using makerchecks::required;
using marivel::rates::interestrate::InterestRate;

template <class T>
Result<FixedRateBond<T>> MakeFixedRateBond<T>::build() const {
    // Has to come first: each optional dereferenced below without a default is on this required
    // list.
    MV_CHECK(makerchecks::MakerChecks{"MakeFixedRateBond"}.run(
        makerchecks::any_set(start_tenor_, maturity_tenor_, first_coupon_tenor_),
        {start_date_, maturity_date_, first_coupon_date_},
        {required(notional_, "Notional"), required(start_date_, "Start date"), required(maturity_date_, "Maturity date"),
         required(rate_, "Rate"), required(rate_definition_, "Rate definition"), required(currency_, "Currency"),
         required(identifier_, "Identifier")}));

    MakeLeg<T> m = bondmakerterms::scheduled_bond_leg<T>(
        *notional_, *start_date_, *maturity_date_, payment_frequency_.value_or(Frequency::Semiannual),
        Side::LongReceive, payment_structure_.value_or(PaymentStructure::Bullet), *currency_, discount_index_,
        first_coupon_date_, calendar_, business_day_convention_, date_generation_rule_, end_of_month_);
    // The plain rate is lifted to T here, so one body serves both double and Dual.
    m.with_rate_type(RateType::Fixed).with_rate(InterestRate<T>{ad::scalar::make<T>(*rate_), *rate_definition_});
    MV_TRY(auto leg, m.build());
    // A maturity rolled back onto the start, or a start and maturity paid on one business day, would redeem the
    // bond, with a coupon, on the day it is issued.
    MV_CHECK(indexrolling::check_rolled_period(indexrolling::payment_rolling(calendar_, business_day_convention_),
                                               *start_date_, *maturity_date_));
    leg.side = Side::LongReceive;
    return FixedRateBond<T>{std::move(leg), *identifier_, discount_index_, units_.value_or(100.0), *currency_};
}

// The body of build is visible in this file alone, so another T needs a line here and its extern
// twin in the header.
template class MakeFixedRateBond<double>;
template class MakeFixedRateBond<ad::dual::Dual>;

}  // namespace marivel::instruments::fixedincome::makefixedratebond
