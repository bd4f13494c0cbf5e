// Business-day rules of the United States, Canada, Brazil and Chile.
#include <array>
#include <span>

#include "time/calendars/brazil.hpp"
#include "time/calendars/canada.hpp"
#include "time/calendars/chile.hpp"
#include "time/calendars/tables.hpp"
#include "time/calendars/unitedstates.hpp"
#include "time/civil.hpp"

namespace marivel::time::calendars {

using date::Date;
using enums::Weekday;
using traits::Holiday;
using traits::WeekendShift;

namespace unitedstates {

std::string_view market_name(Market m) {
    switch (m) {
        case Market::Settlement: return "Settlement";
        case Market::LiborImpact: return "LiborImpact";
        case Market::Nyse: return "Nyse";
        case Market::GovernmentBond: return "GovernmentBond";
        case Market::Nerc: return "Nerc";
        case Market::FederalReserve: return "FederalReserve";
        case Market::Sofr: return "Sofr";
    }
    return "Sofr";
}

std::string UnitedStates::impl_name() const { return "UnitedStates(" + std::string(market_name(market_)) + ")"; }

namespace {

// The holidays each market publishes, one rule per holiday. A holiday on a Sunday is always kept on the Monday
// after; `friday` says whether one on a Saturday is kept on the Friday before.
struct Day {
    const traits::Ymd& f;
    bool monday() const { return f.weekday == Weekday::Monday; }
    // The n-th Monday of the month (days 7n-6 to 7n).
    bool nth_monday(std::uint32_t month, std::uint32_t n) const {
        return f.month == month && monday() && f.day + 7 > 7 * n && f.day <= 7 * n;
    }
    bool fixed(std::uint32_t month, std::uint32_t day, bool friday) const {
        if (f.month != month) return false;
        return f.day == day || (f.day == day + 1 && monday()) ||
               (friday && f.day + 1 == day && f.weekday == Weekday::Friday);
    }
    // New Year's Day on a Saturday moves to no Friday: the year's last day is a working day of every market.
    bool new_year() const { return f.month == 1 && (f.day == 1 || (f.day == 2 && monday())); }
    bool martin_luther_king(std::int32_t first_year) const { return f.year >= first_year && nth_monday(1, 3); }
    bool washingtons_birthday(bool friday) const { return f.year >= 1971 ? nth_monday(2, 3) : fixed(2, 22, friday); }
    bool memorial_day(bool friday) const {
        return f.year >= 1971 ? f.month == 5 && monday() && f.day >= 25 : fixed(5, 30, friday);
    }
    bool juneteenth(bool friday) const { return f.year >= 2022 && fixed(6, 19, friday); }
    bool independence_day(bool friday) const { return fixed(7, 4, friday); }
    bool labor_day() const { return nth_monday(9, 1); }
    bool columbus_day() const { return f.year >= 1971 && nth_monday(10, 2); }
    // The fourth Monday of October from 1971 to 1977, 11 November before and after.
    bool veterans_day(bool friday) const {
        if (f.year >= 1971 && f.year <= 1977) return nth_monday(10, 4);
        return fixed(11, 11, friday);
    }
    bool thanksgiving() const {
        return f.month == 11 && f.weekday == Weekday::Thursday && f.day >= 22 && f.day <= 28;
    }
    bool christmas(bool friday) const { return fixed(12, 25, friday); }
    bool good_friday(Date d) const {
        return (f.month == 3 || f.month == 4) && d.day_of_year() + 3 == traits::easter_monday(f.year);
    }
    bool in(std::span<const std::int32_t> table) const { return tables::contains(table, f.year, f.month, f.day); }
};

// The federal holidays. The law gave Martin Luther King Day in 1983; it was first kept on 20 January 1986.
bool is_federal_holiday(const Day& h, bool friday) {
    return h.new_year() || h.martin_luther_king(1986) || h.washingtons_birthday(friday) ||
           h.memorial_day(friday) || h.juneteenth(friday) || h.independence_day(friday) || h.labor_day() ||
           h.columbus_day() || h.veterans_day(friday) || h.thanksgiving() || h.christmas(friday);
}

// Days the exchange closed outside its holiday rules: presidential election days until 1980, days of
// national mourning, the 1977 blackout, hurricanes Gloria (1985) and Sandy (2012), and the week of
// 11 September 2001. Held from 1970.
constexpr std::int32_t kNyseClosings[] = {
    19721107, 19721228, 19730125, 19761102, 19770714, 19801104, 19850927, 19940427, 20010911, 20010912,
    20010913, 20010914, 20040611, 20070102, 20121029, 20121030, 20181205, 20250109,
};
// The bond market's: 11 and 12 September 2001, Reagan's funeral, Sandy and Bush's funeral.
constexpr std::int32_t kGovernmentBondClosings[] = {20010911, 20010912, 20040611, 20121030, 20181205};
// SOFR's publication calendar: the bond market's closings from 2004.
constexpr std::int32_t kSofrClosings[] = {20040611, 20121030, 20181205};
// Good Fridays on which the bond market traded (closing early) because the employment report came out.
constexpr std::int32_t kGovernmentBondGoodFridaysOpen[] = {20120406, 20150403, 20210402, 20230407};

constexpr bool ascending(std::span<const std::int32_t> t) {
    for (std::size_t i = 1; i < t.size(); ++i)
        if (t[i - 1] >= t[i]) return false;
    return true;
}
static_assert(ascending(kNyseClosings) && ascending(kGovernmentBondClosings) && ascending(kSofrClosings) &&
              ascending(kGovernmentBondGoodFridaysOpen));

bool is_holiday(Market market, Date d, const traits::Ymd& f) {
    const Day h{f};
    switch (market) {
        case Market::Settlement:
        case Market::LiborImpact:
            return is_federal_holiday(h, true);
        case Market::FederalReserve:
            // The Reserve Banks open on the Friday before a holiday that falls on a Saturday.
            return is_federal_holiday(h, false);
        case Market::Nyse:
            // A Saturday holiday closes the exchange on the Friday before (New Year's Day excepted).
            return h.new_year() || h.martin_luther_king(1998) || h.washingtons_birthday(true) || h.good_friday(d) ||
                   h.memorial_day(true) || h.juneteenth(true) || h.independence_day(true) || h.labor_day() ||
                   h.thanksgiving() || h.christmas(true) || h.in(kNyseClosings);
        case Market::GovernmentBond:
            // Veterans Day on a Saturday moves to no Friday; the other Saturday holidays close the Friday before.
            return h.new_year() || h.martin_luther_king(1986) || h.washingtons_birthday(true) ||
                   (h.good_friday(d) && !h.in(kGovernmentBondGoodFridaysOpen)) || h.memorial_day(true) ||
                   h.juneteenth(true) || h.independence_day(true) || h.labor_day() || h.columbus_day() ||
                   h.veterans_day(false) || h.thanksgiving() || h.christmas(true) || h.in(kGovernmentBondClosings);
        case Market::Nerc:
            // Six holidays; one on a Saturday stays there.
            return h.new_year() || h.memorial_day(false) || h.independence_day(false) || h.labor_day() ||
                   h.thanksgiving() || h.christmas(false);
        case Market::Sofr:
            // Martin Luther King Day from the year of the law; New Year's and Veterans Day on a Saturday move to
            // no Friday.
            return h.new_year() || h.martin_luther_king(1983) || h.washingtons_birthday(true) || h.good_friday(d) ||
                   h.memorial_day(true) || h.juneteenth(true) || h.independence_day(true) || h.labor_day() ||
                   h.columbus_day() || h.veterans_day(false) || h.thanksgiving() || h.christmas(true) ||
                   h.in(kSofrClosings);
    }
    return false;
}

}  // namespace

bool UnitedStates::impl_is_business_day(Date d) const {
    const traits::Ymd f = traits::ymd(d);
    if (traits::is_saturday_or_sunday(f.weekday)) return false;
    return !is_holiday(market_, d, f);
}

}  // namespace unitedstates

namespace canada {

std::string_view market_name(Market m) { return m == Market::TSX ? "TSX" : "Settlement"; }
std::string Canada::impl_name() const { return "Canada(" + std::string(market_name(market_)) + ")"; }

namespace {
constexpr WeekendShift kMon = WeekendShift::MondayIfWeekend;
constexpr WeekendShift kTwo = WeekendShift::TwoDaysLaterIfWeekend;
constexpr std::array kRecords = {
    Holiday::fixed(1, 1, kMon),
    Holiday::easter_offset(-2),
    Holiday::weekday_on_or_after(Weekday::Monday, 5, 18),  // Victoria Day
    Holiday::fixed(7, 1, kMon),
    Holiday::weekday_on_or_after(Weekday::Monday, 8, 1),   // Civic Holiday
    Holiday::weekday_on_or_after(Weekday::Monday, 9, 1),   // Labour Day
    Holiday::weekday_on_or_after(Weekday::Monday, 10, 8),  // Thanksgiving
    Holiday::fixed(12, 25, kTwo),
    Holiday::fixed(12, 26, kTwo),
};
constexpr Holiday kFamilyDay = Holiday::weekday_on_or_after(Weekday::Monday, 2, 15);
constexpr Holiday kRemembranceDay = Holiday::fixed(11, 11, kMon);
constexpr Holiday kTruthAndReconciliation = Holiday::fixed(9, 30, kMon);
}  // namespace

bool Canada::impl_is_business_day(Date d) const {
    const traits::Ymd f = traits::ymd(d);
    if (traits::is_saturday_or_sunday(f.weekday)) return false;
    if (traits::any_contains(kRecords, d, f)) return false;
    if (f.year >= 2008 && kFamilyDay.contains(d, f)) return false;
    if (market_ == Market::Settlement) {
        if (kRemembranceDay.contains(d, f)) return false;
        if (f.year >= 2021 && kTruthAndReconciliation.contains(d, f)) return false;
    }
    return true;
}

}  // namespace canada

namespace brazil {

std::string_view market_name(Market m) { return m == Market::Exchange ? "Exchange" : "Settlement"; }
std::string Brazil::impl_name() const { return "Brazil(" + std::string(market_name(market_)) + ")"; }

bool Brazil::is_last_business_day_of_year(std::uint32_t day, std::uint32_t month, std::int32_t year) {
    if (month != 12) return false;
    if (day == 31) return true;
    if (day != 29 && day != 30) return false;
    // Weekday from the day number, so that any year can be asked about.
    return civil::weekday_from_days(civil::days_from_civil(year, month, day)) == enums::value(Weekday::Friday);
}

bool Brazil::impl_is_business_day(Date d) const {
    const traits::Ymd f = traits::ymd(d);
    if (traits::is_saturday_or_sunday(f.weekday)) return false;
    const auto y = f.year;
    const auto m = f.month, day = f.day;
    const bool exchange = market_ == Market::Exchange;
    const auto md = m * 100 + day;
    switch (md) {
        case 101: case 421: case 501: case 907: case 1012: case 1102: case 1115: case 1225:
            return false;
        case 125: case 709: case 1224:
            if (exchange) return false;
            break;
        case 1120:
            if (y >= (exchange ? 2007 : 2024)) return false;
            break;
        default:
            break;
    }
    // Carnival Monday and Tuesday, Good Friday and Corpus Christi, by day of the year.
    const std::int64_t doy = d.day_of_year();
    const std::int64_t em = traits::easter_monday(y);
    if (doy == em - 49 || doy == em - 48 || doy == em - 3 || doy == em + 59) return false;
    if (exchange && m == 12 && is_last_business_day_of_year(day, m, y)) return false;
    return true;
}

}  // namespace brazil

namespace chile {

std::string_view market_name(Market) { return "SSE"; }

bool Chile::is_independence_day(Date d) {
    const traits::Ymd f = traits::ymd(d);
    if (f.month != 9) return false;
    if (f.day == 18) return true;
    if (f.day != 17) return false;
    return (f.weekday == Weekday::Monday && f.year >= 2007) || (f.weekday == Weekday::Friday && f.year >= 2016);
}

bool Chile::is_army_day(Date d) {
    const traits::Ymd f = traits::ymd(d);
    if (f.month != 9) return false;
    return f.day == 19 || (f.day == 20 && f.weekday == Weekday::Friday && f.year >= 2007);
}

bool Chile::is_discovery_of_two_worlds(Date d) {
    const traits::Ymd f = traits::ymd(d);
    return f.month == 10 && f.weekday == Weekday::Monday && ((f.day >= 9 && f.day <= 12) || f.day == 15);
}

bool Chile::is_saint_peter_and_saint_paul_day(Date d) {
    const traits::Ymd f = traits::ymd(d);
    if (f.weekday != Weekday::Monday) return false;
    return (f.month == 6 && f.day >= 26 && f.day <= 29) || (f.month == 7 && f.day == 2);
}

bool Chile::is_reformation_day(Date d) {
    const traits::Ymd f = traits::ymd(d);
    if (f.year < 2008) return false;
    if (f.month == 10 && f.day == 31)
        return f.weekday != Weekday::Tuesday && f.weekday != Weekday::Wednesday;
    if (f.weekday != Weekday::Friday) return false;
    return (f.month == 10 && f.day == 27) || (f.month == 11 && f.day == 2);
}

bool Chile::impl_is_business_day(Date d) const {
    const traits::Ymd f = traits::ymd(d);
    if (traits::is_saturday_or_sunday(f.weekday)) return false;
    const auto y = f.year;
    const auto m = f.month, day = f.day;
    switch (m * 100 + day) {
        case 101: case 501: case 521: case 716: case 815: case 1101: case 1208: case 1225: case 1231:
            return false;
        case 102:
            if (y >= 2016 && f.weekday == Weekday::Monday) return false;
            break;
        case 621:
            if (y >= 2021) return false;
            break;
        default:
            break;
    }
    if ((m == 3 || m == 4) && d.day_of_year() + 3 == traits::easter_monday(y)) return false;
    if (is_saint_peter_and_saint_paul_day(d) || is_independence_day(d) || is_army_day(d) ||
        is_discovery_of_two_worlds(d) || is_reformation_day(d))
        return false;
    return true;
}

}  // namespace chile

}  // namespace marivel::time::calendars
