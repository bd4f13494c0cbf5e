/*
 * Builds two kinds of cross-currency swap, fixed against floating and floating against floating,
 * along the same path. Each build checks the terms and the date order, settles one rolling for
 * both legs, builds the domestic leg and then the foreign one, applies day counter overrides,
 * checks the rolled period and moves the legs into the swap. The legs share dates and rolling but
 * have their own notional, currency and frequency, and take opposite sides. An error returns from
 * the step that finds it, so later steps rely on what earlier ones established.
 */
#include "instruments/rates/makecrosscurrencyswap.hpp"
#include "instruments/dateorder.hpp"

#include "ad/scalar.hpp"
#include "instruments/cashflows/makeleg.hpp"
#include "instruments/indexrolling.hpp"
#include "instruments/rates/makeswap.hpp"
#include "utils/backgroundrelease.hpp"

namespace marivel::instruments::rates::makecrosscurrencyswap {

namespace scalar = ad::scalar;
using cashflows::makeleg::MakeLeg;
using cashflows::makeleg::RateType;
using core::instrument::AssetClass;
using makerchecks::required;
using makeswap::bullet_leg;
using marivel::rates::interestrate::InterestRate;

namespace {

// Any side other than PayShort maps to PayShort, so the two legs never end up on the same side.
Side other_side(Side s) { return s == Side::PayShort ? Side::LongReceive : Side::PayShort; }

}  // namespace

// The maker's side is the side of the domestic fixed leg: LongReceive, also the default, receives
// fixed and pays the foreign floating leg. The notionals are taken as given: 110 domestic against
// 100 foreign builds as it stands, with no exchange rate derived or compared.
template <class T>
Result<FixFloatCrossCurrencySwap<T>> MakeFixFloatCrossCurrencySwap<T>::build() const {
    // Guards the plain dereferences below. Absent terms are reported in list order, so a maker
    // lacking both its start date and its fixed rate names the start date.
    MV_CHECK(makerchecks::MakerChecks{"MakeFixFloatCrossCurrencySwap"}.run(
        makerchecks::any_set(start_tenor_, maturity_tenor_), {start_date_, maturity_date_},
        {required(start_date_, "Start date"), required(maturity_date_, "Maturity date"),
         required(domestic_notional_, "Domestic notional"), required(foreign_notional_, "Foreign notional"),
         required(fixed_rate_, "Fixed rate"), required(rate_definition_, "Rate definition"),
         required(domestic_currency_, "Domestic currency"), required(foreign_currency_, "Foreign currency"),
         required(foreign_market_index_, "Foreign market index"), required(identifier_, "Identifier")}));
    // Looks at the dates as given, before any calendar moves them; the check near the end deals
    // with the rolled ones.
    MV_CHECK(dateorder::start_before_maturity("FixFloatCrossCurrencySwap", *start_date_, *maturity_date_));
    const Side side = side_.value_or(Side::LongReceive);
    // Without a calendar of its own both legs roll on the floating index's.
    const auto rolling = indexrolling::rolling(calendar_, business_day_convention_, {&*foreign_market_index_},
                                               *start_date_, *maturity_date_);

    MakeLeg<T> domestic = bullet_leg<T>(AssetClass::Fx, 0, *domestic_notional_, side,
                                        domestic_leg_frequency_.value_or(Frequency::Semiannual), *domestic_currency_,
                                        *start_date_, *maturity_date_, rolling.calendar, end_of_month_,
                                        rolling.convention, date_generation_rule_);
    // The maker holds the rate as a double; scalar::make lifts it to T, so one body serves both
    // double and Dual.
    domestic.with_rate_type(RateType::Fixed).with_rate(InterestRate<T>{scalar::make<T>(*fixed_rate_), *rate_definition_});
    // Built before the foreign leg, so a failure here can return directly with no other leg to
    // release.
    MV_TRY(auto domestic_leg, domestic.build());

    // Same dates and rolling as the domestic leg, but the opposite side and its own default
    // frequency. With neither frequency set, a one-year swap without stubs has two domestic
    // periods against four foreign ones.
    MakeLeg<T> foreign = bullet_leg<T>(AssetClass::Fx, 1, *foreign_notional_, other_side(side),
                                       foreign_leg_frequency_.value_or(Frequency::Quarterly), *foreign_currency_,
                                       *start_date_, *maturity_date_, rolling.calendar, end_of_month_,
                                       rolling.convention, date_generation_rule_);
    // The single spread belongs to the floating leg; unset, it counts as 0.0.
    foreign.with_rate_type(RateType::Floating).with_forward_index(*foreign_market_index_).with_spread(spread_.value_or(0.0));
    auto foreign_built = foreign.build();
    if (!foreign_built) {
        // A stopped build leaves the first leg's coupons to be freed elsewhere.
        utils::cancellation::release_after_stop(domestic_leg.cashflows);
        return std::move(foreign_built).error();
    }
    auto foreign_leg = std::move(*foreign_built);
    // Only the foreign leg floats, so only it takes this override; the fixed leg's day counter
    // comes with its rate definition.
    if (floating_day_counter_)
        if (Status set = makeswap::set_floating_day_counter(foreign_leg, *floating_day_counter_); !set) {
            utils::cancellation::release_after_stop(domestic_leg.cashflows);
            return std::move(set).error();
        }

    // A maturity rolled back onto the start would exchange the notionals, with a coupon, on one day.
    MV_CHECK(indexrolling::check_rolled_period(rolling, *start_date_, *maturity_date_));
    // The legs, like the currencies, go in domestic first. Both members of each pair have the same
    // type, so a swapped pair would still compile. The legs are moved from and must not be read
    // after this.
    return FixFloatCrossCurrencySwap<T>::new_(*identifier_, std::move(domestic_leg), std::move(foreign_leg),
                                              *domestic_currency_, *foreign_currency_, *foreign_market_index_);
}

// Here the maker's side is that of the domestic floating leg, and the foreign leg takes the other.
// Each leg has its own index, spread and day counter, and both default to quarterly periods.
template <class T>
Result<FloatFloatCrossCurrencySwap<T>> MakeFloatFloatCrossCurrencySwap<T>::build() const {
    // No rate or rate definition is asked for, but both indices are, because the rolling and the
    // legs dereference them. Spreads may stay unset.
    MV_CHECK(makerchecks::MakerChecks{"MakeFloatFloatCrossCurrencySwap"}.run(
        makerchecks::any_set(start_tenor_, maturity_tenor_), {start_date_, maturity_date_},
        {required(start_date_, "Start date"), required(maturity_date_, "Maturity date"),
         required(domestic_notional_, "Domestic notional"), required(foreign_notional_, "Foreign notional"),
         required(domestic_currency_, "Domestic currency"), required(foreign_currency_, "Foreign currency"),
         required(domestic_market_index_, "Domestic market index"),
         required(foreign_market_index_, "Foreign market index"), required(identifier_, "Identifier")}));
    MV_CHECK(dateorder::start_before_maturity("FloatFloatCrossCurrencySwap", *start_date_, *maturity_date_));
    const Side side = side_.value_or(Side::LongReceive);
    // Without a calendar of its own both legs roll where both indices fix.
    const auto rolling = indexrolling::rolling(calendar_, business_day_convention_,
                                               {&*domestic_market_index_, &*foreign_market_index_}, *start_date_,
                                               *maturity_date_);

    MakeLeg<T> domestic = bullet_leg<T>(AssetClass::Fx, 0, *domestic_notional_, side,
                                        domestic_leg_frequency_.value_or(Frequency::Quarterly), *domestic_currency_,
                                        *start_date_, *maturity_date_, rolling.calendar, end_of_month_,
                                        rolling.convention, date_generation_rule_);
    domestic.with_rate_type(RateType::Floating)
        .with_forward_index(*domestic_market_index_)
        .with_spread(domestic_spread_.value_or(0.0));
    MV_TRY(auto domestic_leg, domestic.build());

    MakeLeg<T> foreign = bullet_leg<T>(AssetClass::Fx, 1, *foreign_notional_, other_side(side),
                                       foreign_leg_frequency_.value_or(Frequency::Quarterly), *foreign_currency_,
                                       *start_date_, *maturity_date_, rolling.calendar, end_of_month_,
                                       rolling.convention, date_generation_rule_);
    foreign.with_rate_type(RateType::Floating)
        .with_forward_index(*foreign_market_index_)
        .with_spread(foreign_spread_.value_or(0.0));
    // Held as a Result so that a failure can hand over the domestic coupons before returning.
    auto foreign_built = foreign.build();
    if (!foreign_built) {
        // A stopped build leaves the first leg's coupons to be freed elsewhere.
        utils::cancellation::release_after_stop(domestic_leg.cashflows);
        return std::move(foreign_built).error();
    }
    auto foreign_leg = std::move(*foreign_built);
    // Each leg is paired by pointer with its own optional counter, so the change lands on the leg
    // that goes into the swap. The domestic leg comes first, and its failure is the one returned
    // if both would fail.
    for (auto [leg, day_counter] :
         {std::pair{&domestic_leg, &domestic_day_counter_}, std::pair{&foreign_leg, &foreign_day_counter_}})
        if (*day_counter)
            if (Status set = makeswap::set_floating_day_counter(*leg, **day_counter); !set) {
                // Both legs are complete by now, so both sets of coupons are handed over,
                // whichever leg refused its counter.
                utils::cancellation::release_after_stop(domestic_leg.cashflows);
                utils::cancellation::release_after_stop(foreign_leg.cashflows);
                return std::move(set).error();
            }

    // Runs after the legs are built, so a leg's own error is the one reported when the same terms
    // would fail both.
    MV_CHECK(indexrolling::check_rolled_period(rolling, *start_date_, *maturity_date_));
    return FloatFloatCrossCurrencySwap<T>::new_(*identifier_, std::move(domestic_leg), std::move(foreign_leg),
                                                *domestic_currency_, *foreign_currency_, *domestic_market_index_,
                                                *foreign_market_index_);
}

// The build bodies are defined in this file, so another number type would need its own
// instantiation of each maker here.
template class MakeFixFloatCrossCurrencySwap<double>;
template class MakeFixFloatCrossCurrencySwap<ad::dual::Dual>;
template class MakeFloatFloatCrossCurrencySwap<double>;
template class MakeFloatFloatCrossCurrencySwap<ad::dual::Dual>;

}  // namespace marivel::instruments::rates::makecrosscurrencyswap
