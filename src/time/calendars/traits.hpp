#pragma once
// What every calendar kind shares: the holiday rule records, Easter, the user's holiday edits and the
// business-day operations written once on top of each kind's own rule.
#include <concepts>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "time/date.hpp"
#include "time/enums.hpp"
#include "utils/errors.hpp"

namespace marivel::time::calendars::traits {

using date::Date;
using enums::BusinessDayConvention;
using enums::TimeUnit;
using enums::Weekday;

using DateSet = std::unordered_set<Date>;

// A date broken down once, so a business-day test reads its fields without recomputing them.
struct Ymd {
    std::int32_t year;
    std::uint32_t month;
    std::uint32_t day;
    Weekday weekday;
};
Ymd ymd(Date d);
// The date year-month-day; the triple must exist (rules only name days every year has).
Date make_date(std::int32_t year, std::uint32_t month, std::uint32_t day);

inline bool is_saturday_or_sunday(Weekday w) { return w == Weekday::Saturday || w == Weekday::Sunday; }

// Day of the year (1 = 1 January) of Easter Monday in the Gregorian calendar. Floored arithmetic keeps the
// answer Gregorian for every year a date can hold, so no date makes an Easter-based calendar fail.
std::uint32_t easter_monday(std::int32_t year);

// Where a fixed-date holiday is also observed when it falls on a weekend.
enum class WeekendShift : std::uint8_t {
    NoShift = 0,
    MondayIfWeekend = 1,
    MondayIfSunday = 2,
    TwoDaysLaterIfWeekend = 3,
};

// One holiday rule, always evaluated for the year of the date asked about.
struct Holiday {
    enum class Kind : std::uint8_t { Fixed = 0, WeekdayOnOrAfter = 1, EasterOffset = 2 };

    Kind kind = Kind::Fixed;
    WeekendShift shift = WeekendShift::NoShift;  // Fixed
    Weekday weekday = Weekday::Monday;           // WeekdayOnOrAfter
    std::uint32_t month = 1;                     // Fixed, WeekdayOnOrAfter
    std::uint32_t day = 1;                       // Fixed, WeekdayOnOrAfter
    std::int32_t days = 0;                       // EasterOffset: days after Easter Sunday

    static constexpr Holiday fixed(std::uint32_t month, std::uint32_t day,
                                   WeekendShift shift = WeekendShift::NoShift) {
        return {Kind::Fixed, shift, Weekday::Monday, month, day, 0};
    }
    static constexpr Holiday weekday_on_or_after(Weekday weekday, std::uint32_t month, std::uint32_t day) {
        return {Kind::WeekdayOnOrAfter, WeekendShift::NoShift, weekday, month, day, 0};
    }
    static constexpr Holiday easter_offset(std::int32_t days) {
        return {Kind::EasterOffset, WeekendShift::NoShift, Weekday::Monday, 1, 1, days};
    }

    bool contains(Date d) const;
    // The same test with the date already broken down (the market rules call this form).
    bool contains(Date d, const Ymd& f) const;
};

// Whether any record of a table contains the date.
template <class Records>
bool any_contains(const Records& records, Date d, const Ymd& f) {
    for (const Holiday& h : records)
        if (h.contains(d, f)) return true;
    return false;
}

// The user's added and removed holidays of one calendar value. The last edit of a date decides: adding
// takes the date out of the removed set and removing takes it out of the added set, for every kind.
class HolidayEdits {
public:
    void add_holiday(Date d) {
        removed_.erase(d);
        added_.insert(d);
    }
    void remove_holiday(Date d) {
        added_.erase(d);
        removed_.insert(d);
    }
    DateSet added_holidays() const { return added_; }
    DateSet removed_holidays() const { return removed_; }

    // 0: an added holiday, 1: a removed holiday (a business day), -1: no edit for this date.
    int edit_of(Date d) const {
        if (!added_.empty() && added_.contains(d)) return 0;
        if (!removed_.empty() && removed_.contains(d)) return 1;
        return -1;
    }

private:
    DateSet added_;
    DateSet removed_;
};

// A kind's own rules: what the business-day operations are built on.
template <class C>
concept ImplCalendar = requires(const C& c, C& m, Date d, Weekday w) {
    { c.impl_name() } -> std::convertible_to<std::string>;
    { c.impl_is_business_day(d) } -> std::same_as<bool>;
    { c.is_weekend(w) } -> std::same_as<bool>;
    { c.edit_of(d) } -> std::same_as<int>;
    { c.added_holidays() } -> std::same_as<DateSet>;
    { c.removed_holidays() } -> std::same_as<DateSet>;
    m.add_holiday(d);
    m.remove_holiday(d);
};

// Searches that would run off either end of the representable dates stop there and give up.
namespace detail {
bool at_last_date(Date d);
bool at_first_date(Date d);
}  // namespace detail

// The business-day operations, the same for every kind; Derived supplies the ImplCalendar operations.
template <class Derived>
class IsCalendar {
public:
    bool is_business_day(Date d) const {
        const int e = self().edit_of(d);
        if (e >= 0) return e == 1;
        return self().impl_is_business_day(d);
    }

    // True when no business day follows d within d's month.
    bool is_end_of_month(Date d) const {
        const std::uint32_t month = d.month();
        Date x = d;
        do {
            if (detail::at_last_date(x)) return true;
            x = x + 1;
        } while (!is_business_day(x));
        return x.month() != month;
    }

    Date adjust(Date d, BusinessDayConvention c) const {
        using C = BusinessDayConvention;
        switch (c) {
            case C::Unadjusted:
                return d;
            case C::Following:
                return following(d);
            case C::Preceding:
                return preceding(d);
            case C::ModifiedFollowing: {
                const Date f = following(d);
                return f.month() != d.month() ? preceding(d) : f;
            }
            case C::ModifiedPreceding: {
                const Date p = preceding(d);
                return p.month() != d.month() ? following(d) : p;
            }
            case C::HalfMonthModifiedFollowing: {
                const Date f = following(d);
                if (f.month() != d.month() || (d.day() <= 15 && f.day() >= 16)) return preceding(d);
                return f;
            }
            case C::Nearest: {
                if (is_business_day(d)) return d;
                Date up = d, down = d;
                bool up_open = true, down_open = true;
                while (up_open || down_open) {
                    if (up_open) {
                        if (detail::at_last_date(up)) {
                            up_open = false;
                        } else {
                            up = up + 1;
                            if (is_business_day(up)) return up;
                        }
                    }
                    if (down_open) {
                        if (detail::at_first_date(down)) {
                            down_open = false;
                        } else {
                            down = down - 1;
                            if (is_business_day(down)) return down;
                        }
                    }
                }
                return d;
            }
        }
        return d;
    }

    Result<Date> advance(Date d, std::int32_t n, TimeUnit unit, BusinessDayConvention c,
                         bool end_of_month) const {
        MV_TRY(Date moved, d.advance(n, unit));
        if (unit == TimeUnit::Days) {
            if (n == 0) return d;
            const std::int32_t dir = n > 0 ? 1 : -1;
            std::int64_t left = n > 0 ? static_cast<std::int64_t>(n) : -static_cast<std::int64_t>(n);
            Date x = d;
            while (left > 0) {
                // Near either end of the range the step goes through the date's own checks (the null
                // date is no valid result either).
                if ((dir > 0 && detail::at_last_date(x)) || (dir < 0 && x - Date::min() <= 1)) {
                    // Stepping off the representable dates: the date's own error.
                    MV_TRY(x, x.advance(dir, TimeUnit::Days));
                } else {
                    x = x + dir;
                }
                if (is_business_day(x)) --left;
            }
            return x;
        }
        if (end_of_month && unit != TimeUnit::Weeks && is_end_of_month(d)) return last_business_day_of_month(moved);
        return adjust(moved, c);
    }

    std::int64_t business_days_between(Date from, Date to, bool include_first, bool include_last) const {
        if (from == to) return include_first && include_last && is_business_day(from) ? 1 : 0;
        const bool forward = from < to;
        const Date lo = forward ? from : to;
        const Date hi = forward ? to : from;
        std::int64_t count = 0;
        for (Date x = lo + 1; x < hi; x = x + 1)
            if (is_business_day(x)) ++count;
        if (include_first && is_business_day(from)) ++count;
        if (include_last && is_business_day(to)) ++count;
        return forward ? count : -count;
    }

    // Holidays of [from, to] by the full business-day test, ascending; weekend days of this calendar only
    // when include_weekends is set.
    std::vector<Date> holiday_list(Date from, Date to, bool include_weekends) const {
        std::vector<Date> out;
        if (to < from) return out;
        for (Date x = from;; x = x + 1) {
            if (!is_business_day(x) && (include_weekends || !self().is_weekend(x.weekday()))) out.push_back(x);
            if (x == to) break;
        }
        return out;
    }

    // Business days of [from, to], ascending: the dates the holiday list with weekends leaves out.
    std::vector<Date> business_day_list(Date from, Date to) const {
        std::vector<Date> out;
        if (to < from) return out;
        for (Date x = from;; x = x + 1) {
            if (is_business_day(x)) out.push_back(x);
            if (x == to) break;
        }
        return out;
    }

private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }

    Date following(Date d) const {
        Date x = d;
        while (!is_business_day(x)) {
            if (detail::at_last_date(x)) return d;
            x = x + 1;
        }
        return x;
    }
    Date preceding(Date d) const {
        Date x = d;
        while (!is_business_day(x)) {
            if (detail::at_first_date(x)) return d;
            x = x - 1;
        }
        return x;
    }
    Date last_business_day_of_month(Date d) const { return preceding(d.end_of_month()); }
};

// The common shape of the sixteen market calendars: the user's edits, Saturday and Sunday as the weekend,
// and the business-day operations over the market's own rule (Derived::impl_is_business_day).
template <class Derived>
class MarketCalendar : public HolidayEdits, public IsCalendar<Derived> {
public:
    bool is_weekend(Weekday w) const { return is_saturday_or_sunday(w); }
};

}  // namespace marivel::time::calendars::traits
