/*
 * Turns the terms collected by a swap maker into a swap with a fixed leg and a floating leg. The
 * build checks its terms, asks the index for the conventions that suit the swap's length, fills
 * each gap from them, then builds the fixed leg, the floating leg and finally the swap. Both legs
 * take their shared terms from one lambda, so they differ in frequency, side, rate and id. When
 * work on the floating leg fails, the finished fixed leg is released before the error is returned.
 * A separate helper starts a bullet leg's maker for other swap makers to finish.
 */
#include "instruments/rates/makeswap.hpp"
#include "instruments/dateorder.hpp"

#include <cstdint>

#include "ad/scalar.hpp"
#include "indices/rateindex.hpp"
#include "instruments/cashflows/makeleg.hpp"
#include "instruments/indexrolling.hpp"
#include "utils/backgroundrelease.hpp"
#include "utils/workmeter.hpp"

namespace marivel::instruments::rates::makeswap {

namespace scalar = ad::scalar;
using cashflows::floatingratecoupon::FloatingRateCoupon;
using cashflows::leg::Leg;
using cashflows::makeleg::MakeLeg;
using cashflows::makeleg::PaymentStructure;
using cashflows::makeleg::RateType;
using core::instrument::AssetClass;
using makerchecks::required;
using marivel::rates::interestrate::InterestRate;

// On a stop the leg is left partly changed: coupons before the stopping point have the new day
// counter, and the cashflows have gone to release_after_stop. A caller that gets an error must
// drop the leg, as build does.
template <class T>
Status set_floating_day_counter(Leg<T>& leg, DayCounter day_counter) {
    // One meter serves the whole loop, so the units add up across cashflows; it is charged before
    // the type test, so cashflows that are not floating coupons count too.
    utils::cancellation::WorkMeter meter;
    for (auto& cf : leg.cashflows) {
        // Setting it takes the coupon's lock: a few of the stop meter's units.
        if (meter.stop_after(4)) {
            utils::cancellation::release_after_stop(leg.cashflows);
            return utils::cancellation::cancelled();
        }
        if (auto* c = std::get_if<FloatingRateCoupon<T>>(&cf.variant())) c->set_day_counter(day_counter);
    }
    return {};
}

template <class T>
Result<Swap<T>> MakeSwap<T>::build() const {
    // These checks come first because the code below dereferences the seven required optionals
    // without testing them again. A new term that is dereferenced the same way belongs in this
    // list.
    MV_CHECK(makerchecks::MakerChecks{"MakeSwap"}.run(
        makerchecks::any_set(start_tenor_, maturity_tenor_), {start_date_, maturity_date_},
        {required(notional_, "Notional"), required(start_date_, "Start date"),
         required(maturity_date_, "Maturity date"), required(fixed_rate_, "Fixed rate"),
         required(currency_, "Currency"), required(market_index_, "Market index"),
         required(identifier_, "Identifier")}));
    MV_CHECK(dateorder::start_before_maturity("Swap", *start_date_, *maturity_date_));
    MV_TRY(auto details, market_index_->rate_index_details());

    // The length is empty when it cannot be represented, so it is tested before it is used to pick
    // the conventions.
    const auto length = indexrolling::length_in_days(*start_date_, *maturity_date_);
    if (!length) return MVError::invalid_value("Swap tenor exceeds supported range");
    const auto conventions = details->swap_conventions(*length);

    // Each default is taken on its own: a caller who sets just the fixed frequency still gets the
    // rate definition, the floating frequency and the floating day counter from the index.
    const RateDefinition rate_definition = rate_definition_.value_or(conventions.fixed_rate_definition);
    const Frequency fixed_frequency = fixed_leg_frequency_.value_or(conventions.fixed_leg_frequency);
    const Frequency floating_frequency = floating_leg_frequency_.value_or(conventions.floating_leg_frequency);
    const DayCounter floating_day_counter = floating_day_counter_.value_or(conventions.floating_day_counter);
    // The calendar and convention every product without a calendar of its own rolls on; with a calendar given, the
    // convention still comes from the index's swap conventions.
    auto rolling = indexrolling::rolling(calendar_, business_day_convention_, {&*market_index_}, *start_date_,
                                         *maturity_date_);
    const BusinessDayConvention convention = rolling.convention.value_or(conventions.business_day_convention);
    // Falls back to the convention already resolved above, not straight to the index's, so a
    // rolling convention also governs the termination date unless one is given for it.
    const BusinessDayConvention termination = termination_date_convention_.value_or(convention);
    // The side given is the fixed leg's. With none given the fixed leg is LongReceive and the
    // floating leg PayShort; with PayShort given, the two swap over.
    const Side side = side_.value_or(Side::LongReceive);
    const Side other = side == Side::LongReceive ? Side::PayShort : Side::LongReceive;
    // The rolling calendar wins over the index's own. It is moved out, so rolling.calendar must
    // not be read after this line.
    Calendar calendar = rolling.calendar ? std::move(*rolling.calendar) : details->calendar();

    // Keeps notional, dates and rolling the same on both legs. It captures by reference and is
    // called while all those locals are still alive.
    auto common = [&](MakeLeg<T>& m, Frequency frequency, Side leg_side) {
        m.with_notional(*notional_)
            .with_start_date(*start_date_)
            .with_end_date(*maturity_date_)
            .with_payment_frequency(frequency)
            .with_side(leg_side)
            .with_structure(PaymentStructure::Bullet)
            .with_convention(convention)
            .with_termination_date_convention(termination)
            .with_currency(*currency_);
        // The rule and the end-of-month flag are passed on only when set, so that otherwise the
        // leg maker keeps its own default.
        if (date_generation_rule_) m.with_rule(*date_generation_rule_);
        if (end_of_month_) m.with_end_of_month(*end_of_month_);
    };

    MakeLeg<T> fixed(AssetClass::InterestRate);
    common(fixed, fixed_frequency, side);
    fixed.with_leg_id(0)
        .with_rate_type(RateType::Fixed)
        .with_rate(InterestRate<T>{scalar::make<T>(*fixed_rate_), rate_definition})
        .with_calendar(calendar);
    // A plain early return is enough here, since no other leg exists yet that would need
    // releasing.
    MV_TRY(auto fixed_leg, fixed.build());

    MakeLeg<T> floating(AssetClass::InterestRate);
    common(floating, floating_frequency, other);
    // The calendar is moved here because this is its last use; the fixed leg must therefore be set
    // up first. A missing spread counts as zero.
    floating.with_leg_id(1)
        .with_rate_type(RateType::Floating)
        .with_forward_index(*market_index_)
        .with_spread(spread_.value_or(0.0))
        .with_calendar(std::move(calendar));
    // The result is held and tested by hand, because an early return through MV_TRY would skip the
    // release of the fixed leg.
    auto floating_leg_built = floating.build();
    if (!floating_leg_built) {
        // A stopped build leaves the first leg's coupons to be freed elsewhere.
        utils::cancellation::release_after_stop(fixed_leg.cashflows);
        return std::move(floating_leg_built).error();
    }
    auto floating_leg = std::move(*floating_leg_built);
    // The day counter is put on the built coupons. If that stops, the helper has already released
    // the floating coupons, which leaves just the fixed ones to release here.
    if (Status set = set_floating_day_counter(floating_leg, floating_day_counter); !set) {
        utils::cancellation::release_after_stop(fixed_leg.cashflows);
        return std::move(set).error();
    }

    return Swap<T>::new_(*identifier_, std::move(fixed_leg), std::move(floating_leg), *market_index_, *currency_);
}

// Returns the maker unbuilt. Rate type, rate or index, spread and termination convention are not
// set here, so the caller adds what its leg needs and then builds it. Each empty optional leaves
// the maker's own setting alone.
template <class T>
MakeLeg<T> bullet_leg(AssetClass asset_class, std::uint64_t id, double notional, Side side, Frequency frequency,
                      Currency currency, Date start, Date maturity, const std::optional<Calendar>& calendar,
                      const std::optional<bool>& end_of_month, const std::optional<BusinessDayConvention>& convention,
                      const std::optional<DateGenerationRule>& rule) {
    MakeLeg<T> m(asset_class);
    m.with_leg_id(id)
        .with_notional(notional)
        .with_side(side)
        .with_payment_frequency(frequency)
        .with_start_date(start)
        .with_end_date(maturity)
        .with_structure(PaymentStructure::Bullet)
        .with_currency(currency);
    if (calendar) m.with_calendar(*calendar);
    if (end_of_month) m.with_end_of_month(*end_of_month);
    if (convention) m.with_convention(*convention);
    if (rule) m.with_rule(*rule);
    return m;
}

// The template bodies live in this source file, so another scalar type needs its own instantiation
// lines here before other sources can link against it.
template MakeLeg<double> bullet_leg<double>(AssetClass, std::uint64_t, double, Side, Frequency, Currency, Date, Date,
                                            const std::optional<Calendar>&, const std::optional<bool>&,
                                            const std::optional<BusinessDayConvention>&,
                                            const std::optional<DateGenerationRule>&);
template MakeLeg<ad::dual::Dual> bullet_leg<ad::dual::Dual>(AssetClass, std::uint64_t, double, Side, Frequency,
                                                            Currency, Date, Date, const std::optional<Calendar>&,
                                                            const std::optional<bool>&,
                                                            const std::optional<BusinessDayConvention>&,
                                                            const std::optional<DateGenerationRule>&);
template Status set_floating_day_counter<double>(Leg<double>&, DayCounter);
template Status set_floating_day_counter<ad::dual::Dual>(Leg<ad::dual::Dual>&, DayCounter);
template class MakeSwap<double>;
template class MakeSwap<ad::dual::Dual>;

}  // namespace marivel::instruments::rates::makeswap
