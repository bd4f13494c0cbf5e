/*
 * Builds the cashflows of one leg from its contractual terms, with helpers for notional profiles,
 * coupons and plain payments. The builder checks its terms first; a leg of structure Other is then
 * finished straight from its two amount maps, while the other structures go through a generated
 * schedule. The schedule's dates fix the accrual periods, and a second date list, filled only when
 * a date has to move, fixes the payment days. The notionals per period go to one of three coupon
 * makers, picked by rate type and strikes, which append to the same cashflow vector as the
 * disbursements and redemptions. A coupon maker needs one date more than it has notionals, and its
 * error or stop status ends the build.
 */
#include "instruments/cashflows/makeleg.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ad/scalar.hpp"
#include "time/daycounter.hpp"
#include "time/schedule.hpp"
#include "utils/format.hpp"
#include "utils/backgroundrelease.hpp"
#include "utils/workmeter.hpp"

namespace marivel::instruments::cashflows::makeleg {

namespace scalar = ad::scalar;
using ad::dual::Dual;
using cashflowtype::Disbursement;
using cashflowtype::Redemption;
using fixedratecoupon::FixedRateCoupon;

// ---- notional profiles and coupon makers ----------------------------------------------------------------

std::vector<double> notionals_vector(std::size_t n, PaymentStructure structure, double notional) {
    // Zero gives one value whatever n is, so its result does not line up with n periods as the
    // Bullet and EqualRedemptions profiles do. An empty result means either no periods or a
    // structure whose profile is not made here.
    switch (structure) {
        case PaymentStructure::Bullet: return std::vector<double>(n, notional);
        case PaymentStructure::EqualRedemptions: {
            std::vector<double> out;
            if (n == 0) return out;
            out.reserve(n);
            const double part = notional / static_cast<double>(n);
            double repaid = 0.0;
            // Each value is the notional before that period's repayment: 100 over 4 periods gives
            // 100, 75, 50, 25, and the final repayment of 25 is not subtracted in the list.
            for (std::size_t i = 0; i < n; ++i) {
                out.push_back(notional - repaid);
                repaid += part;
            }
            return out;
        }
        case PaymentStructure::Zero: return {notional};
        default: return {};
    }
}

// Solves for the level payment whose discounted sum equals the notional, then splits each payment
// into interest and redemption. For 100 over two periods that each grow by 1.1, the discount sum
// is 1/1.1 + 1/1.21 = 1.73554 and the payment 57.619. The first interest is 10, so 47.619 is
// redeemed; the second is 5.238 on the remaining 52.381, which the last redemption clears.
template <class T>
std::vector<double> calculate_equal_payment_redemptions(const std::vector<Date>& dates, const InterestRate<T>& rate,
                                                        double notional) {
    std::vector<double> out;
    if (dates.size() < 2) return out;
    const std::size_t n = dates.size() - 1;
    // Only the value of the rate is used, so with Dual the redemptions, and the notionals derived
    // from them, are constants without derivatives. The coupons are made from the original rate
    // and not from this copy.
    const InterestRate<double> plain{scalar::value(rate.rate), rate.rate_definition};
    std::vector<double> growth(n);
    double discount_sum = 0.0;
    double product = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = time::daycounter::year_fraction(plain.rate_definition.day_counter, dates[i], dates[i + 1]);
        growth[i] = plain.compound_factor_from_yf(t);
        // The product is the growth from the first date to the end of period i, so its inverse is
        // what one unit paid on that date is worth at the start.
        product *= growth[i];
        discount_sum += 1.0 / product;
    }
    const double payment = notional / discount_sum;
    out.reserve(n);
    double outstanding = notional;
    for (std::size_t i = 0; i < n; ++i) {
        // Interest is charged on what is still owed, using the same growth factor that entered the
        // discount sum. That match is what brings the outstanding amount to zero after the last
        // period, up to rounding; a different day count or compounding here would leave a
        // remainder.
        const double interest = outstanding * (growth[i] - 1.0);
        const double redemption = payment - interest;
        out.push_back(redemption);
        outstanding -= redemption;
    }
    return out;
}

// Entry i is what is owed after i redemptions, so the last entry is the balance after the final
// one. A caller that wants one notional per period has to drop that entry.
std::vector<double> outstanding_notionals(double notional, const std::vector<double>& redemptions) {
    std::vector<double> out;
    out.reserve(redemptions.size() + 1);
    double left = notional;
    out.push_back(left);
    for (double r : redemptions) {
        left -= r;
        out.push_back(left);
    }
    return out;
}

double sum_of_amounts(const std::map<Date, double>& amounts) {
    double total = 0.0;
    for (const auto& [date, amount] : amounts) total += amount;
    return total;
}

namespace {
// Making a coupon (a day count, an allocation) costs some tens of the stop meter's units.
constexpr std::uint64_t kUnitsPerCoupon = 16;

// An empty date list already fails the first test, so the second one catches a single date with no
// notionals, where the lengths agree but there is no period.
Status check_periods(const std::vector<Date>& dates, const std::vector<double>& notionals) {
    if (dates.size() != notionals.size() + 1)
        return MVError::invalid_value("Dates and notionals must have the same length");
    if (dates.size() < 2) return MVError::invalid_value("Dates must have at least two elements");
    return {};
}

// Falls back to the schedule date when there is no payment list or when the list is too short to
// reach i.
Date pay_at(const std::vector<Date>& dates, const std::vector<Date>* payments, std::size_t i) {
    return payments && i < payments->size() ? (*payments)[i] : dates[i];
}
}  // namespace

// Following replaces Unadjusted because a payment has to land on a business day even when the
// accrual date stays where it is.
Date paid_on(const Calendar& calendar, Date due, BusinessDayConvention convention) {
    return calendar.adjust(due, convention == BusinessDayConvention::Unadjusted ? BusinessDayConvention::Following
                                                                                 : convention);
}

template <class T>
Status build_fixed_rate_coupons_from_notionals(std::vector<CashflowType<T>>& cashflows, const std::vector<Date>& dates,
                                               const std::vector<double>& notionals, const InterestRate<T>& rate,
                                               const std::vector<Date>* payments) {
    // This check is what keeps notionals[i - 1] in range for each i of the loop, and it runs
    // before anything is appended.
    MV_CHECK(check_periods(dates, notionals));
    // A schedule of millions of days makes as many coupons: the loop looks for a stop as it goes.
    utils::cancellation::WorkMeter meter;
    for (std::size_t i = 1; i < dates.size(); ++i) {
        if (meter.stop_after(kUnitsPerCoupon)) {
            // A stop hands over the whole vector, including entries the caller put there before
            // this call. A coupon that fails to build leaves the vector as it stands.
            utils::cancellation::release_after_stop(cashflows);
            return utils::cancellation::cancelled();
        }
        // Period i runs from date i - 1 to date i and carries notional i - 1. The payment date is
        // passed separately, so moving the payment does not change the accrual.
        MV_TRY(auto c, cashflowtype::fixed_cashflow<T>(rate, dates[i - 1], dates[i], pay_at(dates, payments, i),
                                                       notionals[i - 1]));
        cashflows.push_back(std::move(c));
    }
    return {};
}

template <class T>
Status build_floating_rate_coupons_from_notionals(std::vector<CashflowType<T>>& cashflows,
                                                  const std::vector<Date>& dates, const std::vector<double>& notionals,
                                                  const MarketIndex& market_index, double spread,
                                                  const std::vector<Date>* payments) {
    MV_CHECK(check_periods(dates, notionals));
    utils::cancellation::WorkMeter meter;
    for (std::size_t i = 1; i < dates.size(); ++i) {
        if (meter.stop_after(kUnitsPerCoupon)) {
            utils::cancellation::release_after_stop(cashflows);
            return utils::cancellation::cancelled();
        }
        // The two empty optionals are the floor and the cap, in the order the option coupons below
        // pass them. The spread becomes a T here, since the builder holds it as a plain double.
        MV_TRY(auto c, cashflowtype::floating_cashflow<T>(market_index, notionals[i - 1], scalar::make<T>(spread),
                                                          std::nullopt, std::nullopt, dates[i - 1], dates[i],
                                                          pay_at(dates, payments, i)));
        cashflows.push_back(std::move(c));
    }
    return {};
}

template <class T>
Status build_embedded_option_coupons_from_notionals(std::vector<CashflowType<T>>& cashflows,
                                                    const std::vector<Date>& dates,
                                                    const std::vector<double>& notionals,
                                                    const MarketIndex& market_index, double spread,
                                                    std::optional<double> floorlet_strike,
                                                    std::optional<double> caplet_strike,
                                                    const std::vector<Date>* payments) {
    MV_CHECK(check_periods(dates, notionals));
    // With neither strike set the coupons would be plain floating ones, which have their own
    // maker, so the call is refused.
    if (!floorlet_strike && !caplet_strike)
        return MVError::invalid_value("At least one of floorlet or caplet strike must be set for option-embedded coupons");
    // All-in bounds: the coupon maker takes the spread off again, so the strikes bound the fixing.
    std::optional<double> floor;
    std::optional<double> cap;
    // With a spread of 0.01, a caplet strike of 0.04 is passed on as a cap of 0.05. An unset
    // strike stays empty, so no bound is passed for that side.
    if (floorlet_strike) floor = spread + *floorlet_strike;
    if (caplet_strike) cap = spread + *caplet_strike;
    utils::cancellation::WorkMeter meter;
    for (std::size_t i = 1; i < dates.size(); ++i) {
        if (meter.stop_after(kUnitsPerCoupon)) {
            utils::cancellation::release_after_stop(cashflows);
            return utils::cancellation::cancelled();
        }
        MV_TRY(auto c, cashflowtype::floating_cashflow<T>(market_index, notionals[i - 1], scalar::make<T>(spread), floor,
                                                          cap, dates[i - 1], dates[i], pay_at(dates, payments, i)));
        cashflows.push_back(std::move(c));
    }
    return {};
}

// The cashflow type alone tells the direction of the payment; the amount is stored with the sign
// it came with.
template <class T>
void add_cashflows_to_vec(std::vector<CashflowType<T>>& cashflows, const std::vector<Date>& dates,
                          const std::vector<double>& amounts, bool is_disbursement) {
    const std::size_t n = std::min(dates.size(), amounts.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (is_disbursement) cashflows.push_back(Disbursement<T>{scalar::make<T>(amounts[i]), dates[i]});
        else cashflows.push_back(Redemption<T>{scalar::make<T>(amounts[i]), dates[i]});
    }
}

// ---- the builder ------------------------------------------------------------------------------------------

namespace {

// The coupon maker a leg needs, worked out from its rate type and from whether a strike is set.
enum class LegType : std::uint8_t { Fixed, Floating, OptionEmbedded };

MVError missing(const char* label) { return MVError::value_not_set(label); }

// Zero and Other are the structures that need no rate type, rate or spread.
bool has_coupons(PaymentStructure s) {
    return s == PaymentStructure::Bullet || s == PaymentStructure::EqualPayments ||
           s == PaymentStructure::EqualRedemptions;
}

}  // namespace

template <class T>
Result<Leg<T>> MakeLeg<T>::build() const {
    // Tenors cannot be turned into dates here, as there is no reference date at hand. One that is
    // still set stops the build even when the matching absolute date is given too.
    if (start_tenor_ || end_tenor_ || first_coupon_tenor_ || !disbursement_tenors_.empty() ||
        !redemption_tenors_.empty())
        return MVError::unresolved_product(
            "MakeLeg has unresolved date tenors. Supply the corresponding absolute dates or call "
            "maker.build_using(&context)");
    // Only dates that were set are looked at. A missing start or end date is reported further
    // down, because a leg of structure Other does not need them.
    for (const auto* d : {&start_date_, &end_date_, &first_coupon_date_})
        if (*d && (*d)->is_null()) return MVError::invalid_value("MakeLeg dates must not be empty");
    // These four terms are required for each structure, including Other, which returns before the
    // payment frequency is used.
    if (!structure_) return missing("Structure");
    if (!payment_frequency_) return missing("Payment frequency");
    if (!side_) return missing("Side");
    if (!currency_) return missing("Currency");
    const PaymentStructure structure = *structure_;

    Leg<T> leg;
    leg.leg_id = leg_id_.value_or(0);
    leg.side = *side_;
    leg.currency_ = *currency_;
    leg.asset_class_ = asset_class_;
    leg.discount_index_ = discount_index_;
    leg.is_linear = true;

    if (structure == PaymentStructure::Other) {
        if (!disbursements_) return missing("Disbursements");
        if (!redemptions_) return missing("Redemptions");
        const std::map<Date, double> paid_out = *disbursements_;
        const std::map<Date, double> paid_back = *redemptions_;
        // Only the sizes of the two totals are compared, so the sides may be given with opposite
        // signs: -100 paid out matches 60 + 40 paid back. The tolerance is an absolute amount and
        // does not scale with the notional.
        if (std::fabs(std::fabs(sum_of_amounts(paid_out)) - std::fabs(sum_of_amounts(paid_back))) > 1e-6)
            return MVError::invalid_value("Notional and redemption must be equal");
        // Both maps are ordered by date, so their first and last keys bound the leg.
        std::optional<Date> first;
        std::optional<Date> last;
        for (const auto* m : {&paid_out, &paid_back}) {
            // An empty map has no first or last key to read. If both are empty their totals still
            // match at 0, and the leg gets 1 January 1970 as both its start and its end.
            if (m->empty()) continue;
            if (!first || m->begin()->first < *first) first = m->begin()->first;
            if (!last || m->rbegin()->first > *last) last = m->rbegin()->first;
        }
        leg.start_date = first.value_or(Date::ymd(1970, 1, 1));
        leg.end_date = last.value_or(Date::ymd(1970, 1, 1));
        // Disbursements come first and redemptions after them, each in date order, so the combined
        // vector need not be sorted by date.
        for (const auto& [date, amount] : paid_out) leg.cashflows.push_back(Disbursement<T>{scalar::make<T>(amount), date});
        for (const auto& [date, amount] : paid_back) leg.cashflows.push_back(Redemption<T>{scalar::make<T>(amount), date});
        return leg;
    }

    // Zero keeps Fixed here because it skips the block below; its rate type and strikes are not
    // looked at.
    LegType leg_type = LegType::Fixed;
    if (has_coupons(structure)) {
        if (!rate_type_) return missing("Rate type");
        const bool strikes = floorlet_strike_ || caplet_strike_;
        if (*rate_type_ == RateType::Fixed) {
            if (strikes)
                return MVError::invalid_value("Caplet and floorlet strikes should not be set for fixed rate leg");
        } else {
            // The level payment is solved from growth factors known up front, and a floating leg
            // has none until its index fixes.
            if (structure == PaymentStructure::EqualPayments)
                return MVError::invalid_value("Equal payments structure is not compatible with floating rate leg");
            leg_type = strikes ? LegType::OptionEmbedded : LegType::Floating;
        }
    }

    // The schedule.
    if (!start_date_) return missing("Start date");
    if (!end_date_) return missing("End date");
    const Frequency frequency = *payment_frequency_;
    // This frequency names no regular interval, so there is no step with which to generate dates.
    if (frequency == Frequency::OtherFrequency)
        return MVError::invalid_value(format("Payment frequency {} has no schedule tenor", time::enums::name(frequency)));
    const bool zero = structure == PaymentStructure::Zero;
    // Only the default depends on the structure: Bullet generates forward, EqualPayments,
    // EqualRedemptions and Zero backward. A rule set on the builder overrides it for all of them.
    const DateGenerationRule default_rule =
        structure == PaymentStructure::Bullet ? DateGenerationRule::Forward : DateGenerationRule::Backward;
    // For a Zero leg the end-of-month setting is ignored, as is the first coupon date below. A
    // default-constructed calendar stands in when none was set, and in that case the payment dates
    // further down are not adjusted either.
    auto maker = time::schedule::MakeSchedule(*start_date_, *end_date_)
                     .with_frequency(frequency)
                     .with_end_of_month(zero ? false : end_of_month_.value_or(false))
                     .with_calendar(calendar_.value_or(Calendar()))
                     .with_convention(convention_.value_or(BusinessDayConvention::Unadjusted))
                     .with_termination_date_convention(
                         termination_date_convention_.value_or(BusinessDayConvention::Unadjusted))
                     .with_rule(rule_.value_or(default_rule));
    if (!zero && first_coupon_date_) {
        // The comparison is strict, so a first coupon date equal to the start date is refused as
        // well.
        if (!(*first_coupon_date_ > *start_date_))
            return MVError::invalid_value("First coupon date must be after start date");
        maker = std::move(maker).with_first_date(*first_coupon_date_);
    }
    MV_TRY(auto schedule, std::move(maker).build());
    // The notional is asked for only after the schedule is built, so an error in the schedule is
    // reported ahead of a missing notional.
    if (!notional_) return missing("Notional");
    const std::vector<Date>& dates = schedule.dates;
    if (dates.empty()) return missing("Schedule dates");
    const double notional = *notional_;
    // The number of periods. The empty check above keeps this unsigned subtraction from wrapping
    // around.
    const std::size_t n = dates.size() - 1;
    // Payments fall on business days even where the schedule leaves a date unadjusted (the termination
    // date by default); the accruals keep the schedule's dates. Without a calendar every day is one. A
    // schedule rolled by a convention can leave only its ends off a business day, so only they are looked
    // at; `paid` is filled only from the first date that moves.
    std::vector<Date> paid;
    if (calendar_) {
        const BusinessDayConvention convention = convention_.value_or(BusinessDayConvention::Unadjusted);
        const bool rolled = convention != BusinessDayConvention::Unadjusted;
        // At the top of each pass, paid is either empty or holds exactly i entries, so it ends up
        // empty or as long as dates. If only the last of three dates moves, the first two passes
        // add nothing and the third copies both earlier dates before adding the moved one.
        for (std::size_t i = 0; i < dates.size(); ++i) {
            if (rolled && i > 0 && i + 1 < dates.size()) {
                // An inner date is still copied once filling has begun; skipping it would shift
                // the later payment dates against their periods.
                if (!paid.empty()) paid.push_back(dates[i]);
                continue;
            }
            const Date p = paid_on(*calendar_, dates[i], convention);
            if (paid.empty() && p != dates[i]) {
                paid.reserve(dates.size());
                paid.assign(dates.begin(), dates.begin() + static_cast<std::ptrdiff_t>(i));
            }
            // The second test matters when the very first date moves: the copy above is then of
            // zero dates, paid is still empty, and without the test the moved date would be lost.
            if (!paid.empty() || p != dates[i]) paid.push_back(p);
        }
    }
    // A null pointer makes the coupon makers pay on the schedule dates, which spares a second list
    // when no date moved.
    const std::vector<Date>* payments = paid.empty() ? nullptr : &paid;
    const std::vector<Date>& pay_dates = paid.empty() ? dates : paid;
    // Every cashflow in one allocation: a leg of millions of coupons is never moved as it grows.
    leg.cashflows.reserve(zero ? 2 : structure == PaymentStructure::Bullet ? n + 2 : 2 * n + 1);

    // The rate, or the spread and index, are checked only here, when coupons are about to be made,
    // so schedule and notional errors come first. The coupons are appended to the leg's own vector
    // through the reference capture.
    auto coupons_by_type = [&](const std::vector<double>& notionals) -> Status {
        if (leg_type == LegType::Fixed) {
            if (!rate_) return missing("Rate");
            return build_fixed_rate_coupons_from_notionals<T>(leg.cashflows, dates, notionals, *rate_, payments);
        }
        if (!spread_) return missing("Spread");
        if (!forward_index_) return missing("Forward Market Index");
        if (leg_type == LegType::Floating)
            return build_floating_rate_coupons_from_notionals<T>(leg.cashflows, dates, notionals, *forward_index_,
                                                                 *spread_, payments);
        return build_embedded_option_coupons_from_notionals<T>(leg.cashflows, dates, notionals, *forward_index_,
                                                               *spread_, floorlet_strike_, caplet_strike_, payments);
    };

    switch (structure) {
        case PaymentStructure::Bullet: {
            const std::vector<double> notionals(n, notional);
            // Both notional payments go in ahead of the coupons, so the redemption is not the last
            // entry of the vector although it falls on the last payment date.
            add_cashflows_to_vec<T>(leg.cashflows, {pay_dates.front()}, {notional}, true);
            add_cashflows_to_vec<T>(leg.cashflows, {pay_dates.back()}, {notional}, false);
            MV_CHECK(coupons_by_type(notionals));
            break;
        }
        case PaymentStructure::EqualPayments: {
            add_cashflows_to_vec<T>(leg.cashflows, {pay_dates.front()}, {notional}, true);
            if (!rate_) return missing("Rate");
            // The split uses the schedule dates and not the payment dates, so a payment moved to
            // the next business day leaves the amounts unchanged.
            const std::vector<double> redemptions = calculate_equal_payment_redemptions(dates, *rate_, notional);
            std::vector<double> notionals = outstanding_notionals(notional, redemptions);
            // Drops the balance left after the final redemption. With it there would be n + 1
            // notionals for n periods, and the coupon maker would refuse them.
            notionals.pop_back();
            MV_CHECK(build_fixed_rate_coupons_from_notionals<T>(leg.cashflows, dates, notionals, *rate_, payments));
            // The first payment date belongs to the disbursement, so the n redemptions pair with
            // the n dates after it.
            add_cashflows_to_vec<T>(leg.cashflows, std::vector<Date>(pay_dates.begin() + 1, pay_dates.end()),
                                    redemptions, false);
            break;
        }
        case PaymentStructure::EqualRedemptions: {
            if (n > std::numeric_limits<std::uint32_t>::max())
                return MVError::invalid_value("Redemption count exceeds u32");
            const std::vector<double> notionals = notionals_vector(n, PaymentStructure::EqualRedemptions, notional);
            // The same notional / n by which the period notionals step down, so coupons and
            // repayments stay consistent.
            const std::vector<double> redemptions(n, notional / static_cast<double>(n));
            add_cashflows_to_vec<T>(leg.cashflows, {pay_dates.front()}, {notional}, true);
            MV_CHECK(coupons_by_type(notionals));
            add_cashflows_to_vec<T>(leg.cashflows, std::vector<Date>(pay_dates.begin() + 1, pay_dates.end()),
                                    redemptions, false);
            break;
        }
        default: {  // Zero
            // The schedule has at least one date here, so front and back exist; with a single date
            // both payments fall on the same day.
            add_cashflows_to_vec<T>(leg.cashflows, {pay_dates.front()}, {notional}, true);
            add_cashflows_to_vec<T>(leg.cashflows, {pay_dates.back()}, {notional}, false);
            break;
        }
    }

    // A leg paid Once is a zero-coupon leg: its one fixed coupon compounds its rate over the period.
    // Its end date rolls by the termination convention, which a refusal of its amount accounts for.
    if (frequency == Frequency::Once && leg_type == LegType::Fixed) {
        const BusinessDayConvention termination =
            termination_date_convention_.value_or(BusinessDayConvention::Unadjusted);
        ::marivel::rates::interestrate::EndRoll roll;
        // The calendar is copied into the function because the coupons keep it after build
        // returns. With no calendar or no rolling convention, roll stays in its default state.
        if (calendar_ && termination != BusinessDayConvention::Unadjusted)
            roll = [calendar = *calendar_, termination](Date d) { return calendar.adjust(d, termination); };
        for (auto& cf : leg.cashflows)
            if (auto* c = std::get_if<FixedRateCoupon<T>>(&cf.variant())) {
                c->compounds = true;
                c->end_roll = roll;
            }
    }

    // A Zero leg has no coupons, so no rate, spread or forward index is written to it.
    if (zero) {
        leg.start_date = dates.front();
    } else {
        // With coupons there are at least two dates here: the coupon makers refuse fewer.
        leg.start_date = dates[1];
        if (leg_type == LegType::Fixed) {
            // The optionals read here and in the branch below hold values, because the coupon step
            // above returns an error when one it needs is missing.
            leg.rate = *rate_;
        } else {
            leg.spread = scalar::make<T>(*spread_);
            leg.forward_index = *forward_index_;
        }
    }
    // This is the schedule's last date, so the final payment can fall after it when that date is
    // not a business day.
    leg.end_date = dates.back();
    return leg;
}

// The templates are defined in this source file, so code elsewhere can link only against the
// scalar types instantiated here. A further scalar type needs its own use of the macro, and the
// header's extern declarations of MakeLeg should be extended to match.
#define MV_INSTANTIATE_MAKELEG(T)                                                                                  \
    template std::vector<double> calculate_equal_payment_redemptions<T>(const std::vector<Date>&,                   \
                                                                        const InterestRate<T>&, double);            \
    template Status build_fixed_rate_coupons_from_notionals<T>(std::vector<CashflowType<T>>&,                       \
                                                               const std::vector<Date>&, const std::vector<double>&, \
                                                               const InterestRate<T>&, const std::vector<Date>*);   \
    template Status build_floating_rate_coupons_from_notionals<T>(std::vector<CashflowType<T>>&,                    \
                                                                  const std::vector<Date>&,                         \
                                                                  const std::vector<double>&, const MarketIndex&,   \
                                                                  double, const std::vector<Date>*);                \
    template Status build_embedded_option_coupons_from_notionals<T>(                                                \
        std::vector<CashflowType<T>>&, const std::vector<Date>&, const std::vector<double>&, const MarketIndex&,    \
        double, std::optional<double>, std::optional<double>, const std::vector<Date>*);                            \
    template void add_cashflows_to_vec<T>(std::vector<CashflowType<T>>&, const std::vector<Date>&,                  \
                                          const std::vector<double>&, bool);                                        \
    template class MakeLeg<T>;

MV_INSTANTIATE_MAKELEG(double)
MV_INSTANTIATE_MAKELEG(Dual)

#undef MV_INSTANTIATE_MAKELEG

}  // namespace marivel::instruments::cashflows::makeleg
