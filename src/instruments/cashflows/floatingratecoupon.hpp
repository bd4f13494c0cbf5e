#pragma once
// The coupon paying notional x (fixing + spread) x year fraction. Its fixing is set after construction by
// whoever resolves it and sits behind a reader-writer lock, so a coupon held read-only by others can still
// be fixed. A coupon on an overnight index may carry overnight conventions: it then knows its daily
// observation sub-periods, the past fixing dates it needs, and how daily rates make one coupon rate.
#include <cstdint>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "ad/dual.hpp"
#include "indices/marketindex.hpp"
#include "indices/rateindex.hpp"
#include "instruments/cashflows/cashflow.hpp"
#include "instruments/cashflows/coupons.hpp"
#include "instruments/rates/oisconventions.hpp"
#include "utils/forksafe.hpp"
#include "rates/yieldtermstructure/interestratestermstructure.hpp"
#include "time/calendar.hpp"
#include "time/date.hpp"
#include "time/daycounter.hpp"
#include "utils/errors.hpp"
#include "utils/serialization/input.hpp"

namespace marivel::instruments::cashflows::floatingratecoupon {

using indices::marketindex::MarketIndex;
using rates::oisconventions::OvernightCouponConventions;
using time::date::Date;
using time::daycounter::DayCounter;
template <class T>
using Curve = marivel::rates::yieldtermstructure::interestratestermstructure::InterestRatesTermStructure<T>;
// The stored fixing of an index on exactly a date, or none.
using FixingLookup = utils::serialization::FunctionRef<std::optional<double>(const MarketIndex&, Date)>;

// One daily observation of an overnight coupon: the dates its rate is observed over and the fraction of
// the accrual period it accrues.
struct ObservationPeriod {
    Date observation_start;
    Date observation_end;
    double accrual_fraction = 0.0;
    friend bool operator==(const ObservationPeriod&, const ObservationPeriod&) = default;
};

// Where the daily overnight algorithm takes its rates from: stored fixings for observation dates before
// the valuation date, a discount curve for the rest. The curve bootstrap and the pricers each supply one.
template <class T>
class OvernightRateSource {
public:
    virtual ~OvernightRateSource() = default;
    // Whether observation dates before the valuation date read stored fixings; when not, the curve serves
    // every date and the simple-forward shortcut is open whatever the valuation date.
    virtual bool uses_past_fixings() const { return true; }
    // The stored fixing of the index on exactly that date, or none.
    virtual std::optional<T> past_fixing(const MarketIndex& index, Date date) const = 0;
    // The curve's discount factor by date (the simple-forward shortcut).
    virtual Result<T> discount_factor(Date date) const = 0;
    // The curve's discount factor at the year fraction from its reference date to the date under its own
    // day counter (the daily forwards).
    virtual Result<T> discount_factor_at_time_of(Date date) const = 0;
};

template <class T>
class FloatingRateCoupon final : public cashflow::Cashflow<T>, public coupons::LinearCoupon<T> {
public:
    // No fixing and no overnight conventions. The day counter is the index's quoting day counter, or
    // Actual360 for an index without rate conventions.
    FloatingRateCoupon(MarketIndex market_index, Date accrual_start_date, Date accrual_end_date, Date payment_date,
                       double notional, T spread);

    // Copies never share a lock: the fixing is read under the source's lock and stored into a fresh one.
    FloatingRateCoupon(const FloatingRateCoupon& other);
    FloatingRateCoupon(FloatingRateCoupon&& other) noexcept;
    FloatingRateCoupon& operator=(const FloatingRateCoupon& other);
    FloatingRateCoupon& operator=(FloatingRateCoupon&& other) noexcept;
    ~FloatingRateCoupon() override = default;

    const MarketIndex& market_index() const { return market_index_; }
    double notional() const { return notional_; }
    const T& spread() const { return spread_; }
    Date accrual_start_date() const { return accrual_start_date_; }
    Date accrual_end_date() const { return accrual_end_date_; }
    Date payment_date() const { return payment_date_; }
    DayCounter day_counter() const { return day_counter_; }
    const std::optional<OvernightCouponConventions>& overnight_conventions() const { return overnight_conventions_; }

    // Builders copying a template's terms replace the index's day counter by the template's.
    void set_day_counter(DayCounter dc) { day_counter_ = dc; }

    // The fixing, copied out under the shared lock.
    std::optional<T> fixing() const;
    // Stores the fixing under the exclusive lock, replacing any earlier one; the coupon's one mutable field.
    void set_fixing(T value) const;
    // Forgets the fixing: a coupon settled without one must not show the rate of an earlier valuation.
    void clear_fixing() const;

    // Refuses a negative lookback and an index not fixed in arrears; the lockout is checked where the
    // sub-periods are made.
    Status set_overnight_conventions(const OvernightCouponConventions& conventions);

    // The daily sub-periods of the accrual period under the conventions, in date order.
    Result<std::vector<ObservationPeriod>> overnight_periods(const OvernightCouponConventions& conventions) const;
    // The distinct observation dates before `before` the coupon's rate depends on, increasing.
    Result<std::vector<Date>> overnight_fixing_dates(Date before) const;
    // The daily-compounded or averaged coupon rate, before spread unless the spread compounds daily (then
    // the spread is taken off again, so that amount() pays the compounded rate including it).
    Result<T> overnight_rate_from(Date valuation_date, const OvernightRateSource<T>& source) const;
    // Whether overnight_rate_from at that valuation date is (P(start) / P(end) - 1) / year fraction over the
    // source's discount factors at the accrual dates; false too wherever it would fail.
    bool overnight_rate_is_simple_forward(Date valuation_date, bool past_fixings) const;
    // The same over a curve and stored fixings (the curve bootstrap's form): fixings for observation dates
    // before the valuation date, the curve's discount factors for the rest.
    Result<double> overnight_rate(Date valuation_date, const Curve<double>& curve, FixingLookup fixings) const
        requires std::same_as<T, double>;

    // (fixing + spread) x year fraction x notional; "Fixing not set" without a fixing.
    Result<T> amount() const override;
    Result<T> accrued_amount(Date start, Date end) const override;
    // What amount() pays once `fixing` is set, without reading it back under the lock.
    T amount_at(const T& fixing) const;

private:
    bool simple_forward_applies(const OvernightCouponConventions& conventions, const time::calendar::Calendar& calendar,
                                Date valuation_date, bool past_fixings) const;
    // Appends the sub-periods to any list (the rate keeps them in a stack buffer).
    template <class List>
    Status append_overnight_periods(const OvernightCouponConventions& conventions, List& out) const;

    template <class U>
    friend class FloatingRateCoupon;
    friend FloatingRateCoupon<ad::dual::Dual> to_dual(const FloatingRateCoupon<double>& coupon);

    std::optional<OvernightCouponConventions> overnight_conventions_;
    MarketIndex market_index_;
    double notional_;
    T spread_;
    // Made anew in a child of fork(): a worker may hold it as the process forks.
    mutable utils::forksafe::SharedMutex fixing_lock_;
    mutable std::optional<T> fixing_;
    Date accrual_start_date_;
    Date accrual_end_date_;
    Date payment_date_;
    DayCounter day_counter_;
};

// Whether a coupon on this index, projected from a curve before its start, pays the index accumulated over its
// period, P(start) / P(end) - 1: its rate is that over its own year fraction. So do the indices fixed in arrears
// (overnight), whose daily fixings compound to it. One quoted simple on the coupon's own day count gives the same
// figure as its forward rate, which keeps its road; a term index pays its forward rate.
bool pays_accumulated_index(const indices::rateindex::RateIndexDetails& index, DayCounter coupon_day_counter);

// The day a rate observed on `date` is fixed: the index fixes only on its business days, so a date it does not
// fix on moves back to its last business day before it (Preceding on its calendar). An index without rate
// conventions fixes on the date itself.
Date index_fixing_date(const MarketIndex& index, Date date);

// The date from which a period on the index starting, or to which one ending, at `date` grows on the curve. Days
// the period's day count does not count (CDI's holidays and weekends) accrue nothing: the index's last business day
// before them fixes over them, so a period starting or ending on one grows from or to the index's next business day,
// as its daily fixings compound. Any other date, and any date of a term index, is its own.
Date growth_date(const MarketIndex& index, Date date, DayCounter day_counter);

// Whether a rate fixed on `fixing_date` is published at the evaluation date, so read from the stored fixings (a
// missing one is refused) rather than projected: fixed on an earlier day. A rate fixing on the evaluation date
// itself may not be published yet and is projected. Every coupon observing a term index follows this rule.
inline bool rate_published(Date fixing_date, Date evaluation_date) { return fixing_date < evaluation_date; }

// Whether the first fixing of a coupon observed from its accrual start is published at the evaluation date: the
// one on its start, or on the index's business day before a start the index does not fix on. A term coupon's rate
// is then known; an overnight coupon has started to fix, its first daily observation (Friday's rate for a period
// from Sunday) being that day's. A started coupon has fixed.
bool start_fixing_published(const MarketIndex& index, Date accrual_start, Date evaluation_date);

// A fixing stored for `index` on `date` that no rate of the index can be: a unit grown at it over its own span, as
// the index quotes it (an overnight index's day, to its next business day; a term index's tenor), is left with
// nothing or no number (1 + f tau at or below zero for a simple rate, a compounded rate at or below -100%). Every
// reader of a stored rate fixing refuses one, naming the index, the day and the fixing; an index without rate
// conventions (an equity's spot) is not checked here.
Status check_stored_fixing(const MarketIndex& index, Date date, double fixing);
// That refusal, for a reader that grew the fixing over its span itself (`growth`, to `span_end`).
MVError impossible_stored_fixing(const MarketIndex& index, Date date, double fixing, double growth, Date span_end);
// Whether `growth`, a unit grown at a fixing over its span, leaves the fixing possible.
inline bool possible_growth(double growth) { return growth > 0.0 && growth < std::numeric_limits<double>::infinity(); }
// Whether an error holds that refusal: a reader that passes over what it cannot value (a coupon already paid) still
// refuses a fixing no rate can be.
bool is_impossible_stored_fixing(const MVError& error);

// A differentiable copy: spread and fixing become fresh differentiable values (tape inputs while recording).
FloatingRateCoupon<ad::dual::Dual> to_dual(const FloatingRateCoupon<double>& coupon);

extern template class FloatingRateCoupon<double>;
extern template class FloatingRateCoupon<ad::dual::Dual>;

}  // namespace marivel::instruments::cashflows::floatingratecoupon
