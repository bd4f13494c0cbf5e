// Business-day rules of TARGET, the United Kingdom, Sweden, Denmark, Norway, Switzerland and South Africa.
#include <array>

#include "time/calendars/denmark.hpp"
#include "time/calendars/norway.hpp"
#include "time/calendars/southafrica.hpp"
#include "time/calendars/sweden.hpp"
#include "time/calendars/switzerland.hpp"
#include "time/calendars/tables.hpp"
#include "time/calendars/target.hpp"
#include "time/calendars/unitedkingdom.hpp"
#include "time/civil.hpp"

namespace marivel::time::calendars {

using date::Date;
using enums::Weekday;
using traits::Holiday;
using traits::WeekendShift;

namespace {

// The offset counts from Easter Sunday: -2 is Good Friday, 1 Easter Monday, 39 Ascension Day and
// 50 Whit Monday.
constexpr Holiday easter(std::int32_t days) { return Holiday::easter_offset(days); }
constexpr Holiday fixed(std::uint32_t m, std::uint32_t d, WeekendShift s = WeekendShift::NoShift) {
    return Holiday::fixed(m, d, s);
}

// Good Friday or Easter Monday: day-of-year offsets from Easter Monday, from the fields already broken down.
bool is_good_friday_or_easter_monday(const traits::Ymd& f) {
    const std::uint32_t day_of_year = civil::day_of_year(f.year, f.month, f.day);
    const std::uint32_t easter_monday = traits::easter_monday(f.year);
    // Good Friday lies three days before Easter Monday. In 2024 Easter Monday is day 92 (1 April),
    // so days 89 (29 March) and 92 match.
    return day_of_year + 3 == easter_monday || day_of_year == easter_monday;
}

}  // namespace

namespace target {
// Besides weekends, only 1 January and 25 December close in every year; the other tests carry
// their own years. Good Friday 1999 therefore counts as a business day.
bool TARGET::impl_is_business_day(Date d) const {
    const traits::Ymd f = traits::ymd(d);
    if (traits::is_saturday_or_sunday(f.weekday)) return false;
    const auto m = f.month, day = f.day;
    const auto y = f.year;
    if (m == 1 && day == 1) return false;
    if (m == 12 && day == 25) return false;
    if (y >= 2000) {
        if (m == 5 && day == 1) return false;
        if (m == 12 && day == 26) return false;
        // Easter Monday falls between 23 March and 26 April, so neither day can leave these two
        // months; the month test spares the Easter computation for other dates.
        if ((m == 3 || m == 4) && is_good_friday_or_easter_monday(f)) return false;
    }
    if (m == 12 && day == 31 && (y == 1998 || y == 1999 || y == 2001)) return false;
    return true;
}
}  // namespace target

namespace unitedkingdom {
// Weekend dates return first, so a holiday on a Saturday or Sunday matters below only through the
// weekday that replaces it. Years with moved or extra holidays are written out inside their month.
bool UnitedKingdom::impl_is_business_day(Date d) const {
    const traits::Ymd f = traits::ymd(d);
    if (traits::is_saturday_or_sunday(f.weekday)) return false;
    const auto m = f.month, day = f.day;
    const auto y = f.year;
    const bool monday = f.weekday == Weekday::Monday;
    const bool tuesday = f.weekday == Weekday::Tuesday;
    switch (m) {
        case 1:
            // A Monday on the 2nd means the 1st was a Sunday, and on the 3rd that it was a
            // Saturday: 1 January 2022 was a Saturday, so Monday the 3rd is closed.
            if (day == 1 || ((day == 2 || day == 3) && monday)) return false;
            break;
        case 3:
        case 4:
            if (is_good_friday_or_easter_monday(f)) return false;
            if (y == 2011 && m == 4 && day == 29) return false;
            break;
        case 5: {
            // In these two years 8 May replaces the first Monday instead of joining it: Monday 4
            // May 2020 is a business day and Friday 8 May is not.
            const bool moved_early_may = y == 1995 || y == 2020;
            if (moved_early_may ? day == 8 : (monday && day <= 7)) return false;
            const bool jubilee = y == 2002 || y == 2012 || y == 2022;
            // May has 31 days, so a Monday from the 25th on is the last one. In jubilee years it
            // stays open and the June case closes two days instead: in 2022, 30 May is open and 2
            // and 3 June are closed.
            if (!jubilee && monday && day >= 25) return false;
            if (y == 2023 && day == 8) return false;
            break;
        }
        case 6:
            if ((y == 2002 && (day == 3 || day == 4)) || (y == 2012 && (day == 4 || day == 5)) ||
                (y == 2022 && (day == 2 || day == 3)))
                return false;
            break;
        case 8:
            if (monday && day >= 25) return false;
            break;
        case 9:
            if (y == 2022 && day == 19) return false;
            break;
        case 12:
            // Substitutes for 25 and 26 December can only land on a Monday or Tuesday. In 2021
            // they fell on Saturday and Sunday, closing the 27th and 28th; in 2020 only the 26th
            // fell on a weekend, closing Monday the 28th.
            if (day == 25 || day == 26 || ((day == 27 || day == 28) && (monday || tuesday))) return false;
            if (y == 1999 && day == 31) return false;
            break;
        default:
            break;
    }
    return true;
}
}  // namespace unitedkingdom

namespace sweden {
namespace {
// No record here shifts, so a fixed holiday on a weekend closes no weekday in its place. The
// Friday rule spans 19 to 25 June; in 2024 it gives 21 June.
constexpr std::array kRecords = {
    fixed(1, 1), fixed(1, 6), fixed(5, 1), easter(-2), easter(1), easter(39),
    Holiday::weekday_on_or_after(Weekday::Friday, 6, 19),  // Midsummer Eve
    fixed(12, 24), fixed(12, 25), fixed(12, 26), fixed(12, 31),
};
}  // namespace
bool Sweden::impl_is_business_day(Date d) const {
    const traits::Ymd f = traits::ymd(d);
    if (traits::is_saturday_or_sunday(f.weekday)) return false;
    if (traits::any_contains(kRecords, d, f)) return false;
    // Whit Monday gave way to the National Day in 2005.
    const Holiday by_year = f.year < 2005 ? easter(50) : fixed(6, 6);
    // Just one of the two holds in a given year: 2004 closes 31 May, while 2005 leaves 16 May open
    // and closes 6 June.
    return !by_year.contains(d, f);
}
}  // namespace sweden

namespace denmark {
namespace {
// Holds only the holidays that apply in every year. A Holiday record has no year limits, so those
// that began or ended in some year are tested in the function below.
constexpr std::array kRecords = {
    fixed(1, 1), fixed(6, 5), easter(-3), easter(-2), easter(1), easter(39), easter(50),
    fixed(12, 24), fixed(12, 25), fixed(12, 26), fixed(12, 31),
};
}  // namespace
bool Denmark::impl_is_business_day(Date d) const {
    const traits::Ymd f = traits::ymd(d);
    if (traits::is_saturday_or_sunday(f.weekday)) return false;
    if (traits::any_contains(kRecords, d, f)) return false;
    // Easter Sunday plus 26 days is a Friday: 5 May in 2023, closed, but 26 April in 2024, open.
    if (f.year < 2024 && easter(26).contains(d, f)) return false;   // General Prayer Day, abolished 2024
    if (f.year >= 2009 && easter(40).contains(d, f)) return false;  // Friday after Ascension
    return true;
}
}  // namespace denmark

namespace norway {
namespace {
// Two records may name the same date, as 17 May and Whit Monday do in 2027; one match is enough,
// so the overlap changes nothing.
constexpr std::array kRecords = {
    fixed(1, 1), fixed(5, 1), fixed(5, 17), easter(-3), easter(-2), easter(1), easter(39), easter(50),
    fixed(12, 25), fixed(12, 26),
};
}  // namespace
bool Norway::impl_is_business_day(Date d) const {
    const traits::Ymd f = traits::ymd(d);
    if (traits::is_saturday_or_sunday(f.weekday)) return false;
    if (traits::any_contains(kRecords, d, f)) return false;
    if (f.year >= 2002 && f.month == 12 && f.day == 24) return false;  // Christmas Eve from 2002
    return true;
}
}  // namespace norway

namespace switzerland {
namespace {
constexpr std::array kRecords = {
    fixed(1, 1), fixed(1, 2), easter(-2), easter(1), easter(39), easter(50),
    fixed(5, 1), fixed(8, 1), fixed(12, 25), fixed(12, 26),
};
}  // namespace
bool Switzerland::impl_is_business_day(Date d) const {
    const traits::Ymd f = traits::ymd(d);
    if (traits::is_saturday_or_sunday(f.weekday)) return false;
    return !traits::any_contains(kRecords, d, f);
}
}  // namespace switzerland

namespace southafrica {
namespace {
// Moves a Sunday holiday to Monday and leaves a Saturday one alone: 27 April 2025 was a Sunday, so
// Monday the 28th is closed too.
constexpr WeekendShift kSun = WeekendShift::MondayIfSunday;
// Each record shifts on its own. With 25 December 2022 on a Sunday, its substitute coincides with
// the holiday of Monday the 26th, and these records leave Tuesday the 27th open.
constexpr std::array kRecords = {
    fixed(1, 1, kSun),   fixed(3, 21, kSun), fixed(4, 27, kSun),  fixed(5, 1, kSun),
    fixed(6, 16, kSun),  fixed(8, 9, kSun),  fixed(9, 24, kSun),  fixed(12, 16, kSun),
    fixed(12, 25, kSun), fixed(12, 26, kSun), easter(-2),          easter(1),
};
}  // namespace
bool SouthAfrica::impl_is_business_day(Date d) const {
    const traits::Ymd f = traits::ymd(d);
    if (traits::is_saturday_or_sunday(f.weekday)) return false;
    if (traits::any_contains(kRecords, d, f)) return false;
    // One-off closings follow no yearly rule, so they are looked up by full date once the
    // recurring records have not matched.
    return !tables::contains(tables::south_africa_one_off_holidays(), f.year, f.month, f.day);
}
}  // namespace southafrica

}  // namespace marivel::time::calendars
