/*
 * Evaluates holiday records against single dates. A market rule breaks its date down once with ymd
 * and passes the fields to each record's contains, which works out the holiday for that date's own
 * year. Easter-based records all rest on easter_monday.
 */
#include "time/calendars/traits.hpp"

namespace marivel::time::calendars::traits {

using civil::floor_div;
using civil::floor_mod;

Ymd ymd(Date d) {
    const auto f = d.ymd();
    return {f.year, f.month, f.day, d.weekday()};
}

Date make_date(std::int32_t year, std::uint32_t month, std::uint32_t day) { return Date::ymd(year, month, day); }

std::uint32_t easter_monday(std::int32_t year) {
    // The anonymous Gregorian algorithm. With floored division and non-negative remainders every
    // intermediate stays in its usual range for negative years too, so the answer is always a Monday
    // between 23 March and 26 April.
    const std::int64_t y = year;
    // For 2024: a = 10, h = 4, l = 5 and m = 0, so n = 123, giving month 3 and Sunday 31. The
    // result is 60 + 31 + 1 = day 92, Monday 1 April.
    const std::int64_t a = floor_mod(y, 19);
    const std::int64_t b = floor_div(y, 100);
    const std::int64_t c = floor_mod(y, 100);
    const std::int64_t d = floor_div(b, 4);
    const std::int64_t e = floor_mod(b, 4);
    const std::int64_t f = floor_div(b + 8, 25);
    const std::int64_t g = floor_div(b - f + 1, 3);
    const std::int64_t h = floor_mod(19 * a + b - d - g + 15, 30);
    const std::int64_t i = floor_div(c, 4);
    const std::int64_t k = floor_mod(c, 4);
    const std::int64_t l = floor_mod(32 + 2 * e + 2 * i - h - k, 7);
    const std::int64_t m = floor_div(a + 11 * h + 22 * l, 451);
    const std::int64_t n = h + l - 7 * m + 114;
    const std::int64_t month = n / 31;     // 3 or 4
    const std::int64_t sunday = n % 31 + 1;
    // For a negative year % may give a negative remainder, but comparing with zero is right for
    // either sign.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const std::int64_t before_march = 31 + (leap ? 29 : 28);
    const std::int64_t sunday_doy = month == 3 ? before_march + sunday : before_march + 31 + sunday;
    return static_cast<std::uint32_t>(sunday_doy + 1);
}

bool Holiday::contains(Date d) const { return contains(d, ymd(d)); }

bool Holiday::contains(Date d, const Ymd& f) const {
    switch (kind) {
        case Kind::Fixed: {
            if (f.month == month && f.day == day) return true;
            if (shift == WeekendShift::NoShift) return false;
            // Observances land at most two days later, so only dates of the same or the next month qualify.
            if (f.month != month && f.month != month + 1) return false;
            const Date fixed_day = make_date(f.year, month, day);
            const Weekday w = fixed_day.weekday();
            std::int64_t s = 0;
            if (w == Weekday::Saturday) {
                if (shift == WeekendShift::MondayIfWeekend || shift == WeekendShift::TwoDaysLaterIfWeekend) s = 2;
            } else if (w == Weekday::Sunday) {
                // Moving both weekend days by two keeps neighbouring holidays apart: a Saturday
                // and Sunday pair becomes Monday and Tuesday. The other shifts move a Sunday by
                // one day.
                s = shift == WeekendShift::TwoDaysLaterIfWeekend ? 2 : 1;
            }
            return s != 0 && d - fixed_day == s;
        }
        case Kind::WeekdayOnOrAfter: {
            if (f.weekday != weekday) return false;
            if (f.month != month && f.month != month + 1) return false;
            const Date start = make_date(f.year, month, day);
            const std::int64_t offset = d - start;
            // Seven consecutive days hold each weekday once, so exactly one date a year matches.
            return offset >= 0 && offset < 7;
        }
        case Kind::EasterOffset:
            // The day number is already that of Monday, hence the minus one: Ascension 2024 is 92
            // + 39 - 1 = 130, 9 May. Signed arithmetic keeps negative offsets from wrapping.
            return static_cast<std::int64_t>(d.day_of_year()) ==
                   static_cast<std::int64_t>(easter_monday(f.year)) + days - 1;
    }
    return false;
}

namespace detail {
bool at_last_date(Date d) { return d == Date::max(); }
bool at_first_date(Date d) { return d == Date::min(); }
}  // namespace detail

}  // namespace marivel::time::calendars::traits
