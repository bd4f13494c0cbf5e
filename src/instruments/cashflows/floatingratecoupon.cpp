/*
 * Computes a floating coupon's amount from a stored fixing and, for an overnight index, derives
 * the period's rate from daily observations. append_overnight_periods cuts the accrual into
 * sub-periods; overnight_rate_from gives each one a rate from a past fixing or from two discount
 * factors, then averages or compounds them, unless one ratio over the whole period gives the same
 * answer. That rate is returned, not stored: set_fixing must put it on the coupon before amount or
 * accrued_amount can succeed. The fixing can change on a const coupon and has its own lock. The
 * free functions date index fixings and refuse stored ones with impossible growth.
 */
#include "instruments/cashflows/floatingratecoupon.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ad/scalar.hpp"
#include "indices/rateindex.hpp"
#include "rates/interestrate.hpp"
#include "utils/format.hpp"

namespace marivel::instruments::cashflows::floatingratecoupon {

namespace scalar = ad::scalar;
using ad::dual::Dual;
using rates::oisconventions::OvernightAveraging;
using time::enums::BusinessDayConvention;
using time::enums::TimeUnit;

namespace {

constexpr const char* kInvalidConventions = "Invalid overnight coupon conventions or index";
constexpr const char* kInvalidPeriod = "Invalid overnight accrual period or lookback";

// An index without rate details gets Actual360 instead of an error, because the constructor that
// calls this has no way to return one.
DayCounter index_day_counter(const MarketIndex& index) {
    auto details = index.rate_index_details();
    return details ? (*details)->rate_definition().day_counter : DayCounter::Actual360;
}

using ad::scalar::constant;

}  // namespace

// The day counter is read from the member market_index_, as the parameter is already moved from.
// Members are initialised in declaration order, so market_index_ must stay declared before
// day_counter_.
template <class T>
FloatingRateCoupon<T>::FloatingRateCoupon(MarketIndex market_index, Date accrual_start_date, Date accrual_end_date,
                                          Date payment_date, double notional, T spread)
    : market_index_(std::move(market_index)),
      notional_(notional),
      spread_(std::move(spread)),
      accrual_start_date_(accrual_start_date),
      accrual_end_date_(accrual_end_date),
      payment_date_(payment_date),
      day_counter_(index_day_counter(market_index_)) {}

// The fixing is read through fixing(), which holds the other coupon's lock while it copies. The
// lock is not copied: the new coupon has its own.
template <class T>
FloatingRateCoupon<T>::FloatingRateCoupon(const FloatingRateCoupon& other)
    : cashflow::Cashflow<T>(other),
      coupons::LinearCoupon<T>(other),
      overnight_conventions_(other.overnight_conventions_),
      market_index_(other.market_index_),
      notional_(other.notional_),
      spread_(other.spread_),
      fixing_(other.fixing()),
      accrual_start_date_(other.accrual_start_date_),
      accrual_end_date_(other.accrual_end_date_),
      payment_date_(other.payment_date_),
      day_counter_(other.day_counter_) {}

template <class T>
FloatingRateCoupon<T>::FloatingRateCoupon(FloatingRateCoupon&& other) noexcept
    : overnight_conventions_(std::move(other.overnight_conventions_)),
      market_index_(std::move(other.market_index_)),
      notional_(other.notional_),
      spread_(std::move(other.spread_)),
      accrual_start_date_(other.accrual_start_date_),
      accrual_end_date_(other.accrual_end_date_),
      payment_date_(other.payment_date_),
      day_counter_(other.day_counter_) {
    // The fixing is moved in the body so that the other coupon's lock is held meanwhile. Moving
    // from an optional does not empty it, so the source may still report a fixing, with a
    // moved-from value.
    std::unique_lock lock(other.fixing_lock_);
    fixing_ = std::move(other.fixing_);
}

template <class T>
FloatingRateCoupon<T>& FloatingRateCoupon<T>::operator=(const FloatingRateCoupon& other) {
    if (this == &other) return *this;
    // The copy is taken first and the other coupon's lock is released on return, before this
    // coupon's lock is taken below. The two are not held together, so threads assigning a pair of
    // coupons to each other cannot deadlock on them.
    std::optional<T> f = other.fixing();
    overnight_conventions_ = other.overnight_conventions_;
    market_index_ = other.market_index_;
    notional_ = other.notional_;
    spread_ = other.spread_;
    accrual_start_date_ = other.accrual_start_date_;
    accrual_end_date_ = other.accrual_end_date_;
    payment_date_ = other.payment_date_;
    day_counter_ = other.day_counter_;
    // The lock covers the fixing alone. The members above are written without it, so no other
    // thread may be using this coupon during an assignment.
    std::unique_lock lock(fixing_lock_);
    fixing_ = std::move(f);
    return *this;
}

template <class T>
FloatingRateCoupon<T>& FloatingRateCoupon<T>::operator=(FloatingRateCoupon&& other) noexcept {
    if (this == &other) return *this;
    // The inner scope lets go of the other coupon's lock before this one's is taken, the same
    // order as in copy assignment.
    std::optional<T> f;
    {
        std::unique_lock lock(other.fixing_lock_);
        f = std::move(other.fixing_);
    }
    overnight_conventions_ = std::move(other.overnight_conventions_);
    market_index_ = std::move(other.market_index_);
    notional_ = other.notional_;
    spread_ = std::move(other.spread_);
    accrual_start_date_ = other.accrual_start_date_;
    accrual_end_date_ = other.accrual_end_date_;
    payment_date_ = other.payment_date_;
    day_counter_ = other.day_counter_;
    std::unique_lock lock(fixing_lock_);
    fixing_ = std::move(f);
    return *this;
}

// Returns a copy, because a reference would be read after the lock is gone. Readers share the lock
// and wait only for a writer.
template <class T>
std::optional<T> FloatingRateCoupon<T>::fixing() const {
    std::shared_lock lock(fixing_lock_);
    return fixing_;
}

// Works on a const coupon, so a rate found later can be put on a coupon held as const. It replaces
// an earlier fixing without complaint.
template <class T>
void FloatingRateCoupon<T>::set_fixing(T value) const {
    std::unique_lock lock(fixing_lock_);
    fixing_ = std::move(value);
}

// After this, amount and accrued_amount fail with "Fixing not set" until a new fixing is stored.
template <class T>
void FloatingRateCoupon<T>::clear_fixing() const {
    std::unique_lock lock(fixing_lock_);
    fixing_.reset();
}

// Overnight conventions are accepted only for an index that fixes in arrears. The member is
// assigned last, so a refusal leaves the earlier conventions in place. The lockout is not checked
// here, since its limit is the number of sub-periods, known only once the calendar has been
// walked.
template <class T>
Status FloatingRateCoupon<T>::set_overnight_conventions(const OvernightCouponConventions& conventions) {
    if (conventions.lookback_days < 0) return MVError::invalid_value(kInvalidConventions);
    MV_TRY(auto details, market_index_.rate_index_details());
    if (!details->is_in_arrears()) return MVError::invalid_value(kInvalidConventions);
    overnight_conventions_ = conventions;
    return {};
}

// A template over the list so that the same walk can fill an ordinary vector for overnight_periods
// and the stack-backed one in overnight_rate_from. On failure the list may already hold some
// sub-periods, so callers must drop it.
template <class T>
template <class List>
Status FloatingRateCoupon<T>::append_overnight_periods(const OvernightCouponConventions& c, List& periods) const {
    MV_TRY(auto details, market_index_.rate_index_details());
    // A negative lookback would look forward; conventions attached to a coupon never hold one.
    if (c.lookback_days < 0) return MVError::invalid_value(kInvalidConventions);
    const time::calendar::Calendar calendar = details->calendar();
    // The null date cannot be adjusted; advancing it gives the calendar's own error.
    MV_TRY(Date anchor, accrual_start_date_.advance(0, TimeUnit::Days));
    const std::int32_t back = -c.lookback_days;
    // Going back covers a start on a closed day: an accrual from a Saturday begins with the
    // sub-period that opened on Friday. Without observation shift, the std::max below keeps the
    // days before the start out of the weight.
    Date d = calendar.adjust(anchor, BusinessDayConvention::Preceding);
    // Each observation starts where the previous one ended (d is the previous next).
    MV_TRY(Date obs_start, calendar.advance(d, back, TimeUnit::Days, BusinessDayConvention::Following, false));
    // One sub-period runs from each business day to the next. A Monday to Monday accrual without
    // holidays gives five, the last from Friday to Monday with three days of weight under an
    // actual day count. With a lookback of 2 the first of them observes the Thursday before.
    while (d < accrual_end_date_) {
        MV_TRY(Date next, calendar.advance(d, 1, TimeUnit::Days, BusinessDayConvention::Following, false));
        MV_TRY(Date obs_end, calendar.advance(next, back, TimeUnit::Days, BusinessDayConvention::Following, false));
        // The shift decides which dates give the weight. With a lookback of 2 and no holidays, the
        // Friday to Monday sub-period observes Wednesday to Thursday: it weighs one day with the
        // shift and three without it. Only the unshifted weight is cut to the accrual dates.
        const double fraction =
            c.observation_shift
                ? time::daycounter::year_fraction(day_counter_, obs_start, obs_end)
                : time::daycounter::year_fraction(day_counter_, std::max(accrual_start_date_, d),
                                                  std::min(accrual_end_date_, next));
        periods.push_back({obs_start, obs_end, fraction});
        if (next >= accrual_end_date_) break;
        d = next;
        obs_start = obs_end;
    }
    // An accrual that does not start before its end yields no sub-periods and is refused here too.
    // Keeping the lockout below the count is what stops the subtraction in lockout_source from
    // wrapping round.
    if (periods.empty() || c.lockout_days >= periods.size())
        return MVError::invalid_value("Overnight lockout must be shorter than the coupon");
    return {};
}

template <class T>
Result<std::vector<ObservationPeriod>> FloatingRateCoupon<T>::overnight_periods(
    const OvernightCouponConventions& c) const {
    std::vector<ObservationPeriod> periods;
    MV_CHECK(append_overnight_periods(c, periods));
    return periods;
}

namespace {
// The sub-period whose observation dates (hence rate) sub-period j uses: the last ones reuse the rate of
// the sub-period before the lockout.
std::size_t lockout_source(std::size_t j, std::size_t n, std::uint64_t lockout) {
    // With five sub-periods and a lockout of 2, the indices 3 and 4 map to 2, and 0 to 2 map to
    // themselves. The lockout must be smaller than n, which append_overnight_periods has made sure
    // of.
    if (lockout > 0 && j >= n - lockout) return n - lockout - 1;
    return j;
}
}  // namespace

template <class T>
Result<std::vector<Date>> FloatingRateCoupon<T>::overnight_fixing_dates(Date before) const {
    if (!overnight_conventions_) return MVError::invalid_value("Not an overnight coupon");
    const auto& c = *overnight_conventions_;
    std::vector<Date> dates;
    // Without lookback the first observation is the start, or the index's business day before a start it does not
    // fix on: nothing is observed before a date not after that day.
    if (before < accrual_start_date_ && c.lookback_days == 0 &&
        !rate_published(index_fixing_date(market_index_, accrual_start_date_), before))
        return dates;
    MV_TRY(auto periods, overnight_periods(c));
    const std::size_t n = periods.size();
    for (std::size_t j = 0; j < n; ++j) {
        const Date g = periods[lockout_source(j, n, c.lockout_days)].observation_start;
        // A date equal to before is left out. Locked-out sub-periods repeat the date of the one
        // just before them, so comparing with the last entry is enough to list it once.
        if (g >= before || (!dates.empty() && dates.back() == g)) continue;
        dates.push_back(g);
    }
    return dates;
}

template <class T>
bool FloatingRateCoupon<T>::simple_forward_applies(const OvernightCouponConventions& c,
                                                   const time::calendar::Calendar& calendar, Date valuation_date,
                                                   bool past_fixings) const {
    // Daily growth factors are ratios of neighbouring discount factors, so their product cancels
    // to the first over the last: with 1, 0.999 and 0.998 it is 1 / 0.998. Lookback, lockout,
    // averaging, a daily spread, a stored fixing or an end on a closed day would each break that
    // chain. Observation shift needs no test, since without lookback the observed dates are the
    // accrual dates.
    return c.lookback_days == 0 && (accrual_start_date_ >= valuation_date || !past_fixings) && c.lockout_days == 0 &&
           c.averaging == OvernightAveraging::Compound && !c.compound_spread_daily &&
           calendar.is_business_day(accrual_start_date_) && calendar.is_business_day(accrual_end_date_);
}

// Tells a caller beforehand whether overnight_rate_from will need just the two discount factors at
// the accrual dates. Its tests must stay in step with that method; where that method would return
// an error for the conventions, index or period, this answers false.
template <class T>
bool FloatingRateCoupon<T>::overnight_rate_is_simple_forward(Date valuation_date, bool past_fixings) const {
    if (!overnight_conventions_) return false;
    const auto& c = *overnight_conventions_;
    auto details = market_index_.rate_index_details();
    if (!details) return false;
    const double tau = time::daycounter::year_fraction(day_counter_, accrual_start_date_, accrual_end_date_);
    if (!(tau > 0.0) || c.lookback_days < 0) return false;
    return simple_forward_applies(c, (*details)->calendar(), valuation_date, past_fixings);
}

template <class T>
Result<T> FloatingRateCoupon<T>::overnight_rate_from(Date valuation_date, const OvernightRateSource<T>& source) const {
    if (!overnight_conventions_) return MVError::invalid_value("Not an overnight coupon");
    const auto& c = *overnight_conventions_;
    MV_TRY(auto details, market_index_.rate_index_details());
    const time::calendar::Calendar calendar = details->calendar();
    const double tau = time::daycounter::year_fraction(day_counter_, accrual_start_date_, accrual_end_date_);
    // The year fraction is the divisor further down, so a zero or negative one is refused; written
    // as a negated comparison, the test catches a NaN as well.
    if (!(tau > 0.0) || c.lookback_days < 0) return MVError::invalid_value(kInvalidPeriod);

    const bool past_fixings = source.uses_past_fixings();
    const bool compound = c.averaging == OvernightAveraging::Compound;
    if (simple_forward_applies(c, calendar, valuation_date, past_fixings)) {
        // Discount factors of 0.99 and 0.98 over a year fraction of 0.25 give (0.99 / 0.98 - 1) /
        // 0.25, about 0.0408. The spread is left out, as the amount adds it.
        MV_TRY(T df_start, source.discount_factor(accrual_start_date_));
        MV_TRY(T df_end, source.discount_factor(accrual_end_date_));
        T rate = (df_start / df_end - 1.0) / tau;
        return rate;
    }

    // Up to about eight months of daily sub-periods live on the stack; longer coupons spill to the heap.
    std::array<std::byte, 256 * sizeof(ObservationPeriod)> buffer;
    // The arena does not reuse the blocks a growing vector abandons, hence the single reservation
    // below. The buffer, the arena and the vector must stay declared in this order, so that each
    // is destroyed before the one it draws from.
    std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size());
    std::pmr::vector<ObservationPeriod> periods(&arena);
    // A hint only: the first sub-period may start a few days before the accrual start.
    const std::int64_t days = accrual_end_date_ - accrual_start_date_;
    periods.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(days + 8, 1, 256)));
    MV_CHECK(append_overnight_periods(c, periods));
    const std::size_t n = periods.size();
    // The divisor must match the weights used in the loop: the coupon's own year fraction
    // normally, the sum of the observation fractions under a shift. Mixing them would quote a
    // wrong rate even if each daily rate were the same.
    double total = tau;
    if (c.observation_shift) {
        total = 0.0;
        for (const auto& p : periods) total += p.accrual_fraction;
        // Observation fractions that add up to nothing leave no rate to quote.
        if (!(total > 0.0)) return MVError::invalid_value(kInvalidPeriod);
    }
    const marivel::rates::interestrate::RateDefinition definition = details->rate_definition();

    T sum = scalar::zero<T>();
    T product = constant<T>(1.0);
    // Consecutive observations share a date: the discount factor at one's end is the next one's start.
    std::optional<std::pair<Date, T>> last_df;
    // Days the coupon's day count does not count (CDI's holidays and weekends) at either end of the accrual are
    // grown over by the observation that covers them whole, as its stored fixing is: one that accrues nothing in
    // the coupon (before a start on such a day) is skipped, one that does (before an end on such a day) runs to its
    // next business day. Projected or fixed, the coupon grows over the same days.
    for (std::size_t j = 0; j < n; ++j) {
        // The weight belongs to sub-period j itself, while the observed dates come from its
        // lockout source. A locked-out Friday therefore repeats an earlier day's rate but still
        // counts for its own days.
        const double tau_j = periods[j].accrual_fraction;
        // A day of zero accrual (the 30th to the 31st under 30/360) adds nothing; its rate is not needed.
        if (tau_j == 0.0) continue;
        const ObservationPeriod& obs = periods[lockout_source(j, n, c.lockout_days)];
        const Date g = obs.observation_start;
        const Date e = obs.observation_end;
        const double tau_d = time::daycounter::year_fraction(day_counter_, g, e);
        if (!(tau_d > 0.0)) return MVError::invalid_value(kInvalidPeriod);
        T rate{};
        // An observation on the valuation date is projected from the discount factors; only
        // earlier ones use stored fixings. A missing one is an error and is not replaced by a
        // projection.
        if (past_fixings && g < valuation_date) {
            std::optional<T> f = source.past_fixing(market_index_, g);
            if (!f) return MVError::not_found(format("Missing {} overnight fixing for {}", market_index_, g));
            const marivel::rates::interestrate::InterestRate<T> quoted{*f, definition};
            const double t_quoted = time::daycounter::year_fraction(definition.day_counter, g, e);
            // The fixing is quoted under the index's definition, but the rate is needed as simple
            // interest on the coupon's day counter. A simple Actual/360 fixing of 0.036 grows one
            // day by 0.0001, which on an Actual/365 coupon becomes 0.0001 x 365 = 0.0365.
            T growth = quoted.compound_factor_from_yf(t_quoted);
            // Grown over its own day here already: the shared rule on that growth.
            if (!possible_growth(scalar::value(growth)))
                return impossible_stored_fixing(market_index_, g, scalar::value(*f), scalar::value(growth), e);
            rate = (growth - 1.0) / tau_d;
        } else {
            T df_g{};
            // Under a lockout the same start date comes up again and no longer equals the stored
            // end date, so its factor is asked for anew.
            if (last_df && last_df->first == g) {
                df_g = last_df->second;
            } else {
                MV_TRY(df_g, source.discount_factor_at_time_of(g));
            }
            MV_TRY(T df_e, source.discount_factor_at_time_of(e));
            rate = (df_g / df_e - 1.0) / tau_d;
            last_df.emplace(e, df_e);
        }
        T accrued = rate * tau_j;
        sum += accrued;
        // The sum stays free of the spread; only the product may take it in. At a rate of 0.036
        // and a weight of 1/360 a day adds 0.0001, or 0.0002 with a spread of 0.036 compounded
        // daily.
        if (c.compound_spread_daily) {
            T with_spread = (rate + spread_) * tau_j;
            product *= 1.0 + with_spread;
        } else {
            product *= 1.0 + accrued;
        }
    }
    // A plain weighted average. It reads only the sum, so compound_spread_daily has no effect on
    // this result.
    if (!compound) {
        T rate = sum / total;
        return rate;
    }
    // The spread is already inside the product and amount will add it again, so it is taken off
    // here. If the product works out at 0.052 a year with a spread of 0.01, this returns 0.042 and
    // the coupon pays 0.052.
    if (c.compound_spread_daily) {
        T rate = (product - 1.0) / total - spread_;
        return rate;
    }
    T rate = (product - 1.0) / total;
    return rate;
}

namespace {
// Past fixings from a lookup, forwards from a plain curve.
class CurveRateSource final : public OvernightRateSource<double> {
public:
    // Keeps a reference to the curve, which must outlive the source; overnight_rate builds one as
    // a temporary for a single call.
    CurveRateSource(const Curve<double>& curve, FixingLookup fixings) : curve_(curve), fixings_(fixings) {}
    std::optional<double> past_fixing(const MarketIndex& index, Date date) const override { return fixings_(index, date); }
    Result<double> discount_factor(Date date) const override { return curve_.discount_factor(date); }
    Result<double> discount_factor_at_time_of(Date date) const override {
        // The time has to be measured with the curve's own day counter and reference date. The
        // coupon's day counter could read the curve at a different point.
        const double t = time::daycounter::year_fraction(curve_.day_counter(), curve_.reference_date(), date);
        return curve_.discount_factor_from_time(t);
    }

private:
    const Curve<double>& curve_;
    FixingLookup fixings_;
};
}  // namespace

template <class T>
Result<double> FloatingRateCoupon<T>::overnight_rate(Date valuation_date, const Curve<double>& curve,
                                                     FixingLookup fixings) const
    requires std::same_as<T, double>
{
    return overnight_rate_from(valuation_date, CurveRateSource(curve, fixings));
}

template <class T>
Result<T> FloatingRateCoupon<T>::amount() const {
    return accrued_amount(accrual_start_date_, accrual_end_date_);
}

template <class T>
Result<T> FloatingRateCoupon<T>::accrued_amount(Date start, Date end) const {
    // One copy serves both the test and the sum, so a fixing cleared by another thread in between
    // cannot matter. For 0.03 with a spread of 0.005, a notional of 1,000,000 and a year fraction
    // of 0.25, the amount is 0.035 x 250,000 = 8,750. A part of the period uses the same rate.
    std::optional<T> f = fixing();
    if (!f) return MVError::invalid_value("Fixing not set");
    const double tau = time::daycounter::year_fraction(day_counter_, start, end);
    T out = (*f + spread_) * (tau * notional_);
    return out;
}

// Gives what amount would return with this fixing stored, without reading or changing the stored
// one. It takes no lock and works while no fixing is set.
template <class T>
T FloatingRateCoupon<T>::amount_at(const T& fixing) const {
    const double tau = time::daycounter::year_fraction(day_counter_, accrual_start_date_, accrual_end_date_);
    T out = (fixing + spread_) * (tau * notional_);
    return out;
}

// False when multiplying the index rate by the coupon's year fraction already gives the index's
// own growth: simple compounding on the same day counter. For an in-arrears index, a different day
// counter or another compounding makes it true.
bool pays_accumulated_index(const indices::rateindex::RateIndexDetails& index, DayCounter coupon_day_counter) {
    if (!index.is_in_arrears()) return false;
    const auto definition = index.rate_definition();
    return !(definition.compounding == ::marivel::rates::compounding::Compounding::Simple &&
             definition.day_counter == coupon_day_counter);
}

// A Sunday moves back to Friday if that is a business day. An index without rate details has no
// calendar to ask, so its date comes back unchanged.
Date index_fixing_date(const MarketIndex& index, Date date) {
    auto details = index.rate_index_details();
    if (!details) return date;
    const time::calendar::Calendar calendar = (*details)->calendar();
    if (calendar.is_business_day(date)) return date;
    return calendar.adjust(date, BusinessDayConvention::Preceding);
}

// The date moves forward only when the skipped days accrue nothing. If the day count ignores
// weekends, a Saturday becomes Monday; under Actual/360 the two days count for 2/360 and Saturday
// stays. Indices that do not fix in arrears keep their date.
Date growth_date(const MarketIndex& index, Date date, DayCounter day_counter) {
    auto details = index.rate_index_details();
    if (!details || !(*details)->is_in_arrears()) return date;
    const time::calendar::Calendar calendar = (*details)->calendar();
    if (calendar.is_business_day(date)) return date;
    const Date next = calendar.adjust(date, BusinessDayConvention::Following);
    if (time::daycounter::year_fraction(day_counter, date, next) != 0.0) return date;
    return next;
}

namespace {
// Shared by the function that writes the message and the one that recognises it. The opening words
// "the stored " are spelled out in both, so a change to one must be made in the other.
constexpr std::string_view kImpossibleFixing = ", which no rate can be: ";

// The end of the span a rate fixed on `date` grows over: an overnight rate's next business day, a term rate's tenor.
Result<Date> stored_fixing_span_end(const indices::rateindex::RateIndexDetails& details, Date date) {
    using time::enums::Frequency;
    auto months = [&](std::int32_t n) { return date.advance(n, TimeUnit::Months); };
    auto weeks = [&](std::int32_t n) { return date.advance(n, TimeUnit::Weeks); };
    // The frequency of a term index serves as its tenor, so Quarterly spans three months, counted
    // without the index's calendar. Daily and any frequency not listed take the default branch,
    // one business day on that calendar.
    switch (details.frequency()) {
        case Frequency::Weekly: return weeks(1);
        case Frequency::Biweekly: return weeks(2);
        case Frequency::EveryFourthWeek: return weeks(4);
        case Frequency::Monthly: return months(1);
        case Frequency::Bimonthly: return months(2);
        case Frequency::Quarterly: return months(3);
        case Frequency::EveryFourthMonth: return months(4);
        case Frequency::Semiannual: return months(6);
        case Frequency::Annual: return months(12);
        default: return details.calendar().advance(date, 1, TimeUnit::Days, BusinessDayConvention::Following, false);
    }
}
}  // namespace

MVError impossible_stored_fixing(const MarketIndex& index, Date date, double fixing, double growth, Date span_end) {
    auto details = index.rate_index_details();
    // The end of the span is printed for term rates only; an index without rate details is worded
    // as a daily one.
    const bool daily = !details || (*details)->is_in_arrears() ||
                       (*details)->frequency() == time::enums::Frequency::Daily;
    const std::string over = daily ? std::string("over its day") : format("over its term to {}", span_end);
    return MVError::invalid_value(format("the stored {} fixing for {} is {}{}{} it grows a unit to {}; correct it in "
                                         "the fixing store (FixingStore.add)",
                                         index, date, fixing, kImpossibleFixing, over, growth));
}

Status check_stored_fixing(const MarketIndex& index, Date date, double fixing) {
    auto details = index.rate_index_details();
    if (!details) return {};
    // A span past the last date there is cannot be grown over; nothing is read there either.
    auto end = stored_fixing_span_end(**details, date);
    if (!end) return {};
    const marivel::rates::interestrate::RateDefinition definition = (*details)->rate_definition();
    const marivel::rates::interestrate::InterestRate<double> quoted{fixing, definition};
    // The fixing is grown under the index's own definition and day counter, not a coupon's, so the
    // answer depends only on the index, the date and the value. A simple fixing of 0.04 over 90
    // days of Actual/360 grows a unit to 1.01.
    const double growth =
        quoted.compound_factor_from_yf(time::daycounter::year_fraction(definition.day_counter, date, *end));
    if (possible_growth(growth)) return {};
    return impossible_stored_fixing(index, date, fixing, growth, *end);
}

// The error kind alone is shared with other refusals, so the text has to be matched as well. The
// innermost error is examined because callers may have wrapped it in context of their own.
bool is_impossible_stored_fixing(const MVError& error) {
    const MVError& own = error.innermost();
    return own.variant() == utils::errors::ErrorKind::InvalidValue && own.detail().starts_with("the stored ") &&
           own.detail().find(kImpossibleFixing) != std::string::npos;
}

bool start_fixing_published(const MarketIndex& index, Date accrual_start, Date evaluation_date) {
    // The fixing date is never after the start: a started coupon needs no calendar.
    if (accrual_start < evaluation_date) return true;
    if (!index.rate_index_details()) return false;
    // A start not before the evaluation date can still have its fixing: one on a Sunday fixes on
    // Friday, which is already past when evaluating on Saturday.
    return rate_published(index_fixing_date(index, accrual_start), evaluation_date);
}

template class FloatingRateCoupon<double>;
template class FloatingRateCoupon<Dual>;

FloatingRateCoupon<Dual> to_dual(const FloatingRateCoupon<double>& coupon) {
    std::optional<double> f = coupon.fixing();
    FloatingRateCoupon<Dual> out(coupon.market_index_, coupon.accrual_start_date_, coupon.accrual_end_date_,
                                 coupon.payment_date_, coupon.notional_, Dual::make(coupon.spread_));
    // Conventions are assigned directly, not through the setter that can fail, because they come
    // from a coupon that already holds them. The day counter must follow construction, which would
    // otherwise leave the index's own in place.
    out.overnight_conventions_ = coupon.overnight_conventions_;
    out.day_counter_ = coupon.day_counter_;
    // The fixing becomes a differentiable value separate from the spread, so sensitivities to each
    // can be told apart.
    if (f) out.set_fixing(Dual::make(*f));
    return out;
}

}  // namespace marivel::instruments::cashflows::floatingratecoupon
