// Business-day rules of Japan, China, South Korea, Australia and New Zealand.
#include <array>
#include <cmath>

#include "time/calendars/australia.hpp"
#include "time/calendars/china.hpp"
#include "time/calendars/japan.hpp"
#include "time/calendars/newzealand.hpp"
#include "time/calendars/southkorea.hpp"
#include "time/calendars/tables.hpp"

namespace marivel::time::calendars {

using date::Date;
using enums::Weekday;
using traits::Holiday;
using traits::WeekendShift;

using civil::floor_div;

namespace {

// Comparable key of a broken-down date; 64 bits so that every representable year fits.
constexpr std::int64_t key(std::int64_t y, std::int64_t m, std::int64_t d) { return y * 10000 + m * 100 + d; }
// Month and day each take two decimal digits, so comparing keys compares dates: 1 January 2007
// gives 20070101.
std::int64_t key(const traits::Ymd& f) { return key(f.year, f.month, f.day); }

bool in_table(std::span<const std::int32_t> table, const traits::Ymd& f) {
    return tables::contains(table, f.year, f.month, f.day);
}

}  // namespace

namespace japan {

namespace {

// Day of March (vernal) or September (autumnal) of the equinox holiday; 0 when the formula goes negative.
std::uint32_t equinox_day(std::int32_t y, bool vernal) {
    // The constant is the equinox day, with its fraction, for 1980; 0.242194 of a day is added per
    // year and the leap days since 1980 are taken off. For the vernal day of 2024: 20.8431 + 44 *
    // 0.242194 = 31.4996, less 491 - 480 = 11, gives 20.4996, so 20 March.
    const double c = vernal ? (y >= 1980 ? 20.8431 : 20.8357) : (y >= 1980 ? 23.2488 : 23.2588);
    // Leap days of the Gregorian calendar up to year y; the count for 1980 is 480, so the
    // correction below is zero in that year.
    const std::int64_t leap_days = floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400);
    const double v = std::fma(0.242194, static_cast<double>(y - 1980), c) - static_cast<double>(leap_days - 480);
    const double day = std::floor(v);
    // Converting a negative double to an unsigned type is undefined, so it stops here. Neither 0
    // nor the cap of 99 equals a day of a month, so such a year simply has no equinox holiday.
    if (!(day > 0.0)) return 0;
    return day > 99.0 ? 99u : static_cast<std::uint32_t>(day);
}

// Days 8 to 14 hold each weekday once, so the Monday among them is the second of the month.
bool second_monday(const traits::Ymd& f) { return f.weekday == Weekday::Monday && f.day >= 8 && f.day <= 14; }
bool third_monday(const traits::Ymd& f) { return f.weekday == Weekday::Monday && f.day >= 15 && f.day <= 21; }

// National holidays on their own dates, without substitute or citizens' holidays. It may be true
// on a Sunday, and the substitute rule in impl_is_business_day depends on that.
bool national(const traits::Ymd& f) {
    const std::int32_t y = f.year;
    const std::uint32_t d = f.day;
    if (key(f) < key(1948, 7, 20)) return false;
    switch (f.month) {
        case 1:
            return d == 1 || (y <= 1999 ? d == 15 : second_monday(f));
        case 2:
            return (y >= 1967 && d == 11) || (y >= 2020 && d == 23) || (y == 1989 && d == 24);
        case 3:
            return d == equinox_day(y, true);
        case 4:
            return d == 29 || (y == 1959 && d == 10);
        case 5:
            // Before 2007, 4 May is not listed: from 1986 it is closed as a day between two
            // national holidays. In the same way 1 May 2019 also closes 30 April and 2 May of that
            // year.
            return d == 3 || d == 5 || (y >= 2007 && d == 4) || (y == 2019 && d == 1);
        case 6:
            return y == 1993 && d == 9;
        case 7:
            // In 2020 and 2021 the July, August and October holidays had special dates. These
            // years return early so that the usual rules don't add a second date.
            if (y == 2020) return d == 23 || d == 24;
            if (y == 2021) return d == 22 || d == 23;
            return (y >= 1996 && y <= 2002 && d == 20) || (y >= 2003 && third_monday(f));
        case 8:
            if (y == 2020) return d == 10;
            if (y == 2021) return d == 8;
            return y >= 2016 && d == 11;
        case 9:
            // The third Monday and the equinox can lie two days apart: in 2015 they are 21 and 23
            // September, which makes the 22nd a citizens' holiday.
            return d == equinox_day(y, false) || (y >= 1966 && y <= 2002 && d == 15) ||
                   (y >= 2003 && third_monday(f));
        case 10:
            if (y == 2019 && d == 22) return true;
            if (y == 2020 || y == 2021) return false;
            return (y >= 1966 && y <= 1999 && d == 10) || (y >= 2000 && second_monday(f));
        case 11:
            return d == 3 || d == 23 || (y == 1990 && d == 12);
        case 12:
            return d == 23 && y >= 1989 && y <= 2018;
        default:
            return false;
    }
}

}  // namespace

bool Japan::national_holiday(Date d) { return national(traits::ymd(d)); }

bool Japan::impl_is_business_day(Date d) const {
    const traits::Ymd f = traits::ymd(d);
    if (traits::is_saturday_or_sunday(f.weekday)) return false;
    if (national(f)) return false;
    if ((f.month == 1 && f.day <= 3) || (f.month == 12 && f.day == 31)) return false;  // bank holidays
    const std::int64_t k = key(f);
    // The rules below read the days before and after d, so the first and last representable dates
    // must leave here. No substitute holiday applies before 12 April 1973.
    if (k < key(1973, 4, 12) || traits::detail::at_first_date(d) || traits::detail::at_last_date(d)) return true;
    // Citizens' holiday: a day between two national holidays.
    if (k >= key(1986, 1, 1) && national(traits::ymd(d + 1)) && national(traits::ymd(d - 1))) return false;
    // Substitute holiday for a national holiday on a Sunday: the first day after it (and, from 2007, after
    // the national holidays that follow it) that is not itself a holiday.
    Date p = d - 1;
    traits::Ymd pf = traits::ymd(p);
    if (k >= key(2007, 1, 1)) {
        // Walks back over a run of national holidays until a Sunday or an ordinary day. For
        // Wednesday 6 May 2009 it passes the 5th and 4th and stops on Sunday the 3rd, itself a
        // holiday, so the 6th is closed.
        while (pf.weekday != Weekday::Sunday && national(pf) && !traits::detail::at_first_date(p)) {
            p = p - 1;
            pf = traits::ymd(p);
        }
    }
    return !(pf.weekday == Weekday::Sunday && national(pf));
}

}  // namespace japan

namespace china {

std::string_view market_name(Market m) { return m == Market::IB ? "IB" : "SSE"; }
std::string China::impl_name() const { return "China(" + std::string(market_name(market_)) + ")"; }

bool China::impl_is_business_day(Date d) const {
    const traits::Ymd f = traits::ymd(d);
    const bool weekend = traits::is_saturday_or_sunday(f.weekday);
    // Must come before the weekend test, which would otherwise reject these interbank working
    // days.
    if (market_ == Market::IB && weekend && in_table(tables::china_interbank_working_weekends(), f)) return true;
    if (weekend) return false;
    if (in_table(tables::china_holidays(), f)) return false;
    if (market_ == Market::SSE && in_table(tables::china_exchange_only(), f)) return false;
    return !(f.month == 1 && f.day == 1);
}

}  // namespace china

namespace southkorea {

std::string_view market_name(Market m) { return m == Market::KRX ? "KRX" : "Settlement"; }
std::string SouthKorea::impl_name() const { return "SouthKorea(" + std::string(market_name(market_)) + ")"; }

bool SouthKorea::impl_is_business_day(Date d) const {
    const traits::Ymd f = traits::ymd(d);
    if (traits::is_saturday_or_sunday(f.weekday)) return false;
    const auto table = tables::south_korea_holidays();
    if (in_table(table, f)) return false;
    // From 2004 to 2050 the table alone gives the holidays; in other years these fixed dates are
    // added to it.
    if (f.year < 2004 || f.year > 2050) {
        switch (f.month * 100 + f.day) {
            case 101: case 301: case 501: case 505: case 606: case 717: case 815: case 1003: case 1009: case 1225:
                return false;
            default:
                break;
        }
    }
    if (market_ == Market::Settlement || f.month != 12) return true;
    // The exchange closes on the last day of the year that is neither a weekend day nor a table holiday.
    Date x = traits::make_date(f.year, 12, 31);
    traits::Ymd xf = traits::ymd(x);
    // In 2022, 31 December is a Saturday, so the search moves to Friday the 30th and goes further
    // back only if the table lists that day.
    while (traits::is_saturday_or_sunday(xf.weekday) || in_table(table, xf)) {
        x = x - 1;
        xf = traits::ymd(x);
    }
    return x != d;
}

}  // namespace southkorea

namespace australia {

std::string_view market_name(Market m) { return m == Market::ASX ? "ASX" : "Settlement"; }
std::string Australia::impl_name() const { return "Australia(" + std::string(market_name(market_)) + ")"; }

namespace {
constexpr WeekendShift kMon = WeekendShift::MondayIfWeekend;
// Two days keep the December pair apart: with the 25th on a Saturday, the days off are Monday the
// 27th and Tuesday the 28th.
constexpr WeekendShift kTwo = WeekendShift::TwoDaysLaterIfWeekend;
// Easter offsets count from Easter Sunday: -2 is Good Friday, 1 is Easter Monday. 25 April has no
// shift, so on a weekend it gives no weekday off.
constexpr std::array kRecords = {
    Holiday::fixed(1, 1, kMon),
    Holiday::fixed(1, 26, kMon),
    Holiday::easter_offset(-2),
    Holiday::easter_offset(1),
    Holiday::fixed(4, 25),
    Holiday::weekday_on_or_after(Weekday::Monday, 6, 8),  // Sovereign's Birthday
    Holiday::fixed(12, 25, kTwo),
    Holiday::fixed(12, 26, kTwo),
};
constexpr std::array kSettlementRecords = {
    Holiday::weekday_on_or_after(Weekday::Monday, 8, 1),   // Bank Holiday
    Holiday::weekday_on_or_after(Weekday::Monday, 10, 1),  // Labour Day
};
}  // namespace

bool Australia::impl_is_business_day(Date d) const {
    const traits::Ymd f = traits::ymd(d);
    if (traits::is_saturday_or_sunday(f.weekday)) return false;
    if (traits::any_contains(kRecords, d, f)) return false;
    if (market_ == Market::Settlement && traits::any_contains(kSettlementRecords, d, f)) return false;
    // One-off national day of mourning.
    return !(f.year == 2022 && f.month == 9 && f.day == 22);
}

}  // namespace australia

namespace newzealand {

std::string_view market_name(Market m) { return m == Market::Auckland ? "Auckland" : "Wellington"; }
std::string NewZealand::impl_name() const { return "NewZealand(" + std::string(market_name(market_)) + ")"; }

namespace {
constexpr WeekendShift kTwo = WeekendShift::TwoDaysLaterIfWeekend;
constexpr std::array kRecords = {
    Holiday::fixed(1, 1, kTwo),
    Holiday::fixed(1, 2, kTwo),
    Holiday::easter_offset(-2),
    Holiday::easter_offset(1),
    Holiday::weekday_on_or_after(Weekday::Monday, 6, 1),    // Sovereign's Birthday
    Holiday::weekday_on_or_after(Weekday::Monday, 10, 22),  // Labour Day
    Holiday::fixed(12, 25, kTwo),
    Holiday::fixed(12, 26, kTwo),
};
}  // namespace

bool NewZealand::impl_is_business_day(Date d) const {
    const traits::Ymd f = traits::ymd(d);
    if (traits::is_saturday_or_sunday(f.weekday)) return false;
    if (traits::any_contains(kRecords, d, f)) return false;
    // Waitangi and ANZAC Day are observed on the Monday when on a weekend from 2014.
    const WeekendShift shift = f.year >= 2014 ? WeekendShift::MondayIfWeekend : WeekendShift::NoShift;
    // Built on each call because the shift depends on the year: 25 April 2015, a Saturday, closes
    // Monday the 27th.
    if (Holiday::fixed(2, 6, shift).contains(d, f) || Holiday::fixed(4, 25, shift).contains(d, f)) return false;
    // A Monday on or after the 19th is the one nearest 22 January; on or after the 26th, the one
    // nearest 29 January.
    const std::uint32_t anniversary = market_ == Market::Wellington ? 19 : 26;
    if (Holiday::weekday_on_or_after(Weekday::Monday, 1, anniversary).contains(d, f)) return false;
    if (in_table(tables::new_zealand_matariki(), f)) return false;
    // One-off public holiday, kept in both markets.
    return !(f.year == 2022 && f.month == 9 && f.day == 26);
}

}  // namespace newzealand

}  // namespace marivel::time::calendars
