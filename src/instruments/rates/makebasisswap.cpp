/*
 * Builds a basis swap in a fixed order: check the terms, settle one rolling for both legs, build
 * the pay leg and then the receive leg, apply day counter overrides, check the rolled period and
 * assemble. The legs share notional, currency, dates and rolling; index, spread, frequency, day
 * counter and side are their own. Each step returns its error at once, so the order decides which
 * failure the caller sees.
 */
#include "instruments/rates/makebasisswap.hpp"
#include "instruments/dateorder.hpp"

#include "instruments/cashflows/makeleg.hpp"
#include "instruments/indexrolling.hpp"
#include "instruments/rates/makeswap.hpp"
#include "utils/backgroundrelease.hpp"

namespace marivel::instruments::rates::makebasisswap {

using cashflows::makeleg::MakeLeg;
using cashflows::makeleg::RateType;
using core::instrument::AssetClass;
using makerchecks::required;

template <class T>
Result<BasisSwap<T>> MakeBasisSwap<T>::build() const {
    // The code below dereferences these required terms without testing them again, so a term read
    // with a plain * must be listed here. Spreads, frequencies, side and day counters are not
    // listed and go through a default or a test instead.
    MV_CHECK(makerchecks::MakerChecks{"MakeBasisSwap"}.run(
        makerchecks::any_set(start_tenor_, maturity_tenor_), {start_date_, maturity_date_},
        {required(notional_, "Notional"), required(start_date_, "Start date"),
         required(maturity_date_, "Maturity date"), required(currency_, "Currency"),
         required(pay_market_index_, "Pay market index"), required(receive_market_index_, "Receive market index"),
         required(identifier_, "Identifier")}));
    MV_CHECK(dateorder::start_before_maturity("BasisSwap", *start_date_, *maturity_date_));

    // Without a calendar of its own both legs roll where both indices fix.
    const auto rolling = indexrolling::rolling(calendar_, business_day_convention_,
                                               {&*pay_market_index_, &*receive_market_index_}, *start_date_,
                                               *maturity_date_);
    auto leg = [&](std::uint64_t id, const MarketIndex& index, double spread, Frequency frequency, Side side) {
        MakeLeg<T> m = makeswap::bullet_leg<T>(AssetClass::InterestRate, id, *notional_, side, frequency, *currency_,
                                               *start_date_, *maturity_date_, rolling.calendar, end_of_month_,
                                               rolling.convention, date_generation_rule_);
        m.with_rate_type(RateType::Floating).with_forward_index(index).with_spread(spread);
        return m.build();
    };
    // The holder (LongReceive) pays the pay leg and receives the receive leg; the other side the reverse.
    const bool held = side_.value_or(Side::LongReceive) == Side::LongReceive;
    // With no side set, held is true and the legs get PayShort and LongReceive; with PayShort set
    // they get LongReceive and PayShort. The leg's position in the swap stays the same either way.
    MV_TRY(auto pay_leg, leg(0, *pay_market_index_, pay_spread_.value_or(0.0),
                             pay_leg_frequency_.value_or(Frequency::Quarterly),
                             held ? Side::PayShort : Side::LongReceive));
    // Kept as a Result rather than unwrapped by MV_TRY, because a failure here must first deal
    // with the pay leg already built.
    auto receive_built = leg(1, *receive_market_index_, receive_spread_.value_or(0.0),
                             receive_leg_frequency_.value_or(Frequency::Quarterly),
                             held ? Side::LongReceive : Side::PayShort);
    if (!receive_built) {
        // A stopped build leaves the first leg's coupons to be freed elsewhere.
        utils::cancellation::release_after_stop(pay_leg.cashflows);
        return std::move(receive_built).error();
    }
    auto receive_leg = std::move(*receive_built);
    // The pairs hold pointers, so an override changes the legs themselves and not copies. An unset
    // counter leaves its leg as built. Inside the loop, leg is the bound pointer and hides the
    // lambda of that name.
    for (auto [leg, day_counter] : {std::pair{&pay_leg, &pay_day_counter_}, std::pair{&receive_leg, &receive_day_counter_}})
        if (*day_counter)
            if (Status set = makeswap::set_floating_day_counter(*leg, **day_counter); !set) {
                utils::cancellation::release_after_stop(pay_leg.cashflows);
                utils::cancellation::release_after_stop(receive_leg.cashflows);
                return std::move(set).error();
            }
    // A maturity rolled back onto the start would exchange the notionals, with a coupon, on one day.
    MV_CHECK(indexrolling::check_rolled_period(rolling, *start_date_, *maturity_date_));
    return BasisSwap<T>::new_(*identifier_, std::move(pay_leg), std::move(receive_leg), *pay_market_index_,
                              *receive_market_index_, *currency_);
}

// The body of build lives here, so each number type callers use needs its instantiation, matched
// by the extern declarations in the header.
template class MakeBasisSwap<double>;
template class MakeBasisSwap<ad::dual::Dual>;

}  // namespace marivel::instruments::rates::makebasisswap
